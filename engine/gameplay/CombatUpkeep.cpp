// Cover upkeep: found points generated block by block along the navigation mesh's border edges,
// marker points read from the level once, and points sent dormant while their cover is loose.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "gameplay/Combat.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

constexpr float kEdgeRaise = 0.05f;      // the navigation's edges float this far above the mesh
constexpr float kMinEdgeLength = 0.4f;
constexpr float kProbeHeight = 0.85f;    // the side probes of generation and validation
// Placing a found point and checking it after its cover comes to rest use the same height and
// reach, so a point is kept on the terms it was made on. Points from markers and scripts look for
// their cover over the longer kBehindReach.
constexpr float kProbeReach = 1.0f;
constexpr float kSteepNormal = 0.7f;     // hits steeper than this are floors or ceilings
constexpr float kTwinDistance = 0.8f;    // a point this near facing the same way is enough
constexpr float kTwinFacing = 0.7f;
constexpr float kHighProbeHeight = 1.6f;
constexpr float kHighProbeReach = 1.2f;
constexpr float kMarkerHighReach = 1.5f;
constexpr float kBehindReach = 1.5f;

// Rounding down keeps blocks the same size on both sides of zero: -5 falls in block -1, where a
// plain cast would put it in block 0 along with 5.
std::int32_t BlockOf(float v) { return static_cast<std::int32_t>(std::floor(v / kCoverBlockSize)); }

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

} // namespace

// ---- ensuring points near a spot

void CoverSystem::EnsureCover(const glm::vec3& centre, float radius) {
    // The order matters. A navigation change first clears what the old mesh gave, then markers
    // load, so that a found point doing the same job as a marker is not placed beside it, then
    // missing blocks are generated, and validation comes last to see all of them. Until the
    // navigation mesh is ready nothing happens, and markers wait too.
    Navigation* nav = state_.world.navigation;
    if (!state_.bound || !nav || !nav->IsReady()) return;
    if (nav->edge_version != state_.edge_version_seen) RebuildAfterNavigationChange();
    if (!state_.markers_loaded) LoadCoverMarkers();
    // Converting a non-finite number to a block index would be undefined, so such a request
    // generates nothing but still validates the points that exist.
    if (std::isfinite(centre.x) && std::isfinite(centre.z) && std::isfinite(radius)) {
        // A centre at x = 30 with a radius of 20 spans 10 to 50, which is columns 0 to 2.
        const std::int32_t c0 = BlockOf(centre.x - radius), c1 = BlockOf(centre.x + radius);
        const std::int32_t r0 = BlockOf(centre.z - radius), r1 = BlockOf(centre.z + radius);
        for (std::int32_t column = c0; column <= c1; ++column)
            for (std::int32_t row = r0; row <= r1; ++row)
                if (!state_.scanned_blocks.count(CoverBlockKey(column, row))) GenerateCoverBlock(column, row);
    }
    ValidateCover();
}

void CoverSystem::RebuildAfterNavigationChange() {
    state_.rebuilds += 1;
    state_.edge_version_seen = state_.world.navigation->edge_version;
    // Claims must be noted before the points go, since the entity behind each point is lost with
    // it. The claims themselves stay in place, keyed by ids that the same spots get again when
    // their blocks are generated.
    RememberClaimedFoundPoints();
    DropFoundPoints();
    state_.scanned_blocks.clear();
    // The bins hold indices into the navigation's edge list, so they are worthless once that list
    // has changed.
    state_.block_edges.clear();
    BinBorderEdges();
}

void CoverSystem::RememberClaimedFoundPoints() {
    state_.remembered_claims.clear();
    // Both lists are walked because a found point may be dormant when the mesh changes.
    for (const std::vector<CoverPoint>* list : {&state_.points, &state_.dormant})
        for (const CoverPoint& p : *list)
            if (p.source == CoverSource::Found && state_.claims.count(p.id)) state_.remembered_claims[p.id] = p.behind;
}

void CoverSystem::DropFoundPoints() {
    const auto found = [](const CoverPoint& p) { return p.source == CoverSource::Found; };
    // Marker and script points don't depend on the mesh's edges, so they outlive the rebuild with
    // their ids and claims.
    std::erase_if(state_.points, found);
    std::erase_if(state_.dormant, found);
}

