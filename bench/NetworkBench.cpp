// The network session on 127.0.0.1 against bare ENet.
//
// Echo: a host and one client in this process; the host sends the client 10,000 reliable
// script-sized JSON messages of 200 bytes through SendTo (a "pings" table), each answered by the
// client's own 200-byte message to the host alone (an abilities request, which the host neither
// relays nor answers), so 20,000 messages cross, every one through the pump, the frame's dispatch
// and the JSON parser, and nothing else crosses but ENet's acknowledgements. The floor is two bare enet_host_service loops
// echoing the same bytes on channel 0: both sides service the same two ends. Counters: the median
// round trip (us), messages a second, and the messages taken and their bytes, which must be the
// same on both sides (a pair that differs fails instead of giving times).
//
// Idle: a host with 8 joined clients and no traffic but the clock, 10 s at 60 frames a second;
// the counters are the host's CPU seconds (its frames on this thread and its pump thread), the
// whole process's and the host's ENet packets both ways. The floor is a bare ENet host with the
// same 8 peers, all serviced at 60 Hz for the same time and keeping the same clock exchange (four
// 18-byte requests a second each way, each answered), so both hosts move about as many packets.
// Both sides must have serviced the same ends for the same frames (the joined clients and the
// frames are compared, as the Echo's messages are).
//
// The "barePump" rows are the same bare programs with the session's pump thread at each end (it
// services ENet under a lock and then waits up to 4 ms for the socket): the floor of that design.
//
//   bench/ratios.py build/bench/bench_NetworkBench quillmoor bare --repetitions 3
//   bench/ratios.py build/bench/bench_NetworkBench quillmoor barePump --repetitions 3
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "SameWork.h"
#include "net/NetworkImpl.h"

