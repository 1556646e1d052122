// The shared world's per-update upkeep on the host and the messages a client takes in.
//
// Registry: a host on a level of 10,000 replicated objects in 25 streamed cells, with one joined
// client, runs 600 updates of its registry upkeep (UpdateRegistry, AnnounceNewAndGone and
// RecordHistory, each update 1/60 s on the history clock) while 200 of the objects move. The peer
// is a hand-written loop over the same registry views doing the same lookups: the cell roots, the
// replicated objects' ids against the id table, every registered object's liveness and world
// placement, and its sample into a history of the same kind. Both sides' histories must end
// with the same newest sample for every id.
//
// Messages: a client on the host's level takes 50,000 received texts, "msg" and "obj" (a break
// on a level object) in turn, through Dispatch and HandleMessage. The peer is a bare
// nlohmann::json::parse of the same texts followed by a lookup of "t". Both sides must count
// 25,000 of each.
//
//   bench/ratios.py build-bench/bench/bench_NetSharedBench quillmoor byhand --benchmark_filter=Registry --repetitions 3
//   bench/ratios.py build-bench/bench/bench_NetSharedBench quillmoor bare --benchmark_filter=Messages --repetitions 3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/NetworkImpl.h"
#include "render_data/RenderFlags.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace {

constexpr int kObjects = 10000;
constexpr int kMoving = 200;
constexpr int kCells = 25;
constexpr int kUpdates = 600;
constexpr int kTexts = 50000;
constexpr int kLevelObjects = 100;   // the objects the "obj" texts name

// The remote players' bodies stay on the CPU.
const bool kCpuMeshes = [] {
    kx::GlRendererActive = false;
    return true;
}();

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void StepAll(const std::vector<kx::Network*>& nets) {
    for (kx::Network* n : nets) n->Update(0.0f, {});
}

bool Join(kx::Network& host, kx::Network& client) {
    if (!host.Host(0, 4)) return false;
    client.Join("127.0.0.1", host.impl().host->address.port);
    const double until = Now() + 10.0;
    while (Now() < until && !client.IsConnected()) StepAll({&host, &client});
    // A few more rounds: the welcome's level reaches the client before the bench starts.
    for (int i = 0; i < 20 && client.IsConnected(); ++i) StepAll({&host, &client});
    return client.IsConnected();
}

// A level of `count` replicated objects named alike but for their number, spread over `cells`
// streamed cells (none when 0), every one with its world matrix.
void BuildLevel(kx::Scene& scene, int count, int cells) {
    std::vector<entt::entity> roots;
    for (int c = 0; c < cells; ++c) {
        const entt::entity root = scene.CreateEntity("cell_" + std::to_string(c));
        scene.registry.emplace<kx::StreamCellRoot>(root);
        roots.push_back(root);
    }
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "Crate%05d", i);
        const glm::vec3 at(static_cast<float>(i % 100), 0.5f, static_cast<float>(i / 100));
        const entt::entity e = scene.CreateEntity(name, kx::Transform{at});
        kx::Replicated r;
        r.source = name;
        r.node_order = i;
        scene.registry.emplace<kx::Replicated>(e, r);
        if (!roots.empty()) scene.registry.emplace<kx::CellMember>(e, kx::CellMember{roots[i % roots.size()]});
    }
    scene.UpdateWorldTransforms();
}

// ---- the registry upkeep

// The level with its host, one joined client, and the objects that move.
struct HostedLevel {
    kx::Scene scene;
    kx::Network host;
    kx::Network client;
    std::vector<entt::entity> moving;
    bool ready = false;

    HostedLevel() {
        BuildLevel(scene, kObjects, kCells);
        host.SetLevel(&scene, "yard.glb");
        ready = Join(host, client) && host.impl().objects.size() == static_cast<size_t>(kObjects);
        std::vector<std::pair<uint32_t, entt::entity>> byId(host.impl().objects.begin(), host.impl().objects.end());
        std::sort(byId.begin(), byId.end());
        for (int i = 0; i < kMoving; ++i) moving.push_back(byId[static_cast<size_t>(i) * (kObjects / kMoving)].second);
    }
    // The update's motion: every moving object a step along its own circle.
    void Move(int update) {
        for (size_t i = 0; i < moving.size(); ++i) {
            const float a = 0.05f * static_cast<float>(update) + static_cast<float>(i);
            const glm::quat q = glm::angleAxis(a, glm::vec3(0.0f, 1.0f, 0.0f));
            glm::mat4 m = glm::mat4_cast(q);
            m[3] = glm::vec4(std::cos(a) * 3.0f + static_cast<float>(i), 0.5f, std::sin(a) * 3.0f, 1.0f);
            scene.SetWorldMatrix(moving[i], m);
        }
    }
};

