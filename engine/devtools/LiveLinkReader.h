#pragma once
// The live link's reader thread: it accepts connections and drains each one's socket into memory
// between frames, so a large edit comes at the socket's speed instead of a kernel buffer's worth a
// frame. It only moves bytes: the frame still cuts and handles them, in the order they came.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Sockets.h"

namespace kx {

// One connection's bytes waiting for the frame. The reader thread and the frame's own poll both
// read the socket without waiting and under the lock, so the pieces keep the order they came in.
class LiveLinkChannel {
public:
    explicit LiveLinkChannel(platform::SocketHandle s) : socket(s) {}

    // Bytes as they came, in storage left uninitialised until read into.
    struct Piece {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::string_view View() const { return {bytes.get(), size}; }
    };
    // What the frame takes: the pieces in order, and whether the connection ended after them.
    struct Taken {
        std::deque<Piece> pieces;
        bool ended = false;
    };

    // Reads what the socket holds now, without waiting, until `cap` bytes wait or it ended.
    void Drain(std::size_t cap);
    // The waiting pieces up to `most` bytes (at least one piece when any waits); `ended` only once
    // nothing is left waiting.
    Taken Take(std::size_t most);
    // Whether the reader should look at the socket: not ended and room left under `cap`.
    bool Wants(std::size_t cap);

    const platform::SocketHandle socket;
    // The frame is done with the connection: the reader closes its socket.
    std::atomic<bool> detached{false};

private:
    std::mutex mutex_;
    std::deque<Piece> waiting_;
    std::size_t waiting_bytes_ = 0;
    bool ended_ = false;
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
