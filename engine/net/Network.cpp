#include "net/Network.h"

#include <enet/enet.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <cstdlib>
#include <unordered_map>

#include "base/Log.h"
#include "net/NetworkImpl.h"

namespace kx {

namespace {

// Whether the name lies under the reserved "invalid" domain, which never resolves: the answer is
// no at once, without asking a name server.
bool ReservedInvalid(const std::string& host) {
    static constexpr std::string_view kInvalid = "invalid";
    std::string name = host;
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.size() < kInvalid.size()) return false;
    const size_t at = name.size() - kInvalid.size();
    if (at > 0 && name[at - 1] != '.') return false;
    for (size_t i = 0; i < kInvalid.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[at + i])) != kInvalid[i]) return false;
    return true;
}

} // namespace

namespace net {

bool Resolve(const std::string& host, int32_t port, ENetAddress& out) {
    if (host.empty() || port < 1 || port > 65535 || ReservedInvalid(host)) return false;
    // A dotted quad needs no lookup; a name goes through the resolver.
    if (enet_address_set_host_ip(&out, host.c_str()) != 0 && enet_address_set_host(&out, host.c_str()) != 0)
        return false;
    out.port = static_cast<enet_uint16>(port);
    return true;
}

void SplitHostPort(const std::string& address, std::string& host, int32_t& port) {
    const size_t colon = address.find(':');
    host = address.substr(0, colon);
    if (colon != std::string::npos) port = std::atoi(address.c_str() + colon + 1);
}

} // namespace net

using net::Resolve;
using net::SplitHostPort;

Network::Network() : impl_(std::make_unique<Impl>()) {}

Network::~Network() {
    impl_.reset();
    address.clear();
}

// A real session answers first; the voice test peer and the tests' session doubles stand in
// for one while no ENet host exists.
bool Network::IsActive() const {
    if (impl_->host) return true;
    if (impl_->voice) return impl_->voice->IsActive();
    return impl_->session && impl_->session->IsActive();
}

bool Network::IsConnected() const {
    if (impl_->host) return impl_->connected;
    if (impl_->voice) return impl_->voice->IsConnected();
    return impl_->session && impl_->session->IsConnected();
}

bool Network::IsHost() const {
    if (impl_->dedicated) return true;
    if (impl_->host) return impl_->hosting;
    if (impl_->voice) return impl_->voice->IsHost();
    return impl_->session && impl_->session->IsActive() && impl_->session->Hosting();
}

bool Network::IsClient() const {
    if (impl_->host) return !impl_->hosting;
    if (impl_->voice) return impl_->voice->IsClient();
    return impl_->session && impl_->session->IsActive() && !impl_->session->Hosting();
}

int32_t Network::LocalId() const {
    if (impl_->host) return impl_->local_id;
    if (impl_->voice) return impl_->voice->LocalId();
    return impl_->session ? impl_->session->LocalId() : 0;
}

std::vector<NetPlayer> Network::Players() const {
    if (impl_->host) {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        return impl_->Players();
    }
    if (!impl_->voice || !impl_->voice->IsActive()) return {};
    NetPlayer local;
    local.id = impl_->voice->LocalId();
    local.position = impl_->voice_position;
    local.crouching = impl_->voice_crouching;
    local.position_valid = true;
    local.name = impl_->local_name;
    std::vector<NetPlayer> players = impl_->voice->Players(local);
    if (impl_->dedicated) std::erase_if(players, [&](const NetPlayer& p) { return p.id == local.id; });
    return players;
}

void Network::SetLocalPlayer(const glm::vec3& position, bool crouching) {
    impl_->voice_position = position;
    impl_->voice_crouching = crouching;
}

void Network::SendVoice(int32_t player, const uint8_t* bytes, size_t length, bool reliable) {
    if (impl_->host) {
        impl_->SendVoice(player, bytes, length, reliable);
        return;
    }
    if (!impl_->voice || !impl_->voice->IsActive() || length == 0 || !bytes) return;
    impl_->voice->Send(player, bytes, length, reliable);
}

void Network::SetVoiceHandler(VoiceHandler handler) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->voice_handler = std::move(handler);
}

void Network::UpdateVoice() {
    // Over a real session the voice packets reach the handler in the network's update.
    if (!impl_->voice || impl_->host) return;
    // A copy: the handler may replace itself while it runs.
    const VoiceHandler handler = impl_->voice_handler;
    impl_->voice->Receive([&](int32_t player, const uint8_t* bytes, size_t length) {
        if (handler && length > 0) handler(player, bytes, length);
    });
}

