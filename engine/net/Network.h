#pragma once
// Multiplayer: hosting and joining, game messages and state snapshots.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <optional>
#include <unordered_set>

#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "net/NetIds.h"
#include "scene/Entity.h"

namespace kx {

class Scene;

// What happened on the connection since the last frame.
struct NetEvent {
    enum class Kind { Connected, Disconnected, Joined, Left, Message };
    Kind kind = Kind::Message;
    int32_t player = 0;          // the own id (Connected), the joining or leaving player, the sender
    std::string reason;          // Disconnected
    std::string name;            // Message
    nlohmann::json payload;      // Message
};

// A game the lobby lists.
struct LobbyGame {
    std::string game;
    std::string address;
    int32_t port = 0;
    std::string host;
    int32_t players = 0;
    nlohmann::json info = nlohmann::json::object();
};

// How this game stands with the lobby: "off", "listing", "listed", "unreachable", "searching",
// "connecting" or "ready".
struct OnlineStatus {
    std::string state = "off";
    std::string id;
    std::string address;
    bool relayed = false;
};

// A player of the game as the network knows it.
struct NetPlayer {
    int32_t id = 0;
    glm::vec3 position{0.0f};          // world
    entt::entity avatar{entt::null};   // null for the local player
    std::string name;
    bool crouching = false;            // the crouched capsule is in use
    bool position_valid = false;       // always for the local player; once a remote one's state came
};

// Receives a voice payload (without the network's message-type byte) and the id of the player it
// came from.
using VoiceHandler = std::function<void(int32_t player, const uint8_t* bytes, size_t length)>;

// What carries voice payloads between the players, and the session as voice chat sees it. The
// network answers as a game without players until one is installed; the multiplayer transport
// and the in-process loopback peer of tests and test runs are two of them.
class VoiceTransport {
public:
    virtual ~VoiceTransport() = default;
    virtual bool IsActive() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool IsHost() const = 0;
    virtual bool IsClient() const = 0;
    virtual int32_t LocalId() const = 0;
    // Sorted by id; `local` is the local player's own record (id and position filled in by the
    // network), which the transport includes where it belongs.
    virtual std::vector<NetPlayer> Players(const NetPlayer& local) const = 0;
    virtual void Send(int32_t player, const uint8_t* bytes, size_t length, bool reliable) = 0;
    // Hands every payload that arrived since the last call to `deliver`.
    virtual void Receive(const VoiceHandler& deliver) = 0;
};

// A break of a replicated object as it travels: a client's request to the host, or the host's
// announcement to the players (engine point).
struct NetBreak {
    uint32_t object = 0;
    glm::vec3 point{0.0f};
    float strength = 0.0f;
    int32_t sender = 0;      // the player it came from
};

// The game session behind the network: hosting and joining, the roster, object ownership,
// messages to the other players and the lobby. The network's own answers, until the multiplayer
// layer installs a session, are those of a game without players; tests install doubles.
class NetSession {
public:
    virtual ~NetSession() = default;
    virtual bool Host(int32_t port, int32_t max_players) = 0;
    // The address is a resolved host; `port` is the port to join.
    virtual bool Join(const std::string& host, int32_t port) = 0;
    virtual bool JoinOnline(const std::string& game) = 0;
    virtual void Disconnect() = 0;
    virtual bool IsActive() const = 0;
    virtual bool IsConnected() const = 0;
    virtual bool Hosting() const = 0;
    virtual int32_t LocalId() const = 0;
    // A connected player's identity; "" for an id no player has.
    virtual std::string RemoteUid(int32_t player) const = 0;
    virtual void Place(uint32_t object, const glm::vec3& point, std::optional<float> yaw) = 0;
    virtual void SendState(const std::string& key, const nlohmann::json& value) = 0;
    virtual void SendName(const std::string& name) = 0;
    virtual void SendHello(const std::string& look, const nlohmann::json& clips, const std::string& name) = 0;
    virtual void Give(uint32_t object, int32_t player) = 0;
    // The owner of a network object; 0 when the session doesn't know it.
    virtual int32_t OwnerOf(uint32_t object) const = 0;
    virtual double Time() const = 0;
    virtual double ViewDelay() const = 0;
    // The round trip in seconds kept for a player other than the host (this client's own to the
    // host for its own id); negative while unmeasured. A session that keeps none answers -1.
    virtual double RoundTrip(int32_t /*player*/) const { return -1.0; }
    virtual std::vector<LobbyGame> OnlineGames() const = 0;
    virtual OnlineStatus Status() const = 0;
    // Breaks of replicated objects: sent (a client's go to the host, the host's to every player),
    // and the ones that arrived since the last call. A session that carries none sends nothing
    // and has none.
    virtual void SendBreak(const NetBreak& /*message*/) {}
    virtual std::vector<NetBreak> TakeBreaks() { return {}; }
    // A named message to a player (0: every player; a client's go through the host).
    virtual void SendMessage(const std::string& /*name*/, const nlohmann::json& /*value*/, int32_t /*player*/,
                             bool /*unreliable*/) {}
};

class Network {
public:
    struct Impl;

