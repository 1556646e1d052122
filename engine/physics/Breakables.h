#pragma once
// Breakable objects and structures: the requests scripts queue for the destruction step, and the
// breakables system that breaks objects into their pieces, strains structures until they give way
// and collapse, makes piece bodies within a budget and clears away debris.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;
struct Structure;
struct ImpactEvent;

// A request to shatter a breakable (break_apart, or a hit past its strength): where and how
// hard, engine axes. The destruction system works them off after the physics step.
struct BreakRequest {
    entt::entity entity = entt::null;
    glm::vec3 point{0.0f};
    float impulse = 200.0f;
};

// A hit on a piece of a structure (engine axes), for the destruction step.
struct StructureHit {
    entt::entity entity = entt::null;
    glm::vec3 point{0.0f};
    float strength = 0.0f;
    float radius = 0.8f;
};

// A box the destruction step acts on the bodies inside of (engine axes).
struct DestructionField {
    static constexpr std::int32_t kAnchor = 4;

    std::int32_t kind = 0;
    std::int32_t owner = -1;          // the entity that made it, or -1
    std::int32_t reserved[2] = {0, 0};
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    float reserved_a = 0.0f;
    float factor = 1.0f;
    float reserved_b = 0.0f;
    float expires_at = -1.0f;         // on the game clock; -1 never
    std::int32_t last = -1;
};

// A command of the destruction table, queued in call order for the destruction step. A kind
// leaves the fields it doesn't use at 0, except `expires` (-1) and `piece` (-1).
struct DestructionRequest {
    enum Kind : std::int32_t {
        kStrain = 0, kWeaken = 1, kBlast = 2, kRemove = 3, kAnchorField = 4, kKillField = 5, kSleepField = 6
    };

    std::int32_t kind = kStrain;
    entt::entity target = entt::null;  // the structure or piece named, or null (-1)
    glm::vec3 point{0.0f};             // engine axes
    glm::vec3 box_min{0.0f};           // fields: the box, engine axes
    glm::vec3 box_max{0.0f};
    float amount = 0.0f;               // strain, weaken; a blast's damage
    float radius = 0.0f;               // strain, weaken, blast; 1 for remove and the fields
    float impulse = 0.0f;              // blast
    float expires = -1.0f;             // fields: on the game clock; -1 never
    std::int32_t piece = -1;           // remove: the piece's index from 0
};

// The summary of a structure that scripts read (destruction.info).
struct StructureSummary {
    bool found = false;
    bool intact = true;
    std::int32_t pieces = 0;       // all levels
    std::int32_t chunks = 0;       // level 1
    std::int32_t standing = 0;     // level-1 pieces by state
    std::int32_t fallen = 0;
    std::int32_t released = 0;
    std::int32_t rubble = 0;       // fallen level-2 pieces
    std::int32_t links = 0;
    std::int32_t links_broken = 0;
    float strain = 0.0f;
};

// One piece of a structure as scripts read it (destruction.pieces), in the structure's order.
struct StructurePiece {
    entt::entity entity = entt::null;
    std::int32_t level = 1;
    std::int32_t parent = -1;      // index of its level-1 piece; -1 for level 1
    char state = '.';              // '.' held, 's' standing, 'f' fallen, 'r' released, others gone
    float damage = 0.0f;
    bool anchored = false;
};

// A piece of a structure, as its record holds it.
struct PieceRecord {
    entt::entity entity = entt::null;
    std::int32_t level = 1;
    std::int32_t parent = -1;              // the level-1 record's index; -1 for level 1
    std::vector<std::int32_t> children;    // its level-2 records
    std::vector<std::int32_t> links;       // its links
    glm::vec3 min{0.0f};                   // world box when the record was built
    glm::vec3 max{0.0f};
    glm::vec3 centre{0.0f};
    float volume = 0.0f;                   // at least 0.00001
    float damage = 0.0f;
    char state = '.';                      // '.' held, 's' standing, 'f' fallen, 'r' released, 'g' gone
    bool anchored = false;
    float release_time = 0.0f;             // when its body was asked for
};

// Two level-1 pieces in contact.
struct StructureLink {
    std::int32_t a = 0;
    std::int32_t b = 0;
    float strain = 0.0f;
    bool broken = false;
    bool vertical = false;                 // one rests on the other
};

// The record of one structure, built from the scene on first use and never rebuilt.
struct StructureState {
    std::vector<PieceRecord> pieces;       // level 1 first, then level 2 grouped by parent
    std::vector<StructureLink> links;
    bool built = false;
    bool intact = true;
    float strain = 0.0f;                   // of the whole, while intact
    std::int32_t level1_count = 0;
};

// A structure piece waiting for its body.
struct PieceBodyRequest {
    entt::entity entity = entt::null;
    bool moving = false;                   // dynamic with `velocity`; else frozen in place
    glm::vec3 velocity{0.0f};
};

// A box that kills or puts to sleep the fallen debris inside it.
struct FieldBox {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    float expiry = -1.0f;                  // game time; negative: never
};

struct AnchorBox {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
};

