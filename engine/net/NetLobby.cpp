// The lobby client: lobby datagrams over the game socket (taken off it before ENet sees them)
// and over a listing socket of their own, the hosted game's registration, the list of online
// games for scripts, and the online status the game's interface shows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/Log.h"
#include "net/NetRead.h"
#include "net/NetworkImpl.h"

namespace kx {

namespace {

using net::IntMember;
using net::TextMember;

// Lobby traffic takes two separate paths. On the game socket, LobbyIntercept picks out datagrams
// by this prefix and either queues them for DrainLobbyQueue or handles them at once; both ways end
// in HandleLobbyMessage, which checks the sender and the member types, keeps the cookie and then
// acts according to whether this machine hosts or is joining. The listing socket exists only while
// OnlineGames keeps being called: UpdateOnlineListing sends the requests, reads the answers into
// online_games and closes the socket when the calls stop. OnlineStatus derives its state from the
// times both paths record.
constexpr char kLobbyPrefix[] = "KXLB1 ";
// The prefix without its terminating zero: five characters and a space. It has to change together
// with the text.
constexpr size_t kPrefixBytes = 6;
constexpr float kRegistrationInterval = 2.0f;
constexpr float kListInterval = 2.0f;
constexpr float kListingLastsFor = 4.0f;
// Three list intervals, so a game missing from one or two answers does not drop out of the list.
constexpr float kListedFor = 6.0f;
// Longer than three send intervals, so requests at 0, 2, 4 and 6 seconds can all go unanswered
// before the lobby counts as out of reach.
constexpr float kLobbySilence = 7.0f;

std::string LobbyText(const nlohmann::json& message) {
    // Names and info may hold bytes that are not valid UTF-8; the replace handler substitutes
    // them, where the default one would throw.
    return std::string(kLobbyPrefix) + message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ParseObject(const char* bytes, size_t length) {
    // With exceptions turned off, bad input gives a discarded value, which is no object either, so
    // callers need only test is_object().
    nlohmann::json parsed = nlohmann::json::parse(bytes, bytes + length, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json();
}

enum class Member { Text, Number, Array, Object };

bool HasType(const nlohmann::json& value, Member type) {
    switch (type) {
    case Member::Text: return value.is_string();
    case Member::Number: return value.is_number();
    case Member::Array: return value.is_array();
    case Member::Object: return value.is_object();
    }
    return false;
}

struct MemberType {
    const char* name;
    Member type;
};

// The members each message from the lobby is read with; a message where one has another type is
// dropped whole.
const std::vector<MemberType>& MembersOf(const std::string& op) {
    static const std::map<std::string, std::vector<MemberType>> kMembers = {
        {"cookie", {{"cookie", Member::Text}}},
        {"hosted", {{"id", Member::Text}, {"public", Member::Text}}},
        {"intro", {{"addr", Member::Text}, {"port", Member::Number}, {"local", Member::Array}, {"lport", Member::Number}}},
        {"relay", {{"port", Member::Number}, {"token", Member::Text}}},
        {"peer", {{"addr", Member::Text}, {"port", Member::Number}, {"local", Member::Array}, {"lport", Member::Number},
                  {"you", Member::Text}}},
        {"relayed", {{"port", Member::Number}, {"token", Member::Text}}},
        {"norelay", {{"id", Member::Text}}},
        {"gone", {{"id", Member::Text}}},
        {"games", {{"games", Member::Array}}},
    };
    static const std::vector<MemberType> kNone;
    // An op that is not in the table has no members to check and passes; HandleLobbyMessage then
    // finds no branch for it, though it still takes its cookie.
    const auto found = kMembers.find(op);
    return found != kMembers.end() ? found->second : kNone;
}

bool MembersOfType(const nlohmann::json& object, const std::vector<MemberType>& members) {
    for (const MemberType& member : members) {
        const auto found = object.find(member.name);
        // A missing member passes; only a wrong type fails. Whoever reads the members must cope
        // with absent ones.
        if (found != object.end() && !HasType(*found, member.type)) return false;
    }
    return true;
}

bool MembersWellTyped(const nlohmann::json& message, const std::string& op) {
    if (!MembersOfType(message, MembersOf(op))) return false;
    // A cookie may come with any op, so it is checked apart from the table; reading it as a string
    // later would throw on another type.
    const auto cookie = message.find("cookie");
    return cookie == message.end() || cookie->is_string();
}

nlohmann::json AddressList(const std::vector<std::string>& addresses) {
    // Made an array explicitly, so that no addresses are written as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& address : addresses) list.push_back(address);
    return list;
}

} // namespace

namespace net {

int ENET_CALLBACK LobbyIntercept(ENetHost* host, ENetEvent*) {
    // Returning 0 leaves the datagram to ENet, and returning 1 tells it the datagram has been
    // dealt with. A bare prefix with nothing after it is left to ENet.
    if (host->receivedDataLength <= kPrefixBytes || std::memcmp(host->receivedData, kLobbyPrefix, kPrefixBytes) != 0)
        return 0;
    // Not only the network that hosted or joined last: every network in the process hears the
    // lobby on its own game socket.
    Network::Impl* current = OwnerOf(host);
    if (!current || current->host != host) return 1;
    const uint8_t* payload = host->receivedData + kPrefixBytes;
    const size_t length = host->receivedDataLength - kPrefixBytes;
    // On the pump thread the datagram is only copied into the queue, to be handled when
    // DrainLobbyQueue runs; on other threads it is handled right here.
    if (std::this_thread::get_id() == current->pump_thread_id) {
        current->QueueLobbyDatagram(host->receivedAddress, payload, length);
        return 1;
    }
    const nlohmann::json message = ParseObject(reinterpret_cast<const char*>(payload), length);
    if (message.is_object()) current->HandleLobbyMessage(host->receivedAddress, message);
    return 1;
}

} // namespace net

// ---- sending and receiving

void Network::Impl::SendToLobby(nlohmann::json message) {
    // The message is taken by value, so adding the cookie leaves the caller's copy alone.
    if (!cookie.empty()) message["cookie"] = cookie;
    if (!host || lobby_address.host == 0) return;
    net::SendUdpText(host->socket, lobby_address, LobbyText(message));
}

void Network::Impl::SendLobbyFromGameSocket(const ENetAddress& to, const nlohmann::json& message) {
    // Bypasses ENet but leaves from the game's own port. Unlike SendToLobby, it takes any address
    // and adds no cookie.
    if (host) net::SendUdpText(host->socket, to, LobbyText(message));
}

void Network::Impl::QueueLobbyDatagram(const ENetAddress& source, const uint8_t* bytes, size_t length) {
    // When the queue is full the newest datagram is dropped and the waiting ones stay.
    if (lobby_queue.size() >= net::kLobbyQueueLimit) return;
    lobby_queue.push_back({source, std::string(reinterpret_cast<const char*>(bytes), length)});
}

void Network::Impl::DrainLobbyQueue() {
    // Every frame of every network comes here: an empty queue is left alone, since a fresh
    // deque to swap in costs two allocations.
    if (lobby_queue.empty()) return;
    // Taken out whole before handling, so anything queued meanwhile lands in the new queue and
    // cannot disturb this loop.
    std::deque<net::LobbyDatagram> queued = std::exchange(lobby_queue, {});
    for (const net::LobbyDatagram& datagram : queued) {
        const nlohmann::json message = ParseObject(datagram.payload.data(), datagram.payload.size());
        if (message.is_object()) HandleLobbyMessage(datagram.source, message);
    }
}

bool Network::Impl::FromLobby(const ENetAddress& source) const {
    // Address and port must both match, and with no lobby set nothing matches.
    return lobby_address.host != 0 && source.host == lobby_address.host && source.port == lobby_address.port;
}

void Network::Impl::HandleLobbyMessage(const ENetAddress& source, const nlohmann::json& message) {
    if (!FromLobby(source)) return;
    const std::string op = TextMember(message, "op");
    if (!MembersWellTyped(message, op)) return;
    // Stored before the op is acted on, so whatever a handler sends to the lobby already carries
    // the new cookie.
    if (const auto given = message.find("cookie"); given != message.end()) cookie = given->get<std::string>();
    const bool hostingNow = host && hosting;
    if (op == "cookie") {
        // Both times are set to zero so that the next registration and join request are due at
        // once, now with the cookie, instead of waiting out their intervals.
        next_registration = 0.0f;
        next_join_request = 0.0f;
    } else if (op == "hosted" && hostingNow) {
        HandleHosted(message);
    } else if (op == "intro" && hostingNow) {
        HandleIntro(message);
    } else if (op == "relay" && hostingNow) {
        // The flag relay_join decides which answer a pending join listens to: "peer" while it is
        // clear, "relayed" once it is set.
        HandleRelayRequest(message);
    } else if (op == "peer" && JoinPending() && !relay_join) {
        HandlePeer(message);
    } else if (op == "relayed" && JoinPending() && relay_join) {
        HandleRelayed(message);
    } else if (op == "norelay" && !hostingNow) {
        HandleJoinRefusal(message, "unreachable");
    } else if (op == "gone" && !hostingNow) {
        HandleJoinRefusal(message, "gone");
    }
}

void Network::Impl::HandleHosted(const nlohmann::json& message) {
    game_id = TextMember(message, "id");
    public_address = TextMember(message, "public");
    // Restarts the silence that OnlineStatus measures.
    last_hosted_answer = clock;
}

// ---- registration

void Network::Impl::UpdateLobbyHosting() {
    if (!(list_online && advertised && lobby_address.host != 0)) {
        // Sent once: SendBye clears the flag, so later calls return without sending.
        if (lobby_registered) SendBye();
        return;
    }
    const float now = clock;
    // The first registration ignores the timer and starts the silence count now; otherwise an old
    // time could show the lobby as unreachable before it had a chance to answer.
    if (!lobby_registered)
        last_hosted_answer = now;
    else if (now < next_registration)
        return;
    lobby_registered = true;
    next_registration = now + kRegistrationInterval;
    // The whole record is sent each time, so changes such as the player count reach the lobby
    // within one interval.
    SendToLobby({{"op", "host"}, {"key", host_key}, {"port", port}, {"host", local_name}, {"players", PlayerCount()},
                 {"max", max_players}, {"info", advertised_info}, {"local", AddressList(net::LocalAddresses())}});
}

void Network::Impl::SendBye() {
    SendToLobby({{"op", "bye"}, {"key", host_key}});
    lobby_registered = false;
    game_id.clear();
}

// ---- the online listing

std::vector<Network::FoundGame> Network::Impl::OnlineGames() {
    // Every call extends the listing's life, even one that returns early. The socket is opened on
    // demand, and answers come in during later updates, so a script has to keep asking.
    last_list_request = discovery_clock;
    if (lobby_address.host == 0) return {};
    if (listing_socket == ENET_SOCKET_NULL) {
        ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
        if (socket == ENET_SOCKET_NULL) return {};
        // Reading happens during updates and must not wait for data.
        enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
        // The port stays 0, which lets the system choose a free one.
        ENetAddress any{};
        any.host = ENET_HOST_ANY;
        if (enet_socket_bind(socket, &any) != 0) {
            enet_socket_destroy(socket);
            return {};
        }
        listing_socket = socket;
        next_list_send = 0.0f;
    }
    return net::ListFresh(online_games, discovery_clock, kListedFor, IsHostSide() ? game_id : std::string(), false);
}

void Network::Impl::UpdateOnlineListing() {
    if (listing_socket == ENET_SOCKET_NULL) return;
    // With the last call at 10.0, the listing is still open at 14.0 and closes after that.
    if (discovery_clock - last_list_request > kListingLastsFor) {
        StopOnlineListing();
        return;
    }
    if (discovery_clock >= next_list_send && lobby_address.host != 0) {
        next_list_send = discovery_clock + kListInterval;
        // Set by the first request after the socket opened and left alone by later ones, so the
        // silence is measured from the start.
        if (first_list_send < 0.0f) first_list_send = discovery_clock;
        net::SendUdpText(listing_socket, lobby_address, std::string(kLobbyPrefix) + "{\"op\":\"list\"}");
    }
    ReadGamesAnswers();
}

void Network::Impl::ReadGamesAnswers() {
    std::string bytes;
    // Rejected datagrams count as reads too, which bounds the work of one step; the rest wait in
    // the socket.
    for (int read = 0; read < net::kReadsPerStep; ++read) {
        ENetAddress from{};
        if (!net::ReadDatagram(listing_socket, from, bytes)) return;
        if (!FromLobby(from) || bytes.size() <= kPrefixBytes || bytes.compare(0, kPrefixBytes, kLobbyPrefix) != 0)
            continue;
        const nlohmann::json message = ParseObject(bytes.data() + kPrefixBytes, bytes.size() - kPrefixBytes);
        if (!message.is_object() || TextMember(message, "op") != "games") continue;
        const auto games = message.find("games");
        if (games == message.end() || !games->is_array()) continue;
        // An empty list is still an answer and shows that the lobby is reachable.
        last_games_answer = discovery_clock;
        StoreGames(*games);
    }
}

void Network::Impl::StoreGames(const nlohmann::json& games) {
    for (const nlohmann::json& listed : games) {
        if (!listed.is_object()) continue;
        const auto id = listed.find("id");
        if (id == listed.end() || !id->is_string()) continue;
        const auto info = listed.find("info");
        // An element whose members have the wrong types is skipped like one without an id.
        if (!MembersOfType(listed, {{"host", Member::Text}, {"players", Member::Number}, {"max", Member::Number}}))
            continue;
        // A known id updates its entry in place. Games absent from an answer are not removed here;
        // they age out through last_seen.
        net::StoredGame& stored = net::FindOrInsertGame(online_games, id->get<std::string>());
        // An id of "a1" becomes the address "online:a1", with port 0 because no direct endpoint is
        // given.
        stored.game.address = "online:" + id->get<std::string>();
        stored.game.port = 0;
        stored.game.host = TextMember(listed, "host");
        stored.game.players = IntMember(listed, "players", 0);
        stored.game.max = IntMember(listed, "max", 0);
        stored.game.info = info != listed.end() && info->is_object() ? *info : nlohmann::json::object();
        stored.last_seen = discovery_clock;
    }
}

void Network::Impl::StopOnlineListing() {
    if (listing_socket != ENET_SOCKET_NULL) enet_socket_destroy(listing_socket);
    listing_socket = ENET_SOCKET_NULL;
    online_games.clear();
    // A negative time marks that nothing has been sent or answered yet; OnlineStatus tests for it.
    first_list_send = -100.0f;
    last_games_answer = -100.0f;
}

// ---- the online status

Network::OnlineStatusRecord Network::Impl::OnlineStatus() const {
    OnlineStatusRecord status;
    status.relayed = host && !hosting && joined_through_relay;
    if (lobby_address.host == 0) {
        status.state = "off";
    } else if (IsHostSide() && list_online && advertised) {
        status.id = game_id;
        status.address = public_address;
        // Silence outranks an id still held: with the last answer at 20.0, a clock of 27.5 gives
        // "unreachable" even for a listed game.
        status.state = clock - last_hosted_answer > kLobbySilence ? "unreachable" : !game_id.empty() ? "listed" : "listing";
    } else if (listing_socket == ENET_SOCKET_NULL) {
        status.state = "ready";
    } else if (last_games_answer >= first_list_send && last_games_answer > -100.0f &&
               discovery_clock - last_games_answer <= kLobbySilence) {
        status.state = "searching";
    } else if (first_list_send >= 0.0f && discovery_clock - first_list_send > kLobbySilence) {
        // Before the first "list" has gone the lobby is being reached, not out of reach.
        status.state = "unreachable";
    } else {
        status.state = "connecting";
    }
    return status;
}

} // namespace kx
