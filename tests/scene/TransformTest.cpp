// World transforms: parent chains, the 64-link cut, cycles, and pose-keeping edits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/Scene.h"

namespace {

using kx::Scene;
using kx::Transform;

Transform At(float x, float y = 0.0f, float z = 0.0f) {
    Transform t;
    t.position = {x, y, z};
    return t;
}

glm::quat Turn(float degrees, glm::vec3 axis) { return glm::angleAxis(glm::radians(degrees), glm::normalize(axis)); }

void ExpectNear(const glm::mat4& a, const glm::mat4& b, float tol = 1e-4f) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(a[c][r], b[c][r], tol) << "column " << c << " row " << r;
}

const kx::WorldTransform& World(Scene& s, entt::entity e) { return s.registry.get<kx::WorldTransform>(e); }

void SetParent(Scene& s, entt::entity child, entt::entity parent) {
    s.registry.emplace_or_replace<kx::Parent>(child, kx::Parent{parent});
}

TEST(TransformMatrix, IsTranslationRotationScale) {
    Transform t;
    t.position = {1, 2, 3};
    t.rotation = Turn(90, {0, 1, 0});
    t.scale = {2, 2, 2};
    // (1, 0, 0) scaled to (2, 0, 0), turned about Y to (0, 0, -2), moved to (1, 2, 1).
    const glm::vec4 p = t.Matrix() * glm::vec4(1, 0, 0, 1);
    EXPECT_NEAR(p.x, 1, 1e-5);
    EXPECT_NEAR(p.y, 2, 1e-5);
    EXPECT_NEAR(p.z, 1, 1e-5);
}

TEST(WorldTransforms, ParentChainsAndChangeDetection) {
    Scene s;
    const auto root = s.CreateEntity("root", At(10));
    const auto mid = s.CreateEntity("mid", At(1));
    const auto leaf = s.CreateEntity("leaf", At(0, 1));
    SetParent(s, mid, root);
    SetParent(s, leaf, mid);
    s.registry.get<Transform>(mid).rotation = Turn(90, {0, 0, 1});
    s.UpdateWorldTransforms();
    ExpectNear(World(s, leaf).world, s.WorldMatrix(leaf));
    EXPECT_NEAR(World(s, leaf).world[3].x, 10, 1e-5);  // (0, 1) turned by 90 deg about Z is (-1, 0)
    EXPECT_EQ(World(s, leaf).parent, mid);

    // Nothing changed: the changed passes stay where they were.
    const auto firstPass = s.transform_pass;
    s.UpdateWorldTransforms();
    EXPECT_EQ(World(s, root).changed_pass, firstPass);
    EXPECT_EQ(World(s, leaf).changed_pass, firstPass);
    EXPECT_EQ(World(s, leaf).visited_pass, s.transform_pass);

    // Moving the root recomputes everything below it in the same pass.
    s.registry.get<Transform>(root).position.y = 5;
    s.UpdateWorldTransforms();
    EXPECT_EQ(World(s, leaf).changed_pass, s.transform_pass);
    ExpectNear(World(s, leaf).world, s.WorldMatrix(leaf));

    // A parent destroyed while its child lives: the child stands alone.
    s.registry.destroy(root);
    s.UpdateWorldTransforms();
    ExpectNear(World(s, mid).world, s.registry.get<Transform>(mid).Matrix());
    EXPECT_TRUE(World(s, mid).parent == entt::null);
}

TEST(WorldTransforms, ManyRootsOnThePoolAndAdoption) {
    Scene s;
    std::vector<entt::entity> roots;
    for (int i = 0; i < 3000; ++i) roots.push_back(s.CreateEntity("r", At(static_cast<float>(i))));
    const auto bare = s.NewEntity();
    s.registry.emplace<Transform>(bare, At(0, 7));
    s.UpdateWorldTransforms();
    for (int i = 0; i < 3000; ++i) ASSERT_FLOAT_EQ(World(s, roots[i]).world[3].x, static_cast<float>(i));
    ASSERT_TRUE(s.registry.all_of<kx::WorldTransform>(bare));
    EXPECT_FLOAT_EQ(World(s, bare).world[3].y, 7);
    // A NaN never equals the cache, so it is recomputed every pass.
    s.registry.get<Transform>(roots[5]).position.x = NAN;
    s.UpdateWorldTransforms();
    s.UpdateWorldTransforms();
    EXPECT_EQ(World(s, roots[5]).changed_pass, s.transform_pass);
}

