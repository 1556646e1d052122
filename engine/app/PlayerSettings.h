#pragma once
// The player's settings.json: one player's preferences for one game. Reading applies the file
// to the systems it names, then the one-run overrides of the command line and the environment;
// writing replaces only the keys it knows, so anything else in the file survives a save.
//
// A value of the wrong JSON type counts as missing (the setting keeps its default or current
// value), numbers are clamped to the ranges the engine can use and a non-finite number is
// ignored: a hand-edited file never ends the run.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kx {

struct RenderSettings;
struct AppOptions;

// The values outside the graphics block that a run keeps, with the defaults of a first run.
struct PlayerPrefs {
    float volume = 1.0f;                       // master bus
    float buses[4] = {1.0f, 1.0f, 1.0f, 1.0f}; // music, effects, voice, ambience
    float fov = 70.0f;                         // camera field of view, degrees
    std::string language;                      // the preferred language; empty: none chosen
    bool smooth_turn = false;                  // "vr_turn": smooth exactly for "smooth"
    float turn_speed = 120.0f;                 // "vr_turn_speed", degrees a second
    nlohmann::json mods;                       // "mods": enabled mods and their order
    bool mods_download = true;                 // mods may be fetched from a host
    std::optional<bool> fullscreen;            // only when the file names it
    float vr_scale = 1.0f;                     // the headset's resolution scale
    bool vr_full = false;                      // "vr_graphics": "full", else light
};

// The bus names of "volumes", in the order of PlayerPrefs::buses.
extern const char* const kVolumeBusNames[4];

// Reads the top-level keys into `prefs`, which holds the current values: a missing key or one
// of the wrong type keeps (or, for "volume", "mods_download" and "language", restores) the
// default; "volumes" given as an object sets all four buses, each 1.0 unless named.
void ReadPlayerPrefs(const nlohmann::json& file, PlayerPrefs& prefs);

// Applies a "graphics" object to the render settings and the VR values (every key but "aa";
// a missing key keeps the current value), with "texture_streaming" also copied to
// `textureStreaming` when given. The "aa" key is read by ReadAaSetting.
void ReadGraphicsSettings(const nlohmann::json& graphics, RenderSettings& render, PlayerPrefs& prefs,
                          bool* textureStreaming);
void ReadAaSetting(const nlohmann::json& graphics, RenderSettings& render);

// The anti-aliasing mode of a name: "msaa" 1, "off" 0, anything else 2 (TAA).
int ParseAaName(const std::string& name);
const char* AaName(int mode);

// The graphics object a save writes: exactly the saved keys, with "preset" the name of the
// quality tier that the settings match ("custom" when none).
nlohmann::json GraphicsSettingsJson(const RenderSettings& render, const PlayerPrefs& prefs);

// Replaces the current file's contents with the keys the engine knows: "mods" only when
// `modsWanted`, "fullscreen" only when `fullscreen` holds a value (otherwise both keep what the
// file had), the input and accessibility blocks as the file had them unless given (non-null).
// Keys the engine doesn't read are dropped, and the blocks kept for other systems (mods,
// accessibility) keep only the values of the shape those systems read.
void WritePlayerPrefs(nlohmann::json& file, const PlayerPrefs& prefs, const RenderSettings& render,
                      bool modsWanted, std::optional<bool> fullscreen,
                      const nlohmann::json* input, const nlohmann::json* accessibility);

// Reads an environment variable: null when it is not set.
using EnvReader = std::function<const char*(const char* name)>;
EnvReader ProcessEnvironment();

// The one-run overrides, after the file: --aa, KX_VRS, KX_RENDER_SCALE, KX_UPSCALER,
// KX_FRAME_GENERATION, KX_LOW_LATENCY, KX_FPS_LIMIT, KX_HDR, --ssr, --vr-scale, --vr-graphics,
// --vr-turn.
void ApplySettingsOverrides(const AppOptions& options, const EnvReader& env, RenderSettings& render,
                            PlayerPrefs& prefs);

// True when the run forces settings that must not be written back (any --script, a benchmark,
// --aa or --ssr given, KX_VRS or KX_RENDER_SCALE set).
bool SettingsForcedForRun(const AppOptions& options, const EnvReader& env);

// Names of the modes the settings file spells out.
bool ParseLatencyName(const std::string& name, int& mode);   // "off" 0, "on" 1, "boost" 2
const char* LatencyName(int mode);
bool ParseHdrName(const std::string& name, int& mode);       // "off"/"sdr" 0, "hdr10" 1, "scrgb" 2
const char* HdrName(int mode);
const char* FrameGeneratorName(int kind);                    // 1 "fsr", 2 "dlss", else "auto"

} // namespace kx
