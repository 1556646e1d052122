// The component transfer of an objects edit: a freshly built object's authored components move
// onto the level's object of its name, which keeps its identity (scripts and references point at
// it) and what the running game maintains on it; its materials stay the same material objects.
#include <algorithm>
#include <iterator>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/Log.h"
#include "devtools/LiveEdits.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using MaterialPtr = std::shared_ptr<Material>;

// The target's materials by name, and the names re-linked in this transfer.
class MaterialRelinker {
public:
    MaterialRelinker(const Registry& registry, entt::entity target, std::vector<std::shared_ptr<void>>& retired,
                     bool keepMaterials)
        : retired_(retired), keep_(keepMaterials) {
        if (const MeshRenderer* renderer = registry.try_get<MeshRenderer>(target)) {
            for (const MeshPart& part : renderer->parts) Add(part.material);
            for (const MeshLod& lod : renderer->lods)
                for (const MeshPart& part : lod.parts) Add(part.material);
        }
        if (const Decal* decal = registry.try_get<Decal>(target)) Add(decal->material);
    }

    // Points the slot at the target's material of its name, which takes the exported values
    // once a transfer unless materials are kept.
    void Relink(MaterialPtr& slot) {
        if (!slot) return;
        const MaterialPtr* found = Find(slot->name);
        if (!found || *found == slot) return;
        const MaterialPtr& old = *found;
        if (!keep_ && FirstRelinkOf(slot->name)) {
            RetireReferences(*old);
            retired_.push_back(slot);
            *old = *slot;
        }
        slot = old;
    }

    void Relink(std::vector<MeshPart>& parts) {
        for (MeshPart& part : parts) Relink(part.material);
    }

private:
    // An object has few materials: they are looked for in order, the first of a name winning.
    void Add(const MaterialPtr& material) {
        if (material && !Find(material->name)) byName_.push_back(material);
    }
    const MaterialPtr* Find(const std::string& name) const {
        for (const MaterialPtr& m : byName_)
            if (m->name == name) return &m;
        return nullptr;
    }
    // True the first time a name is re-linked in this transfer.
    bool FirstRelinkOf(const std::string& name) {
        if (std::find(relinked_.begin(), relinked_.end(), name) != relinked_.end()) return false;
        relinked_.push_back(name);
        return true;
    }
    // What the old values held stays alive until the next level start: a renderer may still use it.
    void RetireReferences(const Material& m) {
        for (const std::shared_ptr<Texture>& t : {m.base_color_texture, m.metallic_roughness_texture, m.normal_texture,
                                                  m.emissive_texture, m.occlusion_texture, m.height_texture,
                                                  m.splat_map, m.river_flow_texture})
            if (t) retired_.push_back(t);
        for (const auto& layers : {m.splat_color, m.splat_normal})
            for (const std::shared_ptr<Texture>& t : layers)
                if (t) retired_.push_back(t);
        if (m.river_flow) retired_.push_back(m.river_flow);
    }

    std::vector<MaterialPtr> byName_;
    std::vector<std::string> relinked_;
    std::vector<std::shared_ptr<void>>& retired_;
    bool keep_;
};

void RetireMeshes(std::vector<std::shared_ptr<void>>& retired, const MeshRenderer& renderer) {
    for (const MeshPart& part : renderer.parts)
        if (part.mesh) retired.push_back(part.mesh);
    for (const MeshLod& lod : renderer.lods)
        for (const MeshPart& part : lod.parts)
            if (part.mesh) retired.push_back(part.mesh);
}

// Other objects showing one of the old meshes first are instances of it: they show the new one.
void ReplaceInstances(Scene& scene, entt::entity source, entt::entity target, const MeshRenderer& old,
                      const MeshRenderer& copy, std::vector<entt::entity>& changed, FirstMeshIndex* index) {
    std::set<const Mesh*> oldMeshes;
    for (const MeshPart& part : old.parts)
        if (part.mesh) oldMeshes.insert(part.mesh.get());
    Storage<MeshRenderer>* renderers = scene.registry.find_storage<MeshRenderer>();
    if (!renderers || oldMeshes.empty()) return;
    const auto showNew = [&](entt::entity other) {
        if (other == source || other == target || scene.registry.all_of<StandIn>(other)) return;
        MeshRenderer& r = renderers->get(other);
        if (r.parts.empty() || !oldMeshes.count(r.parts.front().mesh.get())) return;
        r.parts = copy.parts;
        r.lods = copy.lods;
        if (index) index->Note(other, false);
        if (scene.registry.all_of<PhysicsBody>(other)) changed.push_back(other);
    };
    if (index) {
        for (entt::entity other : index->Showing(oldMeshes)) showNew(other);
    } else {
        for (entt::entity other : *renderers) showNew(other);
    }
}

