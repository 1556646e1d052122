#pragma once
// The scene's components: plain records stored by value in the registry. Every record is
// default-constructible with the defaults below and copyable and movable member by member;
// copies share what is held by shared pointer and duplicate strings and lists.
//
// Vectors are engine space (Y up, metres); quaternions are glm's (stored x, y, z, w; note that
// glm's constructor takes w first); matrices are column-major.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/AnimGraphDef.h"
#include "scene/Entity.h"
#include "scene/FluidTypes.h"

namespace kx {

class Mesh;
struct Material;
class Texture;
class Scene;
class PhysicsWorld;
struct Camera;

// ---------------------------------------------------------------------------------------------
// Core components

// Local placement: relative to the parent's world frame when the entity has a Parent, else world.
struct Transform {
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // (x, y, z, w) = (0, 0, 0, 1)
    glm::vec3 scale{1.0f, 1.0f, 1.0f};

    // translation(position) x rotation(rotation) x scale(scale). The quaternion is used as it is,
    // not normalised.
    glm::mat4 Matrix() const;
    // Position, rotation and scale of a matrix; the default transform when the matrix can't be
    // decomposed (a zero scale on an axis, a zero w element).
    static Transform FromMatrix(const glm::mat4& m);

    // Exact compare of the ten floats (a NaN never equals anything).
    bool operator==(const Transform& o) const noexcept {
        return position.x == o.position.x && position.y == o.position.y && position.z == o.position.z &&
               rotation.x == o.rotation.x && rotation.y == o.rotation.y && rotation.z == o.rotation.z &&
               rotation.w == o.rotation.w && scale.x == o.scale.x && scale.y == o.scale.y &&
               scale.z == o.scale.z;
    }
};

// The world matrix cache kept by Scene::UpdateWorldTransforms; `world` is what renderers, audio,
// physics and scripts read. Besides that pass, only Scene::SetWorldMatrix and passes that keep a
// few bones current mid-pass (the seated bodies) write `world`; these set changed_pass to 0 so
// the next pass computes the entity again.
struct WorldTransform {
    glm::mat4 world{1.0f};
    std::uint32_t visited_pass = 0;   // pass in which the entity was last visited
    std::uint32_t changed_pass = 0;   // pass in which `world` last changed; 0: never computed
    Transform local;                  // the local transform `world` was computed from
    entt::entity parent{entt::null};  // the parent it was computed under; -1: none
};

struct Parent {
    entt::entity parent{entt::null};
};

// The object name from the level file (case-sensitive, not necessarily unique). Rename through
// Scene::SetName, or replace/patch through the registry, so the scene's name index follows.
struct NameComponent {
    std::string name;
};

// Which way a body faces (Scene::FrontRotation caches its answer here).
struct BodyFront {
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// Tag: the world matrix is not recomputed from the parent every pass.
struct FixedTransform {};
// Tag: recompute a FixedTransform entity once, at the next pass.
struct FixedTransformNew {};
// Tag: a player spawn point.
struct PlayerStart {};
// Tag: a bone of the player's own body that the first-person camera must not see (the head); the
// primary view shrinks every joint under it to a point.
struct CameraHiddenBone {};
// Tag: the entity's meshes are rewritten by the CPU at run time (cloth, points turned into
// strips); the renderer follows their last positions for the motion of the deformation.
struct Deforming {};
// The parent an entity was detached from (Scene::Unparent).
struct DetachedFrom {
    entt::entity from{entt::null};
};
// The streamed cell root an entity still belongs to after leaving its hierarchy.
struct CellMember {
    entt::entity cell{entt::null};
};
// Tag: the root entity of a streamed world cell.
struct StreamCellRoot {};

// The local transform of an animated entity when its clip was loaded.
struct RestPose {
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 scale{1.0f, 1.0f, 1.0f};
};

// The node's custom properties as text (JSON of the node's extras).
struct CustomProps {
    std::string json;
};

// ---------------------------------------------------------------------------------------------
// Render, physics and gameplay records

struct MeshPart {
    std::shared_ptr<Mesh> mesh;
    std::shared_ptr<Material> material;
};

struct MeshLod {
    std::vector<MeshPart> parts;
    float screen = 0.25f;  // screen-size threshold of this level
};

struct MeshRenderer {
    std::vector<MeshPart> parts;
    std::vector<MeshLod> lods;     // sorted by `screen`, largest first
    bool cast_shadows = true;
    std::int8_t shadow_lod = -1;   // -1: not set
    bool visible = true;
    bool hidden = false;           // hidden by a script
    float fade = 1.0f;             // 0..1
    bool fading_out = false;
    float motion_blur = 1.0f;
    bool hidden_from_camera = false;
    std::uint32_t extra = 0;
    bool keep_hidden = false;      // hidden in its model file: showing the model leaves it hidden
};

// The materials a mesh's parts held before a script's first change to them (the main parts in
// order, then each level of detail's); the parts hold copies of their own meanwhile.
struct MaterialOverride {
    std::vector<std::shared_ptr<Material>> materials;
};

enum class LightKind : std::int32_t { Sun = 0, Point = 1, Spot = 2, Area = 3 };

struct Light {
    LightKind kind = LightKind::Point;
    glm::vec3 color{1.0f, 1.0f, 1.0f};
    float intensity = 1.0f;
    float range = 0.0f;
    float inner_cone = 0.0f;    // radians, half-angle
    float outer_cone = 0.785f;  // radians, half-angle
    glm::vec2 area_size{0.0f, 0.0f};
    float sun_angle = 0.0f;
    bool disk = false;
    bool cast_shadows = true;
    std::string cookie;         // as written in the level
    std::string cookie_path;    // resolved
    float cookie_floor = 0.0f;  // 0..1
    std::shared_ptr<Texture> cookie_texture;
    bool cookie_loaded = false;
};

// An instanced forest tree's own record; the vegetation refreshes its trees when the scene's
// forest revision moves.
struct ForestTree {
    bool cast_shadows = true;
};

struct Mirror {
    glm::vec3 normal{0.0f, 0.0f, 1.0f};  // mesh-local plane normal
    glm::vec3 point{0.0f, 0.0f, 0.0f};   // mesh-local point of the plane
};

struct Decal {
    std::shared_ptr<Material> material;
    glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
    float angle = 0.2f;
    bool surface = true;
    bool visible = true;
    float age = 0.0f;
    float lifetime = 0.0f;  // 0 keeps it
    float fade = 1.0f;
    bool spawned = false;
};

enum class BodyMotion : std::int32_t { Static = 0, Dynamic = 1, Kinematic = 2, Trigger = 3, None = 4 };
enum class BodyShape : std::int32_t { Mesh = 0, Convex = 1, Box = 2, Sphere = 3, Capsule = 4 };
enum class Lock2d : std::int32_t { None = 0, Plane = 1, Fixed = 2, Top = 3, TopFixed = 4 };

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

struct MorphWeights {
    std::vector<float> weights;
    std::vector<float> extra_weights;
    std::vector<std::string> target_names;
};

struct Skin {
    std::vector<entt::entity> joints;  // glTF joint order; at most 128 are supported
    std::vector<glm::mat4> inverse_bind;
};

struct Sprite {
    std::shared_ptr<Texture> image;
    glm::ivec2 image_size{1, 1};
    glm::vec2 size{1.0f, 1.0f};
    glm::vec3 center{0.0f, 0.0f, 0.0f};
    glm::vec3 axis_u{1.0f, 0.0f, 0.0f};
    glm::vec3 axis_v{0.0f, 1.0f, 0.0f};
    glm::vec4 color{1.0f, 1.0f, 1.0f, 1.0f};
    float brightness = 1.0f;
    std::int32_t grid_cols = 1;
    std::int32_t grid_rows = 1;
    std::int32_t frame = 0;
    std::int32_t first = 0;
    std::int32_t count = 1;
    float fps = 0.0f;
    bool loop = true;
    bool playing = true;
    float time = 0.0f;
    bool flip_x = false;
    bool flip_y = false;
    std::int32_t layer = 0;
    std::int32_t order = 0;
    bool pixelated = false;
    bool lit = false;
    bool cutout = false;
    bool shadows = false;
    bool visible = true;

