/*
 * Draws the developer windows with Dear ImGui from plain view data, and hands the user's input
 * back through return values, the caller's pointers or a callback. Overlay panels are lists of
 * rows that all go through DrawRow. The overlays and the "World" window are kept off a given
 * rectangle by testing where they were last drawn, since a window's size is known only after it
 * has been laid out. The drawing functions must run inside an ImGui frame; FontGlobalScale and
 * InterfaceFrameRate also work without a context.
 */
#include "ui/DevWindows.h"

#include <algorithm>
#include <cfloat>

#include "ui/ImGuiCompat.h"

namespace kx::ui {

namespace {

// NoInputs lets the mouse through to whatever lies under an overlay.
constexpr ImGuiWindowFlags kOverlayFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                           ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                           ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing;

ImVec4 Colour(const Rgba4& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Unformatted, so a percent sign in the text is not read as a format.
void TextOf(const std::string& text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

// Wrapped text in a window that fits its contents wraps at a fixed width (0: the window's
// edge), not at the width the window had last frame.
void WrappedText(const std::string& text, float wrapAt) {
    ImGui::PushTextWrapPos(wrapAt);
    TextOf(text);
    ImGui::PopTextWrapPos();
}

// A separator row ignores its other fields. Otherwise the row is a bar or a text, chosen by the
// sign of `bar`.
void DrawRow(const PanelRow& row, float wrapAt) {
    if (row.separator) {
        ImGui::Separator();
        return;
    }
    if (row.same_line) {
        // A negative x continues right after the previous item; otherwise x is the column to
        // continue at.
        if (row.x >= 0.0f)
            ImGui::SameLine(row.x);
        else
            ImGui::SameLine();
    }
    // The Unindent at the end must keep the same condition, or the left margin would drift for the
    // rows that follow.
    if (row.indent > 0.0f && !row.same_line) ImGui::Indent(row.indent);
    if (row.bar >= 0.0f) {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        // A value of 0.5 fills 60 of the 120 pixels; 0 still counts as a bar, with no length.
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, at.y + 3.0f), ImVec2(at.x + 120.0f * row.bar, at.y + 13.0f),
                                                  IM_COL32(255, 170, 60, 200));
        // Drawing into the list does not move the cursor, so this reserves the bar's space for the
        // layout.
        ImGui::Dummy(ImVec2(120.0f, 14.0f));
    } else {
        if (row.coloured) ImGui::PushStyleColor(ImGuiCol_Text, Colour(row.colour));
        // The wrap position is measured from the window's left edge, not from the text, so the
        // cursor's x is added to give indented rows the same text width.
        if (row.wrapped)
            WrappedText(row.text, wrapAt > 0.0f ? ImGui::GetCursorPosX() + wrapAt : 0.0f);
        else
            TextOf(row.text);
        if (row.coloured) ImGui::PopStyleColor();
    }
    if (row.indent > 0.0f && !row.same_line) ImGui::Unindent(row.indent);
}

} // namespace

// GetIO needs a context, so without one a neutral scale of 1 is returned.
float FontGlobalScale() { return ImGui::GetCurrentContext() ? ImGui::GetIO().FontGlobalScale : 1.0f; }

float InterfaceFrameRate() { return ImGui::GetCurrentContext() ? ImGui::GetIO().Framerate : 0.0f; }

// Where the window of that name was last drawn; empty when it never was.
ScreenRect LastRectOf(const char* id) {
    // ImGui keeps a window's record after it stops being drawn, so the rectangle can be older than
    // one frame. Asked before this frame's Begin, it gives the earlier place.
    const ImGuiWindow* window = ImGui::FindWindowByName(id);
    if (!window) return {};
    return {window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x, window->Pos.y + window->Size.y};
}

void DrawOverlayWindow(const char* id, const OverlayPlace& place, const std::vector<PanelRow>& rows,
                       const ScreenRect& clear) {
    // While hidden, the window is not laid out and its rectangle stays as it was, so it comes back
    // once `clear` is empty or has moved off that spot.
    if (!clear.Empty() && LastRectOf(id).Overlaps(clear)) return;
    // The pivot picks the point of the window that lands on x, y: (1, 0) hangs it by its top right
    // corner.
    ImGui::SetNextWindowPos(ImVec2(place.x, place.y), ImGuiCond_Always, ImVec2(place.pivot_x, place.pivot_y));
    if (place.width > 0.0f) ImGui::SetNextWindowSize(ImVec2(place.width, 0.0f), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(place.alpha);
    ImGuiWindowFlags flags = kOverlayFlags;
    // Auto-resize would override the fixed width. The height given as 0 still fits the contents.
    if (place.width > 0.0f) flags &= ~ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin(id, nullptr, flags)) {
        // A fixed width wraps at the window's edge; a fitted window needs a limit of its own, 32
        // font heights.
        const float wrapAt = place.width > 0.0f ? 0.0f : ImGui::GetFontSize() * 32.0f;
        for (const PanelRow& row : rows) DrawRow(row, wrapAt);
    }
    // End belongs to every Begin, even one that returned false.
    ImGui::End();
}

void DrawBackgroundLines(const std::vector<ScreenLine>& lines) {
    if (lines.empty()) return;
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    for (const ScreenLine& l : lines)
        list->AddLine(ImVec2(l.x0, l.y0), ImVec2(l.x1, l.y1), IM_COL32(l.r, l.g, l.b, l.a), l.thickness);
}

// Moves a window beside `clear`, left side first. With `clear` from 400 to 900 on a display 1280
// wide, a width of 300 goes to x = 90. A width of 395 fits neither side (-5 on the left, 1305 on
// the right), so the result is false and x and y are left alone.
bool PlaceClearOf(const ScreenRect& clear, float display_w, float display_h, float width, float height, float& x,
                  float& y) {
    constexpr float kGap = 10.0f;
    if (!ScreenRect{x, y, x + width, y + height}.Overlaps(clear)) return true;
    // The inner max keeps the bounds in order when the window is taller than the display, as
    // std::clamp requires.
    const float top = std::clamp(y, 0.0f, std::max(0.0f, display_h - height));
    if (clear.x0 - kGap - width >= 0.0f) {
        x = clear.x0 - kGap - width;
    } else if (clear.x1 + kGap + width <= display_w) {
        x = clear.x1 + kGap;
    } else {
        return false;
    }
    y = top;
    return true;
}

void DrawWorldTuningWindow(const WorldTuning& v, const ScreenRect& clear) {
    // Applies only while ImGui has no position for the window, so a place the user dragged it to
    // is kept.
    ImGui::SetNextWindowPos(ImVec2(10.0f, 220.0f), ImGuiCond_FirstUseEver, ImVec2(0.0f, 0.0f));
    const ScreenRect last = LastRectOf("World");
    if (!clear.Empty() && !last.Empty()) {
        float x = last.x0, y = last.y0;
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        // With no room on either side the window is left out for this frame. Its last rectangle
        // remains, so the test is made again next frame.
        if (!PlaceClearOf(clear, display.x, display.y, last.x1 - last.x0, last.y1 - last.y0, x, y)) return;
        // Forced only when the place has to change; otherwise the window would be pinned and could
        // not be dragged. It replaces the position asked for above.
        if (x != last.x0 || y != last.y0) ImGui::SetNextWindowPos(ImVec2(x, y), ImGuiCond_Always);
    }
    if (ImGui::Begin("World", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing)) {
        // The members of `v` are pointers, so the widgets write straight into the caller's values
        // although `v` is const. The three colours must each point to three floats.
        ImGui::ColorEdit3("Sky zenith", v.sky_zenith);
        ImGui::ColorEdit3("Sky horizon", v.sky_horizon);
        ImGui::ColorEdit3("Ground", v.ground);
        ImGui::SliderFloat("Ambient", v.ambient, 0.0f, 3.0f, "%.3f");
        ImGui::SliderFloat("Exposure", v.exposure, 0.1f, 4.0f, "%.3f");
        ImGui::SliderFloat("Bloom", v.bloom, 0.0f, 2.0f, "%.3f");
        ImGui::SliderFloat("Fog", v.fog, 0.0f, 0.05f, "%.4f");
        ImGui::SliderFloat("FOV", v.fov, 40.0f, 110.0f, "%.3f");
        ImGui::Checkbox("SSAO", v.ssao);
        ImGui::Checkbox("Bloom on", v.bloom_on);
        ImGui::Checkbox("Point/spot shadows", v.point_shadows);
    }
    ImGui::End();
}

namespace {

// Carries the handler and its argument through the single user pointer ImGui offers.
struct ConsoleCallbackUser {
    ConsoleEditHandler handler;
    void* user;
};

// ImGui runs this from inside InputText. The handler gets a copy of the line and answers by
// setting `replace` and `replacement`; it is called without a null test, so one must be given.
int ConsoleCallback(ImGuiInputTextCallbackData* data) {
    auto* owner = static_cast<ConsoleCallbackUser*>(data->UserData);
    ConsoleEdit edit;
    if (data->EventFlag == ImGuiInputTextFlags_CallbackHistory) {
        edit.kind = ConsoleEdit::Kind::History;
        edit.up = data->EventKey == ImGuiKey_UpArrow;
        if (!edit.up && data->EventKey != ImGuiKey_DownArrow) return 0;
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackCompletion) {
        edit.kind = ConsoleEdit::Kind::Completion;
    } else {
        return 0;
    }
    edit.line.assign(data->Buf, static_cast<size_t>(data->BufTextLen));
    owner->handler(edit, owner->user);
    if (edit.replace) {
        // Edited through ImGui's own calls, which keep its text length and cursor in step with the
        // buffer.
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, edit.replacement.data(), edit.replacement.data() + edit.replacement.size());
    }
    return 0;
}

} // namespace

