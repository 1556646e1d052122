/*
 * Draws the menus, fields, wrapped text and free shapes that scripts ask for, through ImGui, in
 * the theme's look or a plain one. BeginScriptMenu opens the window and sets up the row lists and
 * centring that the items use; EndScriptMenuWindow closes it and drops the row pointers. Buttons,
 * inputs and sliders place themselves, draw, and then record their rectangle and label, which has
 * to follow directly because ImGui answers for the last item submitted. ScriptUiState carries what
 * lasts between calls and frames, along with text buffers that later items overwrite.
 */
#include "ui/ScriptInterface.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "ui/Bidi.h"
#include "ui/ImGuiCompat.h"
#include "ui/Narrator.h"
#include "ui/ScriptMenus.h"

namespace kx::ui {

namespace {

constexpr float kDefaultItemWidth = 360.0f;
constexpr float kTextWrap = 420.0f;
constexpr size_t kInputBufferBytes = 256;

ImU32 Packed(const Colour4& c) { return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a)); }
ImTextureID TextureId(uint64_t texture) { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture)); }

bool Themed(const ScriptUiState& state, const UiTheme& theme) { return theme.active && state.inside_menu; }

// The label in display order, its "##" identifier kept.
const char* DisplayLabel(std::string& out, std::string_view label) {
    // The part from "##" on isn't shown, so it is kept in its given order: "Play##2" shows "Play"
    // and still differs from "Play##3".
    const size_t id = label.size() >= 2 ? label.find("##") : std::string_view::npos;
    BidiReorderInto(out, label.substr(0, id));
    if (id != std::string_view::npos) out.append(label.data() + id, label.size() - id);
    return out.c_str();
}

// "##" + label: the item's identifier without a visible label.
const char* HiddenId(std::string& out, std::string_view label) {
    out.assign("##");
    out.append(label.data(), label.size());
    return out.c_str();
}

void RecordItemRect(ScriptUiState& state, std::string_view label) {
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    // Looked up by view first, so a key string is made when a label is new and not on each frame.
    // A label used twice keeps the rectangle of its last item.
    auto found = state.item_rects.find(label);
    if (found == state.item_rects.end()) found = state.item_rects.emplace(std::string(label), ItemRect{}).first;
    found->second = {lo.x, lo.y, hi.x, hi.y};
    RecordLastItem(label);
}

// Pointer mode from this frame's input: on with the mouse, off with the keys and pad buttons
// that move through a menu; unchanged otherwise.
void UpdatePointerMode(ScriptUiState& state) {
    const ImGuiIO& io = ImGui::GetIO();
    bool mouse = io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
    for (bool down : io.MouseDown) mouse = mouse || down;
    if (mouse) state.pointer_mode = true;
    // Runs after the mouse test, so a held key wins when both happen in one frame.
    for (Key key : {Key::UpArrow, Key::DownArrow, Key::Enter, Key::Space, Key::Escape, Key::GamepadFaceDown,
                    Key::GamepadFaceRight, Key::GamepadDpadUp, Key::GamepadDpadDown, Key::GamepadLStickUp,
                    Key::GamepadLStickDown})
        if (compat::KeyHeld(key)) state.pointer_mode = false;
}

// The plain window of a menu without a theme.
void BeginDefaultMenu(ScriptUiState& state, ThemeContext& context, std::string_view title) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot of 0.5 puts the window's middle at the point: on a 1920 by 1080 display that is
    // (960, 594), and the window may grow to 1824 by 950.4.
    ImGui::SetNextWindowPos(ImVec2(0.5f * display.x, 0.55f * display.y), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(0.95f * display.x, 0.88f * display.y));
    ImGui::SetNextWindowBgAlpha(0.6f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28.0f, 22.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f, 12.0f));
    state.id.assign("##menu_");
    state.id.append(title.data(), title.size());
    ImGui::Begin(state.id.c_str(), nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoSavedSettings);
    if (!title.empty()) {
        ImFont* font = static_cast<ImFont*>(context.default_title_font);
        if (font) ImGui::PushFont(font);
        BidiReorderInto(state.text, title);
        const float width = ImGui::CalcTextSize(state.text.c_str()).x;
        ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetWindowWidth() - width) * 0.5f));
        ImGui::TextUnformatted(state.text.c_str());
        if (font) ImGui::PopFont();
        ImGui::Spacing();
    }
    // Kept in the state, so EndScriptMenuWindow pops exactly what was pushed here even if the
    // context's font has changed by then.
    state.default_body_pushed = context.default_body_font != nullptr;
    if (state.default_body_pushed) ImGui::PushFont(static_cast<ImFont*>(context.default_body_font));
}

