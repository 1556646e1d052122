// The scripts' saves in the user folder and their reading of the game's files, from the game's
// scripts and from a mod's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "dist/Mods.h"
#include "ScriptTestHost.h"

namespace {

namespace fs = std::filesystem;
using scripttest::Host;
using scripttest::WriteFile;

// One isolated run: a fresh temporary folder with the game's folder and the users' folder side by
// side, and a started host working in them. Each test builds its own, so no saves or slot choice
// carry over. root is declared first because game is initialised from it.
struct SaveRun {
    fs::path root = scripttest::FreshFolder();
    fs::path game = root / "game";
    fs::path user;
    Host host;

    // The variable, the folder and the name are set before Start, so the host starts with them in
    // place. user is then users plus the game_name "Saves", and the tests look for the save files
    // there.
    SaveRun() {
        setenv("KX_USER_DIR", (root / "users").c_str(), 1);
        fs::create_directories(game);
        host.context.game_folder = game.string();
        host.context.game_name = "Saves";
        host.Start();
        user = root / "users" / "Saves";
    }
    // The scripts stop before their folders go. The error_code overload keeps a failed removal
    // from throwing out of a destructor.
    ~SaveRun() {
        unsetenv("KX_USER_DIR");
        host.scripts.Stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Gives the newest entry of script_errors, or empty text when there is none. Entries stay in
    // the list, so a later call that succeeds still leaves the older message here.
    std::string LastError() const {
        return host.context.script_errors.empty() ? "" : host.context.script_errors.back();
    }
};

TEST(SaveFiles, SlotsAreCleanedAndSavesRoundTripThroughTheirFile) {
    SaveRun run;
    EXPECT_EQ(run.host.Eval("save_slot('my slot!')"), "myslot");
    EXPECT_EQ(run.LastError(), "save_slot: a slot's name is letters, digits, _ and - (\"my slot!\" is \"myslot\")");
    ASSERT_EQ(run.host.Run("save('k', {1, 2, 3})"), "");
    // Reading the file itself shows that the cleaned name chose it, and that a Lua list is written
    // as a JSON array.
    EXPECT_EQ(kx::ReadJsonFile(run.user / "save_myslot.json").dump(), R"({"k":[1,2,3]})");
    EXPECT_EQ(run.host.Eval("load('k')[3] .. load('missing', 'default')"), "3default");
    // Saving nil removes the key, so the load below falls back to its default.
    ASSERT_EQ(run.host.Run("save('k', nil)"), "");
    EXPECT_EQ(run.host.Eval("load('k', 'gone')"), "gone");
    EXPECT_EQ(run.host.Eval("save_slot(3)"), "3");
    EXPECT_EQ(run.host.Eval("save_slot('')"), "");
    ASSERT_EQ(run.host.Run("save('d', true)"), "");
    // With no slot name the file is plain save.json, without the underscore.
    EXPECT_TRUE(fs::exists(run.user / "save.json"));
    // This name begins like a save but is neither save.json nor save_ plus a slot, so the list
    // must skip it. Slot 3 was chosen but never written, which leaves two: the default slot and
    // myslot. The default's name is empty, so the joined text is the same in either order.
    WriteFile(run.user / "saves.json", "{}");
    EXPECT_EQ(run.host.Eval("#save_slots() .. ',' .. save_slots()[1].name .. save_slots()[2].name"), "2,myslot");
    // Two levels of escaping leave one backslash for Lua to find as plain text; nil means that the
    // path has none.
    EXPECT_EQ(run.host.Eval("user_folder():find('\\\\', 1, true)"), "nil");
}

TEST(SaveFiles, ASaveFileThatDoesntParseIsNeverOverwritten) {
    SaveRun run;
    WriteFile(run.user / "save.json", "{ the player's progress, damaged");
    // The refusal comes back as an error of the script's run, since going on would replace
    // progress that might still be repaired by hand.
    const std::string error = run.host.Run("save('k', 1)");
    EXPECT_NE(error.find("save.json can't be read"), std::string::npos) << error;
    std::string kept;
    // The text is compared raw because it isn't JSON. load, in contrast, treats the damaged file
    // as holding nothing and returns the default.
    ASSERT_TRUE(kx::ReadWholeFile(run.user / "save.json", kept));
    EXPECT_EQ(kept, "{ the player's progress, damaged");
    EXPECT_EQ(run.host.Eval("load('k', 'default')"), "default");
}

// A value that would make the file larger than a save file may be (and so unreadable) is
// refused with the cap in the message, and the file keeps what it held.
TEST(SaveFiles, ASaveThatWouldPassTheReadersCapIsRefusedAndTheFileKept) {
    SaveRun run;
    ASSERT_EQ(run.host.Run("save('level', 3) save('name', 'Ada')"), "");
    std::string before;
    ASSERT_TRUE(kx::ReadWholeFile(run.user / "save.json", before));
    const std::string error = run.host.Run("save('big', string.rep('x', 20 * 1048576))");
    EXPECT_NE(error.find("save(\"big\"): the save file would hold 20 MB, over the 16 MB a save file may hold"),
              std::string::npos)
        << error;
    std::string after;
    ASSERT_TRUE(kx::ReadWholeFile(run.user / "save.json", after));
    EXPECT_EQ(after, before);
    // The refused value must not linger in memory either: load('big') is nil while the two earlier
    // keys still answer.
    EXPECT_EQ(run.host.Eval("load('level') .. load('name') .. tostring(load('big'))"), "3Adanil");
    // Just under the cap still goes in and reads back.
    ASSERT_EQ(run.host.Run("save('big', string.rep('x', 16 * 1048576 - 64))"), "");
    // The 64 bytes left free make room for the rest of the file: {"big":"","level":3,"name":"Ada"}
    // alone is 33 bytes.
    EXPECT_EQ(run.host.Eval("#load('big')"), std::to_string(16 * 1048576 - 64));
}

TEST(SaveFiles, DeleteSaveCleansTheSlotNameLikeSaveSlot) {
    SaveRun run;
    WriteFile(run.user / "save_ab.json", "{}");
    WriteFile(run.user / "save.json", "{}");
    // The slash is dropped, so a/b means slot ab and can't lead into another folder.
    ASSERT_EQ(run.host.Run("delete_save('a/b')"), "");
    EXPECT_FALSE(fs::exists(run.user / "save_ab.json"));
    ASSERT_EQ(run.host.Run("delete_save(7)"), "");  // not a string: the current (default) slot
    EXPECT_FALSE(fs::exists(run.user / "save.json"));
}

// A slot name a file system can't hold (its file's name would pass 255 bytes) is refused: the
// slot stays, and nothing is deleted.
TEST(SaveFiles, ASlotNameTooLongForAFileNameIsRefused) {
    SaveRun run;
    WriteFile(run.user / "save.json", "{}");
    // The two sides of the limit. With save_ and .json around it, the 241-byte name makes a file
    // name of 251 bytes.
    const std::string longest(241, 'a'), too_long(242, 'a');
    EXPECT_EQ(run.host.Eval("save_slot('" + longest + "')"), longest);
    EXPECT_EQ(run.LastError(), "");
    // Back to the default slot, so that the refused call below has a known slot to stay on.
    EXPECT_EQ(run.host.Eval("save_slot('')"), "");
    EXPECT_EQ(run.host.Eval("save_slot('" + too_long + "')"), "");
    EXPECT_EQ(run.LastError(), "save_slot: a slot's name is at most 241 bytes (this one has 242); the slot stays as it was");
    // This refusal is logged in script_errors and doesn't raise, hence the empty result of Run.
    ASSERT_EQ(run.host.Run("delete_save('" + too_long + "')"), "");
    EXPECT_NE(run.LastError().find("delete_save: a slot's name is at most 241 bytes"), std::string::npos);
    // A refused name must not fall back to the current slot the way a non-string argument does;
    // that would delete this file.
    EXPECT_TRUE(fs::exists(run.user / "save.json"));
    ASSERT_EQ(run.host.Run("save_slot('" + longest + "') save('k', 1)"), "");
    EXPECT_TRUE(fs::exists(run.user / ("save_" + longest + ".json")));
}

// save() keeps the depth rule and says, in one warning a call, what it wrote as null.
TEST(SaveFiles, WhatASaveWritesAsNullIsNamedInOneWarning) {
    struct Case {
        const char* value;
        const char* warning;  // "" for none
    };
    // The expected texts are searched for as fragments, so some stop in mid-phrase. In the third
    // case 40 nested tables pass the limit of 32, yet count as one, because everything below the
    // cut goes with it.
    const Case kCases[] = {
        {"{a = 1, b = {true, 'x'}}", ""},
        {"(function() local t = {} t.self = t return t end)()", "a cycle (1, at self.self"},
        {"(function() local t = {} local top = t for i = 1, 40 do t.d = {} t = t.d end return top end)()",
         "a value deeper than 32 tables (1, at d.d."},
        {"print", "a function (1, at the value itself)"},
    };
    for (const Case& c : kCases) {
        SaveRun run;
        // Capturing starts once the host is up, so its startup output isn't counted among the
        // lines.
        testing::internal::CaptureStderr();
        const std::string error = run.host.Run(std::string("save('k', ") + c.value + ")");
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(error, "") << c.value;
        const size_t lines = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
        if (!*c.warning) {
            EXPECT_EQ(log.find("wrote null"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(lines, 1u) << log;
        EXPECT_NE(log.find("Script save(\"k\") wrote null in place of "), std::string::npos) << log;
        EXPECT_NE(log.find(c.warning), std::string::npos) << c.value << "\n" << log;
    }
    // A function, NaN and both infinities in one call: one line naming each kind once.
    SaveRun run;
    testing::internal::CaptureStderr();
    ASSERT_EQ(run.host.Run("save('k', {cb = print, n = 0/0, list = {1, 1/0, -1/0}})"), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("a function (1, at cb)"), std::string::npos) << log;
    // The three are n and the last two items of list. The path is left out of the check because
    // Lua doesn't fix the order in which a table's keys are visited.
    EXPECT_NE(log.find("NaN or infinity (3, the first at "), std::string::npos) << log;
    // Nulls hold their places in the list, so the later items don't shift.
    EXPECT_EQ(kx::ReadJsonFile(run.user / "save.json").dump(), R"({"k":{"cb":null,"list":[1,null,null],"n":null}})");
}

struct ReadCase {
    const char* path;
    const char* expected;  // the text, or "nil: " + the message
};

TEST(SaveFiles, ReadFileStaysInsideTheGamesFoldersAndItsSizeLimit) {
    SaveRun run;
    WriteFile(run.game / "notes.txt", "hello");
    WriteFile(run.root / "x.txt", "outside");
    // Compared as plain text, this folder's path begins with the game folder's path, so a prefix
    // test without a separator would let it in.
    WriteFile(run.root / "game2" / "y.txt", "a neighbour whose name starts like the game's");
    // 16777216 is 16 * 1024 * 1024, exactly the limit and still readable; the next file is one
    // byte over.
    WriteFile(run.game / "exact.bin", std::string(16777216, 'e'));
    WriteFile(run.game / "over.bin", std::string(16777217, 'o'));
    fs::create_directories(run.game / "folder");
    // The link lies inside the game's folder but its target doesn't, so the check has to follow
    // links.
    fs::create_symlink(run.root / "x.txt", run.game / "link.txt");
    const std::string game2 = (run.root / "game2" / "y.txt").string();
    const ReadCase cases[] = {
        {"notes.txt", "hello"},
        {"../x.txt", "nil: ../x.txt is outside the game's folder"},
        {"link.txt", "nil: link.txt is outside the game's folder"},
        {"../game2/y.txt", "nil: ../game2/y.txt is outside the game's folder"},
        {"folder", "nil: can't read folder"},
        {"missing.txt", "nil: can't read missing.txt"},
        {"over.bin", "nil: over.bin is over 16 MB"},
    };
    // read_file returns nil and a message when it fails; the inline function folds both outcomes
    // into one text to compare.
    for (const ReadCase& c : cases)
        EXPECT_EQ(run.host.Eval("(function(t, e) return t or 'nil: ' .. e end)(read_file('" + std::string(c.path) + "'))"),
                  c.expected)
            << c.path;
    EXPECT_EQ(run.host.Eval("#read_file('exact.bin')"), "16777216");
    EXPECT_EQ(run.host.Eval("tostring(file_exists('notes.txt')) .. tostring(file_exists('folder'))"), "truefalse");
}

TEST(SaveFiles, AModReadsOnlyTheGamesFilesAndItsOwn) {
    SaveRun run;
    kx::Mods mods;
    kx::ModRecord record;
    record.id = "m1";
    record.active = true;
    record.folder = run.root / "mods" / "m1";
    mods.records.push_back(record);
    // The copy is active too, so m2's files are refused to m1 even though both mods are on.
    kx::ModRecord other = record;
    other.id = "m2";
    other.folder = run.root / "mods" / "m2";
    mods.records.push_back(other);
    mods.options.mod_folders = {run.root / "mods"};
    kx::SetActiveMods(&mods);
    WriteFile(run.game / "notes.txt", "game");
    WriteFile(record.folder / "own.txt", "mine");
    WriteFile(other.folder / "theirs.txt", "theirs");
    WriteFile(run.user / "save.json", "{}");
    // Five answers joined in order: the game's file, the mod's own, the other mod's, the user's
    // save, and whether the other mod's file exists. tostring is needed because joining a nil
    // would raise an error. The last one shows that file_exists doesn't reveal what read_file
    // refuses.
    const std::string source =
        "function on_start() result = tostring(read_file('notes.txt')) .. tostring(read_file('" +
        (record.folder / "own.txt").string() + "')) .. tostring(read_file('" + (other.folder / "theirs.txt").string() +
        "')) .. tostring(read_file('" + (run.user / "save.json").string() + "')) .. tostring(file_exists('" +
        (other.folder / "theirs.txt").string() + "')) end";
    ASSERT_TRUE(run.host.impl().StartInstance(entt::null, "m1 (r.lua)", source, "", "m1"));
    // back() is the instance just started; its on_start sets the global checked next.
    run.host.impl().CallOnStart(run.host.impl().instances.back());
    EXPECT_EQ(run.host.InstanceGlobal("m1 (r.lua)", "result"), "gameminenilnilfalse");
    // The game's own script reaches every mod's folder and the user folder.
    EXPECT_EQ(run.host.Eval("read_file('" + (other.folder / "theirs.txt").string() + "')"), "theirs");
    // mods is a local, so the pointer to it is cleared before it goes out of scope.
    kx::SetActiveMods(nullptr);
}

} // namespace
