// The network session on 127.0.0.1 against bare ENet.
//
// Echo: a host and two clients in this process; the host sends one client 10,000 reliable
// script-sized JSON messages of 200 bytes through SendTo (a "pings" table), each answered by the
// client's own 200-byte message (a "hello"), so 20,000 messages cross, every one through the
// pump, the frame's dispatch and the JSON parser. The floor is two bare enet_host_service loops
// echoing the same bytes on channel 0. Counters: the median round trip (us) and messages a second.
//
// Idle: a host with 8 joined clients and no traffic but the clock, 10 s at 60 frames a second;
// the counters are the host's CPU seconds (its frames on this thread and its pump thread) and
// the whole process's. The floor is a bare ENet host with the same 8 peers, all serviced at
// 60 Hz for the same time.
//
//   bench/ratios.py build/bench/bench_NetworkBench quillmoor bare --repetitions 3
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "net/NetworkImpl.h"

namespace {

constexpr int kRoundTrips = 10000;
constexpr size_t kMessageBytes = 200;
constexpr int kIdleClients = 8;
constexpr double kIdleSeconds = 10.0;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double ThreadCpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// A message padded so that its compact text, with its kind byte, is kMessageBytes long.
nlohmann::json Padded(nlohmann::json message) {
    message["pad"] = "";
    const size_t bare = message.dump().size() + 1;
    message["pad"] = std::string(kMessageBytes > bare ? kMessageBytes - bare : 0, 'x');
    return message;
}

void StepAll(const std::vector<kx::Network*>& nets) {
    for (kx::Network* n : nets) n->Update(0.0f, {});
}

bool JoinAll(kx::Network& host, std::vector<std::unique_ptr<kx::Network>>& clients) {
    if (!host.Host(0, static_cast<int>(clients.size()) + 1)) return false;
    const int port = host.impl().host->address.port;
    std::vector<kx::Network*> all{&host};
    for (auto& c : clients) {
        c->Join("127.0.0.1", port);
        all.push_back(c.get());
    }
    const double until = Now() + 10.0;
    while (Now() < until) {
        StepAll(all);
        if (std::all_of(clients.begin(), clients.end(), [](auto& c) { return c->IsConnected(); })) return true;
    }
    return false;
}

void BM_Echo_quillmoor(benchmark::State& state) {
    for (auto _ : state) {
        kx::Network host;
        std::vector<std::unique_ptr<kx::Network>> clients;
        clients.push_back(std::make_unique<kx::Network>());
        clients.push_back(std::make_unique<kx::Network>());
        if (!JoinAll(host, clients)) {
            state.SkipWithError("the clients didn't join");
            return;
        }
        kx::Network& a = *clients[0];
        kx::Network::Impl& h = host.impl();
        kx::Network::Impl& c = a.impl();
        const int32_t id = a.LocalId();
        const std::vector<kx::Network*> all{&host, clients[0].get(), clients[1].get()};
        // The host's own pings table would take the place of the bench's: none is broadcast.
        h.nextBroadcast = 1e300;
        std::vector<double> trips;
        trips.reserve(kRoundTrips);
        const double start = Now();
        for (int i = 1; i <= kRoundTrips; ++i) {
            const double sent = Now();
            h.SendTo(h.remotes.at(id).peer, Padded({{"t", "pings"}, {"p", {{"1", i}}}}));
            while (c.pings.count(1) == 0 || c.pings.at(1) != static_cast<float>(i * 0.000001)) StepAll(all);
            c.SendTo(c.hostPeer, Padded({{"t", "hello"}, {"name", std::to_string(i)}}));
            while (h.remotes.at(id).name != std::to_string(i)) StepAll(all);
            trips.push_back(Now() - sent);
        }
        const double elapsed = Now() - start;
        state.counters["median_rtt_us"] = Median(trips) * 1e6;
        state.counters["msgs_per_s"] = 2.0 * kRoundTrips / elapsed;
    }
}

// A bare ENet end: a host, or a client of one.
struct BareEnd {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    size_t connects = 0;
    ~BareEnd() {
        if (host) enet_host_destroy(host);
    }
    // Services ENet once; the first received packet's bytes, or empty.
    std::vector<uint8_t> Service() {
        ENetEvent e;
        std::vector<uint8_t> got;
        while (enet_host_service(host, &e, 0) > 0) {
            if (e.type == ENET_EVENT_TYPE_CONNECT) {
                peer = e.peer;
                ++connects;
            }
            if (e.type != ENET_EVENT_TYPE_RECEIVE) continue;
            if (got.empty()) got.assign(e.packet->data, e.packet->data + e.packet->dataLength);
            enet_packet_destroy(e.packet);
        }
        return got;
    }
    void Send(const std::vector<uint8_t>& bytes) {
        enet_peer_send(peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_host_flush(host);
    }
};

bool BareConnect(BareEnd& server, std::vector<BareEnd>& clients) {
    ENetAddress at{};
    enet_address_set_host_ip(&at, "127.0.0.1");
    at.port = 0;
    server.host = enet_host_create(&at, clients.size(), 3, 0, 0);
    at.port = server.host->address.port;
    for (BareEnd& c : clients) {
        c.host = enet_host_create(nullptr, 1, 3, 0, 0);
        c.peer = enet_host_connect(c.host, &at, 3, 0);
    }
    const double until = Now() + 10.0;
    size_t connected = 0;
    while (Now() < until && (connected < clients.size() || server.connects < clients.size())) {
        server.Service();
        connected = 0;
        for (BareEnd& c : clients) {
            c.Service();
            connected += c.peer->state == ENET_PEER_STATE_CONNECTED;
        }
    }
    return connected == clients.size() && server.connects == clients.size();
}

void BM_Echo_bare(benchmark::State& state) {
    enet_initialize();
    for (auto _ : state) {
        BareEnd server;
        std::vector<BareEnd> clients(1);
        if (!BareConnect(server, clients)) {
            state.SkipWithError("the bare client didn't connect");
            return;
        }
        BareEnd& client = clients[0];
        const std::vector<uint8_t> message(kMessageBytes, 'x');
        std::vector<double> trips;
        trips.reserve(kRoundTrips);
        const double start = Now();
        for (int i = 0; i < kRoundTrips; ++i) {
            const double sent = Now();
            server.Send(message);
            std::vector<uint8_t> got;
            while ((got = client.Service()).empty()) server.Service();
            client.Send(got);
            while (server.Service().empty()) client.Service();
            trips.push_back(Now() - sent);
        }
        const double elapsed = Now() - start;
        state.counters["median_rtt_us"] = Median(trips) * 1e6;
        state.counters["msgs_per_s"] = 2.0 * kRoundTrips / elapsed;
    }
}

// Frames at 60 Hz for the idle time, each running the step.
template <typename Step>
double CpuAt60Hz(Step step) {
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < static_cast<int>(kIdleSeconds * 60); ++frame) {
        step();
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>((frame + 1) * 1e6 / 60)));
    }
    return CpuSeconds() - cpuStart;
}

