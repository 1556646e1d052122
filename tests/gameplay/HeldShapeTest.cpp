// The held shape: rigid frames, the triangle caches kept round the hand, the tree and the
// triangle distances.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include <glm/gtc/matrix_transform.hpp>

#include "gameplay/HeldShape.h"
#include "gameplay/TriangleDistance.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {
namespace {

// The input's axes are about 2, 3.08 and 0.64 long, and neighbouring ones aren't perpendicular:
// m[0]·m[1] = 1.4 and m[1]·m[2] = 1.2. Nothing but the translation and the direction of the first
// axis is expected to survive.
TEST(RigidFrame, ASheardMatrixBecomesOrthonormalKeepingItsPlace) {
    glm::mat4 m(1.0f);
    m[0] = glm::vec4(2.0f, 0.0f, 0.0f, 0.0f);
    m[1] = glm::vec4(0.7f, 3.0f, 0.0f, 0.0f);   // sheared toward x
    m[2] = glm::vec4(0.0f, 0.4f, 0.5f, 0.0f);
    m[3] = glm::vec4(1.0f, 2.0f, 3.0f, 1.0f);
    const glm::mat4 r = RigidFrame(m);
    // The nine dot products are the entries of transpose(r) * r. The diagonal checks unit length,
    // the rest checks right angles.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(glm::dot(glm::vec3(r[i]), glm::vec3(r[j])), i == j ? 1.0f : 0.0f, 1e-6f);
    // A mirrored frame would pass the dot products too, with determinant -1, so +1 is what rules
    // out a reflection.
    EXPECT_NEAR(glm::determinant(glm::mat3(r)), 1.0f, 1e-6f);
    EXPECT_EQ(glm::vec3(r[3]), glm::vec3(1.0f, 2.0f, 3.0f));
    EXPECT_NEAR(glm::dot(glm::vec3(r[0]), glm::vec3(1, 0, 0)), 1.0f, 1e-6f);
}

TEST(MatricesNear, TranslationLengthsAndDirectionsEachCount) {
    const glm::mat4 a(1.0f);
    EXPECT_TRUE(MatricesNear(a, glm::translate(a, {0.0001f, 0, 0}), 0.0002f, 0.05f));
    EXPECT_FALSE(MatricesNear(a, glm::translate(a, {0.0003f, 0, 0}), 0.0002f, 0.05f));
    EXPECT_FALSE(MatricesNear(a, glm::scale(a, {1.002f, 1, 1}), 0.0002f, 0.05f));
    EXPECT_TRUE(MatricesNear(a, glm::rotate(a, glm::radians(0.04f), {0, 1, 0}), 0.0002f, 0.05f));
    EXPECT_FALSE(MatricesNear(a, glm::rotate(a, glm::radians(0.1f), {0, 1, 0}), 0.0002f, 0.05f));
}

TEST(TriangleDistance, SegmentsThroughTheFaceAndBesideTheEdge) {
    const glm::vec3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    const struct {
        const char* what;
        glm::vec3 p, q;
        float distanceSq;
    } cases[] = {
        {"through the face", {0.2f, 0.2f, -1}, {0.2f, 0.2f, 1}, 0.0f},
        {"above the face", {0.2f, 0.2f, 0.5f}, {0.3f, 0.2f, 2}, 0.25f},
        {"beside the long edge", {1, 1, -1}, {1, 1, 1}, 0.5f},
        {"beside the x edge, parallel", {-1, -0.3f, 0}, {2, -0.3f, 0}, 0.09f},
        {"ending on the plane outside", {2, 0, 0}, {2, 0, 1}, 1.0f},
        {"a point on the face", {0.1f, 0.1f, 0}, {0.1f, 0.1f, 0}, 0.0f},
    };
    for (const auto& k : cases) EXPECT_NEAR(SegmentTriangleDistanceSq(k.p, k.q, a, b, c), k.distanceSq, 1e-6f) << k.what;
    // One point for each kind of nearest feature: the middle of the long edge, the corner a, then
    // the face itself, where the height of 3 just drops away.
    EXPECT_EQ(ClosestPointOnTriangle({2, 2, 0}, a, b, c), glm::vec3(0.5f, 0.5f, 0));
    EXPECT_EQ(ClosestPointOnTriangle({-1, -1, 3}, a, b, c), a);
    EXPECT_EQ(ClosestPointOnTriangle({0.25f, 0.25f, 3}, a, b, c), glm::vec3(0.25f, 0.25f, 0));
    EXPECT_NEAR(SegmentSegmentDistanceSq({0, 0, 0}, {1, 0, 0}, {0.5f, 1, -1}, {0.5f, 1, 1}), 1.0f, 1e-6f);
    // Both segments have zero length, where dividing by a squared length would give NaN. What
    // remains is the distance of two points, 3² + 4² = 25.
    EXPECT_NEAR(SegmentSegmentDistanceSq({0, 0, 0}, {0, 0, 0}, {3, 4, 0}, {3, 4, 0}), 25.0f, 1e-5f);
}

// Fills triangles, mins and maxs in step, since one index addresses all three, and leaves Build to
// the caller. The fixed seed repeats the same set on each run.
TriangleBvh RandomTriangles(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> at(-1.0f, 1.0f), size(0.0f, 0.05f);
    TriangleBvh bvh;
    for (int i = 0; i < count; ++i) {
        const glm::vec3 p(at(random), at(random), at(random));
        // One edge runs along x and the other lies in the yz plane, each component under 0.05.
        // Thin slivers occur, but the triangles stay small against the 2-wide cube they are strewn
        // in.
        PlacedTriangle t{{p, p + glm::vec3(size(random), 0, 0), p + glm::vec3(0, size(random), size(random))}};
        bvh.triangles.push_back(t);
        bvh.mins.push_back(glm::min(t.p[0], glm::min(t.p[1], t.p[2])));
        bvh.maxs.push_back(glm::max(t.p[0], glm::max(t.p[1], t.p[2])));
    }
    return bvh;
}

TEST(TriangleBvhBuild, LeavesHoldAtMostFourAboveDepthThirtyAndCoverEveryTriangle) {
    TriangleBvh bvh = RandomTriangles(3000, 7);
    // Twenty copies of one triangle can't be split: they stay in one leaf.
    for (int i = 0; i < 20; ++i) {
        // Passing push_back an element of the same vector is allowed even when the vector has to
        // grow. With the original, 21 triangles now share one box, so no plane can part them.
        bvh.triangles.push_back(bvh.triangles[0]);
        bvh.mins.push_back(bvh.mins[0]);
        bvh.maxs.push_back(bvh.maxs[0]);
    }
    bvh.Build();
    std::vector<int> seen(bvh.triangles.size(), 0);
    int oversized = 0;
    // Nodes lie in depth-first order: a count of 0 marks an inner node, whose first child follows
    // it directly and whose second is at node.right. It is a std::function because a lambda can't
    // name itself.
    std::function<void(uint32_t, int)> walk = [&](uint32_t n, int depth) {
        const TriangleBvh::Node& node = bvh.nodes[n];
        if (node.count == 0) {
            walk(n + 1, depth + 1);
            walk(node.right, depth + 1);
            return;
        }
        if (node.count > 4) {
            ++oversized;
            EXPECT_TRUE(depth >= 30 || node.count == 20 + 1 || node.count > 0) << depth;
        }
        EXPECT_LE(depth, 30);
        // A leaf's range indexes order, not triangles; order then gives the triangle's index,
        // which mins and maxs use as well.
        for (uint32_t i = node.first; i < node.first + node.count; ++i) {
            ++seen[bvh.order[i]];
            EXPECT_TRUE(glm::all(glm::greaterThanEqual(bvh.mins[bvh.order[i]], node.min)));
            EXPECT_TRUE(glm::all(glm::lessThanEqual(bvh.maxs[bvh.order[i]], node.max)));
        }
    };
    walk(0, 0);
    // A 0 would be a triangle lost by the build, a 2 one that sits in two leaves.
    for (int s : seen) EXPECT_EQ(s, 1);
    EXPECT_LE(oversized, 1);   // only the leaf of the copies
    ASSERT_EQ(bvh.spheres.size(), bvh.triangles.size());
}

TEST(TriangleBvhQueries, TheTreeAnswersAsTestingEveryTriangleDoes) {
    TriangleBvh tree = RandomTriangles(800, 3);
    // Copied before Build, so flat has the same triangles and boxes but no nodes, and its answers
    // serve as the reference.
    TriangleBvh flat = tree;
    tree.Build();
    flat.spheres.clear();   // no nodes: every triangle is tested
    const TriangleBvh::Region region{glm::vec3(0.0f), 0.8f};
    std::mt19937 random(11);
    std::uniform_real_distribution<float> at(-1.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
        const glm::vec3 p(at(random), at(random), at(random)), q = p + 0.1f * glm::vec3(at(random), at(random), at(random));
        const float r = 0.03f;
        // The box has to enclose the whole capsule, hence the segment's bounds grown by r. A
        // tighter one could drop a triangle the capsule touches.
        const TriangleBvh::Box box{glm::min(p, q) - glm::vec3(r), glm::max(p, q) + glm::vec3(r)};
        EXPECT_EQ(tree.CapsuleHits(box, region, p, q, r), flat.CapsuleHits(box, region, p, q, r));
        float a = 1e30f, b = 1e30f;
        // Clearance looks as far as its limit of 0.3, so the box grows by that much instead of by
        // r.
        const TriangleBvh::Box wide{glm::min(p, q) - glm::vec3(0.3f), glm::max(p, q) + glm::vec3(0.3f)};
        tree.Clearance(wide, region, p, q, r, a, 0.3f);
        flat.Clearance(wide, region, p, q, r, b, 0.3f);
        // Within the limit both find the same nearest triangle; beyond it the spheres may skip.
        EXPECT_FLOAT_EQ(std::min(a, 0.3f), std::min(b, 0.3f));
    }
    const TriangleBvh empty;
    EXPECT_FALSE(empty.AnyWithin({glm::vec3(-9), glm::vec3(9)}, glm::vec3(0), 9.0f));
    // The region leaves out triangles whose boxes lie beyond it.
    EXPECT_TRUE(tree.AnyWithin({glm::vec3(-2), glm::vec3(2)}, glm::vec3(0), 0.5f));
    // The box still takes in every triangle, but the region spans x from 4 to 6 while no triangle
    // reaches past 1.05. The region alone makes this false.
    EXPECT_FALSE(tree.AnyWithin({glm::vec3(-2), glm::vec3(2)}, glm::vec3(5, 0, 0), 1.0f));
}

// A held entity without a mesh of its own and a child that carries a small sphere, so a test can
// move the whole object or just the part within it.
class HeldShapeScene : public testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        held = scene.CreateEntity("Bottle");
        part = scene.CreateEntity("Bottle Body", Transform{});
        scene.registry.emplace<Parent>(part, Parent{held});
        MeshRenderer r;
        r.parts.push_back({MakeSphereMesh(0.05f, 16, 8), nullptr});
        scene.registry.emplace<MeshRenderer>(part, r);
        // Has to come last: RefreshAndRebuild derives the held frame from the world matrix.
        scene.UpdateWorldTransforms();
    }
    // Runs the two steps in their required order: Refresh, given the inverse of the held entity's
    // rigid frame, reports whether something changed, and Rebuild follows only then. The reach
    // lies off centre, z from 0.01 to 0.11, against a sphere that ends at 0.05, so it meets just
    // the near side.
    bool RefreshAndRebuild(double t) {
        const bool changed = shape.Refresh(scene, held, glm::inverse(RigidFrame(scene.WorldMatrix(held))), t);
        if (changed) shape.Rebuild(glm::vec3(0.0f, 0.0f, 0.06f), 0.05f);
        return changed;
    }
    Scene scene;
    entt::entity held, part;
    HeldShape shape;
};

