// Breakable objects: impacts that break them, how their pieces fly and weigh, putting them back,
// and the loose pieces' limit, fading and removal.
#include <map>

#include "BreakablesScene.h"

namespace physics_test {
namespace {

using kx::BreakablePiece;

class BreakableObjects : public BreakablesScene {
protected:
    std::vector<entt::entity> PiecesOf(entt::entity object) {
        return scene.registry.get<kx::Breakable>(object).pieces;
    }
    // Breaks the object and runs the loose-piece pass at `now`.
    void Pass(float now) { breakables.HandleImpacts(scene, physics, &events, {}, now, nullptr); }
};

// A 40 kg box dropped 2 m on a static crate: the impact breaks a crate of strength 60, not one of
// strength 5000; a broken crate's four pieces fly off as dynamic bodies and the whole goes.
TEST_F(BreakableObjects, ADroppedWeightBreaksACrateOnlyPastItsStrength) {
    struct Case {
        float strength;
        bool breaks;
    } cases[] = {{60.0f, true}, {5000.0f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strength);
        scene.Clear();
        breakables = kx::Breakables{};
        events.fired.clear();
        Floor();
        const entt::entity crate = Crate("Crate", {0, 0.25f, 0}, BodyMotion::Static, 0.0f, c.strength, 4);
        const entt::entity weight = Box("Weight", {0, 2.5f, 0}, glm::vec3(0.2f), BodyMotion::Dynamic,
                                        BodyShape::Box, 40.0f);
        Build();
        breakables.HideWholePieces(scene, physics);
        bool broke = false;
        for (int frame = 0; frame < 60 && !broke; ++frame) {
            Run(1);
            broke = !breakables.HandleImpacts(scene, physics, &events, physics.TakeContacts(), frame * kFrame, nullptr)
                         .empty();
        }
        EXPECT_EQ(broke, c.breaks);
        EXPECT_EQ(scene.registry.get<kx::Breakable>(crate).broken, c.breaks);
        EXPECT_EQ(physics.HasBody(crate), !c.breaks);
        EXPECT_EQ(Visible(crate), !c.breaks);
        EXPECT_EQ(events.Count("on_break"), c.breaks ? 1 : 0);
        for (const entt::entity piece : scene.Children(crate)) EXPECT_FALSE(Visible(piece));
        if (!c.breaks) continue;
        ASSERT_EQ(PiecesOf(crate).size(), 4u);
        for (const entt::entity piece : PiecesOf(crate)) {
            EXPECT_TRUE(physics.IsDynamic(piece));
            EXPECT_TRUE(Visible(piece));
            EXPECT_EQ(scene.ParentOf(piece), entt::null);
        }
        (void)weight;
    }
}

// The speed before the distance falloff is 3 x impulse / mass, between 2.5 and 25; a piece at
// the break point goes straight up at it, plus a spread of at most 0.75 m/s on each axis.
TEST_F(BreakableObjects, APieceAtTheBreakPointGoesUpAtTheClampedSpeed) {
    struct Case {
        float impulse;
        float speed;
    } cases[] = {{80.0f, 24.0f}, {5.0f, 2.5f}, {1000.0f, 25.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.impulse);
        scene.Clear();
        const entt::entity object = Crate("Rock", {0, 5, 0}, BodyMotion::Dynamic, 10.0f, 80.0f, 1);
        Build();
        ASSERT_TRUE(breakables.Break(scene, physics, &events, object, {0, 5, 0}, c.impulse, 2.0f));
        const glm::vec3 v = physics.GetVelocity(PiecesOf(object)[0]);
        EXPECT_GE(v.y, c.speed - 1e-3f);
        EXPECT_LE(v.y, c.speed + 0.75f);
        EXPECT_LE(std::abs(v.x), 0.75f);
        EXPECT_LE(std::abs(v.z), 0.75f);
    }
}

// A piece 2 m from the point is slowed by 1 + 0.5 x 2 and flies away from it.
TEST_F(BreakableObjects, AFarPieceFliesAwayFromThePointMoreSlowly) {
    const entt::entity object = Crate("Rock", {0, 5, 0}, BodyMotion::Dynamic, 10.0f, 80.0f, 1);
    Build();
    ASSERT_TRUE(breakables.Break(scene, physics, &events, object, {-2, 5, 0}, 80.0f, 2.0f));
    const glm::vec3 v = physics.GetVelocity(PiecesOf(object)[0]);
    EXPECT_GE(v.x, 12.0f - 0.75f);
    EXPECT_LE(v.x, 12.0f + 0.75f);
    EXPECT_GE(v.y, 0.0f);
    EXPECT_LE(v.y, 0.75f);
}

// Without a dynamic body the pieces weigh 400 kg per cubic metre, at least 0.2 kg; a dynamic
// object shares its own mass by volume.
TEST_F(BreakableObjects, PiecesWeighByDensityOrShareTheObjectsMass) {
    const entt::entity wall = Box("Wall", {0, 1, 0}, glm::vec3(1.0f), BodyMotion::Static);
    scene.registry.emplace<kx::Breakable>(wall);
    const entt::entity big = Piece("Big", wall, {0, 0, 0}, glm::vec3(0.25f));      // 0.125 m³
    const entt::entity tiny = Piece("Tiny", wall, {0.5f, 0, 0}, glm::vec3(0.02f));  // below 0.0001 m³
    const entt::entity cart = Box("Cart", {5, 1, 0}, glm::vec3(1.0f), BodyMotion::Dynamic, BodyShape::Box, 30.0f);
    scene.registry.emplace<kx::Breakable>(cart);
    const entt::entity one = Piece("One", cart, {0, 0, 0}, glm::vec3(0.5f));        // 1 m³
    const entt::entity two = Piece("Two", cart, {0, 0.5f, 0}, glm::vec3(0.5f, 0.5f, 1.0f));  // 2 m³
    Build();
    ASSERT_TRUE(breakables.Break(scene, physics, &events, wall, {0, 1, 0}, 100.0f, 1.0f));
    ASSERT_TRUE(breakables.Break(scene, physics, &events, cart, {5, 1, 0}, 100.0f, 1.0f));
    EXPECT_NEAR(scene.registry.get<kx::PhysicsBody>(big).mass, 50.0f, 1e-3f);
    EXPECT_FLOAT_EQ(scene.registry.get<kx::PhysicsBody>(tiny).mass, 0.2f);
    EXPECT_NEAR(scene.registry.get<kx::PhysicsBody>(one).mass, 10.0f, 1e-3f);
    EXPECT_NEAR(scene.registry.get<kx::PhysicsBody>(two).mass, 20.0f, 1e-3f);
    const kx::PhysicsBody& body = scene.registry.get<kx::PhysicsBody>(one);
    EXPECT_EQ(body.shape, BodyShape::Convex);
    EXPECT_TRUE(body.shrink);
    EXPECT_FLOAT_EQ(body.friction, 0.7f);
    EXPECT_FLOAT_EQ(body.restitution, 0.15f);
}

// Breaking it again does nothing: no event, and no piece is given new draws.
TEST_F(BreakableObjects, ABrokenObjectDoesNotBreakAgain) {
    const entt::entity object = Crate("Vase", {0, 5, 0}, BodyMotion::Static, 0.0f, 80.0f, 3);
    Build();
    ASSERT_TRUE(breakables.Break(scene, physics, &events, object, {0, 4, 0}, 300.0f, 3.0f));
    std::map<entt::entity, std::pair<glm::vec3, float>> first;
    for (const entt::entity p : PiecesOf(object))
        first[p] = {physics.GetVelocity(p), scene.registry.get<BreakablePiece>(p).despawn_time};
    EXPECT_FALSE(breakables.Break(scene, physics, &events, object, {0, 6, 0}, 900.0f, 4.0f));
    EXPECT_EQ(events.Count("on_break"), 1);
    for (const auto& [p, was] : first) {
        EXPECT_EQ(physics.GetVelocity(p), was.first);
        EXPECT_FLOAT_EQ(scene.registry.get<BreakablePiece>(p).despawn_time, was.second);
        // Lifetime 10 plus up to 2 s of the last draw.
        EXPECT_GE(was.second, 13.0f);
        EXPECT_LT(was.second, 15.0f);
    }
}

// Without exported pieces it shatters as a script's breakable{} would: its default number of
// pieces fly off, and the log says how pieces are exported. Without a mesh to shatter it still
// breaks and says why nothing flew.
TEST_F(BreakableObjects, AnObjectWithoutPiecesShattersAndSaysHowToExportThem) {
    const entt::entity vase = Box("Vase", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Breakable>(vase);
    Build();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(breakables.Break(scene, physics, &events, vase, {0, 1, 0}, 100.0f, 1.0f));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("'Vase' broke without exported pieces: shattered into 12 (export its pieces as children "
                       "with kx_piece"),
              std::string::npos)
        << log;
    ASSERT_EQ(PiecesOf(vase).size(), 12u);
    for (const entt::entity piece : PiecesOf(vase)) {
        EXPECT_TRUE(Visible(piece));
        EXPECT_TRUE(physics.IsDynamic(piece));
    }
    EXPECT_FALSE(physics.HasBody(vase));
    EXPECT_EQ(events.Count("on_break"), 1);

    const entt::entity bare = scene.CreateEntity("Bare", kx::Transform{});
    scene.registry.emplace<kx::Breakable>(bare);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(breakables.Break(scene, physics, &events, bare, {0, 0, 0}, 100.0f, 1.0f));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("'Bare' broke, but it has no pieces and couldn't be shattered"), std::string::npos) << log;
    EXPECT_EQ(events.Count("on_break"), 2);
}

// A contact with the body the player holds breaks nothing, even a crate far weaker than it.
TEST_F(BreakableObjects, TheHeldBodysContactsBreakNothing) {
    const entt::entity crate = Crate("Crate", {0, 1, 0}, BodyMotion::Static, 0.0f, 10.0f, 2);
    const entt::entity held = Box("Held", {2, 1, 0}, glm::vec3(0.2f), BodyMotion::Dynamic);
    Build();
    physics.held_entity = held;
    const std::vector<kx::ImpactEvent> contacts{{crate, held, {0, 1, 0}, 1000.0f}, {held, crate, {0, 1, 0}, 1000.0f}};
    EXPECT_TRUE(breakables.HandleImpacts(scene, physics, &events, contacts, 1.0f, nullptr).empty());
    EXPECT_FALSE(scene.registry.get<kx::Breakable>(crate).broken);
    // The caller's rule refuses it too.
    physics.held_entity = entt::null;
    auto refuse = [](entt::entity) { return false; };
    EXPECT_TRUE(breakables.HandleImpacts(scene, physics, &events, contacts, 1.0f, refuse).empty());
    const auto broken = breakables.HandleImpacts(scene, physics, &events, contacts, 1.0f, nullptr);
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].entity, crate);
    EXPECT_FLOAT_EQ(broken[0].strength, 1000.0f);
}

