/*
 * Turns a particle emitter into the record the GPU fluid passes read, and turns what they write
 * back into emitter state. FluidStepTime and FluidSubsteps decide how much time runs and in what
 * steps; PackFluidShapes appends the colliders and level field to a shared array, and the words it
 * fills go into MakeGpuFluid with the step length. ReadFluidStats later decodes the same record,
 * so collider k must mean the same body in packing, in the record and in the ids passed back.
 * Apart from the boundary switch, state lives in the emitter.
 */
#include "gameplay/GpuFluid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "platform/Platform.h"
#include "scene/components/Effects.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265f;

// A non-finite spacing becomes 0.1 and a tiny one is raised to 0.005, so later divisions by the
// spacing or its cube can't divide by zero.
float Spacing(const ParticleEmitter& e) {
    return std::isfinite(e.fluid_spacing) ? std::max(0.005f, e.fluid_spacing) : 0.1f;
}

// How far a collider reaches from its centre.
float Reach(const FluidCollider& c) {
    // The half diagonal encloses the box in whatever way it is turned, so the callers can ignore
    // rotation.
    if (c.shape == FluidColliderShape::Box) return glm::length(c.extents);
    if (c.shape == FluidColliderShape::Capsule) return c.extents.x + c.extents.y;
    return c.extents.x;
}

// Takes the squared distance, which spares the caller a square root; 201.06194 is 64 pi. The
// result is zero from h outwards.
float Poly6(float r2, float h) {
    const float d = h * h - r2;
    return r2 < h * h ? 315.0f / (201.06194f * std::pow(h, 9.0f)) * d * d * d : 0.0f;
}

} // namespace

// Lets unsigned integer minimum and maximum work on floats. Non-negative values get the top bit
// set; negative ones have every bit flipped, so a larger magnitude sorts lower: -2 gives
// 0x3FFFFFFF, -1 gives 0x407FFFFF and 1 gives 0xBF800000.
uint32_t FluidOrderedFloat(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    return x >= 0.0f ? bits | 0x80000000u : ~bits;
}

// A set top bit marks a value that was not negative, so only that bit is removed; otherwise all
// bits are flipped back. Negative zero returns as plain zero.
float FluidFloatFromOrdered(uint32_t u) {
    return std::bit_cast<float>((u & 0x80000000u) ? u & 0x7FFFFFFFu : ~u);
}

uint32_t FluidTableSize(uint32_t n) {
    // Counted in 64 bits so that doubling can't wrap for a huge n. The result is a power of two,
    // capped at 2^31: 600 slots need at least 1,200 entries and get 2,048.
    uint64_t t = 1024;
    while (t < 2ull * n) t *= 2;
    return uint32_t(std::min<uint64_t>(t, 0x80000000ull));
}

uint32_t FluidBufferSize(uint32_t n) {
    // Two table-sized arrays, one extra word and one word per slot: 600 slots take 2 * 2,048 + 1 +
    // 600 = 4,697 words.
    const uint64_t words = 2ull * FluidTableSize(n) + 1ull + n;
    return uint32_t(std::min<uint64_t>(words, 0xFFFFFFFFull));
}

int32_t FluidSubsteps(float time, int32_t max_substeps, float& step) {
    const float x = std::isfinite(time) ? std::clamp(time, 0.0f, 0.1f) : 0.0f;
    // The 0.001 absorbs rounding, so that 1/60 s gives two substeps of 1/120 s and not three.
    const int32_t m = int32_t(std::ceil(x / (1.0f / 120.0f) - 0.001f));
    const int32_t count = std::min(std::max(1, max_substeps), std::max(1, m));
    // When max_substeps is too low for the time, the step stops at 1/60 s and the rest is dropped:
    // 0.1 s with at most 4 substeps wants 0.025 s each but runs 4/60 s, so the fluid slows down
    // instead of taking longer steps.
    step = std::min(1.0f / 60.0f, x / float(count));
    return count;
}

float FluidStepTime(ParticleEmitter& emitter) {
    const float owed = std::isfinite(emitter.pending_time) ? std::max(0.0f, emitter.pending_time) : 0.0f;
    const float sum = emitter.fluid_accumulator + owed;
    // Short frames add up: at 1/480 s a frame, the first call returns 0 and the second returns
    // 1/240 s. The whole sum is handed out, so no gathered time is lost.
    if (sum < kFluidMinStep) {
        emitter.fluid_accumulator = sum;
        return 0.0f;
    }
    emitter.fluid_accumulator = 0.0f;
    return sum;
}

