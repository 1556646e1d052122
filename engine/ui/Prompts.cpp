/*
 * Turns interface text with action tokens into a row of text and glyph segments, then measures
 * that row or draws it through an ImGui draw list. SplitPrompt resolves each token against the
 * player's bindings; MeasurePromptSegments and DrawPromptSegments then walk the same segments from
 * left to right. GlyphShapeOf picks a shape from the glyph's parts and the prefix of its id, and
 * both the measuring and the drawing side switch on it, so their widths must agree. MeasurePrompt,
 * DrawPrompt and PromptItem share one static segment list, which each refills before use.
 */
#include "ui/Prompts.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "input/InputActions.h"

namespace kx {

namespace {

constexpr int kDiscSegments = 32;
constexpr float kGlyphScale = 1.25f;    // a glyph's box against the font size
constexpr float kGlyphSpacing = 0.15f;  // the space after a glyph, of the font size

ImFont* FontOr(ImFont* font) { return font ? font : ImGui::GetFont(); }

ImVec2 TextSize(ImFont* font, float size, std::string_view text) {
    // An empty view may carry a null pointer, and ImGui takes a null end as "read up to the
    // terminator", so it is answered here: no width, one line high.
    if (text.empty()) return ImVec2(0.0f, size);
    return FontOr(font)->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void AddText(ImDrawList* list, ImFont* font, float size, float x, float y, uint32_t colour, std::string_view text) {
    if (text.empty()) return;
    list->AddText(FontOr(font), size, ImVec2(x, y), colour, text.data(), text.data() + text.size());
}

// The text centred on a point.
void AddCentredText(ImDrawList* list, ImFont* font, float size, float cx, float cy, uint32_t colour,
                    std::string_view text) {
    const ImVec2 t = TextSize(font, size, text);
    AddText(list, font, size, cx - 0.5f * t.x, cy - 0.5f * t.y, colour, text);
}

// The binding's input name: what follows its first ":", the whole text without one.
std::string_view InputName(const InputGlyph& glyph) {
    // A view into glyph.id, so the glyph has to outlive the name; "pad:dpad_up" gives "dpad_up".
    const std::string_view id = glyph.id;
    const size_t colon = id.find(':');
    return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }
bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Paints from back to front: the body, the lit part, the seams, the outline and, for movement, the
// arrows. The body is 0.72 of the box wide, a factor that GlyphWidth and DrawInputGlyph repeat, so
// the three change together.
void DrawMouse(ImDrawList* list, float x, float y, std::string_view name, float c, float lw, float alpha) {
    const float mw = 0.72f * c;
    const float round = 0.45f * mw;
    const float split = y + 0.45f * c;
    const float cy = y + 0.5f * c;
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + mw, y + c), GlyphColour(235, 235, 240, alpha), round);
    const uint32_t lit = GlyphColour(240, 150, 40, alpha);
    const bool wheel = name == "middle" || StartsWith(name, "wheel");
    // Half of the top is lit with just its outer corner rounded, so it follows the body's corner
    // and meets the centre seam with a straight edge. In a box of 25 the body is 18 wide, each
    // button 9, and the split lies 11.25 down.
    if (name == "left")
        list->AddRectFilled(ImVec2(x, y), ImVec2(x + mw / 2, split), lit, round, ImDrawFlags_RoundCornersTopLeft);
    else if (name == "right")
        list->AddRectFilled(ImVec2(x + mw / 2, y), ImVec2(x + mw, split), lit, round,
                            ImDrawFlags_RoundCornersTopRight);
    else if (wheel)
        list->AddRectFilled(ImVec2(x + mw / 2 - 0.1f * mw, y + 0.1f * c), ImVec2(x + mw / 2 + 0.1f * mw, y + 0.35f * c),
                            lit, 0.1f * mw);
    const uint32_t seam = GlyphColour(90, 90, 100, alpha);
    list->AddLine(ImVec2(x + 1, split), ImVec2(x + mw - 1, split), seam, 0.6f * lw);
    if (!wheel) list->AddLine(ImVec2(x + mw / 2, split), ImVec2(x + mw / 2, y + 1), seam, 0.6f * lw);
    list->AddRect(ImVec2(x, y), ImVec2(x + mw, y + c), GlyphColour(110, 110, 120, alpha), round, 0, 0.6f * lw);
    if (name == "delta" || name == "x" || name == "y") {
        const uint32_t arrow = GlyphColour(40, 40, 46, alpha);
        const float top = cy + 0.08f * c, bottom = cy + 0.28f * c, tip = cy + 0.18f * c;
        const float left = x + 0.14f * c, right = x + mw - 0.14f * c;
        list->AddTriangleFilled(ImVec2(left, top), ImVec2(left, bottom), ImVec2(x - 0.02f * c, tip), arrow);
        list->AddTriangleFilled(ImVec2(right, top), ImVec2(x + mw + 0.02f * c, tip), ImVec2(right, bottom), arrow);
    }
}

void DrawFaceLetter(ImDrawList* list, float cx, float cy, std::string_view name, float d, float rr, float lw,
                    ImFont* font, float ls, float alpha) {
    // Y's letter and colour are the starting values, so "y" needs no branch; GlyphShapeOf sends
    // just a, b, x and y here.
    const char* letter = "Y";
    int r = 240, g = 190, b = 30;
    if (name == "a") {
        letter = "A";
        r = 96, g = 190, b = 64;
    } else if (name == "b") {
        letter = "B";
        r = 225, g = 60, b = 50;
    } else if (name == "x") {
        letter = "X";
        r = 45, g = 125, b = 235;
    }
    const uint32_t colour = GlyphColour(r, g, b, alpha);
    list->AddCircleFilled(ImVec2(cx, cy), d, GlyphColour(28, 28, 32, alpha), kDiscSegments);
    list->AddCircle(ImVec2(cx, cy), rr, colour, kDiscSegments, lw);
    AddCentredText(list, font, ls, cx, cy, colour, letter);
}

// Takes the same four names as DrawFaceLetter but draws shapes: a cross for a, a circle for b, a
// square for x and, by the last branch, a triangle for y.
void DrawFaceSymbol(ImDrawList* list, float cx, float cy, std::string_view name, float d, float lw, float alpha) {
    list->AddCircleFilled(ImVec2(cx, cy), d, GlyphColour(28, 28, 34, alpha), kDiscSegments);
    list->AddCircle(ImVec2(cx, cy), d - 1.0f, GlyphColour(90, 90, 100, alpha), kDiscSegments, 1.0f);
    const float s = 0.48f * d, w = 1.1f * lw;
    if (name == "a") {
        const uint32_t blue = GlyphColour(130, 160, 235, alpha);
        list->AddLine(ImVec2(cx - s, cy - s), ImVec2(cx + s, cy + s), blue, w);
        list->AddLine(ImVec2(cx - s, cy + s), ImVec2(cx + s, cy - s), blue, w);
    } else if (name == "b") {
        list->AddCircle(ImVec2(cx, cy), 1.05f * s, GlyphColour(235, 85, 95, alpha), kDiscSegments, w);
    } else if (name == "x") {
        list->AddRect(ImVec2(cx - 0.9f * s, cy - 0.9f * s), ImVec2(cx + 0.9f * s, cy + 0.9f * s),
                      GlyphColour(225, 125, 205, alpha), 0.0f, 0, w);
    } else {
        list->AddTriangle(ImVec2(cx, cy - 1.05f * s), ImVec2(cx + 1.05f * s, cy + 0.75f * s),
                          ImVec2(cx - 1.05f * s, cy + 0.75f * s), GlyphColour(60, 205, 165, alpha), w);
    }
}

float DrawLabel(ImDrawList* list, float x, float y, const InputGlyph& glyph, float c, ImFont* font, float fs,
                float alpha) {
    const std::string label = GlyphLabel(glyph);
    const float size = 0.75f * fs;
    const ImVec2 t = TextSize(font, size, label);
    // The same sum as the Label case of GlyphWidth; if the two differed, a prompt would be drawn
    // wider or narrower than it was measured.
    const float lbw = std::max(t.x + 0.6f * c, 1.2f * c);
    const bool touch = glyph.kind == DeviceKind::Touch;
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + lbw, y + c),
                        touch ? GlyphColour(60, 90, 140, 0.95f * alpha) : GlyphColour(32, 32, 38, 0.95f * alpha),
                        0.35f * c);
    list->AddRect(ImVec2(x, y), ImVec2(x + lbw, y + c), GlyphColour(200, 200, 210, 0.8f * alpha), 0.35f * c, 0,
                  std::max(0.05f * c, 1.0f));
    AddText(list, font, size, x + 0.5f * (lbw - t.x), y + 0.5f * (c - t.y), GlyphColour(245, 245, 250, alpha), label);
    return lbw;
}

