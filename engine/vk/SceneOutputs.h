#pragma once
// What the scene passes keep for the steps after them.
#include <cstdint>

#include "vk/Context.h"

namespace kx::vk {

struct SceneSet;

// Grading in the scene pass: the graded scene set the last EnsureGradedPipelines made ready, the
// frame's outcome (set after the shadow passes), which the post chain reads, the image the graded
// pass draws into with MSAA and resolves into the output image, and whether a fluid's surface is
// drawn this frame (the choice keeps the answer).
struct InPassGrading {
    SceneSet* set = nullptr;
    bool on = false;
    Image msaa;
    bool fluid_surfaces = false;
};

// The one-shot copy of the normal-and-motion target and the depth that the entries answer from
// (the scene passes and SpaceWarp fill it): the buffer, the size it was taken at and the depth's
// bytes a texel (2 for a 16-bit depth).
struct SceneReadback {
    Buffer buffer;
    uint32_t width = 0, height = 0;
    uint32_t depth_bytes = 4;
};

} // namespace kx::vk
