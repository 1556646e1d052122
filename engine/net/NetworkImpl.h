#pragma once
// The network's private state: the ENet session behind kx::Network, shared by the session's
// source files and by the network's own tests. Every ENet call is made under `mutex`.
#include <enet/enet.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/AvatarRig.h"
#include "net/NetCoding.h"
#include "net/NetSamples.h"
#include "net/PeerJson.h"
#include "net/Network.h"
#include "net/SnapshotWriter.h"

namespace kx {

namespace net {

// Seconds of the steady clock since its first use in this process (safe from any thread).
double SteadySeconds();

constexpr int32_t kProtocol = 2;
constexpr size_t kChannels = 3;
constexpr size_t kPumpQueueLimit = 4096;
constexpr size_t kLagQueueLimit = 4096;
constexpr size_t kMaxPacketBytes = 4u << 20;      // the most one packet may hold
constexpr size_t kMaxWaitingBytes = 32u << 20;    // the most a peer may leave waiting
constexpr size_t kUnsequencedLimit = 1024;        // an unreliable text with its kind byte
constexpr size_t kNameBytes = 32;
constexpr size_t kUidBytes = 64;
constexpr size_t kTimeSyncBytes = 18;
constexpr size_t kSamplesPerPeer = 64;
constexpr double kSampleWindow = 5.0;
constexpr double kHandsShownFor = 0.5;
constexpr uint32_t kFirstDynamicId = 1048576;   // ids of objects made during play start here
constexpr int kParentWalkLimit = 64;

// The host's cap on what it passes on for one player (script messages, and the name and looks
// of its hellos): at most 100 a second and 256 KiB of their text a second; what goes beyond is
// dropped, with one warning a minute.
class MessageFlood {
public:
    static constexpr int kMessagesPerSecond = 100;
    static constexpr size_t kBytesPerSecond = 256u << 10;
    // Whether a message of that many bytes may go at `now` (seconds); `warn` is set when the
    // drop is to be told.
    bool Admit(double now, size_t bytes, bool& warn) {
        if (now - window_start_ >= 1.0) {
            window_start_ = now;
            count_ = 0;
            bytes_ = 0;
        }
        warn = false;
        if (count_ + 1 > kMessagesPerSecond || bytes_ + bytes > kBytesPerSecond) {
            if (last_warning_ < 0.0 || now - last_warning_ >= 60.0) {
                last_warning_ = now;
                warn = true;
            }
            return false;
        }
        ++count_;
        bytes_ += bytes;
        return true;
    }

private:
    double window_start_ = -1e9;
    int count_ = 0;
    size_t bytes_ = 0;
    double last_warning_ = -1.0;
};

constexpr uint16_t kLanPort = 27950;
constexpr size_t kDatagramBuffer = 2047;
constexpr int kReadsPerStep = 64;
constexpr size_t kFoundGamesLimit = 256;   // per map: answers from anyone can't grow memory
constexpr size_t kLobbyQueueLimit = 256;

// A found game as the LAN games and the online games keep it.
struct StoredGame {
    Network::FoundGame game;
    float last_seen = 0.0f;   // discovery clock
    bool loopback = false;
};

// A lobby datagram the pump thread took off the game socket.
struct LobbyDatagram {
    ENetAddress source{};
    std::string payload;   // after the prefix
};

// A relay endpoint the host keeps open for a joiner.
struct RelayLeg {
    ENetAddress relay{};
    std::string token;
    float expires = 0.0f;    // session clock
    float next_send = 0.0f;
};

// The network whose Host or Join installed the lobby intercept last; null when none.
Network::Impl* CurrentNetwork();
// The network whose ENet host that is; null when none (a host being destroyed).
Network::Impl* OwnerOf(const ENetHost* host);
// The game socket's intercept: lobby datagrams go to the lobby client of the network that owns
// the ENet host (queued on the pump thread, handled at once on the main thread), everything else
// to ENet.
int ENET_CALLBACK LobbyIntercept(ENetHost* host, ENetEvent* event);

// Sends the text as one datagram; what the send did isn't looked at.
void SendUdpText(ENetSocket socket, const ENetAddress& to, const std::string& text);
// Whether the text is a dotted-quad IPv4 address.
bool IsDottedQuad(const std::string& text);
std::string DottedQuad(uint32_t host);
// One datagram read without waiting into a buffer of kDatagramBuffer bytes; false when nothing
// came or the read failed (a datagram too long for the buffer among them).
bool ReadDatagram(ENetSocket socket, ENetAddress& from, std::string& bytes);
// The machine's own IPv4 addresses: at most four, none of "127.", no repeats.
std::vector<std::string> LocalAddresses();
// The stored record under the key, made fresh when missing; a full map gives up the one seen
// longest ago.
StoredGame& FindOrInsertGame(std::map<std::string, StoredGame>& games, const std::string& key);
// The records seen at most `window` seconds before `now`, the one under `own` left out, sorted
// by host name and then by `second`.
std::vector<Network::FoundGame> ListFresh(const std::map<std::string, StoredGame>& games, float now, float window,
                                          const std::string& own, bool byPort);

// The first byte of every packet.
enum Kind : uint8_t { kJson = 0, kClientState = 1, kSnapshot = 2, kVoice = 3, kTimeSync = 4, kHands = 5 };

// The text cut to at most `limit` bytes, never inside a UTF-8 sequence, with invalid sequences
// replaced by U+FFFD: a peer's text as the host stores and relays it.
std::string CleanPeerText(const std::string& text, size_t limit);

// An IPv4 address for a host name or a dotted quad; false when it doesn't resolve.
bool Resolve(const std::string& host, int32_t port, ENetAddress& out);
// "host:port" split at its first colon; the port stays as given when there is no colon.
void SplitHostPort(const std::string& address, std::string& host, int32_t& port);

// A hands packet read against a base position; `ok` false when it was cut short.
struct HandsRead {
    int32_t sender = 0;
    Network::HandPose hands[2];
    bool ok = true;
};
HandsRead ReadHands(const uint8_t* bytes, size_t length, const glm::vec3& base);

// A time-sync packet; false when it is shorter than 18 bytes.
struct TimeSync {
    bool reply = false;
    double t1 = 0.0;
    double t2 = 0.0;
};
bool ReadTimeSync(const uint8_t* bytes, size_t length, TimeSync& out);
std::vector<uint8_t> WriteTimeSync(const TimeSync& sync);

} // namespace net

// Whether the event holds an animation command (what clients may send about objects).
bool IsAnimEvent(const nlohmann::json& event);
// The tether message: "on" (false), "len" (2.0, clamped to 0.1..1000), "obj", "pl", and "p" only
// with exactly three numbers; and its writing, with exactly one anchor member.
Network::Tether ReadTether(const nlohmann::json& message);
nlohmann::json WriteTether(const Network::Tether& tether);
// Whether the message's length and point, when given, are finite numbers.
bool TetherIsFinite(const nlohmann::json& message);
// A rope's points from consecutive triples of "pts": whole triples only, at most 64 points.
std::vector<glm::vec3> ReadRopePoints(const nlohmann::json& message);

struct Network::Impl {
    // One other player in the game.
    struct Remote {
        ENetPeer* peer = nullptr;   // host side only
        // Last known state (filled by the snapshots).
        glm::vec3 position{0.0f};
        float yaw = 0.0f;
        float pitch = 0.0f;
        bool position_known = false;
        bool crouching = false;
        bool flashlight = false;
        float speed = 0.0f;
        float level = 0.0f;
        bool on_ground = false;
        uint32_t seat = 0;       // the reported seat
        uint8_t epoch = 0;       // (the fields a snapshot writes share a cache line up to here)
        // Hands and when they were stored (steady seconds; negative before the first).
        HandPose hands[2];
        double hands_at = -1.0;
        net::SampleBuffer samples;
        // Shown this frame.
        uint32_t displayed_seat = 0;
        float look_weight = 0.0f;
        float look_pitch = 0.0f;
        // Avatar: the body, its capsule and the right arm's bones.
        entt::entity avatar{entt::null};
        entt::entity collider{entt::null};
        entt::entity right_arm{entt::null}, right_fore_arm{entt::null}, right_hand{entt::null};
        std::string clip_suffix;      // "#net<id>" while the body holds a loaded model
        std::string current_clip;
        std::string command_clip;     // a clip its player's animation command plays on the body
        bool collider_crouching = false;
        RemoteClips clips;
        float walk_speed = 1.4f;
        float run_speed = 2.6f;
        float air_time = 0.0f;
        std::shared_ptr<void> seat_chains;
        bool chains_found = false;
        bool seated = false;
        // The host's speed check, and until when a place it sent is taken without checking.
        net::SpeedCheck speed_check;
        double place_grace_until = -1.0;
        // The host's snapshot tables for this client.
        net::SnapshotClient snapshots;
        // Roster.
        std::string name;
        std::string look;
        BodyClipMap look_clips;
        std::map<std::string, float> morphs;
        // When the body last took a new look (steady seconds), how often it did this level, and
        // whether a newer look waits for the next remake.
        double look_shown_at = -1e9;
        int32_t look_remakes = 0;
        bool look_waiting = false;
        bool look_cap_warned = false;
        std::string uid;
        std::vector<glm::vec3> rope;
        // The host's catch-up queues of object announcements.
        std::deque<uint32_t> spawn_queue;
        std::deque<uint32_t> destroy_queue;
        // The host's cap on the script messages it relays for this player.
        net::MessageFlood flood;
        bool oversize_warned = false;
        // The host's side of the hellos: whether the join hello came, when the player's name and
        // looks last went to everybody, the newest hello still waiting for its turn (null: none).
        bool hello_seen = false;
        double name_relay_at = -1e9;
        nlohmann::json pending_hello;
        bool hellos_warned = false;
        // Statistics.
        double bytes_sent = 0.0;
        double send_rate = 0.0;
        int32_t entries = 0;
        int32_t skipped = 0;
    };

