#pragma once
// The engine's own menus (the pause menu and its pages) in the interface library's widgets,
// behind the engine's types, so that the application shell draws them without knowing the
// library. Each call is one library widget; sliders clamp what the player typed (ctrl-click) to
// their range before the caller sees it. Main thread only, inside an interface frame.
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::ui {

struct Rgba4 {
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;
};

// A rectangle on the display, in interface units; empty when it has no area.
struct ScreenRect {
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    bool Empty() const { return !(x1 > x0 && y1 > y0); }
    bool Overlaps(const ScreenRect& other) const {
        return !Empty() && !other.Empty() && x0 < other.x1 && other.x0 < x1 && y0 < other.y1 && other.y0 < y1;
    }
};

// The plain "Paused"-style window: centred on the display every frame, of the width, as high as
// its contents, without a close box, not movable, resizable or collapsible.
void BeginCentredWindow(const char* title, float width);
void EndWindow();
// Where the window being drawn (its outermost window) lies on the display this frame.
ScreenRect CurrentWindowRect();
// Whether the window just opened this frame.
bool WindowAppearing();
// The item just drawn takes the keyboard and pad focus and the focus frame shows.
void FocusLastItemWithCursor();
// The window is scrolled so that the cursor is at its top.
void ScrollCursorToTop();
float AvailableWidth();

bool Button(std::string_view label, float width, float height);
// A button sized to its text.
bool SmallButton(std::string_view label);
// The arrow buttons of a list (up: true for up).
bool ArrowButton(const char* id, bool up);
bool Checkbox(const char* label, bool& value);
bool RadioButton(const char* label, bool active);
// Sliders; a value outside the range (typed in) is held to it.
bool SliderFloat(const char* label, float& value, float min, float max, const char* format);
bool SliderInt(const char* label, int& value, int min, int max, const char* format);
// A combo box: its entries between Begin (true while open) and End.
bool BeginCombo(const char* label, std::string_view preview);
bool ComboEntry(std::string_view label, bool selected);
void EndCombo();
// The next item's width (0: the library's default, -1: the rest of the row); pushed widths stay
// until popped.
void SetNextItemWidth(float width);
void PushItemWidth(float width);
void PopItemWidth();
// Items drawn greyed and not editable while `disabled`.
void BeginDisabled(bool disabled);
void EndDisabled();
// The hovered item's tooltip, a format string written in the engine ("%%" for a percent sign);
// `when_disabled` also shows it over a greyed item.
void ItemTooltip(bool when_disabled, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A tooltip of plain text (never a format) while the item is hovered.
void ItemTooltipText(std::string_view text);
bool ItemRightClicked();

void SameLine(float spacing = -1.0f);
void Separator();
// A separator with a text heading.
void SeparatorText(std::string_view text);
void Text(std::string_view text);
void TextColoured(const Rgba4& colour, std::string_view text);
void TextDisabled(std::string_view text);
void TextWrapped(std::string_view text);
void TextWrappedColoured(const Rgba4& colour, std::string_view text);
void BulletText(std::string_view text);
// Collapsible nodes; Pop only after an open one. `open_once` opens it on first sight.
bool TreeNode(const char* label, bool open_at_first);
bool TreeNodeColoured(const char* id, std::string_view text, const Rgba4& colour, bool open_once);
void TreePop();

void PushId(int32_t id);
void PushId(const char* id);
void PopId();

bool BeginTabBar(const char* id);
// `select` opens the tab this frame.
bool BeginTab(const char* label, bool select);
void EndTab();
void EndTabBar();

// A table of columns sized in proportion to their contents; false when it can't be shown.
bool BeginTable(const char* id, int columns);
void TableNextRow();
void TableColumn(int column);
void EndTable();

} // namespace kx::ui
