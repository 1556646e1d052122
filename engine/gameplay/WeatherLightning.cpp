// Lightning bolts: a branching path from the cloud base to the ground drawn as ribbons of four
// templates, and at the impact a scorch decal, sparks and dust. Every entity made here is timed.
#include <algorithm>
#include <cmath>
#include <functional>

#include "gameplay/Decals.h"
#include "gameplay/Weather.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Effects.h"

namespace kx {

namespace {

// Builds a whole strike in one call to MakeBolt. It picks a ground point, roughens a straight line
// into the main channel and hangs branches on it, and each path is appended to the trail of one or
// two of four ribbon emitters. Trails that received points become entities, then StrikeEffects
// finds the surface under the foot and puts the decal and two particle bursts there. The steps
// share the generator `random` and the counter `last_bolt_branches`, so their order affects the
// shape of the bolt. Emitter entities are pushed to `timed` with a duration that outlasts their
// particles.
constexpr float kTwoPi = 6.2831855f;
// Limit for one emitter's trail, kept under the templates' max_particles of 4096. A bolt from
// MakeBolt stays far below it: 65 points for the main channel plus at most 60 branches of 17
// points is 1085.
constexpr std::size_t kMaxBoltPoints = 4000;
// Counted over all levels of one bolt, not per path.
constexpr int kMaxBranches = 60;

// Dropping the low 8 bits leaves 24, which a float holds exactly, so the result lies in [0, 1).
// The largest value is 16777215 / 16777216; dividing all 32 bits could round up to 1.
float UniformOf(std::mt19937& random) { return static_cast<float>(random() >> 8) * (1.0f / 16777216.0f); }

// Two unit vectors across a segment's direction.
void AcrossAxes(const glm::vec3& direction, glm::vec3& r1, glm::vec3& r2) {
    // The helper axis must not be nearly parallel to the direction, or the cross product shrinks
    // towards zero and normalizing it breaks down. Steep segments, usual in a bolt, therefore use
    // X instead of Y.
    const glm::vec3 aux = std::fabs(direction.y) > 0.9f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 1.0f, 0.0f);
    r1 = glm::normalize(glm::cross(direction, aux));
    r2 = glm::normalize(glm::cross(direction, r1));
}

// The small offset keeps two coinciding points from normalizing a zero vector into NaN, which
// would spread to all points derived from them.
glm::vec3 SegmentDirection(const glm::vec3& p, const glm::vec3& q) { return glm::normalize(q - p + glm::vec3(1e-6f)); }

// Emission is off and the rate is zero because the ribbon's points come from AddBoltPoints, not
// from spawning. That function also copies `life` into each point, so life has to be set before
// the trail is filled.
ParticleEmitter BoltTemplate(float size_start, float size_end, float brightness) {
    ParticleEmitter m;
    m.rate = 0.0f;
    m.emitting = false;
    m.life = 0.4f;
    m.life_rand = 0.0f;
    m.additive = true;
    m.lit = 0;
    m.max_particles = 4096;
    m.render = ParticleRender::Ribbon;
    m.color_start = glm::vec4(0.85f, 0.9f, 1.0f, 1.0f);
    m.color_end = glm::vec4(0.6f, 0.7f, 1.0f, 0.0f);
    m.size_start = size_start;
    m.size_end = size_end;
    m.brightness = brightness;
    return m;
}

// Main channel, first-level branches, deeper branches and glow.
std::array<ParticleEmitter, 4> BoltTemplates(float s) {
    // The end size is 0.6 of the start size in all four. With s = 2.5 the main channel starts at
    // 2.5, first branches at 1.25, deeper ones at 0.7 and the wide, dim glow at 12.5.
    std::array<ParticleEmitter, 4> t{BoltTemplate(s, 0.6f * s, 40.0f), BoltTemplate(0.5f * s, 0.3f * s, 26.0f),
                                     BoltTemplate(0.28f * s, 0.168f * s, 16.0f),
                                     BoltTemplate(5.0f * s, 3.0f * s, 4.8f)};
    t[3].color_start = glm::vec4(0.55f, 0.6f, 1.0f, 0.6f);
    t[3].color_end = glm::vec4(0.5f, 0.45f, 1.0f, 0.0f);
    return t;
}

// Paints a 128 x 128 RGBA star: sixteen rays at random angles stretch a round burn outwards. The
// fixed seed gives the same picture on each run.
std::vector<std::uint8_t> ScorchPixels() {
    constexpr int n = 128;
    std::mt19937 random(7u);
    float angle[16], width[16];
    for (int k = 0; k < 16; ++k) {
        angle[k] = UniformOf(random) * kTwoPi;
        width[k] = UniformOf(random) * 0.12f + 0.05f;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n * n) * 4);
    for (int c = 0; c < n; ++c)
        for (int j = 0; j < n; ++j) {
            const float u = (j + 0.5f) / n * 2.0f - 1.0f, v = (c + 0.5f) / n * 2.0f - 1.0f;
            const float r = std::sqrt(u * u + v * v), theta = std::atan2(v, u);
            float m = 0.0f;
            for (int k = 0; k < 16; ++k) {
                // The remainder wraps the angle difference into -pi to pi, so a ray lying across
                // the seam of atan2 isn't cut there.
                const float x = std::remainder(theta - angle[k], kTwoPi) / width[k];
                m = std::max(m, std::exp(-x * x));
            }
            // The burn reaches radius 0.35 between rays and 0.95 along a ray's middle. At r = 0.5
            // that gives about -0.43 without a ray, clamped to clear, and 0.47 on one.
            const float o = 1.0f - r / (0.6f * m + 0.35f);
            // The clamp has to come before the power: a negative base with the exponent 0.7 would
            // be NaN.
            const float alpha = std::pow(std::clamp(o, 0.0f, 1.0f), 0.7f) * std::clamp(1.1f - r, 0.0f, 1.0f) *
                                (UniformOf(random) * 0.25f + 0.75f);
            std::uint8_t* texel = &pixels[static_cast<std::size_t>(c * n + j) * 4];
            // In the corners r goes up to about 1.40, where 1 - r is negative; the added 10 and 8
            // keep both channels positive, so the casts to a byte stay in range.
            texel[0] = static_cast<std::uint8_t>((1.0f - r) * 14.0f + 10.0f);
            texel[1] = static_cast<std::uint8_t>((1.0f - r) * 6.0f + 8.0f);
            texel[2] = 7;
            texel[3] = static_cast<std::uint8_t>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f);
        }
    return pixels;
}

