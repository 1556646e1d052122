// The virtual texture on lavapipe under the validation layers: an 8 m splat terrain of four
// one-colour bands with a magenta decal lying on it is baked into pages round the camera (the
// atlas holds the band's colour and the decal where they lie), the pixels' requests come back
// and bring finer pages, and with the setting off both frames' headers read off.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "vk/VkRenderer.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

namespace rvt = vk::vt;

// SetUp builds the scene and starts the renderer, Frames renders it, Read copies GPU memory back
// to the CPU, and AlbedoAt finds a world point in such a copy. AlbedoAt asks the page cache as it
// stands now, so render no frame between reading the atlas and looking points up in it, or the
// pages may have moved.
class VulkanVirtualTexture : public vk::test::ValidatedRenderer {
protected:
    void SetUp() override {
        ValidatedRenderer::SetUp();
        env.Set("KX_LEAN", "0");
        ASSERT_TRUE(context.Init(nullptr, true, nullptr));
        ASSERT_TRUE(renderer.Init(context));
        // Asked after Init, since only a started renderer can tell. A skip in SetUp also keeps the
        // test body from running.
        if (!renderer.vt.Baking()) GTEST_SKIP() << "no virtual texture on this device";
        renderer.options.vt_pages = 64;   // a 1024-texel atlas, read back whole
        // Bands along x: red, green, blue, yellow, each 2 m of the 8 m terrain round the origin.
        const uint8_t weights[16] = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255};
        auto terrain = std::make_shared<Material>();
        // One texel per band, each with a single channel at 255: the first texel picks layer 0
        // (red), the second layer 1 (green), and so on.
        terrain->splat_map = Texture::FromRgba8(weights, 4, 1, false);
        const glm::vec3 colours[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}};
        for (int l = 0; l < 4; ++l)
            terrain->splat_color[size_t(l)] = Texture::FromColor(colours[l].r, colours[l].g, colours[l].b, 1.0f, false);
        terrain->splat_scale = {2.0f, 2.0f, 2.0f, 2.0f};
        // The terrain's low corner, then one over its size: x -3 becomes (-3 + 4) / 8 = 0.125,
        // inside the first of the four weight texels.
        terrain->splat_rect = {-4.0f, -4.0f, 1.0f / 8.0f, 1.0f / 8.0f};
        terrain->splat_sharpness = 0.0f;
        MeshRenderer ground;
        // The box is 0.1 m thick and its entity sits at y -0.05, so its top face lies at y 0, the
        // height the decal is placed at.
        ground.parts.push_back(MeshPart{MakeBoxMesh(glm::vec3(4.0f, 0.05f, 4.0f), 1.0f), terrain});
        scene.registry.emplace<MeshRenderer>(scene.CreateEntity("Terrain", Transform{{0.0f, -0.05f, 0.0f}}),
                                             std::move(ground));
        // A 1 m decal on the green band's middle (x -1).
        Decal decal;
        decal.material = std::make_shared<Material>();
        decal.material->base_color = {1.0f, 0.0f, 1.0f, 1.0f};
        Transform at;
        at.position = {-1.0f, 0.0f, 0.0f};
        // Half a metre to each side: the decal covers x -1.5 to -0.5 and z -0.5 to 0.5, which
        // leaves green terrain showing at z 1.5.
        at.scale = glm::vec3(0.5f);
        scene.registry.emplace<Decal>(scene.CreateEntity("Decal", at), decal);
        // The fixture never steps the scene, so the transforms given above become world transforms
        // here, before the first frame.
        scene.UpdateWorldTransforms();
        camera.position = {0.0f, 6.0f, 0.01f};
        camera.pitch = -89.0f;
    }
    // A failed assertion leaves this helper only: the calling test goes on with fewer frames
    // rendered.
    void Frames(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(context.BeginFrame(false));
            renderer.Render(scene, camera, 1.0f / 60.0f);
            context.EndFrame();
        }
    }
    // A buffer or image's bytes as the GPU holds them now.
    std::vector<uint8_t> Read(const vk::Buffer* buffer, const vk::Image* image, VkDeviceSize bytes) {
        // No frame may still be writing the source while it is copied.
        vkDeviceWaitIdle(context.device);
        vk::Buffer host = context.CreateBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
        context.SubmitNow([&](VkCommandBuffer cmd) {
            // The buffer is taken if there is one, so an image is read only when the buffer is
            // null. For an image, the byte count must cover every texel of its first mip and
            // layer.
            if (buffer) {
                const VkBufferCopy region{0, 0, bytes};
                vkCmdCopyBuffer(cmd, buffer->buffer, host.buffer, 1, &region);
            } else {
                // A row length left at zero means tightly packed rows, which AlbedoAt relies on
                // when it steps from row to row by the atlas width.
                VkBufferImageCopy region{};
                region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                region.imageExtent = {image->width, image->height, 1};
                // The image is expected in the general layout and is put back into it after the
                // copy, so the next frame finds it as it was left.
                vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
                vkCmdCopyImageToBuffer(cmd, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host.buffer, 1, &region);
                vk::ImageBarrier(cmd, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
                                 VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                                 VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
            }
        });
        // Makes the GPU's writes visible through the mapping before the CPU reads it.
        context.InvalidateBuffer(host);
        std::vector<uint8_t> out(static_cast<size_t>(bytes));
        std::memcpy(out.data(), host.mapped, size_t(bytes));
        context.DestroyBuffer(host);
        return out;
    }
    // The albedo texel over world point (x, z) in the finest resident page there, and its level.
    const uint8_t* AlbedoAt(const std::vector<uint8_t>& atlas, float x, float z, int& level) {
        const rvt::PageCache& p = renderer.vt.Pages();
        // Finest level first, so the first resident page wins. When no level has one, the result
        // is null and the level is left at kLevels.
        for (level = 0; level < rvt::kLevels; ++level) {
            const float size = p.PageSizeAt(level);
            // Floor rather than a cast, which would round towards zero: with 1 m pages x -0.5
            // belongs to page -1, not to page 0.
            const int64_t px = int64_t(std::floor(x / size)), pz = int64_t(std::floor(z / size));
            const int32_t page = p.PageOf(rvt::PageKey(level, px, pz));
            if (page < 0) continue;
            const uint32_t across = p.PoolShape().across, side = across * rvt::kPageTexels;
            // The fraction of the page covered, from 0 up to but not including 1, scaled to the
            // texels inside the border. With 1 m pages z 1.5 lies halfway through page 1.
            const int tx = int((x / size - float(px)) * rvt::kPayload), tz = int((z / size - float(pz)) * rvt::kPayload);
            // Pages fill the atlas row by row. With 8 across, page 10 is column 2, row 1, so its
            // texels start at (256, 128) and its payload one border further in.
            const size_t ax = (uint32_t(page) % across) * rvt::kPageTexels + rvt::kBorder + size_t(tx);
            const size_t ay = (uint32_t(page) / across) * rvt::kPageTexels + rvt::kBorder + size_t(tz);
            return &atlas[(ay * side + ax) * 4];
        }
        return nullptr;
    }

    Scene scene;
    Camera camera;
};

