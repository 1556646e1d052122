// The frame's ray-tracing scene: instances of static meshes, the deformed parts of this frame,
// the material table, the texture list and the lamp list.
#include "render/RayScene.h"

#include <chrono>
#include <cmath>

#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/RenderSettings.h"
#include "render/RenderStats.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace kx {

// Rounds each value to a step of 1 / scale and mixes in all eight bytes of the result. At scale
// 1000, 1.0004 and 1.0 hash alike, while 1.0006 differs. Values are read one after another from
// the pointer, so callers pass the first of a packed run of floats.
void HashFloats(uint64_t& hash, const float* values, size_t count, float scale) {
    for (size_t i = 0; i < count; ++i) {
        const int64_t q = std::llround(static_cast<double>(values[i]) * static_cast<double>(scale));
        uint64_t bits = static_cast<uint64_t>(q);
        for (int b = 0; b < 8; ++b) {
            hash = (hash ^ (bits & 0xffu)) * kChangeHashPrime;
            bits >>= 8;
        }
    }
}

// kept_count covers hair as well as cloth, though it goes out as rt_cloth_kept. BuildRayScene
// starts out_of_range and hair_tris from 0 each time, but leaves the built counters adding up.
void ReportRayStats(const RayScene& rs, RenderStats& stats) {
    stats.rt_out_of_range = rs.out_of_range;
    stats.rt_cloth_kept = rs.kept_count;
    stats.rt_hair_tris = rs.hair_tris;
    stats.rt_gather_ms = rs.build_ms;
    stats.rt_hair_built = rs.hair_built;
    stats.rt_cloth_built = rs.cloth_built;
    stats.rt_skinned_built = rs.skinned_built;
    stats.rt_morph_built = rs.morph_built;
}

// The builders index positions without checks, and one NaN could spoil the boxes above it, so both
// are ruled out here. A mesh without indices passes; Traceable has turned those away before this
// is asked.
bool RayTraceable(const Mesh& mesh) {
    const size_t n = mesh.vertices.size();
    for (uint32_t i : mesh.indices)
        if (i >= n) return false;
    for (const Vertex& v : mesh.vertices)
        if (!std::isfinite(v.position.x) || !std::isfinite(v.position.y) || !std::isfinite(v.position.z)) return false;
    return true;
}

// Remembers the verdict by address and id: rejected holds the bad meshes, and a record in
// static_blas vouches for a good one. Deformed parts ask for a check every time, since their
// vertices can change under the same id, and one that has recovered leaves the rejected list.
bool RayScene::Accepts(const Mesh& mesh, bool checkEveryTime) {
    auto bad = rejected.find(&mesh);
    if (bad != rejected.end() && bad->second != mesh.id) {  // the address now holds another mesh
        rejected.erase(bad);
        bad = rejected.end();
    }
    if (!checkEveryTime) {
        if (bad != rejected.end()) return false;
        auto cached = static_blas.find(&mesh);
        if (cached != static_blas.end() && cached->second.mesh_serial == mesh.id) return true;
    }
    if (RayTraceable(mesh)) {
        if (bad != rejected.end()) rejected.erase(bad);
        return true;
    }
    // Warns at the first rejection, so a mesh that fails each frame doesn't flood the log.
    if (bad == rejected.end()) {
        Log(LogLevel::Warn, "Ray tracing leaves out a mesh of %zu vertices: an index past its vertices or a position that "
                     "isn't a number", mesh.vertices.size());
        rejected[&mesh] = mesh.id;
    }
    return false;
}

// Layers are handed out in order and stay fixed until Reset, so material rows can store them. No
// texture gives -1.
int32_t RayScene::TextureLayer(const std::shared_ptr<Texture>& texture) {
    if (!texture) return -1;
    auto found = texture_map.find(texture.get());
    if (found != texture_map.end()) return found->second;
    const int32_t layer = static_cast<int32_t>(textures.size());
    texture_map.emplace(texture.get(), layer);
    textures.push_back(texture);
    ++texture_version;
    return layer;
}

