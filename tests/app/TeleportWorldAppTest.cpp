// The teleporters' world over the application: other levels stay inside the game's folder, and a
// teleport hands the network a new epoch for what it moved, so that remote copies snap.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../scene/BoxEntity.h"
#include "app/Application.h"
#include "app/TeleportWorldApp.h"
#include "net/NetCoding.h"
#include "net/NetworkImpl.h"
#include "render_data/RenderFlags.h"
#include "scene/components/World.h"

namespace kx {
namespace {

TEST(TeleportWorldApp, OtherLevelsStayInsideTheGamesFolder) {
    struct Case {
        const char* folder;
        const char* level;
        bool inside;
    };
    const Case cases[] = {
        {"/games/quest", "levels/cave.glb", true},
        {"/games/quest", "cave.glb", true},
        {"/games/quest", "/games/quest/levels/cave.glb", true},
        {"/games/quest", "../other/cave.glb", false},
        {"/games/quest", "levels/../../other/cave.glb", false},
        {"/games/quest", "/etc/passwd", false},
        {"/games/quest", "/games/questline/cave.glb", false},
        {"", "cave.glb", false},
        {"/games/quest", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(LevelInsideFolder(c.folder, c.level), c.inside) << c.folder << " " << c.level;
}

// A level with the player on a floor, a replicated crate and a replicated cart, its teleporters
// bound to the application's world; hosted on a port the system picks when asked.
class TeleportEpochs : public ::testing::Test {
protected:
    void SetUp() override { GlRendererActive = false; }

    // A fresh application with the level, its session ended with the last one's.
    void MakeLevel(bool hosted) {
        app.reset();
        app = std::make_unique<Application>();
        app->window.InitHeadless(32, 32);
        Scene& scene = app->scene;
        test::AddBoxEntity(scene, "Floor", {0.0f, -0.5f, 0.0f}, {50.0f, 0.5f, 50.0f}, BodyMotion::Static);
        crate = test::AddBoxEntity(scene, "Crate", {2.0f, 0.5f, 0.0f}, glm::vec3(0.25f), BodyMotion::Dynamic);
        cart = test::AddBoxEntity(scene, "Cart", {-3.0f, 0.5f, 0.0f}, glm::vec3(0.5f), BodyMotion::Dynamic);
        scene.registry.emplace<Replicated>(crate);
        scene.registry.emplace<Replicated>(cart);
        scene.environment.player = true;
        app->context.player_entity = scene.CreateEntity("Player", Transform{});
        scene.UpdateWorldTransforms();
        app->physics.BuildLevel(scene);
        app->physics.CreatePlayer(glm::vec3(0.0f), app->context.player_entity);
        if (hosted) {
            ASSERT_TRUE(app->network.Host(0, 8));
        }
        app->network.SetLevel(&scene, "epochs.glb");
        app->teleporters.Reset(app->context);
        app->teleporters.Bind(scene, &app->teleport_world);
    }
    bool TeleportTo(entt::entity e, const glm::vec3& to) {
        TeleportDestination d;
        d.valid = true;
        d.position = to;
        return app->teleporters.Teleport(e, d, entt::null, false, 0.0f);
    }
    // The epochs the host's next snapshot pass carries: the local player's, and each object's.
    int PlayerEpochSent() {
        Network::LocalState s;
        s.present = true;
        const std::vector<net::PassPlayer> players = app->network.impl().GatherPlayers(s);
        return players.empty() ? -1 : net::EpochOf(players[0].state.flags);
    }
    int ObjectEpochSent(entt::entity e) {
        const uint32_t id = app->network.NetIdOf(e);
        for (const net::PassObject& o : app->network.impl().GatherObjects())
            if (o.id == id) return net::EpochOf(o.state.flags);
        return -1;
    }

    std::unique_ptr<Application> app;
    entt::entity crate = entt::null;
    entt::entity cart = entt::null;
};

TEST_F(TeleportEpochs, AHostsTeleportGivesThePlayerAndWhatItMovedANewEpoch) {
    enum class Setup { Alone, Holding, Loose, Riding };
    struct Case {
        const char* name;
        Setup setup;
        int player;   // the player's epoch after the teleport
        int crate;
        int cart;
    };
    const Case cases[] = {
        {"the player alone", Setup::Alone, 1, 0, 0},
        {"the player with the crate in hand", Setup::Holding, 1, 1, 0},
        {"a loose crate", Setup::Loose, 0, 1, 0},
        {"the player riding the cart", Setup::Riding, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeLevel(true);
        ASSERT_NE(app->network.NetIdOf(crate), 0u);
        ASSERT_NE(app->network.NetIdOf(cart), 0u);
        ASSERT_EQ(PlayerEpochSent(), 0);
        ASSERT_EQ(ObjectEpochSent(crate), 0);
        if (c.setup == Setup::Holding) app->physics.held_entity = crate;
        if (c.setup == Setup::Riding) app->context.player_seat = cart;
        const entt::entity moved = c.setup == Setup::Loose ? crate : app->context.player_entity;
        ASSERT_TRUE(TeleportTo(moved, {10.0f, 0.0f, 10.0f}));
        EXPECT_EQ(PlayerEpochSent(), c.player);
        EXPECT_EQ(ObjectEpochSent(crate), c.crate);
        EXPECT_EQ(ObjectEpochSent(cart), c.cart);
    }
}

TEST_F(TeleportEpochs, EpochsWrapAfterFifteenTeleports) {
    MakeLevel(true);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(TeleportTo(crate, {float(i), 0.0f, 20.0f}));
    EXPECT_EQ(ObjectEpochSent(crate), 0);
    ASSERT_TRUE(TeleportTo(crate, {0.0f, 0.0f, 30.0f}));
    EXPECT_EQ(ObjectEpochSent(crate), 1);
}

// Offline the crate has no network id, and no epoch is kept for it.
TEST_F(TeleportEpochs, WithoutASessionAnObjectKeepsNoEpoch) {
    MakeLevel(false);
    ASSERT_TRUE(TeleportTo(crate, {5.0f, 0.0f, 5.0f}));
    EXPECT_TRUE(app->network.impl().object_epochs.empty());
}

} // namespace
} // namespace kx
