/*
 * Decides what the pause menu offers, which limits its sliders have and which words it shows,
 * without drawing anything. The graphics rules turn GraphicsCaps into yes or no answers, and into
 * texts that explain a greyed row; the rest builds the controls table, its conflict line and the
 * lines of the mods page. Nothing is remembered between calls: each answer comes from the
 * arguments and fixed tables, so the menu can ask in every frame and in any order. Texts returned
 * as const char* are literals or null and need no freeing.
 */
#include <array>
#include <cmath>
#include <cstdio>

#include "app/PauseMenu.h"
#include "dist/Mods.h"
#include "input/InputMap.h"
#include "render/RenderSettings.h"

namespace kx {

namespace {

constexpr const char* kOpenGlOnly = "Vulkan only (this is OpenGL)";
// The factors of the upscale modes as the "Quality##upscale" entries name them.
constexpr std::array<const char*, 5> kUpscaleModeLabels = {"Native AA", "Quality", "Balanced", "Performance",
                                                           "Ultra Performance"};

} // namespace

float PauseMenuWidth(bool settings_open, bool mods_open) {
    // The mods page decides the width even when the settings section is open as well.
    if (mods_open) return 560.0f;
    return settings_open ? 520.0f : 280.0f;
}

bool UpscalerEnabled(int32_t upscaler, const GraphicsCaps& caps) {
    switch (upscaler) {
    case 0: return true;
    case 1: return caps.vulkan && caps.fsr;
    case 2: return caps.vulkan && caps.xess;
    case 3: return caps.vulkan && caps.dlss;
    // A number outside the list can't be chosen, so a new upscaler stays greyed until it has a
    // case here.
    default: return false;
    }
}

const char* UpscalerGreyedReason(int32_t upscaler, const GraphicsCaps& caps) {
    // Asks UpscalerEnabled first, so an entry has a reason exactly when it is greyed. The OpenGL
    // reason comes before the library ones, since adding a library wouldn't help there.
    if (UpscalerEnabled(upscaler, caps)) return nullptr;
    if (!caps.vulkan) return kOpenGlOnly;
    switch (upscaler) {
    case 1: return "Needs amd_fidelityfx_vk.dll next to the game";
    case 2: return "Needs libxess.dll next to the game, and a GPU that runs it";
    default: return "Needs an NVIDIA RTX GPU, and Streamline's DLLs next to the game";
    }
}

// The small subtraction absorbs float error before rounding up: a minimum of 0.5 gives 49.999 and
// then 50, where a hair above 50 would have become 51. A minimum of 1/3 gives 33.332 and so 34.
int32_t RenderScaleFloorPercent(int32_t upscaler) {
    // 1/3 as a float is a hair above 0.3333: the floor of FSR, XeSS and DLSS reads 34.
    return static_cast<int32_t>(std::ceil(MinRenderScale(upscaler) * 100.0f - 1e-3f));
}

bool UpscaleModeEnabled(int32_t mode, int32_t upscaler) {
    // The margin lets a mode through when its scale equals the upscaler's minimum but differs in
    // the last float digits.
    return UpscaleModeScale(mode) >= MinRenderScale(upscaler) - 0.001f;
}

const char* UpscaleQualityPreview(float render_scale) {
    const int mode = UpscaleModeFor(render_scale);
    // The range test comes before the lookup, so a scale that matches no mode reads "Custom" and
    // doesn't index outside the table.
    return mode >= 0 && mode < 5 ? kUpscaleModeLabels[static_cast<size_t>(mode)] : "Custom";
}

float StoredFrameRateLimit(int32_t slider) { return slider < 10 ? 0.0f : static_cast<float>(slider); }

// The first match wins, so a device with several modes is named by Reflex, then Anti-Lag, then
// present wait. The empty name is also what greys the "Low latency" combo.
const char* LowLatencyName(const GraphicsCaps& caps) {
    if (!caps.vulkan) return "";
    if (caps.reflex) return "NVIDIA Reflex";
    if (caps.anti_lag) return "AMD Anti-Lag 2";
    if (caps.present_wait) return "waiting for each frame to be shown";
    return "";
}

std::string LowLatencyTooltip(const GraphicsCaps& caps) {
    const std::string name = LowLatencyName(caps);
    if (!name.empty())
        return "Starts each frame as late as it can, so what you do shows sooner (" + name +
               "). Boost keeps the GPU's clocks up. Not with frame generation, nor in VR";
    return caps.vulkan ? "This GPU's driver has no low latency mode" : kOpenGlOnly;
}

const char* FrameGenerationTooltip(const GraphicsCaps& caps) {
    if (!caps.vulkan) return "AMD FSR 3 frame generation: Vulkan only (this is OpenGL)";
    if (caps.frame_generation)
        return "AMD FSR 3: a frame made between each two rendered, for a smoother picture (needs TAA; adds a "
               "frame of latency). Not in VR";
    return "AMD FSR 3 frame generation: needs amd_fidelityfx_vk.dll next to the game (Windows)";
}

const char* HdrTooltip(const GraphicsCaps& caps) {
    if (caps.hdr10 || caps.scrgb)
        return "For an HDR display: brighter highlights, the rest as before. HDR10 is the usual choice; scRGB is "
               "16-bit. Not with frame generation, nor in VR";
    return caps.vulkan ? "Turn on HDR for this display in Windows' display settings first" : kOpenGlOnly;
}

const char* VrsTooltip(const GraphicsCaps& caps) {
    return caps.vrs ? "Shades flat parts of the picture at a coarser rate (needs TAA)"
                    : "Needs an NVIDIA RTX / GTX 16 series or newer GPU";
}

std::string ActionRowLabel(int32_t action) {
    std::string label = ActionName(action);
    for (char& c : label)
        if (c == '_') c = ' ';
    // Plain ASCII arithmetic, independent of the locale: an action named "fly_up" becomes "Fly
    // up". An empty name stays empty.
    if (!label.empty() && label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

std::vector<ControlsRow> ControlsRows(const std::vector<ControlsRow>& game_list, const ControlsRowRules& rules) {
    std::vector<ControlsRow> rows;
    if (!game_list.empty()) {
        // The game's list is taken as it stands, so the flying and grapple rules don't touch it.
        rows = game_list;
    } else {
        for (int32_t a = 0; a < 16; ++a) {
            // Fly up needs free flying, while the other two fly actions also stay when the level
            // has flight of its own.
            if (a == kActionFlyUp && !rules.flying_allowed) continue;
            if ((a == kActionFly || a == kActionFlyDown) && !rules.flying_allowed && !rules.level_flight) continue;
            rows.push_back({ActionRowLabel(a), a});
        }
        if (rules.grapple) rows.push_back({"Grapple", kActionGrapple});
    }
    // Runs after both branches, so a view row in the game's own list is removed too.
    if (rules.first_person_forced) std::erase_if(rows, [](const ControlsRow& r) { return r.action == kActionView; });
    return rows;
}

std::string BuiltinConflict(const InputMap& map) {
    const auto fly = [](int32_t a) { return a == kActionFly || a == kActionFlyUp || a == kActionFlyDown; };
    for (int32_t a = 0; a < kBuiltinActionCount; ++a) {
        if (fly(a)) continue;
        const BindingSlots& x = map.bindings[static_cast<size_t>(a)];
        // Starting at a + 1 compares each pair once and no action with itself; the first clash
        // found is the one reported.
        for (int32_t b = a + 1; b < kBuiltinActionCount; ++b) {
            if (fly(b)) continue;
            const BindingSlots& y = map.bindings[static_cast<size_t>(b)];
            const bool keys = x[0] >= 0 && (x[0] == y[0] || x[0] == y[1]);
            // A negative slot means unbound, so two actions without a mouse button don't count as
            // sharing one.
            const bool mouse = x[2] >= 0 && x[2] == y[2];
            const bool pad = x[3] >= 0 && x[3] == y[3];
            if (!keys && !mouse && !pad) continue;
            const std::string shared = pad ? PadButtonName(map, a) : map.KeyboardLabel(a);
            return std::string(ActionName(a)) + " and " + ActionName(b) + " share " + shared;
        }
    }
    return {};
}

std::string ModNodeText(const ModRecord& mod) {
    std::string text = mod.name + " " + mod.version;
    // The pack tests come first, so a pack shows its pack mark even if it has errors.
    if (mod.pack && mod.official)
        text += "  (official pack)";
    else if (mod.pack)
        text += "  (pack, unsigned)";
    else if (!mod.errors.empty())
        text += "  (not working)";
    return text;
}

std::string ModDetailLine(const ModRecord& mod) {
    std::string line = mod.official ? "trusted (signed)" : "sandboxed scripts";
    // One file reads "1 file"; any other count, 0 included, takes the plural.
    line += ", " + std::to_string(mod.files) + " file" + (mod.files == 1 ? "" : "s");
    if (!mod.permissions.empty()) {
        line += "; may use: ";
        bool first = true;
        for (const std::string& p : mod.permissions) {
            // Commas go before each permission but the first, giving "; may use: a, b" for two.
            if (!first) line += ", ";
            line += p;
            first = false;
        }
    }
    return line;
}

} // namespace kx
