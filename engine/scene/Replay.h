#pragma once
// Replay recording and playback of a run's input.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct ReplayFrame {
    double time = 0.0;
    std::vector<uint8_t> input;
};

struct Replay {
    int32_t mode = 0;            // 0 neither, 1 recording, 2 playing
    bool finished = false;
    std::string path;
    std::string level;
    std::string version;
    std::vector<ReplayFrame> frames;
    int32_t frame = 0;
    int32_t seed = -1;
    int32_t end_frame = -1;
    double start_time = 0.0;
    std::string error;
    int32_t error_frame = -1;
    bool mismatch = false;
    std::string note;
    std::vector<std::string> events;

    // Stops the replay at exit, writing a recording. Recording isn't built yet: nothing to write.
    void Shutdown();
    bool Recording() const { return mode == 1; }
    bool Playing() const { return mode == 2; }
};

} // namespace kx
