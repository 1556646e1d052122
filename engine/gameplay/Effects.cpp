// The effects' frame and their spawning: trails placed on their hosts, tracers flown to their
// targets, ribbon and mesh emitters stepped, and the effect entities destroyed once done.
#include "gameplay/Effects.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

// Runs CPU effects as scene entities, with the Effects object holding lists of handles to them.
// The Spawn functions make the entities, and tracers, hosted trails and bursts are also queued in
// tracer_list, trail_links and timed. UpdateEffects then moves hosted trails and tracers first,
// steps ribbon and mesh emitters from those new positions, and last destroys what has finished. An
// effect that must fade goes through dying: emission stops, its ribbon ages away, and the entity
// is destroyed once no points are left. Handles are checked for validity before use, since
// entities can vanish between frames.
bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A new effect entity whose world matrix is right at once, so it draws in the frame that made it.
entt::entity MakeEffectEntity(Scene& scene, const std::string& name, const glm::vec3& position,
                              const glm::quat& rotation) {
    Transform t;
    t.position = position;
    t.rotation = rotation;
    const entt::entity e = scene.CreateEntity(name, t);
    WorldTransform world;
    world.world = t.Matrix();
    scene.registry.emplace_or_replace<WorldTransform>(e, world);
    return e;
}

// glm's constructor takes w first, so this is w = 1 with a zero vector part.
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

// Must run before StepEmitters, which lays ribbon points at the position written here. When the
// host is gone, the trail isn't destroyed at once: it stops emitting, loses its link and moves to
// dying, so the ribbon already laid can fade out where it is.
void PlaceTrails(Effects& effects, Scene& scene) {
    std::erase_if(effects.trail_links, [&](const TrailLink& link) {
        if (!scene.registry.valid(link.trail)) return true;
        if (!scene.registry.valid(link.host)) {
            if (auto* emitter = scene.registry.try_get<ParticleEmitter>(link.trail)) emitter->emitting = false;
            effects.dying.push_back(link.trail);
            return true;
        }
        // The w of 1 makes the host's translation count as well as its rotation and scale, so the
        // offset turns and scales with the host. The trail itself keeps no rotation and a scale of
        // 1.
        const glm::vec3 at(scene.WorldMatrix(link.host) * glm::vec4(link.offset, 1.0f));
        SetTransform(scene, link.trail, at, kIdentity, 1.0f);
        return false;
    });
}

// The impact normal: the one given, else back along the flight, else straight up.
glm::vec3 ImpactNormal(const Tracer& tracer, const glm::vec3& d, float distance) {
    // An all-zero normal means none was given. The second case needs a distance that can be
    // divided by; a tracer that lands from its own target point has no flight direction and falls
    // through to +Y.
    if (glm::dot(tracer.normal, tracer.normal) > 1e-6f) return tracer.normal;
    if (distance > 1e-4f) return -d / distance;
    return glm::vec3(0.0f, 1.0f, 0.0f);
}

// Puts the tracer on its target, fires the impact burst if a template is named, and hands the
// entity to dying. The caller removes it from tracer_list by returning true.
void LandTracer(Effects& effects, Scene& scene, const Tracer& tracer, const glm::vec3& d, float distance) {
    SetTransform(scene, tracer.entity, tracer.target, kIdentity, 1.0f);
    const glm::vec3 n = ImpactNormal(tracer, d, distance);
    if (!tracer.hit_name.empty()) SpawnBurst(effects, scene, tracer.hit_name, tracer.target, n, tracer.hit_count);
    if (auto* emitter = scene.registry.try_get<ParticleEmitter>(tracer.entity)) {
        // The final point is pushed by hand because UpdateRibbon lays no points once emitting is
        // false; without it the streak would end at the last point laid before the target.
        emitter->ribbon_trail.push_back({tracer.target, 0.0f, emitter->life, false});
        emitter->emitting = false;
    }
    effects.dying.push_back(tracer.entity);
}

