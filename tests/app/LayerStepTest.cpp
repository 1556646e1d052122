// The application's layer step: without persistence a level's saved layer states live in
// save.json beside the scripts' keys and come back at the next start; with persistence the world
// file gives them and save.json is left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../core/TempFolder.h"
#include "core/Application.h"
#include "core/Files.h"
#include "scene/Loader.h"
#include "scene/components/World.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLayers = R"({"Bridge": {}, "Signs": {"save": false}})";

// An application on "level" with the two layers and a deck of the Bridge.
std::unique_ptr<Application> LevelApp(const fs::path& user) {
    auto app = std::make_unique<Application>();
    app->run.user_folder = user;
    app->context.level_path = (user / "levels" / "level.glb").string();
    app->scene.environment.layers = kLayers;
    const entt::entity deck = app->scene.CreateEntity("Deck");
    app->scene.registry.emplace<DataLayer>(deck, DataLayer{"Bridge"});
    return app;
}

void Quietly(const std::function<void()>& run) {
    ::testing::internal::CaptureStderr();
    run();
    ::testing::internal::GetCapturedStderr();
}

TEST(LayerStep, WithoutPersistenceSaveJsonKeepsTheLevelsLayers) {
    const fs::path user = coretest::FreshTempFolder("kx-layerstep-");
    std::ofstream(user / "save.json") << R"({"coins": 3, "layers": {"other": {"X": "loaded"}}})";

    auto first = LevelApp(user);
    Quietly([&] { first->LoadSavedLayers(); });
    EXPECT_EQ(first->data_layers.Find("Bridge")->state, LayerState::Active);
    EXPECT_EQ(first->persistence.layers, json({{"Bridge", "active"}}));
    first->data_layers.SetState("Bridge", LayerState::Unloaded);
    first->data_layers.SetState("Signs", LayerState::Loaded);
    Quietly([&] { first->UpdateLayers(0.1f); });
    EXPECT_TRUE(first->data_layers.changes.empty());   // taken for the scripts' events
    EXPECT_EQ(first->persistence.layers, json({{"Bridge", "unloaded"}}));
    const json file = ReadJsonFile(user / "save.json");
    EXPECT_EQ(file, json({{"coins", 3}, {"layers", {{"other", {{"X", "loaded"}}}, {"level", {{"Bridge", "unloaded"}}}}}}));
    EXPECT_FALSE(fs::exists(user / "save.json.tmp"));

    auto second = LevelApp(user);
    Quietly([&] { second->LoadSavedLayers(); });
    const DataLayerInfo* bridge = second->data_layers.Find("Bridge");
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->state, LayerState::Unloaded);
    EXPECT_EQ(bridge->applied, LayerState::Unloaded);
    EXPECT_EQ(second->scene.FindEntity("Deck"), entt::entity{entt::null});   // gone at the start
    EXPECT_TRUE(DataLayers::IsUnloaded("Bridge"));
    EXPECT_EQ(second->data_layers.Find("Signs")->state, LayerState::Active);   // not saved

    // With persistence on, the world file says, and save.json stays as it was.
    auto kept = LevelApp(user);
    Quietly([&] { kept->persistence.SetFolder((user / "kept").string()); });
    ASSERT_TRUE(WriteJsonReplacing(user / "kept" / "world_level.json", json{{"layers", {{"Bridge", "visible"}}}}));
    Quietly([&] { kept->LoadSavedLayers(); });
    EXPECT_EQ(kept->data_layers.Find("Bridge")->state, LayerState::Visible);
    kept->data_layers.SetState("Bridge", LayerState::Loaded);
    Quietly([&] { kept->UpdateLayers(0.1f); });
    EXPECT_EQ(kept->persistence.layers, json({{"Bridge", "loaded"}}));
    EXPECT_EQ(ReadJsonFile(user / "save.json"), file);
    UnloadedLayers.clear();
    fs::remove_all(user);
}

TEST(LayerStep, ALevelWithoutLayersHasNoLayerStep) {
    const fs::path user = coretest::FreshTempFolder("kx-layerstep-none-");
    Application app;
    app.run.user_folder = user;
    app.context.level_path = (user / "plain.glb").string();
    Quietly([&] { app.LoadSavedLayers(); });
    EXPECT_TRUE(app.data_layers.layers.empty());
    EXPECT_EQ(app.persistence.layers, json::object());
    Quietly([&] { app.UpdateLayers(0.1f); });
    EXPECT_FALSE(fs::exists(user / "save.json"));
    fs::remove_all(user);
}

} // namespace
} // namespace kx
