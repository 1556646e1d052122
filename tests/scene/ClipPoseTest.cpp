// Posing a clip at one time straight into its targets, and the scene's subtree walk and removal.
#include <gtest/gtest.h>

#include "scene/Scene.h"

namespace {

using namespace kx;

// Poses a clip at a given time straight into its targets' transforms, with no play list or update
// between, and checks which entities a subtree walk and a subtree removal reach. Child gives an
// entity the Parent link by which the trees here are built.
entt::entity Child(Scene& s, const char* name, entt::entity parent) {
    const entt::entity e = s.CreateEntity(name);
    s.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

TEST(ClipPose, KeysStepsAndTheShorterArc) {
    Scene s;
    const entt::entity e = s.CreateEntity("Bone");
    Clip clip;
    // Each channel is filled before the next emplace_back, as a growing list may move its elements
    // and leave this reference dangling.
    Clip::Channel& move = clip.channels.emplace_back();
    move.target = e;
    move.path = Clip::Path::Translation;
    move.times = {0.0f, 1.0f, 2.0f};
    move.values = {glm::vec4(0, 0, 0, 0), glm::vec4(2, 0, 0, 0), glm::vec4(2, 4, 0, 0)};
    Clip::Channel& turn = clip.channels.emplace_back();
    turn.target = e;
    turn.path = Clip::Path::Rotation;
    turn.times = {0.0f, 1.0f};
    // 350 degrees about y is -10 degrees the short way: halfway is -5 degrees, not 175.
    const float h = glm::radians(350.0f) / 2.0f;
    // Stored as x, y, z, w. The cosine of 175 degrees is negative, so this key lies in the
    // opposite half from the first and must be negated to take the short arc.
    turn.values = {glm::vec4(0, 0, 0, 1), glm::vec4(0, std::sin(h), 0, std::cos(h))};
    Clip::Channel& grow = clip.channels.emplace_back();
    grow.target = e;
    grow.path = Clip::Path::Scale;
    grow.step = true;
    grow.times = {0.0f, 1.0f};
    grow.values = {glm::vec4(1, 1, 1, 0), glm::vec4(3, 3, 3, 0)};
    clip.channels.emplace_back().target = e;   // no keys: skipped

    const struct {
        float time;
        glm::vec3 position;
        float scale;
    } cases[] = {{-1.0f, {0, 0, 0}, 1.0f}, {0.5f, {1, 0, 0}, 1.0f}, {1.5f, {2, 2, 0}, 3.0f}, {9.0f, {2, 4, 0}, 3.0f}};
    // At 1.5 s the move is halfway from (2, 0, 0) to (2, 4, 0), while the stepped scale already
    // holds its second key.
    for (const auto& c : cases) {
        s.PoseClipAt(clip, c.time);
        const Transform& t = s.registry.get<Transform>(e);
        EXPECT_NEAR(glm::length(t.position - c.position), 0.0f, 1e-5f) << c.time;
        EXPECT_FLOAT_EQ(t.scale.x, c.scale) << c.time;
    }
    s.PoseClipAt(clip, 0.5f);
    const glm::quat q = s.registry.get<Transform>(e).rotation;
    EXPECT_NEAR(glm::length(glm::vec4(q.x, q.y, q.z, q.w)), 1.0f, 1e-5f);
    // Either sign of q is the same turn, hence the abs. The short way gives about 0.044; the long
    // way would give nearly 1.
    EXPECT_NEAR(std::abs(q.y), std::sin(glm::radians(5.0f) / 2.0f), 1e-4f);
}

TEST(ClipPose, DescendantsAndDestroyTree) {
    Scene s;
    const entt::entity root = s.CreateEntity("Root");
    const entt::entity a = Child(s, "A", root);
    const entt::entity b = Child(s, "B", a);
    const entt::entity c = Child(s, "C", root);
    const entt::entity other = s.CreateEntity("Other");
    std::vector<entt::entity> below = s.Descendants(root);
    // The check is on which entities are found, so both lists are put in the same order.
    std::sort(below.begin(), below.end());
    std::vector<entt::entity> expected{a, b, c};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(below, expected);   // the root has no parent link: not its own
    // Here the start is included, because A has a parent link of its own.
    EXPECT_EQ(s.Descendants(a), (std::vector<entt::entity>{a, b}));
    s.DestroyTree(a);
    EXPECT_FALSE(s.registry.valid(a));
    EXPECT_FALSE(s.registry.valid(b));
    EXPECT_TRUE(s.registry.valid(c));
    // The root goes too, although Descendants doesn't list it.
    s.DestroyTree(root);
    EXPECT_FALSE(s.registry.valid(root));
    EXPECT_FALSE(s.registry.valid(c));
    EXPECT_TRUE(s.registry.valid(other));
    s.DestroyTree(root);   // already gone: nothing
}

} // namespace
