// Crowd baking: a rigged model's clips played frame by frame, skinned on the CPU and stored as
// small static meshes reduced to a triangle budget, with tinted material variants.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

#include <meshoptimizer.h>

#include "base/Log.h"
#include "gameplay/Crowds.h"
#include "gameplay/ProceduralWalk.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr float kBakeDepth = -2000.0f;
constexpr float kQuarterTurn = 1.57079633f;
constexpr float kSnapWindow = 0.3490658f;   // 20 degrees

// One mesh part of the model being baked.
struct BakePart {
    entt::entity entity{entt::null};
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Material> material;
    bool skinned = false;
    std::vector<uint32_t> indices;   // reduced, then renumbered to `kept`
    std::vector<uint32_t> kept;      // the mesh's vertices the indices use, in first-use order
    size_t skin_joints = 0;          // the skin's joint count when skinned through joints
    std::vector<std::array<uint32_t, 4>> slots;   // per kept vertex: its four joints, clamped to the skin
};

// A vertex's joint index as a slot of a skin with `last` + 1 joints (past either end: clamped;
// not a number: the first joint).
uint32_t JointSlot(float jf, int last) {
    return static_cast<uint32_t>(std::isfinite(jf) ? std::clamp(static_cast<int>(std::clamp(jf, -1.0f, 1e6f)), 0, last) : 0);
}

// Scales `v` to unit length; a zero vector stays as it is.
[[gnu::always_inline]] inline glm::vec3 UnitOrZero(const glm::vec3& v) {
    const float d = glm::dot(v, v);
    return d > 0.0f ? v * (1.0f / std::sqrt(d)) : v;
}

// Looks up the part's skin once and stores each kept vertex's joint slots, so that every frame
// blends matrices without re-reading or re-clamping the joint indices.
void PrepareSkinning(const Scene& scene, BakePart& part) {
    part.skin_joints = 0;
    part.slots.clear();
    const Skin* skin = part.skinned ? scene.registry.try_get<Skin>(part.entity) : nullptr;
    if (!skin || skin->joints.empty()) return;
    part.skin_joints = skin->joints.size();
    const int last = static_cast<int>(part.skin_joints) - 1;
    part.slots.resize(part.kept.size());
    for (size_t i = 0; i < part.kept.size(); ++i) {
        const glm::vec4& j = part.mesh->vertices[part.kept[i]].joints;
        for (int k = 0; k < 4; ++k) part.slots[i][static_cast<size_t>(k)] = JointSlot(j[k], last);
    }
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string FormatFloat(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(v));
    return text;
}

std::string BakeKey(const std::string& path, const CrowdBakeOptions& o) {
    std::string key = path + "|" + FormatFloat(o.fps) + "|" + std::to_string(o.triangles) + "|" +
                      std::to_string(o.tints.size()) + "|" + (o.yaw ? FormatFloat(*o.yaw) : std::string("auto"));
    for (const std::string& clip : o.clips) key += "|" + clip;
    return key;
}

// The yaw that turns the model's facing onto +z, snapped to a quarter turn within 20 degrees.
float YawOf(const Scene& scene, entt::entity root, const std::optional<float>& given) {
    if (given) return *given;
    const std::optional<glm::vec3> d = scene.SkeletonForward(root);
    if (!d) return 0.0f;
    const float turn = -std::atan2(d->x, d->z);
    const float snapped = std::round(turn / kQuarterTurn) * kQuarterTurn;
    return std::fabs(turn - snapped) < kSnapWindow ? snapped : turn;
}

