#include "render/ParticlePlan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "base/Log.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Effects.h"

namespace kx {

namespace {

constexpr float kRadians = 0.017453292519943295f;

// A value read from a level or a script that isn't finite takes the field's default.
struct Sanitiser {
    bool bad = false;
    float operator()(float v, float fallback) {
        if (std::isfinite(v)) return v;
        bad = true;
        return fallback;
    }
    glm::vec3 operator()(const glm::vec3& v, const glm::vec3& fallback) {
        return {(*this)(v.x, fallback.x), (*this)(v.y, fallback.y), (*this)(v.z, fallback.z)};
    }
    glm::vec4 operator()(const glm::vec4& v, const glm::vec4& fallback) {
        return {(*this)(v.x, fallback.x), (*this)(v.y, fallback.y), (*this)(v.z, fallback.z), (*this)(v.w, fallback.w)};
    }
    bool Finite(const glm::mat4& m) {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                if (!std::isfinite(m[c][r])) return false;
        return true;
    }
};

uint32_t Id(entt::entity e) { return entt::to_integral(e); }

std::string NameOf(const Registry& reg, entt::entity e) {
    const NameComponent* n = reg.try_get<NameComponent>(e);
    return n && !n->name.empty() ? n->name : std::string("an emitter");
}

// The two ramp rows of an emitter with a curve: 16 colours x tint, then 16 sizes x scale.
void BakeCurves(const ParticleEmitter& e, Sanitiser& clean, std::vector<glm::vec4>& curves) {
    const ParticleEmitter defaults;
    for (int i = 0; i < 16; ++i) {
        const float t = float(i) / 15.0f;
        glm::vec4 c = e.color_curve.empty() ? e.color_start + (e.color_end - e.color_start) * t
                                            : SampleCurve(e.color_curve, t);
        curves.push_back(clean(c * e.tint, defaults.color_start));
    }
    for (int i = 0; i < 16; ++i) {
        const float t = float(i) / 15.0f;
        const float s = e.size_curve.empty() ? e.size_start + (e.size_end - e.size_start) * t
                                             : SampleCurve(e.size_curve, t);
        curves.emplace_back(clean(s * e.scale, defaults.size_start), 0.0f, 0.0f, 0.0f);
    }
}

} // namespace

uint32_t ParticleOrderEntries(uint32_t n) { return std::max<uint32_t>(1024u, std::bit_ceil(std::max(n, 1u))); }

void ParticleSlots::Reset(uint32_t capacity) {
    capacity_ = capacity;
    free_.clear();
    if (capacity > 0) free_.emplace_back(0u, capacity);
}

uint32_t ParticleSlots::Alloc(uint32_t n, const std::function<void(uint32_t, uint32_t)>& grow) {
    for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].second < n) continue;
        const uint32_t first = free_[i].first;
        free_[i].first += n;
        free_[i].second -= n;
        if (free_[i].second == 0) free_.erase(free_.begin() + std::ptrdiff_t(i));
        return first;
    }
    const uint32_t old = capacity_;
    const uint64_t wanted = std::max<uint64_t>(2ull * old, uint64_t(old) + n + 4096u);
    const uint32_t fresh = uint32_t(std::min<uint64_t>(wanted, 0xFFFFFFFFull));
    if (grow) grow(old, fresh);
    capacity_ = fresh;
    if (fresh - old > n) free_.emplace_back(old + n, fresh - old - n);
    return old;
}

void ParticlePlanner::NewLevel() {
    rings.clear();
    slots.Reset(slots.Capacity());
    warned_.clear();
    refused_.clear();
}

bool ParticlePlanner::Admit(const Registry& reg, entt::entity e, const ParticleEmitter& em, uint32_t capacity,
                            Held& held) {
    const auto ring = rings.find(Id(e));
    if (ring != rings.end() && ring->second.capacity == capacity) return true;   // counted in `held` already
    uint64_t& total = em.fluid ? held.fluid : held.particles;
    const uint64_t most = em.fluid ? kMostFluidParticles : kMostParticles;
    const uint64_t kept = ring != rings.end() ? total - std::min<uint64_t>(total, ring->second.capacity) : total;
    if (kept + capacity <= most) {
        total = kept + capacity;
        return true;
    }
    if (refused_.insert(Id(e)).second)
        Log(LogLevel::Warn, em.fluid ? "Particles: the fluid %s is not started: its %u particles would take the fluids past "
                                "the engine's total of %u"
                              : "Particles: %s is not started: its %u particles would take the emitters past the "
                                "engine's total of %u",
            NameOf(reg, e).c_str(), capacity, unsigned(most));
    return false;
}

