// The live link's objects edit against a level load of the same file.
// `Objects/engine` sends a .glb re-exporting all 200 objects of a loaded level (each with a mesh
// of its own, ten materials between them) over loopback, with the edit naming them, and times
// from the edit's arrival in the server's queue to its acknowledgement, running the frame's Poll
// and Update: the file written, prepared on its task, spawned, every object's components moved
// onto the level's, and the rest removed.
// `Objects/peer` is the floor: loading the same .glb as a level with the engine's loader and
// building its physics world, as a level start does. Every object has a body on both sides: the
// edit makes the replaced objects' bodies again, the load makes the level's; each side checks it
// ends with all 200 bodies in its world.
// Between edits the replaced meshes, which an edit keeps until the next level start, are let go
// untimed; kept, every edit takes fresh pages from the system and runs about twice as long.
//
// Beside the pair, each step of the edit (`Steps/<n>_<step>/engine`, the step's own time within
// whole edits as above) against its floor (`Steps/<n>_<step>/peer`), the same work done alone:
//   start    the edit taken to its preparation task running; floor: a task started and running
//   write    the blob written to its new file; floor: a plain write of the same bytes to a new file
//   prepare  the file prepared and removed; floor: the load's parse of the same file, and its removal
//   notice   the task done to the frame applying the edit; floor: a task's end seen by a polling loop
//   spawn    the file's objects spawned; floor: the same spawn into a scene the last level has left,
//            as the load builds its level
//   move     the components moved onto the level's objects and the rest removed; floor: each
//            object's mesh renderer copied onto its level object, the fresh objects destroyed
//   finish   world transforms, bodies, agents, vehicles, scripts; floor: the world transforms
//            brought up to date once and the level's bodies built as a level start builds them
//   answer   the prepared file let go and the acknowledgement sent; floor: the same
// Each floor checks it did its step's work; a disagreement is an error, not a time.
//
// Ratios, engine over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_LiveObjectsBench engine peer --repetitions 3
#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <future>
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
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kObjects = 200;
constexpr int kTriangles = 2000;

double Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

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

std::string ObjectName(int i) { return "Obj_" + std::to_string(i); }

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

// The steps of an edit, in their order.
enum Step { kStart, kWrite, kPrepare, kNotice, kSpawn, kMove, kFinish, kAnswer, kSteps };
const char* const kStepNames[kSteps] = {"1_start", "2_write", "3_prepare", "4_notice",
                                        "5_spawn", "6_move",  "7_finish",  "8_answer"};

double StepMs(const kx::LiveEdits::ObjectsEditSteps& s, int step) {
    const double all[kSteps] = {s.start, s.write, s.prepare, s.notice, s.spawn, s.move, s.finish, s.answer};
    return all[step];
}

// A loaded level, the live link with a tool connected over loopback, and the objects edit
// re-exporting all of the level's objects, sent and answered as the frame loop runs.
class EditRun {
public:
    EditRun() : bytes_(LevelFile()), folder_(Folder()) {}
    ~EditRun() {
        if (tool_ != kx::platform::kInvalidSocket) kx::platform::CloseSocket(tool_);
        fs::remove_all(folder_);
    }

    std::string Open() {
        kx::GlRendererActive = false;
        if (!kx::LoadLevel(scene_, WriteLevel(folder_, bytes_).string())) return "the level didn't load";
        physics_.BuildLevel(scene_);
        if (physics_.BodyCount() != kObjects) return "the level's bodies weren't made";
        const int port = FreePort();
        ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
        if (!server_.Listen()) return "the live link didn't listen";
        tool_ = kx::platform::ConnectToLoopback(port);
        json names = json::array();
        for (int i = 0; i < kObjects; ++i) names.push_back(ObjectName(i));
        header_ = json{{"op", "blob"}, {"id", "glb"}, {"total", bytes_.size()}, {"offset", 0}, {"bytes", bytes_.size()}}
                      .dump() + "\n";
        edit_ = json{{"op", "objects"}, {"objects", names}, {"blob", "glb"}, {"dir", folder_.string()}}.dump() + "\n";
        return {};
    }

    // The file crosses the link untimed (the server's own benchmark times that); the meshes the
    // last edit replaced, which an edit keeps until the next level start, are let go first, as
    // the floor's load lets the last level go: both then take their memory from what was freed,
    // not from fresh pages.
    void Send() {
        edits_.retired.clear();
        std::thread sender([&] {
            SendAll(tool_, header_.data(), header_.size());
            SendAll(tool_, bytes_.data(), bytes_.size());
            SendAll(tool_, edit_.data(), edit_.size());
        });
        while (server_.edits.empty()) server_.Poll(scene_, physics_);
        sender.join();
    }