void FlyTracers(Effects& effects, Scene& scene, float dt) {
    effects.tracers = 0;
    // SpawnBurst never adds tracers, so the list isn't changed while it is walked.
    std::erase_if(effects.tracer_list, [&](const Tracer& tracer) {
        if (!scene.registry.valid(tracer.entity)) return true;
        const Transform* t = scene.registry.try_get<Transform>(tracer.entity);
        // Tracers are made without a parent, so the local position is also the world position; the
        // matrix serves when the Transform has been removed.
        const glm::vec3 p = t ? t->position : glm::vec3(scene.WorldMatrix(tracer.entity)[3]);
        const glm::vec3 d = tracer.target - p;
        const float distance = glm::length(d);
        const float step = dt * tracer.speed;
        // Landing when the step would reach or pass the target prevents overshoot. At 450 m/s and
        // a dt of 1/60 s the step is 7.5 m: a tracer 7 m away lands, one 20 m away moves 7.5 m.
        // With a dt of zero or more it also keeps the division by distance below from seeing zero.
        if (distance <= step) {
            LandTracer(effects, scene, tracer, d, distance);
            return true;
        }
        SetTransform(scene, tracer.entity, p + d / distance * step, kIdentity, 1.0f);
        ++effects.tracers;
        return false;
    });
}

void StepEmitters(Effects& effects, Scene& scene, const PhysicsWorld* physics, float dt) {
    scene.registry.view<ParticleEmitter>().each([&](entt::entity e, ParticleEmitter& emitter) {
        // Templates are there to be copied by SpawnBurst, so they aren't stepped themselves.
        // Emitters whose render mode is neither ribbon nor mesh are left alone here.
        if (scene.registry.all_of<Template>(e)) return;
        if (emitter.render == ParticleRender::Ribbon) UpdateRibbon(effects, scene, e, emitter, dt);
        else if (emitter.render == ParticleRender::Mesh) UpdateMeshParticles(effects, scene, physics, e, emitter, dt);
    });
}

// A state goes when its emitter entity is gone, has lost its emitter, or has switched to another
// render mode. The piece entities are destroyed before the erase because the handles to them go
// with the state.
void DropStaleMeshStates(Effects& effects, Scene& scene) {
    for (auto it = effects.mesh_states.begin(); it != effects.mesh_states.end();) {
        const auto e = static_cast<entt::entity>(it->first);
        const ParticleEmitter* emitter = scene.registry.valid(e) ? scene.registry.try_get<ParticleEmitter>(e) : nullptr;
        if (emitter && emitter->render == ParticleRender::Mesh) {
            ++it;
            continue;
        }
        DestroyPieces(scene, it->second);
        // erase returns the next iterator, so this path must not advance it again as the kept path
        // does.
        it = effects.mesh_states.erase(it);
    }
}

void CollectDying(Effects& effects, Scene& scene, std::vector<entt::entity>& doomed) {
    std::erase_if(effects.dying, [&](entt::entity e) {
        if (!scene.registry.valid(e)) return true;
        const ParticleEmitter* emitter = scene.registry.try_get<ParticleEmitter>(e);
        // Waits while the emitter still emits or has ribbon points. An entity without an emitter,
        // or one whose trail is empty, has nothing to fade and is doomed in this pass.
        if (emitter && (emitter->emitting || !emitter->ribbon_trail.empty())) return false;
        doomed.push_back(e);
        return true;
    });
}

// Compares end times with the clock already advanced for this frame, then counts what is left, so
// the bursts figure excludes those doomed here.
void CollectTimed(Effects& effects, Scene& scene, std::vector<entt::entity>& doomed) {
    std::erase_if(effects.timed, [&](const TimedEffect& t) {
        if (!scene.registry.valid(t.entity)) return true;
        if (t.end > effects.clock) return false;
        doomed.push_back(t.entity);
        return true;
    });
    effects.bursts = static_cast<std::int32_t>(effects.timed.size());
}

} // namespace

// Dropping 8 of the 32 bits leaves 24, which a float holds exactly. The largest result is 16777215
// / 16777216, so rounding can't produce 1.
float UniformFrom(std::mt19937& rng) { return static_cast<float>(rng() >> 8) * (1.0f / 16777216.0f); }

float UpdateEffects(Effects& effects, Scene& scene, PhysicsWorld& physics, float dt) {
    return UpdateEffects(effects, scene, &physics, dt);
}

float UpdateEffects(Effects& effects, Scene& scene, const PhysicsWorld* physics, float dt) {
    // Advanced first, so a burst spawned by a landing tracer gets its end time from the same clock
    // that CollectTimed compares with later in this frame.
    effects.clock += dt;
    // Zeroed here because UpdateRibbon adds to the ribbon counts emitter by emitter. The hits
    // count isn't among them: it runs on until ResetEffects.
    effects.ribbons = effects.ribbon_points = effects.mesh_particles = 0;
    const auto start = std::chrono::steady_clock::now();
    PlaceTrails(effects, scene);
    FlyTracers(effects, scene, dt);
    StepEmitters(effects, scene, physics, dt);
    DropStaleMeshStates(effects, scene);
    std::vector<entt::entity> doomed;
    CollectDying(effects, scene, doomed);
    CollectTimed(effects, scene, doomed);
    // Destruction waits until the lists have been walked. The validity test is needed because one
    // entity can be in doomed twice, for example a burst passed to StopEffect whose end time also
    // comes in this frame.
    for (entt::entity e : doomed)
        if (scene.registry.valid(e)) scene.registry.destroy(e);
    const std::chrono::duration<float, std::milli> spent = std::chrono::steady_clock::now() - start;
    effects.update_ms = spent.count();
    return effects.update_ms;
}