void ParticlePlanner::WarnOnce(entt::entity e, const char* format, const std::string& name) {
    if (warned_.insert(Id(e)).second) Log(LogLevel::Warn, format, name.c_str());
}

void ParticlePlanner::ApplyLiveCounts(Scene& scene, const std::vector<entt::entity>& entities, const uint32_t* counts,
                                      size_t n) {
    for (size_t i = 0; i < std::min(n, entities.size()); ++i) {
        const entt::entity e = entities[i];
        if (!scene.registry.valid(e)) continue;
        if (ParticleEmitter* emitter = scene.registry.try_get<ParticleEmitter>(e))
            emitter->alive = int32_t(std::min<uint32_t>(counts[i], 0x7FFFFFFFu));
    }
}

// ---- the frame's plan, step by step ----

// An emitter met this frame, with its burst-chain parent and depth.
struct ParticlePlanner::Emitter {
    entt::entity entity = entt::null;
    ParticleEmitter* emitter = nullptr;
    const glm::mat4* world = nullptr;
    entt::entity parent = entt::null;
    const ParticleEmitter* parent_emitter = nullptr;
    int depth = 0;
};

// A started emitter's ring and distance, for the draw order.
struct ParticlePlanner::SpriteJob {
    const ParticleEmitter* emitter;
    uint32_t first, capacity;
    float distance2;
    int32_t curve_row;
};

