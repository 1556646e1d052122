/*
 * Copies a level's JSON properties into the scene's WorldSettings and text fields, with a reader
 * for each group of keys. ReadGameplayKeys hands one shared WorldSettings to the player, grapple,
 * streaming and camera readers in turn, while layers, graphs and sound cues have entry points of
 * their own. Optional blocks such as flight, grapple and streaming are skipped unless their value
 * is a JSON object, which leaves the settings as they were. Lists stop growing at the caps from
 * the header, and the streaming cells are finally summed up as a grid of columns and rows.
 */
#include "scene/GameplaySettings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/AppOptions.h"
#include "base/Axes.h"
#include "base/Files.h"
#include "base/Log.h"
#include "scene/Extras.h"
#include "scene/LevelScripts.h"
#include "scene/LevelSettings.h"
#include "scene/Loader.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace {

using json = nlohmann::json;

// Indent -1 puts everything on one line. The replace handler swaps invalid UTF-8 for a replacement
// character, where the default handler would throw in the middle of a level load.
std::string CompactJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The result points into `object`, so it is good only while that JSON lives unchanged. A key
// holding JSON null still gives a non-null pointer, which is why callers test the type as well.
const json* Member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// One "%d" of sscanf: blanks, an optional sign, at least one digit. False when nothing
// matched; `inRange` false when the number passes the limit.
bool ScanInt(std::string_view text, size_t& at, int32_t& value, bool& inRange) {
    // Works on a copy of the position, so a failed match leaves `at` and `value` as the caller had
    // them.
    size_t i = at;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    int64_t v = 0;
    inRange = true;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Once past the limit `v` stops growing, so a long run of digits can't overflow: it never
        // exceeds 4096 * 10 + 9 = 40969. The loop still consumes the remaining digits, leaving
        // `at` behind the whole number.
        if (v <= kMaxStreamCellIndex) v = v * 10 + (text[i] - '0');
        if (v > kMaxStreamCellIndex) inRange = false;
    }
    // A number past the limit still counts as a match: the result is true with value 0, and only
    // `inRange` tells it from a real 0.
    value = static_cast<int32_t>(inRange ? (negative ? -v : v) : 0);
    at = i;
    return true;
}

// Each setting is passed as its own fallback, so a key the level omits keeps the SoundCue default.
SoundCue ReadCue(const Loader& loader, const std::string& name, const json& value) {
    SoundCue cue;
    cue.name = name;
    if (const json* clips = Member(value, "clips"); clips && clips->is_array()) {
        for (const json& element : *clips) {
            if (cue.clips.size() >= kMaxCueClips) break;
            SoundClip clip;
            // An element that isn't an object still adds a default clip, which counts toward the
            // cap and keeps the cue from being empty.
            if (element.is_object()) {
                clip.file = loader.ResolveAssetPath(ReadString(element, "file", ""));
                clip.layer = std::max(1, ReadInt(element, "layer", 1));
                clip.weight = ReadFloat(element, "weight", 1.0f);
            }
            cue.clips.push_back(std::move(clip));
        }
    }
    cue.pick = ReadString(value, "pick", cue.pick);
    cue.volume = ReadFloat(value, "volume", cue.volume);
    cue.volume_variance = ReadFloat(value, "volume_variance", cue.volume_variance);
    cue.pitch = ReadFloat(value, "pitch", cue.pitch);
    cue.pitch_variance = ReadFloat(value, "pitch_variance", cue.pitch_variance);
    cue.cooldown = ReadFloat(value, "cooldown", cue.cooldown);
    cue.max_instances = ReadInt(value, "max_instances", cue.max_instances);
    cue.bus = ReadString(value, "bus", cue.bus);
    cue.radius = ReadFloat(value, "radius", cue.radius);
    return cue;
}

void ReadPlayer(WorldSettings& w, const json& e) {
    // Only the exact text "none" turns the player off; a missing or unknown value leaves it on.
    w.player = ReadString(e, "kx_player", "first_person") != "none";
    w.third_person = ReadString(e, "kx_player_view", "first") == "third";
    const std::string body = ReadString(e, "kx_default_body", "");
    // DefaultBody lives outside WorldSettings, so every branch assigns it. Without the last one, a
    // body picked by an earlier level would carry over.
    if (body == "female") DefaultBody = "default_girl.glb";
    else if (body == "male") DefaultBody = "default_guy.glb";
    else DefaultBody = GameDefaultBody;
    w.view_switch = ReadBool(e, "kx_view_switch", true);
    // An empty object is enough to turn flight on, with speed and boost falling back; a plain
    // `true` is not.
    if (const json* flight = Member(e, "kx_player_flight"); flight && flight->is_object()) {
        w.flight = true;
        w.flight_speed = std::max(0.5f, ReadFloat(*flight, "speed", w.flight_speed));
        w.flight_boost = std::max(1.0f, ReadFloat(*flight, "boost", 2.5f));
    }
    w.climb = ReadBool(e, "kx_player_climb", false);
    w.glide = ReadBool(e, "kx_player_glide", false);
}