std::shared_ptr<Material> ScorchMaterial() {
    // Built on the first call and then shared by all scorch decals, so the pixels are painted
    // once. A change to this material shows on all of them.
    static const std::shared_ptr<Material> scorch = [] {
        auto m = std::make_shared<Material>();
        m->name = "lightning scorch";
        m->base_color_texture = Texture::FromRgba8(ScorchPixels(), 128, 128, true);
        m->roughness = 0.95f;
        m->alpha_mode = 2;
        return m;
    }();
    return scorch;
}

// `floor` is the height the sparks bounce at; StrikeEffects passes the impact's height. With a
// zero rate they come only from the burst of 90, which fits within the 128 particles allowed.
ParticleEmitter SparksEmitter(float floor) {
    ParticleEmitter m;
    m.rate = 0.0f;
    m.burst = 90;
    m.life = 0.9f;
    m.life_rand = 0.5f;
    m.speed = 9.0f;
    m.speed_rand = 0.6f;
    m.spread = 75.0f;
    m.gravity = 1.0f;
    m.drag = 0.4f;
    m.color_start = glm::vec4(0.85f, 0.9f, 1.0f, 1.0f);
    m.color_end = glm::vec4(1.0f, 0.45f, 0.1f, 0.0f);
    m.size_start = 0.06f;
    m.size_end = 0.02f;
    m.stretch = 0.03f;
    m.brightness = 10.0f;
    m.additive = true;
    m.lit = 0;
    m.collide = ParticleCollide::Bounce;
    m.floor = floor;
    m.bounce = 0.35f;
    m.max_particles = 128;
    return m;
}

