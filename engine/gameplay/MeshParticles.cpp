// Mesh particles: copies of a level mesh thrown by an emitter in mesh mode, simulated here
// (gravity, drag, spin, bounces and rest on the physics world) and shown by reused piece entities.
#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "base/Log.h"
#include "gameplay/Effects.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

constexpr float kTwoPi = 6.2831853f;

float Signed(std::mt19937& rng) { return 2.0f * UniformFrom(rng) - 1.0f; }

// Three signed numbers, the first for z, then y, then x.
glm::vec3 SignedVector(std::mt19937& rng) {
    // One statement per draw pins the order in which the generator is used, so a given seed keeps
    // giving the same vector.
    const float z = Signed(rng);
    const float y = Signed(rng);
    const float x = Signed(rng);
    return {x, y, z};
}

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Settings that would put a NaN into a particle: it would never rest, and its ray is cast every frame.
bool SpawnSettingsFinite(const ParticleEmitter& m) {
    const float values[] = {m.life, m.life_rand, m.speed, m.speed_rand, m.spread, m.radius, m.gravity, m.drag,
                            m.mesh_scale, m.mesh_spin, m.size_start, m.size_end};
    if (!std::all_of(std::begin(values), std::end(values), [](float v) { return std::isfinite(v); })) return false;
    if (!Finite(m.box)) return false;
    return std::all_of(m.size_curve.begin(), m.size_curve.end(), [](float v) { return std::isfinite(v); });
}

// The collision radius: a quarter of the bounds diagonal of the largest part, times the length of
// the template's world x axis. A diagonal of 2 at scale 1 gives k = 1 and a radius of 0.5; a
// template without meshes still gets 0.01.
float TemplateRadius(const Scene& scene, entt::entity source, const MeshRenderer& renderer) {
    float k = 0.0f;
    for (const MeshPart& part : renderer.parts)
        if (part.mesh) k = std::max(k, 0.5f * glm::length(part.mesh->bounds_max - part.mesh->bounds_min));
    float s = 1.0f;
    if (const WorldTransform* world = scene.registry.try_get<WorldTransform>(source))
        s = std::max(0.001f, glm::length(glm::vec3(world->world[0])));
    return std::max(0.01f, s * k * 0.5f);
}

// Starts the emitter's state over for another mesh. The seed depends on the entity's number alone,
// so an emitter repeats its sequence after each rebuild. The name is stored before the lookup: a
// mesh that isn't found leaves the parts empty, and the lookup isn't repeated until the emitter
// names another mesh.
void RebuildState(Scene& scene, MeshParticleState& state, entt::entity e, const std::string& mesh) {
    DestroyPieces(scene, state);
    state = MeshParticleState{};
    state.mesh_name = mesh;
    state.rng.seed(static_cast<std::uint32_t>(17u + entt::to_integral(e) * 2654435761u));
    const entt::entity source = scene.FindEntity(mesh);
    if (source == entt::null) return;
    MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(source);
    if (!renderer) return;
    state.parts = renderer->parts;
    state.lods = renderer->lods;
    if (renderer->visible) {
        renderer->visible = false;
        renderer->hidden = true;
    }
    state.radius = TemplateRadius(scene, source, *renderer);
}

glm::vec3 SpawnOffset(std::mt19937& rng, const ParticleEmitter& emitter) {
    if (emitter.shape == ParticleShape::Sphere) {
        glm::vec3 d = SignedVector(rng);
        if (glm::dot(d, d) > 1e-6f) d = glm::normalize(d);
        // The cube root keeps particles from crowding at the centre: a draw of 0.125 lands at half
        // the radius, and the ball of half the radius holds just that eighth of the volume.
        return d * emitter.radius * std::cbrt(UniformFrom(rng));
    }
    if (emitter.shape == ParticleShape::Ring) {
        const float a = kTwoPi * UniformFrom(rng);
        return {emitter.radius * std::cos(a), 0.0f, emitter.radius * std::sin(a)};
    }
    const float u1 = UniformFrom(rng);
    const float u2 = UniformFrom(rng);
    const float u3 = UniformFrom(rng);
    return {(2.0f * u3 - 1.0f) * emitter.box.x, (2.0f * u2 - 1.0f) * emitter.box.y, (2.0f * u1 - 1.0f) * emitter.box.z};
}

