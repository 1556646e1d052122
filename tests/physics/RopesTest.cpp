// Ropes and chains from paths: how a path is cut into pieces, the joints and ties made for them,
// their meshes, a rope hanging from its pin, and a broken link letting the rest fall.
#include <cmath>
#include <string>

#include "PhysicsScene.h"
#include "physics/Ropes.h"
#include "render_data/Material.h"

namespace physics_test {
namespace {

// Builds ropes and chains from a few path points and checks what comes out: piece counts, joints,
// meshes, log lines and motion. Make creates a node, runs BuildRope on it, and leaves the node in
// `path` and the captured stderr in `log`, so both describe only the latest build. The tests then
// read the Rope component from `path`, or find joints by names such as "Rope.joint007", numbered
// from zero. Tests of motion must call Build before Run; the others inspect the freshly built
// scene without simulating.
class Ropes : public PhysicsScene {
protected:
    // A path entity and its rope; the log of the build in `log`.
    size_t Make(const std::string& name, kx::RopeDesc desc) {
        path = scene.CreateEntity(name);
        ::testing::internal::CaptureStderr();
        const size_t n = kx::BuildRope(scene, path, desc);
        log = ::testing::internal::GetCapturedStderr();
        return n;
    }
    // A two-point path; everything else in the desc keeps its default, so a test sets only the
    // fields it is about.
    static kx::RopeDesc Straight(glm::vec3 from, glm::vec3 to) {
        kx::RopeDesc d;
        d.points = {from, to};
        return d;
    }
    const kx::Joint& JointOf(const std::string& node) {
        const entt::entity e = scene.FindEntity(node);
        EXPECT_NE(e, entt::null) << node;
        return scene.registry.get<kx::Joint>(e);
    }
    // Both the kind and the reach flag must match. With the default `reach = false`, Distance
    // joints that serve as reaches are not counted; ask for them with true.
    size_t Kinds(const kx::Rope& rope, kx::JointKind kind, bool reach = false) {
        size_t n = 0;
        for (entt::entity e : rope.joints) {
            const kx::Joint& j = scene.registry.get<kx::Joint>(e);
            n += j.kind == kind && j.reach == reach;
        }
        return n;
    }

