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
#include <glm/vec4.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "net/LookClips.h"
#include "net/NetIds.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
class AvatarRig;
class Ragdolls;

// What makes and removes the objects the host announces; the script host answers it.
class NetObjectMaker {
public:
    virtual ~NetObjectMaker() = default;
    // The model file loaded at the pose, with every entity it made in the loader's order; null
    // when it can't be loaded. A peer's path outside the game's folders can't.
    virtual entt::entity SpawnModel(const std::string& path, const glm::vec3& position, const glm::quat& rotation,
                                    std::vector<entt::entity>& made) = 0;
    // A copy of the level object or template of that name; null when there is none.
    virtual entt::entity SpawnNamed(const std::string& name, const glm::vec3& position, const glm::quat& rotation) = 0;
    // The entity with its subtree.
    virtual void DestroyEntity(entt::entity entity) = 0;
};

// Reacts to another player's hit on an entity (the whole event, with "hit" and "j").
using NetHitHandler = std::function<void(entt::entity entity, const nlohmann::json& event)>;

// A game found on the local network (a dotted-quad address) or through the lobby (the address
// "online:" and the lobby's game id, port 0).
struct LobbyGame {
    std::string address;
    int32_t port = 0;
    std::string host;        // the hosting player's name
    int32_t players = 0;
    int32_t max = 0;
    nlohmann::json info;     // what the host advertises
};

// How this game stands with the lobby: "off", "listing", "listed", "unreachable", "searching",
// "connecting" or "ready".
struct OnlineStatusRecord {
    std::string state = "off";
    std::string id;
    std::string address;
    bool relayed = false;    // the connection to the host runs through the lobby's relay
};
using OnlineStatus = OnlineStatusRecord;

// A tracked VR hand as the players see it.
struct NetHandPose {
    bool present = false;
    glm::vec3 position{0.0f};
    glm::vec3 forward{0.0f, 0.0f, -1.0f};
    glm::vec3 up{0.0f, 1.0f, 0.0f};
};

// A player of the game as the network knows it.
struct NetPlayer {
    int32_t id = 0;
    glm::vec3 position{0.0f};          // world
    entt::entity avatar{entt::null};   // null for the local player
    std::string name;
    bool crouching = false;            // the crouched capsule is in use
    std::string look;
    float yaw = 0.0f;
    float pitch = 0.0f;
    bool flashlight = false;
    bool hands_present = false;
    NetHandPose hands[2];
    bool position_valid = false;       // always for the local player; once a remote one's state came
    std::vector<glm::vec3> rope;
    glm::vec3 hand_point{0.0f};        // the avatar's right hand; zero for the local player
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

// Hears one key of the replicated-object events on an entity.
using ObjectEventHandler = std::function<void(entt::entity entity, const nlohmann::json& value)>;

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
    using FoundGame = LobbyGame;
    using OnlineStatusRecord = kx::OnlineStatusRecord;
    using HandPose = NetHandPose;
    using PlayerInfo = NetPlayer;

    // What happened in the game since the last frame, for the application.
    struct Event {
        static constexpr int32_t kConnected = 0, kDisconnected = 1, kJoined = 2, kLeft = 3, kMessage = 4;
        int32_t kind = kConnected;
        int32_t player = 0;      // the own new id (connected), the joining or leaving player, the sender
        std::string name;        // the reason (disconnected), the message's name (message)
        nlohmann::json value;    // the message's value
    };

    // What the application tells the network of its player every frame.
    struct LocalState {
        bool present = false;    // a local player exists and this is no dedicated server
        glm::vec3 position{0.0f};
        float yaw = 0.0f;        // degrees
        float speed = 0.0f;      // horizontal, metres per second
        bool on_ground = true;
        float level = 0.0f;      // 0..1, sent as one byte
        float pitch = 0.0f;
        bool crouching = false;
        bool flashlight = false;
        HandPose hands[2];
        uint32_t seat = 0;
    };

