#pragma once
// The screen-space effects' per-frame rules that need no GPU: when motion blur and depth of field
// run, and the push blocks their passes take.
#include <cstdint>

namespace kx::vk {

// vk_motion_blur.frag's push block.
struct MotionBlurPush {
    float texel[2];        // 1 / output size
    float shutter;
    float maxPixels;       // output height x 0.04
    int32_t frame;         // frame number mod 1024
};
static_assert(sizeof(MotionBlurPush) == 20, "vk_motion_blur.frag takes 20 bytes");

// Motion blur runs with the setting and TAA on and a shutter above 0; a shutter that isn't a
// finite number turns it off rather than smearing NaN over the picture.
bool MotionBlurRuns(bool setting, bool taa, float shutter);
MotionBlurPush MotionBlurPushFor(uint32_t outputWidth, uint32_t outputHeight, float shutter, uint64_t frame);

// focus.frag's push block (its uniforms in declaration order).
struct FocusPush {
    float nearPlane, farPlane;
    float fixedDistance;   // metres; 0 = auto-focus
    float dt;              // seconds, held to 0..0.1
    int32_t reset;         // 1: no focus history, the target is taken at once
};
static_assert(sizeof(FocusPush) == 20, "focus.frag takes 20 bytes");

// dof.frag's push block (its uniforms in declaration order).
struct DofPush {
    float nearPlane, farPlane;
    float lens;            // f x (f / max(0.1, f-number)) / 0.024 x output height
    float focal;           // f = 0.012 / tan(vertical field of view / 2): a 24 mm high sensor
    float maxCoc;          // output height x 0.02
    float pad;
    float texel[2];        // 1 / output size
};
static_assert(sizeof(DofPush) == 32, "dof.frag takes 32 bytes");

// Depth of field runs with the setting and the world's switch on, for a perspective camera, while
// the world's focus distance and f-stop are finite and not below 0 (else the circle of confusion
// divides into NaN).
bool DepthOfFieldRuns(bool setting, bool worldDof, bool orthographic, float focusDistance, float fstop);
FocusPush FocusPushFor(float nearPlane, float farPlane, float fixedDistance, float dt, bool history);
DofPush DofPushFor(float nearPlane, float farPlane, float verticalFovDegrees, float fstop, uint32_t outputWidth,
                   uint32_t outputHeight);

// Volumetric fog runs with the setting and the world's switch on and a finite density above 0.
bool VolumetricFogRuns(bool setting, bool worldVolumetric, float density);

// vk_volumetric.frag's push block.
struct VolumetricPush {
    float ambient[4];   // rgb the sky's first SH coefficient x 0.282095 x IBL strength; w density
    float shape[4];     // base height, falloff height, anisotropy (-0.95..0.95), maximum distance
    float extra[4];     // lamp strength on the fog, frame number mod 1024, the eye (1: a two-view frame's right), 0
};
static_assert(sizeof(VolumetricPush) == 48, "vk_volumetric.frag takes 48 bytes");

// The fog as the level shapes it. skySh0: the sky's first spherical-harmonic coefficient (rgb);
// `eye`: the eye marched (1 the right eye of a two-view frame, whose camera it marches from).
VolumetricPush VolumetricPushFor(const float skySh0[3], float iblStrength, float density, float baseHeight,
                                 float falloff, float anisotropy, float maxDistance, float lampStrength,
                                 uint64_t frame, int eye = 0);

} // namespace kx::vk