    static constexpr uint16_t kDefaultPort = 27960;
    static constexpr int32_t kDefaultLobbyPort = 27970;
    static constexpr int32_t kMinSendBudget = 4000;
    static constexpr float kMinRelevancy = 10.0f;
    // The longest text one report datagram carries.
    static constexpr size_t kMaxDatagramBytes = 8192;

    Network();
    // Destroys the private state, then the address text.
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // While an ENet host exists (hosting or joined); connected to a game; hosting or serving; joined
    // to another host. All false until a session runs, but a dedicated server is always the host.
    bool IsActive() const;
    bool IsConnected() const;
    bool IsHost() const;
    bool IsClient() const;
    // This player's network id (the host is 1); 0 without a game.
    int32_t LocalId() const;

    // ---- voice

    // The players, sorted by id, the local one included except on a dedicated server; empty
    // without a game.
    std::vector<NetPlayer> Players() const;
    // Where the local player stands (world) and whether it crouches, told every frame.
    void SetLocalPlayer(const glm::vec3& position, bool crouching);
    // Sends the payload to the player (a client sends everything to the host), reliably or not;
    // nothing without a game or for a length of 0.
    void SendVoice(int32_t player, const uint8_t* bytes, size_t length, bool reliable);
    // Replaces the handler of received voice payloads; an empty one removes it.
    void SetVoiceHandler(VoiceHandler handler);
    // Hands the voice payloads that arrived to the handler (the network's per-frame update).
    void UpdateVoice();
    // What carries voice until the multiplayer transport does; null takes it away.
    void SetVoiceTransport(std::unique_ptr<VoiceTransport> transport);

    // The session the network runs its games through; null puts back the network's own, a game
    // without players.
    void SetSession(std::unique_ptr<NetSession> session);
    void SetDedicated(bool dedicated);
    bool Dedicated() const;

    // ---- hosting, joining, the lobby

    // Hosts on the port for that many players; true when hosting started.
    bool Host(int32_t port, int32_t max_players);
    // Joins "host", "host:port" (its own port wins) or "online:" and a lobby game's name.
    bool Join(const std::string& address, int32_t port);
    // Keeps the information this game advertises (an object, else an empty one) and whether it
    // is advertised.
    void SetAdvertisedInfo(const nlohmann::json& info, bool advertised);
    const nlohmann::json& AdvertisedInfo() const;
    bool Advertised() const;
    // Sets the lobby ("host" or "host:port", the port 27970 by default) or, with "", clears it;
    // false, with the lobby off, when the address is no good.
    bool SetLobby(const std::string& address);
    const std::string& LobbyAddress() const;
    void SetListOnline(bool on);
    bool ListOnline() const;
    std::vector<LobbyGame> OnlineGames() const;
    OnlineStatus Status() const;

    // ---- settings the scripts set (main thread)

    float PredictionRadius() const;
    void SetPredictionRadius(float radius);   // never below 0
    // Whether the network object is one this player predicts locally.
    bool IsPredicted(uint32_t object) const;
    void SetPredicted(uint32_t object, bool predicted);
    int32_t SendBudget() const;
    void SetSendBudget(int32_t bytes);        // never below 4000
    float Relevancy() const;
    void SetRelevancy(float metres);          // never below 10
    int32_t MaxPlayers() const;
    // Speed limits in metres per second: id 0 is the default; a player's own limit above 0, 0
    // removes it; never below 0.
    void SetMaxSpeed(int32_t player, float speed);
    float MaxSpeed(int32_t player) const;

    // ---- players, shared state, objects

