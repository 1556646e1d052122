// The per-client choice of a snapshot pass, the acknowledgements that make baselines, and the
// position histories.
#include "net/SnapshotWriter.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "net/NetCoding.h"

namespace kx::net {

namespace {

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
bool Due(const std::map<uint32_t, uint32_t>& last_sent, uint32_t id, uint32_t tick, uint32_t interval, uint32_t& u) {
    const auto sent = last_sent.find(id);
    if (sent == last_sent.end()) {
        u = tick;
        return true;
    }
    u = tick - sent->second;
    return u >= interval;
}

// The baseline of a record when the client holds one younger than 32 ticks.
template <typename State>
const std::pair<uint32_t, State>* UsableBaseline(const std::map<uint32_t, std::pair<uint32_t, State>>& baselines,
                                                 uint32_t id, uint32_t tick) {
    const auto found = baselines.find(id);
    if (found == baselines.end() || tick - found->second.first >= kBaselineAge) return nullptr;
    return &found->second;
}

} // namespace

int32_t SnapshotByteLimit(int32_t budget) { return std::max(budget / 20, 200); }

void SnapshotClient::ApplyAck(uint32_t a, uint32_t mask) {
    if (lastAck != 0 && a <= lastAck) return;
    while (!history.empty()) {
        const SentSnapshot& e = history.front();
        if (e.tick > a) break;
        const uint32_t back = a - e.tick;
        if (back == 0 || (back <= 32 && (mask >> (back - 1)) & 1u)) {
            for (const auto& [id, state] : e.objects) objectBaselines[id] = {e.tick, state};
            for (const auto& [id, state] : e.players) playerBaselines[id] = {e.tick, state};
        }
        history.pop_front();
    }
    lastAck = a;
}

// ---- one client's pass

float ClientSnapshotWriter::DistanceTo(const glm::vec3& at) const {
    return client_.positionKnown ? glm::distance(at, client_.position) : 0.0f;
}

void ClientSnapshotWriter::PlayerCandidates() {
    for (size_t i = 0; i < pass_.players.size(); ++i) {
        const PassPlayer& p = pass_.players[i];
        if (static_cast<int32_t>(p.id) == client_.id) continue;
        const auto base = tables_.playerBaselines.find(p.id);
        if (base != tables_.playerBaselines.end() && base->second.second == p.state) continue;
        const float d = DistanceTo(p.position);
        const uint32_t interval = d > pass_.relevancy ? 20 : IntervalAt(d);
        uint32_t u = 0;
        if (!Due(tables_.playerLastSent, p.id, pass_.tick, interval, u)) continue;
        candidates_.push_back({true, i, static_cast<float>(u) * 4.0f / (d / 20.0f + 1.0f)});
    }
}

void ClientSnapshotWriter::ObjectCandidates() {
    for (size_t i = 0; i < pass_.objects.size(); ++i) {
        const PassObject& o = pass_.objects[i];
        if (o.owner == client_.id) continue;
        const auto base = tables_.objectBaselines.find(o.id);
        if (base != tables_.objectBaselines.end()) {
            if (base->second.second == o.state) continue;
        } else if (pass_.firstSeen) {
            const auto first = pass_.firstSeen->find(o.id);
            if (first != pass_.firstSeen->end() && first->second == o.state) continue;
        }
        const float d = DistanceTo(o.position);
        if (d > pass_.relevancy) continue;
        uint32_t u = 0;
        if (!Due(tables_.objectLastSent, o.id, pass_.tick, IntervalAt(d), u)) continue;
        const float weight = (o.state.flags & kHasVelocity) ? 2.0f : 1.0f;
        candidates_.push_back({false, i, weight * static_cast<float>(u) / (d / 20.0f + 1.0f)});
    }
}

void ClientSnapshotWriter::SortCandidates() {
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const SnapshotCandidate& a, const SnapshotCandidate& b) { return a.priority > b.priority; });
}

// Whether a record of this length goes: it fits, or fewer than four went so far.
bool ClientSnapshotWriter::Accept(size_t length) {
    if (size_ + length > static_cast<size_t>(pass_.limit) && playerCount_ + objectCount_ >= 4) {
        ++skipped;
        return false;
    }
    size_ += length;
    return true;
}

void ClientSnapshotWriter::EncodeCandidates() {
    std::vector<uint8_t> record;
    for (const SnapshotCandidate& c : candidates_) {
        record.clear();
        if (c.player) {
            const PassPlayer& p = pass_.players[c.index];
            const auto* base = UsableBaseline(tables_.playerBaselines, p.id, pass_.tick);
            EncodePlayerRecord(record, p.id, p.state, base ? &base->second : nullptr, base ? pass_.tick - base->first : 0);
            if (!Accept(record.size())) continue;
            players_.insert(players_.end(), record.begin(), record.end());
            ++playerCount_;
            sent_.players.emplace_back(p.id, p.state);
            tables_.playerLastSent[p.id] = pass_.tick;
        } else {
            const PassObject& o = pass_.objects[c.index];
            const auto* base = UsableBaseline(tables_.objectBaselines, o.id, pass_.tick);
            EncodeObjectRecord(record, o.id, o.state, base ? &base->second : nullptr, base ? pass_.tick - base->first : 0);
            if (!Accept(record.size())) continue;
            objects_.insert(objects_.end(), record.begin(), record.end());
            ++objectCount_;
            sent_.objects.emplace_back(o.id, o.state);
            tables_.objectLastSent[o.id] = pass_.tick;
        }
    }
}

std::vector<uint8_t> ClientSnapshotWriter::Packet() {
    std::vector<uint8_t> packet =
        WriteSnapshotPacket({pass_.levelSeq, pass_.clock, pass_.tick}, playerCount_, players_, objectCount_, objects_);
    sent_.tick = pass_.tick;
    tables_.history.push_back(std::move(sent_));
    while (tables_.history.size() > SnapshotClient::kHistory) tables_.history.pop_front();
    return packet;
}

std::vector<uint8_t> ClientSnapshotWriter::Write() {
    PlayerCandidates();
    ObjectCandidates();
    SortCandidates();
    EncodeCandidates();
    entries = static_cast<int32_t>(playerCount_ + objectCount_);
    if (entries == 0 && pass_.tick % 20 != 0) return {};
    return Packet();
}

// ---- position histories

bool PositionHistory::SameState(const Network::HistorySample& a, const Network::HistorySample& b) {
    const glm::vec3 d = a.position - b.position;
    return glm::dot(d, d) < 1e-8f && std::fabs(glm::dot(a.rotation, b.rotation)) > 0.999999f && a.yaw == b.yaw &&
           a.pitch == b.pitch && a.crouching == b.crouching;
}

void PositionHistory::Push(const Network::HistorySample& s) {
    const size_t n = samples_.size();
    if (n >= 2 && SameState(samples_[n - 2], samples_[n - 1]) && SameState(samples_[n - 1], s))
        samples_.back().time = s.time;
    else
        samples_.push_back(s);
    while (samples_.size() > 2 && samples_[1].time < s.time - kKeep) samples_.pop_front();
}

} // namespace kx::net
