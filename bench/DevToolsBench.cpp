// The developer overlays and the script watch.
// `Overlays_engine` is one headless interface frame of the application's DrawStats with 40
// control hints and DrawProfiler with 14 CPU zones and 10 GPU timings; `Overlays_peer` makes the
// same interface calls written out by hand. `Reload_engine` is HotReloadScripts over 200 loaded
// script files with nothing changed; `Reload_peer` is the 200 write-time reads it makes, the
// floor.
//
// Ratios, engine over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_DevToolsBench engine peer
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/Application.h"
#include "base/Profiler.h"
#include "input/InputMap.h"
#include "scene/components/World.h"
#include "ui/Interface.h"

namespace {

namespace fs = std::filesystem;

// The frame size given to both sides. The peer also places its profiler window from it, 10 pixels
// in from the right and bottom edges.
constexpr int kW = 1920, kH = 1080;
const char* const kZones[15] = {"Frame", "Input", "Scripts", "Plugins", "Cinematics", "World", "Streaming",
                                "Navigation", "Animation", "Physics", "Weather", "Particles", "Network", "Audio",
                                "Render"};

// Gives both benchmarks the same content to draw, so they differ only in who makes the interface
// calls. It has to run before the timed loop, which only reads this data.
void FillOverlays(kx::Application& app) {
    app.input.Update(nullptr, 1.0f / 60.0f);
    // The action numbers wrap at 22, so hints 0 and 22 name the same control under different
    // labels.
    for (int i = 0; i < 40; ++i) app.context.control_hints.push_back({"action " + std::to_string(i), i % 22});
    kx::CpuProfiler::SetEnabled(true);
    for (int f = 0; f < 3; ++f) {
        // Each zone gets more time than the one before it, from 100000 for "Frame" to 1500000 for
        // "Render", and the same amounts in each of the three frames.
        for (int z = 0; z < 15; ++z) kx::CpuProfiler::AddTime(kZones[z], 100000u * static_cast<uint64_t>(z + 1));
        kx::CpuProfiler::EndFrame();
    }
    for (int i = 0; i < 10; ++i) {
        kx::GpuZone zone;
        zone.name = "pass " + std::to_string(i);
        // The timings rise from 0.1 to 1.0, which is the reverse of the order the peer draws them
        // in, so its sort has real work to do.
        zone.ms = 0.1f * static_cast<float>(i + 1);
        app.renderer.gpu_profiler.zones.push_back(zone);
    }
}

void Overlays_engine(benchmark::State& state) {
    // Each benchmark starts and shuts down the interface itself, so either can run alone or after
    // the other.
    kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr);
    kx::Application app;
    FillOverlays(app);
    for (auto _ : state) {
        kx::ui::BeginInterfaceFrame(1.0f / 60.0f, kW, kH);
        app.dev_tools.DrawStats();
        app.dev_tools.DrawProfiler();
        kx::ui::FinishInterfaceFrame(false);
    }
    kx::ui::ShutdownInterface();
}
BENCHMARK(Overlays_engine)->Name("Overlays/engine")->Unit(benchmark::kMicrosecond);

