// Texture cache files: paths, hashes, the format switches, the entry reader's checks and what
// ReadCache and ReadSharedImageCache hand the loader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "CookFixture.h"
#include "devtools/cook/CacheFile.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"

namespace fs = std::filesystem;
using namespace kx;
using namespace kx::cook;

namespace {

// A BC7 chain of w x h down to 1 x 1, each level's bytes filled with `fill`.
CookedTexture Chain(int w, int h, uint8_t fill, int bw = 0, int bh = 0) {
    CookedTexture t;
    // A block width of 0 stands for BC7 here and in LevelByteCount; any other width marks the
    // chain as ASTC. The texture's own width and height are not set, so PatternChain fills them in
    // itself.
    t.block_width = bw, t.block_height = bh, t.astc = bw != 0;
    // The level is stored before the end is tested, so 1 x 1 is part of the chain and a 1 x 1
    // picture still gets one level. Each side halves rounding down and stays at 1 once there: 20 x
    // 12 gives 10 x 6, 5 x 3, 2 x 1 and 1 x 1 after itself.
    for (;;) {
        t.levels.push_back(Level{w, h, std::vector<uint8_t>(LevelByteCount(w, h, bw, bh), fill)});
        if (w == 1 && h == 1) break;
        w = std::max(1, w / 2), h = std::max(1, h / 2);
    }
    return t;
}

// Formats() hands out a reference to shared switches, so a test that assigns to it would change
// what later tests see. The copy is taken on construction and put back by the destructor, which
// also runs when an ASSERT leaves the test early.
struct SwitchesGuard {
    FormatSwitches saved = Formats();
    ~SwitchesGuard() { Formats() = saved; }
};

TEST(CookPaths, ExtensionsAreReplacedByTheRule) {
    // Only the last extension is replaced, and a dot that opens the file name does not start one:
    // for ".hidden", "." and ".." the new extension is appended to the whole name.
    struct Case { const char* in; const char* ext; const char* out; } cases[] = {
        {"levels/castle.glb", ".kxcache", "levels/castle.kxcache"},
        {"a/b.c.png", ".x", "a/b.c.x"},
        {"a/.hidden", ".x", "a/.hidden.x"},
        {"a/noext", ".x", "a/noext.x"},
        {"a/.", ".x", "a/..x"},
        {"a/..", ".x", "a/...x"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReplaceExtension(c.in, c.ext), fs::path(c.out)) << c.in;
    EXPECT_EQ(CachePath("levels/castle.glb"), fs::path("levels/castle.kxcache"));
    EXPECT_EQ(AstcCachePath("levels/castle.glb"), fs::path("levels/castle.astc.kxcache"));
    // The second argument picks "srgb" or "linear" and the third adds "astc", so one picture can
    // have four shared caches side by side without one overwriting another.
    EXPECT_EQ(SharedCachePath("textures/stone.png", true, false), fs::path("textures/stone.srgb.kxcache"));
    EXPECT_EQ(SharedCachePath("textures/stone.png", false, true), fs::path("textures/stone.linear.astc.kxcache"));
}

TEST(CookPaths, OnlyFileImagesHaveAnExternalPath) {
    gltf::Image file;
    file.uri = "textures/st%20one.png";
    gltf::Image data;
    data.uri = "data:image/png;base64,AAAA";
    gltf::Image view;
    view.uri = "textures/x.png";
    // View index 0 is a real buffer view, so a test for "has a view" must not treat 0 as unset.
    // The view also wins over the uri beside it.
    view.buffer_view = 0;
    EXPECT_EQ(ExternalImagePath(file, "lv"), fs::path("lv/textures/st one.png"));
    EXPECT_TRUE(ExternalImagePath(data, "lv").empty());
    EXPECT_TRUE(ExternalImagePath(view, "lv").empty());
}

class CookFiles : public test::CookFolder {};

TEST_F(CookFiles, HashIsFnv1aFromItsOwnStart) {
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // it is hashed.
    std::ofstream(root / "empty");
    std::ofstream(root / "ab") << "ab";
    // Works the hash out by hand: xor the byte in first, then multiply by the 64-bit FNV prime.
    // The start value is not the standard FNV offset basis, so a stock FNV-1a routine would give
    // other results.
    uint64_t ab = kHashStart;
    for (char c : std::string("ab")) ab = (ab ^ uint8_t(c)) * 0x100000001B3ull;
    // With no bytes to mix in, the hash is the start value itself. A missing file gives the same
    // number, so this value alone can't tell an absent file from an empty one.
    EXPECT_EQ(HashFile(root / "empty"), 0x14650FB0739D0383ull);
    EXPECT_EQ(HashFile(root / "missing"), 0x14650FB0739D0383ull);
    EXPECT_EQ(HashFile(root / "ab"), ab);
}

TEST_F(CookFiles, RememberedHashFollowsTheFile) {
    const fs::path p = root / "f";
    std::ofstream(p) << "one";
    EXPECT_EQ(FileHash(p), HashFile(p));
    // The new text differs in length as well as content, so the change shows in the file's size
    // even if both writes fall within one tick of the file system's clock.
    std::ofstream(p) << "longer";
    EXPECT_EQ(FileHash(p), HashFile(p));
    EXPECT_EQ(FileHash(p), FileHash(p));
}

TEST(CookFormats, StartUpSetsTheSwitches) {
    // Headless turns both formats off, and without Vulkan the result is BC7 whatever the device
    // flags say. On Vulkan the flags decide, and "astc" in the last input drops BC7 only when the
    // device has ASTC.
    struct Case { bool headless, vulkan, bc, astc; const char* env; bool wantBc7, wantAstc; } cases[] = {
        {true, true, true, true, nullptr, false, false},
        {false, false, false, true, "astc", true, false},   // OpenGL: BC7 only
        {false, true, true, false, nullptr, true, false},
        {false, true, false, true, nullptr, false, true},
        {false, true, true, true, nullptr, true, true},
        {false, true, true, true, "astc", false, true},
        {false, true, true, false, "astc", true, false},    // no ASTC: BC7 stays
    };
    for (const Case& c : cases) {
        const FormatSwitches s = ChooseFormats(c.headless, c.vulkan, c.bc, c.astc, c.env);
        EXPECT_EQ(s.bc7, c.wantBc7);
        EXPECT_EQ(s.astc, c.wantAstc);
    }
}

TEST(CookEntries, HeaderIsPackedLittleEndian) {
    std::stringstream s;
    WriteHeader(s, false, 0x0102030405060708ull, 3);
    // str() copies the bytes and leaves the read position alone, so CheckHeader can still read `s`
    // from its start further down.
    const std::string bytes = s.str();
    ASSERT_EQ(bytes.size(), 20u);
    EXPECT_EQ(bytes.substr(0, 4), "KXC1");
    EXPECT_EQ(bytes[4], 1);
    // The hash starts at byte 8 with its lowest byte, 0x08, and the count follows at byte 16,
    // which makes 20 bytes in total.
    EXPECT_EQ(uint8_t(bytes[8]), 0x08);
    EXPECT_EQ(bytes[16], 3);
    std::stringstream a;
    WriteHeader(a, true, 0, 0);
    EXPECT_EQ(a.str().substr(0, 4), "KXA1");
    uint32_t count = 0;
    EXPECT_TRUE(CheckHeader(s, false, 0x0102030405060708ull, count));
    EXPECT_EQ(count, 3u);
    std::stringstream wrongKind(bytes);
    EXPECT_FALSE(CheckHeader(wrongKind, true, 0x0102030405060708ull, count));
    // One byte short of the full 20, so the count is incomplete and the header has to be refused.
    std::stringstream cut(bytes.substr(0, 19));
    EXPECT_FALSE(CheckHeader(cut, false, 0x0102030405060708ull, count));
}

TEST(CookEntries, EntriesRoundTrip) {
    std::stringstream s;
    // Two entries of different formats share one stream. The second can be read only if the first
    // read stops exactly behind its own last block.
    WriteEntry(s, true, 7, true, Chain(10, 10, 0xAB, 6, 6));
    WriteEntry(s, false, 2, false, CookedTexture{});
    uint32_t image = 0;
    bool srgb = false;
    CookedTexture t;
    ASSERT_TRUE(ReadEntry(s, true, image, srgb, t));
    EXPECT_EQ(image, 7u);
    EXPECT_TRUE(srgb);
    EXPECT_EQ(t.block_width, 6);
    ASSERT_EQ(t.levels.size(), 4u);  // 10, 5, 2, 1
    // 10 x 10 in 6 x 6 blocks needs 2 x 2 blocks of 16 bytes, 64 in all; 5 x 5 fits into one.
    EXPECT_EQ(t.levels[0].bytes.size(), 64u);
    EXPECT_EQ(t.levels[1].bytes.size(), 16u);
    CookedTexture none;
    // The BC7 entry was written without block bytes; the ASTC reader would misread it.
    ASSERT_TRUE(ReadEntry(s, false, image, srgb, none));
    // An entry without levels is a successful read. Whether it is of use is left to the caller:
    // ReadSharedImageCache refuses it, while ReadCache keeps it in the map.
    EXPECT_TRUE(none.levels.empty());
}

// An entry whose stated sizes don't hold together is refused like a short read.
TEST(CookEntries, SizesAreCheckedBeforeTheyAreTrusted) {
    // The words are the level count, then width, height and byte count for each level. Several
    // cases agree with themselves apart from the rule they name: 16385 x 1 is 4097 blocks and
    // states 4097 * 16 bytes, so only the side limit speaks against the sizes. The limits fit
    // together, as a side of 16384 reaches 1 in exactly 15 levels.
    struct Case { const char* what; bool astc; std::vector<uint32_t> words; int block; } cases[] = {
        {"byte count off by one block", false, {1, 4, 4, 32}, 0},
        {"side over 16384", false, {1, 16385, 1, 4097 * 16}, 0},
        {"side 0", false, {1, 0, 4, 0}, 0},
        {"levels that don't halve", false, {2, 4, 4, 16, 4, 4, 16}, 0},
        {"more than 15 levels", false, {16}, 0},
        {"an ASTC block of 5 x 5", true, {1, 5, 5, 16}, 5},
        {"more bytes than the file holds", false, {1, 2048, 2048, 262144 * 16}, 0},
    };
    for (const Case& c : cases) {
        std::stringstream s;
        const uint32_t image = 0;
        // The entry is put together by hand, since its sizes must contradict each other: a 4-byte
        // image number, one colour space byte and, for ASTC, the two block sides.
        s.write(reinterpret_cast<const char*>(&image), 4);
        s.put(0);
        if (c.astc) s.put(char(c.block)), s.put(char(c.block));
        for (uint32_t w : c.words) s.write(reinterpret_cast<const char*>(&w), 4);
        // The 64 bytes cover the 32 that the first case states, so that one can't be refused
        // merely for running out of data. The last case states 4 MiB and must fail for that very
        // reason.
        s << std::string(64, '\0');
        uint32_t got = 0;
        bool srgb = false;
        CookedTexture t;
        EXPECT_FALSE(ReadEntry(s, c.astc, got, srgb, t)) << c.what;
    }
}

// ReadCache and the shared caches over a fixture level: image 0 embedded, image 1 textures/stone.png.
class CookReading : public test::CookFolder {
protected:
    // `count` is what the header claims and may differ from the number of entries; `cut` drops
    // that many bytes from the end of the file. The level must already be on disk, because its
    // hash goes into the header, and changing it afterwards makes the cache stale.
    void WriteLevelCache(const fs::path& level, const std::vector<std::pair<ImageUse, CookedTexture>>& entries,
                         uint32_t count, bool astc = false, size_t cut = 0) {
        std::stringstream s;
        WriteHeader(s, astc, HashFile(level), count);
        for (const auto& [use, t] : entries) WriteEntry(s, astc, uint32_t(use.image), use.srgb, t);
        std::string bytes = s.str();
        if (cut) bytes.resize(bytes.size() - cut);
        std::ofstream(astc ? AstcCachePath(level) : CachePath(level), std::ios::binary) << bytes;
    }
    // `srgb` chooses the file name and `storedSrgb` what the entry says, so a test can make the
    // two disagree. The header carries the picture's hash, not a level's, so the picture has to
    // exist first.
    void WriteShared(const fs::path& image, bool srgb, bool storedSrgb, const CookedTexture& t, bool astc = false) {
        std::ofstream out(SharedCachePath(image, srgb, astc), std::ios::binary);
        WriteHeader(out, astc, FileHash(image), 1);
        WriteEntry(out, astc, kSharedImage, storedSrgb, t);
    }
    CookedTextures Read(const fs::path& level) {
        const GltfParseResult parsed = ParseGltf(level.string());
        // EXPECT rather than ASSERT, since an ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(parsed.model);
        CookedTextures out;
        ReadCache(level.string(), parsed.model.get(), out, nullptr);
        return out;
    }
    SwitchesGuard guard;
};

TEST_F(CookReading, LevelAndSharedCachesFillTheMap) {
    Formats() = {true, false};
    // Base colour is read as sRGB and occlusion as linear, so image 1 is wanted under two keys and
    // image 0 under one. The fill bytes 1, 2 and 3 tell which cache file each texture came from.
    const fs::path level = WriteLevel({{"base", 0}, {"base", 1}, {"occlusion", 1}});
    WriteLevelCache(level, {{{0, true}, Chain(16, 16, 1)}}, 1);
    WriteShared(root / "textures/stone.png", true, true, Chain(20, 12, 2));
    WriteShared(root / "textures/stone.png", false, false, Chain(20, 12, 3));
    const CookedTextures got = Read(level);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at({0, true}).levels.size(), 5u);
    EXPECT_EQ(got.at({1, true}).levels[0].bytes[0], 2);
    EXPECT_EQ(got.at({1, false}).levels[0].bytes[0], 3);
}

TEST_F(CookReading, ReExportedLevelKeepsOnlySharedCaches) {
    Formats() = {true, false};
    const fs::path level = WriteLevel({{"base", 0}, {"base", 1}});
    WriteLevelCache(level, {{{0, true}, Chain(16, 16, 1)}}, 1);
    WriteShared(root / "textures/stone.png", true, true, Chain(20, 12, 2));
    // A trailing space leaves the JSON valid but changes the level's hash, so the level cache no
    // longer matches. The shared cache depends on the picture alone and still counts.
    std::ofstream(level, std::ios::app) << " ";
    const CookedTextures got = Read(level);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got.count({1, true}));
}

