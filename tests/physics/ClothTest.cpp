// Cloth: welding a mesh into particles and faces, the refusals, pins, hanging, draping over a
// box, the wind, the level of detail, freezing and thawing, and skinned cloth.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PhysicsScene.h"
#include "physics/ClothSim.h"
#include "physics/SoftBodies.h"
#include "render_data/Material.h"

namespace physics_test {
namespace {

using kx::Vertex;

// A flat grid of nx × nz vertices, `size` wide, in the mesh's x-z plane.
std::shared_ptr<kx::Mesh> Grid(int nx, int nz, float size) {
    std::vector<Vertex> v;
    std::vector<uint32_t> idx;
    for (int j = 0; j < nz; ++j)
        for (int i = 0; i < nx; ++i) {
            Vertex p;
            // Dividing by nx - 1 and nz - 1 puts the outer vertices exactly on the border, so both
            // counts must be at least 2. Vertex j * nx + i sits in column i along x and row j
            // along z: in an 11 × 11 grid 1 m wide, index 120 is the corner (0.5, 0, 0.5) and 115
            // the middle of that same edge.
            p.position = glm::vec3(size * (float(i) / float(nx - 1) - 0.5f), 0.0f, size * (float(j) / float(nz - 1) - 0.5f));
            p.uv = glm::vec2(float(i) / float(nx - 1), float(j) / float(nz - 1));
            v.push_back(p);
        }
    for (int j = 0; j + 1 < nz; ++j)
        for (int i = 0; i + 1 < nx; ++i) {
            // Both triangles of a cell share the diagonal b-c and are wound to face +y. A grid
            // therefore has 2(nx - 1)(nz - 1) faces, 800 for 21 × 21, which is the figure the log
            // checks expect.
            const uint32_t a = uint32_t(j * nx + i), b = a + 1, c = a + uint32_t(nx), d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    return std::make_shared<kx::Mesh>(std::move(v), std::move(idx));
}

// Takes three corners per triangle and gives each corner a vertex of its own, even where positions
// coincide, so that any sharing in the result has to come from the cloth builder's welding.
std::shared_ptr<kx::Mesh> Triangles(const std::vector<glm::vec3>& corners) {
    std::vector<Vertex> v;
    std::vector<uint32_t> idx;
    for (const glm::vec3& c : corners) {
        Vertex p;
        p.position = c;
        idx.push_back(uint32_t(v.size()));
        v.push_back(p);
    }
    return std::make_shared<kx::Mesh>(std::move(v), std::move(idx));
}

// Fixture for cloth in a running level. A test adds its entities with Make, calls Start to build
// the physics and step it, then reads the particles in world space through View and the rendered
// vertices in object space through Drawn.
class Cloths : public PhysicsScene {
protected:
    // Has to run before Start, which builds the level from what is in the scene. The mesh is
    // shared with the caller, who can keep a pointer to it and compare it with the simulated
    // result later.
    entt::entity Make(const std::string& name, std::shared_ptr<kx::Mesh> mesh, glm::vec3 at, kx::Cloth cloth = {}) {
        kx::Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity(name, t);
        kx::MeshRenderer mr;
        mr.parts.push_back({std::move(mesh), std::make_shared<kx::Material>()});
        scene.registry.emplace<kx::MeshRenderer>(e, std::move(mr));
        scene.registry.emplace<kx::Cloth>(e, std::move(cloth));
        return e;
    }
    // Builds the level and runs frames, keeping the log.
    void Start(int frames = 1) {
        ::testing::internal::CaptureStderr();
        // Built inside the capture, because the lines about accepted and refused cloths that the
        // tests look for are logged here. Calling Start again rebuilds the level and replaces the
        // old log.
        Build();
        Run(frames);
        log = ::testing::internal::GetCapturedStderr();
    }
    kx::SoftBodies& Soft() { return *Impl().soft_bodies; }
    kx::SoftBodies::ClothView View(entt::entity e) { return Soft().Inspect(e); }
    // Looks the mesh up through the renderer at the time of the call. Starting a cloth swaps the
    // part's mesh for a copy, so a pointer taken before Start would show the loaded mesh and not
    // the moving one.
    const std::vector<Vertex>& Drawn(entt::entity e) {
        return scene.registry.get<kx::MeshRenderer>(e).parts[0].mesh->vertices;
    }
    std::string log;
};

TEST(ClothBuilder, WeldsVerticesAndDropsRepeatedFaces) {
    kx::GlRendererActive = false;   // the meshes stay on the CPU
    const glm::vec3 a(0, 0, 0), b(1, 0, 0), c(0, 0, 1), d(1, 0, 1);
    struct Case {
        std::vector<glm::vec3> corners;
        size_t particles, faces;
    } cases[] = {
        {{a, c, b, b, c, d}, 4, 2},            // two triangles sharing an edge, separate vertices
        {{a, c, b, a, c, b}, 3, 1},            // one triangle twice
        {{a, c, b, a, b, c}, 3, 1},            // once in each winding
        {{a, c, b, glm::vec3(-0.0f, 0, 0), c, d}, 4, 2},  // -0 meets +0
        {{a, a, b}, 2, 0},                     // degenerate: no face
    };
    for (const Case& k : cases) {
        kx::Cloth cloth;
        cloth.rest_parts.push_back({Triangles(k.corners), std::make_shared<kx::Material>()});
        const kx::Skin skin;
        const kx::ClothBuild build = kx::BuildClothSim({cloth, skin, glm::mat4(1.0f), {}});
        // A refused build has no simulation to measure, so this case checks the reason and skips
        // the counts below.
        if (k.faces == 0) {
            EXPECT_FALSE(build.built);
            EXPECT_EQ(build.refusal, "its mesh has no faces");
            continue;
        }
        ASSERT_TRUE(build.built) << build.refusal;
        EXPECT_EQ(build.sim.x.size(), k.particles);
        EXPECT_EQ(build.sim.faces.size(), k.faces);
        // The remap has an entry for each source vertex, not for each particle: the first case has
        // 6 corners but 4 particles.
        EXPECT_EQ(build.sim.remap.size(), k.corners.size());
    }
}

TEST_F(Cloths, LogsItsBuildAndCopiesTheLoadedMesh) {
    auto mesh = Grid(21, 21, 2.0f);
    // A copy by value, taken before the build, so that a write into the shared mesh would show up
    // as a difference.
    const std::vector<Vertex> loaded = mesh->vertices;
    const entt::entity e = Make("Tablecloth", mesh, glm::vec3(0.0f, 2.0f, 0.0f));
    // Ten frames of 1/60 s are enough for a free fall of about 0.14 m, well past the 1 cm asked
    // for below.
    Start(10);
    EXPECT_NE(log.find("[Quillmoor] info  Cloth Tablecloth: 441 vertices, 800 faces, 0 pinned\n"), std::string::npos) << log;
    EXPECT_NE(scene.registry.get<kx::MeshRenderer>(e).parts[0].mesh, mesh);
    EXPECT_EQ(mesh->vertices[0].position, loaded[0].position);   // the shared mesh is never written
    EXPECT_LT(Drawn(e)[0].position.y, -0.01f);                   // the copy falls with the cloth
    EXPECT_EQ(Soft().ClothCount(), 1);
    EXPECT_EQ(Soft().ClothLodCounts()[0], 1);
}

TEST_F(Cloths, RefusesMoreThanTwentyThousandParticles) {
    // 100 × 200 is exactly 20000, the largest count accepted.
    const entt::entity ok = Make("Fine", Grid(100, 200, 10.0f), glm::vec3(0.0f));
    auto big = Grid(100, 200, 10.0f);
    Vertex extra;
    // The grid ends at x = 5, so this vertex can't weld to another one. It belongs to no face and
    // still counts as a particle, which makes 20001.
    extra.position = glm::vec3(50.0f, 0.0f, 0.0f);
    auto vertices = big->vertices;
    vertices.push_back(extra);
    auto indices = big->indices;
    const entt::entity many = Make("Big", std::make_shared<kx::Mesh>(vertices, indices), glm::vec3(0.0f));
    Start();
    EXPECT_EQ(View(ok).positions.size(), 20000u);
    EXPECT_TRUE(View(many).positions.empty());
    EXPECT_EQ(Count(log, "Cloth Big: 20001 vertices is too many to simulate (at most 20000: decimate it)"), 1u) << log;
    EXPECT_EQ(Count(log, "Cloth Fine: 20000 vertices"), 1u);
}

TEST_F(Cloths, AFreeClothFallsAtItsGravityFactor) {
    kx::Cloth c;
    // Without damping the speed is simply gravity times time, so the expected value can be worked
    // out by hand.
    c.damping = 0.0f;
    c.gravity = 0.5f;
    const entt::entity e = Make("Falling", Grid(5, 5, 1.0f), glm::vec3(0.0f, 50.0f, 0.0f), c);
    Start(1);    // far from the eye, it starts frozen
    physics.SetSoftBodyView(0.7f, 0.0f, false, 1.0f);
    Run(31);     // thawed at rest, then 30 frames of falling
    const auto view = View(e);
    float vy = 0.0f;
    for (const glm::vec3& v : view.velocities) vy += v.y / float(view.velocities.size());
    // Half gravity for 30 frames, or 0.5 s: 9.81 × 0.5 × 0.5 ≈ 2.45 m/s downwards. The mean over
    // the particles is compared, so that small differences between them cancel out.
    EXPECT_NEAR(vy, -9.81f * 0.5f * 0.5f, 0.05f);
}

// A cloth node exported without kx_body gets the level's default static mesh body; the cloth
// must not rest on that copy of its own shape.
TEST_F(Cloths, TheDefaultBodyOfAClothNodeDoesntHoldIt) {
    const entt::entity e = Make("Sheet", Grid(5, 5, 1.0f), glm::vec3(0.0f, 3.0f, 0.0f));
    scene.registry.emplace<kx::PhysicsBody>(e);   // static, a mesh of its shape
    Start(1);
    physics.SetSoftBodyView(0.7f, 0.0f, false, 1.0f);
    Run(30);
    // The component stays on the entity, but no rigid body is found for it; the fall checked below
    // shows that nothing holds the cloth up.
    EXPECT_EQ(Impl().FindBody(e), nullptr);
    float lowest = 10.0f;
    for (const glm::vec3& p : View(e).positions) lowest = std::min(lowest, p.y);
    EXPECT_LT(lowest, 2.8f);
}

TEST_F(Cloths, PinsHoldTheClothToTheObject) {
    kx::Cloth c;
    c.pin_reach = 0.2f;
    // Pins are given in the mesh's own space. These eleven fall on the vertices of row 0, indices
    // 0 to 10, at full weight.
    for (int i = 0; i < 11; ++i) c.pins.push_back({glm::vec3(float(i) / 10.0f - 0.5f, 0.0f, -0.5f), 1.0f});
    c.pins.push_back({glm::vec3(0.5f, 0.0f, 0.5f), 0.5f});   // one corner of the free edge, half pinned
    // A pin with a position that is not a number is skipped: the counts below stay at 11 fixed and
    // 1 partly held.
    c.pins.push_back({glm::vec3(std::nanf(""), 0.0f, 0.5f), 1.0f});
    const entt::entity e = Make("Flag", Grid(11, 11, 1.0f), glm::vec3(0.0f, 3.0f, 0.0f), c);
    Start(60);
    EXPECT_EQ(Count(log, "Cloth Flag: 121 vertices, 200 faces, 11 pinned"), 1u) << log;
    auto view = View(e);
    EXPECT_EQ(view.fixed, 11u);
    // The half-weight pin is counted here and not among the fixed particles, since it limits how
    // far its particle strays instead of locking it in place.
    EXPECT_EQ(view.skinned, 1u);
    EXPECT_GT(view.long_range, 0u);
    EXPECT_NEAR(view.positions[0].y, 3.0f, 1e-4f);
    // The half pin strays at most half the reach from its place on the object.
    EXPECT_LE(glm::distance(view.positions[120], glm::vec3(0.5f, 3.0f, 0.5f)), 0.5f * 0.2f + 1e-3f);
    // The lower bound shows that the half pin gives way: the corner moves more than 5 cm, yet
    // stays within the 0.1 m allowed above.
    EXPECT_GT(glm::distance(view.positions[120], glm::vec3(0.5f, 3.0f, 0.5f)), 0.05f);
    // The free middle of the far edge hangs.
    EXPECT_LT(view.positions[115].y, 2.7f);
    // The pinned edge follows the object.
    scene.registry.get<kx::Transform>(e).position.x += 1.0f;
    // The position was written straight into the component, so the world transforms are brought up
    // to date before the next frames. Vertex 0 starts at x = -0.5 and should end at 0.5.
    scene.UpdateWorldTransforms();
    Run(30);
    view = View(e);
    EXPECT_NEAR(view.positions[0].x, 0.5f, 1e-3f);
    EXPECT_NEAR(view.positions[0].y, 3.0f, 1e-3f);
}

TEST_F(Cloths, BendZeroBuildsNoBendConstraints) {
    kx::Cloth flat;
    flat.bend = 0.0f;
    const entt::entity none = Make("Limp", Grid(4, 4, 1.0f), glm::vec3(0.0f, 5.0f, 0.0f), flat);
    const entt::entity some = Make("Stiff", Grid(4, 4, 1.0f), glm::vec3(5.0f, 5.0f, 0.0f));
    Start();
    EXPECT_EQ(View(none).bends, 0u);
    // Compliance is the inverse of stiffness, so the largest float stands for no resistance to
    // bending at all.
    EXPECT_EQ(View(none).bend_compliance, std::numeric_limits<float>::max());
    EXPECT_GT(View(some).bends, 0u);
    EXPECT_LT(View(some).bend_compliance, 1.0f);
    // A 4 × 4 grid has 12 edges along x, 12 along z and 9 diagonals, 33 in all. Its 9 quads add
    // one crossing diagonal each, giving 42.
    EXPECT_EQ(View(some).edges, 33u + 9u);   // every triangle edge, and each quad's second diagonal
}

TEST_F(Cloths, DrapesOverATableWithoutFallingThrough) {
    for (BodyShape shape : {BodyShape::Box, BodyShape::Mesh, BodyShape::Convex}) {
        kx::Scene fresh;
        // Each shape gets an empty scene. The previous one now lives in fresh and is destroyed at
        // the end of the pass, after Start has rebuilt the level.
        std::swap(scene, fresh);
        // The sizes are half extents, so the table top is at y = 1 and reaches 0.5 m from the
        // centre. The 2 m cloth overhangs it by 0.5 m on each side.
        Box("Table", glm::vec3(0.0f, 0.5f, 0.0f), glm::vec3(0.5f, 0.5f, 0.5f), BodyMotion::Static, shape);
        const entt::entity e = Make("Tablecloth", Grid(21, 21, 2.0f), glm::vec3(0.0f, 1.3f, 0.0f));
        Start(240);
        const auto view = View(e);
        float lowest_edge = 10.0f, lowest_inside = 10.0f;
        for (size_t i = 0; i < view.positions.size(); ++i) {
            const glm::vec3& p = view.positions[i];
            // Stays 5 cm clear of the table's rim, where the cloth already bends downwards, so a
            // low point here means that it sank into the top.
            if (std::fabs(p.x) < 0.45f && std::fabs(p.z) < 0.45f) lowest_inside = std::min(lowest_inside, p.y);
            const int col = int(i % 21);
            // Columns 0 and 20 are the two borders at x = ±1, which hang free beside the table.
            if (col == 0 || col == 20) lowest_edge = std::min(lowest_edge, p.y);
        }
        EXPECT_GT(lowest_inside, 0.98f) << int(shape);
        EXPECT_LT(lowest_edge, 0.7f) << int(shape);
    }
}

TEST_F(Cloths, PushesADynamicBody) {
    const entt::entity crate = Box("Crate", glm::vec3(0.0f, 0.0f, 0.0f), glm::vec3(0.3f), BodyMotion::Dynamic);
    kx::Cloth heavy;
    heavy.density = 50.0f;
    heavy.gravity = 0.0f;
    Make("Blanket", Grid(11, 11, 1.0f), glm::vec3(0.0f, 0.35f, 0.0f), heavy);
    Start(1);
    // The body exists only after Start. With gravity off for both crate and cloth, falling can't
    // explain a loss of speed. The crate's top is 5 cm below the blanket, a gap closed in about
    // 0.025 s at 2 m/s.
    Body(crate)->setGravity(btVector3(0, 0, 0));
    Body(crate)->setLinearVelocity(btVector3(0, 2, 0));
    Run(10);
    EXPECT_LT(Body(crate)->getLinearVelocity().y(), 1.9f);
}

// A fine cloth (100 x 100 over 2 m, 2 cm apart) falls flat: rounding noise doesn't grow into
// a ripple that tears it apart.
TEST_F(Cloths, AFineClothFallsWithoutRippling) {
    const entt::entity e = Make("Sheet", Grid(100, 100, 2.0f), glm::vec3(0.0f, 50.0f, 0.0f));
    Start(1);
    physics.SetSoftBodyView(0.7f, 0.0f, false, 1.0f);
    Run(40);
    const auto view = View(e);
    // Stops the test here if the count is wrong, because the loops below index the positions as a
    // full 100 × 100 grid.
    ASSERT_EQ(view.positions.size(), 10000u);
    float worst = 0.0f;
    for (int j = 0; j < 100; ++j)
        for (int i = 0; i + 1 < 100; ++i)
            worst = std::max(worst, std::fabs(glm::distance(view.positions[j * 100 + i], view.positions[j * 100 + i + 1]) -
                                              2.0f / 99.0f));
    // Neighbours along x rest 2/99 ≈ 0.0202 m apart, so this allows a stretch or squeeze of about
    // a tenth.
    EXPECT_LT(worst, 0.002f);
}

// Cloth lands on the player's character, but passes through it while its collision is off, and
// through whatever is on the hair layer.
TEST_F(Cloths, MeetsThePlayerButNotTheHairLayer) {
    struct Case {
        const char* what;
        bool hair_box, player, collision_off, held;
    } cases[] = {{"player", false, true, false, true},
                 {"player, collision off", false, true, true, false},
                 {"box on the hair layer", true, false, false, false},
                 {"box", false, false, false, true}};
    for (const Case& k : cases) {
        kx::Scene fresh;
        std::swap(scene, fresh);
        Floor();
        const entt::entity box = k.player ? entt::null
                                          : Box("Post", glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.3f, 1.0f, 0.3f),
                                                BodyMotion::Static);
        const entt::entity e = Make("Scarf", Grid(7, 7, 0.6f), glm::vec3(0.0f, 3.0f, 0.0f));
        Start(1);
        physics.SetSoftBodyView(0.7f, 0.0f, false, 1.0f);
        if (k.hair_box) {
            btRigidBody* post = Body(box);
            // Bullet takes the collision group and mask when a body is added, so the post is
            // removed and added again to change layer. The mask of -1 accepts every group, which
            // leaves the post itself willing to collide with the cloth.
            Impl().world->removeRigidBody(post);
            Impl().world->addRigidBody(post, 1 << kx::physics::kHairLayer, -1);
        }
        if (k.player) {
            physics.CreatePlayer(glm::vec3(0.0f), scene.CreateEntity("Player", kx::Transform{}));
            physics.SetPlayerCollisionOff(k.collision_off);
        }
        Run(60);
        // Index 24 is row 3, column 3 of the 7 × 7 grid: the centre, straight above the post or
        // the player.
        const glm::vec3 middle = View(e).positions[24];
        // One comparison covers both outcomes: a held cloth must stay above 1.2 m and one that
        // passes through must drop below it. In 60 frames a free fall covers about 4.9 m, more
        // than the 3 m it starts at.
        EXPECT_EQ(middle.y > 1.2f, k.held) << k.what << ": " << middle.y;
    }
}

// A particle gone non-finite (here through an infinite pull) takes the cloth back to where the
// substep began, at rest: the cloth and its mesh keep their last finite pose.
TEST_F(Cloths, ANonFiniteStepGoesBackToItsStart) {
    kx::Cloth c;
    c.gravity = std::numeric_limits<float>::infinity();
    const auto mesh = Grid(5, 5, 1.0f);
    const entt::entity e = Make("Broken", mesh, glm::vec3(0.0f, 3.0f, 0.0f), c);
    Start(1);
    physics.SetSoftBodyView(0.7f, 0.0f, false, 1.0f);
    Run(5);
    const auto view = View(e);
    ASSERT_EQ(view.positions.size(), mesh->vertices.size());
    for (size_t i = 0; i < view.positions.size(); ++i) {
        // Particles are in world space, hence the object's 3 m added to the loaded vertex; the
        // drawn vertices below are in object space and need no offset. A NaN would fail these
        // checks too, as it compares false with everything.
        EXPECT_LT(glm::distance(view.positions[i], mesh->vertices[i].position + glm::vec3(0.0f, 3.0f, 0.0f)), 1e-5f) << i;
        EXPECT_EQ(view.velocities[i], glm::vec3(0.0f)) << i;
        EXPECT_LT(glm::distance(Drawn(e)[i].position, mesh->vertices[i].position), 1e-5f) << i;
    }
}

TEST(ClothWind, ZeroVerticalAndCapped) {
    const glm::vec3 n(0.0f, 0.0f, 1.0f), p(0.3f, 1.0f, 0.2f), still(0.0f);
    EXPECT_EQ(kx::WindDelta(glm::vec3(0.0f), 0.3f, 0.3f, p, n, still, 1.0f, 1.0f / 60.0f), glm::vec3(0.0f));
    EXPECT_EQ(kx::WindDelta(glm::vec3(std::nanf("")), 0.3f, 0.3f, p, n, still, 1.0f, 1.0f / 60.0f), glm::vec3(0.0f));
    // A vertical wind has no horizontal direction to take a sideways one from, so a fixed +x is
    // returned. The next line shows the ordinary case, where wind along +z gives -x.
    EXPECT_EQ(kx::WindSide(glm::vec3(0.0f, 1.0f, 0.0f)), glm::vec3(1.0f, 0.0f, 0.0f));
    EXPECT_NEAR(glm::length(kx::WindSide(glm::vec3(0.0f, 0.0f, 1.0f)) - glm::vec3(-1.0f, 0.0f, 0.0f)), 0.0f, 1e-6f);
    const glm::vec3 strong = kx::WindDelta(glm::vec3(0.0f, 0.0f, 200.0f), 1.0f, 0.01f, p, n, still, 1.0f, 1.0f / 60.0f);
    // However hard the wind blows, the change in one step is cut to a length of 2; here a wind of
    // 200 reaches that cap.
    EXPECT_NEAR(glm::length(strong), 2.0f, 1e-4f);
    const glm::vec3 light = kx::WindDelta(glm::vec3(0.0f, 0.0f, 6.0f), 0.0f, 0.3f, p, n, still, 0.0f, 1.0f / 60.0f);
    // 6² × 2 / 60 = 1.2, so the push grows with the square of the wind's speed relative to the
    // cloth.
    EXPECT_NEAR(light.z, 36.0f * 2.0f / 60.0f, 1e-4f);   // r = 6 along the normal, no gusts
}

TEST(ClothBending, TheAngleGradientMatchesTheAngle) {
    const glm::vec3 e0(0.0f, 0.0f, 0.0f), e1(1.0f, 0.0f, 0.0f);
    for (float fold : {0.0f, 0.4f, -0.9f, 2.0f}) {
        // The edge lies along x with one wing on either side of it, so fold 0 is flat. The wings
        // sit at different places along the edge, 0.3 and 0.6, so its two ends get different
        // gradients and swapping them would be noticed.
        const glm::vec3 w0(0.3f, 0.0f, -1.0f), w1(0.6f, std::sin(fold), std::cos(fold));
        std::array<glm::vec3, 4> g;
        ASSERT_TRUE(kx::DihedralGradient(e0, e1, w0, w1, g));
        glm::vec3 p[4] = {e0, e1, w0, w1};
        for (int i = 0; i < 4; ++i)
            for (int axis = 0; axis < 3; ++axis) {
                glm::vec3 q[4] = {p[0], p[1], p[2], p[3]};
                q[i][axis] += 1e-3f;
                const float up = kx::DihedralAngle(q[0], q[1], q[2], q[3]);
                // Takes the coordinate from +0.001 to -0.001 around its start, for a central
                // difference over 0.002. Each component begins from a fresh copy, so the shifts
                // don't add up.
                q[i][axis] -= 2e-3f;
                const float down = kx::DihedralAngle(q[0], q[1], q[2], q[3]);
                // The tolerance is wide because subtracting two nearly equal floats loses digits,
                // and dividing by 0.002 enlarges the error.
                EXPECT_NEAR((up - down) / 2e-3f, g[i][axis], 2e-2f) << fold << " " << i << " " << axis;
            }
    }
    // The first two points are the shared diagonal and the other two the opposite corners, here a
    // unit square. The second shape has four equal sides too, but its diagonals are 1 and 2 long,
    // so it is refused.
    EXPECT_TRUE(kx::IsQuad(e0, glm::vec3(1, 0, 1), glm::vec3(1, 0, 0), glm::vec3(0, 0, 1)));
    EXPECT_FALSE(kx::IsQuad(e0, glm::vec3(1, 0, 0), glm::vec3(0.5f, 0, -1), glm::vec3(0.5f, 0, 1)));
}

TEST(ClothLevels, KeepsItsLevelAcrossTheBoundaries) {
    struct Case {
        float size;
        int current, expected;
    } cases[] = {{0.12f, 0, 0}, {0.119f, 0, 1}, {0.14f, 1, 1}, {0.15f, 1, 0}, {0.04f, 1, 1}, {0.039f, 1, 2},
                 {0.045f, 2, 2}, {0.05f, 2, 1}, {0.2f, 2, 0}};
    // The thresholds differ by direction so that a cloth near a boundary doesn't flicker: level 0
    // is left below 0.12 and regained at 0.15, level 2 is entered below 0.04 and left at 0.05. A
    // size of 0.14 keeps level 1, and 0.2 goes from 2 straight to 0.
    for (const Case& c : cases) EXPECT_EQ(kx::ClothLod(c.size, c.current), c.expected) << c.size << " " << c.current;
}

TEST_F(Cloths, AFrozenClothStopsAndThawsAtRest) {
    const entt::entity e = Make("Far", Grid(5, 5, 1.0f), glm::vec3(0.0f, 5.0f, 0.0f));
    Start(10);
    physics.SetSoftBodyView(0.7f, 1000.0f, true, 1.0f);   // a huge orthographic view: tiny on screen
    Run(1);
    EXPECT_EQ(View(e).lod, 2);
    EXPECT_EQ(Soft().ClothLodCounts()[2], 1);
    // A copy, not a reference, so the exact comparison after ten more frames can tell whether the
    // frozen mesh was written.
    const glm::vec3 shown = Drawn(e)[0].position;
    Run(10);
    EXPECT_EQ(Drawn(e)[0].position, shown);
    physics.SetSoftBodyView(0.7f, 0.0f, true, 1.0f);
    Run(1);
    const auto view = View(e);
    EXPECT_EQ(view.lod, 0);
    // One substep of falling from rest, from the pose it showed.
    EXPECT_NEAR(view.positions[0].y, shown.y + 5.0f, 0.01f);
    // One substep from rest gives about 0.16 m/s. Ten frames of free fall before the freeze would
    // give about 1.6 m/s, so a thaw that kept the old velocity would fail here.
    EXPECT_LT(std::fabs(view.velocities[0].y), 9.81f / 60.0f + 0.05f);
}

TEST_F(Cloths, ASkinnedClothKeepsItsSkinOnlyWhenItFails) {
    const entt::entity bone = scene.CreateEntity("Bone");
    auto mesh = Grid(4, 4, 1.0f);
    for (Vertex& v : mesh->vertices) v.weights = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
    const entt::entity good = Make("Cape", mesh, glm::vec3(0.0f, 2.0f, 0.0f));
    scene.registry.emplace<kx::Skin>(good, kx::Skin{{bone}, {glm::mat4(1.0f)}});
    // The first two corners weld into one particle, which leaves the triangle degenerate and the
    // cloth without faces.
    const entt::entity bad = Make("Rag", Triangles({glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(1.0f)}), glm::vec3(0.0f));
    scene.registry.emplace<kx::Skin>(bad, kx::Skin{{bone}, {glm::mat4(1.0f)}});
    Start(5);
    EXPECT_EQ(Count(log, "Cloth Cape: 16 vertices, 18 faces, 0 pinned, skinned"), 1u) << log;
    // Once the build succeeds, the skin moves from its component into the cloth's kept_skin and
    // the entity is marked Deforming. The refused cloth below keeps its Skin component and gets no
    // such mark.
    EXPECT_FALSE(scene.registry.all_of<kx::Skin>(good));
    EXPECT_TRUE(scene.registry.all_of<kx::Deforming>(good));
    EXPECT_EQ(scene.registry.get<kx::Cloth>(good).kept_skin.joints.size(), 1u);
    EXPECT_EQ(View(good).skinned, 16u);
    EXPECT_TRUE(scene.registry.all_of<kx::Skin>(bad));
    EXPECT_EQ(Count(log, "Cloth Rag: its mesh has no faces"), 1u) << log;
    EXPECT_FALSE(scene.registry.all_of<kx::Deforming>(bad));
    // Unpinned, a skinned particle strays at most the pin reach from its skinned place (the bone's).
    Run(60);
    // The two positions are in different spaces: the particle in the world, the drawn vertex
    // relative to an object 2 m up. The same point therefore differs by 2 m.
    EXPECT_LE(glm::distance(View(good).positions[0], Drawn(good)[0].position), 1e-3f + 2.0f);
    // The bone is at the origin with an identity bind matrix, so the skinned place is at y = 0
    // whatever the object's height. The particle hangs the default reach of 0.2 m below it.
    EXPECT_NEAR(View(good).positions[0].y, -0.2f, 0.01f);
    // Rebuilt after a level reset from the kept skin.
    Start(1);
    // The log holds the second build alone. The Skin component is already gone by then, so the
    // word "skinned" has to come from the kept copy.
    EXPECT_EQ(Count(log, "Cloth Cape: 16 vertices, 18 faces, 0 pinned, skinned"), 1u) << log;
}

} // namespace
} // namespace physics_test
