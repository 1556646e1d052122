// The level objects' network ids: the same file gives the same object the same id at every
// start, explicit ids within the reserved range stay, and destroyed level objects are told on
// the host.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/NetIds.h"
#include "net/Network.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/World.h"

namespace kx {
namespace {

struct Made {
    std::string name;
    int32_t explicit_id = 0;
    bool template_object = false;
};

// The objects made in the order given; their ids by name (a template's is kept as made).
std::map<std::string, std::vector<int32_t>> Numbered(Scene& scene, const std::vector<Made>& objects, uint32_t reserved,
                                                     uint32_t& highest) {
    for (const Made& m : objects) {
        const entt::entity e = scene.CreateEntity(m.name);
        scene.registry.emplace<Replicated>(e).id = m.explicit_id;
        if (m.template_object) scene.registry.emplace<Template>(e);
    }
    scene.CreateEntity("Not replicated");
    NumberLevelObjects(scene, reserved, highest);
    std::map<std::string, std::vector<int32_t>> ids;
    for (entt::entity e : scene.registry.view<Replicated>())
        ids[scene.registry.get<NameComponent>(e).name].push_back(scene.registry.get<Replicated>(e).id);
    return ids;
}

TEST(NetIds, LevelObjectsAreNumberedByNameWhateverTheirOrder) {
    const std::vector<Made> objects = {{"crate"}, {"Crate"}, {"Barrel"}, {"Barrel2"}, {"Door", 2}, {"Gate", 9},
                                       {"Proto", 0, true}};
    std::vector<Made> reversed(objects.rbegin(), objects.rend());
    Scene first, second;
    uint32_t highest_first = 0, highest_second = 0;
    const auto a = Numbered(first, objects, 3, highest_first);
    const auto b = Numbered(second, reversed, 3, highest_second);
    const std::map<std::string, std::vector<int32_t>> expected = {
        {"Barrel", {4}}, {"Barrel2", {5}}, {"Crate", {6}}, {"Door", {2}},
        {"Gate", {7}},   {"crate", {8}},   {"Proto", {0}}};   // 9 lies beyond the reserved 3
    EXPECT_EQ(a, expected);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(highest_first, 8u);
    EXPECT_EQ(highest_second, 8u);

    Scene none;
    uint32_t highest = 99;
    EXPECT_TRUE(NumberLevelObjects(none, 5, highest).empty());
    EXPECT_EQ(highest, 5u);
}

TEST(NetIds, SetLevelRegistersTheObjectsAndTheHostTellsTheGoneOnes) {
    Network network;
    Scene scene;
    const entt::entity lamp = scene.CreateEntity("Lamp");
    scene.registry.emplace<Replicated>(lamp);
    const entt::entity crate = scene.CreateEntity("Crate");
    scene.registry.emplace<Replicated>(crate);
    network.SetLevel(&scene, "/games/levels/yard.glb");
    EXPECT_EQ(network.level_ids.level_file, "yard.glb");
    EXPECT_EQ(network.level_ids.level_sequence, 1u);
    EXPECT_EQ(network.EntityOf(1), crate);
    EXPECT_EQ(network.EntityOf(2), lamp);
    EXPECT_EQ(network.ObjectOf(lamp), 2u);

    scene.registry.destroy(crate);
    EXPECT_TRUE(network.GoneIds().empty());   // kept on the host only
    network.SetDedicated(true);
    EXPECT_TRUE(network.IsHost());
    EXPECT_EQ(network.GoneIds(), std::vector<uint32_t>{1});

    // The next level forgets the last one's objects.
    Scene next;
    const entt::entity well = next.CreateEntity("Well");
    next.registry.emplace<Replicated>(well);
    network.SetLevel(&next, "well.glb");
    EXPECT_EQ(network.level_ids.level_sequence, 2u);
    EXPECT_EQ(network.EntityOf(1), well);
    EXPECT_EQ(network.EntityOf(2), entt::entity{entt::null});
    EXPECT_TRUE(network.GoneIds().empty());
    EXPECT_EQ(network.UidOf(5), "");   // no session: no uid for another player
}

} // namespace
} // namespace kx
