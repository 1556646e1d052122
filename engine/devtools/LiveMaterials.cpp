// The "material" edit: new values for every material of that name the level's objects use.
#include <set>

#include "devtools/LiveEdits.h"
#include "devtools/LiveJson.h"
#include "render_data/Material.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace {

using nlohmann::json;
using MaterialSet = std::set<Material*>;

// The set holds plain pointers, so a material shared by many parts goes in once and is later
// written once. It owns nothing: the components the pointers came from must keep their materials
// while the set is in use.
void MatchMaterial(const std::shared_ptr<Material>& material, const std::string& name, MaterialSet& set) {
    if (material && material->name == name) set.insert(material.get());
}

// One entity can bring in several materials: from its full parts, its levels of detail, its decal
// and its overrides. A new component that holds materials has to be searched here too, or edits by
// name pass it by.
void CollectMaterials(const Registry& registry, entt::entity e, const std::string& name, MaterialSet& set) {
    if (const MeshRenderer* renderer = registry.try_get<MeshRenderer>(e)) {
        for (const MeshPart& part : renderer->parts) MatchMaterial(part.material, name, set);
        for (const MeshLod& lod : renderer->lods)
            for (const MeshPart& part : lod.parts) MatchMaterial(part.material, name, set);
    }
    if (const Decal* decal = registry.try_get<Decal>(e)) MatchMaterial(decal->material, name, set);
    if (const MaterialOverride* overrides = registry.try_get<MaterialOverride>(e))
        for (const std::shared_ptr<Material>& m : overrides->materials) MatchMaterial(m, name, set);
}

// A colour of three numbers (four with alpha when `alpha` is given) when the array is long enough.
void ReadColour(const json& message, const char* key, glm::vec3& rgb, float* alpha) {
    // A missing key or an array of fewer than three numbers leaves the colour as the caller set
    // it, while a value that is no array throws. With [1, 0, 0] the colour turns red and `alpha`
    // keeps its value; with [1, 0, 0, 0.5] alpha becomes 0.5 too.
    const json* v = livejson::Find(message, key);
    if (!v) return;
    if (!v->is_array()) throw livejson::WrongKeyType{key};
    if (v->size() < 3) return;
    rgb = {livejson::Element(*v, 0, key), livejson::Element(*v, 1, key), livejson::Element(*v, 2, key)};
    if (alpha && v->size() >= 4) *alpha = livejson::Element(*v, 3, key);
}

// The current value goes in as the fallback, so `value` must be set before the call.
void ReadFactor(const json& message, const char* key, float& value) {
    value = static_cast<float>(livejson::Number(message, key, value));
}

// The message's values in the table's order onto a copy; the copy is written only when every
// key could be read.
Material EditedValues(const Material& current, const json& message) {
    // Only the fields below are filled; the rest, the name among them, keep a new Material's
    // defaults. The result is therefore meant for WriteValues and not for assigning whole.
    Material m;
    m.base_color = current.base_color;
    glm::vec3 base(m.base_color);
    float alpha = m.base_color.a;
    ReadColour(message, "base_color", base, &alpha);
    m.base_color = glm::vec4(base, alpha);
    m.metallic = current.metallic;
    ReadFactor(message, "metallic", m.metallic);
    m.roughness = current.roughness;
    ReadFactor(message, "roughness", m.roughness);
    m.emissive = current.emissive;
    ReadColour(message, "emissive", m.emissive, nullptr);
    m.normal_scale = current.normal_scale;
    ReadFactor(message, "normal_scale", m.normal_scale);
    m.alpha_cutoff = current.alpha_cutoff;
    ReadFactor(message, "alpha_cutoff", m.alpha_cutoff);
    m.transmission = current.transmission;
    ReadFactor(message, "transmission", m.transmission);
    m.ior = current.ior;
    ReadFactor(message, "ior", m.ior);
    m.clearcoat = current.clearcoat;
    ReadFactor(message, "clearcoat", m.clearcoat);
    m.clearcoat_roughness = current.clearcoat_roughness;
    ReadFactor(message, "clearcoat_roughness", m.clearcoat_roughness);
    m.sheen_color = current.sheen_color;
    ReadColour(message, "sheen", m.sheen_color, nullptr);
    m.sheen_roughness = current.sheen_roughness;
    ReadFactor(message, "sheen_roughness", m.sheen_roughness);
    m.anisotropy = current.anisotropy;
    ReadFactor(message, "anisotropy", m.anisotropy);
    m.anisotropy_rotation = current.anisotropy_rotation;
    ReadFactor(message, "anisotropy_rotation", m.anisotropy_rotation);
    m.subsurface = current.subsurface;
    ReadFactor(message, "subsurface", m.subsurface);
    m.double_sided = livejson::Bool(message, "double_sided", current.double_sided);
    return m;
}

// Writes into the existing object, so whatever shares the material sees the new values and its
// other fields stay. A field added here must be set in EditedValues as well, or its default would
// overwrite the current value.
void WriteValues(Material& target, const Material& v) {
    target.base_color = v.base_color;
    target.metallic = v.metallic;
    target.roughness = v.roughness;
    target.emissive = v.emissive;
    target.normal_scale = v.normal_scale;
    target.alpha_cutoff = v.alpha_cutoff;
    target.transmission = v.transmission;
    target.ior = v.ior;
    target.clearcoat = v.clearcoat;
    target.clearcoat_roughness = v.clearcoat_roughness;
    target.sheen_color = v.sheen_color;
    target.sheen_roughness = v.sheen_roughness;
    target.anisotropy = v.anisotropy;
    target.anisotropy_rotation = v.anisotropy_rotation;
    target.subsurface = v.subsurface;
    target.double_sided = v.double_sided;
}

} // namespace

std::string LiveEdits::EditMaterial(const json& message, LiveEditContext& context, const EntityList* within,
                                    json& reply) {
    const std::string name = livejson::String(message, "name");
    if (name.empty()) return "no material named";
    // Kept before the search, so an edit is remembered even when no loaded object uses the
    // material. A call limited by `within` keeps nothing.
    if (!within && context.Streams()) material_edits[name] = message;
    const Registry& registry = context.scene.registry;
    MaterialSet set;
    if (within) {
        for (entt::entity e : *within)
            if (registry.valid(e)) CollectMaterials(registry, e, name, set);
    } else if (const Storage<NameComponent>* names = registry.find_storage<NameComponent>()) {
        for (entt::entity e : *names) CollectMaterials(registry, e, name, set);
    }
    if (set.empty()) {
        // Among a limited set of entities, finding none is no error.
        if (within) return {};
        reply["fallback"] = true;
        return "no object in the game uses material " + name;
    }
    // Each material starts from its own values: if two of the same name have roughness 0.2 and 0.8
    // and the message gives only metallic, both keep their roughness. A key of the wrong type
    // throws while the copy is made, before anything is written.
    for (Material* m : set) WriteValues(*m, EditedValues(*m, message));
    if (!within) ++materials;
    // Counts materials, not objects: ten objects sharing one material give 1.
    reply["changed"] = static_cast<uint64_t>(set.size());
    return {};
}

} // namespace kx
