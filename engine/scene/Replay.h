#pragma once
// Replay recording and playback: everything that reaches a run from outside (each frame's time,
// window input, game pad and interface events; each level start's level, seed, game time and the
// scripts' game state), recorded into a KXREPLAY file and fed back frame by frame, with a world
// hash and the scripts' notes compared as it goes. Main thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/Window.h"

namespace kx {

struct ReplayFrame {
    float time = 0.0f;                   // the frame step, seconds
    InputState input;                    // the window's snapshot
    PadState pad;
    std::vector<uint8_t> events;         // the interface's input events, 28 bytes each
    uint64_t world_hash = 0;             // 0: none
    std::vector<std::pair<std::string, std::string>> notes;   // (name, text)
};

struct ReplayLevel {
    std::string level_path;              // as the level start names it, after mod redirection
    std::string game_state;              // the scripts' game table as JSON text
    int32_t seed = 0;
    float start_game_time = 0.0f;
    std::vector<ReplayFrame> frames;
};

// How a recording or playback went; scripts read it through replay.status.
struct ReplayRun {
    int32_t levels = 0;
    int32_t frame = 0;
    int32_t frames = 0;
    int32_t total_frames = 0;
    int32_t desync_frame = -1;
    int32_t desync_level = -1;
    int32_t notes_checked = 0;
    int32_t note_mismatches = 0;
    std::string first_mismatch;
    bool finished = false;
    int32_t runs = 0;
    int64_t seed = -1;
    std::string path;
};

enum ReplayMode : int32_t { kReplayOff = 0, kReplayRecording = 1, kReplayPlaying = 2 };

struct Replay {
    using PadHook = std::function<void(PadState&)>;
    // The interface's events fed in this frame, taken out (28-byte records); and the records a
    // playback feeds instead of the live ones (empty: the live ones are only dropped). The
    // application installs both; without them no interface events are recorded or replayed.
    using TakeInterfaceEvents = std::function<std::vector<uint8_t>()>;
    using FeedInterfaceEvents = std::function<void(const std::vector<uint8_t>&)>;

    // Starts recording from the next level start; false (logged) when the file can't be written.
    bool Record(const std::string& file);
    // Loads a recording to play from the next level start, with a seed override (-1: none);
    // false (the file's fault logged) when it can't be played.
    bool Play(const std::string& file, int64_t seed_override);
    // Ends a recording (writing it) or a playback; one still waiting for its level start is dropped.
    void Stop();
    void Shutdown() { Stop(); }
    // The seed of the level that starts; on playback the recorded game time replaces `game_time`.
    int32_t OnLevelStart(const std::string& level_path, const std::string& game_state, float& game_time);
    // Right after the window polled: records this frame's input and frame step, or replaces them
    // with the recorded ones. The pad hook slot is the input map's.
    void FrameInput(Window& window, PadHook& pad_hook, float& frame_time);
    void InjectEvents();
    void CaptureEvents();
    void CheckHash(uint64_t hash);
    void Note(const std::string& name, const std::string& text);

    bool Recording() const { return mode == kReplayRecording; }
    bool Playing() const { return mode == kReplayPlaying; }
    // The frame being recorded or played, or null.
    ReplayFrame* CurrentFrame();

    int32_t mode = kReplayOff;
    bool pending = false;
    std::string path;
    std::string first_level;
    std::string first_game_state;
    std::vector<ReplayLevel> levels;
    int32_t level_index = -1;
    int32_t frame_index = -1;
    int32_t note_index = 0;
    ReplayRun result;
    std::vector<ReplayRun> history;

    TakeInterfaceEvents take_interface_events;
    FeedInterfaceEvents feed_interface_events;
    // A recording is written out every this many frames, so a crash loses at most that much.
    int32_t flush_every = 600;

private:
    void ResetResult();
    void RecordFrame(Window& window, PadHook& pad_hook, float frame_time);
    void PlayFrame(Window& window, PadHook& pad_hook, float& frame_time);
    void NoteDifference();
    int32_t PlayedLevelSeed(const std::string& level_path, float& game_time);
};

// A fresh seed from the operating system's random device (0 to 2^31 - 1).
int32_t FreshReplaySeed();

} // namespace kx