void DrawStick(ImDrawList* list, float cx, float cy, const InputGlyph& glyph, std::string_view name, float d,
               float rr, float lw, ImFont* font, float fs, float alpha) {
    const bool left = Contains(name, "left") || name == "l3" || name == "ls";
    const bool press = name == "l3" || name == "r3" || Contains(name, "click");
    list->AddCircleFilled(ImVec2(cx, cy), d, GlyphColour(28, 28, 32, alpha), kDiscSegments);
    list->AddCircleFilled(ImVec2(cx, cy), 0.62f * d, GlyphColour(70, 70, 78, alpha), kDiscSegments);
    list->AddCircle(ImVec2(cx, cy), rr, GlyphColour(170, 170, 180, alpha), kDiscSegments, 0.7f * lw);
    // Zero-filled, so the text ends after the first letter unless a press adds a second: L for the
    // stick, L3 when pressed on a PlayStation pad and LS on other devices.
    char label[3] = {left ? 'L' : 'R', 0, 0};
    if (press) label[1] = glyph.kind == DeviceKind::PlayStation ? '3' : 'S';
    AddCentredText(list, font, 0.7f * fs, cx, cy, GlyphColour(240, 240, 245, alpha), label);
    if (press) list->AddCircle(ImVec2(cx, cy), 0.8f * d, GlyphColour(240, 150, 40, alpha), kDiscSegments, 0.6f * lw);
}