// A material keeps its row, but the row is written again on each call, so an edited material
// reaches the tracers and shows up in SceneSignature without a new index.
int32_t RayScene::MaterialIndex(const Material& m) {
    auto [it, added] = material_map.try_emplace(&m, static_cast<int32_t>(materials.size()));
    if (added) materials.push_back(RtMaterial{});
    RtMaterial& r = materials[it->second];
    r.base_color = m.base_color;
    r.emissive = glm::vec4(m.emissive, m.alpha_cutoff);
    // Modes other than 0 and 1 are passed on as 2.
    const float mode = m.alpha_mode == 0 ? 0.0f : m.alpha_mode == 1 ? 1.0f : 2.0f;
    r.params = glm::vec4(m.metallic, m.roughness, static_cast<float>(TextureLayer(m.base_color_texture)), mode);
    r.flags = glm::vec4(m.double_sided ? 1.0f : 0.0f, static_cast<float>(TextureLayer(m.metallic_roughness_texture)),
                        m.camera_cutout, m.transmission);
    return it->second;
}

std::vector<GpuLight> BuildRtLights(Scene& scene) {
    std::vector<GpuLight> out;
    auto view = scene.registry.view<WorldTransform, Light>();
    for (auto e : view) {
        const Light& l = view.get<Light>(e);
        // The sun reaches the path tracer through PathTraceSky instead.
        if (l.kind == LightKind::Sun) continue;
        const glm::mat4& w = view.get<WorldTransform>(e).world;
        const float pi = 3.14159265358979f;
        // Points and spots spread their intensity over the full sphere, 4 pi, and area lamps over
        // pi. An intensity of 377 gives a white point lamp about 30 in each channel.
        const glm::vec3 radiant = l.color * l.intensity / (l.kind == LightKind::Area ? pi : 4.0f * pi);
        float range = l.range;
        if (!(range > 0.0f)) {
            const float peak = std::max(radiant.x, std::max(radiant.y, radiant.z));
            // With no range set, takes the distance at which inverse-square falloff brings the
            // brightest channel down to 0.003: a peak of 30 reaches 100. Dim lamps get at least 1,
            // and peaks above 67.5 stop at 150.
            range = std::clamp(std::sqrt(std::max(peak, 0.0f) / 0.003f), 1.0f, 150.0f);
        }
        GpuLight g;
        g.pos_range = glm::vec4(glm::vec3(w[3]), range);
        g.color = glm::vec4(radiant, 0.0f);
        // A lamp faces along its negative Z axis; the division removes any scale, and an axis of
        // zero length falls back to straight -Z.
        const glm::vec3 facing = -glm::vec3(w[2]);
        const float len = glm::length(facing);
        g.dir = glm::vec4(len > 0.0f ? facing / len : glm::vec3(0.0f, 0.0f, -1.0f), 0.0f);
        const float type = l.kind == LightKind::Point ? 0.0f : l.kind == LightKind::Spot ? 1.0f : 2.0f;
        g.params = glm::vec4(std::cos(l.outer_cone), std::cos(l.inner_cone), -1.0f, type);
        g.axis = glm::vec4(0.0f);
        out.push_back(g);
    }
    return out;
}

// Whatever stores an index into the cleared arrays has to go with them: a leftover record in
// static_blas would point at triangles that are gone. Clearing the stamps makes each hair and
// cloth part count as changed in the next build. build_count keeps running.
void RayScene::Reset() {
    ReleaseGl();
    static_blas.clear();
    nodes.clear();
    tris.clear();
    attrs.clear();
    material_map.clear();
    materials.clear();
    texture_map.clear();
    textures.clear();
    stamps.clear();
    reused_keys.clear();
    reused_records.clear();
    dynamic_bvh.clear();
    static_last_used.clear();
    rejected.clear();
    signature = 0;
    geometry_version = uploaded_geometry_version = 0;
    texture_version = uploaded_texture_version = 0;
    static_node_count = static_tri_count = 0;
    gl_node_capacity = gl_tri_capacity = 0;
    reused_node_end = reused_tri_end = reused_static_nodes = 0;
    // Geometry versions count up from 0, so -1 matches none and the next build can't reuse a kept
    // run.
    reused_geometry_version = -1;
}

