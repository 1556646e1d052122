// The fluid's level field and its coupling with the bodies: the bake (synchronous the first time,
// in the background after), the colliders and the contacts.
#include "gameplay/FluidField.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include "base/Log.h"
#include "base/Triangles.h"
#include "gameplay/GpuFluid.h"
#include "physics/PhysicsWorld.h"
#include "platform/Platform.h"
#include "scene/Scene.h"
#include "scene/components/Effects.h"
#include "scene/components/Transform.h"

namespace kx {

using Clock = std::chrono::steady_clock;

// A rebake in the background: its result arrives through the future, which the emitter alone
// holds; a task whose emitter went finishes into nothing.
struct FluidBake {
    // Comes from a promise, not std::async, so destroying it doesn't wait for the task to finish.
    std::future<FluidField> result;
    // The key the bake was started for, which becomes the emitter's field_key when the result is
    // taken in. The level may have changed again by then.
    std::uint64_t key = 0;
    std::uint64_t triangles = 0;
    Clock::time_point start;
};

namespace {

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A floor as the key takes it: an unsigned 32-bit value (the wrap of a 64-bit integer).
std::uint64_t FloorBits(float v) {
    const double f = std::floor(double(v));
    const double limit = 9.0e18;
    // The clamp keeps the cast inside the 64-bit range, outside of which it is undefined. A value
    // of -2.5 floors to -3 and comes out as 4294967293.
    const std::int64_t i = std::int64_t(std::clamp(f, -limit, limit));
    return std::uint64_t(std::uint32_t(std::uint64_t(i)));
}

// Widened before multiplying, since 2000 samples on each axis already make 8e9, more than 32 bits
// hold.
std::uint64_t SampleCount(const glm::ivec3& n) { return std::uint64_t(n.x) * std::uint64_t(n.y) * std::uint64_t(n.z); }

} // namespace

std::pair<glm::vec3, glm::vec3> ContainerBounds(const glm::mat4& world, const glm::vec3& h) {
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (int corner = 0; corner < 8; ++corner) {
        // The bits of the corner number pick the signs: corner 5 is +x, -y, +z. Going through all
        // eight keeps the box right for a rotated container.
        const glm::vec3 local((corner & 1) ? h.x : -h.x, (corner & 2) ? h.y : -h.y, (corner & 4) ? h.z : -h.z);
        const glm::vec3 p = glm::vec3(world * glm::vec4(local, 1.0f));
        lo = glm::min(lo, p), hi = glm::max(hi, p);
    }
    return {lo, hi};
}

glm::ivec3 FluidFieldSamples(const glm::vec3& lo, const glm::vec3& hi, float cell) {
    glm::ivec3 n;
    for (int a = 0; a < 3; ++a) {
        // The extra one counts the sample at the start, so the last lies at hi or beyond. A length
        // of 1 at cell 0.3 gives 4 steps and 5 samples, the last at 1.2. The clamp leaves at least
        // one step per axis and keeps the cast to int in range.
        const double along = std::ceil(double(hi[a] - lo[a]) / double(cell)) + 1.0;
        n[a] = int(std::clamp(along, 2.0, 1.0e9));
    }
    return n;
}

float FluidFieldCell(const glm::vec3& min, const glm::vec3& max, float spacing) {
    const double c0 = std::max(double(kLeastFluidCell), double(spacing));
    double estimate = 1.0;
    for (int a = 0; a < 3; ++a) estimate *= double(max[a] - min[a]) / c0 + 1.0;
    // A 2 m cube at spacing 0.02 is estimated at 101 cubed, about 1.03 million samples, so the
    // cell grows by the cube root of 5.15 to about 0.0345. With the margin that still makes 63
    // samples a side, and five steps of the loop below bring it to about 0.038 and 58 a side.
    double c = estimate > kMostFluidFieldSamples ? c0 * std::cbrt(estimate / kMostFluidFieldSamples) : c0;
    // The bake box reaches two cells past the container and every axis counts its last sample:
    // the cell grows until that grid, too, stays within the samples a field is sized for.
    for (int i = 0; i < 200; ++i) {
        const glm::vec3 grow(float(2.0 * c));
        if (double(SampleCount(FluidFieldSamples(min - grow, max + grow, float(c)))) <= kMostFluidFieldSamples) break;
        c *= 1.02;
    }
    return float(c);
}

FluidBakeBox FluidBakeBoxOf(const glm::vec3& min, const glm::vec3& max, float spacing) {
    FluidBakeBox box;
    box.min = min, box.max = max;
    box.spacing = std::max(kLeastFluidCell, spacing);
    box.cell = FluidFieldCell(min, max, spacing);
    // The band is at least four cells wide, so a coarse field still has several samples of real
    // distance on both sides of a surface. A cell of 0.05 keeps the least band of 0.3, a cell of
    // 0.1 gives 0.4.
    box.band = std::max(kLeastFluidBand, 4.0f * box.cell);
    box.lo = min - glm::vec3(2.0f * box.cell);
    box.hi = max + glm::vec3(2.0f * box.cell);
    // The level is queried one band further out than the samples reach, because a triangle outside
    // the bake box can still be within the band of a sample at its edge.
    box.query_lo = box.lo - glm::vec3(box.band);
    box.query_hi = box.hi + glm::vec3(box.band);
    return box;
}

std::uint64_t FluidFieldKey(std::uint64_t signature, const glm::vec3& lo, const glm::vec3& hi, float cell) {
    std::uint64_t k = signature;
    // Multiplying before each axis makes the order of the axes count. The floor of lo takes the
    // low 32 bits and that of hi the high ones, so the two don't overlap. With an unchanged cell,
    // a container that moves without crossing a cell boundary keeps its key and causes no rebake.
    for (int a = 0; a < 3; ++a) k = (k * 0x100000001B3ull) ^ FloorBits(lo[a] / cell) ^ (FloorBits(hi[a] / cell) << 32);
    return k;
}

namespace {

// The samples near one triangle take its distance where it is the nearest yet (or as near and
// faced more squarely), signed by the side the sample lies on.
void BakeTriangle(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, float band, FluidField& field,
                  std::vector<float>& weight) {
    glm::vec3 n = glm::cross(b - a, c - a);
    const float length = glm::length(n);
    // A triangle with almost no area has no usable normal. Written as a negated comparison, the
    // test turns away NaN as well.
    if (!(length >= 1e-10f)) return;
    n /= length;
    const glm::vec3 lo = glm::min(a, glm::min(b, c)), hi = glm::max(a, glm::max(b, c));
    glm::ivec3 from, to;
    for (int axis = 0; axis < 3; ++axis) {
        // The range is the triangle's box grown by the band and cut to the grid. A triangle too
        // far outside ends up with from above to on some axis, and the loops below do nothing.
        from[axis] = int(std::max(0.0, std::floor(double(lo[axis] - band - field.origin[axis]) / field.cell)));
        to[axis] = int(std::min(double(field.samples[axis] - 1), std::ceil(double(hi[axis] + band - field.origin[axis]) / field.cell)));
    }
    const float e = field.cell * 1e-4f;
    for (int z = from.z; z <= to.z; ++z)
        for (int y = from.y; y <= to.y; ++y)
            for (int x = from.x; x <= to.x; ++x) {
                const glm::vec3 p = field.origin + field.cell * glm::vec3(float(x), float(y), float(z));
                const glm::vec3 q = ClosestPointOnTriangle(p, a, b, c);
                const float d = glm::length(p - q);
                if (d >= band) continue;
                // The cosine between the normal and the direction to the sample: its sign tells
                // the side, its size how squarely the triangle faces the sample. A sample on the
                // surface has no direction and counts as in front.
                const float s = d > 1e-6f ? glm::dot((p - q) / d, n) : 1.0f;
                // x runs fastest, then y, then z. In a grid of 5 x 4 x 3 the sample (2, 1, 1) is
                // at (4 * 1 + 1) * 5 + 2 = 27.
                const size_t i = (size_t(field.samples.y) * size_t(z) + size_t(y)) * size_t(field.samples.x) + size_t(x);
                const float v = std::fabs(field.distances[i]);
                // Triangles that share an edge are equally near to samples whose closest point
                // lies on it, and may disagree about the side. Within the tolerance e the one
                // facing the sample more squarely decides the sign, whatever the order of the
                // triangles.
                if (d < v - e || (d <= v + e && std::fabs(s) > weight[i])) {
                    field.distances[i] = s < 0.0f ? -d : d;
                    weight[i] = std::fabs(s);
                }
            }
}

} // namespace

FluidField BakeFluidField(const std::vector<glm::vec3>& triangles, const glm::vec3& lo, const glm::vec3& hi, float cell,
                          float band) {
    FluidField field;
    field.origin = lo;
    field.cell = cell;
    field.samples = FluidFieldSamples(lo, hi, cell);
    field.distances.assign(size_t(SampleCount(field.samples)), band);
    // Runs parallel to the distances and holds how squarely the current nearest triangle faces
    // each sample; it is needed during the bake alone.
    std::vector<float> weight(field.distances.size(), 0.0f);
    for (size_t t = 0; t + 2 < triangles.size(); t += 3)
        BakeTriangle(triangles[t], triangles[t + 1], triangles[t + 2], band, field, weight);
    return field;
}

void LogFluidBake(const std::string& name, const FluidField& field, std::size_t triangles, const char* suffix,
                  Clock::time_point start) {
    const int inside = int(std::count_if(field.distances.begin(), field.distances.end(), [](float v) { return v < 0.0f; }));
    // For a rebake this runs until the frame that takes the result in, so it includes the wait
    // after the task was done.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Log(LogLevel::Info, "Fluid %s: the level as a %dx%dx%d field (%.3f m cells) from %zu triangles, %d cells inside, %.0f ms%s",
        name.c_str(), field.samples.x, field.samples.y, field.samples.z, double(field.cell), triangles, inside, ms, suffix);
}

