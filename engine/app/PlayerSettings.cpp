/*
 * Turns the parsed settings JSON into PlayerPrefs and RenderSettings, and builds the JSON that a
 * save writes. Plain values go through small typed readers: Key finds the value, the reader checks
 * its type and range, and a warning tells what was kept instead. ReadPlayerPrefs takes the top
 * level, ReadGraphicsSettings and ReadAaSetting the graphics block; ApplySettingsOverrides has to
 * run after them because it overwrites the same fields for one run. WritePlayerPrefs goes the
 * other way and rebuilds the file object from filtered old blocks plus the current values.
 */
#include "app/PlayerSettings.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "base/AppOptions.h"
#include "base/SettingsWarnings.h"
#include "render/RenderSettings.h"

namespace kx {

using nlohmann::json;

// The position is the index into PlayerPrefs::buses for both reading and writing, and the text is
// the key inside "volumes". Reordering would hand one bus's volume to another; renaming would lose
// the saved value.
const char* const kVolumeBusNames[4] = {"music", "effects", "voice", "ambience"};

namespace {

// A block of the file with the name its keys are told by in warnings ("graphics." for the
// graphics block, "" for the top level).
struct Section {
    // Not explicit, so a plain json can stand where a Section is wanted, as in Key(file, "mods").
    // Only a reference is kept: the json must outlive the Section.
    Section(const json& o, const char* p = "") : object(o), prefix(p) {}
    const json& object;
    const char* prefix;
};

// Null means a missing key or a block that isn't an object, so callers need no object check of
// their own. A key holding JSON null is found, and the typed readers then report it as the wrong
// type.
const json* Key(const Section& section, const char* key) {
    if (!section.object.is_object()) return nullptr;
    auto it = section.object.find(key);
    return it == section.object.end() ? nullptr : &*it;
}

// One warning for a key whose value is of the wrong type: what it should be and what is kept.
void WarnWrongType(const Section& section, const char* key, const json& value, const char* wanted,
                   const std::string& kept) {
    WarnSettingType(std::string(section.prefix) + key, value, wanted, kept);
}

// A finite number of the key, clamped; false (nothing written) when missing or not a number.
// `current` is what stays when the value is of the wrong type, for the warning.
bool ReadNumber(const Section& section, const char* key, double lo, double hi, double current, double& out) {
    const json* v = Key(section, key);
    if (!v) return false;
    if (!v->is_number()) {
        WarnWrongType(section, key, *v, "a number", SettingNumber(current));
        return false;
    }
    const double d = v->get<double>();
    // Tested before the clamp because std::clamp lets a NaN through: every comparison with it is
    // false.
    if (!std::isfinite(d)) return false;
    out = std::clamp(d, lo, hi);
    // A clamped value is reported but still counts as read: a "volume" of 1.5 warns, gives 1.0 and
    // returns true.
    if (out != d) WarnSettingRange(std::string(section.prefix) + key, *v, lo, hi, out);
    return true;
}

void ReadFloat(const Section& section, const char* key, double lo, double hi, float& out) {
    double d = 0.0;
    // `out` goes in as the current value for the warning and is written only on success. The cap
    // covers ranges wider than a float, since converting a larger double to float is undefined.
    if (ReadNumber(section, key, lo, hi, out, d)) out = static_cast<float>(std::min(d, double(FLT_MAX)));
}

void ReadInt(const Section& section, const char* key, double lo, double hi, int32_t& out) {
    double d = 0.0;
    // The bounds are narrowed to what int32_t holds before the clamp, so the cast below can't
    // overflow: with an upper bound of 1e12, a value of 5e9 becomes 2147483647. Halves round away
    // from zero, so 2.5 gives 3.
    lo = std::max(lo, static_cast<double>(INT32_MIN));
    hi = std::min(hi, static_cast<double>(INT32_MAX));
    if (ReadNumber(section, key, lo, hi, out, d)) out = static_cast<int32_t>(std::lround(d));
}

// A number of the render settings: the member and its range come from the render settings' table.
void ReadRenderNumber(const Section& section, const char* key, RenderSettings& r) {
    // The row is used without a null check, so `key` must be one of the table's keys. The row's
    // kind decides which accessor gives the pointer to the member in `r`.
    const RenderSettingKey& row = *FindRenderSettingKey(key);
    if (row.kind == RenderSettingKind::Int) ReadInt(section, key, row.lo, row.hi, *row.as_int(r));
    else ReadFloat(section, key, row.lo, row.hi, *row.as_float(r));
}

// An override's number held to the render setting's range; false when the text isn't a number.
bool OverrideNumber(const char* text, const char* key, float& out) {
    char* end = nullptr;
    const double d = std::strtod(text, &end);
    // strtod leaves `end` at the start when it finds no number. `out` is then untouched, so the
    // value read from the file stands.
    if (end == text || !std::isfinite(d)) return false;
    const RenderSettingKey& row = *FindRenderSettingKey(key);
    // Held to the same range as the file's value, but without a range warning.
    out = static_cast<float>(std::clamp(d, row.lo, std::min(row.hi, double(FLT_MAX))));
    return true;
}

void ReadBool(const Section& section, const char* key, bool& out) {
    const json* v = Key(section, key);
    if (!v) return;
    // Only JSON true and false count: a 1 or a "true" in quotes gets the warning and `out` stays.
    if (v->is_boolean())
        out = v->get<bool>();
    else
        WarnWrongType(section, key, *v, "true or false", out ? "true" : "false");
}

// `current` names what stays when the value is of the wrong type, for the warning.
bool ReadString(const Section& section, const char* key, std::string& out, const std::string& current) {
    const json* v = Key(section, key);
    if (!v) return false;
    if (!v->is_string()) {
        WarnWrongType(section, key, *v, "a text", "\"" + current + "\"");
        return false;
    }
    // The only write to `out`, so callers can reuse one string for several keys as long as they
    // look at it only after a true result.
    out = v->get<std::string>();
    return true;
}

const char* Env(const EnvReader& env, const char* name) {
    // Calling an empty std::function throws, so an absent reader counts as an environment with
    // nothing set.
    return env ? env(name) : nullptr;
}

} // namespace

// An unknown name still chooses a mode here, unlike ParseLatencyName and ParseHdrName, which
// refuse it and leave the mode alone.
int ParseAaName(const std::string& name) {
    if (name == "msaa") return 1;
    if (name == "off") return 0;
    return 2;
}

const char* AaName(int mode) {
    return mode == 2 ? "taa" : mode == 1 ? "msaa" : "off";
}

// `mode` is written only for a known name, so a misspelt setting or variable keeps the mode it
// had. Callers may therefore ignore the result.
bool ParseLatencyName(const std::string& name, int& mode) {
    if (name == "off") mode = 0;
    else if (name == "on") mode = 1;
    else if (name == "boost") mode = 2;
    else return false;
    return true;
}

const char* LatencyName(int mode) {
    return mode == 2 ? "boost" : mode == 1 ? "on" : "off";
}

bool ParseHdrName(const std::string& name, int& mode) {
    // "sdr" is accepted when reading, but HdrName spells mode 0 as "off", so a save turns one into
    // the other.
    if (name == "off" || name == "sdr") mode = 0;
    else if (name == "hdr10") mode = 1;
    else if (name == "scrgb") mode = 2;
    else return false;
    return true;
}

const char* HdrName(int mode) {
    return mode == 1 ? "hdr10" : mode == 2 ? "scrgb" : "off";
}

const char* FrameGeneratorName(int kind) {
    return kind == 1 ? "fsr" : kind == 2 ? "dlss" : "auto";
}

namespace {

// The mod settings as the mod manager reads them: "enabled" (mod id to a boolean) and "order"
// (mod ids); null when the value is none of that. Anything else the file held (a hand-edited
// value nested deep, say) is left behind rather than written back at every save.
json KnownModSettings(const json* mods) {
    // The null result lets WritePlayerPrefs tell "no mods block" from an object without known
    // members, which comes back as an empty object.
    if (!mods || !mods->is_object()) return json();
    json known = json::object();
    if (auto it = mods->find("enabled"); it != mods->end() && it->is_object()) {
        json enabled = json::object();
        // Filters entry by entry, so one bad value doesn't cost the rest: {"enabled": {"a": true,
        // "b": "yes"}, "order": ["a", 3]} comes back as {"enabled": {"a": true}, "order": ["a"]}.
        for (const auto& [id, flag] : it->items())
            if (flag.is_boolean()) enabled[id] = flag;
        known["enabled"] = std::move(enabled);
    }
    if (auto it = mods->find("order"); it != mods->end() && it->is_array()) {
        json order = json::array();
        for (const json& id : *it)
            if (id.is_string()) order.push_back(id);
        known["order"] = std::move(order);
    }
    return known;
}

// The accessibility options as their reader takes them: members holding a boolean, a number or
// a text, or a list of texts. Deeper values are no option and are not kept.
json KnownAccessibility(const json& block) {
    if (!block.is_object()) return json();
    json known = json::object();
    for (const auto& [key, value] : block.items()) {
        // JSON null counts as primitive in this library, hence the separate test that leaves it
        // out.
        if (value.is_primitive() && !value.is_null()) {
            known[key] = value;
        } else if (value.is_array()) {
            json texts = json::array();
            for (const json& item : value)
                if (item.is_string()) texts.push_back(item);
            // The key stays even when no text was left in the list: [1, 2] becomes an empty list,
            // not a missing option.
            known[key] = std::move(texts);
        }
    }
    return known;
}

} // namespace

void ReadPlayerPrefs(const json& file, PlayerPrefs& prefs) {
    if (!file.is_object()) return;
    const Section top(file);
    // Assigned whether or not the key exists: without a usable "mods" object the member becomes
    // null, and earlier mod settings don't linger.
    prefs.mods = KnownModSettings(Key(file, "mods"));
    // Set to the default before reading, so a missing or mistyped key gives true rather than the
    // value held before. "volume" and "language" below work the same way, while "fov" and
    // "vr_turn_speed" keep their current value.
    prefs.mods_download = true;
    ReadBool(top, "mods_download", prefs.mods_download);
    // Read by hand instead of through ReadBool because the member is optional: without a boolean
    // in the file it is left as it was, and no choice is made up.
    if (const json* fullscreen = Key(top, "fullscreen")) {
        if (fullscreen->is_boolean())
            prefs.fullscreen = fullscreen->get<bool>();
        else
            WarnWrongType(top, "fullscreen", *fullscreen, "true or false", "the window as it is");
    }
    prefs.volume = 1.0f;
    ReadFloat(top, "volume", 0.0f, 1.0f, prefs.volume);
    if (const json* volumes = Key(top, "volumes")) {
        if (volumes->is_object()) {
            const Section buses(*volumes, "volumes.");
            for (int i = 0; i < 4; ++i) {
                // The reset happens only inside a "volumes" object: {"music": 0.5} gives 0.5, 1,
                // 1, 1. Without the object all four buses keep their current values.
                prefs.buses[i] = 1.0f;
                ReadFloat(buses, kVolumeBusNames[i], 0.0f, 1.0f, prefs.buses[i]);
            }
        } else {
            WarnWrongType(top, "volumes", *volumes, "an object", "every bus's volume");
        }
    }
    ReadFloat(top, "fov", 20.0f, 150.0f, prefs.fov);
    prefs.language.clear();
    ReadString(top, "language", prefs.language, "");
    std::string turn = "snap";
    ReadString(top, "vr_turn", turn, turn);
    // Anything but "smooth" turns in snaps, a missing key included, since `turn` starts as "snap".
    prefs.smooth_turn = turn == "smooth";
    ReadFloat(top, "vr_turn_speed", 1.0f, 720.0f, prefs.turn_speed);
}

void ReadGraphicsSettings(const json& graphics, RenderSettings& r, PlayerPrefs& prefs, bool* textureStreaming) {
    if (!graphics.is_object()) return;
    const Section g(graphics, "graphics.");
    ReadBool(g, "ssao", r.ssao);
    ReadBool(g, "bloom", r.bloom);
    ReadBool(g, "shadows", r.shadows);
    ReadBool(g, "ssr", r.ssr);
    ReadBool(g, "volumetrics", r.volumetrics);
    ReadBool(g, "motion_blur", r.motion_blur);
    ReadBool(g, "dof", r.dof);
    ReadBool(g, "vrs", r.vrs);
    ReadBool(g, "multiview", r.multiview);
    ReadBool(g, "foveation", r.foveation);
    ReadBool(g, "spacewarp", r.spacewarp);
    ReadBool(g, "grade_in_pass", r.grade_in_pass);
    if (const json* streaming = Key(g, "texture_streaming")) {
        ReadBool(g, "texture_streaming", r.texture_streaming);
        // The caller's copy changes only when the file really held a boolean; a mistyped value
        // leaves both the setting and the copy alone.
        if (streaming->is_boolean() && textureStreaming) *textureStreaming = r.texture_streaming;
    }
    ReadRenderNumber(g, "texture_budget_mb", r);
    ReadRenderNumber(g, "render_scale", r);
    std::string name;
    if (ReadString(g, "upscaler", name, UpscalerName(r.upscaler))) ParseUpscaler(name, r.upscaler);
    ReadBool(g, "frame_generation", r.frame_generation);
    // A text that is neither "fsr" nor "dlss" selects 0, which is "auto", whereas an unknown
    // low_latency or hdr name keeps the current mode.
    if (ReadString(g, "frame_generator", name, FrameGeneratorName(r.frame_generator)))
        r.frame_generator = name == "fsr" ? 1 : name == "dlss" ? 2 : 0;
    if (ReadString(g, "low_latency", name, LatencyName(r.low_latency))) ParseLatencyName(name, r.low_latency);
    ReadRenderNumber(g, "fps_limit", r);
    if (ReadString(g, "hdr", name, HdrName(r.hdr))) ParseHdrName(name, r.hdr);
    ReadRenderNumber(g, "hdr_paper_white", r);
    ReadRenderNumber(g, "hdr_peak", r);
    ReadRenderNumber(g, "hud_brightness", r);
    ReadBool(g, "spatial_upscale", r.spatial_upscale);
    ReadRenderNumber(g, "shadow_resolution", r);
    ReadRenderNumber(g, "shadow_distance", r);
    ReadBool(g, "contact_shadows", r.contact_shadows);
    ReadBool(g, "gi", r.gi);
    ReadRenderNumber(g, "gi_cascades", r);
    ReadBool(g, "rt_shadows", r.rt_shadows);
    ReadBool(g, "rt_lamp_shadows", r.rt_lamp_shadows);
    ReadBool(g, "virtual_shadows", r.virtual_shadows);
    ReadBool(g, "virtual_texture", r.virtual_texture);
    ReadBool(g, "rt_reflections", r.rt_reflections);
    ReadFloat(g, "vr_scale", 0.25f, 2.0f, prefs.vr_scale);
    if (ReadString(g, "vr_graphics", name, prefs.vr_full ? "full" : "light")) prefs.vr_full = name == "full";
}

void ReadAaSetting(const json& graphics, RenderSettings& r) {
    std::string name;
    // Key copes with a value that isn't an object, so `graphics` needs no check here. The
    // temporary Section lives until the whole condition has been evaluated.
    if (ReadString(Section(graphics, "graphics."), "aa", name, AaName(r.aa))) r.aa = ParseAaName(name);
}

// Keys and spellings must match what ReadGraphicsSettings and ReadAaSetting take, or a saved
// setting is lost at the next start.
json GraphicsSettingsJson(const RenderSettings& r, const PlayerPrefs& prefs) {
    json g = json::object();
    g["ssao"] = r.ssao;
    g["bloom"] = r.bloom;
    g["shadows"] = r.shadows;
    g["ssr"] = r.ssr;
    g["aa"] = AaName(r.aa);
    g["volumetrics"] = r.volumetrics;
    g["motion_blur"] = r.motion_blur;
    g["dof"] = r.dof;
    g["vrs"] = r.vrs;
    g["render_scale"] = r.render_scale;
    g["upscaler"] = UpscalerName(r.upscaler);
    g["frame_generation"] = r.frame_generation;
    g["frame_generator"] = FrameGeneratorName(r.frame_generator);
    g["low_latency"] = LatencyName(r.low_latency);
    g["fps_limit"] = r.fps_limit;
    g["hdr"] = HdrName(r.hdr);
    g["hdr_paper_white"] = r.hdr_paper_white;
    g["hdr_peak"] = r.hdr_peak;
    g["hud_brightness"] = r.hud_brightness;
    g["spatial_upscale"] = r.spatial_upscale;
    g["shadow_resolution"] = r.shadow_resolution;
    g["shadow_distance"] = r.shadow_distance;
    g["contact_shadows"] = r.contact_shadows;
    g["gi"] = r.gi;
    g["gi_cascades"] = r.gi_settings.cascades;
    g["rt_shadows"] = r.rt_shadows;
    g["rt_lamp_shadows"] = r.rt_lamp_shadows;
    g["virtual_shadows"] = r.virtual_shadows;
    g["virtual_texture"] = r.virtual_texture;
    g["rt_reflections"] = r.rt_reflections;
    g["vr_scale"] = prefs.vr_scale;
    g["vr_graphics"] = prefs.vr_full ? "full" : "light";
    // Worked out from the other settings and not read back by ReadGraphicsSettings, so editing
    // "preset" in the file doesn't change the graphics.
    g["preset"] = QualityName(r.Quality());
    return g;
}

// The launcher's remembered choice, in the shape the launcher writes it.
static json KnownLauncher(const json& launcher) {
    json kept = json::object();
    if (auto it = launcher.find("mode"); it != launcher.end() && it->is_string()) kept["mode"] = *it;
    if (auto it = launcher.find("remember"); it != launcher.end() && it->is_boolean()) kept["remember"] = *it;
    return kept;
}

void WritePlayerPrefs(json& file, const PlayerPrefs& prefs, const RenderSettings& render, bool modsWanted,
                      std::optional<bool> fullscreen, const json* input, const json* accessibility) {
    // Only the keys the engine reads survive a save: anything else (a hand-edited value nested
    // thousands deep among them) would be written back for ever.
    // The blocks other systems own are kept in the shape those systems read, so a value nested
    // deep inside one can't grow the file at every save (each level indents its lines further).
    json known = json::object();
    if (file.is_object()) {
        // The input block is moved over whole, without a filter. The hole this leaves in `file`
        // doesn't matter, as the object is replaced below.
        if (auto it = file.find("input"); it != file.end()) known["input"] = std::move(*it);
        if (auto it = file.find("accessibility"); it != file.end() && it->is_object())
            known["accessibility"] = KnownAccessibility(*it);
        if (auto it = file.find("mods"); it != file.end()) {
            json mods = KnownModSettings(&*it);
            if (!mods.is_null()) known["mods"] = std::move(mods);
        }
        if (auto it = file.find("fullscreen"); it != file.end() && it->is_boolean()) known["fullscreen"] = *it;
        if (auto it = file.find("launcher"); it != file.end() && it->is_object()) known["launcher"] = KnownLauncher(*it);
    }
    // The old contents are needed up to here. From now on the current values are laid over what
    // was kept, so each assignment below wins over the file's own block.
    file = std::move(known);
    if (input) file["input"] = *input;
    if (accessibility) file["accessibility"] = *accessibility;
    // Without `modsWanted` the filtered block kept above stays, and an empty `fullscreen` leaves
    // the file's boolean in the same way.
    if (modsWanted) file["mods"] = prefs.mods;
    file["mods_download"] = prefs.mods_download;
    file["volume"] = prefs.volume;
    json volumes = json::object();
    for (int i = 0; i < 4; ++i) volumes[kVolumeBusNames[i]] = prefs.buses[i];
    file["volumes"] = volumes;
    if (fullscreen) file["fullscreen"] = *fullscreen;
    file["fov"] = prefs.fov;
    file["language"] = prefs.language;
    file["vr_turn"] = prefs.smooth_turn ? "smooth" : "snap";
    file["vr_turn_speed"] = prefs.turn_speed;
    file["graphics"] = GraphicsSettingsJson(render, prefs);
}

// The pointer returned belongs to the C runtime, and changing the environment may invalidate it,
// so use or copy the text at once.
EnvReader ProcessEnvironment() {
    return [](const char* name) -> const char* { return std::getenv(name); };
}

void ApplySettingsOverrides(const AppOptions& options, const EnvReader& env, RenderSettings& r,
                            PlayerPrefs& prefs) {
    if (!options.aa.empty()) r.aa = ParseAaName(options.aa);
    // Any text but "0" switches it on, an empty one included. KX_FRAME_GENERATION follows the same
    // rule.
    if (const char* v = Env(env, "KX_VRS")) r.vrs = std::string(v) != "0";
    if (const char* v = Env(env, "KX_RENDER_SCALE")) OverrideNumber(v, "render_scale", r.render_scale);
    if (const char* v = Env(env, "KX_UPSCALER")) ParseUpscaler(v, r.upscaler);
    if (const char* v = Env(env, "KX_FRAME_GENERATION")) r.frame_generation = std::string(v) != "0";
    if (const char* v = Env(env, "KX_LOW_LATENCY")) ParseLatencyName(v, r.low_latency);
    if (const char* v = Env(env, "KX_FPS_LIMIT")) OverrideNumber(v, "fps_limit", r.fps_limit);
    if (const char* v = Env(env, "KX_HDR")) ParseHdrName(v, r.hdr);
    // Values other than 0 and 1 leave the file's choice; SettingsForcedForRun likewise takes a
    // negative `ssr` as not given.
    if (options.ssr == 0 || options.ssr == 1) r.ssr = options.ssr == 1;
    if (options.vr_scale > 0.0f) prefs.vr_scale = options.vr_scale;
    if (!options.vr_graphics.empty()) prefs.vr_full = options.vr_graphics == "full";
    if (!options.vr_turn.empty()) prefs.smooth_turn = options.vr_turn == "smooth";
}

// Looks at whether an override is present, not at its effect: KX_VRS counts even when it names the
// value the file already has.
bool SettingsForcedForRun(const AppOptions& options, const EnvReader& env) {
    return !options.scripts.empty() || options.benchmark || options.rtx_benchmark || !options.aa.empty() ||
           options.ssr >= 0 || Env(env, "KX_VRS") != nullptr || Env(env, "KX_RENDER_SCALE") != nullptr;
}

} // namespace kx
