#pragma once
// Bodies, destruction, ragdolls, cloth, hair, joints and ropes as the level gives them, with what
// the physics world keeps on them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Entity.h"
#include "render_data/Mesh.h"
#include "scene/components/Render.h"

namespace kx {

enum class BodyMotion : std::int32_t { Static = 0, Dynamic = 1, Kinematic = 2, Trigger = 3, None = 4 };

enum class BodyShape : std::int32_t { Mesh = 0, Convex = 1, Box = 2, Sphere = 3, Capsule = 4 };

enum class Lock2d : std::int32_t { None = 0, Plane = 1, Fixed = 2, Top = 3, TopFixed = 4 };

enum class JointKind : std::int32_t {
    Fixed = 0, Point = 1, Hinge = 2, Slider = 3, Piston = 4, Cone = 5, Generic = 6, Motor = 7, Distance = 8
};

struct PhysicsBody {
    BodyMotion motion = BodyMotion::Static;
    BodyShape shape = BodyShape::Mesh;
    float mass = 1.0f;
    float friction = 0.6f;
    float restitution = 0.1f;
    bool grabbable = true;
    bool nav_ignore = false;
    bool on_bone = false;               // the hitbox flag: a kinematic body under a bone of a skin
    bool shrink = false;                // made at 0.9 of its size; a dynamic one keeps discrete motion
    bool blocks_light = true;
    Lock2d lock_2d = Lock2d::None;
    std::shared_ptr<const std::vector<glm::vec3>> hull_points;                  // may be null
    std::shared_ptr<const std::vector<std::vector<glm::vec3>>> convex_parts;    // one point list a part
    std::int32_t body_id = -1;          // the physics world's body id; -1 while it has no body
};

struct Breakable {
    float strength = 80.0f;
    float lifetime = 10.0f;        // seconds its pieces last
    bool broken = false;
    float damage_taken = 0.0f;     // summed since it was made or mended
    std::vector<entt::entity> pieces;
};

// A dent of a damageable object: where the hit landed (the object's own space), the unit
// direction into the object, how deep and how wide. Its network form is these eight numbers in
// this order.
struct Dent {
    glm::vec3 point{0.0f};
    glm::vec3 direction{0.0f, -1.0f, 0.0f};
    float depth = 0.0f;
    float radius = 0.0f;
};

// A damageable object's private copy of one of its meshes, which its dents bend, and the
// copy's vertices as they were made: every deformation starts again from them.
struct DentedMesh {
    entt::entity entity{entt::null};   // whose kx::MeshRenderer draws the copy
    std::int32_t part = 0;             // the index in that renderer's parts
    std::shared_ptr<Mesh> mesh;
    std::vector<Vertex> rest;
};

// The root of a damageable object.
struct Damageable {
    float strength = 0.0f;         // a hit's threshold; 0 or less: twice the mass
    float toughness = 0.0f;        // health lost per unit above it is 1 / toughness; 0: 25 x mass
    float max_depth = 0.3f;
    float radius = 0.8f;
    float health = 1.0f;           // 1 whole
    std::int32_t level = 0;
    std::vector<Dent> dents;
    std::vector<DentedMesh> meshes;  // empty until the first dent
    bool meshes_ready = false;
    std::int32_t parts_lost = 0;
};

// A detachable part of a damageable object.
struct DamagePart {
    float strength = 400.0f;
    float damage_taken = 0.0f;
    bool hinge = false;
    float hinge_strength = 250.0f;
    float lifetime = 0.0f;         // seconds it lasts once loose
    bool hinged = false;
    bool lost = false;
    entt::entity hinge_joint{entt::null};  // carries its hinge kx::Joint
    entt::entity owner{entt::null};
};

// A pre-cut piece of a breakable object or a structure.
struct BreakablePiece {
    float despawn_time = -1.0f;    // game time it starts to fade; negative: never
    float break_time = 0.0f;       // game time it came loose; 0 while attached
    std::int32_t level = 1;
    entt::entity parent{entt::null};  // the object it was broken from
    // Its local pose under that object before the break.
    glm::vec3 rest_position{0.0f, 0.0f, 0.0f};
    glm::quat rest_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 rest_scale{1.0f, 1.0f, 1.0f};
    bool gone = false;             // expired: kept hidden, bodiless, while its object stays broken
};

// What a piece made by a slice or a knife cut keeps for the next cut: per mesh part its closed
// body and whether it holds cut faces, and the piece's measures when it was made. Readers ignore
// both lists when either length differs from the renderer's part count.
struct Sliced {
    std::vector<std::int32_t> groups;
    std::vector<std::uint8_t> caps;
    float volume = 0.0f;    // m³
    float cut_area = 0.0f;  // m²
};

struct Structure {
    float piece_strength = 150.0f;
    float link_strength = 80.0f;
    std::int32_t overhang = 1;
    std::int32_t span = 2;
    bool anchored = true;
};

// On a character's bone or an ancestor while the character is a ragdoll: nothing poses it.
struct Ragdolled {};

// A box that anchors the structure pieces touching it.
struct AnchorField {
    glm::vec3 half_size{0.0f, 0.0f, 0.0f};
};

struct RagdollDef;

// How an armature's skeleton becomes a ragdoll: the level's kx_ragdoll text, and the definition
// once made from it or from the bones (on the armature, or the skeleton's first joint).
struct RagdollRig {
    std::string text;                   // kx_ragdoll as JSON text; empty when the level gives none
    std::shared_ptr<RagdollDef> def;    // made on first use
    bool tried = false;                 // an attempt failed: none is made again
    float mass = 0.0f;                  // kg; 0: the definition's own
};

struct ClothPin {
    glm::vec3 position{0.0f, 0.0f, 0.0f};  // engine axes
    float w = 0.0f;
};

// The node's mesh simulated as cloth.
struct Cloth {
    float stiffness = 0.9f;   // 0..1
    float bend = 0.3f;        // 0..1
    float damping = 0.1f;
    float friction = 0.4f;
    float gravity = 1.0f;     // factor
    float thickness = 0.01f;
    float pin_reach = 0.2f;
    float density = 0.3f;     // at least 0.01
    std::int32_t iterations = 5;  // 1..50
    glm::vec3 wind{0.0f, 0.0f, 0.0f};
    float gusts = 0.3f;       // 0..1
    std::vector<ClothPin> pins;
    // The parts as loaded, kept so that the cloth can be built again after a level reset.
    std::vector<MeshPart> rest_parts;
    // The skin of a skinned cloth, moved here when it is built.
    Skin kept_skin;
    bool built = false;   // a build was attempted (a failed one isn't retried)
};

// Hair strands grown from baked points.
struct HairGroom {
    std::vector<glm::vec3> points;       // engine axes
    std::vector<std::uint32_t> counts;   // points per strand, in order
    std::string bone;
    float width = 0.002f;
    float tip = 0.3f;
    glm::vec3 color{0.12f, 0.08f, 0.05f};
    float roughness = 0.45f;
    float stiffness = 0.5f;
    float damping = 2.0f;
    float gravity = 1.0f;
    float simulated = 0.1f;
    bool collide = true;
    bool gpu = true;
    bool visible = true;
    bool skinned = false;
    float lod_near = 0.0f;
    float lod_far = 1e9f;
    bool textured = false;
    float wind = 0.0f;
    std::int32_t cpu_strands = 0;
    float skin_follow = 1.0f;
    float hold = 0.0f;
    // Written by the soft bodies.
    bool hidden_by_range = false;        // outside its shown range (lod_near, lod_far)
    entt::entity drawn{entt::null};      // the entity drawing its ribbons, once built
    float swing = 0.0f;                  // mean distance of the drawn points from rest, metres
    bool built = false;                  // a build was started (a failed one isn't retried)
    bool on_gpu = false;                 // the build runs it on the GPU
    std::int32_t slot = -1;
    // The drawn points after the last step, in world space and in the hair's own space (its
    // root's position and rotation); refreshed every frame.
    std::vector<glm::vec3> world_points;
    std::vector<glm::vec3> hair_points;
    std::shared_ptr<void> buffers;
};

// The finished hair as the GPU draws it: on the drawn entity of a hair that runs on the GPU.
// A copy duplicates the ribbon table and refers to the same GPU buffer.
struct HairRibbonsGpu {
    std::uint64_t points = 0;   // the GPU buffer of the hair's points (0: none)
    std::int64_t count = 0;     // drawn points
    // Per point: the previous point, the next point, the fraction along its strand (float bits)
    // and the strand's texture column (float bits, 0 when not textured).
    std::vector<glm::uvec4> along;
    glm::mat4 to_world{1.0f};   // the hair's transform (its root's position and rotation)
    glm::vec3 centre{0.0f};     // world: the mean of the drawn points
    std::uint64_t first_vertex = 0;
    std::uint32_t revision = 0;
    float width = 0.002f;
    float tip = 0.3f;
};

struct Joint {
    JointKind kind = JointKind::Point;
    std::string a;  // name of the first body's object
    std::string b;  // name of the second body's object; empty: the world
    // The entities found for a and b, kept once found.
    entt::entity body_a{entt::null};
    entt::entity body_b{entt::null};
    // The frame, in world space: taken from the joint entity's world matrix at every build while
    // frame_from_node is set. Axis is the node's +X, normal its -Z, up = axis x normal.
    bool frame_from_node = true;
    glm::vec3 pivot{0.0f, 0.0f, 0.0f};
    glm::vec3 axis{1.0f, 0.0f, 0.0f};
    glm::vec3 normal{0.0f, 0.0f, -1.0f};
    glm::vec3 up{0.0f, 1.0f, 0.0f};
    bool has_ang_limits = false;  // degrees: hinge limits, piston rotation
    float ang_min = 0.0f;
    float ang_max = 0.0f;
    bool has_lin_limits = false;  // metres: slider and piston limits, distance range
    float lin_min = 0.0f;
    float lin_max = 0.0f;
    float swing = 45.0f;
    float twist = 0.0f;
    glm::vec3 lin_lo{1.0f, 1.0f, 1.0f};  // per joint axis; lower above upper: free
    glm::vec3 lin_hi{0.0f, 0.0f, 0.0f};
    glm::vec3 ang_lo{1.0f, 1.0f, 1.0f};
    glm::vec3 ang_hi{0.0f, 0.0f, 0.0f};
    glm::vec3 spring_k{0.0f, 0.0f, 0.0f};
    glm::vec3 spring_d{0.0f, 0.0f, 0.0f};
    float motor = 0.0f;      // degrees a second (hinge, motor) or metres a second (slider)
    float motor_max = 0.0f;  // torque or force limit; 0 leaves it open
    float break_force = 0.0f;  // N s; 0 never breaks
    bool collide = false;  // the two bodies collide with each other
    bool enabled = true;
    std::int32_t solver_steps = 0;  // 0: the solver's own
    // Joints a rope or chain made: the rope's entity, the piece index, and whether this one
    // holds a piece to the rope's start.
    entt::entity chain{entt::null};
    std::int32_t chain_index = 0;
    bool reach = false;
    // Run-time state, written by the physics world.
    bool made = false;     // built at least once
    bool broken = false;   // broke; never built again
    float impulse = 0.0f;  // N s, at the last break check
    std::int32_t wait_count = 0;
    bool warned_same_body = false;
};

// The settings of one rope or chain, as the level gives them (built at once into pieces and joints).
struct RopeDesc {
    std::vector<glm::vec3> points;  // the path, engine axes
    bool chain = false;
    float radius = 0.03f;
    float segment = 0.15f;  // length of one piece
    float mass = 0.4f;      // kilograms a metre
    float bend = 60.0f;     // degrees, 1..170
    std::string start;      // object the start hangs on
    std::string end;        // object the end hangs on
    bool pin_start = true;
    bool pin_end = false;
    float break_force = 0.0f;
    glm::vec3 color{0.55f, 0.42f, 0.25f};
};

// A built rope or chain, on its path's entity.
struct Rope {
    std::vector<entt::entity> pieces;  // first to last
    std::vector<entt::entity> joints;  // every joint entity it made, in order
    float length = 0.0f;               // of the path, metres
    bool chain = false;
};

} // namespace kx
