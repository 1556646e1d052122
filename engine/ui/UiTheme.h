#pragma once
// The look scripts give the interface with ui.theme (fonts, sizes, colours, flags). A new one
// holds the defaults; the pause menu reads the script host's. Its per-frame step belongs to the
// interface, which gives the record its settings.
#include <string>
#include <vector>

namespace kx {

struct GameContext;

// A font the theme asks the interface for: its file (empty: none), size in pixels and whether
// it is the bold (title) face.
struct ThemeFontSpec {
    std::string path;
    float size = 26.0f;
    bool bold = false;
};

struct UiTheme {
    bool set = false;  // ui.theme was called in this level

    // The theme's body and title fonts; none while it names no font file (the fixed sizes 26
    // and 56 stay). Reading a theme's fonts comes with ui.theme's readers, which raise the game
    // context's fonts-changed request when these change.
    std::vector<ThemeFontSpec> font_specs;

    // The per-frame step; nothing to follow until the interface reads the theme's settings.
    void Step(GameContext& /*context*/) {}
};

} // namespace kx
