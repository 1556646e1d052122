// The application's layer step: without persistence a level's saved layer states live in
// save.json beside the scripts' keys and come back at the next start; with persistence the world
// file gives them and save.json is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../base/TempFolder.h"
#include "app/Application.h"
#include "base/Files.h"
#include "net/Network.h"
#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/NodeExtras.h"
#include "scene/components/Transform.h"
#include "scene/Loader.h"
#include "scene/components/World.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bridge takes the default settings and Signs differs from it in "save" alone. So Signs has to be
// missing from the states that are kept, yet present in what a host sends.
constexpr const char* kLayers = R"({"Bridge": {}, "Signs": {"save": false}})";

// An application on "level" with the two layers and a deck of the Bridge.
std::unique_ptr<Application> LevelApp(const fs::path& user) {
    // Builds the application without loading a level: the layers come from the text above, and
    // Deck is the one object that belongs to a layer, so a test can see whether unloading Bridge
    // removes it.
    auto app = std::make_unique<Application>();
    app->run.user_folder = user;
    // No file is written here. What counts is the name without its extension: "level" is the key
    // under "layers" in save.json and gives the world file its name, world_level.json.
    app->context.level_path = (user / "levels" / "level.glb").string();
    app->scene.environment.layers = kLayers;
    const entt::entity deck = app->scene.CreateEntity("Deck");
    app->scene.registry.emplace<DataLayer>(deck, DataLayer{"Bridge"});
    return app;
}

// A session that hosts or is joined, keeping the shared states the host sends.
class LayerSession : public NetSession {
public:
    // The list is held by reference so that a test can still read it after the session has moved
    // into the application. It must therefore outlive the application, and the test declares it
    // first.
    LayerSession(std::vector<std::pair<std::string, json>>& sent, bool hosting) : sent_(sent), hosting_(hosting) {}
    bool Host(int32_t, int32_t) override { return true; }
    bool Join(const std::string&, int32_t) override { return true; }
    bool JoinOnline(const std::string&) override { return false; }
    void Disconnect() override {}
    bool IsActive() const override { return true; }
    bool IsConnected() const override { return true; }
    bool Hosting() const override { return hosting_; }
    // The host is 1, the same number OwnerOf gives for every object, so a joined session (2) owns
    // nothing.
    int32_t LocalId() const override { return hosting_ ? 1 : 2; }
    std::string RemoteUid(int32_t) const override { return ""; }
    void Place(uint32_t, const glm::vec3&, std::optional<float>) override {}
    // Records each state in the order it was sent. Host and client sessions are given the same
    // list in the test below, so a client that shared something would show up as an extra entry.
    void SendState(const std::string& key, const json& value) override { sent_.emplace_back(key, value); }
    void SendName(const std::string&) override {}
    void SendHello(const std::string&, const json&, const std::string&) override {}
    void Give(uint32_t, int32_t) override {}
    int32_t OwnerOf(uint32_t) const override { return 1; }
    double Time() const override { return 0.0; }
    double ViewDelay() const override { return 0.0; }
    std::vector<LobbyGame> OnlineGames() const override { return {}; }
    OnlineStatus Status() const override { return {}; }

private:
    std::vector<std::pair<std::string, json>>& sent_;
    bool hosting_;
};

// Runs the call with its messages to stderr captured and dropped. Calls must not be nested,
// because googletest allows one stderr capture at a time.
void Quietly(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    ::testing::internal::GetCapturedStderr();
}

