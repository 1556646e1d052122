// The live link's objects edit against a level load of the same file.
// `Objects/engine` sends a .glb re-exporting all 200 objects of a loaded level (each with a mesh
// of its own, ten materials between them) over loopback, with the edit naming them, and times
// from the edit's arrival in the server's queue to its acknowledgement, running the frame's Poll
// and Update: the file written, prepared on its task, spawned, every object's components moved
// onto the level's, and the rest removed.
// `Objects/peer` is the floor: loading the same .glb as a level with the engine's loader.
// Between edits the replaced meshes, which an edit keeps until the next level start, are let go
// untimed; kept, every edit takes fresh pages from the system and runs about twice as long.
//
// Ratios, engine over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_LiveObjectsBench engine peer --repetitions 3
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../tests/devtools/GlbMaker.h"
#include "devtools/LiveEdits.h"
#include "devtools/LiveLink.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "platform/Sockets.h"
#include "render/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kObjects = 200;
constexpr int kTriangles = 2000;

int FreePort() {
    const kx::platform::SocketHandle s = kx::platform::ListenOnLoopback(0, 1, nullptr);
    const int port = kx::platform::LocalPort(s);
    kx::platform::CloseSocket(s);
    return port;
}

void SendAll(kx::platform::SocketHandle s, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    for (std::size_t at = 0; at < size;) {
        const long long n = kx::platform::SendSome(s, bytes + at, size - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// Objects Obj_0 ... Obj_199 on a grid, each with its own mesh in one of ten materials.
std::vector<uint8_t> LevelFile() {
    kx::test::GlbMaker glb;
    for (int i = 0; i < kObjects; ++i)
        glb.Node({{"name", "Obj_" + std::to_string(i)},
                  {"mesh", glb.Mesh("Paint" + std::to_string(i % 10), kTriangles)},
                  {"translation", {float(i % 20) * 3.0f, 0.0f, float(i / 20) * 3.0f}}});
    return glb.Bytes();
}

fs::path Folder() {
    const fs::path folder = fs::temp_directory_path() / ("kx_live_objects_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

fs::path WriteLevel(const fs::path& folder, const std::vector<uint8_t>& bytes) {
    const fs::path path = folder / "level.glb";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
}

void Objects_engine(benchmark::State& state) {
    kx::GlRendererActive = false;
    const std::vector<uint8_t> bytes = LevelFile();
    const fs::path folder = Folder();
    kx::Scene scene;
    if (!kx::LoadLevel(scene, WriteLevel(folder, bytes).string())) {
        state.SkipWithError("the level didn't load");
        return;
    }
    const int port = FreePort();
    ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
    kx::LiveLinkServer server;
    kx::PhysicsWorld physics;
    kx::Navigation navigation;
    kx::LiveEdits edits;
    if (!server.Listen()) {
        state.SkipWithError("the live link didn't listen");
        return;
    }
    const kx::platform::SocketHandle tool = kx::platform::ConnectToLoopback(port);
    kx::platform::SetReceiveTimeout(tool, 1);  // the frame loop polls it
    json names = json::array();
    for (int i = 0; i < kObjects; ++i) names.push_back("Obj_" + std::to_string(i));
    const std::string header =
        json{{"op", "blob"}, {"id", "glb"}, {"total", bytes.size()}, {"offset", 0}, {"bytes", bytes.size()}}.dump() + "\n";
    const std::string edit =
        json{{"op", "objects"}, {"objects", names}, {"blob", "glb"}, {"dir", folder.string()}}.dump() + "\n";
    std::string received;
    kx::LiveEditContext context{scene, physics, navigation, nullptr, nullptr, {}, {}, {}};
    for (auto _ : state) {
        // The file crosses the link untimed (the server's own benchmark times that): the clock
        // starts when the edit has arrived.
        state.PauseTiming();
        // The meshes the last edit replaced are let go, as the floor's load lets the last level
        // go: both then take their memory from what was freed, not from fresh pages.
        edits.retired.clear();
        std::thread sender([&] {
            SendAll(tool, header.data(), header.size());
            SendAll(tool, bytes.data(), bytes.size());
            SendAll(tool, edit.data(), edit.size());
        });
        while (server.edits.empty()) server.Poll(scene, physics);
        sender.join();
        state.ResumeTiming();
        bool answered = false;
        while (!answered) {
            server.Poll(scene, physics);
            edits.Update(server, context, 1.0f / 60.0f);
            char buffer[4096];
            const long long n = kx::platform::ReceiveSome(tool, buffer, sizeof buffer);
            if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
            answered = received.find("\"what\":\"objects\"") != std::string::npos;
        }
        if (received.find("\"ok\":true") == std::string::npos) {
            state.SkipWithError(("the edit failed: " + received).c_str());
            break;
        }
        received.clear();
    }
    kx::platform::CloseSocket(tool);
    fs::remove_all(folder);
}
BENCHMARK(Objects_engine)->Name("Objects/engine")->Unit(benchmark::kMillisecond)->UseRealTime();

void Objects_peer(benchmark::State& state) {
    kx::GlRendererActive = false;
    const std::vector<uint8_t> bytes = LevelFile();
    const fs::path folder = Folder();
    const std::string path = WriteLevel(folder, bytes).string();
    kx::Scene scene;
    for (auto _ : state) {
        if (!kx::LoadLevel(scene, path)) {
            state.SkipWithError("the level didn't load");
            break;
        }
        benchmark::DoNotOptimize(&scene);
    }
    fs::remove_all(folder);
}
BENCHMARK(Objects_peer)->Name("Objects/peer")->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
