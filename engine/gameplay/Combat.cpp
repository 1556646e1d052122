// The cover points, their claims and the rays that the cover, its queries and the light share.
#include "gameplay/Combat.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

constexpr int kMaxPassedBodies = 4;     // casts of a ray walk past the player and agents
constexpr float kPassStep = 0.05f;      // how far beyond a passed body the walk goes on
// The entity hit is looked at first, then up to this many parents, so a walk covers at most eight
// entities.
constexpr int kMaxAncestors = 7;        // parents looked at for an agent
constexpr float kSnapReach = 1.5f;      // navigation points nearer than this take a point
constexpr float kLeanReach = 0.7f;      // how far one leans out
constexpr float kLeanView = 1.6f;       // the view ahead a lean needs
constexpr float kLeanHeight = 1.5f;
// Protects draws its line from this height above the threat's position down to kProtectPoint above
// the cover point's.
constexpr float kProtectEye = 1.55f;
constexpr float kProtectPoint = 1.0f;
// A dynamic body moving faster than this is cover coming loose.
constexpr float kMovingCoverSpeed = 0.5f;

// The direction with its height dropped, at unit length: (3, 5, 4) gives (0.6, 0, 0.8). A missing
// or nearly vertical one leaves the zero vector, which the last test turns into -Z, so a point
// made from a request has a usable facing.
glm::vec3 FlatFacing(const std::optional<glm::vec3>& dir) {
    glm::vec3 facing(0.0f);
    if (dir) {
        const glm::vec3 flat(dir->x, 0.0f, dir->z);
        const float length = glm::length(flat);
        if (length >= 1e-5f) facing = flat / length;
    }
    if (glm::length(facing) < 0.5f) facing = glm::vec3(0.0f, 0.0f, -1.0f);
    return facing;
}

} // namespace

// Column in the high 32 bits, row in the low. Both pass through uint32_t first: a negative row
// would otherwise sign-extend over the column's bits. (1, -1) gives 0x00000001ffffffff.
std::uint64_t CoverBlockKey(std::int32_t column, std::int32_t row) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(column)) << 32) | static_cast<std::uint32_t>(row);
}

// Hashes the place and facing rounded to quarters (of a unit, and of a radian for the angle), so a
// point found again at nearly the same spot usually gets the same id. An x of 1.10 becomes 4 and
// 1.13 becomes 5; a facing along -Z has the angle -1.571, which becomes -6.
std::uint32_t FoundCoverId(const glm::vec3& ground, const glm::vec3& facing) {
    const auto quantise = [](double v) { return static_cast<std::int32_t>(std::llround(v * 4.0)); };
    const std::int32_t words[4] = {quantise(ground.x), quantise(ground.y), quantise(ground.z),
                                   quantise(std::atan2(double(facing.z), double(facing.x)))};
    std::uint32_t h = 2166136261u;
    for (std::int32_t w : words) h = (h ^ static_cast<std::uint32_t>(w)) * 16777619u;
    // Bit 20 is set and bit 31 clear, so the id is never 0, the value Add returns for a refusal,
    // and is at least 0x100000.
    return (h & 0x7fefffffu) | 0x100000u;
}

// Another id in the same range, worked out from the given one alone, so the same start leads
// through the same sequence each time.
std::uint32_t NextFoundCoverId(std::uint32_t id) {
    return (((id + 1u) * 16777619u ^ 0x9e3779b9u) & 0x7fefffffu) | 0x100000u;
}

// Unlike FlatFacing this has no fallback: a vertical or tiny vector gives zero, which callers must
// allow for.
glm::vec3 FlatNormalize(const glm::vec3& v) {
    const glm::vec3 flat(v.x, 0.0f, v.z);
    const float length = glm::length(flat);
    return length > 1e-5f ? flat / length : glm::vec3(0.0f);
}

// With Y up, facing -Z (0, 0, -1) has its left at (-1, 0, 0). A flat unit vector stays one.
glm::vec3 LeftOf(const glm::vec3& d) { return glm::vec3(d.z, 0.0f, -d.x); }

void CoverSystem::Reset(const CoverWorld& world) {
    state_ = CoverState{};
    state_.world = world;
    state_.bound = true;
}

// ---- rays

bool CoverSystem::PassesCoverRay(entt::entity entity) const {
    // A hit without an entity, or on a destroyed one, blocks the ray. The player is matched by the
    // hit entity alone, while an agent is also recognised through its parents, so a hit on a child
    // of its body passes too.
    const CoverWorld& w = state_.world;
    if (entity == entt::null) return false;
    if (w.player && entity == *w.player) return true;
    if (!w.scene) return false;
    entt::entity at = entity;
    for (int step = 0; step <= kMaxAncestors; ++step) {
        if (!w.scene->registry.valid(at)) return false;
        if (w.scene->registry.all_of<NavAgent>(at)) return true;
        const Parent* parent = w.scene->registry.try_get<Parent>(at);
        if (!parent || parent->parent == entt::null) return false;
        at = parent->parent;
    }
    return false;
}