struct SpawnFrame {
    glm::mat4 matrix;
    glm::vec3 x, y, z;
    float cos_spread;
};

MeshParticle NewParticle(std::mt19937& rng, const ParticleEmitter& emitter, const SpawnFrame& f) {
    MeshParticle p;
    p.position = glm::vec3(f.matrix * glm::vec4(SpawnOffset(rng, emitter), 1.0f));
    const float uc = UniformFrom(rng);
    // For a draw in 0..1 this is even between the cone's edge and its axis, which spreads
    // directions evenly over the cap. With a spread of 60 degrees cos_spread is 0.5, and a draw of
    // 0.5 gives c = 0.75 and r = 0.66. A spread of 0 always gives the y axis.
    const float c = uc * f.cos_spread + (1.0f - uc);
    const float r = std::sqrt(std::max(0.0f, 1.0f - c * c));
    const float phi = kTwoPi * UniformFrom(rng);
    const glm::vec3 direction = r * std::cos(phi) * f.x + c * f.y + r * std::sin(phi) * f.z;
    p.velocity = direction * emitter.speed * (1.0f + Signed(rng) * emitter.speed_rand);
    glm::vec3 axis = SignedVector(rng);
    p.spin_axis = glm::dot(axis, axis) > 1e-6f ? glm::normalize(axis) : glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::quat basis = glm::quat_cast(glm::mat3(f.x, f.y, f.z));
    p.orientation = glm::angleAxis(kTwoPi * UniformFrom(rng), p.spin_axis) * basis;
    p.spin_rate = (0.3f + 0.7f * UniformFrom(rng)) * glm::radians(emitter.mesh_spin);
    // The floor of 0.05 s keeps the age / life division in PosePieces away from zero. A life of 2
    // with life_rand 0.5 and a draw of 0.5 gives 1.5 s.
    p.life = std::max(0.05f, (1.0f - UniformFrom(rng) * emitter.life_rand) * emitter.life);
    return p;
}

glm::vec3 UnitOr(const glm::vec3& v, const glm::vec3& fallback) {
    const float l = glm::length(v);
    return l > 0.0f ? v / l : fallback;
}

void SpawnParticles(Scene& scene, MeshParticleState& state, entt::entity e, const ParticleEmitter& emitter) {
    const glm::mat4 m = scene.WorldMatrix(e);
    // Positions go through the full matrix, so the emitter's scale widens the shape, while
    // directions use unit axes, so scale doesn't change the launch speed.
    const SpawnFrame f{m, UnitOr(glm::vec3(m[0]), {1, 0, 0}), UnitOr(glm::vec3(m[1]), {0, 1, 0}),
                       UnitOr(glm::vec3(m[2]), {0, 0, 1}),
                       std::cos(glm::radians(std::clamp(emitter.spread, 0.0f, 180.0f)))};
    const auto cap = static_cast<std::size_t>(std::clamp(emitter.max_particles, 1, 2048));
    // Requests beyond the cap are lost, not postponed, because UpdateMeshParticles clears pending
    // right after.
    for (std::int32_t i = 0; i < emitter.pending && state.particles.size() < cap; ++i)
        state.particles.push_back(NewParticle(state.rng, emitter, f));
}

