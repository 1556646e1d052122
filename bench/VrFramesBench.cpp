// VR frames on lavapipe: the game run with --vr --vulkan against the stand-in OpenXR runtime
// at 1440 x 1584 per eye (the runtime's wait, views, copies and layers) for 600 frames, against
// KX_FAKE_STEREO=1 drawing the same two eyes side by side in a 2880 x 1584 window with no
// runtime. Both draw the test level vr.glb through multiview, and each run is one process of
// the quillmoor program quitting from a script at its 600th frame.
//
// The same work on both sides: a headset session draws with the VR render profile (TAA and the
// depth pre-pass forced for a headset; no occlusion culling, SSR, motion blur, DOF or shading
// rates; the light profile's lower shadows, light cut-off and no SSAO, GI, contact shadows or
// fog volumes; vsync off). The fake-stereo run is given the same through the options the engine
// reads: graphics{} from its script before the first frame, and KX_PREPASS=1. Before anything
// is timed, one untimed run of each side (which also fills the shader caches) is compared: the
// same render figures, both at 1440 x 1584 an eye through multiview, the same GPU zones drawn,
// and the main ones at similar times. A mismatch fails the benchmark.
//
// Three rows, each repetition of a side being one run that serves all three:
//   Frames/{side}     the process's whole run (the start is the same on each side and small
//                     against 600 frames);
//   FrameTime/{side}  the frames' own time: the mean interval between frame starts over frames
//                     101 to 600, as the engine measures it (not capped at 0.1 s as the frame
//                     step is);
//   GpuTime/{side}    the GPU's time a frame: the sum of the renderer's settled zone times.
// Run under a display large enough for the fake-stereo window:
//   xvfb-run -a -s "-screen 0 3000x1700x24 -noreset" bench/ratios.py build-bench/bench/bench_VrFramesBench headset fakestereo --repetitions 3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 600;
constexpr int kSkippedFrames = 100;   // the start and the pipelines made on the way
// The zone check: a zone of kDrawnMs or more on one side is drawn there, and one under kAbsentMs
// is not drawn at all (a pass switched off still stamps its zone); the zones of kMainShare of a
// side's GPU time or more must be within kZoneRatio of each other. The smaller zones jump by
// several times between runs on lavapipe, whose timestamps don't wait for the work before them.
constexpr double kDrawnMs = 1.0;
constexpr double kAbsentMs = 0.05;
constexpr double kMainShare = 0.05;
constexpr double kZoneRatio = 2.0;

// What the VR render profile sets, as graphics{} takes it; TAA because a headset forces it.
const char* const kVrProfile =
    "graphics{aa = \"taa\", render_scale = 1.0, vrs = false, dof = false, motion_blur = false, ssr = false,\n"
    "         occlusion = \"off\", ssao = false, contact_shadows = false, gi = false, volumetrics = false,\n"
    "         shadow_resolution = 1024, shadow_distance = 60, fast_shadows = true, light_cutoff = 0.03,\n"
    "         vsync = false}\n";

// The run's script: the CPU profiler on (as the overlay would have it) and the settings
// (fake stereo only) before the first frame, the frame interval summed after the start, the
// render figures and the heaviest CPU zones at the end, then quit.
std::string Script(bool vrProfile) {
    std::ostringstream s;
    s << "local n, counted, interval = 0, 0, 0.0\n"
         "function on_update(dt)\n"
         "    n = n + 1\n"
         "    if n == 1 then profiler.enable(true) end\n";
    if (vrProfile) s << "    if n == 1 then\n        " << kVrProfile << "    end\n";
    s << "    if n > " << kSkippedFrames << " then\n"
         "        counted = counted + 1\n"
         "        interval = interval + perf_stats().frame_ms\n"
         "    end\n"
         "    if n == " << kFrames << " then\n"
         "        local r = render_stats()\n"
         "        print(string.format(\"bench: frame_ms %.3f over %d frames\", interval / counted, counted))\n"
         "        print(string.format(\"bench: figures multiview=%s vrs=%s spacewarp=%s half=%s graded=%s "
         "sun_shadow_size=%d occluders=%d lamp_tiles=%s\", tostring(r.multiview), tostring(r.vrs), "
         "tostring(r.spacewarp), tostring(r.half), tostring(r.graded), r.sun_shadow_size, r.occluders, "
         "tostring(r.lamp_tiles)))\n"
         "        for _, z in ipairs(profiler.zones(12)) do print(string.format(\"bench: cpu %s|%.3f\", z.name, z.ms)) end\n"
         "        quit()\n"
         "    end\n"
         "end\n";
    return s.str();
}

