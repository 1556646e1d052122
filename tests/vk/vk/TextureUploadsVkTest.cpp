// The textures' object on the machine's driver under the validation layers, lent plain recorders
// in place of a renderer: the fixed slots, a streamed texture's first upload at its starting
// level, a request raising it to full detail and a tight budget lowering it again (its
// pixelated twin following each swap), and the statistics each frame reports.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "vk/TextureUploads.h"

#include "ValidatedRenderer.h"

namespace kx {
namespace {

// A texture of `size` x `size` grey RGBA8 pixels that the CPU keeps.
std::shared_ptr<Texture> GreySquare(int32_t size) {
    // Four bytes a pixel: a side of 1024 takes 4 MiB for the top level alone.
    auto texture = std::make_shared<Texture>();
    texture->width = texture->height = size;
    texture->pixels.assign(size_t(size) * size_t(size) * 4, 0x80);
    return texture;
}

// Stands in for the renderer: the functions lent to the uploads note each slot write and each
// replaced image in lists, which the tests compare with the table.
class VulkanTextureUploads : public vk::test::ValidatedRenderer {
protected:
    struct SlotWrite {
        uint32_t slot;
        VkImageView view;
        VkSampler sampler;
    };

    // Has to succeed before anything is streamed. The lent functions capture the fixture, and
    // `options` and `frame` are lent as pointers, so a test can change a budget later and the next
    // Stream sees it without another Init.
    bool Start() {
        if (!context.Init(nullptr, true, nullptr)) return false;
        nearest = reinterpret_cast<VkSampler>(uintptr_t(0x5A));   // only compared, never bound
        vk::TextureLending lent;
        lent.writeEverySlot = [this](uint32_t slot, VkImageView view) { everySlot.push_back({slot, view, nullptr}); };
        lent.setSlot = [this](uint32_t slot, VkImageView view, VkSampler sampler) {
            swaps.push_back({slot, view, sampler});
        };
        lent.renderTargetImage = [](const Texture&) { return vk::Image{}; };
        // Keeps a replaced image alive, so a test can compare its handle; TearDown destroys it.
        lent.deferImage = [this](const vk::Image& image) { retired.push_back(image); };
        lent.deferBuffer = [this](const vk::Buffer& buffer) {
            vk::Buffer gone = buffer;
            context.DestroyBuffer(gone);
        };
        lent.nearest = nearest;
        lent.options = &options;
        lent.frame = &frame;
        uploads.Init(context, std::move(lent));
        return true;
    }
    // The order matters: the GPU must be idle before any image goes, and the images and uploads
    // need the device that the base class takes down last. The device is null when Init failed or
    // never ran.
    void TearDown() override {
        if (context.device) vkDeviceWaitIdle(context.device);
        for (vk::Image& image : retired) context.DestroyImage(image);
        uploads.Release();
        ValidatedRenderer::TearDown();
    }
    // Moves on to a new frame number first, then records the streaming work in a command buffer of
    // its own. `out` is filled inside the callback, which runs before SubmitNow returns.
    vk::TextureStreamFrame StreamOnce() {
        ++frame;
        vk::TextureStreamFrame out;
        context.SubmitNow([&](VkCommandBuffer cmd) { out = uploads.Stream(cmd); });
        return out;
    }
    // Looks the slot up afresh on each call, so it shows the image after a swap. A slot of -1
    // becomes a huge index and makes at() throw.
    const vk::Image& ImageOf(int32_t slot) { return uploads.Table().images.at(size_t(slot)); }
    // The last swap that named `slot`.
    const SlotWrite* LastSwapOf(uint32_t slot) const {
        // Searches from the newest write back. The pointer leads into `swaps` and is good only
        // until the next swap is added, so ask again after each StreamOnce.
        for (auto it = swaps.rbegin(); it != swaps.rend(); ++it)
            if (it->slot == slot) return &*it;
        return nullptr;
    }