// A hit: the burst on a hard one, death, or a bounce that may bring the particle to rest.
void Collide(Effects& effects, Scene& scene, const ParticleEmitter& emitter, const MeshParticleState& state,
             MeshParticle& p, const RayHit& hit, const glm::vec3& d, float h) {
    // A hit without a usable normal counts as facing back along the motion. The caller has checked
    // h against zero.
    const glm::vec3 n = glm::dot(hit.normal, hit.normal) > 1e-6f ? glm::normalize(hit.normal) : -d / h;
    // Speed along the normal, negative when the particle moves into the surface.
    const float o = glm::dot(n, p.velocity);
    if (!emitter.hit_emitter.empty() && o < -1.5f && !p.hit)
        SpawnBurst(effects, scene, emitter.hit_emitter, hit.point, n, emitter.hit_count);
    // Set on soft hits too, so only the first contact of a particle's life can set off the burst.
    p.hit = 1;
    if (emitter.collide == ParticleCollide::Die) {
        // Reaching its full life makes the erase at the end of this frame's update remove it.
        p.age = p.life;
        return;
    }
    p.position = hit.point + n * state.radius;
    // The part along the surface loses friction, the part along the normal is reversed and scaled
    // by bounce. With v = (2, -4, 0), n = (0, 1, 0), friction 0.25 and bounce 0.5, o is -4 and the
    // result is (1.5, 2, 0).
    p.velocity = (p.velocity - o * n) * (1.0f - emitter.friction) - o * n * emitter.bounce;
    p.spin_rate *= 0.6f;
    // Rest needs a slow particle on ground tilted less than 60 degrees; on a steeper face it keeps
    // falling.
    if (glm::length(p.velocity) < 0.5f && n.y > 0.5f) {
        p.resting = 1;
        p.velocity = glm::vec3(0.0f);
    }
}

void MoveParticles(Effects& effects, Scene& scene, const PhysicsWorld* physics, MeshParticleState& state,
                   const ParticleEmitter& emitter, float dt) {
    const glm::vec3 g = emitter.gravity * scene.environment.gravity;
    // Drag as a division stays within 0..1 whatever the step, so it can slow a particle but never
    // turn it round. Drag 2 over 0.1 s gives 1 / 1.2 = 0.83.
    const float k = 1.0f / (std::max(0.0f, emitter.drag) * dt + 1.0f);
    const bool collide = emitter.collide != ParticleCollide::None && physics;
    for (MeshParticle& p : state.particles) {
        p.age += dt;
        // A resting particle still ages, but costs no ray and no motion.
        if (p.resting) continue;
        p.velocity = (p.velocity + g * dt) * k;
        const glm::vec3 d = p.velocity * dt;
        const float h = glm::length(d);
        if (collide && h > 1e-5f) {
            // The ray reaches one radius beyond the step, so the surface is met before the centre
            // comes closer to it than the radius. After a hit Collide has set the position, so the
            // step isn't added and the spin waits a frame.
            if (const auto hit = physics->RayCast(p.position, d / h, h + state.radius, entt::null)) {
                Collide(effects, scene, emitter, state, p, *hit, d, h);
                continue;
            }
        }
        p.position += d;
        const glm::quat q = glm::angleAxis(dt * p.spin_rate, p.spin_axis) * p.orientation;
        const float l = glm::length(q);
        p.orientation = l > 0.0f ? q / l : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
}

// Grows the pieces to the number of live particles and never shrinks them. Any piece can show any
// particle, as they all carry the same parts.
void MakePieces(Scene& scene, MeshParticleState& state) {
    while (state.pieces.size() < state.particles.size()) {
        const entt::entity piece = scene.CreateEntity("mesh particle");
        MeshRenderer renderer;
        renderer.parts = state.parts;
        renderer.lods = state.lods;
        scene.registry.emplace<MeshRenderer>(piece, std::move(renderer));
        state.pieces.push_back(piece);
    }
}

void PosePieces(Scene& scene, const MeshParticleState& state, const ParticleEmitter& emitter) {
    // Dividing by the size at birth makes the curve relative: a new particle appears at
    // mesh_scale, whatever the curve's first value.
    const float s0 = std::max(1e-4f, EvaluateSizeCurve(emitter, 0.0f));
    for (std::size_t i = 0; i < state.pieces.size(); ++i) {
        const entt::entity piece = state.pieces[i];
        if (!scene.registry.valid(piece)) continue;
        MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(piece);
        // Pieces are matched to particles by index and posed anew each frame, so a death that
        // shifts the list needs no bookkeeping; the surplus at the end is hidden for later use.
        if (i >= state.particles.size()) {
            if (renderer) renderer->visible = false;
            continue;
        }
        const MeshParticle& p = state.particles[i];
        const float t = std::clamp(p.age / p.life, 0.0f, 1.0f);
        float scale = EvaluateSizeCurve(emitter, t) * emitter.mesh_scale / s0;
        // The last 15% of life shrinks the piece away: at t = 0.925 the factor is 0.5. The floor
        // of 1e-4 below keeps the scale from reaching zero.
        if (t > 0.85f) scale *= 1.0f - (t - 0.85f) / 0.15f;
        SetTransform(scene, piece, p.position, p.orientation, std::max(1e-4f, scale));
        if (renderer) renderer->visible = true;
    }
}

} // namespace