void DrawDPad(ImDrawList* list, float x, float y, float c, std::string_view name, float alpha) {
    // a is half the thickness of an arm: a box of 25 gives 4.5, so each bar is 9 wide and 8 pixels
    // of arm stand out on each side of the middle.
    const float cx = x + 0.5f * c, cy = y + 0.5f * c, a = 0.18f * c, round = 0.4f * a;
    const uint32_t body = GlyphColour(40, 40, 46, alpha), lit = GlyphColour(240, 150, 40, alpha);
    list->AddRectFilled(ImVec2(cx - a, y), ImVec2(cx + a, y + c), body, round);
    list->AddRectFilled(ImVec2(x, cy - a), ImVec2(x + c, cy + a), body, round);
    if (name == "dpad_up")
        list->AddRectFilled(ImVec2(cx - a, y), ImVec2(cx + a, cy - a), lit, round);
    else if (name == "dpad_down")
        list->AddRectFilled(ImVec2(cx - a, cy + a), ImVec2(cx + a, y + c), lit, round);
    else if (name == "dpad_left")
        list->AddRectFilled(ImVec2(x, cy - a), ImVec2(cx - a, cy + a), lit, round);
    else if (name == "dpad_right")
        list->AddRectFilled(ImVec2(cx + a, cy - a), ImVec2(x + c, cy + a), lit, round);
}

// The segments of one prompt, reused by every measure and draw of a frame so that drawing a
// prompt makes nothing new once the first has grown them (main thread only).
std::vector<PromptSegment>& Scratch() {
    // Handed out by reference, so code that is still walking this list must not call
    // MeasurePrompt, DrawPrompt or PromptItem, which refill it.
    static std::vector<PromptSegment> segments;
    return segments;
}

} // namespace

uint32_t GlyphColour(int red, int green, int blue, float alpha) {
    // NaN is sorted out first because clamp passes it through and converting it to int is
    // undefined. An alpha of 0.5 becomes 127, as 127.5 is cut.
    const float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
    return IM_COL32(red, green, blue, static_cast<int>(a * 255.0f));
}

bool HasPromptGlyphs(std::string_view text) { return text.find("{@") != std::string_view::npos; }