int32_t FluidSolverIterations(const ParticleEmitter& emitter) { return std::clamp(emitter.fluid_iterations, 1, 10); }

bool FluidBoundaryFromValue(const char* value) { return value == nullptr || std::strcmp(value, "0") != 0; }

bool FluidBoundaryOn() {
    // The static is initialised on the first call, so a later change to the environment variable
    // has no effect in this process.
    static const bool on = [] {
        const auto value = platform::GetEnv("KX_FLUID_BOUNDARY");
        return FluidBoundaryFromValue(value ? value->c_str() : nullptr);
    }();
    return on;
}

// Expects `packed` to come from PackFluidShapes for the same emitter, and `world` to be
// invertible. The record is cleared first, so pushes, counts and flow start at zero.
void MakeGpuFluid(GpuFluid& out, const ParticleEmitter& e, const glm::mat4& world, uint32_t first_slot, uint32_t n,
                  uint32_t grid_offset, uint32_t state_offset, float dt, const glm::vec3& scene_gravity,
                  const FluidShapeWords& packed) {
    const float s = Spacing(e), h = 2.0f * s;
    out = GpuFluid{};
    out.range = glm::uvec4(first_slot, n, FluidTableSize(n), grid_offset);
    out.offs = glm::uvec4(state_offset, FluidBoundaryOn() ? 1u : 0u, 0u, 0u);

    // Rest density and the constraint's stiffness from the lattice the particles are born on.
    const int R = int(std::ceil(h / s));
    // Since h is twice the spacing, R is 2 and the loops visit 125 lattice points, of which the 27
    // closer than h contribute, the centre included. The sum is a density by number; the particle
    // mass is kept apart in `coll`.
    float rest = 0.0f;
    for (int i = -R; i <= R; ++i)
        for (int j = -R; j <= R; ++j)
            for (int k = -R; k <= R; ++k) rest += Poly6(s * s * float(i * i + j * j + k * k), h);
    float g = 0.0f;
    for (int i = -R; i <= R; ++i)
        for (int j = -R; j <= R; ++j)
            for (int k = -R; k <= R; ++k) {
                // The centre is skipped because a particle has no gradient towards itself, and
                // points at h or beyond have none either.
                const float r = s * std::sqrt(float(i * i + j * j + k * k));
                if (r < 1e-6f || r >= h) continue;
                const float grad = 45.0f / (kPi * std::pow(h, 6.0f)) * (h - r) * (h - r) / rest;
                g += grad * grad;
            }
    // g grows as 1/h^2, so halving the spacing makes it four times larger. Scaling the relaxation
    // and the tensile strength by g keeps their effect in proportion at any spacing.
    out.sim = glm::vec4(h, rest, dt, 0.3f * g);
    out.sim2 = glm::vec4(e.fluid_viscosity, 0.1f * e.fluid_tension / (1.05f * g), 4.0f, e.drag);
    out.gravity = glm::vec4(e.gravity * scene_gravity, 0.0f);
    out.box = glm::vec4(e.container, e.container_open ? 1.0f : 0.0f);
    out.shapes = packed.shapes;
    out.field_dims = packed.field_dims;
    out.field_lo = packed.field_lo;
    // Half a spacing as radius, and the mass of one lattice cube: spacing 0.1 and density 1000
    // give radius 0.05 and mass 1.
    out.coll = glm::vec4(0.5f * s, std::max(1.0f, e.fluid_density) * s * s * s, 0.0f, 0.0f);
    out.to_local = glm::inverse(world);
    out.to_world = world;
    // The lowest corner starts at a huge value and the highest at a hugely negative one, in
    // ordered form, so the first particle taken into the minimum and maximum replaces both.
    for (int w = 0; w < 3; ++w) {
        out.stats[w] = FluidOrderedFloat(1e30f);
        out.stats[4 + w] = FluidOrderedFloat(-1e30f);
    }
    if (e.fluid_collide) {
        const size_t count = std::min<size_t>(kFluidMaxColliders, e.colliders.size());
        for (size_t k = 0; k < count; ++k) {
            const float r = Reach(e.colliders[k]);
            // Eight slabs cover the collider with one smoothing radius to spare below and above.
            // With centre height 1, reach 0.5 and h 0.2, they start at 0.3 and are 0.175 high,
            // ending at 1.7.
            out.window[2 * k] = e.colliders[k].centre.y - r - h;
            out.window[2 * k + 1] = 2.0f * (r + h) / 8.0f;
        }
    }
}

