/*
 * Keeps a short queue of timed texts and paints it as a stack in the foreground list. Show adds or
 * refreshes, Update ages and drops, and Draw leaves the queue as it is, so captions run out even
 * while drawing is off. The arrow functions share one convention, angle 0 up and positive
 * clockwise on a screen whose y grows downward. SpeakerColor uses none of this state.
 */
#include "ui/Captions.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <glm/geometric.hpp>

#include "scene/Camera.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Bidi.h"

namespace kx {

namespace {

constexpr float kMinSeconds = 0.5f;
// Shorter than kMinSeconds, so a new or refreshed caption starts fully opaque.
constexpr float kFadeSeconds = 0.4f;

// The count must stay eight, because SpeakerColor masks the hash with 7.
constexpr Rgba kSpeakerColors[8] = {
    {1.0f, 0.82f, 0.4f, 1.0f},  {0.55f, 0.85f, 1.0f, 1.0f}, {0.7f, 1.0f, 0.6f, 1.0f},  {1.0f, 0.62f, 0.62f, 1.0f},
    {0.85f, 0.7f, 1.0f, 1.0f},  {0.55f, 1.0f, 0.9f, 1.0f},  {1.0f, 0.7f, 0.95f, 1.0f}, {0.95f, 0.95f, 0.65f, 1.0f},
};

// The text cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view CutText(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out. If a two-byte character sits at 511 and 512, byte 512
    // is a continuation, so the cut moves back to 511 and drops the character whole.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

ImU32 Packed(const Rgba& c, float alpha_scale) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(c[0], c[1], c[2], c[3] * alpha_scale));
}

} // namespace

void Captions::Show(std::string_view text, const std::optional<glm::vec3>& position, float seconds,
                    const std::optional<Rgba>& color) {
    // Cut before the comparison, so that a long text matches its own stored, shortened copy.
    text = CutText(text, kMaxTextBytes);
    // A NaN would pass through std::max, and as NaN <= 0 is false the caption would never expire.
    const float duration = std::max(std::isnan(seconds) ? 0.0f : seconds, kMinSeconds);
    for (Caption& c : items) {
        if (c.text != text) continue;
        c.time_left = duration;
        if (position) {
            c.position = *position;
            c.positional = true;
        }
        return;
    }
    Caption c;
    c.text.assign(text);
    if (position) {
        c.position = *position;
        c.positional = true;
    }
    c.time_left = duration;
    c.color = color.value_or(kDefaultColor);
    // At five the front one goes. A refresh does not move a caption back, so a refreshed one can
    // still be the first to leave.
    items.push_back(std::move(c));
    while (items.size() > kMaxCaptions) items.pop_front();
}

void Captions::Update(float dt) {
    for (Caption& c : items) c.time_left -= dt;
    RemoveExpired();
}

size_t Captions::RemoveExpired() {
    const size_t before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(), [](const Caption& c) { return c.time_left <= 0.0f; }),
                items.end());
    return before - items.size();
}

float Captions::DirectionAngle(const Camera& camera, const glm::vec3& point) {
    const glm::vec3 d = point - camera.position;
    const glm::vec3 f = camera.Forward();
    // The tiny offsets keep a camera that looks straight up or down from a zero-length forward.
    const glm::vec3 flat = glm::normalize(glm::vec3(f.x + 0.000001f, 0.000001f, f.z + 0.000001f));
    // Only the ratio and the signs of the two dot products matter, so `d` needs no normalizing;
    // equal positive ones give pi/4.
    return std::atan2(glm::dot(d, camera.Right()), glm::dot(d, flat));
}

std::array<glm::vec2, 3> Captions::ArrowCorners(glm::vec2 centre, float size, float angle) {
    const glm::vec2 u(std::sin(angle), -std::cos(angle));
    const glm::vec2 side(std::cos(angle), std::sin(angle));
    // With centre (0, 0), size 10 and angle 0 the tip is (0, -10) and the back corners are (6, 6)
    // and (-6, 6).
    const glm::vec2 back = centre - 0.6f * size * u;
    return {centre + size * u, back + 0.6f * size * side, back - 0.6f * size * side};
}

void Captions::DrawArrow(glm::vec2 centre, float size, const Rgba& color, float angle) {
    const auto p = ArrowCorners(centre, size, angle);
    ImGui::GetForegroundDrawList()->AddTriangleFilled(ImVec2(p[0].x, p[0].y), ImVec2(p[1].x, p[1].y),
                                                      ImVec2(p[2].x, p[2].y), Packed(color, 1.0f));
}

void Captions::Draw(const AccessibilitySettings& settings, const Camera& camera, float width, float height,
                    float font_size) {
    // Written as a negation so that a NaN width is turned away too.
    if (!settings.captions || items.empty() || !(width > 0.0f)) return;
    ImDrawList* list = ImGui::GetForegroundDrawList();
    ImFont* font = ImGui::GetFont();
    const float s = font_size * 1.05f * settings.subtitle_size * settings.text_scale;
    // High contrast can only raise the background's opacity.
    const float box = std::max(settings.subtitle_background, settings.high_contrast ? 0.9f : 0.0f);
    const float reach = 0.09f * std::min(width, height);
    // The bottom edge of the next text; it moves up as captions are stacked.
    float y = 0.7f * height;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const Caption& c = *it;
        const float a = std::clamp(c.time_left / kFadeSeconds, 0.0f, 1.0f);
        // Only a text with right-to-left letters needs reordering (texts here are at most 512 bytes).
        std::string_view shown = c.text;
        if (HasRightToLeft(shown)) {
            // `shown` then points into display_, which the next caption may overwrite, so it must
            // not outlive this pass.
            BidiReorderInto(display_, shown, -1);
            shown = display_;
        }
        const ImVec2 size = font->CalcTextSizeA(s, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
        const float w = size.x, h = size.y;
        const bool arrows = c.positional && settings.direction_indicators;
        const float angle = arrows ? DirectionAngle(camera, c.position) : 0.0f;
        const float m = arrows ? 1.1f * s : 0.0f;
        // Arrow margin and text are centred together: width 1000, w 200 and m 40 give x0 = 420,
        // and the block spans 380 to 620.
        const float x0 = width / 2.0f - (m + w) / 2.0f + m;
        const float y0 = y - h;
        const int opacity = static_cast<int>(box * a * 255.0f);
        list->AddRectFilled(ImVec2(x0 - 10.0f - m, y0 - 5.0f), ImVec2(x0 + w + 10.0f, y0 + h + 5.0f),
                            IM_COL32(0, 0, 0, std::clamp(opacity, 0, 255)), 5.0f);
        list->AddText(font, s, ImVec2(x0, y0), Packed(c.color, a), shown.data(), shown.data() + shown.size());
        if (arrows) {
            const Rgba faded{c.color[0], c.color[1], c.color[2], a};
            DrawArrow({x0 - 0.55f * m, y0 + h / 2.0f}, 0.4f * s, faded, angle);
            // The same sine and cosine as in ArrowCorners, so the arrow sits on its circle in the
            // direction it points.
            DrawArrow({width / 2.0f + std::sin(angle) * reach, height / 2.0f - std::cos(angle) * reach}, 0.55f * s,
                      faded, angle);
        }
        y = y0 - 14.0f;
    }
}

Rgba Captions::SpeakerColor(std::string_view name) {
    uint32_t h = 2166136261u;
    for (const char ch : name) {
        // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of the
        // hash.
        h ^= static_cast<unsigned char>(ch);
        h *= 16777619u;
    }
    return kSpeakerColors[h & 7u];
}

} // namespace kx
