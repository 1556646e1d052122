#pragma once
// The application's recording step: what a script's record() asked for, carried out frame by frame
// with the video recorder, the presented picture or a camera's capture shots, and the audio tap.
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace kx {

// One recording's counters and this frame's picture request.
struct RecorderState {
    std::string path;
    int32_t width = 0, height = 0, fps = 30;
    bool audio = true;
    bool hide_hud = true;
    int64_t frames_wanted = 0;
    int64_t frames_queued = 0;
    int64_t frames_written = 0;
    int64_t samples_written = 0;   // stereo frames at 48 kHz
    double accumulator = 0.0;      // real time: seconds recorded
    int32_t waited = 0;            // frames waited for late pictures once all were queued
    bool capture_presented = false;
    int32_t capture_repeat = 1;
    std::map<uint64_t, int32_t> pending_shots;   // capture-shot id -> video frames it stands for
    uint64_t frames_counted = 0;
};

// The recording's size from what was asked and the window's: a missing side from the window's
// proportions (both missing: the window's), 16 ... 3840 by 16 ... 2160, each even.
std::pair<int32_t, int32_t> RecordingSize(int32_t width, int32_t height, int32_t windowWidth, int32_t windowHeight);
int32_t RecordingFps(int32_t fps);   // 1 ... 120
int64_t RecordingFramesWanted(int32_t fps, float seconds);   // at least 1
// The video frames one game frame adds: 1 in fixed time; in real time what the clock asks
// beyond what is queued (below 1: none this frame). `accumulator` takes the frame's time.
int64_t RecordingBatch(bool realTime, double dt, int32_t fps, int64_t wanted, int64_t queued, double& accumulator);
// The next id of a recorder's capture shot: -1,000,001, then counting down.
uint64_t NextRecorderShotId();

} // namespace kx