// The history clock of an update: the game's 1/60 s a frame on top of the time that passed, so
// no two updates come closer than the recording's 60 a second.
struct HistoryClock {
    double start = kx::net::SteadySeconds();
    double HostStartFor(int update) const { return start - update / 60.0; }
    double At(int update) const { return kx::net::SteadySeconds() - HostStartFor(update); }
};

// The newest position of each id's history; false when an id has none.
template <typename Histories>
bool NewestPositions(const Histories& histories, std::vector<std::pair<uint32_t, glm::vec3>>& out) {
    out.clear();
    for (const auto& [id, h] : histories) {
        if (h.Samples().empty()) return false;
        out.emplace_back(id, h.Samples().back().position);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

void BM_Registry_quillmoor(benchmark::State& state, std::vector<std::pair<uint32_t, glm::vec3>>* newest) {
    for (auto _ : state) {
        state.PauseTiming();
        auto level = std::make_unique<HostedLevel>();
        if (!level->ready) {
            state.SkipWithError("the client didn't join");
            return;
        }
        kx::Network::Impl& h = level->host.impl();
        const HistoryClock clock;
        state.ResumeTiming();
        for (int update = 0; update < kUpdates; ++update) {
            state.PauseTiming();
            level->Move(update);
            state.ResumeTiming();
            std::lock_guard<std::recursive_mutex> lock(h.mutex);
            h.host_start = clock.HostStartFor(update);
            h.UpdateRegistry();
            h.AnnounceNewAndGone();
            h.RecordHistory();
        }
        state.PauseTiming();
        bool whole = false;
        {
            std::lock_guard<std::recursive_mutex> lock(h.mutex);
            whole = h.objects.size() == static_cast<size_t>(kObjects) && NewestPositions(h.object_histories, *newest) &&
                    newest->size() == static_cast<size_t>(kObjects);
        }
        if (!whole) state.SkipWithError("the host's registry or histories lost objects");
        level.reset();
        state.ResumeTiming();
    }
}

// What the hand-written loop keeps: the level's id and cell tables (as the level start made them)
// and a history per id.
struct ByHand {
    std::unordered_map<uint32_t, entt::entity> objects;
    std::unordered_map<uint32_t, entt::entity> cells;
    std::unordered_map<uint32_t, kx::net::PositionHistory> histories;
    uint32_t highest = 0;
    size_t gone = 0, appeared = 0, fresh = 0;

    void Update(const kx::Registry& reg, double t) {
        for (const auto& [id, cell] : cells)
            if (!reg.valid(cell)) ++gone;
        for (const entt::entity e : reg.view<kx::Replicated>()) {
            const kx::Replicated& r = reg.get<kx::Replicated>(e);
            if (r.part || reg.all_of<kx::Template>(e)) continue;
            if (r.id == 0) {
                ++fresh;
                continue;
            }
            if (r.id > highest) continue;
            const auto known = objects.find(r.id);
            if (known == objects.end() || (known->second != e && !reg.valid(known->second))) ++appeared;
        }
        for (const auto& [id, e] : objects) {
            if (!reg.valid(e) || !reg.all_of<kx::Replicated>(e)) {
                ++gone;
                continue;
            }
            const kx::WorldTransform* w = reg.try_get<kx::WorldTransform>(e);
            if (!w) continue;
            kx::Network::HistorySample s;
            const glm::quat q = kx::Transform::FromMatrix(w->world).rotation;
            s.position = glm::vec3(w->world[3]);
            s.rotation = {q.x, q.y, q.z, q.w};
            s.time = t;
            histories[id].Push(s);
        }
    }
};

void BM_Registry_byhand(benchmark::State& state, std::vector<std::pair<uint32_t, glm::vec3>>* newest) {
    for (auto _ : state) {
        state.PauseTiming();
        auto level = std::make_unique<HostedLevel>();
        if (!level->ready) {
            state.SkipWithError("the client didn't join");
            return;
        }
        auto hand = std::make_unique<ByHand>();
        {
            kx::Network::Impl& h = level->host.impl();
            std::lock_guard<std::recursive_mutex> lock(h.mutex);
            hand->objects = h.objects;
            hand->cells = h.cell_roots;
            hand->highest = h.highest_level_id;
        }
        const HistoryClock clock;
        state.ResumeTiming();
        for (int update = 0; update < kUpdates; ++update) {
            state.PauseTiming();
            level->Move(update);
            state.ResumeTiming();
            hand->Update(level->scene.registry, clock.At(update));
        }
        state.PauseTiming();
        if (hand->gone || hand->appeared || hand->fresh || !NewestPositions(hand->histories, *newest) ||
            newest->size() != static_cast<size_t>(kObjects))
            state.SkipWithError("the hand-written loop lost objects");
        hand.reset();
        level.reset();
        state.ResumeTiming();
    }
}

// Both sides' newest samples, compared once both ran: a mismatch is an error of the second.
std::vector<std::pair<uint32_t, glm::vec3>> gOursNewest, gHandNewest;

void BM_Registry_quillmoor_checked(benchmark::State& state) {
    BM_Registry_quillmoor(state, &gOursNewest);
    if (!gHandNewest.empty() && gHandNewest != gOursNewest) state.SkipWithError("the two sides' histories differ");
}

void BM_Registry_byhand_checked(benchmark::State& state) {
    BM_Registry_byhand(state, &gHandNewest);
    if (!gOursNewest.empty() && gHandNewest != gOursNewest) state.SkipWithError("the two sides' histories differ");
}

// ---- the received messages

// The texts as they arrive, each behind its kind byte: "msg" and "obj" in turn.
std::vector<std::string> ReceivedTexts(uint32_t level_seq, const std::vector<uint32_t>& ids) {
    std::vector<std::string> texts;
    texts.reserve(kTexts);
    for (int i = 0; i < kTexts; ++i) {
        nlohmann::json m;
        if (i % 2 == 0) {
            m = {{"t", "msg"},
                 {"name", "score"},
                 {"value", {{"n", i}, {"team", "red"}, {"at", {1.5, 2.0, -3.25}}}},
                 {"from", 2 + i % 3}};
        } else {
            const float x = static_cast<float>(i % 17) * 0.25f;
            m = {{"t", "obj"},
                 {"id", ids[static_cast<size_t>(i) % ids.size()]},
                 {"ev", {{"break", {x, 1.0f, -x}}, {"force", 150}}},
                 {"level", level_seq}};
        }
        texts.push_back(std::string(1, static_cast<char>(kx::net::kJson)) + m.dump());
    }
    return texts;
}

// A client on the host's level, joined, with the texts it is about to take in.
struct JoinedClient {
    kx::Scene hostScene, clientScene;
    kx::Network host, client;
    std::vector<std::string> texts;
    bool ready = false;

    JoinedClient() {
        BuildLevel(hostScene, kLevelObjects, 0);
        BuildLevel(clientScene, kLevelObjects, 0);
        host.SetLevel(&hostScene, "yard.glb");
        client.SetLevel(&clientScene, "yard.glb");
        ready = Join(host, client);
        kx::Network::Impl& c = client.impl();
        std::lock_guard<std::recursive_mutex> lock(c.mutex);
        ready = ready && c.host_level_seq != 0 && c.objects.size() == static_cast<size_t>(kLevelObjects);
        std::vector<uint32_t> ids;
        for (const auto& [id, e] : c.objects) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        texts = ReceivedTexts(c.host_level_seq, ids);
        client.TakeEvents();
        client.TakeBreaks();
    }
};

void BM_Messages_quillmoor(benchmark::State& state) {
    JoinedClient joined;
    if (!joined.ready) {
        state.SkipWithError("the client didn't join the host's level");
        return;
    }
    kx::Network::Impl& c = joined.client.impl();
    for (auto _ : state) {
        {
            std::lock_guard<std::recursive_mutex> lock(c.mutex);
            for (const std::string& text : joined.texts)
                c.Dispatch(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        }
        state.PauseTiming();
        size_t messages = 0;
        for (const kx::Network::Event& e : joined.client.TakeEvents())
            messages += e.kind == kx::Network::Event::kMessage && e.name == "score" && e.player >= 2;
        const size_t breaks = joined.client.TakeBreaks().size();
        if (messages != kTexts / 2 || breaks != kTexts / 2) {
            state.SkipWithError("the client didn't take every message and break");
            return;
        }
        state.ResumeTiming();
    }
}

void BM_Messages_bare(benchmark::State& state) {
    JoinedClient joined;
    if (!joined.ready) {
        state.SkipWithError("the client didn't join the host's level");
        return;
    }
    for (auto _ : state) {
        size_t messages = 0, objects = 0;
        for (const std::string& text : joined.texts) {
            const nlohmann::json m = nlohmann::json::parse(text.data() + 1, text.data() + text.size(), nullptr, false);
            const auto t = m.find("t");
            if (t == m.end() || !t->is_string()) continue;
            const std::string& type = t->get_ref<const std::string&>();
            messages += type == "msg";
            objects += type == "obj";
        }
        benchmark::DoNotOptimize(messages);
        if (messages != kTexts / 2 || objects != kTexts / 2) {
            state.SkipWithError("the parser didn't find every message and object event");
            return;
        }
    }
}

} // namespace

BENCHMARK(BM_Registry_quillmoor_checked)->Name("Registry/quillmoor")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Registry_byhand_checked)->Name("Registry/byhand")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages_quillmoor)->Name("Messages/quillmoor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Messages_bare)->Name("Messages/bare")->Unit(benchmark::kMillisecond);
