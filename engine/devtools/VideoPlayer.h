#pragma once
// The video player: a thread of its own decodes a video file's first video stream, keeps to its
// timing and publishes the latest picture as RGBA for the interface. No sound.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx {

class VideoPlayer {
public:
    // Stops the thread and waits for it.
    virtual ~VideoPlayer() = default;
    // The latest picture (RGBA, rows top to bottom) when one was published since the last call
    // that returned true; false and the outputs untouched otherwise.
    virtual bool NewFrame(std::vector<uint8_t>& pixels, int& width, int& height) = 0;
    // The thread has ended: the end of a video that doesn't loop, a failure, or the owner's stop.
    virtual bool Finished() const = 0;
};

// Most pixels a side of a picture may have; a larger one finishes the player.
constexpr int kMaxVideoSide = 8192;

// None when nothing exists at the path; otherwise a player whose thread already runs. `paced`
// false decodes as fast as it can (for measuring the decoder).
std::unique_ptr<VideoPlayer> MakeVideoPlayer(const std::string& path, bool loop, bool paced = true);
inline std::unique_ptr<VideoPlayer> OpenVideo(const std::string& path, bool loop) { return MakeVideoPlayer(path, loop); }

} // namespace kx