// Lit and blended rather than additive, unlike the sparks, and its slight negative gravity lets
// the growing puffs drift upwards.
ParticleEmitter StrikeDustEmitter() {
    ParticleEmitter m;
    m.rate = 0.0f;
    m.burst = 36;
    m.life = 2.6f;
    m.life_rand = 0.4f;
    m.speed = 4.0f;
    m.speed_rand = 0.6f;
    m.spread = 85.0f;
    m.gravity = -0.03f;
    m.drag = 1.6f;
    m.color_start = glm::vec4(0.42f, 0.36f, 0.3f, 0.55f);
    m.color_end = glm::vec4(0.5f, 0.45f, 0.4f, 0.0f);
    m.size_start = 0.6f;
    m.size_end = 3.2f;
    m.additive = false;
    m.lit = 1;
    m.max_particles = 64;
    return m;
}

} // namespace

// Each pass puts a displaced midpoint into each segment, so the result has 2^passes + 1 points: 65
// for six passes, 17 for four. Both endpoints stay exactly where they were given, which keeps
// branches attached and aimed bolts on target.
std::vector<glm::vec3> SubdivideBolt(const glm::vec3& start, const glm::vec3& end, int passes, float roughness,
                                     std::mt19937& random) {
    std::vector<glm::vec3> path{start, end};
    // The largest offset along each across axis, halved after each pass so that later detail is
    // finer. A 300 m bolt with roughness 0.16 starts at 48 m and uses 1.5 m in the sixth pass.
    float d = glm::length(end - start) * roughness;
    for (int pass = 0; pass < passes; ++pass) {
        std::vector<glm::vec3> next;
        next.reserve(path.size() * 2);
        for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            const glm::vec3 p = path[i], q = path[i + 1];
            glm::vec3 r1, r2;
            AcrossAxes(SegmentDirection(p, q), r1, r2);
            next.push_back(p);
            // Two statements fix the order of the draws; within one expression the compiler could
            // choose either order.
            const float a = (2.0f * UniformOf(random) - 1.0f) * d;
            const float b = (2.0f * UniformOf(random) - 1.0f) * d;
            next.push_back((p + q) * 0.5f + a * r1 + b * r2);
        }
        // The loop stores only the start of each segment, so the final point is added here.
        next.push_back(path.back());
        path = std::move(next);
        d *= 0.5f;
    }
    return path;
}

// Appends a path to a trail that may already hold others. The flag on the first point marks where
// a new ribbon begins, so separate branches aren't joined; a path that meets the limit is cut
// short.
void AddBoltPoints(ParticleEmitter& bolt, const std::vector<glm::vec3>& path) {
    bool first = true;
    for (const glm::vec3& p : path) {
        if (bolt.ribbon_trail.size() >= kMaxBoltPoints) return;
        bolt.ribbon_trail.push_back({p, 0.0f, bolt.life, first});
        first = false;
    }
}

