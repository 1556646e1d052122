/*
 * Serves the live link's loopback connections: a stream of newline-ended lines, with a blob's raw
 * bytes mixed in between them. Each Poll adopts the connections the reader thread accepted, then
 * serves the clients in turn, cutting their bytes into lines for HandleLine and into blob storage.
 * One budget is shared by all clients of a Poll, and what it leaves over waits in the client's
 * input or channel for the next. Answers gather in each client's output and go out as far as the
 * socket takes them. Ended clients are removed only after the round, so positions in the list hold
 * during it.
 */
#include "devtools/LiveLink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "devtools/LiveJson.h"
#include "platform/Platform.h"

namespace kx {

// Text without leading digits reads as 0, so "abc" and "70000" both give the default port, while
// "8080x" gives 8080.
int LiveLinkServer::ChoosePort(const std::optional<std::string>& given) {
    if (!given) return kDefaultPort;
    const long value = std::atol(given->c_str());  // leading digits, as atoi reads them
    return value >= 1 && value <= 65535 ? static_cast<int>(value) : kDefaultPort;
}

// Keeps the covered ranges half-open, disjoint and never touching, which Complete relies on. With
// [0,10) and [20,30) held, covering [10,20) first joins the range before it, then swallows the one
// at 20, leaving the single range [0,30).
void LiveLinkServer::Blob::Cover(uint64_t start, uint64_t end) {
    if (start >= end) return;
    // Merge with every range that touches [start, end).
    auto it = covered.upper_bound(start);
    // Only the range just before can reach `start`: the held ranges don't overlap, so an earlier
    // one ends sooner still.
    if (it != covered.begin()) {
        auto before = std::prev(it);
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            it = covered.erase(before);
        }
    }
    while (it != covered.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = covered.erase(it);
    }
    covered[start] = end;
}

// A blob of no bytes is complete at once. Otherwise one range must span it from 0, so bytes sent
// twice don't stand in for a gap.
bool LiveLinkServer::Blob::Complete() const {
    const uint64_t size = data ? data->size() : 0;
    if (size == 0) return true;
    return covered.size() == 1 && covered.begin()->first == 0 && covered.begin()->second >= size;
}

LiveLinkServer::~LiveLinkServer() {
    // The reader goes first, since it works on the listening socket and the clients' channels,
    // whose handles are closed next.
    reader_.Stop();
    for (Client& c : clients) platform::CloseSocket(c.socket);
    clients.clear();
    if (Listening()) platform::CloseSocket(listen_socket);
    listen_socket = platform::kInvalidSocket;
}

// Calling it again while listening changes nothing. Only a refused port is logged; other failures
// just return false.
bool LiveLinkServer::Listen() {
    if (Listening()) return true;
    const int wanted = ChoosePort(platform::GetEnv("KX_LIVE_LINK_PORT"));
    platform::ListenStatus status = platform::ListenStatus::Ok;
    const platform::SocketHandle s = platform::ListenOnLoopback(wanted, kMaxClients, &status);
    if (s == platform::kInvalidSocket) {
        if (status == platform::ListenStatus::Refused)
            Log(LogLevel::Warn, "Live link: port %d is busy (another engine running?) - live link disabled", wanted);
        return false;
    }
    platform::SetNonBlocking(s);
    listen_socket = s;
    port = wanted;
    reader_.Start(s);
    Log(LogLevel::Info, "Live link listening on 127.0.0.1:%d", wanted);
    return true;
}

void LiveLinkServer::AcceptConnections() {
    for (std::shared_ptr<LiveLinkChannel>& channel : reader_.TakeAccepted()) {
        if (clients.size() >= static_cast<std::size_t>(kMaxClients)) {
            reader_.Detach(channel);
            Log(LogLevel::Warn, "Live link: more than %d connections - one refused", kMaxClients);
            continue;
        }
        Client client;
        client.socket = channel->socket;
        client.channel = std::move(channel);
        // Ids count up instead of being list positions, which shift when clients are removed;
        // SendTo finds a client by this id.
        client.id = next_client_id++;
        // The level message is the first thing in the output, ahead of any answer, and leaves with
        // the first Flush.
        client.output = LevelMessage() + "\n";
        clients.push_back(std::move(client));
        connected = true;
        Log(LogLevel::Info, "Live link: Blender connected (%d connected)", static_cast<int>(clients.size()));
    }
}

