// Joining an online game: the lobby introduces the joiner to the host, both punch through their
// routers from their game sockets, and the joiner connects straight to the host with short
// time-outs; when that fails, through the lobby's relay, which forwards the ENet traffic as it
// is. The host's side answers introductions with punches and keeps relay legs open.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/Log.h"
#include "net/NetRead.h"
#include "net/NetworkImpl.h"

namespace kx {

namespace {

using net::IntMember;
using net::TextMember;

// Lobby answers only fill in fields: HandlePeer and HandleRelayed set target, HandleJoinRefusal
// sets join_error. UpdateOnlineJoin acts on them later, repeating the request while target.port is
// 0 and calling ConnectToTarget once it isn't. A direct try that is lost comes back through
// FallBackToRelay, which sets relay_join and sends the same loop round again. On the host's side
// HandleIntro punches at once, while HandleRelayRequest queues legs that UpdateRelayLegs keeps
// sending for.
constexpr float kRequestWindow = 6.0f;
constexpr float kRequestInterval = 1.0f;
constexpr float kRelayLegLife = 8.0f;
constexpr float kRelayLegInterval = 1.0f;
// ENet drops a direct peer after 2.5 to 3.5 s without an acknowledgement, which brings the relay
// try on quickly; ClientWelcome puts the default time-outs back.
constexpr enet_uint32 kDirectTimeoutLimit = 32;
constexpr enet_uint32 kDirectTimeoutMinimum = 2500;
constexpr enet_uint32 kDirectTimeoutMaximum = 3500;
constexpr int32_t kOverrideRelayAtOnce = 1;
constexpr int32_t kOverrideUnusableDirect = 2;
constexpr int32_t kDiscardPort = 9;

std::vector<std::string> Texts(const nlohmann::json& message, const char* key) {
    std::vector<std::string> texts;
    const auto found = message.find(key);
    if (found == message.end() || !found->is_array()) return texts;
    for (const nlohmann::json& item : *found)
        if (item.is_string()) texts.push_back(item.get<std::string>());
    return texts;
}

// A punch is never a broadcast: multicast addresses and the limited broadcast are skipped.
bool Punchable(const std::string& address) {
    if (!net::IsDottedQuad(address)) return false;
    // atoi stops at the first dot, so this is the first of the four numbers.
    const int first = std::atoi(address.c_str());
    return !(first >= 224 && first <= 239) && address != "255.255.255.255";
}

// Starting from an explicit array makes an empty list go out as [] and not as null.
nlohmann::json AddressList(const std::vector<std::string>& addresses) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& address : addresses) list.push_back(address);
    return list;
}

} // namespace

// ---- the joiner

void Network::Impl::StartOnlineJoin(const std::string& id) {
    // online_id outlives joining_id, which ConnectToTarget clears: FallBackToRelay needs it to ask
    // for the same game again.
    online_id = joining_id = id;
    online_join_start = 0.0f;
    next_join_request = 0.0f;
    port = 0;
    Log(LogLevel::Info, "Multiplayer: joining online game %s (through the lobby at %s)", id.c_str(), lobby.c_str());
}

// An introduction that has arrived wins over a refusal or a spent window, so target is looked at
// first. With next_join_request at 0 the first call sends at once; a request at clock 2.0 is
// repeated from 3.0 on, until more than 6 s have passed since online_join_start.
void Network::Impl::UpdateOnlineJoin() {
    if (target.port != 0) {
        ConnectToTarget();
        return;
    }
    if (!join_error.empty()) {
        FailOnlineJoin(join_error);
        return;
    }
    if (clock - online_join_start > kRequestWindow) {
        FailOnlineJoin("unreachable");
        return;
    }
    if (clock < next_join_request) return;
    next_join_request = clock + kRequestInterval;
    SendJoinRequest();
}

