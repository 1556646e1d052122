// World transforms of a tree that stood still for a few passes: every way of moving, reparenting,
// making or removing a node is seen by the very next pass, as on a tree that just changed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/Scene.h"

namespace {

using kx::Scene;
using kx::Transform;

Transform At(float x, float y, float z) {
    Transform t;
    t.position = {x, y, z};
    t.rotation = glm::angleAxis(0.1f * x, glm::vec3(0.0f, 1.0f, 0.0f));
    return t;
}

// Two roots with three children each, and a grandchild under every child.
struct StillTree {
    Scene scene;
    std::vector<entt::entity> roots, children, grandchildren;

    StillTree() {
        for (int r = 0; r < 2; ++r) {
            roots.push_back(scene.CreateEntity("Root" + std::to_string(r), At(10.0f * float(r), 0.0f, 0.0f)));
            for (int c = 0; c < 3; ++c) {
                const entt::entity child = Child(roots.back(), At(1.0f + float(c), 1.0f, 0.0f));
                children.push_back(child);
                grandchildren.push_back(Child(child, At(0.0f, 0.5f, 2.0f)));
            }
        }
        for (int pass = 0; pass < 3; ++pass) scene.UpdateWorldTransforms();   // still for a while
    }
    entt::entity Child(entt::entity parent, const Transform& local) {
        const entt::entity e = scene.CreateEntity("Node", local);
        scene.registry.emplace<kx::Parent>(e, kx::Parent{parent});
        return e;
    }
    Transform& Local(entt::entity e) { return scene.registry.get<Transform>(e); }
};

// Every node's cached world is the one composed from the locals up its chain.
void ExpectWorldsComposed(Scene& scene) {
    for (entt::entity e : scene.registry.view<kx::WorldTransform>()) {
        const glm::mat4 cached = scene.registry.get<kx::WorldTransform>(e).world;
        const glm::mat4 composed = scene.WorldMatrix(e);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) ASSERT_NEAR(cached[c][r], composed[c][r], 1e-4f) << "entity " << entt::to_integral(e);
    }
}