// A UTF-8 text cut to at most `bytes` bytes at a character's start.
size_t CutAtCharacter(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text.size();
    // text[cut] is the first byte left out; while it is a continuation byte (10xxxxxx), the
    // character before it is incomplete and the cut moves back. With 254 ASCII bytes and then a
    // two-byte character, a limit of 255 gives 254.
    size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

} // namespace

float MenuLayoutScale(const ScriptUiState& state, const UiTheme& theme) {
    return Themed(state, theme) ? theme.ui_scale * theme.fit_scale : 1.0f;
}

void BeginScriptMenu(ScriptUiState& state, UiTheme& theme, ThemeContext& context, std::string_view title) {
    // Fixed for the whole menu: the end must close the kind of window that was opened, even if the
    // theme is switched on or off in between.
    state.menu_themed = theme.active;
    if (theme.active) {
        BidiReorderInto(state.text, title);
        DrawScriptMenu(theme, context, title, state.text);
    } else {
        BeginDefaultMenu(state, context, title);
    }
    state.item_counter = 0;
    UpdatePointerMode(state);
    state.centring = true;
    state.current_menu.assign(title.data(), title.size());
    // A menu's two row lists are made once, with room for the rows of most menus.
    constexpr size_t kRowsReserved = 32;
    auto now = state.rows_this_frame.find(title);
    if (now == state.rows_this_frame.end()) {
        now = state.rows_this_frame.emplace(std::string(title), std::vector<int32_t>{}).first;
        now->second.reserve(kRowsReserved);
    }
    auto before = state.rows_previous_frame.find(title);
    if (before == state.rows_previous_frame.end()) {
        before = state.rows_previous_frame.emplace(std::string(title), std::vector<int32_t>{}).first;
        before->second.reserve(kRowsReserved);
    }
    // Copied before the clear: what the last frame counted becomes the previous rows, and this
    // frame starts from none.
    before->second = now->second;  // the storage is reused frame after frame
    now->second.clear();
    state.rows = &now->second;
    state.previous_rows = &before->second;
}

void EndScriptMenuWindow(ScriptUiState& state, UiTheme& theme, ThemeContext& context) {
    if (state.menu_themed) {
        EndScriptMenu(theme, context);
    } else {
        ImGui::Dummy(ImVec2(1.0f, 0.0f));
        // Undone in reverse: the font was pushed inside the window and has to go before End, while
        // the two style variables were pushed before Begin and go after it.
        if (state.default_body_pushed) ImGui::PopFont();
        state.default_body_pushed = false;
        ImGui::End();
        ImGui::PopStyleVar(2);
    }
    state.rows = nullptr;
    state.previous_rows = nullptr;
}

void CenterNextItem(const ScriptUiState& state, float width) {
    if (!state.centring) return;
    const ImVec2 cursor = ImGui::GetCursorPos();
    // An item that ScriptSameLine placed stays beside the one before it; centring could lay it
    // over that item. The exact comparison works because the cursor has not moved since it was
    // saved.
    if (cursor.x == state.same_line_x && cursor.y == state.same_line_y) return;
    ImGui::SetCursorPosX(std::max(cursor.x, (ImGui::GetWindowWidth() - width) * 0.5f));
}

namespace {

// A text input's or slider's width and place: 360 centred, or the menu's width with the theme's
// input style inside a themed menu (true then: the caller pops the style).
bool BeginField(const ScriptUiState& state, UiTheme& theme) {
    const bool themed = Themed(state, theme);
    const float width = themed ? theme.content_width : kDefaultItemWidth;
    CenterNextItem(state, width);
    if (themed) PushInputStyle(theme);
    // Holds for the next item alone, so the field has to be submitted right after BeginField.
    ImGui::SetNextItemWidth(width);
    return themed;
}

} // namespace