// An object broken by an impact, for the other players.
struct ImpactBreak {
    entt::entity entity = entt::null;
    glm::vec3 point{0.0f};
    float strength = 0.0f;
};

// Ground that changed under a break or a collapse: the box the navigation rebuilds.
struct ChangedGround {
    entt::entity object = entt::null;      // the breakable object or structure root
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
};

// What the breakables tell the game's scripts, and how they remove entities; the script host
// answers it.
class BreakableEvents {
public:
    virtual ~BreakableEvents() = default;
    virtual void FireEvent(entt::entity entity, const std::string& name) = 0;
    virtual void FireEventWith(entt::entity entity, const std::string& name, const nlohmann::json& value) = 0;
    // Destroys the entity and its descendants.
    virtual void DestroyEntity(entt::entity entity) = 0;
};

// Whether an impact may break the object (or strain the structure) it names.
using MayBreak = std::function<bool(entt::entity)>;

// The breakables system: its settings, counters and records, and the operations on breakable
// objects and structures. `events` may be null everywhere (nothing is told, entities are
// destroyed directly).
struct Breakables {
    // ---- breakable objects

    // Breaks the object at a world point with an impulse; true when it broke in this call. A
    // structure member strains its structure instead (radius 1.5) and answers false.
    bool Break(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity,
               const glm::vec3& point, float impulse, float now);
    // Puts a broken object back together; true when it did. Structures are refused.
    bool Unbreak(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity);
    // At level start and for spawned objects: every piece under a whole breakable or structure
    // root is hidden and has no body (its kx::PhysicsBody settings stay for the break). The hulls
    // the pieces' bodies will get are built then and kept for the break.
    void HideWholePieces(Scene& scene, PhysicsWorld& physics, entt::entity root = entt::null);
    // Forgets every record, field, box and request of the last level; settings stay.
    void ClearLevel();

    // ---- structures: records

    // The structure the entity belongs to (its root), or null.
    entt::entity FindRoot(const Scene& scene, entt::entity entity) const;
    // The root's record, built on first use; null for a dead root or one without a kx::Structure.
    StructureState* GetStructure(Scene& scene, entt::entity root);
    // The children of the entity that have a kx::BreakablePiece, by name byte-wise, then handle.
    static std::vector<entt::entity> ChildPieces(const Scene& scene, entt::entity entity);
    // A box that anchors the structure pieces touching it, now and in records built later.
    void AddAnchorField(Scene& scene, const glm::vec3& min, const glm::vec3& max);

    // The structure's pieces of both levels whose bodies will be convex hulls, kept ready for
    // when they stand or fall (pieces below the box volume get boxes, which are quick to make).
    void KeepStructureHulls(Scene& scene, PhysicsWorld& physics, entt::entity root) const;

    // ---- structures: strain and collapse

    // Strain from a point: every structure for a null entity, else the entity's.
    void Strain(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity,
                const glm::vec3& point, float amount, float radius, float now, bool weaken);
    // Takes a level-1 piece (index from 0) out of the structure; false when it can't.
    bool RemovePiece(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity entity,
                     std::int32_t index, float now);
    // The intact structure gives way to its standing level-1 pieces.
    void BreakStructure(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity root,
                        StructureState& record, float now);
    void SpawnPieceBody(Scene& scene, entt::entity root, PieceRecord& piece, bool moving,
                        const glm::vec3& velocity, float now);
    void FallPiece(Scene& scene, PhysicsWorld& physics, StructureState& record, std::int32_t index, float now);
    void ReleasePiece(Scene& scene, PhysicsWorld& physics, entt::entity root, StructureState& record,
                      std::int32_t index, const glm::vec3& point, float now);
    // The support check: unsupported groups fall, at most 16 passes; "on_collapse" tells how many.
    void Collapse(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity root,
                  StructureState& record, float now);

    // ---- the per-frame update, blasts, fields

    // The frame's contacts break objects and strain structures, then the structures' update and
    // the loose pieces; the objects that impacts broke.
    std::vector<ImpactBreak> HandleImpacts(Scene& scene, PhysicsWorld& physics, BreakableEvents* events,
                                           const std::vector<ImpactEvent>& contacts, float now,
                                           const MayBreak& may_break);
    // Piece bodies within the budget, expired fields, and the fallen debris.
    void UpdateStructures(Scene& scene, PhysicsWorld& physics, float now);
    void Blast(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, const glm::vec3& centre, float radius,
               float impulse, float damage, float now);
    void AddKillField(const glm::vec3& min, const glm::vec3& max, float expiry);
    void AddSleepField(const glm::vec3& min, const glm::vec3& max, float expiry);

    // ---- script views and the shared state

