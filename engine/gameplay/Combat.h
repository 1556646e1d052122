#pragma once
// The cover system and the light query behind the script tables `cover` and `perception`: the
// level's cover points (found along the navigation mesh's border edges, read from level markers
// or added by scripts), the claims fighters hold on them, their upkeep as cover breaks, moves or
// goes, the cover queries and how lit a spot is. Positions are in the engine's axes (Y up); the
// script tables convert. Main thread only, inside script calls.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
class Navigation;
class Weather;

// Where a cover point comes from.
enum class CoverSource : std::uint32_t { Found = 0, Marker = 1, Added = 2 };

struct CoverPoint {
    std::uint32_t id = 0;
    glm::vec3 position{0.0f};    // on the ground
    glm::vec3 facing{0.0f, 0.0f, -1.0f};  // horizontal unit vector toward the cover
    bool high = false;           // hides a standing body (else it can be shot over)
    bool lean_left = false;      // one can lean out past the cover's left end
    bool lean_right = false;
    CoverSource source = CoverSource::Added;
    entt::entity behind{entt::null};  // whose collider is the cover
    bool behind_resolved = false;
};

// What the cover system reaches of the level; every pointer may be null (no such system).
struct CoverWorld {
    Scene* scene = nullptr;
    PhysicsWorld* physics = nullptr;
    Navigation* navigation = nullptr;
    Weather* weather = nullptr;
    const entt::entity* player = nullptr;  // the player's entity, as the game keeps it
};

// The cover system's state for one level.
struct CoverState {
    bool bound = false;  // a level's world was handed in
    CoverWorld world;
    std::vector<CoverPoint> points;
    std::unordered_set<std::uint64_t> scanned_blocks;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> block_edges;
    std::unordered_map<std::uint32_t, std::string> claims;  // point id -> owner key
    std::int32_t edge_version_seen = -1;
    bool markers_loaded = false;
    std::uint32_t next_id = 1;
    std::int32_t ray_casts = 0;
    std::uint64_t frame = 0;
    std::uint64_t validated_frame = ~std::uint64_t{0};
    std::int32_t dropped = 0;
    std::int32_t restored = 0;
    std::int32_t rebuilds = 0;
    std::unordered_map<std::uint32_t, entt::entity> remembered_claims;
    std::vector<CoverPoint> dormant;
    // Owner keys made for entities, with their entity: the claims of one that is gone are let go.
    std::unordered_map<std::string, entt::entity> claimant_entities;
    bool cap_warned = false;
};

// A physics ray's answer as the cover system sees it.
struct CoverHit {
    bool hit = false;
    entt::entity entity{entt::null};
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f};
    float distance = 0.0f;  // from the first origin
};

// What cover.add takes (engine axes).
struct CoverAddRequest {
    glm::vec3 position{0.0f};
    std::optional<glm::vec3> dir;
    std::string height = "low";
    std::optional<std::string> lean;
};

// The options of cover.find (engine axes).
struct CoverFindOptions {
    glm::vec3 near{0.0f};
    std::optional<glm::vec3> from;
    float max_dist = 20.0f;
    float min_dist = 3.0f;
    std::optional<float> ideal;
    std::string owner;
    bool unclaimed = true;
    bool flank = false;
    float side = 0.0f;
    bool shoot = false;
    std::string height;
    std::int32_t count = 1;
    std::vector<glm::vec3> avoid;
};

struct CoverCandidate {
    const CoverPoint* point = nullptr;
    float score = 0.0f;
    bool is_protected = false;
    bool can_shoot = false;
};

// One scored answer of cover.find.
struct CoverFindEntry {
    CoverPoint point;
    float score = 0.0f;
    float distance = 0.0f;
    bool threat_given = false;
    bool is_protected = false;
    bool can_shoot = false;
    std::optional<glm::vec3> peek;
};

// The counters cover.stats reports.
struct CoverStats {
    std::int32_t points = 0, found = 0, markers = 0, added = 0, claimed = 0, blocks = 0;
    std::int32_t raycasts = 0, dropped = 0, restored = 0, rebuilds = 0, dormant = 0;
};

// Found points are generated in 24 m blocks of the horizontal plane.
inline constexpr float kCoverBlockSize = 24.0f;
// A level's points (found, marker and added together) stop at this many.
inline constexpr std::size_t kMaxCoverPoints = 16384;