void PackFluidShapes(FluidShapeWords& out, const ParticleEmitter& e, uint32_t record_index,
                     std::vector<glm::vec4>& shapes) {
    // Without collision the words stay zero, and the level field is left out as well.
    out = FluidShapeWords{};
    if (!e.fluid_collide) return;
    const size_t n = std::min<size_t>(kFluidMaxColliders, e.colliders.size());
    out.shapes = glm::uvec4(uint32_t(shapes.size()), uint32_t(n), 0u, record_index);
    for (size_t k = 0; k < n; ++k) {
        const FluidCollider& c = e.colliders[k];
        // Three vec4 per collider, so collider k starts at shapes.x + 3k. Indices count from the
        // start of the shared array, not from this emitter's part.
        shapes.emplace_back(c.centre, float(static_cast<std::int32_t>(c.shape)));
        shapes.emplace_back(c.rotation.x, c.rotation.y, c.rotation.z, c.rotation.w);
        shapes.emplace_back(c.extents, 0.0f);
    }
    if (n > 0) {
        // A coarse grid of bins over the colliders, so that a particle looks at the few near it.
        const float s = Spacing(e), H = 4.0f * s;
        std::vector<glm::vec3> lows(n), highs(n);
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (size_t k = 0; k < n; ++k) {
            // Widened by five spacings, so a collider is also listed in the bins near it and not
            // just in those it overlaps.
            const float r = Reach(e.colliders[k]) + H + s;
            lows[k] = e.colliders[k].centre - glm::vec3(r);
            highs[k] = e.colliders[k].centre + glm::vec3(r);
            lo = glm::min(lo, lows[k]);
            hi = glm::max(hi, highs[k]);
        }
        const glm::vec3 extent = glm::max(hi - lo, glm::vec3(0.001f));
        // Bins are at least H wide and at least an eighth of the longest side, so eight per axis
        // suffice. With spacing 0.1, an extent of 10 x 2 x 3 gives B = 1.25 and 8 x 2 x 3 bins.
        const float B = std::max(H, 0.125f * std::max({extent.x, extent.y, extent.z}));
        glm::ivec3 d;
        for (int a = 0; a < 3; ++a) d[a] = std::clamp(int(std::ceil(extent[a] / B)), 1, 8);
        const int bins = d.x * d.y * d.z;
        std::vector<std::vector<uint32_t>> lists(static_cast<size_t>(bins));
        // The clamp puts a value on the far edge, which would index one past the end, into the
        // last bin.
        auto cell = [&](float v, int a) { return std::clamp(int(std::floor((v - lo[a]) / B)), 0, d[a] - 1); };
        for (size_t j = 0; j < n; ++j) {
            const glm::ivec3 from(cell(lows[j].x, 0), cell(lows[j].y, 1), cell(lows[j].z, 2));
            const glm::ivec3 to(cell(highs[j].x, 0), cell(highs[j].y, 1), cell(highs[j].z, 2));
            for (int z = from.z; z <= to.z; ++z)
                for (int y = from.y; y <= to.y; ++y)
                    for (int x = from.x; x <= to.x; ++x) lists[size_t(x + d.x * (y + d.y * z))].push_back(uint32_t(j));
        }
        const uint32_t J = uint32_t(shapes.size());
        out.field_dims.w = J;
        shapes.emplace_back(lo, B);
        // Two header vec4, then one vec4 for each two bins, rounded up; the collider lists start
        // at L. For 48 bins, L is J + 26.
        const uint32_t L = J + 2u + uint32_t(bins + 1) / 2u;
        shapes.emplace_back(float(d.x), float(d.y), float(d.z), float(L));
        shapes.resize(L, glm::vec4(0.0f));
        std::vector<float> entries;
        for (int b = 0; b < bins; ++b) {
            // `entries` is a separate vector because growing `shapes` here would invalidate this
            // reference. Each bin stores its start and count in entries, not vec4: entry i is
            // component i % 4 of vec4 L + i / 4.
            glm::vec4& v = shapes[J + 2u + uint32_t(b) / 2u];
            const int at = (b % 2) * 2;
            v[at] = float(entries.size());
            v[at + 1] = float(lists[size_t(b)].size());
            for (uint32_t j : lists[size_t(b)]) entries.push_back(float(j));
        }
        for (size_t i = 0; i < entries.size(); i += 4) {
            glm::vec4 v(0.0f);
            for (size_t c = 0; c < 4 && i + c < entries.size(); ++c) v[int(c)] = entries[i + c];
            shapes.push_back(v);
        }
    }
    // Taken after the bins are appended, because the field samples follow them directly.
    out.shapes.z = uint32_t(shapes.size());
    const FluidField* field = e.fluid_field.get();
    // A field whose sample count doesn't match its dimensions is ignored, and its dimensions stay
    // zero in the record.
    if (field && field->samples.x > 0 && field->samples.y > 0 && field->samples.z > 0 &&
        field->distances.size() == size_t(field->samples.x) * size_t(field->samples.y) * size_t(field->samples.z)) {
        out.field_dims = glm::uvec4(glm::uvec3(field->samples), out.field_dims.w);
        out.field_lo = glm::vec4(field->origin, field->cell);
        const std::vector<float>& f = field->distances;
        for (size_t i = 0; i < f.size(); i += 4) {
            // Unused components of the last vec4 hold a large distance, since a zero would read as
            // a surface.
            glm::vec4 v(1000.0f);
            for (size_t c = 0; c < 4 && i + c < f.size(); ++c) v[int(c)] = f[i + c];
            shapes.push_back(v);
        }
    }
}