bool ScriptButton(ScriptUiState& state, UiTheme& theme, ThemeContext& context, std::string_view label) {
    bool clicked = false;
    if (!Themed(state, theme) || !state.rows) {
        CenterNextItem(state, kDefaultItemWidth);
        clicked = ImGui::Button(DisplayLabel(state.text, label), ImVec2(kDefaultItemWidth, 0.0f));
    } else {
        // Buttons on one line share the menu's width; the first of a row knows from the last
        // frame how many follow it.
        const ImVec2 cursor = ImGui::GetCursorPos();
        std::vector<int32_t>& rows = *state.rows;
        // A cursor anywhere but where ScriptSameLine left it means a new row, counted from 0.
        if (rows.empty() || cursor.x != state.same_line_x || cursor.y != state.same_line_y) rows.push_back(0);
        const int32_t count = ++rows.back();
        const size_t row = rows.size() - 1;
        // The count so far falls short for the earlier buttons of a row, so last frame's total for
        // the same row fills in. In the first frame of a row of two, the first button still counts
        // as alone; from the next frame on both share the width.
        int32_t n = count;
        if (state.previous_rows && row < state.previous_rows->size()) n = std::max(n, (*state.previous_rows)[row]);
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        // With a content width of 400 and a spacing of 10, two buttons get (400 - 10) / 2 = 195
        // each. A lone button passes 0.
        const float width = n >= 2 ? (theme.content_width - static_cast<float>(n - 1) * spacing) / n : 0.0f;
        CenterNextItem(state, theme.content_width);
        clicked = ThemedButton(theme, context, DisplayLabel(state.text, label), width, 0.0f);
    }
    RecordItemRect(state, label);
    // The increment stands left of the &&, so it happens for each button, and just the first takes
    // the focus, in the frame the window appears. Later frames leave the player's own position
    // alone.
    if (state.item_counter++ == 0 && ImGui::IsWindowAppearing()) {
        ImGui::SetItemDefaultFocus();
        if (!state.pointer_mode) compat::SetNavCursorVisible(true);
    }
    return clicked;
}

const std::string& ScriptInput(ScriptUiState& state, UiTheme& theme, std::string_view label,
                               std::string_view initial, bool drawing) {
    auto found = state.text_inputs.find(label);
    // The initial text counts just the first time a label is seen; after that the stored text
    // stands, also in another menu that uses the same label.
    if (found == state.text_inputs.end())
        found = state.text_inputs.emplace(std::string(label), std::string(initial)).first;
    std::string& value = found->second;
    if (!drawing) return value;

    char buffer[kInputBufferBytes];
    // One byte of the 256 is for the terminator. A longer stored text shows cut, and keeps its
    // full length until an edit copies the buffer back.
    const size_t kept = CutAtCharacter(value, kInputBufferBytes - 1);
    std::memcpy(buffer, value.data(), kept);
    buffer[kept] = '\0';
    const bool themed = BeginField(state, theme);
    BidiReorderInto(state.text, label);
    if (ImGui::InputTextWithHint(HiddenId(state.id, label), state.text.c_str(), buffer, sizeof buffer))
        value.assign(buffer);
    if (themed) PopInputStyle(theme);
    RecordItemRect(state, label);
    return value;
}

// Accepts a printf format with one floating-point conversion: "%.1f%%" passes, while "%d", "%f %f"
// and "50" are refused. ScriptSlider's format reaches ImGui with a single float behind it, so
// another type or a second conversion would read an argument that was not passed.
bool IsSingleFloatFormat(std::string_view format) {
    int conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (++i >= format.size()) return false;
        if (format[i] == '%') continue;
        while (i < format.size() && std::strchr("-+ #0", format[i])) ++i;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
        }
        if (i >= format.size() || !std::strchr("fFeEgGaA", format[i])) return false;
        ++conversions;
    }
    return conversions == 1;
}

float ScriptSlider(ScriptUiState& state, UiTheme& theme, std::string_view label, float value, float min, float max,
                   std::string_view format) {
    const bool themed = BeginField(state, theme);
    // The label shows inside the slider: its "%" doubled, so no text of the script is read as a
    // conversion.
    BidiReorderInto(state.text, label);
    // A label "Mix 50%" becomes "Mix 50%%: " and, with "%.1f" and a value of 3, shows as "Mix 50%:
    // 3.0".
    state.format.clear();
    for (char c : state.text) {
        state.format.push_back(c);
        if (c == '%') state.format.push_back('%');
    }
    state.format.append(": ");
    if (IsSingleFloatFormat(format))
        state.format.append(format.data(), format.size());
    else
        state.format.append("%.2f");
    ImGui::SliderFloat(HiddenId(state.id, label), &value, min, max, state.format.c_str(),
                       ImGuiSliderFlags_AlwaysClamp);
    if (themed) PopInputStyle(theme);
    RecordItemRect(state, label);
    return value;
}

