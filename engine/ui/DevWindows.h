#pragma once
// The developer windows in the interface library's widgets: the statistics, profiler and
// behaviour overlays (each a list of rows the application fills), the "World" tuning window,
// the Lua console and the crash-report offer. Main thread only, inside an interface frame.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ui/MenuWidgets.h"

namespace kx::ui {

// One row of an overlay window.
struct PanelRow {
    std::string text;
    Rgba4 colour;
    bool coloured = false;
    bool wrapped = false;      // wrapped text
    bool same_line = false;    // continues the row before on its line
    float x = -1.0f;           // with same_line: starts at this offset from the window's left
    float indent = 0.0f;       // pixels, for this row only
    bool separator = false;    // a separator line; the text is ignored
    float bar = -1.0f;         // 0..1: a bar of 120 x this fraction instead of text
};

// Placement of an overlay: position, pivot, background alpha and a fixed width (0: fitted).
struct OverlayPlace {
    float x = 0.0f, y = 0.0f;
    float pivot_x = 0.0f, pivot_y = 0.0f;
    float alpha = 0.55f;
    float width = 0.0f;
};

// A window without a title, inputs or focus, fitted to its rows. An overlay that would lie over
// `clear` (where it was last drawn, at its fixed place) is left out this frame.
void DrawOverlayWindow(const char* id, const OverlayPlace& place, const std::vector<PanelRow>& rows,
                       const ScreenRect& clear = {});

// A line on the background draw list, in display pixels.
struct ScreenLine {
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    uint8_t r = 0, g = 0, b = 0, a = 255;
    float thickness = 1.0f;
};
void DrawBackgroundLines(const std::vector<ScreenLine>& lines);

// The "World" window's values, edited in place.
struct WorldTuning {
    float* sky_zenith = nullptr;   // three floats each
    float* sky_horizon = nullptr;
    float* ground = nullptr;
    float* ambient = nullptr;
    float* exposure = nullptr;
    float* bloom = nullptr;
    float* fog = nullptr;
    float* fov = nullptr;
    bool* ssao = nullptr;
    bool* bloom_on = nullptr;
    bool* point_shadows = nullptr;
};
// At (10, 220) when first shown, then where it was left; while it would lie over `clear` it moves
// beside it (left, else right, within the display) or, without room, is left out this frame.
void DrawWorldTuningWindow(const WorldTuning& values, const ScreenRect& clear = {});
// Where a window of `width` x `height` at (x, y) goes to keep off `clear` on a display of
// `display_w` x `display_h`: the same place when it already does, else beside `clear` on the left
// or the right at the same height (held inside the display); false when neither side has room.
bool PlaceClearOf(const ScreenRect& clear, float display_w, float display_h, float width, float height, float& x,
                  float& y);

// What the console's input line asks of its owner: a history step (up or down) or a completion
// of the line; the owner sets `replace` and `replacement` to change the line.
struct ConsoleEdit {
    enum class Kind { History, Completion } kind = Kind::History;
    bool up = false;
    std::string line;
    bool replace = false;
    std::string replacement;
};
using ConsoleEditHandler = int (*)(ConsoleEdit& edit, void* user);

struct ConsoleWindowResult {
    bool entered = false;   // Enter was pressed in the input line
    bool inspect = false;   // "Inspect" was clicked
};
// The drop-down console over the top 42 % of the display: the log (its "error:" and "> "
// lines coloured; scrolled to its end once when asked), the input line of `size` bytes with
// history and completion, and "Inspect".
ConsoleWindowResult DrawConsoleWindow(const std::deque<std::string>& log, bool& scroll_to_end, bool& focus,
                                      char* line, size_t size, ConsoleEditHandler handler, void* user);

// The crash-report offer's window; which button was clicked.
struct CrashOfferView {
    bool sending = false;
    std::string result;                    // after an upload: shown with "Close"
    std::string question;                  // "... crashed the last time it ran ..."
    std::vector<std::string> file_lines;   // "name (n KB): what it is"
    std::string summary;
    std::string destination;               // "... It goes to host ..."
};
enum class CrashOfferAnswer { None, Send, DontSend, Close };
CrashOfferAnswer DrawCrashOfferWindow(const CrashOfferView& view);

// The interface's global font scale, and its frame rate (frames a second, smoothed).
float FontGlobalScale();
float InterfaceFrameRate();

} // namespace kx::ui