    void SetPlayerName(const std::string& name);
    const std::string& PlayerName() const;
    void SetUid(const std::string& uid);
    // This machine's identity for its own id, a connected player's otherwise, "" for an id no
    // player has.
    std::string PlayerUid(int32_t player) const;
    // Announces this player's look and its clips when they differ from the last ones.
    void SendHello(const std::string& look, const nlohmann::json& clips);
    const std::string& Look() const;
    // Stores the value under the key and, while hosting, sends it to the players; a client only
    // warns.
    void SetState(const std::string& key, const nlohmann::json& value);
    const nlohmann::json& State() const;
    // A shared value the host sent, as the session receives it (a client's copy of the state).
    void ReceiveState(const std::string& key, const nlohmann::json& value);
    // Breaks of replicated objects (nothing for an entity without a network object): the host
    // tells every player that the object broke; a connected client asks the host to break it;
    // and the requests (host) or announcements (client) that arrived, each with its entity.
    void SendBreak(entt::entity entity, const glm::vec3& point, float strength);
    void RequestBreak(entt::entity entity, const glm::vec3& point, float strength);
    struct ReceivedBreak {
        entt::entity entity{entt::null};
        glm::vec3 point{0.0f};
        float strength = 0.0f;
        int32_t sender = 0;
    };
    std::vector<ReceivedBreak> TakeBreaks();
    // Sends a named message to a player (0: every player) while connected.
    void Send(const std::string& name, const nlohmann::json& value, int32_t player, bool unreliable = false);
    // The registered network objects: an object id's entity (null when none), and an entity's id
    // (0 when it has none).
    void RegisterObject(uint32_t object, entt::entity entity);
    entt::entity EntityOf(uint32_t object) const;
    uint32_t ObjectOf(entt::entity entity) const;
    void Give(entt::entity entity, int32_t player);
    // The owner of the entity's network object; 1 (the host) when it has none.
    int32_t OwnerOf(entt::entity entity) const;
    // True without a game, for an entity without a network object, or when this player owns it.
    bool IsMine(entt::entity entity) const;
    // Places the object for all players (engine point, engine yaw in degrees).
    void Place(uint32_t object, const glm::vec3& point, std::optional<float> yaw);
    double Time() const;
    double ViewDelay() const;
    // The round trip to the player in seconds (0 is this player; the host, player 1, reads 0);
    // negative when unknown or without a connected game.
    double Ping(int32_t player) const;

    // Sends the text as one UDP datagram from a socket of its own (opened on first use and kept);
    // false for a port outside 1..65535, a text over 8 KiB, an address that doesn't resolve, a
    // socket that can't be opened or a send that didn't go out.
    bool SendDatagram(const std::string& host, int32_t port, const std::string& text);
    // Answers LAN discovery searches and services lobby datagrams; every frame, also without a
    // game.
    void UpdateDiscovery(float dt);
    // The connection events gathered since the last call, moved out.
    std::vector<NetEvent> TakeEvents();
    // Leaves or stops the game and destroys the ENet host.
    void Disconnect();
    // The local player's character-creator weights (name to value), kept as the local player's
    // look and sent to the other players with it (nothing is sent until the game messages are
    // built); LocalMorphs gives back the set last stored.
    void SetMorphs(const std::map<std::string, float>& weights);
    const std::map<std::string, float>& LocalMorphs() const;
    // Replays another player's animation-graph message for the entity on its graph: "aset" (a
    // parameter to "v"), "atrig" (a trigger), "agoto" (a jump, with "fade" on the layer named by
    // "layer") and "aweight" (a bound layer's weight to "v"). Values of the wrong type take the
    // defaults; a value that isn't finite is 0.
    static void ApplyAnimMessage(Scene& scene, entt::entity entity, const nlohmann::json& message);

    // ---- the level's objects (NetIds.cpp)

    // At level start: numbers the scene's replicated level objects and registers them under
    // their ids, in place of the last level's.
    void SetLevel(Scene& scene, const std::string& file);
    // The ids of level objects destroyed since the level started; kept on the host (empty
    // elsewhere).
    std::vector<uint32_t> GoneIds() const;
    // A player's lasting uid (PlayerUid).
    std::string UidOf(int32_t player) const;
    NetLevelIds level_ids;

    uint16_t port = kDefaultPort;
    // The session's two timing values (seconds); the multiplayer layer gives them their
    // figures when it sets up a host.
    float snapshot_interval = 0.0f;
    float timeout = 0.0f;
    std::string address;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether the transport library has been started in this process.
bool NetworkTransportStarted();

} // namespace kx