void CoverSystem::BinBorderEdges() {
    const std::vector<NavEdge>& edges = state_.world.navigation->edges;
    for (std::uint32_t i = 0; i < edges.size(); ++i) {
        if (!edges[i].border) continue;
        // An edge belongs only to the block of its midpoint, so it is sampled once even when it
        // crosses a border. One from x = 20 to x = 30 has its middle at 25 and goes to column 1,
        // although some of its points will lie in column 0.
        const glm::vec3 middle = (edges[i].start + edges[i].end) * 0.5f;
        if (!std::isfinite(middle.x) || !std::isfinite(middle.z)) continue;
        state_.block_edges[CoverBlockKey(BlockOf(middle.x), BlockOf(middle.z))].push_back(i);
    }
}

// ---- generating a block

void CoverSystem::GenerateCoverBlock(std::int32_t column, std::int32_t row) {
    const std::uint64_t key = CoverBlockKey(column, row);
    // The block is marked before anything is found, so an empty one is not searched again until a
    // rebuild clears the marks.
    state_.scanned_blocks.insert(key);
    const Navigation* nav = state_.world.navigation;
    auto binned = state_.block_edges.find(key);
    if (!nav || binned == state_.block_edges.end()) return;
    for (std::uint32_t index : binned->second) {
        if (index >= nav->edges.size()) continue;
        SampleEdge(nav->edges[index].start, nav->edges[index].end);
        if (state_.cap_warned) return;
    }
}

void CoverSystem::SampleEdge(const glm::vec3& a, const glm::vec3& b) {
    const float dx = b.x - a.x, dz = b.z - a.z;
    const float length = std::sqrt(dx * dx + dz * dz);
    // Written as a negation so that a length that is not a number is turned away along with the
    // short edges.
    if (!(length >= kMinEdgeLength)) return;
    // This gives about one sample per metre, each in the middle of its share. An edge of 3.7 m
    // gets three, at 1/6, 1/2 and 5/6 of its length.
    const int samples = std::max(1, static_cast<int>(length));
    const glm::vec3 normal(dz / length, 0.0f, -dx / length);
    for (int i = 0; i < samples; ++i) {
        const float t = (static_cast<float>(i) + 0.5f) / static_cast<float>(samples);
        const glm::vec3 ground(a.x + t * dx, (1.0f - t) * (a.y - kEdgeRaise) + t * (b.y - kEdgeRaise), a.z + t * dz);
        // The edge doesn't tell which side the wall is on, so both normals are tried and the ray
        // in PlaceFoundPoint decides.
        PlaceFoundPoint(ground, normal);
        PlaceFoundPoint(ground, -normal);
    }
}

// A found point's id comes from its place and facing; when another point already holds it (two
// hashes met), the next one along a fixed probe is taken, so points found in the same order get
// the same ids again at every rebuild and claims keep to their points.
std::uint32_t CoverSystem::FreeFoundId(std::uint32_t id, const glm::vec3& ground, const glm::vec3& direction) const {
    // A point with this id at the same place, within 1 mm, and with nearly the same facing is the
    // very point being placed, so its id counts as free.
    const auto elsewhere = [&](const CoverPoint& p) {
        return p.id == id && (glm::distance(p.position, ground) > 1e-3f || glm::dot(p.facing, direction) < 0.999f);
    };
    for (int tries = 0; tries < 1024; ++tries) {
        // Dormant points are searched too, since they keep their ids and may come back.
        if (std::none_of(state_.points.begin(), state_.points.end(), elsewhere) &&
            std::none_of(state_.dormant.begin(), state_.dormant.end(), elsewhere))
            return id;
        id = NextFoundCoverId(id);
    }
    return id;
}

bool CoverSystem::FacesAPointNearby(const glm::vec3& ground, const glm::vec3& direction) const {
    // Facings must agree within about 45 degrees, so the two sides of a thin wall each keep a
    // point while close samples along one side are thinned out.
    return std::any_of(state_.points.begin(), state_.points.end(), [&](const CoverPoint& p) {
        return glm::distance(p.position, ground) < kTwinDistance && glm::dot(p.facing, direction) > kTwinFacing;
    });
}

