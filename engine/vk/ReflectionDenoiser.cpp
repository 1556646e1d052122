// The traced reflections' denoiser (vk/ReflectionDenoiser.h).
#include "vk/ReflectionDenoiser.h"

#include <glm/vec2.hpp>

#include "vk/DescriptorWrites.h"

namespace kx::vk {

namespace {

// Records four compute dispatches per frame that filter the half-size traced reflections, each
// pass reading what an earlier one wrote. Denoise first makes sure the images match the size, then
// builds one descriptor set a pass, then records the passes with a barrier after each. Two history
// and two moments images swap roles through index_, which flips only once all four passes are
// recorded. The history counts only when valid_ is set and the frame number follows directly on
// the last one; otherwise the shader is told to reset.
constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
constexpr VkDescriptorType kStorageImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
constexpr VkImageLayout kGeneral = VK_IMAGE_LAYOUT_GENERAL;
constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// Laid out as the shader reads it: proj at byte 0, size at 16, mode at 24, reset at 28, which
// makes 32 without padding.
struct DenoisePush {
    glm::vec4 proj;
    glm::ivec2 size;
    int32_t mode;
    int32_t reset;
};
static_assert(sizeof(DenoisePush) == 32, "the denoiser's push block");

// Compute storage writes before the next pass's (and the composite's) sampled reads.
void AfterDenoisePass(VkCommandBuffer cmd) {
    // The fragment stage is there for the last pass, whose result the composite samples; the
    // passes between need only the compute stage.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace

void ReflectionDenoiser::Init(Context& context, std::function<void(const Image&)> deferDestroy) {
    ctx_ = &context;
    deferDestroy_ = std::move(deferDestroy);
}

// Hands the images to the deferred release and then blanks the members, so a resize in mid-flight
// can build new ones at once while frames already recorded finish with the old.
void ReflectionDenoiser::Release() {
    for (Image* img : {&history_[0], &history_[1], &moments_[0], &moments_[1], &work_[0], &work_[1], &guide_})
        if (deferDestroy_) deferDestroy_(*img);
    Reset();
}

// Goes straight to the context without deferring, so no submitted frame may still use the images.
void ReflectionDenoiser::Destroy() {
    if (ctx_)
        for (Image* img : {&history_[0], &history_[1], &moments_[0], &moments_[1], &work_[0], &work_[1], &guide_})
            ctx_->DestroyImage(*img);
    Reset();
}

void ReflectionDenoiser::Reset() {
    for (Image* img : {&history_[0], &history_[1], &moments_[0], &moments_[1], &work_[0], &work_[1], &guide_})
        *img = Image{};
    // A zero size makes the next EnsureImages fail its early test and rebuild.
    width_ = height_ = 0;
    index_ = 0;
    valid_ = false;
    lastFrame_ = 0;
}

bool ReflectionDenoiser::EnsureImages(VkExtent2D size) {
    if (width_ == size.width && height_ == size.height && guide_.image) return true;
    Release();
    Context& c = *ctx_;
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    const auto make = [&](VkFormat format) { return c.CreateImage(size.width, size.height, format, usage); };
    for (Image& h : history_) h = make(VK_FORMAT_R16G16B16A16_SFLOAT);
    for (Image& m : moments_) m = make(VK_FORMAT_R16G16_SFLOAT);
    for (Image& w : work_) w = make(VK_FORMAT_R16G16B16A16_SFLOAT);
    guide_ = make(VK_FORMAT_R16G16B16A16_SFLOAT);
    const Image* all[7] = {&history_[0], &history_[1], &moments_[0], &moments_[1], &work_[0], &work_[1], &guide_};
    // One missing image drops the whole set and leaves the size at zero, so a later frame tries
    // again from the start and never runs on a partial set.
    for (const Image* img : all)
        if (!img->image) {
            Release();
            return false;
        }
    width_ = size.width;
    height_ = size.height;
    // The images go to the general layout once and stay there, so the passes can write and sample
    // them with memory barriers alone. Leaving the undefined layout discards any contents, hence
    // valid_ is cleared below.
    c.SubmitNow([&](VkCommandBuffer now) {
        for (const Image* img : all)
            ImageBarrier(now, img->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_NONE, 0,
                         VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                         VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    });
    valid_ = false;
    return true;
}

// One set a pass: 0 in, 1 history, 2 moments in, 3 depth, 4 normal-and-motion, 5 specular,
// 6 out, 7 moments out, 8 guide out, 9 guide.
bool ReflectionDenoiser::MakePassSets(const DenoiseInputs& in, VkDescriptorSet sets[4]) const {
    const VkDevice device = ctx_->device;
    const FrameTargets& t = *in.targets;
    const ViewImages& view = *in.view;
    // With index_ 0, pass 0 blends against history_[0] and moments_[0] and writes history_[1] and
    // moments_[1]. Pass 1 filters history_[1] into work_[0], pass 2 goes on to work_[1], and pass
    // 3 comes back to work_[0], which is why Output returns that one. An odd number of filter
    // passes is needed for it to end there.
    const int32_t cur = 1 - index_, prev = index_;
    struct Pass {
        VkImageView in;
        VkImageLayout inLayout;
        VkImageView momentsIn, out, momentsOut;
    };
    const Pass passes[4] = {
        {t.halfA.view, kRead, moments_[prev].view, history_[cur].view, moments_[cur].view},
        {history_[cur].view, kGeneral, moments_[cur].view, work_[0].view, moments_[prev].view},
        {work_[0].view, kGeneral, moments_[cur].view, work_[1].view, moments_[prev].view},
        {work_[1].view, kGeneral, moments_[cur].view, work_[0].view, moments_[prev].view}};
    for (int i = 0; i < 4; ++i) {
        VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.descriptorPool = in.pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &in.setLayout;
        // The sets are not freed here, not even after a failure part way; they stay in the pool
        // they came from.
        if (!in.pool || vkAllocateDescriptorSets(device, &ai, &sets[i]) != VK_SUCCESS) return false;
        const Pass& p = passes[i];
        WriteImage(device, sets[i], 0, kSampled, p.in, in.clamped, p.inLayout);
        WriteImage(device, sets[i], 1, kSampled, history_[prev].view, in.clamped, kGeneral);
        WriteImage(device, sets[i], 2, kSampled, p.momentsIn, in.nearest, kGeneral);
        WriteImage(device, sets[i], 3, kSampled, view.depth.view, in.nearest, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
        WriteImage(device, sets[i], 4, kSampled, view.normalMotion.view, in.nearest, kRead);
        WriteImage(device, sets[i], 5, kSampled, view.specular.view, in.nearest, kRead);
        WriteImage(device, sets[i], 6, kStorageImage, p.out, VK_NULL_HANDLE, kGeneral);
        WriteImage(device, sets[i], 7, kStorageImage, p.momentsOut, VK_NULL_HANDLE, kGeneral);
        // The guide is bound both for writing and for sampling in every set, which the general
        // layout permits.
        WriteImage(device, sets[i], 8, kStorageImage, guide_.view, VK_NULL_HANDLE, kGeneral);
        WriteImage(device, sets[i], 9, kSampled, guide_.view, in.nearest, kGeneral);
    }
    return true;
}

bool ReflectionDenoiser::Denoise(VkCommandBuffer cmd, VkExtent2D size, const glm::vec4& projection,
                                 const DenoiseInputs& in) {
    if (!ctx_ || !in.pipeline || !in.setLayout || !in.targets || !in.view) return false;
    if (!EnsureImages(size)) return false;
    VkDescriptorSet sets[4] = {};
    if (!MakePassSets(in, sets)) return false;
    // If the last denoised frame was 41, frame 42 continues its history, while frame 43 resets
    // because a frame was skipped.
    const bool reset = !valid_ || lastFrame_ + 1 != in.frame;
    // The last frame's passes and composite may still be sampling these images, so their reads
    // must finish before this frame overwrites them.
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                  VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, in.pipeline);
    for (int i = 0; i < 4; ++i) {
        const DenoisePush push{projection, glm::ivec2(int32_t(size.width), int32_t(size.height)), i, reset ? 1 : 0};
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, in.pipelineLayout, 0, 1, &sets[i], 0, nullptr);
        vkCmdPushConstants(cmd, in.pipelineLayout, VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           sizeof push, &push);
        // Rounds up so a partial block at the edge is still covered: a width of 961 gives 121
        // groups, where plain division would give 120.
        vkCmdDispatch(cmd, (size.width + 7) / 8, (size.height + 7) / 8, 1);
        AfterDenoisePass(cmd);
    }
    index_ = 1 - index_;
    valid_ = true;
    lastFrame_ = in.frame;
    return true;
}

} // namespace kx::vk
