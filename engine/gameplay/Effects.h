#pragma once
// CPU effects: bursts copied from template emitters, tracers flying to their targets, trails
// following their hosts, the ribbon point lists the renderers draw, and mesh particles thrown on
// the physics world. Every effect is an ordinary scene entity; the system keeps handles only and
// drops stale ones silently.
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "scene/Entity.h"
#include "scene/components/Effects.h"
#include "scene/components/Render.h"

namespace kx {

class PhysicsWorld;
class Scene;

// A ribbon's point: the emitter component's own trail record.
using RibbonPoint = RibbonTrailPoint;

struct Tracer {
    entt::entity entity{entt::null};
    glm::vec3 target{0.0f};
    glm::vec3 normal{0.0f};     // the impact normal; all zero when none was given
    float speed = 1.0f;         // m/s, at least 1
    std::string hit_name;       // the template of the impact burst; empty: none
    std::int32_t hit_count = 8;
};

struct TrailLink {
    entt::entity trail{entt::null};
    entt::entity host{entt::null};
    glm::vec3 offset{0.0f};     // in the host's local space
};

struct TimedEffect {
    entt::entity entity{entt::null};
    float end = 0.0f;           // on Effects::clock
};

struct MeshParticle {
    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};
    glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 spin_axis{0.0f, 1.0f, 0.0f};
    float spin_rate = 0.0f;     // rad/s
    float age = 0.0f;
    float life = 0.0f;
    std::uint8_t resting = 0;
    std::uint8_t hit = 0;       // it has set off its hit burst
};

// One mesh emitter's particles and the piece entities that show them.
struct MeshParticleState {
    std::string mesh_name;
    std::vector<MeshPart> parts;
    std::vector<MeshLod> lods;
    float radius = 0.05f;
    std::vector<MeshParticle> particles;
    std::vector<entt::entity> pieces;
    std::mt19937 rng;
    bool warned = false;        // told once that its settings can't spawn
};

class Effects {
public:
    static constexpr std::uint32_t kSeed = 98765;

    std::int32_t ribbons = 0;        // ribbon emitters stepped in the last update
    std::int32_t ribbon_points = 0;  // their points, plus one for each live head
    std::int32_t mesh_particles = 0; // mesh particles alive after the last update
    std::int32_t hits = 0;           // bursts spawned since the level started
    std::int32_t bursts = 0;         // burst entities alive after the last update
    std::int32_t tracers = 0;        // tracers in flight after the last update
    float update_ms = 0.0f;          // wall time of the last update
    std::int32_t max_bursts = 48;
    std::unordered_map<std::uint32_t, MeshParticleState> mesh_states;  // by emitter entity
    std::vector<Tracer> tracer_list;
    std::vector<TrailLink> trail_links;
    std::vector<entt::entity> dying;  // destroyed once their ribbon has faded
    std::vector<TimedEffect> timed;   // bursts with their end time
    std::mt19937 rng{kSeed};
    float clock = 0.0f;               // the frame times given to UpdateEffects; never reset
};

// What a tracer looks like and does on arrival.
struct TracerOptions {
    float speed = 450.0f;
    float length = 8.0f;
    float width = 0.04f;
    glm::vec4 color{1.0f, 0.85f, 0.5f, 1.0f};
    float brightness = 8.0f;
    std::string hit_name;
    std::int32_t hit_count = 8;
    glm::vec3 normal{0.0f};
    std::string name = "tracer";
};

// A uniform number in [0, 1) from a generator: its output shifted right by 8, times 2^-24.
float UniformFrom(std::mt19937& rng);

// The frame's step ("Effects" zone); returns update_ms. Without a physics world nothing collides.
float UpdateEffects(Effects& effects, Scene& scene, const PhysicsWorld* physics, float dt);
float UpdateEffects(Effects& effects, Scene& scene, PhysicsWorld& physics, float dt);
// Forgets every list at a level start; the clock and the generator run on.
void ResetEffects(Effects& effects);

// A copy of the named template emitter firing `count` particles once at the point, turned from
// +Y to the normal; false when refused (empty name, no such template, too many bursts alive).
bool SpawnBurst(Effects& effects, Scene& scene, const std::string& name, const glm::vec3& position,
                const glm::vec3& normal, std::int32_t count);
entt::entity SpawnTracer(Effects& effects, Scene& scene, const glm::vec3& from, const glm::vec3& to,
                         const TracerOptions& options);
// A ribbon following the host at a local offset; null for an invalid host.
entt::entity SpawnTrail(Effects& effects, Scene& scene, entt::entity host, const glm::vec3& offset,
                        const ParticleEmitter& emitter);
entt::entity SpawnTrailAt(Effects& effects, Scene& scene, const glm::vec3& position, const ParticleEmitter& emitter);
// Stops emitting; the entity goes once its ribbon has faded.
void StopEffect(Effects& effects, Scene& scene, entt::entity e);
void MoveEffect(Scene& scene, entt::entity e, const glm::vec3& position);

// Writes the entity's Transform and, when it has one, its WorldTransform from the Transform's own
// matrix (the parent chain isn't consulted).
void SetTransform(Scene& scene, entt::entity e, const glm::vec3& position, const glm::quat& rotation, float scale);
bool HasEmitterAndTransform(const Scene& scene, entt::entity e);
// The shortest rotation taking +Y onto the normal; the identity for a zero normal, half a turn
// about X for one pointing down.
glm::quat UpFromNormal(const glm::vec3& normal);

// One ribbon emitter's step: ages and expiry, new points as the emitter moves, the trim.
void UpdateRibbon(Effects& effects, Scene& scene, entt::entity e, ParticleEmitter& emitter, float dt);

// ---- mesh particles

void UpdateMeshParticles(Effects& effects, Scene& scene, const PhysicsWorld* physics, entt::entity e,
                         ParticleEmitter& emitter, float dt);
// The entity's particle positions in order and how many of them rest; empty for no state.
std::pair<std::vector<glm::vec3>, std::int32_t> MeshParticlePositions(
    const std::unordered_map<std::uint32_t, MeshParticleState>& states, entt::entity e);
float EvaluateSizeCurve(const ParticleEmitter& emitter, float t);
// Destroys the state's valid pieces.
void DestroyPieces(Scene& scene, MeshParticleState& state);

} // namespace kx
