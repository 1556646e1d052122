// The file overrides (which file a game path opens), the containment test, and the player's
// settings with their JSON form.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ModFixture.h"
#include "dist/Mods.h"

using namespace kx;
namespace fs = std::filesystem;

TEST(IsInsideFolder, PrefixWithASeparatorThenTheElementsAsSpelled) {
    const struct {
        const char *file, *folder;
        bool inside;
        const char* relative;
    } cases[] = {
        {"/game/mods/a/x.glb", "/game/mods", true, "a/x.glb"},
        {"/game/mods-old/y.glb", "/game/mods", false, ""},
        {"/game/mods/x.glb", "/game/mods/", true, "x.glb"},
        {"/game/mods", "/game/mods", false, ""},
        {"/game/mods/", "/game/mods", false, ""},
        {"C:/Game/MODS/x/y.glb", "c:/game/mods/x", false, ""},
        {"/Game/Mods/x.glb", "/Game/Mods", true, "x.glb"},
        {"/game/x.glb", "", false, ""},
        {"rel/a/b.glb", "rel", true, "a/b.glb"},
    };
    for (const auto& c : cases) {
        fs::path relative;
        EXPECT_EQ(IsInsideFolder(c.file, c.folder, &relative), c.inside) << c.file << " in " << c.folder;
        if (c.inside) {
            EXPECT_EQ(relative, c.relative) << c.file;
        }
    }
    EXPECT_EQ(ToLower("ÄbC-Z\xC3\x84"), "Äbc-z\xC3\x84");
}

namespace {

// A game with levels/a.glb and levels/own.glb; mods A and B in the user folder (outside the
// game) and C in the game's own mods folder.
class Overrides : public modtest::ModFolderTest {
protected:
    void SetUp() override {
        ModFolderTest::SetUp();
        game_ = root_ / "game";
        Write("game/levels/a.glb", "game a");
        Write("game/levels/own.glb", "game own");
        Mod("user/mods/A", "{}", {{"levels/a.glb", "A a"}, {"levels/only_a.glb", "A only"}});
        Mod("user/mods/B", "{}", {{"levels/a.glb", "B a"}, {"LEVELS/Case.GLB", "B case"}});
        Mod("game/mods/C", "{}", {{"levels/a.glb", "C a"}});
        Write("outside/secret.glb", "secret");
        fs::create_symlink(root_ / "outside" / "secret.glb", root_ / "user" / "mods" / "B" / "levels" / "own.glb");
        options_.game_folder = game_;
        options_.mod_folders = {game_ / "mods", root_ / "user" / "mods"};
        options_.cache_folder = root_ / "user" / "mod_cache";
        // All on, in the order C, A, B (so B's files win).
        options_.settings = {{"enabled", {{"A", true}, {"B", true}, {"C", true}}}, {"order", {"C", "A", "B"}}};
    }
    fs::path game_;
    ModsOptions options_;
};

} // namespace