// Unbreak brings loose and expired pieces alike back under the object, hidden and bodiless, and
// the object back with its body; the mark of a script's hiding keeps it hidden.
TEST_F(BreakableObjects, UnbreakPutsLooseAndGonePiecesBack) {
    const entt::entity crate = Crate("Crate", {0, 1, 0}, BodyMotion::Static, 0.0f, 80.0f, 3);
    scene.registry.get<kx::Breakable>(crate).lifetime = 1.0f;
    Build();
    const std::vector<entt::entity> pieces = [&] {
        breakables.Break(scene, physics, &events, crate, {0, 1, 0}, 200.0f, 1.0f);
        return PiecesOf(crate);
    }();
    const glm::vec3 rest = scene.registry.get<BreakablePiece>(pieces[0]).rest_position;
    scene.registry.get<BreakablePiece>(pieces[0]).despawn_time = 1.5f;
    Pass(3.0f);   // the first piece's fade is over: gone, kept hidden
    const BreakablePiece& gone = scene.registry.get<BreakablePiece>(pieces[0]);
    EXPECT_TRUE(gone.gone);
    EXPECT_FALSE(Visible(pieces[0]));
    EXPECT_FALSE(physics.HasBody(pieces[0]));
    Run(10);
    ASSERT_TRUE(breakables.Unbreak(scene, physics, &events, crate));
    for (const entt::entity p : pieces) {
        EXPECT_EQ(scene.ParentOf(p), crate);
        EXPECT_FALSE(Visible(p));
        EXPECT_FALSE(physics.HasBody(p));
        EXPECT_FALSE(scene.registry.all_of<kx::PhysicsBody>(p));
        const BreakablePiece& record = scene.registry.get<BreakablePiece>(p);
        EXPECT_FALSE(record.gone);
        EXPECT_FLOAT_EQ(record.break_time, 0.0f);
        EXPECT_FLOAT_EQ(record.despawn_time, -1.0f);
    }
    EXPECT_EQ(scene.registry.get<kx::Transform>(pieces[0]).position, rest);
    EXPECT_TRUE(Visible(crate));
    EXPECT_TRUE(physics.HasBody(crate));
    EXPECT_EQ(events.Count("on_unbreak"), 1);
    EXPECT_FALSE(breakables.Unbreak(scene, physics, &events, crate));

    breakables.Break(scene, physics, &events, crate, {0, 1, 0}, 200.0f, 4.0f);
    scene.registry.get<kx::MeshRenderer>(crate).hidden = true;
    ASSERT_TRUE(breakables.Unbreak(scene, physics, &events, crate));
    EXPECT_FALSE(Visible(crate));
}