    // A received packet held back by the simulated lag.
    struct Delayed {
        float due = 0.0f;
        int32_t from = 0;
        std::vector<uint8_t> bytes;
    };

    // One clock-sync sample of a peer.
    struct Sample {
        double at = 0.0;
        float rtt = 0.0f;
        double offset = 0.0;
    };

    Impl();
    ~Impl();

    // ---- transport
    ENetHost* host = nullptr;
    ENetPeer* host_peer = nullptr;
    bool hosting = false;
    bool connected = false;
    bool connecting = false;
    // When a socket error was last told (steady seconds): at most one line a minute.
    double socket_error_reported_at = -1e9;
    // Datagrams too long for ENet's receive buffer: read, cut short by the socket, dropped.
    uint64_t dropped_datagrams = 0;

    // ---- identity
    int32_t local_id = 0;
    int32_t port = 0;
    int32_t next_player_id = 2;
    int32_t max_players = 8;
    std::string local_name = "Player";
    std::string local_look;
    BodyClipMap local_look_clips;
    std::map<std::string, float> local_morphs;
    std::string uid;
    std::map<int32_t, std::string> host_names;

    // ---- flags set by the application
    bool dedicated = false;
    bool headless = false;
    bool bot_mode = false;

    // ---- clock
    float clock = 0.0f;
    float snapshot_accumulator = 0.0f;
    float state_accumulator = 0.0f;
    float hands_accumulator = 0.0f;
    uint32_t snapshot_tick = 0;
    double host_start = 0.0;
    double clock_offset = 0.0;
    bool offset_valid = false;
    float round_trip = -1.0f;
    double next_ping = 0.0;
    double next_broadcast = 0.0;
    mutable double last_time = 0.0;
    std::map<int32_t, float> pings;
    std::map<ENetPeer*, std::deque<Sample>> samples;

