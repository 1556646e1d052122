// Hair: which strands a build keeps, the background build and its messages, hanging under
// gravity, teleports, the ribbons, the shown range, placement and the statistics.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "PhysicsScene.h"
#include "physics/Hair.h"
#include "physics/SoftBodies.h"
#include "render_data/Material.h"

namespace physics_test {
namespace {

// `strands` strands of `points` points each, every one sticking out along +x or -x (alternately)
// from a root on a ring of radius `r` in the x-z plane, `step` apart.
kx::HairGroom Sideways(size_t strands, std::uint32_t points, float r = 0.2f, float step = 0.02f) {
    kx::HairGroom g;
    for (size_t s = 0; s < strands; ++s) {
        // The angles share out a full turn: four strands stand at 0, 90, 180 and 270 degrees. With
        // no strands the loop doesn't run, so nothing is divided by zero.
        const float a = 6.2831853f * float(s) / float(strands);
        const glm::vec3 root(r * std::cos(a), 0.0f, r * std::sin(a));
        // The strand's direction is its root's own direction from the axis, so `r` must not be
        // zero: a zero vector can't be normalised.
        const glm::vec3 out = glm::normalize(glm::vec3(root.x, 0.0f, root.z));
        // Point i lies r + step * i from the axis. With the defaults and four points that is 0.20,
        // 0.22, 0.24 and 0.26 m, the last being the hair's radius that the range test counts on.
        for (std::uint32_t i = 0; i < points; ++i) g.points.push_back(root + out * (step * float(i)));
        g.counts.push_back(points);
    }
    return g;
}

// Fixture for the tests that need a whole scene. A test adds its grooms with Groom(), then calls
// Grow(), which builds the level and waits for the background builds. After that it reads the
// groom component through Of() and the simulation's side through InspectHair().
class Hair : public PhysicsScene {
protected:
    entt::entity Groom(const std::string& name, kx::HairGroom groom, glm::vec3 at = glm::vec3(0.0f, 2.0f, 0.0f)) {
        kx::Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity(name, t);
        kx::MeshRenderer mr;
        // The sphere's 0.2 is the same as the default ring radius of Sideways(), so default roots
        // start at the mesh's surface. The skinned tests need this, as their roots attach to the
        // mesh.
        mr.parts.push_back({kx::MakeSphereMesh(0.2f, 8, 6), std::make_shared<kx::Material>()});
        scene.registry.emplace<kx::MeshRenderer>(e, std::move(mr));
        scene.registry.emplace<kx::HairGroom>(e, std::move(groom));
        return e;
    }
    // Builds the level and runs frames until every build has been taken in, keeping the log.
    void Grow() {
        ::testing::internal::CaptureStderr();
        Build();
        Run(1);
        // A finished build is taken in by a frame, so each wait also runs one. The loop gives up
        // after 2000 tries instead of hanging, and doesn't fail by itself: the tests check
        // `built`. How many frames pass here differs from run to run, so no test may count on it.
        for (int i = 0; i < 2000 && Soft().Hair().PendingHairCount() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Run(1);
        }
        // Each call replaces the log, so it holds only what was written during the latest Grow().
        log = ::testing::internal::GetCapturedStderr();
    }
    kx::SoftBodies& Soft() { return *Impl().soft_bodies; }
    // The reference points into the registry, so it must not be used once the component is removed
    // or its entity destroyed.
    kx::HairGroom& Of(entt::entity e) { return scene.registry.get<kx::HairGroom>(e); }
    const std::vector<kx::Vertex>& Ribbon(entt::entity e) {
        return scene.registry.get<kx::MeshRenderer>(Of(e).drawn).parts[0].mesh->vertices;
    }
    std::string log;
};

// With a CPU count the step is the usable strands over that count, rounded up: 3 usable for a
// count of 2 give step 2, which keeps the first and the third. Rounding down would give step 1 and
// keep all three, more than was asked for.
TEST(HairThinning, KeepsEveryKthUsableStrandWithinTheRibbonLimit) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> counts;
        std::int32_t cpu;
        bool gpu;
        size_t max_vertices;
        size_t usable, step, kept, points;
        bool capped;
    };
    const std::vector<std::uint32_t> thousand(1000, 4);
    // After the name, each row gives the inputs (points per strand, CPU strands, on the GPU,
    // vertex limit), then the expected usable strands, step, kept strands, kept points and whether
    // the limit forced the thinning. In the last row, step 3 would keep 4 strands, 16 points and
    // 32 vertices, over the limit of 24; step 4 keeps 3 strands, 12 points and exactly 24.
    const Case cases[] = {
        {"CPU strands 100 of 1000", thousand, 100, false, kx::kMaxRibbonVertices, 1000, 10, 100, 400, false},
        {"on the GPU every strand", thousand, 100, true, kx::kMaxRibbonVertices, 1000, 1, 1000, 4000, false},
        {"CPU strands 0 keeps all", thousand, 0, false, kx::kMaxRibbonVertices, 1000, 1, 1000, 4000, false},
        {"CPU strands above the count", thousand, 5000, false, kx::kMaxRibbonVertices, 1000, 1, 1000, 4000, false},
        {"one-point strands never count", {1, 3, 1, 3, 0, 3}, 2, false, kx::kMaxRibbonVertices, 3, 2, 2, 6, false},
        {"a ribbon past the limit is thinned", std::vector<std::uint32_t>(10, 4), 0, false, 40, 10, 2, 5, 20, true},
        {"the limit on the GPU too", std::vector<std::uint32_t>(10, 4), 0, true, 24, 10, 4, 3, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> usable;
        // ThinStrands takes the caller's word for which strands are usable. Here only the length
        // counts, but a build can also rule out a strand for other reasons, such as a point that
        // isn't finite.
        for (std::uint32_t n : c.counts) usable.push_back(n >= 2);
        const kx::HairThinning t = kx::ThinStrands(c.counts, usable, c.cpu, c.gpu, c.max_vertices);
        EXPECT_EQ(t.usable, c.usable);
        EXPECT_EQ(t.step, c.step);
        EXPECT_EQ(t.kept, c.kept);
        EXPECT_EQ(t.points, c.points);
        EXPECT_EQ(t.capped, c.capped);
        // Each point becomes two ribbon vertices, one on either side of the strand.
        EXPECT_LE(t.points * 2, c.max_vertices);
    }
}

TEST(HairPlacement, GpuOnlyWhenWantedAllowedAndPresent) {
    struct Case {
        const char* value;   // KX_GPU_HAIR; null: unset
        bool allowed;
    } values[] = {{nullptr, true}, {"0", false}, {"00", true}, {"false", true}, {"", true}, {"1", true}, {"off", true}};
    // Only the exact text "0" refuses the GPU; "00", "false" and "off" still allow it. The message
    // replaces a null value because a null C string must not be streamed.
    for (const auto& c : values) EXPECT_EQ(kx::GpuHairAllowed(c.value), c.allowed) << (c.value ? c.value : "unset");
    // All three conditions must hold: each of the next lines turns off just one of them.
    EXPECT_TRUE(kx::HairOnGpu(true, true, true));
    EXPECT_FALSE(kx::HairOnGpu(false, true, true));   // a groom refusing the GPU
    EXPECT_FALSE(kx::HairOnGpu(true, false, true));   // KX_GPU_HAIR=0
    EXPECT_FALSE(kx::HairOnGpu(true, true, false));   // no GPU compute
}

TEST(HairRibbon, VerticalStrandSeenFromAboveStillHasASide) {
    kx::Vertex a, b;
    const glm::vec3 p(0.0f, 1.0f, 0.0f);
    // The eye straight above a vertical strand: the side falls back to a cross with x.
    kx::RibbonPair(p, p + glm::vec3(0, 0.1f, 0), p - glm::vec3(0, 0.1f, 0), glm::vec3(0, 10, 0), glm::vec3(0, 1, 0), 0.0f,
                   0.01f, 0.3f, -1.0f, a, b);
    const glm::vec3 side = b.position - a.position;
    // Strand and line of sight are parallel here, so their cross product is zero and normalising
    // it would give NaN. The finite check catches a missing fall-back.
    EXPECT_TRUE(std::isfinite(side.x) && std::isfinite(side.y) && std::isfinite(side.z));
    EXPECT_NEAR(glm::length(side), 0.01f, 1e-5f);
    EXPECT_NEAR(side.y, 0.0f, 1e-6f);
    EXPECT_NEAR(glm::length(a.normal), 1.0f, 1e-4f);
    // The negative column passed above stands for an untextured strand: u then runs from 0 to 1
    // across the ribbon, while v is the position along the strand.
    EXPECT_EQ(a.uv, glm::vec2(0.0f, 0.0f));
    EXPECT_EQ(b.uv, glm::vec2(1.0f, 0.0f));
    // At the tip the ribbon narrows to the tip fraction; a textured strand takes its column.
    kx::RibbonPair(p, p, p + glm::vec3(1, 0, 0), glm::vec3(0, 1, 5), glm::vec3(0.0f), 1.0f, 0.01f, 0.3f, 0.25f, a, b);
    // Full width times the tip fraction: 0.01 * 0.3 = 0.003.
    EXPECT_NEAR(glm::distance(a.position, b.position), 0.003f, 1e-6f);
    EXPECT_EQ(a.uv, glm::vec2(0.25f, 1.0f));
    EXPECT_GT(glm::dot(a.normal, glm::vec3(0, 1, 5) - p), 0.0f);   // turned to the eye
}

// Sizes are shares of the screen, so a small one means far away. Hair that is shown hides only
// past the margin: below about 0.05 / 1.15 = 0.0435 or above 0.5 * 1.15 = 0.575. Hidden hair
// returns only inside the plain range, from 0.05 to 0.5. So 0.045 gives either answer depending on
// the state before, which keeps hair near a limit from flickering.
TEST(HairRange, ShownRangeKeepsAFifteenPercentMargin) {
    struct Case {
        bool hidden;
        float size;
        bool expect;
    } cases[] = {
        {false, 0.2f, false},  {false, 0.045f, false}, {false, 0.043f, true}, {false, 0.56f, false},
        {false, 0.58f, true},  {true, 0.045f, true},   {true, 0.05f, false},  {true, 0.56f, true},
        {true, 0.49f, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kx::HairHidden(c.hidden, c.size, 0.05f, 0.5f), c.expect) << c.hidden << " at " << c.size;
}

TEST_F(Hair, GrowsInTheBackgroundAndDrawsRibbons) {
    kx::HairGroom g = Sideways(1000, 4);
    // 1000 strands for a count of 100 give step 10, so 100 strands of 4 points remain. The 400
    // points and 800 vertices below follow from that.
    g.cpu_strands = 100;
    const entt::entity e = Groom("Wig", g);
    Grow();
    const kx::HairSims::HairView v = Soft().Hair().InspectHair(e);
    ASSERT_TRUE(v.built) << log;
    EXPECT_EQ(v.strands, 100u);
    EXPECT_EQ(v.simulated, 10u);
    EXPECT_EQ(v.points, 400u);
    EXPECT_FLOAT_EQ(v.width, 3.0f * 0.002f);
    EXPECT_FALSE(v.on_gpu);
    EXPECT_NE(log.find("Hair on Wig: 100 strands (10 simulated), 400 points, on the CPU; ready "), std::string::npos) << log;
    EXPECT_NE(log.find(" ms of it on the main thread"), std::string::npos);
    const kx::HairGroom& groom = Of(e);
    EXPECT_TRUE(groom.built);
    ASSERT_TRUE(scene.registry.valid(groom.drawn));
    EXPECT_EQ(scene.registry.get<kx::NameComponent>(groom.drawn).name, "Wig_hair");
    EXPECT_TRUE(scene.registry.all_of<kx::Deforming>(groom.drawn));
    const kx::MeshRenderer& mr = scene.registry.get<kx::MeshRenderer>(groom.drawn);
    ASSERT_EQ(mr.parts.size(), 1u);
    EXPECT_EQ(mr.parts[0].material->name, "Wig hair");
    EXPECT_TRUE(mr.parts[0].material->double_sided);
    EXPECT_TRUE(mr.parts[0].mesh->dynamic);
    EXPECT_EQ(mr.parts[0].mesh->vertices.size(), 800u);
    // Four points make three segments, each of two triangles, so 100 * 3 * 6 = 1800 indices.
    EXPECT_EQ(mr.parts[0].mesh->indices.size(), 100u * 3u * 6u);   // two triangles per segment
    Run(2);
    EXPECT_EQ(groom.world_points.size(), 400u);
    EXPECT_EQ(groom.hair_points.size(), 400u);
    EXPECT_EQ(physics.stats.hairs, 1);
    EXPECT_EQ(physics.stats.hair_full, 1);
    EXPECT_EQ(physics.stats.hair_strands, 100);
    EXPECT_EQ(physics.stats.hair_points, 400);
    // The time spent writing the ribbons is part of the total hair time, so it can't exceed it.
    EXPECT_GE(physics.stats.hair_ms, physics.stats.hair_write_ms);

    // A groom that goes takes its ribbons with it.
    const entt::entity drawn = groom.drawn;
    // The ribbon entity's handle was copied out first, because `groom` refers to the very
    // component removed here and must not be read afterwards.
    scene.registry.remove<kx::HairGroom>(e);
    Run(1);
    EXPECT_FALSE(scene.registry.valid(drawn));
    EXPECT_EQ(Soft().HairCount(), 0);
}

TEST_F(Hair, RefusedGroomsWarnAndDrawNothing) {
    kx::HairGroom stub;
    // Five strands of one point each: the counts agree with the points, but no strand has a
    // segment to draw.
    stub.points.assign(5, glm::vec3(0.0f));
    stub.counts.assign(5, 1);
    const entt::entity a = Groom("Stub", stub);
    kx::HairGroom nan = Sideways(3, 4);
    nan.points[1].y = std::nanf("");   // its first strand is skipped, the others are used
    const entt::entity b = Groom("Odd", nan);
    kx::HairGroom boned = Sideways(4, 4);
    // This groom's entity has no skin at all, so the bone can't be found. The hair is still built,
    // with the object itself as its root.
    boned.bone = "Neck";
    const entt::entity c = Groom("Boned", boned);
    Grow();
    EXPECT_EQ(Count(log, "Hair on Stub: no strands of two or more points"), 1u) << log;
    // The two `built` flags differ: the view's says that hair exists, the component's that the
    // groom has been dealt with. A refused groom has the second without the first.
    EXPECT_FALSE(Soft().Hair().InspectHair(a).built);
    EXPECT_TRUE(Of(a).built);   // not tried again
    EXPECT_FALSE(scene.registry.valid(Of(a).drawn));
    EXPECT_EQ(Soft().Hair().InspectHair(b).strands, 2u);
    EXPECT_EQ(Count(log, "Hair on Boned: no bone Neck in its skin (it follows the object)"), 1u) << log;
    EXPECT_EQ(Soft().Hair().InspectHair(c).root, c);
    Run(5);
    EXPECT_EQ(Count(log, "no strands of two or more points"), 1u);
}

TEST_F(Hair, AGroomPastTheEnginesTotalOfPointsIsNotStarted) {
    const entt::entity a = Groom("Mane", Sideways(5000, 8));   // 40,000 points
    const entt::entity b = Groom("Tail", Sideways(2000, 8));   // 16,000: together past the total
    Grow();
    // Exactly one of the two must be built, but the test leaves open which, as it depends on the
    // order in which they are taken.
    EXPECT_NE(Soft().Hair().InspectHair(a).built, Soft().Hair().InspectHair(b).built);
    EXPECT_EQ(Count(log, "points would take the hair past the engine's total of " + std::to_string(kx::kMostHairPoints)),
              1u)
        << log;
    Run(3);   // refused once, not tried again every frame
    EXPECT_NE(Soft().Hair().InspectHair(a).built, Soft().Hair().InspectHair(b).built);
}

TEST_F(Hair, HangsUnderGravity) {
    kx::HairGroom g = Sideways(40, 8);
    // Without stiffness nothing holds the strands in their sideways rest shape, so gravity alone
    // decides where they end up.
    g.stiffness = 0.0f;
    const entt::entity e = Groom("Head", g);
    Grow();
    ASSERT_TRUE(Soft().Hair().InspectHair(e).built) << log;
    Run(180);
    const kx::HairGroom& groom = Of(e);
    ASSERT_EQ(groom.world_points.size(), 320u);
    float lowest = 1e9f;
    for (const glm::vec3& p : groom.world_points) lowest = std::min(lowest, p.y);
    // The roots are at y = 2 and a strand is 7 * 0.02 = 0.14 m long, so a point can't hang much
    // below 1.86. The check asks for just over a third of that drop.
    EXPECT_LT(lowest, 2.0f - 0.05f);   // below the roots
    EXPECT_GT(groom.swing, 0.01f);
    // The strands keep their length.
    for (size_t s = 0; s < 40; ++s)
        for (size_t i = 1; i < 8; ++i)
            EXPECT_NEAR(glm::distance(groom.world_points[s * 8 + i], groom.world_points[s * 8 + i - 1]), 0.02f, 0.002f);
}

TEST_F(Hair, ATeleportSwingsNothing) {
    struct Case {
        float move;
        bool swings;
    } cases[] = {{1.0f, true}, {5.0f, false}};
    for (const Case& c : cases) {
        kx::HairGroom g = Sideways(20, 6);
        // Without gravity the hair stays at rest, so any swing measured below comes from the move.
        g.gravity = 0.0f;
        const entt::entity e = Groom("Mover", g);
        Grow();
        Run(2);
        scene.registry.get<kx::Transform>(e).position.x += c.move;
        // The position was written straight into the component, so the world transforms must be
        // brought up to date before the frame that should see the jump.
        scene.UpdateWorldTransforms();
        // Both moves happen within a single frame. One metre counts as motion that the hair lags
        // behind; five metres count as a teleport that carries the hair along.
        Run(1);
        EXPECT_EQ(Of(e).swing > 1e-3f, c.swings) << c.move << " m: " << Of(e).swing;
        // The groom goes, and a frame runs, before the next case adds another of the same name.
        scene.registry.destroy(e);
        Run(1);
    }
}

TEST_F(Hair, FarHairRunsAtHalfRateThenFreezesAndHidesOutsideItsRange) {
    kx::HairGroom g = Sideways(10, 4);
    // These are limits on screen size, not distances. At 1 m the size is 0.26 / 0.7 = 0.37, inside
    // the range; nearer than about 0.65 m the hair would pass the upper limit and its margin and
    // hide as well.
    g.lod_near = 0.05f;
    g.lod_far = 0.5f;
    const entt::entity e = Groom("Far", g);
    Grow();
    const auto at = [&](float distance) {
        // Each call runs a frame from the new distance and returns a copy of the view, so `half`
        // and `far` keep their values through later calls. The order of calls matters, since
        // whether hair hides depends on whether it was hidden before.
        physics.viewer_position = glm::vec3(0.0f, 2.0f, distance);
        Run(1);
        return Soft().Hair().InspectHair(e);
    };
    // The hair's radius is about 0.26 m: its screen size is 0.26 / (0.7 d).
    EXPECT_EQ(at(1.0f).lod, 0);
    EXPECT_FALSE(at(1.0f).hidden);
    const auto half = at(4.0f);   // size 0.09
    EXPECT_EQ(half.lod, 1);
    EXPECT_EQ(half.rate, kx::HairSettings::kFullRate / 2);
    EXPECT_FALSE(half.hidden);
    const auto far = at(20.0f);   // size 0.019
    EXPECT_EQ(far.lod, 2);
    EXPECT_TRUE(far.hidden);
    EXPECT_TRUE(Of(e).hidden_by_range);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(Of(e).drawn).visible);
    EXPECT_EQ(physics.stats.hair_hidden, 1);
    EXPECT_FALSE(at(1.0f).hidden);
    EXPECT_TRUE(scene.registry.get<kx::MeshRenderer>(Of(e).drawn).visible);
    // The viewer is still at 1 m, inside the range, so only the groom's own switch can hide the
    // ribbons here.
    Of(e).visible = false;
    Run(1);
    EXPECT_FALSE(scene.registry.get<kx::MeshRenderer>(Of(e).drawn).visible);
}

TEST_F(Hair, GroomsFinishInEitherOrderAndClearWaitsForTheirTasks) {
    for (int order = 0; order < 2; ++order) {
        SCOPED_TRACE(order);
        // The big one's preparation takes longer than the small one's.
        const entt::entity big = Groom(order ? "Big" : "Big0", Sideways(order ? 5000 : 20, 8));
        // The sizes swap between rounds: in round 0 the second groom has the 5000 strands, in
        // round 1 the first. The long preparation is thus created once after and once before the
        // short one. Together they have 40,160 points, which must fit within the engine's total.
        const entt::entity small = Groom(order ? "Small" : "Small0", Sideways(order ? 20 : 5000, 8));
        Grow();
        EXPECT_TRUE(Soft().Hair().InspectHair(big).built);
        EXPECT_TRUE(Soft().Hair().InspectHair(small).built);
        EXPECT_NE(Of(big).drawn, Of(small).drawn);
        // Both grooms must be gone before the next round: two rounds together would be 80,320
        // points, past the engine's total.
        scene.registry.destroy(big);
        scene.registry.destroy(small);
        Run(1);
    }
    // Started, then dropped at once with its task still running.
    Groom("Late", Sideways(5000, 8));
    // Grow() can't be used here, as it would wait for the build that Clear() is meant to find
    // unfinished.
    Build();
    Run(1);
    Soft().Clear();
    EXPECT_EQ(Soft().Hair().PendingHairCount(), 0u);
}

TEST_F(Hair, LevelWindBlowsHairThatAnswersIt) {
    scene.environment.wind_direction = glm::vec2(1.0f, 0.0f);
    scene.environment.wind_strength = 1.0f;
    kx::HairGroom calm = Sideways(8, 6);
    calm.stiffness = 0.0f;
    // Every strand is simulated, so the averages below come from simulated strands alone.
    calm.simulated = 1.0f;
    // A copy that differs only in its answer to the wind, so any difference in lean is the wind's
    // doing.
    kx::HairGroom blown = calm;
    blown.wind = 1.0f;
    const entt::entity a = Groom("Calm", calm, glm::vec3(-3, 2, 0));
    const entt::entity b = Groom("Blown", blown, glm::vec3(3, 2, 0));
    Grow();
    Run(60);
    // The wind joins gravity: the blown hair leans downwind, the calm one only hangs.
    const auto lean = [&](entt::entity e, float x) {
        // The mean x offset of all points from the object's own x. The strands stand evenly around
        // the ring, so for hair that only hangs the offsets cancel to zero, and what is left is
        // the lean downwind.
        float sum = 0.0f;
        for (const glm::vec3& p : Of(e).world_points) sum += p.x - x;
        return sum / float(Of(e).world_points.size());
    };
    EXPECT_NEAR(lean(a, -3.0f), 0.0f, 1e-3f);
    EXPECT_GT(lean(b, 3.0f), 0.01f);
}

} // namespace
} // namespace physics_test