void Overlays_peer(benchmark::State& state) {
    kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr);
    kx::Application app;
    FillOverlays(app);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing;
    for (auto _ : state) {
        kx::ui::BeginInterfaceFrame(1.0f / 60.0f, kW, kH);
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(10, 10), ImGuiCond_Always, ImVec2(0, 0));
        ImGui::SetNextWindowBgAlpha(0.55f);
        ImGui::Begin("##stats", nullptr, flags);
        // The figures in these lines are constants, so the peer pays for formatting and layout but
        // not for gathering the values.
        ImGui::Text("Quillmoor  |  %s", "level");
        ImGui::Separator();
        ImGui::Text("%.1f FPS (%.2f ms)", io.Framerate, 1000.0f / io.Framerate);
        ImGui::Text("Draws %d (culled %d, %d instanced)  Lights %d (%d shadow faces)  Bodies %d", 0, 0, 0, 0, 0, 0);
        ImGui::Text("Pos %.1f %.1f %.1f  %s", 0.0, 0.0, 0.0, "[air]");
        ImGui::Separator();
        std::string line;
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
        for (const kx::GameContext::ControlHint& hint : app.context.control_hints) {
            const std::string entry = kx::ControlName(app.input, hint.action, false) + " " + hint.label;
            // Hints are packed into a line until the next one would take it past 60 characters,
            // not counting the two spaces that join them. With 50 characters in the line, an entry
            // of 11 makes 61, so the line is drawn and the entry starts a new one.
            if (entry.size() + line.size() > 60) {
                ImGui::TextUnformatted(line.c_str());
                line.clear();
            }
            if (!line.empty()) line += "  ";
            line += entry;
        }
        // The loop draws a line only when the next hint doesn't fit, so the last one is still
        // waiting here.
        if (!line.empty()) ImGui::TextUnformatted(line.c_str());
        ImGui::PopTextWrapPos();
        ImGui::TextUnformatted("F5 reload  F1 overlay  F3 navmesh  Esc pause (rebind keys there)");
        ImGui::End();

        // The pivot (1, 1) pins the window's lower right corner, so the window grows up and to the
        // left as its content sizes it.
        ImGui::SetNextWindowPos(ImVec2(kW - 10.0f, kH - 10.0f), ImGuiCond_Always, ImVec2(1, 1));
        ImGui::SetNextWindowBgAlpha(0.6f);
        ImGui::Begin("##profiler", nullptr, flags);
        ImGui::Text("Profiler  %.2f ms a frame%s", 1000.0f / std::max(1.0f, io.Framerate), "");
        ImGui::Separator();
        ImGui::TextColored(ImVec4(1.0f, 0.75f, 0.4f, 1.0f), "CPU");
        const std::vector<kx::ZoneStat> zones = kx::CpuProfiler::TopZones(14);
        float scale = 0.0f;
        for (const kx::ZoneStat& z : zones)
            if (std::string_view(z.name) != "Frame") scale = std::max(scale, z.ms);
        const auto bar = [](float f) {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            // Drawing into the window's draw list doesn't move the layout cursor, so the Dummy
            // below reserves the bar's space. A share of 0.5 fills 60 of the 120 pixels.
            ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(at.x, at.y + 3), ImVec2(at.x + 120 * f, at.y + 13),
                                                      IM_COL32(255, 170, 60, 200));
            ImGui::Dummy(ImVec2(120, 14));
        };
        for (const kx::ZoneStat& z : zones) {
            if (std::string_view(z.name) == "Frame") continue;
            ImGui::TextUnformatted(z.name);
            ImGui::SameLine(190);
            ImGui::Text("%6.2f ms", z.ms);
            ImGui::SameLine(270);
            ImGui::Text("max %5.2f", z.max_ms);
            ImGui::SameLine(390);
            // The floor of 0.01 prevents a division by zero when every zone's time is zero.
            bar(std::min(1.0f, z.ms / std::max(0.01f, scale)));
        }
        std::vector<std::pair<std::string, float>> gpu;
        // The names and times are copied so that sorting leaves the profiler's own list in its
        // order for the next frame.
        for (const kx::GpuZone& g : app.renderer.gpu_profiler.zones) gpu.emplace_back(g.name, g.ms);
        std::sort(gpu.begin(), gpu.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        float sum = 0.0f;
        for (const auto& g : gpu) sum += g.second;
        ImGui::Separator();
        ImGui::TextColored(ImVec4(0.5f, 0.8f, 1.0f, 1.0f), "GPU  %.2f ms", sum);
        for (size_t i = 0; i < gpu.size() && i < 10; ++i) {
            ImGui::TextUnformatted(gpu[i].first.c_str());
            ImGui::SameLine(190);
            ImGui::Text("%6.2f ms", gpu[i].second);
            ImGui::SameLine(390);
            // After the sort the first entry is the longest, so 0.1 ms beside 1.0 ms draws a bar
            // of 12 pixels. front() is reached only inside the loop, so an empty list is never
            // asked for it.
            bar(gpu[i].second / std::max(0.01f, gpu.front().second));
        }
        ImGui::End();
        kx::ui::FinishInterfaceFrame(false);
    }
    kx::ui::ShutdownInterface();
}
BENCHMARK(Overlays_peer)->Name("Overlays/peer")->Unit(benchmark::kMicrosecond);

// 200 script files on disk, each run by one entity of the level.
struct WatchedScripts {
    // The process id keeps two runs at the same time out of each other's folder. Within one
    // process both reload benchmarks use the same path, so the destructor has to remove it between
    // them.
    fs::path folder = fs::temp_directory_path() / ("kx-bench-reload-" + std::to_string(::getpid()));
    std::vector<fs::path> files;
    WatchedScripts() {
        fs::create_directories(folder);
        for (int i = 0; i < 200; ++i) {
            files.push_back(folder / ("prop" + std::to_string(i) + ".lua"));
            // The temporary stream closes at the end of the statement, so each file is completely
            // written before its time is read.
            std::ofstream(files.back()) << "function on_update(self, dt) end\n";
        }
    }
    ~WatchedScripts() { fs::remove_all(folder); }
};

void Reload_engine(benchmark::State& state) {
    WatchedScripts watched;
    kx::Application app;
    app.context.scene = &app.scene;
    app.context.camera = &app.camera;
    app.context.script_files = true;
    for (const fs::path& file : watched.files) {
        // Each file gets its own entity, whose Script holds the file's name, its source text and
        // its full path.
        const entt::entity e = app.scene.CreateEntity("Prop");
        app.scene.registry.emplace<kx::Script>(e, kx::Script{file.filename().string(), "function on_update(self, dt) end",
                                                             file.string()});
    }
    // The context and the 200 scripts are set up before this, so Start already finds them in the
    // scene.
    app.scripts.Start(app.context);
    app.dev_tools.HotReloadScripts(0.0f, true);   // every file's time is known from here
    for (auto _ : state) app.dev_tools.HotReloadScripts(1.0f, false);
    // The count has to match the 200 files written above. Any other number marks the run as an
    // error, so a pass over scripts that aren't being watched can't stand as a result.
    if (app.dev_tools.hot_reloads != 200) state.SkipWithError("the scripts didn't load from their files");
}
BENCHMARK(Reload_engine)->Name("Reload/engine")->Unit(benchmark::kMicrosecond);

void Reload_peer(benchmark::State& state) {
    WatchedScripts watched;
    for (auto _ : state) {
        int64_t sum = 0;
        for (const fs::path& file : watched.files) {
            std::error_code ec;
            // The overload with an error code reports a failed read without throwing, so the loop
            // goes on to the next file.
            sum += fs::last_write_time(file, ec).time_since_epoch().count();
        }
        // The sum exists only to be handed over here, which keeps the compiler from treating the
        // values read as unused.
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(Reload_peer)->Name("Reload/peer")->Unit(benchmark::kMicrosecond);

} // namespace