// A fluid emitter's running field, bake and coupling.
void KeepFluidState(ParticleEmitter& c, const ParticleEmitter& old) {
    c.fluid_accumulator = old.fluid_accumulator;
    c.fluid_step = old.fluid_step;
    c.stats_valid = old.stats_valid;
    c.fluid_min = old.fluid_min;
    c.fluid_max = old.fluid_max;
    c.mean_height = old.mean_height;
    c.particle_count = old.particle_count;
    c.non_finite = old.non_finite;
    c.outside = old.outside;
    c.above_top = old.above_top;
    c.touching = old.touching;
    c.fluid_field = old.fluid_field;
    c.field_baked = old.field_baked;
    c.field_key = old.field_key;
    c.running_bake = old.running_bake;
    c.field_version = old.field_version;
    c.coupling_refused = old.coupling_refused;
    c.colliders = old.colliders;
    c.contacts = old.contacts;
}

// The copy keeps the maximum the running emitter has (a changed kx_p_max doesn't come through an
// edit) and everything the particle system fills while it runs.
void KeepRunningEmitter(ParticleEmitter& c, const ParticleEmitter& old) {
    c.max_particles = old.max_particles;
    c.ribbon_scroll_time = old.ribbon_scroll_time;
    c.ribbon_trail = old.ribbon_trail;
    c.ribbon_head = old.ribbon_head;
    c.ribbon_head_present = old.ribbon_head_present;
    c.bursts = old.bursts;
    c.sim_key = old.sim_key;
    c.sim_index = old.sim_index;
    c.sim_flag = old.sim_flag;
    c.sim_count = old.sim_count;
    c.pending = old.pending;
    c.pending_time = old.pending_time;
    c.rate_carry = old.rate_carry;
    c.burst_done = old.burst_done;
    c.sim_word0 = old.sim_word0;
    c.sim_word1 = old.sim_word1;
    c.alive = old.alive;
    c.sim_ready = old.sim_ready;
    std::copy(std::begin(old.sim_values), std::end(old.sim_values), std::begin(c.sim_values));
    c.sim_resource = old.sim_resource;
    c.sim_handle0 = old.sim_handle0;
    c.sim_handle1 = old.sim_handle1;
    c.sim_resource2 = old.sim_resource2;
    c.sim_handle2 = old.sim_handle2;
    c.sim_particles = old.sim_particles;
    c.sim_trail = old.sim_trail;
    c.sim_time = old.sim_time;
    KeepFluidState(c, old);
}

// Copies the source's component onto the target, or removes the target's when the source has none.
template <typename T> void CopyOrRemove(Registry& registry, entt::entity source, entt::entity target) {
    if (const T* from = registry.try_get<T>(source)) {
        T copy = *from;
        registry.emplace_or_replace<T>(target, std::move(copy));
    } else {
        registry.remove<T>(target);
    }
}

template <typename... T> void CopyOrRemoveEach(Registry& registry, entt::entity source, entt::entity target) {
    (CopyOrRemove<T>(registry, source, target), ...);
}

} // namespace

