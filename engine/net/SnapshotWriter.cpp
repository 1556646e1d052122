// The per-client choice of a snapshot pass, the acknowledgements that make baselines, and the
// position histories.
#include "net/SnapshotWriter.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "net/NetCoding.h"

namespace kx::net {

namespace {

// Usable's age bound in ticks: a baseline from tick 100 serves through tick 131, and from 132 on
// the record is coded without one.
constexpr uint32_t kBaselineAge = 32;

// How many ticks apart a record at this distance goes.
uint32_t IntervalAt(float d) {
    if (d < 30.0f) return 1;
    if (d < 80.0f) return 2;
    if (d < 200.0f) return 4;
    return 20;
}

// u = the ticks since the record was last sent (the tick itself when never); false when the
// interval says it isn't due.
bool Due(const std::unordered_map<uint32_t, uint32_t>& last_sent, uint32_t id, uint32_t tick, uint32_t interval, uint32_t& u) {
    const auto sent = last_sent.find(id);
    if (sent == last_sent.end()) {
        u = tick;
        return true;
    }
    u = tick - sent->second;
    return u >= interval;
}

// The baseline of a record when it is younger than 32 ticks.
template <typename State>
const std::pair<uint32_t, State>* Usable(const std::pair<uint32_t, State>* base, uint32_t tick) {
    return base && tick - base->first < kBaselineAge ? base : nullptr;
}

} // namespace

// Integer division with a floor: a budget of 10000 gives 500, while 3000 gives 150 and is raised
// to 200.
int32_t SnapshotByteLimit(int32_t budget) { return std::max(budget / 20, 200); }

// Flags objects still in the state first_seen holds for them, which ObjectCandidates leaves out
// while a client has no baseline; so it must run before the clients' passes.
void MarkFirstSeen(SnapshotPass& pass) {
    for (PassObject& o : pass.objects) {
        if (!pass.first_seen) break;
        const auto first = pass.first_seen->find(o.id);
        o.as_first_seen = first != pass.first_seen->end() && first->second == o.state;
    }
}

// Turns acknowledged snapshots into baselines. Bit n of the mask stands for tick a - n - 1: with a
// = 50 and mask 0b101, ticks 50, 49 and 47 count, while 48 is dropped. History runs from oldest to
// newest, so the latest acknowledged state of a record wins. Entries newer than a wait for a later
// call.
void SnapshotClient::ApplyAck(uint32_t a, uint32_t mask) {
    // Repeated and late acknowledgements change nothing, since the entries up to last_ack have
    // left the history.
    if (last_ack != 0 && a <= last_ack) return;
    while (!history.empty()) {
        const SentSnapshot& e = history.front();
        if (e.tick > a) break;
        const uint32_t back = a - e.tick;
        // The bound of 32 also keeps the shift within the mask's width.
        if (back == 0 || (back <= 32 && (mask >> (back - 1)) & 1u)) {
            for (const auto& [id, state] : e.objects) object_baselines[id] = {e.tick, state};
            for (const auto& [id, state] : e.players) player_baselines[id] = {e.tick, state};
        }
        history.pop_front();
    }
    last_ack = a;
}

// ---- one client's pass

float ClientSnapshotWriter::DistanceTo(const glm::vec3& at) const {
    // An unknown position counts as distance 0, so distance culls nothing and the shortest
    // interval applies until it is known.
    return client_.position_known ? glm::distance(at, client_.position) : 0.0f;
}

void ClientSnapshotWriter::PlayerCandidates() {
    for (size_t i = 0; i < pass_.players.size(); ++i) {
        const PassPlayer& p = pass_.players[i];
        if (static_cast<int32_t>(p.id) == client_.id) continue;
        const auto base = tables_.player_baselines.find(p.id);
        const bool held = base != tables_.player_baselines.end();
        if (held && base->second.second == p.state) continue;
        const float d = DistanceTo(p.position);
        const uint32_t interval = d > pass_.relevancy ? 20 : IntervalAt(d);
        uint32_t u = 0;
        if (!Due(tables_.player_last_sent, p.id, pass_.tick, interval, u)) continue;
        // Waiting raises the priority and distance lowers it: at distance 20 with u = 1 a player
        // gets 1 * 4 / 2 = 2, the same as an object with velocity there at u = 2.
        candidates_.push_back({true, i, static_cast<float>(u) * 4.0f / (d / 20.0f + 1.0f),
                               held ? &base->second : nullptr});
    }
}

void ClientSnapshotWriter::ObjectCandidates() {
    for (size_t i = 0; i < pass_.objects.size(); ++i) {
        const PassObject& o = pass_.objects[i];
        if (o.owner == client_.id) continue;
        const auto base = tables_.object_baselines.find(o.id);
        const bool held = base != tables_.object_baselines.end();
        // Once a baseline exists it alone decides, so an object back in its first-seen state still
        // goes when the client last acknowledged another.
        if (held ? base->second.second == o.state : o.as_first_seen) continue;
        const float d = DistanceTo(o.position);
        if (d > pass_.relevancy) continue;
        uint32_t u = 0;
        if (!Due(tables_.object_last_sent, o.id, pass_.tick, IntervalAt(d), u)) continue;
        const float weight = (o.state.flags & kHasVelocity) ? 2.0f : 1.0f;
        candidates_.push_back({false, i, weight * static_cast<float>(u) / (d / 20.0f + 1.0f),
                               held ? &base->second : nullptr});
    }
}

void ClientSnapshotWriter::SortCandidates() {
    std::sort(candidates_.begin(), candidates_.end(),
                     [](const SnapshotCandidate& a, const SnapshotCandidate& b) { return a.priority > b.priority; });
}

// Whether a record of this length goes: it fits, or fewer than four went so far.
bool ClientSnapshotWriter::Accept(size_t length) {
    // Both kinds share size_ and the count of four. A refusal doesn't end the pass: at limit 200
    // with 190 used, a record of 15 is skipped and a later one of 8 still fits.
    if (size_ + length > static_cast<size_t>(pass_.limit) && player_count_ + object_count_ >= 4) {
        ++skipped;
        return false;
    }
    size_ += length;
    return true;
}

// Each record is coded straight onto its stream and taken back when it doesn't go.
void ClientSnapshotWriter::EncodePlayer(const SnapshotCandidate& c) {
    const PassPlayer& p = pass_.players[c.index];
    // The baseline pointer carries no type; the cast matches what PlayerCandidates stored. It
    // points into the client's table, which must not change before the coding is done.
    const auto* base = Usable(static_cast<const std::pair<uint32_t, Network::PlayerStateQ>*>(c.baseline), pass_.tick);
    const size_t before = players_.size();
    EncodePlayerRecord(players_, p.id, p.state, base ? &base->second : nullptr, base ? pass_.tick - base->first : 0);
    if (!Accept(players_.size() - before)) {
        players_.resize(before);
        return;
    }
    // Booked only once accepted: a skipped record keeps its old last_sent tick, so its u and
    // priority keep growing, and it can't become a baseline through sent_.
    ++player_count_;
    sent_.players.emplace_back(p.id, p.state);
    tables_.player_last_sent[p.id] = pass_.tick;
}

void ClientSnapshotWriter::EncodeObject(const SnapshotCandidate& c) {
    const PassObject& o = pass_.objects[c.index];
    const auto* base = Usable(static_cast<const std::pair<uint32_t, Network::ObjectStateQ>*>(c.baseline), pass_.tick);
    const size_t before = objects_.size();
    EncodeObjectRecord(objects_, o.id, o.state, base ? &base->second : nullptr, base ? pass_.tick - base->first : 0);
    if (!Accept(objects_.size() - before)) {
        objects_.resize(before);
        return;
    }
    ++object_count_;
    sent_.objects.emplace_back(o.id, o.state);
    tables_.object_last_sent[o.id] = pass_.tick;
}

void ClientSnapshotWriter::EncodeCandidates() {
    players_.reserve(static_cast<size_t>(pass_.limit));
    objects_.reserve(static_cast<size_t>(pass_.limit));
    sent_.players.reserve(pass_.players.size());
    sent_.objects.reserve(candidates_.size());
    for (const SnapshotCandidate& c : candidates_) {
        if (c.player)
            EncodePlayer(c);
        else
            EncodeObject(c);
    }
}

std::vector<uint8_t> ClientSnapshotWriter::Packet() {
    std::vector<uint8_t> packet =
        WriteSnapshotPacket({pass_.level_seq, pass_.clock, pass_.tick}, player_count_, players_, object_count_, objects_);
    sent_.tick = pass_.tick;
    // sent_ is moved away here, so a writer serves a single Write. An entry pushed out by the
    // kHistory bound can no longer become a baseline.
    tables_.history.push_back(std::move(sent_));
    while (tables_.history.size() > SnapshotClient::kHistory) tables_.history.pop_front();
    return packet;
}

std::vector<uint8_t> ClientSnapshotWriter::Write() {
    candidates_.reserve(pass_.players.size() + pass_.objects.size());
    PlayerCandidates();
    ObjectCandidates();
    SortCandidates();
    EncodeCandidates();
    entries = static_cast<int32_t>(player_count_ + object_count_);
    // With no records, a packet still goes on ticks divisible by 20; on others the empty vector
    // means no packet, and no history entry is made.
    if (entries == 0 && pass_.tick % 20 != 0) return {};
    return Packet();
}

// ---- position histories

bool PositionHistory::SameState(const Network::HistorySample& a, const Network::HistorySample& b) {
    const glm::vec3 d = a.position - b.position;
    // Position may differ by less than 0.0001 and rotation by roughly 0.16 degrees; fabs is there
    // because q and -q are the same rotation.
    return glm::dot(d, d) < 1e-8f && std::fabs(glm::dot(a.rotation, b.rotation)) > 0.999999f && a.yaw == b.yaw &&
           a.pitch == b.pitch && a.crouching == b.crouching;
}

namespace {

// The first sample at or after t (the samples are in time order).
size_t FirstAtOrAfter(const std::vector<Network::HistorySample>& samples, double t) {
    return static_cast<size_t>(std::lower_bound(samples.begin(), samples.end(), t,
                                                [](const Network::HistorySample& s, double at) { return s.time < at; }) -
                               samples.begin());
}

Network::HistorySample Between(const Network::HistorySample& a, const Network::HistorySample& b, double t) {
    const float e = static_cast<float>((t - a.time) / std::max(0.000001, b.time - a.time));
    Network::HistorySample s;
    s.time = t;
    s.crouching = e < 0.5f ? a.crouching : b.crouching;
    s.position = a.position + e * (b.position - a.position);
    s.pitch = a.pitch + e * (b.pitch - a.pitch);
    const glm::quat qa(a.rotation.w, a.rotation.x, a.rotation.y, a.rotation.z);
    const glm::quat qb(b.rotation.w, b.rotation.x, b.rotation.y, b.rotation.z);
    const glm::quat q = glm::slerp(qa, qb, e);
    s.rotation = {q.x, q.y, q.z, q.w};
    // remainder takes the short way round: from 350 to 10 the step is 20, not -340, and halfway
    // gives 360, unwrapped.
    s.yaw = a.yaw + e * std::remainder(b.yaw - a.yaw, 360.0f);
    return s;
}

} // namespace

bool PositionHistory::Sample(double t, Network::HistorySample& out) const {
    if (samples_.empty()) return false;
    if (t <= samples_.front().time || samples_.size() == 1) {
        out = samples_.front();
        return true;
    }
    if (t >= samples_.back().time) {
        out = samples_.back();
        return true;
    }
    // The returns above leave front < t < back, so i is at least 1 and both neighbours exist.
    const size_t i = FirstAtOrAfter(samples_, t);
    out = Between(samples_[i - 1], samples_[i], t);
    return true;
}

void PositionHistory::Push(const Network::HistorySample& s) {
    const size_t n = samples_.size();
    // A run of equal states keeps only its two ends: resting at times 1, 2, 3 and 4 leaves samples
    // 1 and 4. Without moving the end, a motion first seen at 5 would be blended from time 2 on.
    if (n >= 2 && SameState(samples_[n - 2], samples_[n - 1]) && SameState(samples_[n - 1], s))
        samples_.back().time = s.time;
    else
        samples_.push_back(s);
    // One sample older than the window stays as the left end for Between: with a cutoff of 10.0
    // and times 9.2, 9.7, 10.1 and later, only 9.2 goes.
    size_t expired = 0;
    while (samples_.size() - expired > 2 && samples_[expired + 1].time < s.time - kKeep) ++expired;
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(expired));
}

} // namespace kx::net