TEST_F(CookReading, LevelCacheEdgeCases) {
    Formats() = {true, false};
    // Image 0 is used in both colour spaces, so either key in the cases below is one the level
    // asks for.
    const fs::path level = WriteLevel({{"base", 0}, {"occlusion", 0}});
    struct Case { const char* what; std::vector<std::pair<ImageUse, CookedTexture>> entries; uint32_t count; size_t cut;
                  size_t want; } cases[] = {
        {"count 0", {{{0, true}, Chain(16, 16, 1)}}, 0, 0, 0},
        {"an entry without levels", {{{0, false}, CookedTexture{}}}, 1, 0, 1},
        {"the second entry cut short", {{{0, false}, Chain(16, 16, 1)}, {{0, true}, Chain(16, 16, 1)}}, 2, 5, 1},
        {"one image in both colour spaces", {{{0, false}, Chain(16, 16, 1)}, {{0, true}, Chain(16, 16, 2)}}, 2, 0, 2},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same cache file while the level stays as it is, so the header's
        // hash keeps matching and only the entries decide the result.
        WriteLevelCache(level, c.entries, c.count, false, c.cut);
        EXPECT_EQ(Read(level).size(), c.want) << c.what;
    }
}

TEST_F(CookReading, SharedCacheMustMatchItsColourSpaceAndHaveLevels) {
    Formats() = {true, false};
    const fs::path image = root / "textures/stone.png";
    // Called for the picture it writes; the level itself is not read here.
    WriteLevel({{"base", 1}});
    CookedTexture t;
    // The name says sRGB but the entry says linear, so the file is refused although its hash
    // matches.
    WriteShared(image, true, false, Chain(20, 12, 2));
    EXPECT_FALSE(ReadSharedImageCache(image.string(), true, t));
    WriteShared(image, true, true, CookedTexture{});
    EXPECT_FALSE(ReadSharedImageCache(image.string(), true, t));
    WriteShared(image, true, true, Chain(20, 12, 2));
    EXPECT_TRUE(ReadSharedImageCache(image.string(), true, t));
    // The same file that was just accepted is ignored once BC7 is switched off.
    Formats() = {false, false};
    EXPECT_FALSE(ReadSharedImageCache(image.string(), true, t));
}

