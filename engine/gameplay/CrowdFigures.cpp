// Crowd figures (entities whose mesh parts are swapped to the baked frame their clip reaches)
// and the pool of full-detail instances of a figure's model.
#include <algorithm>
#include <cmath>

#include "gameplay/Crowds.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

// Doubles as the pool's key: AcquireFullInstance compares a root's whole name with this prefix
// plus the model path, so a renamed root is no longer found for reuse.
const std::string kFullPrefix = "Crowd Full ";

bool Alive(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }

void ShowMeshes(Scene& scene, const std::vector<entt::entity>& meshes, bool visible) {
    for (entt::entity m : meshes)
        if (MeshRenderer* r = Alive(scene, m) ? scene.registry.try_get<MeshRenderer>(m) : nullptr) r->visible = visible;
}

void ShowFigure(Scene& scene, entt::entity e, bool visible) {
    if (MeshRenderer* r = Alive(scene, e) ? scene.registry.try_get<MeshRenderer>(e) : nullptr) r->visible = visible;
}

// The parts of one frame with a variant's materials.
void SetParts(std::vector<MeshPart>& parts, const std::vector<std::shared_ptr<Mesh>>& frame,
              const std::vector<std::shared_ptr<Material>>* materials) {
    // Parts left over from a longer previous frame are dropped here. A part past the end of the
    // material list gets a null material rather than an out-of-range read.
    parts.resize(frame.size());
    for (size_t j = 0; j < frame.size(); ++j) {
        parts[j].mesh = frame[j];
        parts[j].material = materials && j < materials->size() ? (*materials)[j] : nullptr;
    }
}

// The renderer's coarser levels of a figure entity: frame `frame` of every level the clip holds,
// each joined part with the material of the figure part it stands for; the shadow is cast from
// the coarsest. A clip baked without them leaves
// the renderer with its one level.
void SetLodParts(MeshRenderer& r, const CrowdFigure& f, const CrowdClip& clip, size_t frame,
                 const std::vector<std::shared_ptr<Material>>* materials) {
    // A level needs both its joined meshes and a screen threshold, so the shorter list decides.
    const size_t levels = std::min(clip.lods.size(), f.lod_screens.size());
    r.lods.resize(levels);
    for (size_t k = 0; k < levels; ++k) {
        r.lods[k].screen = f.lod_screens[k];
        if (frame >= clip.lods[k].size()) continue;
        const std::vector<std::shared_ptr<Mesh>>& meshes = clip.lods[k][frame];
        std::vector<MeshPart>& parts = r.lods[k].parts;
        parts.resize(meshes.size());
        for (size_t j = 0; j < meshes.size(); ++j) {
            // Joined mesh j stands for a group of figure parts sharing a material, and
            // lod_materials holds the group's first part, which indexes the variant's list. Parts
            // with materials A, B, A form groups {0, 2} and {1}, so lod_materials is {0, 1} and
            // joined mesh 0 takes part 0's material.
            const int32_t from = j < f.lod_materials.size() ? f.lod_materials[j] : -1;
            parts[j].mesh = meshes[j];
            parts[j].material = materials && from >= 0 && static_cast<size_t>(from) < materials->size()
                                    ? (*materials)[static_cast<size_t>(from)]
                                    : nullptr;
        }
    }
    // Two levels give 1, the last index in lods; no levels give -1.
    r.shadow_lod = levels ? static_cast<std::int8_t>(levels - 1) : std::int8_t{-1};
}

const std::vector<std::shared_ptr<Material>>* VariantOf(const CrowdFigure& f, int32_t tint) {
    if (f.variants.empty()) return nullptr;
    // An out-of-range tint picks the nearest end: with three variants, 5 gives the last and -1 the
    // figure's own materials. The pointer refers into the figure, so it must not outlive it.
    return &f.variants[static_cast<size_t>(std::clamp(tint, 0, static_cast<int32_t>(f.variants.size()) - 1))];
}

} // namespace