namespace {

const ParticleEmitter& EmitterDefaults() {
    static const ParticleEmitter defaults;
    return defaults;
}

void ClearFrame(ParticleFrame& out) {
    out.records.clear();
    out.record_entities.clear();
    out.depth_rows.fill(0);
    out.largest_capacity = out.largest_sorted_capacity = out.sorted_total = 0;
    out.sort_jobs.clear();
    out.draws.clear();
    out.curves.clear();
    out.ribbon_points.clear();
    out.fluids.clear();
    out.order_entries = 1024;
    out.live_particles = 0;
}

// An emitter's ring size, in 64 bits before the clamp: a sub-emitter's holds a burst for each
// particle of its parent.
uint32_t RingCapacity(const ParticleEmitter& em, const ParticleEmitter* parent) {
    if (!parent) return uint32_t(std::max(em.max_particles, 1));
    const int64_t per = std::max<int64_t>(1, em.burst_count);
    const int64_t wanted = per * int64_t(std::max(0, parent->max_particles));
    return uint32_t(std::clamp<int64_t>(wanted, 1, ParticlePlanner::kMostSubCapacity));
}

// The emitter's record as the simulation reads it, every value that isn't a number replaced by
// its default; the burst row is the caller's.
ParticleRecord EmitterRecord(const ParticleEmitter& em, const glm::mat4& world, const ParticleRing& ring,
                             uint32_t spawn, uint32_t seed, double clock, const glm::vec3& gravity, Sanitiser& clean) {
    const ParticleEmitter& defaults = EmitterDefaults();
    ParticleRecord r;
    r.matrix = clean.Finite(world) ? world : glm::mat4(1.0f);
    const float spread = std::clamp(clean(em.spread, defaults.spread), 0.0f, 180.0f);
    r.box = glm::vec4(clean(em.box, defaults.box), std::cos(spread * kRadians));
    r.motion = glm::vec4(clean(em.speed, defaults.speed), clean(em.speed_rand, defaults.speed_rand),
                         clean(em.life, defaults.life), clean(em.life_rand, defaults.life_rand));
    r.forces = glm::vec4(gravity * clean(em.gravity, defaults.gravity), clean(em.drag, defaults.drag));
    r.range = glm::uvec4(ring.first, ring.capacity, ring.cursor, spawn);
    r.step = glm::vec4(clean(em.pending_time, 0.0f), std::bit_cast<float>(seed), ring.reset ? 1.0f : 0.0f,
                       float(std::fmod(clock, 1000.0)));
    r.shape = glm::vec4(float(int32_t(em.shape)), clean(em.radius, defaults.radius), clean(em.noise, defaults.noise),
                        clean(em.noise_scale, defaults.noise_scale));
    r.swirl = glm::vec4(clean(em.vortex, defaults.vortex), clean(em.attract, defaults.attract), 0.0f, 0.0f);
    r.floor_hit = glm::vec4(float(int32_t(em.collide)), clean(em.floor, defaults.floor),
                            clean(em.bounce, defaults.bounce), clean(em.friction, defaults.friction));
    if (em.confine != ParticleConfine::None) {
        r.to_local = glm::inverse(r.matrix);
        if (!clean.Finite(r.to_local)) r.to_local = glm::mat4(1.0f);
    }
    r.confine = glm::vec4(glm::max(clean(em.confine_box, defaults.confine_box), glm::vec3(0.0f)),
                          float(int32_t(em.confine)));
    r.confine_at = glm::vec4(clean(em.confine_center, defaults.confine_center), 0.0f);
    r.spin = glm::vec4(clean(em.rot_min, defaults.rot_min), clean(em.rot_max, defaults.rot_max),
                       clean(em.spin_min, defaults.spin_min), clean(em.spin_max, defaults.spin_max)) *
             kRadians;
    return r;
}

// The drawing values are checked here too, so that one warning covers the emitter.
void CheckDrawingValues(const ParticleEmitter& em, Sanitiser& clean) {
    const ParticleEmitter& defaults = EmitterDefaults();
    clean(em.color_start, defaults.color_start), clean(em.color_end, defaults.color_end);
    clean(em.size_start, defaults.size_start), clean(em.size_end, defaults.size_end);
    clean(em.brightness, defaults.brightness), clean(em.stretch, defaults.stretch);
    for (const glm::vec4& stop : em.color_curve) clean(stop, glm::vec4(1.0f));
    for (float stop : em.size_curve) clean(stop, 0.0f);
}

// Ribbons: their points, one draw entry a strip.
void AddRibbonDraws(const Registry& reg, const std::vector<entt::entity>& ribbon_emitters, ParticleFrame& out) {
    std::vector<RibbonStrip> strips;
    for (entt::entity e : ribbon_emitters) BuildRibbonPoints(reg.get<ParticleEmitter>(e), out.ribbon_points, strips);
    for (const RibbonStrip& s : strips) out.draws.push_back({s.emitter, s.first, s.count, false, true, -1});
}

} // namespace

// Walks up the emitter's burst chain: at most kMostChainDepth sub-emitters deep, never through
// itself. False when the chain breaks (a missing parent) or is refused (with a warning).
bool ParticlePlanner::WalkBurstChain(Scene& scene, Emitter& c) {
    const Registry& reg = scene.registry;
    const entt::entity e = c.entity;
    entt::entity at = e;
    const ParticleEmitter* atEmitter = c.emitter;
    int depth = 0;
    while (!atEmitter->burst_from.empty()) {
        const entt::entity up = scene.FindEntity(atEmitter->burst_from);
        const ParticleEmitter* upEmitter = up != entt::null && reg.valid(up) ? reg.try_get<ParticleEmitter>(up) : nullptr;
        if (!upEmitter) return false;
        if (up == e) {
            WarnOnce(e, "Particles: %s bursts from a chain that leads back to itself; it is left out", NameOf(reg, e));
            return false;
        }
        if (at == e) c.parent = up, c.parent_emitter = upEmitter;
        at = up;
        atEmitter = upEmitter;
        if (++depth > kMostChainDepth) {
            WarnOnce(e, "Particles: the burst chain above %s is deeper than four; it is left out", NameOf(reg, e));
            return false;
        }
    }
    c.depth = depth;
    return true;
}