void ReadGrapple(const Loader& loader, GrappleSettings& g, const json& e) {
    const json* value = Member(e, "kx_grapple");
    if (!value || !value->is_object()) return;
    const json& o = *value;
    g.enabled = true;
    // Any text but "pull" becomes "swing", so later code meets just these two modes. The button
    // below is narrowed the same way.
    g.mode = ReadString(o, "mode", g.mode) == "pull" ? "pull" : "swing";
    g.range = std::max(1.0f, ReadFloat(o, "range", g.range));
    g.speed = std::max(0.0f, ReadFloat(o, "speed", g.speed));
    g.pull_mass = std::max(0.0f, ReadFloat(o, "pull_mass", g.pull_mass));
    g.width = std::clamp(ReadFloat(o, "width", g.width), 0.002f, 0.5f);
    g.color = ReadVec3(o, "color", g.color);
    g.hook = ReadBool(o, "hook", g.hook);
    g.vr_button = ReadString(o, "vr_button", g.vr_button) == "grip" ? "grip" : "trigger";
    // Sounds are replaced only by a non-empty path, so leaving the key out keeps the one already
    // set.
    if (std::string fire = ReadString(o, "fire_sound", ""); !fire.empty()) g.fire_sound = loader.ResolveAssetPath(fire);
    if (std::string hit = ReadString(o, "catch_sound", ""); !hit.empty()) g.catch_sound = loader.ResolveAssetPath(hit);
}

// A baked file a cell names, or nothing (with one warning) when it leaves the level's folder.
std::string InsideLevelFolder(const std::string& path) {
    if (!LeavesLevelFolder(path)) return path;
    Log(LogLevel::Warn, "World streaming: %s lies outside the level's folder (left out)", path.c_str());
    return {};
}

void ReadStreaming(const Loader& loader, WorldSettings& w, const json& e) {
    const json* value = Member(e, "kx_stream");
    if (!value || !value->is_object()) return;
    const json& o = *value;
    w.stream_distance = ReadFloat(o, "distance", w.stream_distance);
    w.stream_cell = ReadFloat(o, "cell", w.stream_cell);
    w.stream_hlod = ReadFloat(o, "hlod", w.stream_hlod);
    w.stream_fade = ReadFloat(o, "fade", w.stream_fade);
    if (const json* cells = Member(o, "cells"); cells && cells->is_array()) {
        for (size_t index = 0; index < cells->size(); ++index) {
            // The cap counts cells kept, not cells seen. With 16400 good cells the loop stops at
            // index 16384 and reports the last 16 as left out.
            if (w.stream_cells.size() >= kMaxStreamCells) {
                Log(LogLevel::Warn,
                    "World streaming: the level names %zu cells, past the cap of %zu a level may stream: the last %zu "
                    "are left out",
                    cells->size(), kMaxStreamCells, cells->size() - index);
                break;
            }
            const json& element = (*cells)[index];
            StreamCell cell;
            glm::vec3 a = ZUpToYUp(ReadVec3(element, "min", glm::vec3(0.0f)));
            glm::vec3 b = ZUpToYUp(ReadVec3(element, "max", glm::vec3(0.0f)));
            // Sorted per component after the axis change, because a flipped sign swaps the smaller
            // and larger end: 2 to 5 becomes -2 to -5. It also puts right corners the file lists
            // in reverse.
            cell.bounds_min = glm::min(a, b);
            cell.bounds_max = glm::max(a, b);
            const std::string file = ReadString(element, "file", "");
            // A bad file name drops the whole cell, while a bad lightmap or probes path below only
            // blanks that one path.
            if (LeavesLevelFolder(file)) {
                Log(LogLevel::Warn, "World streaming: the cell %s lies outside the level's folder (left out)",
                    file.c_str());
                continue;
            }
            cell.file = loader.ResolveAssetPath(file);
            cell.load = ReadFloat(element, "load", 0.0f);
            // Going through u8string makes the path read the bytes as UTF-8 on every platform. The
            // stem drops folder and extension, so "tiles/cell_3_-2.glb" gives "cell_3_-2", column
            // 3 and row -2. It is a named local because the string_view below points into it.
            std::u8string stem = std::filesystem::path(std::u8string(cell.file.begin(), cell.file.end())).stem().u8string();
            StreamCellColumnRow(std::string_view(reinterpret_cast<const char*>(stem.data()), stem.size()), cell.cell_x,
                                cell.cell_z);
            cell.lightmap = loader.ResolveAssetPath(InsideLevelFolder(ReadString(element, "lightmap", "")));
            cell.probes = loader.ResolveAssetPath(InsideLevelFolder(ReadString(element, "probes", "")));
            w.stream_cells.push_back(std::move(cell));
        }
    }
    if (!w.stream_cells.empty()) {
        int32_t minX = w.stream_cells[0].cell_x, maxX = minX;
        int32_t minZ = w.stream_cells[0].cell_z, maxZ = minZ;
        // Cells whose names don't parse sit at 0, 0 and stretch the grid to include that spot.
        for (const StreamCell& c : w.stream_cells) {
            minX = std::min(minX, c.cell_x), maxX = std::max(maxX, c.cell_x);
            minZ = std::min(minZ, c.cell_z), maxZ = std::max(maxZ, c.cell_z);
        }
        w.cell_min_x = minX;
        w.cell_min_z = minZ;
        // Both ends are included: columns -2 to 3 make 6. Indices stay within 4096 either way, so
        // a count is at most 8193.
        w.cell_count_x = maxX - minX + 1;
        w.cell_count_z = maxZ - minZ + 1;
    }
}

