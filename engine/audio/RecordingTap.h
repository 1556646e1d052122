#pragma once
// The recording tap: the mix as interleaved stereo float at 48 kHz for the video recorder,
// gathered from the device's buffers (real time) or rendered on demand (offline), with a
// fade-in at the start and a fade-out before the end. One per process, shared by the device
// thread and the main thread; private to engine/audio.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kx {

struct RecordingTap {
    std::mutex lock;                  // guards everything below but `active` and `missed_frames`
    std::atomic<bool> active{false};  // armed
    bool offline = false;
    std::vector<float> samples;       // gathered and not yet read (real time)
    std::int64_t frames_done = 0;     // frames that went through the fades since arming
    std::int64_t end_frame = 0;       // the recording's length in frames
    float fade_in = 0.0f;             // seconds
    float fade_out = 0.0f;            // seconds
    // A buffer the tap can't take (its lock busy, or 30 s unread) is lost to the recording;
    // its length is counted so that silence of the same length takes its place and the sound
    // stays in step with the picture.
    std::atomic<std::int64_t> missed_frames{0};  // lock busy: padded before the next buffer
    std::int64_t dropped_frames = 0;             // buffer full: padded at the next read
    std::int64_t lost_frames = 0;                // all silence put in place this recording
    bool loss_logged = false;
};

constexpr std::size_t kRecordingTapCapacity = 2880000;  // samples: 30 s of stereo at 48 kHz
constexpr double kRecordingRate = 48000.0;

RecordingTap& ProcessRecordingTap();
// True while an offline recording renders the mix on the main thread (the device must stay
// stopped meanwhile).
bool OfflineRecordingArmed();

// Multiplies each frame by the fades at its place in the recording; counts the frames.
// Called with the lock held.
void ApplyRecordingFades(RecordingTap& tap, float* samples, std::int64_t frames);

// The device thread's part: an armed real-time tap takes the buffer (faded, so the listener
// hears the fades too) when its lock is free; never waits.
void GatherDeviceBuffer(RecordingTap& tap, float* buffer, std::uint32_t frames, std::uint32_t channels);

// The main thread's real-time read: everything gathered, followed by silence for the frames
// that were dropped since the last read. Called with the lock held; true when silence was
// put in place of lost sound this recording.
bool TakeGathered(RecordingTap& tap, std::vector<float>& out);

// Arms the tap for a new recording (with the lock held).
void ResetRecordingTap(RecordingTap& tap, bool offline, double length, float fade_in, float fade_out);

} // namespace kx