void Network::SetVoiceTransport(std::unique_ptr<VoiceTransport> transport) { impl_->voice = std::move(transport); }

void Network::SetSession(std::unique_ptr<NetSession> session) { impl_->session = std::move(session); }

void Network::SetDedicated(bool dedicated) { impl_->dedicated = dedicated; }

bool Network::Dedicated() const { return impl_->dedicated; }

void Network::SetHeadless(bool headless) { impl_->headless = headless; }

void Network::SetBotMode(bool bot) { impl_->bot_mode = bot; }


void Network::SetPhysics(PhysicsWorld* physics) { impl_->physics = physics; }

void Network::SetAvatarRig(std::unique_ptr<AvatarRig> rig) {
    impl_->rig = rig ? std::move(rig) : std::make_unique<AvatarRig>();
}

void Network::OnObjectEvent(const std::string& key, ObjectEventHandler handler) {
    impl_->object_events[key] = std::move(handler);
}

std::vector<Network::Event> Network::TakeEvents() { return std::exchange(impl_->events, {}); }

void Network::Update(float dt, const LocalState& state) { impl_->Update(dt, state, walk_speed, run_speed); }

Network::StatsRecord Network::Stats() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    StatsRecord stats = impl_->last_stats;
    stats.speeding = impl_->speeding;
    return stats;
}

int32_t Network::PlayerOf(entt::entity entity) const {
    if (entity == entt::null) return 0;
    for (const auto& [id, remote] : impl_->remotes)
        if (remote.avatar == entity) return id;
    return 0;
}


void Network::Disconnect() {
    if (impl_->session) impl_->session->Disconnect();
    impl_->Reset();
}

// ---- hosting, joining, the lobby

bool Network::Host(int32_t port, int32_t max_players) {
    if (!impl_->session) return impl_->Host(port, max_players);
    if (!impl_->session->Host(port, max_players)) return false;
    impl_->max_players = max_players;
    this->port = static_cast<uint16_t>(port);
    return true;
}

bool Network::Join(const std::string& target, int32_t join_port) {
    if (!impl_->session) return impl_->Join(target, join_port, *this);
    static constexpr const char kOnline[] = "online:";
    if (target.rfind(kOnline, 0) == 0) {
        const std::string game = target.substr(sizeof(kOnline) - 1);
        if (impl_->lobby.empty()) {
            Log(LogLevel::Error, "Multiplayer: no lobby server to join '%s' through (net.lobby)", game.c_str());
            return false;
        }
        return impl_->session->JoinOnline(game);
    }
    std::string host;
    int32_t host_port = join_port;
    SplitHostPort(target, host, host_port);
    ENetAddress resolved{};
    if (!Resolve(host, host_port, resolved)) {
        Log(LogLevel::Error, "Multiplayer: unknown address '%s'", target.c_str());
        return false;
    }
    address = host;
    port = static_cast<uint16_t>(host_port);
    Log(LogLevel::Info, "Multiplayer: joining %s:%d", host.c_str(), host_port);
    return impl_->session->Join(host, host_port);
}

void Network::SetAdvertisedInfo(const nlohmann::json& info, bool advertised) {
    impl_->advertised_info = info.is_object() ? info : nlohmann::json::object();
    impl_->advertised = advertised;
}

const nlohmann::json& Network::AdvertisedInfo() const { return impl_->advertised_info; }

bool Network::Advertised() const { return impl_->advertised; }

bool Network::SetLobby(const std::string& lobby) {
    impl_->lobby.clear();
    impl_->lobby_address = {};
    impl_->StopOnlineListing();
    if (lobby.empty()) return true;
    std::string host;
    int32_t lobby_port = kDefaultLobbyPort;
    SplitHostPort(lobby, host, lobby_port);
    ENetAddress resolved{};
    if (!Resolve(host, lobby_port, resolved)) {
        Log(LogLevel::Error, "Multiplayer: can't find the lobby server '%s'", lobby.c_str());
        return false;
    }
    impl_->lobby_address = resolved;
    impl_->lobby = host + ":" + std::to_string(lobby_port);
    // A new lobby knows nothing of this game: its registration and cookie start afresh.
    impl_->lobby_registered = false;
    impl_->game_id.clear();
    impl_->cookie.clear();
    return true;
}

const std::string& Network::LobbyAddress() const { return impl_->lobby; }

void Network::SetListOnline(bool on) { impl_->list_online = on; }

bool Network::ListOnline() const { return impl_->list_online; }

std::vector<Network::FoundGame> Network::OnlineGames() {
    if (impl_->session && !impl_->host) return impl_->lobby.empty() ? std::vector<FoundGame>{} : impl_->session->OnlineGames();
    return impl_->OnlineGames();
}

