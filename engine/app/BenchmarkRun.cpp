// `--benchmark`: the stages of the benchmark tool, each built into the scene and run through a
// fixed-step frame loop of the runner's own with per-phase timing, a progress overlay and one
// picture a stage, then the table and the report files.
#include "app/BenchmarkRun.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <imgui.h>

#include "app/Application.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "devtools/bench/BenchReport.h"
#include "devtools/bench/BenchStages.h"
#include "platform/Platform.h"
#include "render_data/GlLoader.h"
#include "scene/components/Characters.h"
#include "scene/components/Effects.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"
#include "ui/Interface.h"
#include "vk/Renderer.h"

namespace kx {

namespace {

namespace fs = std::filesystem;

// Every system steps by this much however long the real frame took, so a slow machine runs through
// the same timeline as a fast one, only with fewer frames a second.
constexpr float kStep = 1.0f / 60.0f;
// Frames at the start of each timeline that are stepped and drawn but leave no sample.
constexpr int kWarmUp = 60;
// The still first view before a stage's timeline: at least the first few frames, at most this
// many, drawn until their times have settled.
constexpr int kFewestStillFrames = 10;
constexpr int kMostStillFrames = 120;
// Frame times are compared as medians over two neighbouring windows of this many frames, so a
// single slow frame can't decide the outcome.
constexpr int kSettleWindow = 5;
constexpr float kSettledWithin = 0.05f;
constexpr int kKeyEscape = 256;

// The render settings the ray-tracing stages change, kept to be put back.
struct KeptSettings {
    bool gi, path_tracing, rt_shadows, rt_reflections, rt_hardware, ssao, ssr, sun_shadows, shadows;
    int32_t aa;
};

// The values fill KeptSettings by position. Their order here must match its declaration, since a
// swapped pair of bools would still compile.
KeptSettings Keep(const RenderSettings& s) {
    return {s.gi, s.path_tracing, s.rt_shadows, s.rt_reflections, s.rt_hardware,
            s.ssao, s.ssr, s.sun_shadows, s.shadows, s.aa};
}

// A setting that ApplyStageSettings changes must be in Keep, here and in KeptSettings, or the last
// stage's value would outlive the benchmark.
void PutBack(RenderSettings& s, const KeptSettings& k) {
    s.gi = k.gi;
    s.path_tracing = k.path_tracing;
    s.rt_shadows = k.rt_shadows;
    s.rt_reflections = k.rt_reflections;
    s.rt_hardware = k.rt_hardware;
    s.ssao = k.ssao;
    s.ssr = k.ssr;
    s.sun_shadows = k.sun_shadows;
    s.shadows = k.shadows;
    s.aa = k.aa;
}

// The seconds since `start`, in milliseconds.
float MsSince(double start) { return static_cast<float>((SecondsNow() - start) * 1000.0); }

// Per-phase times of one frame.
struct FrameTimes {
    float nav = 0, scene = 0, physics = 0, submit = 0, gpu = 0;
};

// Counts the lamps asking for shadows, with the sun left out. RunStage holds the number against
// the shadow faces drawn, to notice a stage whose shadows were off.
int32_t CountShadowedLamps(Scene& scene) {
    int32_t lamps = 0;
    scene.registry.view<Light>().each(
        [&](const Light& light) { lamps += light.cast_shadows && light.kind != LightKind::Sun; });
    return lamps;
}

// Takes a copy, so sorting leaves the caller's times in order. The list must not be empty; of five
// values it returns the third smallest.
float MedianOf(std::vector<float> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The last few frames took as long as the few before them (within 5 %).
bool FrameTimesSettled(const std::vector<float>& times) {
    // At least ten times are needed, which also guarantees that both windows below lie inside the
    // list.
    if (times.size() < static_cast<size_t>(std::max(kFewestStillFrames, 2 * kSettleWindow))) return false;
    const auto end = times.end();
    const float last = MedianOf({end - kSettleWindow, end});
    const float before = MedianOf({end - 2 * kSettleWindow, end - kSettleWindow});
    // With a median of 10 ms before, a last median of 10.4 ms counts as settled and 10.6 ms
    // doesn't.
    return std::fabs(last - before) <= kSettledWithin * before;
}

// A frame whose timer read failed is left out, so no NaN reaches the report or the score.
bool Finite(const bench::FrameSample& s) {
    return std::isfinite(s.frame) && std::isfinite(s.gpu) && std::isfinite(s.physics) && std::isfinite(s.nav) &&
           std::isfinite(s.scene) && std::isfinite(s.submit);
}

} // namespace

// Any request below 1 means the default: 300 frames for the ray-tracing stages, 600 for the
// standard ones.
int BenchmarkFramesPerStage(int asked, bool rtx) { return asked >= 1 ? asked : rtx ? 300 : 600; }

// Builds the list a run goes through. Each ray-tracing stage becomes a hardware copy followed by a
// compute copy, or the compute copy alone without hardware support. The filter is applied last, to
// the finished ids.
std::vector<bench::Stage> SelectBenchmarkStages(bool rtx, bool hardware, const std::string& filter) {
    std::vector<bench::Stage> stages;
    if (!rtx) {
        stages = bench::Stages();
    } else {
        for (const bench::Stage& s : bench::RtxStages()) {
            if (hardware) {
                bench::Stage copy = s;
                // RtComparison finds the hardware results by this ending and swaps it for
                // "_compute" to find the partner, so the two endings must stay in step with it.
                copy.id += "_rtcores";
                copy.title += " (RT cores)";
                copy.ray_tracer = 1;
                stages.push_back(std::move(copy));
            }
            bench::Stage copy = s;
            copy.id += "_compute";
            copy.title += " (compute)";
            copy.ray_tracer = 0;
            stages.push_back(std::move(copy));
        }
    }
    if (filter.empty()) return stages;
    std::vector<bench::Stage> chosen;
    // The ids already carry their endings here, so an id picks one copy of a ray-tracing stage,
    // while a group name picks both. No match gives an empty list.
    for (bench::Stage& s : stages)
        if (s.id == filter || s.group == filter) chosen.push_back(std::move(s));
    return chosen;
}

// Holds the state of one benchmark run. Run calls Start, RunStages and Finish in that order;
// RunStage builds, settles and times one stage and adds to results_, which only finished stages
// reach and from which Finish writes the report.
class BenchmarkRunner {
public:
    explicit BenchmarkRunner(Application& app) : app_(app) {}
    void Run();

private:
    void Start();
    void SizeTheRun();
    void RunStages(const std::vector<bench::Stage>& stages);
    bool RunStage(const bench::Stage& stage, int number, int count);
    bool SettleFirstView(const bench::Stage& stage, int number, int count);
    void WaitForGpu();
    bool StopAsked(int number);
    void ApplyStageSettings(const bench::Stage& stage);
    void BuildStage(const bench::Stage& stage);
    FrameTimes StepSystems(const bench::Stage& stage, int frame);
    float Render(int frame, float dt = kStep);
    float ReadGlTimestamps(int frame);
    void Present(int frame, bool picture_frame, const fs::path& picture);
    void DrawOverlay(const bench::Stage& stage, int number, int count, int frame);
    void FillCounts(bench::StageResult& result, const fs::path& picture) const;
    void Finish();
    std::string SettingsLabel() const;
    std::string RtComparison(float& score, std::string& label) const;

