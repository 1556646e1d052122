// Cover points: adding, claims, the lean probes, loose cover, generation along border edges,
// markers and the upkeep that sends points dormant and back.
#include <gtest/gtest.h>

#include <cmath>

#include "CoverLevel.h"
#include "scene/NodeExtras.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"

namespace kx::test {

namespace {

// With a null `lean` the request keeps its default lean, which is a different case from passing
// "none". No direction is set either, so points made here get the default facing.
CoverAddRequest AddAt(glm::vec3 position, const char* height = "low", const char* lean = nullptr) {
    CoverAddRequest r;
    r.position = position;
    r.height = height;
    if (lean) r.lean = lean;
    return r;
}

} // namespace

// The system is reset with an empty world, so no scene, physics or navigation takes part and the
// claim bookkeeping is tested alone. Ids count up from 1 in the order of adding.
TEST(CoverClaims, OwnersHoldOnePointAndClaimingAgainIsHarmless) {
    CoverSystem cover;
    cover.Reset({});
    const std::uint32_t a = cover.Add(AddAt({0, 0, 0}));
    const std::uint32_t b = cover.Add(AddAt({5, 0, 0}));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);

    EXPECT_TRUE(cover.Claim(a, "brain1"));
    EXPECT_TRUE(cover.Claim(a, "brain1")) << "claiming again is harmless";
    EXPECT_FALSE(cover.Claim(a, "brain2"));
    EXPECT_EQ(cover.Owner(a), "brain1");

    // An owner holds one point at a time, so claiming b as "brain1" must free a by itself, with no
    // Release in between.
    EXPECT_TRUE(cover.Claim(b, "brain1")) << "an owner moves";
    EXPECT_EQ(cover.Owner(a), std::nullopt);
    EXPECT_EQ(cover.Owner(b), "brain1");

    // Point a is free at this moment, so the refusal can only come from the empty key and not from
    // another owner.
    EXPECT_FALSE(cover.Claim(a, "")) << "the empty key never claims";
    EXPECT_FALSE(cover.Claim(99, "brain3")) << "no such point";
    cover.Release("brain1");
    EXPECT_EQ(cover.Stats().claimed, 0);

    // The claim is made so that Remove has something to erase. Release has just brought the count
    // to 0, and without this claim the check below would pass even if removal left claims behind.
    EXPECT_TRUE(cover.Claim(a, "brain4"));
    cover.Remove(a);
    EXPECT_EQ(cover.Stats().claimed, 0) << "removal erases the claim";
    EXPECT_EQ(cover.Get(a), std::nullopt);
    // Ids 1 and 2 were handed out and 1 has been removed. The next id is 3 and not a reused 1, so
    // an id kept by a caller can't come to mean a different point.
    EXPECT_EQ(cover.Add(AddAt({1, 0, 1})), 3u) << "ids are never given twice";
}

// The claim carries the entity besides its string key, and through that entity the upkeep learns
// that the owner is gone. NextFrame goes before each ValidateCover because validation does its
// work once a frame.
TEST(CoverClaims, AClaimOfAnEntityThatIsGoneIsLetGoAtTheNextUpkeep) {
    Scene scene;
    CoverSystem cover;
    CoverWorld world;
    world.scene = &scene;
    cover.Reset(world);
    const std::uint32_t id = cover.Add(AddAt({0, 0, 0}));
    const entt::entity fighter = scene.registry.create();
    ASSERT_TRUE(cover.Claim(id, "entity1", fighter));
    cover.NextFrame();
    cover.ValidateCover();
    EXPECT_EQ(cover.Owner(id), "entity1") << "alive: the claim stays";
    // Nothing calls Release after this. The registry no longer knows the handle, and the next
    // upkeep has to notice that on its own.
    scene.registry.destroy(fighter);
    cover.NextFrame();
    cover.ValidateCover();
    EXPECT_EQ(cover.Owner(id), std::nullopt);
}

