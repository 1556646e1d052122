// Cloth, hair, joint and rope keys of a node.
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Base64Text.h"
#include "NodeKeysFixture.h"
#include "scene/Extras.h"

namespace nodekeys_test {
namespace {

using scenetest::Base64;

// Points in Blender axes as the base64 text of little-endian float triples, plus extra bytes.
std::string HairPoints(size_t count, size_t extraBytes = 0) {
    // Point i is (i, i + 0.5, 2) in Blender's axes, so the points differ and a swapped axis shows
    // up. Point 1, for example, is (1, 1.5, 2) and has to come back as (1, 2, -1.5).
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        float p[3] = {float(i), float(i) + 0.5f, 2.0f};
        const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
        // Copies the floats as they lie in memory, 12 bytes a point, so the text is little-endian
        // only on a little-endian machine.
        bytes.insert(bytes.end(), b, b + 12);
    }
    // These bytes make an unfinished point at the end: HairPoints(2, 1) gives 2 * 12 + 1 = 25
    // bytes, and the reader has to drop the last one.
    bytes.insert(bytes.end(), extraBytes, 7);
    return Base64(bytes);
}

using NodeKeysPhysics = NodeKeys;

TEST_F(NodeKeysPhysics, ClothKeysAreClampedAndConverted) {
    struct Case {
        json keys;
        // A function per case, so that each one compares just the fields its own keys bear on.
        std::function<void(const kx::Cloth&)> check;
    };
    const Case cases[] = {
        {json::object(),
         [](const kx::Cloth& c) {
             EXPECT_FLOAT_EQ(c.stiffness, 0.9f);
             EXPECT_EQ(c.iterations, 5);
             EXPECT_FLOAT_EQ(c.density, 0.3f);
             EXPECT_TRUE(c.pins.empty());
         }},
        {{{"kx_cloth_iterations", 0}, {"kx_cloth_density", 0}, {"kx_cloth_stiffness", 1.5}, {"kx_cloth_bend", -2}},
         [](const kx::Cloth& c) {
             // Zero isn't accepted for either of these two: the iterations are raised to 1 and the
             // density to 0.01. Bend and stiffness may reach the ends of their 0 to 1 range.
             EXPECT_EQ(c.iterations, 1);
             EXPECT_FLOAT_EQ(c.density, 0.01f);
             EXPECT_FLOAT_EQ(c.stiffness, 1.0f);
             EXPECT_FLOAT_EQ(c.bend, 0.0f);
         }},
        {{{"kx_cloth_iterations", 80}, {"kx_cloth_damping", -1}, {"kx_cloth_gravity", -3}, {"kx_cloth_gusts", 4}},
         [](const kx::Cloth& c) {
             EXPECT_EQ(c.iterations, 50);
             EXPECT_FLOAT_EQ(c.damping, 0.0f);
             EXPECT_FLOAT_EQ(c.gravity, -3.0f);  // a factor, unclamped
             EXPECT_FLOAT_EQ(c.gusts, 1.0f);
         }},
        {{{"kx_cloth_wind", {1, 2, 3}}, {"kx_cloth_pins", {1, 2, 3, 0.5, 4, 5, 6, 1, 9}}},
         [](const kx::Cloth& c) {
             // Blender's z is up, the engine's y is: (x, y, z) becomes (x, z, -y), so (1, 2, 3)
             // turns into (1, 3, -2). The wind is turned like a position.
             EXPECT_EQ(c.wind, glm::vec3(1, 3, -2));
             ASSERT_EQ(c.pins.size(), 2u);  // the ninth number is ignored
             EXPECT_EQ(c.pins[0].position, glm::vec3(1, 3, -2));
             // A pin is four numbers, a position and its w. Only the position changes axes; w is
             // taken as it stands.
             EXPECT_FLOAT_EQ(c.pins[0].w, 0.5f);
             EXPECT_EQ(c.pins[1].position, glm::vec3(4, 6, -5));
         }},
        // Wrong JSON types take the defaults; a pin list with a text in it counts as missing.
        {{{"kx_cloth_iterations", "9"}, {"kx_cloth_wind", "east"}, {"kx_cloth_pins", {1, 2, "x", 4}}},
         [](const kx::Cloth& c) {
             // The text "9" isn't turned into a number, so the default of 5 stands.
             EXPECT_EQ(c.iterations, 5);
             EXPECT_EQ(c.wind, glm::vec3(0));
             EXPECT_TRUE(c.pins.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        entt::entity e = Node();
        kx::ReadCloth(loader, e, c.keys);
        // The first case shows that ReadCloth makes a cloth even from an empty object, so whoever
        // calls it has to decide beforehand whether the node is a cloth.
        ASSERT_NE(Get<kx::Cloth>(e), nullptr);
        c.check(*Get<kx::Cloth>(e));
    }
}

TEST_F(NodeKeysPhysics, ClothReplacesAnEarlierOne) {
    entt::entity e = Node();
    kx::ReadCloth(loader, e, {{"kx_cloth_iterations", 7}});
    // The second read meets an entity that already has a cloth. EnTT's plain emplace requires that
    // the component isn't there yet, so the reader has to replace it.
    kx::ReadCloth(loader, e, {{"kx_cloth_iterations", 9}});
    EXPECT_EQ(Get<kx::Cloth>(e)->iterations, 9);
}

TEST_F(NodeKeysPhysics, HairPointsAndCounts) {
    struct Case {
        const char* name;
        json keys;
        bool groom;
        std::vector<uint32_t> counts;
        size_t points;
    };
    // Counts are taken in order while their total still fits. With 8 points, 3 and 4 make 7, and 5
    // more would make 12, so the list ends at {3, 4}. A bad element becomes 0 and keeps its place,
    // so the counts after it stay with their own strands. If not even the first count fits, as 9
    // doesn't, no groom is made.
    const Case cases[] = {
        {"25 bytes give two points", {{"kx_hair_points", HairPoints(2, 1)}, {"kx_hair_counts", {2}}}, true, {2}, 2},
        {"counts stop before the total passes the points",
         {{"kx_hair_points", HairPoints(8)}, {"kx_hair_counts", {3, 4, 5}}}, true, {3, 4}, 8},
        {"a negative count gives 0", {{"kx_hair_points", HairPoints(8)}, {"kx_hair_counts", {-1, 2}}}, true, {0, 2}, 8},
        {"a text count gives 0", {{"kx_hair_points", HairPoints(8)}, {"kx_hair_counts", {"3", 2}}}, true, {0, 2}, 8},
        {"first count too large", {{"kx_hair_points", HairPoints(8)}, {"kx_hair_counts", {9}}}, false, {}, 0},
        {"no counts", {{"kx_hair_points", HairPoints(8)}}, false, {}, 0},
        {"counts not an array", {{"kx_hair_points", HairPoints(8)}, {"kx_hair_counts", 8}}, false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entt::entity e = Node();
        ::testing::internal::CaptureStderr();
        kx::ReadHair(loader, e, c.keys);
        // Bad counts pass without a message, even when they cost the groom; only unreadable points
        // are reported, as a later test checks.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        const kx::HairGroom* h = Get<kx::HairGroom>(e);
        ASSERT_EQ(h != nullptr, c.groom);
        // In the cases without a groom the expected counts and points are mere fillers and aren't
        // compared.
        if (!h) continue;
        EXPECT_EQ(h->counts, c.counts);
        ASSERT_EQ(h->points.size(), c.points);
        EXPECT_EQ(h->points[1], glm::vec3(1.0f, 2.0f, -1.5f));  // (x, z, -y)
    }
}

TEST_F(NodeKeysPhysics, HairEdgeValues) {
    struct Case {
        const char* name;
        json keys;
        size_t points;
        float simulated, lod_near, lod_far;
    };
    // The defaults show wherever a key is left out: 0.1 for simulated, and 0 to 1e9 for the two
    // distances. A far distance of 0 reads as 1e9 and not as "hidden from the start", while a
    // negative near distance becomes 0. The 13 bytes are one point of 12 and one byte over.
    const Case cases[] = {
        {"13 bytes give one point", {{"kx_hair_points", HairPoints(1, 1)}, {"kx_hair_counts", {1}}}, 1, 0.1f, 0.0f, 1e9f},
        {"simulated 0 reads as 0.01", {{"kx_hair_points", HairPoints(2)}, {"kx_hair_counts", {2}}, {"kx_hair_simulated", 0}},
         2, 0.01f, 0.0f, 1e9f},
        {"simulated 5 reads as 1", {{"kx_hair_points", HairPoints(2)}, {"kx_hair_counts", {2}}, {"kx_hair_simulated", 5}},
         2, 1.0f, 0.0f, 1e9f},
        {"lod (-2, 0) reads as (0, 1e9)",
         {{"kx_hair_points", HairPoints(2)}, {"kx_hair_counts", {2}}, {"kx_hair_lod", {-2, 0}}}, 2, 0.1f, 0.0f, 1e9f},
        {"lod (0.05, 0.5)", {{"kx_hair_points", HairPoints(2)}, {"kx_hair_counts", {2}}, {"kx_hair_lod", {0.05, 0.5}}}, 2,
         0.1f, 0.05f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entt::entity e = Node();
        kx::ReadHair(loader, e, c.keys);
        const kx::HairGroom* h = Get<kx::HairGroom>(e);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->points.size(), c.points);
        EXPECT_FLOAT_EQ(h->simulated, c.simulated);
        EXPECT_FLOAT_EQ(h->lod_near, c.lod_near);
        EXPECT_FLOAT_EQ(h->lod_far, c.lod_far);
        // The reader only fills in the record: nothing is built yet and there is no entity that
        // draws the hair.
        EXPECT_FALSE(h->built);
        EXPECT_EQ(h->drawn, entt::entity{entt::null});
    }
}

TEST_F(NodeKeysPhysics, HairValuesAreClamped) {
    entt::entity e = Node();
    kx::ReadHair(loader, e,
                 {{"kx_hair_points", HairPoints(4)}, {"kx_hair_counts", {4}}, {"kx_hair_width", 0},
                  {"kx_hair_tip", 2}, {"kx_hair_simulated", 0}, {"kx_hair_cpu_strands", -5},
                  {"kx_hair_lod", {5, 0}}, {"kx_hair_wind", -1}, {"kx_hair_hold", 3}, {"kx_hair_bone", "Head"}});
    const kx::HairGroom& h = *Get<kx::HairGroom>(e);
    EXPECT_FLOAT_EQ(h.width, 0.00001f);
    EXPECT_FLOAT_EQ(h.tip, 1.0f);
    EXPECT_FLOAT_EQ(h.simulated, 0.01f);
    EXPECT_EQ(h.cpu_strands, 0);
    // The pair (5, 0) keeps its near distance, and the far one becomes 1e9, so the far end doesn't
    // land below the near end.
    EXPECT_FLOAT_EQ(h.lod_near, 5.0f);
    EXPECT_FLOAT_EQ(h.lod_far, 1e9f);
    EXPECT_FLOAT_EQ(h.wind, 0.0f);
    EXPECT_FLOAT_EQ(h.hold, 1.0f);
    EXPECT_EQ(h.bone, "Head");

    entt::entity f = Node();
    kx::ReadHair(loader, f, {{"kx_hair_points", HairPoints(4)}, {"kx_hair_counts", {4}}, {"kx_hair_lod", {true, 10}}});
    EXPECT_FLOAT_EQ(Get<kx::HairGroom>(f)->lod_near, 0.0f);  // booleans don't count
    // The pair is refused as a whole: 10 alone would be a usable far distance, but next to a
    // boolean it is dropped too.
    EXPECT_FLOAT_EQ(Get<kx::HairGroom>(f)->lod_far, 1e9f);
}

TEST_F(NodeKeysPhysics, UnreadableHairPointsWarnOnceAndMakeNoGroom) {
    for (const json& points : {json("not*base64"), json(""), json(12)}) {
        SCOPED_TRACE(points.dump());
        entt::entity e = Node("Wig");
        ::testing::internal::CaptureStderr();
        // The count of 1 is well formed, so the points are the only reason for the groom to fail.
        // The node has a name of its own here because the warning has to say whose hair it is.
        kx::ReadHair(loader, e, {{"kx_hair_points", points}, {"kx_hair_counts", {1}}});
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(Count(log, "Wig: its hair's points can't be read"), 1u) << log;
        EXPECT_EQ(Get<kx::HairGroom>(e), nullptr);
    }
}

TEST_F(NodeKeysPhysics, JointKindsAndBodies) {
    struct Case {
        json keys;
        std::optional<kx::JointKind> kind;  // none: no joint
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {{{"kx_joint", "hinge"}, {"kx_joint_a", "Door"}, {"kx_joint_b", "Frame"}}, kx::JointKind::Hinge, "Door", "Frame"},
        {{{"kx_joint", "distance"}}, kx::JointKind::Distance, "", ""},
        {{{"kx_joint", "fixed"}}, kx::JointKind::Fixed, "", ""},
        {{{"kx_joint", 3}}, kx::JointKind::Point, "", ""},  // not text: the default "point"
        {{{"kx_joint", nullptr}, {"kx_joint_b", "Lamp"}}, kx::JointKind::Point, "Lamp", ""},  // one body is always `a`
        {{{"kx_joint", "Hinge"}}, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        entt::entity e = Node("Gate");
        ::testing::internal::CaptureStderr();
        kx::ReadJoint(loader, e, c.keys);
        const std::string log = ::testing::internal::GetCapturedStderr();
        const kx::Joint* j = Get<kx::Joint>(e);
        // Kind names are case-sensitive, and an unknown text makes no joint at all. A value that
        // isn't text is treated differently: it falls back to a point joint.
        if (!c.kind) {
            EXPECT_EQ(j, nullptr);
            EXPECT_EQ(Count(log, "Gate: no joint type Hinge"), 1u) << log;
            continue;
        }
        // Falling back to the point joint is silent, so a log that isn't empty means that a reader
        // started to warn about a valid case.
        EXPECT_EQ(log, "");
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->kind, *c.kind);
        // A body that isn't named comes out as an empty name. With only kx_joint_b given, "Lamp"
        // moves to `a` and `b` is left empty.
        EXPECT_EQ(j->a, c.a);
        EXPECT_EQ(j->b, c.b);
    }
}

TEST_F(NodeKeysPhysics, JointLimitsAndMotor) {
    entt::entity e = Node();
    kx::ReadJoint(loader, e,
                  {{"kx_joint", "generic"}, {"kx_joint_ang", {-30, 45}}, {"kx_joint_lin", {1, 2, 3}},
                   {"kx_joint_lin_lo", {0, 0, 0}}, {"kx_joint_motor_max", -4}, {"kx_joint_break", -1},
                   {"kx_joint_swing", 20}, {"kx_joint_collide", 1}, {"kx_joint_enabled", false}});
    const kx::Joint& j = *Get<kx::Joint>(e);
    EXPECT_TRUE(j.has_ang_limits);
    EXPECT_FLOAT_EQ(j.ang_min, -30.0f);
    EXPECT_FLOAT_EQ(j.ang_max, 45.0f);
    EXPECT_FALSE(j.has_lin_limits);  // three numbers are not a pair
    EXPECT_EQ(j.lin_lo, glm::vec3(0));
    // Only the lower limits were given, yet the upper ones read 0 as well. Lower isn't above upper
    // then, so the linear axes aren't free, unlike the angular ones below.
    EXPECT_EQ(j.lin_hi, glm::vec3(0));
    EXPECT_EQ(j.ang_lo, glm::vec3(1));  // by default every axis is free (lower above upper)
    EXPECT_FLOAT_EQ(j.motor_max, 0.0f);
    EXPECT_FLOAT_EQ(j.break_force, 0.0f);
    EXPECT_FLOAT_EQ(j.swing, 20.0f);
    // The number 1 works as true for a flag, although true doesn't work as a number in the hair
    // distances above.
    EXPECT_TRUE(j.collide);
    EXPECT_FALSE(j.enabled);
}

// Puts a recorder in place of the rope builder, so the tests see the description that ReadRope
// hands over without building a rope. The services are global and the recorder holds a pointer to
// this fixture, which gtest deletes after each test, so TearDown has to take it out again.
class NodeKeysRope : public NodeKeys {
protected:
    void SetUp() override {
        NodeKeys::SetUp();
        kx::GetNodeKeyServices().build_rope = [this](kx::Scene&, entt::entity e, const kx::RopeDesc& r) {
            built.push_back({e, r});
        };
    }
    void TearDown() override { kx::GetNodeKeyServices().build_rope = nullptr; }
    std::vector<std::pair<entt::entity, kx::RopeDesc>> built;
};

TEST_F(NodeKeysRope, RopeKeysReachTheBuilder) {
    struct Case {
        json keys;
        std::function<void(const kx::RopeDesc&)> check;
    };
    const Case cases[] = {
        {{{"kx_rope_points", {0, 0, 0, 0, 0, -2, 7}}, {"kx_rope_style", "chain"}, {"kx_rope_start", "Hook"}},
         [](const kx::RopeDesc& r) {
             // Seven numbers make two points, and the one left over is dropped. The second point,
             // (0, 0, -2) in Blender's axes, hangs straight down and becomes (0, -2, 0).
             ASSERT_EQ(r.points.size(), 2u);
             EXPECT_EQ(r.points[1], glm::vec3(0, -2, 0));
             EXPECT_TRUE(r.chain);
             EXPECT_EQ(r.start, "Hook");
             // Neither pin key was given: by default the start is held and the end is free.
             EXPECT_TRUE(r.pin_start);
             EXPECT_FALSE(r.pin_end);
         }},
        {{{"kx_rope_bend", 0}, {"kx_rope_style", "Chain"}, {"kx_rope_radius", 0}, {"kx_rope_segment", 0},
          {"kx_rope_mass", 0}, {"kx_rope_break", -3}},
         [](const kx::RopeDesc& r) {
             // The bend is kept between 1 and 170: the 0 here is raised to 1, and the 200 in the
             // last case comes down to 170.
             EXPECT_FLOAT_EQ(r.bend, 1.0f);
             // Only the exact text "chain" gives a chain. An unknown style isn't refused, as an
             // unknown joint kind is; the rope is still handed over.
             EXPECT_FALSE(r.chain);
             EXPECT_FLOAT_EQ(r.radius, 0.002f);
             EXPECT_FLOAT_EQ(r.segment, 0.01f);
             EXPECT_FLOAT_EQ(r.mass, 0.001f);
             EXPECT_FLOAT_EQ(r.break_force, 0.0f);
             EXPECT_TRUE(r.points.empty());  // handed over all the same
         }},
        {{{"kx_rope_bend", 200}, {"kx_rope_color", {1, 0, 0}}},
         [](const kx::RopeDesc& r) {
             EXPECT_FLOAT_EQ(r.bend, 170.0f);
             EXPECT_EQ(r.color, glm::vec3(1, 0, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.dump());
        // The recorder appends, so the list is emptied before each case; without this the size
        // check below would fail from the second case on.
        built.clear();
        entt::entity e = Node();
        kx::ReadRope(loader, e, c.keys);
        ASSERT_EQ(built.size(), 1u);
        EXPECT_EQ(built[0].first, e);
        c.check(built[0].second);
    }
}

TEST_F(NodeKeysRope, EveryPathReachesTheBuilderWhichMeasuresIt) {
    // However long, or beyond float range: the builder caps the pieces and refuses what it can't measure.
    for (const json& points : {json{0, 0, 0, 100000, 0, 0}, json{0, 0, 0, 1e39, 0, 0}}) {
        built.clear();
        ::testing::internal::CaptureStderr();
        // The first path is 100000 long, which at 0.01 a segment would be ten million pieces; the
        // second ends at 1e39, above float's limit of about 3.4e38. ReadRope neither shortens,
        // refuses nor reports them, so the limits stay in one place, the builder.
        kx::ReadRope(loader, Node("Cable"), {{"kx_rope_points", points}, {"kx_rope_segment", 0.01}});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(built.size(), 1u);
    }
}

} // namespace
} // namespace nodekeys_test