namespace {

constexpr int kRoundTrips = 10000;
constexpr size_t kMessageBytes = 200;
constexpr int kIdleClients = 8;
constexpr double kIdleSeconds = 10.0;
constexpr size_t kClockBytes = 18;   // the session's time-sync packet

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

// Whether the host has taken the client's request number n (its messages to the host alone, which
// nothing relays or answers), emptying the host's events.
bool TakeRequest(kx::Network::Impl& host, int n) {
    bool found = false;
    for (const kx::Network::Event& e : host.events)
        found |= e.kind == kx::Network::Event::kMessage && e.value.value("n", 0) == n;
    host.events.clear();
    return found;
}

// Both sides of the Echo pair must take as many messages of as many bytes.
void ReportEchoWork(benchmark::State& state, long long messages, long long bytes) {
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["message_bytes"] = static_cast<double>(bytes);
    bench::SameWork(state, "Echo", std::to_string(messages) + " messages, " + std::to_string(bytes) + " bytes");
}

// Both sides of the Idle pair must service as many joined clients for as many frames.
void ReportIdleWork(benchmark::State& state, int clients, int frames) {
    state.counters["clients"] = clients;
    state.counters["frames"] = frames;
    bench::SameWork(state, "Idle", std::to_string(clients) + " clients, " + std::to_string(frames) + " frames");
}

void BM_Echo_quillmoor(benchmark::State& state) {
    for (auto _ : state) {
        kx::Network host;
        std::vector<std::unique_ptr<kx::Network>> clients;
        clients.push_back(std::make_unique<kx::Network>());
        if (!JoinAll(host, clients)) {
            state.SkipWithError("the clients didn't join");
            return;
        }
        kx::Network& a = *clients[0];
        kx::Network::Impl& h = host.impl();
        kx::Network::Impl& c = a.impl();
        const int32_t id = a.LocalId();
        const std::vector<kx::Network*> all{&host, clients[0].get()};
        // The host's own pings table would take the place of the bench's: none is broadcast.
        h.next_broadcast = 1e300;
        // The messages are made before the clock starts, as the floor's bytes are: what is timed is
        // the session's own work, from SendTo's text to the receiver's handling.
        std::vector<nlohmann::json> pings, requests;
        pings.reserve(kRoundTrips), requests.reserve(kRoundTrips);
        for (int i = 1; i <= kRoundTrips; ++i) {
            pings.push_back(Padded({{"t", "pings"}, {"p", {{"1", i}}}}));
            requests.push_back(Padded({{"t", "msg"}, {"name", "__ab"}, {"to", 1}, {"value", {{"n", i}}}}));
        }
        std::vector<double> trips;
        trips.reserve(kRoundTrips);
        long long taken = 0, bytes = 0;
        const double start = Now();
        for (int i = 1; i <= kRoundTrips; ++i) {
            const double sent = Now();
            h.SendTo(h.remotes.at(id).peer, pings[i - 1]);
            while (c.pings.count(1) == 0 || c.pings.at(1) != static_cast<float>(i * 0.000001)) StepAll(all);
            c.SendTo(c.host_peer, requests[i - 1]);
            while (!TakeRequest(h, i)) StepAll(all);
            trips.push_back(Now() - sent);
            taken += 2;
        }
        const double elapsed = Now() - start;
        // What crossed: each message's text with its kind byte.
        for (int i = 0; i < kRoundTrips; ++i)
            bytes += static_cast<long long>(pings[i].dump().size() + requests[i].dump().size() + 2);
        state.counters["median_rtt_us"] = Median(trips) * 1e6;
        state.counters["msgs_per_s"] = 2.0 * kRoundTrips / elapsed;
        ReportEchoWork(state, taken, bytes);
    }
}

// A bare ENet end: a host, or a client of one. With `clock` set it keeps the session's clock
// exchange as the engine does: an 18-byte unreliable request on channel 1 to every peer four times
// a second, each answered at once and flushed.
struct BareEnd {
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    std::vector<ENetPeer*> peers;
    size_t connects = 0;
    bool clock = false;
    double nextRequest = 0.0;
    ~BareEnd() {
        if (host) enet_host_destroy(host);
    }
    std::deque<std::vector<uint8_t>> inbox;   // received packets not yet taken
    // Services ENet until it has nothing; the oldest received packet's bytes, or empty.
    std::vector<uint8_t> Service() {
        Pull();
        if (inbox.empty()) return {};
        std::vector<uint8_t> got = std::move(inbox.front());
        inbox.pop_front();
        return got;
    }
    void Pull() {
        ENetEvent e;
        while (enet_host_service(host, &e, 0) > 0) Take(e);
    }
    void Take(ENetEvent& e) {
        if (e.type == ENET_EVENT_TYPE_CONNECT) {
            peer = e.peer;
            peers.push_back(e.peer);
            ++connects;
        }
        if (e.type != ENET_EVENT_TYPE_RECEIVE) return;
        if (clock && e.packet->dataLength == kClockBytes && e.packet->data[0] == 'T') {
            if (e.packet->data[1] == 0) SendClock(e.peer, 1);
            enet_host_flush(host);
        } else {
            inbox.emplace_back(e.packet->data, e.packet->data + e.packet->dataLength);
        }
        enet_packet_destroy(e.packet);
    }
    void SendClock(ENetPeer* to, uint8_t reply) {
        uint8_t bytes[kClockBytes] = {'T', reply};
        const double t = Now();
        std::memcpy(bytes + 2, &t, sizeof t);
        enet_peer_send(to, 1, enet_packet_create(bytes, sizeof bytes, 0));
    }
    void Requests() {
        if (!clock || Now() < nextRequest) return;
        nextRequest = Now() + 0.25;
        for (ENetPeer* p : peers)
            if (p->state == ENET_PEER_STATE_CONNECTED) SendClock(p, 0);
        enet_host_flush(host);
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
        c.peers = {c.peer};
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

// A bare end's pump as the session's: under the lock, service ENet with a zero timeout until it
// has nothing, answering the clock's requests; then wait up to 4 ms for the socket.
struct BarePump {
    BareEnd& end;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit BarePump(BareEnd& e) : end(e), thread([this] { Loop(); }) {}
    ~BarePump() {
        stop = true;
        thread.join();
    }
    void Loop() {
        while (!stop) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                end.Pull();
            }
            enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
            enet_socket_wait(end.host->socket, &condition, 4);
        }
    }
};

// The bare echo: the host's 200 bytes to the client, which sends them back; with `pumped`, both
// ends have the session's pump thread and the loop takes what the pumps queued under their locks.
void EchoBare(benchmark::State& state, bool pumped) {
    enet_initialize();
    for (auto _ : state) {
        BareEnd server;
        std::vector<BareEnd> clients(1);
        if (!BareConnect(server, clients)) {
            state.SkipWithError("the bare client didn't connect");
            return;
        }
        BareEnd& client = clients[0];
        std::unique_ptr<BarePump> serverPump = pumped ? std::make_unique<BarePump>(server) : nullptr;
        std::unique_ptr<BarePump> clientPump = pumped ? std::make_unique<BarePump>(client) : nullptr;
        // One frame of an end: its queued and waiting packets under its pump's lock.
        auto frame = [](BareEnd& end, BarePump* pump, const std::vector<uint8_t>* send) {
            std::unique_lock<std::mutex> lock;
            if (pump) lock = std::unique_lock<std::mutex>(pump->mutex);
            if (send) end.Send(*send);
            return end.Service();
        };
        const std::vector<uint8_t> message(kMessageBytes, 'x');
        std::vector<double> trips;
        trips.reserve(kRoundTrips);
        long long taken = 0, bytes = 0;
        const double start = Now();
        for (int i = 0; i < kRoundTrips; ++i) {
            const double sent = Now();
            frame(server, serverPump.get(), &message);
            std::vector<uint8_t> got, back;
            while ((got = frame(client, clientPump.get(), nullptr)).empty()) frame(server, serverPump.get(), nullptr);
            frame(client, clientPump.get(), &got);
            while ((back = frame(server, serverPump.get(), nullptr)).empty()) frame(client, clientPump.get(), nullptr);
            trips.push_back(Now() - sent);
            taken += 2;
            bytes += static_cast<long long>(got.size() + back.size());
        }
        const double elapsed = Now() - start;
        state.counters["median_rtt_us"] = Median(trips) * 1e6;
        state.counters["msgs_per_s"] = 2.0 * kRoundTrips / elapsed;
        ReportEchoWork(state, taken, bytes);
    }
}

void BM_Echo_bare(benchmark::State& state) { EchoBare(state, false); }
void BM_Echo_barePump(benchmark::State& state) { EchoBare(state, true); }

constexpr int kIdleFrames = static_cast<int>(kIdleSeconds * 60);

// Frames at 60 Hz for the idle time, each running the step.
template <typename Step>
double CpuAt60Hz(Step step) {
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < kIdleFrames; ++frame) {
        step();
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>((frame + 1) * 1e6 / 60)));
    }
    return CpuSeconds() - cpuStart;
}

