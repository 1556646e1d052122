// Buffer growth, deferred release and the descriptor writes into the frames' scene sets.
#include "vk/VkRenderer.h"

#include <vector>

#include "vk/Context.h"

namespace kx {

// Replaces buffers that are too small, and keeps each frame slot's scene sets pointing at live
// resources. An outgrown buffer is handed to the context's deferred queue by copy, so the member
// can take its replacement at once. Descriptor writes either go straight into the slot's sets or
// wait in its pending list, which FlushFrameSetWrites empties for the slot marked by openFrame.
// Texture slots are written for every frame slot, since each has its own sets.
void VkRenderer::DeferDestroy(const vk::Buffer& buffer) {
    if (!buffer.buffer) return;
    vk::Context* c = ctx_;
    ctx_->Defer([c, copy = buffer]() mutable { c->DestroyBuffer(copy); });
}

void VkRenderer::DeferDestroy(const vk::Image& image) {
    if (!image.image && !image.view) return;
    vk::Context* c = ctx_;
    ctx_->Defer([c, copy = image]() mutable { c->DestroyImage(copy); });
}

// The old contents are not carried over, so the caller must fill the buffer again after a growth.
// Only the current frame slot's sets are pointed at the new buffer; the other slots keep what they
// had.
void VkRenderer::Grow(vk::Buffer& buffer, size_t bytes, unsigned binding) {
    if (bytes <= buffer.size) return;
    DeferDestroy(buffer);
    buffer = ctx_->CreateBuffer(vk::GrownSize(bytes),
                                VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true);
    if (binding != kNoBinding)
        WriteFrameDescriptor(frames[ctx_->frameIndex], binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer.buffer,
                             VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0);
}

void VkRenderer::GrowTexels(vk::Buffer& buffer, size_t bytes, unsigned binding) {
    if (bytes <= buffer.size) return;
    DeferDestroy(buffer);
    buffer = ctx_->CreateTexelBuffer(vk::GrownSize(bytes), true);
    WriteFrameTexels(frames[ctx_->frameIndex], binding, buffer.texels);
}

void VkRenderer::EnsureBuffer(vk::Buffer& buffer, size_t bytes, unsigned usage, bool hostVisible) {
    // The handle is tested as well as the size, so a first request for zero bytes still makes a
    // buffer, unlike in Grow. No descriptor is written here: a caller that binds the buffer must
    // write its own.
    if (buffer.buffer && bytes <= buffer.size) return;
    DeferDestroy(buffer);
    buffer = ctx_->CreateBuffer(vk::EnsuredSize(bytes), usage, hostVisible);
}

void VkRenderer::WriteDescriptor(VkDescriptorSet set, uint32_t binding, uint32_t type, VkBuffer buffer,
                                 VkImageView view, VkSampler sampler, uint32_t layout, uint32_t element) {
    WriteDescriptor(set, {binding, element, sampler, view, layout, type, buffer});
}

void VkRenderer::WriteDescriptor(VkDescriptorSet set, const vk::PendingWrite& p) {
    if (!set) return;
    VkDescriptorImageInfo image{p.sampler, p.view, VkImageLayout(p.layout)};
    VkDescriptorBufferInfo range{p.buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = p.binding;
    w.dstArrayElement = p.element;
    w.descriptorCount = 1;
    w.descriptorType = VkDescriptorType(p.type);
    // With nothing to point at, the set keeps what it had.
    if (p.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || p.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
        if (!p.view) return;
        w.pImageInfo = &image;
    } else if (p.type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER) {
        if (!p.texels) return;
        w.pTexelBufferView = &p.texels;
    } else {
        if (!p.buffer) return;
        w.pBufferInfo = &range;
    }
    vkUpdateDescriptorSets(ctx_->device, 1, &w, 0, nullptr);
}

void VkRenderer::WriteFrameDescriptor(PerFrame& frame, uint32_t binding, uint32_t type, VkBuffer buffer,
                                      VkImageView view, VkSampler sampler, uint32_t layout, uint32_t element) {
    WriteFrameDescriptor(frame, {binding, element, sampler, view, layout, type, buffer});
}

void VkRenderer::WriteFrameTexels(PerFrame& frame, uint32_t binding, VkBufferView texels) {
    vk::PendingWrite write{binding, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, 0, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER};
    // Set by name because the list above stops at the type; WriteDescriptor skips a texel write
    // whose view is null.
    write.texels = texels;
    WriteFrameDescriptor(frame, write);
}

void VkRenderer::WriteFrameDescriptor(PerFrame& frame, const vk::PendingWrite& write) {
    // The slot number comes from the address, so the frame must be an element of frames and not a
    // copy.
    const int32_t index = int32_t(&frame - frames);
    if (setsIdle || vk::WritesAtOnce(ctx_->descriptorIndexing, write.binding, index == openFrame)) {
        // A write still held back for this element is older: flushed later it would put back a
        // view that may be gone by then.
        std::erase_if(frame.pending, [&](const vk::PendingWrite& p) {
            return p.binding == write.binding && p.element == write.element;
        });
        for (VkDescriptorSet set : frame.sceneSets) WriteDescriptor(set, write);
        return;
    }
    vk::QueuePendingWrite(frame.pending, write);
}

// Points one element of the texture array at a view in all the frame slots; a null sampler means
// the default texture sampler.
void VkRenderer::SetTextureSlot(uint32_t element, VkImageView view, VkSampler sampler, uint32_t layout) {
    constexpr uint32_t kTextureArray = 33;
    const vk::PendingWrite write{kTextureArray, element, sampler ? sampler : samplers.texture, view,
                                 layout, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE};
    for (uint32_t slot = 0; slot < kFramesInFlight; ++slot) {
        PerFrame& frame = frames[slot];
        // Dropping the older write first keeps at most one per element: if element 5 is set twice
        // before a slot is flushed, only the second view is ever written there.
        std::erase_if(frame.pending, [&](const vk::PendingWrite& w) {
            return w.binding == kTextureArray && w.element == element;
        });
        // Only the current slot may be written at once, and WriteFrameDescriptor decides whether
        // it is. The others are queued, since frames in flight may still be reading their sets.
        if (ctx_ && int32_t(slot) == ctx_->frameIndex)
            WriteFrameDescriptor(frame, write.binding, write.type, write.buffer, write.view, write.sampler,
                                 write.layout, write.element);
        else
            frame.pending.push_back(write);
    }
}

void VkRenderer::FlushFrameSetWrites(PerFrame& frame) {
    // Does nothing for a slot that is not open, so a second call for the same frame is harmless.
    if (int32_t(&frame - frames) != openFrame) return;
    openFrame = -1;
    // Writes go out in the order they were queued, into each scene set of the slot, and the list
    // is emptied only afterwards.
    for (const vk::PendingWrite& p : frame.pending)
        for (VkDescriptorSet set : frame.sceneSets)
            WriteDescriptor(set, p);
    frame.pending.clear();
}

} // namespace kx