void CoverSystem::PlaceFoundPoint(const glm::vec3& ground, const glm::vec3& direction) {
    const CoverHit hit = CoverRay(ground + glm::vec3(0.0f, kProbeHeight, 0.0f), direction, kProbeReach);
    // A mostly vertical normal means that the ray met a slope or a floor and not something to hide
    // behind.
    if (!hit.hit || std::abs(hit.normal.y) > kSteepNormal) return;
    const std::uint32_t id = FreeFoundId(FoundCoverId(ground, direction), ground, direction);
    if (IsLooseCover(hit.entity)) {
        // Loose cover gets no point, so a claim kept from before a rebuild would otherwise hold an
        // id that nothing stands for.
        state_.claims.erase(id);
        return;
    }
    if (FacesAPointNearby(ground, direction)) return;
    CoverPoint point;
    point.id = id;
    point.position = ground;
    point.facing = direction;
    // The second ray runs at 1.6 m, so a wall that reaches that height makes the point high, while
    // a crate that only stops the ray at 0.85 m leaves it low.
    point.high = CoverRay(ground + glm::vec3(0.0f, kHighProbeHeight, 0.0f), direction, kHighProbeReach).hit;
    if (point.high) ProbeLean(point);
    point.source = CoverSource::Found;
    point.behind = hit.entity;
    point.behind_resolved = true;
    // After a rebuild a claim survives only if the same entity still stands behind the point. When
    // another has taken its place the claim is let go, and the note is used up either way.
    if (auto remembered = state_.remembered_claims.find(id); remembered != state_.remembered_claims.end()) {
        if (remembered->second != hit.entity) state_.claims.erase(id);
        state_.remembered_claims.erase(remembered);
    }
    Append(point);
}

// ---- markers

void CoverSystem::LoadCoverMarkers() {
    // Set before the scene is looked at, so loading is tried once and not at every query.
    state_.markers_loaded = true;
    Scene* scene = state_.world.scene;
    if (!scene) return;
    auto view = scene->registry.view<CustomProps, WorldTransform>(entt::exclude<Template>);
    for (entt::entity entity : view) LoadMarker(entity, view.get<CustomProps>(entity).json);
}

void CoverSystem::LoadMarker(entt::entity entity, const std::string& json) {
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and ends at the next line.
    const nlohmann::json props = nlohmann::json::parse(json, nullptr, false);
    if (!props.is_object()) return;
    auto cover = props.find("cover");
    if (cover == props.end()) return;
    // Only false and zero switch a marker off. Any other value makes one, even null or a string
    // other than "high" and "low".
    if ((cover->is_boolean() && !cover->get<bool>()) || (cover->is_number() && cover->get<double>() == 0.0)) return;
    const glm::mat4& world = state_.world.scene->registry.get<WorldTransform>(entity).world;
    const glm::vec3 origin(world[3]);
    // The third column is checked as well because the facing is taken from it.
    if (!IsFinite(origin) || !IsFinite(glm::vec3(world[2]))) {
        const NameComponent* name = state_.world.scene->registry.try_get<NameComponent>(entity);
        Log(LogLevel::Warn, "Cover marker '%s': its place is not a finite number; it is left out",
            name ? name->name.c_str() : "");
        return;
    }
    CoverPoint point;
    point.position = SnapToNavmesh(origin);
    const glm::vec3 forward = FlatNormalize(-glm::vec3(world[2]));
    // FlatNormalize gives either unit length or zero, so this catches a marker that points
    // straight up or down and gives it a default facing.
    point.facing = glm::length(forward) < 0.5f ? glm::vec3(0.0f, 0.0f, -1.0f) : forward;
    // A height named by the marker wins, and any other value, such as true, leaves the choice to a
    // ray at 1.6 m.
    if (cover->is_string() && (*cover == "high" || *cover == "low")) point.high = *cover == "high";
    else
        point.high =
            CoverRay(point.position + glm::vec3(0.0f, kHighProbeHeight, 0.0f), point.facing, kMarkerHighReach).hit;
    auto lean = props.find("cover_lean");
    const bool lean_given = lean != props.end() && lean->is_string();
    SetLean(point, lean_given ? lean->get<std::string>() : (point.high ? "auto" : "none"));
    point.source = CoverSource::Marker;
    point.id = state_.next_id;
    // The id is used up only when the point got in, so a marker refused at the cap leaves no gap.
    if (Append(point)) state_.next_id += 1;
}