    // The current flip-book frame's cell: uv = scale (xy) and offset (zw), flips mirrored inside
    // the cell; clamp = the unflipped cell (min xy, max zw), inset by half a texel unless
    // pixelated so filtering never reads the neighbouring frame.
    void FrameUV(glm::vec4& uv, glm::vec4& clamp) const;
};

// The sprite's unit quad (-0.5..0.5 in x and y) placed in the world: its axes scaled by its size,
// its normal, its centre offset, then `world`.
glm::mat4 SpriteMatrix(const Sprite& sprite, const glm::mat4& world);

enum class ParticleShape : std::int32_t { Box = 0, Sphere = 1, Ring = 2, FluidBlock = 3 };
enum class ParticleCollide : std::int32_t { None = 0, Bounce = 1, Die = 2 };
enum class ParticleConfine : std::int32_t { None = 0, Kill = 1, Keep = 2 };
enum class ParticleRender : std::int32_t { Sprites = 0, Ribbon = 1, Mesh = 2 };

// One queued one-shot emission.
struct ParticleBurst {
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    float delay = 0.0f;
    float life = 0.0f;  // the emitter's life at queuing
    bool done = false;
};

// One point of a ribbon's trail, kept by the effects update; `breaks` starts a new strip here.
struct RibbonTrailPoint {
    glm::vec3 position{0.0f};
    float age = 0.0f;
    float lifetime = 1.0f;
    bool breaks = false;
};

struct ParticleEmitter {
    float rate = 20.0f;
    std::int32_t burst = 0;
    float life = 2.0f;
    float life_rand = 0.3f;
    float speed = 2.0f;
    float speed_rand = 0.3f;
    float spread = 25.0f;  // degrees
    glm::vec3 box{0.0f, 0.0f, 0.0f};
    float gravity = 0.0f;
    float drag = 0.5f;
    glm::vec4 color_start{1.0f, 0.8f, 0.4f, 1.0f};
    glm::vec4 color_end{1.0f, 0.2f, 0.0f, 0.0f};
    float size_start = 0.2f;
    float size_end = 0.6f;
    float brightness = 1.0f;
    bool additive = true;
    std::int32_t lit = -1;  // -1: the node does not say
    bool emitting = true;
    std::int32_t max_particles = 2000;
    std::shared_ptr<Texture> texture;
    std::string texture_name;
    ParticleShape shape = ParticleShape::Box;
    float radius = 0.0f;
    std::vector<glm::vec4> color_curve;
    std::vector<float> size_curve;
    float noise = 0.0f;
    float noise_scale = 1.0f;
    float vortex = 0.0f;
    float attract = 0.0f;
    ParticleCollide collide = ParticleCollide::None;
    ParticleConfine confine = ParticleConfine::None;
    glm::vec3 confine_center{0.0f, 0.0f, 0.0f};
    glm::vec3 confine_box{1.0f, 1.0f, 1.0f};
    float rot_min = 0.0f;
    float rot_max = 360.0f;
    float spin_min = -86.0f;
    float spin_max = 86.0f;
    float floor = 0.0f;
    float bounce = 0.3f;
    float friction = 0.2f;
    std::int32_t flip_cols = 1;
    std::int32_t flip_rows = 1;
    float flip_fps = 0.0f;
    float stretch = 0.0f;
    std::string burst_from;
    std::int32_t burst_count = 8;
    bool burst_on_hit = false;
    bool fluid = false;
    float fluid_spacing = 0.1f;
    float fluid_viscosity = 0.02f;
    float fluid_tension = 0.0f;
    std::int32_t fluid_iterations = 3;
    std::int32_t fluid_max_substeps = 4;
    glm::vec3 container{0.0f, 0.0f, 0.0f};
    bool container_open = true;
    bool fluid_collide = false;
    float fluid_density = 1000.0f;
    bool fluid_surface = true;
    ParticleRender render = ParticleRender::Sprites;
    float ribbon_spacing = 0.25f;
    float ribbon_uv_length = 1.0f;
    float ribbon_uv_scroll = 0.0f;
    bool ribbon_flat = false;
    bool weather_shelter = false;   // kept from under roofs (rain, snow)
    bool weather_splash = false;    // put down on the surface the rain lands on
    float ribbon_scroll_time = 0.0f;   // seconds the picture has scrolled (the effects update)
    // The ribbon's trail, oldest point first, and the head point that follows the emitter.
    std::vector<RibbonTrailPoint> ribbon_trail;
    glm::vec3 ribbon_head{0.0f};
    bool ribbon_head_present = false;
    std::vector<ParticleBurst> bursts;
    // Particle-system state.
    std::uint64_t sim_key = 0;
    std::int32_t sim_index = 0;
    bool sim_flag = false;
    std::int32_t sim_count = 0;
    std::string mesh;
    float mesh_scale = 1.0f;
    float mesh_spin = 180.0f;  // degrees per second
    std::string hit_emitter;
    std::int32_t hit_count = 6;
    float scale = 1.0f;
    glm::vec4 tint{1.0f, 1.0f, 1.0f, 1.0f};
    // Spawn bookkeeping: the particles still to be born and the seconds over which they built
    // up since a renderer last took them (the renderer's step for them), the fraction of a
    // particle the rate carries to the next frame, and whether the first burst was added.
    std::int32_t pending = 0;
    float pending_time = 0.0f;
    float rate_carry = 0.0f;
    bool burst_done = false;
    // Particle-system state.
    std::uint32_t sim_word0 = 0;
    std::uint32_t sim_word1 = 0;
    std::int32_t alive = 0;
    // Particle-system state.
    bool sim_ready = false;
    float sim_values[11] = {};
    std::shared_ptr<void> sim_resource;
    std::uint64_t sim_handle0 = 0;
    std::uint64_t sim_handle1 = 0;
    std::shared_ptr<void> sim_resource2;
    std::uint64_t sim_handle2 = 0;
    std::vector<std::array<float, 12>> sim_particles;  // 48-byte records
    std::vector<std::array<float, 16>> sim_trail;      // 64-byte records
    float sim_time = 0.0f;
    // Fluid state: the time gathered towards the next step and the step last handed to the
    // renderer; the statistics of the last read-back; the level's field and the bodies about the
    // container; what the fluid did to those bodies since the coupling last applied it.
    float fluid_accumulator = 0.0f;
    float fluid_step = 0.0f;
    bool stats_valid = false;
    glm::vec3 fluid_min{0.0f};
    glm::vec3 fluid_max{0.0f};
    float mean_height = 0.0f;
    std::uint32_t particle_count = 0;
    std::uint32_t non_finite = 0;
    std::uint32_t outside = 0;
    std::uint32_t above_top = 0;
    std::uint32_t touching = 0;
    std::shared_ptr<FluidField> fluid_field;
    std::vector<FluidCollider> colliders;
    std::vector<FluidContact> contacts;
};

struct Teleporter {
    std::string target;             // the destination object; the spawn object when `level` is set
    std::string level;
    bool resolved = false;          // the target was looked up; cleared whenever it changes
    bool has_position = false;
    glm::vec3 position{0.0f, 0.0f, 0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    bool keep = true;
    bool objects = true;
    float cooldown = 0.5f;
    bool enabled = true;
};

struct Breakable {
    float strength = 80.0f;
    float lifetime = 10.0f;        // seconds its pieces last
    bool broken = false;
    float damage_taken = 0.0f;     // summed since it was made or mended
    std::vector<entt::entity> pieces;
};

// A dent of a damageable object: where (its own space) and how deep.
struct Dent {
    glm::vec3 point{0.0f};
    float depth = 0.0f;
};

// The root of a damageable object.
struct Damageable {
    float strength = 0.0f;
    float toughness = 0.0f;
    float max_depth = 0.3f;
    float radius = 0.8f;
    float health = 1.0f;           // 1 whole
    std::int32_t level = 0;
    std::vector<Dent> dents;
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
    entt::entity owner{entt::null};
};

struct BreakablePiece {
    float expires_at = -1.0f;
    float broke_at = 0.0f;
    std::int32_t level = 1;
    entt::entity owner{entt::null};
    glm::vec3 rest_position{0.0f, 0.0f, 0.0f};
    glm::quat rest_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 rest_scale{1.0f, 1.0f, 1.0f};
    bool loose = false;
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

enum class CameraBody : std::int32_t { Fixed = 0, Orbit = 1, Framing = 2, Dolly = 3, FirstPerson = 4, Group = 5 };
enum class CameraAim : std::int32_t { Keep = 0, LookAt = 1, Composer = 2, Pov = 3 };

// A camera's dolly path and group hold at most this many points and members (the rest are left
// out, with a warning), so the dolly's search and the group's framing stay bounded.
inline constexpr std::size_t kMaxCameraList = 4096;

// One camera of the camera rig (gameplay/CameraRig.h): set by a script or the level, then its
// run-time state, which the rig keeps. Angles are degrees; yaw 0 looks along +X, -90 along -Z,
// positive pitch looks up.
struct VirtualCamera {
    std::int32_t id = 0;                 // given by CameraRig::Add, from 1
    std::string name;
    std::int32_t priority = 10;          // higher wins
    bool enabled = true;
    std::string state;                   // the camera state it may be live in; empty: any
    CameraBody body = CameraBody::Orbit;
    CameraAim aim = CameraAim::Composer;
    entt::entity follow{entt::null};     // drives the body
    entt::entity look_at{entt::null};    // the aim's target; the follow target when null
    std::vector<entt::entity> group;     // framed by a group body
    glm::vec3 position{0.0f, 0.0f, 0.0f};   // of a fixed body
    glm::vec3 angles{0.0f, 0.0f, 0.0f};     // pitch, yaw, roll: a fixed, dolly or group body's
    float fov = 0.0f;                    // vertical; 0 keeps the main camera's
    float distance = 3.5f;               // orbit, at least 0.3
    float shoulder = 0.4f;               // orbit's sideways offset
    float pivot_height = 1.55f;          // orbit's pivot above the target; scales aim and group heights
    float collision_radius = 0.25f;
    bool collide = true;
    float min_pitch = -70.0f;            // orbit and pov
    float max_pitch = 70.0f;
    glm::vec3 offset{0.0f, 2.0f, -6.0f};    // framing and first person; the third component negated
    bool offset_local = true;            // the framing offset turns with the target
    glm::vec2 screen{0.5f, 0.5f};        // where the target sits (0..1, y down)
    glm::vec2 dead_zone{0.1f, 0.1f};
    glm::vec2 soft_zone{0.6f, 0.6f};
    float damping = 0.5f;                // seconds
    std::vector<glm::vec3> path;         // dolly points
    bool loop = false;
    bool auto_dolly = true;              // the dolly follows the path point nearest the target
    float path_position = 0.0f;          // 0..1
    float path_speed = 0.0f;             // path units a second without auto dolly
    float padding = 1.25f;               // group framing margin, at least 0.5
    float look_ahead = 0.0f;             // seconds
    float look_ahead_smoothing = 0.4f;
    float speed_fov = 0.0f;              // extra field of view at speed
    float speed_fov_from = 4.0f;
    float speed_fov_to = 16.0f;
    float noise = 0.0f;                  // shake amplitude, degrees
    float noise_frequency = 0.6f;
    bool confine = false;                // clamp the position into the box
    glm::vec3 confine_min{0.0f, 0.0f, 0.0f};
    glm::vec3 confine_max{0.0f, 0.0f, 0.0f};
    // Run time: the last evaluated pose (valid while warm), the follow target then and its
    // smoothed velocity, the orbit's distance (-1 reset) and the insertion number.
    glm::vec3 cur_position{0.0f, 0.0f, 0.0f};
    float cur_pitch = 0.0f;
    float cur_yaw = 0.0f;
    float cur_roll = 0.0f;
    float cur_fov = 60.0f;
    bool warm = false;
    glm::vec3 last_target{0.0f, 0.0f, 0.0f};
    glm::vec3 target_velocity{0.0f, 0.0f, 0.0f};
    float cur_distance = -1.0f;
    std::int32_t sequence = 0;           // given by CameraRig::Add