    // ---- roster
    std::map<int32_t, Remote> remotes;
    // The snapshots' way to a remote: each snapshot names every player, and with many bots in one
    // process the tree's nodes are out of the cache by the next one. Entries point into `remotes`
    // (whose nodes stay put); an erase marks the index stale and the next snapshot remakes it.
    net::IdTable<Remote*> remote_index;
    bool remote_index_stale = false;
    LocalState local;
    float walk_speed = 4.5f;
    float run_speed = 8.0f;

    // ---- engine links (not owned)
    Scene* scene = nullptr;
    PhysicsWorld* physics = nullptr;
    std::unique_ptr<AvatarRig> rig = std::make_unique<AvatarRig>();
    // The session's default look for players without their own (the looks fill them).
    std::string default_look;
    BodyClipMap default_look_clips;
    // The folders a look may come from (the game's, the active mods', the engine's assets); empty:
    // only the level's neighbourhood is checked.
    std::vector<std::string> look_folders;

    // ---- motion (the snapshots, their playback and the histories)
    uint8_t player_epoch = 0;
    std::map<uint32_t, uint8_t> object_epochs;
    std::map<uint32_t, Network::ObjectStateQ> first_seen;
    struct Placement {
        glm::vec3 position{0.0f};
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    };
    std::map<uint32_t, Placement> last_written;
    float snapshot_ms = 0.0f;
    net::AckState ack;
    net::KeptStates<Network::PlayerStateQ> kept_players;
    net::KeptStates<Network::ObjectStateQ> kept_objects;
    std::map<uint32_t, net::SampleBuffer> object_samples;
    std::map<uint32_t, BodyState> hand_over;
    std::unordered_set<uint32_t> held;
    // Client: -1 armed (near, simulated here, taken on touch), else the clock when "take" went.
    std::map<uint32_t, float> pending_takes;
    std::map<uint32_t, net::PositionHistory> object_histories;
    std::map<int32_t, net::PositionHistory> player_histories;
    double last_recording = -1.0;
    Network::Tether local_tether;
    std::map<std::string, ObjectEventHandler> object_events;

