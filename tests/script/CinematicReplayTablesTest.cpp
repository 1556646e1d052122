// The `cinematic` and `replay` tables: their functions, argument errors, the answers without the
// systems, and what each call asks of the cinematics, the recorder and the level switch.
#include <gtest/gtest.h>

#include <filesystem>

#include <lua.h>

#include "../base/TempFolder.h"
#include "ScriptTestHost.h"
#include "scene/Cinematics.h"
#include "scene/Replay.h"
#include "scene/ReplayFile.h"

using scripttest::Host;

namespace {

// The context receives plain pointers to this struct's own members, so both systems live exactly
// as long as the host whose scripts call them. The base part is built first, which is why the
// constructor body can fill in the context.
struct CinematicHost : Host {
    kx::Cinematics cinematics;
    kx::Replay replay;
    // With bound false the two context pointers are left alone, yet the three cinematics are still
    // loaded. A false or nil answer about 'zeta' then comes from the missing binding and not from
    // a missing name.
    explicit CinematicHost(bool bound = true) {
        if (bound) {
            context.cinematics = &cinematics;
            context.replay = &replay;
        }
        // The names are given out of order so that list() has to sort them: 'A' is 65, 'b' 98 and
        // 'z' 122. Alpha carries no cuts, tracks or events, which lets info() be checked for empty
        // lists. The load comes before Start, so the data is in place when the scripts begin.
        cinematics.Load(R"({"zeta": {"duration": 4, "cuts": [{"time": 0, "camera": "CamA", "fov": 40}]},
                            "Alpha": {"duration": 2, "skippable": false},
                            "beta": {"duration": 3, "tracks": [{"object": "Door", "clip": "Open", "start": 1,
                                     "end": 2, "speed": 3}]}})");
        Start();
    }
};

} // namespace

TEST(CinematicTable, FunctionsAnswersAndArgumentErrors) {
    CinematicHost h;
    EXPECT_EQ(h.Eval("(function() local n = 0 for _ in pairs(cinematic) do n = n + 1 end return n end)()"), "8");
    EXPECT_EQ(h.Eval("table.concat(cinematic.list(), ',')"), "Alpha,beta,zeta") << "ascending byte order";
    EXPECT_NE(h.Run("cinematic.play(3)").find("expected string, received number"), std::string::npos);
    EXPECT_NE(h.Run("cinematic.info()").find("expected string, received no value"), std::string::npos);
    // The rows share one host and must run in this order, because play() changes what the later
    // rows read. A start of -5 is not kept: the time sits a hair below zero, and camera() is still
    // nil although zeta has a cut at 0, since nothing has advanced the playback. The 2 given to
    // beta instead of an options table does not stop it from playing. Numbers come back as floats,
    // so 2 reads "2.0" and a fov of 40 reads "40.0", while a track's speed is not passed on to
    // scripts.
    const char* cases[][2] = {
        {"cinematic.playing()", "nil"},
        {"cinematic.time()", "0.0"},
        {"cinematic.play('nobody')", "false"},
        {"cinematic.play('zeta', {from = -5})", "true"},
        {"cinematic.playing()", "zeta"},
        {"cinematic.time() < 0 and cinematic.time() > -0.00001", "true"},
        {"cinematic.camera()", "nil"},
        {"cinematic.play('beta', 2)", "true"},
        {"cinematic.time() < 0", "true"},
        {"cinematic.playing()", "beta"},
        {"#cinematic.info('Alpha').cuts + #cinematic.info('Alpha').tracks + #cinematic.info('Alpha').events", "0"},
        {"cinematic.info('Alpha').skippable", "false"},
        {"cinematic.info('beta').tracks[1]['end']", "2.0"},
        {"cinematic.info('beta').tracks[1].speed", "nil"},
        {"cinematic.info('zeta').cuts[1].camera .. cinematic.info('zeta').cuts[1].fov", "CamA40.0"},
        {"cinematic.info('nobody')", "nil"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
    EXPECT_FALSE(h.context.player_input) << "the player's controls are the cinematic's";
}

TEST(CinematicTable, SkipAndStop) {
    CinematicHost h;
    ASSERT_EQ(h.Eval("cinematic.play('Alpha')"), "true");
    // A skip is refused for a cinematic marked as not skippable, while stop() below goes through
    // regardless of that mark.
    h.Run("cinematic.skip()");
    EXPECT_FALSE(h.cinematics.skip_requested) << "Alpha isn't skippable";
    h.Run("cinematic.stop()");
    EXPECT_TRUE(h.cinematics.stop_requested);
    // stop() only sets a request; TakeEvents turns it into the ending. The step of 0.1 s is far
    // short of Alpha's 2 s, so the single event can't be a natural end, and it carries both the
    // end and the skipped mark.
    const std::vector<kx::CinematicEvent> events =
        h.cinematics.TakeEvents(0.1f, h.scene, {h.context.script_camera, h.context.player_input});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].end && events[0].skipped);
    EXPECT_EQ(h.Eval("cinematic.playing()"), "nil");
}

