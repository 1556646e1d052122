#include "vk/SceneGather.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>
#include <glm/gtc/packing.hpp>
#include <glm/matrix.hpp>

#include "core/JobPool.h"
#include "render/GlDrawList.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RenderSettings.h"
#include "scene/Camera.h"
#include "scene/Components.h"
#include "scene/NodeExtras.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"

namespace kx::vk {

namespace {

constexpr int32_t kStillCalls = 30;
constexpr uint8_t kStreamBit = 0x80;
constexpr float kFarRequest = 1000000000.0f;

uint32_t Handle(entt::entity e) { return uint32_t(entt::to_integral(e)); }
uint32_t IndexOf(entt::entity e) { return Handle(e) & 0xFFFFFu; }

glm::vec3 AbsTimes(const glm::mat4& m, const glm::vec3& h) {
    glm::vec3 out(0.0f);
    for (int r = 0; r < 3; ++r) out[r] = std::fabs(m[0][r]) * h.x + std::fabs(m[1][r]) * h.y + std::fabs(m[2][r]) * h.z;
    return out;
}

bool SameMatrix(const glm::mat4& a, const glm::mat4& b) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!(a[c][r] == b[c][r])) return false;
    return true;
}

bool MeshBoxValid(const Mesh& m) {
    return m.bounds_min.x <= m.bounds_max.x && m.bounds_min.y <= m.bounds_max.y && m.bounds_min.z <= m.bounds_max.z;
}

// The union of the parts' mesh boxes; false when no part has a mesh with a box.
bool PartsBox(const std::vector<MeshPart>& parts, glm::vec3& lo, glm::vec3& hi) {
    lo = glm::vec3(std::numeric_limits<float>::max());
    hi = -lo;
    bool any = false;
    for (const MeshPart& p : parts) {
        if (!p.mesh || !MeshBoxValid(*p.mesh)) continue;
        lo = glm::min(lo, p.mesh->bounds_min);
        hi = glm::max(hi, p.mesh->bounds_max);
        any = true;
    }
    return any;
}

// A mesh's box in the world under a matrix: centre, half sizes, the sphere around them and its
// centre's distance from the eye.
struct WorldBox {
    glm::vec3 centre{0.0f}, half{0.0f};
    float radius = 0.0f, distance = 0.0f;
};
WorldBox MeshWorldBox(const glm::mat4& W, const Mesh& m, const glm::vec3& eye) {
    const bool valid = MeshBoxValid(m);
    const glm::vec3 lc = valid ? (m.bounds_min + m.bounds_max) * 0.5f : glm::vec3(0.0f);
    const glm::vec3 lh = valid ? (m.bounds_max - m.bounds_min) * 0.5f : glm::vec3(0.0f);
    WorldBox b;
    b.centre = glm::vec3(W * glm::vec4(lc, 1.0f));
    b.half = AbsTimes(W, lh);
    b.radius = glm::length(b.half);
    b.distance = glm::length(eye - b.centre);
    return b;
}

bool SphereInPlanes(const glm::vec4* planes, int count, const glm::vec3& c, float radius) {
    for (int i = 0; i < count; ++i)
        if (glm::dot(glm::vec3(planes[i]), c) + planes[i].w < -radius) return false;
    return true;
}

bool HasTextures(const Material* m) {
    return m && (m->base_color_texture || m->metallic_roughness_texture || m->normal_texture || m->emissive_texture ||
                 m->occlusion_texture || m->height_texture);
}

// Largest part count among the base and every level.
size_t SlotsOf(const MeshRenderer& r) {
    size_t n = r.parts.size();
    for (const MeshLod& l : r.lods) n = std::max(n, l.parts.size());
    return n;
}

bool DrawBefore(const Draw& a, const Draw& b) {
    const bool sa = a.jointBase >= 0, sb = b.jointBase >= 0;
    if (sa != sb) return sb;
    if (a.material != b.material) return a.material < b.material;
    if (a.vertexOffset != b.vertexOffset) return a.vertexOffset < b.vertexOffset;
    if (a.firstIndex != b.firstIndex) return a.firstIndex < b.firstIndex;
    if (a.indexCount != b.indexCount) return a.indexCount < b.indexCount;
    return a.doubleSided < b.doubleSided;
}

} // namespace

