// Textures on the GPU: a slot of the bindless array per texture on first use, images made from
// the RGBA8 pixels (mips made on the GPU) or the stored compressed levels, and the streaming
// requests.
#include <algorithm>
#include <vector>

#include "core/Log.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/Texture.h"
#include "vk/TextureHalving.h"
#include "vk/VkRenderer.h"

namespace kx {

namespace {

VkFormat TextureFormat(const Texture& t) {
    if (t.levels.empty()) return t.srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
    if (t.block_width == 0 && t.block_height == 0) return t.srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
    if (t.block_width == 4 && t.block_height == 4)
        return t.srgb ? VK_FORMAT_ASTC_4x4_SRGB_BLOCK : VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
    if (t.block_width == 6 && t.block_height == 6)
        return t.srgb ? VK_FORMAT_ASTC_6x6_SRGB_BLOCK : VK_FORMAT_ASTC_6x6_UNORM_BLOCK;
    return VK_FORMAT_UNDEFINED;
}

} // namespace

vk::Image VkRenderer::MakeTexture(const Texture& t, int32_t firstLevel, VkCommandBuffer) {
    const VkFormat format = TextureFormat(t);
    if (format == VK_FORMAT_UNDEFINED) return {};
    const int32_t levels = vk::TextureLevels(t.width, t.height, t.levels.size());
    const int32_t f = std::clamp(firstLevel, 0, levels - 1);
    std::vector<const void*> data;
    std::vector<size_t> sizes;
    std::vector<uint8_t> halved;
    int32_t w = std::max(t.width >> f, 1), h = std::max(t.height >> f, 1);
    if (!t.levels.empty()) {
        // Cooked files come from outside: each level must hold what its extent takes.
        if (!vk::StoredLevelsFit(t.levels, t.width, t.height, t.block_width, t.block_height, f)) return {};
        for (size_t i = size_t(f); i < t.levels.size(); ++i) {
            data.push_back(t.levels[i].data());
            sizes.push_back(t.levels[i].size());
        }
    } else {
        if (t.pixels.size() < size_t(std::max(t.width, 1)) * size_t(std::max(t.height, 1)) * 4) return {};
        if (f == 0) {
            data.push_back(t.pixels.data());
            sizes.push_back(t.pixels.size());
        } else {
            halved = t.pixels;
            int32_t cw = t.width, ch = t.height;
            for (int32_t i = 0; i < f; ++i) halved = vk::DownsampleRgba8(halved.data(), cw, ch, t.srgb, cw, ch);
            w = cw;
            h = ch;
            data.push_back(halved.data());
            sizes.push_back(halved.size());
        }
    }
    vk::Context& c = *ctx_;
    vk::Image image = c.CreateImage(uint32_t(w), uint32_t(h), format,
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                        VK_IMAGE_USAGE_SAMPLED_BIT,
                                    uint32_t(levels - f));
    if (!image.image) return {};
    c.UploadImage(image, data, sizes, t.levels.empty());
    return image;
}

int32_t VkRenderer::TextureFor(const std::shared_ptr<Texture>& texture, bool stream) {
    if (!texture || !ctx_) return -1;
    if (auto it = textureSlots.find(texture.get()); it != textureSlots.end()) return it->second.slot;
    if (freeTextureSlots.empty() && textures.size() >= kTextureSlots) return -1;
    const Texture& t = *texture;
    stream = stream && !t.render_target;
    const int32_t size = std::max({t.width, t.height, 1});
    const int32_t levels = vk::TextureLevels(t.width, t.height, t.levels.size());
    int32_t first = 0;
    const auto request = textureRequests.find(&t);
    if (stream && options.texture_streaming)
        first = request != textureRequests.end()
                    ? vk::WantedFirstLevel({0, levels, size, request->second, frameCounter})
                    : vk::StartingLevel(size, levels);
    // Script render targets come with their own images from the render-target work.
    if (t.render_target) return -1;
    vk::Image image = MakeTexture(t, first, VK_NULL_HANDLE);
    if (!image.image) return -1;
    uint32_t slot;
    if (!freeTextureSlots.empty()) {
        slot = freeTextureSlots.back();
        freeTextureSlots.pop_back();
        textures[slot] = image;
    } else {
        slot = uint32_t(textures.size());
        textures.push_back(image);
    }
    textureSlots[&t] = {int32_t(slot), texture};
    slotBytes.resize(textures.size(), 0);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < image.mipLevels; ++i)
        bytes += t.levels.empty() ? uint64_t(std::max(image.width >> i, 1u)) * std::max(image.height >> i, 1u) * 4
                                  : t.levels[size_t(first) + i].size();
    slotBytes[slot] = bytes;
    textureBytes += bytes;
    if (stream) {
        const bool asked = request != textureRequests.end();
        streamRecords[int32_t(slot)] = {first, levels, size, asked ? request->second : 0.0f,
                                        asked ? frameCounter : 0};
    }
    for (PerFrame& f : frames)
        WriteFrameDescriptor(f, 33, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, image.view,
                             samplers.texture, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, slot);
    return int32_t(slot);
}

void VkRenderer::SwapTexture(int32_t slot, const vk::Image& image) {
    if (slot < 0 || size_t(slot) >= textures.size()) return;
    DeferDestroy(textures[size_t(slot)]);
    textures[size_t(slot)] = image;
    SetTextureSlot(uint32_t(slot), image.view);
}

void VkRenderer::RequestTextureDetail(const Material* m, float request) {
    if (!m) return;
    for (const std::shared_ptr<Texture>* t : {&m->base_color_texture, &m->metallic_roughness_texture,
                                               &m->normal_texture, &m->emissive_texture, &m->occlusion_texture,
                                               &m->height_texture}) {
        if (!*t) continue;
        float& kept = textureRequests[t->get()];
        kept = std::max(kept, request);
    }
}

float VkRenderer::UvDensity(const Mesh* mesh) {
    if (!mesh) return 0.0f;
    const auto [it, added] = uvDensities.try_emplace(mesh, 0.0f);
    if (added) it->second = vk::MeshUvDensity(*mesh);
    return it->second;
}

} // namespace kx
