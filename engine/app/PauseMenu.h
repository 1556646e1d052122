#pragma once
// The pause menu's rules that don't draw: its width, what the graphics rows offer and why a row
// is greyed, the rows of the built-in controls table and its conflict line, and the mods page's
// texts. The drawing (HudAndMenus::DrawPauseMenu and its pages) reads them every frame.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

class InputMap;
struct ModRecord;

// What the renderer and its device can do, as the graphics rows ask it.
struct GraphicsCaps {
    bool vulkan = false;
    bool single_target = false;
    bool fsr = false, xess = false, dlss = false;
    bool frame_generation = false;
    bool hdr10 = false, scrgb = false;
    bool vrs = false;
    bool reflex = false, anti_lag = false, present_wait = false;
};

// 560 with the mods page open, else 460 with the settings section open, else 280.
float PauseMenuWidth(bool settings_open, bool mods_open);
// The "Upscaler" entries 0..3: whether each can be chosen, and the reason shown while it can't
// (null when it can).
bool UpscalerEnabled(int32_t upscaler, const GraphicsCaps& caps);
const char* UpscalerGreyedReason(int32_t upscaler, const GraphicsCaps& caps);
// The "Render scale" slider's lowest percentage: the upscaler's minimum scale × 100, rounded up.
int32_t RenderScaleFloorPercent(int32_t upscaler);
// Whether an upscale mode (0 native .. 4 ultra performance) is offered with the upscaler.
bool UpscaleModeEnabled(int32_t mode, int32_t upscaler);
// The "Quality##upscale" preview of a render scale: its mode's name, else "Custom".
const char* UpscaleQualityPreview(float render_scale);
// What the "Frame rate limit" slider stores: 0 (off) below 10.
float StoredFrameRateLimit(int32_t slider);
// The device's low-latency mode name, empty for none.
const char* LowLatencyName(const GraphicsCaps& caps);
// The tooltips that depend on the device.
std::string LowLatencyTooltip(const GraphicsCaps& caps);
const char* FrameGenerationTooltip(const GraphicsCaps& caps);
const char* HdrTooltip(const GraphicsCaps& caps);
const char* VrsTooltip(const GraphicsCaps& caps);

// One row of the built-in controls table.
struct ControlsRow {
    std::string label;
    int32_t action = -1;
};
struct ControlsRowRules {
    bool flying_allowed = true;
    bool level_flight = false;
    bool grapple = false;
    bool first_person_forced = false;
};
// The game's own list when not empty, else the built-in actions 0..15 (fly rows by the rules,
// "Grapple" when the level has one); the view row never while first person is forced.
std::vector<ControlsRow> ControlsRows(const std::vector<ControlsRow>& game_list, const ControlsRowRules& rules);
// A built-in action's name as a row shows it: first letter upper case, "_" as spaces.
std::string ActionRowLabel(int32_t action);
// The first pair of built-in actions that share a key, mouse button or pad button (the three fly
// actions left out): "jump and use share Space"; empty when none do.
std::string BuiltinConflict(const InputMap& map);

// The mods page's texts of one record: the node's ("name version" and its mark) and the greyed
// line under it ("sandboxed scripts, 1 file").
std::string ModNodeText(const ModRecord& mod);
std::string ModDetailLine(const ModRecord& mod);

} // namespace kx
