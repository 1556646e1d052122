#pragma once
// The look scripts give their menus and the pause menu with ui.theme: one record held by the
// script host, made fresh at every level start, read by the themed windows and widgets
// (ui/ScriptMenus.h) every frame. The record holds the settings as read, the sizes the windows
// derive from them each frame and what the open window pushed. Main thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kx {

struct Camera;

// A theme colour: never shown unless `set` (its defaults are no colour of the look).
struct ThemeColour {
    float r = 1.0f, g = 1.0f, b = 1.0f, a = 1.0f;  // 0..1 by convention, not clamped
    bool set = false;
};

// A nine-slice picture: its resolved file (empty: none) and its border widths in the picture's
// own pixels.
struct ThemeImage {
    std::string path;
    float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
    float scale = 1.0f;  // multiplies the borders when drawn
};

// The shrink-to-fit memory of one themed window.
struct MenuFit {
    float scale = 1.0f;
    float ceiling = 2.0f;  // 2: none
    float limit = 0.0f;
    float height = 0.0f;
    float last_scale = 0.0f;
};

// A font the theme asks the application for: its file (empty: the engine's own face), its size
// in pixels and whether it is the title face.
struct FontRequest {
    std::string path;
    float size = 0.0f;
    bool title = false;

    bool operator==(const FontRequest&) const = default;
};

struct UiTheme {
    bool active = false;  // ui.theme was given a table
    std::string font, title_font;
    float font_size = 26.0f, title_size = 56.0f;  // pixels at scale 1
    ThemeColour text, title_color, button_text, button, button_hover, button_pressed, panel, input, shade_color;
    float shadow = 0.0f;
    float rounding = -1.0f;  // negative: the interface's own rounding
    std::string background, logo;
    float logo_width = 0.0f;  // 0: the picture's own width
    float shade = 0.0f;
    float vignette = 0.0f;
    ThemeImage button_image, button_hover_image, button_pressed_image, panel_image;
    std::string click_sound;  // as the script wrote it; resolved when played
    float click_volume = 1.0f;
    int32_t align = 0;  // 0 centre, 1 left, 2 right, 3 bottom, 4 top
    float width = 360.0f;
    float margin = 0.06f;
    float button_height = 0.0f;  // 0: from the font
    float spacing = 12.0f;
    float shrink = -1.0f;  // negative: automatic
    float padding_x = 28.0f, padding_y = 22.0f;
    int32_t touch = -1;  // 1 on, 0 off, -1 automatic
    float touch_height = 9.0f;  // millimetres
    float dpi = 0.0f;           // 0: the display's
    float scale = 0.0f;         // 0: automatic
    bool has_camera = false;
    std::array<float, 3> camera_pos{0.0f, 0.0f, 0.0f}, camera_look{0.0f, 0.0f, 0.0f};  // script axes
    float sway = 0.0f;    // degrees
    float period = 40.0f; // seconds

    // Derived by the windows every frame.
    float ui_scale = 1.0f;
    float fit_scale = 1.0f;
    float content_width = 360.0f;
    float button_px = 32.0f;
    bool touch_active = false;

    // Frame state.
    int32_t backdrop_frame = -1;  // the interface frame of the last backdrop
    bool camera_held = false;
    bool menu_drawn = false;
    std::map<std::string, MenuFit, std::less<>> fits;
    std::string current_menu;
    int32_t pushed_colours = 0, pushed_vars = 0;
    bool font_pushed = false, clip_pushed = false;
    std::array<float, 2> saved_touch_padding{0.0f, 0.0f};
};

// A picture the themed windows draw: the interface's texture id (0: nothing to draw) and the
// picture's own size in pixels.
struct UiPicture {
    uint64_t texture = 0;
    int32_t width = 0, height = 0;
};

// What the themed windows read and write of the running game. The script host keeps one over
// its game context; a pointer or a callback left empty is a service the run doesn't have.
struct ThemeContext {
    float display_dpi = 0.0f;  // 0: the system gives none
    bool touch_screen = false;
    bool vr = false;
    Camera* camera = nullptr;
    // The camera taken over (true) as a script's camera.set takes it, or handed back (false).
    std::function<void(bool)> hold_camera;
    std::function<UiPicture(const std::string& path)> load_picture;
    // Plays a click sound once on the effects bus (the file as the theme gave it, its volume).
    std::function<void(const std::string& file, float volume)> play_click;
    // The interface's fonts (its library's handles): the default body and title faces, the
    // theme's loaded ones (0 body, 1 title), and the requests with their fonts-dirty flag.
    void* default_body_font = nullptr;
    void* default_title_font = nullptr;
    const std::vector<void*>* ui_fonts = nullptr;
    std::vector<FontRequest>* font_requests = nullptr;
    bool* fonts_dirty = nullptr;
};

// Every field back to its default except camera_held.
void ResetUiTheme(UiTheme& theme);
// The touch layout and the interface scale the theme works out for the context (what
// UpdateUiScale stores).
bool ResolvedTouch(const UiTheme& theme, const ThemeContext& context);
float ResolvedUiScale(const UiTheme& theme, const ThemeContext& context, bool touch);
// The touch layout and the interface scale of this frame, then the font requests.
void UpdateUiScale(UiTheme& theme, ThemeContext& context);
// Replaces the context's font requests when they changed and raises its fonts-dirty flag.
void UpdateFontRequests(UiTheme& theme, ThemeContext& context);
// The dots per inch the theme works with: its own, else the display's, else 96.
float ThemeDpi(const UiTheme& theme, const ThemeContext& context);

} // namespace kx