std::uint64_t CoverBlockKey(std::int32_t column, std::int32_t row);
// The id a found point at that ground point, facing that way, gets.
std::uint32_t FoundCoverId(const glm::vec3& ground, const glm::vec3& facing);
// The id a found point probes next when its own is held by another point: bit 20 set, bit 31 clear.
std::uint32_t NextFoundCoverId(std::uint32_t id);
// (v.x, 0, v.z) of unit length, or zero when that is at most 1e-5 long.
glm::vec3 FlatNormalize(const glm::vec3& v);
// The left of a horizontal direction.
glm::vec3 LeftOf(const glm::vec3& d);
// Where a fighter at the point shows itself to shoot at the threat; none when it can't.
std::optional<glm::vec3> PeekPoint(const CoverPoint& point, const glm::vec3& threat);

class CoverSystem {
public:
    // A fresh state for a new level that reaches the level through `world`.
    void Reset(const CoverWorld& world);
    // The level's systems as they are now, the state kept.
    void SetWorld(const CoverWorld& world) { state_.world = world; }
    // Counts a frame: validation runs at most once a frame.
    void NextFrame() { state_.frame += 1; }
    const CoverState& State() const { return state_; }

    // ---- rays shared by the cover, the queries and the light
    bool PassesCoverRay(entt::entity entity) const;
    CoverHit CoverRay(const glm::vec3& origin, const glm::vec3& direction, float length);
    bool CoverLineClear(const glm::vec3& a, const glm::vec3& b);
    bool IsLooseCover(entt::entity entity) const;
    glm::vec3 SnapToNavmesh(const glm::vec3& position) const;
    void SetLean(CoverPoint& point, const std::string& kind);
    void ProbeLean(CoverPoint& point);

    // ---- points and claims
    std::uint32_t Add(const CoverAddRequest& request);
    void Remove(std::uint32_t id);
    std::optional<CoverPoint> Get(std::uint32_t id);
    // `claimant` is the entity the key was made for, or the null entity.
    bool Claim(std::uint32_t id, const std::string& key, entt::entity claimant = entt::null);
    void Release(const std::string& key);
    std::optional<std::string> Owner(std::uint32_t id);
    bool Protects(std::uint32_t id, const glm::vec3& threat);
    CoverStats Stats() const;
    // The owner key of a claimed point, or none.
    const std::string* ClaimOf(std::uint32_t id) const;
    std::string BehindName(const CoverPoint& point) const;

    // ---- generation and upkeep
    void EnsureCover(const glm::vec3& centre, float radius);
    void GenerateCoverBlock(std::int32_t column, std::int32_t row);
    void LoadCoverMarkers();
    void ValidateCover();

    // ---- queries
    std::vector<CoverPoint> Near(const glm::vec3& centre, float radius);
    std::vector<CoverFindEntry> Find(const CoverFindOptions& options);

    // ---- perceived light
    float SceneLightAt(const glm::vec3& position);
    bool LightLineClear(const glm::vec3& from, const glm::vec3& to);
    float FogDensity() const;
    // Whether an eye 1.55 m above `from` has a clear line to 1.55 m above `to`.
    bool Sees(const glm::vec3& from, const glm::vec3& to);

private:
    // Rebuild steps after a change of the navigation mesh.
    void RebuildAfterNavigationChange();
    void RememberClaimedFoundPoints();
    void DropFoundPoints();
    void BinBorderEdges();
    // Generation steps.
    void SampleEdge(const glm::vec3& a, const glm::vec3& b);
    void PlaceFoundPoint(const glm::vec3& ground, const glm::vec3& direction);
    bool FacesAPointNearby(const glm::vec3& ground, const glm::vec3& direction) const;
    std::uint32_t FreeFoundId(std::uint32_t id, const glm::vec3& ground, const glm::vec3& direction) const;
    // Marker steps.
    void LoadMarker(entt::entity entity, const std::string& json);
    // Validation steps.
    void ResolveBehind();
    std::vector<std::uint32_t> CollectLoose() const;
    void RestoreDormant();
    bool StillBehind(const CoverPoint& point);
    void SendDormant(const std::vector<std::uint32_t>& ids);
    void ReleaseGoneClaimants();
    // A point appended when the level has room; false (with one warning) at the cap.
    bool Append(const CoverPoint& point);
    // A sideways walk that passes the player and the agents: whether something solid stops it.
    bool WalledWithin(const glm::vec3& start, const glm::vec3& direction, float length);
    // Query steps.
    std::vector<CoverCandidate> ScoreCandidates(const CoverFindOptions& options);
    void TestAgainstThreat(std::vector<CoverCandidate>& candidates, const CoverFindOptions& options);
    // Light steps.
    float AmbientAndSun(float& sunlight) const;
    float SunContribution(const glm::vec3& sample, const glm::vec3& shine, float strength, float sunlight);
    float LampContribution(const glm::vec3& sample, const glm::vec3& lamp, const glm::vec3& shine,
                           const struct Light& light);

    CoverState state_;
};

} // namespace kx
