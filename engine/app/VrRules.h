#pragma once
// The VR frame's rules that need no session: the panel's hit test, the late-frame rule and the
// desktop mirror's crop.
#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include <cstdint>

namespace kx {

// Where a ray meets the panel (centre, rotation, width in metres, pixel size), in panel pixels
// from the top-left corner; false when it misses (parallel, behind, outside, or a direction
// that isn't finite). The edges count.
bool PanelRayHit(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& centre,
                 const glm::quat& rotation, float width, glm::ivec2 pixels, glm::vec2& hit);

// A headset frame is late when it took more than 1.2 display periods.
bool VrFrameLate(double frameSeconds, double period);
// The report's advice is given when more than a tenth of the frames were late.
bool VrTimingAdvice(int32_t late, int32_t frames);

// The part of an eye image shown on a window: centred and cropped to the window's aspect ratio
// (the wider side cut equally at both ends). x, y, width, height in eye pixels.
struct CropRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
CropRect MirrorCrop(int32_t eyeWidth, int32_t eyeHeight, int32_t windowWidth, int32_t windowHeight);

} // namespace kx
