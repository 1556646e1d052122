// Joining a game and the players in it: the transport's events, the host's welcome and the
// client's hello, the protocol check, the joined, left and name notices, the client's retries
// and the roster.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/Log.h"
#include "net/NetworkImpl.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr double kSilentWelcomeWait = 8.0;
constexpr enet_uint32 kJoinTimeoutLimit = 32;
constexpr enet_uint32 kJoinTimeout = 60000;
constexpr enet_uint32 kConnectRetransmitCap = 1000;
constexpr double kSocketErrorQuiet = 60.0;
constexpr double kNameRelayGap = 1.0;
constexpr enet_uint32 kLeftBehindSilence = 2000;   // ms without a word from a connection

int32_t PlayerIdOf(const ENetPeer* peer) {
    return peer ? static_cast<int32_t>(reinterpret_cast<intptr_t>(peer->data)) : 0;
}

// A value read as a 32-bit integer; the default when it is no finite number that fits.
int32_t IntValue(const nlohmann::json& number, int32_t fallback) {
    if (!number.is_number()) return fallback;
    const double value = number.get<double>();
    if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return fallback;
    return static_cast<int32_t>(value);
}

int32_t IntOf(const nlohmann::json& message, const char* key, int32_t fallback) {
    const auto found = message.find(key);
    return found == message.end() ? fallback : IntValue(*found, fallback);
}

const std::string* TextOf(const nlohmann::json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// A decimal player id as a text key; false when the key is no whole number.
bool KeyId(const std::string& key, int32_t& id) {
    if (key.empty() || key.size() > 10) return false;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(key.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return false;
    id = static_cast<int32_t>(value);
    return true;
}


// Milliseconds since the peer was last heard (ENet's clock wraps; a peer heard after the host's
// last service is heard now).
enet_uint32 QuietFor(const ENetHost* host, const ENetPeer* peer) {
    const enet_uint32 since = host->serviceTime - peer->lastReceiveTime;
    return since >= 0x80000000u ? 0 : since;
}

// Adds one player's look, clips and morphs to the welcome's tables.
void AddLook(nlohmann::json& welcome, const std::string& key, const std::string& look, const BodyClipMap& clips,
             const std::map<std::string, float>& morphs) {
    if (!look.empty()) welcome["looks"][key] = look;
    if (!look.empty() && !(clips == BodyClipMap{})) welcome["lookclips"][key] = WriteLookClips(clips);
    if (!morphs.empty()) welcome["morphs"][key] = WriteMorphs(morphs);
}

} // namespace

// ---- events

int Network::Impl::NextEvent(ENetEvent& event, int& error) {
    if (!pump_queue.empty()) {
        event = pump_queue.front();
        pump_queue.pop_front();
        return 1;
    }
    if (pump_socket_error) {
        pump_socket_error = false;
        error = pump_socket_errno;
        return -1;
    }
    return ServiceHost(event, error);
}

// A socket error is told at most once a minute, with what the system calls it on a line of its own.
void Network::Impl::ReportSocketError(int error) {
    const double now = net::SteadySeconds();
    if (now - socket_error_reported_at < kSocketErrorQuiet) return;
    socket_error_reported_at = now;
    Log(LogLevel::Warn, "Multiplayer: the network socket reported an error (%d); nothing is heard while it lasts", error);
    Log(LogLevel::Warn, "  %s", std::strerror(error));
}

void Network::Impl::ServiceEvents() {
    DrainLobbyQueue();
    while (host) {
        ENetEvent event{};
        int error = 0;
        const int got = NextEvent(event, error);
        if (got < 0) {
            ReportSocketError(error);
            break;
        }
        if (got == 0) break;
        if (!TakeEnetEvent(event)) return;
    }
    ReleaseDueLag();
}

// One transport event; false when a protocol mismatch ended the game.
bool Network::Impl::TakeEnetEvent(const ENetEvent& event) {
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
        if (hosting) HostConnect(event.peer);
        return true;
    case ENET_EVENT_TYPE_RECEIVE: {
        const int32_t from = hosting ? PlayerIdOf(event.peer) : 1;
        if (!hosting) heard_from_host = true;
        Receive(from, event.packet->data, event.packet->dataLength);
        enet_packet_destroy(event.packet);
        if (host_protocol == 0) return true;
        VersionMismatch();
        return false;
    }
    case ENET_EVENT_TYPE_DISCONNECT:
        if (hosting && PlayerIdOf(event.peer) != 0) {
            const int32_t player = PlayerIdOf(event.peer);
            event.peer->data = nullptr;   // ENet keeps it for the slot's next connection
            HostDisconnect(player);
        } else if (!hosting && event.peer == host_peer) {
            ClientDisconnect();
        }
        return true;
    default:
        return true;
    }
}

