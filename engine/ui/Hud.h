#pragma once
// What the engine draws over the game picture each frame, from plain data the application
// fills: the cinematic bars and skip prompt, the VR cursor, the crosshair and use prompt, the
// script message, HUD texts and bars, the title card, recent script errors, the fade and the
// loading screen. Script texts are drawn as text, never as format strings, each cut at
// kHudTextLimit bytes. Main thread only, inside an interface frame.
#include <cstdint>
#include <string_view>
#include <vector>

namespace kx {
class AccessibilitySettings;
class InputActions;
}

namespace kx::ui {

// Script texts are cut to this many bytes (at a character boundary) before they are drawn, and
// at most this many HUD texts and bars are drawn.
inline constexpr size_t kHudTextLimit = 512;
inline constexpr size_t kHudEntryLimit = 64;

struct HudBarView {
    std::string_view name;
    float value = 1.0f;
    float r = 0.9f, g = 0.2f, b = 0.2f;
};

struct HudFrame {
    // Cinematic bars (fraction of the height, 0: none) and the skip prompt.
    bool cinematic = false;
    float letterbox = 0.0f;
    bool skip_prompt = false;
    bool vr_cursor = false;
    // The crosshair at the centre (not while a headset draws), highlighted over a usable thing;
    // the use prompt under it. The application decides when they show.
    bool crosshair = false;
    bool crosshair_highlight = false;
    bool use_prompt_shown = false;
    std::string_view use_prompt;
    std::string_view message;
    float message_time = 0.0f;
    bool hud_hidden = false;
    std::vector<std::string_view> hud_texts;   // in key order
    std::vector<HudBarView> bars;             // in name order
    std::string_view title, subtitle;
    float title_strength = 0.0f;
    void* title_font = nullptr;                // the interface library's fonts; null: the current one
    void* subtitle_font = nullptr;
    const std::vector<std::string>* errors = nullptr;   // newest last; null: not shown
    float font_scale = 1.0f;
};

// The text cut to at most `limit` bytes without splitting a UTF-8 character.
std::string_view CutText(std::string_view text, size_t limit = kHudTextLimit);

// The HUD's layers before the captions (cinematic to script errors).
void DrawHud(const HudFrame& frame, const AccessibilitySettings& access, const InputActions& actions);
// A black rectangle over the display at alpha value × 255, when value exceeds 0.001.
void DrawFade(float value);
// The crosshair at (x, y) in the foreground list.
void DrawCrosshair(const AccessibilitySettings& access, float x, float y, bool highlight, float font_scale);
// The centred-text routine: a box and the text (with glyphs for "{@" tokens) centred at y.
void DrawCentredHudText(float y, std::string_view text, uint32_t colour, float scale, bool high_contrast,
                        const InputActions& actions);

// The loading screen: black, the picture fitted (texture 0: none), the progress bar and the text.
void DrawLoadingScreen(uint64_t texture, int32_t texture_width, int32_t texture_height, bool show_progress,
                       float progress, std::string_view text);

} // namespace kx::ui