Network::OnlineStatusRecord Network::Status() const {
    if (impl_->session && !impl_->host) return impl_->lobby.empty() ? OnlineStatusRecord{} : impl_->session->Status();
    return impl_->OnlineStatus();
}

// ---- settings the scripts set

float Network::PredictionRadius() const { return impl_->predict; }

void Network::SetPredictionRadius(float radius) { impl_->predict = std::max(0.0f, radius); }

bool Network::IsPredicted(uint32_t object) const { return object != 0 && impl_->predicted.count(object) != 0; }

void Network::SetPredicted(uint32_t object, bool predicted) {
    if (predicted)
        impl_->predicted.insert(object);
    else
        impl_->predicted.erase(object);
}

int32_t Network::SendBudget() const { return impl_->send_budget; }

void Network::SetSendBudget(int32_t bytes) { impl_->send_budget = std::max(kMinSendBudget, bytes); }

float Network::Relevancy() const { return impl_->relevancy; }

void Network::SetRelevancy(float metres) { impl_->relevancy = std::max(kMinRelevancy, metres); }

int32_t Network::MaxPlayers() const { return impl_->max_players; }

void Network::SetMaxSpeed(int32_t player, float speed) {
    speed = std::max(0.0f, speed);
    if (player == 0)
        impl_->default_max_speed = speed;
    else if (speed > 0.0f)
        impl_->max_speeds[player] = speed;
    else
        impl_->max_speeds.erase(player);
}

void Network::BumpPlayerEpoch() { impl_->player_epoch = static_cast<uint8_t>((impl_->player_epoch + 1) & 0x0F); }

void Network::BumpObjectEpoch(entt::entity entity) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->host || !impl_->scene) return;
    const uint32_t id = impl_->NetIdOf(entity);
    if (id == 0 || impl_->OwnerOfId(id) != LocalId()) return;
    uint8_t& epoch = impl_->object_epochs[id];
    epoch = static_cast<uint8_t>((epoch + 1) & 0x0F);
}


float Network::MaxSpeed(int32_t player) const {
    const auto own = player != 0 ? impl_->max_speeds.find(player) : impl_->max_speeds.end();
    return own != impl_->max_speeds.end() ? own->second : impl_->default_max_speed;
}

// ---- players, shared state, objects


void Network::SetUid(const std::string& uid) { impl_->uid = uid; }

std::string Network::PlayerUid(int32_t player) const {
    if (player == LocalId()) return impl_->uid;
    if (impl_->host) {
        const auto found = impl_->remotes.find(player);
        return found != impl_->remotes.end() ? found->second.uid : std::string();
    }
    return impl_->session ? impl_->session->RemoteUid(player) : std::string();
}



const nlohmann::json& Network::State() const { return impl_->state; }

void Network::ReceiveState(const std::string& key, const nlohmann::json& value) { impl_->state[key] = value; }












double Network::Time() const {
    if (impl_->session && !impl_->host) return impl_->session->Time();
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return impl_->Time();
}

double Network::ViewDelay() const {
    if (impl_->session && !impl_->host)
        return impl_->session->IsActive() && impl_->session->Hosting() ? 0.0 : impl_->session->ViewDelay();
    return impl_->ViewDelay();
}

double Network::Ping(int32_t player) const {
    if (!impl_->session || impl_->host) {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        return impl_->Ping(player);
    }
    if (!IsActive() || !IsConnected()) return -1.0;
    const int32_t id = player == 0 ? LocalId() : player;
    if (id == 1) return 0.0;
    return impl_->session->RoundTrip(id);
}

bool Network::SendDatagram(const std::string& host, int32_t to_port, const std::string& text) {
    if (to_port < 1 || to_port > 65535 || text.size() > kMaxDatagramBytes) return false;
    ENetAddress to{};
    if (!Resolve(host, to_port, to)) return false;
    if (impl_->report_socket == ENET_SOCKET_NULL) {
        ENetSocket socket = enet_socket_create(ENET_SOCKET_TYPE_DATAGRAM);
        if (socket == ENET_SOCKET_NULL) return false;   // tried again on the next report
        if (enet_socket_set_option(socket, ENET_SOCKOPT_NONBLOCK, 1) != 0) {
            enet_socket_destroy(socket);
            return false;
        }
        impl_->report_socket = socket;
    }
    ENetBuffer buffer;
    buffer.data = const_cast<char*>(text.data());
    buffer.dataLength = text.size();
    return enet_socket_send(impl_->report_socket, &to, &buffer, 1) == static_cast<int>(text.size());
}

} // namespace kx
