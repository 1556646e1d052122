// Zip archives: packing and unpacking agree, and hostile archives are refused with their
// message before they write anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ModFixture.h"
#include "dist/Zip.h"

using namespace kx;
using modtest::FilesBelow;
using modtest::MakeZip;
using modtest::Slurp;
using modtest::ZipItem;
namespace fs = std::filesystem;

namespace {

// Packs real folders with ZipFolder, unpacks them with ExtractZip, and compares files, bytes and
// messages below root_. Archives come either from ZipFolder or from MakeZip, which can also state
// false sizes or checksums. Unpack puts such bytes in a.zip and extracts them, so the tables of
// bad archives need only a message per case. Crc32 is checked by itself at the end.
class Zip : public modtest::ModFolderTest {
protected:
    // Unpacks `bytes` (written as a.zip) into out/; the message, empty on success.
    std::string Unpack(const std::string& bytes, const fs::path& out = "out") {
        const fs::path zip = Write("a.zip", bytes);
        std::string error;
        const bool ok = ExtractZip(zip, root_ / out, &error);
        // Callers compare only the returned text, so a failure without a message would pass as
        // success; this ties the two together.
        EXPECT_EQ(ok, error.empty()) << error;
        return error;
    }
    std::string ZipPath() const { return (root_ / "a.zip").string(); }
};

} // namespace

TEST_F(Zip, PackingAndUnpackingGiveBackTheSameFilesInOrderAndTheSameBytes) {
    Write("src/b.txt", "bee");
    Write("src/a/c.txt", "sea");
    Write("src/a/deeper/empty.bin", "");
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end.
    const std::string binary("\0\xff\x01zip", 6);
    Write("src/bin.dat", binary);
    std::error_code ec;
    // Three links with three outcomes: the one to a folder is skipped, the one to a file inside
    // src is packed as that file's contents, and the one leading out of src is left out.
    fs::create_directory_symlink(root_ / "src" / "a", root_ / "src" / "folder_link", ec);
    fs::create_symlink(root_ / "src" / "b.txt", root_ / "src" / "file_link.txt", ec);
    Write("outside.txt", "secret");
    fs::create_symlink(root_ / "outside.txt", root_ / "src" / "leaks.txt", ec);

    std::string error;
    ASSERT_TRUE(ZipFolder(root_ / "src", root_ / "made" / "one.zip", &error)) << error;
    ASSERT_TRUE(ZipFolder(root_ / "src", root_ / "made" / "two.zip", &error)) << error;
    const std::string zip = Slurp(root_ / "made" / "one.zip");
    // Packing an unchanged folder twice must give equal bytes, so nothing that differs from run to
    // run may enter the archive.
    EXPECT_EQ(zip, Slurp(root_ / "made" / "two.zip"));
    // Sorted by path: a/c.txt first; names of folders aren't entries.
    EXPECT_LT(zip.find("a/c.txt"), zip.find("b.txt"));
    // Searching the raw bytes works because zip headers hold entry names uncompressed.
    EXPECT_EQ(zip.find("leaks.txt"), std::string::npos);
    EXPECT_EQ(zip.find("folder_link"), std::string::npos);

    ASSERT_TRUE(ExtractZip(root_ / "made" / "one.zip", root_ / "back", &error)) << error;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a/c.txt", "sea"}, {"a/deeper/empty.bin", ""}, {"b.txt", "bee"}, {"bin.dat", binary}, {"file_link.txt", "bee"}};
    EXPECT_EQ(FilesBelow(root_ / "back"), expected);

    // An empty or missing folder: only the end record.
    for (const char* folder : {"empty", "missing"}) {
        fs::create_directories(root_ / "empty");
        ASSERT_TRUE(ZipFolder(root_ / folder, root_ / "e.zip", &error)) << error;
        // An end record without a comment takes 22 bytes, the smallest a zip can be; hence the 21
        // byte case among the refused archives.
        EXPECT_EQ(Slurp(root_ / "e.zip").size(), 22u);
        ASSERT_TRUE(ExtractZip(root_ / "e.zip", root_ / "e_out", &error)) << error;
        EXPECT_TRUE(fs::is_directory(root_ / "e_out"));
    }
}

