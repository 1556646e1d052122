/*
 * Turns plain per-frame values into rectangles, lines and text on the interface library's draw
 * lists, measuring each text first so that its box and position can be worked out from the size.
 * DrawHud runs the layers in a fixed order, and within one list whatever is added later covers
 * what came before. The cinematic bars and skip prompt go to the background list, everything else
 * to the foreground list. DrawFade and DrawLoadingScreen are separate entry points, so they cover
 * the HUD only when called after it. The one state kept between calls is a scratch string for
 * reordered text.
 */
#include "ui/Hud.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "input/InputActions.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Bidi.h"
#include "ui/ImGuiCompat.h"
#include "ui/Prompts.h"

namespace kx::ui {

namespace {

// Only the alpha is clamped, so callers may pass a product such as 160 * s directly; r, g and b
// must already lie in 0 to 255. The fraction is dropped: 127.5 becomes 127.
ImU32 Colour(int r, int g, int b, float a255) {
    return IM_COL32(r, g, b, static_cast<int>(std::clamp(a255, 0.0f, 255.0f)));
}

// The end pointer is passed because a string_view need not end in a zero byte. FLT_MAX and a wrap
// width of 0 mean that the text is neither clipped nor wrapped, so the size is that of the whole
// text.
ImVec2 Measure(ImFont* font, float size, std::string_view text) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void Text(ImDrawList* list, ImFont* font, float size, float x, float y, ImU32 colour, std::string_view text) {
    list->AddText(font, size, ImVec2(x, y), colour, text.data(), text.data() + text.size());
}

// Reused for the texts that are reordered for display, so a frame of HUD makes nothing new.
std::string& DisplayScratch() {
    static std::string text;
    return text;
}

// The view returned points into the shared scratch string and holds only until the next call.
// Measure and draw one text before reordering another; the draw list keeps glyph quads, not the
// string, so overwriting it afterwards does no harm.
std::string_view Display(std::string_view text) {
    std::string& out = DisplayScratch();
    BidiReorderInto(out, text);
    return out;
}

void CinematicLayer(const HudFrame& f, ImDrawList* bg, float w, float h, const InputActions& actions) {
    if (!f.cinematic) return;
    if (f.letterbox > 0.0f) {
        // The letterbox fraction applies to each bar, not to both together: at h = 1000 and 0.1
        // the bars cover 0 to 100 and 900 to 1000.
        bg->AddRectFilled(ImVec2(0, 0), ImVec2(w, h * f.letterbox), IM_COL32(0, 0, 0, 255));
        bg->AddRectFilled(ImVec2(0, h - h * f.letterbox), ImVec2(w, h), IM_COL32(0, 0, 0, 255));
    }
    if (!f.skip_prompt) return;
    ImFont* font = ImGui::GetFont();
    const float fs = ImGui::GetFontSize();
    static constexpr std::string_view kSkip = "{@pause}  Skip";
    // Measured first because the prompt is anchored by its bottom right corner, 20 pixels from the
    // right edge and 14 from the bottom.
    const PromptSize size = MeasurePrompt(kSkip, font, fs, actions);
    DrawPrompt(bg, w - size.width - 20.0f, h - size.height - 14.0f, IM_COL32(255, 255, 255, 150), kSkip, font, fs,
               actions);
}

void HudTexts(const HudFrame& f, ImDrawList* fg, float w, bool high_contrast, const InputActions& actions) {
    ImFont* font = ImGui::GetFont();
    const float fs = ImGui::GetFontSize();
    float y = 12.0f;
    const size_t count = std::min(f.hud_texts.size(), kHudEntryLimit);
    for (size_t i = 0; i < count; ++i) {
        // Cut before anything is measured, so that the box and the drawn text come from the same
        // bytes.
        const std::string_view raw = CutText(f.hud_texts[i]);
        float width = 0.0f, height = 0.0f;
        if (HasPromptGlyphs(raw)) {
            const PromptSize size = MeasurePrompt(raw, font, fs, actions);
            width = size.width, height = size.height;
            fg->AddRectFilled(ImVec2(w - width - 24.0f, y - 3.0f), ImVec2(w - 8.0f, y + height + 3.0f),
                              IM_COL32(0, 0, 0, 120), 4.0f);
            DrawPrompt(fg, w - width - 16.0f, y, IM_COL32(255, 255, 255, 255), raw, font, fs, actions);
        } else {
            const std::string_view text = Display(raw);
            const ImVec2 size = Measure(font, fs, text);
            width = size.x, height = size.y;
            // The box ends 8 pixels from the display's right edge and the text 16, so the entries
            // line up on the right whatever their width.
            fg->AddRectFilled(ImVec2(w - width - 24.0f, y - 3.0f), ImVec2(w - 8.0f, y + height + 3.0f),
                              IM_COL32(0, 0, 0, high_contrast ? 235 : 120), 4.0f);
            Text(fg, font, fs, w - width - 16.0f, y, IM_COL32(255, 255, 255, 255), text);
        }
        // The boxes reach 3 pixels above and below their text, so a step of height + 10 leaves 4
        // pixels between them. With a height of 20 the first box spans 9 to 35 and the next starts
        // at 39.
        y += height + 10.0f;
    }
}

void Bars(const HudFrame& f, ImDrawList* fg, float h) {
    ImFont* font = ImGui::GetFont();
    const float fs = ImGui::GetFontSize();
    // The first bar sits lowest and later ones stack upwards in steps of 26 pixels; each frame is
    // 18 high, which leaves 8 between them.
    float y = h - 34.0f;
    const size_t count = std::min(f.bars.size(), kHudEntryLimit);
    for (size_t i = 0; i < count; ++i) {
        const HudBarView& bar = f.bars[i];
        // std::clamp passes NaN through, so it is turned into an empty bar first. A value of 0.5
        // fills from 24 to 154 of the 24 to 284 track.
        const float value = std::isnan(bar.value) ? 0.0f : std::clamp(bar.value, 0.0f, 1.0f);
        fg->AddRectFilled(ImVec2(22.0f, y - 2.0f), ImVec2(286.0f, y + 16.0f), IM_COL32(0, 0, 0, 150), 4.0f);
        // The same NaN guard matters more here, since converting NaN to int is undefined
        // behaviour. A channel of 0.9 gives 229.
        const auto channel = [](float c) { return static_cast<int>(std::clamp(std::isnan(c) ? 0.0f : c, 0.0f, 1.0f) * 255.0f); };
        fg->AddRectFilled(ImVec2(24.0f, y), ImVec2(24.0f + 260.0f * value, y + 14.0f),
                          IM_COL32(channel(bar.r), channel(bar.g), channel(bar.b), 230), 3.0f);
        Text(fg, font, fs, 294.0f, y - 3.0f, IM_COL32(255, 255, 255, 200), Display(CutText(bar.name)));
        y -= 26.0f;
    }
}

void TitleCard(const HudFrame& f, ImDrawList* fg, float cx, float h) {
    if (f.title_strength <= 0.0f || f.title.empty()) return;
    // Strengths above 1 count as 1; s then scales the alpha of the shadow, the title and the
    // subtitle, so they fade together.
    const float s = std::min(f.title_strength, 1.0f);
    ImFont* titleFont = f.title_font ? static_cast<ImFont*>(f.title_font) : ImGui::GetFont();
    // A font supplied by the application is drawn at its own size; the current font uses the
    // current interface size.
    const float ts = f.title_font ? titleFont->FontSize : ImGui::GetFontSize();
    const std::string_view title = Display(CutText(f.title));
    const ImVec2 size = Measure(titleFont, ts, title);
    const float x = cx - 0.5f * size.x, y = 0.3f * h;
    // The shadow goes in first, offset by (2, 3), so that the title lies over it.
    Text(fg, titleFont, ts, x + 2.0f, y + 3.0f, Colour(0, 0, 0, 160.0f * s), title);
    Text(fg, titleFont, ts, x, y, Colour(255, 236, 200, 255.0f * s), title);
    if (f.subtitle.empty()) return;
    ImFont* subFont = f.subtitle_font ? static_cast<ImFont*>(f.subtitle_font) : ImGui::GetFont();
    const float ss = f.subtitle_font ? subFont->FontSize : ImGui::GetFontSize();
    // This overwrites the buffer that title points into, so the title must already be drawn. Only
    // its measured size, a copy, is used from here on.
    const std::string_view sub = Display(CutText(f.subtitle));
    const ImVec2 subSize = Measure(subFont, ss, sub);
    Text(fg, subFont, ss, cx - 0.5f * subSize.x, y + size.y + 6.0f, Colour(230, 230, 230, 230.0f * s), sub);
}

} // namespace

std::string_view CutText(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // The byte at end is the first one dropped. While it is a UTF-8 continuation byte the cut
    // would split a character, so end moves back to that character's lead byte. With a limit of 4,
    // "abc" followed by a two-byte character has its second byte at index 4, so end becomes 3 and
    // "abc" remains.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// y is the top of the text, not its middle; the centring is horizontal only. The colour is packed
// as IM_COL32 packs it, and its alpha affects the text or prompt but not the box behind it.
void DrawCentredHudText(float y, std::string_view raw, uint32_t colour, float scale, bool high_contrast,
                        const InputActions& actions) {
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize() * scale;
    const float cx = 0.5f * ImGui::GetIO().DisplaySize.x;
    raw = CutText(raw);
    if (HasPromptGlyphs(raw)) {
        const PromptSize m = MeasurePrompt(raw, font, size, actions);
        const float x = cx - 0.5f * m.width;
        fg->AddRectFilled(ImVec2(x - 8.0f, y - 4.0f), ImVec2(x + m.width + 8.0f, y + m.height + 4.0f),
                          IM_COL32(0, 0, 0, 120), 4.0f);
        DrawPrompt(fg, x, y, colour, raw, font, size, actions);
        return;
    }
    const std::string_view text = Display(raw);
    const ImVec2 m = Measure(font, size, text);
    const float x = cx - 0.5f * m.x;
    fg->AddRectFilled(ImVec2(x - 8.0f, y - 4.0f), ImVec2(x + m.x + 8.0f, y + m.y + 4.0f),
                      IM_COL32(0, 0, 0, high_contrast ? 235 : 120), 4.0f);
    Text(fg, font, size, x, y, colour, text);
}

void DrawCrosshair(const AccessibilitySettings& access, float x, float y, bool highlight, float font_scale) {
    if (access.crosshair == "none") return;
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    const std::array<float, 4> c = highlight ? std::array<float, 4>{1.0f, 0.86f, 0.47f, 0.9f} : access.CrosshairColor();
    const ImU32 colour = ImGui::ColorConvertFloat4ToU32(ImVec4(c[0], c[1], c[2], c[3]));
    const ImU32 outline = IM_COL32(0, 0, 0, 200);
    // The unit for every length below, so the shape grows with both the font scale and the
    // player's size setting.
    const float l = font_scale * access.crosshair_size;
    // Keeps thin strokes visible: l = 1 gives 2 pixels, while l = 0.5 would give 1 and is raised
    // to 1.5.
    const float t = std::max(2.0f * l, 1.5f);
    const bool outlined = access.crosshair_outline || access.high_contrast;
    const ImVec2 centre(x, y);
    if (access.crosshair == "cross") {
        // Four strokes from 3 to 11 units out, leaving the middle open so that the aimed-at point
        // stays visible.
        const auto arms = [&](ImU32 col, float thickness) {
            fg->AddLine(ImVec2(x - 3 * l, y), ImVec2(x - 11 * l, y), col, thickness);
            fg->AddLine(ImVec2(x + 3 * l, y), ImVec2(x + 11 * l, y), col, thickness);
            fg->AddLine(ImVec2(x, y - 3 * l), ImVec2(x, y - 11 * l), col, thickness);
            fg->AddLine(ImVec2(x, y + 3 * l), ImVec2(x, y + 11 * l), col, thickness);
        };
        // The outline is the same shape drawn first and 2 pixels thicker, so 1 pixel shows along
        // each side of the coloured stroke.
        if (outlined) arms(outline, t + 2.0f);
        arms(colour, t);
    } else if (access.crosshair == "circle") {
        if (outlined) fg->AddCircle(centre, 9 * l, outline, 0, t + 2.0f);
        fg->AddCircle(centre, 9 * l, colour, 0, t);
        fg->AddCircleFilled(centre, 1.5f * l, colour);
    } else {
        // Any name other than "none", "cross" and "circle" ends up here and gets a plain dot.
        if (outlined) fg->AddCircleFilled(centre, 2.5f * l + 1.5f, outline);
        fg->AddCircleFilled(centre, 2.5f * l, colour);
    }
}

void DrawHud(const HudFrame& f, const AccessibilitySettings& access, const InputActions& actions) {
    const ImGuiIO& io = ImGui::GetIO();
    const float w = io.DisplaySize.x, h = io.DisplaySize.y;
    const float cx = 0.5f * w, cy = 0.5f * h;
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    CinematicLayer(f, bg, w, h, actions);
    if (f.vr_cursor) {
        fg->AddCircleFilled(io.MousePos, 6.0f, IM_COL32(255, 255, 255, 230));
        fg->AddCircle(io.MousePos, 9.0f, IM_COL32(40, 120, 255, 230), 0, 2.5f);
    }
    if (f.crosshair) DrawCrosshair(access, cx, cy, f.crosshair_highlight, f.font_scale);
    if (f.use_prompt_shown && !f.use_prompt.empty())
        DrawCentredHudText(cy + 24.0f, f.use_prompt, IM_COL32(255, 255, 255, 255), 1.0f, access.high_contrast, actions);
    // The text fades out as message_time drops below 1: at 0.25 its alpha is 63, and above 1 it
    // stays fully opaque.
    if (f.message_time > 0.0f && !f.message.empty())
        DrawCentredHudText(0.22f * h, f.message, Colour(255, 255, 255, std::min(1.0f, f.message_time) * 255.0f), 1.6f,
                           access.high_contrast, actions);
    // Hides only the script texts and bars; the crosshair, prompt, message, title card and errors
    // don't depend on it.
    if (!f.hud_hidden) {
        HudTexts(f, fg, w, access.high_contrast, actions);
        Bars(f, fg, h);
    }
    TitleCard(f, fg, cx, h);
    if (f.errors) {
        ImFont* font = ImGui::GetFont();
        const float fs = ImGui::GetFontSize();
        float y = h - 20.0f;
        // Walks backwards from the newest error, which takes the bottom line at h - 20; each older
        // one is placed 18 pixels higher.
        for (auto it = f.errors->rbegin(); it != f.errors->rend(); ++it, y -= 18.0f)
            Text(fg, font, fs, 12.0f, y, IM_COL32(255, 90, 90, 255), CutText(*it));
    }
}

void DrawFade(float value) {
    // Written as a negated comparison so that NaN also returns here, before it can reach the
    // conversion to an integer alpha.
    if (!(value > 0.001f)) return;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(0, 0), size, Colour(0, 0, 0, std::min(value, 1.0f) * 255.0f));
}

void DrawLoadingScreen(uint64_t texture, int32_t tw, int32_t th, bool show_progress, float progress,
                       std::string_view text) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const float w = size.x, h = size.y;
    ImDrawList* fg = ImGui::GetForegroundDrawList();
    fg->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 255));
    if (texture && tw > 0 && th > 0) {
        // The smaller ratio keeps the whole picture visible in its own proportions. A 1024 x 1024
        // picture on 1920 x 1080 is drawn 1080 x 1080 from x = 420, with black on both sides. The
        // size check above keeps the divisors from being zero.
        const float fit = std::min(w / static_cast<float>(tw), h / static_cast<float>(th));
        const float pw = fit * static_cast<float>(tw), ph = fit * static_cast<float>(th);
        const ImVec2 at(0.5f * (w - pw), 0.5f * (h - ph));
        fg->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture)), at, ImVec2(at.x + pw, at.y + ph));
    }
    float y = h - 60.0f;
    if (show_progress) {
        const float bw = std::min(600.0f, 0.5f * w), x = 0.5f * (w - bw);
        const float p = std::clamp(progress, 0.0f, 1.0f);
        fg->AddRectFilled(ImVec2(x, y), ImVec2(x + bw, y + 6.0f), IM_COL32(255, 255, 255, 50), 3.0f);
        fg->AddRectFilled(ImVec2(x, y), ImVec2(x + bw * p, y + 6.0f), IM_COL32(255, 255, 255, 220), 3.0f);
        // Lifts the text above the bar; without a bar the text takes the line at h - 60 itself.
        y -= 34.0f;
    }
    if (text.empty()) return;
    text = CutText(text);
    ImFont* font = ImGui::GetFont();
    const float fs = 1.3f * ImGui::GetFontSize();
    const ImVec2 m = Measure(font, fs, text);
    Text(fg, font, fs, 0.5f * (w - m.x), y, IM_COL32(235, 235, 235, 255), text);
}

} // namespace kx::ui