// ---- the host's side

nlohmann::json Network::Impl::Welcome(int32_t id) const {
    nlohmann::json welcome = {{"t", "welcome"}, {"proto", net::kProtocol}, {"id", id}, {"level", level_file},
                              {"seq", level_seq}, {"state", state}};
    nlohmann::json players = nlohmann::json::array();
    if (!dedicated) players.push_back(1);
    for (const auto& [remoteId, remote] : remotes) players.push_back(remoteId);
    welcome["players"] = players;
    welcome["names"] = {{"1", local_name}};
    welcome["looks"] = welcome["lookclips"] = welcome["morphs"] = nlohmann::json::object();
    AddLook(welcome, "1", local_look, local_look_clips, local_morphs);
    for (const auto& [remoteId, remote] : remotes) {
        const std::string key = std::to_string(remoteId);
        if (!remote.name.empty()) welcome["names"][key] = remote.name;
        AddLook(welcome, key, remote.look, remote.look_clips, remote.morphs);
    }
    welcome["owners"] = OwnersJson();
    return welcome;
}

void Network::Impl::HostConnect(ENetPeer* peer) {
    if (const int32_t earlier = AwaitingHelloAt(peer->address, peer); earlier != 0) {
        ReplacePeer(earlier, peer);
        return;
    }
    const int32_t id = next_player_id++;
    peer->data = reinterpret_cast<void*>(static_cast<intptr_t>(id));
    EnsureRemote(id).peer = peer;
    SendTo(peer, Welcome(id));
    FillCatchUp(remotes[id]);
    SendToAll({{"t", "joined"}, {"id", id}}, id);
    QueueEvent(Event::kJoined, id);
    Log(LogLevel::Info, "Multiplayer: player %d joined", id);
}

int32_t Network::Impl::AwaitingHelloAt(const ENetAddress& address, const ENetPeer* besides) const {
    for (const auto& [id, remote] : remotes)
        if (remote.peer && remote.peer != besides && !remote.hello_seen && remote.peer->address.host == address.host &&
            remote.peer->address.port == address.port)
            return id;
    return 0;
}

// The joiner asked again before its hello while its first connection stayed here (its goodbye
// never came): the new connection takes the player over with a welcome of its own, and nobody
// hears of a second player. The old one goes without a word: its address is the new one's.
void Network::Impl::ReplacePeer(int32_t id, ENetPeer* fresh) {
    Remote& remote = remotes[id];
    ENetPeer* old = remote.peer;
    EraseQueuedEvents(old, 0);
    old->data = nullptr;
    samples.erase(old);
    enet_peer_reset(old);
    fresh->data = reinterpret_cast<void*>(static_cast<intptr_t>(id));
    remote.peer = fresh;
    remote.snapshots = {};
    remote.spawn_queue.clear();
    remote.destroy_queue.clear();
    SendTo(fresh, Welcome(id));
    FillCatchUp(remote);
    Log(LogLevel::Info, "Multiplayer: player %d asked again; its new connection replaces the old one", id);
}