TEST(StillTree, EveryChangeIsSeenByTheNextPass) {
    struct Case {
        const char* name;
        std::function<void(StillTree&)> change;
    };
    const std::vector<Case> cases = {
        {"a grandchild moved in place", [](StillTree& t) { t.Local(t.grandchildren[4]).position.x += 3.0f; }},
        {"a child turned in place", [](StillTree& t) {
             t.Local(t.children[1]).rotation = glm::angleAxis(1.0f, glm::vec3(1.0f, 0.0f, 0.0f));
         }},
        {"a root moved, its tree with it", [](StillTree& t) { t.Local(t.roots[1]).position.y = -4.0f; }},
        {"a root scaled", [](StillTree& t) { t.Local(t.roots[0]).scale = glm::vec3(2.0f); }},
        {"reparented by replacing the link", [](StillTree& t) {
             t.scene.registry.emplace_or_replace<kx::Parent>(t.children[0], kx::Parent{t.roots[1]});
         }},
        {"reparented by writing the link", [](StillTree& t) {
             t.scene.registry.get<kx::Parent>(t.grandchildren[0]).parent = t.children[5];
         }},
        {"a child spawned under a still one", [](StillTree& t) { t.Child(t.grandchildren[2], At(5.0f, 0.0f, 1.0f)); }},
        {"a child's parent destroyed", [](StillTree& t) { t.scene.registry.destroy(t.children[2]); }},
        {"a root given a parent", [](StillTree& t) {
             t.scene.registry.emplace<kx::Parent>(t.roots[1], kx::Parent{t.grandchildren[0]});
         }},
        {"a child unparented", [](StillTree& t) { t.scene.registry.remove<kx::Parent>(t.children[3]); }},
        {"a world written outside the pass", [](StillTree& t) {
             kx::WorldTransform& wt = t.scene.registry.get<kx::WorldTransform>(t.children[4]);
             wt.world = glm::mat4(3.0f);
             wt.changed_pass = 0;
         }},
        {"a world matrix set", [](StillTree& t) {
             t.scene.SetWorldMatrix(t.grandchildren[5], glm::translate(glm::mat4(1.0f), glm::vec3(7.0f, 8.0f, 9.0f)));
         }},
        {"a node's transform taken and given back", [](StillTree& t) {
             const Transform kept = t.Local(t.children[5]);
             t.scene.registry.remove<Transform>(t.children[5]);
             t.scene.registry.emplace<Transform>(t.children[5], At(kept.position.x + 1.0f, 0.0f, 0.0f));
         }},
        {"a node made with no world yet", [](StillTree& t) {
             const entt::entity e = t.scene.registry.create();
             t.scene.registry.emplace<Transform>(e, At(2.0f, 2.0f, 2.0f));
             t.scene.registry.emplace<kx::Parent>(e, kx::Parent{t.roots[0]});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StillTree tree;
        c.change(tree);
        tree.scene.UpdateWorldTransforms();
        ExpectWorldsComposed(tree.scene);
        // And it keeps up when the tree is still again, then moves once more.
        tree.scene.UpdateWorldTransforms();
        tree.scene.UpdateWorldTransforms();
        tree.Local(tree.grandchildren[1]).position.z -= 1.0f;
        tree.scene.UpdateWorldTransforms();
        ExpectWorldsComposed(tree.scene);
    }
}

TEST(StillTree, DeepChainsAndTheSixtyFourLinkCutKeepUp) {
    for (const int links : {40, 63, 64, 80}) {
        SCOPED_TRACE(links);
        StillTree tree;
        std::vector<entt::entity> chain = {tree.roots[0]};
        for (int i = 0; i < links; ++i) chain.push_back(tree.Child(chain.back(), At(0.1f, 0.2f, 0.0f)));
        // The same chain in a scene that never stands still (a node made and removed before
        // every pass): its walk is the reference.
        Scene moving;
        std::vector<entt::entity> copy = {moving.CreateEntity("Root", tree.Local(tree.roots[0]))};
        for (int i = 0; i < links; ++i) {
            copy.push_back(moving.CreateEntity("Node", At(0.1f, 0.2f, 0.0f)));
            moving.registry.emplace<kx::Parent>(copy.back(), kx::Parent{copy[copy.size() - 2]});
        }
        const auto churnAndPass = [&moving] {
            moving.registry.destroy(moving.CreateEntity("Passing", Transform{}));
            moving.UpdateWorldTransforms();
        };
        for (int pass = 0; pass < 4; ++pass) {
            tree.scene.UpdateWorldTransforms();
            churnAndPass();
        }
        tree.Local(tree.roots[0]).position.y += 1.0f;
        moving.registry.get<Transform>(copy[0]).position.y += 1.0f;
        tree.scene.UpdateWorldTransforms();
        churnAndPass();
        for (size_t i = 0; i < chain.size(); ++i) {
            const glm::mat4 a = tree.scene.registry.get<kx::WorldTransform>(chain[i]).world;
            const glm::mat4 b = moving.registry.get<kx::WorldTransform>(copy[i]).world;
            for (int c = 0; c < 4; ++c)
                for (int r = 0; r < 4; ++r) ASSERT_FLOAT_EQ(a[c][r], b[c][r]) << "link " << i;
        }
    }
}

TEST(StillTree, AStillPassChangesNothingAndMarksEveryNodeVisited) {
    StillTree tree;
    std::vector<std::uint32_t> changed;
    for (entt::entity e : tree.scene.registry.view<kx::WorldTransform>())
        changed.push_back(tree.scene.registry.get<kx::WorldTransform>(e).changed_pass);
    tree.scene.UpdateWorldTransforms();
    size_t i = 0;
    for (entt::entity e : tree.scene.registry.view<kx::WorldTransform>()) {
        const kx::WorldTransform& wt = tree.scene.registry.get<kx::WorldTransform>(e);
        EXPECT_EQ(wt.changed_pass, changed[i++]);
        EXPECT_EQ(wt.visited_pass, tree.scene.transform_pass);
    }
    // A moved child is computed again in that pass, and only it and its grandchild.
    tree.Local(tree.children[3]).position.x = -2.0f;
    tree.scene.UpdateWorldTransforms();
    for (entt::entity e : tree.scene.registry.view<kx::WorldTransform>()) {
        const bool moved = e == tree.children[3] || e == tree.grandchildren[3];
        EXPECT_EQ(tree.scene.registry.get<kx::WorldTransform>(e).changed_pass == tree.scene.transform_pass, moved);
    }
}

TEST(StillTree, AMovedInSceneKeepsUp) {
    StillTree tree;
    const entt::entity leaf = tree.grandchildren[3];
    Scene live;
    live = std::move(tree.scene);
    live.registry.get<Transform>(leaf).position.y = 6.0f;
    live.UpdateWorldTransforms();
    ExpectWorldsComposed(live);
    // A scene that was still and is replaced by a new level: the new one's tree is its own.
    StillTree next;
    live = std::move(next.scene);
    live.registry.get<Transform>(next.roots[0]).position.x = -9.0f;
    live.UpdateWorldTransforms();
    ExpectWorldsComposed(live);
}

// Many roots, most still: the moved ones (a few, or more than one loop's share) are recomposed and
// only they, whether the pass goes over its plan or, in a scene made and unmade around every pass,
// walks the storages.
TEST(StillTree, MovedRootsAmongManyStillOnesAreRecomposedAndOnlyThey) {
    constexpr int kRoots = 3000;
    for (const bool churn : {false, true}) {
        for (const int every : {997, 2}) {
            SCOPED_TRACE(std::string(churn ? "walk" : "plan") + ", every " + std::to_string(every) + "th moved");
            Scene scene;
            std::vector<entt::entity> roots;
            for (int i = 0; i < kRoots; ++i) roots.push_back(scene.CreateEntity("Root", At(float(i % 50), float(i / 50), 0.0f)));
            const auto pass = [&] {
                if (churn) scene.registry.destroy(scene.CreateEntity("Passing", Transform{}));
                scene.UpdateWorldTransforms();
            };
            for (int i = 0; i < 3; ++i) pass();
            for (int i = 0; i < kRoots; i += every) scene.registry.get<Transform>(roots[i]).position.z += 1.0f;
            pass();
            for (int i = 0; i < kRoots; ++i) {
                const kx::WorldTransform& wt = scene.registry.get<kx::WorldTransform>(roots[i]);
                ASSERT_EQ(wt.changed_pass == scene.transform_pass, i % every == 0) << "root " << i;
                ASSERT_EQ(wt.visited_pass, scene.transform_pass) << "root " << i;
            }
            ExpectWorldsComposed(scene);
        }
    }
}

} // namespace