    vk::FrameOptions options;
    uint64_t frame = 1;
    VkSampler nearest = VK_NULL_HANDLE;
    std::vector<SlotWrite> everySlot, swaps;
    std::vector<vk::Image> retired;
    vk::TextureUploads uploads;
};

TEST_F(VulkanTextureUploads, TheFixedSlotsAreWhiteAndFlatWithTheFrameOwnLeftToTheirPasses) {
    ASSERT_TRUE(Start());
    const vk::TextureTable& table = uploads.Table();
    ASSERT_EQ(table.images.size(), size_t(vk::TextureTable::kFixedSlots));
    ASSERT_NE(table.images[0].view, VK_NULL_HANDLE);
    ASSERT_NE(table.images[1].view, VK_NULL_HANDLE);
    EXPECT_NE(table.images[0].view, table.images[1].view);
    std::vector<uint32_t> written;
    for (const SlotWrite& w : everySlot) {
        written.push_back(w.slot);
        // Slot 1 has an image of its own; every other slot written here shows the image of slot 0.
        EXPECT_EQ(w.view, w.slot == 1 ? table.images[1].view : table.images[0].view) << "slot " << w.slot;
    }
    EXPECT_EQ(written, (std::vector<uint32_t>{0, 1, 6, 7, 8, 9, 10})) << "2 to 5 belong to the frame's passes";
    EXPECT_EQ(table.bytes, 0u) << "the fixed slots don't count against the streaming budget";
}

TEST_F(VulkanTextureUploads, AStreamedTextureRisesToARequestAndFallsUnderATightBudget) {
    ASSERT_TRUE(Start());
    options.texture_streaming = true;
    options.texture_budget_mb = 64;
    const std::shared_ptr<Texture> texture = GreySquare(1024);
    auto material = std::make_shared<Material>();
    // Detail is requested for a material, so the texture must hang on one to be reached.
    material->base_color_texture = texture;

    // Unasked, it starts at the first level of 256 texels or less.
    const int32_t slot = uploads.SlotFor(texture, true);
    ASSERT_EQ(slot, int32_t(vk::TextureTable::kFixedSlots));
    EXPECT_EQ(uploads.SlotFor(texture, true), slot) << "a second call finds the slot";
    EXPECT_EQ(ImageOf(slot).width, 256u);
    // 1024, 512, 256: the start is level 2, and the sides from 256 down to 1 make 9 levels. The
    // full image has 11.
    EXPECT_EQ(ImageOf(slot).mip_levels, 9u);
    EXPECT_EQ(uploads.Table().bytes, texture->LevelBytes(2));
    ASSERT_FALSE(everySlot.empty());
    // A first upload is written through writeEverySlot; later replacements come through setSlot
    // and land in `swaps`.
    EXPECT_EQ(everySlot.back().slot, uint32_t(slot));
    EXPECT_EQ(everySlot.back().view, ImageOf(slot).view);
    const int32_t twin = uploads.PixelatedSlot(slot);
    ASSERT_NE(twin, slot);
    EXPECT_EQ(uploads.PixelatedSlot(slot), twin) << "one twin a slot";

    // A full-detail request uploads every level; the old image waits for the frame to retire.
    const VkImage started = ImageOf(slot).image;
    // The number is far beyond the texture's size, so the request ends at level 0. It must be made
    // before StreamOnce, which acts on it.
    uploads.RequestDetail(material.get(), 1e9f);
    vk::TextureStreamFrame streamed = StreamOnce();
    EXPECT_EQ(ImageOf(slot).width, 1024u);
    EXPECT_EQ(ImageOf(slot).mip_levels, 11u);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].image, started);
    EXPECT_EQ(streamed.reduced, 0);
    EXPECT_FLOAT_EQ(streamed.budgetMb, 64.0f);
    // The whole chain is about 5.33 MiB, well within the 64 of the budget, so nothing is reduced.
    EXPECT_FLOAT_EQ(streamed.megabytes, float(double(texture->LevelBytes(0)) / double(1 << 20)));
    const SlotWrite* shown = LastSwapOf(uint32_t(slot));
    const SlotWrite* pixelated = LastSwapOf(uint32_t(twin));
    ASSERT_TRUE(shown && pixelated);
    EXPECT_EQ(shown->view, ImageOf(slot).view);
    EXPECT_EQ(pixelated->view, ImageOf(slot).view) << "the twin shows the new image";
    EXPECT_EQ(pixelated->sampler, nearest);

    // Under 1 MiB the 512-texel level (1.4 MiB with its chain) can't stay: the copy keeps 256.
    options.texture_budget_mb = 1;
    // No new request is made; the smaller budget alone brings the texture down. The chain from 256
    // takes about a third of a MiB and fits.
    streamed = StreamOnce();
    EXPECT_EQ(ImageOf(slot).width, 256u);
    EXPECT_EQ(ImageOf(slot).mip_levels, 9u);
    EXPECT_EQ(streamed.reduced, 1);
    EXPECT_FLOAT_EQ(streamed.budgetMb, 1.0f);
    EXPECT_EQ(uploads.Table().bytes, texture->LevelBytes(2));
    EXPECT_EQ(LastSwapOf(uint32_t(twin))->view, ImageOf(slot).view);
}

TEST_F(VulkanTextureUploads, WithoutStreamingEveryTextureIsWholeAndNoneIsLowered) {
    ASSERT_TRUE(Start());
    // Streaming is left at its default here. The whole texture takes more than five times this
    // budget, so an unchanged width shows that the budget isn't applied.
    options.texture_budget_mb = 1;
    const std::shared_ptr<Texture> texture = GreySquare(1024);
    const int32_t slot = uploads.SlotFor(texture, true);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(ImageOf(slot).width, 1024u);
    const vk::TextureStreamFrame streamed = StreamOnce();
    EXPECT_EQ(ImageOf(slot).width, 1024u);
    EXPECT_EQ(streamed.reduced, 0);
    EXPECT_TRUE(retired.empty());
}

TEST_F(VulkanTextureUploads, NoSlotBeforeInitOrForNoTextureOrAnUnusablePicture) {
    // No device exists yet, so the call has to give up before it uploads anything.
    EXPECT_EQ(uploads.SlotFor(GreySquare(4), false), -1) << "before Init";
    ASSERT_TRUE(Start());
    EXPECT_EQ(uploads.SlotFor(nullptr, false), -1);
    auto shortPixels = GreySquare(4);
    // A 4x4 picture needs 64 bytes; 8 are left.
    shortPixels->pixels.resize(8);
    EXPECT_EQ(uploads.SlotFor(shortPixels, false), -1) << "fewer pixels than its size";
    // The -1 of a refused SlotFor can be passed straight on and stays -1.
    EXPECT_EQ(uploads.PixelatedSlot(-1), -1);
    // None of the refused calls may leave an entry in the table.
    EXPECT_EQ(uploads.Table().images.size(), size_t(vk::TextureTable::kFixedSlots));
}

} // namespace
} // namespace kx
