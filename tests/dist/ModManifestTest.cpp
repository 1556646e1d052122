// mod.json read into a record: defaults, wrong types, the id check, and files that are not
// manifests at all (a pipe, a device, a megabyte of text) giving the record its own error
// without blocking.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ModFixture.h"
#include "dist/Mods.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Checks the record that ReadModManifest fills from a mod's folder, through tables of cases and
// one lone call at the end. The first two tests go through Read, which writes a mod.json below the
// test's own folder and parses it; the third lays out pipes, links and folders itself, because
// Read can only write regular files. A true return says only that a mod.json was found there: a
// broken one still returns true and puts its message in the record's errors.
class Manifest : public modtest::ModFolderTest {
protected:
    ModRecord Read(const fs::path& folder, const std::string& text) {
        Write(folder / "mod.json", text);
        ModRecord record;
        EXPECT_TRUE(ReadModManifest(root_ / folder, root_ / folder, false, record));
        return record;
    }
};

// Joins id and version as "b@>=1.2" so one list comparison covers both. A missing part stays
// empty: "a" gives "a@", and an entry with only a version gives "@1". Of the seven entries in the
// requires case four remain; 3, the numeric id and the numeric version each drop their entry.
std::vector<std::string> Ids(const std::vector<RequiredMod>& required) {
    std::vector<std::string> out;
    for (const RequiredMod& r : required) out.push_back(r.id + "@" + r.version);
    return out;
}

// Starts with the quote that closes the id, so a case prepends its id " and the id itself.
const std::string kBadId = "\" has characters other than letters, digits, - _ .";

} // namespace

TEST_F(Manifest, FieldsDefaultsAndWrongTypes) {
    struct Case {
        const char* what;
        const char* folder;
        std::string text;
        std::function<void(const ModRecord&)> check;
    };
    const std::vector<Case> cases = {
        {"empty object", "my_mod", "{}", [](const ModRecord& r) {
             EXPECT_EQ(r.id, "my_mod");
             EXPECT_EQ(r.name, "my_mod");
             EXPECT_EQ(r.version, "0");
             EXPECT_TRUE(r.author.empty() && r.description.empty() && r.game.empty() && r.url.empty());
             EXPECT_TRUE(r.requires_.empty() && r.scripts.empty() && r.permissions.empty());
             EXPECT_TRUE(r.errors.empty() && r.warnings.empty());
         }},
        {"name follows the id", "folder", R"({"id": "x"})", [](const ModRecord& r) { EXPECT_EQ(r.name, "x"); }},
        {"stem drops the last dot", "tree.v2", "{}", [](const ModRecord& r) { EXPECT_EQ(r.id, "tree"); }},
        {"every field", "f", "\xEF\xBB\xBF" R"({"id": "ships", "name": "Ships", "version": "1.2", "author": "A",
            "description": "D", "game": "g", "game_version": ">=1", "engine_version": "^2", "url": "http://u",
            "conflicts": ["c", 3, "d"], "load_after": ["l"], "unknown": true})",
         [](const ModRecord& r) {
             // The fields are compared as one joined string, in this order. The text starts with a
             // UTF-8 byte order mark, which must not stop the parse.
             EXPECT_EQ(r.id + r.name + r.version + r.author + r.description, "shipsShips1.2AD");
             EXPECT_EQ(r.game + r.game_version + r.engine_version + r.url, "g>=1^2http://u");
             // The 3 between the two strings is skipped without losing its neighbours.
             EXPECT_EQ(r.conflicts, (std::vector<std::string>{"c", "d"}));
             EXPECT_EQ(r.load_after, (std::vector<std::string>{"l"}));
         }},
        {"numbers are not text", "f", R"({"version": 2, "name": 5, "id": 7, "conflicts": "c"})",
         [](const ModRecord& r) {
             // A value of the wrong type counts as absent: the version falls back to "0", the id
             // to the folder's stem, and the name to that id.
             EXPECT_EQ(r.version, "0");
             EXPECT_EQ(r.id, "f");
             EXPECT_EQ(r.name, "f");
             EXPECT_TRUE(r.conflicts.empty());
         }},
        {"requires", "f", R"({"requires": ["a", {"id": "b", "version": ">=1.2"}, 3, {"id": "c"},
            {"id": 4}, {"id": "d", "version": 2}, {"version": "1"}]})",
         [](const ModRecord& r) { EXPECT_EQ(Ids(r.requires_), (std::vector<std::string>{"a@", "b@>=1.2", "c@", "@1"})); }},
        {"permissions are a set", "f", R"({"permissions": ["saves", "network", "saves", 1]})",
         [](const ModRecord& r) { EXPECT_EQ(r.permissions, (std::set<std::string>{"network", "saves"})); }},
        {"scripts that leave the mod", "f",
         R"({"scripts": ["main.lua", "/etc/x.lua", "../x.lua", "a/../../x.lua", "a\\..\\x.lua", "C:x.lua", "s/ok..lua"]})",
         [](const ModRecord& r) {
             EXPECT_EQ(r.scripts, (std::vector<std::string>{"main.lua", "s/ok..lua"}));
             // Seven scripts go in and two stay. s/ok..lua is kept because its dots are part of a
             // file name, not a parent step.
             EXPECT_EQ(r.warnings.size(), 5u);
             // Warnings follow the order of the list, so index 1 is the second script refused.
             EXPECT_EQ(r.warnings[1], "its script ../x.lua lies outside it: left out");
             EXPECT_TRUE(r.errors.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's title keeps the paths apart, while the last folder supplies the stem that the
        // default id comes from.
        c.check(Read(fs::path("m") / c.what / c.folder, c.text));
    }
}

TEST_F(Manifest, BrokenManifestsAndBadIdsGiveOneError) {
    const std::string notJson = "its mod.json isn't JSON";
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {"[1, 2]", notJson},
        {"not json at all", notJson},
        {"{\"id\": \"a\" /* comment */}", notJson},
        {"", notJson},
        {R"({"id": "my mod / with / many"})", "its id \"my mod / with / many" + kBadId},
        {R"({"id": "a/b"})", "its id \"a/b" + kBadId},
        {R"({"id": ".."})", "its id \".." + kBadId},
        {R"({"id": "."})", "its id \"." + kBadId},
        {R"({"id": ""})", "its id \"" + kBadId},
        {"{\"id\": \"caf\xC3\xA9\"}", "its id \"caf\xC3\xA9" + kBadId},
        {R"({"id": "Good-id_1.2"})", ""},
    };
    // Numbers the parent folders m0, m1 and so on, as these texts can't serve as folder names.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ModRecord r = Read("m" + std::to_string(n++) + "/the_stem", c.text);
        // Compares the whole list, so a second error would fail the case too.
        EXPECT_EQ(r.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        if (c.error == notJson) {
            // Text that doesn't parse still gets its id from the folder, but name and version stay
            // empty instead of taking their defaults.
            EXPECT_EQ(r.id, "the_stem");
            EXPECT_TRUE(r.name.empty() && r.version.empty());
        }
    }
}

