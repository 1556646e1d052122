// The "mesh" edit: a prepared mesh replaces the mesh of the named objects and of every object that
// shares it, keeping each one's materials, lightmap tile and impostor levels; or it replaces one
// level of detail of one object.
#include <cmath>
#include <set>
#include <unordered_set>

#include "devtools/LiveEdits.h"
#include "devtools/LiveJson.h"
#include "render_data/Material.h"
#include "render_data/VirtualGeometry.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace {

using nlohmann::json;
using MeshList = std::vector<std::shared_ptr<Mesh>>;

// The material of a new primitive: the old part's of that name, the scene's of that name, the
// old part of its slot, the old part of its place; none when all fail.
class MaterialFor {
public:
    // Keeps a reference to the scene, so the scene must outlive it. One instance serves a whole
    // edit, which lets the name map be built at most once.
    explicit MaterialFor(const Scene& scene) : scene_(scene) {}
    std::shared_ptr<Material> operator()(const std::vector<MeshPart>& oldParts, const LiveEdits::Primitive& p,
                                         std::size_t index) {
        // The old parts are asked first, so when several materials in the scene have the same
        // name, the object keeps the one it already shows.
        for (const MeshPart& part : oldParts)
            if (part.material && part.material->name == p.material) return part.material;
        if (!p.material.empty()) {
            if (!built_) BuildNameMap();
            const auto it = byName_.find(p.material);
            if (it != byName_.end()) return it->second;
            // Set even when the slot or place below still yields a material: the caller learns
            // that a named one was missing, not that the part has none. It stays set for the rest
            // of the edit.
            notFound = true;
        }
        // A negative slot means no match by slot. With two old parts, slot 1 takes the second
        // part's material, while slot 2 falls through to the part's place in the list.
        if (p.slot >= 0 && static_cast<std::size_t>(p.slot) < oldParts.size()) return oldParts[p.slot].material;
        if (index < oldParts.size()) return oldParts[index].material;
        return nullptr;
    }
    bool notFound = false;

private:
    // Goes through the full parts of every renderer, not their levels of detail. emplace doesn't
    // replace an entry, so the first material met with a name wins.
    void BuildNameMap() {
        built_ = true;
        if (const Storage<MeshRenderer>* renderers = scene_.registry.find_storage<MeshRenderer>())
            for (entt::entity e : *renderers)
                for (const MeshPart& part : renderers->get(e).parts)
                    if (part.material && !part.material->name.empty()) byName_.emplace(part.material->name, part.material);
    }
    const Scene& scene_;
    bool built_ = false;
    std::map<std::string, std::shared_ptr<Material>> byName_;
};

std::shared_ptr<Mesh> MakeMesh(const LiveEdits::Primitive& p) {
    auto mesh = std::make_shared<Mesh>(p.vertices, p.indices);
    if (p.hierarchy && !p.hierarchy->clusters.empty()) {
        // The clusters are passed as a local copy, so the prepared data's own list stays as it is.
        // Without clusters the mesh is a plain one.
        std::vector<VgCluster> clusters = p.hierarchy->clusters;
        mesh->SetVirtualGeometry(clusters, p.hierarchy->indices);
    }
    return mesh;
}

// The even whole-number offset of the old mesh's lightmap UVs: its lightmap tile.
glm::vec2 LightmapOffset(const std::vector<MeshPart>& oldParts) {
    for (const MeshPart& part : oldParts) {
        // Parts without a mesh or vertices say nothing of the tile, so the next part is asked.
        // Only a mesh's first vertex is read.
        if (!part.mesh || part.mesh->vertices.empty()) continue;
        const glm::vec2 uv = part.mesh->vertices.front().lightmap_uv;
        // Rounds down to an even number: a UV of (5.3, 2.7) gives (4, 2), leaving (1.3, 0.7)
        // within the tile.
        if (uv.x >= 2.0f) return {std::floor(uv.x / 2.0f) * 2.0f, std::floor(uv.y / 2.0f) * 2.0f};
    }
    return {0.0f, 0.0f};
}

std::shared_ptr<Mesh> ShiftedCopy(const Mesh& mesh, glm::vec2 offset) {
    std::vector<Vertex> vertices = mesh.vertices;
    // A negative x is left alone, so it is still negative in the copy. With an offset of (4, 2), a
    // UV of (0.3, 0.7) becomes (4.3, 2.7), from which LightmapOffset reads (4, 2) again at the
    // next edit.
    for (Vertex& v : vertices)
        if (v.lightmap_uv.x >= 0.0f) v.lightmap_uv += offset;
    auto copy = std::make_shared<Mesh>(std::move(vertices), mesh.indices);
    if (!mesh.vg_clusters.empty()) {
        std::vector<VgCluster> clusters = mesh.vg_clusters;
        copy->SetVirtualGeometry(clusters, mesh.vg_indices);
    }
    return copy;
}

// Judged by the first part's material alone, whose motion.x holds the effect as a float.
bool IsImpostor(const MeshLod& lod) {
    if (lod.parts.empty() || !lod.parts.front().material) return false;
    const int effect = static_cast<int>(lod.parts.front().material->motion.x);
    return effect == MotionImpostor || effect == MotionImpostorOct;
}