// The emitters with their burst-chain depth, shallowest first: a sub-emitter of depth d reads the
// events its parent of depth d - 1 wrote in the pass before its own. Ribbons are listed apart and
// mesh emitters left out; every emitter's live count is summed.
std::vector<ParticlePlanner::Emitter> ParticlePlanner::CollectEmitters(Scene& scene, ParticleFrame& out,
                                                                       std::vector<entt::entity>& ribbon_emitters) {
    Registry& reg = scene.registry;
    std::vector<Emitter> emitters;
    reg.view<ParticleEmitter, WorldTransform>().each([&](entt::entity e, ParticleEmitter& em, WorldTransform& wt) {
        if (reg.all_of<Template>(e)) return;
        out.live_particles += std::max(0, em.alive);
        if (em.render == ParticleRender::Ribbon) {
            ribbon_emitters.push_back(e);
            return;
        }
        // Mesh particles are pieces of the scene the effects update poses; they take no ring.
        if (em.render == ParticleRender::Mesh) return;
        Emitter c{e, &em, &wt.world};
        // A chain that breaks or is refused leaves the emitter out: its ring is released later.
        if (em.burst_from.empty() || WalkBurstChain(scene, c)) emitters.push_back(c);
    });
    std::stable_sort(emitters.begin(), emitters.end(),
                     [](const Emitter& a, const Emitter& b) { return a.depth < b.depth; });
    return emitters;
}

// What the emitters already started hold comes first; new ones take what is left.
ParticlePlanner::Held ParticlePlanner::HeldByStarted(const std::vector<Emitter>& emitters) const {
    Held held;
    for (const Emitter& c : emitters)
        if (const auto ring = rings.find(Id(c.entity)); ring != rings.end())
            (c.emitter->fluid ? held.fluid : held.particles) += ring->second.capacity;
    return held;
}

// The emitter's ring this frame, allocated again when its size changed.
ParticleRing& ParticlePlanner::TakeRing(entt::entity e, uint32_t capacity, int64_t frame,
                                        const std::function<void(uint32_t, uint32_t)>& grow) {
    ParticleRing& ring = rings[Id(e)];
    if (ring.capacity != capacity) {
        slots.Release(ring.first, ring.capacity);
        ring.first = slots.Alloc(capacity, grow);
        ring.capacity = capacity;
        ring.cursor = 0;
        ring.reset = true;
    }
    ring.last_frame = frame;
    return ring;
}

// One admitted emitter into the frame: its record (with its parent's burst row), its fluid job,
// its curves; its ring moves on by what it spawns and its pending spawns are taken.
ParticlePlanner::SpriteJob ParticlePlanner::StartEmitter(const Registry& reg, const Emitter& c, ParticleRing& ring,
                                                         const glm::vec3& gravity, const glm::vec3& camera,
                                                         int64_t frame, ParticleFrame& out) {
    ParticleEmitter& em = *c.emitter;
    const bool sub = c.parent_emitter != nullptr;
    const uint32_t spawn = sub ? 0u : uint32_t(std::clamp(em.pending, 0, std::max(em.max_particles, 0)));
    const uint32_t seed = uint32_t(uint64_t(frame) * 0x9E3779B1ull) ^ Id(c.entity);
    Sanitiser clean;
    ParticleRecord r = EmitterRecord(em, *c.world, ring, spawn, seed, clock, gravity, clean);
    if (sub) {
        const auto parent = rings.find(Id(c.parent));
        if (parent != rings.end() && parent->second.last_frame == frame) {
            r.burst = glm::uvec4(parent->second.first, parent->second.capacity, uint32_t(std::max(1, em.burst_count)),
                                 em.burst_on_hit ? 2u : 1u);
        } else {
            r.step.x = 0.0f;   // the parent has no ring yet: nothing bursts or moves
        }
    }
    if (em.fluid && !sub) {
        r.swirl.z = 1.0f;
        const float due = fluid_due_time ? fluid_due_time(em) : 0.0f;
        if (due > 0.0f) out.fluids.push_back({c.entity, &em, r.matrix, ring, due});
    }
    int32_t curveRow = -1;
    if (!em.color_curve.empty() || !em.size_curve.empty()) {
        curveRow = int32_t(out.curves.size() / 16);
        BakeCurves(em, clean, out.curves);
    }
    CheckDrawingValues(em, clean);
    if (clean.bad)
        WarnOnce(c.entity, "Particles: %s has values that aren't numbers; their defaults are used", NameOf(reg, c.entity));

    ring.cursor = uint32_t((uint64_t(ring.cursor) + spawn) % ring.capacity);
    ring.reset = false;
    em.pending = 0;
    em.pending_time = 0.0f;
    out.records.push_back(r);
    out.record_entities.push_back(c.entity);
    const glm::vec3 d = glm::vec3(r.matrix[3]) - camera;
    return {&em, ring.first, ring.capacity, glm::dot(d, d), curveRow};
}

