#pragma once
// Deformable ground: a ring of hollows pressed into snow, mud and sand around the camera that
// fill in again over time, the characters whose feet press them and leave prints, the wheels that
// leave ruts, and the characters' wet, dusty and muddy surfaces. The setting names are those of
// the ground settings script function.
#include <bitset>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "gameplay/Decals.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
class Weather;
class WaterSampler;
struct Material;
struct SurfaceState;

// The kinds of deformable ground; -1 is none.
constexpr int32_t kGroundNone = -1;
constexpr int32_t kGroundSnow = 0;
constexpr int32_t kGroundMud = 1;
constexpr int32_t kGroundSand = 2;

// A material made deformable by name (the level's scripts).
struct DeformableSurface {
    std::string material;
    float depth = 0.0f;    // metres, at least 0
    float refill = 0.0f;   // seconds, at least 0
    int32_t kind = kGroundSand;
};

// What a downward cast found.
struct GroundHit {
    entt::entity entity{entt::null};
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f, 1.0f, 0.0f};
    bool hit = false;
};

struct TrackedFoot {
    entt::entity bone{entt::null};
    entt::entity toe{entt::null};     // none for hooves
    bool hoof = false;
    bool planted = false;
    float baseline = 1e9f;            // the bone's height above the ground when standing
    glm::vec3 last_position{0.0f};
    bool has_last_position = false;
    bool falling = false;             // the bone came down over the last frame
    float planted_height = 0.0f;      // the lowest it came down to since it was planted
    glm::vec3 last_print{1e9f};
};

struct TrackedBody {
    entt::entity entity{entt::null};
    std::vector<TrackedFoot> feet;
    float height = 1.8f;              // metres; 1.6 for a hoofed animal
    float tallest = 0.0f;
    entt::entity head{entt::null};
    bool configured = false;          // the feet were looked for
    std::vector<entt::entity> tinted; // its meshes, whose tints it owns (found by the rebuild)
};

class Ground {
public:
    static constexpr int kGridSize = 256;
    static constexpr int kCells = kGridSize * kGridSize;
    static constexpr float kCellSize = 0.06f;
    static constexpr int kGpuOffset = 25606;        // vec4 index in the environment data
    static constexpr int kHeaderFloats = 8;
    static constexpr int kDepthVec4s = kCells / 4;
    static constexpr int kGpuFloats = kHeaderFloats + kCells;
    static constexpr int64_t kOriginUnset = std::numeric_limits<int64_t>::min();

    Ground();

    // ---- the frame and the level
    void Update(Scene& scene, PhysicsWorld* physics, const Weather* weather, const WaterSampler* water,
                const glm::vec3& camera, float dt);
    void Reset();
    // Removes every print and flattens the ground (the origin and the refill times stay).
    void Clear(Scene& scene);
    void Recenter(const glm::vec3& camera);

    // ---- deformable materials
    // Makes the named material deformable (depth 0: plain again); the mesh renderers using it.
    int SetDeformable(Scene& scene, const std::string& material, float depth, float refill, int32_t kind);
    // Writes the list's rules into the materials (only the named one when a name is given); the
    // mesh renderers that had a matching part.
    int ApplyDeformable(Scene& scene, const std::string* name);
    const Material* MaterialUnder(Scene& scene, PhysicsWorld* physics, const glm::vec3& point, float distance,
                                  glm::vec3* hit_point = nullptr, glm::vec3* hit_normal = nullptr) const;
    // Straight down past far versions of streamed cells; never the player's body or `ignore`'s.
    GroundHit CastDown(const Scene& scene, const PhysicsWorld* physics, glm::vec3 origin, float length,
                       entt::entity ignore = entt::null) const;

    // ---- hollows
    // `presser`: the character pressing, whose own body is not the ground it presses.
    void Press(Scene& scene, PhysicsWorld* physics, const glm::vec3& point, float yaw, float length, float width,
               float depth, bool force, entt::entity presser = entt::null);
    float DepthAt(float x, float z) const;
    int PressedCells() const;

    // ---- characters and their surfaces
    void RebuildBodies(Scene& scene);
    void UpdateBody(Scene& scene, PhysicsWorld* physics, const Weather* weather, const WaterSampler* water,
                    TrackedBody& body, const glm::vec3& camera, float dt);
    // Every tint the body owns; the tracked body's form visits only the meshes its rebuild found.
    void SetTints(Scene& scene, entt::entity body, float feet, float height);
    void SetTints(Scene& scene, const TrackedBody& body, float feet);

    // ---- prints and ruts
    entt::entity AddPrint(Scene& scene, const glm::vec3& point, const glm::vec3& normal, float yaw, bool boot,
                          float scale, float strength, int32_t kind);
    // The decal a print asks for: its size, turn, material, colour by kind and opacity, life.
    DecalRequest PrintRequest(const glm::vec3& point, const glm::vec3& normal, float yaw, bool boot, float scale,
                              float strength, int32_t kind) const;
    static std::shared_ptr<Material> MakePrintMaterial(bool boot);
    void UpdateWheels(Scene& scene, PhysicsWorld* physics, const glm::vec3& camera);

