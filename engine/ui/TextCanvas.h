#pragma once
// A surface that measures and draws text, filled rectangles and triangles in interface units
// (pixels from the display's top-left corner). Systems below the interface (the speech text of
// faces) draw through it without knowing the interface library; the interface's own
// ForegroundCanvas draws into the frame's foreground list with the current font.
#include <cstdint>
#include <string_view>

#include <glm/vec2.hpp>

namespace kx {

// A colour packed as the interface library packs it: red in the lowest byte, alpha in the top.
constexpr std::uint32_t PackColor(int r, int g, int b, int a) {
    return std::uint32_t(a & 0xFF) << 24 | std::uint32_t(b & 0xFF) << 16 | std::uint32_t(g & 0xFF) << 8 |
           std::uint32_t(r & 0xFF);
}

// A colour channel of 0 to 1 as a byte, rounded, held to 0..255.
constexpr int ColorByte(float v) {
    const float c = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    return int(c * 255.0f + 0.5f);
}

class TextCanvas {
public:
    virtual ~TextCanvas() = default;
    // The current font's size in pixels.
    virtual float FontSize() const = 0;
    // The size of a text at a font size, wrapped at `wrapWidth` (0 or less: not wrapped).
    virtual glm::vec2 MeasureText(std::string_view text, float size, float wrapWidth) const = 0;
    virtual void FillRect(glm::vec2 min, glm::vec2 max, std::uint32_t color, float rounding) = 0;
    virtual void FillTriangle(glm::vec2 a, glm::vec2 b, glm::vec2 c, std::uint32_t color) = 0;
    virtual void DrawText(glm::vec2 at, float size, std::uint32_t color, std::string_view text, float wrapWidth) = 0;
};

// The interface frame's foreground list and current font; only inside an interface frame.
class ForegroundCanvas final : public TextCanvas {
public:
    float FontSize() const override;
    glm::vec2 MeasureText(std::string_view text, float size, float wrapWidth) const override;
    void FillRect(glm::vec2 min, glm::vec2 max, std::uint32_t color, float rounding) override;
    void FillTriangle(glm::vec2 a, glm::vec2 b, glm::vec2 c, std::uint32_t color) override;
    void DrawText(glm::vec2 at, float size, std::uint32_t color, std::string_view text, float wrapWidth) override;
};

} // namespace kx
