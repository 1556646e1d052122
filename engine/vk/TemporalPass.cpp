// The view's temporal histories, the jitter, and temporal anti-aliasing on Vulkan.
#include "vk/TemporalPass.h"

#include <algorithm>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/Camera.h"
#include "vk/Upscalers.h"

namespace kx::vk {

namespace {

constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

// Must match the shader's push block byte for byte: three vec2 (24 bytes), two ints (8) and a
// float (4) make 36.
struct TaaPush {
    glm::vec2 texel, curTexel, jitter;
    int32_t reset, upscale;
    float blend;
};
static_assert(sizeof(TaaPush) == 36, "the TAA push block is 36 bytes");

// A colour target the fragment shaders read: to the attachment layout and back.
void Draws(VkCommandBuffer cmd, VkImage image) {
    // The image must be in the read layout on entry. Earlier work only read it, so there is no
    // write to make visible and the source access is 0.
    ImageBarrier(cmd, image, kRead, kAttachment, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, 0,
                 VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// Ends what Draws began. The wait covers all later commands, so any stage may sample the result.
void Drawn(VkCommandBuffer cmd, VkImage image) {
    ImageBarrier(cmd, image, kAttachment, kRead, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

} // namespace

// Keeps pointers to the pipelines and looks them up at each draw, so they must stay alive until
// Release.
void TemporalPass::Init(const TemporalPipelines& pipelines, FullscreenDraws draws) {
    pipes = pipelines;
    draws_ = std::move(draws);
}

// Destroys no Vulkan object, as the pipelines and draw functions are only borrowed; the histories
// are left alone.
void TemporalPass::Release() {
    pipes = {};
    draws_ = {};
}

// With no previous matrix the current one stands in, which gives no camera motion rather than a
// false one.
glm::mat4 TemporalPass::PreviousViewProj(const glm::mat4& current) const {
    return view.histories.previous_view_proj ? view.previousViewProj : current;
}

// Call it after the frame has read PreviousViewProj, or that would return this frame's own matrix.
void TemporalPass::KeepViewProj(const glm::mat4& viewProj) {
    view.previousViewProj = viewProj;
    view.histories.previous_view_proj = true;
}

bool TemporalPass::FollowCamera(const Camera& camera) {
    // Compared before the last camera is overwritten below; the other way round no cut could be
    // seen.
    const bool cut = CutHistories(camera, view.lastCameraPosition, view.lastCameraForward, view.histories);
    view.lastCameraPosition = camera.position;
    view.lastCameraForward = camera.Forward();
    return cut;
}

// Translating after the projection shifts clip space by an amount times w, so the offset is the
// same at every depth. Clip space is 2 wide: 0.25 pixels at a width of 1000 is 0.0005 there and
// 0.00025 in UV.
Jitter TemporalPass::NextJitter(const glm::mat4& projection, uint32_t width, uint32_t height, bool upscaler,
                                uint32_t outputWidth) {
    ++view.jitterCounter;
    Jitter out;
    const float w = float(width), h = float(height);
    if (upscaler) {
        const uint32_t phases = FsrJitterPhaseCount(width, outputWidth);
        glm::vec2 j;
        FsrJitterOffset(int32_t(view.jitterCounter), phases, j.x, j.y);
        out.projection = glm::translate(glm::mat4(1.0f), glm::vec3(2.0f * j.x / w, -2.0f * j.y / h, 0.0f)) * projection;
        out.pixels = j;
    } else {
        const glm::vec2 j = TaaJitter(view.jitterCounter);
        out.projection = glm::translate(glm::mat4(1.0f), glm::vec3(2.0f * j.x / w, 2.0f * j.y / h, 0.0f)) * projection;
        // The y signs differ between the branches, but in both the projection moves by -2 *
        // pixels.y / h, so `pixels` and `uv` mean the same whichever sequence ran.
        out.pixels = {j.x, -j.y};
    }
    out.uv = out.pixels / glm::vec2(w, h);
    return out;
}

// Its own inverse: a second call puts both eyes back. Only the TAA and previous-matrix flags are
// exchanged; any other history flag stays with the view.
void TemporalPass::SwapEyes() {
    bool taa = view.histories.taa, previous = view.histories.previous_view_proj;
    std::swap(taa, otherEye.taaValid);
    std::swap(previous, otherEye.previousValid);
    view.histories.taa = taa;
    view.histories.previous_view_proj = previous;
    std::swap(view.previousViewProj, otherEye.previousViewProj);
    std::swap(view.lastCameraPosition, otherEye.lastCameraPosition);
    std::swap(view.lastCameraForward, otherEye.lastCameraForward);
    std::swap(view.jitterCounter, otherEye.jitterCounter);
    std::swap(view.taaHistory, otherEye.taaHistory);
}

// Points into the other eye's half, so use it before KeepOtherEyeViewProj or SwapEyes overwrites
// the matrix.
const glm::mat4* TemporalPass::OtherEyePreviousViewProj() const {
    return otherEye.previousValid ? &otherEye.previousViewProj : nullptr;
}

void TemporalPass::KeepOtherEyeViewProj(const glm::mat4& viewProj) {
    otherEye.previousViewProj = viewProj;
    otherEye.previousValid = true;
}

// Resolve works on the loaded view, so the right eye is swapped in around it. The second swap also
// runs when Resolve returns null, and carries the new index and flag back to the right eye's half.
const Image* TemporalPass::ResolveOtherEye(VkCommandBuffer cmd, Image history[2], const TaaInputs& inputs) {
    SwapEyes();
    const Image* resolved = Resolve(cmd, history, inputs);
    SwapEyes();
    return resolved;
}

// The pair takes turns, since an image can't be sampled while it is drawn to: at index 0 it reads
// history[0], writes history[1] and the index becomes 1.
const Image* TemporalPass::Resolve(VkCommandBuffer cmd, Image history[2], const TaaInputs& in) {
    Image& last = history[view.taaHistory];
    Image& resolved = history[view.taaHistory ^ 1u];
    const VkPipeline taa = last.image && resolved.image && in.normalMotion->image ? ReadPipeline(pipes.taa) : VK_NULL_HANDLE;
    if (!taa) {
        view.histories.taa = false;
        return nullptr;
    }
    const Image& scene = *in.scene;
    const VkDescriptorSet set = draws_.postSet({{scene.view, kRead},
                                                {last.view, kRead},
                                                {in.normalMotion->view, kRead},
                                                {in.depth->view, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL}},
                                               false);
    if (!set) {
        view.histories.taa = false;
        return nullptr;
    }
    // Judged by size alone: a 1280 x 720 scene into a 1920 x 1080 history upscales.
    const bool upscale = scene.width != resolved.width || scene.height != resolved.height;
    TaaPush push{};
    push.texel = {1.0f / float(resolved.width), 1.0f / float(resolved.height)};
    push.curTexel = {1.0f / float(scene.width), 1.0f / float(scene.height)};
    push.jitter = upscale ? in.jitter : glm::vec2(0.0f);
    // Set on the first resolve and after a cut or failure, when the last image holds nothing to
    // blend with.
    push.reset = view.histories.taa ? 0 : 1;
    push.upscale = upscale ? 1 : 0;
    push.blend = 0.1f;
    Draws(cmd, resolved.image);
    draws_.fullscreen(cmd, taa, resolved.view, {resolved.width, resolved.height}, set, &push, sizeof push);
    Drawn(cmd, resolved.image);
    // Flipped only once the draw is recorded, so a failed resolve leaves the index as it was.
    view.taaHistory ^= 1u;
    view.histories.taa = true;
    return &resolved;
}

// Every check comes before Draws, so leaving early records nothing and the image keeps its read
// layout.
void TemporalPass::CopyMotionVectors(VkCommandBuffer cmd, const Image& normalMotion, const Image& motionVectors) {
    if (!motionVectors.image || !normalMotion.image) return;
    const VkPipeline motion = ReadPipeline(pipes.motion);
    if (!motion) return;
    const VkDescriptorSet set = draws_.postSet({{normalMotion.view, kRead}}, true);
    if (!set) return;
    Draws(cmd, motionVectors.image);
    draws_.fullscreen(cmd, motion, motionVectors.view, {motionVectors.width, motionVectors.height}, set, nullptr,
                      0);
    Drawn(cmd, motionVectors.image);
}

} // namespace kx::vk
