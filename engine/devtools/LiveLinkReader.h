#pragma once
// The live link's reader thread: it accepts connections and drains each one's socket into memory
// between frames, so a large edit comes at the socket's speed instead of a kernel buffer's worth a
// frame. It only moves bytes: the frame still cuts and handles them, in the order they came. It
// follows the bytes as the frame will cut them only to know where a blob's raw bytes go: those it
// stores straight into storage the frame then takes as the blob's own, so they are copied once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/Platform.h"
#include "platform/Sockets.h"

namespace kx {

// The bytes of every blob alive, wherever it is held (a connection, a queued edit, a preparation
// task), so that one cap bounds them all.
struct BlobMemory {
    static inline std::atomic<uint64_t> alive{0};
};

// Storage whose value-initialised elements are the zeros the system gives: a large blob's pages
// are only touched as its bytes come, so a header that announces much costs little until it is
// sent. From 2 MiB on, where huge pages are offered, a blob gets a mapping of its own for them,
// so taking in its bytes faults once per 2 MiB instead of once per 4 KiB.
template <typename T> struct ZeroPageAllocator {
    using value_type = T;
    ZeroPageAllocator() = default;
    template <typename U> ZeroPageAllocator(const ZeroPageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = nullptr;
        if (Mapped(n)) p = reinterpret_cast<T*>(platform::MapZeroedBytes(n * sizeof(T)));
        else p = static_cast<T*>(std::calloc(n, sizeof(T)));
        if (!p) throw std::bad_alloc();
        BlobMemory::alive += n * sizeof(T);
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        BlobMemory::alive -= n * sizeof(T);
        if (Mapped(n)) {
            platform::UnmapZeroedBytes(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T));
        } else {
            std::free(p);
        }
    }
    static bool Mapped(std::size_t n) { return n <= SIZE_MAX / sizeof(T) && platform::BulkBytesMapped(n * sizeof(T)); }
    template <typename U> void construct(U*) noexcept {}  // already zero
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const ZeroPageAllocator<U>&) const noexcept { return true; }
};

// The bytes of one blob: its announced size, zero where nothing has come yet.
using BlobBytes = std::vector<uint8_t, ZeroPageAllocator<uint8_t>>;

// What a line says of the raw bytes after it, read as the frame's handler reads a blob header.
struct BlobHeaderLine {
    uint64_t bytes = 0;  // the raw bytes that follow
    std::string id;
    uint64_t total = 0;
    uint64_t offset = 0;
    bool good = false;  // id, total and offset give the bytes a place
    // The key that didn't read as its type (the keys after it weren't read); empty when all did.
    std::string wrong_key;
};
// The header's keys from a parsed message whose op is "blob" (LiveLinkProtocol.cpp).
BlobHeaderLine ReadBlobHeaderFields(const nlohmann::json& message);
// Whether a line may hold the word "blob": without it or an escape that could spell it, the line
// is no blob header and names no blob.
inline bool MayNameBlob(std::string_view line) {
    return line.find("blob") != std::string_view::npos || line.find('\\') != std::string_view::npos;
}
// The header a line is, when the frame's handler would take it for one; nothing otherwise.
std::optional<BlobHeaderLine> BlobHeaderOf(std::string_view line);

// Follows one connection's bytes as the frame will cut them, lines and the raw bytes a blob header
// announces, and places those raw bytes: a blob's storage is made when its first header comes and
// its chunks go into it while they come in rising order. Nothing is placed twice, so storage an
// edit took (all of it came) is never written again: a chunk over bytes placed already ends the
// blob's placing, and it and the chunks after are copied by the frame. A line that may name a
// blob lets go of the storage placed into; a line longer than it follows ends the placing for the
// connection (the frame alone cuts from then on).
class BlobPlacer {
public:
    // Bytes kept as they came, starting at `start` of the connection's bytes.
    void Follow(std::string_view bytes, uint64_t start);
    // Where the raw bytes that come next go, and how many of them; null when they aren't placed.
    BlobBytes* Destination(uint64_t& at, uint64_t& most) const;
    const std::shared_ptr<BlobBytes>& Storage() const { return into_; }
    // `n` raw bytes were stored at the destination.
    void Placed(uint64_t n);
    // How much the next read into kept bytes may take: little while lines come, so that the raw
    // bytes after a header are mostly read into place.
    std::size_t ReadLength() const;
    // The storage made for the raw bytes after the header ending at `position`, once: those made
    // for earlier headers are let go.
    std::shared_ptr<BlobBytes> TakeMade(uint64_t position);

    // The longest line followed; the bytes read at once while lines come.
    static constexpr std::size_t kLineBytes = 64u << 10;

private:
    struct Placing {
        std::shared_ptr<BlobBytes> data;
        uint64_t next = 0;  // below it the bytes are placed already: a chunk there isn't
    };
    void OnLine(std::string_view line, uint64_t end);
    std::shared_ptr<BlobBytes> Place(const BlobHeaderLine& header, uint64_t end);