// Forgets handles without destroying the entities behind them, as it has no scene to do so.
// Effects still in the registry afterwards are no longer moved, timed out or collected.
void ResetEffects(Effects& effects) {
    effects.mesh_states.clear();
    effects.tracer_list.clear();
    effects.trail_links.clear();
    effects.dying.clear();
    effects.timed.clear();
    effects.ribbons = effects.ribbon_points = effects.mesh_particles = 0;
    effects.hits = effects.bursts = effects.tracers = 0;
}

glm::quat UpFromNormal(const glm::vec3& normal) {
    const float length2 = glm::dot(normal, normal);
    // Written as a negated comparison so that a NaN length also gives the identity.
    if (!(length2 >= 1e-8f)) return kIdentity;
    const glm::vec3 n = normal / std::sqrt(length2);
    if (n.y >= 0.9999999f) return kIdentity;
    // Close to straight down, s below approaches zero and the divisions blow up, so a fixed half
    // turn about X is used instead.
    if (n.y < -0.9999f) return glm::quat(0.0f, 1.0f, 0.0f, 0.0f);
    // Half-angle form: s / 2 is the cosine of half the angle, and the vector part follows +Y cross
    // n, which is (n.z, 0, -n.x). For a normal of +X, s is 1.414 and the result is w = 0.707, z =
    // -0.707: a quarter turn about -Z that takes +Y onto +X.
    const float s = std::sqrt(2.0f * (1.0f + n.y));
    return glm::quat(s * 0.5f, n.z / s, 0.0f, -n.x / s);
}

// The copy never bursts again, never becomes a fluid, and fires its count once.
bool SpawnBurst(Effects& effects, Scene& scene, const std::string& name, const glm::vec3& position,
                const glm::vec3& normal, std::int32_t count) {
    // A negative max_bursts is raised to 0 before the unsigned conversion; otherwise it would
    // become a huge limit. At 0 each request is refused.
    if (name.empty() || effects.timed.size() >= static_cast<std::size_t>(std::max(0, effects.max_bursts))) return false;
    if (!Finite(position) || !Finite(normal)) return false;
    const entt::entity source = scene.FindEntity(name);
    const ParticleEmitter* from = source != entt::null ? scene.registry.try_get<ParticleEmitter>(source) : nullptr;
    if (!from) return false;
    // Taken by value, since the changes below must not reach the template and the copy is later
    // added to the same component storage that from points into.
    ParticleEmitter emitter = *from;
    const entt::entity e = MakeEffectEntity(scene, "burst of " + name, position, UpFromNormal(normal));
    // Continuous emission is off and burst carries the count, with a count of 0 or less raised to
    // 1. The template's own progress (burst_done, pending, rate_carry, alive) is cleared so the
    // copy starts fresh.
    emitter.emitting = false;
    emitter.burst = std::max(count, 1);
    emitter.burst_done = false;
    emitter.pending = 0;
    emitter.rate_carry = 0.0f;
    emitter.alive = 0;
    emitter.burst_from.clear();
    emitter.hit_emitter.clear();
    emitter.ribbon_trail.clear();
    emitter.fluid = false;
    // Long enough for the longest particle life plus half a second. With a life of 2 and a
    // life_rand of 0.25, the entity goes 2 * 1.25 + 0.5 = 3 s after the current clock.
    const float end = effects.clock + emitter.life * (1.0f + emitter.life_rand) + 0.5f;
    scene.registry.emplace_or_replace<ParticleEmitter>(e, std::move(emitter));
    effects.timed.push_back({e, end});
    ++effects.hits;
    return true;
}

