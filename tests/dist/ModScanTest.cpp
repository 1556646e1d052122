// Discovery: which entries of a folder become records, in which order; zip mods unpacked once;
// the content hash; and folders that try to reach outside themselves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ModFixture.h"
#include "dist/ModCache.h"
#include "dist/Mods.h"
#include "dist/Zip.h"
#include "platform/Hashing.h"

using namespace kx;
using modtest::MakeZip;
namespace fs = std::filesystem;

namespace {

// One Mods object lives through a whole test, so scans that follow each other share its cache use
// as well as the cache folder on disk. That lets a test scan, alter files or the byte count, and
// scan again to see what was reused.
class Scan : public modtest::ModFolderTest {
protected:
    std::vector<ModRecord> ScanOne(const fs::path& folder, bool pack = false) {
        // Records start afresh, but cache_use is left as it is: a test can set it before the call,
        // and it keeps adding up over calls unless reset.
        mods_.records.clear();
        mods_.options.cache_folder = root_ / "cache";
        ScanModFolder(mods_, root_ / folder, pack);
        return mods_.records;
    }
    static std::vector<std::string> Ids(const std::vector<ModRecord>& records) {
        std::vector<std::string> ids;
        for (const ModRecord& r : records) ids.push_back(r.id);
        return ids;
    }
    // Lets a test build an expected folder hash by hand, without going through HashModFolder.
    static std::string Sha(const std::string& text) {
        return platform::HexText(platform::Sha256::Of(text.data(), text.size()));
    }
    Mods mods_;
};

} // namespace

TEST_F(Scan, FoldersAndZipsInPathOrderOthersIgnored) {
    Mod("mods/b_mod", "{}");
    Mod("mods/A_mod", "{}");
    Write("mods/c.zip", MakeZip({{"mod.json", "{}"}}));
    // The extension is matched whatever its case, and the id is the file's name without it.
    Write("mods/Tree.ZIP", MakeZip({{"mod.json", R"({"name": "Tree"})"}}));
    Write("mods/no_manifest/readme.txt", "x");
    Write("mods/loose.json", "{}");
    // A folder whose name ends in .zip is still treated as a folder, and without a manifest it
    // gives no record.
    fs::create_directories(root_ / "mods" / "folder.zip");
    // A linked folder counts as a mod of its own, with the link's name as its id.
    fs::create_directory_symlink(root_ / "mods" / "A_mod", root_ / "mods" / "linked_mod");

    const std::vector<ModRecord> records = ScanOne("mods");
    // Capitals sort before small letters, so Tree comes ahead of b_mod.
    EXPECT_EQ(Ids(records), (std::vector<std::string>{"A_mod", "Tree", "b_mod", "c", "linked_mod"}));
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].folder, root_ / "mods" / "A_mod");
    EXPECT_EQ(records[0].source, records[0].folder);
    EXPECT_EQ(records[1].source, root_ / "mods" / "Tree.ZIP");
    // For a zip, source stays the zip file while folder points at the unpacked copy in the cache.
    // For a plain folder the two are the same.
    EXPECT_EQ(records[1].folder.parent_path(), root_ / "cache");
    for (const ModRecord& r : records) {
        EXPECT_TRUE(r.errors.empty()) << r.id;
        EXPECT_EQ(r.hash.size(), 64u) << r.id;
    }
    EXPECT_TRUE(ScanOne("missing").empty());
    // Joining an empty name gives root_ itself. Its subfolders mods and cache have no manifest
    // directly inside, so nothing is found.
    EXPECT_TRUE(ScanOne("").empty());
}

