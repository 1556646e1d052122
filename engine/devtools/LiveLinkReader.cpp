#include "devtools/LiveLinkReader.h"

#include <algorithm>

#include "devtools/LiveLink.h"

namespace kx {

namespace {

// The bytes a kept piece holds at most, and one read at most: a large blob comes in few reads and
// few pieces, and the lock is held no longer than a read of this.
constexpr std::size_t kPieceBytes = 1ull << 20;

} // namespace

// ---- following the bytes, placing a blob's

void BlobPlacer::Follow(std::string_view bytes, uint64_t start) {
    std::size_t i = 0;
    while (i < bytes.size() && !lost_) {
        if (raw_left_ > 0) {
            // Raw bytes read with the line before them: the frame copies these few.
            const uint64_t n = std::min<uint64_t>(raw_left_, bytes.size() - i);
            Placed(n);
            i += static_cast<std::size_t>(n);
            continue;
        }
        const std::size_t newline = bytes.find('\n', i);
        const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline;
        if (line_.size() + (end - i) > kLineBytes) {
            // Whether raw bytes follow this line isn't known here: the frame alone cuts from now on.
            lost_ = true;
            line_.clear();
            line_.shrink_to_fit();
            into_.reset();
            placing_.clear();
            return;
        }
        line_.append(bytes.substr(i, end - i));
        if (newline == std::string_view::npos) return;
        i = newline + 1;
        OnLine(line_, start + i);
        line_.clear();
    }
}

void BlobPlacer::OnLine(std::string_view line, uint64_t end) {
    const std::optional<BlobHeaderLine> header = BlobHeaderOf(line);
    if (!header) {
        // An edit may name a blob: the reader lets go of what it placed (the frame holds it).
        if (MayNameBlob(line)) placing_.clear();
        return;
    }
    raw_left_ = header->bytes;
    into_at_ = header->offset;
    into_ = raw_left_ > 0 ? Place(*header, end) : nullptr;
}

std::shared_ptr<BlobBytes> BlobPlacer::Place(const BlobHeaderLine& header, uint64_t end) {
    if (!header.good) return nullptr;
    const auto it = placing_.find(header.id);
    if (it != placing_.end() && it->second.data->size() == header.total) {
        // A chunk over bytes placed already waits for the frame to put it in order.
        if (header.offset < it->second.next) {
            placing_.erase(it);
            return nullptr;
        }
        it->second.next = header.offset + header.bytes;
        std::shared_ptr<BlobBytes> data = it->second.data;
        if (it->second.next == header.total) placing_.erase(it);  // nothing more can go in
        return data;
    }
    if (it != placing_.end()) placing_.erase(it);
    // The frame's caps: what passes them isn't placed, and the frame refuses it as ever.
    if (placing_.size() >= LiveLinkServer::kMaxBlobsHeld || made_.size() >= LiveLinkServer::kMaxBlobsHeld ||
        BlobMemory::alive + header.total > LiveLinkServer::kMaxBlobBytesInAll)
        return nullptr;
    std::shared_ptr<BlobBytes> data;
    try {
        data = std::make_shared<BlobBytes>(static_cast<std::size_t>(header.total));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (header.offset + header.bytes < header.total) placing_[header.id] = Placing{data, header.offset + header.bytes};
    made_.emplace_back(end, data);
    return data;
}

BlobBytes* BlobPlacer::Destination(uint64_t& at, uint64_t& most) const {
    if (!into_ || raw_left_ == 0) return nullptr;
    at = into_at_;
    most = raw_left_;
    return into_.get();
}

void BlobPlacer::Placed(uint64_t n) {
    raw_left_ -= n;
    into_at_ += n;
    if (raw_left_ == 0) into_.reset();
}

std::size_t BlobPlacer::ReadLength() const { return lost_ || raw_left_ > 0 ? SIZE_MAX : kLineBytes; }

std::shared_ptr<BlobBytes> BlobPlacer::TakeMade(uint64_t position) {
    while (!made_.empty() && made_.front().first < position) made_.pop_front();
    if (made_.empty() || made_.front().first != position) return nullptr;
    std::shared_ptr<BlobBytes> data = std::move(made_.front().second);
    made_.pop_front();
    return data;
}

// ---- a connection's waiting bytes

void LiveLinkChannel::Drain(std::size_t cap, std::size_t most) {
    std::size_t read = 0;
    while (read < most && ReadOnce(cap, read)) {
    }
}

bool LiveLinkChannel::ReadOnce(std::size_t cap, std::size_t& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return false;
    uint64_t at = 0, most = 0;
    if (BlobBytes* into = placer_.Destination(at, most)) return ReadInPlace(*into, at, most, read);
    return ReadKept(cap, read);
}

bool LiveLinkChannel::ReadInPlace(BlobBytes& into, uint64_t at, uint64_t most, std::size_t& read) {
    const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(most, kPieceBytes));
    std::size_t count = 0;
    const platform::ReceiveStatus status = platform::ReceiveWithoutWaiting(socket, into.data() + at, length, &count);
    if (status != platform::ReceiveStatus::Data) return EndRead(status);
    Piece* last = waiting_.empty() ? nullptr : &waiting_.back();
    if (last && last->blob.get() == &into && last->blob_at + last->size == at) {
        last->size += count;
    } else {
        waiting_.push_back({nullptr, count, placer_.Storage(), at});
    }
    placer_.Placed(count);
    received_ += count;
    read += count;
    return true;
}

bool LiveLinkChannel::ReadKept(std::size_t cap, std::size_t& read) {
    if (waiting_bytes_ >= cap) return false;
    if (waiting_.empty() || waiting_.back().InPlace() || waiting_.back().size == kPieceBytes)
        waiting_.push_back({std::unique_ptr<char[]>(new char[kPieceBytes]), 0, nullptr, 0});
    Piece& piece = waiting_.back();
    const std::size_t room = std::min({kPieceBytes - piece.size, cap - waiting_bytes_, placer_.ReadLength()});
    char* into = piece.bytes.get() + piece.size;
    std::size_t count = 0;
    const platform::ReceiveStatus status = platform::ReceiveWithoutWaiting(socket, into, room, &count);
    if (status != platform::ReceiveStatus::Data) {
        if (piece.size == 0) waiting_.pop_back();
        return EndRead(status);
    }
    placer_.Follow(std::string_view(into, count), received_);
    piece.size += count;
    waiting_bytes_ += count;
    received_ += count;
    read += count;
    return true;
}

bool LiveLinkChannel::EndRead(platform::ReceiveStatus status) {
    if (status != platform::ReceiveStatus::WouldBlock) ended_ = true;
    return false;
}

LiveLinkChannel::Taken LiveLinkChannel::Take(std::size_t most) {
    std::lock_guard<std::mutex> lock(mutex_);
    Taken taken;
    std::size_t bytes = 0;
    while (!waiting_.empty() && (taken.pieces.empty() || bytes + waiting_.front().size <= most)) {
        bytes += waiting_.front().size;
        if (!waiting_.front().InPlace()) waiting_bytes_ -= waiting_.front().size;
        taken.pieces.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    taken.ended = ended_ && waiting_.empty();
    return taken;
}

bool LiveLinkChannel::Wants(std::size_t cap) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t at = 0, most = 0;
    return !ended_ && !detached && (waiting_bytes_ < cap || placer_.Destination(at, most));
}

std::shared_ptr<BlobBytes> LiveLinkChannel::TakePlaced(uint64_t position) {
    std::lock_guard<std::mutex> lock(mutex_);
    return placer_.TakeMade(position);
}

void LiveLinkChannel::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    waiting_.clear();
    waiting_bytes_ = 0;
    placer_ = BlobPlacer{};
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
    channel->Release();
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
            if (ready[k + 1] && !watched[k]->detached) watched[k]->Drain(kWaitingCap, kWaitingCap);
    }
}

} // namespace kx
