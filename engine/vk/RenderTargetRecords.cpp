// The script render targets' records (vk/RenderTargetRecords.h).
#include "vk/RenderTargetRecords.h"

#include "vk/OutputRules.h"

namespace kx::vk {

namespace {

// Keeps one record per texture, keyed by its address, holding two views of the target's image and
// perhaps a set of frame targets. Make refills a record in place, while Drop and DropAll remove
// records. The set always goes back through the caller's release function before the views are
// dealt with.
void DestroyViews(Context& device, const RenderTargetImage& record) {
    for (VkImageView v : {record.unormView, record.srgbView})
        if (v) vkDestroyImageView(device.device, v, nullptr);
}

} // namespace

RenderTargetImage& RenderTargetRecords::Make(Context& device, const Texture& texture, VkImage image, VkFormat srgb,
                                             const ReleaseSet& release) {
    // A new texture gets a blank record here, so the clean-up below finds nothing to free. The
    // returned reference survives later insertions, but not Drop or DropAll of this record.
    RenderTargetImage& record = records[&texture];
    if (record.set) release(*record.set);
    record.set.reset();
    DestroyViews(device, record);
    record.srgbFormat = srgb;
    record.unormFormat = UnormTwin(srgb);
    if (device.swapchainFormat == VK_FORMAT_R8G8B8A8_SRGB || device.swapchainFormat == VK_FORMAT_B8G8R8A8_SRGB)
        record.unormFormat = device.swapchainFormat;
    record.unormView = device.CreateImageView(image, record.unormFormat, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    record.srgbView = device.CreateImageView(image, srgb, VK_IMAGE_VIEW_TYPE_2D, 0, 1, 1);
    return record;
}

RenderTargetImage* RenderTargetRecords::Find(const Texture* texture) {
    const auto found = records.find(texture);
    return found == records.end() ? nullptr : &found->second;
}

void RenderTargetRecords::Drop(Context& device, const Texture* texture, const ReleaseSet& release) {
    const auto found = records.find(texture);
    if (found == records.end()) return;
    if (found->second.set) release(*found->second.set);
    // The handles are copied out because the record is erased before the deferred call runs.
    const VkImageView views[2] = {found->second.unormView, found->second.srgbView};
    Context* d = &device;
    device.Defer([d, views] {
        for (VkImageView v : views)
            if (v) vkDestroyImageView(d->device, v, nullptr);
    });
    records.erase(found);
}

void RenderTargetRecords::DropAll(Context& device, const ReleaseSet& release) {
    for (auto& [texture, record] : records) {
        if (record.set) release(*record.set);
        DestroyViews(device, record);
    }
    records.clear();
}

} // namespace kx::vk