TEST_F(Scan, AZipIsUnpackedOnceEvenWithItsModInATopFolder) {
    const fs::path zip = Write("mods/tree.zip", MakeZip({{"tree/mod.json", R"({"id": "tree"})"}, {"tree/levels/a.glb", "A"}}));
    std::vector<ModRecord> records = ScanOne("mods");
    ASSERT_EQ(records.size(), 1u);
    const fs::path folder = records[0].folder;
    // The record points at the inner folder that holds mod.json, not at the top of the unpacked
    // copy.
    EXPECT_EQ(folder.filename(), "tree");
    EXPECT_EQ(records[0].source, zip);
    EXPECT_EQ(modtest::Slurp(folder / "levels" / "a.glb"), "A");

    // A changed unpacked copy shows it was not unpacked again; the same size and time reuse it.
    Write(folder.lexically_relative(root_) / "levels" / "a.glb", "edited");
    // The time is read before the rewrite and put back after it. "A" and "B" are both one byte, so
    // size and time both match the old zip although its content differs.
    const auto time = fs::last_write_time(zip);
    Write("mods/tree.zip", MakeZip({{"tree/mod.json", R"({"id": "tree"})"}, {"tree/levels/a.glb", "B"}}));
    fs::last_write_time(zip, time);
    records = ScanOne("mods");
    EXPECT_EQ(modtest::Slurp(records.at(0).folder / "levels" / "a.glb"), "edited");

    // A new time is a new copy.
    fs::last_write_time(zip, time + std::chrono::seconds(10));
    records = ScanOne("mods");
    EXPECT_NE(records.at(0).folder, folder);
    EXPECT_EQ(modtest::Slurp(records.at(0).folder / "levels" / "a.glb"), "B");
}

TEST_F(Scan, AnUnchangedCopyIsNotReadAgainAndAChangedFileIs) {
    const fs::path zip = Write("mods/tree.zip", MakeZip({{"mod.json", R"({"id": "tree"})"}, {"levels/a.glb", "AAAA"}}));
    const std::vector<ModRecord> first = ScanOne("mods");
    ASSERT_EQ(first.size(), 1u);
    const fs::path file = first[0].folder / "levels" / "a.glb";
    // The hash that a scan reports has to equal one computed from the files directly.
    EXPECT_EQ(first[0].hash, HashModFolder(first[0].folder, nullptr));
    // Bytes changed behind the same size and time: the digest remembered for them stands.
    const auto time = fs::last_write_time(file);
    // Four bytes again, like "AAAA", so the size can't give the change away. A full read would
    // give another hash.
    Write(file.lexically_relative(root_), "BBBB");
    fs::last_write_time(file, time);
    EXPECT_EQ(ScanOne("mods").at(0).hash, first[0].hash);
    // A new size (or time) is read again.
    Write(file.lexically_relative(root_), "CCCCC");
    const std::vector<ModRecord> edited = ScanOne("mods");
    // Five bytes instead of four: the remembered digest no longer applies and the file is read.
    EXPECT_EQ(edited.at(0).hash, HashModFolder(first[0].folder, nullptr));
    EXPECT_NE(edited[0].hash, first[0].hash);
    // A marker of an older engine (empty) only says the unpack was whole: everything is read.
    fs::path marker = first[0].folder;
    // The suffix is appended to the folder's name, because the marker lies beside the copy and not
    // in it, where it would become part of the mod.
    marker += ".unpacked";
    Write(marker.lexically_relative(root_), "");
    EXPECT_EQ(ScanOne("mods").at(0).hash, edited[0].hash);
    // A fresh unpack would have brought back "AAAA", so this shows that the copy was kept and just
    // its digests were worked out again.
    EXPECT_EQ(modtest::Slurp(file), "CCCCC");
    (void)zip;
}