TEST_F(VulkanVirtualTexture, TerrainAndItsDecalAreBakedWhereThePixelsAskAndTheHeaderGoesOffWithTheSetting) {
    // Several frames, because requests must come back from the GPU before the pages they ask for
    // can be baked.
    Frames(12);
    EXPECT_TRUE(renderer.stats.virtual_texture);
    EXPECT_EQ(renderer.stats.vt_tiles, 1);
    EXPECT_EQ(renderer.stats.vt_decals, 1) << "the decal lies flat on the terrain";
    EXPECT_GT(renderer.stats.vt_requested, 0) << "the lit pixels asked for pages";
    EXPECT_EQ(renderer.stats.vt_pool, 64);
    const vk::Image& albedo = renderer.vt.Albedo();
    const std::vector<uint8_t> atlas = Read(nullptr, &albedo, VkDeviceSize(albedo.width) * albedo.height * 4);
    // Each band's colour (stored as its square root) where it lies, the decal's over the green.
    const struct {
        float x, z;
        uint8_t r, g, b;
    } spots[] = {{-3.0f, 1.5f, 255, 0, 0}, {-1.0f, 1.5f, 0, 255, 0}, {1.0f, 1.5f, 0, 0, 255},
                 {3.0f, 1.5f, 255, 255, 0}, {-1.0f, 0.1f, 255, 0, 255}};
    // The square root leaves 0 and 1 unchanged, so the expected bytes are plain 0 or 255.
    for (const auto& s : spots) {
        int level = -1;
        const uint8_t* t = AlbedoAt(atlas, s.x, s.z, level);
        ASSERT_NE(t, nullptr) << s.x << " " << s.z;
        EXPECT_LE(level, 3) << "the pixels' requests brought fine pages";
        EXPECT_NEAR(t[0], s.r, 40) << s.x << " " << s.z << " level " << level;
        EXPECT_NEAR(t[1], s.g, 40) << s.x << " " << s.z << " level " << level;
        EXPECT_NEAR(t[2], s.b, 40) << s.x << " " << s.z << " level " << level;
        EXPECT_EQ(t[3], 255) << "terrain there";
    }
    int level = -1;
    // The terrain ends at 4 m. A page out here may or may not be resident, so null is accepted,
    // but a resident one must have zero alpha.
    const uint8_t* off = AlbedoAt(atlas, 6.0f, 6.0f, level);
    if (off) {
        EXPECT_EQ(off[3], 0) << "no terrain beyond the tile";
    }

    // The first 256 bytes of one slot's table as 64 words. Word 0 tells whether the virtual
    // texture is on, word 8 which debug view is shown.
    const auto header = [&](uint32_t slot) {
        const std::vector<uint8_t> bytes = Read(&renderer.vt.Table(slot), nullptr, 256);
        uint32_t words[64];
        std::memcpy(words, bytes.data(), 256);
        return std::vector<uint32_t>(words, words + 64);
    };
    EXPECT_EQ(header(0)[0], 1u);
    EXPECT_EQ(header(1)[1], 14u);
    EXPECT_EQ(header(0)[8], 0u) << "no debug view";
    renderer.options.vt_debug = true;   // KX_VT_DEBUG unset: view 1
    // Two frames, so that each of the two slots is written again with the changed option.
    Frames(2);
    for (uint32_t slot = 0; slot < 2; ++slot) EXPECT_EQ(header(slot)[8], 1u) << "slot " << slot;
    renderer.options.virtual_texture = false;
    Frames(2);
    EXPECT_FALSE(renderer.stats.virtual_texture);
    for (uint32_t slot = 0; slot < 2; ++slot) EXPECT_EQ(header(slot)[0], 0u) << "slot " << slot;
    EXPECT_NE(Log().find("Vulkan: a virtual texture for blended terrain, 64 pages of 128 (1024 x 1024 texels, two "
                         "images), 1.00 m pages at level 0"),
              std::string::npos)
        << Log();
}

} // namespace
} // namespace kx