namespace {

bool Traceable(const MeshPart& part) { return part.mesh && part.material && part.mesh->indices.size() > 2; }

bool HasShapeKeys(const Mesh& m) { return m.morph_target_count > 0 && !m.morph_data.empty(); }

// Transforms all eight corners, since after a rotation any of them can be an extreme. The bits of
// c pick the far sides, so 5 is max x, min y, max z. The result encloses the mesh but may be
// larger than a tight box.
Aabb WorldBox(const BlasRecord& r, const glm::mat4& world) {
    Aabb box;
    for (int c = 0; c < 8; ++c) {
        const glm::vec3 corner((c & 1) ? r.bmax.x : r.bmin.x, (c & 2) ? r.bmax.y : r.bmin.y,
                               (c & 4) ? r.bmax.z : r.bmin.z);
        const glm::vec3 p = glm::vec3(world * glm::vec4(corner, 1.0f));
        box.min = glm::min(box.min, p);
        box.max = glm::max(box.max, p);
    }
    return box;
}

// The margin gives flat geometry some thickness: a floor at y = 0 gets a box from -0.0001 to
// 0.0001.
Aabb Grown(glm::vec3 bmin, glm::vec3 bmax) { return Aabb{bmin - glm::vec3(1e-4f), bmax + glm::vec3(1e-4f)}; }

// Hashes the points' exact bits without rounding, so even the slightest motion of a strand counts
// as a new version.
uint64_t HairVersionHash(const std::vector<glm::vec3>& points) {
    uint64_t h = kChangeHashStart;
    const uint32_t* words = reinterpret_cast<const uint32_t*>(points.data());
    for (size_t i = 0; i < points.size() * 3; ++i) h = (h ^ words[i]) * kChangeHashPrime;
    return h;
}

// Mixes the given number of low bytes: 4 for an index, 8 for a whole hash.
void MixWord(uint64_t& hash, uint64_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) {
        hash = (hash ^ (value & 0xffu)) * kChangeHashPrime;
        value >>= 8;
    }
}

// The comparison is exact, so a tiny difference or a NaN has the part deformed again.
bool SameColumns(const DynamicStamp& a, const DynamicStamp& b) {
    for (int c = 0; c < 4; ++c)
        if (a.transform[c] != b.transform[c]) return false;
    return true;
}

// The drops the scene takes when its static triangles outgrow what recent builds use.
bool StaticOutgrown(const RayScene& rs) {
    if (rs.static_tri_count == 0) return false;
    uint64_t live = 0;
    // The mesh pointers serve as keys and aren't followed, so an entry whose mesh has been freed
    // does no harm here.
    for (const auto& [mesh, record] : rs.static_blas) {
        auto used = rs.static_last_used.find(mesh);
        if (used != rs.static_last_used.end() && used->second + RayScene::kStaticWindow >= rs.build_count)
            live += record.tri_count;
    }
    // With 300000 triangles stored, 140000 in recent use restart the scene and 160000 don't.
    // Meshes of dropped records count as stored but not as live.
    return rs.static_tri_count > 2 * live;
}

// The start of a build: a scene whose static triangles outgrew recent use starts again, and the
// build's counters and instances are cleared.
void BeginBuild(RayScene& rs) {
    // Has to come before the build hands out any index, since Reset throws away the geometry and
    // materials those would refer to.
    if (StaticOutgrown(rs)) {
        // A long session through a streamed world: start again from what is drawn now. The
        // geometry version keeps counting up so every uploader sees new geometry.
        const int32_t version = rs.geometry_version;
        rs.Reset();
        rs.geometry_version = version + 1;
    }
    ++rs.build_count;
    rs.instances.clear();
    rs.out_of_range = 0;
}