// A piece fades over its last second from its own size (a scaled piece shrinks from its scale),
// then goes: destroyed when its object is whole or gone, kept while the object stays broken.
TEST_F(BreakableObjects, APieceFadesFromItsOwnSizeThenGoes) {
    const entt::entity crate = Crate("Crate", {0, 1, 0}, BodyMotion::Static, 0.0f, 80.0f, 2);
    Build();
    const std::vector<entt::entity> pieces = scene.Children(crate);
    scene.registry.get<kx::Transform>(pieces[0]).scale = glm::vec3(2.0f);
    breakables.Break(scene, physics, &events, crate, {0, 1, 0}, 200.0f, 1.0f);
    for (const entt::entity p : pieces) scene.registry.get<BreakablePiece>(p).despawn_time = 5.0f;
    Pass(5.25f);
    EXPECT_NEAR(scene.registry.get<kx::Transform>(pieces[0]).scale.x, 1.5f, 1e-4f);
    EXPECT_NEAR(scene.registry.get<kx::Transform>(pieces[1]).scale.x, 0.75f, 1e-4f);
    Pass(5.999f);
    EXPECT_NEAR(scene.registry.get<kx::Transform>(pieces[1]).scale.x, 0.02f, 1e-4f);
    // The object is put back by hand meanwhile: its pieces are no longer kept.
    scene.registry.get<kx::Breakable>(crate).broken = false;
    Pass(6.5f);
    EXPECT_FALSE(scene.registry.valid(pieces[0]));
    EXPECT_FALSE(scene.registry.valid(pieces[1]));
    EXPECT_EQ(events.destroyed, 2);
}