void SplitPrompt(std::string_view text, const InputActions& actions, std::vector<PromptSegment>& out) {
    out.clear();
    // An upper bound, so the list grows at most once per call: each "{@" makes at most two
    // segments, the text before it and itself, and one more may follow the last. "Press {@a} or
    // {@b}" reserves 5 and fills 4.
    size_t tokens = 1;
    for (size_t at = text.find("{@"); at != std::string_view::npos; at = text.find("{@", at + 2)) tokens += 2;
    out.reserve(tokens);
    std::string name;
    size_t p = 0;
    while (p < text.size()) {
        const size_t open = text.find("{@", p);
        const size_t close = open == std::string_view::npos ? open : text.find('}', open + 2);
        // One test for two endings: without another "{@", close takes npos from open, and without
        // a closing brace find gives npos itself. Either way the rest, an unfinished token
        // included, is text.
        if (close == std::string_view::npos) {
            out.emplace_back().text.assign(text.substr(p));
            return;
        }
        if (open > p) out.emplace_back().text.assign(text.substr(p, open - p));
        std::string_view body = text.substr(open + 2, close - open - 2);
        // Stays -1 when ParseDevice refuses the name, so a misspelt device still gives a segment
        // instead of dropping the token.
        int32_t kind = -1;
        if (const size_t colon = body.find(':'); colon != std::string_view::npos) {
            name.assign(body.substr(colon + 1));
            DeviceKind device;
            if (InputActions::ParseDevice(name, device)) kind = static_cast<int32_t>(device);
            body = body.substr(0, colon);
        }
        name.assign(body);
        PromptSegment& segment = out.emplace_back();
        segment.glyph = actions.Glyph(name, kind);
        // An empty id is how an action without a binding is told apart. Its bracketed label stays
        // a text segment, so it is later measured and drawn at the font size in the prompt's
        // colour.
        if (segment.glyph.id.empty()) {
            segment.text.reserve(segment.glyph.text.size() + 2);
            segment.text.push_back('[');
            segment.text.append(segment.glyph.text);
            segment.text.push_back(']');
        } else {
            segment.is_glyph = true;
        }
        p = close + 1;
    }
}

std::vector<PromptSegment> SplitPrompt(std::string_view text, const InputActions& actions) {
    std::vector<PromptSegment> segments;
    SplitPrompt(text, actions, segments);
    return segments;
}

GlyphShape GlyphShapeOf(const InputGlyph& glyph) {
    // Parts decide first, whatever the id says, since a combination is drawn from its parts and
    // the prefix tests below would pick a single shape.
    if (!glyph.parts.empty()) return GlyphShape::Combo;
    const std::string_view id = glyph.id;
    if (StartsWith(id, "key:")) return GlyphShape::KeyCap;
    if (StartsWith(id, "mouse:")) return GlyphShape::Mouse;
    if (StartsWith(id, "pad:")) {
        const std::string_view name = id.substr(4);
        if (name == "a" || name == "b" || name == "x" || name == "y")
            return glyph.kind == DeviceKind::PlayStation ? GlyphShape::FaceSymbol : GlyphShape::FaceLetter;
        // Axis names such as "left_x" match by their "_x" or "_y" and show the stick; a pad name
        // that fits no test here ends as a label.
        if (name == "left_stick" || name == "right_stick" || name == "l3" || name == "r3" || Contains(name, "_x") ||
            Contains(name, "_y"))
            return GlyphShape::Stick;
        if (StartsWith(name, "dpad")) return GlyphShape::DPad;
        return GlyphShape::Label;
    }
    if (StartsWith(id, "vr:")) {
        const std::string_view name = id.substr(3);
        if (name == "a" || name == "b" || name == "x" || name == "y") return GlyphShape::VrButton;
        if (name == "left_stick" || name == "right_stick" || Contains(name, "click")) return GlyphShape::Stick;
        return GlyphShape::Label;
    }
    return GlyphShape::Label;
}

std::string GlyphLabel(const InputGlyph& glyph) {
    // The side is told by the label's first word: "Right Trigger" loses 6 characters and reads "R
    // Trigger". A pad's label with the same words keeps them, as the id has to begin with "vr:".
    if (StartsWith(glyph.id, "vr:")) {
        if (StartsWith(glyph.text, "Left ")) return "L " + glyph.text.substr(5);
        if (StartsWith(glyph.text, "Right ")) return "R " + glyph.text.substr(6);
    }
    return glyph.text;
}

