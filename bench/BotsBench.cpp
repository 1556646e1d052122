// The bots and LAN discovery against bare loops.
//
// Bots: 64 bots (RunBots' fleet, its 30 Hz ticks paced to absolute deadlines) joined to a host in
// a child process on 127.0.0.1 for 60 s; the counter is this process's CPU seconds. The floor is
// 64 bare ENet clients joined to the same kind of host, each sending a 45-byte state 30 times a
// second and reading what it gets, for the same time.
//
// Discovery: one discovery step of a searcher that holds 200 answers, with 64 answers waiting on
// its socket. The floor reads the same 64 datagrams with recvfrom and parses each with
// nlohmann::json::parse.
//
//   bench/ratios.py build/bench/bench_BotsBench quillmoor bare --repetitions 3
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "SameWork.h"
#include "net/Bots.h"
#include "net/NetworkImpl.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

namespace {

constexpr int kBots = 64;
const double kRunSeconds = std::getenv("KX_BENCH_SECONDS") ? std::atof(std::getenv("KX_BENCH_SECONDS")) : 60.0;
constexpr size_t kStateBytes = 45;
constexpr int kStoredAnswers = 200;
constexpr int kWaitingAnswers = 64;

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// A host with a level in a child process of its own, so its work isn't counted; its port.
struct ChildHost {
    pid_t pid = -1;
    int port = 0;
    ChildHost() {
        int ports[2];
        if (::pipe(ports) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            kx::GlRendererActive = false;   // the players' bodies stay on the CPU: no renderer here
            kx::Scene scene;
            kx::Network host;
            host.impl().lan_port = 0;
            host.SetLevel(&scene, "level.glb");
            if (!host.Host(0, kBots + 8)) ::_exit(1);
            const int bound = host.impl().host->address.port;
            if (::write(ports[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
            const auto start = std::chrono::steady_clock::now();
            for (int frame = 1;; ++frame) {
                host.Update(1.0f / 60.0f, {});
                std::this_thread::sleep_until(start + frame * std::chrono::microseconds(16667));
            }
        }
        ::close(ports[1]);
        if (::read(ports[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(ports[0]);
    }
    ~ChildHost() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// What the clients' ENet hosts sent and received, so that the two sides are seen to carry the
// same traffic.
struct Traffic {
    double sentDatagrams = 0.0, receivedDatagrams = 0.0, receivedBytes = 0.0;
    void Add(const ENetHost* client) {
        if (!client) return;
        sentDatagrams += client->totalSentPackets;
        receivedDatagrams += client->totalReceivedPackets;
        receivedBytes += client->totalReceivedData;
    }
    void Count(benchmark::State& state) const {
        state.counters["sent_datagrams"] = sentDatagrams;
        state.counters["received_datagrams"] = receivedDatagrams;
        state.counters["received_kb"] = receivedBytes / 1024.0;
    }
};

void BM_Bots_quillmoor(benchmark::State& state) {
    for (auto _ : state) {
        ChildHost host;
        kx::AppOptions options;
        options.join_address = "127.0.0.1";
        options.join_port = host.port;
        options.timeout = static_cast<float>(kRunSeconds);
        const double before = CpuSeconds();
        kx::BotFleet fleet;
        fleet.Start(options, kBots, std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        for (int64_t k = 1; fleet.Running(); ++k) {
            fleet.Tick();
            std::this_thread::sleep_until(start + k * std::chrono::nanoseconds(33333000));
        }
        int connected = 0;
        Traffic traffic;
        for (const kx::NetworkBot& bot : fleet.Bots()) {
            connected += bot.network->IsConnected() ? 1 : 0;
            traffic.Add(bot.network->impl().host);
        }
        fleet.Disconnect();
        state.SetIterationTime(CpuSeconds() - before);
        state.counters["connected"] = connected;
        traffic.Count(state);
        bench::SameWork(state, "Bots", connected);   // every client joined and stayed
    }
}

void BM_Bots_bare(benchmark::State& state) {
    for (auto _ : state) {
        ChildHost host;
        const double before = CpuSeconds();
        std::vector<ENetHost*> clients;
        std::vector<ENetPeer*> peers;
        ENetAddress to{};
        enet_address_set_host_ip(&to, "127.0.0.1");
        to.port = static_cast<enet_uint16>(host.port);
        for (int i = 0; i < kBots; ++i) {
            clients.push_back(enet_host_create(nullptr, 1, 3, 0, 0));
            peers.push_back(enet_host_connect(clients.back(), &to, 3, 0));
        }
        const std::vector<uint8_t> bytes(kStateBytes, 1);
        int64_t received = 0;
        const auto start = std::chrono::steady_clock::now();
        const int64_t ticks = static_cast<int64_t>(kRunSeconds * 30.0);
        for (int64_t k = 1; k <= ticks; ++k) {
            for (size_t i = 0; i < clients.size(); ++i) {
                ENetEvent event;
                while (enet_host_service(clients[i], &event, 0) > 0)
                    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                        received += static_cast<int64_t>(event.packet->dataLength);
                        enet_packet_destroy(event.packet);
                    }
                if (peers[i]->state == ENET_PEER_STATE_CONNECTED)
                    enet_peer_send(peers[i], 1, enet_packet_create(bytes.data(), bytes.size(), 0));
                enet_host_flush(clients[i]);
            }
            std::this_thread::sleep_until(start + k * std::chrono::nanoseconds(33333000));
        }
        Traffic traffic;
        for (ENetHost* client : clients) traffic.Add(client);
        int connected = 0;
        for (const ENetPeer* peer : peers) connected += peer->state == ENET_PEER_STATE_CONNECTED ? 1 : 0;
        for (ENetHost* client : clients) enet_host_destroy(client);
        state.SetIterationTime(CpuSeconds() - before);
        state.counters["packets_kb"] = static_cast<double>(received) / 1024.0;
        traffic.Count(state);
        bench::SameWork(state, "Bots", connected);
    }
}

std::string AnswerBytes(int i) {
    return "KXLAN!1" + nlohmann::json({{"host", "Host " + std::to_string(i)}, {"info", {{"game", "Test"}}},
                                       {"key", "27960-" + std::to_string(i)}, {"max", 8}, {"players", 1},
                                       {"port", 27960}})
                           .dump();
}

// A bare socket on 127.0.0.1 that sends the waiting answers.
struct Sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::string> answers;
    Sender() {
        for (int i = 0; i < kWaitingAnswers; ++i) answers.push_back(AnswerBytes(i));
    }
    ~Sender() { ::close(fd); }
    void SendAnswers(int port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const std::string& bytes : answers)
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

int LocalPort(int fd) {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin_port);
}

void BM_Discovery_quillmoor(benchmark::State& state) {
    kx::Network searcher;
    kx::Network::Impl& impl = searcher.impl();
    impl.broadcast_searches = false;
    impl.lan_port = 9;   // the discard port: the searches go nowhere
    searcher.LanGames("");
    ENetAddress from{};
    enet_address_set_host_ip(&from, "10.0.0.1");
    for (int i = 0; i < kStoredAnswers; ++i) impl.StoreAnswer(from, AnswerBytes(1000 + i));
    ENetAddress bound{};
    enet_socket_get_address(impl.lan_search, &bound);
    Sender sender;
    for (auto _ : state) {
        state.PauseTiming();
        sender.SendAnswers(bound.port);
        impl.last_search_request = impl.discovery_clock;
        impl.next_search_send = impl.discovery_clock + 1000.0f;
        state.ResumeTiming();
        searcher.UpdateDiscovery(0.0f);
    }
    state.counters["stored"] = static_cast<double>(impl.lan_games.size());
    // The check: from an empty list, one step takes every waiting answer.
    impl.lan_games.clear();
    sender.SendAnswers(bound.port);
    impl.last_search_request = impl.discovery_clock;
    searcher.UpdateDiscovery(0.0f);
    bench::SameWork(state, "Discovery", static_cast<long long>(impl.lan_games.size()));
}

void BM_Discovery_bare(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    Sender sender;
    int64_t parsed = 0;
    const auto readAnswers = [&] {
        char buffer[2048];
        for (int i = 0; i < kWaitingAnswers; ++i) {
            const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);
            if (got <= 7) break;
            const nlohmann::json answer = nlohmann::json::parse(buffer + 7, buffer + got, nullptr, false);
            parsed += answer.is_object() ? 1 : 0;
        }
    };
    for (auto _ : state) {
        state.PauseTiming();
        sender.SendAnswers(LocalPort(fd));
        state.ResumeTiming();
        readAnswers();
    }
    benchmark::DoNotOptimize(parsed);
    parsed = 0;
    sender.SendAnswers(LocalPort(fd));
    readAnswers();
    ::close(fd);
    bench::SameWork(state, "Discovery", static_cast<long long>(parsed));
}

} // namespace

// Named <what>/<side>, so that ratios.py pairs them (the bots' "time" is their CPU seconds).
BENCHMARK(BM_Bots_quillmoor)->Name("Bots/quillmoor")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bots_bare)->Name("Bots/bare")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Discovery_quillmoor)->Name("Discovery/quillmoor")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Discovery_bare)->Name("Discovery/bare")->Unit(benchmark::kMicrosecond);