// The grooms by the entity that draws them.
std::unordered_map<uint32_t, const HairGroom*> GroomsByDrawn(const Registry& reg) {
    // Holds pointers into the registry, good as long as no groom is added or removed during the
    // build. If two grooms name the same entity, the one visited later wins.
    std::unordered_map<uint32_t, const HairGroom*> grooms;
    for (auto e : reg.view<HairGroom>()) {
        const HairGroom& groom = reg.get<HairGroom>(e);
        if (groom.drawn != entt::null) grooms[static_cast<uint32_t>(groom.drawn)] = &groom;
    }
    return grooms;
}

// What one build gathers: the deformed candidates, and a world box for every instance.
struct RayGather {
    std::vector<RayCandidate> candidates;
    // Box i belongs to instance i, which BuildTopLevel depends on, so the two lists are pushed to
    // together.
    std::vector<Aabb> boxes;
};

// The deformed parts of one build, with stamps for hair and cloth to tell the unchanged ones.
struct DynamicParts {
    std::vector<DynamicPart> parts;
    std::unordered_map<uint64_t, DynamicStamp> stamps;
    // Kept in the order of parts, because it is compared whole with the last build's list and
    // matched by position with reused_records.
    std::vector<uint64_t> unchanged_keys;
    uint64_t hair_hash = kChangeHashStart;
};

// Whether a part of the renderer has shape keys of some weight now.
bool AnyShapeKeyWeighed(const MeshRenderer& mr, const MorphWeights& morph) {
    int keys[kMaxMorphKeys];
    float weights[kMaxMorphKeys];
    for (const MeshPart& part : mr.parts)
        if (part.mesh && HasShapeKeys(*part.mesh) &&
            StrongestMorphWeights(morph, part.mesh->morph_target_count, keys, weights) > 0)
            return true;
    return false;
}

// The entity as a deformed candidate (hair, cloth, skinned or weighed shape keys): false when it
// is static. A groom of one point or none is a candidate that is left out.
bool DeformedCandidate(const Scene& scene, entt::entity e, const MeshRenderer& mr, const glm::mat4& world,
                       const HairGroom* groom, RayGather& gather) {
    const auto& reg = scene.registry;
    // The first kind that fits decides, in the order hair, cloth, skin, shape keys. The candidate
    // points at the entity's components, so these have to stay in place until its parts are
    // deformed.
    RayCandidate c;
    c.renderer = &mr;
    c.entity = static_cast<uint32_t>(e);
    if (groom) {
        if (groom->world_points.size() <= 1) return true;
        c.groom = groom;
        gather.candidates.push_back(std::move(c));
        return true;
    }
    if (reg.all_of<Cloth>(e)) {
        c.has_cloth = true;
        c.cloth_transform = world;
        gather.candidates.push_back(std::move(c));
        return true;
    }
    const Skin* skin = reg.try_get<Skin>(e);
    const MorphWeights* morph = reg.try_get<MorphWeights>(e);
    // A skin without joints is passed over, so the entity can still turn out to be a shape-key
    // candidate or static.
    if (skin && !skin->joints.empty()) {
        c.joints.resize(skin->joints.size());
        for (size_t k = 0; k < skin->joints.size(); ++k) {
            const glm::mat4 ib = k < skin->inverse_bind.size() ? skin->inverse_bind[k] : glm::mat4(1.0f);
            // One matrix takes a vertex from the bind pose to world space: the inverse bind first,
            // then the joint's world transform.
            c.joints[k] = scene.WorldMatrix(skin->joints[k]) * ib;
        }
        c.weights = morph;
        gather.candidates.push_back(std::move(c));
        return true;
    }
    // With all shape keys at rest the entity stays static and shares its mesh's cached tree.
    if (morph && AnyShapeKeyWeighed(mr, *morph)) {
        c.weights = morph;
        c.has_morph_transform = true;
        c.morph_transform = world;
        gather.candidates.push_back(std::move(c));
        return true;
    }
    return false;
}