    // A player's state as the snapshots carry it (centimetres, yaw words, bytes).
    struct PlayerStateQ {
        int32_t x = 0, y = 0, z = 0;
        uint16_t yaw = 0;
        uint16_t speed = 0;
        uint8_t flags = 0;   // bit 0 on the ground, 1 crouching, 2 no player, 3 flashlight, 4-7 epoch
        uint8_t level = 0;
        int8_t pitch = 0;
        uint32_t seat = 0;
        bool operator==(const PlayerStateQ&) const = default;
    };
    // A replicated object's state as the snapshots carry it.
    struct ObjectStateQ {
        int32_t x = 0, y = 0, z = 0;
        uint32_t rotation = 0;
        int16_t vx = 0, vy = 0, vz = 0;
        int16_t wx = 0, wy = 0, wz = 0;
        uint8_t flags = 0;   // bit 0 visible, 1 carries velocities, 4-7 epoch
        bool operator==(const ObjectStateQ&) const = default;
    };

    // The last reported state of a body its owner simulates, and when it arrived (this machine's
    // clock); `valid` when it carries velocities.
    struct BodyState {
        glm::vec3 position{0.0f};
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
        glm::vec3 velocity{0.0f};
        glm::vec3 angular_velocity{0.0f};
        bool valid = false;
        float time = 0.0f;
        uint8_t epoch = 0;
    };

    // One timed place in the host's short position history (seconds since hosting began).
    struct HistorySample {
        double time = 0.0;
        glm::vec3 position{0.0f};
        glm::vec4 rotation{0.0f, 0.0f, 0.0f, 1.0f};   // x, y, z, w
        float yaw = 0.0f;
        float pitch = 0.0f;
        bool crouching = false;
    };

    // What a looked-up history gives: not found is all zeros with the identity rotation; `age` is
    // how old the returned sample is (seconds).
    struct HistoryResult {
        bool found = false;
        glm::vec3 position{0.0f};
        glm::vec4 rotation{0.0f, 0.0f, 0.0f, 1.0f};   // x, y, z, w
        float yaw = 0.0f;
        float pitch = 0.0f;
        bool crouching = false;
        float age = 0.0f;
    };

    // Keeps a player within `length` metres of an anchor: an object (its id), else a player (its
    // id), else the point. The host sets it; the player's own machine enforces it.
    struct Tether {
        bool on = false;
        uint32_t object = 0;
        int32_t player = 0;
        glm::vec3 point{0.0f};
        float length = 2.0f;
    };

    struct ClientStats {
        int32_t id = 0;
        float kbs = 0.0f;
        int32_t entries = 0;
        int32_t skipped = 0;
    };
    struct StatsRecord {
        float out_kbs = 0.0f;
        float in_kbs = 0.0f;
        float snapshot_ms = 0.0f;
        int32_t snapshots = 0;
        std::vector<ClientStats> clients;
        int32_t speeding = 0;
        // A client's: the player and object records it read a second, and the replicated objects
        // it has read a state of since the game began.
        int32_t player_records = 0;
        int32_t object_records = 0;
        int32_t objects_heard = 0;
    };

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
    // is advertised: LAN answers and the lobby registration carry it from their next one.
    void SetAdvertisedInfo(const nlohmann::json& info, bool advertised);
    void Advertise(const nlohmann::json& info, bool on);
    const nlohmann::json& AdvertisedInfo() const;
    bool Advertised() const;
    // Starts or prolongs the LAN search (the key goes out in a keyed search too) and gives the
    // hosts that answered within 3 s, sorted by host name and port; empty when no search socket
    // can be opened.
    std::vector<FoundGame> LanGames(const std::string& key);
    // This host's key in LAN answers and lobby messages; made when hosting starts.
    const std::string& HostKey() const;
    // Sets the lobby ("host" or "host:port", the port 27970 by default) or, with "", clears it;
    // false, with the lobby off, when the address is no good.
    bool SetLobby(const std::string& address);
    const std::string& LobbyAddress() const;
    // Whether a hosted game registers with the lobby.
    void SetListOnline(bool on);
    bool ListOnline() const;
    // Starts or prolongs the online listing and gives the games the lobby listed within 6 s;
    // empty without a lobby.
    std::vector<FoundGame> OnlineGames();
    OnlineStatusRecord Status() const;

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
    // The local player's epoch goes up after a teleport, so no one blends across it; an owned
    // object's the same (only with a game and a scene, for an object with an id).
    void BumpPlayerEpoch();
    void BumpObjectEpoch(entt::entity entity);
    // The entity's network object id; 0 when it has none.
    // The host gives a new replicated object its id (and announces it) on first use.
    uint32_t NetIdOf(entt::entity entity);
    float MaxSpeed(int32_t player) const;