uint32_t FadeCode(float opacity, bool dither) {
    if (opacity >= 0.999f) return 0;
    const int code = std::clamp(int(opacity * 16383.0f + 0.5f), 1, 16383);
    return uint32_t(code) + (dither ? 0x4000u : 0u);
}

bool SceneGather::SphereVisible(const glm::vec3& c, float radius) const {
    if (SphereInPlanes(view_->planes, 6, c, radius)) return true;
    return view_->secondView && SphereInPlanes(view_->secondPlanes, 6, c, radius);
}

void SceneGather::NewLevel() {
    bounds_.clear();
    stillness_.clear();
    previous_.clear();
    skinHistory_.clear();
}

void SceneGather::Run(Scene& scene, const Camera& camera, const GatherView& view, const GatherOptions& options,
                      GatherTables& tables) {
    scene_ = &scene;
    camera_ = &camera;
    view_ = &view;
    options_ = options;
    tables_ = &tables;
    Start(scene, camera, options);
    Collect(scene);
    JobPool::ParallelFor(entries_.size(), std::max<uint32_t>(grain, 1),
                         [&](uint64_t a, uint64_t b) { PrepareGathered(size_t(a), size_t(b)); });
    Merge();
    Sort();
    mirror = -1;
    mirrorMaterials.clear();
    if (options_.ssr && !camera.orthographic && !view.secondView) ChooseMirror();
    // Every 600th frame, stillness records of entities gone for more than two frames are freed.
    if (frame % 600 == 0)
        for (Stillness& s : stillness_)
            if (s.frame + 2 < frame) s = Stillness{};
}

void SceneGather::Start(Scene& scene, const Camera& camera, const GatherOptions& options) {
    instances.clear();
    previousInstances.clear();
    joints.clear();
    previousJoints.clear();
    opaque.clear();
    blended.clear();
    clusters.clear();
    occluders.clear();
    morphs.clear();
    tints.clear();
    stats = GatherStats{};
    lastMesh_ = nullptr;
    lastGpu_ = nullptr;
    lastDensity_ = -1.0f;
    lastMaterial_ = nullptr;
    lastMaterialIndex_ = 0;
    // CPU occlusion needs the software depth buffer, which doesn't exist yet: it stays off and
    // its figures 0.
    occlusion_ = false;
    ++counter_;
    const bool twoEyes = view_->secondView;
    bool mirrors = false;
    if (options.ssr && !camera.orthographic && !twoEyes) mirrors = scene.registry.view<Mirror>().begin() != scene.registry.view<Mirror>().end();
    culling_ = options.skipUnseen && !mirrors;
    // Nothing joins an entity to a room yet: every entity stands outside.
    const RoomCulling* rooms = Rooms::Find(scene);
    outsideHidden_ = rooms && rooms->enabled && rooms->active && !rooms->outside;
    hideBones_ = options.hideBones && view_->ownView && view_->ownViewTarget &&
                 scene.registry.view<CameraHiddenBone>().begin() != scene.registry.view<CameraHiddenBone>().end();
}

void SceneGather::Collect(Scene& scene) {
    entries_.clear();
    auto drawable = scene.registry.view<WorldTransform, MeshRenderer>();
    size_t slots = 0;
    uint32_t highest = 0;
    for (entt::entity e : drawable) {
        Entry& entry = entries_.emplace_back();
        entry.entity = e;
        entry.world = &drawable.get<WorldTransform>(e).world;
        entry.renderer = &drawable.get<MeshRenderer>(e);
        entry.firstSlot = uint32_t(slots);
        slots += SlotsOf(*entry.renderer);
        highest = std::max(highest, IndexOf(e));
    }
    if (entries_.empty()) return;
    if (previousWorld_.size() < entries_.size()) previousWorld_.resize(entries_.size());
    if (partBounds_.size() < slots) {
        partBounds_.resize(slots);
        prepared_.resize(slots);
        slots_.resize(slots);
    }
    if (bounds_.size() <= highest) {
        bounds_.resize(highest + 1);
        stillness_.resize(highest + 1);
        previous_.resize(highest + 1);
    }
}

