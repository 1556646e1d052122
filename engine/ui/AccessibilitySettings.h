#pragma once
// Accessibility options; the field names are the keys of the "accessibility" object of
// settings.json and of the accessibility script functions.
#include <string>
#include <vector>

namespace kx {

struct AccessibilitySettings {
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
    std::vector<std::string> extra;
};

} // namespace kx
