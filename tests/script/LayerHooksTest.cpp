// The data layers carried out through the script host's hooks, as the application binds them:
// an unloaded layer's objects answer as gone in the same frame, a layer that isn't active makes
// its objects inactive to scripts, and a scripted layer comes back through its spawn function.
#include <gtest/gtest.h>

#include <string>

#include "../scene/FakeBodies.h"
#include "ScriptTestHost.h"
#include "scene/Components.h"
#include "scene/DataLayers.h"
#include "scene/Loader.h"
#include "scene/NodeExtras.h"

namespace kx {
namespace {

using scripttest::Host;

// Joins a DataLayers to a script test host, so that what Apply carries out on the scene can be
// read back from Lua in the same test. Its three hooks forward destroying, inactivating and
// spawning to the host's scripts object, while fake bodies stand in for physics. A test loads or
// defines a layer, asks for a state with SetState and then calls Apply; the request reaches the
// objects in Apply, not before. The list of unloaded layers lives outside the struct, so it is
// cleared at both ends of its life.
struct LayerHost {
    Host h;
    DataLayers layers;
    FakeBodies bodies;
    LayerHooks hooks;

    LayerHost() {
        // A name left here by an earlier test would make a layer of the same name count as
        // unloaded before this test touched it.
        UnloadedLayers.clear();
        h.context.data_layers = &layers;
        h.context.data_layers_bound = true;
        // The hooks capture this, so a LayerHost has to stay where it was built: in a copy they
        // would still act on the first one's scripts.
        hooks.destroy = [this](entt::entity e) { h.scripts.DestroyEntity(e); };
        hooks.set_inactive = [this](entt::entity e, bool on) { h.scripts.SetInactive(e, on); };
        hooks.spawn = [this](const std::string& layer) { h.scripts.SpawnScriptedLayer(layer); };
    }
    ~LayerHost() { UnloadedLayers.clear(); }
    // Takes the layer table as JSON text; the empty string is used where the layers come from a
    // script alone. What the load prints to stderr is captured and dropped, so these tests don't
    // check it.
    void Load(const std::string& text) {
        ::testing::internal::CaptureStderr();
        layers.Load(text, nlohmann::json());
        ::testing::internal::GetCapturedStderr();
    }
    // Hands back DataLayers::Apply's own answer, held in a local so that the stderr capture is
    // closed before returning. The tests read true as a change carried out and false as nothing to
    // do.
    bool Apply() {
        ::testing::internal::CaptureStderr();
        const bool changed = layers.Apply(h.scene.registry, bodies, hooks);
        ::testing::internal::GetCapturedStderr();
        return changed;
    }
};

TEST(LayerHooks, AnUnloadedLayersObjectsAreGoneToScriptsAtOnce) {
    LayerHost w;
    w.Load(R"({"Bridge": {}})");
    const entt::entity deck = w.h.scene.CreateEntity("Deck");
    w.h.scene.registry.emplace<DataLayer>(deck, DataLayer{"Bridge"});
    // The rail is the deck's child and also a member of the layer in its own right, so the unload
    // has to cope with an object it can reach both ways.
    const entt::entity rail = w.h.scene.CreateEntity("Rail");
    w.h.scene.registry.emplace<Parent>(rail, Parent{deck});
    w.h.scene.registry.emplace<DataLayer>(rail, DataLayer{"Bridge"});
    w.h.Start();
    w.h.SetEntity("deck", deck);
    w.h.SetEntity("rail", rail);
    // Shows that both handles work before the unload, so the empty answers further down can be put
    // down to it.
    EXPECT_EQ(w.h.Eval("deck.name .. ' ' .. rail.name"), "Deck Rail");

    w.layers.SetState("Bridge", LayerState::Unloaded);
    ASSERT_TRUE(w.Apply());
    EXPECT_FALSE(w.h.scene.registry.valid(deck));
    EXPECT_FALSE(w.h.scene.registry.valid(rail));
    // The Lua handles outlive their entities: each name reads as an empty string and the layer as
    // nil, which joined with the bars gives "||nil". No script update runs between Apply and this
    // line.
    EXPECT_EQ(w.h.Eval("deck.name .. '|' .. rail.name .. '|' .. tostring(deck.layer)"), "||nil");
    EXPECT_EQ(w.h.Eval("find('Deck')"), "nil");
    EXPECT_EQ(w.h.Eval("#layers.objects('Bridge')"), "0");
}

TEST(LayerHooks, ObjectsOfALayerThatIsNotActiveAreInactiveToScripts) {
    LayerHost w;
    w.Load(R"({"Night": {}})");
    const entt::entity lamp = w.h.scene.CreateEntity("Lamp");
    w.h.scene.registry.emplace<DataLayer>(lamp, DataLayer{"Night"});
    w.h.Start();
    w.h.SetEntity("lamp", lamp);
    const struct {
        LayerState state;
        const char* active;
        bool inactive;
    } steps[] = {{LayerState::Loaded, "false", true}, {LayerState::Visible, "false", true},
                 {LayerState::Active, "true", false}};
    // One lamp goes through the states in this order, so the last step also proves that the
    // inactive mark is taken off again. Visible is still inactive to scripts; Active alone lets
    // them run.
    for (const auto& s : steps) {
        w.layers.SetState("Night", s.state);
        w.Apply();
        EXPECT_EQ(w.h.Eval("lamp.layer_active"), s.active) << LayerStateName(s.state);
        EXPECT_EQ(w.h.scripts.IsInactive(lamp), s.inactive) << LayerStateName(s.state);
    }
}

TEST(LayerHooks, AScriptedLayerIsBuiltByItsSpawnFunctionOnly) {
    LayerHost w;
    w.Load("");
    // The template carries no DataLayer, so it stays out of the member count at the end.
    const entt::entity proto = w.h.scene.CreateEntity("Barrel");
    w.h.scene.registry.emplace<Template>(proto);
    w.h.Start();
    // The global built counts the runs of the spawn function. Defining the layer as unloaded must
    // not run it, and the later request for Loaded must run it once.
    ASSERT_EQ(w.h.Run("built = 0\n"
                      "layers.define('Cellar', {initial = 'unloaded', spawn = function()\n"
                      "  built = built + 1\n"
                      "  return {spawn('Barrel', vec3(1, 0, 0)), spawn('Barrel', vec3(2, 0, 0))}\n"
                      "end})"),
              "");
    EXPECT_TRUE(DataLayers::IsUnloaded("Cellar"));
    EXPECT_FALSE(w.Apply());   // nothing was asked of it yet
    w.layers.SetState("Cellar", LayerState::Loaded);
    ASSERT_TRUE(w.Apply());
    EXPECT_EQ(w.h.Eval("built"), "1");
    EXPECT_FALSE(DataLayers::IsUnloaded("Cellar"));
    int members = 0;
    // Both barrels returned by the function must have been given the layer's name, and LayerOff
    // too, since the layer was asked for Loaded and not for Active.
    for (entt::entity e : w.h.scene.registry.view<DataLayer>()) {
        EXPECT_EQ(w.h.scene.registry.get<DataLayer>(e).layer, "Cellar");
        EXPECT_TRUE(w.h.scene.registry.all_of<LayerOff>(e));
        ++members;
    }
    EXPECT_EQ(members, 2);
    EXPECT_EQ(w.h.Eval("#layers.objects('Cellar')"), "2");
}

TEST(LayerHooks, BindingsSwitchOnlyOnALaterChangeAndDropAFailingFunction) {
    LayerHost w;
    w.Load(R"({"Bridge": {"bind": "game.bridge.open", "when_false": "loaded"}})");
    w.h.Start();
    ASSERT_EQ(w.h.Run("game.bridge = {open = true}"), "");
    w.h.scripts.UpdateLayerBindings(1.0f);   // already true at the start: only remembered
    EXPECT_EQ(w.layers.Find("Bridge")->state, LayerState::Active);
    ASSERT_EQ(w.h.Run("game.bridge.open = false"), "");
    w.h.scripts.UpdateLayerBindings(0.1f);   // a quarter second between polls
    EXPECT_EQ(w.layers.Find("Bridge")->state, LayerState::Active);
    // The waits add up: 0.1 s was short of the quarter second, and 0.1 + 0.2 = 0.3 s passes it, so
    // the false value is read now and when_false picks Loaded.
    w.h.scripts.UpdateLayerBindings(0.2f);
    EXPECT_EQ(w.layers.Find("Bridge")->state, LayerState::Loaded);

    ASSERT_EQ(w.h.Run("layers.bind('Bridge', function() error('boom') end)"), "");
    w.h.scripts.UpdateLayerBindings(0.3f);
    ASSERT_FALSE(w.h.context.script_errors.empty());
    // rfind with position 0 gives 0 when the text starts with the prefix, so the error has to
    // begin with the call and the layer's name.
    EXPECT_EQ(w.h.context.script_errors.back().rfind("layers.bind Bridge", 0), 0u) << w.h.context.script_errors.back();
    const size_t errors = w.h.context.script_errors.size();
    w.h.scripts.UpdateLayerBindings(0.3f);   // dropped: no second error
    EXPECT_EQ(w.h.context.script_errors.size(), errors);
}

} // namespace
} // namespace kx