// The direction may have any length; `length` alone sets the reach. The distance returned is
// measured from `origin` across the passed bodies: with an agent hit at 1.2 the next cast starts
// at 1.25, and a wall 2.0 further on is reported at 3.25. Without physics, or once four bodies
// have been passed, the answer is no hit.
CoverHit CoverSystem::CoverRay(const glm::vec3& origin, const glm::vec3& direction, float length) {
    CoverHit result;
    const PhysicsWorld* physics = state_.world.physics;
    const float dir_length = glm::length(direction);
    if (!physics || dir_length <= 0.0f) return result;
    const glm::vec3 dir = direction / dir_length;
    glm::vec3 from = origin;
    float travelled = 0.0f;
    for (int cast = 0; cast < kMaxPassedBodies && travelled < length; ++cast) {
        // Counts physics casts, not calls: one call can add up to four.
        state_.ray_casts += 1;
        const std::optional<RayHit> hit = physics->RayCast(from, dir, length - travelled, entt::null);
        if (!hit) return result;
        if (!PassesCoverRay(hit->entity)) {
            result = CoverHit{true, hit->entity, hit->point, hit->normal, hit->distance + travelled};
            return result;
        }
        // The extra step starts the next cast beyond the surface just hit, instead of on it.
        const float advance = hit->distance + kPassStep;
        from += dir * advance;
        travelled += advance;
    }
    return result;
}

bool CoverSystem::CoverLineClear(const glm::vec3& a, const glm::vec3& b) {
    const float distance = glm::distance(a, b);
    // Points this close have no usable direction between them and count as clear without a cast.
    if (distance < 0.001f) return true;
    return !CoverRay(a, b - a, distance).hit;
}

bool CoverSystem::IsLooseCover(entt::entity entity) const {
    // Cover with no entity behind it has nothing that could break or move, so it holds; an entity
    // that has since been destroyed counts as loose.
    if (entity == entt::null) return false;
    const Scene* scene = state_.world.scene;
    if (!scene || !scene->registry.valid(entity)) return true;
    if (scene->registry.all_of<BreakablePiece>(entity)) return true;
    if (const Breakable* breakable = scene->registry.try_get<Breakable>(entity); breakable && breakable->broken)
        return true;
    if (const DamagePart* part = scene->registry.try_get<DamagePart>(entity); part && (part->hinged || part->lost))
        return true;
    const PhysicsWorld* physics = state_.world.physics;
    // Without physics the components above are all there is to judge by.
    if (!physics) return false;
    if (!physics->HasBody(entity) || !physics->IsBodyEnabled(entity)) return true;
    // A crate knocked about is no cover while it moves; its points come back where it rests.
    return physics->IsDynamic(entity) && glm::length(physics->GetVelocity(entity)) > kMovingCoverSpeed;
}

glm::vec3 CoverSystem::SnapToNavmesh(const glm::vec3& position) const {
    const Navigation* nav = state_.world.navigation;
    if (!nav || !nav->IsReady()) return position;
    const std::optional<glm::vec3> nearest = nav->NearestPoint(position);
    // The distance includes height, so a navigation point on another floor doesn't pull the
    // position to it. Without a ready navmesh the position stays as given.
    if (nearest && glm::distance(*nearest, position) < kSnapReach) return *nearest;
    return position;
}

bool CoverSystem::WalledWithin(const glm::vec3& start, const glm::vec3& direction, float length) {
    return CoverRay(start, direction, length).hit;
}

// Needs the point's final position and a flat unit facing. A side is open when nothing stands
// within 0.7 sideways at height 1.5 and, from there, nothing within 1.6 along the facing. At the
// origin facing -Z, the left test runs to (-0.7, 1.5, 0), then ahead towards -Z.
void CoverSystem::ProbeLean(CoverPoint& point) {
    const glm::vec3 start = point.position + glm::vec3(0.0f, kLeanHeight, 0.0f);
    const glm::vec3 left = LeftOf(point.facing);
    const auto probe = [&](const glm::vec3& side) {
        if (WalledWithin(start, side, kLeanReach)) return false;
        return !CoverRay(start + side * kLeanReach, point.facing, kLeanView).hit;
    };
    point.lean_left = probe(left);
    point.lean_right = probe(-left);
}

// Any word other than auto, left, right or both clears both sides.
void CoverSystem::SetLean(CoverPoint& point, const std::string& kind) {
    if (kind == "auto") {
        ProbeLean(point);
        return;
    }
    point.lean_left = kind == "left" || kind == "both";
    point.lean_right = kind == "right" || kind == "both";
}

// ---- points and claims

bool CoverSystem::Append(const CoverPoint& point) {
    // Dormant points keep their place under the cap, though they aren't in the live list.
    if (state_.points.size() + state_.dormant.size() >= kMaxCoverPoints) {
        if (!state_.cap_warned)
            Log(LogLevel::Warn, "Cover: the level holds %zu cover points, the most it keeps; no more are made",
                kMaxCoverPoints);
        state_.cap_warned = true;
        return false;
    }
    state_.points.push_back(point);
    return true;
}

