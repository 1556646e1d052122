// Construction and destruction behaviour of the application's members beyond their defaults.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/Application.h"
#include "scene/Loader.h"
#include "physics/RagdollImpl.h"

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
        {&a->effects.rng, &b->effects.rng},
        {&a->barks.random, &b->barks.random},
        {&a->weather.random, &b->weather.random},
    };
    for (auto [x, y] : gens) EXPECT_EQ(Draws(*x, 16), Draws(*y, 16));
    // The seeds are the documented ones, not merely equal to each other.
    std::mt19937 effects(98765), barks(1234), weather(12345);
    EXPECT_EQ(Effects().rng(), effects());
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
        ASSERT_TRUE(static_cast<bool>(world->reset_hook));
    }
    EXPECT_FALSE(static_cast<bool>(world->reset_hook));
    world.reset();

    // A world destroyed first forgets every ragdoll, and the ragdolls forget the world.
    auto first = std::make_unique<PhysicsWorld>();
    Ragdolls ragdolls;
    ragdolls.Attach(*first);
    ragdolls.impl->instances.push_back(std::make_unique<kx::RagdollInstance>());
    first.reset();
    EXPECT_TRUE(ragdolls.impl->instances.empty());
}

TEST(ApplicationMembers, PhysicsWorldCallsItsHookOnce) {
    int calls = 0;
    {
        PhysicsWorld world;
        world.reset_hook = [&] { ++calls; };
    }
    EXPECT_EQ(calls, 1);
}

TEST(ApplicationMembers, NarratorStopsWithTextStillQueued) {
    // A speaking narrator whose voice never starts: its thread has ended, the lines stay queued.
    auto n = std::make_unique<Narrator>(false, [] { return std::unique_ptr<SpeechVoice>(); });
    for (int i = 0; i < 100; ++i) n->Speak("line " + std::to_string(i), false);
    n->Speak("interrupt", true);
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

    UnloadedLayers = {"Interior"};
    EXPECT_TRUE(DataLayers::IsUnloaded("Interior"));
    EXPECT_FALSE(DataLayers::IsUnloaded("interior"));
    EXPECT_FALSE(DataLayers::IsUnloaded("Inter"));
    UnloadedLayers.clear();
}

} // namespace
} // namespace kx