    // This frame's pose into the run-time fields (gameplay/VirtualCamera.cpp): the targets from
    // the scene, the orbit's ray through the physics world (none: no ray), the main camera's
    // pose and field of view as the start, the view's aspect ratio, and the player's yaw and
    // pitch for orbits and points of view. Allocates nothing; an orbit casts one ray.
    void Evaluate(const Scene& scene, const PhysicsWorld* physics, const Camera& main, float dt, float aspect,
                  float player_yaw, float player_pitch);
    // Cold again: the next evaluation starts from the settings, not from the last pose.
    void MakeCold() {
        warm = false;
        cur_distance = -1.0f;
    }
};

struct VirtualCameraSource {
    VirtualCamera camera;
    std::string follow_name;  // empty follows the player
    std::string look_at_name;
    std::vector<std::string> group_names;
    std::int32_t rig_id = 0;  // 0 until added to the camera rig
};

// ---------------------------------------------------------------------------------------------
// Records of other systems that the level loader and the scene touch

// A level script of an entity.
struct Script {
    std::string name;    // chunk name
    std::string source;  // Lua text
    std::string file;    // the script's file when one was found; empty when none
};

// A character that animates itself from how fast it moves: its clip set, the speeds at which
// its locomotion clips play at rate 1, and what the locomotion update measured and started.
struct CharacterAnimation {
    struct Band {
        std::string name;
        float value = 0.1f;  // m/s at which the clip plays at rate 1; at least 0.1
    };
    std::string idle, walk, run, jump;
    float walk_speed = 1.4f;
    float run_speed = 4.0f;
    std::vector<Band> bands;
    bool auto_animate = true;  // choose clips; false only measures the speed
    glm::vec3 last_position{0.0f, 0.0f, 0.0f};  // world position of the previous frame
    bool has_position = false;
    float speed = 0.0f;     // smoothed horizontal speed, m/s
    float air_time = 0.0f;  // seconds of continuous fast vertical movement
    std::string current;    // the clip the update last started
};

// Gaits of an animal (clip names in gait order and their speeds).
struct GaitAnimation {
    std::vector<std::string> gaits;   // clip names, slowest first
    std::vector<float> speeds;        // ground speed of each gait, m/s
    std::vector<float> speeds2;       // speed at which each gait's clip plays at its own rate
    std::string stand;                // clip shown while the horse stands; empty: none
    // Playback state.
    glm::vec3 last_position{0.0f};
    glm::vec3 last_forward{0.0f};     // horizontal facing of the previous frame
    bool has_position = false;
    float speed = 0.0f;               // smoothed speed along the facing; negative backwards
    float commanded_speed = 0.0f;     // written by the physics step while it drives the horse
    float since_command = 1e9f;
    float command_pitch = 0.0f;
    float pitch_input = 0.0f;
    float pitch = 0.0f;               // body pitch and bank, radians
    float roll = 0.0f;
    struct LeanChild {
        std::uint32_t entity = 0;
        Transform rest;
    };
    std::vector<LeanChild> lean_children;
    bool children_captured = false;
    bool lean_neutral = true;
    float turn = 0.0f;                // smoothed turning rate, rad/s
    float phase = 0.0f;               // shared gait cycle, 0..1
    std::vector<float> weights;
    std::vector<std::int32_t> gait_clips;
    std::int32_t stand_clip = -1;
    std::int32_t dominant = -1;
};

// An animation graph on a character: the level's JSON text, the definition parsed from it (shared
// by the component's copies; set once, by the first successful parse), whether a parse was tried,
// whether it runs, and what binding and evaluation keep: the bones the graph's clips animate
// with their rest pose, the clips matched by name and the bone each of their channels drives,
// the parameter values with the ones scripts set, one runtime entry per layer, the root's motion
// that the movement parameters come from, and the state entries not yet told to scripts.
struct AnimGraph {
    using Pose = std::vector<Transform>;  // one transform per bone slot

