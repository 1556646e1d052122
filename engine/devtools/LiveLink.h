#pragma once
// The live link's loopback TCP server for edits sent from the modelling tool. A reader thread
// drains the connections into memory between frames; everything else runs on the main thread
// inside the frame, never waiting on the network: it accepts at most eight connections, cuts
// their bytes into newline-ended JSON lines and raw blob bytes in the order they came, applies
// the direct edits at once, queues the others for LiveEdits and sends lines back through
// per-connection buffers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devtools/LiveLinkReader.h"
#include "platform/Platform.h"
#include "platform/Sockets.h"

namespace kx {

class Scene;
class PhysicsWorld;

class LiveLinkServer {
public:
    static constexpr int kMaxClients = 8;
    static constexpr int kDefaultPort = 47777;
    static constexpr std::size_t kReadChunk = 65536;
    // The bytes one Poll copies or cuts of a connection; a blob's raw bytes the reader thread
    // stored in place cost the Poll nothing and are all taken.
    static constexpr std::size_t kMaxReadPerPoll = 64ull << 20;
    static constexpr std::size_t kMaxSendPiece = 1ull << 20;
    static constexpr std::size_t kMaxOutputBacklog = 4ull << 20;
    static constexpr std::size_t kMaxEdits = 4096;
    static constexpr std::size_t kMaxMessages = 256;
    static constexpr uint64_t kMaxBlobTotal = 2147483648ull;
    // What one connection may hold before it is closed.
    static constexpr std::size_t kMaxWaitingLine = 256ull << 20;
    static constexpr std::size_t kMaxBlobsHeld = 64;
    // The blobs of all connections together (those edits took included): the largest one blob.
    static constexpr uint64_t kMaxBlobBytesInAll = kMaxBlobTotal;
    // The viewer's kept lines, in bytes.
    static constexpr std::size_t kMaxMessageBytes = 16ull << 20;
    // What one Poll handles before it leaves the rest for the next: the first line whatever it
    // costs, then lines while neither 2 ms nor 1 MiB of them have gone; the bytes waiting are
    // taken no further once the lines are spent, nor, unless a blob's raw bytes come next, once
    // 2 ms of the Poll have gone. Raw blob bytes spend none of the lines' budget.
    static constexpr std::chrono::microseconds kPollTime{2000};
    static constexpr std::size_t kPollLineBytes = 1ull << 20;

    struct Blob {
        std::shared_ptr<kx::BlobBytes> data;
        uint64_t received = 0;
        // The byte ranges stored so far, start -> end, merged: a re-sent chunk counts once.
        std::map<uint64_t, uint64_t> covered;
        void Cover(uint64_t start, uint64_t end);
        bool Complete() const;
    };

    struct Client {
        platform::SocketHandle socket = platform::kInvalidSocket;
        int32_t id = 0;
        std::string input;
        std::string output;
        uint64_t blob_remaining = 0;
        std::string blob_id;
        uint64_t blob_offset = 0;
        std::map<std::string, Blob> blobs;
        // Not part of the wire state: whether the first line has shown this is the add-on, where
        // the newline search of a waiting line goes on, and a cap passed (the client is closed).
        bool first_line_seen = false;
        std::size_t line_scanned = 0;
        bool closing = false;
        // The bytes the reader thread took from the socket, waiting for the frame; how many of
        // the connection's bytes the frame has taken, and where the line being handled ends.
        std::shared_ptr<LiveLinkChannel> channel;
        uint64_t taken = 0;
        uint64_t line_end = 0;
    };

    // What is left of one Poll's time and line bytes; outside a Poll it never runs out.
    struct PollBudget {
        std::chrono::nanoseconds line_time_left = std::chrono::nanoseconds::max();
        std::chrono::steady_clock::time_point intake_deadline = std::chrono::steady_clock::time_point::max();
        bool intake_stopped = false;  // bytes were left waiting for the time
        std::size_t line_bytes_left = SIZE_MAX;
        bool line_handled = false;
        static PollBudget Starting();
        bool TimeUp() const;
        // Whether the Poll's time for taking the bytes of lines has gone.
        bool IntakeTimeUp() const;
        // Whether no further line may be handled in this Poll (the first always may).
        bool LinesSpent() const;
        // A line of `bytes` handled in `time`.
        void Took(std::size_t bytes, std::chrono::nanoseconds time);
    };

    struct Edit {
        nlohmann::json message;
        std::shared_ptr<kx::BlobBytes> blob;
        int32_t client = 0;
    };

    LiveLinkServer() = default;
    ~LiveLinkServer();
    LiveLinkServer(const LiveLinkServer&) = delete;
    LiveLinkServer& operator=(const LiveLinkServer&) = delete;