float KeyCapWidth(std::string_view label, float size, ImFont* font, float font_size) {
    // A cap is at least square, and otherwise a quarter of the box wider than its label on each
    // side: a size of 25 and a label 40 wide give 52.5. DrawKeyCap repeats the sum.
    return std::max(size, 0.5f * size + TextSize(font, 0.8f * font_size, label).x);
}

float GlyphWidth(const InputGlyph& glyph, float size, ImFont* font, float font_size) {
    switch (GlyphShapeOf(glyph)) {
    case GlyphShape::KeyCap: return KeyCapWidth(glyph.text, size, font, font_size);
    case GlyphShape::Mouse: return 0.72f * size;
    case GlyphShape::Label:
        return std::max(TextSize(font, 0.75f * font_size, GlyphLabel(glyph)).x + 0.6f * size, 1.2f * size);
    case GlyphShape::Combo: {
        // The gaps lie between caps and not after the last: three square caps of 25 take 75 + 2 ×
        // 2 = 79.
        float width = 0.0f;
        for (size_t i = 0; i < glyph.parts.size(); ++i) {
            if (i > 0) width += 0.08f * size;
            width += KeyCapWidth(glyph.parts[i], size, font, font_size);
        }
        return width;
    }
    default: return size;
    }
}

float DrawKeyCap(ImDrawList* list, float x, float y, std::string_view label, float size, ImFont* font,
                 float font_size, float alpha) {
    const float c = size;
    const float ts = 0.8f * font_size;
    const ImVec2 t = TextSize(font, ts, label);
    const float kw = std::max(c, 0.5f * c + t.x);
    const float round = 0.18f * c;
    // The dark plate reaches the bottom of the box while the face stops at 0.9 of it, which leaves
    // a rim like the side of a key. The label is centred on the face, not on the box.
    list->AddRectFilled(ImVec2(x, y + 0.06f * c), ImVec2(x + kw, y + c), GlyphColour(20, 20, 24, 0.9f * alpha), round);
    list->AddRectFilled(ImVec2(x, y), ImVec2(x + kw, y + 0.9f * c), GlyphColour(235, 235, 240, alpha), round);
    list->AddRect(ImVec2(x, y), ImVec2(x + kw, y + 0.9f * c), GlyphColour(120, 120, 130, alpha), round, 0,
                  std::max(0.05f * c, 1.0f));
    AddText(list, font, ts, x + 0.5f * (kw - t.x), y + 0.5f * (0.9f * c - t.y), GlyphColour(25, 25, 30, alpha), label);
    return kw;
}

float DrawInputGlyph(ImDrawList* list, float x, float y, const InputGlyph& glyph, float size, ImFont* font,
                     float font_size, float alpha) {
    const float c = size, d = 0.5f * c;
    const float cx = x + d, cy = y + d;
    // The stroke is at least 1.5 pixels, which takes over for boxes under about 16.7. rr pulls the
    // ring in by half a stroke so that its outer edge meets the disc's: a box of 25 gives d =
    // 12.5, lw = 2.25 and rr = 11.375.
    const float lw = std::max(0.09f * c, 1.5f);
    const float rr = d - 0.5f * lw;
    const float ls = 0.85f * font_size;
    const std::string_view name = InputName(glyph);
    switch (GlyphShapeOf(glyph)) {
    case GlyphShape::KeyCap: return DrawKeyCap(list, x, y, glyph.text, c, font, font_size, alpha);
    case GlyphShape::Mouse:
        DrawMouse(list, x, y, name, c, lw, alpha);
        return 0.72f * c;
    case GlyphShape::FaceLetter: DrawFaceLetter(list, cx, cy, name, d, rr, lw, font, ls, alpha); return c;
    case GlyphShape::FaceSymbol: DrawFaceSymbol(list, cx, cy, name, d, lw, alpha); return c;
    case GlyphShape::Label: return DrawLabel(list, x, y, glyph, c, font, font_size, alpha);
    case GlyphShape::Stick: DrawStick(list, cx, cy, glyph, name, d, rr, lw, font, font_size, alpha); return c;
    case GlyphShape::DPad: DrawDPad(list, x, y, c, name, alpha); return c;
    case GlyphShape::VrButton:
        list->AddCircleFilled(ImVec2(cx, cy), d, GlyphColour(48, 48, 52, alpha), kDiscSegments);
        list->AddCircle(ImVec2(cx, cy), rr, GlyphColour(170, 170, 180, alpha), kDiscSegments, 0.7f * lw);
        AddCentredText(list, font, ls, cx, cy, GlyphColour(240, 240, 245, alpha), glyph.text);
        return c;
    case GlyphShape::Combo: {
        float at = x;
        for (size_t i = 0; i < glyph.parts.size(); ++i) {
            if (i > 0) at += 0.08f * c;
            at += DrawKeyCap(list, at, y, glyph.parts[i], c, font, font_size, alpha);
        }
        return at - x;
    }
    }
    return c;
}