// Of the heights, only "high" makes a high point: the unknown word "tall" gives a low one. In the
// same way "over" is no side to lean to, so it sets neither flag, as "none" does.
TEST(CoverAdd, HeightLeanAndFacingFollowTheRequest) {
    CoverSystem cover;
    cover.Reset({});
    const struct {
        const char* height;
        const char* lean;
        bool high, left, right;
    } cases[] = {
        {"low", "both", false, true, true},   {"high", "left", true, true, false},
        {"tall", "right", false, false, true}, {"high", "none", true, false, false},
        {"high", "over", true, false, false}, {"low", nullptr, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.height) + " " + (c.lean ? c.lean : "(none)"));
        // Every case is added at the same spot and must come back with its own height and lean, so
        // points added by hand aren't merged with earlier ones there.
        const CoverPoint p = *cover.Get(cover.Add(AddAt({1, 2, 3}, c.height, c.lean)));
        EXPECT_EQ(p.high, c.high);
        EXPECT_EQ(p.lean_left, c.left);
        EXPECT_EQ(p.lean_right, c.right);
        EXPECT_EQ(p.position, glm::vec3(1, 2, 3)) << "no navigation: the point stays where it was put";
        EXPECT_EQ(p.facing, glm::vec3(0, 0, -1)) << "no direction: the default facing";
        EXPECT_EQ(p.source, CoverSource::Added);
    }
    CoverAddRequest r = AddAt({0, 0, 0});
    r.dir = glm::vec3(3, 5, 4);
    // The direction loses its y before it is normalised: (3, 5, 4) becomes (3, 0, 4) with length
    // 5, which gives (0.6, 0, 0.8).
    EXPECT_LT(glm::length(cover.Get(cover.Add(r))->facing - glm::vec3(0.6f, 0, 0.8f)), 1e-5f) << "flattened";
    // Flattening (0, 1, 0) leaves a zero vector that can't be normalised, so the default facing
    // has to step in.
    r.dir = glm::vec3(0, 1, 0);
    EXPECT_EQ(cover.Get(cover.Add(r))->facing, glm::vec3(0, 0, -1)) << "straight up has no facing";
}

// The first point hangs 0.8 m above the floor and is pulled down, with 0.3 m allowed for the
// mesh's own height. The second hangs 3.5 m up, out of reach of the snap, and keeps its exact
// height.
TEST_F(CoverLevel, AddedPointsSnapToTheNavigationMesh) {
    Floor();
    Start(true);
    const CoverPoint near = *cover.Get(cover.Add(AddAt({2, 0.8f, 2})));
    EXPECT_NEAR(near.position.y, 0.0f, 0.3f) << "snapped down to the mesh";
    const CoverPoint far = *cover.Get(cover.Add(AddAt({2, 3.5f, 2})));
    EXPECT_EQ(far.position.y, 3.5f) << "1.5 m or more away: left where it was";
}

// The point stands at the origin with the wall's face 0.6 m ahead. To the right the wall ends at x
// = 0.3, so one can lean out there; to the left it runs on to x = -3, so one can't.
TEST_F(CoverLevel, LeanProbesSeeWallsBesideAndTheEndOfTheCover) {
    // Facing -z, the left is -x. The front wall runs from x = -3 to x = 0.3.
    WallAlongX("Front", -3.0f, 3.3f, -0.6f, 2.5f);
    const struct {
        const char* name;
        bool side_wall;
        bool left, right;
    } cases[] = {{"open left side: the front wall goes on", false, false, true},
                 {"a wall beside on the left", true, false, true}};
    bool built = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene is shared by the cases, so the side wall is added once and stays. It spans x =
        // -0.6 to -0.4, right beside the point's left.
        if (c.side_wall && !built) {
            Box("Side", {-0.5f, 1.25f, 0.0f}, {0.1f, 1.25f, 0.5f});
            built = true;
        }
        // Start comes after the box is added, since the physics bodies are made from what the
        // scene holds at that moment.
        Start(false);
        CoverPoint p;
        p.facing = glm::vec3(0, 0, -1);
        cover.SetLean(p, "auto");
        EXPECT_EQ(p.lean_left, c.left);
        EXPECT_EQ(p.lean_right, c.right);
    }
    // A short wall both ends of which are within reach: lean either way.
    Scene other;
    // A scene of its own is needed, as the fixture's scene already holds the long front wall. This
    // one spans x = -0.3 to 0.3, so both ends are as near as the right end was above.
    AddBoxEntity(other, "Short", {0, 1.25f, -0.7f}, {0.3f, 1.25f, 0.1f}, BodyMotion::Static);
    other.UpdateWorldTransforms();
    PhysicsWorld other_physics;
    other_physics.BuildLevel(other);
    CoverSystem c;
    c.Reset(CoverWorld{&other, &other_physics, nullptr, nullptr, nullptr});
    CoverPoint p;
    p.facing = glm::vec3(0, 0, -1);
    c.ProbeLean(p);
    EXPECT_TRUE(p.lean_left);
    EXPECT_TRUE(p.lean_right);
    // The cover system is new, so its counter starts at zero and holds just this probe: two sides
    // with two casts each.
    EXPECT_EQ(c.State().ray_casts, 4) << "one sideways and one forward cast a side";
}