// The limit trims the earliest breaks first (ties by handle); 0 turns it off; a lifetime of 0
// keeps the pieces loose for good.
TEST_F(BreakableObjects, TheLoosePieceLimitTrimsTheEarliestBreaks) {
    struct Case {
        int limit;
        int trimmed;
    } cases[] = {{0, 0}, {4, 2}, {6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        scene.Clear();
        breakables = kx::Breakables{};
        breakables.debris_limit = c.limit;
        const entt::entity early = Crate("Early", {0, 1, 0}, BodyMotion::Static, 0.0f, 80.0f, 3);
        const entt::entity late = Crate("Late", {5, 1, 0}, BodyMotion::Static, 0.0f, 80.0f, 3);
        for (const entt::entity e : {early, late}) scene.registry.get<kx::Breakable>(e).lifetime = 0.0f;
        Build();
        breakables.Break(scene, physics, &events, late, {5, 1, 0}, 200.0f, 2.0f);
        breakables.Break(scene, physics, &events, early, {0, 1, 0}, 200.0f, 1.0f);
        Pass(100.0f);
        EXPECT_EQ(breakables.loose_breakable_pieces, 6);
        int trimmed = 0;
        for (const entt::entity p : PiecesOf(early)) trimmed += scene.registry.get<BreakablePiece>(p).despawn_time == 100.0f;
        for (const entt::entity p : PiecesOf(late)) EXPECT_LT(scene.registry.get<BreakablePiece>(p).despawn_time, 0.0f);
        EXPECT_EQ(trimmed, c.trimmed);
        Pass(100.5f);
        EXPECT_EQ(breakables.loose_breakable_pieces, 6 - c.trimmed);
    }
}

// At level start the pieces of a whole object show nothing and have no body, even with a
// dynamic body of their own in the level (which would take them off their object).
TEST_F(BreakableObjects, ThePiecesOfAWholeObjectStartHiddenWithoutBodies) {
    const entt::entity crate = Box("Crate", {0, 1, 0}, glm::vec3(0.5f), BodyMotion::Static);
    scene.registry.emplace<kx::Breakable>(crate);
    const entt::entity piece = Box("Crate.piece", {0, 0, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    scene.registry.emplace<kx::Parent>(piece, kx::Parent{crate});
    scene.registry.emplace<BreakablePiece>(piece);
    const entt::entity loose = Box("Loose", {3, 1, 0}, glm::vec3(0.5f), BodyMotion::Dynamic);
    scene.registry.emplace<BreakablePiece>(loose);
    Build();
    EXPECT_FALSE(physics.HasBody(piece));
    EXPECT_FALSE(physics.EnsureBody(scene, piece));   // nor when a spawned copy asks for one
    EXPECT_EQ(scene.ParentOf(piece), crate);
    breakables.HideWholePieces(scene, physics);
    EXPECT_FALSE(Visible(piece));
    // Broken, its pieces fly with bodies made from their own settings' replacement.
    ASSERT_TRUE(breakables.Break(scene, physics, &events, crate, {0, 1, 0}, 200.0f, 1.0f));
    EXPECT_TRUE(physics.IsDynamic(piece));
    EXPECT_TRUE(scene.registry.all_of<kx::PhysicsBody>(piece));
    EXPECT_TRUE(physics.HasBody(loose));
    EXPECT_TRUE(Visible(loose));
}

// The hulls a break gives the pieces are made when the level starts and serve the break while the
// pieces stay as they were; a piece whose mesh or scale changed since gets its hull made afresh.
// Either way the hull is the piece's as it is at the break: its box shrunk to 90 %.
TEST_F(BreakableObjects, HullsMadeAtTheStartServeTheBreakUntilThePieceChanges) {
    constexpr glm::vec3 kHalf(0.25f);
    enum class Change { None, Vertices, Mesh, Scale };
    struct Case {
        const char* name;
        Change change;
        bool kept;
        float size;   // the piece's size at the break, over its size at the start
    } cases[] = {{"unchanged", Change::None, true, 1.0f},
                 {"vertices moved", Change::Vertices, false, 2.0f},
                 {"another mesh", Change::Mesh, false, 2.0f},
                 {"scaled", Change::Scale, false, 2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.Clear();
        breakables = kx::Breakables{};
        const entt::entity crate = Crate("Crate", {0, 1, 0}, BodyMotion::Static, 0.0f, 60.0f, 2, kHalf);
        Build();
        breakables.HideWholePieces(scene, physics);
        const entt::entity piece = scene.Children(crate)[0];
        ASSERT_EQ(Impl().kept_shapes.count(piece), 1u);
        const std::shared_ptr<kx::physics::ColliderShape> kept = Impl().kept_shapes.at(piece).shape();
        kx::MeshRenderer& renderer = scene.registry.get<kx::MeshRenderer>(piece);
        if (c.change == Change::Vertices) {
            std::vector<kx::Vertex> vertices = renderer.parts[0].mesh->vertices;
            for (kx::Vertex& v : vertices) v.position *= 2.0f;
            renderer.parts[0].mesh->UpdateVertices(vertices);
        } else if (c.change == Change::Mesh) {
            renderer.parts[0].mesh = kx::MakeBoxMesh(2.0f * kHalf, 1.0f);
        } else if (c.change == Change::Scale) {
            scene.registry.get<kx::Transform>(piece).scale = glm::vec3(2.0f);
        }
        scene.UpdateWorldTransforms();

        ASSERT_TRUE(breakables.Break(scene, physics, &events, crate, {0, 1, 0}, 100.0f, 1.0f));
        const kx::BodyRecord* record = Impl().FindBody(piece);
        ASSERT_NE(record, nullptr);
        const kx::physics::ColliderShape& shape = *Impl().Slot(*record)->shape;
        EXPECT_EQ(&shape == kept.get(), c.kept);
        const glm::vec3 half = (shape.bounds_max - shape.bounds_min) * 0.5f;
        for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(half[axis], 0.9f * kHalf[axis] * c.size, 1e-4f);
        EXPECT_TRUE(physics.IsDynamic(piece));
    }
}

} // namespace
} // namespace physics_test
