// The level's gameplay settings: layers, behaviour graphs, sound cues, player, grapple,
// streaming cells and the start camera.
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/AppOptions.h"
#include "base/Files.h"
#include "scene/GameplaySettings.h"
#include "scene/GltfDocument.h"
#include "scene/LevelSettings.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kx::WorldSettings;

// The process id keeps test runs side by side apart. The folder isn't created here; it's the base
// that relative paths in the extras are expected to be joined to.
const std::string kFolder = (fs::temp_directory_path() / ("kx_gameplay_settings_" + std::to_string(::getpid())) / "level").string();

// Reads the extras into a fresh scene and returns it.
std::unique_ptr<kx::Scene> Read(const json& extras) {
    // The scene sits on the heap because the loader is given a reference to it: returning the
    // pointer leaves the scene in place, while loader and model end with this call.
    auto scene = std::make_unique<kx::Scene>();
    kx::gltf::Model model;
    kx::Loader loader(*scene, model, kFolder, {}, nullptr);
    kx::ReadSceneSettings(loader, extras);
    return scene;
}

// Moves the settings out of a scene that dies at the end of this statement, so the result must be
// returned by value. Broken JSON in a test's text makes json::parse throw, which fails that test.
WorldSettings Settings(const char* extras) { return std::move(Read(json::parse(extras))->environment); }

// Absolute tolerance on each axis, meant for the small coordinates used here. A NaN makes the
// comparison false, so it can't pass as near.
bool Near(glm::vec3 a, glm::vec3 b) {
    return std::fabs(a.x - b.x) < 1e-5f && std::fabs(a.y - b.y) < 1e-5f && std::fabs(a.z - b.z) < 1e-5f;
}

// The extras as text and one yes-or-no check on the result. A failing check can't say which part
// was wrong, so the loop adds the text to the message.
struct KeyCase {
    const char* extras;
    std::function<bool(const WorldSettings&)> holds;
};

