// One snapshot pass of the host for 16 clients (16 moving players, 500 replicated objects of
// which 100 move): quantising every state once, then per client the choice by relevance and
// priority, the sort and the coding against acknowledged baselines. Against it, the floor a pass
// can't go under: the same states quantised once and copied whole into 16 buffers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "SameWork.h"
#include "net/NetCoding.h"
#include "net/SnapshotWriter.h"

namespace {

using kx::Network;
using namespace kx::net;

constexpr int kClients = 16;
constexpr int kObjects = 500;
constexpr int kMoving = 100;

struct World {
    std::vector<glm::vec3> players;
    std::vector<glm::vec3> objects;
    std::vector<glm::vec3> velocities;
    std::map<uint32_t, Network::ObjectStateQ> first_seen;

    World() {
        for (int i = 0; i < kClients; ++i) players.emplace_back(float(i % 4) * 12.0f, 0.0f, float(i / 4) * 12.0f);
        for (int i = 0; i < kObjects; ++i) {
            objects.emplace_back(float(i % 25) * 6.0f, 0.5f, float(i / 25) * 6.0f);
            velocities.emplace_back(i < kMoving ? 1.5f : 0.0f, 0.0f, 0.0f);
        }
    }
    // The world after `tick` passes: the players walk round small circles, the first 100
    // objects slide to and fro (the same scene however long the benchmark runs).
    void Step(uint32_t tick) {
        const float t = float(tick) * 0.05f;
        for (size_t i = 0; i < players.size(); ++i)
            players[i] = glm::vec3(float(i % 4) * 12.0f + 2.0f * std::cos(t + float(i)), 0.0f,
                                   float(i / 4) * 12.0f + 2.0f * std::sin(t + float(i)));
        for (int i = 0; i < kMoving; ++i) {
            objects[i].x = float(i % 25) * 6.0f + 2.0f * std::sin(t + float(i));
            velocities[i].x = 2.0f * std::cos(t + float(i));
        }
    }
};

SnapshotPass Gather(World& world, uint32_t tick) {
    SnapshotPass pass;
    pass.tick = tick;
    pass.limit = SnapshotByteLimit(64000);
    const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
    for (int i = 0; i < kObjects; ++i) {
        const glm::vec3 spin(0.0f);
        const Network::ObjectStateQ q =
            QuantiseObject(world.objects[i], identity, &world.velocities[i], &spin, true, 0);
        world.first_seen.emplace(uint32_t(i + 1), q);
        pass.objects.push_back({uint32_t(i + 1), q, world.objects[i], 1});
    }
    for (int i = 0; i < kClients; ++i)
        pass.players.push_back({uint32_t(i + 2),
                                QuantisePlayer(world.players[i], 90.0f, 3.0f, true, 0.0f, 0.0f, false, 0, 0, false),
                                world.players[i]});
    pass.first_seen = &world.first_seen;
    MarkFirstSeen(pass);
    return pass;
}

// What both sides report after the timing, from a fresh world's first pass: the states quantised
// and the clients they went out to.
std::string PassWork(const SnapshotPass& pass, size_t clients) {
    return std::to_string(pass.objects.size()) + " objects and " + std::to_string(pass.players.size()) +
           " players for " + std::to_string(clients) + " clients";
}

void BM_SnapshotPass16Clients(benchmark::State& state) {
    World world;
    std::vector<SnapshotClient> clients(kClients);
    uint32_t tick = 0;
    size_t bytes = 0, entries = 0;
    for (auto _ : state) {
        ++tick;
        world.Step(tick);
        const SnapshotPass pass = Gather(world, tick);
        for (int c = 0; c < kClients; ++c) {
            ClientSnapshotWriter writer(clients[c], pass, {c + 2, true, world.players[c]});
            const std::vector<uint8_t> packet = writer.Write();
            bytes += packet.size();
            entries += size_t(writer.entries);
            benchmark::DoNotOptimize(packet.data());
        }
        // Every client heard every pass; its acknowledgement arrives apart from the pass.
        state.PauseTiming();
        for (SnapshotClient& client : clients) client.ApplyAck(tick, 0xFFFFFFFFu);
        state.ResumeTiming();
    }
    const double passes = double(state.iterations()) * kClients;
    state.counters["bytes_per_client_pass"] = benchmark::Counter(double(bytes) / passes);
    state.counters["records_per_client_pass"] = benchmark::Counter(double(entries) / passes);
    World fresh;
    fresh.Step(1);
    const SnapshotPass pass = Gather(fresh, 1);
    std::vector<SnapshotClient> fresh_clients(kClients);
    size_t written = 0;
    for (int c = 0; c < kClients; ++c)
        written += ClientSnapshotWriter(fresh_clients[c], pass, {c + 2, true, fresh.players[c]}).Write().empty() ? 0 : 1;
    bench::SameWork(state, "SnapshotPass", PassWork(pass, written));
}
BENCHMARK(BM_SnapshotPass16Clients)->Unit(benchmark::kMicrosecond);

void BM_QuantiseOnceCopy16(benchmark::State& state) {
    World world;
    uint32_t tick = 0;
    std::vector<std::vector<uint8_t>> buffers(kClients);
    for (auto _ : state) {
        ++tick;
        world.Step(tick);
        const SnapshotPass pass = Gather(world, tick);
        for (auto& buffer : buffers) {
            buffer.resize(pass.objects.size() * sizeof(PassObject) + pass.players.size() * sizeof(PassPlayer));
            std::memcpy(buffer.data(), pass.objects.data(), pass.objects.size() * sizeof(PassObject));
            std::memcpy(buffer.data() + pass.objects.size() * sizeof(PassObject), pass.players.data(),
                        pass.players.size() * sizeof(PassPlayer));
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    World fresh;
    fresh.Step(1);
    bench::SameWork(state, "SnapshotPass", PassWork(Gather(fresh, 1), buffers.size()));
}
BENCHMARK(BM_QuantiseOnceCopy16)->Unit(benchmark::kMicrosecond);

} // namespace