namespace {

// The mesh renderer: the export's parts on the target's material objects, the running game's
// hidden state kept, and the old meshes' instances showing the new ones.
void TransferMeshRenderer(Scene& scene, entt::entity source, entt::entity target, MaterialRelinker& materials,
                          std::vector<std::shared_ptr<void>>& retired, std::vector<entt::entity>& changed,
                          FirstMeshIndex* index) {
    Registry& registry = scene.registry;
    const MeshRenderer* from = registry.try_get<MeshRenderer>(source);
    if (!from) {
        if (registry.remove<MeshRenderer>(target) > 0 && index) index->Forget();
        return;
    }
    MeshRenderer copy = *from;
    materials.Relink(copy.parts);
    for (MeshLod& lod : copy.lods) materials.Relink(lod.parts);
    const MeshRenderer* old = registry.try_get<MeshRenderer>(target);
    if (old) {
        copy.hidden = old->hidden;
        copy.fade = old->fade;
        copy.fading_out = old->fading_out;
        if (old->hidden) copy.visible = false;
        RetireMeshes(retired, *old);
        ReplaceInstances(scene, source, target, *old, copy, changed, index);
    }
    const bool added = !old;
    registry.emplace_or_replace<MeshRenderer>(target, std::move(copy));
    if (index) index->Note(target, added);
    registry.remove<MaterialOverride>(target);
}

void TransferDecal(Registry& registry, entt::entity source, entt::entity target, MaterialRelinker& materials) {
    const Decal* from = registry.try_get<Decal>(source);
    if (!from) {
        registry.remove<Decal>(target);
        return;
    }
    Decal copy = *from;
    materials.Relink(copy.material);
    if (const Decal* old = registry.try_get<Decal>(target)) {
        copy.age = old->age;
        copy.fade = old->fade;
        copy.spawned = old->spawned;
    }
    registry.emplace_or_replace<Decal>(target, std::move(copy));
}

void TransferEmitter(Registry& registry, entt::entity source, entt::entity target) {
    const ParticleEmitter* from = registry.try_get<ParticleEmitter>(source);
    if (!from) {
        registry.remove<ParticleEmitter>(target);
        return;
    }
    ParticleEmitter copy = *from;
    if (const ParticleEmitter* old = registry.try_get<ParticleEmitter>(target)) KeepRunningEmitter(copy, *old);
    registry.emplace_or_replace<ParticleEmitter>(target, std::move(copy));
}

// The export's skin on the target's own bones, matched by name; refused (the old skin stays)
// when a bone is missing from the target's armature.
void TransferSkin(const Scene& scene, Registry& registry, entt::entity source, entt::entity target) {
    const Skin* from = registry.try_get<Skin>(source);
    if (!from) return;
    std::unordered_map<std::string, entt::entity> bones;
    if (const Skin* old = registry.try_get<Skin>(target))
        for (entt::entity joint : old->joints)
            if (registry.valid(joint)) bones.emplace(NameOf(scene, joint), joint);
    Skin copy = *from;
    for (entt::entity& joint : copy.joints) {
        const auto it = bones.find(NameOf(scene, joint));
        if (it == bones.end()) {
            Log(LogLevel::Warn, "Live link: %s's skin has bones its armature in the game hasn't: its old skin stays",
                NameOf(scene, target).c_str());
            return;
        }
        joint = it->second;
    }
    registry.emplace_or_replace<Skin>(target, std::move(copy));
}

void TransferBody(Registry& registry, PhysicsWorld& physics, entt::entity source, entt::entity target,
                  std::vector<entt::entity>& changed) {
    const PhysicsBody* from = registry.try_get<PhysicsBody>(source);
    const PhysicsBody* old = registry.try_get<PhysicsBody>(target);
    if (from || old) changed.push_back(target);
    if (from) {
        PhysicsBody copy = *from;
        copy.body_id = old ? old->body_id : -1;
        registry.emplace_or_replace<PhysicsBody>(target, std::move(copy));
    } else if (old) {
        physics.RemoveBody(target);
        registry.remove<PhysicsBody>(target);
    }
}

} // namespace

void LiveEdits::TransferComponents(entt::entity source, entt::entity target, LiveEditContext& context,
                                   std::vector<entt::entity>& changed, bool keepMaterials, FirstMeshIndex* instances) {
    Scene& scene = context.scene;
    Registry& registry = scene.registry;
    if (!registry.valid(source) || !registry.valid(target)) return;
    MaterialRelinker materials(registry, target, retired, keepMaterials);
    TransferMeshRenderer(scene, source, target, materials, retired, changed, instances);
    TransferDecal(registry, source, target, materials);
    TransferEmitter(registry, source, target);
    TransferSkin(scene, registry, source, target);
    TransferBody(registry, context.physics, source, target, changed);
    CopyOrRemoveEach<Light, Mirror, MorphWeights, Breakable, BreakablePiece, Structure, AnchorField, Sprite,
                     CustomProps, ReverbZone, Teleporter, VirtualCameraSource>(registry, source, target);
    NoteStaleStandIn(context, target);
}

void FirstMeshIndex::Rebuild() {
    by_mesh_.clear();
    expected_ = 0;
    const Storage<MeshRenderer>* renderers = scene_.registry.find_storage<MeshRenderer>();
    if (!renderers) return;
    for (entt::entity e : *renderers) {
        const MeshRenderer& r = renderers->get(e);
        if (!r.parts.empty()) by_mesh_[r.parts.front().mesh.get()].push_back(e);
    }
    expected_ = renderers->size();
}

void FirstMeshIndex::Note(entt::entity e, bool added) {
    if (added) ++expected_;
    const MeshRenderer* r = scene_.registry.try_get<MeshRenderer>(e);
    if (r && !r->parts.empty()) by_mesh_[r->parts.front().mesh.get()].push_back(e);
}

std::vector<entt::entity> FirstMeshIndex::Showing(const std::set<const Mesh*>& meshes) {
    const Storage<MeshRenderer>* renderers = scene_.registry.find_storage<MeshRenderer>();
    if (!renderers) return {};
    if (renderers->size() != expected_) Rebuild();
    std::vector<entt::entity> found;
    for (const Mesh* mesh : meshes) {
        const auto it = by_mesh_.find(mesh);
        if (it == by_mesh_.end()) continue;
        for (entt::entity e : it->second) {
            if (!renderers->contains(e)) continue;
            const MeshRenderer& r = renderers->get(e);
            if (!r.parts.empty() && r.parts.front().mesh.get() == mesh) found.push_back(e);
        }
    }
    // The storage is read from its last entry to its first.
    std::sort(found.begin(), found.end(),
              [&](entt::entity a, entt::entity b) { return renderers->index(a) > renderers->index(b); });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

} // namespace kx