TEST_F(Manifest, PipesDevicesAndBigFilesAreNotReadAndNeverBlock) {
    fs::create_directories(root_ / "pipe");
    // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a
    // reader that opened it that way before checking its type would hang the test.
    ASSERT_EQ(::mkfifo((root_ / "pipe" / "mod.json").c_str(), 0600), 0);
    fs::create_directories(root_ / "zero");
    // /dev/zero never reaches an end, so reading until end of file would not finish.
    fs::create_symlink("/dev/zero", root_ / "zero" / "mod.json");
    fs::create_directories(root_ / "folder" / "mod.json");
    // Valid JSON of a little over 8 MiB, so only its size can be the reason for the error.
    Write("big/mod.json", "{\"id\": \"big\", \"x\": \"" + std::string(8 << 20, 'x') + "\"}");
    Write("linked_target.json", R"({"id": "linked"})");
    fs::create_directories(root_ / "link");
    // A link to a regular file is accepted, which shows that the zero case fails for what its link
    // points to, not for being a link.
    fs::create_symlink(root_ / "linked_target.json", root_ / "link" / "mod.json");

    const struct {
        const char* folder;
        std::string error;
    } cases[] = {
        {"pipe", "its mod.json isn't a file"},
        {"zero", "its mod.json isn't a file"},
        {"folder", "its mod.json isn't a file"},
        {"big", "its mod.json is over 1 MiB"},
        {"link", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        ModRecord r;
        ASSERT_TRUE(ReadModManifest(root_ / c.folder, root_ / c.folder, true, r));
        EXPECT_EQ(r.errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        // The linked manifest supplies its own id; the refused ones take the folder's name.
        EXPECT_EQ(r.id, c.error.empty() ? "linked" : c.folder);
        // The true passed as third argument comes back as the record's pack, even when the
        // manifest was refused.
        EXPECT_TRUE(r.pack);
    }

    // Nothing there: no record, and the one given stays as it was.
    ModRecord untouched;
    untouched.id = "kept";
    EXPECT_FALSE(ReadModManifest(root_ / "none", root_ / "none", false, untouched));
    EXPECT_EQ(untouched.id, "kept");
}