PromptSize MeasurePromptSegments(const std::vector<PromptSegment>& segments, ImFont* font, float font_size) {
    PromptSize size;
    bool glyphs = false;
    for (const PromptSegment& segment : segments) {
        if (segment.is_glyph) {
            glyphs = true;
            // The space is added after the last glyph too. At a font size of 20 a square cap
            // counts 25 + 3 = 28 pixels.
            size.width += GlyphWidth(segment.glyph, kGlyphScale * font_size, font, font_size) + kGlyphSpacing * font_size;
        } else {
            size.width += TextSize(font, font_size, segment.text).x;
        }
    }
    size.height = glyphs ? kGlyphScale * font_size : font_size;
    return size;
}

PromptSize MeasurePrompt(std::string_view text, ImFont* font, float font_size, const InputActions& actions) {
    std::vector<PromptSegment>& segments = Scratch();
    SplitPrompt(text, actions, segments);
    return MeasurePromptSegments(segments, font, font_size);
}

void DrawPromptSegments(ImDrawList* list, float x, float y, uint32_t colour,
                        const std::vector<PromptSegment>& segments, ImFont* font, float font_size) {
    if (!list) return;
    // The whole row is measured before anything is drawn, since a glyph near the end raises the
    // height on which earlier text is centred.
    const float h = MeasurePromptSegments(segments, font, font_size).height;
    const float g = kGlyphScale * font_size;
    // Glyphs keep their own colours and take just the opacity of the text, so a prompt fades as
    // one.
    const float alpha = static_cast<float>((colour >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    float at = x;
    for (const PromptSegment& segment : segments) {
        if (segment.is_glyph) {
            at += DrawInputGlyph(list, at, y + 0.5f * (h - g), segment.glyph, g, font, font_size, alpha) +
                  kGlyphSpacing * font_size;
        } else {
            // With a glyph in the row at font size 20 the height is 25, so text starts 2.5 lower;
            // without one the offset is 0.
            AddText(list, font, font_size, at, y + 0.5f * (h - font_size), colour, segment.text);
            at += TextSize(font, font_size, segment.text).x;
        }
    }
}

void DrawPrompt(ImDrawList* list, float x, float y, uint32_t colour, std::string_view text, ImFont* font,
                float font_size, const InputActions& actions) {
    std::vector<PromptSegment>& segments = Scratch();
    SplitPrompt(text, actions, segments);
    DrawPromptSegments(list, x, y, colour, segments, font, font_size);
}

void PromptItem(std::string_view text, const InputActions& actions, uint32_t colour) {
    ImFont* font = ImGui::GetFont();
    const float fs = ImGui::GetFontSize();
    std::vector<PromptSegment>& segments = Scratch();
    SplitPrompt(text, actions, segments);
    const PromptSize size = MeasurePromptSegments(segments, font, fs);
    // Read before Dummy, which claims the space in the window's layout and moves the cursor on.
    // The drawing then goes over that space through the draw list, which leaves the cursor alone.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size.width, size.height));
    if (colour == 0) colour = ImGui::GetColorU32(ImGuiCol_Text);
    DrawPromptSegments(ImGui::GetWindowDrawList(), at.x, at.y, colour, segments, font, fs);
}

std::string PromptPlainText(std::string_view text, const InputActions& actions) {
    // A list of its own, so a call leaves the shared one as it was.
    std::vector<PromptSegment> segments;
    SplitPrompt(text, actions, segments);
    std::string out;
    out.reserve(text.size());
    for (const PromptSegment& segment : segments) {
        if (segment.is_glyph) {
            out.push_back('[');
            out.append(segment.glyph.text);
            out.push_back(']');
        } else {
            out.append(segment.text);
        }
    }
    return out;
}

} // namespace kx
