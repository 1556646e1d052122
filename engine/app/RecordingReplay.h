#pragma once
// A script's recording (its video and sound) and the world's hash the replays compare.
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <memory>
#include "app/Recording.h"
#include "devtools/VideoEncoder.h"

namespace kx {

class Application;

class RecordingReplay {
public:
    explicit RecordingReplay(Application& application) : app(application) {}
    RecordingReplay(const RecordingReplay&) = delete;
    RecordingReplay& operator=(const RecordingReplay&) = delete;

    // The world's state in 64 bits for replays: the game time, the player's and the camera's pose
    // and every dynamic body's.
    uint64_t WorldHash() const;
    // A script's recording: the recorder of the one running (none between recordings) and its
    // counters. UpdateRecording runs once a frame after the audio; the frame loop hands the
    // presented picture to AddRecordingFrames when recorder_state asks for it.
    std::unique_ptr<VideoEncoder> recorder;
    RecorderState recorder_state;
    void UpdateRecording(float dt);
    void AddRecordingFrames(const uint8_t* rgb, int32_t width, int32_t height, bool topDown, int32_t repeat);
    void TopUpRecordingAudio();

    Application& app;
};

} // namespace kx