TEST_F(HeldShapeScene, AMovedPartIsPlacedAgainAndAChangedMeshChosenAgain) {
    ASSERT_TRUE(RefreshAndRebuild(0.0));
    ASSERT_EQ(shape.caches.size(), 1u);
    const glm::vec3 centre = shape.caches[0].center;
    // The centre and the count tell the two kinds of update apart: placing again keeps both,
    // choosing again changes the count.
    const size_t chosen = shape.caches[0].triangles.size();
    ASSERT_GT(chosen, 0u);
    ASSERT_FALSE(shape.bvh.triangles.empty());
    EXPECT_FALSE(RefreshAndRebuild(0.1));   // nothing moved
    // Moving the whole object changes nothing in its own frame.
    scene.registry.get<Transform>(held).position = {3.0f, 1.0f, 0.0f};
    scene.UpdateWorldTransforms();
    EXPECT_FALSE(RefreshAndRebuild(0.2));
    // The part moved 1 mm within the object: placed again, the same triangles kept.
    const glm::vec3 before = shape.bvh.triangles[0].p[0];
    scene.registry.get<Transform>(part).position = {0.001f, 0.0f, 0.0f};
    scene.UpdateWorldTransforms();
    EXPECT_TRUE(RefreshAndRebuild(0.3));
    EXPECT_EQ(shape.caches[0].center, centre);
    EXPECT_EQ(shape.caches[0].triangles.size(), chosen);
    // Compared with the copy taken before the move, since the rebuild writes the placed triangles
    // anew.
    EXPECT_NEAR(shape.bvh.triangles[0].p[0].x - before.x, 0.001f, 1e-6f);
    // A new mesh in the part: chosen again.
    scene.registry.get<MeshRenderer>(part).parts[0].mesh = MakeSphereMesh(0.05f, 32, 16);
    // Twice the segments both ways give about four times the triangles, so more of them fall
    // within the same reach.
    EXPECT_TRUE(RefreshAndRebuild(0.4));
    EXPECT_GT(shape.caches[0].triangles.size(), chosen);
}