TEST(CinematicTable, FixedAnswersWithoutTheSystems) {
    CinematicHost h(false);
    // select('#', f()) counts the returned values, so "0" means that the call returns nothing at
    // all, which differs from returning nil. next(t) gives nil for an empty table but raises on
    // nil, so those rows also prove that a table came back.
    const char* cases[][2] = {
        {"cinematic.play('zeta')", "false"},  {"select('#', cinematic.skip())", "0"},
        {"cinematic.playing()", "nil"},       {"cinematic.time()", "0.0"},
        {"cinematic.camera()", "nil"},        {"next(cinematic.list())", "nil"},
        {"cinematic.info('zeta')", "nil"},    {"replay.record('a.kxreplay')", "false"},
        {"replay.play('a.kxreplay')", "false"}, {"replay.recording()", "false"},
        {"replay.playing()", "false"},        {"select('#', replay.note('a', 1))", "0"},
        {"next(replay.status())", "nil"},     {"select('#', replay.stop())", "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
}

TEST(ReplayTable, RecordingAsksForTheLevelAgainAndNotesGoThroughTostring) {
    CinematicHost h;
    const std::filesystem::path folder = coretest::FreshTempFolder("replay-table-");
    // The temporary folder becomes the game folder, which is what makes the absolute path of
    // run.kxreplay acceptable while the one under /etc is refused.
    h.context.game_folder = folder.string();
    const std::string file = (folder / "run.kxreplay").string();
    EXPECT_EQ(h.Eval("replay.record('/etc/run.kxreplay')"), "false") << "outside both folders";
    EXPECT_EQ(h.Eval("replay.record('" + file + "')"), "true");
    EXPECT_TRUE(h.context.restart_request) << "a level without a file starts again";
    EXPECT_EQ(h.Eval("replay.recording()"), "false") << "it waits for the level start";
    EXPECT_EQ(h.Eval("replay.status().mode"), "recording");
    // Once the level has a path, recording asks for that path through requested_level instead of
    // the plain restart used above. Asking again while the first request still waits is accepted.
    h.context.level_path = "/games/level.glb";
    ASSERT_EQ(h.Eval("replay.record('" + file + "')"), "true");
    EXPECT_EQ(h.context.requested_level, "/games/level.glb");
    float time = 0.0f;
    // This plays the part of the level switch. Until it is called the mode already says
    // "recording", but recording() answers false.
    h.replay.OnLevelStart("/games/level.glb", "{}", time);
    EXPECT_EQ(h.Eval("replay.recording()"), "true");
    kx::Window window;
    kx::Replay::PadHook hook;
    float dt = 0.0f;
    // Notes are read back from CurrentFrame(), so a frame has to be under way before the first
    // note is made.
    h.replay.FrameInput(window, hook, dt);
    h.Run("replay.note('nil', nil) replay.note('n', 12) "
          "replay.note('raises', setmetatable({}, {__tostring = function() error('no') end}))");
    // The global tostring is looked up when note() is called, so a script's replacement takes
    // effect and 1 becomes "mine". The original is put back so that later chunks don't run with
    // the replacement.
    h.Run("local keep = tostring; tostring = function(v) return 'mine' end; replay.note('own', 1); tostring = keep");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"nil", "nil"}, {"n", "12"}, {"raises", "?"}, {"own", "mine"}};
    // The notes are compared as a list, so their order counts as well as their text. A value whose
    // __tostring raises is kept as "?" and not dropped.
    EXPECT_EQ(h.replay.CurrentFrame()->notes, expected);
}

TEST(ReplayTable, StatusBeforeDuringAndAfterPlaybacks) {
    CinematicHost h;
    const std::filesystem::path folder = coretest::FreshTempFolder("replay-status-");
    h.context.game_folder = folder.string();
    h.context.level_seed = -2;   // 4294967294 as the script reads it
    // A second Replay object writes the file, so the host's own one knows nothing of it until
    // play() reads it. One level with two frames gives the total of 2 checked below.
    kx::Replay recorded;
    recorded.path = (folder / "two.kxreplay").string();
    recorded.levels.resize(1);
    recorded.levels[0].level_path = "first.glb";
    recorded.levels[0].frames.resize(2);
    ASSERT_TRUE(kx::WriteReplayFile(recorded));
    const char* before[][2] = {
        {"replay.status().mode", "off"},         {"replay.status().frames", "0"},
        {"replay.status().finished", "false"},   {"replay.status().path", ""},
        {"replay.status().desync_frame", "nil"}, {"replay.status().seed", "nil"},
        {"replay.status().first_mismatch", "nil"}, {"replay.status().previous", "nil"},
        {"replay.status().level_seed", "4294967294"},
    };
    for (const auto& c : before) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
    // The seed 2.5 becomes 3; rounding halves to the even number would have given 2. The call
    // already reads the file, as the first level and the frame total are known before any level
    // starts.
    ASSERT_EQ(h.Eval("replay.play('" + recorded.path + "', {seed = 2.5})"), "true");
    EXPECT_EQ(h.context.requested_level, "first.glb");
    EXPECT_EQ(h.Eval("replay.status().seed"), "3") << "halves away from zero";
    EXPECT_EQ(h.Eval("replay.status().total_frames"), "2");
    EXPECT_EQ(h.Eval("replay.playing()"), "false");
    float time = 0.0f;
    h.replay.OnLevelStart("first.glb", "{}", time);
    kx::Window window;
    kx::Replay::PadHook hook;
    float dt = 0.0f;
    // playing() turns true after the level start and this first frame of input, which also moves
    // the frame count to 1.
    h.replay.FrameInput(window, hook, dt);
    EXPECT_EQ(h.Eval("replay.playing()"), "true");
    EXPECT_EQ(h.Eval("replay.status().frame"), "1");
    // A seed of the wrong type is left out and does not refuse the playback. Playing again moves
    // the running playback's figures into "previous": one frame, seed 3, run 1. The new one counts
    // as run 2, and its mode is "playing" before its level has started.
    ASSERT_EQ(h.Eval("replay.play('" + recorded.path + "', {seed = 'x'})"), "true");
    const char* after[][2] = {
        {"replay.status().seed", "nil"},           {"replay.status().runs", "2"},
        {"replay.status().previous.frames", "1"},  {"replay.status().previous.seed", "3"},
        {"replay.status().previous.runs", "1"},    {"replay.status().mode", "playing"},
    };
    for (const auto& c : after) EXPECT_EQ(h.Eval(c[0]), c[1]) << c[0];
}