    struct ClipWeight {
        std::string clip;
        float weight = 0.0f;
    };
    struct LayerState {
        std::int32_t state = 0;
        float time = 0.0f;            // normalised time in the state, not wrapped
        std::int32_t prev_state = -1; // the state faded out; -1: frozen_pose, or none
        float prev_time = 0.0f;
        float fade = 1.0f;            // cross-fade progress; 1: none runs
        float fade_duration = 0.0f;
        Pose frozen_pose;
        float weight = 1.0f;
        std::vector<float> mask;      // per bone slot: 1 in the layer's mask, else 0
        std::vector<ClipWeight> clip_weights;
    };
    struct StateChange {
        std::int32_t layer = 0;
        std::int32_t state = 0;
    };

    std::string text;
    std::shared_ptr<const AnimGraphDef> def;
    bool tried = false;
    bool enabled = true;
    bool bound = false;
    std::vector<entt::entity> bones;
    Pose rest_pose;
    std::vector<std::string> clip_names;
    std::vector<std::int32_t> clip_index;
    std::vector<std::vector<std::int32_t>> channel_slots;
    std::vector<float> params;
    std::vector<bool> script_set;
    std::vector<LayerState> layers;
    glm::vec3 prev_position{0.0f};
    glm::vec3 velocity{0.0f};
    float prev_yaw = 0.0f;
    float turn_rate = 0.0f;
    float air_time = 0.0f;
    bool has_prev = false;
    std::vector<StateChange> state_changes;

