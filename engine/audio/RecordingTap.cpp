/*
 * Collects the mix for a recording by one of two routes, chosen when the tap is armed. In real
 * time GatherDeviceBuffer appends the device's buffers and ReadRecording takes them away; offline
 * the device is stopped and ReadRecording renders the frames itself. Both routes fade the sound
 * through ApplyRecordingFades, which places each frame by `frames_done`. Real-time sound that
 * couldn't be taken becomes silence of equal length. BeginRecording must arm the tap before reads
 * give anything, and EndRecording lets the device run again.
 */
#include "audio/RecordingTap.h"

#include <algorithm>
#include <cmath>

#include "audio/AudioImpl.h"
#include "base/Log.h"

namespace kx {

namespace {

// Silence for frames the tap could not take; the fades count them like any other frames.
void AppendSilence(RecordingTap& tap, std::int64_t frames) {
    tap.frames_done += frames;
    tap.lost_frames += frames;
    // Frames that still fit under the capacity: with 2879000 samples held, 500 frames do. The rest
    // goes to `dropped_frames`, which TakeGathered turns into silence, so the full length is made
    // up either way.
    std::int64_t room = 0;
    if (tap.samples.size() < kRecordingTapCapacity)
        room = static_cast<std::int64_t>((kRecordingTapCapacity - tap.samples.size() + 1) / 2);
    const std::int64_t taken = std::min(frames, room);
    tap.samples.resize(tap.samples.size() + static_cast<std::size_t>(2 * taken), 0.0f);
    tap.dropped_frames += frames - taken;
}

bool OfflineArmed(RecordingTap& tap) { return tap.active.load() && tap.offline; }

// Whether the device may run: the output started, not paused, and no offline recording renders
// the graph on the main thread (two threads must never process it at once).
bool DeviceShouldRun(const AudioSystem::Impl& impl, RecordingTap& tap) {
    return impl.device_initialised && impl.output_started && !impl.paused && !OfflineArmed(tap);
}

} // namespace

RecordingTap& ProcessRecordingTap() {
    static RecordingTap tap;
    return tap;
}

bool OfflineRecordingArmed() { return OfflineArmed(ProcessRecordingTap()); }

void ApplyRecordingFades(RecordingTap& tap, float* samples, std::int64_t frames) {
    const double in = double(tap.fade_in) * kRecordingRate;
    const double out = double(tap.fade_out) * kRecordingRate;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(tap.frames_done);
        double gain = 1.0;
        if (tap.fade_in > 0.0f) gain = std::min(1.0, t / in);
        // The smaller gain wins where the fades overlap. With a 1 s fade-out and the end at frame
        // 480000, frame 456000 gets 24000 / 48000 = 0.5; past the end the value is negative and
        // clamps to silence.
        if (tap.fade_out > 0.0f) gain = std::min(gain, (double(tap.end_frame) - t) / out);
        const float g = static_cast<float>(std::clamp(gain, 0.0, 1.0));
        samples[2 * i] *= g;
        samples[2 * i + 1] *= g;
        ++tap.frames_done;
    }
}

void GatherDeviceBuffer(RecordingTap& tap, float* buffer, std::uint32_t frames, std::uint32_t channels) {
    if (!tap.active.load(std::memory_order_acquire) || channels != 2) return;
    // The device thread must not wait for a reader, so a busy lock only adds to the atomic count,
    // which needs no lock.
    std::unique_lock<std::mutex> held(tap.lock, std::try_to_lock);
    if (!held.owns_lock()) {
        tap.missed_frames.fetch_add(frames, std::memory_order_relaxed);
        return;
    }
    // Tested again under the lock, as the tap may have been disarmed or armed for an offline
    // recording since the first test.
    if (!tap.active.load(std::memory_order_relaxed) || tap.offline) return;
    // The missed frames came before this buffer, so their silence has to go in first; it also
    // moves the fades on to the right place.
    if (const std::int64_t missed = tap.missed_frames.exchange(0); missed > 0) AppendSilence(tap, missed);
    ApplyRecordingFades(tap, buffer, frames);
    if (tap.samples.size() < kRecordingTapCapacity) {
        tap.samples.insert(tap.samples.end(), buffer, buffer + std::size_t(2) * frames);
    } else {
        // ApplyRecordingFades has already counted these frames in `frames_done`; only the loss is
        // noted here.
        tap.dropped_frames += frames;
        tap.lost_frames += frames;
    }
}