TEST(GameplaySettings, KeysFollowTheirRules) {
    // Each row is read into a fresh scene, so rows don't influence one another. Words count by
    // exact case: "None" leaves the player on, "none" turns it off. Numbers are cut and bounded:
    // 12.7 net ids become 12 and -5 becomes 0, a flight speed of 0.1 is raised to 0.5 and a boost
    // of 0.2 to 1.
    const KeyCase cases[] = {
        {R"j({})j", [](auto& w) { return w.layers.empty() && w.behaviour_graphs.empty() && w.player && w.view_switch; }},
        {R"j({"kx_layers": ["a", {"b": 1}]})j", [](auto& w) { return w.layers == R"j(["a",{"b":1}])j"; }},
        {R"j({"kx_layers": "[\"x\"]"})j", [](auto& w) { return w.layers == R"j(["x"])j"; }},
        {R"j({"kx_behaviour_graphs": "{\"zeta\": {\"n\": 1}, \"alpha\": \"text\"}"})j",
         [](auto& w) {
             // Graphs come out sorted by name, though zeta stands first in the text. A string
             // value is taken as it is, and any other value is turned into compact JSON text.
             return w.behaviour_graphs.size() == 2 && w.behaviour_graphs[0].first == "alpha" &&
                    w.behaviour_graphs[0].second == "text" && w.behaviour_graphs[1].first == "zeta" &&
                    w.behaviour_graphs[1].second == R"j({"n":1})j";
         }},
        {R"j({"kx_behaviour_graphs": {"g": [1, 2]}})j",
         [](auto& w) { return w.behaviour_graphs.size() == 1 && w.behaviour_graphs[0].second == "[1,2]"; }},
        {R"j({"kx_behaviour_graphs": "{broken"})j", [](auto& w) { return w.behaviour_graphs.empty(); }},
        {R"j({"kx_behaviour_graphs": [1]})j", [](auto& w) { return w.behaviour_graphs.empty(); }},
        {R"j({"kx_net_ids": -5})j", [](auto& w) { return w.net_ids == 0; }},
        {R"j({"kx_net_ids": 12.7})j", [](auto& w) { return w.net_ids == 12; }},
        {R"j({"kx_player": "None"})j", [](auto& w) { return w.player; }},
        {R"j({"kx_player": "none"})j", [](auto& w) { return !w.player; }},
        {R"j({"kx_player_view": "third", "kx_view_switch": 0})j", [](auto& w) { return w.third_person && !w.view_switch; }},
        {R"j({"kx_player_view": "Third"})j", [](auto& w) { return !w.third_person; }},
        {R"j({"kx_player_flight": {}})j",
         [](auto& w) { return w.flight && w.flight_speed == 10.0f && w.flight_boost == 2.5f; }},
        {R"j({"kx_player_flight": {"speed": 0.1, "boost": 0.2}})j",
         [](auto& w) { return w.flight && w.flight_speed == 0.5f && w.flight_boost == 1.0f; }},
        {R"j({"kx_player_flight": true})j", [](auto& w) { return !w.flight; }},
        {R"j({"kx_player_climb": 1, "kx_player_glide": "yes"})j", [](auto& w) { return w.climb && !w.glide; }},
        {R"j({"kx_grapple": {"mode": "Pull", "width": 2, "range": 0, "speed": -3, "vr_button": "grip"}})j",
         [](auto& w) {
             // Out-of-range values are moved to the nearest bound: width 2 to 0.5, range 0 to 1,
             // speed -3 to 0. The unknown mode "Pull" becomes "swing", since the match is by case.
             return w.grapple.enabled && w.grapple.mode == "swing" && w.grapple.width == 0.5f &&
                    w.grapple.range == 1.0f && w.grapple.speed == 0.0f && w.grapple.vr_button == "grip";
         }},
        {R"j({"kx_grapple": {"mode": "pull", "width": 0, "color": [1, 0, 0], "hook": 0, "fire_sound": "f.wav"}})j",
         [](auto& w) {
             // The lower bound of the width is 0.002, and a hook of 0 reads as false. The sound's
             // file is joined to the level's folder, while one that isn't given stays empty
             // instead of becoming the folder itself.
             return w.grapple.mode == "pull" && w.grapple.width == 0.002f && Near(w.grapple.color, {1, 0, 0}) &&
                    !w.grapple.hook && fs::path(w.grapple.fire_sound) == fs::path(kFolder) / "f.wav" &&
                    w.grapple.catch_sound.empty();
         }},
        {R"j({"kx_grapple": "on"})j", [](auto& w) { return !w.grapple.enabled && w.grapple.range == 40.0f; }},
        {R"j({"kx_camera_position": [1, 2, 3]})j",
         [](auto& w) {
             // Extras have z up and the engine y up, so (x, y, z) becomes (x, z, -y): [1, 2, 3]
             // turns into (1, 3, -2). As the rows below show, a target without a position sets no
             // camera and isn't even taken over.
             return w.camera_set && Near(w.camera_position, {1, 3, -2}) && Near(w.camera_target, {0, 0, -1}) &&
                    w.camera_ortho == 0.0f;
         }},
        {R"j({"kx_camera_position": [0, 0, 0], "kx_camera_target": [0, 5, 1], "kx_camera_ortho": -2})j",
         [](auto& w) { return w.camera_set && Near(w.camera_target, {0, 1, -5}) && w.camera_ortho == 0.0f; }},
        {R"j({"kx_camera_target": [0, 5, 1]})j", [](auto& w) { return !w.camera_set && Near(w.camera_target, {0, 0, -1}); }},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.extras);
        EXPECT_TRUE(c.holds(Settings(c.extras)));
    }
}

// DefaultBody is a global that each read sets again, so the order of the three reads matters: the
// last has no key and must fall back to the game's own body, not keep the "male" of the read
// before.
TEST(GameplaySettings, LevelTextsAndDefaultBody) {
    kx::GameDefaultBody = "game_body.glb";
    auto scene = Read(json::parse(R"j({"kx_scene_script": "print(1)", "kx_strings": "s", "kx_input_actions": "i",
                                      "kx_cinematics": "c", "kx_default_body": "female"})j"));
    EXPECT_EQ(scene->scene_script, "print(1)");
    EXPECT_EQ(scene->string_table, "s");
    EXPECT_EQ(scene->input_actions, "i");
    EXPECT_EQ(scene->cinematics_text, "c");
    EXPECT_TRUE(scene->scene_script_name.empty());  // no name, nothing looked up
    EXPECT_EQ(kx::DefaultBody, "default_girl.glb");
    // The returned scene is dropped; what counts is the effect on the global.
    Read(json::parse(R"j({"kx_default_body": "male"})j"));
    EXPECT_EQ(kx::DefaultBody, "default_guy.glb");
    Read(json::object());
    EXPECT_EQ(kx::DefaultBody, "game_body.glb");
}

