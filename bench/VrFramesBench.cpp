// VR frames on lavapipe: the game run with --vr --vulkan against the stand-in OpenXR runtime
// at 1440 x 1584 per eye (the runtime's wait, views, copies and layers) for 600 frames, against
// KX_FAKE_STEREO=1 drawing the same two eyes side by side in a 2880 x 1584 window with no
// runtime. Both draw the test level vr.glb through multiview, and each run is one process of
// the quillmoor program quitting from a script at its 600th frame; the time is the process's
// whole run (both start the same level: the start is the same on each side and small against
// 600 frames), after one untimed run of each that fills the shader caches.
// Run under a display large enough for the fake-stereo window:
//   xvfb-run -a -s "-screen 0 3000x1700x24 -noreset" bench/ratios.py build-bench/bench/bench_VrFramesBench headset fakestereo --repetitions 3
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 600;

const fs::path& Folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kx_vr_frames_bench_" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        std::ofstream(d / "standin.json") << R"({"recommended": [1440, 1584]})";
        std::ofstream(d / "quit.lua") << "local n = 0\nfunction on_update(dt)\n    n = n + 1\n    if n == " << kFrames
                                      << " then quit() end\nend\n";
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

struct Run {
    bool ok = false;
    double seconds = 0.0;
    std::string log;
};

// One run of the program with `env` before it and `args` after the level; its log kept.
Run RunGame(const std::string& env, const std::string& args) {
    const fs::path log = Folder() / "log.txt";
    const std::string command = "env KX_USER_DIR=" + Folder().string() + " XDG_CONFIG_HOME=" + (Folder() / "home").string() +
                                " " + env + " " KX_QUILLMOOR " " KX_VR_LEVEL " --vulkan --no-overlay --timeout 900 --script " +
                                (Folder() / "quit.lua").string() + " " + args + " > " + log.string() + " 2>&1";
    Run run;
    const auto start = std::chrono::steady_clock::now();
    const int code = std::system(command.c_str());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = code == 0;
    run.log = ReadFile(log);
    return run;
}

Run Headset() {
    const fs::path calls = Folder() / "calls.jsonl";
    fs::remove(calls);
    Run run = RunGame("XR_RUNTIME_JSON=" KX_XR_STANDIN_MANIFEST " KX_XR_STANDIN_CONFIG=" + (Folder() / "standin.json").string() +
                          " KX_XR_STANDIN_LOG=" + calls.string(),
                      "--vr --size 320 180");
    // The same work: the session at 1440 x 1584 a eye, and (nearly) every frame submitted.
    const int submitted = Count(ReadFile(calls), "\"call\":\"xrEndFrame\"");
    run.ok = run.ok && run.log.find("VR: 1440 x 1584 per eye") != std::string::npos &&
             run.log.find("VR: the headset is showing the game") != std::string::npos && submitted >= kFrames - 10;
    return run;
}

Run FakeStereo() {
    Run run = RunGame("KX_FAKE_STEREO=1", "--size 2880 1584");
    run.ok = run.ok && run.log.find("Fake stereo (multiview): both eyes") != std::string::npos &&
             run.log.find("(1440 x 1584 each)") != std::string::npos;
    return run;
}

template <Run (*Side)()>
void RunSide(benchmark::State& state) {
    static const bool warmed = Side().ok;  // the shader caches filled
    if (!warmed) {
        state.SkipWithError("the untimed first run failed");
        return;
    }
    for (auto _ : state) {
        const Run run = Side();
        if (!run.ok) {
            std::fprintf(stderr, "%s\n", run.log.c_str());
            state.SkipWithError("the run failed or drew something else");
            return;
        }
        state.SetIterationTime(run.seconds);
        state.counters["ms_a_frame"] = 1000.0 * run.seconds / kFrames;
    }
}

void BM_Frames_headset(benchmark::State& state) { RunSide<Headset>(state); }
void BM_Frames_fakestereo(benchmark::State& state) { RunSide<FakeStereo>(state); }

BENCHMARK(BM_Frames_headset)->Name("Frames/headset")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Frames_fakestereo)->Name("Frames/fakestereo")->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