glm::vec4 Crowds::YawRotation(const CrowdGroup& group, const CrowdAgent& agent) const {
    const CrowdFigure* f = FigureAt(group.figure);
    // The bake leaves the model's own facing in the meshes, so the figure's yaw is added to the
    // heading here. The result is a half-angle quaternion about y in x, y, z, w order; callers
    // reorder it because glm::quat's constructor takes w first.
    const float a = (f ? f->yaw : 0.0f) + agent.heading;
    return glm::vec4(0.0f, std::sin(a / 2.0f), 0.0f, std::cos(a / 2.0f));
}

entt::entity Crowds::MakeFigureEntity(Scene& scene, const CrowdGroup& group, const CrowdAgent& agent) {
    const CrowdFigure* f = FigureAt(group.figure);
    if (!f || f->clips.empty()) return entt::null;
    Transform t;
    t.position = agent.position;
    const glm::vec4 q = YawRotation(group, agent);
    t.rotation = glm::quat(q.w, q.x, q.y, q.z);
    const entt::entity e = scene.CreateEntity("Crowd Figure", t);
    // FindClip's -1 for no match ends up as clip 0 here.
    const int32_t c = std::clamp(agent.clip, 0, static_cast<int32_t>(f->clips.size()) - 1);
    const CrowdClip& clip = f->clips[static_cast<size_t>(c)];
    MeshRenderer r;
    if (!clip.frames.empty()) {
        SetParts(r.parts, clip.frames[0], VariantOf(*f, agent.tint));
        SetLodParts(r, *f, clip, 0, VariantOf(*f, agent.tint));
    }
    r.visible = true;
    r.cast_shadows = true;
    scene.registry.emplace<MeshRenderer>(e, std::move(r));
    scene.registry.emplace<CrowdOwned>(e);
    return e;
}

void Crowds::PoseFigure(Scene& scene, const CrowdGroup& group, CrowdAgent& agent, float dt) {
    // The clock advances before the checks below, so it keeps running even when there is no entity
    // to pose.
    agent.anim_time += dt;
    if (!Alive(scene, agent.entity)) return;
    if (Transform* t = scene.registry.try_get<Transform>(agent.entity)) {
        t->position = agent.position;
        const glm::vec4 q = YawRotation(group, agent);
        t->rotation = glm::quat(q.w, q.x, q.y, q.z);
    }
    const CrowdFigure* f = FigureAt(group.figure);
    if (!f || f->clips.empty()) return;
    const int32_t c = std::clamp(agent.clip, 0, static_cast<int32_t>(f->clips.size()) - 1);
    const CrowdClip& clip = f->clips[static_cast<size_t>(c)];
    float rate = 1.0f;
    // Movement clips play faster or slower with the agent's actual speed, to keep the steps in
    // line with the ground covered. At a group speed of 1.4, moving at 2.1 gives a rate of 1.5,
    // while 2.8 is held to 1.6. The 0.1 floor avoids dividing by zero, and the idle clip stays at
    // 1.
    if (agent.clip != group.idle_clip) {
        const float base = std::max(0.1f, agent.clip == group.run_clip ? group.run_speed : group.speed);
        rate = std::clamp(glm::length(agent.velocity) / base, 0.5f, 1.6f);
    }
    if (clip.frames.empty()) return;
    // At 30 fps, 1.5 seconds and rate 1 this is step 45, which a 40-frame clip wraps to frame 5.
    const double at = std::floor(static_cast<double>(clip.fps) * agent.anim_time * rate);
    const double count = static_cast<double>(clip.frames.size());
    double frame = std::fmod(at, count);
    if (!(frame >= 0.0)) frame = 0.0;   // negative (or not a number)
    MeshRenderer* r = scene.registry.try_get<MeshRenderer>(agent.entity);
    if (!r) return;
    SetParts(r->parts, clip.frames[static_cast<size_t>(frame)], VariantOf(*f, agent.tint));
    SetLodParts(*r, *f, clip, static_cast<size_t>(frame), VariantOf(*f, agent.tint));
}