void BM_Idle_quillmoor(benchmark::State& state) {
    for (auto _ : state) {
        kx::Network host;
        std::vector<std::unique_ptr<kx::Network>> clients;
        for (int i = 0; i < kIdleClients; ++i) clients.push_back(std::make_unique<kx::Network>());
        if (!JoinAll(host, clients)) {
            state.SkipWithError("the clients didn't join");
            return;
        }
        clockid_t pumpClock = CLOCK_THREAD_CPUTIME_ID;
        const bool pumped = host.impl().pump.joinable() &&
                            pthread_getcpuclockid(host.impl().pump.native_handle(), &pumpClock) == 0;
        const double pumpStart = pumped ? ThreadCpuSeconds(pumpClock) : 0.0;
        double hostFrames = 0.0;
        const double cpu = CpuAt60Hz([&] {
            const double before = ThreadCpuSeconds();
            host.Update(1.0f / 60.0f, {});
            hostFrames += ThreadCpuSeconds() - before;
            for (auto& c : clients) c->Update(1.0f / 60.0f, {});
        });
        const double hostCpu = hostFrames + (pumped ? ThreadCpuSeconds(pumpClock) - pumpStart : 0.0);
        state.counters["host_cpu_s"] = hostCpu;
        state.counters["process_cpu_s"] = cpu;
        state.SetIterationTime(hostCpu);
    }
}

void BM_Idle_bare(benchmark::State& state) {
    enet_initialize();
    for (auto _ : state) {
        BareEnd server;
        std::vector<BareEnd> clients(kIdleClients);
        if (!BareConnect(server, clients)) {
            state.SkipWithError("the bare clients didn't connect");
            return;
        }
        double hostCpu = 0.0;
        const double cpu = CpuAt60Hz([&] {
            const double before = ThreadCpuSeconds();
            server.Service();
            hostCpu += ThreadCpuSeconds() - before;
            for (BareEnd& c : clients) c.Service();
        });
        state.counters["host_cpu_s"] = hostCpu;
        state.counters["process_cpu_s"] = cpu;
        state.SetIterationTime(hostCpu);
    }
}

} // namespace

BENCHMARK(BM_Echo_quillmoor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_bare)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle_quillmoor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle_bare)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