TEST_F(Overrides, TheLastActiveModThatCarriesAFileWins) {
    Mods mods;
    mods.Resolve(options_);
    ASSERT_EQ(mods.order, (std::vector<std::string>{"C", "A", "B"}));
    const fs::path a = root_ / "user/mods/A", b = root_ / "user/mods/B", c = game_ / "mods/C";
    const struct {
        fs::path in;
        fs::path out;
    } cases[] = {
        {game_ / "levels/a.glb", b / "levels/a.glb"},
        {game_ / "levels/../levels/./a.glb", b / "levels/a.glb"},
        {b / "levels/a.glb", b / "levels/a.glb"},
        {a / "levels/a.glb", b / "levels/a.glb"},
        {a / "levels/only_a.glb", a / "levels/only_a.glb"},
        {game_ / "levels/only_a.glb", a / "levels/only_a.glb"},
        // Matched as the file system names files: B's LEVELS/Case.GLB is only that path.
        {game_ / "LEVELS/Case.GLB", b / "LEVELS/Case.GLB"},
        {game_ / "levels/case.glb", game_ / "levels/case.glb"},
        // Only the game has it: from a mod's folder, the game's file at that place.
        {a / "levels/own.glb", game_ / "levels/own.glb"},
        // B's own.glb leads out of B: not B's file, never an override.
        {game_ / "levels/own.glb", game_ / "levels/own.glb"},
        // Inside the game's mods folder: keyed with "mods/C/", which no mod carries.
        {c / "levels/a.glb", c / "levels/a.glb"},
        // Outside the game and every mod: never changed.
        {root_ / "outside/secret.glb", root_ / "outside/secret.glb"},
        {root_ / "elsewhere/levels/a.glb", root_ / "elsewhere/levels/a.glb"},
        // Nobody has it: unchanged.
        {game_ / "levels/none.glb", game_ / "levels/none.glb"},
        {a / "levels/none.glb", a / "levels/none.glb"},
    };
    for (const auto& x : cases) {
        EXPECT_EQ(mods.Redirect(x.in), x.out) << x.in;
        SetActiveMods(&mods);
        EXPECT_EQ(ResolveGamePath(x.in), x.out) << x.in;
        SetActiveMods(nullptr);
        EXPECT_EQ(ResolveGamePath(x.in), x.in);
    }
    EXPECT_EQ(mods.OwnerOf(a / "levels/a.glb"), "A");
    EXPECT_EQ(mods.OwnerOf(c / "x"), "C");
    EXPECT_EQ(mods.OwnerOf(game_ / "levels/a.glb"), "");

    // A relative game path is taken against the working folder.
    const fs::path saved = fs::current_path();
    fs::current_path(game_);
    EXPECT_EQ(mods.Redirect("levels/a.glb"), b / "levels/a.glb");
    EXPECT_EQ(mods.Redirect("levels/own.glb"), game_ / "levels/own.glb");
    EXPECT_EQ(mods.Redirect("levels/none.glb"), "levels/none.glb");
    fs::current_path(saved);
}

TEST_F(Overrides, FilesAreFoundAsSpelledWhenTheyAreLookedFor) {
    Write("game/levels/main.glb", "game main");
    Write("user/mods/B/levels/main.glb", "B main");
    Mods mods;
    mods.Resolve(options_);
    const fs::path a = root_ / "user/mods/A", b = root_ / "user/mods/B";
    // Added after the resolve: a file of the last mod, and a folder of the first.
    Write("user/mods/B/levels/late.glb", "B late");
    Write("user/mods/A/levels/late.glb", "A late");
    Write("user/mods/A/sounds/late/x.ogg", "A sound");
    // A folder link that leads out of B: what lies below it is not B's.
    fs::create_directory_symlink(root_ / "outside", b / "linked");
    Write("game/linked/secret.glb", "game secret");
    const struct {
        fs::path in;
        fs::path out;
    } cases[] = {
        {game_ / "levels/main.glb", b / "levels/main.glb"},
        {game_ / "LEVELS/MAIN.GLB", game_ / "LEVELS/MAIN.GLB"},
        {game_ / "levels/Main.glb", game_ / "levels/Main.glb"},
        {a / "LEVELS/main.glb", a / "LEVELS/main.glb"},
        {game_ / "levels/late.glb", b / "levels/late.glb"},
        {game_ / "sounds/late", a / "sounds/late"},
        {game_ / "sounds/late/x.ogg", a / "sounds/late/x.ogg"},
        {game_ / "linked/secret.glb", game_ / "linked/secret.glb"},
    };
    for (const auto& x : cases) EXPECT_EQ(mods.Redirect(x.in), x.out) << x.in;

    // Removed after the resolve: the mod no longer carries it.
    fs::remove(b / "levels/main.glb");
    EXPECT_EQ(mods.Redirect(game_ / "levels/main.glb"), game_ / "levels/main.glb");

    const struct {
        fs::path in;
        const char* owner;
    } owners[] = {
        {a / "levels/a.glb", "A"},
        {a / "levels/../levels/x", "A"},
        {root_ / "user/mods/a/levels/a.glb", ""},
        {root_ / "user/MODS/A/levels/a.glb", ""},
        {a, ""},
        {root_ / "user/mods/A2/x", ""},
        {b / "linked/secret.glb", "B"},
        {game_ / "mods/C/x", "C"},
        {game_ / "levels/a.glb", ""},
    };
    for (const auto& o : owners) EXPECT_EQ(mods.OwnerOf(o.in), o.owner) << o.in;
}

