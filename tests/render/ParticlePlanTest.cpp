// The CPU half of the GPU particles: slot allocation, rings, capacities, burst chains, records,
// sort jobs and draw entries; and the ribbon strips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "render/ParticlePlan.h"
#include "render/Ribbons.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Effects.h"

namespace kx {
namespace {

struct Level {
    Scene scene;
    ParticlePlanner planner;
    ParticleFrame frame;
    int64_t number = 0;
    std::vector<std::pair<uint32_t, uint32_t>> growths;
    bool ribbons_drawn = true;   // the renderer's answer when asked whether it draws ribbons
    int ribbon_asks = 0;

    ParticleEmitter& Emitter(const std::string& name, glm::vec3 at = glm::vec3(0.0f)) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity(name, t);
        scene.registry.emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
        return scene.registry.emplace<ParticleEmitter>(e);
    }
    ParticleEmitter& Get(const std::string& name) { return scene.registry.get<ParticleEmitter>(scene.FindEntity(name)); }
    void Plan(glm::vec3 camera = glm::vec3(0.0f)) {
        const auto ribbons = [this] { return ++ribbon_asks, ribbons_drawn; };
        planner.Plan(scene, camera, ++number, ribbons, frame, [&](uint32_t o, uint32_t n) { growths.emplace_back(o, n); });
    }
    const ParticleRecord* Record(const std::string& name) const {
        const entt::entity e = scene.FindEntity(name);
        for (size_t i = 0; i < frame.records.size(); ++i)
            if (frame.record_entities[i] == e) return &frame.records[i];
        return nullptr;
    }
};

TEST(ParticleSlots, FirstFitAndGrowth) {
    ParticleSlots slots(4096);
    std::vector<std::pair<uint32_t, uint32_t>> grown;
    auto grow = [&](uint32_t o, uint32_t n) { grown.emplace_back(o, n); };
    EXPECT_EQ(slots.Alloc(5000, grow), 4096u);
    EXPECT_EQ(slots.Capacity(), 13192u);
    ASSERT_EQ(grown.size(), 1u);
    EXPECT_EQ(grown[0], std::make_pair(4096u, 13192u));
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 4096}, {9096, 4096}};
    EXPECT_EQ(slots.FreeRanges(), expected);
    // First fit from the front; a used-up range goes; released ranges are appended, never merged.
    EXPECT_EQ(slots.Alloc(4096, grow), 0u);
    EXPECT_EQ(slots.Alloc(100, grow), 9096u);
    slots.Release(0, 10);
    slots.Release(10, 10);
    const std::vector<std::pair<uint32_t, uint32_t>> after = {{9196, 3996}, {0, 10}, {10, 10}};
    EXPECT_EQ(slots.FreeRanges(), after);
    EXPECT_EQ(slots.Alloc(15, grow), 9196u);
    EXPECT_EQ(grown.size(), 1u);
    // From an empty buffer: c + n + 4,096.
    ParticleSlots empty;
    EXPECT_EQ(empty.Alloc(10, grow), 0u);
    EXPECT_EQ(empty.Capacity(), 4106u);
}