    // Runs the frame's Poll and Update from the edit's arrival to its acknowledgement; its
    // milliseconds, or an error text in `error`.
    double Answer(std::string& error) {
        const int32_t collidersBefore = edits_.colliders;
        const Clock::time_point arrived = Clock::now();
        received_.clear();
        bool answered = false;
        while (!answered) {
            server_.Poll(scene_, physics_);
            edits_.Update(server_, context_, 1.0f / 60.0f);
            // The tool's end is read without waiting, as a frame never waits for the link: a
            // receive timeout would round up to the system's tick, frames apart.
            char buffer[4096];
            std::size_t n = 0;
            if (kx::platform::ReceiveWithoutWaiting(tool_, buffer, sizeof buffer, &n) == kx::platform::ReceiveStatus::Data)
                received_.append(buffer, n);
            answered = received_.find("\"what\":\"objects\"") != std::string::npos;
        }
        const double ms = Ms(arrived, Clock::now());
        if (received_.find("\"ok\":true") == std::string::npos || received_.find("\"changed\":200") == std::string::npos)
            error = "the edit failed: " + received_;
        else if (edits_.colliders - collidersBefore != kObjects || physics_.BodyCount() != kObjects)
            error = "the edit made " + std::to_string(edits_.colliders - collidersBefore) + " bodies again and left " +
                    std::to_string(physics_.BodyCount());
        return ms;
    }

    const kx::LiveEdits::ObjectsEditSteps& Steps() const { return edits_.objects_steps; }

private:
    std::vector<uint8_t> bytes_;
    fs::path folder_;
    kx::Scene scene_;
    kx::LiveLinkServer server_;
    kx::PhysicsWorld physics_;
    kx::Navigation navigation_;
    kx::LiveEdits edits_;
    kx::LiveEditContext context_{scene_, physics_, navigation_, nullptr, nullptr, {}, {}, {}, {}};
    kx::platform::SocketHandle tool_ = kx::platform::kInvalidSocket;
    std::string header_, edit_, received_;
};

// Each step's milliseconds summed over the iterations, reported as their means, with what the
// named steps leave of the whole (the frame loop around them).
struct StepSums {
    double steps[kSteps] = {};
    double total = 0;

    void Add(const kx::LiveEdits::ObjectsEditSteps& s, double all) {
        for (int i = 0; i < kSteps; ++i) steps[i] += StepMs(s, i);
        total += all;
    }
    void Report(benchmark::State& state) const {
        double named = 0;
        for (int i = 0; i < kSteps; ++i) {
            state.counters[std::string(kStepNames[i]) + "_ms"] = benchmark::Counter(steps[i], benchmark::Counter::kAvgIterations);
            named += steps[i];
        }
        state.counters["9_loop_ms"] = benchmark::Counter(total - named, benchmark::Counter::kAvgIterations);
    }
};