// Three applications use one user folder in turn: the first changes the layers, the second starts
// from what was saved, and the third has persistence on and must neither read nor change
// save.json.
TEST(LayerStep, WithoutPersistenceSaveJsonKeepsTheLevelsLayers) {
    const fs::path user = coretest::FreshTempFolder("kx-layerstep-");
    // The coins stand for a script's key and "other" for another level. Both have to survive when
    // this level's layers are written into the same file.
    std::ofstream(user / "save.json") << R"({"coins": 3, "layers": {"other": {"X": "loaded"}}})";

    auto first = LevelApp(user);
    Quietly([&] { first->world_keeper.LoadSavedLayers(); });
    EXPECT_EQ(first->data_layers.Find("Bridge")->state, LayerState::Active);
    // Signs is active as well but isn't listed, because its layer says not to save it.
    EXPECT_EQ(first->persistence.layers, json({{"Bridge", "active"}}));
    first->data_layers.SetState("Bridge", LayerState::Unloaded);
    first->data_layers.SetState("Signs", LayerState::Loaded);
    // A single step takes both changes off the list, updates the states to keep and writes
    // save.json.
    Quietly([&] { first->world_keeper.UpdateLayers(0.1f); });
    EXPECT_TRUE(first->data_layers.changes.empty());   // taken for the scripts' events
    EXPECT_EQ(first->persistence.layers, json({{"Bridge", "unloaded"}}));
    const json file = ReadJsonFile(user / "save.json");
    // The level's states are merged in under "level", from level.glb: {"Bridge": "unloaded"} now
    // stands beside "other", and the coins are still 3.
    EXPECT_EQ(file, json({{"coins", 3}, {"layers", {{"other", {{"X", "loaded"}}}, {"level", {{"Bridge", "unloaded"}}}}}}));
    // The finished file has to stand alone, with no temporary one left beside it.
    EXPECT_FALSE(fs::exists(user / "save.json.tmp"));

    // A new start in the same folder: its Deck is created afresh, so its absence below is the work
    // of LoadSavedLayers.
    auto second = LevelApp(user);
    Quietly([&] { second->world_keeper.LoadSavedLayers(); });
    const DataLayerInfo* bridge = second->data_layers.Find("Bridge");
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->state, LayerState::Unloaded);
    // "state" is what was asked for and "applied" is what the world has been brought to. Loading
    // has to bring them together by itself, as UpdateLayers hasn't run in this application.
    EXPECT_EQ(bridge->applied, LayerState::Unloaded);
    EXPECT_EQ(second->scene.FindEntity("Deck"), entt::entity{entt::null});   // gone at the start
    EXPECT_TRUE(DataLayers::IsUnloaded("Bridge"));
    // The first application left Signs at Loaded. It is back at Active here because that change
    // never reached the file.
    EXPECT_EQ(second->data_layers.Find("Signs")->state, LayerState::Active);   // not saved

    // With persistence on, the world file says, and save.json stays as it was.
    auto kept = LevelApp(user);
    // Giving persistence a folder turns it on. The world file has to be in place before
    // LoadSavedLayers, which reads it.
    Quietly([&] { kept->persistence.SetFolder((user / "kept").string()); });
    ASSERT_TRUE(WriteJsonReplacing(user / "kept" / "world_level.json", json{{"layers", {{"Bridge", "visible"}}}}));
    Quietly([&] { kept->world_keeper.LoadSavedLayers(); });
    // save.json still says "unloaded" for Bridge at this point, so Visible can come from the world
    // file alone.
    EXPECT_EQ(kept->data_layers.Find("Bridge")->state, LayerState::Visible);
    kept->data_layers.SetState("Bridge", LayerState::Loaded);
    Quietly([&] { kept->world_keeper.UpdateLayers(0.1f); });
    EXPECT_EQ(kept->persistence.layers, json({{"Bridge", "loaded"}}));
    // Compared with the contents read after the first application's step, so a write by the third
    // one would show here.
    EXPECT_EQ(ReadJsonFile(user / "save.json"), file);
    // UnloadedLayers is global and outlives the applications, so it is emptied for the tests that
    // run after this one.
    UnloadedLayers.clear();
    fs::remove_all(user);
}