// Makes a ribbon emitter at the start point and queues its flight; the movement itself happens in
// FlyTracers. Non-finite points or speed give a null entity, before anything is created.
entt::entity SpawnTracer(Effects& effects, Scene& scene, const glm::vec3& from, const glm::vec3& to,
                         const TracerOptions& options) {
    if (!Finite(from) || !Finite(to) || !std::isfinite(options.speed)) return entt::null;
    const entt::entity e = MakeEffectEntity(scene, options.name.empty() ? "tracer" : options.name, from, kIdentity);
    ParticleEmitter emitter;
    emitter.render = ParticleRender::Ribbon;
    emitter.rate = 0.0f;
    emitter.emitting = true;
    emitter.additive = true;
    emitter.lit = 0;
    emitter.brightness = options.brightness;
    emitter.color_start = options.color;
    emitter.color_end = glm::vec4(glm::vec3(options.color), 0.0f);
    emitter.size_start = options.width;
    emitter.size_end = 0.4f * options.width;
    // A point lives as long as the tracer takes to fly one streak length, which is what sets the
    // visible length: 8 m at 450 m/s gives about 0.018 s. The zero life_rand below keeps the
    // points from expiring unevenly.
    emitter.life = std::max(options.length, 0.05f) / std::max(options.speed, 1.0f);
    emitter.life_rand = 0.0f;
    // A quarter of the length, so the default 8 m streak gets a point about every 2 m.
    emitter.ribbon_spacing = std::max(0.25f * options.length, 0.05f);
    emitter.max_particles = 64;
    emitter.hit_emitter = options.hit_name;
    emitter.hit_count = options.hit_count;
    scene.registry.emplace_or_replace<ParticleEmitter>(e, std::move(emitter));
    // A non-finite normal becomes zero, which ImpactNormal reads as none given.
    const glm::vec3 normal = Finite(options.normal) ? options.normal : glm::vec3(0.0f);
    // The speed has the same floor of 1 as the life above, so a zero or negative speed still
    // reaches the target.
    effects.tracer_list.push_back({e, to, normal, std::max(options.speed, 1.0f), options.hit_name, options.hit_count});
    return e;
}

namespace {

// Forces the copy to draw as a ribbon whatever the source's mode, and drops the source's points;
// kept, they would join the new trail to the old one's path.
entt::entity MakeTrail(Scene& scene, const glm::vec3& at, const ParticleEmitter& emitter) {
    const entt::entity e = MakeEffectEntity(scene, "trail", at, kIdentity);
    ParticleEmitter copy = emitter;
    copy.render = ParticleRender::Ribbon;
    copy.ribbon_trail.clear();
    copy.ribbon_head_present = false;
    scene.registry.emplace_or_replace<ParticleEmitter>(e, std::move(copy));
    return e;
}

} // namespace

// The link stored here makes PlaceTrails carry the trail along each update, until the host is gone
// or StopEffect removes the link.
entt::entity SpawnTrail(Effects& effects, Scene& scene, entt::entity host, const glm::vec3& offset,
                        const ParticleEmitter& emitter) {
    if (host == entt::null || !scene.registry.valid(host)) return entt::null;
    const glm::vec3 at(scene.WorldMatrix(host) * glm::vec4(offset, 1.0f));
    const entt::entity e = MakeTrail(scene, at, emitter);
    effects.trail_links.push_back({e, host, offset});
    return e;
}

// Makes no link, so the trail stays put until MoveEffect moves it, and it isn't queued for
// destruction until StopEffect is called on it.
entt::entity SpawnTrailAt(Effects&, Scene& scene, const glm::vec3& position, const ParticleEmitter& emitter) {
    return MakeTrail(scene, position, emitter);
}

// Removing the links first stops PlaceTrails and FlyTracers from moving the entity while it fades.
// A tracer stopped in flight therefore never lands and sets off no impact burst. The search before
// the push keeps repeated calls from queuing it twice.
void StopEffect(Effects& effects, Scene& scene, entt::entity e) {
    if (e == entt::null || !scene.registry.valid(e)) return;
    if (auto* emitter = scene.registry.try_get<ParticleEmitter>(e)) emitter->emitting = false;
    std::erase_if(effects.trail_links, [&](const TrailLink& link) { return link.trail == e; });
    std::erase_if(effects.tracer_list, [&](const Tracer& tracer) { return tracer.entity == e; });
    if (std::find(effects.dying.begin(), effects.dying.end(), e) == effects.dying.end()) effects.dying.push_back(e);
}

// Also resets rotation and scale. A trail that still has a host is put back on it by the next
// update.
void MoveEffect(Scene& scene, entt::entity e, const glm::vec3& position) {
    if (e == entt::null || !scene.registry.valid(e) || !HasEmitterAndTransform(scene, e)) return;
    SetTransform(scene, e, position, kIdentity, 1.0f);
}