// Reduces the part's indices toward `ratio` of their count, then keeps only the vertices used.
void Reduce(BakePart& part, float ratio) {
    const std::vector<Vertex>& vertices = part.mesh->vertices;
    std::vector<uint32_t>& idx = part.indices;
    const size_t n = idx.size();
    if (ratio < 1.0f && n >= 3 && !vertices.empty()) {
        const size_t K = std::max<size_t>(3, 3 * (static_cast<size_t>(std::floor(static_cast<double>(n) * ratio)) / 3));
        std::vector<uint32_t> out(n);
        const float* positions = &vertices[0].position.x;
        size_t got = meshopt_simplify(out.data(), idx.data(), n, positions, vertices.size(), sizeof(Vertex), K, 0.05f, 0, nullptr);
        if (got > 0) {
            out.resize(got);
            idx.swap(out);
        }
        if (idx.size() > K + K / 4) {
            std::vector<uint32_t> sloppy(idx.size());
            const size_t s = meshopt_simplifySloppy(sloppy.data(), idx.data(), idx.size(), positions, vertices.size(),
                                                    sizeof(Vertex), K, 1.0f, nullptr);
            if (s > 0 && s < idx.size()) {
                sloppy.resize(s);
                idx.swap(sloppy);
            }
        }
        if (idx.size() > 3 * K) {
            // Last resort: two triangles kept at every step through the original list.
            const size_t step = std::max<size_t>(1, n / std::max<size_t>(K, 6)) * 6;
            std::vector<uint32_t> strided;
            const std::vector<uint32_t>& source = part.mesh->indices;
            for (size_t at = 0; at + 6 <= source.size(); at += step)
                strided.insert(strided.end(), source.begin() + static_cast<std::ptrdiff_t>(at),
                               source.begin() + static_cast<std::ptrdiff_t>(at + 6));
            if (!strided.empty()) idx = strided;
        }
    }
    // Compaction: vertices numbered in the order the indices first use them (an index past the
    // mesh's vertices is dropped with its triangle).
    constexpr uint32_t kUnused = 0xFFFFFFFFu;
    std::vector<uint32_t> number(vertices.size(), kUnused);
    std::vector<uint32_t> kept_indices;
    kept_indices.reserve(idx.size());
    part.kept.clear();
    for (size_t t = 0; t + 3 <= idx.size(); t += 3) {
        if (idx[t] >= vertices.size() || idx[t + 1] >= vertices.size() || idx[t + 2] >= vertices.size()) continue;
        for (size_t k = t; k < t + 3; ++k) {
            uint32_t& n = number[idx[k]];
            if (n == kUnused) {
                n = static_cast<uint32_t>(part.kept.size());
                part.kept.push_back(idx[k]);
            }
            kept_indices.push_back(n);
        }
    }
    idx.swap(kept_indices);
}

// The clips to bake, as indices into the scene's clips; empty for the rest pose.
std::vector<int> ChooseClips(const Scene& scene, entt::entity root, const std::string& path,
                             const std::vector<std::string>& wanted) {
    std::vector<int> chosen;
    if (wanted.empty()) {
        for (size_t i = 0; i < scene.clips.size(); ++i)
            if (scene.ClipAffects(scene.clips[i], root)) chosen.push_back(static_cast<int>(i));
        return chosen;
    }
    for (const std::string& name : wanted) {
        int best = -1;
        float bestScore = 0.0f;
        for (size_t i = 0; i < scene.clips.size(); ++i) {
            if (!scene.ClipAffects(scene.clips[i], root)) continue;
            const float s = ClipNameScore(scene.clips[i].name, name);
            if (s > bestScore) {
                bestScore = s;
                best = static_cast<int>(i);
            }
        }
        if (best < 0)
            Log(LogLevel::Warn, "crowds: %s has no clip '%s'", path.c_str(), name.c_str());
        else
            chosen.push_back(best);
    }
    return chosen;
}

// One part's kept vertices skinned into the figure's space at the scene's current pose; `joints`
// is scratch reused across frames and `height` rises to the highest vertex.
std::vector<Vertex> SkinPart(Scene& scene, const glm::mat4& inv, const BakePart& part, std::vector<glm::mat4>& joints,
                             float& height) {
    const Skin* skin = part.skin_joints ? scene.registry.try_get<Skin>(part.entity) : nullptr;
    const bool skinned = skin && skin->joints.size() == part.skin_joints;
    joints.clear();
    if (skinned)
        for (size_t j = 0; j < skin->joints.size(); ++j) {
            const entt::entity je = skin->joints[j];
            const glm::mat4 world = scene.registry.valid(je) ? scene.WorldMatrix(je) : glm::mat4(1.0f);
            const glm::mat4 bind = j < skin->inverse_bind.size() ? skin->inverse_bind[j] : glm::mat4(1.0f);
            joints.push_back(inv * world * bind);
        }
    const glm::mat4 P = skinned ? glm::mat4(1.0f) : inv * scene.WorldMatrix(part.entity);
    const std::vector<Vertex>& source = part.mesh->vertices;
    std::vector<Vertex> out;
    out.reserve(part.kept.size());
    float top = height;
    for (size_t i = 0; i < part.kept.size(); ++i) {
        Vertex& v = out.emplace_back(source[part.kept[i]]);
        glm::mat4 M = P;
        if (skinned) {
            const std::array<uint32_t, 4>& slot = part.slots[i];
            M = glm::mat4(0.0f);
            for (int k = 0; k < 4; ++k) M += v.weights[k] * joints[slot[static_cast<size_t>(k)]];
        }
        const glm::mat3 N(M);
        v.position = glm::vec3(M * glm::vec4(v.position, 1.0f));
        v.normal = UnitOrZero(N * v.normal);
        v.tangent = glm::vec4(UnitOrZero(N * glm::vec3(v.tangent)), v.tangent.w);
        v.joints = glm::vec4(0.0f);
        v.weights = glm::vec4(0.0f);
        top = std::max(top, v.position.y);
    }
    height = top;
    return out;
}

