#include "devtools/LiveLinkReader.h"

#include <algorithm>

namespace kx {

namespace {

// The bytes a waiting piece holds at most: one read fills a piece, so a large blob comes in few
// reads and few pieces.
constexpr std::size_t kPieceBytes = 1ull << 20;

} // namespace

// ---- a connection's waiting bytes

void LiveLinkChannel::Drain(std::size_t cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!ended_ && waiting_bytes_ < cap) {
        if (waiting_.empty() || waiting_.back().size == kPieceBytes) waiting_.push_back({std::unique_ptr<char[]>(new char[kPieceBytes]), 0});
        Piece& piece = waiting_.back();
        const std::size_t room = std::min(kPieceBytes - piece.size, cap - waiting_bytes_);
        std::size_t count = 0;
        const platform::ReceiveStatus status = platform::ReceiveWithoutWaiting(socket, piece.bytes.get() + piece.size, room, &count);
        if (status == platform::ReceiveStatus::Data) {
            piece.size += count;
            waiting_bytes_ += count;
            continue;
        }
        if (piece.size == 0) waiting_.pop_back();
        if (status != platform::ReceiveStatus::WouldBlock) ended_ = true;
        return;
    }
}

LiveLinkChannel::Taken LiveLinkChannel::Take(std::size_t most) {
    std::lock_guard<std::mutex> lock(mutex_);
    Taken taken;
    std::size_t bytes = 0;
    while (!waiting_.empty() && (taken.pieces.empty() || bytes + waiting_.front().size <= most)) {
        bytes += waiting_.front().size;
        taken.pieces.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    waiting_bytes_ -= bytes;
    taken.ended = ended_ && waiting_.empty();
    return taken;
}

bool LiveLinkChannel::Wants(std::size_t cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ended_ && waiting_bytes_ < cap && !detached;
}

// ---- the thread

LiveLinkReader::~LiveLinkReader() { Stop(); }

void LiveLinkReader::Start(platform::SocketHandle listener) {
    if (thread_.joinable()) return;
    listener_ = listener;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void LiveLinkReader::Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    platform::ShutdownSocket(listener_);  // wakes the wait; the listener is closed after
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& channel : channels_)
        if (channel->detached) platform::CloseSocket(channel->socket);
    // Accepted but never taken by the frame: no one else closes them.
    for (const auto& channel : accepted_) platform::CloseSocket(channel->socket);
    channels_.clear();
    accepted_.clear();
}

void LiveLinkReader::AcceptWaiting() {
    for (;;) {
        const platform::SocketHandle s = platform::AcceptConnection(listener_);
        if (s == platform::kInvalidSocket) return;
        platform::SetNonBlocking(s);
        platform::SetNoDelay(s);  // answers go out as they are made, not gathered
        auto channel = std::make_shared<LiveLinkChannel>(s);
        channels_.push_back(channel);
        accepted_.push_back(std::move(channel));
    }
}

std::vector<std::shared_ptr<LiveLinkChannel>> LiveLinkReader::TakeAccepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The frame accepts too, so a connection made just before its poll is served in that poll.
    if (listener_ != platform::kInvalidSocket) AcceptWaiting();
    std::vector<std::shared_ptr<LiveLinkChannel>> taken;
    taken.swap(accepted_);
    return taken;
}

void LiveLinkReader::Detach(const std::shared_ptr<LiveLinkChannel>& channel) {
    if (!channel) return;
    platform::ShutdownSocket(channel->socket);
    channel->detached = true;
    if (!thread_.joinable()) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(channels_, channel);
        platform::CloseSocket(channel->socket);
    }
}

// The channels still open; the sockets of those the frame let go are closed here, where no
// wait can be using them.
std::vector<std::shared_ptr<LiveLinkChannel>> LiveLinkReader::OpenChannels() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<LiveLinkChannel>> open;
    std::erase_if(channels_, [&](const std::shared_ptr<LiveLinkChannel>& channel) {
        if (!channel->detached) {
            open.push_back(channel);
            return false;
        }
        platform::CloseSocket(channel->socket);
        return true;
    });
    return open;
}

void LiveLinkReader::Run() {
    std::vector<platform::SocketHandle> sockets;
    std::vector<std::shared_ptr<LiveLinkChannel>> watched;
    std::unique_ptr<bool[]> ready;
    while (!stop_) {
        sockets.assign(1, listener_);
        watched.clear();
        const std::vector<std::shared_ptr<LiveLinkChannel>> open = OpenChannels();
        for (const auto& channel : open)
            if (channel->Wants(kWaitingCap)) {
                sockets.push_back(channel->socket);
                watched.push_back(channel);
            }
        ready.reset(new bool[sockets.size()]);
        const int wait = open.empty() ? kIdleWaitMilliseconds : kWaitMilliseconds;
        if (!platform::WaitAnyReadable(sockets.data(), sockets.size(), wait, ready.get())) continue;
        if (ready[0]) {
            std::lock_guard<std::mutex> lock(mutex_);
            AcceptWaiting();
        }
        for (std::size_t k = 0; k < watched.size(); ++k)
            if (ready[k + 1] && !watched[k]->detached) watched[k]->Drain(kWaitingCap);
    }
}

} // namespace kx
