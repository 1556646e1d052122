#pragma once
// Sound captions: short texts that describe sounds ("[Thunder]"), some with the world position
// of their sound, then drawn with an arrow beside the caption and one around the screen's centre
// pointing toward it. At most four show at once; the same text shown again refreshes its
// caption. They are queued whatever the settings say and drawn only while "captions" is on.
// Also the speakers' colours of subtitles. Main thread only.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace kx {

class AccessibilitySettings;
struct Camera;

using Rgba = std::array<float, 4>;

struct Caption {
    std::string text;          // its identity: the same text refreshes it
    glm::vec3 position{0.0f};  // the sound's point, engine axes
    bool positional = false;
    float time_left = 0.0f;    // seconds
    Rgba color{1.0f, 0.86f, 0.55f, 1.0f};
};

class Captions {
public:
    static constexpr size_t kMaxCaptions = 4;
    // A caption's text is cut to this many bytes (at a character's start) before it is kept.
    static constexpr size_t kMaxTextBytes = 512;
    static constexpr Rgba kDefaultColor{1.0f, 0.86f, 0.55f, 1.0f};

    // Shows a caption for at least 0.5 s, or refreshes the one with the same text (its time,
    // and its position when one is given; its colour and place stay).
    void Show(std::string_view text, const std::optional<glm::vec3>& position, float seconds,
              const std::optional<Rgba>& color = std::nullopt);
    // Counts every caption down by the frame time and drops the ones whose time ran out.
    void Update(float dt);
    // Drops the captions whose time is 0 or less; how many went.
    size_t RemoveExpired();
    // Draws the captions into the interface's foreground list (inside an interface frame), newest
    // lowest, each fading over its last 0.4 s; nothing while "captions" is off.
    void Draw(const AccessibilitySettings& settings, const Camera& camera, float width, float height,
              float font_size);
    // One direction triangle: angle 0 points up (straight ahead), positive turns right.
    static void DrawArrow(glm::vec2 centre, float size, const Rgba& color, float angle);
    // The corners of that triangle: tip, first and second back corner.
    static std::array<glm::vec2, 3> ArrowCorners(glm::vec2 centre, float size, float angle);
    // The angle (radians) from the camera's flattened forward direction to a point, positive to
    // the right; 0 straight ahead.
    static float DirectionAngle(const Camera& camera, const glm::vec3& point);
    // One of eight colours by the name's 32-bit FNV-1a hash.
    static Rgba SpeakerColor(std::string_view name);

    std::deque<Caption> items;  // oldest first

private:
    std::string display_;  // a right-to-left caption's text in display order, reused
};

} // namespace kx