    bool lost_ = false;
    std::string line_;
    uint64_t raw_left_ = 0;
    std::shared_ptr<BlobBytes> into_;  // where the raw bytes now coming go
    uint64_t into_at_ = 0;
    std::map<std::string, Placing> placing_;
    // The storage made at a header, by where the header ends: the frame takes it there.
    std::deque<std::pair<uint64_t, std::shared_ptr<BlobBytes>>> made_;
};

// One connection's bytes waiting for the frame. The reader thread and the frame's own poll both
// read the socket without waiting, a read at a time under the lock, so the pieces keep the order
// they came in and the frame never waits longer than one read.
class LiveLinkChannel {
public:
    explicit LiveLinkChannel(platform::SocketHandle s) : socket(s) {}

    // Bytes as they came: kept in storage of the channel's own, left uninitialised until read
    // into, or raw blob bytes stored in place, at `blob_at` of `blob`.
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::shared_ptr<BlobBytes> blob;
        uint64_t blob_at = 0;
        bool InPlace() const { return blob != nullptr; }
        std::string_view View() const {
            return InPlace() ? std::string_view(reinterpret_cast<const char*>(blob->data() + blob_at), size)
                             : std::string_view(bytes.get(), size);
        }
    };
    // What the frame takes: the pieces in order, and whether the connection ended after them.
    struct Taken {
        std::deque<Piece> pieces;
        bool ended = false;
    };

    // Reads what the socket holds now, without waiting, until it ended, `most` bytes were read or
    // `cap` bytes of the channel's own storage wait (bytes stored in place count for their blob).
    void Drain(std::size_t cap, std::size_t most);
    // The waiting pieces up to `most` bytes (at least one piece when any waits); `ended` only once
    // nothing is left waiting.
    Taken Take(std::size_t most);
    // Whether the reader should look at the socket: not ended and room left under `cap`.
    bool Wants(std::size_t cap);
    // The storage the reader made for the raw bytes after the blob header ending at `position` of
    // the connection's bytes; null when it made none there.
    std::shared_ptr<BlobBytes> TakePlaced(uint64_t position);
    // The frame let the connection go: nothing more is read, and what waits and what was placed
    // is let go now (the blobs' memory counts for the others' caps).
    void Release();

    const platform::SocketHandle socket;
    // The frame is done with the connection: the reader closes its socket.
    std::atomic<bool> detached{false};

private:
    // One read; false when nothing more is to be read now.
    bool ReadOnce(std::size_t cap, std::size_t& read);
    bool ReadInPlace(BlobBytes& into, uint64_t at, uint64_t most, std::size_t& read);
    bool ReadKept(std::size_t cap, std::size_t& read);
    // Whether to read on after a read that gave nothing.
    bool EndRead(platform::ReceiveStatus status);

    std::mutex mutex_;
    std::deque<Piece> waiting_;
    std::size_t waiting_bytes_ = 0;  // of the channel's own storage
    uint64_t received_ = 0;          // the connection's bytes read so far
    bool ended_ = false;
    BlobPlacer placer_;
};
class LiveLinkReader {
public:
    // The bytes one connection may hold waiting for the frame: two polls' worth, so the thread
    // goes on reading while a poll takes its share.
    static constexpr std::size_t kWaitingCap = 128ull << 20;
    // How long the thread sleeps in one wait when nothing comes: a connection the frame drained
    // below its cap is read again within this.
    static constexpr int kWaitMilliseconds = 5;
    // Without connections only a new one can come, and the wait wakes for it: the thread wakes
    // this seldom otherwise, to see whether it is to stop.
    static constexpr int kIdleWaitMilliseconds = 100;

    LiveLinkReader() = default;
    ~LiveLinkReader();
    LiveLinkReader(const LiveLinkReader&) = delete;
    LiveLinkReader& operator=(const LiveLinkReader&) = delete;

    // Starts the thread on a listening socket (non-blocking); nothing when it runs.
    void Start(platform::SocketHandle listener);
    // Stops and joins the thread (ending the listening socket's use: the server closes it after),
    // closing the sockets of the connections the frame let go.
    void Stop();
    // The connections accepted since the last call, the thread's and then the frame's own, in
    // the order they came.
    std::vector<std::shared_ptr<LiveLinkChannel>> TakeAccepted();
    // Lets a connection go: both directions end now (the peer sees it at once), the thread
    // closes the socket. A refused connection goes the same way.
    void Detach(const std::shared_ptr<LiveLinkChannel>& channel);

private:
    void Run();
    // Accepts what waits on the listening socket; the lock of the lists held.
    void AcceptWaiting();
    std::vector<std::shared_ptr<LiveLinkChannel>> OpenChannels();

    platform::SocketHandle listener_ = platform::kInvalidSocket;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // channels_ and accepted_, and the accepts
    std::vector<std::shared_ptr<LiveLinkChannel>> channels_;
    std::vector<std::shared_ptr<LiveLinkChannel>> accepted_;
};

} // namespace kx
