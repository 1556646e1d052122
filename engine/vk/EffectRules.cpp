/*
 * Decides from settings and world values whether an effect runs, and packs its push block. The
 * functions are pure, so they can be called in any order. The packing functions don't repeat all
 * the checks of the matching Runs function, which should be asked first.
 */
#include "vk/EffectRules.h"

#include <algorithm>
#include <cmath>

namespace kx::vk {

bool MotionBlurRuns(bool setting, bool taa, float shutter) {
    return setting && taa && std::isfinite(shutter) && shutter > 0.0f;
}

MotionBlurPush MotionBlurPushFor(uint32_t outputWidth, uint32_t outputHeight, float shutter, uint64_t frame) {
    // A zero-sized output counts as one pixel, which avoids dividing by zero.
    const float w = float(std::max(outputWidth, 1u)), h = float(std::max(outputHeight, 1u));
    return MotionBlurPush{{1.0f / w, 1.0f / h}, shutter, h * 0.04f, int32_t(frame % 1024)};
}

bool DepthOfFieldRuns(bool setting, bool worldDof, bool orthographic, float focusDistance, float fstop) {
    return setting && worldDof && !orthographic && std::isfinite(focusDistance) && focusDistance >= 0.0f &&
           std::isfinite(fstop) && fstop >= 0.0f;
}

FocusPush FocusPushFor(float nearPlane, float farPlane, float fixedDistance, float dt, bool history) {
    // std::clamp would pass NaN through, hence the separate test. A 0.25 s hitch counts as 0.1 s.
    const float step = std::isfinite(dt) ? std::clamp(dt, 0.0f, 0.1f) : 0.0f;
    return FocusPush{nearPlane, farPlane, std::max(fixedDistance, 0.0f), step, history ? 0 : 1};
}

DofPush DofPushFor(float nearPlane, float farPlane, float verticalFovDegrees, float fstop, uint32_t outputWidth,
                   uint32_t outputHeight) {
    const float w = float(std::max(outputWidth, 1u)), h = float(std::max(outputHeight, 1u));
    // The angle must lie between 0 and 180 degrees. At 60 degrees, f/2.8 and 1,080 lines, focal is
    // about 0.0208, lens about 6.94 and maxCoc 21.6.
    const float focal = 0.012f / std::tan(verticalFovDegrees * 3.14159265358979f / 180.0f * 0.5f);
    const float aperture = focal / std::max(0.1f, fstop);
    return DofPush{nearPlane, farPlane, focal * aperture / 0.024f * h, focal, h * 0.02f, 0.0f, {1.0f / w, 1.0f / h}};
}

bool VolumetricFogRuns(bool setting, bool worldVolumetric, float density) {
    return setting && worldVolumetric && std::isfinite(density) && density > 0.0f;
}

VolumetricPush VolumetricPushFor(const float skySh0[3], float iblStrength, float density, float baseHeight,
                                 float falloff, float anisotropy, float maxDistance, float lampStrength,
                                 uint64_t frame, int eye) {
    // Zeroes the block, including extra[3], which isn't set below.
    VolumetricPush p{};
    for (int i = 0; i < 3; ++i) p.ambient[i] = skySh0[i] * 0.282095f * iblStrength;
    p.ambient[3] = density;
    p.shape[0] = baseHeight;
    p.shape[1] = falloff;
    p.shape[2] = std::clamp(anisotropy, -0.95f, 0.95f);
    p.shape[3] = maxDistance;
    p.extra[0] = lampStrength;
    p.extra[1] = float(frame % 1024);
    p.extra[2] = eye == 1 ? 1.0f : 0.0f;
    return p;
}

} // namespace kx::vk