TEST_F(Zip, UnpacksStoredAndDeflatedEntriesFoldersAndTheEndBehindALongComment) {
    const std::string text(100000, 'q');
    // The comment has the greatest length its 16-bit field can state, so the end record starts
    // 65535 + 22 = 65557 bytes before the end of the file and the search must reach back that far.
    // The entry a/../x.txt steps up but stays inside the target, so it lands at x.txt.
    EXPECT_EQ(Unpack(MakeZip({{"sub/", ""},
                              {"sub/stored.txt", "plain"},
                              {"deep/er/deflated.txt", text, 8},
                              {"a/../x.txt", "x"},
                              {"win\\style.txt", "w"}},
                             std::string(65535, 'c'))),
              "");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"deep/er/deflated.txt", text}, {"sub/stored.txt", "plain"}, {"win/style.txt", "w"}, {"x.txt", "x"}};
    EXPECT_EQ(FilesBelow(root_ / "out"), expected);
    EXPECT_EQ(Unpack(MakeZip({}), "none"), "");
    EXPECT_TRUE(fs::is_directory(root_ / "none"));
}

TEST_F(Zip, HostileArchivesAreRefusedWithTheirMessageAndWriteNothing) {
    // This entry comes before the bad one, so its absence afterwards shows that names and sizes
    // are checked for the whole archive before the first write.
    const std::string good = "good.txt";
    const std::string big(300000, 'z');
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const std::string zipPath = ZipPath();
    // 300 MiB is below the 1 GiB limit, so only the ratio can refuse it: 314572800 / 200 would
    // need an archive of 1572864 bytes, and the data are 300000 even before deflating.
    const std::vector<Case> cases = {
        {"empty file", "", "not a zip: " + zipPath},
        {"21 bytes", std::string(21, 'P'), "not a zip: " + zipPath},
        {"no end record", std::string(5000, 'P'), "not a zip: " + zipPath},
        {"dot dot", MakeZip({{good, "g"}, {"../x", "x"}}), "a zip with a path outside it: ../x"},
        {"dot dot inside", MakeZip({{good, "g"}, {"a/../../x", "x"}}), "a zip with a path outside it: a/../../x"},
        {"backslash dot dot", MakeZip({{good, "g"}, {"..\\x", "x"}}), "a zip with a path outside it: ..\\x"},
        {"drive and slash", MakeZip({{good, "g"}, {"C:/x", "x"}}), "a zip with a path outside it: C:/x"},
        {"drive", MakeZip({{good, "g"}, {"C:x", "x"}}), "a zip with a path outside it: C:x"},
        {"share", MakeZip({{good, "g"}, {"//server/share/x", "x"}}), "a zip with a path outside it: //server/share/x"},
        {"root", MakeZip({{good, "g"}, {"/x", "x"}}), "a zip with a path outside it: /x"},
        {"empty name", MakeZip({{good, "g"}, {"", "x"}}), "a zip with a path outside it: "},
        {"claims 3 GiB", MakeZip({{good, "g"}, {"huge.bin", big, 8, int64_t(3) << 30}}),
         "a zip that unpacks to over 1 GiB: " + zipPath},
        {"claims 200 times", MakeZip({{good, "g"}, {"bomb.bin", big, 8, 300 * 1024 * 1024}}),
         "a zip that unpacks to over 200 times its size: " + zipPath},
        {"directory beyond the file", MakeZip({{good, "g"}}, "", 1 << 20), "a damaged zip: " + zipPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "out");
        EXPECT_EQ(Unpack(c.bytes), c.message);
        EXPECT_FALSE(fs::exists(root_ / "out" / good));
        // From out/, the names ../x and a/../../x both lead here.
        EXPECT_FALSE(fs::exists(root_ / "x"));
    }
}