void DestroyPieces(Scene& scene, MeshParticleState& state) {
    for (entt::entity piece : state.pieces)
        if (scene.registry.valid(piece)) scene.registry.destroy(piece);
    state.pieces.clear();
}

// Keys are evenly spaced over the life and mixed linearly; without keys the size runs from
// size_start to size_end. For the curve 1, 3, 2 at t = 0.75, x is 1.5, i is 1 and the result is
// 2.5. At t = 1 both keys are the last one.
float EvaluateSizeCurve(const ParticleEmitter& emitter, float t) {
    const std::vector<float>& curve = emitter.size_curve;
    if (curve.empty()) return (1.0f - t) * emitter.size_start + t * emitter.size_end;
    const std::size_t last = curve.size() - 1;
    const float x = static_cast<float>(last) * t;
    const std::size_t i = std::min(last, static_cast<std::size_t>(std::max(0.0f, std::floor(x))));
    const float f = x - static_cast<float>(i);
    return (1.0f - f) * curve[i] + f * curve[std::min(last, i + 1)];
}

// One frame of one emitter: rebuild on a changed mesh, spawn, move, drop the dead, then fit the
// pieces to what is left. Erasing has to come before posing, or a dead particle would be shown
// once more. The pending count is cleared on each path, so requests that couldn't be met don't
// pile up.
void UpdateMeshParticles(Effects& effects, Scene& scene, const PhysicsWorld* physics, entt::entity e,
                         ParticleEmitter& emitter, float dt) {
    MeshParticleState& state = effects.mesh_states[entt::to_integral(e)];
    if (state.mesh_name != emitter.mesh) RebuildState(scene, state, e, emitter.mesh);
    if (state.parts.empty()) {
        emitter.pending = 0;
        emitter.pending_time = 0.0f;
        return;
    }
    if (emitter.pending > 0) {
        if (SpawnSettingsFinite(emitter)) {
            SpawnParticles(scene, state, e, emitter);
        } else if (!state.warned) {
            Log(LogLevel::Warn, "Mesh particles of %s: a setting isn't a finite number; nothing is spawned",
                scene.NameOf(e).c_str());
            state.warned = true;
        }
    }
    emitter.pending = 0;
    emitter.pending_time = 0.0f;
    MoveParticles(effects, scene, physics, state, emitter, dt);
    std::erase_if(state.particles, [](const MeshParticle& p) { return p.age >= p.life; });
    MakePieces(scene, state);
    PosePieces(scene, state, emitter);
    effects.mesh_particles += static_cast<std::int32_t>(state.particles.size());
}

// The positions of the emitter's live particles and how many of them rest; an emitter without
// state gives an empty list and 0.
std::pair<std::vector<glm::vec3>, std::int32_t> MeshParticlePositions(
    const std::unordered_map<std::uint32_t, MeshParticleState>& states, entt::entity e) {
    std::pair<std::vector<glm::vec3>, std::int32_t> out{{}, 0};
    const auto it = states.find(entt::to_integral(e));
    if (it == states.end()) return out;
    for (const MeshParticle& p : it->second.particles) {
        out.first.push_back(p.position);
        if (p.resting) ++out.second;
    }
    return out;
}

} // namespace kx
