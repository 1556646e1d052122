/*
 * Walks the materials and gathers their images into a set, so an image shared by many materials
 * appears once per colour space.
 */
#include "devtools/cook/ImageUses.h"

#include "scene/GltfDocument.h"

namespace kx::cook {
namespace {

// A slot without a texture has a negative index. Both steps, slot to texture and texture to image,
// are range-checked, so callers may index document.images with the result directly.
void AddUse(const gltf::Model& document, int texture, bool srgb, std::set<ImageUse>& uses) {
    if (texture < 0 || static_cast<size_t>(texture) >= document.textures.size()) return;
    const int image = document.textures[static_cast<size_t>(texture)].source;
    if (image < 0 || static_cast<size_t>(image) >= document.images.size()) return;
    uses.insert(ImageUse{image, srgb});
}

} // namespace

std::set<ImageUse> ImageUses(const gltf::Model& document) {
    std::set<ImageUse> uses;
    for (const gltf::Material& m : document.materials) {
        AddUse(document, m.pbr_metallic_roughness.base_color_texture.index, true, uses);
        AddUse(document, m.pbr_metallic_roughness.metallic_roughness_texture.index, false, uses);
        AddUse(document, m.normal_texture.index, false, uses);
        AddUse(document, m.occlusion_texture.index, false, uses);
        AddUse(document, m.emissive_texture.index, true, uses);
    }
    return uses;
}

} // namespace kx::cook