// The new meshes of one edit, made once and shared by every object it changes.
struct NewMeshes {
    // In the order of the edit's primitives; `lods` is ordered by level and then by primitive. The
    // callers pair meshes and primitives by index, so neither order may change.
    MeshList full;
    std::vector<MeshList> lods;
    // Full meshes with one object's lightmap tile, made from the unshifted ones, per offset.
    std::map<std::pair<float, float>, MeshList> shifted;

    // The reference stays good while other offsets are added, since a std::map doesn't move its
    // elements. Offsets are whole numbers, so comparing them as floats is exact, and objects with
    // the same tile share one set of copies.
    const MeshList& FullFor(glm::vec2 offset) {
        if (offset == glm::vec2(0.0f)) return full;
        MeshList& list = shifted[{offset.x, offset.y}];
        if (list.empty())
            for (const std::shared_ptr<Mesh>& m : full) list.push_back(ShiftedCopy(*m, offset));
        return list;
    }
};

NewMeshes MakeNewMeshes(const LiveEdits::MeshData& data) {
    NewMeshes made;
    for (const LiveEdits::Primitive& p : data.primitives) made.full.push_back(MakeMesh(p));
    for (const LiveEdits::LodLevel& level : data.lods) {
        MeshList list;
        // Levels of detail are made without clusters, unlike the full meshes.
        for (const LiveEdits::Primitive& p : level.primitives) list.push_back(std::make_shared<Mesh>(p.vertices, p.indices));
        made.lods.push_back(std::move(list));
    }
    return made;
}

// Shares ownership of the old meshes, so they outlive their replacement in the renderer. It has to
// run before the parts are overwritten, or the last owner may already be gone.
void Retire(std::vector<std::shared_ptr<void>>& retired, const std::vector<MeshPart>& parts) {
    for (const MeshPart& part : parts)
        if (part.mesh) retired.push_back(part.mesh);
}

// The objects that show one of the old meshes as their first part, stand-ins left out, and the
// edited entity itself.
std::vector<entt::entity> SharingObjects(const Scene& scene, entt::entity e, const std::set<const Mesh*>& oldMeshes) {
    // The list is complete before the caller changes a renderer, so the search isn't disturbed by
    // meshes being replaced on the way.
    std::vector<entt::entity> sharing;
    bool self = false;
    if (const Storage<MeshRenderer>* renderers = scene.registry.find_storage<MeshRenderer>())
        for (entt::entity other : *renderers) {
            const MeshRenderer& r = renderers->get(other);
            if (r.parts.empty() || !oldMeshes.count(r.parts.front().mesh.get())) continue;
            if (scene.registry.all_of<StandIn>(other)) continue;
            sharing.push_back(other);
            self = self || other == e;
        }
    // The edited entity may have been passed over above, for instance because it has no parts yet;
    // it is changed all the same.
    if (!self) sharing.push_back(e);
    return sharing;
}

// The new levels of detail of one renderer: the edit's own, each part taking the material of the
// new full part of its slot, then the old impostor levels when the edit has none.
std::vector<MeshLod> NewLodsFor(const LiveEdits::MeshData& data, const NewMeshes& made,
                                const std::vector<MeshPart>& newParts, const std::vector<MeshLod>& oldLods) {
    std::vector<MeshLod> lods;
    for (std::size_t l = 0; l < data.lods.size(); ++l) {
        MeshLod lod;
        lod.screen = data.lods[l].screen;
        for (std::size_t i = 0; i < data.lods[l].primitives.size(); ++i) {
            std::shared_ptr<Material> material;
            // Slots are compared, not places, because a level may have fewer primitives than the
            // full mesh. If several full primitives have the slot the last one counts; if none
            // has, the part gets no material.
            for (std::size_t j = 0; j < data.primitives.size(); ++j)
                if (data.primitives[j].slot == data.lods[l].primitives[i].slot) material = newParts[j].material;
            lod.parts.push_back(MeshPart{made.lods[l][i], material});
        }
        lods.push_back(std::move(lod));
    }
    // An edit that brings levels, even an empty list of them, replaces all the old ones. Otherwise
    // only the impostors stay, as the other old levels show the former shape.
    if (!data.has_lods)
        for (const MeshLod& old : oldLods)
            if (IsImpostor(old)) lods.push_back(old);
    return lods;
}

} // namespace

// Every target checked before any is changed: a refusal leaves the level as it was.
std::string LiveEdits::CheckMeshTargets(const std::vector<entt::entity>& targets, const Scene& scene, json& reply) {
    // Returns an empty string when all targets pass. ApplyMesh relies on the second loop: it gets
    // each target's MeshRenderer without asking whether there is one.
    for (entt::entity e : targets)
        if (scene.registry.any_of<Skin, Cloth, Breakable>(e)) {
            reply["fallback"] = true;
            return "a skinned, cloth or breakable mesh is re-exported whole";
        }
    for (entt::entity e : targets)
        if (!scene.registry.all_of<MeshRenderer>(e)) {
            reply["fallback"] = true;
            return "it had no mesh (an object that gets one is re-exported whole)";
        }
    return {};
}