void Network::Impl::SendJoinRequest() {
    if (relay_join) {
        SendToLobby({{"op", "relay"}, {"id", joining_id}});
        return;
    }
    // The game socket's own port, for a host on the same network; without a socket it is 0, which
    // the host's Punch drops.
    const int32_t localPort = host ? static_cast<int32_t>(host->address.port) : 0;
    SendToLobby({{"op", "join"}, {"id", joining_id}, {"local", AddressList(net::LocalAddresses())}, {"lport", localPort}});
}

void Network::Impl::ConnectToTarget() {
    const std::string address = net::DottedQuad(target.host);
    if (target_is_relay) {
        // Sent ahead of the connect request so that the relay has the token first, and three times
        // because a datagram can get lost.
        for (int i = 0; i < 3; ++i) SendLobbyFromGameSocket(target, {{"op", "relay_client"}, {"token", relay_token}});
    } else {
        Punch(address, target.port);
    }
    // Reconnect uses this address for later tries.
    host_address = target;
    host_peer = enet_host_connect(host, &target, net::kChannels, 0);
    if (host_peer) {
        connecting = true;
        if (!target_is_relay)
            enet_peer_timeout(host_peer, kDirectTimeoutLimit, kDirectTimeoutMinimum, kDirectTimeoutMaximum);
    }
    joined_through_relay = target_is_relay;
    port = target.port;
    const bool relayed = target_is_relay;
    // A target left in place would make the next UpdateOnlineJoin connect again. The empty
    // joining_id makes HandleJoinRefusal ignore late refusals.
    target = {};
    target_is_relay = false;
    joining_id.clear();
    Log(LogLevel::Info, "Multiplayer: introduced; joining %s:%d%s", address.c_str(), static_cast<int>(port),
        relayed ? " (the lobby server's relay)" : "");
}

// The reason is taken by value: UpdateOnlineJoin passes the member join_error, and the text must
// outlast Reset to reach the event.
void Network::Impl::FailOnlineJoin(std::string reason) {
    Log(LogLevel::Warn, "Multiplayer: couldn't join the online game (%s)", reason.c_str());
    Reset();
    QueueEvent(Event::kDisconnected, 0, reason);
}

// ClientDisconnect calls this before it gives up. False means there is nothing left to fall back
// to: the join wasn't online, or the relay was already asked for or used. Otherwise the request
// window starts anew from the current clock.
bool Network::Impl::FallBackToRelay() {
    if (online_id.empty() || relay_join || joined_through_relay) return false;
    host_peer = nullptr;
    connecting = false;
    relay_join = true;
    joining_id = online_id;
    online_join_start = clock;
    next_join_request = 0.0f;
    Log(LogLevel::Info, "Multiplayer: no way through to the host directly; asking the lobby server to relay");
    return true;
}

void Network::Impl::Punch(const std::string& address, int32_t to) {
    // The range is checked before the port is narrowed to 16 bits, where 65537 would turn into 1.
    if (address.empty() || to <= 0 || to > 65535 || !Punchable(address)) return;
    ENetAddress at{};
    if (enet_address_set_host_ip(&at, address.c_str()) != 0) return;
    at.port = static_cast<enet_uint16>(to);
    for (int i = 0; i < 3; ++i) SendLobbyFromGameSocket(at, {{"op", "punch"}});
}