    // ---- replication (the game messages, objects and snapshots fill them)
    std::string level_file;
    uint32_t level_seq = 0;
    uint32_t host_level_seq = 0;
    std::string pending_level;
    // Client: from the host's word of another level until this machine's next level start.
    bool awaiting_level = false;
    std::unordered_map<uint32_t, entt::entity> objects;
    std::unordered_map<uint32_t, entt::entity> cell_roots;
    uint32_t highest_level_id = 0;
    uint32_t next_dynamic_id = net::kFirstDynamicId;
    std::unordered_set<uint32_t> destroyed_level_objects;
    std::map<uint32_t, Placement> parked;
    // Only owners other than the host.
    std::map<uint32_t, int32_t> owners;
    // Host: when a client got the object by touch.
    std::map<uint32_t, float> touch_grants;
    // Client: the objects got by touch and when this player last touched them.
    std::map<uint32_t, float> touch_owned;
    std::vector<std::pair<float, uint32_t>> pending_destroys;
    // Client: object messages of the host's next level, held while that level loads.
    std::vector<nlohmann::json> held_for_level;
    std::vector<ReceivedBreak> breaks;
    std::vector<DamageRecord> damages;
    Ragdolls* ragdolls = nullptr;
    NetHitHandler hit_reaction;
    NetObjectMaker* maker = nullptr;
    nlohmann::json state = nlohmann::json::object();
    std::map<int32_t, float> max_speeds;
    float default_max_speed = 0.0f;
    std::unordered_set<uint32_t> predicted;
    std::vector<NetBreak> pending_breaks;
    std::deque<Delayed> lag_queue;
    bool lag_drop_reported = false;

    // ---- tuning
    float relevancy = 300.0f;
    int32_t send_budget = 64000;
    float predict = 10.0f;
    float lag = 0.0f;
    bool trace = false;
    std::vector<int> traced_states;

    // ---- statistics (they run across games)
    double bytes_in = 0.0;
    double bytes_out = 0.0;
    int32_t snapshots_sent = 0;
    int32_t player_records_read = 0;
    int32_t object_records_read = 0;
    double stat_seconds = 0.0;
    StatsRecord last_stats;
    int32_t speeding = 0;

    // ---- events
    std::vector<Event> events;

    // ---- voice
    VoiceHandler voice_handler;

    // ---- join supervision (client)
    ENetAddress host_address{};
    bool direct_target = false;
    double join_start = 0.0;
    int32_t retry_count = 0;
    double connected_seen_at = -1.0;
    float next_wait_report = 10.0f;
    int32_t host_protocol = 0;
    // Client: whether anything came from the host on this connection (a welcome may wait in the
    // lag queue), and whether a second welcome was told about.
    bool heard_from_host = false;
    bool second_welcome_told = false;
    // Added to the steady clock where the join is supervised; tests move it to stand for a stall.
    double supervision_skew = 0.0;

    // ---- LAN discovery (NetLan.cpp)
    ENetSocket lan_listener = ENET_SOCKET_NULL;
    ENetSocket lan_search = ENET_SOCKET_NULL;
    nlohmann::json advertised_info = nlohmann::json::object();
    bool advertised = true;
    std::string host_key;
    float discovery_clock = 0.0f;
    float last_search_request = -100.0f;
    float next_search_send = 0.0f;
    std::string search_key;
    std::vector<uint32_t> broadcast_addresses;   // network byte order
    std::map<std::string, net::StoredGame> lan_games;
    // The port searches go to and the listener binds; tests move it off the shared one.
    uint16_t lan_port = net::kLanPort;
    // Tests keep their searches on the loopback: off sends none to the broadcast addresses.
    bool broadcast_searches = true;