    Application& app_;
    bool rtx_ = false;
    bool hardware_ = false;
    bool stopped_ = false;
    int frames_ = 600;
    // KX_BENCH_ESCAPE_AT=N: Escape as the N-th stage starts (the tests' stand-in for the key).
    int escape_stage_ = 0;
    int width_ = 0, height_ = 0;
    fs::path folder_;
    KeptSettings kept_{};
    // Four pairs of start and end timestamps, used in turn by frame number modulo 4.
    uint32_t gl_queries_[8] = {};
    bool gl_pending_[4] = {};
    // The previous frame's numbers, which the overlay shows. The GPU time also stands in when a
    // timestamp pair has nothing to read.
    float last_frame_ms_ = 0.0f, last_gpu_ms_ = 0.0f;
    std::vector<bench::StageResult> results_;
};

void BenchmarkRunner::Run() {
    Start();
    const std::vector<bench::Stage> stages =
        SelectBenchmarkStages(rtx_, hardware_, app_.options.bench_stage);
    if (stages.empty())
        Log(LogLevel::Error, "No benchmark stage called '%s'", app_.options.bench_stage.c_str());
    // Taken before the first stage overwrites the settings, and put back by Finish. With no stage
    // chosen, Finish still runs, but there are no results to report.
    kept_ = Keep(app_.renderer.settings());
    RunStages(stages);
    Finish();
}

void BenchmarkRunner::Start() {
    rtx_ = app_.options.rtx_benchmark;
    // Settled first, because the hardware check and the default frame count below both depend on
    // rtx_.
    if (rtx_ && !app_.using_vulkan) {
        Log(LogLevel::Error, "The RTX benchmark needs Vulkan; running the standard stages");
        rtx_ = false;
    }
    hardware_ = rtx_ && app_.vk_renderer && app_.vk_renderer->HardwareRayTracing();
    frames_ = BenchmarkFramesPerStage(app_.options.bench_frames, rtx_);
    // Text that isn't a number becomes 0, which matches no stage, as they are numbered from 1.
    if (const std::optional<std::string> at = platform::GetEnv("KX_BENCH_ESCAPE_AT")) escape_stage_ = std::atoi(at->c_str());
    SizeTheRun();
    // With vertical sync on, the display's refresh rate would cap the measured frame rate.
    app_.window.SetVsync(false);
    app_.window.SetMouseCaptured(false);
    app_.dev_tools.stats_overlay = false;
    folder_ = fs::u8path(app_.options.bench_out.empty() ? std::string("benchmark") : app_.options.bench_out);
    std::error_code ec;
    // Passing an error code keeps a failure from throwing at this point.
    fs::create_directories(folder_, ec);
    if (!app_.using_vulkan && app_.run.gl_context) glGenQueries(8, gl_queries_);
}

void BenchmarkRunner::SizeTheRun() {
    std::tie(width_, height_) = app_.window.FramebufferSize();
    // A window without a drawable area, such as a minimised one, reports zero here; the
    // swapchain's extent is used instead.
    if (app_.using_vulkan && (width_ < 1 || height_ < 1)) {
        width_ = static_cast<int>(app_.vk_context.swapchainExtent.width);
        height_ = static_cast<int>(app_.vk_context.swapchainExtent.height);
    }
}

void BenchmarkRunner::RunStages(const std::vector<bench::Stage>& stages) {
    const int count = static_cast<int>(stages.size());
    // A stage that returns false was stopped by the user, so the remaining ones are skipped. The
    // results of the earlier stages stay.
    for (int i = 0; i < count && !stopped_; ++i)
        if (!RunStage(stages[i], i + 1, count)) stopped_ = true;
}

void BenchmarkRunner::ApplyStageSettings(const bench::Stage& stage) {
    RenderSettings& s = app_.renderer.settings();
    // Falls back to the kept value and not to the current one, so a stage with lamp shadows
    // doesn't leave them on for the next.
    s.shadows = stage.lamp_shadows || kept_.shadows;
    // Other stages carry no choice of ray tracer and leave the remaining settings alone.
    if (stage.ray_tracer != 0 && stage.ray_tracer != 1) return;
    s.gi = stage.rt_gi;
    s.rt_shadows = stage.rt_shadows;
    s.rt_reflections = stage.rt_reflections;
    s.path_tracing = stage.path_tracing;
    s.rt_hardware = stage.ray_tracer == 1;
    // Both copies of a ray-tracing stage get the same anti-aliasing and screen effects, so the ray
    // tracer is what differs between them.
    s.aa = 2;
    s.sun_shadows = s.ssr = s.ssao = true;
}

void BenchmarkRunner::BuildStage(const bench::Stage& stage) {
    // Frames still running on the GPU may use what the old scene owns, so they finish before it is
    // cleared.
    if (app_.using_vulkan && app_.vk_context.device) vkDeviceWaitIdle(app_.vk_context.device);
    app_.scene.Clear();
    app_.scene.title = "Benchmark: " + stage.title;
    stage.build(app_.scene);
    app_.scene.UpdateWorldTransforms();
    app_.StartScene();
    // Set after StartScene, so these values hold whatever the start wrote to the context.
    app_.context.free_camera = true;
    app_.context.player_input = false;
    app_.context.game_clock = 0.0;
    app_.window.SetTitle("Quillmoor benchmark - " + stage.title);
}

// Runs one stage from build to summary. False means it was stopped, and then its samples are
// dropped: a half-run timeline would not compare with a whole one.
bool BenchmarkRunner::RunStage(const bench::Stage& stage, int number, int count) {
    Log(LogLevel::Info, "Benchmark %d/%d: %s (%s)", number, count, stage.title.c_str(), stage.description.c_str());
    ApplyStageSettings(stage);
    BuildStage(stage);
    if (!SettleFirstView(stage, number, count)) return false;
    const fs::path picture = folder_ / ("bench_" + stage.id + ".png");
    // The middle of the timed part: frame 360 for 600 timed frames, frame 210 for 300.
    const int picture_frame = frames_ / 2 + kWarmUp;
    std::vector<bench::FrameSample> samples;
    samples.reserve(static_cast<size_t>(frames_));
    double frame_end = SecondsNow();
    for (int frame = 0; frame < frames_ + kWarmUp; ++frame) {
        if (StopAsked(number)) return false;
        if (frame == kWarmUp) {
            WaitForGpu();   // the warm-up's frames are drawn before the first timed one starts
            frame_end = SecondsNow();
        }
        ui::BeginInterfaceFrame(kStep, width_, height_);
        FrameTimes t = StepSystems(stage, frame);
        const double render_start = SecondsNow();
        // The returned GPU time belongs to an earlier frame, while the submit time below is what
        // this call took on the CPU.
        t.gpu = Render(frame);
        t.submit = MsSince(render_start);
        const bool picture_frame_now = frame == picture_frame;
        // OpenGL's picture is read before the overlay is drawn and the buffers are swapped.
        // Vulkan's is taken while presenting, so there the overlay is left out of that frame;
        // neither picture shows it.
        if (picture_frame_now && !app_.using_vulkan) app_.SaveScreenshot(picture.string());
        if (!(picture_frame_now && app_.using_vulkan)) DrawOverlay(stage, number, count, frame);
        Present(frame, picture_frame_now, picture);
        const double now = SecondsNow();
        // Measured from the end of one present to the end of the next, so it covers everything
        // between, including work that has no phase of its own.
        last_frame_ms_ = static_cast<float>((now - frame_end) * 1000.0);
        last_gpu_ms_ = t.gpu;
        frame_end = now;
        const bench::FrameSample sample{last_frame_ms_, t.gpu, t.physics, t.nav, t.scene, t.submit};
        // Reading back and writing the picture would make its frame look slow, so that frame is
        // left out: 600 timed frames give at most 599 samples.
        if (frame >= kWarmUp && !picture_frame_now && Finite(sample)) samples.push_back(sample);
    }
    bench::StageResult result = bench::Summarize(stage, std::move(samples));
    // Must run before the next stage is built, while the scene and the renderer's counts are still
    // this stage's.
    FillCounts(result, picture);
    Log(LogLevel::Info, "  %.1f fps avg, %.1f fps 1%% low, gpu %.2f ms", result.avg_fps, result.low1_fps, result.gpu_ms);
    if (result.shadowed_lamps > 0 && result.shadow_faces == 0)
        Log(LogLevel::Warn, "  shadows off at this tier: the stage's %d shadowed lamps drew no shadow faces",
            result.shadowed_lamps);
    results_.push_back(std::move(result));
    return true;
}

bool BenchmarkRunner::StopAsked(int number) {
    // Input is polled here, so both frame loops must call this every frame to notice Escape or a
    // closed window.
    app_.window.PollInput();
    return app_.window.ShouldClose() || app_.window.KeyPressed(kKeyEscape) || number == escape_stage_;
}

// Blocks until the GPU has finished all submitted work, so that work from before a timed stretch
// isn't counted in it.
void BenchmarkRunner::WaitForGpu() {
    if (app_.using_vulkan) {
        if (app_.vk_context.device) vkDeviceWaitIdle(app_.vk_context.device);
    } else if (app_.run.gl_context) {
        glFinish();
    }
}

// Before its timeline a stage's first view is drawn again and again with the scene standing
// still (no step, no time passing), until the frames take as long as each other: the driver's
// shader variants compiled, the scene's uploads and the renderer's caches done. The timeline's
// warm-up frames then start from what every run starts from.
bool BenchmarkRunner::SettleFirstView(const bench::Stage& stage, int number, int count) {
    // Frame 0 at time 0 places the scene and the camera as the timeline's first frame will.
    bench::StageContext context{&app_.scene, &app_.navigation, &app_.camera, 0, 0.0f};
    if (stage.frame) stage.frame(context);
    app_.scene.UpdateWorldTransforms();
    WaitForGpu();
    std::vector<float> times;
    double frame_end = SecondsNow();
    // Ends once the times have settled, or after 120 frames if they never do; a stage that stays
    // uneven is still measured.
    while (static_cast<int>(times.size()) < kMostStillFrames && !FrameTimesSettled(times)) {
        if (StopAsked(number)) return false;
        ui::BeginInterfaceFrame(kStep, width_, height_);
        // The running count moves through the four timestamp pairs. Pairs left unread here are
        // read by the timeline's first frames, which are inside the warm-up.
        Render(static_cast<int>(times.size()), 0.0f);
        DrawOverlay(stage, number, count, 0);
        Present(0, false, {});
        const double now = SecondsNow();
        times.push_back(static_cast<float>((now - frame_end) * 1000.0));
        frame_end = now;
    }
    WaitForGpu();
    Log(LogLevel::Info, "  warmed up: the first view %zu times (%s), then %d frames of the stage", times.size(),
        FrameTimesSettled(times) ? "settled" : "not settled", kWarmUp);
    return true;
}

// The stage's frame, then navigation, the scene's animation and transforms, physics and the
// particles' spawning at the fixed step, each timed.
FrameTimes BenchmarkRunner::StepSystems(const bench::Stage& stage, int frame) {
    // The stage's clock follows the frame number and includes the warm-up, so the timed part
    // begins at frame 60, one second in.
    bench::StageContext context{&app_.scene, &app_.navigation, &app_.camera, frame, frame * 0.016666668f};
    // Runs before the first timer starts: its cost shows in the whole frame's time but in no
    // phase.
    if (stage.frame) stage.frame(context);
    FrameTimes t;
    double start = SecondsNow();
    app_.navigation.Update(app_.scene, &app_.physics, kStep);
    t.nav = MsSince(start);
    start = SecondsNow();
    app_.scene.UpdateAnimations(kStep);
    app_.scene.UpdateWorldTransforms();
    t.scene = MsSince(start);
    start = SecondsNow();
    // Set after the stage has moved the camera and before the step, so physics works with this
    // frame's viewer.
    app_.physics.viewer_position = app_.camera.position;
    MoveIntent intent;
    intent.jump_speed = 5.5f;
    app_.physics.Step(kStep, app_.scene, intent);
    t.physics = MsSince(start);
    start = SecondsNow();
    // Physics may have moved bodies since the last refresh, so the transforms are brought up to
    // date before particles spawn and the frame is drawn. This time is added to the scene phase.
    app_.scene.UpdateWorldTransforms();
    app_.scene.AccumulateEmitterSpawns(kStep);
    t.scene += MsSince(start);
    return t;
}

// Draws the scene with whichever back end is in use and returns the latest GPU time known, in
// milliseconds, or 0 when there is nothing to draw with.
float BenchmarkRunner::Render(int frame, float dt) {
    if (app_.using_vulkan) {
        app_.PrepareVulkanFrame();
        // When no frame could begin, the flag stays false, nothing is drawn, and Present skips
        // presenting as well.
        app_.run.vulkan_frame_ready = app_.vk_renderer && app_.vk_context.BeginFrame();
        if (app_.run.vulkan_frame_ready) app_.vk_renderer->Render(app_.scene, app_.camera, dt);
        return app_.vk_context.frameGpuMs;
    }
    if (!app_.run.gl_context) return 0.0f;
    // The old result must be read before the same pair of queries is issued again below.
    const float gpu = ReadGlTimestamps(frame);
    // Frame 5 uses slot 1, which is queries 2 and 3.
    const uint32_t* pair = gl_queries_ + 2 * (frame % 4);
    glQueryCounter(pair[0], GL_TIMESTAMP);
    app_.renderer.output_framebuffer = 0;
    app_.renderer.Render(app_.scene, app_.camera, {width_, height_}, dt);
    glQueryCounter(pair[1], GL_TIMESTAMP);
    gl_pending_[frame % 4] = true;
    return gpu;
}

// The pair written four frames ago, when it was written: its end minus its start.
float BenchmarkRunner::ReadGlTimestamps(int frame) {
    const int slot = frame % 4;
    // Nothing was written to this slot yet, as in the first four frames of a run, so the last
    // known time is repeated.
    if (!gl_pending_[slot]) return last_gpu_ms_;
    GLuint64 start = 0, end = 0;
    glGetQueryObjectui64v(gl_queries_[2 * slot], GL_QUERY_RESULT, &start);
    glGetQueryObjectui64v(gl_queries_[2 * slot + 1], GL_QUERY_RESULT, &end);
    gl_pending_[slot] = false;
    // Timestamps count nanoseconds: a difference of 8,000,000 gives 8 ms. An end that isn't after
    // its start gives 0, as the unsigned difference would wrap round to a huge number.
    return end > start ? static_cast<float>(static_cast<double>(end - start) / 1.0e6) : 0.0f;
}

void BenchmarkRunner::DrawOverlay(const bench::Stage& stage, int number, int count, int frame) {
    ImGui::SetNextWindowPos(ImVec2(16, 16));
    ImGui::SetNextWindowBgAlpha(0.6f);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav;
    if (ImGui::Begin("##bench", nullptr, flags)) {
        ImGui::Text("BENCHMARK  %d / %d   %s", number, count, stage.title.c_str());
        ImGui::TextUnformatted(stage.description.c_str());
        // The warm-up counts towards the bar: with 600 timed frames, frame 330 of 660 shows half.
        const float progress = static_cast<float>(frame) / static_cast<float>(frames_ + kWarmUp);
        ImGui::ProgressBar(progress, ImVec2(360, 0), frame < kWarmUp ? "warming up" : nullptr);
        // The lower bound avoids a division by zero before any frame has been timed.
        ImGui::Text("%.0f fps   gpu %.2f ms", 1000.0f / std::max(0.001f, last_frame_ms_), last_gpu_ms_);
        ImGui::TextUnformatted("Esc to stop");
    }
    // ImGui wants End after every Begin, even one that returned false, so it stays outside the
    // condition.
    ImGui::End();
}

void BenchmarkRunner::Present(int frame, bool picture_frame, const fs::path& picture) {
    (void)frame;
    // The frame that had to see the camera cut has been rendered by now; left set, it would mark
    // every later frame as a cut.
    app_.camera.cut = false;
    // Closes the interface frame the caller began, even when nothing is presented afterwards.
    ui::FinishInterfaceFrame(false);
    if (app_.using_vulkan) {
        if (app_.run.vulkan_frame_ready) app_.PresentVulkan(picture_frame ? picture.string() : std::string());
        return;
    }
    if (!app_.run.gl_context) return;
    // The interface goes over the finished scene, just before the swap shows both.
    ui::DrawInterfaceOpenGl();
    app_.window.SwapBuffers();
}

void BenchmarkRunner::FillCounts(bench::StageResult& result, const fs::path& picture) const {
    const RenderStats& stats = app_.renderer.ActiveStats();
    result.draw_calls = stats.draws;
    result.lights = stats.lights;
    result.shadow_faces = stats.shadow_faces;
    result.shadowed_lamps = CountShadowedLamps(app_.scene);
    result.bodies = static_cast<int32_t>(app_.physics.BodyCount());
    Registry& registry = app_.scene.registry;
    result.agents = static_cast<int32_t>(registry.view<NavAgent>().size_hint());
    int32_t particles = 0;
    registry.view<ParticleEmitter>().each([&](const ParticleEmitter& e) { particles += e.alive; });
    result.particles = particles;
    result.entities = static_cast<int32_t>(registry.view<Transform>().size_hint());
    // Only the file name is kept, as the picture lies in the folder the report is written to.
    result.screenshot = picture.filename().string();
    for (const GpuZone& zone : app_.renderer.ActiveZones()) result.gpu_passes.emplace_back(zone.name, zone.ms);
}

// Builds the label from the current settings. A reduced render scale takes precedence over shading
// rate: TAA with SSR at a scale of 0.67 reads "TAA + SSR, render scale 67%".
std::string BenchmarkRunner::SettingsLabel() const {
    const RenderSettings& s = app_.renderer.settings();
    std::string label = s.aa == 2 ? (s.ssr ? "TAA + SSR" : "TAA") : s.aa == 1 ? "MSAA 4x" : "no AA";
    if (s.aa == 2 && s.render_scale < 0.999f)
        label += ", render scale " + std::to_string(static_cast<int>(std::lround(s.render_scale * 100.0f))) + "%";
    else if (s.aa == 2 && s.vrs && app_.renderer.shading_rate_texel > 0)
        label += ", VRS";
    return app_.using_vulkan ? "Vulkan, " + label : label;
}

// The ray-tracing benchmark's comparison of the RT-core and compute copies, with its score.
std::string BenchmarkRunner::RtComparison(float& score, std::string& label) const {
    std::string md = "\n## RT cores against compute\n\n";
    if (!hardware_) {
        md += "This GPU has no hardware ray tracing usable through Vulkan (VK_KHR_ray_query), so only the compute "
              "ray tracer ran. On a card with ray-tracing cores each stage runs on them as well.\n";
        // With compute alone, all results count towards the score.
        score = bench::Score(results_);
        label = "RTX benchmark, " + label + ", compute only";
        return md;
    }
    md += "The same frames were traced by the GPU's ray-tracing cores and by the compute ray tracer.\n\n"
          "| Stage | RT cores | Compute | Speed-up |\n|---|---:|---:|---:|\n";
    std::vector<bench::StageResult> cores;
    for (const bench::StageResult& r : results_) {
        const std::string suffix = "_rtcores";
        // Passes over the compute copies, and any id too short to hold a name before the ending.
        if (r.id.size() <= suffix.size() || r.id.compare(r.id.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        cores.push_back(r);
        const std::string partner = r.id.substr(0, r.id.size() - suffix.size()) + "_compute";
        const auto it = std::find_if(results_.begin(), results_.end(),
                                     [&](const bench::StageResult& c) { return c.id == partner; });
        // A run that was stopped or filtered may lack the compute copy. The hardware result then
        // gets no row but still counts in the score.
        if (it == results_.end()) continue;
        char row[512];
        std::snprintf(row, sizeof row, "| %s | %.1f fps | %.1f fps | %.1fx |\n",
                      r.title.substr(0, r.title.size() >= 11 ? r.title.size() - 11 : 0).c_str(), r.avg_fps,
                      it->avg_fps, r.avg_fps / std::max(0.01f, it->avg_fps));
        md += row;
    }
    // Only the hardware copies are scored, so the compute ones don't pull the result down.
    score = bench::Score(cores);
    label = "RTX benchmark, " + label + ", RT cores";
    return md;
}

// Also runs after an early stop, so the user's settings return and the finished stages are still
// reported.
void BenchmarkRunner::Finish() {
    if (!app_.using_vulkan && app_.run.gl_context) glDeleteQueries(8, gl_queries_);
    PutBack(app_.renderer.settings(), kept_);
    if (stopped_) Log(LogLevel::Warn, "Benchmark stopped early; reporting the stages that finished");
    if (!results_.empty()) {
        std::string label = SettingsLabel();
        // Stays at -1 for the standard stages; only RtComparison sets it.
        float score = -1.0f;
        const std::string extra = rtx_ ? RtComparison(score, label) : std::string();
        try {
            bench::WriteResults(folder_, results_, width_, height_, "Quillmoor (" + label + ")",
                                app_.using_vulkan ? app_.vk_context.gpuName : std::string(), extra, score);
        } catch (const fs::filesystem_error& e) {
            Log(LogLevel::Error, "Benchmark: can't write the report to %s (%s)", folder_.string().c_str(), e.what());
            // The failure is noted for the run and not thrown on, so the rest of the clean-up
            // still happens.
            app_.run.failure = "the benchmark report couldn't be written";
        }
    }
    app_.window.SetVsync(true);
}

void Application::RunBenchmark() { BenchmarkRunner(*this).Run(); }

} // namespace kx