// Cues without clips are left out, which is why "empty" and "none" don't appear. Inside a cue a
// wrong value falls back alone: the volume "loud" gives 1 and 4.9 instances give 4.
TEST(GameplaySettings, SoundCues) {
    WorldSettings w = Settings(R"j({"kx_sound_cues": {
        "empty": {"clips": []},
        "none": {"volume": 2},
        "steps": {"clips": [{"file": "a.wav", "layer": 0, "weight": 3}, 7, {"file": "/etc/passwd"}],
                  "pick": "random", "volume": "loud", "max_instances": 4.9, "bus": "music", "radius": 25}
    }})j");
    ASSERT_EQ(w.sound_cues.size(), 1u);
    const kx::SoundCue& cue = w.sound_cues[0];
    EXPECT_EQ(cue.name, "steps");
    // The bare 7 keeps its place as a clip with defaults and no file, so the clips after it don't
    // move up. Layers count from 1, and the 0 given for the first clip is raised to that.
    ASSERT_EQ(cue.clips.size(), 3u);
    EXPECT_EQ(fs::path(cue.clips[0].file), fs::path(kFolder) / "a.wav");
    EXPECT_EQ(cue.clips[0].layer, 1);
    EXPECT_EQ(cue.clips[0].weight, 3.0f);
    EXPECT_TRUE(cue.clips[1].file.empty());
    EXPECT_EQ(cue.clips[1].layer, 1);
    EXPECT_EQ(cue.clips[2].file, "/etc/passwd");  // an absolute path stands as the level gives it
    EXPECT_EQ(cue.pick, "random");
    EXPECT_EQ(cue.volume, 1.0f);
    EXPECT_EQ(cue.max_instances, 4);
    EXPECT_EQ(cue.bus, "music");
    EXPECT_EQ(cue.radius, 25.0f);
    // Cues are found by name, so an array in place of the object yields none.
    EXPECT_TRUE(Settings(R"j({"kx_sound_cues": [1]})j").sound_cues.empty());
}

// The cell size "big" is no number and falls back to 64, without harm to the keys beside it.
TEST(GameplaySettings, StreamCells) {
    WorldSettings w = Settings(R"j({"kx_stream": {"distance": 300, "cell": "big", "hlod": 2, "fade": 1.5,
        "cells": [{"file": "cells/cell_-2_5.glb", "min": [10, 0, 0], "max": [0, 10, 5], "load": 40,
                   "lightmap": "cells/cell_-2_5.lm", "probes": ""},
                  {"file": "cells/cell_3_1.glb"}, "junk"]}})j");
    EXPECT_EQ(w.stream_distance, 300.0f);
    EXPECT_EQ(w.stream_cell, 64.0f);
    EXPECT_EQ(w.stream_hlod, 2.0f);
    EXPECT_EQ(w.stream_fade, 1.5f);
    ASSERT_EQ(w.stream_cells.size(), 3u);
    const kx::StreamCell& a = w.stream_cells[0];
    EXPECT_EQ(fs::path(a.file), fs::path(kFolder) / "cells" / "cell_-2_5.glb");
    // Changing axes negates one of them, so the corners must be sorted afterwards. [10, 0, 0] and
    // [0, 10, 5] become (10, 0, 0) and (0, 5, -10), and sorting per axis gives (0, 0, -10) and
    // (10, 5, 0).
    EXPECT_TRUE(Near(a.bounds_min, {0, 0, -10}));
    EXPECT_TRUE(Near(a.bounds_max, {10, 5, 0}));
    EXPECT_EQ(a.load, 40.0f);
    EXPECT_FALSE(a.lightmap.empty());
    EXPECT_TRUE(a.probes.empty());
    // Column and row come from the file's name, not from the bounds.
    EXPECT_EQ(a.cell_x, -2);
    EXPECT_EQ(a.cell_z, 5);
    EXPECT_TRUE(w.stream_cells[2].file.empty());
    // The junk element is a cell at column 0, row 0 like any cell without a matching name.
    EXPECT_EQ(w.cell_min_x, -2);
    // Rows are 5, 1 and the junk element's 0, so they run from 0 to 5 and make 6. Columns run from
    // -2 to 3, also 6, because both ends count.
    EXPECT_EQ(w.cell_min_z, 0);
    EXPECT_EQ(w.cell_count_x, 6);
    EXPECT_EQ(w.cell_count_z, 6);

    // The same names without the junk element: the rows now start at 1 and 1 to 5 makes 5, while
    // the columns stay the same.
    WorldSettings two = Settings(R"j({"kx_stream": {"cells": [{"file": "cell_-2_5.glb"}, {"file": "cell_3_1.glb"}]}})j");
    EXPECT_EQ(two.cell_min_x, -2);
    EXPECT_EQ(two.cell_min_z, 1);
    EXPECT_EQ(two.cell_count_x, 6);
    EXPECT_EQ(two.cell_count_z, 5);
}