    // ---- the lobby client (NetLobby.cpp)
    std::string lobby;
    ENetAddress lobby_address{};
    bool list_online = false;
    bool lobby_registered = false;
    float next_registration = 0.0f;
    float last_hosted_answer = -100.0f;
    std::string game_id;
    std::string public_address;
    std::string cookie;
    ENetSocket listing_socket = ENET_SOCKET_NULL;
    float last_list_request = -100.0f;
    float next_list_send = 0.0f;
    float first_list_send = -100.0f;
    float last_games_answer = -100.0f;
    std::map<std::string, net::StoredGame> online_games;
    std::deque<net::LobbyDatagram> lobby_queue;

    // ---- punch-through and the relay (NetPunch.cpp)
    std::string online_id;
    std::string joining_id;
    float online_join_start = 0.0f;
    float next_join_request = 0.0f;
    ENetAddress target{};
    bool target_is_relay = false;
    bool relay_join = false;            // the joiner asks for the relay instead of an introduction
    bool joined_through_relay = false;
    std::string join_error;
    std::string relay_token;
    std::vector<net::RelayLeg> relay_legs;
    int32_t relay_override = 0;         // KX_NET_RELAY

    // ---- threading
    mutable std::recursive_mutex mutex;
    std::thread pump;
    std::atomic<bool> stop_pump{false};
    std::thread::id pump_thread_id;
    bool pump_socket_error = false;
    int pump_socket_errno = 0;   // the pump thread's errno of that error
    std::deque<ENetEvent> pump_queue;

    // ---- doubles of tests and the voice test peer
    std::unique_ptr<NetSession> session;
    std::unique_ptr<VoiceTransport> voice;
    glm::vec3 voice_position{0.0f};
    bool voice_crouching = false;
    ENetSocket report_socket = ENET_SOCKET_NULL;
    bool serialise_warned = false;

    // ---- LAN discovery (NetLan.cpp)
    void OpenLanListener();
    void CloseLanListener();
    void UpdateDiscovery(float dt);
    void AnswerSearches();
    void UpdateLanSearch();
    void SendSearches();
    void ReadAnswers();
    void StoreAnswer(const ENetAddress& from, const std::string& bytes);
    std::vector<FoundGame> LanGames(const std::string& key);
    bool OpenSearchSocket();
    void RebuildBroadcastAddresses();
    std::string AnswerText() const;
    void StopLanSearch();
    bool IsHostSide() const { return dedicated || (host && hosting); }
    int32_t PlayerCount() const;

    // ---- the lobby client (NetLobby.cpp)
    void SendToLobby(nlohmann::json message);
    void SendLobbyFromGameSocket(const ENetAddress& to, const nlohmann::json& message);
    void QueueLobbyDatagram(const ENetAddress& source, const uint8_t* bytes, size_t length);
    void DrainLobbyQueue();
    void HandleLobbyMessage(const ENetAddress& source, const nlohmann::json& message);
    void HandleHosted(const nlohmann::json& message);
    void UpdateLobbyHosting();
    void SendBye();
    std::vector<FoundGame> OnlineGames();
    void UpdateOnlineListing();
    void ReadGamesAnswers();
    void StoreGames(const nlohmann::json& games);
    void StopOnlineListing();
    OnlineStatusRecord OnlineStatus() const;
    bool FromLobby(const ENetAddress& source) const;

    // ---- punch-through and the relay (NetPunch.cpp)
    void StartOnlineJoin(const std::string& id);
    void UpdateOnlineJoin();
    void SendJoinRequest();
    void ConnectToTarget();
    void FailOnlineJoin(std::string reason);   // a copy: the reset clears the join error
    bool FallBackToRelay();
    void Punch(const std::string& address, int32_t port);
    void HandlePeer(const nlohmann::json& message);
    void HandleRelayed(const nlohmann::json& message);
    void HandleJoinRefusal(const nlohmann::json& message, const char* reason);
    void HandleIntro(const nlohmann::json& message);
    void HandleRelayRequest(const nlohmann::json& message);
    void UpdateRelayLegs();
    void ClearOnlineJoin();
    bool JoinPending() const { return host && !hosting && !host_peer && !joining_id.empty(); }

