// The scene pipelines rebuilt for both eyes in one pass, or with the tonemapper's grading in the
// scene shaders: made the first frame that may use them, swapped in place of the catalogue's
// members around the scene passes of the frames that need them.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "base/Log.h"
#include "vk/SceneSets.h"

namespace kx::vk {

namespace {

// The catalogue member each slot stands in for, in slot order.
std::array<PendingPipeline*, kSceneSetSlots> CatalogueSlots(Pipelines& p) {
    // Slots pair with members by index alone, so this order must match the one the builder fills a
    // set in. A slot count above the entries here would leave null pointers at the end, which Swap
    // dereferences.
    return {&p.opaque,          &p.opaqueSolid,       &p.blendedExtras,     &p.spriteBatch,
            &p.blendedSpriteBatch, &p.blendedExtrasDepth, &p.sky,            &p.prepass,
            &p.particles,       &p.additiveParticles, &p.ribbons,           &p.additiveRibbons,
            &p.msaaPrepass,     &p.msaaPrepassCutout, &p.equal,             &p.opaqueExtras,
            &p.opaqueSolidExtras, &p.equalExtras,     &p.opaqueRequest,     &p.opaqueSolidRequest,
            &p.equalRequest};
}

} // namespace

void SceneSets::Init(VkDevice device, SceneSetBuilder build) {
    device_ = device;
    build_ = std::move(build);
}

// Every handle is nulled as it goes, so a set can be destroyed twice or after a build that filled
// only some slots.
void SceneSets::Destroy(SceneSet& set) {
    for (VkPipeline& p : set.slots) {
        if (p && device_) vkDestroyPipeline(device_, p, nullptr);
        p = VK_NULL_HANDLE;
    }
}

void SceneSets::Release() {
    Destroy(multiview_);
    multiviewBuilt_ = false;
    for (GradedSet(&mode)[kGradedFormats] : graded_) {
        for (GradedSet& g : mode) {
            Destroy(g.set);
            // Format 0 marks the place as free, so the next Graded call for its old format builds
            // anew.
            g = {};
        }
    }
    gradedFailed_[0].clear();
    gradedFailed_[1].clear();
}

// Between the two calls the set holds the catalogue's own pipelines, so it must be swapped back,
// with the same set, before anything destroys it. A slot left null makes its catalogue member null
// for that time.
void SceneSets::Swap(Pipelines& catalogue, SceneSet& set, int32_t variant, uint32_t gradedFormat) {
    const std::array<PendingPipeline*, kSceneSetSlots> members = CatalogueSlots(catalogue);
    for (int i = 0; i < kSceneSetSlots; ++i) {
        const VkPipeline member = *members[size_t(i)];   // made by now, if it was still being made
        *members[size_t(i)] = set.slots[i];
        set.slots[i] = member;
    }
    // A current variant means this call is the swap back: both values clear, whatever was passed.
    if (variant_ != 0) {
        variant_ = 0;
        gradedFormat_ = 0;
    } else {
        variant_ = variant;
        gradedFormat_ = gradedFormat;
    }
}

SceneSet* SceneSets::Multiview() {
    if (multiviewFailed_ || !build_) return nullptr;
    if (multiviewBuilt_) return &multiview_;
    const auto start = std::chrono::steady_clock::now();
    if (!build_(multiview_, true, 0)) {
        // A failed build may have made some of the pipelines already.
        Destroy(multiview_);
        Log(LogLevel::Warn, "Vulkan: the multiview pipelines failed: each eye is drawn in a pass of its own");
        multiviewFailed_ = true;
        return nullptr;
    }
    const float ms = float(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start).count()) / 1e6f;
    Log(LogLevel::Info, "Vulkan: multiview on (both eyes in one scene pass; its pipelines took %.0f ms)", double(ms));
    multiviewBuilt_ = true;
    return &multiview_;
}

SceneSets::GradedSet& SceneSets::FreePlace(GradedSet* sets) {
    // A free place, else the set used longest ago, which earlier frames may still be drawing with.
    GradedSet* place = &sets[0];
    for (int i = 0; i < kGradedFormats; ++i) {
        if (sets[i].format == 0) {
            place = &sets[i];
            break;
        }
        // With sets[0] last used at 7 and sets[1] at 4, sets[1] is given up. A free place ends the
        // search before ages matter.
        if (sets[i].lastUsed < place->lastUsed) place = &sets[i];
    }
    if (place->format != 0) {
        // Vulkan forbids destroying a pipeline that submitted work still uses. The wait stalls the
        // whole device, but only when both places of the mode are taken.
        if (device_) vkDeviceWaitIdle(device_);
        Destroy(place->set);
        // Cleared before the rebuild: if that fails, the place counts as free instead of matching
        // its old format with empty slots.
        place->format = 0;
    }
    return *place;
}

// The pointer stays good for the format asked only until a later call reuses its place.
SceneSet* SceneSets::Graded(bool bothEyes, uint32_t format) {
    // 0 would otherwise match a free place and return an unbuilt set.
    if (format == 0 || !build_) return nullptr;
    GradedSet* sets = graded_[bothEyes ? 1 : 0];
    for (int i = 0; i < kGradedFormats; ++i) {
        if (sets[i].format == format) {
            sets[i].lastUsed = ++gradedUses_;
            return &sets[i].set;
        }
    }
    std::vector<uint32_t>& failed = gradedFailed_[bothEyes ? 1 : 0];
    // Checked before FreePlace, so a format known to fail doesn't cost a working set its place on
    // each call.
    for (uint32_t f : failed)
        if (f == format) return nullptr;
    GradedSet& place = FreePlace(sets);
    const auto start = std::chrono::steady_clock::now();
    if (!build_(place.set, bothEyes, format)) {
        Destroy(place.set);
        failed.push_back(format);
        Log(LogLevel::Warn, "Vulkan: the graded scene pipelines failed: graded by the tonemapper as before");
        return nullptr;
    }
    const float ms = float(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start).count()) / 1e6f;
    place.format = format;
    place.lastUsed = ++gradedUses_;
    Log(LogLevel::Info, "Vulkan: graded in the scene pass (%s; its pipelines took %.0f ms)", bothEyes ? "both eyes" : "an eye",
        double(ms));
    return &place.set;
}

} // namespace kx::vk
