// A server's save of a world with 2,000 moved replicated bodies and 100 restored players.
//
// SaveAll/quillmoor is Persistence::SaveAll: every player's file, then the world file, each
// written beside the old one and renamed over it. SaveAll/json is the floor of that work: the same
// objects built with nlohmann::json and written with dump(1) through a plain std::ofstream each.
// Both write into a fresh folder under /dev/shm when there is one (else the temporary folder), so
// the disk's mood reaches neither.
//
//   bench/ratios.py build/bench/bench_PersistenceBench quillmoor json
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "SameWork.h"
#include "scene/DataLayers.h"
#include "scene/Persistence.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kBodies = 2000;
constexpr int kPlayers = 100;

class DynamicBodies final : public kx::BodyAccess {
public:
    bool HasBody(entt::entity) const override { return true; }
    bool GetBodyBounds(entt::entity, glm::vec3&, glm::vec3&) const override { return false; }
    void SetBodyEnabled(entt::entity, bool) override {}
    bool IsDynamic(entt::entity) const override { return true; }
    void Teleport(entt::entity, const glm::vec3&, const glm::quat&) override {}
};

class QuietScripts final : public kx::PersistenceScripts {
public:
    void DestroyEntity(entt::entity) override {}
    void DispatchNetMessage(const char*, const json&) override {}
};

class HostNetwork final : public kx::PersistenceNetwork {
public:
    bool IsHost() const override { return true; }
    int32_t LocalId() const override { return 1; }
    std::vector<kx::PersistPlayer> Players() const override { return {}; }
    std::string UidOf(int32_t) const override { return {}; }
    void Place(int32_t, const glm::vec3&, std::optional<float>) override {}
    entt::entity EntityOf(uint32_t) const override { return entt::null; }
    std::vector<uint32_t> GoneIds() const override { return {3, 17, 40}; }
};

fs::path Folder(const std::string& name) {
    const fs::path shm("/dev/shm");
    std::error_code ec;
    const fs::path base = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
    const fs::path folder = base / ("kx_persist_bench_" + std::to_string(getpid())) / name;
    fs::remove_all(folder, ec);
    fs::create_directories(folder / "players", ec);
    return folder;
}

struct KeptWorld {
    kx::Scene scene;
    kx::Persistence store;
    fs::path folder;

    explicit KeptWorld(const std::string& name) : folder(Folder(name)) {
        for (int i = 0; i < kBodies; ++i) {
            kx::Transform t;
            t.position = glm::vec3(0.37f * i, 0.5f + 0.01f * i, -1.3f * i);
            t.rotation = glm::normalize(glm::quat(1.0f, 0.01f * i, 0.2f, -0.003f * i));
            const entt::entity e = scene.CreateEntity("Body " + std::to_string(i), t);
            scene.registry.emplace<kx::Replicated>(e).id = static_cast<uint32_t>(i + 1);
        }
        store.SetFolder(folder.string());
        store.level = "town";
        store.layers = json{{"Bridge", "unloaded"}, {"Market", "active"}};
        store.world = json{{"day", 12}, {"weather", "rain"}, {"towns", {"Ash", "Birch", "Cedar"}}};
        for (int id = 2; id < 2 + kPlayers; ++id) {
            kx::PlayerRecord& p = store.players[id];
            p.uid = "player-" + std::to_string(id);
            p.name = "Player " + std::to_string(id);
            p.feet = glm::vec3(1.5f * id, 0.0f, -2.25f * id);
            p.yaw = 3.5f * id;
            p.data = json{{"gold", id * 7}, {"items", {"rope", "lamp", "map"}}, {"quest", {{"stage", id % 5}}}};
            p.restored = true;
        }
    }
    ~KeptWorld() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

// What a save left in its folder: every file's name and what it holds (its time of saving left
// out), for the check both sides make after the timing.
std::string SavedFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        json value = json::parse(in, nullptr, false);
        if (value.is_object()) value.erase("saved");
        files[fs::relative(entry.path(), folder).generic_string()] = value.dump();
    }
    bench::Digest digest;
    for (const auto& [name, text] : files) {
        digest.Add(name);
        digest.Add(text);
    }
    return std::to_string(files.size()) + " files, " + digest.Hex();
}

void BM_SaveAll(benchmark::State& state) {
    KeptWorld world("quillmoor");
    DynamicBodies bodies;
    QuietScripts scripts;
    HostNetwork network;
    for (auto _ : state) world.store.SaveAll(world.scene, bodies, scripts, network);
    state.counters["files"] = double(world.store.saves) / double(state.iterations());
    bench::SameWork(state, "SaveAll", SavedFiles(world.folder));
}
BENCHMARK(BM_SaveAll)->Name("SaveAll/quillmoor")->Unit(benchmark::kMillisecond);

void WritePlain(const fs::path& path, const json& value) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string text = value.dump(1);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The floor: the same player and world objects, dumped and written once each.
void BM_JsonFloor(benchmark::State& state) {
    KeptWorld world("json");
    for (auto _ : state) {
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        for (const auto& [id, p] : world.store.players) {
            const json player = {{"uid", p.uid},   {"name", p.name},         {"feet", {p.feet.x, p.feet.y, p.feet.z}},
                                 {"yaw", p.yaw},   {"level", world.store.level}, {"data", p.data}, {"saved", now}};
            WritePlain(world.folder / "players" / (p.uid + ".json"), player);
        }
        json bodies = json::object();
        for (entt::entity e : world.scene.registry.view<kx::Replicated>()) {
            const glm::mat4 m = world.scene.WorldMatrix(e);
            const glm::quat q = kx::MatrixRotation(m);
            bodies[std::to_string(world.scene.registry.get<kx::Replicated>(e).id)] =
                json{{"p", {m[3].x, m[3].y, m[3].z}}, {"q", {q.x, q.y, q.z, q.w}}};
        }
        const json file = {{"level", world.store.level}, {"gone", {3, 17, 40}},       {"bodies", bodies},
                           {"data", world.store.world},  {"layers", world.store.layers}, {"saved", now}};
        WritePlain(world.folder / "world_town.json", file);
    }
    bench::SameWork(state, "SaveAll", SavedFiles(world.folder));
}
BENCHMARK(BM_JsonFloor)->Name("SaveAll/json")->Unit(benchmark::kMillisecond);

} // namespace
