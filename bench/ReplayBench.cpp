// The replay file and the world hash against their floors. Writing: WriteReplayFile of a 20,000-
// frame recording (each frame a few keys held, the pad, two interface events and a note) against
// fwrite of the same bytes, and against the same bytes written as safely as the engine writes
// them (a temporary file synced to the disk, renamed over the old one, the folder synced).
// Reading: ReadReplayFile of that file against fread of its bytes. The hash: HashWorldState over
// 2,000 dynamic bodies against a hand-written FNV-1a loop over the same floats (game time, player,
// camera, then each body's position and rotation).
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_ReplayBench engine floor
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_ReplayBench engine synced_floor
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "scene/Camera.h"
#include "scene/Replay.h"
#include "scene/ReplayFile.h"
#include "scene/Scene.h"
#include "scene/WorldHash.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"

namespace {

constexpr int kFrames = 20000;
constexpr int kBodies = 2000;

std::string BenchPath(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("kx_replay_bench_") + name)).string();
}

kx::Replay Recording() {
    kx::Replay replay;
    replay.path = BenchPath("run.kxreplay");
    replay.levels.resize(1);
    kx::ReplayLevel& level = replay.levels[0];
    level.level_path = "levels/bench.glb";
    level.game_state = "{\"score\":12}";
    level.frames.resize(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        kx::ReplayFrame& f = level.frames[static_cast<size_t>(i)];
        f.time = 1.0f / 60.0f;
        f.input.keys[87] = static_cast<uint8_t>(i % 2);
        f.input.keys[65] = static_cast<uint8_t>(i % 3 == 0);
        f.input.cursor = {640.0 + i % 100, 360.0};
        f.pad.connected = true;
        f.pad.axes = {0.1f, -0.2f, 0.0f, 0.0f, -1.0f, -1.0f};
        f.events.assign(56, static_cast<uint8_t>(i));
        f.world_hash = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(i + 1);
        if (i % 30 == 0) f.notes = {{"score", std::to_string(i)}};
    }
    return replay;
}

std::vector<uint8_t> FreadWhole(const std::string& path);

// Both sides write the same file: the engine's write is read back and compared with the floor's
// bytes before anything is timed.
void CheckEngineWritesTheFloorsBytes(benchmark::State& state, const kx::Replay& replay) {
    if (!kx::WriteReplayFile(replay) || FreadWhole(replay.path) != kx::EncodeReplay(replay.levels))
        state.SkipWithError("the engine's replay file differs from the floor's bytes");
}

void WriteRecording(benchmark::State& state) {
    const kx::Replay replay = Recording();
    CheckEngineWritesTheFloorsBytes(state, replay);
    for (auto _ : state) benchmark::DoNotOptimize(kx::WriteReplayFile(replay));
}

// The floor of a write that keeps the old file until the new one is on the disk: the bytes by
// fwrite into a temporary file, flushed and synced, renamed over the target, the folder synced.
void WriteBytesSyncedFloor(benchmark::State& state) {
    const kx::Replay replay = Recording();
    const std::string path = BenchPath("floor_synced.bin");
    const std::string temporary = path + ".tmp";
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const std::vector<uint8_t> bytes = kx::EncodeReplay(replay.levels);
    for (auto _ : state) {
        std::FILE* f = std::fopen(temporary.c_str(), "wb");
        benchmark::DoNotOptimize(std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fflush(f);
        ::fsync(::fileno(f));
        std::fclose(f);
        std::rename(temporary.c_str(), path.c_str());
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(dir);
        ::close(dir);
    }
}

void WriteBytesFloor(benchmark::State& state) {
    const kx::Replay replay = Recording();
    const std::string path = BenchPath("floor.bin");
    const std::vector<uint8_t> bytes = kx::EncodeReplay(replay.levels);
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        benchmark::DoNotOptimize(std::fwrite(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
    }
}

void ReadRecording(benchmark::State& state) {
    const kx::Replay written = Recording();
    kx::WriteReplayFile(written);
    kx::Replay replay;
    for (auto _ : state) benchmark::DoNotOptimize(kx::ReadReplayFile(replay, written.path));
}

// The file's bytes by fread into a fresh buffer, as the read's floor does it.
std::vector<uint8_t> FreadWhole(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
}

void ReadBytesFloor(benchmark::State& state) {
    const kx::Replay written = Recording();
    kx::WriteReplayFile(written);
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = FreadWhole(written.path);
        benchmark::DoNotOptimize(bytes.data());
    }
}

// The read's floor with the frames' memory: fread of the bytes, then the 20,000 frames of the
// in-memory model made (each holds the window's whole key table and its own list of the two
// interface events), which the engine's read must fill however it decodes.
void ReadIntoFramesFloor(benchmark::State& state) {
    const kx::Replay written = Recording();
    kx::WriteReplayFile(written);
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = FreadWhole(written.path);
        benchmark::DoNotOptimize(bytes.data());
        std::vector<kx::ReplayFrame> frames(kFrames);
        for (kx::ReplayFrame& frame : frames) frame.events.resize(2 * kx::kReplayEventSize);
        benchmark::DoNotOptimize(frames.data());
    }
}

struct World {
    kx::Scene scene;
    kx::Camera camera;
    std::vector<kx::Transform> bodies;
    World() {
        for (int i = 0; i < kBodies; ++i) {
            kx::Transform t;
            t.position = glm::vec3(static_cast<float>(i), 1.0f, -static_cast<float>(i) * 0.5f);
            const entt::entity e = scene.CreateEntity("Body", t);
            kx::PhysicsBody body;
            body.motion = kx::BodyMotion::Dynamic;
            scene.registry.emplace<kx::PhysicsBody>(e, body);
        }
        // The view's order, as the hash visits them.
        scene.registry.view<kx::PhysicsBody, kx::Transform>().each(
            [this](const kx::PhysicsBody&, const kx::Transform& t) { bodies.push_back(t); });
    }
};

void HashWorld(benchmark::State& state) {
    World w;
    for (auto _ : state)
        benchmark::DoNotOptimize(kx::HashWorldState(1.5f, glm::vec3(1, 2, 3), w.camera, w.scene));
}

void HashFloor(benchmark::State& state) {
    World w;
    for (auto _ : state) {
        const float head[9] = {1.5f, 1, 2, 3, w.camera.position.x, w.camera.position.y, w.camera.position.z,
                               w.camera.yaw, w.camera.pitch};
        uint64_t hash = kx::HashBytes(kx::kWorldHashStart, head, sizeof head);
        for (const kx::Transform& t : w.bodies) hash = kx::HashBytes(hash, &t, 28);
        benchmark::DoNotOptimize(hash);
    }
}

} // namespace

BENCHMARK(WriteRecording)->Name("write/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteBytesFloor)->Name("write/floor")->Unit(benchmark::kMillisecond);
BENCHMARK(WriteBytesSyncedFloor)->Name("write/synced_floor")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadRecording)->Name("read/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadBytesFloor)->Name("read/floor")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadIntoFramesFloor)->Name("read/frames_floor")->Unit(benchmark::kMillisecond);
BENCHMARK(HashWorld)->Name("hash/engine")->Unit(benchmark::kMicrosecond);
BENCHMARK(HashFloor)->Name("hash/floor")->Unit(benchmark::kMicrosecond);