// Each entity differs from a plain static wall in one respect, so a failing case names the
// condition that broke. "Whole" shows that being breakable isn't enough: the `broken` flag
// decides.
TEST_F(CoverLevel, LooseCoverIsBrokenKnockedOffGoneOrOnTheMove) {
    Floor();
    const entt::entity wall = WallAlongX("Wall", 0, 2, -2);
    const entt::entity piece = WallAlongX("Piece", 3, 1, -2);
    scene.registry.emplace<BreakablePiece>(piece);
    const entt::entity broken = WallAlongX("Broken", 5, 1, -2);
    scene.registry.emplace<Breakable>(broken).broken = true;
    const entt::entity whole = WallAlongX("Whole", 7, 1, -2);
    scene.registry.emplace<Breakable>(whole);
    const entt::entity hinged = WallAlongX("Door", 9, 1, -2);
    scene.registry.emplace<DamagePart>(hinged).hinged = true;
    const entt::entity lost = WallAlongX("Lost", 11, 1, -2);
    scene.registry.emplace<DamagePart>(lost).lost = true;
    const entt::entity disabled = WallAlongX("Disabled", 13, 1, -2);
    const entt::entity crate = Box("Crate", {-5, 0.5f, 0}, {0.5f, 0.5f, 0.5f}, BodyMotion::Dynamic);
    const entt::entity gone = WallAlongX("Gone", 15, 1, -2);
    const entt::entity bodiless = scene.registry.create();
    Start(false);
    // Both changes wait until after Start, so that the two walls first get their bodies and then
    // lose them: one is switched off, the other's entity is destroyed.
    physics.SetBodyEnabled(disabled, false);
    scene.registry.destroy(gone);
    // A null entity counts as firm, while an entity that was destroyed or has no body counts as
    // loose. Having no cover object and having lost it are thus told apart.
    const struct {
        const char* name;
        entt::entity entity;
        bool loose;
    } cases[] = {{"null", entt::null, false},      {"static wall", wall, false},   {"piece", piece, true},
                 {"broken", broken, true},         {"whole", whole, false},        {"hinged", hinged, true},
                 {"lost", lost, true},             {"out of the world", disabled, true},
                 {"resting crate", crate, false},  {"destroyed", gone, true},      {"no body", bodiless, true}};
    for (const auto& c : cases) EXPECT_EQ(cover.IsLooseCover(c.entity), c.loose) << c.name;
    // No physics step runs, so the crate hasn't moved yet. Its velocity alone turns it from firm
    // to loose.
    physics.SetVelocity(crate, {3, 0, 0});
    EXPECT_TRUE(cover.IsLooseCover(crate)) << "a crate on the move";
}

// The agent's box at z = -1 and the limb at z = -2 both stand in the ray's way. The limb carries
// no NavAgent itself and is let through because its parent does.
TEST_F(CoverLevel, RaysPassThePlayerAndAgentsButStopAtWalls) {
    WallAlongX("Wall", -2, 4, -4);
    const entt::entity agent_root = Box("Agent", {0, 1, -1}, {0.3f, 0.9f, 0.3f});
    scene.registry.emplace<NavAgent>(agent_root);
    const entt::entity limb = Box("Limb", {0, 1, -2}, {0.3f, 0.3f, 0.3f}, BodyMotion::Static);
    scene.registry.emplace<Parent>(limb, Parent{agent_root});
    Start(false);
    EXPECT_TRUE(cover.PassesCoverRay(agent_root));
    EXPECT_TRUE(cover.PassesCoverRay(limb)) << "through its parent";
    const CoverHit hit = cover.CoverRay({0, 1, 0}, {0, 0, -1}, 10);
    ASSERT_TRUE(hit.hit);
    // The wall's face is at z = -4, so 4 m is the full way from the caller's origin. Measured from
    // behind the limb at z = -2.3 it would be 1.7 m.
    EXPECT_NEAR(hit.distance, 4.0f, 0.01f) << "measured from the first origin";
    EXPECT_EQ(hit.entity, scene.FindEntity("Wall"));
    // The end points are half a millimetre apart, a line almost without a direction, and it must
    // count as clear. The next line crosses the wall's face at z = -4 on its way to z = -6.
    EXPECT_TRUE(cover.CoverLineClear({0, 1, 0}, {0, 1, 0.0005f}));
    EXPECT_FALSE(cover.CoverLineClear({0, 1, 0}, {0, 1, -6}));
}

