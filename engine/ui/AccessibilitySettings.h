#pragma once
// The player's accessibility options: subtitles and sound captions, colour filters, text size,
// the crosshair, control aids, comfort and narration. The record is the "accessibility" object
// of settings.json and what the access script table reads and writes; every change through Set
// is validated and remembered by key, so the application tells the scripts and saves once a
// frame. Main thread only.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx {

// A 3 x 3 colour matrix acting on linear RGB column vectors (out = M x in), stored column by
// column as the renderers' shaders take it: element (row r, column c) is m[c * 3 + r].
using FilterMatrix = std::array<float, 9>;

class AccessibilitySettings {
public:
    // The 27 keys in table order (no settings object needed).
    static const std::vector<std::string>& Keys();

    // Takes every known key whose value has the right JSON type, then validates. A value that
    // is not an object changes nothing; nothing throws.
    void Load(const nlohmann::json& value);
    // All 27 settings (numbers as floating point, flags as booleans, names as strings).
    nlohmann::json ToJson() const;
    // One setting's value; null for an unknown key.
    nlohmann::json Get(std::string_view key) const;
    // Sets one setting from a value of its JSON type, validates and records the key as changed;
    // false (nothing changes) for an unknown key or a value of another type.
    bool Set(std::string_view key, const nlohmann::json& value);
    // Numbers into their ranges, names to their defaults when not allowed, the colour's form.
    void Validate();
    // The crosshair colour as RGBA in 0..1 (alpha 230/255).
    std::array<float, 4> CrosshairColor() const;
    // The colour filter's matrix for the renderers (kx::ColorFilterMatrix of the three settings).
    FilterMatrix ColorMatrix() const;
    // The changed keys in the order they were first changed; the list empties.
    std::vector<std::string> TakeChangedKeys();

    // ---- the settings, in table order
    bool subtitles = true;
    float subtitle_size = 1.0f;
    float subtitle_background = 0.6f;
    bool speaker_names = true;
    bool speaker_colors = true;
    bool captions = false;
    bool direction_indicators = true;
    std::string color_filter = "none";
    std::string color_filter_mode = "correct";
    float color_filter_strength = 1.0f;
    bool high_contrast = false;
    float text_scale = 1.0f;
    std::string crosshair = "dot";
    float crosshair_size = 1.0f;
    std::string crosshair_color = "#ffffff";
    bool crosshair_outline = false;
    bool auto_sprint = false;
    float timing_scale = 1.0f;
    bool aim_assist = true;
    float aim_assist_strength = 0.5f;
    bool aim_assist_mouse = false;
    float shake_scale = 1.0f;
    float head_bob_scale = 1.0f;
    bool reduce_flashing = false;
    bool narration = false;
    float narration_rate = 0.0f;
    float narration_volume = 1.0f;

    // Keys changed through Set since the application last took them, without repeats.
    std::vector<std::string> changed_keys;

private:
    // Reads one key from a JSON value of its type; false for an unknown key or another type.
    bool Take(std::string_view key, const nlohmann::json& value);
};

// The colour filter for a filter name ("protanopia", "deuteranopia", "tritanopia"; anything
// else is no filter), a mode ("simulate", else correcting) and a strength (clamped to 0..1, a
// blend with no filter).
FilterMatrix ColorFilterMatrix(std::string_view filter, std::string_view mode, float strength);

} // namespace kx