    // The entity's structure as a whole; not found when it belongs to none.
    StructureSummary StructureInfo(Scene& scene, const PhysicsWorld* physics, entt::entity entity);
    // The pieces of the entity's structure; empty when it belongs to none.
    std::vector<StructurePiece> PieceInfo(Scene& scene, const PhysicsWorld* physics, entt::entity entity);
    // The state letters of every record, then 'i' (intact) or 'b'; empty without a record.
    std::string StructureStateString(entt::entity root) const;
    void ApplyStructureState(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity root,
                             const std::string& text, float now);
    // The structures marked changed since the last call; the list is left empty.
    std::vector<entt::entity> TakeChangedStructures();
    // The ground that breaks and collapses changed since the last call, one box per object.
    std::vector<ChangedGround> TakeChangedGround();

    // ---- settings
    std::int32_t debris_limit = 300;       // loose breakable pieces at once; 0: no limit
    std::int32_t bodies_per_frame = 48;    // structure piece bodies made in one frame
    std::int32_t max_debris = 400;         // fallen structure pieces kept; 0: no limit
    float cull_distance = 60.0f;           // metres
    float cull_volume = 0.02f;             // cubic metres
    float box_volume = 0.05f;              // cubic metres: pieces below it get a box collider
    glm::vec3 viewer_position{0.0f};       // the camera, set before every update

    // ---- counters
    std::int32_t bodies_this_frame = 0;
    std::int32_t most_bodies_in_a_frame = 0;
    std::int32_t queued = 0;
    std::int32_t loose = 0;
    std::int32_t asleep = 0;
    std::int32_t culled = 0;
    std::int32_t killed = 0;
    std::int32_t fell = 0;
    std::int32_t released = 0;
    std::int32_t links_broken = 0;
    std::int32_t structures = 0;
    std::int32_t loose_breakable_pieces = 0;

    // ---- records (both maps keyed by the full handle)
    std::map<entt::entity, StructureState> structure_records;
    std::unordered_map<entt::entity, std::pair<entt::entity, std::int32_t>> piece_index;
    std::vector<PieceBodyRequest> body_queue;
    std::vector<FieldBox> kill_fields;
    std::vector<FieldBox> sleep_fields;
    std::vector<AnchorBox> anchor_boxes;
    std::vector<entt::entity> changed_structures;
    std::vector<ChangedGround> changed_ground;

private:
    void MarkChanged(entt::entity root);
    void MarkGroundChanged(entt::entity object, const glm::vec3& min, const glm::vec3& max);
    // One break of a breakable object, step by step.
    std::vector<entt::entity> TakePieces(Scene& scene, entt::entity entity);
    std::vector<entt::entity> ShatterForBreak(Scene& scene, entt::entity entity);
    void LaunchPieces(Scene& scene, PhysicsWorld& physics, entt::entity entity, const std::vector<entt::entity>& pieces,
                      const glm::vec3& point, float impulse, float now);
    void PutPieceBack(Scene& scene, PhysicsWorld& physics, entt::entity object, entt::entity piece);
    // The loose-piece pass of the update.
    void CountLoosePieces(Scene& scene, float now);
    void TrimLoosePieces(Scene& scene, float now);
    void FadeAndRemovePieces(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, float now);
    // The impact rules for one entity of a contact.
    void ImpactOnEntity(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, const ImpactEvent& contact,
                        entt::entity entity, entt::entity other, float now, const MayBreak& may_break,
                        std::vector<ImpactBreak>& breaks);
    void StructureImpact(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, const ImpactEvent& contact,
                         entt::entity entity, entt::entity other, entt::entity root, float now, const MayBreak& may_break);
    // The record's build steps.
    void BuildRecord(Scene& scene, entt::entity root, StructureState& record);
    std::vector<AnchorBox> AllAnchorBoxes(const Scene& scene) const;
    // One structure's share of a strain.
    void StrainRoot(Scene& scene, PhysicsWorld& physics, BreakableEvents* events, entt::entity root,
                    StructureState& record, const glm::vec3& point, float amount, float radius, float now, bool weaken);
    bool StrainPieces(StructureState& record, const Structure& settings, const glm::vec3& point, float amount,
                      float radius, bool weaken);
    void GonePiece(Scene& scene, PhysicsWorld& physics, entt::entity root, PieceRecord& piece);
    void DropRequests(entt::entity entity);
    // The update's debris steps.
    void MakeQueuedBodies(Scene& scene, PhysicsWorld& physics);
    void DropExpiredFields(float now);
    void TrimFallenDebris(Scene& scene, PhysicsWorld& physics);

    std::unordered_set<entt::entity> warned_empty_structures_;
};

// The distance from the point to the box (0 inside).
float DistanceToBox(const glm::vec3& point, const glm::vec3& min, const glm::vec3& max);

// Cuts the object's meshes into at most 64 convex, capped pieces around seeds drawn from `seed`:
// hidden children with a kx::BreakablePiece named after it with "_Piece%02d" appended, which a
// break then reveals. The number made; 0 for an entity that isn't valid, one without meshes,
// fewer than 2 pieces asked, fewer than four triangles, a point-sized mesh or one too large.
int ShatterObject(Scene& scene, entt::entity entity, int pieces, std::uint32_t seed);
// How many pieces an object is shattered into when nobody says: a script's breakable{} and a
// level object that breaks without exported pieces.
inline constexpr int kDefaultShatterPieces = 12;

} // namespace kx