TEST_F(Scan, ATouchedZipKeepsItsCopyAndCopiesNoZipUsesGo) {
    const fs::path zip = Write("mods/tree.zip", MakeZip({{"mod.json", R"({"id": "tree"})"}, {"levels/a.glb", "A"}}));
    Write("cache/notes.txt", "the player's");
    // Neither this folder nor notes.txt is named like a copy, so the clean-up must leave both
    // alone.
    fs::create_directories(root_ / "cache" / "not-a-copy");
    ModsOptions options;
    options.mod_folders = {root_ / "mods"};
    options.cache_folder = root_ / "cache";
    Mods mods;
    mods.Resolve(options);
    ASSERT_EQ(mods.records.size(), 1u);
    const fs::path copy = mods.records[0].folder;
    // The zip has no such file. Finding it later proves that the copy was renamed, since unpacking
    // again would lose it.
    Write(copy.lexically_relative(root_) / "mark", "this very copy");

    // Touched: a new name, the same copy.
    fs::last_write_time(zip, fs::last_write_time(zip) + std::chrono::seconds(10));
    mods.Resolve(options);
    ASSERT_EQ(mods.records.size(), 1u);
    const fs::path touched = mods.records[0].folder;
    EXPECT_NE(touched, copy);
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(modtest::Slurp(touched / "mark"), "this very copy");

    // Changed: unpacked afresh, and the old copy goes with its marker.
    Write("mods/tree.zip", MakeZip({{"mod.json", R"({"id": "tree"})"}, {"levels/a.glb", "B"}}));
    mods.Resolve(options);
    ASSERT_EQ(mods.records.size(), 1u);
    EXPECT_EQ(modtest::Slurp(mods.records[0].folder / "levels" / "a.glb"), "B");
    EXPECT_FALSE(fs::exists(touched));
    fs::path oldMarker = touched;
    oldMarker += ".unpacked";
    EXPECT_FALSE(fs::exists(oldMarker));

    // Gone: so is its copy; what isn't a copy stays.
    fs::remove(zip);
    mods.Resolve(options);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root_ / "cache")) left.push_back(entry.path().filename().string());
    // A directory iterator gives its entries in no particular order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"not-a-copy", "notes.txt"}));

    // A copy's name ends in two numbers, read from the end, so the part before may hold dashes
    // itself ("a-b-1-2"). The first number goes up to the largest unsigned 64-bit value, and the
    // second may be negative, down to the smallest signed one. An empty name or a missing number
    // means it isn't a copy, and such an entry isn't deleted.
    const struct {
        const char* name;
        bool copy;
    } names[] = {{"tree-12-133000000000000000", true}, {"a-b-1-2", true}, {"x-18446744073709551615--9223372036854775808", true},
                 {"tree-12", false}, {"-12-3", false}, {"tree-12-", false}, {"tree--3", false}, {"not-a-copy", false}};
    for (const auto& n : names) EXPECT_EQ(IsCopyName(n.name), n.copy) << n.name;
}

TEST_F(Scan, ZipsTogetherUnpackToAtMostFourGiB) {
    Write("mods/a.zip", MakeZip({{"mod.json", R"({"id": "a"})"}, {"big.bin", std::string(3000, 'a')}}));
    Write("mods/b.zip", MakeZip({{"mod.json", R"({"id": "b"})"}, {"small.bin", std::string(100, 'b')}}));
    // What the cache already holds for this resolve leaves room for b but not for a.
    mods_.cache_use.bytes = kMaxModCacheBytes - 1000;
    std::vector<ModRecord> records = ScanOne("mods");
    ASSERT_EQ(Ids(records), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(records[0].errors, std::vector<std::string>{ModCacheFullMessage(root_ / "mods" / "a.zip")});
    EXPECT_TRUE(records[1].errors.empty());
    EXPECT_EQ(mods_.cache_use.bytes, kMaxModCacheBytes - 1000 + 100 + std::string(R"({"id": "b"})").size());

    // An unpacked copy that no longer fits is given up the same way.
    mods_.cache_use = {};
    ASSERT_TRUE(ScanOne("mods").at(0).errors.empty());
    mods_.cache_use.bytes = kMaxModCacheBytes - 1000;
    records = ScanOne("mods");
    EXPECT_EQ(records.at(0).errors, std::vector<std::string>{ModCacheFullMessage(root_ / "mods" / "a.zip")});
    EXPECT_EQ(ModCacheFullMessage("x.zip"),
              "a zip that doesn't fit in the mod cache (all zip mods together unpack to at most 4 GiB): x.zip");
}

TEST_F(Scan, ZipsThatCantBeUnpackedAreBrokenRecords) {
    Write("mods/evil.zip", MakeZip({{"mod.json", "{}"}, {"../x", "x"}}));
    // 3 << 30 is 3 GiB, over the limit of 1 GiB for one zip, though the entry's data here is just
    // 1000 bytes.
    Write("mods/bomb.zip", MakeZip({{"mod.json", "{}"}, {"big.bin", std::string(1000, 'b'), 8, int64_t(3) << 30}}));
    Write("mods/plain.zip", "not a zip at all, just text");
    // A readable zip without a manifest is no mod at all and gives no record, whereas the four
    // others give broken ones.
    Write("mods/nomanifest.zip", MakeZip({{"levels/a.glb", "A"}}));
    // Opening a pipe to read waits for a writer, and there is none here, so a scan that simply
    // opened it would hang.
    ASSERT_EQ(::mkfifo((root_ / "mods" / "pipe.zip").c_str(), 0600), 0);

    const std::vector<ModRecord> records = ScanOne("mods");
    ASSERT_EQ(Ids(records), (std::vector<std::string>{"bomb", "evil", "pipe", "plain"}));
    const std::vector<std::string> errors = {
        "a zip that unpacks to over 1 GiB: " + (root_ / "mods" / "bomb.zip").string(),
        "a zip with a path outside it: ../x",
        "can't read " + (root_ / "mods" / "pipe.zip").string(),
        "not a zip: " + (root_ / "mods" / "plain.zip").string(),
    };
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].errors, std::vector<std::string>{errors[i]});
        EXPECT_EQ(records[i].name, records[i].id);
        // A broken zip keeps an id and a name to show to the player, but has no folder to load
        // from and no hash.
        EXPECT_TRUE(records[i].folder.empty());
        EXPECT_TRUE(records[i].hash.empty());
    }
    // The two places where "../x" could land: one level above a copy, or one above the cache.
    EXPECT_FALSE(fs::exists(root_ / "cache" / "x"));
    EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(Scan, TheHashListsEveryFileButTheTopSignature) {
    const fs::path a = Mod("a", R"({"id": "a"})", {{"levels/x.glb", "X"}, {"pack.sig", "sig"}, {"sub/pack.sig", "s"}});
    const fs::path b = Mod("elsewhere/b", R"({"id": "a"})", {{"levels/x.glb", "X"}, {"sub/pack.sig", "s"}});
    uint32_t files = 0;
    const std::string hash = HashModFolder(a, &files);
    EXPECT_EQ(files, 3u);
    // The hashed text has one line per file, sorted by path: the path relative to the mod, a
    // space, the digest and a newline. The pack.sig at the top is left out, but the one in sub
    // counts like any other file.
    const std::string text = "levels/x.glb " + Sha("X") + "\nmod.json " + Sha(R"({"id": "a"})") + "\nsub/pack.sig " +
                             Sha("s") + "\n";
    EXPECT_EQ(hash, Sha(text));
    EXPECT_EQ(HashModFolder(b, nullptr), hash);  // the same files wherever they lie

    // Adding or replacing the top signature leaves the hash alone, so a signature can cover the
    // hash without changing it.
    Write("elsewhere/b/pack.sig", "another signature");
    EXPECT_EQ(HashModFolder(b, nullptr), hash);
    for (const char* change : {"levels/x.glb", "new.txt"}) {
        Write(fs::path("elsewhere/b") / change, "changed");
        EXPECT_NE(HashModFolder(b, nullptr), hash) << change;
    }
    fs::rename(b / "new.txt", b / "renamed.txt");
    EXPECT_NE(HashModFolder(b, nullptr), HashModFolder(a, nullptr));

    const fs::path empty = Mod("empty", "{}");
    EXPECT_EQ(HashModFolder(empty, &files), Sha("mod.json " + Sha("{}") + "\n"));
    EXPECT_EQ(files, 1u);
}