// Another connection of the same player (the same identity from the same machine) that has gone
// quiet is one the player left behind: it goes, and this one stays. One still talking is another
// engine that happens to share the identity (two bot runs both number their bots from 1).
void Network::Impl::DropEarlierUid(int32_t from) {
    const Remote& fresh = remotes[from];
    if (fresh.uid.empty() || !fresh.peer) return;
    std::vector<int32_t> earlier;
    for (const auto& [id, remote] : remotes)
        if (id != from && remote.peer && remote.uid == fresh.uid && remote.peer->address.host == fresh.peer->address.host &&
            QuietFor(host, remote.peer) >= kLeftBehindSilence)
            earlier.push_back(id);
    for (const int32_t id : earlier) {
        ENetPeer* old = remotes[id].peer;
        old->data = nullptr;
        samples.erase(old);
        // The same address and port is the same socket: a goodbye to it could end the new one.
        if (old->address.port == fresh.peer->address.port)
            enet_peer_reset(old);
        else
            enet_peer_disconnect_now(old, 0);
        Log(LogLevel::Info, "Multiplayer: player %d is back as player %d; the old connection is closed", id, from);
        HostDisconnect(id);
    }
}

void Network::Impl::HostHello(int32_t from, const nlohmann::json& message) {
    const auto found = remotes.find(from);
    if (found == remotes.end()) return;
    Remote& remote = found->second;
    const int32_t theirs = IntOf(message, "proto", 1);
    if (message.contains("uid") && theirs != net::kProtocol) {
        Log(LogLevel::Warn, "Multiplayer: player %d was turned away: their engine speaks version %d of the protocol, this one %d",
            from, theirs, net::kProtocol);
        if (remote.peer) {
            SendTo(remote.peer, {{"t", "version"}, {"proto", net::kProtocol}});
            enet_peer_disconnect_later(remote.peer, 0);
        }
        return;
    }
    remote.hello_seen = true;
    if (const std::string* uid = TextOf(message, "uid")) {
        remote.uid = net::CleanPeerText(*uid, net::kUidBytes);
        DropEarlierUid(from);
    }
    // Each hello goes to every player: at most one a second goes on, the newest.
    if (remote.pending_hello.is_null() && net::SteadySeconds() - remote.name_relay_at >= kNameRelayGap) {
        ApplyHello(from, message);
        return;
    }
    if (!remote.pending_hello.is_null() && !remote.hellos_warned) {
        remote.hellos_warned = true;
        Log(LogLevel::Warn, "Multiplayer: player %d sends its name and looks more than once a second; only the newest goes on, once a second",
            from);
    }
    remote.pending_hello = message;
}

void Network::Impl::RelayPendingHellos() {
    const double now = net::SteadySeconds();
    std::vector<int32_t> due;
    for (const auto& [id, remote] : remotes)
        if (!remote.pending_hello.is_null() && now - remote.name_relay_at >= kNameRelayGap) due.push_back(id);
    for (const int32_t id : due) {
        const nlohmann::json message = std::exchange(remotes[id].pending_hello, nullptr);
        ApplyHello(id, message);
    }
}

// The hello's name and looks are kept and go to every player, the sender included, within the
// sender's byte budget.
void Network::Impl::ApplyHello(int32_t from, const nlohmann::json& message) {
    Remote& remote = remotes[from];
    const double now = net::SteadySeconds();
    remote.name_relay_at = now;
    const std::string* name = TextOf(message, "name");
    remote.name = net::CleanPeerText(name ? *name : std::string(), net::kNameBytes);
    const std::string* look = TextOf(message, "look");
    const auto clips = message.find("lookclips");
    ApplyRemoteLook(from, look ? *look : remote.look, clips != message.end() ? &*clips : nullptr);
    if (const auto morphs = message.find("morphs"); morphs != message.end()) ApplyRemoteMorphs(from, *morphs);
    const nlohmann::json relay = {{"t", "name"},
                                  {"id", from},
                                  {"name", remote.name},
                                  {"look", remote.look},
                                  {"lookclips", WriteLookClips(remote.look_clips)},
                                  {"morphs", WriteMorphs(remote.morphs)}};
    bool warn = false;
    if (!remote.flood.Admit(now, relay.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size(), warn)) {
        if (warn) Log(LogLevel::Warn, "Multiplayer: player %d sends too many messages; some were dropped", from);
        return;
    }
    SendToAll(relay, 0);
}

void Network::Impl::HostDisconnect(int32_t player) {
    RemoveRemote(player);
    GiveAllBack(player);
    SendToAll({{"t", "left"}, {"id", player}}, 0);
    QueueEvent(Event::kLeft, player);
    Log(LogLevel::Info, "Multiplayer: player %d left", player);
}