void Objects_engine(benchmark::State& state) {
    EditRun run;
    if (const std::string error = run.Open(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    StepSums sums;
    for (auto _ : state) {
        run.Send();
        std::string error;
        const double ms = run.Answer(error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        sums.Add(run.Steps(), ms);
    }
    sums.Report(state);
}
BENCHMARK(Objects_engine)->Name("Objects/engine")->Unit(benchmark::kMillisecond)->UseManualTime();

void Objects_peer(benchmark::State& state) {
    kx::GlRendererActive = false;
    const std::vector<uint8_t> bytes = LevelFile();
    const fs::path folder = Folder();
    const std::string path = WriteLevel(folder, bytes).string();
    kx::Scene scene;
    kx::PhysicsWorld physics;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        const bool loaded = kx::LoadLevel(scene, path);
        if (loaded) physics.BuildLevel(scene);
        state.SetIterationTime(Ms(t0, Clock::now()) / 1000.0);
        if (!loaded || scene.registry.storage<kx::MeshRenderer>().size() != kObjects || physics.BodyCount() != kObjects) {
            state.SkipWithError("the level didn't load");
            break;
        }
    }
    fs::remove_all(folder);
}
BENCHMARK(Objects_peer)->Name("Objects/peer")->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- the steps: each step's own time within whole edits

void Steps_engine(benchmark::State& state, int step) {
    EditRun run;
    if (const std::string error = run.Open(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        run.Send();
        std::string error;
        run.Answer(error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(StepMs(run.Steps(), step) / 1000.0);
    }
}

// ---- the floors: each step's work done alone

// What the floors share: the file's bytes in memory and on disk, its folder.
struct FloorFiles {
    std::vector<uint8_t> bytes = LevelFile();
    fs::path folder = Folder();
    std::string level = WriteLevel(folder, bytes).string();
    std::string temp = (folder / ".floor.glb").string();
    ~FloorFiles() { fs::remove_all(folder); }
};

// A task started on its own thread, to its first statement.
double StartFloor(FloorFiles&, std::string& error) {
    const Clock::time_point t0 = Clock::now();
    std::future<Clock::time_point> task = std::async(std::launch::async, [] { return Clock::now(); });
    const Clock::time_point started = task.get();
    if (started < t0) error = "the task didn't run";
    return Ms(t0, started);
}

// The bytes written to a new file with the plain system calls.
double WriteFloor(FloorFiles& files, std::string& error) {
    const Clock::time_point t0 = Clock::now();
    const int fd = ::open(files.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::size_t at = 0;
    while (fd >= 0 && at < files.bytes.size()) {
        const ssize_t n = ::write(fd, files.bytes.data() + at, files.bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    const bool closed = fd >= 0 && ::close(fd) == 0;
    const double ms = Ms(t0, Clock::now());
    std::error_code ec;
    if (!closed || at != files.bytes.size() || fs::file_size(files.temp, ec) != files.bytes.size())
        error = "the file wasn't written";
    fs::remove(files.temp, ec);
    return ms;
}

// The load's parse of the same file (written untimed), and the file removed.
double PrepareFloor(FloorFiles& files, std::string& error) {
    fs::copy_file(files.level, files.temp, fs::copy_options::overwrite_existing);
    const Clock::time_point t0 = Clock::now();
    kx::GltfParseResult parsed = kx::ParseGltf(files.temp);
    std::error_code ec;
    fs::remove(files.temp, ec);
    const double ms = Ms(t0, Clock::now());
    if (!parsed.model || parsed.model->nodes.size() != kObjects) error = "the file didn't parse";
    return ms;
}

// A task's end seen by a loop polling its future, as the frame polls the preparation's.
double NoticeFloor(FloorFiles&, std::string& error) {
    std::future<Clock::time_point> task = std::async(std::launch::async, [] { return Clock::now(); });
    while (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    }
    const Clock::time_point seen = Clock::now();
    const Clock::time_point ended = task.get();
    if (seen < ended) error = "the task wasn't done";
    return Ms(ended, seen);
}

// The state the floors of the apply's steps share: the prepared file and a scene.
struct ApplyFloor {
    FloorFiles files;
    std::shared_ptr<kx::PreparedGltf> prepared = kx::PrepareGltf(files.level);
    kx::Scene scene;
    kx::PhysicsWorld physics;
    std::vector<entt::entity> level;

    bool LoadLevel() {
        kx::GlRendererActive = false;
        if (!prepared || !kx::LoadLevel(scene, files.level)) return false;
        physics.BuildLevel(scene);
        level = RootsOf(scene);
        return level.size() == kObjects;
    }
    static std::vector<entt::entity> RootsOf(const kx::Scene& scene) {
        std::vector<entt::entity> roots(kObjects, entt::null);
        const kx::Storage<kx::NameComponent>* names = scene.registry.find_storage<kx::NameComponent>();
        for (entt::entity e : *names)
            for (int i = 0; i < kObjects; ++i)
                if (names->get(e).name == ObjectName(i)) roots[static_cast<std::size_t>(i)] = e;
        return roots;
    }
};

// The same spawn into a scene the last level has left (cleared untimed), as the load builds.
double SpawnFloor(ApplyFloor& floor, std::string& error) {
    floor.scene.Clear();
    const Clock::time_point t0 = Clock::now();
    const std::vector<entt::entity> roots = kx::SpawnPreparedGltf(floor.scene, floor.prepared, entt::null);
    const double ms = Ms(t0, Clock::now());
    if (roots.size() != kObjects) error = "the spawn made " + std::to_string(roots.size()) + " objects";
    return ms;
}

// Each fresh object's mesh renderer copied onto its level object, the fresh ones destroyed.
double MoveFloor(ApplyFloor& floor, std::string& error) {
    const std::vector<entt::entity> fresh = kx::SpawnPreparedGltf(floor.scene, floor.prepared, entt::null);
    if (fresh.size() != kObjects) {
        error = "the spawn made " + std::to_string(fresh.size()) + " objects";
        return 0;
    }
    kx::Registry& registry = floor.scene.registry;
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        kx::MeshRenderer copy = registry.get<kx::MeshRenderer>(fresh[i]);
        registry.emplace_or_replace<kx::MeshRenderer>(floor.level[i], std::move(copy));
    }
    for (entt::entity e : fresh) registry.destroy(e);
    floor.scene.ForgetRemovedEntities();
    const double ms = Ms(t0, Clock::now());
    if (registry.storage<kx::MeshRenderer>().size() != kObjects) error = "the objects weren't moved";
    return ms;
}

// The world transforms brought up to date once, and the level's bodies built again as a level
// start builds them (the scene holds the level's objects alone: the fresh ones are gone).
double FinishFloor(ApplyFloor& floor, std::string& error) {
    MoveFloor(floor, error);
    const Clock::time_point t0 = Clock::now();
    floor.scene.UpdateWorldTransforms();
    floor.physics.BuildLevel(floor.scene);
    const double ms = Ms(t0, Clock::now());
    int bodies = 0;
    for (entt::entity e : floor.level) bodies += floor.physics.HasBody(e) ? 1 : 0;
    if (bodies != kObjects) error = "the floor made " + std::to_string(bodies) + " bodies";
    return ms;
}

// A prepared file of the same kind let go and the same acknowledgement sent over loopback.
struct AnswerFloor {
    FloorFiles files;
    kx::LiveLinkServer server;
    kx::Scene scene;
    kx::PhysicsWorld physics;
    kx::platform::SocketHandle tool = kx::platform::kInvalidSocket;
    int32_t client = 0;

    bool Connect() {
        const int port = FreePort();
        ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
        if (!server.Listen()) return false;
        tool = kx::platform::ConnectToLoopback(port);
        for (int i = 0; i < 1000 && server.ClientCount() == 0; ++i) server.Poll(scene, physics);
        if (server.ClientCount() == 0) return false;
        client = server.clients.front().id;
        return true;
    }
    ~AnswerFloor() {
        if (tool != kx::platform::kInvalidSocket) kx::platform::CloseSocket(tool);
    }
};

double AnswerFloorMs(AnswerFloor& floor, std::string& error) {
    std::shared_ptr<kx::PreparedGltf> prepared = kx::PrepareGltf(floor.files.level);
    if (!prepared) {
        error = "the file wasn't prepared";
        return 0;
    }
    json reply = {{"op", "ack"}, {"what", "objects"}, {"changed", kObjects}, {"created", 0}};
    const Clock::time_point t0 = Clock::now();
    prepared.reset();
    reply["ok"] = true;
    reply["ms"] = 1.0;
    reply["latency_ms"] = 1.0;
    const bool sent = floor.server.SendTo(floor.client, reply.dump() + "\n");
    const double ms = Ms(t0, Clock::now());
    std::string received;
    for (int i = 0; i < 100000 && received.find("\"what\":\"objects\"") == std::string::npos; ++i) {
        floor.server.Poll(floor.scene, floor.physics);
        char buffer[4096];
        std::size_t n = 0;
        if (kx::platform::ReceiveWithoutWaiting(floor.tool, buffer, sizeof buffer, &n) == kx::platform::ReceiveStatus::Data)
            received.append(buffer, n);
    }
    if (!sent || received.find("\"what\":\"objects\"") == std::string::npos) error = "the answer didn't arrive";
    return ms;
}

template <typename Setup, typename Floor> void RunFloor(benchmark::State& state, Setup setup, Floor floor) {
    auto shared = setup();
    if (!shared) {
        state.SkipWithError("the floor's set-up failed");
        return;
    }
    for (auto _ : state) {
        std::string error;
        const double ms = floor(*shared, error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}

std::unique_ptr<FloorFiles> Files() { return std::make_unique<FloorFiles>(); }
std::unique_ptr<ApplyFloor> Level() {
    auto floor = std::make_unique<ApplyFloor>();
    return floor->LoadLevel() ? std::move(floor) : nullptr;
}
std::unique_ptr<AnswerFloor> Link() {
    auto floor = std::make_unique<AnswerFloor>();
    return floor->Connect() ? std::move(floor) : nullptr;
}

void Steps_peer(benchmark::State& state, int step) {
    switch (step) {
    case kStart: return RunFloor(state, Files, StartFloor);
    case kWrite: return RunFloor(state, Files, WriteFloor);
    case kPrepare: return RunFloor(state, Files, PrepareFloor);
    case kNotice: return RunFloor(state, Files, NoticeFloor);
    case kSpawn: return RunFloor(state, Level, SpawnFloor);
    case kMove: return RunFloor(state, Level, MoveFloor);
    case kFinish: return RunFloor(state, Level, FinishFloor);
    default: return RunFloor(state, Link, AnswerFloorMs);
    }
}

// A fixed count of edits a row: a row's manual time is its step's alone, and the shortest steps
// would otherwise take thousands of whole edits to fill the minimum time.
constexpr int kStepIterations = 40;

const bool kStepsRegistered = [] {
    for (int step = 0; step < kSteps; ++step) {
        const std::string name = std::string("Steps/") + kStepNames[step];
        benchmark::RegisterBenchmark((name + "/engine").c_str(), Steps_engine, step)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(kStepIterations);
        benchmark::RegisterBenchmark((name + "/peer").c_str(), Steps_peer, step)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(kStepIterations);
    }
    return true;
}();

} // namespace