TEST_F(Scan, LinksOutOfAModPipesAndDevicesAreNotPartOfIt) {
    const fs::path mod = Mod("mods/evil", R"({"id": "evil"})", {{"levels/own.glb", "own"}});
    Write("outside/castle.glb", "someone else's level");
    // Followed blindly, this link would pull the whole file system into the mod.
    fs::create_directory_symlink("/", mod / "root");
    fs::create_symlink(root_ / "outside" / "castle.glb", mod / "levels" / "castle.glb");
    // Reading this device never reaches an end.
    fs::create_symlink("/dev/zero", mod / "zero.bin");
    fs::create_symlink(mod / "levels" / "own.glb", mod / "levels" / "inside_link.glb");
    ASSERT_EQ(::mkfifo((mod / "pipe.bin").c_str(), 0600), 0);
    // A link inside the mod isn't enough: what it leads to must be a regular file as well.
    fs::create_symlink(mod / "pipe.bin", mod / "pipe_link.bin");

    uint32_t files = 0;
    HashModFolder(mod, &files);
    EXPECT_EQ(files, 3u);  // mod.json, own.glb and the link to it
    // The same hash as a copy without the strangers.
    const fs::path copy = Mod("copy", R"({"id": "evil"})", {{"levels/own.glb", "own"}, {"levels/inside_link.glb", "own"}});
    EXPECT_EQ(HashModFolder(mod, nullptr), HashModFolder(copy, nullptr));
    const std::vector<ModRecord> records = ScanOne("mods");
    ASSERT_EQ(records.size(), 1u);
    // Entries that lead outside are passed over without making the mod broken.
    EXPECT_TRUE(records[0].errors.empty());
}