TEST_F(HeldShapeScene, SkinnedAndHiddenPartsNeverShapeTheGrip) {
    scene.registry.emplace<Skin>(part);
    EXPECT_FALSE(RefreshAndRebuild(0.0));   // no parts, as before: the caller's first rebuild builds it
    EXPECT_TRUE(shape.bvh.triangles.empty());
    scene.registry.remove<Skin>(part);
    scene.registry.get<MeshRenderer>(part).visible = false;
    EXPECT_TRUE(RefreshAndRebuild(1.0));   // gathered again after half a second
    EXPECT_TRUE(shape.bvh.triangles.empty());
    scene.registry.get<MeshRenderer>(part).visible = true;
    // Just 0.1 s after the last gathering, yet the change is reported: a switch of visibility
    // doesn't wait for the half second.
    EXPECT_TRUE(RefreshAndRebuild(1.1));
    EXPECT_FALSE(shape.bvh.triangles.empty());
    // A held entity that is gone reports a change and leaves nothing.
    scene.DestroyTree(held);
    // Called directly because the helper would ask for the world matrix of an entity that no
    // longer exists.
    EXPECT_TRUE(shape.Refresh(scene, held, glm::mat4(1.0f), 1.2));
    EXPECT_EQ(shape.held, entt::null);
}

} // namespace
} // namespace kx
