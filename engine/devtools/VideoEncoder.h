#pragma once
// The video recorder: RGB frames and stereo sound from the main thread, scaled, encoded to H.264
// and AAC and written to an MP4 file by a worker thread of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx {

class VideoEncoder {
public:
    // Asks the worker to finish and waits for it: everything queued is still written.
    virtual ~VideoEncoder() = default;
    // Queues a copy of an RGB frame (rows of width x 3 bytes; bottom row first unless topDown) of
    // any size; waits while 6 frames wait, and drops the frame once finishing was asked.
    virtual void AddFrame(const uint8_t* rgb, int width, int height, bool topDown) = 0;
    // Queues interleaved stereo samples at 48 kHz (dropped after Finish); never waits.
    virtual void AddAudio(const float* samples, int frames) = 0;
    virtual void Finish() = 0;  // returns at once
    virtual bool Done() const = 0;
    virtual bool Succeeded() const = 0;  // once Done
    virtual int FramesWritten() const = 0;
    virtual std::string Error() const = 0;
};

// Starts a recording to `path` ("<path>.part" until the file is finished, then renamed over the
// path, so a failed recording keeps an earlier file). None, with the reason, when it can't start.
std::unique_ptr<VideoEncoder> MakeVideoEncoder(const std::string& path, int width, int height, int fps,
                                               std::string* error, bool withSound);

// The video bitrate of a recording: width x height x fps x 0.2, within 500,000 ... 50,000,000.
int64_t VideoBitrate(int width, int height, int fps);
// One sound sample as 16 bits: clamped to -1 ... 1, x 32767, rounded half to even.
int16_t SampleToInt16(float sample);
// Scales an RGB frame bilinearly into width x height BGRA (rows top to bottom, alpha 255).
void ResampleToBgra(const uint8_t* rgb, int srcWidth, int srcHeight, bool topDown, uint8_t* bgra, int width,
                    int height);

// FFmpeg's own messages go to the engine's log as warnings, errors only (once per process).
void QuietFfmpegLog();

} // namespace kx