    // ---- players, shared state, objects

    // This player's name: its first 32 bytes (cut at a character's edge); nothing for an empty one.
    void SetPlayerName(const std::string& name);
    const std::string& PlayerName() const;
    void SetUid(const std::string& uid);
    // This machine's identity for its own id, a connected player's otherwise, "" for an id no
    // player has.
    std::string PlayerUid(int32_t player) const;
    // This player's look (a model file of the game, "" for the session's default) and its clips,
    // announced when they differ from the last ones; a look without a file has no clips.
    void SendHello(const std::string& look, const BodyClipMap& clips);
    const std::string& Look() const;
    const BodyClipMap& LookClips() const;
    // The look of remote players without their own; each machine sets its own, nothing is sent.
    void SetLook(const std::string& file, const BodyClipMap& clips);
    // The folders other players' look files must lie in (the game's, the active mods', the
    // engine's assets); none: only the level's neighbourhood is checked.
    void SetLookFolders(const std::vector<std::string>& folders);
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
    using BreakRecord = ReceivedBreak;
    std::vector<ReceivedBreak> TakeBreaks();
    // A client's hit on a replicated object, as the host's damage pass takes it.
    struct DamageRecord {
        entt::entity entity{entt::null};
        glm::vec3 point{0.0f};
        float j = 0.0f;   // the hit's strength
        float r = 0.0f;   // its radius
    };
    // A connected client asks the host to damage the object (nothing without a network id).
    void SendDamage(entt::entity entity, const glm::vec3& point, float j, float r);
    std::vector<DamageRecord> TakeDamages();
    // Events about a replicated object (host, dedicated server, or a client's animation commands
    // for an object it owns) and about this player's avatar (animation commands); neither is
    // applied here.
    void SendObjectEvent(entt::entity entity, const nlohmann::json& event);
    void SendPlayerEvent(const nlohmann::json& event);
    // This player's rope, for everybody to see.
    void SendRope(const std::vector<glm::vec3>& points);
    // The level the host asked for (a plain file name), moved out; "" when none.
    std::string TakeLevelFile();
    // What the network's object events reach: the ragdolls, the hit reactions, and the maker of
    // announced objects (null: none).
    void SetRagdolls(Ragdolls* ragdolls);
    void SetHitContext(NetHitHandler reaction);
    void SetObjectMaker(NetObjectMaker* maker);
    // The player who drives the entity's object: this player when its own seat matches, else the
    // remote whose reported seat does; 0 for none.
    int32_t DriverOf(entt::entity entity) const;
    // One shared value; null when the state holds no such key.
    nlohmann::json State(const std::string& key) const;
    // The most one message may hold (its name and its value's text): the host passes on at most
    // that much of one player's messages a second, so a bigger one could never arrive.
    static constexpr size_t kLargestMessage = 256u << 10;
    // The bytes of a message as that limit counts them.
    static size_t MessageBytes(const std::string& name, const nlohmann::json& value);
    // Sends a named message to a player (0: every player) while connected; false offline and for
    // a message over kLargestMessage (nothing is sent then).
    bool Send(const std::string& name, const nlohmann::json& value, int32_t player, bool unreliable = false);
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
    // Puts a player at a point (engine point, engine yaw in degrees): the host or a dedicated
    // server only.
    void Place(int32_t player, const glm::vec3& point, std::optional<float> yaw);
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
    // The game's events gathered since the last call, moved out.
    std::vector<Event> TakeEvents();
    // One network frame: the local player's state, the connection's traffic, pings and clock.
    // Nothing at all without a game.
    void Update(float dt, const LocalState& state);
    // The traffic of the last whole second, the clients' rows and the speed corrections.
    StatsRecord Stats() const;
    // The remote player whose avatar is the entity; 0 for none.
    int32_t PlayerOf(entt::entity entity) const;
    // No local view (a dedicated server or a bot); a light bot client.
    void SetHeadless(bool headless);
    void SetBotMode(bool bot);
    // The level this machine runs (its file name, no folders), told at every level start after
    // its scripts start: the session follows it, and its replicated level objects are numbered
    // and registered under their ids in place of the last level's.
    void SetLevel(Scene* scene, const std::string& level_file);
    // The physics world of the remote players' colliders and of the host's moving bodies (null:
    // none), and what makes their bodies animate, aim and sit (null: bodies without clips).
    void SetPhysics(PhysicsWorld* physics);
    void SetAvatarRig(std::unique_ptr<AvatarRig> rig);
    // A handler of one key of replicated-object events; a later one replaces it.
    void OnObjectEvent(const std::string& key, ObjectEventHandler handler);
    // ---- tethers and histories (host)