namespace physics_test {
namespace {

TEST_F(Hair, FollowsItsBoneOrItsSkin) {
    const entt::entity bone = scene.CreateEntity("Neck");
    // Hair on the bone: the roots ride with the joint.
    kx::HairGroom on_bone = Sideways(6, 4);
    on_bone.bone = "Neck";
    const entt::entity a = Groom("OnBone", on_bone);
    // The skin lists one joint with an identity inverse bind matrix, so points given in the mesh's
    // space are moved by the joint's world transform alone. It has to be there before Grow(),
    // because the build looks up the bone in it.
    scene.registry.emplace<kx::Skin>(a, kx::Skin{{bone}, {glm::mat4(1.0f)}});
    // Hair on the skin: its mesh's vertices all hang on the joint.
    kx::HairGroom skinned = Sideways(6, 4);
    skinned.skinned = true;
    const entt::entity b = Groom("Scalp", skinned, glm::vec3(0.0f));
    // The weight of 2 tests the normalising: taken as it stands it would double the joint's
    // movement, and the roots would end near y = 6 instead of the 3 expected at the end.
    for (kx::Vertex& v : scene.registry.get<kx::MeshRenderer>(b).parts[0].mesh->vertices)
        v.joints = glm::vec4(0.0f), v.weights = glm::vec4(2.0f, 0.0f, 0.0f, 0.0f);   // normalised to 1
    scene.registry.emplace<kx::Skin>(b, kx::Skin{{bone}, {glm::mat4(1.0f)}});
    // Skinned hair grown 0.5 m away from its mesh, and skinned hair without a skin.
    kx::HairGroom far = Sideways(6, 4, 0.7f);
    // The ring of 0.7 around a sphere of 0.2 leaves a gap of about 0.5 m. The log check below
    // matches only the number's start, since the sphere is made of flat faces and the exact
    // distance varies.
    far.skinned = true;
    const entt::entity c = Groom("Far", far, glm::vec3(0.0f));
    scene.registry.emplace<kx::Skin>(c, kx::Skin{{bone}, {glm::mat4(1.0f)}});
    kx::HairGroom bare = Sideways(6, 4);
    bare.skinned = true;
    const entt::entity d = Groom("Bare", bare);
    Grow();
    EXPECT_EQ(Soft().Hair().InspectHair(a).root, bone);
    // Having a skin isn't enough: without its `skinned` flag the groom follows the single bone.
    EXPECT_FALSE(Soft().Hair().InspectHair(a).skinned);
    EXPECT_TRUE(Soft().Hair().InspectHair(b).skinned);
    EXPECT_NE(log.find("Hair on Scalp: 6 strands (1 simulated), 24 points, on the CPU, rooted on its skin; ready "),
              std::string::npos)
        << log;
    EXPECT_EQ(Count(log, "Hair on Far: a root 0.5"), 1u) << log;
    EXPECT_EQ(Count(log, "Hair on Scalp: a root"), 0u);
    EXPECT_EQ(Count(log, "Hair on Bare: Skinned, but its mesh has no skin (its roots follow the object)"), 1u) << log;
    EXPECT_FALSE(Soft().Hair().InspectHair(d).skinned);

    // OnBone's object stands at y = 2, yet its roots are expected at 3 and not 5: the joint places
    // the hair, and the object's own position isn't added.
    scene.registry.get<kx::Transform>(bone).position = glm::vec3(0.0f, 3.0f, 0.0f);
    scene.UpdateWorldTransforms();
    Run(10);
    // The bone's hair and the skin's roots have moved up with the joint.
    EXPECT_NEAR(Of(a).world_points[0].y, 3.0f, 1e-3f);
    // Strands lie one after another, four points each, so index s * 4 is the root of strand s.
    // Only roots are compared, because the other points are free to swing and sag.
    for (size_t s = 0; s < 6; ++s) EXPECT_NEAR(Of(b).world_points[s * 4].y, 3.0f, 0.02f) << s;
}

} // namespace
} // namespace physics_test