void Network::Impl::HandlePeer(const nlohmann::json& message) {
    // No target is set here; the next UpdateOnlineJoin sends a relay request instead, still within
    // the window already running.
    if (relay_override == kOverrideRelayAtOnce) {
        relay_join = true;
        next_join_request = 0.0f;
        return;
    }
    std::string address = TextMember(message, "addr");
    int32_t to = IntMember(message, "port", 0);
    const std::vector<std::string> local = Texts(message, "local");
    const std::string you = TextMember(message, "you");
    // The same outside address for both means they share a router, which may not pass traffic back
    // to its own outside address, so the host's first local address is used. If lport is missing,
    // the outside port stays. Loopback already reaches the host and is left alone.
    if (you == address && address.rfind("127.", 0) != 0 && !local.empty()) {
        address = local.front();
        to = IntMember(message, "lport", to);
    }
    // The direct try is still made, but to a port where no game answers, so it runs into its
    // time-out and takes the ordinary way to the relay.
    if (relay_override == kOverrideUnusableDirect)
        to = kDiscardPort;
    else if (to <= 0)
        return;
    ENetAddress at{};
    // An unusable answer leaves target as it was, and the requests go on until the window ends.
    if (to > 65535 || !net::IsDottedQuad(address) || enet_address_set_host_ip(&at, address.c_str()) != 0) return;
    at.port = static_cast<enet_uint16>(to);
    target = at;
    target_is_relay = false;
}

void Network::Impl::HandleRelayed(const nlohmann::json& message) {
    // Only the port comes from the message; the relay's host is the lobby's. A missing port, 0 or
    // 65536 all give 0 here, which UpdateOnlineJoin takes as no target yet.
    const auto relayPort = static_cast<enet_uint16>(IntMember(message, "port", 0) & 0xFFFF);
    target.host = lobby_address.host;
    target.port = relayPort;
    target_is_relay = relayPort != 0;
    relay_token = TextMember(message, "token");
}

void Network::Impl::HandleJoinRefusal(const nlohmann::json& message, const char* reason) {
    // A message without an id reads as empty text and would match an empty joining_id, hence the
    // first check.
    if (!joining_id.empty() && TextMember(message, "id") == joining_id) join_error = reason;
}

// ---- the host

void Network::Impl::HandleIntro(const nlohmann::json& message) {
    const std::string address = TextMember(message, "addr");
    const int32_t seenPort = IntMember(message, "port", 0);
    Punch(address, seenPort);
    const int32_t localPort = IntMember(message, "lport", 0);
    // A joiner on the same network sends from one of these addresses, not from the one the lobby
    // saw.
    for (const std::string& local : Texts(message, "local")) Punch(local, localPort);
    Log(LogLevel::Info, "Multiplayer: the lobby introduced a player at %s:%d", address.c_str(), seenPort);
}

void Network::Impl::HandleRelayRequest(const nlohmann::json& message) {
    const int32_t relayPort = IntMember(message, "port", 0) & 0xFFFF;
    if (relayPort != 0) {
        net::RelayLeg leg;
        leg.relay.host = lobby_address.host;
        leg.relay.port = static_cast<enet_uint16>(relayPort);
        leg.token = TextMember(message, "token");
        leg.expires = clock + kRelayLegLife;
        // Zero makes the leg due at the next UpdateRelayLegs.
        leg.next_send = 0.0f;
        relay_legs.push_back(leg);
    }
    Log(LogLevel::Info, "Multiplayer: a player joins through the lobby server's relay (port %d)", relayPort);
}

// A leg made at clock 100 sends its token at the first update, then about once a second, and goes
// at the first update past 108. Expired legs are erased after the loop, since erasing inside it
// would invalidate the iteration.
void Network::Impl::UpdateRelayLegs() {
    for (net::RelayLeg& leg : relay_legs) {
        if (clock < leg.next_send) continue;
        leg.next_send = clock + kRelayLegInterval;
        SendLobbyFromGameSocket(leg.relay, {{"op", "relay_host"}, {"token", leg.token}});
    }
    std::erase_if(relay_legs, [this](const net::RelayLeg& leg) { return clock > leg.expires; });
}

// Once online_id is empty FallBackToRelay refuses, so a lost direct try has to be offered to it
// before this runs. relay_override is kept.
void Network::Impl::ClearOnlineJoin() {
    online_id.clear();
    joining_id.clear();
    join_error.clear();
    relay_token.clear();
    relay_legs.clear();
    target = {};
    target_is_relay = relay_join = joined_through_relay = false;
}

} // namespace kx
