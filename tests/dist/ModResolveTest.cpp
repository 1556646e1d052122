// Resolution over real folders: default choices, duplicates, the load order, requirements and
// incompatibilities, file conflicts and the lines a resolve logs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ModFixture.h"
#include "dist/Mods.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Tests write their mods below root/<name> and resolve with the options for that same name, so
// several games can live in one test without finding each other's mods. Results are then compared
// either as the id sequence from Ids, where order and repeats count, or as the map from Outcome,
// where state and errors count.
class Resolve : public modtest::ModFolderTest {
protected:
    // The options of a game in root/<name>: its own mods folder, a user folder's and one
    // --mods folder, packs beside them.
    ModsOptions Options(const std::string& name) const {
        // Nothing is created on disk here. A test gets just the folders it writes mods into, so a
        // resolve also has to accept listed folders that don't exist.
        ModsOptions o;
        o.game_folder = root_ / name / "game";
        // The order of this list matters: when two folders hold the same id, the record from the
        // earlier folder is kept and the later one gets the duplicate error.
        o.mod_folders = {o.game_folder / "mods", root_ / name / "user" / "mods", root_ / name / "extra"};
        o.packs_folder = o.game_folder / "packs";
        o.cache_folder = root_ / name / "user" / "mod_cache";
        o.game_id = "castle";
        o.game_version = "1.0";
        return o;
    }
    static std::vector<std::string> Ids(const Mods& mods) {
        std::vector<std::string> ids;
        for (const ModRecord& r : mods.records) ids.push_back(r.id);
        return ids;
    }
};

// "id: error; error" for every record with errors, "id: on" for active ones, "id: off" else.
std::map<std::string, std::string> Outcome(const Mods& mods) {
    std::map<std::string, std::string> out;
    for (const ModRecord& r : mods.records) {
        // State and errors are written independently, so a record that was active in spite of an
        // error would show as "on; ..." and fail the comparison.
        std::string text = r.active ? "on" : "off";
        for (const std::string& e : r.errors) text += "; " + e;
        out[r.id] = text;
    }
    return out;
}

} // namespace