// Every emitter the engine's totals admit gets its ring and record, row by row of chain depth.
std::vector<ParticlePlanner::SpriteJob> ParticlePlanner::StartEmitters(
    Scene& scene, const std::vector<Emitter>& emitters, const glm::vec3& camera, int64_t frame, ParticleFrame& out,
    const std::function<void(uint32_t, uint32_t)>& grow) {
    const Registry& reg = scene.registry;
    std::vector<SpriteJob> jobs;
    jobs.reserve(emitters.size());
    const glm::vec3 gravity = scene.environment.gravity;
    Held held = HeldByStarted(emitters);
    int depthAt = 0;
    for (const Emitter& c : emitters) {
        while (depthAt < c.depth) out.depth_rows[++depthAt] = uint32_t(out.records.size());
        const uint32_t capacity = RingCapacity(*c.emitter, c.parent_emitter);
        if (!Admit(reg, c.entity, *c.emitter, capacity, held)) continue;   // its ring, if any, is released later
        ParticleRing& ring = TakeRing(c.entity, capacity, frame, grow);
        jobs.push_back(StartEmitter(reg, c, ring, gravity, camera, frame, out));
        out.largest_capacity = std::max(out.largest_capacity, ring.capacity);
    }
    while (depthAt < int(out.depth_rows.size()) - 1) out.depth_rows[++depthAt] = uint32_t(out.records.size());
    return jobs;
}

// Rings not used this frame give their slots back.
void ParticlePlanner::ReleaseUnusedRings(int64_t frame) {
    for (auto it = rings.begin(); it != rings.end();) {
        if (it->second.last_frame != frame) {
            slots.Release(it->second.first, it->second.capacity);
            it = rings.erase(it);
        } else {
            ++it;
        }
    }
}

// Blended emitters first, farthest first; each of the first 4,096 gets its sort job. The sprites
// go before the ribbons in the draw list.
void ParticlePlanner::OrderSprites(const std::vector<SpriteJob>& jobs, ParticleFrame& out) {
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (jobs[a].emitter->additive != jobs[b].emitter->additive) return !jobs[a].emitter->additive;
        return jobs[a].distance2 > jobs[b].distance2;
    });
    std::vector<ParticleDraw> sprites;
    sprites.reserve(jobs.size());
    for (size_t i : order) {
        const SpriteJob& j = jobs[i];
        if (!j.emitter->additive && out.sort_jobs.size() < kMostSortedEmitters) {
            out.sort_jobs.emplace_back(j.first, j.capacity, out.sorted_total, uint32_t(out.sort_jobs.size()));
            sprites.push_back({j.emitter, out.sorted_total, j.capacity, true, false, j.curve_row});
            out.sorted_total += j.capacity;
            out.largest_sorted_capacity = std::max(out.largest_sorted_capacity, j.capacity);
        } else {
            sprites.push_back({j.emitter, j.first, j.capacity, false, false, j.curve_row});
        }
    }
    out.draws.insert(out.draws.begin(), sprites.begin(), sprites.end());
    out.order_entries = ParticleOrderEntries(out.sorted_total);
}

void ParticlePlanner::Plan(Scene& scene, const glm::vec3& camera, int64_t frame, const std::function<bool()>& ribbons,
                           ParticleFrame& out, const std::function<void(uint32_t, uint32_t)>& grow) {
    ClearFrame(out);
    clock += 1.0 / 60.0;
    std::vector<entt::entity> ribbon_emitters;
    const std::vector<Emitter> emitters = CollectEmitters(scene, out, ribbon_emitters);
    const std::vector<SpriteJob> jobs = StartEmitters(scene, emitters, camera, frame, out, grow);
    if (!ribbon_emitters.empty() && ribbons()) AddRibbonDraws(scene.registry, ribbon_emitters, out);
    ReleaseUnusedRings(frame);
    OrderSprites(jobs, out);
}

} // namespace kx