    // ---- for the renderers: the block (header, then the depths in slot order) and its version
    const std::vector<float>& Gpu() const { return gpu; }
    uint64_t GpuVersion() const { return version; }
    bool FieldOn() const;

    // Slot of a world cell inside the window (the ring's addressing).
    static int SlotOf(int64_t i, int64_t j);
    static int64_t CellOf(float coordinate);

    // ---- settings
    bool deform = true;
    bool prints = true;
    float print_life = 90.0f;      // seconds, at least 0
    float print_fade = 15.0f;      // seconds, at least 0
    int32_t print_limit = 160;     // 1 when 0 or less is given
    bool surfaces = true;
    float dry_time = 90.0f;        // seconds, at least 0.1
    float clean_time = 240.0f;     // seconds, at least 0.1
    float range = 45.0f;           // metres, at least 0
    int32_t dusty = kGroundNone;

    // ---- counters for the whole run (tinted is recounted every frame)
    int32_t made = 0;
    int32_t presses = 0;
    int32_t boot_prints = 0;
    int32_t hoof_prints = 0;
    int32_t ruts = 0;
    int32_t body_presses = 0;
    int32_t tinted = 0;

    entt::entity player{entt::null};   // the player's entity, a character like the animated ones

    std::vector<DeformableSurface> deformable;
    std::vector<TrackedBody> bodies;
    float rebuild_timer = 0.0f;
    std::deque<entt::entity> print_list;
    std::vector<float> depth;      // metres pressed in, negative a raised rim
    std::vector<float> refill;     // seconds for a cell to fill in, 0 never
    int64_t origin_x = kOriginUnset;
    int64_t origin_z = kOriginUnset;
    float decay_accumulator = 0.0f;
    bool dirty = false;
    bool has_deformable = false;
    bool any_depth = false;
    uint64_t version = 1;
    std::vector<float> gpu;
    std::bitset<kGridSize> dirty_rows;   // slot rows whose depths the block doesn't hold yet
    bool gpu_depths_whole = false;       // the block's depths match the grid everywhere else
    std::shared_ptr<Material> boot_material, hoof_material;

private:
    struct BodyFrame;
    static glm::vec3 TrackVelocity(SurfaceState& s, const glm::vec3& position, float dt);
    void StepFoot(Scene& scene, PhysicsWorld* physics, TrackedFoot& foot, BodyFrame& f, float dt);
    void LeaveStep(Scene& scene, PhysicsWorld* physics, const TrackedFoot& foot, const BodyFrame& f,
                   const GroundHit& hit, const Material* m, const glm::vec3& foot_position);
    void PressLyingBody(Scene& scene, PhysicsWorld* physics, const TrackedBody& body, BodyFrame& f);
    void FindKindWithoutFeet(Scene& scene, PhysicsWorld* physics, BodyFrame& f);
    void UpdateSurface(Scene& scene, const Weather* weather, const WaterSampler* water, const TrackedBody& body,
                       BodyFrame& f, SurfaceState& s, float dt);
    static void SoakInRain(const Weather* weather, const TrackedBody& body, BodyFrame& f, SurfaceState& s, float dt);
    static void SoakInWater(const WaterSampler* water, const TrackedBody& body, BodyFrame& f, SurfaceState& s,
                            float dt);
    static void GatherFromGround(Scene& scene, BodyFrame& f, SurfaceState& s, float dt);
    void DryAndClean(const BodyFrame& f, SurfaceState& s, float dt) const;

    bool OriginSet() const { return origin_x != kOriginUnset; }
    bool InWindow(int64_t i, int64_t j) const;
    void RefreshDeformableFlag(Scene& scene);
    void RebuildIfDue(Scene& scene, float dt);
    void CountTints(Scene& scene);
    void Refill(float dt);
    void PrunePrints(Scene& scene);
    void WriteGpuBlock();
    void MarkAllRows() { dirty_rows.set(); }
    void ClearChangedColumns(int64_t old_x, int64_t new_x);
    void ClearChangedRows(int64_t old_z, int64_t new_z);
    void PressCells(const glm::vec3& point, float yaw, float length, float width, float cap, float refill_time);
};

// A print's pictures, 64 x 64 texels: colour and normal (RGBA8) and the height (0 down to -1).
struct PrintPicture {
    static constexpr int kSide = 64;
    std::vector<uint8_t> colour, normal;
    std::vector<float> height;
};
PrintPicture DrawPrintPicture(bool boot);

// The name of a deformable ground kind: 0 "snow", 1 "mud", 2 "sand"; null for any other.
inline const char* GroundKindName(int32_t kind) {
    switch (kind) {
    case kGroundSnow: return "snow";
    case kGroundMud: return "mud";
    case kGroundSand: return "sand";
    default: return nullptr;
    }
}

// The kind a script names: "snow", "mud", "sand", "dirt" or "dust" (exactly, lower case);
// `fallback` for anything else.
int32_t ParseGroundKind(const std::string& name, int32_t fallback);

// The first deformable material of the entity's mesh, else of its nearest ancestor with a mesh;
// none when that mesh has no deformable part.
const Material* DeformableMaterialOf(const Scene& scene, entt::entity entity);

} // namespace kx