// The host's ENet packets both ways since the counters were last cleared.
double HostPackets(ENetHost* host) { return double(host->totalSentPackets) + double(host->totalReceivedPackets); }
void ClearPackets(ENetHost* host) { host->totalSentPackets = host->totalReceivedPackets = 0; }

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
        ClearPackets(host.impl().host);
        double hostFrames = 0.0;
        int frames = 0;
        const double cpu = CpuAt60Hz([&] {
            const double before = ThreadCpuSeconds();
            host.Update(1.0f / 60.0f, {});
            hostFrames += ThreadCpuSeconds() - before;
            for (auto& c : clients) c->Update(1.0f / 60.0f, {});
            ++frames;
        });
        const int joined = static_cast<int>(
            std::count_if(clients.begin(), clients.end(), [](auto& c) { return c->IsConnected(); }));
        const double hostCpu = hostFrames + (pumped ? ThreadCpuSeconds(pumpClock) - pumpStart : 0.0);
        state.counters["host_packets"] = HostPackets(host.impl().host);
        state.counters["host_cpu_s"] = hostCpu;
        state.counters["process_cpu_s"] = cpu;
        state.SetIterationTime(hostCpu);
        ReportIdleWork(state, joined, frames);
    }
}

// The bare idle run: 8 clients and a host keeping the clock exchange, all serviced at 60 Hz; with
// `pumped`, the host also has the session's pump thread.
void IdleBare(benchmark::State& state, bool pumped) {
    enet_initialize();
    for (auto _ : state) {
        BareEnd server;
        std::vector<BareEnd> clients(kIdleClients);
        if (!BareConnect(server, clients)) {
            state.SkipWithError("the bare clients didn't connect");
            return;
        }
        server.clock = true;
        for (BareEnd& c : clients) c.clock = true;
        std::unique_ptr<BarePump> pump = pumped ? std::make_unique<BarePump>(server) : nullptr;
        clockid_t pumpClock = CLOCK_THREAD_CPUTIME_ID;
        if (pump) pthread_getcpuclockid(pump->thread.native_handle(), &pumpClock);
        const double pumpStart = pump ? ThreadCpuSeconds(pumpClock) : 0.0;
        ClearPackets(server.host);
        double hostCpu = 0.0;
        int frames = 0;
        const double cpu = CpuAt60Hz([&] {
            const double before = ThreadCpuSeconds();
            {
                std::unique_lock<std::mutex> lock;
                if (pump) lock = std::unique_lock<std::mutex>(pump->mutex);
                server.Service();
                server.Requests();
            }
            hostCpu += ThreadCpuSeconds() - before;
            for (BareEnd& c : clients) {
                c.Service();
                c.Requests();
            }
            ++frames;
        });
        const int joined = static_cast<int>(std::count_if(
            clients.begin(), clients.end(), [](BareEnd& c) { return c.peer->state == ENET_PEER_STATE_CONNECTED; }));
        if (pump) hostCpu += ThreadCpuSeconds(pumpClock) - pumpStart;
        state.counters["host_packets"] = HostPackets(server.host);
        state.counters["host_cpu_s"] = hostCpu;
        state.counters["process_cpu_s"] = cpu;
        state.SetIterationTime(hostCpu);
        ReportIdleWork(state, joined, frames);
    }
}

void BM_Idle_bare(benchmark::State& state) { IdleBare(state, false); }
void BM_Idle_barePump(benchmark::State& state) { IdleBare(state, true); }

} // namespace

BENCHMARK(BM_Echo_quillmoor)->Name("BM_Echo/quillmoor")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_bare)->Name("BM_Echo/bare")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Echo_barePump)->Name("BM_Echo/barePump")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle_quillmoor)->Name("BM_Idle/quillmoor")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle_bare)->Name("BM_Idle/bare")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle_barePump)->Name("BM_Idle/barePump")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
