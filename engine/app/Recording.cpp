/*
 * Records the running game to a video file, driven by requests in the shared context and advanced
 * one step per UpdateRecording call. Each step takes in finished camera pictures, handles a start
 * request, then either ends the recording or asks for more pictures, and last tops up the sound.
 * Pictures come from a queued camera shot or from the presented frame, and AddRecordingFrames
 * passes them to the encoder. The recorder state counts frames queued apart from frames written,
 * because pictures can arrive later than they were asked for. Ending only tells the encoder to
 * finish; the result is reported once it says it is done.
 */
#include "app/Recording.h"

#include <algorithm>
#include <cmath>
#include <glm/glm.hpp>

#include "app/Application.h"
#include "base/Log.h"
#include "scene/components/Transform.h"

namespace kx {

std::pair<int32_t, int32_t> RecordingSize(int32_t width, int32_t height, int32_t windowWidth, int32_t windowHeight) {
    // A missing side follows the window's shape: height 720 with a 1920x1080 window gives width
    // 1280. The 64-bit product can't overflow, and the max avoids dividing by zero.
    if (width < 1 && height > 0) width = int32_t(int64_t(height) * windowWidth / std::max(windowHeight, 1));
    else if (width < 1 && height < 1) width = windowWidth, height = windowHeight;
    else if (height < 1) height = int32_t(int64_t(width) * windowHeight / std::max(windowWidth, 1));
    // Clearing the lowest bit makes the size even, so 1281 becomes 1280; both limits are even, so
    // the result stays in range.
    width = std::clamp(width, 16, 3840) & ~1;
    height = std::clamp(height, 16, 2160) & ~1;
    return {width, height};
}

int32_t RecordingFps(int32_t fps) { return std::clamp(fps, 1, 120); }

int64_t RecordingFramesWanted(int32_t fps, float seconds) {
    // Even a zero or negative length yields one frame; 2.5 seconds at 30 fps gives 75.
    return std::max<int64_t>(1, std::llround(double(fps) * double(seconds)));
}

// Without real time, each call stands for one video frame however long it took. In real time the
// count comes from the total elapsed time, so rounding doesn't build up: at 30 fps, 0.11 seconds
// makes 4 frames due, and with 1 already queued the batch is 3. It is 0 when the game runs faster
// than the video.
int64_t RecordingBatch(bool realTime, double dt, int32_t fps, int64_t wanted, int64_t queued, double& accumulator) {
    if (!realTime) return 1;
    accumulator += std::max(0.0, dt);
    return std::min<int64_t>(int64_t(std::floor(double(fps) * accumulator)) + 1, wanted) - queued;
}

uint64_t NextRecorderShotId() {
    static int64_t next = -1000000;
    // The negative counter wraps to the top of the unsigned range, far from ids counted up from
    // zero.
    return uint64_t(--next);
}

namespace {

constexpr int kSoundRate = 48000;

// A failed picture is reported; a good one is added as often as it stands for.
void TakeCameraPictures(Application& app) {
    RecorderState& r = app.recording.recorder_state;
    auto& pictures = app.context.captured_pictures;
    for (auto it = pictures.begin(); it != pictures.end();) {
        auto pending = r.pending_shots.find(it->id);
        // Pictures with other ids stay in the list, since this recording didn't ask for them.
        if (pending == r.pending_shots.end()) {
            ++it;
            continue;
        }
        if (!it->error.empty())
            Log(LogLevel::Warn, "record: a frame couldn't be drawn from its camera (%s)", it->error.c_str());
        else
            app.recording.AddRecordingFrames(it->pixels.data(), it->width, it->height, true, pending->second);
        // A failed picture is dropped here as well, so its frames stay queued but are never
        // written.
        r.pending_shots.erase(pending);
        it = pictures.erase(it);
    }
}

void StartRecording(Application& app) {
    RecordingRequest& q = app.context.recording;
    RecorderState& r = app.recording.recorder_state;
    q.start = q.stop = false;
    if (app.recording.recorder) app.recording.recorder->Finish();
    const auto [ww, wh] = app.window.FramebufferSize();
    std::tie(r.width, r.height) = RecordingSize(q.width, q.height, ww, wh);
    r.fps = RecordingFps(q.fps);
    r.path = q.path.empty() ? std::string("recording.mp4") : q.path;
    r.audio = q.audio;
    r.hide_hud = q.hide_hud;
    r.frames_queued = r.frames_written = r.samples_written = 0;
    r.accumulator = 0.0;
    r.waited = 0;
    // Late pictures of an earlier recording no longer match an id and can't slip into this one.
    r.pending_shots.clear();
    app.context.recording_message.clear();
    r.frames_wanted = RecordingFramesWanted(r.fps, q.seconds);
    app.recording.recorder.reset();
    app.audio.EndRecording();
    std::string error;
    app.recording.recorder = MakeVideoEncoder(r.path, r.width, r.height, r.fps, &error, r.audio);
    if (!app.recording.recorder) {
        Log(LogLevel::Warn, "record: %s (%s)", error.c_str(), r.path.c_str());
        app.context.recording_ok = false;
        app.context.recording_message = error;
        q.recording = q.encoding = false;
        return;
    }
    q.recording = q.encoding = true;
    q.wanted = r.frames_wanted;
    q.frames = 0;
    if (r.audio) app.audio.BeginRecording(!q.realtime, double(r.frames_wanted) / r.fps, q.fade_in, q.fade_out);
    Log(LogLevel::Info, "record: %s, %dx%d at %d fps, %d frames", r.path.c_str(), r.width, r.height, r.fps,
        int(r.frames_wanted));
}

// Enough written; or all queued and more than 10 frames waited for late pictures; or a stop.
bool RecordingEnds(Application& app) {
    RecordingRequest& q = app.context.recording;
    RecorderState& r = app.recording.recorder_state;
    if (r.frames_written >= r.frames_wanted || q.stop) return true;
    // The wait counts only once everything is queued, so pictures that failed or never came can't
    // keep the recording open.
    if (r.frames_queued >= r.frames_wanted) return ++r.waited > 10;
    return false;
}

// A living camera entity's view as a capture shot (offscreen recordings on a renderer that draws them).
bool QueueCameraShot(Application& app, int64_t batch) {
    const RecordingRequest& q = app.context.recording;
    const RecorderState& r = app.recording.recorder_state;
    if (!q.offscreen || !app.using_vulkan || q.camera == entt::null || !app.scene.registry.valid(q.camera)) return false;
    const WorldTransform* world = app.scene.registry.try_get<WorldTransform>(q.camera);
    if (!world) return false;
    ViewShot shot;
    shot.id = NextRecorderShotId();
    shot.eye = glm::vec3(world->world[3]);
    const glm::vec3 back(world->world[2]);
    // The view looks along the camera's negative Z axis; a zero-length axis can't be normalized,
    // so it falls back to a fixed direction.
    shot.direction = glm::length(back) > 0.0f ? -glm::normalize(back) : glm::vec3(0.0f, 0.0f, -1.0f);
    shot.fov = q.fov > 0.0f ? q.fov : app.camera.fov + app.camera.fov_extra;
    shot.aspect = float(r.width) / float(r.height);
    shot.flash_range = 0.0f;
    shot.look = q.look;
    app.context.view_shots.push_back(shot);
    // Remembers how many video frames this one picture must fill when it arrives.
    app.recording.recorder_state.pending_shots[shot.id] = int32_t(batch);
    return true;
}

void AskForPictures(Application& app, double dt) {
    RecorderState& r = app.recording.recorder_state;
    if (r.frames_queued >= r.frames_wanted || app.window.headless) return;
    const int64_t batch = RecordingBatch(app.context.recording.realtime, dt, r.fps, r.frames_wanted, r.frames_queued,
                                         r.accumulator);
    if (batch < 1) return;
    // Counted at the time of asking, so the next call doesn't request the same frames again.
    r.frames_queued += batch;
    if (QueueCameraShot(app, batch)) return;
    r.capture_presented = true;
    r.capture_repeat = int32_t(batch);
}

void EndRecording(Application& app) {
    RecordingRequest& q = app.context.recording;
    // The encoding flag stays set, which lets UpdateRecording keep polling until the encoder is
    // done.
    q.stop = q.recording = false;
    app.audio.EndRecording();
    app.recording.recorder->Finish();
}

void ReportFinished(Application& app) {
    RecordingRequest& q = app.context.recording;
    const RecorderState& r = app.recording.recorder_state;
    GameContext& c = app.context;
    // The results must be read before the recorder is released below.
    c.recording_ok = app.recording.recorder->Succeeded();
    c.recording_message = app.recording.recorder->Error();
    c.recording_path = r.path;
    q.frames = app.recording.recorder->FramesWritten();
    Log(LogLevel::Info, "record: %s %s (%d frames)%s%s", r.path.c_str(), c.recording_ok ? "written" : "failed",
        app.recording.recorder->FramesWritten(), c.recording_message.empty() ? "" : ": ", c.recording_message.c_str());
    app.recording.recorder.reset();
    app.audio.EndRecording();
    q.encoding = q.recording = false;
    ++c.recordings_finished;
}

} // namespace

void RecordingReplay::TopUpRecordingAudio() {
    RecorderState& r = recorder_state;
    if (!r.audio || !recorder) return;
    // Sound follows the frames written: at 30 fps each frame needs 1600 sample pairs. Working from
    // totals keeps rounding from drifting, and a short read is made up on a later call.
    const int64_t need = r.frames_written * kSoundRate / r.fps - r.samples_written;
    if (need < 1) return;
    std::vector<float> samples;
    if (!app.audio.ReadRecording(samples, int32_t(need)) || samples.size() < 2) return;
    // Two floats, one per channel, make one sample frame.
    const int frames = int(samples.size() / 2);
    recorder->AddAudio(samples.data(), frames);
    r.samples_written += frames;
}

void RecordingReplay::AddRecordingFrames(const uint8_t* rgb, int32_t width, int32_t height, bool topDown, int32_t repeat) {
    if (!recorder || recorder->Done() || !rgb) return;
    for (int32_t i = 0; i < repeat; ++i) recorder->AddFrame(rgb, width, height, topDown);
    recorder_state.frames_written += repeat;
    app.context.recording.frames = recorder_state.frames_written;
    TopUpRecordingAudio();
}

void RecordingReplay::UpdateRecording(float dt) {
    RecorderState& r = recorder_state;
    RecordingRequest& q = app.context.recording;
    r.capture_presented = false;
    r.capture_repeat = 1;
    TakeCameraPictures(app);
    double frame_time = dt;
    // The time before the start doesn't belong to the recording, so a real-time one begins with a
    // single frame.
    if (q.start) {
        StartRecording(app);
        frame_time = 0.0;
    }
    if (q.recording && recorder) {
        if (RecordingEnds(app)) EndRecording(app);
        else AskForPictures(app, frame_time);
    }
    TopUpRecordingAudio();
    if (q.encoding && recorder && recorder->Done()) ReportFinished(app);
    ++r.frames_counted;
}

} // namespace kx