// ---- the client's side

void Network::Impl::ClientWelcome(const nlohmann::json& message) {
    // A host that let an earlier try of this join in as well welcomes it twice; the first
    // welcome made this player, the second would make it a ghost of itself.
    if (connected) {
        if (!second_welcome_told) {
            second_welcome_told = true;
            Log(LogLevel::Info, "Multiplayer: the host welcomed this player again (as player %d); it stays player %d",
                IntOf(message, "id", 0), local_id);
        }
        return;
    }
    const int32_t theirs = IntOf(message, "proto", 1);
    if (theirs != net::kProtocol) {
        host_protocol = theirs;
        return;
    }
    local_id = IntOf(message, "id", 0);
    if (host_peer) enet_peer_timeout(host_peer, 0, 0, 0);
    connected = true;
    connecting = false;
    const auto shared = message.find("state");
    state = shared != message.end() && shared->is_object() ? *shared : nlohmann::json::object();
    host_level_seq = static_cast<uint32_t>(std::max(0, IntOf(message, "seq", 0)));
    ReadWelcomeRoster(message);
    SendTo(host_peer, {{"t", "hello"}, {"name", local_name}, {"look", local_look}, {"lookclips", WriteLookClips(local_look_clips)},
                      {"morphs", WriteMorphs(local_morphs)}, {"uid", uid}, {"proto", net::kProtocol}});
    const std::string* level = TextOf(message, "level");
    if (!bot_mode) ClientWelcomeLevel(level ? *level : std::string());
    if (!host) return;   // the host named a level outside the game's folders
    if (const auto owned = message.find("owners"); owned != message.end() && owned->is_array())
        for (const nlohmann::json& pair : *owned)
            if (pair.is_array() && pair.size() == 2 && pair[0].is_number_unsigned() && pair[1].is_number())
                SetOwner(pair[0].get<uint32_t>(), IntValue(pair[1], 1), false);
    QueueEvent(Event::kConnected, local_id);
    if (!bot_mode)
        Log(LogLevel::Info, "Multiplayer: joined as player %d (host's level: %s)", local_id, level ? level->c_str() : "");
}

// The welcome's players, names, looks and morphs.
void Network::Impl::ReadWelcomeRoster(const nlohmann::json& message) {
    if (const auto players = message.find("players"); players != message.end() && players->is_array())
        for (const nlohmann::json& p : *players)
            if (const int32_t id = IntValue(p, 0); p.is_number() && id != local_id) EnsureRemote(id);
    if (const auto names = message.find("names"); names != message.end() && names->is_object())
        for (const auto& [key, name] : names->items()) {
            int32_t id = 0;
            if (!name.is_string() || !KeyId(key, id)) continue;
            const std::string clean = net::CleanPeerText(name.get<std::string>(), std::string::npos);
            if (id == 1) host_names[1] = clean;
            if (const auto remote = remotes.find(id); remote != remotes.end()) remote->second.name = clean;
        }
    const auto clips = message.find("lookclips");
    if (const auto looks = message.find("looks"); looks != message.end() && looks->is_object())
        for (const auto& [key, look] : looks->items()) {
            int32_t id = 0;
            if (!look.is_string() || !KeyId(key, id)) continue;
            const bool hasClips = clips != message.end() && clips->is_object() && clips->contains(key);
            ApplyRemoteLook(id, look.get<std::string>(), hasClips ? &(*clips)[key] : nullptr);
        }
    if (const auto morphs = message.find("morphs"); morphs != message.end() && morphs->is_object())
        for (const auto& [key, weights] : morphs->items())
            if (int32_t id = 0; KeyId(key, id)) ApplyRemoteMorphs(id, weights);
}