// ---- generation

TEST_F(CoverLevel, BorderEdgesAreSampledAboutAMetreApart) {
    Floor();
    // The wall runs from x = -1 to 11, past both ends of the longest edge tested, so no sample
    // goes missing for want of cover behind it.
    WallAlongX("Wall", -1, 12, -0.5f);
    Start(true);
    // Longer edges get one point for each whole metre: 3.9 m gives 3 and 6 m gives 6. An edge of
    // 0.5 m still gets one, while 0.3 m is too short for any.
    const struct {
        float length;
        int points;
    } cases[] = {{0.3f, 0}, {0.5f, 1}, {3.9f, 3}, {6.0f, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // SetEdges also raises the edge version, which makes the next EnsureCover drop the found
        // points and build them anew. Four cases therefore count as four rebuilds at the end.
        SetEdges({BorderEdge({0, 0, 0}, {c.length, 0, 0})});
        // The radius is 1 m, yet all six points of the 6 m edge are expected: points are made for
        // the blocks the query touches and not just within its radius.
        cover.EnsureCover({0, 0, 0}, 1.0f);
        const auto& points = cover.State().points;
        ASSERT_EQ(static_cast<int>(points.size()), c.points);
        for (const CoverPoint& p : points) {
            EXPECT_EQ(p.source, CoverSource::Found);
            EXPECT_EQ(p.facing, glm::vec3(0, 0, -1)) << "toward the wall, not away from it";
            EXPECT_NEAR(p.position.y, 0.0f, 1e-5f) << "the edge's raise taken off";
            // Ids from Add count up from 1, so this bit keeps found ids apart from them. The clear
            // top bit keeps the id positive when read as a signed 32-bit number.
            EXPECT_TRUE(p.id & 0x100000u);
            EXPECT_FALSE(p.id & 0x80000000u);
            // The id follows from place and facing alone, so a rebuild over the same edge gives
            // the same id again. Claims on found points rely on this.
            EXPECT_EQ(p.id, FoundCoverId(p.position, p.facing));
            EXPECT_TRUE(p.high) << "a 2 m wall";
            EXPECT_EQ(p.behind, scene.FindEntity("Wall"));
        }
    }
    EXPECT_EQ(cover.Stats().rebuilds, 4);
}

TEST_F(CoverLevel, CornersAndInnerEdgesPlaceNoTwins) {
    Floor();
    WallAlongX("Wall", -3, 6, -0.5f);
    Start(true);
    // This edge is marked as no border, so it must give no points although the wall is near it
    // too.
    NavEdge inner = BorderEdge({-2, 0, 0.2f}, {2, 0, 0.2f});
    inner.border = false;
    // The first edge is 4 m long and gives four points. The second lies 5 cm beside it, so each of
    // its samples meets a point already there and is dropped.
    SetEdges({BorderEdge({-2, 0, 0}, {2, 0, 0}), BorderEdge({-2, 0, 0.05f}, {2, 0, 0.05f}), inner});
    cover.EnsureCover({0, 0, 0}, 1.0f);
    EXPECT_EQ(cover.State().points.size(), 4u) << "the second edge's samples face the same way within 0.8 m";
}

TEST_F(CoverLevel, BlocksAreScannedOnceAndOnlyNearTheQuery) {
    Floor(40);
    WallAlongX("Near", -1, 3, -0.5f);
    WallAlongX("Far", 29, 3, -0.5f);
    Start(true);
    // Each edge is 1 m long and gives one point, so the found count tells which of the two has
    // been scanned.
    SetEdges({BorderEdge({0, 0, 0}, {1, 0, 0}), BorderEdge({30, 0, 0}, {31, 0, 0})});
    cover.EnsureCover({0, 0, 0}, 1.0f);
    EXPECT_EQ(cover.Stats().found, 1);
    EXPECT_EQ(cover.Stats().blocks, 4) << "the query's box crosses four blocks";
    const int casts = cover.Stats().raycasts;
    // This query reaches from -0.5 to 1.5 on both axes and so touches the same four blocks as the
    // first, which are already scanned.
    cover.EnsureCover({0.5f, 0, 0.5f}, 1.0f);
    EXPECT_EQ(cover.Stats().raycasts, casts) << "scanned blocks and this frame's validation cost nothing";
    cover.EnsureCover({30, 0, 0}, 1.0f);
    EXPECT_EQ(cover.Stats().found, 2);
}

TEST_F(CoverLevel, AClaimOnAFoundPointOutlivesARebuildOnlyBehindTheSameObject) {
    Floor();
    const entt::entity wall = WallAlongX("Wall", -1, 3, -0.5f);
    Start(true);
    SetEdges({BorderEdge({0, 0, 0}, {1, 0, 0})});
    cover.EnsureCover({0, 0, 0}, 1);
    const std::uint32_t id = cover.State().points.at(0).id;
    ASSERT_TRUE(cover.Claim(id, "brain1"));

    // The same edge is set again only to raise the version. The found points are rebuilt, and the
    // claim must find its point again by the id.
    SetEdges({BorderEdge({0, 0, 0}, {1, 0, 0})});
    cover.EnsureCover({0, 0, 0}, 1);
    EXPECT_EQ(cover.Owner(id), "brain1") << "the same spot behind the same wall";

    // The wall is replaced by another of the same size in the same place. EnTT may reuse the freed
    // slot, but with a new version, so the two handles still differ. As in Start, the transforms
    // are updated before the body is made.
    physics.RemoveBody(wall);
    scene.registry.destroy(wall);
    const entt::entity other = WallAlongX("Other", -1, 3, -0.5f);
    scene.UpdateWorldTransforms();
    ASSERT_TRUE(physics.EnsureBody(scene, other));
    SetEdges({BorderEdge({0, 0, 0}, {1, 0, 0})});
    cover.EnsureCover({0, 0, 0}, 1);
    // Place and facing are unchanged, so the id exists again. Only the object behind it differs,
    // and that alone must cost the claim.
    ASSERT_NE(Point(id), nullptr);
    EXPECT_EQ(Point(id)->behind, other);
    EXPECT_EQ(cover.Owner(id), std::nullopt) << "behind another object: the claim went";
}

// Both sources are on offer, a wall and a valid marker within the 10 m radius, so it is the
// missing mesh that leaves the list empty. No ray may be spent on the way either.
TEST_F(CoverLevel, WithoutANavigationMeshThereAreNoFoundOrMarkerPoints) {
    WallAlongX("Wall", -1, 3, -0.5f);
    const entt::entity marker = scene.CreateEntity("Marker", Transform{});
    scene.registry.emplace<CustomProps>(marker, CustomProps{R"({"cover": "high"})"});
    Start(false);
    cover.EnsureCover({0, 0, 0}, 10);
    EXPECT_EQ(cover.Stats().points, 0);
    EXPECT_EQ(cover.Stats().raycasts, 0);
}

TEST_F(CoverLevel, MarkersReadTheirCoverKeyOnce) {
    Floor();
    WallAlongX("Wall", -10, 20, -1.0f);
    // The values false and 0 turn a marker off, as do a missing key and text that isn't JSON. The
    // values true and 2 mean high cover, the same as the word "high".
    const struct {
        const char* props;
        bool marker, high, left, right;
    } cases[] = {
        {R"({"cover": false})", false, false, false, false},
        {R"({"cover": 0})", false, false, false, false},
        {R"({"other": 1})", false, false, false, false},
        {"not json", false, false, false, false},
        {R"({"cover": "high", "cover_lean": "left"})", true, true, true, false},
        {R"({"cover": "low"})", true, false, false, false},
        {R"({"cover": true, "cover_lean": "none"})", true, true, false, false},
        {R"({"cover": 2, "cover_lean": "both"})", true, true, true, true},
    };
    // The markers stand 2 m apart from x = -8 to x = 6, all in front of the wall. The search below
    // accepts 0.3 m, so no case can pick up its neighbour.
    float x = -8;
    for (const auto& c : cases) {
        Transform t;
        t.position = {x, 0, 0};
        const entt::entity e = scene.CreateEntity(c.props, t);
        scene.registry.emplace<CustomProps>(e, CustomProps{c.props});
        x += 2;
    }
    Transform far;
    far.position = {50, 0, 0};
    const entt::entity copy = scene.CreateEntity("Template copy", far);
    scene.registry.emplace<CustomProps>(copy, CustomProps{R"({"cover": "high"})"});
    // The entity has a valid cover key and is left out only for its Template component. The loop
    // below looks just along the row, so it is the total count that would show this one.
    scene.registry.emplace<Template>(copy);
    Start(true);
    // With no edges there are no found points, so whatever the list holds came from a marker.
    SetEdges({});
    cover.EnsureCover({0, 0, 0}, 1);
    std::size_t markers = 0;
    x = -8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.props);
        const CoverPoint* p = nullptr;
        for (const CoverPoint& q : cover.State().points)
            if (std::abs(q.position.x - x) < 0.3f) p = &q;
        // The step is taken before the early `continue`, so cases without a marker still move on
        // to the next place.
        x += 2;
        ASSERT_EQ(p != nullptr, c.marker);
        if (!p) continue;
        markers += 1;
        EXPECT_EQ(p->source, CoverSource::Marker);
        EXPECT_EQ(p->high, c.high);
        EXPECT_EQ(p->lean_left, c.left);
        EXPECT_EQ(p->lean_right, c.right);
        EXPECT_EQ(p->facing, glm::vec3(0, 0, -1));
    }
    EXPECT_EQ(cover.Stats().markers, static_cast<int>(markers));
    cover.EnsureCover({0, 0, 0}, 1);
    EXPECT_EQ(cover.Stats().markers, static_cast<int>(markers)) << "read once a level";
}