// A refused cell file drops the whole cell, whereas a refused lightmap just empties that field and
// the cell stays with its probes. Of four cells two remain.
TEST(GameplaySettings, StreamPathsLeavingTheLevelFolderAreRefused) {
    ::testing::internal::CaptureStderr();
    WorldSettings w = Settings(R"j({"kx_stream": {"cells": [
        {"file": "../other/cell_0_0.glb"}, {"file": "/etc/cell_1_0.glb"},
        {"file": "cells/cell_2_0.glb", "lightmap": "../../lm.hdr", "probes": "cells/p.kxlp"},
        {"file": "cells/..hidden/cell_3_0.glb"}]}})j");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(w.stream_cells.size(), 2u);
    EXPECT_EQ(fs::path(w.stream_cells[0].file).filename(), "cell_2_0.glb");
    EXPECT_TRUE(w.stream_cells[0].lightmap.empty());
    EXPECT_FALSE(w.stream_cells[0].probes.empty());
    EXPECT_EQ(fs::path(w.stream_cells[1].file).filename(), "cell_3_0.glb");   // "..hidden" is a name
    // The warning must quote the path as the level wrote it, so that its author can find it there.
    for (const char* named : {"../other/cell_0_0.glb", "/etc/cell_1_0.glb", "../../lm.hdr"})
        EXPECT_NE(log.find(std::string(named) + " lies outside the level's folder"), std::string::npos) << log;
}

