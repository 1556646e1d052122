/*
 * Runs a small state machine that either logs a run's outside inputs frame by frame or puts logged
 * ones back in place of the live ones. Record and Play only arm it: `pending` stays set until
 * OnLevelStart moves to a level and resets the frame position. From then on FrameInput must come
 * first in each frame, because it moves `frame_index` and the pad hook, event, hash and note calls
 * all work on the frame CurrentFrame finds there. Differences met in playback are gathered in
 * `result`, which outlives Stop.
 */
#include "scene/Replay.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "base/Log.h"
#include "scene/ReplayFile.h"

namespace fs = std::filesystem;

namespace kx {

namespace {

// Creates the file's folders and opens it for appending (never truncating) to prove it can be
// written.
bool CanWrite(const std::string& file) {
    const fs::path path(file);
    std::error_code ec;
    // A bare file name has no parent to create. An error left in `ec` isn't looked at here; if the
    // folder is missing, the open below fails and reports it.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream probe(path, std::ios::binary | std::ios::app);
    return probe.good();
}

// Zero is kept to mean that a frame has no hash, so a real hash of 0 is stored, and compared, as
// 1.
uint64_t HashOrOne(uint64_t hash) { return hash == 0 ? 1 : hash; }

} // namespace

int32_t FreshReplaySeed() { return static_cast<int32_t>(std::random_device{}() & 0x7fffffffu); }

// Clears everything but the run count, which carries on across recordings and playbacks.
void Replay::ResetResult() {
    const int32_t runs = result.runs;
    result = ReplayRun{};
    result.runs = runs;
}

bool Replay::Record(const std::string& file) {
    Stop();
    if (!CanWrite(file)) {
        Log(LogLevel::Error, "Replay: can't write %s", file.c_str());
        return false;
    }
    path = file;
    levels.clear();
    pending = true;
    mode = kReplayRecording;
    level_index = frame_index = -1;
    ResetResult();
    result.path = file;
    Log(LogLevel::Info, "Replay: recording to %s from the next level start", file.c_str());
    return true;
}

bool Replay::Play(const std::string& file, int64_t seed_override) {
    // Stopping first writes out a recording in progress while `path` and `levels` still belong to
    // it, so a file that was just being recorded can be played straight away.
    Stop();
    if (!ReadReplayFile(*this, file)) return false;
    // The earlier result is kept only once the new file has loaded, and only if a playback has
    // been started before.
    if (result.runs > 0) history.push_back(result);
    path = file;
    pending = true;
    mode = kReplayPlaying;
    level_index = frame_index = -1;
    const int32_t runs = result.runs;
    ResetResult();
    result.runs = runs + 1;
    result.path = file;
    result.seed = seed_override;
    result.total_frames = 0;
    for (const ReplayLevel& level : levels) result.total_frames += static_cast<int32_t>(level.frames.size());
    first_level = levels.front().level_path;
    first_game_state = levels.front().game_state;
    Log(LogLevel::Info, "Replay: playing %s (%zu levels, %d frames)", file.c_str(), levels.size(), result.total_frames);
    return true;
}

void Replay::Stop() {
    // A recording whose level never started has nothing to save, so the file on disk is left as it
    // was.
    if (mode == kReplayRecording && !pending) {
        if (WriteReplayFile(*this))
            Log(LogLevel::Info, "Replay: wrote %s (%d frames)", path.c_str(), result.frames);
        else
            Log(LogLevel::Error, "Replay: couldn't write %s", path.c_str());
    }
    if (mode == kReplayPlaying && !pending)
        Log(LogLevel::Info, "Replay: stopped after %d of %d frames%s", result.frames, result.total_frames,
            result.desync_frame != -1 ? " (it desynced)" : "");
    mode = kReplayOff;
    pending = false;
}

// Keeps only the first difference, as later ones tend to follow from it. The frame is counted over
// the whole run, not within the level.
void Replay::NoteDifference() {
    if (result.desync_frame != -1) return;
    result.desync_frame = result.frames;
    result.desync_level = level_index;
}

int32_t Replay::PlayedLevelSeed(const std::string& level_path, float& game_time) {
    if (level_index >= static_cast<int32_t>(levels.size())) {
        NoteDifference();
        Log(LogLevel::Warn, "Replay: a level started that the recording didn't have (%s): playback stops",
            level_path.c_str());
        result.finished = true;
        Stop();
        return FreshReplaySeed();
    }
    const ReplayLevel& level = levels[static_cast<size_t>(level_index)];
    result.levels += 1;
    if (level.level_path != level_path)
        Log(LogLevel::Warn, "Replay: recorded on %s, now %s", level.level_path.c_str(), level_path.c_str());
    game_time = level.start_game_time;
    // Each level gets its own seed from the override: with 100, the third level (index 2) starts
    // with 102. Any negative value means the recorded seeds are used.
    if (result.seed >= 0) return static_cast<int32_t>(result.seed + level_index);
    return level.seed;
}

int32_t Replay::OnLevelStart(const std::string& level_path, const std::string& game_state, float& game_time) {
    if (mode == kReplayRecording) {
        pending = false;
        ReplayLevel level;
        level.level_path = level_path;
        level.game_state = game_state;
        level.seed = FreshReplaySeed();
        level.start_game_time = game_time;
        levels.push_back(std::move(level));
        level_index = static_cast<int32_t>(levels.size()) - 1;
        // No frame is current until the next FrameInput, so notes or hashes arriving before it are
        // dropped.
        frame_index = -1;
        result.levels += 1;
        return levels.back().seed;
    }
    if (mode == kReplayPlaying) {
        pending = false;
        frame_index = -1;
        level_index += 1;
        return PlayedLevelSeed(level_path, game_time);
    }
    return FreshReplaySeed();
}

// The pointer is good only until the next frame or level is added, since either may move the
// vectors' storage. Callers look it up again instead of keeping it.
ReplayFrame* Replay::CurrentFrame() {
    if (mode == kReplayOff || pending || level_index < 0 || level_index >= static_cast<int32_t>(levels.size()))
        return nullptr;
    std::vector<ReplayFrame>& frames = levels[static_cast<size_t>(level_index)].frames;
    if (frame_index < 0 || frame_index >= static_cast<int32_t>(frames.size())) return nullptr;
    return &frames[static_cast<size_t>(frame_index)];
}

void Replay::RecordFrame(Window& window, PadHook& pad_hook, float frame_time) {
    std::vector<ReplayFrame>& frames = levels[static_cast<size_t>(level_index)].frames;
    frames.emplace_back();
    frames.back().time = frame_time;
    window.GetInputState(frames.back().input);
    frame_index = static_cast<int32_t>(frames.size()) - 1;
    note_index = 0;
    result.frame = frame_index + 1;
    result.frames += 1;
    // The pad is read later than the window, so the hook fills it in when called. It finds the
    // frame afresh and does nothing once the replay has stopped.
    pad_hook = [this](PadState& pad) {
        if (ReplayFrame* frame = CurrentFrame()) frame->pad = pad;
    };
    // Written out as it goes, so a crash keeps all but the last few seconds.
    if (flush_every > 0 && result.frames % flush_every == 0) WriteReplayFile(*this);
}

void Replay::PlayFrame(Window& window, PadHook& pad_hook, float& frame_time) {
    frame_index += 1;
    note_index = 0;
    // With 3 recorded frames, calls one to three play indices 0 to 2; the fourth finds none and
    // ends the playback, leaving that frame's live time and input untouched.
    if (ReplayFrame* frame = CurrentFrame()) {
        frame_time = frame->time;
        window.SetInputState(frame->input);
        pad_hook = [this](PadState& pad) {
            if (ReplayFrame* played = CurrentFrame()) pad = played->pad;
        };
        result.frame = frame_index + 1;
        result.frames += 1;
        return;
    }
    // This level's frames are used up; the recording switched level here when more follow.
    result.finished = true;
    if (level_index + 1 < static_cast<int32_t>(levels.size())) NoteDifference();
    Log(LogLevel::Info, "Replay: played to the end (%d frames)", result.frames);
    Stop();
}

void Replay::FrameInput(Window& window, PadHook& pad_hook, float& frame_time) {
    // Drops the hook from the previous frame, so a stopped or waiting replay leaves the pad alone.
    pad_hook = nullptr;
    if (pending || level_index < 0) return;
    if (mode == kReplayRecording) RecordFrame(window, pad_hook, frame_time);
    else if (mode == kReplayPlaying) PlayFrame(window, pad_hook, frame_time);
}

void Replay::CaptureEvents() {
    if (mode != kReplayRecording || !take_interface_events) return;
    if (ReplayFrame* frame = CurrentFrame()) frame->events = take_interface_events();
}

void Replay::InjectEvents() {
    if (mode != kReplayPlaying || !feed_interface_events) return;
    static const std::vector<uint8_t> kNone;
    const ReplayFrame* frame = CurrentFrame();
    // Feeds an empty list even when there is no current frame, so live events don't mix into the
    // playback.
    feed_interface_events(frame ? frame->events : kNone);
}

void Replay::CheckHash(uint64_t hash) {
    ReplayFrame* frame = CurrentFrame();
    if (!frame) return;
    if (mode == kReplayRecording) {
        frame->world_hash = HashOrOne(hash);
        return;
    }
    // Skips frames recorded without a hash, and goes quiet after the first difference so the log
    // isn't flooded.
    if (frame->world_hash == 0 || frame->world_hash == HashOrOne(hash) || result.desync_frame != -1) return;
    NoteDifference();
    Log(LogLevel::Warn, "Replay: desynced at frame %d (level %d's frame %d): the world differs from the recording",
        result.frames, level_index, frame_index + 1);
}

void Replay::Note(const std::string& name, const std::string& text) {
    ReplayFrame* frame = CurrentFrame();
    if (!frame) return;
    if (mode == kReplayRecording) {
        frame->notes.emplace_back(name, text);
        return;
    }
    result.notes_checked += 1;
    // Notes are matched by their order within the frame, not looked up by name, so one extra note
    // early on shifts all that follow it in that frame.
    const size_t i = static_cast<size_t>(note_index++);
    const bool recorded = i < frame->notes.size();
    if (recorded && frame->notes[i].first == name && frame->notes[i].second == text) return;
    result.note_mismatches += 1;
    // Reads as name, recorded text, then current text: a note "hp" recorded as 3 and now 4 gives
    // "hp: 3 / 4".
    if (result.note_mismatches == 1)
        result.first_mismatch = name + ": " + (recorded ? frame->notes[i].second : std::string("(none)")) + " / " + text;
}

} // namespace kx