void ScriptSameLine(ScriptUiState& state) {
    ImGui::SameLine();
    // Saved after SameLine has moved the cursor; CenterNextItem and ScriptButton compare with it
    // to know that the next item continues the row.
    const ImVec2 cursor = ImGui::GetCursorPos();
    state.same_line_x = cursor.x;
    state.same_line_y = cursor.y;
}

void ScriptSpace(const ScriptUiState& state, const UiTheme& theme, float height) {
    ImGui::Dummy(ImVec2(1.0f, MenuLayoutScale(state, theme) * height));
}

void ScriptFlowingText(const ScriptUiState& state, const UiTheme& theme, std::string_view text) {
    const float wrap = kTextWrap * MenuLayoutScale(state, theme);
    // ImGui's own wrapping lays text out from left to right, so this text goes through the line
    // breaker below.
    if (HasRightToLeft(text)) {
        DrawWrappedRightToLeft(text, wrap);
        return;
    }
    // ImGui counts the wrap position from the window's left edge and not from the cursor, hence
    // the sum.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
}

// Shaped as a whole first, so letters keep the joins of their words across the line breaks.
void DrawWrappedRightToLeft(std::string_view text, float width) { DrawWrappedText(BidiShape(text), width); }

void TextLine(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

// Breaks each paragraph in reading order, then reorders each line for display; reordering first
// would put the end of a right-to-left sentence on the first line. The lines are collected before
// drawing, since right alignment needs the widest.
void DrawWrappedText(std::string_view text, float width) {
    struct Line {
        std::string text;
        bool right_to_left = false;
        float width = 0.0f;
    };
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    std::vector<Line> lines;
    size_t start = 0;
    // With <= an empty text gives one blank line, and a text ending in a newline gets one after
    // it.
    while (start <= text.size()) {
        size_t stop = text.find('\n', start);
        if (stop == std::string_view::npos) stop = text.size();
        const std::string_view paragraph = text.substr(start, stop - start);
        const bool rtl = IsRightToLeft(paragraph);
        if (paragraph.empty()) lines.push_back({std::string(), rtl, 0.0f});
        const char* p = paragraph.data();
        const char* end = p + paragraph.size();
        while (p < end) {
            const char* cut = font->CalcWordWrapPositionA(size / font->FontSize, p, end, width);
            if (cut <= p) {  // a word longer than the width: one whole character at least
                cut = p + 1;
                while (cut < end && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) ++cut;
            }
            Line line;
            // The paragraph's direction is passed for each of its lines, so a line of Latin words
            // alone still counts as part of a right-to-left paragraph.
            line.text = BidiReorder(std::string_view(p, static_cast<size_t>(cut - p)), rtl ? 1 : 0);
            line.right_to_left = rtl;
            line.width = font->CalcTextSizeA(size, FLT_MAX, 0.0f, line.text.c_str()).x;
            lines.push_back(std::move(line));
            p = cut;
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
        }
        start = stop + 1;
    }
    float widest = 0.0f;
    for (const Line& line : lines) widest = std::max(widest, line.width);
    const float available = ImGui::GetContentRegionAvail().x;
    const float block = available > 0.0f ? std::min(width, available) : widest;
    const float x = ImGui::GetCursorPosX();
    for (const Line& line : lines) {
        ImGui::SetCursorPosX(line.right_to_left ? x + std::max(block, widest) - line.width : x);
        ImGui::TextUnformatted(line.text.c_str());
    }
}

// ---- free drawing

namespace {

constexpr float kFarOff = 1e6f;

// The test is written as "not within" so that NaN, for which <= is false, is refused along with
// infinities and far-off values.
bool OnScreenRange(std::initializer_list<float> values) {
    for (float v : values)
        if (!(std::abs(v) <= kFarOff)) return false;
    return true;
}

} // namespace

std::pair<float, float> MeasureText(std::string_view text, float size, float wrap) {
    ImFont* font = ImGui::GetFont();
    const float pixels = size > 0.0f ? size : ImGui::GetFontSize();
    const ImVec2 measured =
        font->CalcTextSizeA(pixels, FLT_MAX, std::max(wrap, 0.0f), text.data(), text.data() + text.size());
    return {measured.x, measured.y};
}

std::pair<float, float> DrawScriptText(float x, float y, std::string_view text, const TextOptions& options) {
    ImFont* font = ImGui::GetFont();
    const float size = options.size > 0.0f ? std::max(options.size, 1.0f) : ImGui::GetFontSize();
    const float wrap = options.wrap > 0.0f && std::isfinite(options.wrap) ? options.wrap : 0.0f;
    const auto [w, h] = MeasureText(text, size, wrap);
    // The alignments say which share of the text lies before the point: with align_x = 0.5, x =
    // 960 and a width of 200, the text starts at 860.
    const float cx = x - options.align_x * w, cy = y - options.align_y * h;
    if (!OnScreenRange({cx, cy})) return {w, h};
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    const char* begin = text.data();
    const char* end = begin + text.size();
    const float alpha = std::clamp(options.colour.a, 0.0f, 1.0f);
    if (options.shadow)
        list->AddText(font, size, ImVec2(cx + 1.0f, cy + 1.0f), Packed({0.0f, 0.0f, 0.0f, alpha * 0.75f}), begin, end,
                      wrap);
    Colour4 colour = options.colour;
    colour.a = alpha;
    list->AddText(font, size, ImVec2(cx, cy), Packed(colour), begin, end, wrap);
    return {w, h};
}

void DrawScriptRect(float x, float y, float w, float h, const RectOptions& options) {
    // The far corner is tested as well: x and w of 900,000 each pass alone but add up to
    // 1,800,000.
    if (!OnScreenRange({x, y, w, h, x + w, y + h})) return;
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    Colour4 colour = options.colour;
    colour.a = std::clamp(colour.a, 0.0f, 1.0f);
    const float rounding = std::isfinite(options.rounding) ? std::max(options.rounding, 0.0f) : 0.0f;
    if (options.fill) {
        list->AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), Packed(colour), rounding);
    } else {
        const float thickness = std::isfinite(options.thickness) ? std::clamp(options.thickness, 0.0f, kFarOff) : 2.0f;
        list->AddRect(ImVec2(x, y), ImVec2(x + w, y + h), Packed(colour), rounding, 0, thickness);
    }
}

