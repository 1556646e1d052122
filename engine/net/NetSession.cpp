// The network session's life: ENet started once per process, hosting and joining, the end of a
// game, the pump thread that services ENet between frames, and the network frame.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/Log.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"

namespace kx {

namespace {

std::atomic<bool> gEnetStarted{false};

// How long the pump waits before it looks again when the main thread holds the lock.
constexpr std::chrono::microseconds kPumpYield{200};
// How many over-long datagrams one service call reads past before it lets the caller go on.
constexpr int kDroppedPerService = 1024;
std::atomic<Network::Impl*> gCurrent{nullptr};

// Which network owns each ENet host, so that several networks in one process (the bots, tests)
// each hear their own lobby datagrams.
std::mutex gOwnersMutex;
std::unordered_map<const ENetHost*, Network::Impl*> gOwners;

void DestroyHost(ENetHost* host) {
    {
        std::lock_guard<std::mutex> lock(gOwnersMutex);
        gOwners.erase(host);
    }
    enet_host_destroy(host);
}

// ENet starts once per process (a failure is said once and not retried) and stops at exit.
void StartEnetOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (enet_initialize() != 0) {
            Log(LogLevel::Error, "ENet failed to start");
            return;
        }
        gEnetStarted = true;
        std::atexit(enet_deinitialize);
    });
}

const char* EnvValue(const char* name) { return std::getenv(name); }

} // namespace

double net::SteadySeconds() {
    static const auto origin = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
}

bool NetworkTransportStarted() { return gEnetStarted; }

Network::Impl* net::CurrentNetwork() { return gCurrent; }

Network::Impl* net::OwnerOf(const ENetHost* host) {
    std::lock_guard<std::mutex> lock(gOwnersMutex);
    const auto found = gOwners.find(host);
    return found != gOwners.end() ? found->second : nullptr;
}

Network::Impl::Impl() {
    trace = EnvValue("KX_NET_TRACE") != nullptr;
    if (const char* given = EnvValue("KX_NET_LAG")) {
        const double ms = std::strtod(given, nullptr);
        lag = std::isfinite(ms) ? static_cast<float>(std::max(0.0, ms) / 1000.0) : 0.0f;
    }
    if (const char* given = EnvValue("KX_NET_RELAY")) relay_override = std::atoi(given);
    StartEnetOnce();
}

Network::Impl::~Impl() {
    stop_pump = true;
    if (pump.joinable()) pump.join();
    Reset();
    StopLanSearch();
    StopOnlineListing();
    Impl* self = this;
    gCurrent.compare_exchange_strong(self, nullptr);
    if (report_socket != ENET_SOCKET_NULL) enet_socket_destroy(report_socket);
}

void Network::Impl::QueueEvent(int32_t kind, int32_t player, std::string name, nlohmann::json value) {
    events.push_back({kind, player, std::move(name), std::move(value)});
}

ENetHost* Network::Impl::MakeHost(const ENetAddress* address, size_t slots) {
    if (!gEnetStarted) return nullptr;
    ENetHost* made = enet_host_create(address, slots, net::kChannels, 0, 0);
    if (!made) return nullptr;
    made->maximumPacketSize = net::kMaxPacketBytes;
    made->maximumWaitingData = net::kMaxWaitingBytes;
    made->intercept = net::LobbyIntercept;
    std::lock_guard<std::mutex> owners(gOwnersMutex);
    gOwners[made] = this;
    return made;
}

void Network::Impl::MakeCurrent() {
    StartPump();
    gCurrent = this;
}

bool Network::Impl::Host(int32_t hostPort, int32_t players) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const nlohmann::json kept = host ? nlohmann::json::object() : state;
    Reset();
    state = kept;
    ENetAddress address{};
    address.host = ENET_HOST_ANY;
    address.port = static_cast<enet_uint16>(hostPort);
    host = MakeHost(&address, static_cast<size_t>(std::max(1, players - 1)));
    if (!host) {
        Log(LogLevel::Error, "Multiplayer: can't host on port %d (in use?)", hostPort);
        return false;
    }
    MakeCurrent();
    hosting = connected = true;
    local_id = 1;
    port = hostPort;
    max_players = std::max(1, players);
    OpenLanListener();
    clock = 0.0f;
    host_start = net::SteadySeconds();
    next_player_id = 2;
    Log(LogLevel::Info, "Multiplayer: hosting on port %d", hostPort);
    return true;
}