// Reading is lenient at the end and strict at the start: "_lod" after the row is ignored and a
// missing row is 0, but another prefix or a capital gives 0, 0. The limit of 4096 is included;
// past it both numbers fall to 0, so "cell_4097_1" loses its good row too.
TEST(GameplaySettings, CellNamesReadLikeTheirPattern) {
    struct Case {
        const char* stem;
        int32_t x, z;
    } cases[] = {
        {"cell_3_1", 3, 1},        {"cell_-2_5", -2, 5},   {"cell_+4_-7", 4, -7},   {"cell_3", 3, 0},
        {"cell_3_x", 3, 0},        {"cell_ 3_ 4", 3, 4},   {"cell_3_1_lod", 3, 1},  {"Cell_3_1", 0, 0},
        {"cell__1", 0, 0},         {"tile_3_1", 0, 0},     {"cell_4096_-4096", 4096, -4096},
        {"cell_4097_1", 0, 0},     {"cell_1_99999999999999999999", 0, 0}, {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        // Neither starts as 0, so the zeros expected for unreadable names must be written by the
        // function.
        int32_t x = 99, z = 99;
        kx::StreamCellColumnRow(c.stem, x, z);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(z, c.z);
    }
}

// kx_behaviour_graphs {"g": [[...]]} nested `depth` arrays and objects deep in all.
json NestedGraphs(int depth) {
    // The object and the innermost array make two levels, and the loop adds the rest: depth 3 runs
    // it once and gives {"g": [[]]}. json::array wraps its argument explicitly, where plain braces
    // around a single json value could be taken as a copy. Depths below 2 give the same as 2.
    json inner = json::array();
    for (int i = 2; i < depth; ++i) inner = json::array({std::move(inner)});
    return {{"g", std::move(inner)}};
}

// A group of graphs is held to the nesting its JSON text is: at the engine's cap both are read,
// one deeper both are refused whole.
TEST(GameplaySettings, GraphsAsAGroupNestAsDeepAsTheirText) {
    struct Case {
        int depth;
        bool read;
    };
    // Exactly at the cap, one past it, and far past it, with a shallow case to show that ordinary
    // graphs are read.
    for (const Case& c : {Case{3, true}, Case{kx::kMaxJsonDepth, true}, Case{kx::kMaxJsonDepth + 1, false},
                          Case{4 * kx::kMaxJsonDepth, false}}) {
        const json graphs = NestedGraphs(c.depth);
        // The same graphs twice, once as nested JSON and once as its text, so that neither form
        // can get around the limit the other one keeps.
        const WorldSettings group = std::move(Read({{"kx_behaviour_graphs", graphs}})->environment);
        const WorldSettings text = std::move(Read({{"kx_behaviour_graphs", graphs.dump()}})->environment);
        EXPECT_EQ(group.behaviour_graphs.size(), c.read ? 1u : 0u) << "group " << c.depth << " deep";
        EXPECT_EQ(text.behaviour_graphs.size(), c.read ? 1u : 0u) << "text " << c.depth << " deep";
        // The first element may be looked at only when there is one; the EXPECTs above don't stop
        // the test.
        if (c.read && !group.behaviour_graphs.empty()) {
            EXPECT_EQ(group.behaviour_graphs[0].second, graphs["g"].dump());
            EXPECT_EQ(text.behaviour_graphs, group.behaviour_graphs);
        }
    }
}

// Counts from the file are bounded: a level can't make the engine hold records without end.
TEST(GameplaySettings, CountsFromTheFileAreCapped) {
    json extras;
    json cells = json::array();
    // Each cell has the same file name, so the grid stays a single cell and the number of records
    // is what's tested.
    for (size_t i = 0; i < kx::kMaxStreamCells + 10; ++i) cells.push_back({{"file", "cell_1_1.glb"}});
    extras["kx_stream"]["cells"] = std::move(cells);
    json clips = json::array();
    // An empty object still counts as a clip, so the clip cap applies to it. The same overlong
    // list goes into each cue below.
    for (size_t i = 0; i < kx::kMaxCueClips + 10; ++i) clips.push_back(json::object());
    for (size_t i = 0; i < kx::kMaxSoundCues + 10; ++i) extras["kx_sound_cues"]["c" + std::to_string(i)]["clips"] = clips;
    for (size_t i = 0; i < kx::kMaxBehaviourGraphs + 10; ++i) extras["kx_behaviour_graphs"]["g" + std::to_string(i)] = 1;
    testing::internal::CaptureStderr();
    WorldSettings w = std::move(Read(extras)->environment);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.stream_cells.size(), kx::kMaxStreamCells);
    // Refused with one warning that names the count and the cap.
    EXPECT_NE(err.find("World streaming: the level names 16394 cells, past the cap of 16384 a level may stream: the "
                       "last 10 are left out\n"),
              std::string::npos)
        << err;
    // Searches on from just behind the first hit: a second warning, such as one per refused cell,
    // would be found.
    EXPECT_EQ(err.find("World streaming", err.find("World streaming") + 1), std::string::npos) << err;
    ASSERT_EQ(w.sound_cues.size(), kx::kMaxSoundCues);
    EXPECT_EQ(w.sound_cues[0].clips.size(), kx::kMaxCueClips);
    EXPECT_EQ(w.behaviour_graphs.size(), kx::kMaxBehaviourGraphs);
    // Far-apart cell names can't widen the grid past the index limit.
    WorldSettings far = Settings(R"j({"kx_stream": {"cells": [{"file": "cell_-2147483648_0.glb"},
                                                             {"file": "cell_2147483647_0.glb"}]}})j");
    // Both columns are past the 4096 limit and read as 0, which leaves one column. Taken literally
    // they would span 4294967296 columns, more than a 32-bit count can hold.
    EXPECT_EQ(far.cell_count_x, 1);
}

} // namespace