namespace {

// The level of the fluid in slabs from one set of counts, or -1 when no slab holds enough.
float SlabLevel(const float (&count)[8], float full) {
    int top = -1;
    for (int s = 0; s < 8; ++s)
        if (2.0f * count[s] >= full) top = s;
    if (top < 0) return -1.0f;
    // `full` must be above zero. With full 100 and counts 100, 100, 60, 20, the top slab is 2 and
    // the level is 2 + 0.6 + 0.2 = 2.8 slabs above the bottom.
    float a = float(top) + std::min(1.0f, count[top] / full);
    if (top < 7) a += count[top + 1] / full;
    return a;
}

float Slope(float high, float low, float slab, float across) {
    // A side without a level makes the surface flat along this axis. Otherwise slopes up to 0.05
    // are ignored and the rest is limited to 0.5; the sign is turned because a normal leans away
    // from the higher side.
    if (high < 0.0f || low < 0.0f) return 0.0f;
    const float g = (high - low) * slab / across;
    const float dead = std::copysign(std::max(0.0f, std::fabs(g) - 0.05f), g);
    return -std::clamp(dead, -0.5f, 0.5f);
}

FluidContact ContactOf(const GpuFluid& rec, const ParticleEmitter& e, size_t k, uint32_t body) {
    FluidContact c;
    c.body = body;
    // Filled in before the early returns, so a body hit by too few particles to show a surface
    // still gets its pushes.
    c.impulse = glm::vec3(rec.pushes[6 * k], rec.pushes[6 * k + 1], rec.pushes[6 * k + 2]) * 0.001f;
    c.angular_impulse = glm::vec3(rec.pushes[6 * k + 3], rec.pushes[6 * k + 4], rec.pushes[6 * k + 5]) * 0.001f;
    c.density = e.fluid_density;
    float counts[4][8], totals[8];
    float full = 0.0f;
    for (int s = 0; s < 8; ++s) {
        // Each slab has two words holding four 16-bit counts, one per side: 0x00030005 in the
        // first means 5 on side 0 and 3 on side 1.
        const uint32_t xs = rec.around[16 * k + 2 * size_t(s)], zs = rec.around[16 * k + 2 * size_t(s) + 1];
        counts[0][s] = float(xs & 0xFFFFu), counts[1][s] = float(xs >> 16);
        counts[2][s] = float(zs & 0xFFFFu), counts[3][s] = float(zs >> 16);
        totals[s] = counts[0][s] + counts[1][s] + counts[2][s] + counts[3][s];
        full = std::max(full, totals[s]);
    }
    if (full < 4.0f) return c;
    const float R = Spacing(e), h = 2.0f * R, S = rec.window[2 * k + 1];
    // Undoes the window's formula: 4S is reach plus h, so W is the collider's reach again.
    const float W = std::max(0.0f, 4.0f * S - h);
    // 15% of the particles that would fill a ring one slab high, from W out to W + 2h, at one per
    // cubed spacing. With W 0.5, h 0.2, S 0.175 and spacing 0.1 that is about 46; below it the
    // body counts as not surrounded.
    const float capacity = ((2.0f * h + W) * (2.0f * h + W) - W * W) * kPi * S / (R * R * R) * 0.15f;
    if (full < capacity) return c;
    float around = 0.0f;
    for (float t : totals) around += t;
    c.around = int32_t(around);
    c.surface_height = rec.window[2 * k] + S * SlabLevel(totals, full);
    float level[4];
    for (int q = 0; q < 4; ++q) {
        const float z = *std::max_element(counts[q], counts[q] + 8);
        // A side is measured against its own fullest slab, but needs more than 3 particles and a
        // quarter of the overall fullest to count.
        level[q] = 4.0f * z >= full && z > 3.0f ? SlabLevel(counts[q], z) : -1.0f;
    }
    const float across = 1.8f * (W + h);
    c.normal = glm::normalize(glm::vec3(Slope(level[0], level[1], S, across), 1.0f, Slope(level[2], level[3], S, across)));
    // The summed velocities become a mean; `around` is at least 4 here, so the division is
    // defined.
    c.flow = glm::vec3(rec.flow[4 * k], rec.flow[4 * k + 1], rec.flow[4 * k + 2]) * 0.001f / around;
    return c;
}

} // namespace