// One frame of every part, skinned into the figure's space.
std::vector<std::shared_ptr<Mesh>> SkinFrame(Scene& scene, const glm::mat4& inv, const std::vector<BakePart>& parts,
                                              std::vector<glm::mat4>& joints, float& height) {
    std::vector<std::shared_ptr<Mesh>> frame;
    frame.reserve(parts.size());
    for (const BakePart& part : parts) frame.push_back(std::make_shared<Mesh>(SkinPart(scene, inv, part, joints, height), part.indices));
    return frame;
}

// One frame of a coarser level: the parts of each group (the parts sharing a material) skinned and
// joined into one mesh, so that a far figure is one draw a material.
std::vector<std::shared_ptr<Mesh>> SkinJoinedFrame(Scene& scene, const glm::mat4& inv, const std::vector<BakePart>& parts,
                                                   const std::vector<std::vector<size_t>>& groups,
                                                   std::vector<glm::mat4>& joints, float& height) {
    std::vector<std::shared_ptr<Mesh>> frame;
    frame.reserve(groups.size());
    for (const std::vector<size_t>& group : groups) {
        std::vector<Vertex> vertices;
        std::vector<uint32_t> indices;
        for (size_t p : group) {
            const uint32_t base = static_cast<uint32_t>(vertices.size());
            std::vector<Vertex> skinned = SkinPart(scene, inv, parts[p], joints, height);
            vertices.insert(vertices.end(), skinned.begin(), skinned.end());
            for (uint32_t i : parts[p].indices) indices.push_back(base + i);
        }
        frame.push_back(std::make_shared<Mesh>(std::move(vertices), std::move(indices)));
    }
    return frame;
}

// The figure's parts grouped by material, in the order each material first appears.
std::vector<std::vector<size_t>> GroupsByMaterial(const std::vector<BakePart>& parts) {
    std::vector<std::vector<size_t>> groups;
    std::vector<const Material*> seen;
    for (size_t p = 0; p < parts.size(); ++p) {
        const Material* m = parts[p].material.get();
        const auto at = std::find(seen.begin(), seen.end(), m);
        if (at == seen.end() || !m) {
            seen.push_back(m);
            groups.push_back({p});
        } else {
            groups[static_cast<size_t>(at - seen.begin())].push_back(p);
        }
    }
    return groups;
}

// The visible mesh parts under the root (with whether their entity is skinned); `total` gets
// their triangle count.
std::vector<BakePart> GatherBakeParts(const Scene& scene, entt::entity root, size_t& total) {
    std::vector<BakePart> parts;
    total = 0;
    for (entt::entity e : scene.Descendants(root)) {
        const MeshRenderer* r = scene.registry.try_get<MeshRenderer>(e);
        if (!r || !r->visible) continue;
        const bool skinned = scene.registry.all_of<Skin>(e);
        for (const MeshPart& mp : r->parts) {
            if (!mp.mesh || mp.mesh->indices.empty()) continue;
            BakePart& p = parts.emplace_back();
            p.entity = e;
            p.mesh = mp.mesh;
            p.material = mp.material;
            p.skinned = skinned;
            p.indices = mp.mesh->indices;
            total += p.indices.size() / 3;
        }
    }
    return parts;
}

