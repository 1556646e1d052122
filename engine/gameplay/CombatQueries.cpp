// The cover queries: every point around a spot, and the best points against a threat.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "gameplay/Combat.h"

namespace kx {

namespace {

// This bounds the height difference apart from max_dist, so a point on another storey is skipped
// even when it is well within range in a straight line.
constexpr float kMaxHeightGap = 6.0f;
// The cut comes after the first sort, so the rays go only to the points that the cheap terms
// already rank highest.
constexpr std::size_t kThreatTested = 24;   // candidates tested with rays against the threat
constexpr float kThreatEye = 1.55f;
constexpr float kThreatChest = 1.3f;
constexpr float kPointChest = 1.3f;
constexpr float kPointHead = 1.0f;
constexpr float kPeekEye = 1.55f;
constexpr float kPeekReach = 0.7f;
constexpr float kAvoidReach = 3.0f;

glm::vec3 Up(float h) { return glm::vec3(0.0f, h, 0.0f); }

// Heights are left out, so a threat on a roof counts as close as one standing below it.
float FlatDistance(const glm::vec3& a, const glm::vec3& b) { return std::hypot(a.x - b.x, a.z - b.z); }

// Highest first; of equal scores the lower id goes first, so a query's answer never hangs on the
// order points were made in.
void SortByScore(std::vector<CoverCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const CoverCandidate& a, const CoverCandidate& b) {
        return a.score != b.score ? a.score > b.score : a.point->id < b.point->id;
    });
}

// The threat terms of a candidate's score; false when the point is no cover against it.
bool ScoreAgainstThreat(const CoverPoint& p, const CoverFindOptions& o, const glm::vec3& toward_searcher,
                        float& score) {
    // The caller must have checked that a threat is given, since from is dereferenced here without
    // a test.
    const glm::vec3& from = *o.from;
    const float flat = FlatDistance(from, p.position);
    if (flat < o.min_dist) return false;
    // The dot product is the cosine between the way the cover faces and the way to the threat. A
    // value of 1 means the cover stands squarely between them, and below 0.2, about 78 degrees
    // off, the point is rejected.
    const float facing = glm::dot(p.facing, FlatNormalize(from - p.position));
    if (facing < 0.2f) return false;
    score += 3.0f * facing;
    // With an ideal of 8 m, a point 10 m from the threat loses 0.6.
    if (o.ideal) score -= 0.3f * std::abs(flat - *o.ideal);
    if (o.flank) {
        const glm::vec3 out = FlatNormalize(p.position - from);
        const float along = glm::dot(out, toward_searcher);
        // The term peaks for points at a right angle to the line from threat to searcher. An along
        // of 0 earns 8, an along of 1 earns nothing, and an along of -1, behind the threat, earns
        // nothing and then loses 6 on the next line.
        score += 8.0f * (1.0f - std::abs(along));
        if (along < -0.3f) score -= 6.0f;
        // A positive side asks for the left as the threat sees it when looking toward the
        // searcher, a negative one for the right, and 0 takes either.
        if (o.side != 0.0f && glm::dot(out, LeftOf(toward_searcher)) * o.side < 0.0f) score -= 5.0f;
    }
    return true;
}

} // namespace

std::optional<glm::vec3> PeekPoint(const CoverPoint& point, const glm::vec3& threat) {
    // A low point is shot over, so the fighter shows itself where it stands and the lean flags
    // don't matter.
    if (!point.high) return point.position;
    const glm::vec3 left = LeftOf(point.facing);
    const bool threat_left = glm::dot(threat - point.position, left) > 0.0f;
    bool use_left = threat_left;
    // The side nearer the threat is tried first, with the right taken when the threat is straight
    // ahead. If that end can't be leaned past, the other is chosen, and the next test gives up
    // when neither can.
    if (use_left && !point.lean_left) use_left = false;
    else if (!use_left && !point.lean_right) use_left = true;
    if (use_left ? !point.lean_left : !point.lean_right) return std::nullopt;
    return point.position + (use_left ? left : -left) * kPeekReach;
}

std::vector<CoverPoint> CoverSystem::Near(const glm::vec3& centre, float radius) {
    // Blocks are generated and points validated before the list is read, and the answer holds
    // copies that later upkeep can't change.
    EnsureCover(centre, radius);
    std::vector<CoverPoint> near;
    for (const CoverPoint& p : state_.points)
        if (glm::distance(p.position, centre) <= radius) near.push_back(p);
    return near;
}