// Static: one instance per traceable part, its mesh's bottom level kept across builds.
void AddStaticInstances(RayScene& rs, const MeshRenderer& mr, const glm::mat4& world, RayGather& gather) {
    // A reach of 0 or less turns culling off.
    const bool culling = rs.reach > 0.0f;
    const glm::mat4 inverse = glm::inverse(world);
    for (const MeshPart& part : mr.parts) {
        if (!Traceable(part) || !rs.Accepts(*part.mesh, false)) continue;
        // Comes before the range test, which needs the record's box. Meshes out of reach therefore
        // still get a tree and count as recently used in StaticOutgrown.
        const BlasRecord r = rs.MeshBlas(*part.mesh);
        rs.static_last_used[part.mesh.get()] = rs.build_count;
        RtInstance inst;
        inst.world_to_object = inverse;
        inst.object_to_world = world;
        inst.blas_root = r.root;
        inst.first_tri = r.first_tri;
        inst.tri_count = r.tri_count;
        inst.material = static_cast<uint32_t>(rs.MaterialIndex(*part.material));
        const Aabb box = WorldBox(r, world);
        if (culling) {
            // The point of the box closest to the centre, or the centre itself when it lies
            // inside. A large mesh is thus kept when one edge is in reach, even if its origin is
            // far away.
            const glm::vec3 nearest = glm::clamp(rs.centre, box.min, box.max);
            const glm::vec3 d = nearest - rs.centre;
            if (glm::dot(d, d) > rs.reach * rs.reach) {
                ++rs.out_of_range;
                continue;
            }
        }
        rs.instances.push_back(inst);
        gather.boxes.push_back(Grown(box.min, box.max));
    }
}

// Every drawn renderer: the deformed ones within reach become candidates, the static ones
// instances.
RayGather GatherRenderers(RayScene& rs, Scene& scene) {
    auto& reg = scene.registry;
    const std::unordered_map<uint32_t, const HairGroom*> grooms = GroomsByDrawn(reg);
    const bool culling = rs.reach > 0.0f;
    RayGather gather;
    auto view = reg.view<MeshRenderer, WorldTransform>();
    for (auto e : view) {
        const MeshRenderer& mr = view.get<MeshRenderer>(e);
        if (!mr.visible || reg.all_of<Template>(e)) continue;
        const glm::mat4& world = view.get<WorldTransform>(e).world;
        const auto hair = grooms.find(static_cast<uint32_t>(e));
        const HairGroom* groom = hair != grooms.end() ? hair->second : nullptr;
        const bool deformed = groom || reg.any_of<Cloth, Skin, MorphWeights>(e);
        if (culling && deformed) {
            // Measured from the entity's origin, as the deformed shape isn't known before
            // DeformPart.
            const glm::vec3 d = glm::vec3(world[3]) - rs.centre;
            if (glm::dot(d, d) > rs.deformed_reach * rs.deformed_reach) {
                ++rs.out_of_range;
                continue;
            }
        }
        if (DeformedCandidate(scene, e, mr, world, groom, gather)) continue;
        AddStaticInstances(rs, mr, world, gather);
    }
    return gather;
}

// A hair or cloth part's stamp this build, and whether it matches the last build's.
void StampPart(RayScene& rs, const RayCandidate& c, DynamicPart& d, DynamicParts& out) {
    DynamicStamp stamp;
    stamp.identity = d.mesh.get();
    if (c.groom) {
        const uint64_t h = HairVersionHash(c.groom->world_points);
        // Folds the 64-bit hash into the stamp's 32 bits by combining its two halves.
        stamp.version = static_cast<int32_t>(static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h));
        out.hair_hash = (out.hair_hash ^ h) * kChangeHashPrime;
    } else {
        // Cloth counts as unchanged while its mesh keeps the same revision, so code that moves its
        // vertices has to change that number.
        stamp.version = d.mesh->revision;
    }
    // Hair points are already in world space, so a hair stamp leaves the transform at identity.
    const glm::mat4 m = c.groom ? glm::mat4(1.0f) : c.cloth_transform;
    for (int k = 0; k < 4; ++k) stamp.transform[k] = m[k];
    auto old = rs.stamps.find(d.key);
    d.unchanged = old != rs.stamps.end() && old->second.identity == stamp.identity &&
                  old->second.version == stamp.version && SameColumns(old->second, stamp);
    out.stamps[d.key] = stamp;
    if (d.unchanged) out.unchanged_keys.push_back(d.key);
}