TEST(ParticlePlan, CapacitiesRingsAndSpawns) {
    Level l;
    l.Emitter("Zero").max_particles = 0;
    ParticleEmitter& parent = l.Emitter("Parent");
    parent.max_particles = 500;
    ParticleEmitter& sub = l.Emitter("Sparks");
    sub.burst_from = "Parent";
    sub.burst_count = 40;   // (the sub-emitters' clamp, 200,000, is past the particles' total)
    sub.burst_on_hit = true;
    l.Get("Parent").pending = 50;
    l.Get("Parent").pending_time = 0.25f;
    l.Plan();
    ASSERT_EQ(l.frame.records.size(), 3u);
    EXPECT_EQ(l.Record("Zero")->range.y, 1u);
    const ParticleRecord& p = *l.Record("Parent");
    EXPECT_EQ(p.range.y, 500u);
    EXPECT_EQ(p.range.w, 50u);
    EXPECT_FLOAT_EQ(p.step.x, 0.25f);
    EXPECT_FLOAT_EQ(p.step.z, 1.0f);   // a fresh ring starts dead
    const ParticleRecord& s = *l.Record("Sparks");
    EXPECT_EQ(s.range.y, 20000u);      // 40 x 500
    EXPECT_EQ(s.range.w, 0u);          // sub-emitters only burst
    EXPECT_EQ(s.burst, glm::uvec4(p.range.x, 500u, 40u, 2u));
    EXPECT_EQ(l.Get("Parent").pending, 0);
    EXPECT_EQ(l.Get("Parent").pending_time, 0.0f);
    // Sub-emitters come after the emitters they read, one pass a depth.
    EXPECT_EQ(l.frame.record_entities.back(), l.scene.FindEntity("Sparks"));
    EXPECT_EQ(l.frame.depth_rows[1], 2u);
    EXPECT_EQ(l.frame.depth_rows[2], 3u);

    // The cursor moves by the spawn count; the reset is once.
    l.Get("Parent").pending = 480;
    l.Plan();
    EXPECT_EQ(l.Record("Parent")->range.z, 50u);
    EXPECT_FLOAT_EQ(l.Record("Parent")->step.z, 0.0f);
    l.Plan();
    EXPECT_EQ(l.Record("Parent")->range.z, 30u);   // (50 + 480) mod 500

    // A change of maximum: a new range and one reset.
    const uint32_t oldFirst = l.Record("Parent")->range.x;
    l.Get("Parent").max_particles = 600;
    l.Plan();
    EXPECT_NE(l.Record("Parent")->range.x, oldFirst);
    EXPECT_EQ(l.Record("Parent")->range.z, 0u);
    EXPECT_FLOAT_EQ(l.Record("Parent")->step.z, 1.0f);

    // A parent that matches nothing: the sub-emitter is skipped and its slots go back.
    const size_t freeBefore = l.planner.slots.FreeRanges().size();
    l.Get("Sparks").burst_from = "Nobody";
    l.Plan();
    EXPECT_EQ(l.Record("Sparks"), nullptr);
    EXPECT_EQ(l.planner.rings.count(entt::to_integral(l.scene.FindEntity("Sparks"))), 0u);
    EXPECT_EQ(l.planner.slots.FreeRanges().size(), freeBefore + 1);
}

// Emitters of a quarter of the engine's total each: four start, the rest are refused with one
// warning each, and the started ones keep their rings when another comes.
TEST(ParticlePlan, EmittersPastTheEnginesTotalAreNotStarted) {
    struct Case {
        const char* name;
        bool fluid;
        uint32_t total;
    };
    for (const Case& c : {Case{"particles", false, kMostParticles}, Case{"fluids", true, kMostFluidParticles}}) {
        SCOPED_TRACE(c.name);
        Level l;
        const int each = int(c.total / 4), fit = 4;
        for (int i = 0; i < fit + 3; ++i) {
            ParticleEmitter& em = l.Emitter("E" + std::to_string(i));
            em.max_particles = each;
            em.fluid = c.fluid;
        }
        testing::internal::CaptureStderr();
        l.Plan();
        l.Plan();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(l.frame.records.size(), size_t(fit));
        const std::string refusal = "is not started: its " + std::to_string(each) + " particles would take the " +
                                    (c.fluid ? "fluids" : "emitters") + " past the engine's total of " +
                                    std::to_string(c.total) + "\n";
        size_t refusals = 0;
        for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++refusals;
        EXPECT_EQ(refusals, 3u) << log;   // once each, not every frame
        // A newcomer doesn't push out the emitters already started.
        std::vector<std::string> started;
        for (int i = 0; i < fit + 3; ++i)
            if (l.Record("E" + std::to_string(i))) started.push_back("E" + std::to_string(i));
        ASSERT_EQ(started.size(), size_t(fit));
        l.scene.registry.destroy(l.scene.FindEntity(started.back()));
        started.pop_back();
        ParticleEmitter& late = l.Emitter("Late");
        late.max_particles = each;
        late.fluid = c.fluid;
        l.Plan();
        for (const std::string& name : started) EXPECT_NE(l.Record(name), nullptr) << name;
        EXPECT_EQ(l.frame.records.size(), size_t(fit));
    }
}

TEST(ParticlePlan, BurstChainsDepthsAndRefusals) {
    Level l;
    l.Emitter("A");
    for (const char* name : {"B", "C", "D", "E", "F"}) l.Emitter(name);
    l.Get("B").burst_from = "A";
    l.Get("C").burst_from = "B";
    l.Get("D").burst_from = "C";
    l.Get("E").burst_from = "D";
    l.Get("F").burst_from = "E";   // five deep: left out
    for (const char* name : {"B", "C", "D", "E", "F"}) l.Get(name).burst_count = 1;   // within the total
    ParticleEmitter& loop = l.Emitter("Loop");
    loop.burst_from = "Loop2";
    l.Emitter("Loop2").burst_from = "Loop";
    l.Plan();
    EXPECT_NE(l.Record("E"), nullptr);
    EXPECT_EQ(l.Record("F"), nullptr);
    EXPECT_EQ(l.Record("Loop"), nullptr);
    EXPECT_EQ(l.Record("Loop2"), nullptr);
    const std::array<uint32_t, 6> rows = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(l.frame.depth_rows, rows);
    for (const char* name : {"B", "C", "D", "E"}) EXPECT_EQ(l.Record(name)->burst.w, 1u) << name;
}