bool FluidRebakeFromValue(const char* value) { return !(value && std::strcmp(value, "0") == 0); }

int FluidColliderLimitFromValue(const char* value) {
    if (!value) return int(kFluidMaxColliders);
    char* end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so an old ERANGE would
    // otherwise be read as a failure here.
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    // Text is turned away before the range is looked at: "12" gives 12, "12x" gives 0, "-3" and
    // "100" both give the maximum.
    if (end == value || *end != '\0') return 0;
    if (errno == ERANGE || n < 0 || n > long(kFluidMaxColliders)) return int(kFluidMaxColliders);
    return int(n);
}

namespace {

bool RebakesOn() {
    // Read once on the first call; changing the variable later has no effect while the program
    // runs.
    static const bool on = [] {
        const auto value = platform::GetEnv("KX_FLUID_REBAKE");
        return FluidRebakeFromValue(value ? value->c_str() : nullptr);
    }();
    return on;
}

int ColliderLimit() {
    static const int limit = [] {
        const auto value = platform::GetEnv("KX_FLUID_COLLIDERS");
        return FluidColliderLimitFromValue(value ? value->c_str() : nullptr);
    }();
    return limit;
}

std::string NameOf(const Scene& scene, entt::entity e) {
    const NameComponent* n = scene.registry.try_get<NameComponent>(e);
    return n ? n->name : std::string("?");
}

// Step 1: what the GPU measured, to the bodies: the fluid about a body floats it, every contact pushes.
void ApplyFluidContacts(ParticleEmitter& emitter, PhysicsWorld& physics) {
    // Taken out of the emitter so that each measurement is applied once. A moved-from vector has
    // no guaranteed content, hence the clear.
    std::vector<FluidContact> contacts = std::move(emitter.contacts);
    emitter.contacts.clear();
    for (const FluidContact& c : contacts) {
        const entt::entity body = entt::entity(c.body);
        if (c.around >= 3) {
            glm::vec3 normal = c.normal;
            physics.SubmitFluidSample(body, c.surface_height, c.flow, c.density, normal);
        }
        physics.ApplyFluidForce(body, c.impulse, c.angular_impulse, c.flow);
    }
}

// Step 3: a fluid meets the level and the bodies only with collision on and a container of
// positive, finite extents and a positive, finite spacing; bad values are told once.
bool CouplingOn(ParticleEmitter& emitter, const std::string& name) {
    if (!emitter.fluid_collide) return false;
    const glm::vec3& c = emitter.container;
    // A container left at zero is refused without a warning, as it was simply not set.
    const bool unset = c == glm::vec3(0.0f);
    const bool good = Finite(c) && c.x > 0.0f && c.y > 0.0f && c.z > 0.0f && std::isfinite(emitter.fluid_spacing) &&
                      emitter.fluid_spacing > 0.0f;
    if (!good && !unset && !emitter.coupling_refused) {
        Log(LogLevel::Warn, "Fluid %s: its container (%g, %g, %g) or spacing %g isn't a positive number; it meets no level and no body",
            name.c_str(), double(c.x), double(c.y), double(c.z), double(emitter.fluid_spacing));
        emitter.coupling_refused = true;
    }
    return good;
}

// The level's triangles in the query box, at most the number a bake takes.
std::vector<glm::vec3> LevelTriangles(const PhysicsWorld& physics, const FluidBakeBox& box, const std::string& name) {
    std::vector<glm::vec3> triangles;
    physics.ShapesInBox(box.query_lo, box.query_hi, triangles);
    triangles.resize(triangles.size() / 3 * 3);
    if (triangles.size() / 3 > kMostFluidBakeTriangles) {
        Log(LogLevel::Warn, "Fluid %s: %zu level triangles about its container; the field is baked from the first %zu",
            name.c_str(), triangles.size() / 3, kMostFluidBakeTriangles);
        triangles.resize(kMostFluidBakeTriangles * 3);
    }
    return triangles;
}

// Step 7: a finished rebake is taken in.
void TakeFinishedBake(ParticleEmitter& emitter, const std::string& name) {
    FluidBake* bake = emitter.running_bake.get();
    // A wait of zero seconds just polls, so the frame never blocks on a running bake.
    if (!bake || bake->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    try {
        // get() rethrows what the task threw. The old field and its key then stay in use, and the
        // key comparison in CoupleFluid can start another attempt.
        auto field = std::make_shared<FluidField>(bake->result.get());
        LogFluidBake(name, *field, size_t(bake->triangles), " (rebaked: the level changed)", bake->start);
        emitter.fluid_field = std::move(field);
        emitter.field_key = bake->key;
        ++emitter.field_version;
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Fluid %s: the level's field couldn't be rebaked (%s)", name.c_str(), e.what());
    }
    // Comes last, because bake points at the object this releases.
    emitter.running_bake.reset();
}

// Step 9, the first time: the field baked on this thread.
void BakeNow(ParticleEmitter& emitter, const PhysicsWorld& physics, const FluidBakeBox& box, std::uint64_t key,
             const std::string& name) {
    // Set once: from here on a changed key goes through StartRebake, and with rebakes switched off
    // this first field stays.
    emitter.field_baked = true;
    const Clock::time_point start = Clock::now();
    const std::vector<glm::vec3> triangles = LevelTriangles(physics, box, name);
    auto field = std::make_shared<FluidField>(BakeFluidField(triangles, box.lo, box.hi, box.cell, box.band));
    LogFluidBake(name, *field, triangles.size() / 3, "", start);
    emitter.fluid_field = std::move(field);
    emitter.field_key = key;
}

// Step 9, later: a rebake started on a task of its own, with its own copy of the triangles.
void StartRebake(ParticleEmitter& emitter, const PhysicsWorld& physics, const FluidBakeBox& box, std::uint64_t key,
                 const std::string& name) {
    auto bake = std::make_shared<FluidBake>();
    bake->key = key;
    bake->start = Clock::now();
    // The physics world is read here on the calling thread; the task gets nothing but the copied
    // triangles.
    std::vector<glm::vec3> triangles = LevelTriangles(physics, box, name);
    bake->triangles = triangles.size() / 3;
    std::promise<FluidField> promise;
    bake->result = promise.get_future();
    // The task owns everything it uses and refers to neither emitter nor world, so it may outlive
    // both. The lambda is mutable because set_value changes the promise it holds.
    std::thread([promise = std::move(promise), triangles = std::move(triangles), box]() mutable {
        try {
            promise.set_value(BakeFluidField(triangles, box.lo, box.hi, box.cell, box.band));
        } catch (...) {
            // An exception leaving a thread's function would end the program, so it is handed to
            // the future instead.
            promise.set_exception(std::current_exception());
        }
    }).detach();
    emitter.running_bake = std::move(bake);
}

// Step 10: the moving bodies about the container (grown by the unenlarged cell).
void GatherColliders(ParticleEmitter& emitter, const PhysicsWorld& physics, const FluidBakeBox& box) {
    std::vector<FluidCollider> found;
    // The spacing is used rather than the cell, so a large container with an enlarged cell doesn't
    // gather bodies from further away.
    const glm::vec3 grow(box.spacing);
    physics.FluidCollidersInBox(box.min - grow, box.max + grow, found);
    if (found.size() > size_t(ColliderLimit())) found.resize(size_t(ColliderLimit()));
    emitter.colliders = std::move(found);
}

void CoupleFluid(Scene& scene, PhysicsWorld& physics, entt::entity e, ParticleEmitter& emitter, const glm::mat4& world) {
    // Runs before the checks below, so contacts already measured still reach the bodies after
    // collision is turned off. Colliders are cleared early for a like reason: a fluid that fails a
    // check keeps none from the last frame.
    ApplyFluidContacts(emitter, physics);
    emitter.colliders.clear();
    const std::string name = NameOf(scene, e);
    if (!CouplingOn(emitter, name)) return;
    const auto [min, max] = ContainerBounds(world, emitter.container);
    if (!Finite(min) || !Finite(max)) return;
    const FluidBakeBox box = FluidBakeBoxOf(min, max, emitter.fluid_spacing);
    const std::uint64_t key =
        FluidFieldKey(physics.StaticBodiesSignature(box.query_lo, box.query_hi), box.lo, box.hi, box.cell);
    // Must precede the key comparison, since it updates field_key and frees the slot for a running
    // bake. If the level changed again during that bake, the next one starts in this same call.
    TakeFinishedBake(emitter, name);
    if (!emitter.field_baked) BakeNow(emitter, physics, box, key, name);
    else if (RebakesOn() && !emitter.running_bake && key != emitter.field_key) StartRebake(emitter, physics, box, key, name);
    GatherColliders(emitter, physics, box);
}

} // namespace

void UpdateFluidCoupling(Scene& scene, PhysicsWorld& physics) {
    auto fluids = scene.registry.view<ParticleEmitter, WorldTransform>();
    for (entt::entity e : fluids) {
        ParticleEmitter& emitter = fluids.get<ParticleEmitter>(e);
        if (emitter.fluid) CoupleFluid(scene, physics, e, emitter, fluids.get<WorldTransform>(e).world);
    }
}

} // namespace kx