TEST(WorldTransforms, SixtyFourLinkCutAndCycles) {
    Scene s;
    std::vector<entt::entity> chain;
    for (int i = 0; i < 70; ++i) {
        chain.push_back(s.CreateEntity("link", At(1)));
        if (i > 0) SetParent(s, chain[i], chain[i - 1]);
    }
    // The deepest gets its own transform and those of its 64 nearest ancestors.
    EXPECT_FLOAT_EQ(s.WorldMatrix(chain.back())[3].x, 65.0f);
    s.UpdateWorldTransforms();
    EXPECT_FLOAT_EQ(World(s, chain.back()).world[3].x, 65.0f);

    // A parent cycle ends everywhere.
    const auto a = s.CreateEntity("a", At(1));
    const auto b = s.CreateEntity("b", At(1));
    SetParent(s, a, b);
    SetParent(s, b, a);
    EXPECT_FLOAT_EQ(s.WorldMatrix(a)[3].x, 65.0f);
    s.UpdateWorldTransforms();
    s.Unparent(a);
    EXPECT_FALSE(s.registry.all_of<kx::Parent>(a));
    EXPECT_NEAR(s.WorldMatrix(a)[3].x, 65.0f, 1e-3);
}

TEST(WorldTransforms, ChildGivenAParentLater) {
    Scene s;
    const auto p = s.CreateEntity("p", At(3));
    const auto c = s.CreateEntity("c", At(1));
    s.UpdateWorldTransforms();
    SetParent(s, c, p);
    s.UpdateWorldTransforms();
    EXPECT_FLOAT_EQ(World(s, c).world[3].x, 4.0f);
}

struct PoseCase {
    glm::vec3 position;
    glm::quat rotation;
    glm::vec3 scale;
};

TEST(WorldTransforms, SetWorldMatrixAndUnparentKeepThePose) {
    const PoseCase cases[] = {
        {{0, 0, 0}, glm::quat(1, 0, 0, 0), {1, 1, 1}},
        {{5, -2, 7}, Turn(30, {1, 2, 3}), {1, 1, 1}},
        {{-1, 4, 0.5f}, Turn(170, {0, 1, 0}), {2, 0.5f, 3}},
        {{100, 0, -100}, Turn(-95, {1, 0, 1}), {0.01f, 0.01f, 0.01f}},
    };
    for (const PoseCase& pc : cases) {
        Scene s;
        Transform pt = At(1, 2, 3);
        pt.rotation = Turn(40, {0, 1, 1});
        pt.scale = {2, 2, 2};
        const auto parent = s.CreateEntity("parent", pt);
        const auto e = s.CreateEntity("e");
        SetParent(s, e, parent);
        const glm::mat4 want = glm::translate(glm::mat4(1), pc.position) * glm::mat4_cast(pc.rotation) *
                               glm::scale(glm::mat4(1), pc.scale);
        s.SetWorldMatrix(e, want);
        ExpectNear(s.WorldMatrix(e), want, 1e-3f);
        s.Unparent(e);
        EXPECT_FALSE(s.registry.all_of<kx::Parent>(e));
        EXPECT_EQ(s.registry.get<kx::DetachedFrom>(e).from, parent);
        EXPECT_FALSE(s.registry.all_of<kx::CellMember>(e));
        ExpectNear(s.WorldMatrix(e), want, 1e-3f);
    }

    Scene s;
    const auto e = s.CreateEntity("e");
    // A mirrored matrix: all three scales negative.
    s.SetWorldMatrix(e, glm::scale(glm::mat4(1), glm::vec3(-1, 1, 1)));
    const glm::vec3 sc = s.registry.get<Transform>(e).scale;
    EXPECT_LT(sc.x, 0);
    EXPECT_LT(sc.y, 0);
    EXPECT_LT(sc.z, 0);
    ExpectNear(s.WorldMatrix(e), glm::scale(glm::mat4(1), glm::vec3(-1, 1, 1)));
    // A zero scale can't be decomposed: the default transform.
    s.SetWorldMatrix(e, glm::scale(glm::translate(glm::mat4(1), glm::vec3(4, 0, 0)), glm::vec3(1, 0, 1)));
    EXPECT_TRUE(s.registry.get<Transform>(e) == Transform{});
    // Without a parent, Unparent changes nothing.
    s.registry.get<Transform>(e).position = {1, 2, 3};
    s.Unparent(e);
    EXPECT_FALSE(s.registry.all_of<kx::DetachedFrom>(e));
    EXPECT_EQ(s.registry.get<Transform>(e).position, glm::vec3(1, 2, 3));
}