bool Network::Impl::Join(const std::string& target, int32_t joinPort, Network& face) {
    static constexpr char kOnline[] = "online:";
    constexpr size_t kOnlineLength = sizeof(kOnline) - 1;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Reset();
    face.address = target;
    face.port = static_cast<uint16_t>(joinPort);
    const bool online = target.size() >= kOnlineLength && target.compare(0, kOnlineLength, kOnline) == 0;
    if (online && lobby.empty()) {
        Log(LogLevel::Error, "Multiplayer: no lobby server to join '%s' through (net.lobby)",
            target.substr(kOnlineLength).c_str());
        return false;
    }
    host = MakeHost(nullptr, 1);
    if (!host) return false;
    MakeCurrent();
    clock = 0.0f;
    if (!online) return JoinDirect(target, joinPort);
    StartOnlineJoin(target.substr(kOnlineLength));
    return true;
}

bool Network::Impl::JoinDirect(const std::string& target, int32_t joinPort) {
    std::string name;
    int32_t to = joinPort;
    net::SplitHostPort(target, name, to);
    ENetAddress address{};
    if (!net::Resolve(name, to, address)) {
        Log(LogLevel::Error, "Multiplayer: unknown address '%s'", target.c_str());
        DestroyHost(host);
        host = nullptr;
        return false;
    }
    host_address = address;
    if (!Reconnect()) {
        DestroyHost(host);
        host = nullptr;
        return false;
    }
    direct_target = true;
    join_start = SupervisionNow();
    retry_count = 0;
    connected_seen_at = -1.0;
    next_wait_report = 10.0f;
    port = to;
    Log(LogLevel::Info, "Multiplayer: joining %s:%d", name.c_str(), to);
    return true;
}

void Network::Impl::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (ENetEvent& queued : pump_queue)
        if (queued.type == ENET_EVENT_TYPE_RECEIVE && queued.packet) enet_packet_destroy(queued.packet);
    pump_queue.clear();
    lobby_queue.clear();
    ClearClock();
    pump_socket_error = false;
    pump_socket_errno = 0;
    if (host) {
        if (hosting && lobby_registered) SendBye();
        for (auto& [id, remote] : remotes)
            if (remote.peer) enet_peer_disconnect_now(remote.peer, 0);
        if (host_peer) enet_peer_disconnect_now(host_peer, 0);
        enet_host_flush(host);
        DestroyHost(host);
    }
    host = nullptr;
    host_peer = nullptr;
    direct_target = false;
    for (auto& [id, remote] : remotes) RemoveAvatar(remote);
    remotes.clear();
    remote_index.Clear();
    ack.Reset();
    kept_players.Clear();
    kept_objects.Clear();
    object_samples.clear();
    hand_over.clear();
    held.clear();
    first_seen.clear();
    last_written.clear();
    object_epochs.clear();
    object_histories.clear();
    local_tether = {};
    player_histories.clear();
    last_recording = -1.0;
    hosting = connected = connecting = false;
    socket_error_reported_at = -1e9;
    heard_from_host = second_welcome_told = false;
    local_id = 0;
    host_names.clear();
    owners.clear();
    predicted.clear();
    pending_breaks.clear();
    // The level's registry outlives the session: a game hosted or joined from a running level
    // keeps its objects' ids.
    touch_grants.clear();
    touch_owned.clear();
    pending_takes.clear();
    pending_destroys.clear();
    held_for_level.clear();
    awaiting_level = false;
    breaks.clear();
    damages.clear();
    pending_level.clear();
    host_level_seq = 0;
    lag_queue.clear();
    lag_drop_reported = false;
    state = nlohmann::json::object();
    max_speeds.clear();
    default_max_speed = 0.0f;
    speeding = 0;
    serialise_warned = false;
    lobby_registered = false;
    game_id.clear();
    public_address.clear();
    ClearOnlineJoin();
    CloseLanListener();
}

// ---- the pump

void Network::Impl::StartPump() {
    // A bot's network is serviced by the bots' own ticks, thirty times a second: sixty-four
    // pump threads waking every few milliseconds would cost the bots' process many times the
    // work of the bots themselves.
    if (pump.joinable() || bot_mode || EnvValue("KX_NET_NOPUMP")) return;
    stop_pump = false;
    pump = std::thread([this] { PumpLoop(); });   // std::system_error when it can't be made
}

void Network::Impl::PumpLoop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        pump_thread_id = std::this_thread::get_id();
    }
    while (!stop_pump) {
        if (PumpRound()) WaitForTraffic();
        else std::this_thread::sleep_for(kPumpYield);
    }
}