// Branches at random points of the path, each a shorter, rougher bolt that may branch again.
void Weather::BranchBolt(const std::vector<glm::vec3>& path, float length, int level, float weight,
                         std::array<ParticleEmitter*, 4>& templates) {
    // A std::function, because the lambda has to call itself by name. It captures by reference and
    // is used only during this call.
    const std::function<void(const std::vector<glm::vec3>&, float, int, float)> branch =
        [&](const std::vector<glm::vec3>& from, float l, int k, float w) {
            const int n = static_cast<int>(from.size());
            // More than five points are needed: n - 4 must be positive below, and the loop visits
            // points 2 to n - 4, so from[i + 1] stays inside the path. Levels 1 to 3 can branch,
            // while the children of level 3 return here.
            if (k > 3 || n <= 5) return;
            const float chance = w / static_cast<float>(n - 4);
            for (int i = 2; last_bolt_branches < kMaxBranches; ++i) {
                if (Uniform() <= chance) {
                    // A branch gets 0.3 to 0.55 of the length left beyond its point. Halfway down
                    // a 500 m path of 65 points (i = 32) about 254 m remain, giving 76 to 140 m.
                    // Anything under 3 m is dropped without counting.
                    const float f = (Uniform() * 0.25f + 0.3f) * static_cast<float>(n - i) * l / static_cast<float>(n);
                    if (f >= 3.0f) {
                        const glm::vec3 along = SegmentDirection(from[static_cast<std::size_t>(i)], from[static_cast<std::size_t>(i + 1)]);
                        glm::vec3 r1, r2;
                        AcrossAxes(along, r1, r2);
                        const float a = 2.0f * Uniform() - 1.0f;
                        const float b = 2.0f * Uniform() - 1.0f;
                        const glm::vec3 dir = glm::normalize(along + 1.1f * (a * r1 + b * r2) + glm::vec3(0.0f, -0.25f, 0.0f));
                        const glm::vec3 start = from[static_cast<std::size_t>(i)];
                        const std::vector<glm::vec3> sub = SubdivideBolt(start, start + dir * f, k < 2 ? 4 : 3, 0.2f, random);
                        // Counted before recursing, so that the nested loops see the new total and
                        // stop at the shared limit.
                        ++last_bolt_branches;
                        AddBoltPoints(*templates[k == 1 ? 1 : 2], sub);
                        // Only first-level branches get the wide glow; deeper ones are drawn by
                        // their thin ribbon alone.
                        if (k == 1) AddBoltPoints(*templates[3], sub);
                        branch(sub, f, k + 1, k == 1 ? 1.6f : 0.9f);
                    }
                }
                if (i + 4 >= n) break;
            }
        };
    branch(path, length, level, weight);
}

// The strike's ground point, the cloud base above it and its distance from the camera.
glm::vec3 Weather::BoltStrikePoint(const PhysicsWorld* physics, const glm::vec3& camera, std::optional<glm::vec3> point,
                                   float clouds, float& top, float& distance) {
    glm::vec2 v = camera_forward;
    // A camera looking straight up or down has no horizontal direction to normalize, so a fixed
    // one stands in.
    v = glm::dot(v, v) > 1e-6f ? glm::normalize(v) : glm::vec2(0.0f, -1.0f);
    // Up to 50 degrees to either side of the view. The number is drawn even when a point is given.
    const float a = (2.0f * Uniform() - 1.0f) * 0.87266463f;
    glm::vec3 strike = point ? *point : camera;
    if (point) {
        distance = glm::length(*point - camera);
    } else {
        distance = Uniform() * 1200.0f + 400.0f;
        strike.x = camera.x + (v.x * std::cos(a) - v.y * std::sin(a)) * distance;
        strike.z = camera.z + (v.x * std::sin(a) + v.y * std::cos(a)) * distance;
    }
    // The bolt is at least 300 m tall: with clouds at 1200 and a strike height of 1000 the top
    // becomes 1300.
    top = std::max(strike.y + 300.0f, clouds);
    if (point) return strike;
    // Stands when there is no physics world or the ray hits nothing. The ray starts at the top and
    // is long enough to reach a height of -2000.
    strike.y = camera.y - 2.0f;
    if (physics)
        if (const auto hit = physics->RayCastAny(glm::vec3(strike.x, top, strike.z), glm::vec3(0.0f, -1.0f, 0.0f), top + 2000.0f))
            strike.y = hit->point.y;
    return strike;
}