// ---- upkeep

TEST_F(CoverLevel, BrokenCoverSendsItsPointsDormantAndMendedCoverBringsThemBack) {
    Floor();
    const entt::entity wall = WallAlongX("Wall", -4, 7, -0.5f);
    scene.registry.emplace<Breakable>(wall);
    Start(true);
    SetEdges({BorderEdge({0, 0, 0}, {2, 0, 0})});
    // Added before the first EnsureCover, this point comes first in the list and the two found
    // ones follow. That is why index 1 below is a found point.
    const std::uint32_t added = cover.Add(AddAt({-2.5f, 0, 0}, "high", "none"));
    cover.EnsureCover({0, 0, 0}, 1);
    ASSERT_EQ(cover.Stats().points, 3);
    const std::uint32_t found = cover.State().points.at(1).id;
    ASSERT_TRUE(cover.Claim(found, "brain1"));

    // EnsureCover has already validated in this frame, so the change goes unseen until NextFrame.
    scene.registry.get<Breakable>(wall).broken = true;
    cover.EnsureCover({0, 0, 0}, 1);
    EXPECT_EQ(cover.Stats().points, 3) << "validated once a frame";
    // No ValidateCover is called here: the first Get of the new frame runs the upkeep itself.
    cover.NextFrame();
    EXPECT_EQ(cover.Get(found), std::nullopt);
    EXPECT_EQ(cover.Get(added), std::nullopt) << "the added point found its cover at the first validation";
    EXPECT_EQ(cover.Stats().dormant, 3);
    EXPECT_EQ(cover.Stats().dropped, 3);
    EXPECT_EQ(cover.Stats().claimed, 0);

    scene.registry.get<Breakable>(wall).broken = false;
    EXPECT_EQ(cover.Get(found), std::nullopt) << "not before the next frame";
    cover.NextFrame();
    EXPECT_TRUE(cover.Get(found).has_value());
    EXPECT_EQ(cover.Stats().restored, 3);
    EXPECT_EQ(cover.Stats().dormant, 0);

    // The points are sent dormant again first, so that the destruction below meets dormant points.
    // Those wait for their cover to mend, and once its entity is gone they must be erased and not
    // kept waiting.
    scene.registry.get<Breakable>(wall).broken = true;
    cover.NextFrame();
    cover.ValidateCover();
    physics.RemoveBody(wall);
    scene.registry.destroy(wall);
    cover.NextFrame();
    cover.ValidateCover();
    EXPECT_EQ(cover.Stats().dormant, 0) << "its cover destroyed: gone for good";
    EXPECT_EQ(cover.Stats().points, 0);
}

