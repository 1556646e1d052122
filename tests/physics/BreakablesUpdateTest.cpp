// The breakables' per-frame update: piece bodies within the budget, fields and the debris limits,
// blasts, and the structure state strings other players follow.
#include "BreakablesScene.h"

namespace physics_test {
namespace {

using kx::PieceRecord;
using kx::StructureState;

class BreakablesUpdate : public BreakablesScene {
protected:
    // A structure of `count` unit cubes in a row along x from `start`, on the ground.
    entt::entity Row(const std::string& name, int count, glm::vec3 start, bool anchored = true) {
        kx::Structure settings;
        settings.anchored = anchored;
        const entt::entity root = StructureRoot(name, settings);
        for (int i = 0; i < count; ++i) {
            char piece[32];
            std::snprintf(piece, sizeof piece, "%s.%04d", name.c_str(), i);
            Piece(piece, root, start + glm::vec3(1.1f * i, 0.5f, 0.0f), glm::vec3(0.5f));
        }
        return root;
    }
    // Three chunks in a row (A, B and, apart, C), the first with two sub-pieces (A.1 below A.2).
    struct HousePieces {
        entt::entity root, a, a1;
    };
    HousePieces House() {
        HousePieces h;
        h.root = StructureRoot("House");
        h.a = Piece("A", h.root, {0, 0.5f, 0}, glm::vec3(0.5f));
        Piece("B", h.root, {1, 0.5f, 0}, glm::vec3(0.5f));
        Piece("C", h.root, {5, 0.5f, 0}, glm::vec3(0.5f));
        h.a1 = Piece("A.1", h.a, {0, -0.25f, 0}, glm::vec3(0.2f));
        Piece("A.2", h.a, {0, 0.25f, 0}, glm::vec3(0.2f));
        return h;
    }
    // Every standing piece falls (no anchoring, so nothing holds them).
    void DropAll(entt::entity root, float now) {
        StructureState& record = Record(root);
        breakables.BreakStructure(scene, physics, &events, root, record, now);
        breakables.Collapse(scene, physics, &events, root, record, now);
    }
    void Update(float now) { breakables.UpdateStructures(scene, physics, now); }
};

// A collapse queues 100 bodies: 48 are made in each update, the rest wait.
TEST_F(BreakablesUpdate, QueuedBodiesAreMadeWithinTheFramesBudget) {
    const entt::entity root = Row("Wall", 100, {0, 0, 0});
    GiveWay(root);
    const int made[] = {48, 48, 4};
    const int left[] = {52, 4, 0};
    for (int frame = 0; frame < 3; ++frame) {
        Update(1.0f + frame);
        EXPECT_EQ(breakables.bodies_this_frame, made[frame]) << frame;
        EXPECT_EQ(breakables.queued, left[frame]) << frame;
    }
    EXPECT_EQ(breakables.most_bodies_in_a_frame, 48);
    EXPECT_EQ(breakables.structures, 1);
    // A standing piece's body is frozen in place.
    const entt::entity first = Record(root).pieces[0].entity;
    EXPECT_TRUE(physics.HasBody(first));
    EXPECT_FALSE(physics.IsDynamic(first));
}

// A fallen piece inside a sleep field stops and turns kinematic: asleep, and still loose debris;
// one in a kill field goes; a small one far from the viewer is culled.
TEST_F(BreakablesUpdate, FieldsPutDebrisToSleepOrKillIt) {
    const entt::entity root = Row("Heap", 3, {0, 0, 0}, false);
    PieceRecord& small = Record(root).pieces[2];
    small.volume = 0.01f;
    breakables.viewer_position = glm::vec3(0.0f, 0.0f, 100.0f);
    breakables.AddSleepField({-1, -1, -1}, {0.6f, 2, 1}, -1.0f);
    breakables.AddKillField({0.7f, -1, -1}, {1.6f, 2, 1}, 5.0f);
    DropAll(root, 1.0f);
    Update(1.0f);
    EXPECT_EQ(States(root), "fggb");
    EXPECT_EQ(breakables.killed, 1);
    EXPECT_EQ(breakables.culled, 1);
    EXPECT_FALSE(physics.HasBody(Record(root).pieces[1].entity));
    EXPECT_FALSE(Visible(Record(root).pieces[2].entity));
    const entt::entity sleeper = Record(root).pieces[0].entity;
    EXPECT_TRUE(physics.HasBody(sleeper));
    EXPECT_FALSE(physics.IsDynamic(sleeper));
    EXPECT_EQ(glm::length(physics.GetVelocity(sleeper)), 0.0f);
    EXPECT_EQ(breakables.asleep, 1);
    EXPECT_EQ(breakables.loose, 1);
    // The kill field expires; the sleep field stays.
    Update(6.0f);
    EXPECT_TRUE(breakables.kill_fields.empty());
    EXPECT_EQ(breakables.sleep_fields.size(), 1u);
}

// With 410 fallen pieces and at most 400 kept, the 10 asked for first become gone.
TEST_F(BreakablesUpdate, MaxDebrisRemovesTheEarliestFallen) {
    const entt::entity early = Row("Early", 10, {0, 0, 50}, false);
    const entt::entity late = Row("Late", 400, {0, 0, 0}, false);
    DropAll(early, 1.0f);
    DropAll(late, 2.0f);
    breakables.bodies_per_frame = 1;
    Update(2.0f);
    EXPECT_EQ(breakables.loose, 410);
    EXPECT_EQ(States(early), std::string(10, 'g') + "b");
    EXPECT_EQ(States(late), std::string(400, 'f') + "b");
    Update(2.0f);
    EXPECT_EQ(breakables.loose, 400);
}

// A blast without damage strains no structure, but breaks a crate at its centre at full impulse
// and pushes bodies outward, the crate's new pieces among them; a queued falling piece gets the
// push as velocity.
TEST_F(BreakablesUpdate, ABlastBreaksAndPushesButOnlyDamageStrains) {
    const entt::entity crate = Crate("Crate", {0, 1, 0}, BodyMotion::Static, 0.0f, 500.0f, 1);
    const entt::entity ball = Box("Ball", {2, 1, 0}, glm::vec3(0.2f), BodyMotion::Dynamic, BodyShape::Sphere, 10.0f);
    const entt::entity far = Box("Far", {20, 1, 0}, glm::vec3(0.2f), BodyMotion::Dynamic, BodyShape::Sphere, 10.0f);
    Build();
    const entt::entity root = Row("Wall", 1, {-0.5f, 0, 2}, false);
    const entt::entity tower = Row("Tower", 1, {-0.5f, 0, -2});
    DropAll(root, 1.0f);
    ASSERT_EQ(breakables.body_queue.size(), 1u);
    breakables.Blast(scene, physics, &events, {0, 1, 0}, 4.0f, 2000.0f, 0.0f, 1.0f);
    EXPECT_TRUE(scene.registry.get<kx::Breakable>(crate).broken);
    EXPECT_FLOAT_EQ(Record(tower).strain, 0.0f);
    const entt::entity piece = scene.registry.get<kx::Breakable>(crate).pieces[0];
    const float mass = scene.registry.get<kx::PhysicsBody>(piece).mass;
    // The break's 25 m/s at most, then 1.3 x 2000 / mass more from the push.
    EXPECT_GT(physics.GetVelocity(piece).y, 25.0f + 1.3f * 2000.0f / mass - 0.01f);
    const glm::vec3 pushed = physics.GetVelocity(ball);
    EXPECT_NEAR(pushed.x, 2000.0f * 0.5f / 10.0f, 0.5f);
    EXPECT_NEAR(pushed.y, 0.3f * 2000.0f * 0.5f / 10.0f, 0.5f);
    EXPECT_EQ(glm::length(physics.GetVelocity(far)), 0.0f);
    // Straight from the centre, without the bodies' lift: 600 kg, 2.12 m away.
    const glm::vec3 d = glm::vec3(-0.5f, 0.5f, 2.0f) - glm::vec3(0, 1, 0);
    const glm::vec3 expected = glm::normalize(d) * (1.0f - glm::length(d) / 4.0f) * 2000.0f / 600.0f;
    EXPECT_NEAR(glm::length(breakables.body_queue[0].velocity - expected), 0.0f, 1e-3f);
    // With damage the structure takes it.
    breakables.Blast(scene, physics, &events, {0, 1, 0}, 4.0f, 0.0f, 100.0f, 1.0f);
    EXPECT_GT(Record(tower).strain, 0.0f);
}

// Three chunks, the first with two sub-pieces: after it gave way, the first was released and
// the third fell.
TEST_F(BreakablesUpdate, TheStateStringListsEveryRecordThenTheWhole) {
    const entt::entity house = House().root;
    EXPECT_EQ(States(house), "");
    StructureState& record = Record(house);
    EXPECT_EQ(States(house), ".....i");
    GiveWay(house);
    breakables.ReleasePiece(scene, physics, house, record, 0, {0, 0.5f, 0}, 2.0f);
    breakables.FallPiece(scene, physics, record, 2, 2.0f);
    EXPECT_EQ(States(house), "rsfffb");
    const std::vector<entt::entity> changed = breakables.TakeChangedStructures();
    EXPECT_EQ(changed, std::vector<entt::entity>{house});
    EXPECT_TRUE(breakables.TakeChangedStructures().empty());
}

// Another machine's structure follows the string: it gives way, releases and drops what the
// string says; a level-2 'f' under a standing chunk, and a string of the wrong length, do nothing.
TEST_F(BreakablesUpdate, AStateStringIsAppliedToAnotherRecord) {
    const entt::entity house = House().root;
    Record(house);
    breakables.ApplyStructureState(scene, physics, &events, house, "rsfffbx", 1.0f);
    EXPECT_EQ(States(house), ".....i");
    breakables.ApplyStructureState(scene, physics, &events, house, "sssf.b", 1.0f);
    EXPECT_EQ(States(house), "sss..b");
    breakables.ApplyStructureState(scene, physics, &events, house, "rsfffb", 1.0f);
    EXPECT_EQ(States(house), "rsfffb");
    EXPECT_TRUE(breakables.TakeChangedStructures().empty());
    EXPECT_EQ(events.Count("on_break"), 1);
}

// Walkable ground changed: a static crate that broke, and a structure that gave way with its
// falling pieces, each once however many pieces moved; a dynamic crate changes no ground.
TEST_F(BreakablesUpdate, BreaksAndCollapsesReportTheGroundTheyChangedOncePerObject) {
    const entt::entity fixed = Crate("Fixed", {0, 1, 0}, BodyMotion::Static, 0.0f, 80.0f, 2);
    const entt::entity loose = Crate("Loose", {5, 1, 0}, BodyMotion::Dynamic, 10.0f, 80.0f, 2);
    Build();
    const entt::entity wall = Row("Wall", 3, {10, 0, 0}, false);
    breakables.Break(scene, physics, &events, fixed, {0, 1, 0}, 200.0f, 1.0f);
    breakables.Break(scene, physics, &events, loose, {5, 1, 0}, 200.0f, 1.0f);
    DropAll(wall, 1.0f);
    const std::vector<kx::ChangedGround> ground = breakables.TakeChangedGround();
    ASSERT_EQ(ground.size(), 2u);
    EXPECT_EQ(ground[0].object, fixed);
    EXPECT_NEAR(ground[0].min.x, -0.5f, 0.05f);
    EXPECT_NEAR(ground[0].max.x, 0.5f, 0.05f);
    EXPECT_EQ(ground[1].object, wall);
    EXPECT_NEAR(ground[1].min.x, 9.5f, 1e-4f);
    EXPECT_NEAR(ground[1].max.x, 12.7f, 1e-4f);
    EXPECT_TRUE(breakables.TakeChangedGround().empty());
}

// What scripts read of a structure.
TEST_F(BreakablesUpdate, TheSummaryAndPieceEntriesCountByState) {
    const HousePieces built = House();
    const entt::entity house = built.root, sub = built.a1;
    EXPECT_FALSE(breakables.StructureInfo(scene, &physics, scene.CreateEntity("Nobody")).found);
    breakables.ApplyStructureState(scene, physics, &events, house, "rsfffb", 1.0f);   // no record yet
    EXPECT_EQ(States(house), "");
    EXPECT_EQ(breakables.StructureInfo(scene, &physics, sub).chunks, 3);
    breakables.ApplyStructureState(scene, physics, &events, house, "rsfffb", 1.0f);
    const kx::StructureSummary s = breakables.StructureInfo(scene, &physics, sub);
    EXPECT_TRUE(s.found);
    EXPECT_FALSE(s.intact);
    EXPECT_EQ(s.pieces, 5);
    EXPECT_EQ(s.standing, 1);
    EXPECT_EQ(s.fallen, 1);
    EXPECT_EQ(s.released, 1);
    EXPECT_EQ(s.rubble, 2);
    EXPECT_EQ(s.links, 1);
    EXPECT_EQ(s.links_broken, 1);
    const std::vector<kx::StructurePiece> pieces = breakables.PieceInfo(scene, &physics, house);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[3].entity, sub);
    EXPECT_EQ(pieces[3].parent, 0);
    EXPECT_EQ(pieces[3].state, 'f');
    EXPECT_TRUE(pieces[1].anchored);
}

} // namespace
} // namespace physics_test
