// Recording and playing back a run: seeds, frames, the pad, hashes and notes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../base/TempFolder.h"
#include "base/Window.h"
#include "scene/Replay.h"
#include "scene/ReplayFile.h"

namespace fs = std::filesystem;

namespace kx {
namespace {

// Returns a path where nothing exists yet, so a file found there later was made by the test
// itself. Removing a missing file is no error, but a folder with something in it would make
// fs::remove throw.
std::string TempPath(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("kx_replay_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    coretest::RemoveWhenTestPasses(dir);
    fs::remove(dir / name);
    return (dir / name).string();
}

// Records `frames` frames of one level whose frame i holds key 65 when i is odd and the hash i.
std::string RecordOneLevel(const std::string& name, int frames, int levels = 1) {
    Replay replay;
    const std::string path = TempPath(name);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so can't be used
    // in a function that returns a string.
    EXPECT_TRUE(replay.Record(path));
    Window window;
    for (int l = 0; l < levels; ++l) {
        float time = 0.0f;
        replay.OnLevelStart("level" + std::to_string(l), "{}", time);
        for (int i = 0; i < frames; ++i) {
            InputState in;
            in.keys[65] = static_cast<uint8_t>(i % 2);
            window.SetInputState(in);
            Replay::PadHook hook;
            // Time step and pad axis differ from frame to frame (0.01, 0.02, 0.03 and 0, 0.25,
            // 0.5), so a playback that is one frame off gives wrong numbers.
            float dt = 0.01f * static_cast<float>(i + 1);
            // FrameInput opens the frame; the pad, hash and note calls after it belong to that
            // frame. Tests that play the file back keep the same order.
            replay.FrameInput(window, hook, dt);
            PadState pad;
            pad.axes[0] = 0.25f * static_cast<float>(i);
            // The hook starts out empty and is called only if FrameInput set it.
            if (hook) hook(pad);
            replay.CheckHash(static_cast<uint64_t>(i));
            replay.Note("frame", std::to_string(i));
        }
    }
    // Writes what is still held in memory, so callers can play the returned path at once.
    replay.Stop();
    return path;
}

TEST(Replay, PlaybackFeedsTheRecordedFramesBack) {
    const std::string path = RecordOneLevel("feed.kxreplay", 3);
    Replay replay;
    // A negative seed means that the recorded seeds stay in use.
    ASSERT_TRUE(replay.Play(path, -1));
    EXPECT_TRUE(replay.pending);
    EXPECT_EQ(replay.result.total_frames, 3);
    EXPECT_EQ(replay.first_level, "level0");
    // A value the recording doesn't hold, so the check after the level start proves that it was
    // overwritten.
    float time = 99.0f;
    replay.OnLevelStart("level0", "{}", time);
    EXPECT_EQ(time, 0.0f) << "the recorded game time";
    Window window;
    for (int i = 0; i < 3; ++i) {
        InputState live;
        // Both keys are held live. Key 65 was recorded up in even frames and key 66 was never
        // recorded, so a playback that merged live and recorded input would fail here.
        live.keys[65] = 1;
        live.keys[66] = 1;
        window.SetInputState(live);
        Replay::PadHook hook;
        float dt = 1.0f;
        replay.FrameInput(window, hook, dt);
        EXPECT_FLOAT_EQ(dt, 0.01f * static_cast<float>(i + 1));
        InputState now;
        window.GetInputState(now);
        EXPECT_EQ(now.keys[65], i % 2) << "the recorded key overrides the live one";
        EXPECT_EQ(now.keys[66], 0);
        ASSERT_TRUE(hook);
        PadState pad;
        // Out of the recorded range, to show that the hook replaces the live axis.
        pad.axes[0] = 9.0f;
        hook(pad);
        EXPECT_FLOAT_EQ(pad.axes[0], 0.25f * static_cast<float>(i));
        replay.CheckHash(static_cast<uint64_t>(i));
        replay.Note("frame", std::to_string(i));
    }
    EXPECT_EQ(replay.result.desync_frame, -1);
    EXPECT_EQ(replay.result.notes_checked, 3);
    EXPECT_EQ(replay.result.note_mismatches, 0);
    Replay::PadHook hook;
    float dt = 1.0f;
    ::testing::internal::CaptureStderr();
    // The fourth call finds no recorded frame left. Playback ends here, not right after the third
    // frame, so the log is captured around this call only.
    replay.FrameInput(window, hook, dt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Replay: played to the end (3 frames)"), std::string::npos) << log;
    EXPECT_TRUE(replay.result.finished);
    EXPECT_EQ(replay.mode, kReplayOff);
    EXPECT_FALSE(hook) << "the pad hook is gone once the playback ended";
    EXPECT_EQ(replay.result.desync_frame, -1) << "no further level was due";
}

TEST(Replay, TheFirstHashDifferenceIsNotedAndPlaybackGoesOn) {
    const std::string path = RecordOneLevel("hash.kxreplay", 4);
    Replay replay;
    ASSERT_TRUE(replay.Play(path, -1));
    float time = 0.0f;
    replay.OnLevelStart("level0", "{}", time);
    Window window;
    // Frame 0 recorded hash 0, stored as 1: a live 0 matches it. Frame 2 differs, and 3 too.
    const uint64_t live[] = {0, 1, 7, 8};
    ::testing::internal::CaptureStderr();
    // The recorded hashes are 0, 1, 2 and 3, so the third call (7 against 2) is the first to
    // differ and the fourth (8 against 3) must stay unreported.
    for (uint64_t hash : live) {
        Replay::PadHook hook;
        float dt = 0.0f;
        replay.FrameInput(window, hook, dt);
        replay.CheckHash(hash);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Frames are counted from 1 here and levels from 0: the frame at index 2 is reported as frame
    // 3 of level 0.
    EXPECT_EQ(replay.result.desync_frame, 3);
    EXPECT_EQ(replay.result.desync_level, 0);
    EXPECT_NE(log.find("Replay: desynced at frame 3 (level 0's frame 3): the world differs from the recording"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("desynced at frame 4"), std::string::npos) << "only the first difference";
    // All four frames are used up, but the end is noticed only by a further FrameInput, which this
    // test doesn't make.
    EXPECT_EQ(replay.mode, kReplayPlaying);
}

TEST(Replay, NoteMismatchesReadRecordedSlashChecked) {
    struct Case {
        const char* recorded;   // nullptr: no note at that place
        const char* checked;
        const char* first;
    };
    const Case cases[] = {
        {"10", "10", ""},
        {"10", "12", "score: 10 / 12"},
        {nullptr, "12", "score: (none) / 12"},
    };
    for (const Case& c : cases) {
        Replay replay;
        // Sets the playback state by hand, without a file: one level, one frame, and both indices
        // at 0 so that Note has a current frame to compare with.
        replay.mode = kReplayPlaying;
        replay.levels.resize(1);
        replay.levels[0].frames.resize(1);
        if (c.recorded) replay.levels[0].frames[0].notes = {{"score", c.recorded}};
        replay.level_index = 0;
        replay.frame_index = 0;
        replay.Note("score", c.checked);
        EXPECT_EQ(replay.result.first_mismatch, c.first);
        // A note without a recorded partner still counts as checked, and as a mismatch too.
        EXPECT_EQ(replay.result.notes_checked, 1);
        // An empty expected text means that the notes agree, so its first character decides
        // between 0 and 1 mismatches.
        EXPECT_EQ(replay.result.note_mismatches, c.first[0] ? 1 : 0);
    }
}

TEST(Replay, SeedsOfAPlaybackWithAndWithoutAnOverride) {
    Replay recorded;
    recorded.path = TempPath("seeds.kxreplay");
    recorded.levels.resize(3);
    for (int i = 0; i < 3; ++i) recorded.levels[static_cast<size_t>(i)].seed = 40 + i;
    ASSERT_TRUE(WriteReplayFile(recorded));
    // With -1 the levels get their recorded 40, 41 and 42. With 100 the level's index is added to
    // the override: 100, 101, 102.
    for (int64_t override_seed : {int64_t{-1}, int64_t{100}}) {
        Replay replay;
        ASSERT_TRUE(replay.Play(recorded.path, override_seed));
        EXPECT_EQ(replay.result.seed, override_seed);
        for (int i = 0; i < 3; ++i) {
            float time = 0.0f;
            const int32_t seed = replay.OnLevelStart("", "{}", time);
            EXPECT_EQ(seed, override_seed >= 0 ? 100 + i : 40 + i) << i;
            // Each level is empty: its first frame ends the playback early; start the next anew.
            replay.pending = false;
        }
    }
}

TEST(Replay, ALevelStartTheRecordingDidntHaveStopsPlayback) {
    const std::string path = RecordOneLevel("extra.kxreplay", 1);
    Replay replay;
    ASSERT_TRUE(replay.Play(path, -1));
    float time = 0.0f;
    replay.OnLevelStart("level0", "{}", time);
    ::testing::internal::CaptureStderr();
    replay.OnLevelStart("levelX", "{}", time);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("a level started that the recording didn't have (levelX): playback stops"), std::string::npos);
    // The index of the level that wasn't recorded: the file holds only level 0.
    EXPECT_EQ(replay.result.desync_level, 1);
    EXPECT_TRUE(replay.result.finished);
    EXPECT_EQ(replay.mode, kReplayOff);
}

TEST(Replay, ALevelThatEndsEarlyWhileMoreFollowIsADesync) {
    const std::string path = RecordOneLevel("two.kxreplay", 2, 2);
    Replay replay;
    ASSERT_TRUE(replay.Play(path, -1));
    float time = 0.0f;
    replay.OnLevelStart("level0", "{}", time);
    Window window;
    // Level 0 has two frames, so the third call runs past it while level 1 is still due. With no
    // level left, the same call would be a normal end, as in PlaybackFeedsTheRecordedFramesBack.
    for (int i = 0; i < 3; ++i) {
        Replay::PadHook hook;
        float dt = 0.0f;
        replay.FrameInput(window, hook, dt);
    }
    // Two frames were played when the third call found none, so the count stays at 2.
    EXPECT_EQ(replay.result.desync_frame, 2);
    EXPECT_EQ(replay.result.desync_level, 0);
    EXPECT_EQ(replay.mode, kReplayOff);
}

TEST(Replay, StoppingARecordingBeforeAnyLevelStartWritesNothing) {
    Replay replay;
    const std::string path = TempPath("never.kxreplay");
    ASSERT_TRUE(replay.Record(path));
    fs::remove(path);   // the probe made it
    ::testing::internal::CaptureStderr();
    // With the file gone and the error output captured, either a write or a message from Stop
    // would show.
    replay.Stop();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(replay.mode, kReplayOff);
}

TEST(Replay, ASecondPlaybackKeepsTheFirstInTheHistory) {
    const std::string path = RecordOneLevel("history.kxreplay", 2);
    Replay replay;
    ASSERT_TRUE(replay.Play(path, -1));
    float time = 0.0f;
    replay.OnLevelStart("level0", "{}", time);
    Window window;
    Replay::PadHook hook;
    float dt = 0.0f;
    // One frame is played before the restart, so the history entry (1 frame) can be told from the
    // fresh result (0 frames).
    replay.FrameInput(window, hook, dt);
    // It has to be the same Replay object: the run count goes on to 2 while frames and seed start
    // anew.
    ASSERT_TRUE(replay.Play(path, 7));
    ASSERT_EQ(replay.history.size(), 1u);
    EXPECT_EQ(replay.history[0].frames, 1);
    EXPECT_EQ(replay.history[0].runs, 1);
    EXPECT_EQ(replay.result.runs, 2);
    EXPECT_EQ(replay.result.frames, 0);
    EXPECT_EQ(replay.result.seed, 7);
}

TEST(Replay, ARecordingThatCantBeWrittenArmsNothing) {
    Replay replay;
    const fs::path dir = TempPath("a_folder");
    // A folder can't be opened as a file, whatever the user's permissions, so the failure also
    // happens when the tests run as root.
    fs::create_directories(dir);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(replay.Record(dir.string()));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Replay: can't write"), std::string::npos);
    EXPECT_EQ(replay.mode, kReplayOff);
    EXPECT_FALSE(replay.pending);
}

TEST(Replay, ARecordingFlushesAsItGoes) {
    Replay replay;
    const std::string path = TempPath("flush.kxreplay");
    ASSERT_TRUE(replay.Record(path));
    // Set before the first frame, so the file is due for writing once two frames are complete.
    replay.flush_every = 2;
    float time = 0.0f;
    replay.OnLevelStart("level0", "{}", time);
    Window window;
    for (int i = 0; i < 3; ++i) {
        Replay::PadHook hook;
        float dt = 0.0f;
        replay.FrameInput(window, hook, dt);
    }
    // A second Replay reads the file while the first is still recording.
    Replay read;
    ASSERT_TRUE(ReadReplayFile(read, path)) << "the file is whole at every flush";
    // The third FrameInput has opened a frame that isn't in the file yet; Stop adds it, which
    // makes three below.
    EXPECT_EQ(read.levels[0].frames.size(), 2u);
    replay.Stop();
    ASSERT_TRUE(ReadReplayFile(read, path));
    EXPECT_EQ(read.levels[0].frames.size(), 3u);
}

} // namespace
} // namespace kx
