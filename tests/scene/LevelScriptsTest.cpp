// Level scripts: finding the file a script came from beside its level, comparing it with the
// copy inside the level and saying so once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "scene/GltfDocument.h"
#include "scene/LevelScripts.h"
#include "scene/LevelSettings.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Parent folders are made first because an ofstream creates none and would fail without a word.
// Binary mode keeps "\r\n" and trailing blanks exactly as given, which the comparisons below
// depend on.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Moves on one character after each match, so overlapping ones count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// A game folder of its own for each test: game/levels/ holds the level.
class LevelScripts : public ::testing::Test {
protected:
    // The process id and the test's name make the folder unique. That also gives door.lua a
    // different full path in each test, so a change reported in one test can't silence the report
    // in another.
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("kx_level_scripts_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before TearDown may have left under the same name.
        fs::remove_all(root);
        levels = root / "levels";
        fs::create_directories(levels);
        // The developer setting belongs to the process, not to a loader, so it is reset before and
        // after each test.
        kx::SetScriptDeveloperRun(false);
    }
    void TearDown() override {
        fs::remove_all(root);
        kx::SetScriptDeveloperRun(false);
    }
    // Looks a script up as a load would, with `text` as the copy inside the level. Scene, model
    // and loader are new on each call, so whatever is remembered from one call to the next is held
    // outside them.
    std::string Check(const std::string& name, const std::string& text) {
        kx::Scene scene;
        kx::gltf::Model model;
        kx::Loader loader(scene, model, levels.string(), {}, nullptr);
        return kx::ScriptFileFor(loader, name, text);
    }
    fs::path root, levels;
};

// Only the end of the whole text is trimmed, of newlines and spaces: "a\n  \n \n" becomes "a",
// while the tab in "a\t\n" and the leading space in " a b " stay.
TEST(LevelScriptText, NormalizeDropsCarriageReturnsAndTrailingBlanks) {
    const std::pair<const char*, const char*> cases[] = {
        {"a\r\nb\r\n", "a\nb"}, {"a\n  \n \n", "a"}, {"a\t\n", "a\t"}, {"\r\r", ""}, {" a b ", " a b"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kx::NormalizeScriptText(in), out) << in;
}

TEST_F(LevelScripts, IdenticalOrBlankDifferingFilesAreUsedQuietly) {
    // The file ends in a newline and two spaces, the copy in "\r\n"; both normalize to
    // print('door'), so no change is reported.
    Write(levels / "scripts" / "door.lua", "print('door')\n  ");
    testing::internal::CaptureStderr();
    EXPECT_EQ(fs::path(Check("door.lua", "print('door')\r\n")), levels / "scripts" / "door.lua");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LevelScripts, CandidateFoldersInOrder) {
    Write(levels / "only_here.lua", "x");
    Write(root / "scripts" / "parent.lua", "x");
    Write(root / "scripts" / "both.lua", "x");
    // both.lua is in two candidate folders, and the one beside the level must win over the one a
    // folder up.
    Write(levels / "scripts" / "both.lua", "x");
    EXPECT_EQ(fs::path(Check("only_here.lua", "x")), levels / "only_here.lua");
    EXPECT_EQ(fs::path(Check("parent.lua", "x")), root / "scripts" / "parent.lua");
    EXPECT_EQ(fs::path(Check("both.lua", "x")), levels / "scripts" / "both.lua");
    EXPECT_EQ(Check("missing.lua", "x"), "");
}

TEST_F(LevelScripts, NamesThatAreNotLookedUp) {
    // Both files exist, so the empty results come from the name or the empty text, not from a
    // failed search. ".lu" is shorter than the extension itself.
    Write(levels / "scripts" / "a.lua", "x");
    Write(levels / "scripts" / "vehicle", "x");
    EXPECT_EQ(Check("", "x"), "");
    EXPECT_EQ(Check("a.lua", ""), "");
    EXPECT_EQ(Check("vehicle", "x"), "");
    EXPECT_EQ(Check(".lu", "x"), "");
}

// A level can name only files below the candidate folders: no absolute names, no steps up, no
// links that lead out.
TEST_F(LevelScripts, ScriptsOutsideTheLevelFoldersAreRefused) {
    // The target exists and its text differs from the copy passed below, so a lookup that accepted
    // it would return a path and log a change. link.lua and dir/secret.lua have no ".." in them:
    // only following the links shows where they lead.
    Write(root / "outside" / "secret.lua", "x");
    fs::create_directories(levels / "scripts");
    fs::create_symlink(root / "outside" / "secret.lua", levels / "scripts" / "link.lua");
    fs::create_directory_symlink(root / "outside", levels / "scripts" / "dir");
    const std::string absolute = (root / "outside" / "secret.lua").string();
    for (const std::string& name :
         {absolute, std::string("../outside/secret.lua"), std::string("../../outside/secret.lua"),
          std::string("sub/../../outside/secret.lua"), std::string("link.lua"), std::string("dir/secret.lua")}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Check(name, "different"), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // A subfolder that stays below the candidate folder is still accepted, so a slash alone
    // doesn't rule a name out.
    Write(levels / "scripts" / "sub" / "inner.lua", "x");
    EXPECT_EQ(fs::path(Check("sub/inner.lua", "x")), levels / "scripts" / "sub" / "inner.lua");
}

TEST_F(LevelScripts, ChangedFileIsReportedOncePerFile) {
    Write(levels / "scripts" / "door.lua", "new text");
    Write(levels / "scripts" / "gate.lua", "new text");
    const std::string door = (levels / "scripts" / "door.lua").string();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Check("door.lua", "old text"), door);
    EXPECT_EQ(Check("door.lua", "old text"), door);  // the level loaded again
    EXPECT_FALSE(Check("gate.lua", "old text").empty());
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string warning = door +
                                " has changed since this file was exported: the game runs the older copy inside it. "
                                "Export it again from Blender to use the new one.";
    EXPECT_EQ(Count(log, warning), 1u) << log;
    // Three lookups give two warnings: one for door.lua, whose second lookup is silent, and one
    // for gate.lua.
    EXPECT_EQ(Count(log, "warn "), 2u) << log;
    EXPECT_EQ(Count(log, "gate.lua has changed"), 1u) << log;
}

TEST_F(LevelScripts, DeveloperRunSaysTheFileRuns) {
    kx::SetScriptDeveloperRun(true);
    Write(levels / "scripts" / "door.lua", "new text");
    testing::internal::CaptureStderr();
    const std::string path = Check("door.lua", "old text");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(log, "info  " + path + " is newer than the copy inside the level: running the file (a developer's run)"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "warn "), 0u);
}

