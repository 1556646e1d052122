/*
 * Forwards canvas calls to the interface library's current font and foreground draw list, and
 * passes text as a begin and an end pointer, so a string_view needs no terminating zero.
 */
#include "ui/TextCanvas.h"

#include <imgui.h>

#include <cfloat>

namespace kx {

float ForegroundCanvas::FontSize() const { return ImGui::GetFontSize(); }

glm::vec2 ForegroundCanvas::MeasureText(std::string_view text, float size, float wrapWidth) const {
    // FLT_MAX lifts the width limit, so wrapWidth alone breaks lines. A negative wrapWidth becomes
    // 0, the library's value for no wrapping; DrawText does the same, so a text is drawn with the
    // breaks it was measured with.
    const ImVec2 s = ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, wrapWidth > 0.0f ? wrapWidth : 0.0f, text.data(),
                                                     text.data() + text.size());
    return {s.x, s.y};
}

void ForegroundCanvas::FillRect(glm::vec2 min, glm::vec2 max, std::uint32_t color, float rounding) {
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(min.x, min.y), ImVec2(max.x, max.y), color, rounding);
}

void ForegroundCanvas::FillTriangle(glm::vec2 a, glm::vec2 b, glm::vec2 c, std::uint32_t color) {
    ImGui::GetForegroundDrawList()->AddTriangleFilled(ImVec2(a.x, a.y), ImVec2(b.x, b.y), ImVec2(c.x, c.y), color);
}

void ForegroundCanvas::DrawText(glm::vec2 at, float size, std::uint32_t color, std::string_view text, float wrapWidth) {
    ImGui::GetForegroundDrawList()->AddText(ImGui::GetFont(), size, ImVec2(at.x, at.y), color, text.data(),
                                            text.data() + text.size(), wrapWidth > 0.0f ? wrapWidth : 0.0f);
}

} // namespace kx