void ReadStartCamera(WorldSettings& w, const json& e) {
    // The position key switches the whole block: a target or ortho value without it is ignored.
    if (!HasKey(e, "kx_camera_position")) return;
    w.camera_set = true;
    w.camera_position = ZUpToYUp(ReadVec3(e, "kx_camera_position", glm::vec3(0.0f)));
    w.camera_target = ZUpToYUp(ReadVec3(e, "kx_camera_target", glm::vec3(0.0f, 1.0f, 0.0f)));
    w.camera_ortho = std::max(0.0f, ReadFloat(e, "kx_camera_ortho", 0.0f));
}

} // namespace

void StreamCellColumnRow(std::string_view stem, int32_t& column, int32_t& row) {
    // Zeroed first, so each early return below leaves a valid 0, 0.
    column = 0;
    row = 0;
    constexpr std::string_view prefix = "cell_";
    if (stem.substr(0, prefix.size()) != prefix) return;
    size_t at = prefix.size();
    int32_t x = 0, z = 0;
    bool xIn = true, zIn = true;
    if (!ScanInt(stem, at, x, xIn)) return;
    if (at < stem.size() && stem[at] == '_') {
        ++at;
        if (!ScanInt(stem, at, z, zIn)) z = 0;
    }
    // One number out of range discards both: "cell_5000_3" gives 0, 0, not row 3. A missing row is
    // fine ("cell_7" gives 7, 0), and text after the second number is ignored.
    if (!xIn || !zIn) return;
    column = x;
    row = z;
}

void ReadLayersAndGraphs(WorldSettings& w, const json& e) {
    // Cleared before reading, so a level without the key doesn't keep the previous list; the
    // graphs are treated alike.
    w.layers.clear();
    if (const json* layers = Member(e, "kx_layers"))
        w.layers = layers->is_string() ? layers->get<std::string>() : CompactJson(*layers);

    w.behaviour_graphs.clear();
    const json* graphs = Member(e, "kx_behaviour_graphs");
    if (!graphs) return;
    // Declared out here because `object` may point at it until the loop ends.
    json parsed;
    const json* object = graphs;
    if (graphs->is_string()) {
        if (!ParseLevelJson(graphs->get_ref<const std::string&>(), parsed)) return;
        object = &parsed;
    } else if (!JsonDepthWithin(*graphs)) {
        return;  // a group is held to the nesting its text would be, so writing it out stays bounded
    }
    if (!object->is_object()) return;
    for (auto it = object->begin(); it != object->end(); ++it) {
        // Objects of this JSON type iterate in sorted key order, so past the cap it is the last
        // names in that order that are dropped.
        if (w.behaviour_graphs.size() >= kMaxBehaviourGraphs) break;
        w.behaviour_graphs.emplace_back(it.key(),
                                        it->is_string() ? it->get<std::string>() : CompactJson(*it));
    }
}

void ReadSoundCues(Loader& loader, const json& e) {
    WorldSettings& w = loader.scene->environment;
    w.sound_cues.clear();
    const json* cues = Member(e, "kx_sound_cues");
    if (!cues || !cues->is_object()) return;
    for (auto it = cues->begin(); it != cues->end(); ++it) {
        if (w.sound_cues.size() >= kMaxSoundCues) break;
        SoundCue cue = ReadCue(loader, it.key(), *it);
        // Cues without clips are dropped and don't use up the cap.
        if (!cue.clips.empty()) w.sound_cues.push_back(std::move(cue));
    }
}

void ReadGameplayKeys(Loader& loader, const json& e) {
    Scene& scene = *loader.scene;
    WorldSettings& w = scene.environment;
    w.net_ids = std::max(0, ReadInt(e, "kx_net_ids", 0));
    scene.scene_script = ReadString(e, "kx_scene_script", "");
    scene.string_table = ReadString(e, "kx_strings", "");
    scene.input_actions = ReadString(e, "kx_input_actions", "");
    scene.cinematics_text = ReadString(e, "kx_cinematics", "");
    // Must follow the scene_script read above, since that text is passed in here.
    scene.scene_script_name = ScriptFileFor(loader, ReadString(e, "kx_scene_script_name", ""), scene.scene_script);
    ReadPlayer(w, e);
    ReadGrapple(loader, w.grapple, e);
    ReadStreaming(loader, w, e);
    ReadStartCamera(w, e);
}

} // namespace kx
