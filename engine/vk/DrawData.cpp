// The per-draw records the scene shaders read, filled from the engine's own data.
#include "vk/DrawData.h"

#include "render/Material.h"
#include "render/Mesh.h"

namespace kx::vk {

MaterialRecord MakeMaterialRecord(const Material* m, const MaterialSlots& slots) {
    MaterialRecord r;
    r.tex = {slots.baseColor, slots.metallicRoughness, slots.normal, slots.emissive};
    r.params2.x = float(slots.occlusion);
    if (!m) {
        r.params = {0.0f, 0.5f, 0.5f, 0.0f};
        r.params2.w = 1.5f;
        return r;
    }
    r.baseColor = m->base_color;
    r.emissive = glm::vec4(m->emissive, m->normal_scale);
    r.params = {m->metallic, m->roughness, m->alpha_cutoff, float(m->alpha_mode)};
    r.params2 = {float(slots.occlusion), m->camera_cutout, m->transmission, m->ior};
    r.params3 = {0.0f, 0.0f, m->mirror ? 1.0f : 0.0f, m->distort};
    r.motion = m->motion;
    r.deform = m->deform;
    return r;
}

bool MeshIndicesFit(const Mesh& mesh) {
    const size_t count = mesh.vertices.size();
    for (uint32_t i : mesh.indices)
        if (i >= count) return false;
    for (uint32_t i : mesh.vg_indices)
        if (i >= count) return false;
    return true;
}

} // namespace kx::vk
