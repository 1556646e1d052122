// Structures: their records (pieces in name order, links between touching pieces, anchoring),
// strain until the whole gives way, pieces falling and giving way, and the support check.
#include "BreakablesScene.h"

namespace physics_test {
namespace {

using kx::PieceRecord;
using kx::StructureState;

class Structures : public BreakablesScene {
protected:
    // A unit cube piece of the root with its centre at `centre` (the root sits at the origin).
    entt::entity Cube(entt::entity root, const std::string& name, glm::vec3 centre, glm::vec3 half = glm::vec3(0.5f)) {
        return Piece(name, root, centre, half);
    }
    const PieceRecord& RecordOf(StructureState& record, entt::entity piece) {
        for (const PieceRecord& r : record.pieces)
            if (r.entity == piece) return r;
        ADD_FAILURE() << "no record";
        return record.pieces.front();
    }
    int Count(const StructureState& record, char state) {
        int n = 0;
        for (const PieceRecord& r : record.pieces) n += r.state == state;
        return n;
    }
};

// ---- records

// Pieces touching along a face are linked, along an edge not; one on top of another is linked
// vertically.
TEST_F(Structures, TouchingFacesAreLinkedAndEdgesAreNot) {
    struct Case {
        const char* name;
        glm::vec3 second;
        bool linked;
        bool vertical;
    } cases[] = {
        {"side by side", {1.0f, 0.5f, 0.0f}, true, false},
        {"edge to edge", {1.0f, 1.5f, 0.0f}, false, false},
        {"on top", {0.0f, 1.5f, 0.0f}, true, true},
        {"apart", {1.2f, 0.5f, 0.0f}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.Clear();
        breakables = kx::Breakables{};
        const entt::entity root = StructureRoot("Wall");
        Cube(root, "A", {0, 0.5f, 0});
        Cube(root, "B", c.second);
        const StructureState& record = Record(root);
        ASSERT_EQ(record.links.size(), c.linked ? 1u : 0u);
        if (c.linked) {
            EXPECT_EQ(record.links[0].vertical, c.vertical);
        }
    }
}

// The ground rule: a piece within 0.05 + 0.05 x its height of the lowest bottom is anchored,
// unless the structure is not anchored at all.
TEST_F(Structures, TheLowestPiecesAreAnchoredByTheGroundRule) {
    struct Case {
        bool anchored_setting;
        bool tall_anchored;
        bool short_anchored;
    } cases[] = {{true, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.anchored_setting);
        scene.Clear();
        breakables = kx::Breakables{};
        kx::Structure settings;
        settings.anchored = c.anchored_setting;
        const entt::entity root = StructureRoot("Tower", settings);
        const entt::entity base = Cube(root, "Base", {0, 0.5f, 0});
        const entt::entity tall = Cube(root, "Tall", {5, 0.54f, 0});                       // bottom 4 cm up
        const entt::entity low = Cube(root, "Short", {10, 0.22f, 0}, glm::vec3(0.5f, 0.1f, 0.5f));  // 12 cm up
        StructureState& record = Record(root);
        EXPECT_EQ(RecordOf(record, base).anchored, c.anchored_setting);
        EXPECT_EQ(RecordOf(record, tall).anchored, c.tall_anchored);
        EXPECT_EQ(RecordOf(record, low).anchored, c.short_anchored);
    }
}

// Level-1 pieces by name byte by byte, then their level-2 pieces grouped under them.
TEST_F(Structures, PiecesAreOrderedByNameAndLevel) {
    const entt::entity root = StructureRoot("Wall");
    const entt::entity ten = Cube(root, "Wall.010", {1, 0.5f, 0});
    const entt::entity one = Cube(root, "Wall.1", {2, 0.5f, 0});
    const entt::entity two = Cube(root, "Wall.002", {0, 0.5f, 0});
    const entt::entity sub_b = Piece("Sub.b", two, {0, 0.2f, 0}, glm::vec3(0.2f));
    const entt::entity sub_a = Piece("Sub.a", two, {0, -0.2f, 0}, glm::vec3(0.2f));
    const StructureState& record = Record(root);
    ASSERT_EQ(record.pieces.size(), 5u);
    EXPECT_EQ(record.level1_count, 3);
    const entt::entity order[] = {two, ten, one, sub_a, sub_b};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(record.pieces[i].entity, order[i]) << i;
    EXPECT_EQ(record.pieces[3].parent, 0);
    EXPECT_EQ(record.pieces[0].children, (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(record.pieces[3].level, 2);
}

// A level-2 piece still names its structure once unparented; a group holding a structure names
// the structure; an entity of no structure names none.
TEST_F(Structures, FindRootFollowsPiecesAndGroups) {
    const entt::entity group = scene.CreateEntity("Group");
    const entt::entity root = StructureRoot("House");
    scene.registry.emplace<kx::Parent>(root, kx::Parent{group});
    const entt::entity chunk = Cube(root, "Chunk", {0, 0.5f, 0});
    const entt::entity sub = Piece("Sub", chunk, {0, 0, 0}, glm::vec3(0.2f));
    const entt::entity other = scene.CreateEntity("Other");
    EXPECT_EQ(breakables.FindRoot(scene, sub), root);
    EXPECT_EQ(breakables.FindRoot(scene, group), root);
    EXPECT_EQ(breakables.FindRoot(scene, other), entt::null);
    Record(root);
    scene.Unparent(sub);
    EXPECT_EQ(breakables.FindRoot(scene, sub), root);
}

// An anchor box added before the build anchors the pieces it touches when the record is made;
// one added after anchors them at once; an anchor field of the level counts with its scale.
TEST_F(Structures, AnchorFieldsAnchorTouchingPieces) {
    kx::Structure loose;
    loose.anchored = false;
    const entt::entity early = StructureRoot("Early", loose);
    const entt::entity early_piece = Cube(early, "E", {0, 5, 0});
    const entt::entity late = StructureRoot("Late", loose);
    const entt::entity late_piece = Cube(late, "L", {10, 5, 0});
    const entt::entity field_piece = Cube(late, "F", {20, 5, 0});
    StructureState& late_record = Record(late);
    EXPECT_FALSE(RecordOf(late_record, late_piece).anchored);
    breakables.AddAnchorField(scene, {-1, 5.5f, -1}, {1, 7, 1});    // touches E's top
    breakables.AddAnchorField(scene, {9, 4, -1}, {11, 4.5f, 1});    // touches L's bottom
    EXPECT_TRUE(RecordOf(late_record, late_piece).anchored);
    EXPECT_FALSE(RecordOf(late_record, field_piece).anchored);
    EXPECT_TRUE(RecordOf(Record(early), early_piece).anchored);

    const entt::entity third = StructureRoot("Third", loose);
    const entt::entity third_piece = Cube(third, "T", {30, 5, 0});
    kx::Transform at;
    at.position = glm::vec3(30, 3, 0);
    at.scale = glm::vec3(1.0f, 1.6f, 1.0f);   // half size 1 x 1.6 reaches y 4.6
    const entt::entity field = scene.CreateEntity("Field", at);
    scene.registry.emplace<kx::AnchorField>(field, kx::AnchorField{glm::vec3(1.0f)});
    EXPECT_TRUE(RecordOf(Record(third), third_piece).anchored);
}

TEST_F(Structures, AStructureWithoutPiecesSaysSo) {
    const entt::entity root = StructureRoot("Hollow");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Record(root).pieces.empty());
    Record(root);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(physics_test::Count(log, "'Hollow' is a structure without pieces (exported with Breakable and Structural on?)"), 1u)
        << log;
}

// ---- strain and collapse

// A strain that takes the anchored lower piece of two to its strength drops it; the upper one,
// left without support, falls in the support check.
TEST_F(Structures, TheUpperOfTwoStackedPiecesFallsWhenTheLowerGoes) {
    const entt::entity root = StructureRoot("Tower");
    const entt::entity lower = Cube(root, "A", {0, 0.5f, 0});
    const entt::entity upper = Cube(root, "B", {0, 1.5f, 0});
    StructureState& record = GiveWay(root);
    ASSERT_TRUE(RecordOf(record, lower).anchored);
    ASSERT_FALSE(RecordOf(record, upper).anchored);
    EXPECT_EQ(States(root), "ssb");
    breakables.Strain(scene, physics, &events, lower, {0, 0.5f, 0}, 150.0f, 0.5f, 2.0f, false);
    EXPECT_EQ(States(root), "ffb");
    ASSERT_EQ(events.Count("on_collapse"), 1);
    EXPECT_EQ(events.fired.back().value, nlohmann::json({{"fell", 1}}));
    EXPECT_EQ(breakables.fell, 2);
}

// Unsupported pieces beside supported pillars: one hanging from a pillar stays (overhang 1), two
// fall; two between two pillars stay (span 2), three fall.
TEST_F(Structures, ShortOverhangsAndSpansStayUp) {
    struct Case {
        int bridge;
        bool far_pillar;
        bool stays;
    } cases[] = {{1, false, true}, {2, false, false}, {2, true, true}, {3, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bridge << (c.far_pillar ? " between pillars" : " from one pillar"));
        scene.Clear();
        breakables = kx::Breakables{};
        events.fired.clear();
        const entt::entity root = StructureRoot("Bridge");
        Cube(root, "P0", {0, 1, 0}, glm::vec3(0.5f, 1.0f, 0.5f));
        for (int i = 1; i <= c.bridge; ++i) Cube(root, "P" + std::to_string(i), {float(i), 1.5f, 0});
        if (c.far_pillar) Cube(root, "P9", {float(c.bridge + 1), 1, 0}, glm::vec3(0.5f, 1.0f, 0.5f));
        StructureState& record = GiveWay(root);
        breakables.Collapse(scene, physics, &events, root, record, 2.0f);
        EXPECT_EQ(Count(record, 'f'), c.stays ? 0 : c.bridge);
        EXPECT_EQ(events.Count("on_collapse"), c.stays ? 0 : 1);
    }
}

TEST_F(Structures, WithoutAnchoringTheFirstSupportCheckDropsEverything) {
    kx::Structure loose;
    loose.anchored = false;
    const entt::entity root = StructureRoot("Shed", loose);
    for (int i = 0; i < 3; ++i) Cube(root, "S" + std::to_string(i), {float(i), 0.5f, 0});
    StructureState& record = GiveWay(root);
    breakables.Collapse(scene, physics, &events, root, record, 2.0f);
    EXPECT_EQ(States(root), "fffb");
    EXPECT_EQ(events.fired.back().value, nlohmann::json({{"fell", 3}}));
}

// Weakening stops at 95 % of every limit: the whole never gives way, no link breaks, no piece
// falls.
TEST_F(Structures, WeakeningStopsShortOfEveryLimit) {
    const entt::entity root = StructureRoot("Tower");
    const entt::entity lower = Cube(root, "A", {0, 0.5f, 0});
    Cube(root, "B", {0, 1.5f, 0});
    breakables.Strain(scene, physics, &events, root, {0, 1, 0}, 1e6f, 3.0f, 1.0f, true);
    StructureState& record = Record(root);
    EXPECT_TRUE(record.intact);
    EXPECT_FLOAT_EQ(record.strain, 0.95f * 150.0f);
    GiveWay(root);
    breakables.Strain(scene, physics, &events, lower, {0, 1, 0}, 1e6f, 3.0f, 2.0f, true);
    EXPECT_EQ(States(root), "ssb");
    EXPECT_FLOAT_EQ(RecordOf(record, lower).damage, 0.95f * 150.0f);
    EXPECT_FLOAT_EQ(record.links[0].strain, 0.95f * 80.0f);
    EXPECT_FALSE(record.links[0].broken);
    EXPECT_EQ(breakables.links_broken, 0);
}

// The whole's strength is the root breakable's when above 0, else the piece strength; a strain
// beyond the radius of the whole box changes nothing.
TEST_F(Structures, TheWholeGivesWayPastItsStrength) {
    struct Case {
        float breakable_strength;
        float first;      // strain that leaves it standing
        float second;     // and the one that makes it give way
    } cases[] = {{0.0f, 149.0f, 2.0f}, {40.0f, 39.0f, 2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.breakable_strength);
        scene.Clear();
        breakables = kx::Breakables{};
        events.fired.clear();
        const entt::entity root = StructureRoot("Hut");
        scene.registry.emplace<kx::Breakable>(root).strength = c.breakable_strength;
        Cube(root, "A", {0, 0.5f, 0});
        breakables.Strain(scene, physics, &events, entt::null, {0, 0.5f, 4.0f}, 1e6f, 1.0f, 1.0f, false);
        EXPECT_FLOAT_EQ(Record(root).strain, 0.0f);
        EXPECT_TRUE(breakables.TakeChangedStructures().empty());
        breakables.Strain(scene, physics, &events, root, {0, 0.5f, 0}, c.first, 1.0f, 1.0f, false);
        EXPECT_TRUE(Record(root).intact);
        breakables.Strain(scene, physics, &events, root, {0, 0.5f, 0}, c.second, 1.0f, 1.0f, false);
        EXPECT_FALSE(Record(root).intact);
        EXPECT_TRUE(scene.registry.get<kx::Breakable>(root).broken);
        EXPECT_EQ(events.Count("on_break"), 1);
        EXPECT_EQ(States(root), "sb");
    }
}

// An impact of 40 between two pieces of one structure strains by 0.5, below the threshold of 8;
// the same from a foreign body strains by 10 with radius 1.
TEST_F(Structures, ImpactsFromOutsideStrainMoreThanImpactsWithin) {
    const entt::entity root = StructureRoot("Wall");
    const entt::entity a = Cube(root, "A", {0, 0.5f, 0});
    const entt::entity b = Cube(root, "B", {1, 0.5f, 0});
    const entt::entity rock = scene.CreateEntity("Rock");
    StructureState& record = GiveWay(root);
    breakables.HandleImpacts(scene, physics, &events, {{a, b, {0.5f, 0.5f, 0}, 40.0f}}, 2.0f, nullptr);
    EXPECT_FLOAT_EQ(RecordOf(record, a).damage, 0.0f);
    breakables.HandleImpacts(scene, physics, &events, {{rock, a, {0, 0.5f, 0}, 40.0f}}, 2.0f, nullptr);
    EXPECT_FLOAT_EQ(RecordOf(record, a).damage, 10.0f);
    EXPECT_FLOAT_EQ(RecordOf(record, b).damage, 5.0f);   // 0.5 m from the point, radius 1
    // A caller that refuses the structure keeps it whole.
    breakables.HandleImpacts(scene, physics, &events, {{rock, a, {0, 0.5f, 0}, 40.0f}}, 2.0f,
                             [](entt::entity) { return false; });
    EXPECT_FLOAT_EQ(RecordOf(record, a).damage, 10.0f);
}

// A released chunk's children leave at 3 / (1 + 0.5 d) from the point plus 1 m/s up.
TEST_F(Structures, AReleasedChunksChildrenFlyFromThePoint) {
    const entt::entity root = StructureRoot("Tower");
    const entt::entity chunk = Cube(root, "Chunk", {0, 1, 0}, glm::vec3(2.0f, 1.0f, 0.5f));
    const entt::entity far = Piece("Far", chunk, {2, 0, 0}, glm::vec3(0.2f));
    const entt::entity near = Piece("Near", chunk, {0, 0, 0}, glm::vec3(0.2f));
    StructureState& record = GiveWay(root);
    breakables.body_queue.clear();
    breakables.ReleasePiece(scene, physics, root, record, 0, {0, 1, 0}, 3.0f);
    EXPECT_EQ(States(root), "rffb");
    ASSERT_EQ(breakables.body_queue.size(), 2u);
    for (const kx::PieceBodyRequest& request : breakables.body_queue) {
        EXPECT_TRUE(request.moving);
        const glm::vec3 expected = request.entity == far ? glm::vec3(1.5f, 1.0f, 0.0f) : glm::vec3(0.0f, 4.0f, 0.0f);
        EXPECT_NEAR(glm::length(request.velocity - expected), 0.0f, 1e-4f);
        EXPECT_EQ(scene.ParentOf(request.entity), entt::null);
    }
    EXPECT_FALSE(Visible(chunk));
    EXPECT_EQ(breakables.released, 1);
    (void)near;
}

// The hulls of a structure's chunks and of their children at or above the box volume are made at
// the start and are the ones their bodies take when they stand and when they are released; a
// child below the box volume gets a box, made then.
TEST_F(Structures, HullsMadeAtTheStartServeThePiecesWhenTheyStandAndFall) {
    const entt::entity root = StructureRoot("Tower");
    const entt::entity chunk = Cube(root, "Chunk", {0, 1, 0}, glm::vec3(2.0f, 1.0f, 0.5f));
    const entt::entity big = Piece("Big", chunk, {1, 0, 0}, glm::vec3(0.2f));      // 0.064 m3
    const entt::entity small = Piece("Small", chunk, {-1, 0, 0}, glm::vec3(0.1f)); // 0.008 m3
    scene.UpdateWorldTransforms();
    breakables.HideWholePieces(scene, physics);
    EXPECT_EQ(Impl().kept_shapes.count(chunk), 1u);
    EXPECT_EQ(Impl().kept_shapes.count(big), 1u);
    EXPECT_EQ(Impl().kept_shapes.count(small), 0u);
    auto expect_kept = [&](entt::entity e) {
        SCOPED_TRACE(scene.NameOf(e));
        const kx::BodyRecord* body = Impl().FindBody(e);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(Impl().Slot(*body)->shape.get(), Impl().kept_shapes.at(e).shape().get());
    };
    StructureState& record = GiveWay(root);
    breakables.UpdateStructures(scene, physics, 3.0f);
    expect_kept(chunk);
    breakables.ReleasePiece(scene, physics, root, record, 0, {0, 1, 0}, 3.0f);
    breakables.UpdateStructures(scene, physics, 3.0f);
    expect_kept(big);
    const kx::BodyRecord* box = Impl().FindBody(small);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Impl().Slot(*box)->shape->kind, kx::physics::ShapeKind::Box);
}

// Removing a chunk makes an intact structure give way first; a level-2 piece or a bad index
// can't be removed.
TEST_F(Structures, RemovingAChunkLetsWhatItHeldFall) {
    const entt::entity root = StructureRoot("Tower");
    const entt::entity lower = Cube(root, "A", {0, 0.5f, 0});
    Cube(root, "B", {0, 1.5f, 0});
    Piece("A.sub", lower, {0, 0, 0}, glm::vec3(0.2f));
    EXPECT_FALSE(breakables.RemovePiece(scene, physics, &events, root, 5, 1.0f));
    EXPECT_FALSE(breakables.RemovePiece(scene, physics, &events, root, 2, 1.0f));   // level 2
    EXPECT_FALSE(Record(root).intact);
    EXPECT_TRUE(breakables.RemovePiece(scene, physics, &events, root, 1, 1.0f));
    EXPECT_EQ(States(root), "sg.b");
    EXPECT_FALSE(breakables.RemovePiece(scene, physics, &events, root, 1, 1.0f));
    EXPECT_TRUE(breakables.RemovePiece(scene, physics, &events, root, 0, 1.0f));
    EXPECT_EQ(States(root), "rgfb");
}

} // namespace
} // namespace physics_test