// Two time limits run side by side: line_time_left shrinks only by the time spent handling lines,
// while the intake deadline is clock time from the start of the Poll.
LiveLinkServer::PollBudget LiveLinkServer::PollBudget::Starting() {
    PollBudget budget;
    budget.line_time_left = kPollTime;
    budget.intake_deadline = std::chrono::steady_clock::now() + kPollTime;
    budget.line_bytes_left = kPollLineBytes;
    return budget;
}

bool LiveLinkServer::PollBudget::TimeUp() const { return line_time_left <= std::chrono::nanoseconds::zero(); }

bool LiveLinkServer::PollBudget::IntakeTimeUp() const { return std::chrono::steady_clock::now() >= intake_deadline; }

// Never true before one line has been handled, so even a line larger than the whole byte budget
// gets through and the link can't stall on it.
bool LiveLinkServer::PollBudget::LinesSpent() const { return line_handled && (line_bytes_left == 0 || TimeUp()); }

// Both subtractions stop at zero: with 100 bytes left, a line of 300 takes 100. Without the min
// the unsigned count would wrap to a huge budget.
void LiveLinkServer::PollBudget::Took(std::size_t bytes, std::chrono::nanoseconds time) {
    line_handled = true;
    line_bytes_left -= std::min(bytes, line_bytes_left);
    line_time_left -= std::min(time, line_time_left);
}

int LiveLinkServer::Poll(Scene& scene, PhysicsWorld& physics) {
    if (!Listening()) return 0;
    AcceptConnections();
    budget_ = PollBudget::Starting();
    int applied = 0;
    const std::size_t count = clients.size();
    std::vector<bool> ended(count, false);
    for (std::size_t k = 0; k < count; ++k) {
        // The starting client moves on by one each Poll, so the same one doesn't always get the
        // budget first. With three clients and a start of 1 the order is 1, 2, 0, and the next
        // Poll starts at 2.
        const std::size_t i = (first_client_ + k) % count;
        ended[i] = !Serve(clients[i], scene, physics, applied);
    }
    first_client_ = count > 0 ? (first_client_ + 1) % count : 0;
    // Must be read before the budget is reset below.
    stopped_at_budget_ = budget_.TimeUp() || budget_.LinesSpent() || budget_.intake_stopped;
    budget_ = PollBudget{};
    RemoveEnded(ended);
    return applied;
}

// False means the client is to be removed. The caps are tested after the cutting, so they count
// only what is still waiting.
bool LiveLinkServer::Serve(Client& client, Scene& scene, PhysicsWorld& physics, int& applied) {
    // Lines a former Poll left for lack of budget go first; then what has come since.
    ProcessInput(client, scene, physics, applied);
    bool alive = Receive(client, scene, physics, applied);
    // Bytes that came before a close are still handled.
    ProcessInput(client, scene, physics, applied);
    if (PastCaps(client)) {
        Log(LogLevel::Warn, "Live link: a connection sent more than it may hold - closed");
        alive = false;
    }
    if (!alive || client.closing) return false;
    Flush(client);
    return true;
}

// Closes the gaps in place and keeps the clients' order. Clients beyond the end of `ended` are
// kept.
void LiveLinkServer::RemoveEnded(const std::vector<bool>& ended) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (i < ended.size() && ended[i]) {
            reader_.Detach(clients[i].channel);
            continue;
        }
        if (kept != i) clients[kept] = std::move(clients[i]);
        ++kept;
    }
    const std::size_t gone = clients.size() - kept;
    clients.resize(kept);
    for (std::size_t n = 0; n < gone; ++n)
        Log(LogLevel::Info, "Live link: Blender disconnected (%d connected)", static_cast<int>(kept + gone - n - 1));
}