// Adds a Transform when the entity lacks one, but doesn't add a WorldTransform. The scale is
// uniform and replaces the old one.
void SetTransform(Scene& scene, entt::entity e, const glm::vec3& position, const glm::quat& rotation, float scale) {
    Transform& t = scene.registry.get_or_emplace<Transform>(e);
    t.position = position;
    t.rotation = rotation;
    t.scale = glm::vec3(scale);
    if (WorldTransform* world = scene.registry.try_get<WorldTransform>(e)) {
        world->world = t.Matrix();
        world->changed_pass = 0;
    }
}

bool HasEmitterAndTransform(const Scene& scene, entt::entity e) {
    return scene.registry.valid(e) && scene.registry.all_of<ParticleEmitter, Transform>(e);
}

// ---- ribbons

namespace {

// Points are stored oldest first and removed from the front up to the first live one. Since
// lifetimes vary, an expired point behind a live one stays until it reaches the front. The new
// front can't break from a predecessor it doesn't have, so its flag is cleared.
void AgeRibbon(ParticleEmitter& emitter, float dt) {
    emitter.ribbon_scroll_time += dt;
    for (RibbonPoint& p : emitter.ribbon_trail) p.age += dt;
    auto& points = emitter.ribbon_trail;
    const auto live = std::find_if(points.begin(), points.end(), [](const RibbonPoint& p) { return p.age < p.lifetime; });
    points.erase(points.begin(), live);
    if (!points.empty()) points.front().breaks = false;
}

// Varies downwards from life: a life of 2 with a life_rand of 0.25 gives between 1.5 and 2 s,
// never under 0.01 s.
float PointLife(Effects& effects, const ParticleEmitter& emitter) {
    return std::max(0.01f, (1.0f - UniformFrom(effects.rng) * emitter.life_rand) * emitter.life);
}

// Points every spacing between the last one and the emitter, aged for where the emitter was
// along its move this frame; none until it has moved a whole spacing.
void LayRibbonPoints(Effects& effects, ParticleEmitter& emitter, const glm::vec3& head, float dt) {
    auto& points = emitter.ribbon_trail;
    if (points.empty()) {
        points.push_back({head, 0.0f, PointLife(effects, emitter), false});
        return;
    }
    // Held by value because the loop below appends to the same list.
    const glm::vec3 last = points.back().position;
    const glm::vec3 gap = head - last;
    // 625 is 25 squared: a move of more than 25 m in one step counts as a jump, so a single point
    // marked as a break is laid instead of a bridge of points.
    if (glm::dot(gap, gap) > 625.0f) {
        points.push_back({head, 0.0f, PointLife(effects, emitter), true});
        return;
    }
    const float spacing = std::max(0.01f, emitter.ribbon_spacing);
    const float distance = glm::length(gap);
    // With a spacing of 2 and a move of 7, three points go at 2, 4 and 6, and the last metre
    // counts towards the next frame. The cap of 256 bounds one frame's work; the rest is caught up
    // later. A distance of 0 gives no points, so the division by it is never reached.
    const int n = static_cast<int>(std::min(std::floor(distance / spacing), 256.0f));
    for (int i = 1; i <= n; ++i) {
        const float u = static_cast<float>(i) * spacing / distance;
        // The first point is the oldest. In that example u is 2/7, so it starts at an age of 5/7
        // of dt.
        points.push_back({(1.0f - u) * last + u * head, (1.0f - u) * dt, PointLife(effects, emitter), false});
    }
}

} // namespace

void UpdateRibbon(Effects& effects, Scene& scene, entt::entity e, ParticleEmitter& emitter, float dt) {
    // Ageing comes before laying, because new points already carry their share of this frame's
    // time and would otherwise be aged twice. It also runs for stopped emitters, which is how
    // their ribbons empty and CollectDying can release them.
    AgeRibbon(emitter, dt);
    const glm::vec3 head(scene.WorldMatrix(e)[3]);
    const bool live = emitter.emitting;
    emitter.ribbon_head_present = live;
    if (live && Finite(head)) {
        LayRibbonPoints(effects, emitter, head, dt);
        emitter.ribbon_head = head;
    }
    auto& points = emitter.ribbon_trail;
    // Keeps the newest points. The lower bound of 2 leaves enough for a segment, even when
    // max_particles is zero or negative.
    const auto most = static_cast<std::size_t>(std::clamp(emitter.max_particles, 2, 4096));
    if (points.size() > most) points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(most));
    ++effects.ribbons;
    effects.ribbon_points += static_cast<std::int32_t>(points.size()) + (live ? 1 : 0);
}

} // namespace kx