// ---- validation

void CoverSystem::ValidateCover() {
    // Each query comes through here, so the frame check keeps several queries in one frame from
    // repeating the rays.
    if (!state_.bound || state_.frame == state_.validated_frame) return;
    state_.validated_frame = state_.frame;
    // Covers are resolved first so that a marker loaded in this call can be judged loose at once.
    // Dormant points are restored before new ones are sent, so a point sent now is first looked at
    // again in the next validation.
    ResolveBehind();
    const std::vector<std::uint32_t> loose = CollectLoose();
    RestoreDormant();
    if (!loose.empty()) SendDormant(loose);
    ReleaseGoneClaimants();
}

void CoverSystem::ResolveBehind() {
    for (CoverPoint& p : state_.points) {
        if (p.behind_resolved) continue;
        // Marked even when the ray misses, so a point with nothing in front of it costs one ray
        // and not one at each validation.
        p.behind_resolved = true;
        const CoverHit hit = CoverRay(p.position + glm::vec3(0.0f, kProbeHeight, 0.0f), p.facing, kBehindReach);
        if (hit.hit) p.behind = hit.entity;
    }
}

std::vector<std::uint32_t> CoverSystem::CollectLoose() const {
    std::vector<std::uint32_t> ids;
    for (const CoverPoint& p : state_.points)
        if (IsLooseCover(p.behind)) ids.push_back(p.id);
    return ids;
}

void CoverSystem::RestoreDormant() {
    const Scene* scene = state_.world.scene;
    std::vector<CoverPoint> still_dormant;
    for (CoverPoint& p : state_.dormant) {
        // Leaving a point out of still_dormant is what discards it, as that list replaces the old
        // one at the end.
        if (!scene || !scene->registry.valid(p.behind)) continue;  // its cover is gone for good
        if (IsLooseCover(p.behind)) {
            still_dormant.push_back(p);
            continue;
        }
        // The cover may have come to rest elsewhere: a found point whose cover no longer stands in
        // front of it is gone for good (the mesh's next change finds the new spots); the others
        // look again at the next validation.
        if (p.source == CoverSource::Found && !StillBehind(p)) continue;
        if (p.source != CoverSource::Found) p.behind_resolved = false;
        state_.points.push_back(p);
        state_.restored += 1;
    }
    state_.dormant = std::move(still_dormant);
}

bool CoverSystem::StillBehind(const CoverPoint& p) {
    const CoverHit hit = CoverRay(p.position + glm::vec3(0.0f, kProbeHeight, 0.0f), p.facing, kProbeReach);
    // Hitting something is not enough: it must be the same entity, or the point would follow the
    // looseness of the wrong one.
    return hit.hit && hit.entity == p.behind;
}

void CoverSystem::SendDormant(const std::vector<std::uint32_t>& ids) {
    const auto is_loose = [&ids](const CoverPoint& p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); };
    // Points are copied to the dormant list before being erased, and they keep their ids, so one
    // that returns answers to the same id as before.
    for (const CoverPoint& p : state_.points)
        if (is_loose(p)) state_.dormant.push_back(p);
    std::erase_if(state_.points, is_loose);
    // Claims end here, so a point comes back unclaimed and its former holder has to claim it
    // again.
    for (std::uint32_t id : ids) state_.claims.erase(id);
    state_.dropped += static_cast<std::int32_t>(ids.size());
}

void CoverSystem::ReleaseGoneClaimants() {
    const Scene* scene = state_.world.scene;
    for (auto it = state_.claimant_entities.begin(); it != state_.claimant_entities.end();) {
        // Without a scene no claimant can be shown to exist, so all keys made for entities are
        // released. Keys claimed without an entity are not in this map and stay until released by
        // name.
        if (scene && scene->registry.valid(it->second)) {
            ++it;
            continue;
        }
        Release(it->first);
        it = state_.claimant_entities.erase(it);
    }
}

} // namespace kx