// The traceable parts of every candidate; the scene keeps this build's stamps.
DynamicParts CollectDynamicParts(RayScene& rs, const std::vector<RayCandidate>& candidates) {
    DynamicParts out;
    for (size_t ci = 0; ci < candidates.size(); ++ci) {
        const RayCandidate& c = candidates[ci];
        for (size_t pi = 0; pi < c.renderer->parts.size(); ++pi) {
            const MeshPart& part = c.renderer->parts[pi];
            // Hair skips the mesh check because HairRibbons tests the point numbers itself and
            // makes its own triangles.
            if (!Traceable(part) || (!c.groom && !rs.Accepts(*part.mesh, true))) continue;
            DynamicPart d;
            d.candidate = ci;
            d.mesh = part.mesh;
            d.material = part.material;
            // Entity 3, part 2 gives 196610; keys can't clash while a renderer has at most 65536
            // parts. The key is the same in each build, which ties the stamp and the cached tree
            // to the part.
            d.key = static_cast<uint64_t>(c.entity) * 65536u + pi;
            if (c.groom || c.has_cloth) StampPart(rs, c, d, out);
            out.parts.push_back(std::move(d));
        }
    }
    // Has to wait for the end of the loop, since StampPart compares with the last build's stamps.
    rs.stamps.swap(out.stamps);
    return out;
}

// Whether the unchanged parts are the last build's, on the same static geometry, so that their
// geometry stays where it is; the arrays are cut back to what is kept either way.
bool KeepUnchangedGeometry(RayScene& rs, const DynamicParts& dynamic) {
    // The arrays hold static geometry, then the kept run, then the parts deformed in this build.
    // The run can stay when the same parts are unchanged in the same order and nothing static was
    // added in front of it. A part that stops moving is deformed once more in the next build to
    // join the run, and is reused from the build after that.
    const bool reuse = !dynamic.unchanged_keys.empty() && dynamic.unchanged_keys == rs.reused_keys &&
                       rs.geometry_version == rs.reused_geometry_version && rs.static_node_count == rs.reused_static_nodes &&
                       rs.reused_records.size() == dynamic.unchanged_keys.size();
    if (reuse) {
        rs.nodes.resize(rs.reused_node_end);
        rs.tris.resize(rs.reused_tri_end);
        rs.attrs.resize(rs.reused_tri_end);
    } else {
        rs.nodes.resize(rs.static_node_count);
        rs.tris.resize(rs.static_tri_count);
        rs.attrs.resize(rs.static_tri_count);
        rs.reused_records.clear();
    }
    // DeformPart adds to these hashes and sets the used marks, so both are cleared before the
    // first part is deformed.
    rs.morph_hash = kChangeHashStart;
    rs.cloth_hash = kChangeHashStart;
    for (auto& [key, entry] : rs.dynamic_bvh) entry.used = false;
    rs.hair_tris = 0;
    return reuse;
}

// Deformed vertices are in world space already, so the instance keeps the matrices it starts with
// and the tree's own box serves as the world box.
void AddDynamicInstance(RayScene& rs, const DynamicPart& d, const BlasRecord& r, RayGather& gather) {
    if (gather.candidates[d.candidate].groom) rs.hair_tris += static_cast<int32_t>(r.tri_count);
    RtInstance inst;
    inst.blas_root = r.root;
    inst.first_tri = r.first_tri;
    inst.tri_count = r.tri_count;
    inst.material = static_cast<uint32_t>(rs.MaterialIndex(*d.material));
    rs.instances.push_back(inst);
    gather.boxes.push_back(Grown(r.bmin, r.bmax));
}