TEST_F(CookReading, AstcSwitchReadsTheAstcFiles) {
    const fs::path level = WriteLevel({{"base", 0}});
    WriteLevelCache(level, {{{0, true}, Chain(16, 16, 1)}}, 1, false);
    WriteLevelCache(level, {{{0, true}, Chain(16, 16, 9, 6, 6)}}, 1, true);
    Formats() = ChooseFormats(false, true, true, true, "astc");
    CookedTextures got = Read(level);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at({0, true}).block_width, 6);
    // With both formats on and both files present, the BC7 file is taken, which shows as a block
    // width of 0.
    Formats() = ChooseFormats(false, true, true, true, nullptr);
    got = Read(level);
    EXPECT_EQ(got.at({0, true}).block_width, 0);
    Formats() = ChooseFormats(true, false, false, false, nullptr);
    EXPECT_TRUE(Read(level).empty());
}

// A pipe or a folder where a cache should be is no cache: the readers refuse it without waiting
// for a writer that never comes.
TEST_F(CookReading, CachesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
    Formats() = {true, false};
    const fs::path level = WriteLevel({{"base", 0}, {"base", 1}});
    const fs::path image = root / "textures/stone.png";
    // Opening a pipe for reading normally waits until someone opens it for writing, so a plain
    // open would hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo(CachePath(level).c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(SharedCachePath(image, true, false).c_str(), 0644), 0);
    EXPECT_TRUE(Read(level).empty());
    CookedTexture t;
    EXPECT_FALSE(ReadSharedImageCache(image.string(), true, t));

    fs::remove(CachePath(level));
    // On POSIX systems a folder can be opened for reading and fails only on the read, so a
    // successful open proves nothing about the file.
    fs::create_directory(CachePath(level));
    EXPECT_TRUE(Read(level).empty());
}