// The host sends its whole set of states when one has changed. The client applies what it received
// in its own layer step, and neither saves nor sends anything.
TEST(LayerStep, TheHostSharesEveryLayerAndAClientFollowsOnlyTheHostsStates) {
    const fs::path user = coretest::FreshTempFolder("kx-layerstep-net-");
    // Declared before both applications, because their sessions keep a reference to it.
    std::vector<std::pair<std::string, json>> sent;
    auto host = LevelApp(user);
    host->network.SetSession(std::make_unique<LayerSession>(sent, true));
    Quietly([&] { host->world_keeper.LoadSavedLayers(); });
    Quietly([&] { host->world_keeper.UpdateLayers(0.1f); });   // the first step shares
    Quietly([&] { host->world_keeper.UpdateLayers(0.1f); });   // nothing changed: nothing sent
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "layers");
    EXPECT_EQ(sent[0].second, json({{"Bridge", "active"}, {"Signs", "active"}}));   // unsaved ones too
    host->data_layers.SetState("Signs", LayerState::Visible);
    Quietly([&] { host->world_keeper.UpdateLayers(0.1f); });
    ASSERT_EQ(sent.size(), 2u);
    // One layer changed, but the message holds both again, so a receiver never has to piece the
    // states together.
    EXPECT_EQ(sent[1].second, json({{"Bridge", "active"}, {"Signs", "visible"}}));

    // The client gets a folder of its own, so that a save.json found there could come from nobody
    // but the client.
    const fs::path client_user = user / "client";
    fs::create_directories(client_user);
    auto client = LevelApp(client_user);
    client->network.SetSession(std::make_unique<LayerSession>(sent, false));
    Quietly([&] { client->world_keeper.LoadSavedLayers(); });
    EXPECT_FALSE(client->context.data_layers_bound);
    Quietly([&] { client->network.SetState("layers", json{{"Bridge", "unloaded"}}); });   // refused: only the host's count
    Quietly([&] { client->world_keeper.UpdateLayers(0.1f); });
    EXPECT_EQ(client->data_layers.Find("Bridge")->state, LayerState::Active);
    // ReceiveState is the way in for states from the host, unlike SetState above. The layers
    // follow at the next UpdateLayers.
    client->network.ReceiveState("layers", json{{"Bridge", "loaded"}, {"Signs", "visible"}});
    Quietly([&] { client->world_keeper.UpdateLayers(0.1f); });
    EXPECT_EQ(client->data_layers.Find("Bridge")->applied, LayerState::Loaded);
    EXPECT_EQ(client->data_layers.Find("Signs")->applied, LayerState::Visible);
    // The same text again is not applied again; a layer defined since makes it count again.
    client->data_layers.SetState("Bridge", LayerState::Active);
    // The local change to Active holds, because the host's text is the same one that was applied
    // two steps ago.
    Quietly([&] { client->world_keeper.UpdateLayers(0.1f); });
    EXPECT_EQ(client->data_layers.Find("Bridge")->applied, LayerState::Active);
    // A new layer might be named in a text received before it was defined, so defining one makes
    // the last text count again: Bridge returns from Active to the host's Loaded.
    client->data_layers.Declare("Cave", LayerState::Active, true, false);
    Quietly([&] { client->world_keeper.UpdateLayers(0.1f); });
    EXPECT_EQ(client->data_layers.Find("Bridge")->applied, LayerState::Loaded);
    EXPECT_FALSE(fs::exists(client_user / "save.json"));   // a client saves no layers
    EXPECT_EQ(sent.size(), 2u);                        // and shares none
    UnloadedLayers.clear();
    fs::remove_all(user);
}

// Neither loading nor stepping may create save.json for a level that has nothing to put into it.
TEST(LayerStep, ALevelWithoutLayersHasNoLayerStep) {
    const fs::path user = coretest::FreshTempFolder("kx-layerstep-none-");
    Application app;
    app.run.user_folder = user;
    app.context.level_path = (user / "plain.glb").string();
    Quietly([&] { app.world_keeper.LoadSavedLayers(); });
    EXPECT_TRUE(app.data_layers.layers.empty());
    // An empty object, not null.
    EXPECT_EQ(app.persistence.layers, json::object());
    Quietly([&] { app.world_keeper.UpdateLayers(0.1f); });
    EXPECT_FALSE(fs::exists(user / "save.json"));
    fs::remove_all(user);
}

// The names of the entities directly under the entity.
std::vector<std::string> ChildrenOf(const Scene& scene, entt::entity parent) {
    // Reads the name of each child directly, so every entity under the parent must have a
    // NameComponent.
    std::vector<std::string> names;
    for (entt::entity e : scene.registry.view<Parent>())
        if (scene.registry.get<Parent>(e).parent == parent) names.push_back(scene.registry.get<NameComponent>(e).name);
    // Sorted so that the result doesn't depend on the order in which the registry visits its
    // entities.
    std::sort(names.begin(), names.end());
    return names;
}