const fs::path& Folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kx_vr_frames_bench_" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        std::ofstream(d / "standin.json") << R"({"recommended": [1440, 1584]})";
        std::ofstream(d / "headset.lua") << Script(false);
        std::ofstream(d / "fakestereo.lua") << Script(true);
        return d;
    }();
    return dir;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The rest of the last line holding `marker`, after it; empty when none does.
std::string LineAfter(const std::string& text, const std::string& marker) {
    const size_t at = text.rfind(marker);
    if (at == std::string::npos) return {};
    const size_t from = at + marker.size();
    return text.substr(from, text.find('\n', from) - from);
}

// "name ms; name ms; ..." as the renderer logs its zones at the end of a run.
std::map<std::string, double> ParseZones(const std::string& line) {
    std::map<std::string, double> zones;
    std::stringstream in(line);
    for (std::string item; std::getline(in, item, ';');) {
        const size_t space = item.find_last_of(' ');
        const size_t first = item.find_first_not_of(' ');
        if (space == std::string::npos || first == std::string::npos || space <= first) continue;
        zones[item.substr(first, space - first)] = std::atof(item.c_str() + space + 1);
    }
    return zones;
}

struct Run {
    bool ok = false;
    double seconds = 0.0;
    double frame_ms = 0.0;     // the mean interval between frame starts after the start
    double gpu_ms = 0.0;       // the settled zone times summed
    std::string figures;       // the render figures the script printed
    std::string cpu_zones;     // the heaviest CPU zones, "name ms; ..."
    std::map<std::string, double> zones;
    std::string log;
};

// The script's and the renderer's figures from the log; false when one is missing.
bool ReadFigures(Run& run) {
    const std::string frames = LineAfter(run.log, "bench: frame_ms ");
    run.figures = LineAfter(run.log, "bench: figures ");
    run.zones = ParseZones(LineAfter(run.log, "GPU time by zone (ms a frame): "));
    if (frames.empty() || run.figures.empty() || run.zones.empty()) return false;
    run.frame_ms = std::atof(frames.c_str());
    run.cpu_zones.clear();
    for (size_t at = run.log.find("bench: cpu "); at != std::string::npos; at = run.log.find("bench: cpu ", at + 1)) {
        const size_t from = at + 11;
        std::string zone = run.log.substr(from, run.log.find('\n', from) - from);
        std::replace(zone.begin(), zone.end(), '|', ' ');
        run.cpu_zones += zone + " ms; ";
    }
    run.gpu_ms = 0.0;
    for (const auto& [name, ms] : run.zones) run.gpu_ms += ms;
    return run.frame_ms > 0.0 && run.gpu_ms > 0.0;
}

// One run of the program with `env` before it and `args` after the level; its log kept as
// <side>.log in the bench's folder.
Run RunGame(const std::string& side, const std::string& env, const std::string& args) {
    const fs::path log = Folder() / (side + ".log");
    const std::string command = "env KX_USER_DIR=" + Folder().string() + " XDG_CONFIG_HOME=" + (Folder() / "home").string() +
                                " " + env + " " KX_QUILLMOOR " " KX_VR_LEVEL " --vulkan --no-overlay --timeout 900 --script " +
                                (Folder() / (side + ".lua")).string() + " " + args + " > " + log.string() + " 2>&1";
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const int code = std::system(command.c_str());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.log = ReadFile(log);
    run.ok = code == 0 && ReadFigures(run) && run.figures.find("multiview=true") != std::string::npos;
    return run;
}

Run Headset() {
    const fs::path calls = Folder() / "calls.jsonl";
    fs::remove(calls);
    Run run = RunGame("headset",
                      "XR_RUNTIME_JSON=" KX_XR_STANDIN_MANIFEST " KX_XR_STANDIN_CONFIG=" + (Folder() / "standin.json").string() +
                          " KX_XR_STANDIN_LOG=" + calls.string(),
                      "--vr --size 320 180");
    // The same work: the session at 1440 x 1584 a eye with the light profile, and (nearly)
    // every frame submitted.
    const int submitted = Count(ReadFile(calls), "\"call\":\"xrEndFrame\"");
    run.ok = run.ok && run.log.find("VR: 1440 x 1584 per eye") != std::string::npos &&
             run.log.find("; light: no fog volumes") != std::string::npos &&
             run.log.find("VR: the headset is showing the game") != std::string::npos && submitted >= kFrames - 10;
    return run;
}