TEST_F(LevelScripts, NodeAndSceneScripts) {
    Write(levels / "scripts" / "door.lua", "open()");
    kx::Scene scene;
    kx::gltf::Model model;
    kx::Loader loader(scene, model, levels.string(), {}, nullptr);
    // The raw strings need the delimiter j, since `)"` occurs inside the JSON and would end a
    // plain R"( literal. A file is linked only when the parentheses close the name: "Door
    // (door.lua) x" is kept whole as a name without a file. An empty or non-text kx_script adds no
    // component, even with a file linked.
    struct Case {
        const char* extras;
        const char* name;
        bool hasFile;
        bool hasScript;
    } cases[] = {
        {R"j({"kx_script": "open()", "kx_script_name": "Door (door.lua)"})j", "Door (door.lua)", true, true},
        {R"j({"kx_script": "open()", "kx_script_name": "Door"})j", "Door", false, true},
        {R"j({"kx_script": "open()", "kx_script_name": "Door (door.lua) x"})j", "Door (door.lua) x", false, true},
        {R"j({"kx_script": "open()"})j", "NodeName", false, true},
        {R"j({"kx_script": "", "kx_script_name": "Door (door.lua)"})j", "", false, false},
        {R"j({"kx_script": 5})j", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extras);
        // A new entity for each case, so a Script left by one row can't be found in the next.
        entt::entity e = scene.CreateEntity("NodeName");
        kx::ReadNodeScript(loader, e, "NodeName", json::parse(c.extras));
        const kx::Script* script = scene.registry.try_get<kx::Script>(e);
        ASSERT_EQ(script != nullptr, c.hasScript);
        if (!script) continue;
        EXPECT_EQ(script->name, c.name);
        EXPECT_EQ(script->source, "open()");
        EXPECT_EQ(!script->file.empty(), c.hasFile);
    }

    Write(levels / "scripts" / "level.lua", "start()");
    // Here the name is a bare file name without parentheses, and scene_script_name ends up holding
    // the full path found, where a node keeps its name and file apart.
    kx::ReadSceneSettings(loader, json::parse(R"j({"kx_scene_script": "start()", "kx_scene_script_name": "level.lua"})j"));
    EXPECT_EQ(fs::path(scene.scene_script_name), levels / "scripts" / "level.lua");
    EXPECT_EQ(scene.scene_script, "start()");
}

} // namespace