// One clip (the rest pose without one) baked at `fps` into skinned frames. A walk's feet are
// planted over three loops first, then held by the leg IK in every frame; `height` rises to the
// tallest frame's.
CrowdClip BakeClip(Scene& scene, const Clip* clip, float fps, const glm::mat4& inv, const std::vector<BakePart>& parts,
                   const std::vector<std::vector<BakePart>>& levels, const std::vector<std::vector<size_t>>& groups,
                   std::vector<glm::mat4>& joints, float& height) {
    CrowdClip out;
    out.name = clip ? clip->name : std::string("rest");
    out.fps = fps;
    out.duration = clip ? clip->duration : 0.0f;
    const int frames = clip ? std::max(1, static_cast<int>(std::round(fps * clip->duration))) : 1;
    entt::entity character = entt::null;
    float weights[2] = {1.0f, 1.0f};
    float planted[2] = {-1.0f, -1.0f};
    if (clip && IsLocomotionClipName(clip->name)) character = WalkClipCharacter(scene, *clip);
    if (character != entt::null) {
        WalkInitLegWeights(scene, character, weights);
        for (int i = 0; i < 3 * frames; ++i) {
            scene.PoseClipAt(*clip, static_cast<float>(i % frames) / fps);
            WalkPlantStep(scene, character, 1.0f, planted, 1.0f / fps);
        }
    }
    out.frames.reserve(static_cast<size_t>(frames));
    out.lods.resize(levels.size());
    for (int i = 0; i < frames; ++i) {
        if (clip) scene.PoseClipAt(*clip, static_cast<float>(i) / fps);
        if (character != entt::null) {
            WalkPlantStep(scene, character, 1.0f, planted, 0.0f);
            WalkApplyLegIk(scene, character, weights);
        }
        scene.UpdateWorldTransforms();
        out.frames.push_back(SkinFrame(scene, inv, parts, joints, height));
        // The coarser levels' vertices are some of the full level's: they leave the height alone.
        float coarse = height;
        for (size_t k = 0; k < levels.size(); ++k)
            out.lods[k].push_back(SkinJoinedFrame(scene, inv, levels[k], groups, joints, coarse));
    }
    return out;
}

// The figure's coarser levels of detail: every part reduced again from the model's own indices,
// toward a share of the figure's triangles, with the screen size below which the renderer takes
// the level. A level that would keep more than kLodKeep of the level before it saves too little
// to be worth its meshes, and ends the list (a small figure gets none).
struct CoarserLevel {
    float share;    // of the figure's triangles
    float screen;   // the renderer's screen-size threshold (about 15 m and 42 m for a person)
};
constexpr CoarserLevel kCoarserLevels[] = {{0.25f, 0.11f}, {0.0625f, 0.04f}};
constexpr float kLodKeep = 0.6f;

std::vector<std::vector<BakePart>> CoarserLevels(const Scene& scene, const std::vector<BakePart>& parts, size_t total,
                                                 int32_t triangles, std::vector<float>& screens) {
    std::vector<std::vector<BakePart>> levels;
    screens.clear();
    int32_t before = triangles;
    for (const CoarserLevel& level : kCoarserLevels) {
        if (total == 0) break;
        const float ratio = std::min(1.0f, static_cast<float>(triangles) * level.share / static_cast<float>(total));
        std::vector<BakePart> reduced = parts;
        int32_t count = 0;
        for (BakePart& p : reduced) {
            p.indices = p.mesh->indices;
            Reduce(p, ratio);
            PrepareSkinning(scene, p);
            count += static_cast<int32_t>(p.indices.size() / 3);
        }
        if (static_cast<float>(count) > kLodKeep * static_cast<float>(before)) break;
        levels.push_back(std::move(reduced));
        screens.push_back(level.screen);
        before = count;
    }
    return levels;
}

// The figure's material sets: its own (a default material for a part without one), then one
// copy a tint past the first with the base colour multiplied.
std::vector<std::vector<std::shared_ptr<Material>>> TintVariants(const std::vector<BakePart>& parts,
                                                                 const std::vector<glm::vec3>& tints) {
    std::vector<std::vector<std::shared_ptr<Material>>> variants;
    std::vector<std::shared_ptr<Material>> own;
    for (const BakePart& p : parts) own.push_back(p.material ? p.material : std::make_shared<Material>());
    variants.push_back(own);
    for (size_t t = 1; t < tints.size(); ++t) {
        std::vector<std::shared_ptr<Material>> tinted;
        for (const std::shared_ptr<Material>& m : own) {
            auto copy = std::make_shared<Material>(*m);
            copy->base_color.r *= tints[t].x;
            copy->base_color.g *= tints[t].y;
            copy->base_color.b *= tints[t].z;
            tinted.push_back(std::move(copy));
        }
        variants.push_back(std::move(tinted));
    }
    return variants;
}

} // namespace