    // ---- lifecycle (NetSession.cpp)
    bool Host(int32_t port, int32_t max_players);
    bool Join(const std::string& address, int32_t port, Network& face);
    bool JoinDirect(const std::string& address, int32_t port);
    void Reset();
    void StartPump();
    void PumpLoop();
    bool PumpRound();   // false when the main thread held the lock
    // One enet_host_service with a zero timeout that reads past datagrams too long for ENet
    // (dropped and counted); negative only on a socket error, whose errno goes to `error`.
    int ServiceHost(ENetEvent& event, int& error);
    // The pump's disconnect of a peer whose connection the main thread never saw: the queued
    // connect and receipts go with it; false when the connect was already taken.
    bool DropUnseenConnection(ENetPeer* peer);
    // Takes the peer's events out of the pump's queue from that place on (their packets freed).
    void EraseQueuedEvents(const ENetPeer* peer, size_t from);
    double SupervisionNow() const;
    void WaitForTraffic();
    void Update(float dt, const LocalState& state, float walk, float run);
    void UpdateReplication(float dt);
    ENetHost* MakeHost(const ENetAddress* address, size_t slots);
    void MakeCurrent();
    void QueueEvent(int32_t kind, int32_t player, std::string name = "", nlohmann::json value = nlohmann::json());
    bool Active() const { return host != nullptr; }

    // ---- wire (NetWire.cpp)
    bool SendTo(ENetPeer* peer, const nlohmann::json& message, bool unreliable = false);
    void SendToAll(const nlohmann::json& message, int32_t excluded);
    // The bytes out, and the remote's own count on a host.
    void CountSent(ENetPeer* peer, size_t length);
    void SendBinary(ENetPeer* peer, const std::vector<uint8_t>& bytes, uint32_t flags, uint8_t channel);
    void Dispatch(int32_t from, const uint8_t* bytes, size_t length);
    void Receive(int32_t from, const uint8_t* bytes, size_t length);
    void ReleaseDueLag();
    void RelayHands(int32_t from, const uint8_t* bytes, size_t length);
    void ReadSnapshot(int32_t from, const uint8_t* bytes, size_t length);
    void SendVoice(int32_t player, const uint8_t* bytes, size_t length, bool reliable);
    ENetPeer* PeerOf(int32_t from) const;

    // ---- handshake and roster (NetRoster.cpp)
    int NextEvent(ENetEvent& event, int& error);
    void ServiceEvents();
    bool TakeEnetEvent(const ENetEvent& event);
    void HostConnect(ENetPeer* peer);
    // A remote whose connection came from that address and port and that sent no hello yet.
    int32_t AwaitingHelloAt(const ENetAddress& address, const ENetPeer* besides) const;
    void ReplacePeer(int32_t id, ENetPeer* fresh);
    void DropEarlierUid(int32_t from);
    void ApplyHello(int32_t from, const nlohmann::json& message);
    void RelayPendingHellos();
    void ReportSocketError(int error);
    void ForgetOldConnection();
    void HostDisconnect(int32_t player);
    void ClientDisconnect();
    void AskAgain();
    nlohmann::json Welcome(int32_t id) const;
    // The handler owns the message: a client's script message hands its value on to the event.
    void HandleMessage(int32_t from, nlohmann::json message);
    void HandleGameMessage(int32_t from, const std::string& type, const nlohmann::json& message);
    void HostHello(int32_t from, const nlohmann::json& message);
    void ClientWelcome(const nlohmann::json& message);
    void ReadWelcomeRoster(const nlohmann::json& message);
    void ClientRoster(const std::string& type, const nlohmann::json& message);
    void VersionMismatch();
    void RetryJoin();
    void CapConnectRetransmission(ENetPeer* peer);
    void ReconnectAfterSilence();
    bool Reconnect();
    Remote& EnsureRemote(int32_t id);
    void RemoveRemote(int32_t id);
    nlohmann::json OwnersJson() const;