void Network::Impl::ClientRoster(const std::string& type, const nlohmann::json& message) {
    if (type == "version") {
        // A refusal always ends the join, even one that names no version (read as 0).
        host_protocol = IntOf(message, "proto", 1);
        if (host_protocol == 0) host_protocol = -1;
    } else if (type == "joined") {
        const int32_t id = IntOf(message, "id", 0);
        if (id != local_id && !remotes.count(id)) EnsureRemote(id);
        QueueEvent(Event::kJoined, id);
    } else if (type == "left") {
        const int32_t id = IntOf(message, "id", 0);
        RemoveRemote(id);
        QueueEvent(Event::kLeft, id);
    } else if (type == "name") {
        const int32_t id = IntOf(message, "id", 0);
        const auto remote = remotes.find(id);
        if (remote == remotes.end()) return;
        const std::string* name = TextOf(message, "name");
        remote->second.name = net::CleanPeerText(name ? *name : std::string(), std::string::npos);
        const auto clips = message.find("lookclips");
        if (const std::string* look = TextOf(message, "look"))
            ApplyRemoteLook(id, *look, clips != message.end() ? &*clips : nullptr);
        if (const auto morphs = message.find("morphs"); morphs != message.end()) ApplyRemoteMorphs(id, *morphs);
    }
}



void Network::Impl::VersionMismatch() {
    const int32_t theirs = host_protocol < 0 ? 0 : host_protocol;
    Log(LogLevel::Warn, "Multiplayer: the host's engine speaks version %d of the protocol, this one %d: they can't play together",
        theirs, net::kProtocol);
    host_protocol = 0;
    Reset();
    QueueEvent(Event::kDisconnected, 0, "version");
}

void Network::Impl::ClientDisconnect() {
    host_peer = nullptr;
    ForgetOldConnection();
    if (connected) {
        Reset();
        QueueEvent(Event::kDisconnected, 0, "lost");
        Log(LogLevel::Warn, "Multiplayer: %s", "lost the connection to the host");
        return;
    }
    if (FallBackToRelay()) return;
    if (!direct_target || SupervisionNow() - join_start >= JoinPatience() || !Reconnect()) {
        Reset();
        QueueEvent(Event::kDisconnected, 0, "refused");
        Log(LogLevel::Warn, "Multiplayer: couldn't connect to the host");
        return;
    }
    ++retry_count;
    Log(LogLevel::Info, "Multiplayer: the host didn't let us in yet; asking again (try %d)", retry_count + 1);
}

// What the last connection left in the queues is from a host that will not hear of it again.
void Network::Impl::ForgetOldConnection() {
    for (ENetEvent& queued : pump_queue)
        if (queued.type == ENET_EVENT_TYPE_RECEIVE && queued.packet) enet_packet_destroy(queued.packet);
    pump_queue.clear();
    lag_queue.clear();
    heard_from_host = false;
}

bool Network::Impl::Reconnect() {
    host_peer = enet_host_connect(host, &host_address, net::kChannels, 0);
    if (!host_peer) return false;
    enet_peer_timeout(host_peer, kJoinTimeoutLimit, kJoinTimeout, kJoinTimeout);
    connecting = true;
    return true;
}

// ---- join supervision

void Network::Impl::RetryJoin() {
    if (!host_peer || connected) return;
    if (direct_target) ReconnectAfterSilence();
    if (!host_peer || host_peer->state != ENET_PEER_STATE_CONNECTING) return;
    CapConnectRetransmission(host_peer);
    if (clock >= next_wait_report) {
        Log(LogLevel::Info, "Multiplayer: no answer from the host yet (%.0f s); still asking", clock);
        next_wait_report += 10.0f;
    }
    // A host that never answers is given up on when the patience is spent: the transport's own
    // time-out while joining is a minute.
    if (direct_target && clock >= static_cast<float>(JoinPatience())) {
        Reset();
        QueueEvent(Event::kDisconnected, 0, "refused");
        Log(LogLevel::Warn, "Multiplayer: couldn't connect to the host");
    }
}

double Network::Impl::SupervisionNow() const { return net::SteadySeconds() + supervision_skew; }

