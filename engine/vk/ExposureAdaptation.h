#pragma once
// The automatic exposure the post chain carries from frame to frame: a pair of 1 x 1 images (the
// adaptation this frame reads, and the one its adapt pass writes), how many frames have adapted
// since it last started over (the first ones jump to the scene's level), and the value last read
// back, which the interface and Exposure() answer with. An extra view keeps a snapshot and puts
// it back, so its own picture doesn't move the main view's exposure.
#include <cstdint>

#include "vk/Context.h"

namespace kx::vk {

struct ExposureSnapshot {
    int32_t current = 0, adaptedFrames = 0;
    float value = 1.0f;
};

class ExposureAdaptation {
public:
    // Frames that jump to the scene's level before the adaptation eases towards it.
    static constexpr int32_t kJumpFrames = 8;

    // The pair, made once (resting readable).
    void Ensure(Context& device);
    void Release(Context& device);
    bool Ready() const { return pair[0].image != VK_NULL_HANDLE; }

    // The adaptation this frame reads, and the image its adapt pass writes.
    const Image& Adapted() const { return pair[current]; }
    const Image& Next() const { return pair[1 - current]; }
    // The adapt pass wrote Next: it is the one read from now on.
    void Advance();
    // Whether this frame's adaptation jumps to the scene's level.
    bool Jumps() const { return adaptedFrames < kJumpFrames; }
    // Auto exposure off: the value is 1 and the adaptation starts over when it comes back.
    void TurnOff();
    // A new level: the adaptation starts over.
    void StartOver() { adaptedFrames = 0; }
    // A value read back from an adapt pass (ignored when it isn't finite).
    void TakeReadBack(float read);
    float Value() const { return value; }

    ExposureSnapshot Save() const { return {current, adaptedFrames, value}; }
    void Restore(const ExposureSnapshot& saved);

private:
    Image pair[2];
    int32_t current = 0;
    int32_t adaptedFrames = 0;
    float value = 1.0f;
};

} // namespace kx::vk