TEST_F(CoverLevel, CoverThatIsKnockedAwayTakesItsFoundPointsWithIt) {
    Floor();
    const entt::entity crate = Box("Crate", {1, 0.6f, -1.0f}, {2.0f, 0.6f, 0.5f}, BodyMotion::Dynamic);
    const entt::entity block = Box("Block", {-6, 0.6f, -1.0f}, {1.0f, 0.6f, 0.5f}, BodyMotion::Dynamic);
    Start(true);
    // The 2 m edge gives two points behind the crate, the 1 m edge one behind the block: three in
    // all.
    SetEdges({BorderEdge({0, 0, 0}, {2, 0, 0}), BorderEdge({-6.5f, 0, 0}, {-5.5f, 0, 0})});
    cover.EnsureCover({-2, 0, 0}, 6);
    ASSERT_EQ(cover.Stats().found, 3);
    // Velocity alone sends the points dormant, since no physics step has moved either box.
    physics.SetVelocity(crate, {0, 0, -4});
    physics.SetVelocity(block, {0, 0, -4});
    cover.NextFrame();
    cover.ValidateCover();
    EXPECT_EQ(cover.Stats().dormant, 3) << "cover on the move";
    physics.SetVelocity(crate, {0, 0, 0});
    physics.SetVelocity(block, {0, 0, 0});
    // The crate now rests 5.5 m from its points, so they are deleted. The block also rests again
    // but never left its place, so its point is restored.
    physics.Teleport(crate, {1, 0.6f, -6.0f}, glm::quat(1, 0, 0, 0));
    cover.NextFrame();
    cover.ValidateCover();
    EXPECT_EQ(cover.Stats().dormant, 0);
    EXPECT_EQ(cover.Stats().found, 1) << "the crate came to rest elsewhere; the block where it was";
    EXPECT_EQ(cover.Stats().restored, 1);
    EXPECT_EQ(cover.State().points.at(0).behind, block);
}

