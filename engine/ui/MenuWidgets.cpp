/*
 * Thin wrappers turn the engine's strings, colours and rectangles into ImGui calls; what lasts
 * between calls lives in ImGui, apart from one text buffer for labels that must end in a zero.
 * Widgets that report to the narrator do so right after they are drawn, because RecordLastItem
 * takes the id of ImGui's last item. Begin and End calls pair as in ImGui: EndWindow and
 * EndDisabled are due whatever happened, but EndCombo, TreePop, EndTab, EndTabBar and EndTable
 * follow only a call that returned true.
 */
#include "ui/MenuWidgets.h"

#include <algorithm>
#include <cstdarg>
#include <string>

#include "ui/ImGuiCompat.h"
#include "ui/Narrator.h"

namespace kx::ui {

namespace {

ImVec4 ToVec4(const Rgba4& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Labels handed to the library must end in a zero; views of longer texts are copied here.
const char* Terminated(std::string_view text) {
    // One buffer serves all callers, so a returned pointer holds only until the next call: two
    // results can't be passed to the same widget.
    static std::string copy;
    copy.assign(text);
    return copy.c_str();
}

// What the narrator may read of the item just drawn.
void NoteFocus(std::string_view label, uint32_t flags = 0) { RecordLastItem(label, flags); }

void Unformatted(std::string_view text) { ImGui::TextUnformatted(text.data(), text.data() + text.size()); }

} // namespace

void BeginCentredWindow(const char* title, float width) {
    const ImGuiIO& io = ImGui::GetIO();
    // The pivot of 0.5, 0.5 puts the window's middle on the point: on a 1920 by 1080 display, a
    // window 400 wide is centred at 960, 540 and starts at x = 760.
    ImGui::SetNextWindowPos(ImVec2(0.5f * io.DisplaySize.x, 0.5f * io.DisplaySize.y), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // A height of 0 lets ImGui fit that axis to the contents, while the width stays as given.
    ImGui::SetNextWindowSize(ImVec2(width, 0.0f), ImGuiCond_Always);
    ImGui::Begin(title, nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_AlwaysAutoResize);
}

void EndWindow() { ImGui::End(); }
ScreenRect CurrentWindowRect() {
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    if (!window) return {};
    // Inside a child window this climbs to the outermost one, so the whole window is measured and
    // not just a scrolled part of it.
    if (window->RootWindow) window = window->RootWindow;
    return {window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x, window->Pos.y + window->Size.y};
}

bool WindowAppearing() { return ImGui::IsWindowAppearing(); }

void FocusLastItemWithCursor() {
    // ImGui acts on this only while the window is appearing; in later frames the player's own
    // choice of focus stays.
    ImGui::SetItemDefaultFocus();
    compat::SetNavCursorVisible(true);
}

void ScrollCursorToTop() { ImGui::SetScrollHereY(0.0f); }
float AvailableWidth() { return ImGui::GetContentRegionAvail().x; }

bool Button(std::string_view label, float width, float height) {
    const bool clicked = ImGui::Button(Terminated(label), ImVec2(width, height));
    // The note has to follow the widget directly: another item drawn in between would receive this
    // label.
    NoteFocus(label);
    return clicked;
}
bool SmallButton(std::string_view label) {
    const bool clicked = ImGui::Button(Terminated(label));
    NoteFocus(label);
    return clicked;
}
bool ArrowButton(const char* id, bool up) { return ImGui::ArrowButton(id, up ? ImGuiDir_Up : ImGuiDir_Down); }
bool Checkbox(const char* label, bool& value) {
    const bool clicked = ImGui::Checkbox(label, &value);
    // ImGui has already flipped the value on a click, so the narrator gets the new state.
    NoteFocus(label, kItemCheckable | (value ? kItemChecked : 0));
    return clicked;
}
bool RadioButton(const char* label, bool active) {
    const bool clicked = ImGui::RadioButton(label, active);
    NoteFocus(label, kItemCheckable | (active ? kItemChecked : 0));
    return clicked;
}

bool SliderFloat(const char* label, float& value, float min, float max, const char* format) {
    const bool changed = ImGui::SliderFloat(label, &value, min, max, format);
    NoteFocus(label);
    // A typed value (ctrl-click) may lie outside the range, or be no number at all.
    if (!(value >= min)) value = min;
    // A NaN fails the comparison above and has become min by now, so only real numbers reach this
    // one.
    if (value > max) value = max;
    return changed;
}

bool SliderInt(const char* label, int& value, int min, int max, const char* format) {
    const bool changed = ImGui::SliderInt(label, &value, min, max, format);
    NoteFocus(label);
    // std::clamp needs min <= max. The result in `changed` dates from before the clamp, so it can
    // be true although the value ends where it was.
    value = std::clamp(value, min, max);
    return changed;
}

bool BeginCombo(const char* label, std::string_view preview) {
    const bool open = ImGui::BeginCombo(label, Terminated(preview));
    NoteFocus(label);
    return open;
}
bool ComboEntry(std::string_view label, bool selected) {
    // `selected` only highlights the entry; the return value is true in the frame in which it is
    // picked.
    const bool chosen = ImGui::Selectable(Terminated(label), selected);
    NoteFocus(label);
    return chosen;
}
void EndCombo() { ImGui::EndCombo(); }

void SetNextItemWidth(float width) {
    // With 0 no call is made, so a width set by PushItemWidth still applies.
    if (width != 0.0f) ImGui::SetNextItemWidth(width);
}
void PushItemWidth(float width) { ImGui::PushItemWidth(width); }
void PopItemWidth() { ImGui::PopItemWidth(); }
void BeginDisabled(bool disabled) { ImGui::BeginDisabled(disabled); }
void EndDisabled() { ImGui::EndDisabled(); }

void ItemTooltip(bool when_disabled, const char* format, ...) {
    // ImGui reports a greyed item as not hovered unless this flag is given. Leaving early also
    // spares the formatting when no tooltip shows.
    if (!ImGui::IsItemHovered(when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) return;
    va_list args;
    va_start(args, format);
    ImGui::SetTooltipV(format, args);
    va_end(args);
}

void ItemTooltipText(std::string_view text) {
    if (!ImGui::IsItemHovered()) return;
    ImGui::BeginTooltip();
    Unformatted(text);
    ImGui::EndTooltip();
}

bool ItemRightClicked() { return ImGui::IsItemClicked(ImGuiMouseButton_Right); }

// The offset of 0 continues right after the previous item; a negative spacing means the style's
// own.
void SameLine(float spacing) { ImGui::SameLine(0.0f, spacing); }
void Separator() { ImGui::Separator(); }

void SeparatorText(std::string_view text) {
    ImGui::Spacing();
    Unformatted(text);
    ImGui::Separator();
}

void Text(std::string_view text) { Unformatted(text); }

void TextColoured(const Rgba4& colour, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(colour));
    Unformatted(text);
    ImGui::PopStyleColor();
}

void TextDisabled(std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    Unformatted(text);
    ImGui::PopStyleColor();
}

void TextWrapped(std::string_view text) {
    // A wrap position of 0 wraps at the right edge of the content area.
    ImGui::PushTextWrapPos(0.0f);
    Unformatted(text);
    ImGui::PopTextWrapPos();
}

void TextWrappedColoured(const Rgba4& colour, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(colour));
    TextWrapped(text);
    ImGui::PopStyleColor();
}

void BulletText(std::string_view text) {
    ImGui::Bullet();
    Unformatted(text);
}

bool TreeNode(const char* label, bool open_at_first) {
    // The flag counts only until ImGui has stored a state for the node; after that the player's
    // opening and closing decides.
    const bool open = ImGui::TreeNodeEx(label, open_at_first ? ImGuiTreeNodeFlags_DefaultOpen : 0);
    NoteFocus(label, kItemOpenable | (open ? kItemOpen : 0));
    return open;
}

bool TreeNodeColoured(const char* id, std::string_view text, const Rgba4& colour, bool open_once) {
    if (open_once) ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    ImGui::PushStyleColor(ImGuiCol_Text, ToVec4(colour));
    // The node's identity comes from `id`, so its text may change without closing it. The "%s"
    // keeps percent signs in the text from being read as a format.
    const bool open = ImGui::TreeNodeEx(id, 0, "%s", Terminated(text));
    ImGui::PopStyleColor();
    return open;
}

void TreePop() { ImGui::TreePop(); }

void PushId(int32_t id) { ImGui::PushID(id); }
void PushId(const char* id) { ImGui::PushID(id); }
void PopId() { ImGui::PopID(); }

bool BeginTabBar(const char* id) { return ImGui::BeginTabBar(id); }
bool BeginTab(const char* label, bool select) {
    // The flag forces the selection in each frame it is passed, so a caller that keeps `select`
    // true holds the player on this tab.
    return ImGui::BeginTabItem(label, nullptr, select ? ImGuiTabItemFlags_SetSelected : 0);
}
void EndTab() { ImGui::EndTabItem(); }
void EndTabBar() { ImGui::EndTabBar(); }

bool BeginTable(const char* id, int columns) {
    return ImGui::BeginTable(id, columns, ImGuiTableFlags_SizingStretchProp);
}
void TableNextRow() { ImGui::TableNextRow(); }
// Columns count from 0, and a row must have been started with TableNextRow.
void TableColumn(int column) { ImGui::TableSetColumnIndex(column); }
void EndTable() { ImGui::EndTable(); }

} // namespace kx::ui