// The world pose is the world matrix taken apart, whether it is composed from the transforms
// (parents of one positive scale) or the matrix is decomposed (a stretched parent, a mirrored or
// non-unit entity, a scale too small to take apart, a parent without a transform ending the chain).
TEST(WorldTransforms, TheWorldPoseIsTheWorldMatrixTakenApart) {
    struct Case {
        const char* name;
        glm::vec3 parent_scale;
        glm::quat parent_rotation;
        glm::vec3 scale;
        glm::quat rotation;
        bool parent_has_transform;
    };
    const glm::quat a = Turn(40, {0, 1, 1}), b = Turn(-125, {1, 2, 3});
    const Case cases[] = {
        {"alone", glm::vec3(1), glm::quat(1, 0, 0, 0), {1.5f, 0.5f, 2}, b, true},
        {"uniform parent", glm::vec3(2), a, {1.5f, 0.5f, 2}, b, true},
        {"stretched parent", {2, 1, 3}, a, {1.5f, 0.5f, 2}, b, true},
        {"mirrored parent", glm::vec3(-2), a, glm::vec3(1), b, true},
        {"mirrored", glm::vec3(2), a, {-1, 1, 1}, b, true},
        {"long rotation", glm::vec3(2), a, glm::vec3(1), b * 2.0f, true},
        {"long parent rotation", glm::vec3(2), a * 3.0f, glm::vec3(1), b, true},
        {"tiny", glm::vec3(1e-3f), a, glm::vec3(1e-2f), b, true},
        {"parent without a transform", glm::vec3(2), a, glm::vec3(1), b, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        Transform top = At(-3, 1, 2);
        top.rotation = Turn(15, {1, 0, 0});
        top.scale = glm::vec3(0.5f);
        const auto grand = s.CreateEntity("grand", top);
        Transform pt = At(1, 2, 3);
        pt.rotation = c.parent_rotation;
        pt.scale = c.parent_scale;
        const auto parent = s.CreateEntity("parent", pt);
        if (!c.parent_has_transform) s.registry.remove<Transform>(parent);
        SetParent(s, parent, grand);
        Transform et = At(4, -5, 6);
        et.rotation = c.rotation;
        et.scale = c.scale;
        const auto e = s.CreateEntity("e", et);
        SetParent(s, e, parent);

        const Transform want = Transform::FromMatrix(s.WorldMatrix(e));
        const Transform got = s.WorldPose(e);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(got.position[i], want.position[i], 1e-4f);
            EXPECT_NEAR(got.scale[i], want.scale[i], 1e-5f);
        }
        EXPECT_NEAR(std::fabs(glm::dot(got.rotation, want.rotation)), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::length(got.rotation), 1.0f, 1e-6f);
    }
    // A 70-link chain: the pose, like the matrix, counts the entity's 64 nearest ancestors.
    Scene s;
    std::vector<entt::entity> chain;
    for (int i = 0; i < 70; ++i) {
        chain.push_back(s.CreateEntity("link", At(1)));
        if (i > 0) SetParent(s, chain[i], chain[i - 1]);
    }
    EXPECT_FLOAT_EQ(s.WorldPose(chain.back()).position.x, 65.0f);
}

TEST(WorldTransforms, UnparentUnderAStreamedCell) {
    Scene s;
    const auto cell = s.CreateEntity("cell", At(10));
    s.registry.emplace<kx::StreamCellRoot>(cell);
    const auto group = s.CreateEntity("group", At(1));
    const auto e = s.CreateEntity("e", At(0, 1));
    SetParent(s, group, cell);
    SetParent(s, e, group);
    s.Unparent(e);
    EXPECT_EQ(s.registry.get<kx::CellMember>(e).cell, cell);
    EXPECT_EQ(s.registry.get<kx::DetachedFrom>(e).from, group);
    EXPECT_EQ(s.registry.get<Transform>(e).position, glm::vec3(11, 1, 0));
}

