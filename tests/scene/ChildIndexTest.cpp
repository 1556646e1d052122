// The scene's children by parent: kept by the parent links' own signals through adds, moves,
// removals, destroyed entities, clearing and moving the scene, in the order a visit of the links
// meets them.
#include <gtest/gtest.h>

#include <vector>

#include "scene/Scene.h"

namespace {

using kx::Parent;
using kx::Scene;

// The children as a full visit of the parent links finds them.
std::vector<entt::entity> Scanned(const Scene& scene, entt::entity parent) {
    std::vector<entt::entity> out;
    for (entt::entity e : scene.registry.view<Parent>())
        if (scene.registry.get<Parent>(e).parent == parent) out.push_back(e);
    return out;
}

TEST(ChildIndex, FollowsEveryChangeOfTheParentLinks) {
    Scene scene;
    const entt::entity a = scene.CreateEntity("A"), b = scene.CreateEntity("B");
    std::vector<entt::entity> kids;
    for (int i = 0; i < 6; ++i) {
        kids.push_back(scene.CreateEntity("Kid"));
        scene.registry.emplace<Parent>(kids.back(), Parent{i % 2 ? b : a});
    }
    const auto same = [&] {
        for (entt::entity p : {a, b, kids[0]}) EXPECT_EQ(scene.Children(p), Scanned(scene, p));
    };
    same();
    EXPECT_EQ(scene.Children(a).size(), 3u);
    scene.registry.emplace_or_replace<Parent>(kids[0], Parent{b});
    scene.registry.replace<Parent>(kids[1], Parent{kids[0]});
    scene.registry.remove<Parent>(kids[2]);
    scene.registry.destroy(kids[3]);
    same();
    EXPECT_EQ(scene.Children(kids[0]), std::vector<entt::entity>{kids[1]});
    // A link written in place, past the signals, isn't taken on the index's word.
    scene.registry.get<Parent>(kids[4]).parent = b;
    EXPECT_EQ(scene.Children(a), Scanned(scene, a));

    Scene moved = std::move(scene);
    moved.registry.emplace_or_replace<Parent>(kids[5], Parent{a});
    EXPECT_EQ(moved.Children(a), Scanned(moved, a));
    moved.Clear();
    EXPECT_TRUE(moved.Children(a).empty());
    EXPECT_TRUE(moved.Children(entt::null).empty());
}

} // namespace