std::vector<CoverCandidate> CoverSystem::ScoreCandidates(const CoverFindOptions& o) {
    // Without a threat this stays zero and is not used, because the threat terms are skipped.
    const glm::vec3 toward_searcher = o.from ? FlatNormalize(o.near - *o.from) : glm::vec3(0.0f);
    std::vector<CoverCandidate> candidates;
    for (const CoverPoint& p : state_.points) {
        const float distance = glm::distance(o.near, p.position);
        if (distance > o.max_dist || std::abs(p.position.y - o.near.y) > kMaxHeightGap) continue;
        // Any non-empty height other than "high" keeps the low points.
        if (!o.height.empty() && (o.height == "high") != p.high) continue;
        if (o.unclaimed) {
            // A point claimed by the asking owner stays in the running, so a fighter can be told
            // to keep the cover it already holds.
            const std::string* owner = ClaimOf(p.id);
            if (owner && *owner != o.owner) continue;
        }
        float score = -0.25f * distance;
        if (o.from && !ScoreAgainstThreat(p, o, toward_searcher, score)) continue;
        // Penalties add up, so a point within 3 m of two avoided spots loses 10.
        for (const glm::vec3& spot : o.avoid)
            if (glm::distance(spot, p.position) < kAvoidReach) score -= 5.0f;
        // The candidate points into state_.points, so that vector must not grow or shrink until
        // Find has copied its entries.
        candidates.push_back(CoverCandidate{&p, score, false, false});
    }
    return candidates;
}

void CoverSystem::TestAgainstThreat(std::vector<CoverCandidate>& candidates, const CoverFindOptions& o) {
    const glm::vec3 eye = *o.from + Up(kThreatEye);
    const glm::vec3 chest = *o.from + Up(kThreatChest);
    for (CoverCandidate& c : candidates) {
        const CoverPoint& p = *c.point;
        // A clear line from the threat's eye to 1 m above the point means that even a crouching
        // body shows.
        if (CoverLineClear(eye, p.position + Up(kPointHead))) {
            c.is_protected = false;
        } else if (!p.high) {
            c.is_protected = true;
        } else {
            // High cover must also stop a ray to 1.3 m, since it is meant to hide a standing body.
            // The distance check avoids a ray with no direction when both ends meet.
            const glm::vec3 target = p.position + Up(kPointChest);
            const float distance = glm::distance(eye, target);
            c.is_protected = distance >= 0.001f && CoverRay(eye, target - eye, distance).hit;
        }
        const std::optional<glm::vec3> peek = PeekPoint(p, *o.from);
        c.can_shoot = peek && CoverLineClear(*peek + Up(kPeekEye), chest);
        if (c.can_shoot) c.score += 4.0f;
        if (c.is_protected) c.score += 10.0f;
        // The large penalty sinks points without a shot below those with one, which lets Find
        // judge the whole list by its first entry.
        if (o.shoot && !c.can_shoot) c.score -= 100.0f;
    }
    SortByScore(candidates);
}

std::vector<CoverFindEntry> CoverSystem::Find(const CoverFindOptions& o) {
    EnsureCover(o.near, o.max_dist);
    std::vector<CoverCandidate> candidates = ScoreCandidates(o);
    SortByScore(candidates);
    if (candidates.size() > kThreatTested) candidates.resize(kThreatTested);
    if (o.from) TestAgainstThreat(candidates, o);
    // A request for a shot without a threat also ends here, since can_shoot is only set by the
    // threat tests.
    if (candidates.empty() || (o.shoot && !candidates.front().can_shoot)) return {};
    // A count of zero or less still gives one answer, and a count above the candidates left gives
    // them all.
    const std::size_t count = std::min<std::size_t>(std::max(1, o.count), candidates.size());
    std::vector<CoverFindEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const CoverCandidate& c = candidates[i];
        CoverFindEntry e{*c.point, c.score, glm::distance(o.near, c.point->position), o.from.has_value(),
                         c.is_protected, c.can_shoot, std::nullopt};
        if (o.from) e.peek = PeekPoint(*c.point, *o.from);
        entries.push_back(std::move(e));
    }
    return entries;
}

} // namespace kx