TEST(ParticlePlan, NonFiniteValuesTakeDefaults) {
    Level l;
    ParticleEmitter& e = l.Emitter("Bad");
    const float nan = std::numeric_limits<float>::quiet_NaN();
    e.life = nan;
    e.speed = std::numeric_limits<float>::infinity();
    e.box = glm::vec3(nan);
    e.size_curve = {1.0f, nan};
    l.Plan();
    const ParticleRecord& r = *l.Record("Bad");
    const ParticleEmitter defaults;
    EXPECT_EQ(r.motion.z, defaults.life);
    EXPECT_EQ(r.motion.x, defaults.speed);
    EXPECT_EQ(glm::vec3(r.box), defaults.box);
    for (const glm::vec4& texel : l.frame.curves) EXPECT_TRUE(std::isfinite(texel.x));
}

TEST(ParticlePlan, SortJobsAndDrawOrder) {
    Level l;
    l.Emitter("Glow", glm::vec3(0, 0, -50)).additive = true;
    ParticleEmitter& near = l.Emitter("Near", glm::vec3(0, 0, -2));
    near.additive = false;
    near.max_particles = 10;
    ParticleEmitter& far = l.Emitter("Far", glm::vec3(0, 0, -20));
    far.additive = false;
    far.max_particles = 30;
    far.color_curve = {glm::vec4(1, 0, 0, 1), glm::vec4(0, 0, 1, 0)};
    l.Plan();
    ASSERT_EQ(l.frame.draws.size(), 3u);
    EXPECT_EQ(l.frame.draws[0].emitter, &l.Get("Far"));
    EXPECT_TRUE(l.frame.draws[0].sorted);
    EXPECT_EQ(l.frame.draws[0].first, 0u);
    EXPECT_EQ(l.frame.draws[0].curve_row, 0);
    EXPECT_EQ(l.frame.draws[1].emitter, &l.Get("Near"));
    EXPECT_EQ(l.frame.draws[1].first, 30u);
    EXPECT_FALSE(l.frame.draws[2].sorted);   // additive: unsorted, last
    const std::vector<glm::uvec4> jobs = {{l.Record("Far")->range.x, 30, 0, 0}, {l.Record("Near")->range.x, 10, 30, 1}};
    EXPECT_EQ(l.frame.sort_jobs, jobs);
    EXPECT_EQ(l.frame.order_entries, 1024u);
    EXPECT_EQ(l.frame.curves.size(), 32u);
    EXPECT_EQ(l.frame.curves[0], glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(l.frame.curves[15], glm::vec4(0, 0, 1, 0));

    // No blended emitter: no job and the order stays 1,024 entries.
    l.Get("Near").additive = l.Get("Far").additive = true;
    l.Plan();
    EXPECT_TRUE(l.frame.sort_jobs.empty());
    EXPECT_EQ(l.frame.order_entries, 1024u);
    EXPECT_EQ(ParticleOrderEntries(1025), 2048u);

    // The 4,097th blended emitter draws unsorted.
    Level many;
    for (int i = 0; i < 4097; ++i) {
        ParticleEmitter& e = many.Emitter("E" + std::to_string(i), glm::vec3(0, 0, -float(i)));
        e.additive = false;
        e.max_particles = 1;
    }
    many.Plan();
    EXPECT_EQ(many.frame.sort_jobs.size(), 4096u);
    EXPECT_FALSE(many.frame.draws.back().sorted);
    EXPECT_EQ(many.frame.draws.back().emitter, &many.Get("E0"));   // the nearest
}

TEST(ParticlePlan, TemplatesAndNewLevel) {
    Level l;
    l.Emitter("Kept");
    l.Emitter("Template");
    l.scene.registry.emplace<Template>(l.scene.FindEntity("Template"));
    l.Emitter("Shards").render = ParticleRender::Mesh;  // drawn as pieces, not as sprites
    l.Plan();
    EXPECT_EQ(l.frame.records.size(), 1u);
    EXPECT_EQ(l.Record("Shards"), nullptr);
    l.planner.NewLevel();
    EXPECT_TRUE(l.planner.rings.empty());
    EXPECT_EQ(l.planner.slots.FreeRanges().size(), 1u);
    EXPECT_EQ(l.planner.slots.FreeRanges()[0].second, l.planner.slots.Capacity());
}

// The renderer is asked whether it draws ribbons only on a frame with a ribbon emitter (the
// Vulkan renderer may make its ribbon pipelines to answer); when it can't, the ribbon isn't drawn.
TEST(ParticlePlan, TheRibbonsAreAskedForOnlyWithARibbonEmitter) {
    Level l;
    l.Emitter("Sparks");
    l.Plan();
    EXPECT_EQ(l.ribbon_asks, 0);
    ParticleEmitter& trail = l.Emitter("Trail");
    trail.render = ParticleRender::Ribbon;
    trail.ribbon_trail = {{glm::vec3(0.0f), 0.5f, 1.0f, false}, {glm::vec3(1.0f, 0.0f, 0.0f), 0.2f, 1.0f, false}};
    for (const bool drawn : {true, false}) {
        l.ribbons_drawn = drawn;
        l.Plan();
        const auto ribbons = std::count_if(l.frame.draws.begin(), l.frame.draws.end(),
                                           [](const ParticleDraw& d) { return d.ribbon; });
        EXPECT_EQ(ribbons, drawn ? 1 : 0) << drawn;
        EXPECT_EQ(l.frame.records.size(), 1u) << "the sprites are planned either way";
    }
    EXPECT_EQ(l.ribbon_asks, 2);
}

// ---- ribbons

struct Trail {
    ParticleEmitter e;
    std::vector<glm::vec4> points;
    std::vector<RibbonStrip> strips;
    Trail() {
        e.color_start = glm::vec4(1, 0, 0, 1);
        e.color_end = glm::vec4(0, 0, 1, 0);
        e.size_start = 0.4f;
        e.size_end = -1.0f;
        e.ribbon_uv_length = 2.0f;
    }
    void Add(glm::vec3 p, float age, bool breaks = false) { e.ribbon_trail.push_back({p, age, 1.0f, breaks}); }
    uint32_t Build() { return BuildRibbonPoints(e, points, strips); }
};

TEST(Ribbons, StripsFromTrails) {
    {
        Trail t;
        t.Add(glm::vec3(0), 0.5f);
        EXPECT_EQ(t.Build(), 0u);   // one point, no head
        t.e.ribbon_head_present = true;
        t.e.ribbon_head = glm::vec3(4, 0, 0);
        EXPECT_EQ(t.Build(), 2u);
        ASSERT_EQ(t.strips.size(), 1u);
        EXPECT_EQ(t.strips[0].count, 2u);
        // Oldest first; the texture coordinate is 0 at the head and grows towards the oldest.
        EXPECT_FLOAT_EQ(t.points[2].x, 2.0f);   // 4 m / 2 m
        EXPECT_FLOAT_EQ(t.points[5].x, 0.0f);
        EXPECT_FLOAT_EQ(t.points[0].w, 0.0f);  // size mixes to -0.3: width 0
        EXPECT_FLOAT_EQ(t.points[3].w, 0.4f);
        EXPECT_EQ(t.points[1], glm::vec4(0.5f, 0.0f, 0.5f, 0.5f));
    }
    {
        // Breaks start strips; a single point between two breaks is dropped.
        Trail t;
        for (int i = 0; i < 3; ++i) t.Add(glm::vec3(float(i), 0, 0), 0.0f);
        t.Add(glm::vec3(3, 0, 0), 0.0f, true);
        t.Add(glm::vec3(4, 0, 0), 0.0f, true);
        t.Add(glm::vec3(5, 0, 0), 0.0f);
        EXPECT_EQ(t.Build(), 5u);
        ASSERT_EQ(t.strips.size(), 2u);
        EXPECT_EQ(t.strips[0].first, 0u);
        EXPECT_EQ(t.strips[0].count, 3u);
        EXPECT_EQ(t.strips[1].first, 9u);
        EXPECT_EQ(t.strips[1].count, 2u);
        EXPECT_EQ(glm::vec3(t.points[9]), glm::vec3(4, 0, 0));
    }
    {
        Trail t;   // all points at one place: nothing
        for (int i = 0; i < 4; ++i) t.Add(glm::vec3(1, 2, 3), 0.1f * i);
        EXPECT_EQ(t.Build(), 0u);
        EXPECT_TRUE(t.strips.empty());
    }
}

} // namespace
} // namespace kx
