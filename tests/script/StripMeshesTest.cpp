// Strip meshes: the ribbon along the points (loops, repeated points, given normals, parent scale,
// uv length), the index list, the dynamic mesh's capacity and its settling, and strips whose
// entity went away.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/StripMeshes.h"

namespace {

using kx::StripData;

// Compares each component within 1e-5, as the sides come from normalised vectors and carry
// rounding. A failure is reported at the lines in here, so `what` has to tell which call it was.
void ExpectNear(const glm::vec3& a, const glm::vec3& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

// Makes a record with one normal for each point, the pairing BuildStripVertices is given
// throughout these tests.
StripData Record(std::vector<glm::vec3> points, glm::vec3 normal = {0, 1, 0}) {
    StripData r;
    // Has to come before the move below, since points.size() is no longer meaningful once the
    // vector has been moved from.
    r.normals.assign(points.size(), normal);
    r.points = std::move(points);
    return r;
}

// A strip entity as the script API makes it, in a scene of its own.
struct StripScene {
    kx::Scene scene;
    // Holds a pointer to the scene member beside it, so a StripScene must not be copied: the
    // copy's context would still point at the first one's scene.
    kx::GameContext context;
    kx::Strips strips;
    std::shared_ptr<StripData> Spawn(std::vector<glm::vec3> points) {
        auto record = std::make_shared<StripData>(Record(std::move(points)));
        record->entity = scene.CreateEntity("Strip");
        // The tag is what makes the entity a strip. The last test gives an entity only a
        // MeshRenderer and IsStripValid refuses it.
        scene.registry.emplace<kx::StripTag>(record->entity);
        // Has to exist before the rebuild, which sets the mesh part and the visible flag on it.
        scene.registry.emplace<kx::MeshRenderer>(record->entity);
        // The false asks for a static mesh of exact size; the tests pass true when they give a
        // strip new points.
        kx::RebuildStripMesh(scene, *record, false, strips, record);
        strips.all.push_back(record);
        return record;
    }
    StripScene() {
        kx::GlRendererActive = false;  // meshes stay on the CPU
        context.scene = &scene;
    }
};

// Points one unit apart along +X, so `count` points make a line of length count - 1, and a count
// of 0 gives an empty list.
std::vector<glm::vec3> Line(int count) {
    std::vector<glm::vec3> points;
    for (int i = 0; i < count; ++i) points.push_back({static_cast<float>(i), 0.0f, 0.0f});
    return points;
}

// Zero sections are returned, yet four vertices remain, so the mesh is not empty. They sit at the
// origin even when the single point is at (1, 1, 1), so the quad covers no area.
TEST(StripMeshes, FewerThanTwoPointsGiveOneEmptyQuad) {
    for (size_t count : {0u, 1u}) {
        StripData r = Record(std::vector<glm::vec3>(count, glm::vec3(1.0f)));
        EXPECT_EQ(kx::BuildStripVertices(r, glm::mat3(1.0f), 0), 0);
        ASSERT_EQ(r.vertices.size(), 4u);
        for (const kx::Vertex& v : r.vertices) {
            EXPECT_EQ(v.position, glm::vec3(0.0f));
            EXPECT_EQ(v.normal, glm::vec3(0.0f));
            EXPECT_EQ(v.lightmap_uv, glm::vec2(-1.0f));
        }
        EXPECT_EQ(r.length, 0.0f);
    }
    // A single section has nothing to join to, so the list is one triangle without area instead of
    // being empty.
    EXPECT_EQ(kx::MakeStripIndices(1), (std::vector<std::uint32_t>{0, 0, 0}));
    // Section j owns vertices 2j and 2j + 1. Three sections make two quads of six indices, and the
    // second quad is the first with 2 added to each index.
    EXPECT_EQ(kx::MakeStripIndices(3), (std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3, 2, 4, 3, 3, 4, 5}));
}

TEST(StripMeshes, TwoPointsLieAcrossTheNormalWithUvByLength) {
    StripData r = Record({{0, 0, 0}, {1, 0, 0}});
    r.closed = true;  // two points make no loop
    ASSERT_EQ(kx::BuildStripVertices(r, glm::mat3(1.0f), 0), 2);
    EXPECT_FLOAT_EQ(r.length, 1.0f);
    // Half of the default width of 0.048 to each side. The plus side is normal x direction: (0, 1,
    // 0) x (1, 0, 0) = (0, 0, -1).
    ExpectNear(r.vertices[0].position, {0, 0, 0.024f}, "minus side");
    ExpectNear(r.vertices[1].position, {0, 0, -0.024f}, "plus side");
    ExpectNear(r.vertices[3].position, {1, 0, -0.024f}, "far plus side");
    ExpectNear(r.vertices[0].normal, {0, 1, 0}, "normal");
    // v is 0 on the minus side and 1 on the plus side.
    EXPECT_EQ(r.vertices[1].uv, glm::vec2(0, 1));
    // u is the length so far divided by uv_length, whose default is 0.1: 1 / 0.1 = 10.
    EXPECT_NEAR(r.vertices[2].uv.x, 10.0f, 1e-4f);
    EXPECT_EQ(r.vertices[0].tangent, glm::vec4(1, 0, 0, 1));
}

// The closing cross-section and the shared ends of both kinds of loop.
TEST(StripMeshes, LoopsCloseWithoutASeam) {
    const std::vector<glm::vec3> square{{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}};
    StripData closed = Record(square);
    closed.closed = true;
    // Four points and one closing section, whose vertices are 8 and 9. It repeats the first
    // section's positions but needs its own u: reusing vertices 0 and 1 would make u run from 30
    // back to 0 over the last edge instead of on to 40.
    ASSERT_EQ(kx::BuildStripVertices(closed, glm::mat3(1.0f), 0), 5);
    EXPECT_FLOAT_EQ(closed.length, 4.0f);
    EXPECT_NEAR(closed.vertices[8].uv.x, 40.0f, 1e-3f);
    ExpectNear(closed.vertices[8].position, closed.vertices[0].position, "closing minus");
    ExpectNear(closed.vertices[9].position, closed.vertices[1].position, "closing plus");

    std::vector<glm::vec3> repeated = square;
    repeated.push_back({0, 0, 0});  // the last point repeats the first
    StripData looped = Record(repeated);
    // Five points with closed left false: the repeated end already closes the loop, so no sixth
    // section is added.
    ASSERT_EQ(kx::BuildStripVertices(looped, glm::mat3(1.0f), 0), 5);
    ExpectNear(looped.vertices[8].position, looped.vertices[0].position, "ends meet");
    // Both ends take the same direction, as if the loop had no start. Separate end directions
    // would leave a visible joint.
    EXPECT_EQ(glm::vec3(looped.vertices[8].tangent), glm::vec3(looped.vertices[0].tangent));
}

TEST(StripMeshes, RepeatedPointsAndNormalsAlongTheSegmentKeepTheLastDirection) {
    StripData r = Record({{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {1, 0, 0});
    // The repeated point keeps its own section. Its segment has no length and so no direction, and
    // normalising it would give NaN, so the previous direction is carried on.
    ASSERT_EQ(kx::BuildStripVertices(r, glm::mat3(1.0f), 0), 4);
    EXPECT_EQ(r.vertices[4].uv.x, r.vertices[2].uv.x) << "u does not advance over a repeated point";
    // The normal lies along the ribbon: the side comes from (0, 0, 1) made perpendicular.
    ExpectNear(r.vertices[1].position - r.vertices[0].position, {0, 0, 0.048f}, "side from the start");
    for (int j = 0; j < 4; ++j) EXPECT_EQ(glm::vec3(r.vertices[2 * j].tangent), glm::vec3(1, 0, 0)) << j;
}

TEST(StripMeshes, GivenNormalsTurnTheRibbon) {
    // Engine +Z as the normal stands the ribbon on its edge (its side along +Y).
    StripData r = Record({{0, 0, 0}, {2, 0, 0}}, {0, 0, 1});
    // A width of 1 makes the difference between the two sides exactly the unit side vector.
    r.width = 1.0f;
    kx::BuildStripVertices(r, glm::mat3(1.0f), 0);
    ExpectNear(r.vertices[1].position - r.vertices[0].position, {0, 1, 0}, "upright ribbon");
    ExpectNear(r.vertices[0].normal, {0, 0, 1}, "vertex normal");
}

TEST(StripMeshes, AScaledParentKeepsTheWorldWidthAndLength) {
    StripData r = Record({{0, 0, 0}, {1, 0, 0}});
    r.width = 1.0f;
    r.uv_length = 0.5f;
    // Positions are in the parent's space, while width and length are in world units. At scale 2
    // the segment is 2 long, so u is 2 / 0.5 = 4, and a world width of 1 becomes 0.5.
    kx::BuildStripVertices(r, glm::mat3(2.0f), 0);
    EXPECT_FLOAT_EQ(r.length, 2.0f);
    EXPECT_FLOAT_EQ(r.vertices[2].uv.x, 4.0f);
    EXPECT_NEAR(glm::length(r.vertices[1].position - r.vertices[0].position), 0.5f, 1e-6f) << "parent units";
}

TEST(StripMeshes, SpareSectionsRepeatTheLastAndTheVertexCountFollowsTheCapacity) {
    StripData r = Record(Line(3));
    // The capacity of 8 pads the vertices to 16, but the result is still the 3 real sections. The
    // spare ones lie on the last, so the quads between them have no area and the index list can
    // stay as it is.
    ASSERT_EQ(kx::BuildStripVertices(r, glm::mat3(1.0f), 8), 3);
    ASSERT_EQ(r.vertices.size(), 16u);
    for (size_t j = 3; j < 8; ++j) EXPECT_EQ(r.vertices[2 * j + 1].position, r.vertices[5].position) << j;
}

TEST(StripMeshes, NewPointListsMakeTheStripDynamicAtAPowerOfTwoCapacity) {
    StripScene s;
    auto strip = s.Spawn(Line(4));
    EXPECT_FALSE(strip->dynamic);
    // A static strip gets exactly the sections it needs, without rounding up: 4 sections, 8
    // vertices.
    EXPECT_EQ(strip->capacity, 4u);
    EXPECT_EQ(strip->mesh->vertices.size(), 8u);
    EXPECT_TRUE(s.scene.registry.get<kx::MeshRenderer>(strip->entity).visible);

    // An open strip needs no room for a closing cross-section: 64 points fit 64.
    const struct { int points; size_t capacity; bool same_mesh; } steps[] = {
        {10, 32, false}, {40, 64, false}, {10, 64, true}, {64, 64, true}, {65, 128, false}};
    // The steps run in order on one strip. 10 points get 32 and not 16, 40 outgrow that and get
    // 64, and going back to 10 keeps both the 64 and the mesh. Only outgrowing the capacity
    // replaces the mesh.
    for (const auto& step : steps) {
        const kx::Mesh* before = strip->mesh.get();
        *strip = [&] { StripData r = *strip; r.points = Line(step.points); r.normals.assign(r.points.size(), {0, 1, 0}); return r; }();
        kx::RebuildStripMesh(s.scene, *strip, true, s.strips, strip);
        EXPECT_TRUE(strip->dynamic);
        EXPECT_EQ(strip->capacity, step.capacity) << step.points;
        EXPECT_EQ(strip->mesh.get() == before, step.same_mesh) << step.points;
        EXPECT_EQ(strip->mesh->vertices.size(), 2 * step.capacity);
        EXPECT_TRUE(strip->mesh->dynamic);
        EXPECT_TRUE(s.scene.registry.all_of<kx::Deforming>(strip->entity));
    }
    // Five rebuilds of the same strip leave one entry, so it is not listed again each time.
    EXPECT_EQ(s.strips.dynamic_strips.size(), 1u);
    EXPECT_EQ(strip->sections, 65);
    // A closed one does: its 32 points make 33 cross-sections.
    auto loop = s.Spawn({});
    loop->closed = true;
    loop->points = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}};
    // Filled up with copies of one point. The last point still differs from the first, so the
    // closing section is needed, and 33 sections no longer fit 32.
    loop->points.resize(32, glm::vec3(0, 0, 1));
    loop->normals.assign(32, {0, 1, 0});
    kx::RebuildStripMesh(s.scene, *loop, true, s.strips, loop);
    EXPECT_EQ(loop->sections, 33);
    EXPECT_EQ(loop->capacity, 64u);
}

TEST(StripMeshes, AQuietDynamicStripSettlesIntoATightMesh) {
    StripScene s;
    auto strip = s.Spawn({});
    strip->points = Line(5);
    strip->normals.assign(5, {0, 1, 0});
    kx::RebuildStripMesh(s.scene, *strip, true, s.strips, strip);
    // A rebuild starts the quiet count and each settle call without another rebuild adds to it.
    for (int run = 0; run < kx::kStripQuietFrames; ++run) kx::SettleDynamicStrips(s.context, s.strips);
    EXPECT_TRUE(strip->dynamic) << "30 quiet runs keep it dynamic";
    kx::SettleDynamicStrips(s.context, s.strips);
    EXPECT_FALSE(strip->dynamic);
    EXPECT_TRUE(s.strips.dynamic_strips.empty());
    EXPECT_FALSE(s.scene.registry.all_of<kx::Deforming>(strip->entity));
    // Five sections of two vertices, down from the 64 of the dynamic capacity of 32.
    EXPECT_EQ(strip->mesh->vertices.size(), 10u);
    EXPECT_FALSE(strip->mesh->dynamic);
    // The renderer has to be given the new mesh as well, or it would go on drawing the dynamic
    // one.
    EXPECT_EQ(s.scene.registry.get<kx::MeshRenderer>(strip->entity).parts[0].mesh, strip->mesh);
}

TEST(StripMeshes, AStripWhoseEntityWentAwayLeavesTheDynamicListAndIsInvalid) {
    StripScene s;
    auto strip = s.Spawn({});
    EXPECT_TRUE(kx::IsStripValid(&s.scene, strip.get()));
    EXPECT_FALSE(s.scene.registry.get<kx::MeshRenderer>(strip->entity).visible) << "no points: not drawn";
    // Two separate flags: a lack of points clears `visible` and leaves `hidden` alone.
    EXPECT_FALSE(s.scene.registry.get<kx::MeshRenderer>(strip->entity).hidden);
    strip->points = Line(3);
    strip->normals.assign(3, {0, 1, 0});
    kx::RebuildStripMesh(s.scene, *strip, true, s.strips, strip);
    s.scene.registry.destroy(strip->entity);
    EXPECT_FALSE(kx::IsStripValid(&s.scene, strip.get()));
    // One call is enough here: a strip whose entity is gone is dropped at once, without waiting
    // for the quiet frames.
    kx::SettleDynamicStrips(s.context, s.strips);
    EXPECT_TRUE(s.strips.dynamic_strips.empty());
    EXPECT_FALSE(strip->dynamic);
    // An unrelated entity reusing the id is not a strip.
    const entt::entity other = s.scene.CreateEntity("Other");
    s.scene.registry.emplace<kx::MeshRenderer>(other);
    strip->entity = other;
    EXPECT_FALSE(kx::IsStripValid(&s.scene, strip.get()));
    EXPECT_FALSE(kx::IsStripValid(nullptr, strip.get()));
}

} // namespace
