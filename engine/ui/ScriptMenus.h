#pragma once
// Themed windows: the script menus of ui.menu while a theme is set and the pause menu's window,
// with what they share (the full-screen backdrop, the menu camera, the nine-slice panel, the
// title or logo, shrink-to-fit and the scroll indicator), and the themed widgets drawn inside
// them. Everything runs on the main thread inside an interface frame; a themed window is open
// from its begin to its end within one frame.
#include <array>
#include <cstdint>
#include <string_view>

#include "ui/UiTheme.h"

struct ImDrawList;

namespace kx {

// Opens the themed menu window "##menu_" + name with the display-ordered title (or the logo).
void DrawScriptMenu(UiTheme& theme, ThemeContext& context, std::string_view name, std::string_view title);
// Closes it, also after the menu's function failed.
void EndScriptMenu(UiTheme& theme, ThemeContext& context);
// The shared end of themed windows: shrink-to-fit against the height limit, the scroll
// indicator, then the window ends.
void FinishThemedWindow(UiTheme& theme, std::string_view name, float limit);
// The background picture, the shade and the vignette behind everything, once an interface frame.
void DrawMenuBackdrop(UiTheme& theme, ThemeContext& context);
// The panel picture over the open window and the content's clip rectangle.
void DrawPanel(UiTheme& theme, ThemeContext& context);
void DrawMenuTitle(UiTheme& theme, ThemeContext& context, std::string_view title);
// Once a frame before the scripts run: the camera goes back to the game in the first frame no
// themed menu with a camera was opened.
void ReleaseMenuCamera(UiTheme& theme, ThemeContext& context);

// A themed button: width 0 is the window's content width, a negative width w the available
// width + w + 1; height 0 is the theme's button height. True on the frame it is clicked.
bool ThemedButton(UiTheme& theme, ThemeContext& context, std::string_view label, float width, float height);
// Around each themed slider and text input.
void PushInputStyle(UiTheme& theme);
void PopInputStyle(UiTheme& theme);
// The pause menu's window in the theme's look (its content width at the base font size).
void BeginPauseMenuWindow(UiTheme& theme, ThemeContext& context, std::string_view id, std::string_view title,
                          float content_width);
void EndPauseMenuWindow(UiTheme& theme, ThemeContext& context);

// The picture stretched over the rectangle with its borders kept (each × `border_scale`,
// shrunk in proportion when they don't fit); gives the four borders drawn (left, top, right,
// bottom) in pixels. Nothing for an empty rectangle or texture.
std::array<float, 4> DrawNineSlice(ImDrawList* list, uint64_t texture, float texture_width, float texture_height,
                                   float left, float top, float right, float bottom, float border_scale, float x0,
                                   float y0, float x1, float y1, uint32_t tint);
// Text in the draw list's current font, first in black at (1.5, 2) × unit when the shadow's
// opacity is above 0. The colour is packed RGBA bytes (red lowest).
void DrawShadowedText(ImDrawList* list, float x, float y, uint32_t colour, const char* begin, const char* end,
                      float shadow_opacity, float unit);

} // namespace kx