void ReadFluidStats(const GpuFluid& rec, ParticleEmitter& e, const std::vector<uint32_t>& ids) {
    e.particle_count = rec.stats[3];
    e.touching = rec.stats[11];
    if (e.fluid_collide) {
        const size_t count = std::min<size_t>(kFluidMaxColliders, ids.size());
        for (size_t k = 0; k < count; ++k) {
            const FluidContact c = ContactOf(rec, e, k, ids[k]);
            const bool pushed = c.impulse != glm::vec3(0.0f) || c.angular_impulse != glm::vec3(0.0f);
            // A body that is surrounded but not pushed is kept, since its surface and flow still
            // matter.
            if (!pushed && c.around < 1) continue;
            // One contact per body until the coupling takes them: a later read-back adds its
            // pushes and brings the surface up to date, so a fluid left running keeps a bounded list.
            auto same = std::find_if(e.contacts.begin(), e.contacts.end(),
                                     [&](const FluidContact& o) { return o.body == c.body; });
            if (same != e.contacts.end()) {
                const glm::vec3 impulse = same->impulse + c.impulse, angular = same->angular_impulse + c.angular_impulse;
                *same = c;
                same->impulse = impulse, same->angular_impulse = angular;
            } else if (e.contacts.size() < kFluidMaxColliders) {
                // With the list full, a new body is dropped while those already listed go on
                // gathering pushes.
                e.contacts.push_back(c);
            }
        }
    }
    e.non_finite = rec.stats[7];
    e.outside = rec.stats[9];
    e.above_top = rec.stats[10];
    // Without particles the bounds still hold their starting values and the mean would divide by
    // zero, so the emitter keeps its earlier ones.
    if (rec.stats[3] != 0) {
        e.fluid_min = glm::vec3(FluidFloatFromOrdered(rec.stats[0]), FluidFloatFromOrdered(rec.stats[1]),
                                FluidFloatFromOrdered(rec.stats[2]));
        e.fluid_max = glm::vec3(FluidFloatFromOrdered(rec.stats[4]), FluidFloatFromOrdered(rec.stats[5]),
                                FluidFloatFromOrdered(rec.stats[6]));
        e.mean_height = float(rec.stats[8]) / 1000.0f / float(rec.stats[3]);
    }
    e.stats_valid = true;
}

std::array<glm::vec4, 8> FluidSurfaceUniforms(const ParticleEmitter& e, const glm::mat4& projection,
                                              const glm::mat4& view_world, bool orthographic, bool top_down,
                                              const glm::vec3& sky_light, float sky_strength, bool has_sun,
                                              const glm::vec3& sun_dir, const glm::vec3& sun_color) {
    // Removes scale from the view's axes; a zero column is returned as it is, where dividing would
    // give NaN.
    auto axis = [&](int c) {
        const glm::vec3 v(view_world[c]);
        const float len = glm::length(v);
        return len > 0.0f ? v / len : v;
    };
    // The spare w components carry switches: top-down, orthographic, the additive brightness (0
    // when not additive) and whether there is a sun.
    return {glm::vec4(projection[0][0], projection[1][1], projection[2][2], projection[3][2]),
            glm::vec4(axis(0), top_down ? 1.0f : 0.0f),
            glm::vec4(axis(1), orthographic ? 1.0f : 0.0f),
            glm::vec4(axis(2), e.additive ? e.brightness : 0.0f),
            e.color_start,
            glm::vec4(sky_light * sky_strength, sky_strength),
            glm::vec4(sun_dir, has_sun ? 1.0f : 0.0f),
            glm::vec4(sun_color, 0.0f)};
}

} // namespace kx
