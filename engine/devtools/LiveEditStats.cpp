// The live link's two reports: its statistics and what the level holds for one named object.
#include "devtools/LiveEdits.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using nlohmann::json;

// Writes x, y, z in the engine's own order; callers that report in the tool's axes reorder the
// components themselves.
json Vec3Json(const glm::vec3& v) { return json::array({v.x, v.y, v.z}); }

// The entity a description is of: the last of that name in the name storage, stand-ins excluded.
entt::entity DescribedEntity(const Scene& scene, const std::string& name) {
    const Storage<NameComponent>* names = scene.registry.find_storage<NameComponent>();
    if (!names) return entt::null;
    // Entities come out of the storage from its last entry to its first, so returning at the first
    // match gives the last one stored. With duplicates, FindObjects lists this same entity first
    // when it searches the whole level.
    for (entt::entity e : *names)
        if (names->get(e).name == name && !scene.registry.all_of<StandIn>(e)) return e;
    return entt::null;
}

struct MeshSums {
    // The box starts inverted, so the first mesh's bounds replace it whole. If no part has a mesh
    // it stays inverted, and min.x > max.x tells DescribeObject to leave the size out.
    glm::vec3 min{1e30f}, max{-1e30f};
    uint64_t vertices = 0, triangles = 0;
    json materials = json::array();
};

MeshSums SumMainParts(const MeshRenderer& renderer) {
    MeshSums sums;
    for (const MeshPart& part : renderer.parts) {
        // A part without a mesh adds nothing here, not even a material name, while "primitives"
        // counts it. Three parts of which one has no mesh give 3 primitives and 2 materials.
        if (!part.mesh) continue;
        sums.vertices += part.mesh->vertices.size();
        sums.triangles += part.mesh->indices.size() / 3;
        sums.min = glm::min(sums.min, part.mesh->bounds_min);
        sums.max = glm::max(sums.max, part.mesh->bounds_max);
        // A mesh without a material still gets an entry, an empty string, so the names stay in
        // step with the parts that have meshes.
        sums.materials.push_back(part.material ? part.material->name : std::string());
    }
    return sums;
}

// One count per level in the order of `lods`, without the main parts. A level with no meshes
// reports 0 and so keeps its place; two parts of 300 and 600 indices report 300 triangles.
json LodTriangles(const MeshRenderer& renderer) {
    json lods = json::array();
    for (const MeshLod& lod : renderer.lods) {
        uint64_t indices = 0;
        for (const MeshPart& part : lod.parts)
            if (part.mesh) indices += part.mesh->indices.size();
        lods.push_back(indices / 3);
    }
    return lods;
}

} // namespace

// Numbers textures from 1 in the order they are first asked about, and gives the same pointer the
// same number afterwards. Entries are only added here, so size() + 1 is a number not yet handed
// out. The pointer serves as a key and isn't read through.
uint64_t LiveEdits::TextureId(const void* texture) {
    const auto it = texture_ids_.find(texture);
    if (it != texture_ids_.end()) return it->second;
    const uint64_t id = texture_ids_.size() + 1;
    texture_ids_[texture] = id;
    return id;
}

json LiveEdits::StatsJson() const {
    json stats = {{"clients", clients},       {"edits", edits},         {"meshes", meshes},
                  {"materials", materials},   {"objects", objects},     {"created", created},
                  {"deleted", deleted},       {"failed", failed},       {"fallbacks", fallbacks},
                  {"kept", kept},             {"replayed", replayed},   {"nav_dirty", nav_dirty},
                  {"nav_rebuilds", nav_rebuilds}, {"colliders", colliders}, {"pings", pings},
                  {"last_ms", last_ms},        {"max_ms", max_ms},        {"latency_ms", latency_ms},
                  {"blob_bytes", blob_bytes},  {"pending", static_cast<uint64_t>(pending.size())},
                  {"note", note}};
    // The names are copied out, so building a report leaves the set that NoteStaleStandIn uses to
    // log each name once as it was.
    json stale = json::array();
    for (const std::string& name : stale_stand_ins) stale.push_back(name);
    stats["stale_stand_ins"] = std::move(stale);
    return stats;
}

// A key is present only when the object has what it describes: without a Light there is no
// "light_energy", without body bounds no "collider_min". An unknown name gives just "found":
// false.
json LiveEdits::DescribeObject(const Scene& scene, const PhysicsWorld& physics, const std::string& name) {
    const entt::entity e = DescribedEntity(scene, name);
    if (e == entt::null) return {{"found", false}};
    json info = {{"found", true}};
    const Registry& registry = scene.registry;
    if (const MeshRenderer* renderer = registry.try_get<MeshRenderer>(e)) {
        MeshSums sums = SumMainParts(*renderer);
        // Only the first part's material is described in full; the others appear by name in
        // "materials". If the first part has none, "material" is missing even when later parts
        // have one.
        if (!renderer->parts.empty() && renderer->parts.front().material) {
            const Material& m = *renderer->parts.front().material;
            json material = {{"name", m.name},
                             {"base_color", {m.base_color.r, m.base_color.g, m.base_color.b, m.base_color.a}},
                             {"metallic", m.metallic},
                             {"roughness", m.roughness},
                             {"emissive", Vec3Json(m.emissive)},
                             {"graph", !m.graph.empty()}};
            if (const std::shared_ptr<Texture>& texture = m.base_color_texture) {
                material["base_texture"] = {texture->width, texture->height};
                material["base_texture_levels"] = texture->LevelCount();
                material["base_texture_id"] = std::to_string(TextureId(texture.get()));
            }
            info["material"] = std::move(material);
        }
        info["vertices"] = sums.vertices;
        info["triangles"] = sums.triangles;
        info["primitives"] = static_cast<uint64_t>(renderer->parts.size());
        info["materials"] = std::move(sums.materials);
        info["lods"] = LodTriangles(*renderer);
        if (sums.min.x <= sums.max.x) {
            const glm::vec3 extent = glm::abs(sums.max - sums.min);
            // Lengths in the tool's axis order, engine y last. The sign change of z doesn't matter
            // for a length. The bounds are the meshes' own, without the entity's transform.
            info["size"] = {extent.x, extent.z, extent.y};
        }
    }
    info["body"] = physics.HasBody(e);
    glm::vec3 lo, hi;
    // Negating z turns the lower bound into the upper one, hence the min and max. Engine z from 2
    // to 5 becomes -2 and -5, reported as a minimum of -5 and a maximum of -2.
    if (physics.GetBodyBounds(e, lo, hi)) {
        // The tool's axes are (x, -z, y): the engine's z bounds swap and change sign.
        info["collider_min"] = {std::min(lo.x, hi.x), std::min(-lo.z, -hi.z), std::min(lo.y, hi.y)};
        info["collider_max"] = {std::max(lo.x, hi.x), std::max(-lo.z, -hi.z), std::max(lo.y, hi.y)};
    }
    if (const Light* light = registry.try_get<Light>(e)) {
        info["light_energy"] = light->intensity;
        info["light_color"] = Vec3Json(light->color);
        info["spot_outer"] = light->outer_cone;
    }
    info["breakable"] = registry.all_of<Breakable>(e);
    if (const ParticleEmitter* emitter = registry.try_get<ParticleEmitter>(e)) info["particle_rate"] = emitter->rate;
    if (const Decal* decal = registry.try_get<Decal>(e)) info["decal_angle"] = decal->angle;
    return info;
}

} // namespace kx