std::uint32_t CoverSystem::Add(const CoverAddRequest& request) {
    CoverPoint point;
    point.position = SnapToNavmesh(request.position);
    point.facing = FlatFacing(request.dir);
    point.high = request.height == "high";
    // Comes after the position and facing are set, since an automatic lean casts its rays from
    // them. Left unsaid, a high point is probed and a low one gets no lean.
    SetLean(point, request.lean ? *request.lean : (point.high ? "auto" : "none"));
    point.source = CoverSource::Added;
    point.id = state_.next_id;
    // A refused point uses up no id.
    if (!Append(point)) return 0;
    state_.next_id += 1;
    return point.id;
}

void CoverSystem::Remove(std::uint32_t id) {
    const auto removable = [id](const CoverPoint& p) { return p.id == id && p.source != CoverSource::Found; };
    std::erase_if(state_.points, removable);
    // Dormant points are searched as well, so a removed one can't linger there. Found points stay
    // in both lists.
    std::erase_if(state_.dormant, removable);
    state_.claims.erase(id);
}

// Returns a copy, so it outlasts changes to the list; a dormant point isn't found.
std::optional<CoverPoint> CoverSystem::Get(std::uint32_t id) {
    ValidateCover();
    for (const CoverPoint& p : state_.points)
        if (p.id == id) return p;
    return std::nullopt;
}

bool CoverSystem::Claim(std::uint32_t id, const std::string& key, entt::entity claimant) {
    if (key.empty()) return false;
    const bool exists = std::any_of(state_.points.begin(), state_.points.end(),
                                    [id](const CoverPoint& p) { return p.id == id; });
    if (!exists) return false;
    // Claiming again with the same key succeeds and changes nothing; another key is turned away
    // until the claim is released.
    if (auto held = state_.claims.find(id); held != state_.claims.end()) return held->second == key;
    // A key holds one point at a time. Its old claim goes only after the checks above, so a failed
    // attempt leaves it in place.
    Release(key);
    state_.claims[id] = key;
    if (claimant != entt::null) state_.claimant_entities[key] = claimant;
    return true;
}

void CoverSystem::Release(const std::string& key) {
    std::erase_if(state_.claims, [&key](const auto& claim) { return claim.second == key; });
}

std::optional<std::string> CoverSystem::Owner(std::uint32_t id) {
    ValidateCover();
    auto claim = state_.claims.find(id);
    if (claim == state_.claims.end()) return std::nullopt;
    const bool exists = std::any_of(state_.points.begin(), state_.points.end(),
                                    [id](const CoverPoint& p) { return p.id == id; });
    // A claim whose point is no longer in the live list is dropped here, when somebody asks.
    if (!exists) {
        state_.claims.erase(claim);
        return std::nullopt;
    }
    return claim->second;
}

// True when something blocks the line from the threat to the point. The player and agents don't
// count as blocking, since CoverRay passes them; an unknown id protects nobody.
bool CoverSystem::Protects(std::uint32_t id, const glm::vec3& threat) {
    ValidateCover();
    for (const CoverPoint& p : state_.points) {
        if (p.id != id) continue;
        return !CoverLineClear(threat + glm::vec3(0.0f, kProtectEye, 0.0f),
                               p.position + glm::vec3(0.0f, kProtectPoint, 0.0f));
    }
    return false;
}

// Neither validates nor drops anything, unlike Owner. The pointer leads into the claims map, so it
// must not be kept past a change to the claims.
const std::string* CoverSystem::ClaimOf(std::uint32_t id) const {
    auto claim = state_.claims.find(id);
    return claim == state_.claims.end() ? nullptr : &claim->second;
}

std::string CoverSystem::BehindName(const CoverPoint& point) const {
    const Scene* scene = state_.world.scene;
    if (!scene || point.behind == entt::null || !scene->registry.valid(point.behind)) return {};
    const NameComponent* name = scene->registry.try_get<NameComponent>(point.behind);
    return name ? name->name : std::string();
}

CoverStats CoverSystem::Stats() const {
    CoverStats s;
    // Live points only, so found, markers and added sum to this; dormant ones are counted apart.
    s.points = static_cast<std::int32_t>(state_.points.size());
    for (const CoverPoint& p : state_.points) {
        if (p.source == CoverSource::Found) s.found += 1;
        else if (p.source == CoverSource::Marker) s.markers += 1;
        else s.added += 1;
    }
    s.claimed = static_cast<std::int32_t>(state_.claims.size());
    s.blocks = static_cast<std::int32_t>(state_.scanned_blocks.size());
    s.raycasts = state_.ray_casts;
    s.dropped = state_.dropped;
    s.restored = state_.restored;
    s.rebuilds = state_.rebuilds;
    s.dormant = static_cast<std::int32_t>(state_.dormant.size());
    return s;
}

} // namespace kx