bool TakeGathered(RecordingTap& tap, std::vector<float>& out) {
    // The swap discards what the caller had in `out` but keeps its storage as the tap's next
    // buffer, so repeated reads can reuse memory.
    out.swap(tap.samples);
    tap.samples.clear();
    if (tap.dropped_frames > 0) {
        out.resize(out.size() + static_cast<std::size_t>(2 * tap.dropped_frames), 0.0f);
        tap.dropped_frames = 0;
    }
    return tap.lost_frames > 0;
}

void ResetRecordingTap(RecordingTap& tap, bool offline, double length, float fade_in, float fade_out) {
    tap.offline = offline;
    tap.samples.clear();
    tap.frames_done = 0;
    const double frames = length * kRecordingRate;
    // A zero, negative or NaN length gives 0, and the cap keeps the cast to 64 bits in range.
    tap.end_frame = frames > 0.0 ? static_cast<std::int64_t>(std::min(frames, 1e15)) : 0;
    tap.fade_out = std::max(0.0f, fade_out);
    tap.fade_in = std::max(0.0f, fade_in);
    tap.missed_frames = 0;
    tap.dropped_frames = 0;
    tap.lost_frames = 0;
    tap.loss_logged = false;
}

void AudioSystem::BeginRecording(bool offline, double length, float fade_in, float fade_out) {
    RecordingTap& tap = ProcessRecordingTap();
    Impl& s = *impl_;
    // Arming over a running recording ends that one first, restarting a device it had stopped. The
    // inner scope releases the lock before it is taken again below, as a std::mutex can't be
    // locked twice by one thread.
    if (tap.active.load()) {
        std::lock_guard<std::mutex> held(tap.lock);
        tap.active = false;
        tap.samples.clear();
        if (DeviceShouldRun(s, tap)) ma_device_start(&s.device);
    }
    std::lock_guard<std::mutex> held(tap.lock);
    ResetRecordingTap(tap, offline, length, fade_in, fade_out);
    if (offline && s.device_initialised) ma_device_stop(&s.device);
    tap.active = true;
}

void AudioSystem::EndRecording() {
    RecordingTap& tap = ProcessRecordingTap();
    if (!tap.active.load()) return;
    std::lock_guard<std::mutex> held(tap.lock);
    // Disarmed before DeviceShouldRun is asked, which would otherwise still see an armed offline
    // recording and leave the device stopped.
    tap.active = false;
    tap.samples.clear();
    if (DeviceShouldRun(*impl_, tap)) ma_device_start(&impl_->device);
}

bool AudioSystem::ReadRecording(std::vector<float>& out, std::int32_t frames) {
    RecordingTap& tap = ProcessRecordingTap();
    if (!tap.active.load()) return false;
    const std::int64_t n = std::max<std::int32_t>(0, frames);
    Impl& s = *impl_;
    std::lock_guard<std::mutex> held(tap.lock);
    if (!tap.active.load()) return false;
    // In real time `frames` plays no part: the caller gets whatever has gathered since the last
    // read, which may be nothing.
    if (!tap.offline && s.device_initialised && s.output_started) {
        if (TakeGathered(tap, out) && !tap.loss_logged) {
            tap.loss_logged = true;
            Log(LogLevel::Warn, "Audio: the recording couldn't take %.2f s of sound; silence keeps it in step with the picture",
                double(tap.lost_frames) / kRecordingRate);
        }
        return true;
    }
    out.assign(static_cast<std::size_t>(2 * n), 0.0f);
    if (!tap.offline) {
        tap.frames_done += n;  // silence keeps the timeline
        return true;
    }
    // Without a ready engine the silence still passes through the fades, so `frames_done` advances
    // by `n` all the same.
    if (s.ready) ReadMix(s, out.data(), static_cast<std::uint32_t>(n));
    ApplyRecordingFades(tap, out.data(), n);
    return true;
}

} // namespace kx