TEST_F(Zip, DamagedEntriesStopTheUnpackAndLeaveNoHalfFile) {
    // Noise, so the deflated data stay about as large as they are.
    std::string text(200000, '\0');
    // The fixed seed gives the same bytes on each run, and unsigned overflow simply wraps. The top
    // byte is taken because the low bits of such a generator repeat after short periods.
    // Repetitive text would shrink so far that the 200 times rule refused the archive before
    // anything was inflated.
    uint32_t noise = 1;
    for (char& ch : text) ch = static_cast<char>((noise = noise * 1664525u + 1013904223u) >> 24);
    const std::string bigger = text + text;
    struct Case {
        const char* what;
        ZipItem item;
        std::string message;
    };
    // The two size cases swap 200000 and 400000 bytes between data and header. In the last case
    // the bytes go in undeflated: 0xff begins with block type 3, which deflate reserves, so
    // inflating fails at once.
    const std::vector<Case> cases = {
        {"crc", {"f.txt", "data", 0, -1, 0x12345678}, "a damaged file in the zip: f.txt"},
        {"method 12", {"f.txt", "data", 12}, "a zip entry compressed in a way the engine doesn't read (12): f.txt"},
        // Deflated data that give more, or less, than the headers say.
        {"inflates to more", {"f.txt", bigger, 8, int64_t(text.size())}, "couldn't inflate f.txt"},
        {"inflates to less", {"f.txt", text, 8, int64_t(bigger.size())}, "couldn't inflate f.txt"},
        {"not deflate", {"f.txt", std::string(64, '\xff'), 8, 64, -1, true}, "couldn't inflate f.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / "out");
        const std::string bytes = MakeZip({{"first.txt", "1"}, c.item});
        const std::string message = Unpack(bytes);
        EXPECT_EQ(message, c.message);
        // What came before stays; the broken file is not left half written.
        EXPECT_EQ(Slurp(root_ / "out" / "first.txt"), "1");
        EXPECT_FALSE(fs::exists(root_ / "out" / "f.txt"));
    }
}

TEST_F(Zip, ALinkOrPipeAtTheTargetIsReplacedNotWrittenThrough) {
    Write("victim.txt", "keep");
    fs::create_directories(root_ / "out");
    fs::create_symlink(root_ / "victim.txt", root_ / "out" / "f.txt");
    // Opening a pipe for writing waits for a reader, so an unpack that didn't remove it first
    // would hang here.
    ASSERT_EQ(::mkfifo((root_ / "out" / "p.txt").c_str(), 0600), 0);
    EXPECT_EQ(Unpack(MakeZip({{"f.txt", "new"}, {"p.txt", "piped"}})), "");
    // Reading f.txt would give "new" even through the link; only the untouched victim proves the
    // link was replaced.
    EXPECT_EQ(Slurp(root_ / "victim.txt"), "keep");
    EXPECT_EQ(Slurp(root_ / "out" / "f.txt"), "new");
    EXPECT_EQ(Slurp(root_ / "out" / "p.txt"), "piped");
}

TEST_F(Zip, ReadFailuresNameTheFile) {
    std::string error;
    EXPECT_FALSE(ExtractZip(root_ / "missing.zip", root_ / "out", &error));
    EXPECT_EQ(error, "can't read " + (root_ / "missing.zip").string());
    // Nothing writes to this pipe, so it has to be refused without waiting for data.
    ASSERT_EQ(::mkfifo((root_ / "pipe.zip").c_str(), 0600), 0);
    EXPECT_FALSE(ExtractZip(root_ / "pipe.zip", root_ / "out", &error));
    EXPECT_EQ(error, "can't read " + (root_ / "pipe.zip").string());
    // The message is optional: with a null pointer the result alone tells of the failure.
    EXPECT_FALSE(ExtractZip(root_ / "missing.zip", root_ / "out", nullptr));

    // Root can read a file whatever its permissions, so the failure can't be provoked there.
    if (::geteuid() != 0) {
        Write("src/locked.txt", "x");
        fs::permissions(root_ / "src" / "locked.txt", fs::perms::none);
        EXPECT_FALSE(ZipFolder(root_ / "src", root_ / "z.zip", &error));
        EXPECT_EQ(error, "can't read " + (root_ / "src" / "locked.txt").string());
        EXPECT_FALSE(fs::exists(root_ / "z.zip"));
    }
}

TEST(Crc32, MatchesTheStandardCheckValueWholeOrInPieces) {
    const std::string check = "123456789";
    EXPECT_EQ(Crc32(check.data(), check.size()), 0xCBF43926u);
    // The checksum of "1234" is passed in as the start for "56789", which must equal one pass over
    // all nine digits.
    EXPECT_EQ(Crc32(check.data() + 4, 5, Crc32(check.data(), 4)), 0xCBF43926u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}