float ClipNameScore(const std::string& clip, const std::string& wanted) {
    if (wanted.empty()) return 0.0f;
    const std::string c = Lower(clip), w = Lower(wanted);
    if (c == w) return 3.0f;
    const float tail = 0.5f / static_cast<float>(std::max<size_t>(1, c.size()));
    if (w.size() < c.size() && c.compare(c.size() - w.size(), w.size(), w) == 0) {
        const char before = c[c.size() - w.size() - 1];
        if (before == '_' || before == '.') return 2.0f + tail;
    }
    if (c.find(w) != std::string::npos) return 1.0f + tail;
    return 0.0f;
}

int32_t Crowds::FindClip(int figure, const std::string& wanted) const {
    const CrowdFigure* f = FigureAt(figure);
    if (!f) return -1;
    int32_t best = -1;
    float bestScore = 0.0f;
    for (size_t i = 0; i < f->clips.size(); ++i) {
        const float s = ClipNameScore(f->clips[i].name, wanted);
        if (s > bestScore) {
            bestScore = s;
            best = static_cast<int32_t>(i);
        }
    }
    return best;
}

int32_t Crowds::Bake(Scene& scene, const std::string& path, const CrowdBakeOptions& options) {
    const std::string key = BakeKey(path, options);
    if (const auto it = bake_cache.find(key); it != bake_cache.end()) return it->second;

    Transform below;
    below.position = glm::vec3(0.0f, kBakeDepth, 0.0f);
    const entt::entity root = scene.CreateEntity("Crowd Bake", below);
    if (SpawnGltfFile(scene, path, root).empty()) {
        scene.DestroyTree(root);
        Log(LogLevel::Warn, "crowds: can't bake %s (not read)", path.c_str());
        return -1;
    }
    scene.UpdateWorldTransforms();

    CrowdFigure figure;
    figure.name = path;
    figure.yaw = YawOf(scene, root, options.yaw);
    size_t total = 0;
    std::vector<BakePart> parts = GatherBakeParts(scene, root, total);
    const float ratio = total > static_cast<size_t>(std::max(0, options.triangles))
                            ? static_cast<float>(options.triangles) / static_cast<float>(total)
                            : 1.0f;
    for (BakePart& p : parts) {
        Reduce(p, ratio);
        PrepareSkinning(scene, p);
        figure.triangles += static_cast<int32_t>(p.indices.size() / 3);
        figure.vertices += static_cast<int32_t>(p.kept.size());
    }

    const std::vector<std::vector<BakePart>> levels = CoarserLevels(scene, parts, total, figure.triangles, figure.lod_screens);
    const std::vector<std::vector<size_t>> groups = GroupsByMaterial(parts);
    for (const std::vector<size_t>& g : groups) figure.lod_materials.push_back(static_cast<int32_t>(g.front()));

    const std::vector<int> chosen = ChooseClips(scene, root, path, options.clips);
    const glm::mat4 inv = glm::inverse(scene.WorldMatrix(root));
    const float fps = std::max(1.0f, options.fps);
    float height = -1e30f;
    std::vector<glm::mat4> joints;
    for (int ci : chosen)
        figure.clips.push_back(BakeClip(scene, &scene.clips[static_cast<size_t>(ci)], fps, inv, parts, levels, groups, joints, height));
    if (chosen.empty()) figure.clips.push_back(BakeClip(scene, nullptr, fps, inv, parts, levels, groups, joints, height));
    figure.height = std::max(0.5f, height);
    figure.variants = TintVariants(parts, options.tints);

    scene.DestroyTree(root);
    scene.PruneDeadClips();
    scene.ForgetRemovedEntities();
    Log(LogLevel::Info, "crowds: baked %s: %zu clips, %d triangles, %d vertices a figure", path.c_str(), figure.clips.size(),
        figure.triangles, figure.vertices);
    figures.push_back(std::move(figure));
    const int32_t index = static_cast<int32_t>(figures.size()) - 1;
    bake_cache[key] = index;
    return index;
}

} // namespace kx
