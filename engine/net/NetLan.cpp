// LAN discovery: the host's listener that answers searches with a description of its game, and
// the searcher's socket that broadcasts once a second while a script keeps asking and keeps
// every answer. Main thread only; the datagrams never touch the game socket.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/Log.h"
#include "net/NetworkImpl.h"
#include "platform/Sockets.h"

namespace kx {

namespace {

constexpr char kSearch[] = "KXLAN?1";
constexpr char kAnswer[] = "KXLAN!1";
// Both tags are seven characters long, which this constant has to match: ReadAnswers compares that
// many bytes and StoreAnswer parses from the byte after them.
constexpr size_t kTagBytes = 7;
// Seconds. With a search going out each second, a game stays listed through a missed answer or two
// before it drops out.
constexpr float kListedFor = 3.0f;
constexpr float kSearchLastsFor = 4.0f;
constexpr float kSearchInterval = 1.0f;
constexpr uint32_t kLoopbackHost = 0x0100007Fu;   // 127.0.0.1, network byte order

// A member read as a 32-bit integer: the default when absent, false (drop the answer) when it
// has another type or doesn't fit.
bool ReadInt(const nlohmann::json& object, const char* key, int32_t fallback, int32_t& out) {
    const auto found = object.find(key);
    if (found == object.end()) {
        out = fallback;
        return true;
    }
    if (!found->is_number()) return false;
    // Read as a double so that fractions and large numbers can be checked before the cast, which
    // is undefined for a value out of range. 7.9 passes and becomes 7; 3000000000 is refused.
    const double value = found->get<double>();
    if (!std::isfinite(value) || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

bool ReadText(nlohmann::json& object, const char* key, const std::string& fallback, std::string& out) {
    const auto found = object.find(key);
    if (found == object.end()) {
        out = fallback;
        return true;
    }
    if (!found->is_string()) return false;
    // The string is moved out, so a member can be read only once.
    out = std::move(found->get_ref<std::string&>());
    return true;
}

// The answer's members with the defaults of absent ones, moved out of it; false when one has the
// wrong type.
bool ReadAnswer(nlohmann::json& answer, const std::string& source, std::string& key, Network::FoundGame& game) {
    // An answer without a key is filed under its sender's address. On failure `key` and `game` may
    // be partly filled, so the caller must discard them.
    if (!ReadText(answer, "key", source, key) || !ReadInt(answer, "port", Network::kDefaultPort, game.port) ||
        !ReadText(answer, "host", "", game.host) || !ReadInt(answer, "players", 0, game.players) ||
        !ReadInt(answer, "max", 0, game.max))
        return false;
    const auto info = answer.find("info");
    if (info != answer.end() && !info->is_object()) return false;
    game.info = info != answer.end() ? std::move(*info) : nlohmann::json::object();
    return true;
}

ENetAddress AddressAt(uint32_t host, uint16_t port) {
    ENetAddress address{};
    // ENet takes the host in network byte order but the port in the machine's own order, so the
    // port isn't swapped here.
    address.host = host;
    address.port = port;
    return address;
}

// The host key's number: 32 bits of the system's random device, which no one on the network
// can guess from the time.
uint32_t KeyNumber() {
    std::random_device device;
    return static_cast<uint32_t>(device());
}

} // namespace

namespace net {

void SendUdpText(ENetSocket socket, const ENetAddress& to, const std::string& text) {
    if (socket == ENET_SOCKET_NULL) return;
    ENetBuffer buffer;
    // ENetBuffer has no const pointer; sending only reads the text. The result is ignored, since a
    // searcher asks again a second later.
    buffer.data = const_cast<char*>(text.data());
    buffer.dataLength = text.size();
    enet_socket_send(socket, &to, &buffer, 1);
}

bool IsDottedQuad(const std::string& text) {
    int parts = 0;
    size_t at = 0;
    // `<=` lets a trailing dot count as an empty part: for "1.2.3." the last pass starts at 6, the
    // text's size, finds no digits and refuses it. The empty string fails the same way.
    while (at <= text.size()) {
        size_t end = text.find('.', at);
        if (end == std::string::npos) end = text.size();
        const size_t digits = end - at;
        // Three digits at most also keeps `value` at or below 999, so a long run of digits can't
        // overflow it.
        if (digits == 0 || digits > 3) return false;
        int value = 0;
        for (size_t i = at; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        if (value > 255) return false;
        ++parts;
        at = end + 1;
        if (end == text.size()) break;
    }
    return parts == 4;
}

std::string DottedQuad(uint32_t host) {
    // Written by hand: every answer's source goes through here.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&host);
    std::string text;
    text.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) text += '.';
        const unsigned value = bytes[i];
        if (value >= 100) text += static_cast<char>('0' + value / 100);
        // The remainder keeps inner zeros: 105 gives '1', then 105 / 10 % 10 = 0, then '5'.
        if (value >= 10) text += static_cast<char>('0' + value / 10 % 10);
        text += static_cast<char>('0' + value % 10);
    }
    return text;
}

bool ReadDatagram(ENetSocket socket, ENetAddress& from, std::string& bytes) {
    char buffer[kDatagramBuffer + 1];
    ENetBuffer into;
    into.data = buffer;
    into.dataLength = kDatagramBuffer;
    const int got = enet_socket_receive(socket, &from, &into, 1);
    // Nothing waiting, an error and an empty datagram all return false, and the callers then stop
    // reading until the next step.
    if (got <= 0) return false;
    // In bounds even for a full read, because the array has one byte more than the length given to
    // ENet.
    buffer[got] = '\0';
    // The length is passed so that zero bytes inside the datagram survive; the exact comparison in
    // AnswerSearches depends on it.
    bytes.assign(buffer, static_cast<size_t>(got));
    return true;
}

std::vector<std::string> LocalAddresses() {
    std::vector<std::string> own;
    for (const std::string& address : platform::HostNameAddresses()) {
        if (own.size() >= 4) break;
        if (address.rfind("127.", 0) == 0 || std::find(own.begin(), own.end(), address) != own.end()) continue;
        own.push_back(address);
    }
    return own;
}

StoredGame& FindOrInsertGame(std::map<std::string, StoredGame>& games, const std::string& key) {
    if (const auto found = games.find(key); found != games.end()) return found->second;
    // Only a new key reaches this point, so refreshing a known game never evicts another. The game
    // heard from longest ago makes room before the insertion, which keeps the map within its
    // limit.
    if (games.size() >= kFoundGamesLimit) {
        const auto oldest = std::min_element(games.begin(), games.end(), [](const auto& a, const auto& b) {
            return a.second.last_seen < b.second.last_seen;
        });
        games.erase(oldest);
    }
    return games[key];
}

std::vector<Network::FoundGame> ListFresh(const std::map<std::string, StoredGame>& games, float now, float window,
                                          const std::string& own, bool byPort) {
    std::vector<Network::FoundGame> fresh;
    for (const auto& [key, stored] : games) {
        // A game exactly `window` seconds old is still listed. Stale entries are only skipped
        // here, not erased.
        if (now - stored.last_seen > window) continue;
        if (!own.empty() && key == own) continue;
        fresh.push_back(stored.game);
    }
    // The map hands the games over in key order and the sort is stable, so games that compare
    // equal keep their places from one call to the next.
    std::stable_sort(fresh.begin(), fresh.end(), [byPort](const Network::FoundGame& a, const Network::FoundGame& b) {
        if (a.host != b.host) return a.host < b.host;
        return byPort ? a.port < b.port : a.address < b.address;
    });
    return fresh;
}

} // namespace net

// ---- the host's listener

void Network::Impl::OpenLanListener() {
    // Reopening releases the previous socket first; otherwise its handle would be overwritten and
    // lost.
    CloseLanListener();
    ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
    if (socket != ENET_SOCKET_NULL) {
        // Has to come before the bind, which is the call it affects.
        enet_socket_set_option(socket, ENET_SOCKOPT_REUSEADDR, 1);
        // AnswerSearches reads until nothing is left, on the main thread; a blocking socket would
        // stall the game there.
        enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
        ENetAddress any = AddressAt(ENET_HOST_ANY, lan_port);
        if (enet_socket_bind(socket, &any) == 0) {
            lan_listener = socket;
        } else {
            Log(LogLevel::Warn, "Multiplayer: can't listen for LAN searches on UDP port %d; join this game by address",
                static_cast<int>(lan_port));
            enet_socket_destroy(socket);
        }
    }
    // Made even when the bind failed, and new at each opening. Port 5000 and number 42 give
    // "5000-42". LanGames uses it to leave the host's own game out of its list.
    host_key = std::to_string(port) + "-" + std::to_string(KeyNumber());
}

void Network::Impl::CloseLanListener() {
    if (lan_listener != ENET_SOCKET_NULL) enet_socket_destroy(lan_listener);
    lan_listener = ENET_SOCKET_NULL;
}

int32_t Network::Impl::PlayerCount() const {
    int32_t connectedRemotes = 0;
    for (const auto& [id, remote] : remotes)
        if (remote.peer) ++connectedRemotes;
    // The one added is the host's own player, who has no entry with a peer.
    return connectedRemotes + 1;
}

std::string Network::Impl::AnswerText() const {
    // nlohmann's objects keep their members in name order: the compact text has them sorted.
    const nlohmann::json answer = {{"host", local_name}, {"info", advertised_info}, {"key", host_key},
                                   {"max", max_players}, {"players", PlayerCount()}, {"port", port}};
    // With `replace`, a name or info text that isn't valid UTF-8 gets substitute characters; the
    // default handler would throw. The indent of -1 keeps the text on one line.
    return std::string(kAnswer) + answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- the discovery step

void Network::Impl::UpdateDiscovery(float dt) {
    // Advanced first, because the search timers and the answers' `last_seen` stamps below are
    // measured on this clock.
    discovery_clock += dt;
    UpdateOnlineListing();
    AnswerSearches();
    UpdateLanSearch();
}

void Network::Impl::AnswerSearches() {
    if (lan_listener == ENET_SOCKET_NULL) return;
    std::string bytes;
    // The limit bounds the work of one step. Searches are read and dropped even while nothing is
    // advertised, so old ones don't wait in the socket to be answered later.
    for (int read = 0; read < net::kReadsPerStep; ++read) {
        ENetAddress from{};
        if (!net::ReadDatagram(lan_listener, from, bytes)) return;
        // Only the exact seven bytes: a keyed search ("KXLAN?1 key") is never answered, nor
        // the search with a zero byte and more after it.
        if (advertised && bytes == kSearch) net::SendUdpText(lan_listener, from, AnswerText());
    }
}

void Network::Impl::UpdateLanSearch() {
    if (lan_search == ENET_SOCKET_NULL) return;
    // LanGames renews `last_search_request`, so the search lives only as long as something keeps
    // calling it.
    if (discovery_clock - last_search_request > kSearchLastsFor) {
        StopLanSearch();
        return;
    }
    if (discovery_clock >= next_search_send) {
        // Counted from now and not from the time it was due, so a long frame is followed by one
        // search, not a burst.
        next_search_send = discovery_clock + kSearchInterval;
        SendSearches();
    }
    ReadAnswers();
}

void Network::Impl::SendSearches() {
    std::vector<uint32_t> targets = broadcast_searches ? broadcast_addresses : std::vector<uint32_t>{};
    // Added even when broadcasts are off, so a game on this same machine can still be found.
    targets.push_back(kLoopbackHost);
    for (uint32_t to : targets) net::SendUdpText(lan_search, AddressAt(to, lan_port), kSearch);
    if (search_key.empty()) return;
    const std::string keyed = std::string(kSearch) + " " + search_key;
    for (uint32_t to : targets) net::SendUdpText(lan_search, AddressAt(to, lan_port), keyed);
}

void Network::Impl::ReadAnswers() {
    std::string bytes;
    for (int read = 0; read < net::kReadsPerStep; ++read) {
        ENetAddress from{};
        if (!net::ReadDatagram(lan_search, from, bytes)) return;
        if (bytes.size() > kTagBytes && bytes.compare(0, kTagBytes, kAnswer) == 0) StoreAnswer(from, bytes);
    }
}

void Network::Impl::StoreAnswer(const ENetAddress& from, const std::string& bytes) {
    // Exceptions are turned off: malformed text yields a discarded value, which the object check
    // below refuses along with arrays and plain numbers.
    nlohmann::json answer = nlohmann::json::parse(bytes.data() + kTagBytes, bytes.data() + bytes.size(), nullptr, false);
    if (!answer.is_object()) return;
    const std::string source = net::DottedQuad(from.host);
    const bool loopback = source.rfind("127.", 0) == 0;
    std::string key;
    FoundGame read;
    if (!ReadAnswer(answer, source, key, read)) return;
    // Done only after the whole answer was accepted, so a malformed one can't push a good game out
    // of a full map.
    net::StoredGame& stored = net::FindOrInsertGame(lan_games, key);
    // A game on this machine may answer both over loopback and over the network. The network
    // address wins in either order: it replaces a loopback one, and a later loopback answer leaves
    // it alone.
    const bool keepNetworkAddress = loopback && !stored.game.address.empty() && !stored.loopback;
    if (!keepNetworkAddress) {
        stored.game.address = source;
        stored.loopback = loopback;
    }
    // The kept address is carried into `read` first, since the next assignment replaces the whole
    // stored game.
    read.address = std::move(stored.game.address);
    stored.game = std::move(read);
    stored.last_seen = discovery_clock;
}

// ---- the searcher's side

std::vector<Network::FoundGame> Network::Impl::LanGames(const std::string& key) {
    // Set before the socket opens; with an old time here the next UpdateLanSearch would close it
    // again at once.
    last_search_request = discovery_clock;
    search_key = key;
    if (lan_search == ENET_SOCKET_NULL && !OpenSearchSocket()) return {};
    return net::ListFresh(lan_games, discovery_clock, kListedFor, IsHostSide() ? host_key : std::string(), true);
}

bool Network::Impl::OpenSearchSocket() {
    ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
    if (socket == ENET_SOCKET_NULL) return false;
    enet_socket_set_option(socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1);
    // Port 0 lets the system choose a free one; hosts reply to whatever port the search came from.
    ENetAddress any = AddressAt(ENET_HOST_ANY, 0);
    if (enet_socket_bind(socket, &any) != 0) {
        enet_socket_destroy(socket);
        return false;
    }
    lan_search = socket;
    // Already due, so the first search leaves at the next discovery step. Until answers arrive the
    // list is empty.
    next_search_send = 0.0f;
    RebuildBroadcastAddresses();
    return true;
}

void Network::Impl::RebuildBroadcastAddresses() {
    broadcast_addresses.assign(1, 0xFFFFFFFFu);
    for (const std::string& text : platform::HostNameAddresses()) {
        ENetAddress address{};
        if (enet_address_set_host_ip(&address, text.c_str()) != 0) continue;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address.host);
        if (bytes[0] == 127) continue;
        uint32_t broadcast = address.host;
        // The bytes are in network order, so index 3 is the last octet: a host ending in .17 gives
        // the broadcast address ending in .255.
        reinterpret_cast<uint8_t*>(&broadcast)[3] = 255;
        // Two local addresses that differ only in the last octet give the same broadcast address;
        // listing it twice would send every search twice.
        if (std::find(broadcast_addresses.begin(), broadcast_addresses.end(), broadcast) == broadcast_addresses.end())
            broadcast_addresses.push_back(broadcast);
    }
}

void Network::Impl::StopLanSearch() {
    if (lan_search != ENET_SOCKET_NULL) enet_socket_destroy(lan_search);
    lan_search = ENET_SOCKET_NULL;
    // The next search starts from an empty list, without games left over from this one.
    lan_games.clear();
}

// ---- the face

void Network::UpdateDiscovery(float dt) { impl_->UpdateDiscovery(dt); }

std::vector<Network::FoundGame> Network::LanGames(const std::string& key) { return impl_->LanGames(key); }

const std::string& Network::HostKey() const { return impl_->host_key; }

void Network::Advertise(const nlohmann::json& info, bool on) { SetAdvertisedInfo(info, on); }

} // namespace kx
