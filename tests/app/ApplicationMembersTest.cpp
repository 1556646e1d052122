// Construction and destruction behaviour of the application's members beyond their defaults.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/Application.h"

namespace kx {
namespace {

std::vector<uint32_t> Draws(std::mt19937& g, int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(g());
    return out;
}

TEST(ApplicationMembers, FixedSeedsRepeatFromOneRunToTheNext) {
    auto a = std::make_unique<Application>();
    auto b = std::make_unique<Application>();
    const std::pair<std::mt19937*, std::mt19937*> gens[] = {
        {&a->effects.random, &b->effects.random},
        {&a->barks.random, &b->barks.random},
        {&a->weather.random, &b->weather.random},
    };
    for (auto [x, y] : gens) EXPECT_EQ(Draws(*x, 16), Draws(*y, 16));
    // The seeds are the documented ones, not merely equal to each other.
    std::mt19937 effects(98765), barks(1234), weather(12345);
    EXPECT_EQ(Effects().random(), effects());
    EXPECT_EQ(Barks().random(), barks());
    EXPECT_EQ(Weather().random(), weather());
}

TEST(ApplicationMembers, RagdollsLeaveNoDanglingHookInThePhysicsWorld) {
    // Ragdolls are destroyed before the physics world: the world's destructor must not call
    // back into them.
    auto world = std::make_unique<PhysicsWorld>();
    {
        Ragdolls ragdolls;
        ragdolls.Attach(*world);
        ASSERT_TRUE(static_cast<bool>(world->hook));
    }
    EXPECT_FALSE(static_cast<bool>(world->hook));
    world.reset();

    // A world destroyed first forgets every ragdoll, and the ragdolls forget the world.
    auto first = std::make_unique<PhysicsWorld>();
    Ragdolls ragdolls;
    ragdolls.Attach(*first);
    ragdolls.records[7].active = true;
    first.reset();
    EXPECT_TRUE(ragdolls.records.empty());
}

TEST(ApplicationMembers, PhysicsWorldCallsItsHookOnce) {
    int calls = 0;
    {
        PhysicsWorld world;
        world.hook = [&] { ++calls; };
        EXPECT_GE(PhysicsWorld::WorkerThreadCount(), 1);
    }
    EXPECT_EQ(calls, 1);
}

TEST(ApplicationMembers, NarratorStopsWithTextStillQueued) {
    auto n = std::make_unique<Narrator>();
    for (int i = 0; i < 100; ++i) n->Say("line " + std::to_string(i));
    n->Say("interrupt", true);
    n.reset();   // must join, not hang
    SUCCEED();
}

TEST(ApplicationMembers, PluginsUnloadNativePluginsAndClearTheHost) {
    int unloads = 0, frees = 0, script_calls = 0;
    {
        Plugins plugins;
        SetPluginHost(&plugins);
        PluginRecord native;
        native.native = true;
        native.unload = [&] { ++unloads; };
        native.free_library = [&] { ++frees; };
        plugins.plugins.push_back(native);
        PluginRecord no_unload;
        no_unload.native = true;
        no_unload.free_library = [&] { ++frees; };
        plugins.plugins.push_back(no_unload);
        PluginRecord script;
        script.unload = [&] { ++script_calls; };
        plugins.plugins.push_back(script);
    }
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(frees, 2);
    EXPECT_EQ(script_calls, 0);
    EXPECT_EQ(PluginHost(), nullptr);

    // A host that belongs to another instance is left alone.
    Plugins host;
    SetPluginHost(&host);
    { Plugins other; }
    EXPECT_EQ(PluginHost(), &host);
    SetPluginHost(nullptr);
}

class ModsRedirect : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("kx_mods_test_" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        Touch(root / "game/levels/a.glb");
        Touch(root / "mod1/levels/a.glb");
        Touch(root / "mod1/levels/b.glb");
        Touch(root / "mod2/levels/a.glb");
        mods.game_folder = root / "game";
        mods.mods = {{"m1", "m1", root / "mod1", true, false}, {"m2", "m2", root / "mod2", true, false}};
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    static void Touch(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    std::filesystem::path root;
    Mods mods;
};

TEST_F(ModsRedirect, LastEnabledModWinsThenTheGameThenThePathItself) {
    const struct {
        const char* path;
        bool m1, m2;
        const char* expected;   // relative to root; empty: unchanged
    } cases[] = {
        {"game/levels/a.glb", true, true, "mod2/levels/a.glb"},
        {"game/levels/a.glb", true, false, "mod1/levels/a.glb"},
        {"game/levels/b.glb", true, true, "mod1/levels/b.glb"},
        {"game/levels/a.glb", false, false, ""},
        {"game/levels/c.glb", true, true, ""},
        {"elsewhere/a.glb", true, true, ""},
    };
    for (const auto& c : cases) {
        mods.mods[0].enabled = c.m1;
        mods.mods[1].enabled = c.m2;
        const std::filesystem::path in = root / c.path;
        const std::filesystem::path want = *c.expected ? root / c.expected : in;
        EXPECT_EQ(mods.Redirect(in).lexically_normal(), want.lexically_normal()) << c.path << " " << c.m1 << c.m2;
    }
    // A game-relative path finds the game's own file when no mod has one.
    mods.mods[0].enabled = mods.mods[1].enabled = true;
    Touch(root / "game/levels/own.glb");
    EXPECT_EQ(mods.Redirect("levels/own.glb"), root / "game/levels/own.glb");
}

TEST(ApplicationMembers, SmallRulesOfTheMembers) {
    const struct {
        float context, body, expected;
    } eyes[] = {{1.8f, 1.5f, 1.8f}, {0.0f, 1.5f, 1.5f}, {0.0f, 0.0f, 1.65f}, {-1.0f, -2.0f, 1.65f}};
    for (const auto& e : eyes)
        EXPECT_FLOAT_EQ(PlayerAvatar::ChooseEyeHeight(e.context, e.body), e.expected) << e.context << " " << e.body;

    Persistence p;
    EXPECT_FALSE(p.on);
    p.SetFolder("saves/world");
    EXPECT_TRUE(p.on);
    p.SetFolder("");
    EXPECT_FALSE(p.on);

    DataLayers layers;
    layers.unloaded = {"Interior"};
    EXPECT_TRUE(layers.IsUnloaded("Interior"));
    EXPECT_FALSE(layers.IsUnloaded("interior"));
    EXPECT_FALSE(layers.IsUnloaded("Inter"));
}

} // namespace
} // namespace kx