// False only without a channel, or when the channel has ended and has nothing left to take.
// Stopping at a limit returns true, so a close is noticed once the remaining bytes have been
// taken.
bool LiveLinkServer::Receive(Client& client, Scene& scene, PhysicsWorld& physics, int& applied) {
    if (!client.channel) return false;
    // What came since the reader thread last looked; it never waits.
    client.channel->Drain(LiveLinkReader::kWaitingCap, kMaxReadPerPoll);
    std::size_t total = 0;
    while (total < kMaxReadPerPoll && !client.closing && !budget_.LinesSpent()) {
        // The bytes of lines (a long one, a flood) are taken for the Poll's time only; a blob's
        // raw bytes go on, at most 64 MiB of them to copy.
        if (client.blob_remaining == 0 && budget_.IntakeTimeUp()) {
            budget_.intake_stopped = true;
            return true;
        }
        LiveLinkChannel::Taken taken = client.channel->Take(1);  // a piece at a time
        if (taken.pieces.empty()) return !taken.ended;
        for (const LiveLinkChannel::Piece& piece : taken.pieces) {
            // Pieces already stored in place need no copy and don't count towards the read limit.
            if (!piece.InPlace()) total += piece.size;
            // Raised before TakePiece, which works out the piece's position in the stream by
            // subtracting its size from `taken`.
            client.taken += piece.size;
            TakePiece(client, piece.View(), scene, physics, applied);
        }
    }
    return true;
}

void LiveLinkServer::TakePiece(Client& client, std::string_view piece, Scene& scene, PhysicsWorld& physics,
                               int& applied) {
    // Bytes already waiting come earlier in the stream, so the piece has to be joined behind them.
    if (!client.input.empty()) {
        client.input += piece;
        ProcessInput(client, scene, physics, applied);
        return;
    }
    // Nothing waits before it: the piece is cut where it lies, a blob's bytes copied once (or not
    // at all when the reader stored them in place).
    std::size_t scanned = 0;
    const std::size_t at = CutBytes(client, piece, client.taken - piece.size(), scanned, scene, physics, applied);
    client.input.assign(piece.substr(std::min(at, piece.size())));
    // Made relative to the kept rest. For "ab", a newline and "cde", the rest is "cde" with 3
    // bytes scanned, so the next search for a newline skips them.
    client.line_scanned = std::max(scanned, at) - at;
}

void LiveLinkServer::AdvanceBlob(Client& client, uint64_t n) {
    client.blob_offset += n;
    client.blob_remaining -= n;
    blob_bytes += n;
}

std::size_t LiveLinkServer::ConsumeBlobBytes(Client& client, std::string_view bytes) {
    const uint64_t available = bytes.size();
    const uint64_t n = std::min<uint64_t>(available, client.blob_remaining);
    if (!client.blob_id.empty()) {
        const auto it = client.blobs.find(client.blob_id);
        if (it != client.blobs.end()) {
            Blob& blob = it->second;
            const uint64_t size = blob.data ? blob.data->size() : 0;
            // Copied only when it fits (checked without wrap-around), and not onto itself: the
            // reader thread may have stored the bytes where they belong.
            if (client.blob_offset <= size && n <= size - client.blob_offset) {
                uint8_t* into = blob.data->data() + client.blob_offset;
                if (reinterpret_cast<const uint8_t*>(bytes.data()) != into)
                    std::memcpy(into, bytes.data(), static_cast<std::size_t>(n));
                blob.Cover(client.blob_offset, client.blob_offset + n);
            }
            blob.received += n;
        }
    }
    // Bytes of an unknown blob, or ones that don't fit, are still consumed; otherwise the raw data
    // after them would be read as lines.
    AdvanceBlob(client, n);
    return static_cast<std::size_t>(n);
}