Run FakeStereo() {
    Run run = RunGame("fakestereo", "KX_FAKE_STEREO=1 KX_PREPASS=1", "--size 2880 1584");
    run.ok = run.ok && run.log.find("Fake stereo (multiview): both eyes") != std::string::npos &&
             run.log.find("(1440 x 1584 each)") != std::string::npos;
    return run;
}

// Why the two sides don't draw the same work, or empty when they do: the same render figures,
// no zone drawn on one side only, and the main zones at similar times.
std::string Mismatch(const Run& headset, const Run& fake) {
    if (headset.figures != fake.figures)
        return "render figures differ:\n  headset    " + headset.figures + "\n  fakestereo " + fake.figures;
    std::string why;
    auto zone = [](const Run& run, const std::string& name) {
        const auto it = run.zones.find(name);
        return it == run.zones.end() ? 0.0 : it->second;
    };
    std::vector<std::string> names;
    for (const Run* run : {&headset, &fake})
        for (const auto& [name, ms] : run->zones) names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        const double a = zone(headset, name), b = zone(fake, name);
        const bool drawnOnOneSide = std::max(a, b) >= kDrawnMs && std::min(a, b) < kAbsentMs;
        const bool main = a >= kMainShare * headset.gpu_ms || b >= kMainShare * fake.gpu_ms;
        if (drawnOnOneSide || (main && std::min(a, b) * kZoneRatio < std::max(a, b)))
            why += "  zone \"" + name + "\": headset " + std::to_string(a) + " ms, fakestereo " + std::to_string(b) + " ms\n";
    }
    return why.empty() ? why : "GPU zones differ:\n" + why;
}

void PrintZones(const char* side, const Run& run) {
    std::fprintf(stderr, "%s: %s\n  frame %.1f ms, GPU zones %.1f ms:", side, run.figures.c_str(), run.frame_ms, run.gpu_ms);
    for (const auto& [name, ms] : run.zones) std::fprintf(stderr, " %s %.2f;", name.c_str(), ms);
    std::fprintf(stderr, "\n  CPU zones: %s\n", run.cpu_zones.c_str());
}

// The untimed first run of each side, compared; empty when both ran and draw the same work.
const std::string& CheckedSameWork() {
    static const std::string verdict = [] {
        const Run headset = Headset();
        const Run fake = FakeStereo();
        if (!headset.ok) return "the untimed headset run failed:\n" + headset.log;
        if (!fake.ok) return "the untimed fake-stereo run failed:\n" + fake.log;
        PrintZones("headset", headset);
        PrintZones("fakestereo", fake);
        return Mismatch(headset, fake);
    }();
    return verdict;
}

// A repetition of a row takes a run of its side that this row hasn't used yet, making one when
// there is none: each run serves every row once.
enum Row { kWhole, kFrameTime, kGpuTime, kRows };

template <Run (*Side)()>
const Run* NextRun(Row row) {
    static std::vector<Run> runs;
    static size_t used[kRows] = {};
    if (used[row] == runs.size()) {
        runs.push_back(Side());
        if (!runs.back().ok) {
            std::fprintf(stderr, "%s\n", runs.back().log.c_str());
            runs.pop_back();
            return nullptr;
        }
    }
    return &runs[used[row]++];
}

template <Run (*Side)(), Row R>
void RunSide(benchmark::State& state) {
    if (const std::string& why = CheckedSameWork(); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        state.SkipWithError("the two sides don't draw the same work");
        return;
    }
    for (auto _ : state) {
        const Run* run = NextRun<Side>(R);
        if (!run) {
            state.SkipWithError("the run failed or drew something else");
            return;
        }
        state.SetIterationTime(R == kWhole ? run->seconds : R == kFrameTime ? run->frame_ms / 1000.0 : run->gpu_ms / 1000.0);
        state.counters["ms_a_frame"] = R == kWhole ? 1000.0 * run->seconds / kFrames : R == kFrameTime ? run->frame_ms : run->gpu_ms;
    }
}

BENCHMARK(RunSide<Headset, kWhole>)->Name("Frames/headset")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(RunSide<FakeStereo, kWhole>)->Name("Frames/fakestereo")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(RunSide<Headset, kFrameTime>)->Name("FrameTime/headset")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RunSide<FakeStereo, kFrameTime>)->Name("FrameTime/fakestereo")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RunSide<Headset, kGpuTime>)->Name("GpuTime/headset")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RunSide<FakeStereo, kGpuTime>)->Name("GpuTime/fakestereo")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
