// Finding the game root for the mods, and loading the level or leaving everything as it was.
#include <gtest/gtest.h>


#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/Application.h"
#include "dist/Mods.h"
#include "render_data/RenderFlags.h"
#include "scene/Loader.h"
#include "../base/TempFolder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder to build a game in. The user folder lies inside it too, so that
// a run neither reads nor changes the real one.
class LevelLoad : public testing::Test {
protected:
    void SetUp() override {
        root_ = coretest::FreshTempFolder("kx-levelload-");
        env_.Save("KX_USER_DIR");
        setenv("KX_USER_DIR", (root_ / "user").c_str(), 1);
        GlRendererActive = false;
    }
    void TearDown() override {
        // The active mod manager is a global pointer into an application, so it must not carry
        // over into the next test.
        SetActiveMods(nullptr);
        env_.Restore();
        fs::remove_all(root_);
    }
    // Creates a file that exists but can't be loaded as a level, along with its folders, and
    // returns its full path. Tests use it where a path is enough or where loading has to fail.
    fs::path Touch(const fs::path& relative) {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "not a glb";
        return p;
    }
    fs::path root_;
    coretest::SavedEnv env_;
};

} // namespace

// A level in "levels" has the folder above as its game root: G/levels/a.glb gives G. With another
// name, even "Levels", the level's own folder is the root: H/Levels/a.glb gives H/Levels.
TEST_F(LevelLoad, TheGameRootComesFromTheLevelsFolderOnlyWhenNamedExactlySo) {
    struct Case {
        const char* level;
        const char* root;
    };
    const Case cases[] = {
        {"G/levels/a.glb", "G"},
        {"maps/a.glb", "maps"},
        {"H/Levels/a.glb", "H/Levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        auto app = std::make_unique<Application>();
        app->options.level = Touch(c.level).string();
        app->ResolveMods();
        EXPECT_EQ(app->content_root, root_ / c.root);
        // Stops here if the list is empty, because front() on an empty vector is undefined.
        ASSERT_FALSE(app->mods.options.mod_folders.empty());
        EXPECT_EQ(app->mods.options.mod_folders.front(), root_ / c.root / "mods");
        EXPECT_EQ(app->mods.options.packs_folder, root_ / c.root / "packs");
        EXPECT_EQ(ActiveMods(), &app->mods);

        // A later load from another folder keeps the first root.
        app->options.level = Touch("elsewhere/levels/b.glb").string();
        app->ResolveMods();
        EXPECT_EQ(app->content_root, root_ / c.root);
        // Each case starts without an active manager, so the check above can't be met by an
        // earlier application.
        SetActiveMods(nullptr);
    }
}

// A game folder given in the options wins over the one derived from the level's path: the root is
// Game, although the level lies in G/levels.
TEST_F(LevelLoad, ManifestRootExtraFoldersAndNoMods) {
    auto app = std::make_unique<Application>();
    app->options.level = Touch("G/levels/a.glb").string();
    app->options.game_folder = (root_ / "Game").string();
    app->options.mod_folders = {(root_ / "extra").string()};
    // Text that isn't JSON must leave the packs null and not stop the rest from being resolved.
    app->options.packs = "{not json";
    app->ResolveMods();
    EXPECT_EQ(app->content_root, root_ / "Game");
    // The extra folder comes after the two that are there without it, hence index 2. The size is
    // asserted first because the index isn't checked.
    ASSERT_EQ(app->mods.options.mod_folders.size(), 3u);
    EXPECT_EQ(app->mods.options.mod_folders[2], root_ / "extra");
    EXPECT_EQ(app->mods.options.game_id, "Game");
    EXPECT_TRUE(app->mods.options.packs.is_null());

    // The first call made this manager the active one, so the second has to take it back and not
    // merely skip setting it.
    app->options.no_mods = true;
    app->ResolveMods();
    EXPECT_EQ(ActiveMods(), nullptr);
}

TEST_F(LevelLoad, AFailedLoadLeavesTheSceneAsItWas) {
    auto app = std::make_unique<Application>();
    app->window.InitHeadless(16, 16);
    const entt::entity kept = app->scene.CreateEntity("Kept");
    // Three ways to fail: no level named, a file that doesn't exist, and a file that exists but
    // isn't a level. The entity must be the same one after each.
    for (const std::string& level : {std::string(), (root_ / "missing.glb").string(), Touch("bad.glb").string()}) {
        SCOPED_TRACE(level);
        app->options.level = level;
        EXPECT_FALSE(app->LoadLevel());
        EXPECT_EQ(app->scene.FindEntity("Kept"), kept);
    }

    // The counterpart: a load that succeeds does replace the scene, so Kept is gone.
    app->options.level = std::string(KX_TEST_DATA_DIR) + "/level.glb";
    ASSERT_TRUE(app->LoadLevel());
    EXPECT_EQ(app->scene.FindEntity("Kept"), entt::entity{entt::null});
    EXPECT_NE(app->dev_tools.level_write_time, 0);
}

TEST_F(LevelLoad, AnEnabledModsLevelIsTheOneCheckedAndLoaded) {
    // The game's own level is broken; the mod's file at the same place is a real level.
    const fs::path own = Touch("Game/levels/a.glb");
    // A mod's folder mirrors the game root, so Fix/levels/a.glb takes the place of levels/a.glb.
    const fs::path modded = root_ / "Game/mods/Fix/levels/a.glb";
    fs::create_directories(modded.parent_path());
    fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "level.glb", modded);
    // An empty object is enough of a description, and the mod counts as enabled without a call to
    // SetEnabled.
    std::ofstream(root_ / "Game/mods/Fix/mod.json") << "{}";

    auto app = std::make_unique<Application>();
    app->window.InitHeadless(16, 16);
    app->options.level = own.string();
    // The game's own file can't be loaded, so success proves that the mod's file was both checked
    // and read.
    ASSERT_TRUE(app->LoadLevel());
    EXPECT_EQ(fs::path(app->scene.level_path), modded);
    EXPECT_EQ(RedirectGameFile(own.string()), modded.string()) << "the loader's own redirect";

    // A mod that is off, or no mods at all, leaves the game's file (which doesn't load).
    app->mods.SetEnabled("Fix", false);
    EXPECT_FALSE(app->LoadLevel());
    // Switched on again so that no_mods alone is the reason for the next failure.
    app->mods.SetEnabled("Fix", true);
    app->options.no_mods = true;
    EXPECT_FALSE(app->LoadLevel());

    // Once the application is gone, nothing redirects through its mod manager.
    app->options.no_mods = false;
    // Loading with mods once more makes the manager active, so that there is a pointer for the
    // application's end to clear.
    ASSERT_TRUE(app->LoadLevel());
    app.reset();
    EXPECT_EQ(ActiveMods(), nullptr);
    EXPECT_EQ(RedirectGameFile(own.string()), own.string());
}