void DrawScriptLine(float x1, float y1, float x2, float y2, const Colour4& colour, float thickness) {
    if (!OnScreenRange({x1, y1, x2, y2})) return;
    Colour4 c = colour;
    c.a = std::clamp(c.a, 0.0f, 1.0f);
    const float t = std::isfinite(thickness) ? std::clamp(thickness, 0.0f, kFarOff) : 2.0f;
    ImGui::GetBackgroundDrawList()->AddLine(ImVec2(x1, y1), ImVec2(x2, y2), Packed(c), t);
}

// The eight numbers are four (x, y) pairs in order round the quad, and each uv pair belongs to the
// corner at the same place.
void DrawImageQuad(uint64_t texture, const float corners[8], const float uv[8], const Colour4& tint) {
    for (int i = 0; i < 8; ++i)
        if (!(std::abs(corners[i]) <= kFarOff)) return;
    ImGui::GetBackgroundDrawList()->AddImageQuad(
        TextureId(texture), ImVec2(corners[0], corners[1]), ImVec2(corners[2], corners[3]),
        ImVec2(corners[4], corners[5]), ImVec2(corners[6], corners[7]), ImVec2(uv[0], uv[1]), ImVec2(uv[2], uv[3]),
        ImVec2(uv[4], uv[5]), ImVec2(uv[6], uv[7]), Packed(tint));
}

// Unlike the drawing above, this is an item in the current window's layout at its cursor, so just
// its size is tested for range.
void DrawImageItem(uint64_t texture, float w, float h, float u0, float v0, float u1, float v1, const Colour4& tint) {
    if (!OnScreenRange({w, h})) return;
    ImGui::Image(TextureId(texture), ImVec2(w, h), ImVec2(u0, v0), ImVec2(u1, v1),
                 ImVec4(tint.r, tint.g, tint.b, tint.a), ImVec4(0, 0, 0, 0));
}

// ---- queries

bool InterfaceFrameOpen() { return ImGui::GetCurrentContext() && ImGui::GetCurrentContext()->WithinFrameScope; }

bool DisplaySize(float& width, float& height) {
    width = height = 0.0f;
    if (!InterfaceFrameOpen()) return false;
    width = ImGui::GetIO().DisplaySize.x;
    height = ImGui::GetIO().DisplaySize.y;
    return true;
}

bool BackPressed() {
    // While a text field has the keyboard, Escape belongs to it and must not count as a step back
    // as well.
    if (!InterfaceFrameOpen() || ImGui::GetIO().WantTextInput) return false;
    return compat::KeyPressed(Key::Escape) || compat::KeyPressed(Key::GamepadFaceRight);
}

} // namespace kx::ui