TEST_F(Overrides, WithNoActiveModEveryPathStaysAsItIs) {
    options_.settings = {{"enabled", {{"A", false}, {"B", false}, {"C", false}}}};
    Mods mods;
    mods.Resolve(options_);
    ASSERT_EQ(mods.records.size(), 3u);
    for (const fs::path& p : {game_ / "levels/a.glb", root_ / "user/mods/A/levels/only_a.glb", fs::path("levels/x.glb")})
        EXPECT_EQ(mods.Redirect(p), p);
    Mods never;
    EXPECT_EQ(never.Redirect(game_ / "levels/a.glb"), game_ / "levels/a.glb");
}

TEST_F(Overrides, MovingAModChangesPriorityAtOnce) {
    Mods mods;
    mods.Resolve(options_);
    const fs::path a = root_ / "user/mods/A", b = root_ / "user/mods/B";
    mods.MoveInOrder("B", -1);  // C, B, A
    EXPECT_EQ(mods.order, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(mods.records[1].id, "B");
    EXPECT_TRUE(mods.settings_changed);
    EXPECT_EQ(mods.Redirect(game_ / "levels/a.glb"), a / "levels/a.glb");

    const struct {
        const char* id;
        int delta;
        std::vector<std::string> order;
    } moves[] = {
        {"C", -1, {"C", "B", "A"}},  // first up: nothing
        {"A", 1, {"C", "B", "A"}},   // last down: nothing
        {"x", 1, {"C", "B", "A"}},   // absent: nothing
        {"C", 100, {"A", "B", "C"}}, // a large delta exchanges with the one at the clamped place
        {"C", -2147483647 - 1, {"C", "B", "A"}},
    };
    for (const auto& m : moves) {
        const bool before = m.delta == 100 || m.delta < -1;
        mods.settings_changed = false;
        mods.MoveInOrder(m.id, m.delta);
        EXPECT_EQ(mods.order, m.order) << m.id << m.delta;
        EXPECT_EQ(mods.settings_changed, before) << m.id << m.delta;
        for (size_t i = 0; i < mods.order.size(); ++i) EXPECT_EQ(mods.records[i].id, mods.order[i]);
    }
}

TEST_F(Overrides, SettingsKeepChoicesOfAbsentModsAndTheOrder) {
    Mods empty;
    EXPECT_EQ(empty.SettingsJson(), nlohmann::json({{"enabled", nlohmann::json::object()}, {"order", nlohmann::json::array()}}));

    options_.settings["enabled"]["old"] = true;
    options_.settings["enabled"]["C"] = false;
    Mods mods;
    mods.Resolve(options_);
    mods.SetEnabled("A", false);
    mods.SetEnabled("never_seen", false);
    EXPECT_FALSE(mods.Find("A")->enabled);
    EXPECT_TRUE(mods.Find("A")->active);  // until the next resolve
    EXPECT_EQ(mods.Find("nobody"), nullptr);
    const nlohmann::json expected = {
        {"enabled", {{"A", false}, {"B", true}, {"C", false}, {"old", true}, {"never_seen", false}}},
        {"order", {"C", "A", "B"}},
    };
    EXPECT_EQ(mods.SettingsJson(), expected);
    std::vector<std::string> active;
    for (const ModRecord* r : mods.Active()) active.push_back(r->id);
    EXPECT_EQ(active, (std::vector<std::string>{"A", "B"}));

    // What was saved is what the next resolve starts from.
    options_.settings = mods.SettingsJson();
    Mods next;
    next.Resolve(options_);
    EXPECT_EQ(next.order, mods.order);
    std::vector<std::string> nextActive;
    for (const ModRecord* r : next.Active()) nextActive.push_back(r->id);
    EXPECT_EQ(nextActive, std::vector<std::string>{"B"});
}

TEST_F(Overrides, LookupsOnOtherThreadsSeeAWholeTableWhileItChanges) {
    Mods mods;
    mods.Resolve(options_);
    const fs::path a = root_ / "user/mods/A/levels/a.glb", b = root_ / "user/mods/B/levels/a.glb",
                   c = game_ / "mods/C/levels/a.glb";
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                const fs::path got = mods.Redirect(game_ / "levels/a.glb");
                if (got != a && got != b && got != c) ++wrong;
            }
        });
    for (int i = 0; i < 2000; ++i) mods.MoveInOrder(i % 2 ? "A" : "B", i % 3 - 1);
    for (int i = 0; i < 5; ++i) mods.Resolve(options_);
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong, 0);
}