void Crowds::SetLod(Scene& scene, CrowdGroup& group, int group_index, int agent_index, int level) {
    if (agent_index < 0 || static_cast<size_t>(agent_index) >= group.agents.size()) return;
    CrowdAgent& a = group.agents[static_cast<size_t>(agent_index)];
    // Hands the instance back to the pool: its meshes are hidden and its owner cleared, but its
    // entities stay for reuse. The agent's lod is left for the code below to set.
    auto release = [&] {
        if (a.full_instance >= 0 && static_cast<size_t>(a.full_instance) < full_instances.size()) {
            CrowdFullInstance& f = full_instances[static_cast<size_t>(a.full_instance)];
            ShowMeshes(scene, f.meshes, false);
            f.group = f.agent = -1;
            a.full_instance = -1;
            ++demoted;
        }
    };
    // A figure a script destroyed is neither shown nor hidden again, and counts as culled.
    if (!Alive(scene, a.entity)) {
        if (a.lod == kCrowdFull) release();
        a.lod = kCrowdCulled;
        return;
    }
    if (level == a.lod) return;
    if (level == kCrowdFull) {
        // full_max limits the instances in use across all groups, while the pool itself may hold
        // twice that many.
        const int inUse = static_cast<int>(
            std::count_if(full_instances.begin(), full_instances.end(), [](const CrowdFullInstance& f) { return f.group >= 0; }));
        const int32_t slot = !group.model.empty() && inUse < full_max ? AcquireFullInstance(scene, group.model) : -1;
        if (slot >= 0) {
            // Taken only after AcquireFullInstance, which may grow the vector and so invalidate
            // earlier references.
            CrowdFullInstance& f = full_instances[static_cast<size_t>(slot)];
            f.group = group_index;
            f.agent = agent_index;
            f.clip.clear();
            a.full_instance = slot;
            ShowMeshes(scene, f.meshes, true);
            ShowFigure(scene, a.entity, false);
            ++promoted;
        } else {
            // Without an instance the agent is recorded as near, so a later request for full
            // detail gets past the equality check and tries again.
            level = kCrowdNear;
        }
    }
    if (a.lod == kCrowdFull && level != kCrowdFull) release();
    if (level == kCrowdNear || level == kCrowdFar) ShowFigure(scene, a.entity, true);
    if (level == kCrowdCulled) ShowFigure(scene, a.entity, false);
    a.lod = level;
}

// Returns an index into full_instances, or -1. A free instance of the same model is reused before
// anything is spawned; the caller marks it as taken and shows it.
int32_t Crowds::AcquireFullInstance(Scene& scene, const std::string& model) {
    const std::string name = kFullPrefix + model;
    for (size_t i = 0; i < full_instances.size(); ++i) {
        const CrowdFullInstance& f = full_instances[i];
        if (f.group >= 0 || !Alive(scene, f.root)) continue;
        const NameComponent* n = scene.registry.try_get<NameComponent>(f.root);
        if (n && n->name == name) return static_cast<int32_t>(i);
    }
    // Idle instances of other models count too, and none is evicted: with full_max 4, eight pooled
    // instances refuse a new model.
    if (full_instances.size() >= static_cast<size_t>(std::max(0, 2 * full_max))) return -1;
    const entt::entity root = scene.CreateEntity(name, Transform{});
    scene.registry.emplace<CrowdOwned>(root);
    if (SpawnGltfFile(scene, model, root).empty()) {
        scene.DestroyTree(root);
        return -1;
    }
    CrowdFullInstance f;
    f.root = root;
    // Gathered once at spawn, so that showing or hiding an instance needs no walk through its
    // hierarchy.
    for (entt::entity e : scene.Descendants(root))
        if (scene.registry.all_of<MeshRenderer>(e)) f.meshes.push_back(e);
    full_instances.push_back(std::move(f));
    return static_cast<int32_t>(full_instances.size()) - 1;
}

} // namespace kx