// NaN compares false with every number, so a distance test can't place such a marker. It must be
// left out, and the warning has to name the entity so that it can be found.
TEST_F(CoverLevel, AMarkerWhosePlaceIsNotFiniteIsLeftOutWithAWarning) {
    Floor();
    Transform t;
    t.position = {std::nanf(""), 0, 0};
    const entt::entity marker = scene.CreateEntity("Broken marker", t);
    scene.registry.emplace<CustomProps>(marker, CustomProps{R"({"cover": "high"})"});
    Start(true);
    ::testing::internal::CaptureStderr();
    cover.EnsureCover({0, 0, 0}, 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cover.Stats().markers, 0);
    EXPECT_NE(log.find("'Broken marker'"), std::string::npos) << log;
}

TEST(CoverCap, ALevelKeepsAtMostTheCapAndSaysSoOnce) {
    CoverSystem cover;
    cover.Reset({});
    ::testing::internal::CaptureStderr();
    std::uint32_t last = 0;
    // The points are spread on a grid 100 wide with 1 m between them: i = 205 lands at (5, 0, 2).
    // The last five go past the cap, and `last` ends as 0, which is no valid id since ids start at
    // 1.
    for (std::size_t i = 0; i < kMaxCoverPoints + 5; ++i) last = cover.Add(AddAt({float(i % 100), 0, float(i / 100)}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(last, 0u) << "refused past the cap";
    EXPECT_EQ(cover.Stats().points, static_cast<int>(kMaxCoverPoints));
    std::size_t warnings = 0;
    // Each search starts one character after the last match, so every occurrence is counted. Five
    // refused points must still give a single warning.
    for (std::size_t at = log.find("cover points"); at != std::string::npos; at = log.find("cover points", at + 1))
        warnings += 1;
    EXPECT_EQ(warnings, 1u) << log;
}

} // namespace kx::test