// A host that said anything on this connection sent its welcome first: the welcome waits in this
// machine's own queues (the simulated lag), and asking again would make the player twice.
void Network::Impl::ReconnectAfterSilence() {
    if (host_peer->state != ENET_PEER_STATE_CONNECTED || heard_from_host) {
        connected_seen_at = -1.0;
        return;
    }
    const double now = SupervisionNow();
    if (connected_seen_at < 0.0) connected_seen_at = now;
    if (now - connected_seen_at < kSilentWelcomeWait || now - join_start >= JoinPatience()) return;
    // The goodbye lets the host forget the first try before the second comes.
    enet_peer_disconnect_now(host_peer, 0);
    host_peer = nullptr;
    ForgetOldConnection();
    connected_seen_at = -1.0;
    if (!Reconnect()) return;
    ++retry_count;
    Log(LogLevel::Info, "Multiplayer: through to the host but not let in; asking again (try %d)", retry_count + 1);
}

// Every reliable command the peer still waits to have acknowledged (the connect request among
// them) is sent again within a second.
void Network::Impl::CapConnectRetransmission(ENetPeer* peer) {
    for (ENetListIterator it = enet_list_begin(&peer->sentReliableCommands); it != enet_list_end(&peer->sentReliableCommands);
         it = enet_list_next(it)) {
        auto* command = reinterpret_cast<ENetOutgoingCommand*>(it);
        command->roundTripTimeout = std::min(command->roundTripTimeout, kConnectRetransmitCap);
    }
}

int Network::Impl::PatienceFrom(const char* given) {
    if (!given) return 180;
    return std::max(10, std::atoi(given));
}

int Network::Impl::JoinPatience() {
    static const int patience = PatienceFrom(std::getenv("KX_JOIN_PATIENCE"));
    return patience;
}

// ---- the roster

Network::Impl::Remote& Network::Impl::EnsureRemote(int32_t id) {
    Remote& remote = remotes[id];
    MakeAvatar(id, remote);
    return remote;
}

void Network::Impl::RemoveRemote(int32_t id) {
    const auto found = remotes.find(id);
    if (found == remotes.end()) return;
    RemoveAvatar(found->second);
    player_histories.erase(id);
    remotes.erase(found);
    remote_index_stale = true;
}

nlohmann::json Network::Impl::OwnersJson() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [object, owner] : owners) out.push_back({object, owner});
    return out;
}


std::vector<Network::PlayerInfo> Network::Impl::Players() const {
    std::vector<PlayerInfo> players;
    if (!host || !connected) return players;
    if (!(hosting && dedicated)) {
        PlayerInfo self;
        self.id = local_id;
        self.position = local.position;
        self.yaw = local.yaw;
        self.pitch = local.pitch;
        self.crouching = local.crouching;
        self.flashlight = local.flashlight;
        self.name = local_name;
        self.look = local_look;
        self.hands_present = local.hands[0].present || local.hands[1].present;
        self.hands[0] = local.hands[0];
        self.hands[1] = local.hands[1];
        self.position_valid = true;
        players.push_back(self);
    }
    const double now = net::SteadySeconds();
    for (const auto& [id, remote] : remotes) {
        PlayerInfo p;
        p.id = id;
        p.position = remote.position;
        p.avatar = remote.avatar;
        p.yaw = remote.yaw;
        p.pitch = remote.pitch;
        p.crouching = remote.crouching;
        p.flashlight = remote.flashlight;
        p.look = remote.look;
        p.rope = remote.rope;
        p.name = remote.name;
        const auto hostName = host_names.find(1);
        if (p.name.empty() && id == 1 && hostName != host_names.end()) p.name = hostName->second;
        if (p.name.empty()) p.name = "Player " + std::to_string(id);
        if (remote.hands_at >= 0.0 && now - remote.hands_at < net::kHandsShownFor) {
            p.hands_present = remote.hands[0].present || remote.hands[1].present;
            p.hands[0] = remote.hands[0];
            p.hands[1] = remote.hands[1];
        }
        p.position_valid = remote.position_known;
        // The body's right hand while it has one, else about where a hand hangs.
        const bool hand = scene && remote.right_hand != entt::null && scene->registry.valid(remote.right_hand);
        p.hand_point = hand ? glm::vec3(scene->WorldMatrix(remote.right_hand)[3]) : remote.position + glm::vec3(0.0f, 1.3f, 0.0f);
        players.push_back(p);
    }
    std::sort(players.begin(), players.end(), [](const PlayerInfo& a, const PlayerInfo& b) { return a.id < b.id; });
    return players;
}

} // namespace kx