std::string LiveEdits::ApplyMesh(const json& message, const std::shared_ptr<const MeshData>& data,
                                 LiveEditContext& context, const EntityList* within, json& reply) {
    Scene& scene = context.scene;
    const std::vector<std::string> names = ObjectNames(message, "objects");
    const std::string lodOf = livejson::String(message, "lod_of");
    const int64_t lodLevel = livejson::Integer(message, "lod_level");
    std::vector<entt::entity> targets;
    // A given `lod_of` takes the place of the object names: only that object's level is edited.
    for (const std::string& name : lodOf.empty() ? names : std::vector<std::string>{lodOf})
        for (entt::entity e : FindObjects(context, name, within)) targets.push_back(e);

    // Recorded before the targets are looked at, so an edit of an object that isn't loaded is kept
    // too. A call limited by `within` records nothing, and each name gets a sequence number of its
    // own.
    if (!within && context.Streams())
        for (const std::string& name : names)
            RecordEdit(name, RecordedEdit{++next_seq, data, nullptr, message}, false, CellOfName(context, name));
    if (targets.empty()) {
        if (!within) ++kept;
        reply["kept"] = context.Streams();
        // With streaming, finding no object is a success, and the reply says that the edit was
        // kept. Without streaming it is an error.
        if (context.Streams()) return {};
        return "no object called " + (names.empty() ? lodOf : names.front());
    }
    if (std::string refused = CheckMeshTargets(targets, scene, reply); !refused.empty()) return refused;

    NewMeshes made = MakeNewMeshes(*data);
    MaterialFor materialFor(scene);
    std::vector<entt::entity> bodies;
    std::unordered_set<entt::entity, EntityHash> changedOnce;
    int32_t changes = 0;
    for (entt::entity e : targets) {
        MeshRenderer& renderer = scene.registry.get<MeshRenderer>(e);
        if (!lodOf.empty()) {
            // Levels count from 1 in the message: with three levels, 1 to 3 are taken and 1 means
            // lods[0]. 0 is refused, as the full mesh isn't one of them.
            if (lodLevel < 1 || lodLevel > static_cast<int64_t>(renderer.lods.size())) return "no such level of detail";
            MeshLod& lod = renderer.lods[static_cast<std::size_t>(lodLevel - 1)];
            std::vector<MeshPart> parts;
            // Materials are chosen from the level's own old parts, so this must come before they
            // are replaced.
            for (std::size_t i = 0; i < data->primitives.size(); ++i)
                parts.push_back(MeshPart{made.full[i], materialFor(lod.parts, data->primitives[i], i)});
            Retire(retired, lod.parts);
            lod.parts = std::move(parts);
            ++changes;
            continue;
        }
        std::set<const Mesh*> oldMeshes;
        // Taken before anything is replaced, as these are the meshes by which the sharing objects
        // are found.
        for (const MeshPart& part : renderer.parts) oldMeshes.insert(part.mesh.get());
        // The edited object's tile serves all objects that share its mesh, since the offset lies
        // in the mesh's vertices.
        const MeshList& full = made.FullFor(LightmapOffset(renderer.parts));
        for (entt::entity object : SharingObjects(scene, e, oldMeshes)) {
            // If A and B share a mesh and both are named, A's turn changes both. On B's turn its
            // parts already hold the new meshes, the search finds A and B again, and both are
            // skipped here.
            if (!changedOnce.insert(object).second) continue;  // each object changes once an edit
            MeshRenderer& r = scene.registry.get<MeshRenderer>(object);
            std::vector<MeshPart> parts;
            for (std::size_t j = 0; j < data->primitives.size(); ++j)
                parts.push_back(MeshPart{full[j], materialFor(r.parts, data->primitives[j], j)});
            // Both the materials above and the kept impostors are read from the old renderer, so
            // the new parts and levels are built in full before anything is moved in.
            std::vector<MeshLod> lods = NewLodsFor(*data, made, parts, r.lods);
            Retire(retired, r.parts);
            for (const MeshLod& old : r.lods) Retire(retired, old.parts);
            r.parts = std::move(parts);
            r.lods = std::move(lods);
            // The override's materials were listed for the old parts, whose number and order the
            // new ones needn't share.
            scene.registry.remove<MaterialOverride>(object);
            if (scene.registry.all_of<PhysicsBody>(object)) bodies.push_back(object);
            NoteStaleStandIn(context, object);
            ++changes;
        }
    }
    // Once for the whole edit, after the last mesh is in place. Edits of a level of detail add no
    // bodies, so the list is empty for them.
    RebuildColliders(bodies, context);
    if (context.scene_changed) context.scene_changed();
    reply["changed"] = changes;
    reply["vertices"] = data->vertex_count;
    reply["triangles"] = data->triangle_count;
    reply["lods"] = static_cast<uint64_t>(data->lods.size());
    if (materialFor.notFound) reply["fallback"] = true;
    return {};
}

} // namespace kx