TEST(WorldTransforms, MatrixRotationIgnoresScale) {
    const glm::quat q = Turn(50, {1, 1, 0});
    const glm::quat scaled = kx::MatrixRotation(glm::mat4_cast(q) * glm::scale(glm::mat4(1), glm::vec3(2, 3, 4)));
    EXPECT_NEAR(std::fabs(glm::dot(scaled, q)), 1.0f, 1e-5);
    EXPECT_NEAR(kx::MatrixScale(glm::scale(glm::mat4(1), glm::vec3(-2, 3, 4))).x, 2.0f, 1e-6);
    // A zero column stays unnormalised: no NaN.
    const glm::quat z = kx::MatrixRotation(glm::scale(glm::mat4(1), glm::vec3(0, 1, 1)));
    EXPECT_FALSE(std::isnan(z.x) || std::isnan(z.y) || std::isnan(z.z) || std::isnan(z.w));
}

TEST(WorldTransforms, FixedTreeComputedOnceUnderAMovingParent) {
    Scene s;
    const auto ground = s.CreateEntity("ground", At(5));
    const auto tree = s.CreateEntity("tree", At(1));
    SetParent(s, tree, ground);
    s.registry.emplace<kx::FixedTransform>(tree);
    s.registry.emplace<kx::FixedTransformDirty>(tree);
    s.UpdateWorldTransforms();
    EXPECT_FLOAT_EQ(World(s, tree).world[3].x, 6.0f);
    EXPECT_FALSE(s.registry.all_of<kx::FixedTransformDirty>(tree));
    s.registry.get<Transform>(ground).position.x = 50;
    s.UpdateWorldTransforms();
    EXPECT_FLOAT_EQ(World(s, tree).world[3].x, 6.0f);
    EXPECT_FLOAT_EQ(s.WorldMatrix(tree)[3].x, 51.0f);  // the exact answer still follows
}

} // namespace

// A solver refreshes one chain between passes: the chain's stored matrices become the composed
// ones, a limited refresh starts under the stored matrix above it, and the next pass still
// recomputes what changed below the chain.
TEST(WorldTransforms, RefreshWorldChainBetweenPasses) {
    Scene s;
    const auto root = s.CreateEntity("root", At(10));
    const auto mid = s.CreateEntity("mid", At(1));
    const auto leaf = s.CreateEntity("leaf", At(0, 1));
    const auto below = s.CreateEntity("below", At(0, 0, 1));
    SetParent(s, mid, root);
    SetParent(s, leaf, mid);
    SetParent(s, below, leaf);
    s.UpdateWorldTransforms();

    s.registry.get<Transform>(root).position = {20, 0, 0};
    s.registry.get<Transform>(mid).rotation = Turn(90, {0, 0, 1});
    s.RefreshWorldChain(leaf);
    for (const auto e : {root, mid, leaf}) ExpectNear(World(s, e).world, s.WorldMatrix(e));
    EXPECT_NEAR(World(s, below).world[3].x, 11, 1e-5) << "below the chain nothing moves until a pass";

    // Only the leaf and its parent under the root's stored matrix, which is left stale on purpose.
    s.registry.get<kx::WorldTransform>(root).world = glm::translate(glm::mat4(1.0f), glm::vec3(5, 0, 0));
    s.registry.get<Transform>(leaf).position = {0, 2, 0};
    s.RefreshWorldChain(leaf, 1);
    EXPECT_NEAR(World(s, mid).world[3].x, 6, 1e-5);
    EXPECT_NEAR(World(s, leaf).world[3].x, 4, 1e-5);  // (0, 2) turned by 90 deg about Z is (-2, 0)

    s.UpdateWorldTransforms();
    for (const auto e : {root, mid, leaf, below}) ExpectNear(World(s, e).world, s.WorldMatrix(e));
    EXPECT_NEAR(World(s, below).world[3].x, 19, 1e-5);

    s.RefreshWorldChain(entt::null);  // nothing to refresh
    s.registry.destroy(mid);
    s.RefreshWorldChain(leaf);  // a broken chain ends at the dead link
    ExpectNear(World(s, leaf).world, s.WorldMatrix(leaf));
}