void SceneGather::PrepareGathered(size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) PrepareEntry(entries_[i]);
}

void SceneGather::PrepareEntry(Entry& e) {
    const Registry& reg = scene_->registry;
    const MeshRenderer& r = *e.renderer;
    if (!r.visible || r.hidden || r.fade <= 0.0f || reg.all_of<Template>(e.entity)) return;
    e.roomHidden = outsideHidden_;
    const uint32_t index = IndexOf(e.entity), handle = Handle(e.entity);
    const glm::mat4& W = *e.world;
    e.skin = reg.try_get<Skin>(e.entity);
    bool newlyVisible = false;
    if (culling_ && !e.skin) {
        BoundsCache& b = bounds_[index];
        if (b.entity != handle || !SameMatrix(b.world, W) || b.parts != &r.parts || b.count != r.parts.size()) {
            const uint64_t seen = b.entity == handle ? b.seen : 0;
            b = BoundsCache{handle, W, &r.parts, r.parts.size(), glm::vec3(W[3]), 0.0f, seen};
            glm::vec3 lo, hi;
            if (PartsBox(r.parts, lo, hi)) {
                b.centre = glm::vec3(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
                b.radius = glm::length(AbsTimes(W, (hi - lo) * 0.5f));
            }
        }
        bool keep = SphereVisible(b.centre, b.radius);
        if (!keep && r.cast_shadows) {
            if (view_->sunShadows)
                for (int c = 0; c < 4 && !keep; ++c) keep = SphereInPlanes(view_->cascadePlanes[c], 4, b.centre, b.radius);
            for (const glm::vec4& lamp : view_->shadowLamps) {
                if (keep) break;
                keep = glm::length(b.centre - glm::vec3(lamp)) <= b.radius + lamp.w;
            }
        }
        if (!keep) {
            e.culledParts = int32_t(r.parts.size());
            return;
        }
        newlyVisible = b.seen != counter_ - 1;
        b.seen = counter_;
    }
    e.inUse = 1;
    e.morph = reg.try_get<MorphWeights>(e.entity);
    e.deforming = 0;   // nothing marks deforming meshes yet
    e.parts = &r.parts;
    if (options_.lods && !r.lods.empty() && !e.skin) ChooseLevel(e, r);

    // Last call's matrix: an entity back in view starts from its current one.
    PreviousMatrix& p = previous_[index];
    glm::mat4 previous = (p.entity == handle && !newlyVisible) ? p.world : W;
    p = PreviousMatrix{handle, W};
    if (r.motion_blur != 1.0f) previous = W + (previous - W) * r.motion_blur;
    previousWorld_[size_t(&e - entries_.data())] = previous;

    // Stillness: 30 unchanged calls earn a static id; a skin or shape keys never stand still.
    Stillness& s = stillness_[index];
    const bool fresh = s.entity != handle;
    if (fresh) s = Stillness{handle, W, 0, 0, frame};
    s.frame = frame;
    if (fresh || e.skin || e.morph || e.deforming || !SameMatrix(s.world, W)) {
        s.world = W;
        s.unchanged = 0;
        s.staticId = 0;
    } else if (s.unchanged < kStillCalls && ++s.unchanged == kStillCalls) {
        s.staticId = staticIds_.fetch_add(1) + 1;
    }
    e.staticId = s.unchanged >= kStillCalls ? s.staticId : 0;

    if (e.skin) return;
    const std::vector<MeshPart>& parts = *e.parts;
    for (size_t j = 0; j < parts.size(); ++j) {
        if (!parts[j].mesh) continue;
        PartBounds& pb = partBounds_[e.firstSlot + j];
        const WorldBox box = MeshWorldBox(W, *parts[j].mesh, camera_->position);
        pb.centre = box.centre;
        pb.half = box.half;
        pb.radius = box.radius;
        pb.distance = box.distance;
        pb.visible = SphereVisible(pb.centre, pb.radius);
    }
    if (!e.morph && !e.deforming) PrepareDraws(e, parts);
    if (occlusion_ && !e.morph && !view_->secondView) OccluderSize(e);
}

void SceneGather::OccluderSize(Entry& e) const {
    glm::vec3 lo, hi;
    if (!PartsBox(e.renderer->parts, lo, hi)) return;
    const glm::mat4& W = *e.world;
    const glm::vec3 centre(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
    const float radius = glm::length(AbsTimes(W, (hi - lo) * 0.5f));
    if (!SphereInPlanes(view_->planes, 6, centre, radius)) return;
    const float h = camera_->HalfExtentAt(std::max(0.1f, glm::length(camera_->position - centre) - radius));
    const float size = 2.0f * radius / (2.0f * h);
    if (size > 0.15f) e.occluderSize = size;
}

bool SceneGather::ChooseLevel(Entry& e, const MeshRenderer& r) {
    glm::vec3 lo, hi;
    if (!PartsBox(r.parts, lo, hi)) return false;
    const glm::mat4& W = *e.world;
    const glm::vec3 centre(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
    const float radius = glm::length(AbsTimes(W, (hi - lo) * 0.5f));
    const float d = glm::length(camera_->position - centre);
    const float h = camera_->HalfExtentAt(std::max(d, 0.001f));
    const float size = 2.0f * radius / (2.0f * h);
    size_t chosen = 0;
    for (size_t k = 0; k < r.lods.size() && !(r.lods[k].screen <= size); ++k) chosen = k + 1;
    if (chosen > 0) {
        e.parts = &r.lods[chosen - 1].parts;
        e.lodInView = SphereInPlanes(view_->planes, 6, centre, radius);
    }
    if (r.cast_shadows && r.shadow_lod >= 0) {
        const size_t k = std::min<size_t>(size_t(r.shadow_lod), r.lods.size() - 1);
        if (k + 1 > chosen) e.shadowParts = &r.lods[k].parts;
    }
    return true;
}

void SceneGather::PrepareDraws(Entry& e, const std::vector<MeshPart>& parts) {
    // Everything must already be in the renderer's tables, else the merge does it on its thread.
    const MeshRenderer& r = *e.renderer;
    const Mesh* lastMesh = nullptr;
    const GatherMesh* lastGpu = nullptr;
    for (size_t j = 0; j < parts.size(); ++j) {
        uint8_t& slot = slots_[e.firstSlot + j];
        slot = 0;
        const MeshPart& part = parts[j];
        if (!part.mesh) continue;
        if (part.mesh.get() != lastMesh) {
            lastMesh = part.mesh.get();
            lastGpu = tables_->FindMesh(*part.mesh);
        }
        const int32_t material = part.material ? tables_->FindMaterial(part.material.get()) : 0;
        if (!lastGpu || material < 0) return;
        const GatherMesh& gpu = *lastGpu;
        Draw& d = prepared_[e.firstSlot + j];
        d = Draw{};
        FillDraw(d, part, gpu, uint32_t(material), r, e.roomHidden, Handle(e.entity), e.staticId, -1);
        const PartBounds& pb = partBounds_[e.firstSlot + j];
        d.centre = pb.centre;
        d.radius = pb.radius;
        d.half = pb.half;
        d.distance = pb.distance;
        slot = uint8_t(DrawBucket(d, part.material.get(), *part.mesh, gpu, false));
        if (pb.visible && HasTextures(part.material.get())) slot |= kStreamBit;
    }
    e.prepared = 1;
}

void SceneGather::FillDraw(Draw& d, const MeshPart& part, const GatherMesh& gpu, uint32_t material,
                           const MeshRenderer& r, bool roomHidden, uint32_t owner, uint32_t staticId,
                           int32_t jointBase) const {
    const Material* m = part.material.get();
    d.material = material;
    d.firstIndex = gpu.firstIndex;
    d.indexCount = gpu.indexCount;
    d.vertexOffset = gpu.vertexOffset;
    d.jointBase = jointBase;
    d.doubleSided = m && m->double_sided;
    d.castsShadow = r.cast_shadows;
    d.cutOut = m && m->camera_cutout > 0.0f;
    d.shadowOnly = (m && m->camera_cutout >= 100000.0f) || roomHidden;
    d.hiddenFromCamera = r.hidden_from_camera && view_->ownView;
    d.fade = FadeCode(r.fade, r.fading_out);
    d.masked = d.cutOut || d.fade != 0 || (m && m->alpha_mode == 1);
    d.glass = m && m->transmission > 0.0f;
    d.owner = owner;
    d.staticId = staticId;
}

int SceneGather::DrawBucket(const Draw& d, const Material* m, const Mesh& mesh, const GatherMesh& gpu,
                            bool skinned) const {
    const int blend = BlendsOrTransmits(m) ? 1 : 0;
    if (blend) return 2;
    const bool splatVt = options_.virtualTexture && m && m->splat_map && m->virtual_texture;
    const bool clustered = !splatVt && options_.virtualGeometry && !view_->secondView && options_.meshShading &&
                           !skinned && d.morphSlot < 0 && !d.cutOut && d.fade == 0 && !d.hiddenFromCamera &&
                           !mesh.vg_clusters.empty() && !mesh.vg_indices.empty() &&
                           tables_->ClusterCapacity() >= mesh.vg_clusters.size() + gpu.clusterBase;
    return clustered ? 3 : 1;
}

void SceneGather::Merge() {
    for (Entry& e : entries_) {
        if (!e.inUse) {
            stats.culledParts += e.culledParts;
            continue;
        }
        if (e.lodInView) ++stats.lodInView;
        const uint32_t object = uint32_t(instances.size());
        int32_t jointBase = -1, otherJointBase = -1;
        if (e.skin && !e.skin->joints.empty()) {
            MergeSkin(e, jointBase, otherJointBase);
        } else {
            instances.push_back(*e.world);
            previousInstances.push_back(previousWorld_[size_t(&e - entries_.data())]);
            if (e.occluderSize > 0.0f && !view_->secondView)
                occluders.push_back(OccluderCandidate{e.occluderSize, e.renderer, object});
        }
        if (e.prepared) {
            const std::vector<MeshPart>& parts = *e.parts;
            for (size_t j = 0; j < parts.size(); ++j) {
                const uint8_t slot = slots_[e.firstSlot + j];
                if (!slot) continue;
                Draw& d = prepared_[e.firstSlot + j];
                d.object = object;
                if (e.shadowParts) d.castsShadow = 0;
                if (slot & kStreamBit) RequestStreaming(e, parts[j], d, -1.0f);
                const int bucket = slot & 3;
                if (bucket == 1) opaque.push_back(d);   // the common case, without the bucket's checks
                else Append(d, bucket, *parts[j].mesh, bucket == 3 ? tables_->FindMesh(*parts[j].mesh) : nullptr,
                            e.roomHidden);
            }
        } else {
            MergeUnprepared(e, object, jointBase, otherJointBase);
        }
        if (e.shadowParts) AddShadowLodDraws(e, object);
    }
}

void SceneGather::MergeSkin(Entry& e, int32_t& jointBase, int32_t& otherJointBase) {
    const Skin& skin = *e.skin;
    instances.emplace_back(1.0f);
    previousInstances.emplace_back(1.0f);
    jointBase = int32_t(joints.size());
    std::vector<glm::mat4> current(skin.joints.size());
    for (size_t i = 0; i < skin.joints.size(); ++i) {
        const glm::mat4 inverseBind = i < skin.inverse_bind.size() ? skin.inverse_bind[i] : glm::mat4(1.0f);
        current[i] = scene_->WorldMatrix(skin.joints[i]) * inverseBind;
    }
    SkinHistory& history = skinHistory_[Handle(e.entity)];
    const bool usable = history.joints.size() == current.size();
    const std::vector<glm::mat4>& previous = usable ? history.joints : current;
    e.jointsChanged = !usable;
    for (size_t i = 0; i < current.size() && !e.jointsChanged; ++i) e.jointsChanged = !SameMatrix(current[i], previous[i]);
    joints.insert(joints.end(), current.begin(), current.end());
    const float blur = e.renderer->motion_blur;
    for (size_t i = 0; i < current.size(); ++i)
        previousJoints.push_back(blur != 1.0f ? current[i] + (previous[i] - current[i]) * blur : previous[i]);
    if (hideBones_) {
        std::vector<glm::mat4> hidden = current;
        if (HideCameraBoneJoints(scene_->registry, skin, hidden)) {
            otherJointBase = jointBase;
            jointBase = int32_t(joints.size());
            joints.insert(joints.end(), hidden.begin(), hidden.end());
            previousJoints.insert(previousJoints.end(), hidden.begin(), hidden.end());
        }
    }
    history.joints = std::move(current);
    e.jointsComputed = true;
}

void SceneGather::MergeUnprepared(Entry& e, uint32_t object, int32_t jointBase, int32_t otherJointBase) {
    const MeshRenderer& r = *e.renderer;
    const std::vector<MeshPart>& parts = e.parts ? *e.parts : r.parts;
    for (size_t j = 0; j < parts.size(); ++j) {
        const MeshPart& part = parts[j];
        if (!part.mesh) continue;
        if (part.mesh.get() != lastMesh_) {
            lastMesh_ = part.mesh.get();
            lastGpu_ = tables_->MeshOf(part.mesh);
            lastDensity_ = -1.0f;
        }
        if (!lastGpu_) continue;
        const GatherMesh gpu = *lastGpu_;
        if (!part.material || part.material.get() != lastMaterial_) {
            lastMaterial_ = part.material.get();
            lastMaterialIndex_ = tables_->MaterialIndex(part.material);
        }
        Draw d;
        d.object = object;
        FillDraw(d, part, gpu, lastMaterialIndex_, r, e.roomHidden, Handle(e.entity), e.staticId, jointBase);
        d.otherJointBase = otherJointBase;
        if (e.shadowParts) d.castsShadow = 0;
        const Mesh& mesh = *part.mesh;
        if (e.morph && mesh.morph_target_count > 0 && gpu.deltaBase >= 0) {
            int keys[kMaxMorphKeys];
            float weights[kMaxMorphKeys];
            const int n = StrongestMorphWeights(*e.morph, mesh.morph_target_count, keys, weights);
            if (n > 0) {
                MorphRecord record;
                record.count = uint32_t(n);
                record.deltaBase = uint32_t(gpu.deltaBase);
                record.vertexOffset = gpu.vertexOffset;
                for (int k = 0; k < n; ++k)
                    record.keys[k] = (uint32_t(keys[k]) & 0xFFFFu) | (uint32_t(glm::packHalf1x16(weights[k])) << 16);
                d.morphSlot = int32_t(morphs.size());
                morphs.push_back(record);
            }
        } else if (e.deforming && gpu.deformingBase >= 0) {
            MorphRecord record;
            record.count = 0x80000000u;
            record.deltaBase = uint32_t(gpu.deformingBase);
            record.vertexOffset = gpu.vertexOffset;
            d.morphSlot = int32_t(morphs.size());
            morphs.push_back(record);
        }
        bool visible = false;
        if (e.skin) {
            SkinnedBounds(e, mesh, jointBase, d);
            visible = SphereVisible(d.centre, d.radius);
        } else {
            const PartBounds& pb = partBounds_[e.firstSlot + j];
            d.centre = pb.centre;
            d.radius = pb.radius;
            d.half = pb.half;
            d.distance = pb.distance;
            visible = pb.visible;
        }
        if (visible && HasTextures(part.material.get())) {
            if (lastDensity_ < 0.0f) lastDensity_ = e.skin ? 0.0f : tables_->UvDensity(mesh);
            RequestStreaming(e, part, d, lastDensity_);
        }
        Append(d, DrawBucket(d, part.material.get(), mesh, gpu, e.skin != nullptr), mesh, &gpu, e.roomHidden);
    }
}

void SceneGather::SkinnedBounds(const Entry& e, const Mesh& mesh, int32_t jointBase, Draw& d) const {
    const glm::vec3 lc = MeshBoxValid(mesh) ? (mesh.bounds_min + mesh.bounds_max) * 0.5f : glm::vec3(0.0f);
    const glm::vec3 lh = MeshBoxValid(mesh) ? (mesh.bounds_max - mesh.bounds_min) * 0.5f : glm::vec3(0.0f);
    if (!e.jointsComputed || jointBase < 0) {
        const WorldBox box = MeshWorldBox(*e.world, mesh, camera_->position);
        d.centre = box.centre;
        d.half = box.half;
        d.radius = 1000000000.0f;   // always visible
        d.distance = box.distance;
        return;
    }
    // The history was stored under the first joint base; the joints are the entity's own.
    const size_t count = e.skin->joints.size();
    const size_t base = size_t(d.otherJointBase >= 0 ? d.otherJointBase : jointBase);
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    float scale = 0.0f;
    for (size_t k = 0; k < count && base + k < joints.size(); ++k) {
        const glm::mat4& J = joints[base + k];
        const glm::vec3 p(J * glm::vec4(lc, 1.0f));
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
        for (int c = 0; c < 3; ++c) scale = std::max(scale, glm::length(glm::vec3(J[c])));
    }
    const float radius = scale * glm::length(lh) + glm::length(hi - lo) * 0.5f;
    d.skinnedCentre = (lo + hi) * 0.5f;
    d.skinnedRadius = radius;
    d.centre = d.skinnedCentre;
    d.radius = radius * 1.1f + 0.05f;
    d.half = glm::vec3(d.radius);
    d.distance = glm::length(d.centre - camera_->position);
    d.jointsChanged = e.jointsChanged;
}

void SceneGather::RequestStreaming(const Entry& e, const MeshPart& part, const Draw& d, float density) {
    if (!part.material || !part.mesh) return;
    if (density < 0.0f) density = tables_->UvDensity(*part.mesh);
    const glm::mat4& W = *e.world;
    const float s = (glm::length(glm::vec3(W[0])) + glm::length(glm::vec3(W[1])) + glm::length(glm::vec3(W[2]))) / 3.0f;
    const float p = ViewHeightAt(*camera_, std::max(0.05f, d.distance - d.radius)) / std::max(1.0f, view_->renderHeight);
    tables_->RequestTextureDetail(*part.material, density > 0.0f && p > 0.0f ? s * density / p : kFarRequest);
}

void SceneGather::Append(const Draw& d, int bucket, const Mesh&, const GatherMesh* gpu, bool roomHidden) {
    if (bucket == 3 && gpu) {
        ClusterDraw c;
        c.clusterBase = gpu->clusterBase;
        c.clusterCount = gpu->clusterCount;
        c.vertexOffset = uint32_t(gpu->vertexOffset);
        c.object = d.object;
        c.material = d.material;
        c.castsShadow = d.castsShadow;
        c.doubleSided = d.doubleSided;
        c.centre = d.centre;
        c.radius = d.radius;
        c.hiddenInView = roomHidden;
        c.owner = d.owner;
        c.staticId = d.staticId;
        c.firstIndex = d.firstIndex;
        c.indexCount = d.indexCount;
        clusters.push_back(c);
    } else if (bucket == 2) {
        // A sort offset per renderer isn't kept by the scene: every blended draw sorts by distance.
        blended.push_back(d);
    } else {
        opaque.push_back(d);
    }
}

void SceneGather::AddShadowLodDraws(const Entry& e, uint32_t object) {
    const MeshRenderer& r = *e.renderer;
    const glm::mat4& W = *e.world;
    for (const MeshPart& part : *e.shadowParts) {
        if (!part.mesh || BlendsOrTransmits(part.material.get())) continue;
        const GatherMesh* gpu = tables_->MeshOf(part.mesh);
        if (!gpu) continue;
        const uint32_t material = tables_->MaterialIndex(part.material);
        Draw d;
        FillDraw(d, part, *gpu, material, r, e.roomHidden, Handle(e.entity), e.staticId, -1);
        d.object = object;
        d.fade = 0;
        d.castsShadow = 1;
        d.shadowOnly = 1;
        const WorldBox box = MeshWorldBox(W, *part.mesh, camera_->position);
        d.centre = box.centre;
        d.half = box.half;
        d.radius = box.radius;
        d.distance = box.distance;
        opaque.push_back(d);
    }
}

void SceneGather::Sort() {
    // A still level merges the same sequence of sort keys every frame: last frame's order sorts
    // it again, so only a changed sequence pays for a sort.
    sortKeys_.resize(opaque.size());
    for (size_t i = 0; i < opaque.size(); ++i) {
        const Draw& d = opaque[i];
        sortKeys_[i] = {uint64_t(d.material) << 32 | uint32_t(d.vertexOffset),
                        uint64_t(d.firstIndex) << 32 | d.indexCount, uint8_t((d.jointBase >= 0) << 1 | d.doubleSided)};
    }
    if (sortKeys_ != lastSortKeys_) {
        order_.resize(opaque.size());
        for (size_t i = 0; i < order_.size(); ++i) order_[i] = uint32_t(i);
        std::sort(order_.begin(), order_.end(),
                  [&](uint32_t a, uint32_t b) { return DrawBefore(opaque[a], opaque[b]); });
        std::swap(sortKeys_, lastSortKeys_);
    }
    sorted_.resize(opaque.size());
    for (size_t i = 0; i < order_.size(); ++i) sorted_[i] = opaque[order_[i]];
    std::swap(sorted_, opaque);
    const auto farther = [](const Draw& a, const Draw& b) { return a.distance > b.distance; };
    if (!std::is_sorted(blended.begin(), blended.end(), farther)) std::sort(blended.begin(), blended.end(), farther);
}

void SceneGather::ChooseMirror() {
    const Registry& reg = scene_->registry;
    auto mirrors = reg.view<Mirror, WorldTransform, MeshRenderer>();
    float best = std::numeric_limits<float>::max();
    for (entt::entity e : mirrors) {
        const MeshRenderer& r = mirrors.get<MeshRenderer>(e);
        if (!r.visible || r.hidden || r.parts.empty()) continue;
        glm::vec3 lo, hi;
        if (!PartsBox(r.parts, lo, hi)) continue;
        const glm::mat4& W = mirrors.get<WorldTransform>(e).world;
        const glm::vec3 centre(W * glm::vec4((lo + hi) * 0.5f, 1.0f));
        const float radius = glm::length(AbsTimes(W, (hi - lo) * 0.5f));
        if (!SphereInPlanes(view_->planes, 6, centre, radius)) continue;
        const Mirror& m = mirrors.get<Mirror>(e);
        glm::vec3 normal = glm::transpose(glm::inverse(glm::mat3(W))) * m.normal;
        if (glm::length(normal) <= 0.0f) continue;
        normal = glm::normalize(normal);
        const glm::vec3 p(W * glm::vec4(m.point, 1.0f));
        if (glm::dot(camera_->position - p, normal) < 0.0f) normal = -normal;
        const float d = glm::length(camera_->position - centre);
        if (d >= best) continue;
        best = d;
        mirror = int32_t(IndexOf(e));
        mirrorPlane = glm::vec4(normal, -glm::dot(normal, p));
        mirrorMaterials.clear();
        for (const MeshPart& part : r.parts) mirrorMaterials.push_back(part.material.get());
    }
}

} // namespace kx::vk
