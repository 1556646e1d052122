/*
 * Works out the touch layout, the interface scale and the font requests of a theme, where the
 * theme's own setting wins over what the context reports. UpdateUiScale runs them in that order
 * because each step uses the result of the one before.
 */
#include "ui/UiTheme.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kx {

void ResetUiTheme(UiTheme& theme) {
    const bool held = theme.camera_held;
    theme = UiTheme{};
    theme.camera_held = held;
}

float ThemeDpi(const UiTheme& theme, const ThemeContext& context) {
    if (theme.dpi > 0.0f) return theme.dpi;
    if (context.display_dpi > 0.0f) return context.display_dpi;
    return 96.0f;
}

bool ResolvedTouch(const UiTheme& theme, const ThemeContext& context) {
    return theme.touch == 1 || (theme.touch == -1 && context.touch_screen && !context.vr);
}

float ResolvedUiScale(const UiTheme& theme, const ThemeContext& context, bool touch) {
    if (theme.scale > 0.0f) return theme.scale;
    // 160 dpi counts as scale 1 before the 0.85: a 320 dpi touch screen gets 1.7, and one of 96
    // dpi would get 0.51 and is held at 1.
    return touch ? std::clamp(ThemeDpi(theme, context) / 160.0f * 0.85f, 1.0f, 4.0f) : 1.0f;
}

void UpdateUiScale(UiTheme& theme, ThemeContext& context) {
    theme.touch_active = ResolvedTouch(theme, context);
    theme.ui_scale = ResolvedUiScale(theme, context, theme.touch_active);
    UpdateFontRequests(theme, context);
}

void UpdateFontRequests(UiTheme& theme, ThemeContext& context) {
    if (!context.font_requests) return;
    // std::round rounds halves away from zero.
    const float body = std::round(theme.ui_scale * theme.font_size);
    const float title = std::round(theme.ui_scale * theme.title_size);
    // Default faces at 26 and 56 pixels need no request. At scale 1.01 the body still rounds to 26
    // but the title becomes 57, so both are requested.
    const bool wanted = !theme.font.empty() || !theme.title_font.empty() || body != 26.0f || title != 56.0f;
    std::vector<FontRequest>& current = *context.font_requests;
    if (!wanted) {
        if (current.empty()) return;
        current.clear();
    } else {
        const FontRequest body_request{theme.font, std::clamp(body, 6.0f, 200.0f), false};
        const FontRequest title_request{theme.title_font, std::clamp(title, 6.0f, 200.0f), true};
        // Called every frame, so unchanged requests must return here; otherwise the dirty flag
        // would be raised each time.
        if (current.size() == 2 && current[0] == body_request && current[1] == title_request) return;
        current = {body_request, title_request};
    }
    if (context.fonts_dirty) *context.fonts_dirty = true;
}

} // namespace kx