void Weather::MakeBolt(Scene& scene, const PhysicsWorld* physics, const glm::vec3& camera, std::optional<glm::vec3> point) {
    // Drawn clouds put the base at their altitude.
    const WorldSettings& level = scene.environment;
    const float clouds = level.clouds != CloudMode::None ? level.cloud_altitude : 1200.0f;
    float top = 0.0f, distance = 0.0f;
    const glm::vec3 ground = BoltStrikePoint(physics, camera, point, clouds, top, distance);
    last_bolt = ground;
    const float h = top - ground.y;
    const float jx = (Uniform() - 0.5f) * 0.3f * h;
    const float jz = (Uniform() - 0.5f) * 0.3f * h;
    // An aimed bolt must land on its point, so its upper end takes the sideways offset of up to
    // 15% of the height. Otherwise the foot moves and the top stays above the chosen spot.
    const glm::vec3 upper = point ? glm::vec3(ground.x + jx, top, ground.z + jz) : glm::vec3(ground.x, top, ground.z);
    const glm::vec3 bottom = point ? ground : glm::vec3(ground.x + jx, ground.y, ground.z + jz);
    // Width grows with distance so that far bolts remain visible: 8 at 1600 m. The floor of 2.5
    // holds below 500 m, and that of 0.9 for an aimed bolt below 180 m.
    std::array<ParticleEmitter, 4> made = BoltTemplates(std::max(0.005f * distance, point ? 0.9f : 2.5f));
    std::array<ParticleEmitter*, 4> templates{&made[0], &made[1], &made[2], &made[3]};
    const std::vector<glm::vec3> main = SubdivideBolt(upper, bottom, 6, 0.16f, random);
    AddBoltPoints(made[0], main);
    AddBoltPoints(made[3], main);
    // Must be cleared before branching, since BranchBolt tests this count against its limit.
    last_bolt_branches = 0;
    BranchBolt(main, glm::length(bottom - upper), 1, Uniform() * 3.0f + 5.0f, templates);
    for (ParticleEmitter& t : made) {
        // A bolt without branches leaves their templates empty, and these get no entity.
        if (t.ribbon_trail.empty()) continue;
        Transform at;
        at.position = main.back();
        const entt::entity e = scene.CreateEntity("lightning bolt", at);
        scene.registry.emplace_or_replace<ParticleEmitter>(e, std::move(t));
        timed.push_back({e, 0.6f});
    }
    StrikeEffects(scene, physics, bottom);
}

void Weather::StrikeEffects(Scene& scene, const PhysicsWorld* physics, const glm::vec3& point) {
    glm::vec3 impact = point, normal(0.0f, 1.0f, 0.0f);
    // The ray runs from 20 m above the point to 40 m below it. Without a hit, the given point and
    // an upward normal are used.
    if (physics)
        // The player's own body is skipped: the scorch belongs on the ground under them.
        if (const auto hit = physics->RayCast(point + glm::vec3(0.0f, 20.0f, 0.0f), glm::vec3(0.0f, -1.0f, 0.0f), 60.0f,
                                              entt::null)) {
            impact = hit->point;
            // A zero normal can't be normalized; the upward one is kept then.
            if (glm::dot(hit->normal, hit->normal) > 1e-12f) normal = glm::normalize(hit->normal);
        }
    DecalRequest scorch;
    scorch.position = impact;
    scorch.normal = normal;
    const float size = 3.5f + 3.0f * Uniform();
    scorch.size = glm::vec3(size, size, 1.5f);
    scorch.rotation = Uniform() * kTwoPi;
    scorch.material = ScorchMaterial();
    scorch.lifetime = 90.0f;
    scorch.fade = 20.0f;
    AddDecal(scene, scorch);
    SpawnStrikeEmitter(scene, "lightning sparks", SparksEmitter(impact.y), impact, normal);
    SpawnStrikeEmitter(scene, "lightning dust", StrikeDustEmitter(), impact, normal);
}

void Weather::SpawnStrikeEmitter(Scene& scene, const std::string& name, const ParticleEmitter& emitter,
                                 const glm::vec3& point, const glm::vec3& normal) {
    Transform at;
    // Lifted slightly off the surface along its normal, with the emitter's up axis turned to that
    // normal so the burst leaves a slope or wall outwards.
    at.position = point + 0.15f * normal;
    at.rotation = RotationBetween(glm::vec3(0.0f, 1.0f, 0.0f), normal);
    const entt::entity e = scene.CreateEntity(name, at);
    scene.registry.emplace_or_replace<ParticleEmitter>(e, emitter);
    // Outlasts the slower of the two bursts: dust lives at most 2.6 * 1.4 = 3.64.
    timed.push_back({e, 4.0f});
}

} // namespace kx