    // Sets or clears the player's tether (the host or a dedicated server only, while connected);
    // false when the player can't be told. A point or length that isn't finite changes nothing.
    bool SetTether(int32_t player, const Tether& tether);
    // This player's tether as an anchor point and a length; false when it is off or its anchor
    // can't be found.
    bool LocalTether(glm::vec3& anchor, float& length) const;
    // The tether as the host set it for this player (off when none).
    const Tether& OwnTether() const;
    // Where the object or player was that many seconds ago (the host keeps about 1.25 s); not
    // found on a client or without a history.
    HistoryResult ObjectHistory(entt::entity entity, float seconds_ago);
    HistoryResult PlayerHistory(int32_t player, float seconds_ago);

    // Leaves or stops the game and destroys the ENet host.
    void Disconnect();
    // The local player's character-creator weights (name to value, at most 32, each -1..1), sent
    // to the other players when they change; LocalMorphs gives back the set last stored.
    void SetMorphs(const std::map<std::string, float>& weights);
    const std::map<std::string, float>& LocalMorphs() const;
    // Replays another player's animation-graph message for the entity on its graph: "aset" (a
    // parameter to "v"), "atrig" (a trigger), "agoto" (a jump, with "fade" on the layer named by
    // "layer") and "aweight" (a bound layer's weight to "v"). Values of the wrong type take the
    // defaults; a value that isn't finite is 0.
    static void ApplyAnimMessage(Scene& scene, entt::entity entity, const nlohmann::json& message);

    // ---- the level's objects (NetIds.cpp)

    // The ids of level objects destroyed since the level started; kept on the host (empty
    // elsewhere).
    std::vector<uint32_t> GoneIds() const;
    // The level objects the host destroyed since the level started (the session's set).
    std::vector<uint32_t> GoneObjectIds() const;
    // Numbers the scene's replicated level objects and registers them under their ids (SetLevel's
    // second half).
    void NumberLevelObjects(Scene& scene, const std::string& file);
    // A player's lasting uid (PlayerUid).
    std::string UidOf(int32_t player) const;
    NetLevelIds level_ids;

    std::string address;
    uint16_t port = kDefaultPort;
    // The local player's walk and run speeds (metres per second), told before every update.
    float walk_speed = 4.5f;
    float run_speed = 8.0f;
    // The session's two timing values (seconds); the multiplayer layer gives them their
    // figures when it sets up a host.
    float snapshot_interval = 0.0f;
    float timeout = 0.0f;

    // The session's private state, for the network's own files and tests.
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Whether the transport library has been started in this process.
bool NetworkTransportStarted();

} // namespace kx