// The deformed instances: the unchanged parts first (kept from the last build or deformed again
// as the new kept run), then the changed ones; bottom levels no part used are dropped.
void AddDynamicInstances(RayScene& rs, const DynamicParts& dynamic, bool reuse, RayGather& gather) {
    // Counts unchanged parts, so it finds the part's record whether that was just pushed or kept
    // from an earlier build.
    size_t j = 0;
    for (const DynamicPart& d : dynamic.parts) {
        if (!d.unchanged) continue;
        if (!reuse) rs.reused_records.push_back(rs.DeformPart(d, gather.candidates[d.candidate]));
        AddDynamicInstance(rs, d, rs.reused_records[j++], gather);
    }
    if (!reuse) {
        rs.reused_keys = dynamic.unchanged_keys;
        // Marks the end of the run before the changed parts go in behind it; a build that reuses
        // the run cuts the arrays back to here.
        rs.reused_node_end = rs.nodes.size();
        rs.reused_tri_end = rs.tris.size();
        rs.reused_geometry_version = rs.geometry_version;
        rs.reused_static_nodes = rs.static_node_count;
    }
    for (const DynamicPart& d : dynamic.parts)
        if (!d.unchanged) AddDynamicInstance(rs, d, rs.DeformPart(d, gather.candidates[d.candidate]), gather);
    rs.kept_count = reuse ? static_cast<int32_t>(dynamic.unchanged_keys.size()) : 0;
    // A part kept by reuse isn't deformed and so isn't marked; its tree goes too, and a new one is
    // built when it next moves.
    for (auto it = rs.dynamic_bvh.begin(); it != rs.dynamic_bvh.end();)
        it = it->second.used ? std::next(it) : rs.dynamic_bvh.erase(it);
}

// The hash of everything the tracers see: instances, joints, deformed geometry and materials.
uint64_t SceneSignature(const RayScene& rs, const std::vector<RayCandidate>& candidates, uint64_t hair_hash) {
    uint64_t sig = kChangeHashStart;
    for (const RtInstance& inst : rs.instances) {
        // Matrices are rounded to four decimals, so jitter within one rounding step doesn't count
        // as a change.
        HashFloats(sig, &inst.object_to_world[0][0], 16, 10000.0f);
        MixWord(sig, inst.blas_root, 4);
        MixWord(sig, inst.material, 4);
    }
    // Joints carry the motion of skinned parts, whose instance matrices don't show it; the three
    // hashes below do the same for cloth, hair and shape keys.
    for (const RayCandidate& c : candidates)
        for (const glm::mat4& m : c.joints) HashFloats(sig, &m[0][0], 16, 10000.0f);
    MixWord(sig, rs.cloth_hash, 8);
    MixWord(sig, hair_hash, 8);
    MixWord(sig, rs.morph_hash, 8);
    // Reads the whole table as one run of floats, 16 a row for the four vec4 that MaterialIndex
    // fills. The test avoids taking the first row of an empty table.
    if (!rs.materials.empty())
        HashFloats(sig, &rs.materials[0].base_color.x, rs.materials.size() * 16, 10000.0f);
    return sig;
}

} // namespace

// The order of the steps matters. Static meshes come first, as each new one cuts off what lies
// behind the static part; only then can the kept run be judged and the deformed parts appended.
// The top level needs the finished box list, and the signature needs the hashes that deforming
// leaves behind. Returns whether the signature differs from that of the build before.
bool BuildRayScene(RayScene& rs, Scene& scene) {
    const auto start = std::chrono::steady_clock::now();
    BeginBuild(rs);
    RayGather gather = GatherRenderers(rs, scene);
    const DynamicParts dynamic = CollectDynamicParts(rs, gather.candidates);
    const bool reuse = KeepUnchangedGeometry(rs, dynamic);
    AddDynamicInstances(rs, dynamic, reuse, gather);
    rs.instance_count = static_cast<int32_t>(rs.instances.size());
    rs.BuildTopLevel(gather.boxes);
    const uint64_t sig = SceneSignature(rs, gather.candidates, dynamic.hair_hash);
    const bool changed = sig != rs.signature;
    rs.signature = sig;
    rs.build_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    return changed;
}

} // namespace kx
