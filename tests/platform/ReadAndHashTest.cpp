// Reading files that may be anything (a pipe, a device, a huge file) without blocking or
// reading past a limit, and the SHA-256 digests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Hashing.h"
#include "platform/Platform.h"

namespace fs = std::filesystem;
using namespace kx::platform;

TEST(ReadRegularFile, ReadsFilesAndRefusesEverythingElseWithoutBlocking) {
    const fs::path dir = fs::temp_directory_path() / ("kx-read-" + std::to_string(CurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "ten.txt", std::ios::binary) << "0123456789";
    std::ofstream(dir / "empty.txt", std::ios::binary);
    // Nobody writes to this pipe, so an ordinary blocking open for reading would wait forever and
    // hang the test.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink(dir / "ten.txt", dir / "link.txt");
    fs::create_symlink(dir / "gone.txt", dir / "dangling.txt");

    // The limit is inclusive: ten bytes pass with a limit of 10 and are TooBig with 9, and an
    // empty file passes with 0. Links are followed, so one with no target is Missing. Every result
    // other than Ok expects empty output.
    const struct {
        const char* name;
        uint64_t limit;
        ReadStatus status;
        const char* text;
    } cases[] = {
        {"ten.txt", 10, ReadStatus::Ok, "0123456789"},  {"ten.txt", 9, ReadStatus::TooBig, ""},
        {"empty.txt", 0, ReadStatus::Ok, ""},           {"link.txt", 100, ReadStatus::Ok, "0123456789"},
        {"pipe", 100, ReadStatus::NotRegular, ""},      {"folder", 100, ReadStatus::NotRegular, ""},
        {"/dev/zero", 100, ReadStatus::NotRegular, ""}, {"missing", 100, ReadStatus::Missing, ""},
        {"dangling.txt", 100, ReadStatus::Missing, ""},
    };
    for (const auto& c : cases) {
        // Old contents must be replaced on success and cleared on failure, never left or added to.
        std::string out = "old";
        const fs::path path = c.name[0] == '/' ? fs::path(c.name) : dir / c.name;
        EXPECT_EQ(ReadRegularFile(path, c.limit, out), c.status) << c.name;
        EXPECT_EQ(out, c.text) << c.name;
        FileBytes bytes;
        // A size left from earlier use must be reset too, or the string built below would have
        // three bytes too many.
        bytes.size = 3;
        EXPECT_EQ(ReadRegularFile(path, c.limit, bytes), c.status) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data.get()), bytes.size), c.text) << c.name;
    }
    // A file that reports no size (the system's own) still reads whole, and still stops at the limit.
    std::string status;
    ASSERT_EQ(ReadRegularFile("/proc/self/maps", 1u << 24, status), ReadStatus::Ok);
    ASSERT_GT(status.size(), 100u);
    FileBytes grown;
    ASSERT_EQ(ReadRegularFile("/proc/self/maps", 1u << 24, grown), ReadStatus::Ok);
    // The two reads aren't compared with each other, because the process's mappings can change
    // between them.
    EXPECT_GT(grown.size, 100u);
    // The size reported up front can't reveal the excess here, so the limit has to be noticed
    // while reading. grown still holds the previous result, which must be dropped.
    EXPECT_EQ(ReadRegularFile("/proc/self/maps", 50, grown), ReadStatus::TooBig);
    EXPECT_EQ(grown.size, 0u);

    const FileHandle file = OpenRegularFileForRead(dir / "ten.txt", nullptr);
    ASSERT_NE(file, kInvalidFile);
    uint64_t size = 0;
    EXPECT_TRUE(FileSize(file, size));
    EXPECT_EQ(size, 10u);
    char piece[4] = {};
    // Offset 6 plus 4 bytes ends exactly at the file's size of 10, which is still allowed.
    EXPECT_TRUE(ReadAt(file, 6, piece, 4));
    EXPECT_EQ(std::string(piece, 4), "6789");
    // 8 + 4 = 12 is beyond 10; the call fails rather than reporting the two bytes that exist as
    // success.
    EXPECT_FALSE(ReadAt(file, 8, piece, 4));  // runs past the end
    CloseFile(file);
    fs::remove_all(dir);
}

TEST(Sha512, KnownDigestsWholeAndInPiecesAndStartingOver) {
    Sha512 hash;
    hash.Update("ab", 2);
    hash.Update("c", 1);
    const std::string abc = "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
    EXPECT_EQ(HexText(hash.Finish()), abc);
    // No reset call is needed between messages: Finish leaves the object ready for a new one, so a
    // Finish with no Update gives the digest of empty input.
    hash.Update("abc", 3);
    EXPECT_EQ(HexText(hash.Finish()), abc);
    EXPECT_EQ(HexText(hash.Finish()).substr(0, 16), "cf83e1357eefb8bd");  // the empty input's
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(HexText(Sha256::Of("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HexText(Sha256::Of("abc", 3)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: with the marker byte and the 8-byte length that makes 65, one more than a 64-byte
    // block, so the padding spills into a second block.
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 pieces;
    // Single bytes make the hash gather its block across calls instead of taking it whole.
    for (char c : text) pieces.Update(&c, 1);
    EXPECT_EQ(HexText(pieces.Finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // Finishing starts over.
    pieces.Update("abc", 3);
    EXPECT_EQ(HexText(pieces.Finish()), HexText(Sha256::Of("abc", 3)));
}