ConsoleWindowResult DrawConsoleWindow(const std::deque<std::string>& log, bool& scroll_to_end, bool& focus,
                                      char* line, size_t size, ConsoleEditHandler handler, void* user) {
    ConsoleWindowResult result;
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f), ImGuiCond_Always, ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(io.DisplaySize.x, io.DisplaySize.y * 0.42f), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.88f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("Lua console", nullptr, flags)) {
        // Room for the input line; the negative child height below means all the space but this
        // much.
        const float footer = ImGui::GetStyle().ItemSpacing.y + ImGui::GetFrameHeightWithSpacing();
        ImGui::BeginChild("log", ImVec2(0.0f, -footer), false, ImGuiWindowFlags_HorizontalScrollbar);
        for (const std::string& text : log) {
            // rfind with position 0 looks only at the start, so this is a prefix test.
            const bool error = text.rfind("error:", 0) == 0;
            const bool echo = text.rfind("> ", 0) == 0;
            if (error) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.45f, 0.4f, 1.0f));
            if (echo) ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.6f, 0.8f, 1.0f, 1.0f));
            TextOf(text);
            // A line cannot start with both prefixes, so at most one colour was pushed and one pop
            // is enough.
            if (error || echo) ImGui::PopStyleColor();
        }
        // Done after the last line, when the cursor is at the bottom. The request is cleared so
        // that the user can scroll back up, and it stays pending while the window is collapsed.
        if (scroll_to_end) {
            ImGui::SetScrollHereY(1.0f);
            scroll_to_end = false;
        }
        ImGui::EndChild();

        // Lives on the stack, which is enough because the callback runs only during the InputText
        // call below.
        ConsoleCallbackUser owner{handler, user};
        // Leaves 130 pixels for the button on the same line.
        ImGui::PushItemWidth(ImGui::GetWindowWidth() - 130.0f);
        const ImGuiInputTextFlags inputFlags = ImGuiInputTextFlags_EnterReturnsTrue |
                                               ImGuiInputTextFlags_CallbackHistory |
                                               ImGuiInputTextFlags_CallbackCompletion;
        if (focus) {
            // Focuses the next widget, so it must stay directly ahead of the InputText.
            ImGui::SetKeyboardFocusHere();
            focus = false;
        }
        // True only in the frame Enter is pressed. The text stays in `line`, and taking it out is
        // up to the caller.
        result.entered = ImGui::InputText("##line", line, size, inputFlags, &ConsoleCallback, &owner);
        // Enter lets go of the line: it is taken back in the same frame, so a key pressed just after
        // (the history's Up, the next line) reaches it however long the frame took.
        if (result.entered) ImGui::SetKeyboardFocusHere(-1);
        ImGui::PopItemWidth();
        ImGui::SameLine();
        result.inspect = ImGui::Button("Inspect");
    }
    ImGui::End();
    return result;
}

