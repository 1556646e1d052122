#pragma once
// The look scripts give the interface with ui.theme (fonts, sizes, colours, flags). A new one
// holds the defaults; the pause menu reads the script host's. Its per-frame step belongs to the
// interface, which gives the record its settings.
namespace kx {

struct GameContext;

struct UiTheme {
    bool set = false;  // ui.theme was called in this level

    // The per-frame step; nothing to follow until the interface reads the theme's settings.
    void Step(GameContext& /*context*/) {}
};

} // namespace kx