    // ---- looks, names and morphs (NetLooks.cpp)
    static constexpr int32_t kLookRemakesPerLevel = 16;
    static constexpr double kLookRemakeInterval = 1.0;
    void AnnounceLook(bool with_morphs);
    void ApplyRemoteLook(int32_t id, const std::string& look, const nlohmann::json* clips);
    void ShowWaitingLook(int32_t id, Remote& remote, double now);
    void ShowWaitingLooks();
    void ApplyRemoteMorphs(int32_t id, const nlohmann::json& morphs);
    bool IsAcceptableLookFile(const std::string& file) const;
    bool InsideLookFolders(const std::filesystem::path& candidate) const;
    std::vector<PlayerInfo> Players() const;
    static int JoinPatience();
    // The patience of a KX_JOIN_PATIENCE text (null: unset).
    static int PatienceFrom(const char* given);

    // ---- motion: snapshots (NetMotion.cpp)
    void WriteSnapshot(const LocalState& state);
    std::vector<net::PassObject> GatherObjects();
    std::vector<net::PassPlayer> GatherPlayers(const LocalState& state) const;
    static void AddPlayerState(std::vector<net::PassPlayer>& list, int32_t id, const glm::vec3& position, float yaw,
                               float speed, bool on_ground, float level, float pitch, bool crouching, uint32_t seat,
                               uint8_t epoch, bool flashlight);
    void ApplyAck(Remote& remote, uint32_t tick, uint32_t mask);
    void RecordHistory();
    void ReadState(int32_t from, net::ByteReader& reader);
    void ReadSnapshotState(net::ByteReader& reader);
    // The remote a snapshot record names, through `remote_index`; `added` when it is new.
    Remote& SnapshotRemote(int32_t id, bool& added);
    void PrefetchRemotes(const net::DecodedSnapshot& decoded);
    void RefreshRemoteIndex();
    void ReadClientState(int32_t from, const uint8_t* bytes, size_t length);
    void HandOverSeat(int32_t from, Remote& remote, uint32_t seat);
    void ReadOwnedEntries(int32_t from, const net::ClientStateRead& read);
    glm::vec3 CheckSpeed(int32_t id, Remote& remote, const glm::vec3& p, uint32_t seat, uint8_t epoch);
    float MotionStamp() const;
    void SnapshotStep(float dt);
    void SendClientState();
    std::vector<net::OwnedEntry> OwnedEntries() const;
    void HandsStep(float dt);
    // The entity's id as its component holds it; NetIdOf also numbers a new object on the host.
    uint32_t IdOf(entt::entity entity) const;
    uint32_t NetIdOf(entt::entity entity);
    int32_t OwnerOfId(uint32_t id) const;
    bool Registered(uint32_t id, entt::entity& entity) const;

    // ---- motion: the remote players and objects on the scene (NetAvatars.cpp)
    void UpdateRemotePlayers(float dt);
    void SetAvatarCrouch(Remote& remote, bool crouching);
    void PoseAvatar(Remote& remote, const glm::vec3& position, float yaw, float speed, bool on_ground, float dt,
                    bool crouching);
    void AimAvatar(Remote& remote);
    void UpdateRemoteObjects(float dt);
    void SeatAvatars();
    void SeatAvatar(Remote& remote);
    void MakeAvatar(int32_t id, Remote& remote);
    std::string AvatarModelPath(const Remote& remote) const;
    void LoadAvatarModel(int32_t id, Remote& remote, const std::string& path, const BodyClipMap& look_clips);
    void MakeAvatarCollider(Remote& remote, const std::string& name);
    void FindRightArm(Remote& remote);
    // Forgets the avatar's handles without touching the scene (a new level cleared it).
    static void ForgetAvatar(Remote& remote);
    void RemoveAvatar(Remote& remote);
    void DestroyTree(entt::entity entity);

    // ---- tethers and histories (NetTethers.cpp)
    void ClientTether(const nlohmann::json& message);
    bool TetherAnchor(glm::vec3& anchor) const;
    Network::HistoryResult HistoryAt(const net::PositionHistory& history, float seconds_ago) const;
    bool Authority() const { return host && (hosting || dedicated) && connected; }