// Returns how many bytes were used up; `start` is the stream position of the first. blob_remaining
// is looked at again after each line, so raw bytes following a line in the same piece go to the
// blob.
std::size_t LiveLinkServer::CutBytes(Client& client, std::string_view bytes, uint64_t start, std::size_t& scanned,
                                     Scene& scene, PhysicsWorld& physics, int& applied) {
    std::size_t at = 0;
    while (at < bytes.size() && !client.closing) {
        if (client.blob_remaining > 0) {
            at += ConsumeBlobBytes(client, bytes.substr(at));
            scanned = at;
            continue;
        }
        const std::size_t newline = bytes.find('\n', std::max(at, scanned));
        if (newline == std::string_view::npos) {
            scanned = bytes.size();
            break;
        }
        if (budget_.LinesSpent()) break;  // the rest waits for the next Poll
        // A view into `bytes`, which may be client.input itself, so HandleLine must not change
        // that string.
        const std::string_view line = bytes.substr(at, newline - at);
        at = newline + 1;
        scanned = at;
        // With 500 bytes taken and 120 waiting, `start` is 380, and a newline at index 19 gives
        // 400.
        client.line_end = start + at;
        const auto started = std::chrono::steady_clock::now();
        HandleLine(client, line, scene, physics, applied);
        budget_.Took(line.size() + 1, std::chrono::steady_clock::now() - started);
    }
    return at;
}

void LiveLinkServer::ProcessInput(Client& client, Scene& scene, PhysicsWorld& physics, int& applied) {
    std::size_t scanned = client.line_scanned;
    // The input is the end of what was taken.
    const std::size_t at = CutBytes(client, client.input, client.taken - client.input.size(), scanned, scene, physics, applied);
    // Erased once after all the cutting, which spares moving the rest for each line.
    client.input.erase(0, std::min(at, client.input.size()));
    client.line_scanned = scanned >= at ? scanned - at : 0;
    ReleaseSpareInput(client);
}

void LiveLinkServer::ReleaseSpareInput(Client& client) {
    constexpr std::size_t kSpare = 4u << 20;
    // A buffer of 64 MiB holding 10 is shrunk; one of 4 MiB or less is kept for reuse.
    if (client.input.capacity() > kSpare && client.input.size() < client.input.capacity() / 4)
        client.input.shrink_to_fit();
}

bool LiveLinkServer::PastCaps(const Client& client) const {
    return client.input.size() > kMaxWaitingLine || client.blobs.size() > kMaxBlobsHeld;
}

void LiveLinkServer::Flush(Client& client) {
    while (!client.output.empty() && client.socket != platform::kInvalidSocket) {
        const std::size_t piece = std::min(client.output.size(), kMaxSendPiece);
        const long long sent = platform::SendWithoutWaiting(client.socket, client.output.data(), piece);
        // Nothing could be sent now; the rest stays queued for a later Flush, which each Poll
        // makes for the clients that go on.
        if (sent <= 0) return;
        client.output.erase(0, static_cast<std::size_t>(sent));
    }
}

void LiveLinkServer::QueueLine(Client& client, const std::string& line) {
    // Tested before adding, so the output can pass the limit by one line. Past it, everything
    // unsent goes and the new line stays.
    if (client.output.size() > kMaxOutputBacklog) client.output.clear();
    client.output += line;
    client.output += '\n';
    Flush(client);
}

// True means the line was queued, not that it arrived; false means that client is gone.
bool LiveLinkServer::SendTo(int32_t id, const std::string& line) {
    for (Client& client : clients) {
        if (client.id != id) continue;
        QueueLine(client, line);
        return true;
    }
    return false;
}

bool LiveLinkServer::Broadcast(const std::string& line) {
    for (Client& client : clients) QueueLine(client, line);
    return !clients.empty();
}

void LiveLinkServer::SetLevel(const std::string& name, int32_t loads) {
    // A changed load count alone is enough, so reloading the same level is announced too.
    if (name == level_name && loads == level_loads) return;
    level_name = name;
    level_loads = loads;
    Broadcast(LevelMessage());
}

std::vector<LiveLinkServer::Edit> LiveLinkServer::TakeEdits() {
    std::vector<Edit> taken;
    taken.swap(edits);
    return taken;
}

std::vector<std::string> LiveLinkServer::TakeMessages() {
    std::vector<std::string> taken;
    taken.swap(messages);
    message_bytes = 0;
    return taken;
}

// Reports new connections once; several since the last call count as one.
bool LiveLinkServer::TakeConnected() {
    const bool was = connected;
    connected = false;
    return was;
}

std::string LiveLinkServer::LevelMessage() const {
    nlohmann::json level = {{"op", "level"}, {"name", level_name}, {"loads", level_loads}};
    return livejson::Dump(level);
}

} // namespace kx