    // The port KX_LIVE_LINK_PORT's text gives: its leading digits when they make 1..65535, else 47777.
    static int ChoosePort(const std::optional<std::string>& given);
    // Starts listening on 127.0.0.1 (KX_LIVE_LINK_PORT or 47777); true when listening.
    bool Listen();
    bool Listening() const { return listen_socket != platform::kInvalidSocket; }
    // The port listened on; 0 when not listening.
    int Port() const { return port; }
    // Accepts, reads, handles the lines and flushes; the number of direct edits applied.
    int Poll(Scene& scene, PhysicsWorld& physics);
    bool SendTo(int32_t client, const std::string& line);
    bool Broadcast(const std::string& line);
    void SetLevel(const std::string& name, int32_t loads);
    std::vector<Edit> TakeEdits();
    std::vector<std::string> TakeMessages();
    bool TakeConnected();
    std::size_t ClientCount() const { return clients.size(); }
    uint64_t BlobBytes() const { return blob_bytes; }
    // Whether the last Poll ran out of its budget (bytes may wait for the next one).
    bool StoppedAtBudget() const { return stopped_at_budget_; }

    // The level line: {"loads":…,"name":…,"op":"level"}.
    std::string LevelMessage() const;
    // Cuts a connection's received bytes into raw blob bytes and lines, handling each line (public
    // for the fuzzing run, which feeds it bytes without a socket).
    void ProcessInput(Client& client, Scene& scene, PhysicsWorld& physics, int& applied);
    // One line of a connection (the protocol's handler); the direct edits it applies raise `applied`.
    void HandleLine(Client& client, std::string_view line, Scene& scene, PhysicsWorld& physics, int& applied);

    platform::SocketHandle listen_socket = platform::kInvalidSocket;
    std::vector<Client> clients;
    int32_t next_client_id = 1;
    std::vector<std::string> messages;
    // Set by the model viewer, the one taker of the lines of other ops: a game run drops them.
    bool keep_messages = false;
    std::size_t message_bytes = 0;
    std::vector<Edit> edits;
    bool connected = false;
    uint64_t blob_bytes = 0;
    std::string level_name;
    int32_t level_loads = 0;

private:
    void AcceptConnections();
    // Reads, handles and flushes one connection; false when it is to be closed.
    bool Serve(Client& client, Scene& scene, PhysicsWorld& physics, int& applied);
    void RemoveEnded(const std::vector<bool>& ended);
    // Takes what the reader thread holds of the connection (and what came since, without waiting)
    // and handles it; false once the peer closed or the connection erred and all it sent is taken.
    bool Receive(Client& client, Scene& scene, PhysicsWorld& physics, int& applied);
    // One piece that came: cut straight from the piece when nothing waits before it, else after
    // the waiting input; what is left waits in the input.
    void TakePiece(Client& client, std::string_view piece, Scene& scene, PhysicsWorld& physics, int& applied);
    // Cuts bytes into raw blob bytes and lines, handling each, until they end, a line lacks its
    // newline or the lines are spent; the count consumed. `scanned`: where the newline search
    // goes on; `start`: where the bytes begin in the connection's bytes.
    std::size_t CutBytes(Client& client, std::string_view bytes, uint64_t start, std::size_t& scanned, Scene& scene,
                         PhysicsWorld& physics, int& applied);
    void AdvanceBlob(Client& client, uint64_t n);
    void Flush(Client& client);
    void QueueLine(Client& client, const std::string& line);
    // Raw blob bytes at the front of `bytes`; the count consumed.
    std::size_t ConsumeBlobBytes(Client& client, std::string_view bytes);
    // Whether the connection holds more than it may (a waiting line, its blobs).
    bool PastCaps(const Client& client) const;
    // A handled line's bytes go back once the input has shrunk well below what it took.
    static void ReleaseSpareInput(Client& client);

    // The protocol's steps (LiveLinkProtocol.cpp).
    void QueueEdit(Client& client, nlohmann::json& message, const std::string& op);
    void ReadBlobHeader(Client& client, const nlohmann::json& message, std::string_view line);
    // Closes the connection whose blob would pass a cap, with the warning.
    static void RefuseBlob(Client& client, const std::string& id, const char* warning);
    // A line of another op: kept for the viewer within its caps, else dropped.
    void KeepMessage(std::string_view line);

    int port = 0;
    LiveLinkReader reader_;
    PollBudget budget_;
    bool stopped_at_budget_ = false;
    std::size_t first_client_ = 0;  // who reads first, turning each Poll so a flood starves no one
};

} // namespace kx
