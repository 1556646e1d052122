#pragma once
// The scene pipelines rebuilt for both eyes in one pass (multiview) or with the tonemapper's
// grading in the scene shaders: made the first frame that may use them, kept per eye mode and
// graded format, and swapped in place of the catalogue's members around the scene passes of the
// frames that need them. The renderer lends the builder (its pipeline makers).
#include <cstdint>
#include <functional>
#include <vector>

#include "vk/Catalogue.h"

namespace kx::vk {

// Makes a set's pipelines, both eyes in one pass when `multiview`, graded into `gradedFormat`
// unless it is 0; false when one a scene pass can't go without failed.
using SceneSetBuilder = std::function<bool(SceneSet& set, bool multiview, uint32_t gradedFormat)>;

class SceneSets {
public:
    static constexpr int kGradedFormats = 2;

    void Init(VkDevice device, SceneSetBuilder build);
    // Destroys every set and forgets the graded failures (the multiview failure stays).
    void Release();

    // The multiview set, built on the first call; null once it failed (logged once, not retried).
    SceneSet* Multiview();
    bool MultiviewFailed() const { return multiviewFailed_; }
    // The graded set of that eye mode (both eyes in one pass or an eye) and format, built when
    // missing in a free place or the one used longest ago; null when it failed (the tonemapper
    // grades). An eye and a render target's format alternate without rebuilds.
    SceneSet* Graded(bool bothEyes, uint32_t format);

    // Exchanges a set's slots with the catalogue members they stand in for: once to swap it in
    // (the variant, 1 multiview, 2 graded, 3 both, and the graded format become current), once
    // more with variant 0 to swap it back.
    void Swap(Pipelines& catalogue, SceneSet& set, int32_t variant, uint32_t gradedFormat);
    int32_t Variant() const { return variant_; }
    uint32_t GradedFormat() const { return gradedFormat_; }

private:
    struct GradedSet {
        SceneSet set;
        uint32_t format = 0;       // 0: not built
        uint64_t lastUsed = 0;
    };
    // The place a new graded set of the mode goes, its old set destroyed.
    GradedSet& FreePlace(GradedSet* sets);
    void Destroy(SceneSet& set);

    VkDevice device_ = VK_NULL_HANDLE;
    SceneSetBuilder build_;
    SceneSet multiview_;
    bool multiviewBuilt_ = false, multiviewFailed_ = false;
    GradedSet graded_[2][kGradedFormats];     // [0] an eye, [1] both eyes in one pass
    std::vector<uint32_t> gradedFailed_[2];
    uint64_t gradedUses_ = 0;
    int32_t variant_ = 0;
    uint32_t gradedFormat_ = 0;
};

} // namespace kx::vk