    // ---- game messages (NetMessages.cpp)
    void HandleHostMessage(int32_t from, const std::string& type, const nlohmann::json& message);
    void HandleClientMessage(const std::string& type, nlohmann::json& message);
    void HostScriptMessage(int32_t from, const nlohmann::json& message);
    void HostObjectEvent(int32_t from, const nlohmann::json& message);
    void HostPlayerEvent(int32_t from, const nlohmann::json& message);
    void HostBreakOrDamage(const std::string& type, const nlohmann::json& message);
    void HostRope(int32_t from, const nlohmann::json& message);
    void ClientObjectEvent(const nlohmann::json& message);
    void ApplyOtherObjectEvent(entt::entity entity, const nlohmann::json& ev);
    void ClientRope(const nlohmann::json& message);
    void ClientLevel(const nlohmann::json& message);
    void ClientTakeLevel(const std::string& file);
    bool HoldForNextLevel(const std::string& type, const nlohmann::json& message);
    void ReleaseHeldForLevel();
    bool ApplyEvent(entt::entity entity, const nlohmann::json& ev, const std::string& suffix);
    bool ApplyPlayerEvent(int32_t player, const nlohmann::json& ev);
    uint32_t EventTargetId(entt::entity entity);
    // Sends to one remote with a peer; false when the player has none.
    bool SendToPlayer(int32_t player, const nlohmann::json& message, bool unreliable = false);

    // ---- shared state and ownership (NetObjects.cpp)
    uint32_t AssignedIdOf(entt::entity entity);
    void AssignIds(entt::entity root);
    nlohmann::json SpawnJson(uint32_t id, entt::entity root) const;
    void ClientSpawn(const nlohmann::json& message);
    bool SpawnModelObject(uint32_t id, const std::string& source, const nlohmann::json& parts, const glm::vec3& p,
                          const glm::quat& q);
    bool SpawnNamedObject(uint32_t id, const std::string& source, const glm::vec3& p, const glm::quat& q);
    void ClientDestroy(const nlohmann::json& message);
    void RunPendingDestroys(float dt);
    void Register(uint32_t id, entt::entity entity);
    void FreezeIfDynamic(entt::entity entity);
    void FreezeReplicated();
    void SetOwner(uint32_t id, int32_t owner, bool touch);
    void MoveBodyForOwner(uint32_t id, entt::entity entity, bool touch);
    bool IsMineId(uint32_t id) const { return OwnerOfId(id) == local_id; }
    bool IsTakeable(entt::entity entity) const;
    bool IsNearLocalPlayer(entt::entity entity, float margin) const;
    BodyState ReadBodyState(entt::entity entity) const;
    void ReturnToHost(uint32_t id, const BodyState* state);
    void HostTake(int32_t from, const nlohmann::json& message);
    void HostReturn(int32_t from, const nlohmann::json& message);
    void HostOwnTouch();
    void ClientOwner(const nlohmann::json& message);
    void GiveAllBack(int32_t player);
    void ClientTouchStep(float dt);
    void CollectTouched(std::vector<entt::entity>& touched);
    void RequestTouched(const std::vector<entt::entity>& touched);
    void ArmNearObjects();
    void CorrectPendingTakes(float dt);
    void CorrectArmed(entt::entity entity, const BodyState& state, float blend);
    void GiveBackRested();
    void StartPrediction(uint32_t id, entt::entity entity);
    BodyState CarriedForward(const BodyState& state) const;
    void RequestTake(uint32_t id);
    void ForgetObject(uint32_t id);

    // ---- the level and the registry upkeep (NetLevel.cpp)
    void RegisterLevelObjects();
    void ClearLevelTables();
    void ClientWelcomeLevel(const std::string& level);
    entt::entity CellRootOf(entt::entity entity) const;
    void UpdateRegistry();
    void ForgetGoneCells();
    std::vector<std::pair<uint32_t, entt::entity>> AppearedLevelObjects() const;
    void RegisterAppeared(uint32_t id, entt::entity entity);
    void PlaceFromHistory(uint32_t id, entt::entity entity);
    void AnnounceNewAndGone();
    void DrainCatchUp();
    void FillCatchUp(Remote& remote) const;

    // ---- clock, pings, statistics (NetClock.cpp)
    void SendTimeSync(ENetPeer* peer, bool reply, double t1, double t2);
    void FlushTimeSync();
    void HandleTimeSync(ENetPeer* peer, const uint8_t* bytes, size_t length, double now);
    const Sample* BestSample(ENetPeer* peer, double now);
    void UpdatePings();
    void SendPingRequests(double now);
    void UpdateHostPings(double now);
    void UpdateClientClock(double now);
    void ReadPings(const nlohmann::json& message);
    double Time() const;
    float Ping(int32_t player) const;
    float ViewDelay() const;
    void UpdateStatistics(float dt);
    void TracePeers();
    void ClearClock();
};

} // namespace kx