    entt::entity path{entt::null};
    std::string log;
};

TEST_F(Ropes, AThreeMetrePathIsTwentyPiecesLinkedPinnedAndHeldToTheirReach) {
    // 3 m at 0.15 m a piece gives 20 pieces. The 40 joints are 19 cones between neighbours, one
    // point joint pinning the start, and 20 distance joints, one reach for each piece.
    kx::RopeDesc desc = Straight({0, 5, 0}, {3, 5, 0});
    ASSERT_EQ(Make("Rope", desc), 20u);
    EXPECT_EQ(Count(log, "Rope Rope: 20 pieces of 0.15 m (3.0 m), 40 joints"), 1u) << log;
    const kx::Rope& rope = scene.registry.get<kx::Rope>(path);
    ASSERT_EQ(rope.pieces.size(), 20u);
    EXPECT_EQ(rope.joints.size(), 40u);
    EXPECT_FLOAT_EQ(rope.length, 3.0f);
    EXPECT_FALSE(rope.chain);
    EXPECT_EQ(Kinds(rope, kx::JointKind::Cone), 19u);
    EXPECT_EQ(Kinds(rope, kx::JointKind::Point), 1u);
    EXPECT_EQ(Kinds(rope, kx::JointKind::Distance, true), 20u);
    // Pinned at the start only, so no tie node is made for the far end.
    EXPECT_EQ(scene.FindEntity("Rope.end"), entt::null);

    // Piece 7 lies along +X between 1.05 and 1.2 m, its capsule turned from +Y.
    const kx::Transform& piece = scene.registry.get<kx::Transform>(rope.pieces[7]);
    EXPECT_EQ(scene.NameOf(rope.pieces[7]), "Rope.007");
    EXPECT_NEAR(glm::distance(piece.position, glm::vec3(1.125f, 5, 0)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(piece.rotation * glm::vec3(0, 1, 0), glm::vec3(1, 0, 0)), 0.0f, 1e-5f);
    // Mass goes by length: a 0.15 m piece at 0.4 per metre weighs 0.06.
    EXPECT_NEAR(scene.registry.get<kx::PhysicsBody>(rope.pieces[7]).mass, 0.15f * 0.4f, 1e-6f);
    const kx::Joint& link = JointOf("Rope.joint007");
    EXPECT_EQ(link.body_a, rope.pieces[7]);
    EXPECT_EQ(link.body_b, rope.pieces[8]);
    // The joint sits where the two pieces meet, at 8 x 0.15 = 1.2 m along the path, not at either
    // centre.
    EXPECT_NEAR(glm::distance(link.pivot, glm::vec3(1.2f, 5, 0)), 0.0f, 1e-5f);
    EXPECT_FLOAT_EQ(link.twist, 20.0f);
    EXPECT_EQ(link.solver_steps, 12);
    EXPECT_FALSE(link.collide);
    EXPECT_EQ(JointOf("Rope.start").b, "");   // pinned to the world
    // A reach runs from the start to the piece's centre, plus 2% slack: piece 19 is centred 19.5 x
    // 0.15 = 2.925 m along, so its limit is 2.9835 m.
    EXPECT_NEAR(JointOf("Rope.reach019").lin_max, 19.5f * 0.15f * 1.02f, 1e-5f);

    // It hangs from its pin: no piece farther from the start than its reach allows.
    ::testing::internal::CaptureStderr();
    Build();
    // The rope starts level at y = 5 and swings, so its end may be rising again by the last frame.
    // Stepping one frame at a time keeps the lowest point it passed.
    float lowest = 5.0f;
    for (int frame = 0; frame < 180; ++frame) {
        Run(1);
        lowest = std::min(lowest, Position(rope.pieces.back()).y);
    }
    const std::string built = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(built, "Joints: 40 made (40 in all)"), 1u) << built;
    for (size_t k = 0; k < rope.pieces.size(); ++k) {
        const float reach = (static_cast<float>(k) + 0.5f) * 0.15f * 1.02f;
        // The 0.03 m is room for the solver, which may overshoot a limit slightly. Piece 0 may be
        // at most 0.0765 + 0.03 m from the pin.
        EXPECT_LT(glm::distance(Position(rope.pieces[k]), glm::vec3(0, 5, 0)), reach + 0.03f) << k;
    }
    EXPECT_LT(lowest, 2.5f);   // it swung down
}

TEST_F(Ropes, PathsArePiecedWithinTheirLimitsOrRefused) {
    struct Case {
        const char* name;
        std::vector<glm::vec3> points;
        float segment;
        // Zero means the path must be refused.
        size_t pieces;
        float piece_length;
    };
    const float inf = INFINITY;
    // 100 m at 0.15 m would need 667 pieces; the cap of 200 stretches each to 0.5 m. Near the end,
    // both points at 3e38 fit in a float but the 6e38 between them doesn't, so finite points alone
    // don't make a path valid.
    const Case cases[] = {
        {"100 m is capped at 200 pieces", {{0, 0, 0}, {100, 0, 0}}, 0.15f, 200, 0.5f},
        {"a bent path is measured along its bends", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, 0.5f, 4, 0.5f},
        {"a short path is one piece", {{0, 0, 0}, {0.001f, 0, 0}}, 0.15f, 1, 0.001f},
        {"one point", {{0, 0, 0}}, 0.15f, 0, 0.0f},
        {"points in one place", {{1, 2, 3}, {1, 2, 3}}, 0.15f, 0, 0.0f},
        {"a path beyond float range", {{0, 0, 0}, {inf, 0, 0}}, 0.15f, 0, 0.0f},
        {"a path longer than a float holds", {{-3e38f, 0, 0}, {3e38f, 0, 0}}, 0.15f, 0, 0.0f},
        {"a path that isn't a number", {{0, 0, 0}, {NAN, 0, 0}}, 0.15f, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx::RopeDesc desc;
        desc.points = c.points;
        desc.segment = c.segment;
        EXPECT_EQ(Make("Line", desc), c.pieces);
        // A refused path returns 0, logs one line and leaves the node without a Rope component, so
        // the checks below, which read that component, must be skipped.
        if (!c.pieces) {
            EXPECT_EQ(Count(log, "Rope Line: its path has no length"), 1u) << log;
            EXPECT_FALSE(scene.registry.all_of<kx::Rope>(path));
            continue;
        }
        char line[96];
        std::snprintf(line, sizeof line, "Rope Line: %zu pieces of %.2f m", c.pieces, double(c.piece_length));
        EXPECT_EQ(Count(log, line), 1u) << log;
        const kx::Rope& rope = scene.registry.get<kx::Rope>(path);
        ASSERT_EQ(rope.pieces.size(), c.pieces);
        // Piece 2 covers 1.0 to 1.5 m of the path. The bend is at 1 m, so its centre, at 1.25 m,
        // is 0.25 m up the second leg.
        if (c.pieces == 4) {   // the third piece starts at the bend and goes up
            EXPECT_NEAR(glm::distance(Position(rope.pieces[2]), glm::vec3(1, 0.25f, 0)), 0.0f, 1e-5f);
        }
        // `rope` refers to a component in the registry, so the scene is cleared only after its
        // last use.
        scene.Clear();
    }
}

TEST_F(Ropes, TiesFollowTheEndsAndPinsAndAChainAlternatesItsLinks) {
    // Unpinned at the start with nothing to hang on: no tie and no reach; the rope falls whole.
    kx::RopeDesc loose = Straight({0, 5, 0}, {1, 5, 0});
    loose.segment = 0.25f;
    loose.pin_start = false;
    ASSERT_EQ(Make("Loose", loose), 4u);
    const kx::Rope& free_rope = scene.registry.get<kx::Rope>(path);
    // Four pieces have three links between them, and nothing else is made.
    EXPECT_EQ(free_rope.joints.size(), 3u);
    EXPECT_EQ(Kinds(free_rope, kx::JointKind::Distance, true), 0u);
    EXPECT_EQ(scene.FindEntity("Loose.start"), entt::null);

    // A chain hung between two objects: ties to both, a reach for every link and one for the end's object.
    Box("Hook", {0, 6, 0}, glm::vec3(0.1f), BodyMotion::Static);
    // The weight must exist before the chain is built, because the last reach below is measured
    // from where it stands.
    Box("Weight", {2, 5, 0}, glm::vec3(0.2f), BodyMotion::Dynamic);
    kx::RopeDesc chain = Straight({0, 6, 0}, {2, 6, 0});
    chain.chain = true;
    chain.segment = 0.5f;
    chain.start = "Hook";
    chain.end = "Weight";
    ASSERT_EQ(Make("Chain", chain), 4u);
    // Ten joints: three links, two ties, four reaches for the pieces and one for the weight.
    EXPECT_EQ(Count(log, "Rope Chain: 4 links of 0.50 m (2.0 m), 10 joints"), 1u) << log;
    const kx::Rope& links = scene.registry.get<kx::Rope>(path);
    EXPECT_TRUE(links.chain);
    EXPECT_EQ(JointOf("Chain.start").b, "Hook");
    EXPECT_EQ(JointOf("Chain.end").b, "Weight");
    EXPECT_EQ(JointOf("Chain.end").chain_index, 3);
    const kx::Joint& last_reach = JointOf("Chain.reach004");
    EXPECT_EQ(last_reach.a, "Weight");
    EXPECT_EQ(last_reach.b, "Hook");
    // The weight's centre is 1 m below the chain's end and the chain is 2 m long, so its reach
    // from the hook is 3 m plus 2%, or 3.06 m.
    EXPECT_NEAR(last_reach.lin_max, (1.0f + 2.0f) * 1.02f, 1e-5f);
    EXPECT_FLOAT_EQ(JointOf("Chain.joint000").twist, 170.0f);
    auto mesh_of = [&](size_t k) { return scene.registry.get<kx::MeshRenderer>(links.pieces[k]).parts[0].mesh; };
    // Compares mesh pointers: links 0 and 2 share one mesh and link 1 has another, which is how
    // neighbours alternate.
    EXPECT_EQ(mesh_of(0), mesh_of(2));
    EXPECT_NE(mesh_of(0), mesh_of(1));
    const auto& material = *scene.registry.get<kx::MeshRenderer>(links.pieces[0]).parts[0].material;
    EXPECT_EQ(material.name, "Chain chain");
    EXPECT_FLOAT_EQ(material.metallic, 1.0f);
}

TEST_F(Ropes, ABrokenLinkLetsThePiecesBeyondItFallAndSaysSoOnce) {
    kx::RopeDesc desc = Straight({0, 5, 0}, {0, 4, 0});   // hanging straight down
    desc.segment = 0.25f;
    ASSERT_EQ(Make("Cord", desc), 4u);
    // Taken by value, so the piece handles don't depend on where the registry keeps the component
    // during the run.
    const kx::Rope rope = scene.registry.get<kx::Rope>(path);
    Build();
    Run(30);
    const entt::entity link = scene.FindEntity("Cord.joint001");
    EXPECT_TRUE(physics.BreakJoint(scene, link, false));
    // The reaches that give way with the link are not reported as events; only the link itself is.
    EXPECT_EQ(physics.TakeJointEvents(), std::vector<entt::entity>{link});
    // Joint 1 ties piece 1 to piece 2, so the reaches of pieces 2 and 3 must go with it. Left
    // whole, the last one would hold piece 3 within 3.5 x 0.25 x 1.02 = 0.89 m of the pin, and it
    // could never fall below about y = 4.1.
    for (const char* name : {"Cord.reach002", "Cord.reach003"}) EXPECT_TRUE(JointOf(name).broken) << name;
    for (const char* name : {"Cord.reach000", "Cord.reach001", "Cord.joint000", "Cord.joint002"})
        EXPECT_FALSE(JointOf(name).broken) << name;
    Run(60);
    EXPECT_LT(Position(rope.pieces[3]).y, 2.0f);                                  // fell away
    EXPECT_GT(Position(rope.pieces[1]).y, 4.0f);                                  // still hangs
    EXPECT_NEAR(Position(rope.pieces[2]).y - Position(rope.pieces[3]).y, 0.25f, 0.03f);   // still linked
}

TEST_F(Ropes, ACapsuleMeshAndALinkMeshHaveTheirRingsAndSize) {
    const auto capsule = kx::MakeCapsuleMesh(0.03f, 0.1f);
    // 130 is 10 rings of 13 vertices: 9 bands of 12 quads, with one extra vertex a ring to close
    // the seam.
    EXPECT_EQ(capsule->vertices.size(), 130u);
    EXPECT_EQ(capsule->indices.size(), 9u * 12u * 6u);
    float top = -1.0f, bottom = 1.0f, widest = 0.0f;
    for (const kx::Vertex& v : capsule->vertices) {
        top = std::max(top, v.position.y);
        bottom = std::min(bottom, v.position.y);
        widest = std::max(widest, glm::length(glm::vec2(v.position.x, v.position.z)));
        EXPECT_NEAR(glm::length(v.normal), 1.0f, 1e-4f);
    }
    // The half height, 0.1, excludes the round caps, so each end reaches 0.1 + 0.03 = 0.13.
    EXPECT_NEAR(top, 0.13f, 1e-5f);
    EXPECT_NEAR(bottom, -0.13f, 1e-5f);
    EXPECT_NEAR(widest, 0.03f, 1e-5f);

    // Link radius 0.045, half length 0.1: the straight parts run between y = -0.055 and 0.055.
    for (bool turned : {false, true}) {
        const auto link = kx::MakeChainLinkMesh(0.01f, 0.045f, 0.1f, turned);
        // 33 rings of 9 vertices, the last repeating the first in both directions, leave 32 x 8
        // quads of six indices.
        EXPECT_EQ(link->vertices.size(), 33u * 9u);
        EXPECT_EQ(link->indices.size(), 32u * 8u * 6u);
        glm::vec3 high(-1.0f);
        for (const kx::Vertex& v : link->vertices) high = glm::max(high, v.position);
        EXPECT_NEAR(high.y, 0.11f, 2e-3f);   // the rings needn't sample the very top
        // The wire's centre line is 0.045 from the axis and the wire adds its own radius of 0.01,
        // giving 0.055 across the link and 0.01 through it. Turning the link swaps x and z.
        EXPECT_NEAR(turned ? high.z : high.x, 0.055f, 1e-4f);
        EXPECT_NEAR(turned ? high.x : high.z, 0.01f, 1e-4f);
    }
}

} // namespace
} // namespace physics_test