// A BC7 chain of w x h whose every byte tells where it stands (its level, its place, `seed`), so
// bytes read into the wrong level or the wrong part of one show.
CookedTexture PatternChain(int w, int h, uint32_t seed) {
    CookedTexture t = Chain(w, h, 0);
    for (size_t l = 0; l < t.levels.size(); ++l)
        for (size_t i = 0; i < t.levels[l].bytes.size(); ++i)
            t.levels[l].bytes[i] = uint8_t((uint32_t(i) * 2654435761u >> 24) + (i >> 20) * 59 + l * 37 + seed * 101);
    t.width = w, t.height = h;
    return t;
}

void ExpectSameLevels(const CookedTexture& got, const CookedTexture& want, const char* what) {
    // Leaves this helper, not the calling test, when the counts differ, and so keeps the loop from
    // indexing past the shorter chain.
    ASSERT_EQ(got.levels.size(), want.levels.size()) << what;
    for (size_t l = 0; l < want.levels.size(); ++l) {
        EXPECT_EQ(got.levels[l].width, want.levels[l].width) << what << " level " << l;
        EXPECT_EQ(got.levels[l].height, want.levels[l].height) << what << " level " << l;
        EXPECT_TRUE(got.levels[l].bytes.ToVector() == want.levels[l].bytes.ToVector()) << what << " level " << l;
    }
}