    // Worked out by the binding so the evaluation looks nothing up by name: the clip slot of every
    // state's motion points (point_slots[layer][state][point]), and per clip slot the channel that
    // writes each bone slot's position, rotation and scale (-1: the rest pose's; the last such
    // channel wins), with the clip's channel count at binding. A clip whose count has changed
    // since is read channel by channel, as an unbound graph's are.
    struct Lookup {
        std::vector<std::vector<std::vector<std::int32_t>>> point_slots;
        std::vector<std::vector<std::array<std::int32_t, 3>>> bone_channels;
        std::vector<std::size_t> channel_counts;
    };
    Lookup lookup;

    // Sets a parameter and marks it as set by a script (its source no longer moves it); false
    // without a definition or such a parameter. An unbound graph gets its defaults first.
    bool SetParam(std::string_view name, float value);
    // SetParam(name, 1), whatever the parameter's type.
    bool Trigger(std::string_view name);
    // The current value once bound, the default before; 0 without the parameter.
    float GetParam(std::string_view name) const;
    // The first layer of that name; 0 for the empty name; -1 without a definition or such a layer.
    std::int32_t LayerIndex(std::string_view name) const;
    // Starts the layer's move to the first state of that name over `duration` seconds (at once
    // for 0 or less); false when there is no such layer or state. An unbound graph changes nothing.
    bool GoTo(std::string_view state, float duration, std::int32_t layer);
    // Enters state `state` of layer `layer`: the current state fades out from where it is, or,
    // when a cross-fade runs and `pose` is given, that pose is frozen and fades out instead.
    void BeginTransition(std::int32_t layer, std::int32_t state, float duration, const Pose* pose = nullptr);
    // The index of the clip name in clip_names; -1 when it isn't there.
    std::int32_t ClipSlot(std::string_view clip) const;
};

// Marks every bone a bound animation graph animates: clips blend over the graph's pose there.
struct GraphPosed {};

// Motion matching on a character's root: the clips a script asked for, the settings, and the
// pose database built from them the first time the matcher runs (27 features a pose, laid out
// flat for the linear search), then the playback, the transition offsets and the feet. While
// enabled it drives the character's animation: the locomotion update and the animation graphs
// leave the entity alone. The component owns all of its lists; a copy copies the database.
struct MotionClipRequest {
    std::string name;
    float speed = -1.0f;   // metres per second; negative: measured from the clip
    bool loop = true;
};
struct MotionClip {
    std::int32_t clip = -1;                 // index in the scene's clips
    std::vector<std::int32_t> channelBones; // per channel of the clip, the index in `bones` or -1
    float speed = 0.0f;
    float duration = 0.0f;
    bool loop = true;
};
struct MotionPose {
    std::int32_t clip = 0;   // index in dbClips
    float time = 0.0f;
};
inline constexpr std::size_t kMotionFeatures = 27;
struct MotionMatcher {
    std::vector<MotionClipRequest> clips;
    bool enabled = true;
    bool suspended = false;        // leaves the bones alone (a clip that isn't matched plays)
    float search = 0.1f;           // seconds between pose searches
    float blend = 0.15f;           // half-life of the transition offsets, seconds
    float responsiveness = 0.25f;  // time constant of the predicted trajectory, seconds
    // Feet positions, feet velocities, hips velocity, trajectory positions, trajectory directions.
    float weights[5] = {1.0f, 1.0f, 1.0f, 1.5f, 0.7f};
    bool turnInPlace = true;
    bool desireActive = false;
    glm::vec3 desire{0.0f};        // wanted world velocity, vertical part 0
    float desireAge = 0.0f;
    bool built = false;
    bool buildTried = false;
    std::vector<entt::entity> bones;     // every bone after its parent
    std::vector<std::int32_t> parents;   // index in bones, or -1
    std::vector<Transform> restPose;
    glm::mat4 base{1.0f};                // the skeleton's outside parent in the root's space
    glm::vec3 right{1.0f, 0.0f, 0.0f}, up{0.0f, 1.0f, 0.0f}, forward{0.0f, 0.0f, 1.0f};
    std::int32_t leftFoot = -1, rightFoot = -1, hips = -1, leftThigh = -1, rightThigh = -1, leftShin = -1,
                 rightShin = -1;
    std::vector<MotionClip> dbClips;
    std::vector<MotionPose> poses;
    std::vector<float> features;         // kMotionFeatures a pose
    std::vector<float> featureWeights;   // kMotionFeatures
    std::vector<std::uint8_t> contacts;  // two a pose: left, right
    bool leftLocked = false, rightLocked = false;
    glm::vec3 leftLock{0.0f}, rightLock{0.0f};
    float leftLockWeight = 0.0f, rightLockWeight = 0.0f;
    std::int32_t current = -1;   // the pose last chosen
    std::int32_t clipRow = 0;    // the dbClips row playing
    float time = 0.0f;
    float rate = 1.0f;
    float sinceSearch = 1e9f;
    std::vector<glm::vec3> posOffset, posOffsetVel, rotOffset, rotOffsetVel;  // per bone
    std::vector<Transform> lastPose;
    glm::vec3 prevPosition{0.0f};
    glm::vec3 velocity{0.0f};
    bool hasPrev = false;
    glm::vec3 leftPlant{0.0f}, rightPlant{0.0f}, leftStepFrom{0.0f}, rightStepFrom{0.0f}, leftStepTo{0.0f},
        rightStepTo{0.0f};
    float leftStep = -1.0f, rightStep = -1.0f;
    float standWeight = 0.0f;
    bool plantsSet = false;
    bool refreshPose = false;
    std::int32_t searches = 0;
    std::int32_t jumps = 0;
    std::string clipName;
};

// A seated body's rig: arm and leg chains, hand axes and finger bones, and what was found of the
// vehicle it was last posed on. Handles only; they go stale when bones die, and owners check them.
// Every two-entry field is indexed by side, 0 left and 1 right.
struct SeatedLimb {
    entt::entity upper{entt::null};  // upper arm or thigh
    entt::entity lower{entt::null};  // forearm or shin
    entt::entity end{entt::null};    // hand or foot
};
struct SeatedHandAxes {
    glm::vec3 forward{0.0f, 1.0f, 0.0f};  // hand-local, from the wrist to the fingers
    glm::vec3 palm{0.0f, 0.0f, 1.0f};     // hand-local, the way the palm faces
    bool valid = false;
};
struct FingerSegment {
    entt::entity joint{entt::null};
    entt::entity child{entt::null};
    bool thumb = false;  // the finger's first bone has "Thumb" in its name
};
struct SeatedBodyChains {
    SeatedLimb arms[2];
    SeatedLimb legs[2];
    SeatedHandAxes handAxes[2];
    std::vector<FingerSegment> fingerSegments[2];
    entt::entity indexRoot[2]{entt::null, entt::null};
    entt::entity middleRoot[2]{entt::null, entt::null};
    entt::entity pinkyRoot[2]{entt::null, entt::null};
    entt::entity vehicle{entt::null};  // the vehicle the next two were found for
    entt::entity vehicleParts[4]{entt::null, entt::null, entt::null, entt::null};  // Hand.L/R, Foot.L/R
    float rimRadius = 0.0f;
};

// A character seated on a vehicle (a script's sit_on); the seated-body poser places it every
// frame and keeps its rig here.
struct SeatedOn {
    entt::entity vehicle{entt::null};
    SeatedBodyChains chains{};  // found on first use
    bool searched = false;      // the body's rig was looked for
    float head_height = 0.0f;   // the head above the root, found with the rig
};

// The world point of a character's eyes, kept by whoever knows it (the frame for the player).
struct EyeSpot {
    glm::vec3 point{0.0f};
};

// A fixed extra rotation of one bone, in the bone's own axes (a script's bone_offset), then what
// the per-frame pass applied last: the offset, the local rotation it wrote, and whether those two
// are meaningful.
struct BoneOffset {
    glm::quat offset{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat applied{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat written{1.0f, 0.0f, 0.0f, 0.0f};
    bool has_applied = false;
};

// A hand bone whose pose someone else set this frame (steering, VR body, seated body); the
// character IK puts it back after turning the upper body and clears every tag at its end.
struct HandPin {};

// On a character's bone or an ancestor while the character is a ragdoll: nothing poses it.
struct Ragdolled {};

// On a character's root while it staggers from a hit: its feet aren't placed.
struct Staggered {};

// Where a character's eyes are, found once by bone names: up to two eye bones (in the order
// found, not by side), the humanoid head and a "top" child of it, and the navigation agent's
// height. `found`: the search has run.
struct EyeRig {
    entt::entity left{entt::null};
    entt::entity right{entt::null};
    entt::entity head{entt::null};
    entt::entity headTop{entt::null};
    float height = 0.0f;
    bool found = false;
};

// A navigation agent.
// A point the aim assist may lock on to: its size, the centre `height` above the entity's origin.
struct AimTarget {
    float radius = 0.0f;
    float height = 0.0f;
};

struct NavAgent {
    float radius = 0.4f;
    float height = 1.8f;
    float speed = 3.0f;
    float accel = 10.0f;
    std::int32_t crowd_index = -1;  // its slot in the crowd; -1 while not in it
    float foot_offset = 0.0f;       // its origin's height above its lowest mesh point
    bool has_target = false;
    bool stopped = false;           // set by Navigation::Stop
    float target[3] = {};           // engine axes
};

struct BehaviourSource {
    std::string graph;
    std::string team;
    std::string blackboard;
};

// Membership of a data layer.
struct DataLayer {
    std::string layer;
    bool flag0 = false;
    bool flag1 = false;
    bool flag2 = false;
    float value = -1.0f;
    bool flag3 = true;
};

// Set by the data-layer update on the entities of a layer that is not active.
struct LayerInactive {};

// The far version of the streaming cell named `cell`.
struct StreamFar {
    std::string cell;
};

struct SoundSource {
    std::string sound;  // resolved file path
    float volume = 1.0f;
    float radius = 10.0f;
    bool loop = false;
    bool autoplay = false;
    bool spatial = true;
    float pitch = 1.0f;
    std::string bus = "effects";
    bool occlude = true;
    std::string cue;
    float doppler = 1.0f;
    std::int32_t voice = -1;
};

struct ReverbZone {
    std::string preset = "room";
    glm::vec3 min{-1.0f, -1.0f, -1.0f};  // node-local box
    glm::vec3 max{1.0f, 1.0f, 1.0f};
    float blend = 2.0f;
};

struct AnchorField {
    glm::vec3 size{0.0f, 0.0f, 0.0f};
};

// Tag: a vehicle wheel (no PhysicsBody of its own).
struct Wheel {};

// Tag: an entity of a streamed cell's far version; it gets no physics body.
struct StandIn {};

struct RagdollDef;
// How an armature's skeleton becomes a ragdoll: the level's kx_ragdoll text, and the definition
// once made from it or from the bones (on the armature, or the skeleton's first joint).
struct RagdollRig {
    std::string text;                   // kx_ragdoll as JSON text; empty when the level gives none
    std::shared_ptr<RagdollDef> def;    // made on first use
    bool tried = false;                 // an attempt failed: none is made again
    float mass = 0.0f;                  // kg; 0: the definition's own
};

// ---------------------------------------------------------------------------------------------
// Physics records read from node keys (the physics world simulates them)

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

// Joint kinds: fixed 0, point 1, hinge 2, slider 3, piston 4, cone 5, generic 6, motor 7,
// distance 8.
struct Joint {
    std::int32_t kind = 1;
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

// How wet, dusty and muddy a character's or object's surface looks, kept by the ground system.
struct SurfaceState {
    float wet = 0.0f;        // 0..1
    float dust = 0.0f;
    float mud = 0.0f;
    float wet_line = 0.0f;   // how high up the wetness reaches, 0..1
    bool automatic = true;   // the ground system changes it as the entity walks and swims
    float drying = 0.0f;     // the ground system's own
    float cleaning = 0.0f;
    float feet = 0.0f;       // how deep the feet stand in the ground
    float height = 1.8f;     // the measured height of the entity
    std::int32_t ground_kind = -1;   // the deformable ground under it, -1 none
};

// A built rope or chain, on its path's entity.
struct Rope {
    std::vector<entt::entity> pieces;  // first to last
    std::vector<entt::entity> joints;  // every joint entity it made, in order
    float length = 0.0f;               // of the path, metres
    bool chain = false;
};

// One gait of a ridden animal.
struct VehicleGait {
    std::string name;
    float speed = 0.1f;
    float speed_b = 0.1f;
};

// Vehicle kinds: car 0, motorbike 1, tracked 2, horse 3, plane 4, rocket 5.
struct Vehicle {
    std::int32_t kind = 0;
    float thrust = 0.5f;
    float top_speed = 300.0f;      // km/h
    float takeoff_speed = 120.0f;  // km/h
    float turn_rate = 90.0f;
    float fuel = 0.0f;             // capacity; 0: none
    float torque = 500.0f;
    float max_rpm = 6000.0f;
    float gearing = 1.0f;
    float steer = 30.0f;           // the wheels' largest steering angle, degrees
    bool four_wd = false;
    float suspension = 0.3f;
    float stiffness = 1.5f;
    float damping = 0.5f;
    float grip = 1.0f;
    bool drivable = false;         // a player can drive it
    glm::vec3 eye{0.0f, 0.0f, 1.2f};  // as the level gave it (Blender axes)
    bool ai = false;               // the AI drives it
    float ai_speed = 0.0f;
    bool route_loop = true;
    bool lights_on = false;
    std::vector<glm::vec3> route;  // as the level gave it
    std::vector<VehicleGait> gaits;  // slowest first
    // Run-time state: parts found by the physics world and the driving inputs.
    entt::entity steering_part{entt::null};
    glm::quat steering_rest{1.0f, 0.0f, 0.0f, 0.0f};  // the steering part's local rotation when found
    float steering_ratio = 1.0f;
    float wheel_radius = 0.0f;
    float wheel_tube = 0.0f;
    entt::entity seat{entt::null};     // the descendant named "Seat...", once found
    float throttle_input = 0.0f;
    float steer_input = 0.0f;
    float brake_input = 0.0f;
    float handbrake_input = 0.0f;
    float pitch_input = 0.0f;
    float yaw_input = 0.0f;
    float refuel_request = -1.0f;
    float leap_request = 0.0f;
    std::int32_t gear_request = 1000;  // 1000: automatic
    std::int32_t body_id = -1;
    std::int32_t lamp_search = -1;     // the lamp update's place in the parts; -1: look again
    // Tuning of wheeled kinds (scripts and the network write them).
    float throttle_factor = 1.0f;      // 0..1, multiplies the throttle
    float steering_offset = 0.0f;      // added to the steer
    float steering_wobble = 0.0f;      // amplitude of a speed-dependent wobble
    float power = 1.0f;                // 0..5, multiplies the engine torque
    float top_speed_override = 0.0f;   // km/h; 0: none
    float steer_rate = 1.0f;           // 0..1, multiplies the steering
    float extra_mass = 0.0f;           // kg added to the chassis
    float drag = 0.0f;                 // 0..20, added to the chassis' linear damping
    float grip_tune = 1.0f;            // 0..3, tyre grip multiplier
};

// ---------------------------------------------------------------------------------------------
// Crowd markers read by the population script

// A place where crowd members stop and act.
struct ScenarioPoint {
    std::string type;
    float radius = 0.4f;
    float from = 0.0f;   // hour it opens
    float to = 24.0f;    // hour it closes
    std::string who;
    std::int32_t capacity = 0;
    float stay_min = 30.0f;
    float stay_max = 90.0f;
    std::string enter;
    std::string loop;
    std::string exit;
    std::string place;
    bool axis_z = false;  // forward is the node's Z axis rather than its Y axis
};

// A named kind of path for the crowd.
struct TrailPath {
    std::string kind = "road";
    std::vector<glm::vec3> points;  // engine axes
    float width = 4.0f;
    float speed = 0.0f;
};

// An entity whose state is shared over the network.
struct Replicated {
    std::int32_t net_id = 0;
    std::string name;
    std::vector<std::uint8_t> state;
    bool dirty = false;
    // A spawned model's root lists the entities built under it; each of those is a part.
    std::vector<entt::entity> parts;
    bool part = false;
};

} // namespace kx
