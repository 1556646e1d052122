#pragma once
// What the scripts' ui functions draw, in the interface library's terms: the menu window of
// ui.menu (plain or themed) with its buttons, text inputs and sliders laid out in rows, flowing
// and wrapped text, the free drawing over the screen (text, lines, rectangles, pictures), the
// queries the functions answer, and the simulated input of ui.simulate. The script host keeps
// the state below and converts the Lua values; nothing here knows Lua. Main thread only, inside
// an interface frame unless said otherwise.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/UiTheme.h"

namespace kx::ui {

enum class Key : unsigned char;

// A hash that looks texts up without making strings of them.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class Value> using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// The last screen rectangle of an item, in pixels.
struct ItemRect {
    float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
};

// The scripts' interface state the host keeps between frames and while a menu is open.
struct ScriptUiState {
    bool inside_menu = false;    // only while a menu's function runs
    int32_t item_counter = 0;    // the open menu's focusable items so far
    bool pointer_mode = false;   // the player uses the mouse rather than keys or a pad
    bool centring = true;
    float same_line_x = -1.0f, same_line_y = -1.0f;
    std::string current_menu;
    // Buttons per row of each menu: this frame's and the previous frame's.
    TextMap<std::vector<int32_t>> rows_this_frame, rows_previous_frame;
    TextMap<std::string> text_inputs;
    TextMap<ItemRect> item_rects;

    // The open menu: its look, what its begin pushed, and its rows.
    bool menu_themed = false;
    bool default_body_pushed = false;
    std::vector<int32_t>* rows = nullptr;
    const std::vector<int32_t>* previous_rows = nullptr;
    // Reused storage for texts handed to the library.
    std::string text, id, format;
};

// The menu's scale: the theme's two factors while a theme is set and a menu is open, else 1.
float MenuLayoutScale(const ScriptUiState& state, const UiTheme& theme);

// A menu's window: themed while the theme is active, else the default look; then the pointer
// mode, centring, the menu's name and its rows.
void BeginScriptMenu(ScriptUiState& state, UiTheme& theme, ThemeContext& context, std::string_view title);
// Closes the window the begin opened (always, also when the menu's function failed).
void EndScriptMenuWindow(ScriptUiState& state, UiTheme& theme, ThemeContext& context);

// The widgets of a menu (or of the library's own window outside one).
bool ScriptButton(ScriptUiState& state, UiTheme& theme, ThemeContext& context, std::string_view label);
// The current text of the input (drawing it when `drawing`); a first call keeps `initial`.
const std::string& ScriptInput(ScriptUiState& state, UiTheme& theme, std::string_view label,
                               std::string_view initial, bool drawing);
// The slider's value after this frame; the label joins the format escaped, and a format that
// isn't exactly one float conversion is "%.2f".
float ScriptSlider(ScriptUiState& state, UiTheme& theme, std::string_view label, float value, float min, float max,
                   std::string_view format);
// Whether the format holds exactly one float conversion and nothing else that takes an argument.
bool IsSingleFloatFormat(std::string_view format);
// The next item goes on this row: the library's same-line, then the mark.
void ScriptSameLine(ScriptUiState& state);
// An invisible item of height × the menu's scale.
void ScriptSpace(const ScriptUiState& state, const UiTheme& theme, float height);
// Moves the cursor to centre an item of that width, unless centring is off or the item
// continues a row.
void CenterNextItem(const ScriptUiState& state, float width);
// Flowing text: wrapped at 420 (× the menu's scale when themed inside a menu), right-to-left
// texts line by line in display order.
void ScriptFlowingText(const ScriptUiState& state, const UiTheme& theme, std::string_view text);
// A block of text wrapped at the width, right-to-left paragraphs right-aligned and reordered.
void DrawWrappedText(std::string_view text, float width);
void DrawWrappedRightToLeft(std::string_view text, float width);
// One line of text at the cursor, unformatted.
void TextLine(std::string_view text);

// ---- free drawing on the screen (the background draw list)

struct Colour4 {
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;
};
struct TextOptions {
    float size = 0.0f;   // 0: the current font size
    float wrap = 0.0f;   // 0: no wrapping
    float align_x = 0.0f, align_y = 0.0f;
    Colour4 colour;
    bool shadow = true;
};
// Draws the text with its top-left corner at (x, y) − align × its size; gives the size.
std::pair<float, float> DrawScriptText(float x, float y, std::string_view text, const TextOptions& options);
// The text's size in the current font at `size` (0: current) wrapped at `wrap` (0: none).
std::pair<float, float> MeasureText(std::string_view text, float size, float wrap);
struct RectOptions {
    Colour4 colour;
    float rounding = 0.0f;
    bool fill = false;
    float thickness = 2.0f;
};
void DrawScriptRect(float x, float y, float w, float h, const RectOptions& options);
void DrawScriptLine(float x1, float y1, float x2, float y2, const Colour4& colour, float thickness);
// A textured quad: corners clockwise from the top left with their texture coordinates.
void DrawImageQuad(uint64_t texture, const float corners[8], const float uv[8], const Colour4& tint);
// A picture as an item of the open window, with a transparent background.
void DrawImageItem(uint64_t texture, float w, float h, float u0, float v0, float u1, float v1, const Colour4& tint);

// ---- queries

bool InterfaceFrameOpen();
bool DisplaySize(float& width, float& height);
// Escape or the pad's right face button pressed this frame, while no text is being typed.
bool BackPressed();

// ---- simulated input (ui.simulate)

struct SimulatedEvent {
    enum class Kind : unsigned char { Mouse, Key, Pad, Text };
    Kind kind = Kind::Mouse;
    float x = 0.0f, y = 0.0f;
    bool down = false;
    bool tap = false;   // released again in the frame after
    Key key{};
    std::string text;
};
// The key or pad button a name means for that kind; none for any other name.
std::optional<Key> ParseSimulatedKey(std::string_view name, bool pad);
// Applies the events to the interface's input record in order, just before the interface frame
// begins. Nothing is touched when there are none.
void ApplySimulatedInput(std::span<const SimulatedEvent> events);

} // namespace kx::ui