// Levels of megabytes, read in parts at once, hold every byte where the file has it, as a stream
// read of the same file does; a later entry replaces an earlier one under the same key, and a cut
// inside a large level drops that entry and every one after it.
TEST_F(CookReading, LargeLevelsHoldEveryByteWhereTheFileHasIt) {
    Formats() = {true, false};
    const fs::path level = WriteLevel({{"base", 0}, {"occlusion", 0}});
    // The first levels hold 3145728, 910000 and 1600 bytes, so the entries mix large and small
    // reads.
    const CookedTexture a = PatternChain(2048, 1536, 1), b = PatternChain(1300, 700, 2), c = PatternChain(40, 40, 3);
    WriteLevelCache(level, {{{0, false}, a}, {{0, true}, b}, {{0, false}, c}}, 3);

    const CookedTextures got = Read(level);
    ASSERT_EQ(got.size(), 2u);
    ExpectSameLevels(got.at({0, true}), b, "the second entry");
    ExpectSameLevels(got.at({0, false}), c, "the entry that replaced the first");

    std::ifstream in(CachePath(level), std::ios::binary);
    uint32_t count = 0, image = 0;
    bool srgb = true;
    // Reading the header first leaves the stream at the first entry, which the map no longer holds
    // because the third took its key.
    ASSERT_TRUE(CheckHeader(in, false, HashFile(level), count));
    CookedTexture streamed;
    ASSERT_TRUE(ReadEntry(in, false, image, srgb, streamed));
    EXPECT_FALSE(srgb);
    ExpectSameLevels(streamed, a, "the first entry read as a stream");
    in.close();

    // The third entry and the second's smaller levels come to about 309000 bytes, so the cut
    // reaches some 91000 bytes into the second's 910000-byte first level.
    const size_t cAndBTail = 400000;  // the third entry, the second's small levels and part of its first
    WriteLevelCache(level, {{{0, false}, a}, {{0, true}, b}, {{0, false}, c}}, 3, false, cAndBTail);
    const CookedTextures cut = Read(level);
    ASSERT_EQ(cut.size(), 1u);
    // The third entry is lost with the second, so nothing replaces the first and its own bytes
    // must come back.
    ExpectSameLevels(cut.at({0, false}), a, "the entry before the cut");
}

} // namespace