// Bridge is in the level file and in two loaded cells, so spawning it must build three decks.
// Cellar exists in a script alone, so spawning it must run the script's function and leave the
// files out.
TEST(LayerStep, ALayersObjectsComeFromTheLevelAndEveryLoadedCellOrFromItsScript) {
    // The flag is global: its old value is kept here and put back at the end.
    const bool gl = GlRendererActive;
    GlRendererActive = false;   // meshes stay on the CPU: no GL context here
    Application app;
    app.context.scene = &app.scene;
    app.context.camera = &app.camera;
    app.context.data_layers = &app.data_layers;
    // LoadSavedLayers isn't called in this test, so the layers are connected to the context by
    // hand, before the scripts start with it.
    app.context.data_layers_bound = true;
    app.context.level_path = std::string(KX_TEST_DATA_DIR) + "/level_layers.glb";
    Quietly([&] { app.data_layers.Load(R"({"Bridge": {}})", json()); });
    Quietly([&] { app.scripts.Start(app.context); });
    // The level's own file also serves as the content of the cells, so each loaded cell holds one
    // more BridgeDeck.
    const std::shared_ptr<PreparedGltf> cell_file = PrepareGltf(app.context.level_path);
    ASSERT_TRUE(cell_file);
    for (const char* name : {"Cell A", "Cell B", "Cell C"}) {
        StreamedCell cell;
        cell.root = app.scene.CreateEntity(name);
        // Comparing with a std::string compares the text; two char pointers would compare
        // addresses. Without a prepared file the cell has nothing to build the layer from.
        if (name != std::string("Cell C")) cell.prepared = cell_file;   // C isn't loaded
        app.streaming.cells.push_back(cell);
    }

    Quietly([&] { app.world_keeper.SpawnLayerObjects("Bridge"); });
    // Objects from the level file hang under a root named after the layer. Those of a cell get a
    // root with "(cell)" in its name, placed under the cell's own root.
    const entt::entity level_root = app.scene.FindEntity("Layer Bridge");
    ASSERT_NE(level_root, entt::entity{entt::null});
    EXPECT_EQ(ChildrenOf(app.scene, level_root), std::vector<std::string>{"BridgeDeck"});
    // The cells are in the order they were added, so 0 and 1 are A and B with one layer root each,
    // and 2 is C with none.
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<std::string> under = ChildrenOf(app.scene, app.streaming.cells[i].root);
        EXPECT_EQ(under, i < 2 ? std::vector<std::string>{"Layer Bridge (cell)"} : std::vector<std::string>{}) << i;
    }
    int decks = 0;
    for (entt::entity e : app.scene.registry.view<DataLayer>()) {
        EXPECT_EQ(app.scene.registry.get<DataLayer>(e).layer, "Bridge");
        // The comparison adds 1 for a deck and 0 for other entities of the layer, such as a root.
        decks += app.scene.registry.get<NameComponent>(e).name == "BridgeDeck";
    }
    // One from the level and one each from cells A and B.
    EXPECT_EQ(decks, 3);
    EXPECT_EQ(app.scene.FindEntity("Crate"), entt::entity{entt::null});   // the filter built only the layer

    // A layer a script defined is built by its spawn function alone.
    app.scene.registry.emplace<Template>(app.scene.CreateEntity("Barrel"));
    Quietly([&] {
        // The layer starts unloaded, so the barrel counted below comes from the SpawnLayerObjects
        // call and not from the definition.
        app.scripts.RunConsole("layers.define('Cellar', {initial = 'unloaded', spawn = function() "
                              "return spawn('Barrel', vec3(1, 0, 0)) end})");
    });
    Quietly([&] { app.world_keeper.SpawnLayerObjects("Cellar"); });
    // No root named after the layer, because the level file has no objects for it.
    EXPECT_EQ(app.scene.FindEntity("Layer Cellar"), entt::entity{entt::null});
    // The script never mentions the layer when it spawns the barrel; the engine has to mark the
    // new object as part of Cellar.
    int cellar = 0;
    for (entt::entity e : app.scene.registry.view<DataLayer>()) cellar += app.scene.registry.get<DataLayer>(e).layer == "Cellar";
    EXPECT_EQ(cellar, 1);
    // The scripts were started with this application's context, so they are stopped while it still
    // exists.
    app.scripts.Stop();
    UnloadedLayers.clear();
    GlRendererActive = gl;
}

} // namespace
} // namespace kx