// The main thread holding the lock is in its network frame, servicing ENet itself: the pump
// doesn't queue behind it (a wake-up for each frame it waits out), but looks again shortly.
bool Network::Impl::PumpRound() {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    while (host && pump_queue.size() < net::kPumpQueueLimit) {
        ENetEvent event{};
        int error = 0;
        const int got = ServiceHost(event, error);
        if (got < 0) {
            pump_socket_error = true;
            pump_socket_errno = error;
            return true;
        }
        if (got == 0) return true;
        if (event.type == ENET_EVENT_TYPE_DISCONNECT && hosting && DropUnseenConnection(event.peer)) continue;
        const bool timeSync = event.type == ENET_EVENT_TYPE_RECEIVE && event.packet->dataLength > 0 &&
                              event.packet->data[0] == net::kTimeSync && lag <= 0.0f;
        if (!timeSync) {
            pump_queue.push_back(event);
            continue;
        }
        bytes_in += static_cast<double>(event.packet->dataLength);
        HandleTimeSync(event.peer, event.packet->data, event.packet->dataLength, net::SteadySeconds());
        enet_packet_destroy(event.packet);
    }
    return true;
}

int Network::Impl::ServiceHost(ENetEvent& event, int& error) {
    // A datagram longer than ENet's receive buffer comes back from the socket cut short; ENet
    // then ends the call with -1 though the socket is fine. The datagram is read by then, so the
    // next call reads on. Only a call that leaves errno set met a socket error.
    for (int dropped = 0; dropped < kDroppedPerService; ++dropped) {
        errno = 0;
        const int got = enet_host_service(host, &event, 0);
        if (got >= 0) return got;
        const int reported = errno;
        if (reported != 0 && reported != EAGAIN && reported != EWOULDBLOCK && reported != EINTR) {
            error = reported;
            return got;
        }
        ++dropped_datagrams;
    }
    return 0;
}

// A peer that connected and went again while the main thread was away (a joiner asking again
// while this host's frame stalls) never becomes a player: its connect is still queued.
bool Network::Impl::DropUnseenConnection(ENetPeer* peer) {
    const auto connect = std::find_if(pump_queue.begin(), pump_queue.end(), [peer](const ENetEvent& queued) {
        return queued.peer == peer && queued.type == ENET_EVENT_TYPE_CONNECT;
    });
    if (connect == pump_queue.end()) return false;
    EraseQueuedEvents(peer, static_cast<size_t>(connect - pump_queue.begin()));
    return true;
}

void Network::Impl::EraseQueuedEvents(const ENetPeer* peer, size_t from) {
    for (auto it = pump_queue.begin() + static_cast<std::ptrdiff_t>(from); it != pump_queue.end();) {
        if (it->peer != peer) {
            ++it;
            continue;
        }
        if (it->type == ENET_EVENT_TYPE_RECEIVE && it->packet) enet_packet_destroy(it->packet);
        it = pump_queue.erase(it);
    }
}

// Waits for the socket without the lock, so that the main thread's sends never wait on it.
void Network::Impl::WaitForTraffic() {
    ENetSocket socket = ENET_SOCKET_NULL;
    {
        std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            std::this_thread::sleep_for(kPumpYield);
            return;
        }
        if (host && pump_queue.size() < net::kPumpQueueLimit && !pump_socket_error) socket = host->socket;
    }
    if (socket == ENET_SOCKET_NULL) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
    if (enet_socket_wait(socket, &condition, 4) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// ---- the frame

void Network::Impl::Update(float dt, const LocalState& state_, float walk, float run) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!host) return;
    local = state_;
    walk_speed = walk;
    run_speed = run;
    clock += dt;
    ServiceEvents();
    if (!host) return;
    if (hosting) RelayPendingHellos();
    UpdatePings();
    if (trace) TracePeers();
    if (connecting) RetryJoin();
    if (!host) return;
    if (!hosting && !joining_id.empty()) UpdateOnlineJoin();
    if (!host) return;
    UpdateStatistics(dt);
    if (bot_mode) {
        // The light bot client sends its state whenever connected, with no objects.
        state_accumulator += dt;
        if (connected && host_peer && state_accumulator >= 1.0f / 30.0f) {
            state_accumulator = std::fmod(state_accumulator, 1.0f / 30.0f);
            SendClientState();
        }
        enet_host_flush(host);
        return;
    }
    if (scene) UpdateReplication(dt);
    enet_host_flush(host);
}

void Network::Impl::UpdateReplication(float dt) {
    if (hosting) {
        UpdateLobbyHosting();
        UpdateRelayLegs();
    }
    if (physics) physics->SetTouchTracking(true);
    UpdateRegistry();
    if (hosting) {
        AnnounceNewAndGone();
        DrainCatchUp();
        RecordHistory();
    }
    if (hosting)
        HostOwnTouch();
    else if (connected)
        ClientTouchStep(dt);
    UpdateRemotePlayers(dt);
    if (!hosting) RunPendingDestroys(dt);
    UpdateRemoteObjects(dt);
    SeatAvatars();
    SnapshotStep(dt);
    HandsStep(dt);
}

} // namespace kx
