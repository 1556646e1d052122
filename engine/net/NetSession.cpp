// The network session's life: ENet started once per process, hosting and joining, the end of a
// game, the pump thread that services ENet between frames, and the network frame.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/Log.h"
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
    if (const char* given = EnvValue("KX_NET_RELAY")) relayOverride = std::atoi(given);
    StartEnetOnce();
}

Network::Impl::~Impl() {
    stopPump = true;
    if (pump.joinable()) pump.join();
    Reset();
    StopLanSearch();
    StopOnlineListing();
    Impl* self = this;
    gCurrent.compare_exchange_strong(self, nullptr);
    if (reportSocket != ENET_SOCKET_NULL) enet_socket_destroy(reportSocket);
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
    localId = 1;
    port = hostPort;
    maxPlayers = std::max(1, players);
    OpenLanListener();
    clock = 0.0f;
    hostStart = net::SteadySeconds();
    nextPlayerId = 2;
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
    directTarget = true;
    joinStart = SupervisionNow();
    retryCount = 0;
    connectedSeenAt = -1.0;
    nextWaitReport = 10.0f;
    port = to;
    Log(LogLevel::Info, "Multiplayer: joining %s:%d", name.c_str(), to);
    return true;
}

void Network::Impl::Reset() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (ENetEvent& queued : pumpQueue)
        if (queued.type == ENET_EVENT_TYPE_RECEIVE && queued.packet) enet_packet_destroy(queued.packet);
    pumpQueue.clear();
    lobbyQueue.clear();
    ClearClock();
    pumpSocketError = false;
    pumpSocketErrno = 0;
    if (host) {
        if (hosting && lobbyRegistered) SendBye();
        for (auto& [id, remote] : remotes)
            if (remote.peer) enet_peer_disconnect_now(remote.peer, 0);
        if (hostPeer) enet_peer_disconnect_now(hostPeer, 0);
        enet_host_flush(host);
        DestroyHost(host);
    }
    host = nullptr;
    hostPeer = nullptr;
    directTarget = false;
    for (auto& [id, remote] : remotes) RemoveAvatar(remote);
    remotes.clear();
    remoteIndex.Clear();
    ack.Reset();
    keptPlayers.Clear();
    keptObjects.Clear();
    objectSamples.clear();
    handOver.clear();
    held.clear();
    firstSeen.clear();
    lastWritten.clear();
    objectEpochs.clear();
    objectHistories.clear();
    localTether = {};
    playerHistories.clear();
    lastRecording = -1.0;
    hosting = connected = connecting = false;
    socketErrorReportedAt = -1e9;
    heardFromHost = secondWelcomeTold = false;
    localId = 0;
    hostNames.clear();
    owners.clear();
    predicted.clear();
    pendingBreaks.clear();
    // The level's registry outlives the session: a game hosted or joined from a running level
    // keeps its objects' ids.
    touchGrants.clear();
    touchOwned.clear();
    pendingTakes.clear();
    pendingDestroys.clear();
    heldForLevel.clear();
    awaitingLevel = false;
    breaks.clear();
    damages.clear();
    pendingLevel.clear();
    hostLevelSeq = 0;
    lagQueue.clear();
    lagDropReported = false;
    state = nlohmann::json::object();
    maxSpeeds.clear();
    defaultMaxSpeed = 0.0f;
    speeding = 0;
    serialiseWarned = false;
    lobbyRegistered = false;
    gameId.clear();
    publicAddress.clear();
    ClearOnlineJoin();
    CloseLanListener();
}

// ---- the pump

void Network::Impl::StartPump() {
    // A bot's network is serviced by the bots' own ticks, thirty times a second: sixty-four
    // pump threads waking every few milliseconds would cost the bots' process many times the
    // work of the bots themselves.
    if (pump.joinable() || botMode || EnvValue("KX_NET_NOPUMP")) return;
    stopPump = false;
    pump = std::thread([this] { PumpLoop(); });   // std::system_error when it can't be made
}

void Network::Impl::PumpLoop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        pumpThreadId = std::this_thread::get_id();
    }
    while (!stopPump) {
        if (PumpRound()) WaitForTraffic();
        else std::this_thread::sleep_for(kPumpYield);
    }
}

// The main thread holding the lock is in its network frame, servicing ENet itself: the pump
// doesn't queue behind it (a wake-up for each frame it waits out), but looks again shortly.
bool Network::Impl::PumpRound() {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    while (host && pumpQueue.size() < net::kPumpQueueLimit) {
        ENetEvent event{};
        int error = 0;
        const int got = ServiceHost(event, error);
        if (got < 0) {
            pumpSocketError = true;
            pumpSocketErrno = error;
            return true;
        }
        if (got == 0) return true;
        if (event.type == ENET_EVENT_TYPE_DISCONNECT && hosting && DropUnseenConnection(event.peer)) continue;
        const bool timeSync = event.type == ENET_EVENT_TYPE_RECEIVE && event.packet->dataLength > 0 &&
                              event.packet->data[0] == net::kTimeSync && lag <= 0.0f;
        if (!timeSync) {
            pumpQueue.push_back(event);
            continue;
        }
        bytesIn += static_cast<double>(event.packet->dataLength);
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
        ++droppedDatagrams;
    }
    return 0;
}

// A peer that connected and went again while the main thread was away (a joiner asking again
// while this host's frame stalls) never becomes a player: its connect is still queued.
bool Network::Impl::DropUnseenConnection(ENetPeer* peer) {
    const auto connect = std::find_if(pumpQueue.begin(), pumpQueue.end(), [peer](const ENetEvent& queued) {
        return queued.peer == peer && queued.type == ENET_EVENT_TYPE_CONNECT;
    });
    if (connect == pumpQueue.end()) return false;
    EraseQueuedEvents(peer, static_cast<size_t>(connect - pumpQueue.begin()));
    return true;
}

void Network::Impl::EraseQueuedEvents(const ENetPeer* peer, size_t from) {
    for (auto it = pumpQueue.begin() + static_cast<std::ptrdiff_t>(from); it != pumpQueue.end();) {
        if (it->peer != peer) {
            ++it;
            continue;
        }
        if (it->type == ENET_EVENT_TYPE_RECEIVE && it->packet) enet_packet_destroy(it->packet);
        it = pumpQueue.erase(it);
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
        if (host && pumpQueue.size() < net::kPumpQueueLimit && !pumpSocketError) socket = host->socket;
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
    walkSpeed = walk;
    runSpeed = run;
    clock += dt;
    ServiceEvents();
    if (!host) return;
    if (hosting) RelayPendingHellos();
    UpdatePings();
    if (trace) TracePeers();
    if (connecting) RetryJoin();
    if (!host) return;
    if (!hosting && !joiningId.empty()) UpdateOnlineJoin();
    if (!host) return;
    UpdateStatistics(dt);
    if (botMode) {
        // The light bot client sends its state whenever connected, with no objects.
        stateAccumulator += dt;
        if (connected && hostPeer && stateAccumulator >= 1.0f / 30.0f) {
            stateAccumulator = std::fmod(stateAccumulator, 1.0f / 30.0f);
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