CrashOfferAnswer DrawCrashOfferWindow(const CrashOfferView& view) {
    CrashOfferAnswer answer = CrashOfferAnswer::None;
    const ImGuiIO& io = ImGui::GetIO();
    const float width = std::min(720.0f, 0.92f * io.DisplaySize.x);
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum widths pin the width, so auto-resize changes only the height.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0.0f), ImVec2(width, FLT_MAX));
    // Asked for in every frame, so the offer stays in front of the other windows.
    ImGui::SetNextWindowFocus();
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("Send a crash report?", nullptr, flags)) {
        const float wrapAt = width - ImGui::GetStyle().WindowPadding.x * 2.0f;
        // The order decides what shows: sending comes first and has no buttons, so the answer
        // stays None; then a result, which can only be closed; and the question only when neither
        // applies.
        if (view.sending) {
            ImGui::TextUnformatted("Sending the report...");
        } else if (!view.result.empty()) {
            WrappedText(view.result, wrapAt);
            if (ImGui::Button("Close")) answer = CrashOfferAnswer::Close;
        } else {
            WrappedText(view.question, wrapAt);
            ImGui::Spacing();
            ImGui::TextUnformatted("What would be sent:");
            for (const std::string& file : view.file_lines) {
                ImGui::Bullet();
                ImGui::SameLine();
                WrappedText(file, wrapAt);
            }
            ImGui::Spacing();
            ImGui::TextUnformatted("The report says:");
            ImGui::Indent();
            WrappedText(view.summary, wrapAt);
            ImGui::Unindent();
            WrappedText(view.destination, wrapAt);
            ImGui::Spacing();
            if (ImGui::Button("Send the report")) answer = CrashOfferAnswer::Send;
            ImGui::SameLine();
            if (ImGui::Button("Don't send")) answer = CrashOfferAnswer::DontSend;
        }
    }
    ImGui::End();
    // None in every frame without a click, so the caller has to act on the frame that returns
    // something else.
    return answer;
}

} // namespace kx::ui
