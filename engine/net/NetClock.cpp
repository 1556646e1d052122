// The shared clock: time-sync packets four times a second, the best round trip of the last five
// seconds, the host's table of everybody's pings, the game time a client reads, the
// once-a-second traffic statistics and the trace of the transport's peer states.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/Log.h"
#include "net/NetworkImpl.h"

namespace kx {

namespace {

// Time-sync requests go out this many seconds apart, so BestSample has about twenty samples to
// choose from in a five-second window.
constexpr double kPingInterval = 0.25;
constexpr double kPingsBroadcastInterval = 2.0;
// A reply whose round trip reaches this many seconds is dropped instead of becoming a sample.
constexpr double kMaxRoundTrip = 5.0;
// An offset error above 50 ms is corrected in one step; a smaller one is closed by kOffsetFollow,
// a tenth of what remains at each update.
constexpr double kOffsetJump = 0.05;
constexpr double kOffsetFollow = 0.1;
// Time holds its last value over a step back shorter than this and accepts a longer one as a real
// change of clock.
constexpr double kHoldStepBack = 0.25;

} // namespace

// Zero times make the next UpdatePings send at once, and a round trip of -1 means unknown, which
// Ping passes on as it is. last_time has to go back to 0 too, or Time could hold a new session at
// the old one's last value.
void Network::Impl::ClearClock() {
    samples.clear();
    pings.clear();
    offset_valid = false;
    round_trip = -1.0f;
    next_ping = 0.0;
    next_broadcast = 0.0;
    last_time = 0.0;
}

void Network::Impl::SendTimeSync(ENetPeer* peer, bool reply, double t1, double t2) {
    SendBinary(peer, net::WriteTimeSync({reply, t1, t2}), 0, 1);
}

void Network::Impl::HandleTimeSync(ENetPeer* peer, const uint8_t* bytes, size_t length, double now) {
    if (!host || !peer) return;
    // A host listens only to peers that have data attached, and a client only to its host; time
    // syncs from others are dropped unread.
    const bool known = hosting ? peer->data != nullptr : peer == host_peer;
    net::TimeSync sync;
    if (!known || !net::ReadTimeSync(bytes, length, sync)) return;
    if (!sync.reply) {
        // t1 goes back untouched, so the asker needs no list of open requests. A client answers
        // with t2 = 0, which makes the offset in the host's samples meaningless; the host reads
        // only their rtt.
        SendTimeSync(peer, true, sync.t1, hosting ? now - host_start : 0.0);
        FlushTimeSync();
        return;
    }
    const double rtt = now - sync.t1;
    // The negated range test also rejects a NaN round trip, for which both comparisons are false.
    if (!(rtt >= 0.0 && rtt < kMaxRoundTrip) || !std::isfinite(sync.t2)) return;
    std::deque<Sample>& list = samples[peer];
    // The offset assumes that both directions take equally long. Sent at 100.00, answered with t2
    // = 40.00 and back at 100.08, a request gives rtt 0.08 and offset 0.04 + 40.00 - 100.08 =
    // -60.04, so the host's time is now 40.04.
    list.push_back({now, static_cast<float>(rtt), rtt * 0.5 + sync.t2 - now});
    if (list.size() > net::kSamplesPerPeer) list.pop_front();
}

// The shortest round trip leaves the least room for unequal delays, so its offset is the best
// estimate. Samples are appended in time order, so the old ones can be dropped from the front. The
// result points into the deque and holds only until that deque changes.
const Network::Impl::Sample* Network::Impl::BestSample(ENetPeer* peer, double now) {
    const auto found = samples.find(peer);
    if (found == samples.end()) return nullptr;
    std::deque<Sample>& list = found->second;
    while (!list.empty() && list.front().at < now - net::kSampleWindow) list.pop_front();
    const Sample* best = nullptr;
    for (const Sample& s : list)
        if (!best || s.rtt < best->rtt) best = &s;
    return best;
}

void Network::Impl::UpdatePings() {
    if (!host || !connected) return;
    const double now = net::SteadySeconds();
    if (now >= next_ping) SendPingRequests(now);
    if (hosting)
        UpdateHostPings(now);
    else
        UpdateClientClock(now);
}

void Network::Impl::SendPingRequests(double now) {
    // Counted from now and not from the old due time, so a long frame isn't followed by a burst of
    // requests.
    next_ping = now + kPingInterval;
    if (hosting) {
        for (auto& [id, remote] : remotes)
            if (remote.peer && remote.peer->state == ENET_PEER_STATE_CONNECTED) SendTimeSync(remote.peer, false, now, 0.0);
    } else if (host_peer) {
        SendTimeSync(host_peer, false, now, 0.0);
    }
    FlushTimeSync();
}

// A time-sync packet leaves at once, so that the frame's later work isn't counted in the round
// trip. A bot's frame has no later work: its update ends in a flush a few microseconds on, and
// the packet goes in the datagram that carries the bot's state.
void Network::Impl::FlushTimeSync() {
    if (!bot_mode) enet_host_flush(host);
}

void Network::Impl::UpdateHostPings(double now) {
    for (auto it = pings.begin(); it != pings.end();)
        it = remotes.count(it->first) ? std::next(it) : pings.erase(it);
    // A player without a recent sample keeps the last known ping until he leaves remotes.
    for (auto& [id, remote] : remotes)
        if (const Sample* best = remote.peer ? BestSample(remote.peer, now) : nullptr) pings[id] = best->rtt;
    // An empty table leaves next_broadcast alone, so the first ping measured after a reset goes
    // out without a wait.
    if (now < next_broadcast || pings.empty()) return;
    next_broadcast = now + kPingsBroadcastInterval;
    nlohmann::json table = nlohmann::json::object();
    // Pings travel as whole microseconds under the id as text: 0.25 s becomes 250000, which
    // ReadPings turns back into seconds.
    for (const auto& [id, rtt] : pings) table[std::to_string(id)] = static_cast<int64_t>(double(rtt) * 1000000.0);
    SendToAll({{"t", "pings"}, {"p", table}}, 0);
}

void Network::Impl::UpdateClientClock(double now) {
    const Sample* best = host_peer ? BestSample(host_peer, now) : nullptr;
    // Without a recent sample the last round trip and offset stay in force, and the clock runs on
    // from them.
    if (!best) return;
    round_trip = best->rtt;
    if (!offset_valid || std::fabs(clock_offset - best->offset) > kOffsetJump)
        clock_offset = best->offset;
    else
        clock_offset += (best->offset - clock_offset) * kOffsetFollow;
    offset_valid = true;
}

// The old table goes first, so a message without a valid one leaves no pings. Inside a table a bad
// entry is skipped by itself.
void Network::Impl::ReadPings(const nlohmann::json& message) {
    pings.clear();
    const auto table = message.find("p");
    if (table == message.end() || !table->is_object()) return;
    for (const auto& [key, value] : table->items()) {
        if (!value.is_number() || !std::isfinite(value.get<double>())) continue;
        char* end = nullptr;
        const long id = std::strtol(key.c_str(), &end, 10);
        // The whole key has to be a number: "12" passes, "12a" stops short of the end and is
        // skipped.
        if (end == key.c_str() || *end != '\0' || id < INT32_MIN || id > INT32_MAX) continue;
        pings[static_cast<int32_t>(id)] = static_cast<float>(value.get<double>() * 0.000001);
    }
}

// Outside a session this is the plain steady clock, and a client reads 0 until its first offset.
// Though const, it updates last_time at each read in a session.
double Network::Impl::Time() const {
    if (!host || !connected) return net::SteadySeconds();
    double t = 0.0;
    if (hosting) {
        t = net::SteadySeconds() - host_start;
    } else {
        if (!offset_valid) return 0.0;
        t = net::SteadySeconds() + clock_offset;
    }
    // A correction of the offset may pull the clock back. After 40.10, a computed 40.06 still
    // returns 40.10, while 39.00 is returned as it is.
    if (t < last_time && last_time - t < kHoldStepBack) t = last_time;
    last_time = t;
    return t;
}

// Player 0 stands for the local one, and id 1, the host, has a ping of 0. A client answers for
// itself from its own measurement and for others from the host's table; -1 means unknown.
float Network::Impl::Ping(int32_t player) const {
    if (!host || !connected) return -1.0f;
    const int32_t id = player == 0 ? local_id : player;
    if (id == 1) return 0.0f;
    if (!hosting && id == local_id) return round_trip;
    const auto found = pings.find(id);
    return found != pings.end() ? found->second : -1.0f;
}

float Network::Impl::ViewDelay() const {
    if (!host || !connected || hosting) return 0.0f;
    // An unknown round trip of -1 counts as 0 and leaves the fixed 0.125 s; a round trip of 0.08 s
    // gives 0.165 s.
    return std::max(0.0f, round_trip) * 0.5f + 0.125f;
}

void Network::Impl::UpdateStatistics(float dt) {
    stat_seconds += dt;
    if (stat_seconds < 1.0) return;
    // Dividing by the time really gathered keeps the rates right when a frame overshoots the
    // second: 51200 bytes over 1.25 s are 40 KB/s.
    const double seconds = stat_seconds;
    last_stats.out_kbs = static_cast<float>(bytes_out / 1024.0 / seconds);
    last_stats.in_kbs = static_cast<float>(bytes_in / 1024.0 / seconds);
    last_stats.snapshots = static_cast<int32_t>(std::lround(snapshots_sent / seconds));
    last_stats.player_records = static_cast<int32_t>(std::lround(player_records_read / seconds));
    last_stats.object_records = static_cast<int32_t>(std::lround(object_records_read / seconds));
    last_stats.objects_heard = static_cast<int32_t>(kept_objects.Ids());
    // The counters and their seconds restart together, otherwise the next rates would mix two
    // periods.
    stat_seconds = bytes_in = bytes_out = 0.0;
    snapshots_sent = player_records_read = object_records_read = 0;
    last_stats.clients.clear();
    for (auto& [id, remote] : remotes) {
        if (!remote.peer) continue;
        // Kept in bytes per second, while the statistics entry below is in kilobytes.
        remote.send_rate = remote.bytes_sent / seconds;
        last_stats.clients.push_back({id, static_cast<float>(remote.send_rate / 1024.0), remote.entries, remote.skipped});
        remote.bytes_sent = 0.0;
    }
}

void Network::Impl::TracePeers() {
    // New entries start at 0, ENet's disconnected state, so unused slots log nothing. The host has
    // to exist here, as it is read without a test.
    traced_states.resize(host->peerCount, 0);
    for (size_t i = 0; i < host->peerCount; ++i) {
        const ENetPeer& peer = host->peers[i];
        const int now = static_cast<int>(peer.state);
        if (now == traced_states[i]) continue;
        Log(LogLevel::Info, "NetTrace %.2f: peer %d state %d -> %d (port %u)", clock, static_cast<int>(i), traced_states[i],
            now, static_cast<unsigned>(peer.address.port));
        traced_states[i] = now;
    }
}

} // namespace kx