TEST_F(Resolve, LoadOrderFromSavedOrderPacksIdsAndDependencies) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> mods;  // folder below game/, manifest
        nlohmann::json settings;
        std::vector<std::string> order;
    };
    // The expected orders trace like this. In the first case "x" names no mod and 3 and "" are no
    // ids, so b leads and a, c follow by id. In the requires case a, b, c becomes b, c, a because
    // a has to come after c. In the cycle no order can satisfy both mods, and the resolve must
    // still end. In the last case two found records share the id a, and the repeated saved "a"
    // adds no third entry.
    const std::vector<Case> cases = {
        {"saved order first, unknown ids dropped",
         {{"mods/a", "{}"}, {"mods/b", "{}"}, {"mods/c", "{}"}},
         {{"order", {"b", "x", 3, ""}}},
         {"b", "a", "c"}},
        {"packs before mods, then by id", {{"mods/z", "{}"}, {"mods/a", "{}"}, {"packs/p", "{}"}}, nullptr, {"p", "a", "z"}},
        {"load_after moves a behind b", {{"mods/a", R"({"load_after": ["b"]})"}, {"mods/b", "{}"}}, nullptr, {"b", "a"}},
        {"requires orders too", {{"mods/a", R"({"requires": ["c"]})"}, {"mods/b", "{}"}, {"mods/c", "{}"}}, nullptr,
         {"b", "c", "a"}},
        {"a cycle stops after its passes",
         {{"mods/a", R"({"load_after": ["b"]})"}, {"mods/b", R"({"load_after": ["a"]})"}}, nullptr, {"a", "b"}},
        {"a saved order places each id once",
         {{"mods/a", "{}"}, {"packs/a", "{}"}, {"mods/b", "{}"}},
         {{"order", {"a", "a", "b"}}},
         {"a", "a", "b"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder name per case (g0, g1, ...) keeps the mods of earlier cases out of later
        // resolves.
        const std::string name = "g" + std::to_string(n++);
        // These manifests give no id, so the folder's name becomes the id: "mods/b" is found as b.
        for (const auto& [folder, manifest] : c.mods) Mod(fs::path(name) / "game" / folder, manifest);
        ModsOptions o = Options(name);
        o.settings = c.settings;
        Mods mods;
        mods.Resolve(o);
        EXPECT_EQ(Ids(mods), c.order);
        // The order list has to match the records one to one, duplicates included.
        EXPECT_EQ(mods.order, c.order);
    }
}

TEST_F(Resolve, DefaultsDuplicatesAndSavedChoices) {
    Mod("g/game/mods/shipped", "{}");
    Mod("g/game/mods/twice", R"({"name": "first"})");
    // The same id in two folders. The names "first" and "second" show later which of the two
    // records a lookup returns.
    Mod("g/user/mods/twice", R"({"name": "second"})");
    Mod("g/user/mods/added", "{}");
    Mod("g/extra/cli", "{}");
    Mod("g/extra/chosen", "{}");
    Mod("g/game/packs/pack", "{}");
    Mod("g/game/mods/refused", "{}");
    ModsOptions o = Options("g");
    // Two choices go against the defaults: chosen lies in the extra folder, where cli stays off,
    // and refused in the game's own folder, where shipped is on. "gone" names no mod on disk but
    // stays a remembered choice, while "bad" isn't a boolean and is dropped.
    o.settings = {{"enabled", {{"chosen", true}, {"refused", false}, {"gone", true}, {"bad", "yes"}}}};
    Mods mods;
    mods.Resolve(o);
    const std::map<std::string, std::string> expected = {
        {"pack", "on"},
        {"added", "off"},
        {"chosen", "on"},
        {"cli", "off"},
        {"refused", "off"},
        {"shipped", "on"},
        {"twice", "off; another mod has the id \"twice\": this one's left out"},
    };
    // Two records share "twice": the map keeps the later one, the one with the error.
    EXPECT_EQ(Outcome(mods), expected);
    // With a shared id, Find gives the record that was kept. The assert stops the test before a
    // null result would be dereferenced.
    ASSERT_NE(mods.Find("twice"), nullptr);
    EXPECT_EQ(mods.Find("twice")->name, "first");
    EXPECT_TRUE(mods.Find("twice")->active);
    // Only saved choices are kept as choices, not the defaults.
    EXPECT_EQ(mods.enabled, (std::map<std::string, bool>{{"chosen", true}, {"gone", true}, {"refused", false}}));
    // Filling in defaults and reading saved choices doesn't count as a change that needs saving.
    EXPECT_FALSE(mods.settings_changed);
}

TEST_F(Resolve, RequirementsVersionsAndIncompatibilities) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> mods;  // id, manifest
        std::map<std::string, std::string> outcome;
    };
    // A version given as the JSON number 2 reads as 0, so it fails ">=1". In the chain b fails for
    // lack of c, and a then fails because b isn't working. When two mods list each other as
    // conflicts just a goes off, and mutual requirements block neither. The last case shows that
    // errors add up, requirements before the game test, instead of stopping at the first.
    const std::vector<Case> cases = {
        {"version too old",
         {{"a", R"({"requires": [{"id": "b", "version": ">=2"}]})"}, {"b", R"({"version": "1.5"})"}},
         {{"a", "off; it needs \"b\" >=2 (1.5 is installed)"}, {"b", "on"}}},
        {"a number is no version",
         {{"a", R"({"requires": [{"id": "b", "version": ">=1"}]})"}, {"b", R"({"version": 2})"}},
         {{"a", "off; it needs \"b\" >=1 (0 is installed)"}, {"b", "on"}}},
        {"a chain to a missing mod",
         {{"a", R"({"requires": ["b"]})"}, {"b", R"({"requires": [{"id": "c", "version": ">=1"}]})"}},
         {{"a", "off; it needs the mod \"b\" (turned off or not working)"},
          {"b", "off; it needs the mod \"c\" >=1 (not installed)"}}},
        {"each lists the other",
         {{"a", R"({"conflicts": ["b"]})"}, {"b", R"({"conflicts": ["a"]})"}},
         {{"a", "off; it doesn't work with \"b\" (both turned on)"}, {"b", "on"}}},
        {"its own id", {{"a", R"({"conflicts": ["a"]})"}}, {{"a", "on"}}},
        {"needing each other", {{"a", R"({"requires": ["b"]})"}, {"b", R"({"requires": ["a"]})"}}, {{"a", "on"}, {"b", "on"}}},
        {"another game and versions",
         {{"a", R"({"game": "other"})"}, {"b", R"({"game": "castle", "game_version": ">=2"})"},
          {"c", R"({"engine_version": ">=9"})"}},
         {{"a", "off; it's for the game \"other\", not this one"},
          {"b", "off; it needs the game's version >=2 (this is 1.0)"},
          {"c", "off; it needs the engine's version >=9 (this is 1.0)"}}},
        {"all tests at once",
         {{"a", R"({"game": "other", "requires": ["x", "y"]})"}},
         {{"a", "off; it needs the mod \"x\" (not installed); it needs the mod \"y\" (not installed); it's for the game "
                "\"other\", not this one"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "r" + std::to_string(n++);
        for (const auto& [id, manifest] : c.mods) Mod(fs::path(name) / "game" / "mods" / id, manifest);
        ModsOptions o = Options(name);
        // Options leaves this unset; the ">=9" case needs it for its "(this is 1.0)".
        o.engine_version = "1.0";
        Mods mods;
        mods.Resolve(o);
        EXPECT_EQ(Outcome(mods), c.outcome);
    }

    // A required mod the player turned off.
    Mod("off/game/mods/a", R"({"requires": ["b"]})");
    Mod("off/game/mods/b", "{}");
    ModsOptions o = Options("off");
    // b is installed but off by choice, so a's error reads "turned off or not working", not "not
    // installed". b itself has no error.
    o.settings = {{"enabled", {{"b", false}}}};
    Mods mods;
    mods.Resolve(o);
    EXPECT_EQ(Outcome(mods), (std::map<std::string, std::string>{
                                 {"a", "off; it needs the mod \"b\" (turned off or not working)"}, {"b", "off"}}));
}

TEST_F(Resolve, FileConflictsFoldCaseAndWarnTheLosers) {
    Mod("c/game/mods/a", "{}", {{"Textures/Rock.png", "a"}, {"README.md", "a"}, {"only_a.txt", "a"}});
    Mod("c/game/mods/b", "{}", {{"textures/rock.png", "b"}, {"readme.txt", "b"}, {"levels/castle.glb", "b"}});
    Mod("c/game/mods/c", "{}", {{"levels/castle.glb", "c"}, {"textures/rock.png", "c"}});
    // This mod is turned off below, so its castle.glb must not show up among the conflicting mods.
    Mod("c/game/mods/off", "{}", {{"levels/castle.glb", "off"}});
    ModsOptions o = Options("c");
    o.settings = {{"enabled", {{"off", false}}}};
    Mods mods;
    mods.Resolve(o);
    ASSERT_EQ(mods.conflicts.size(), 2u);
    // In the order the paths were first met: a's files first.
    EXPECT_EQ(mods.conflicts[0].path, "textures/rock.png");
    EXPECT_EQ(mods.conflicts[0].mods, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(mods.conflicts[1].path, "levels/castle.glb");
    EXPECT_EQ(mods.conflicts[1].mods, (std::vector<std::string>{"b", "c"}));
    // The warning names the final winner: b overrides a's file too, but c comes last, so a hears
    // of c alone. The winner c gets no warning.
    EXPECT_EQ(mods.Find("a")->warnings, std::vector<std::string>{"its textures/rock.png is overridden by \"c\""});
    EXPECT_EQ(mods.Find("b")->warnings, (std::vector<std::string>{"its textures/rock.png is overridden by \"c\"",
                                                                  "its levels/castle.glb is overridden by \"c\""}));
    EXPECT_TRUE(mods.Find("c")->warnings.empty());
}

TEST_F(Resolve, LogsTheCountsThenEachErrorInLoadOrder) {
    // The ids are chosen so that load order mixes the kinds of error: a_needs, b_broken, then the
    // two c_fine.
    Mod("l/game/mods/b_broken", "not json");
    Mod("l/game/mods/a_needs", R"({"requires": ["missing"]})");
    Mod("l/game/mods/c_fine", "{}");
    Mod("l/extra/c_fine", "{}");
    Mods mods;
    // The capture wraps just the resolve, so the text must match to the last character.
    testing::internal::CaptureStderr();
    mods.Resolve(Options("l"));
    const std::string log = testing::internal::GetCapturedStderr();
    // Broken and duplicate records count as found, giving 4. Only the first c_fine is active.
    const std::string expected = "[Quillmoor] info  Mods: 4 found, 1 active, 0 file conflicts\n"
                                 "[Quillmoor] warn  Mod a_needs: it needs the mod \"missing\" (not installed)\n"
                                 "[Quillmoor] warn  Mod b_broken: its mod.json isn't JSON\n"
                                 "[Quillmoor] warn  Mod c_fine: another mod has the id \"c_fine\": this one's left out\n";
    EXPECT_EQ(log, expected);

    // Nothing anywhere: no line at all.
    Mods none;
    testing::internal::CaptureStderr();
    // None of these folders exist.
    none.Resolve(Options("nothing"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(none.records.empty());
}
