// The cooking tool over small hand-made levels: which textures go where, the files it writes,
// the shared caches handled once per process, and its failures.
#include <gtest/gtest.h>

#include <fstream>

#include "CookFixture.h"
#include "devtools/cook/Cook.h"
#include "devtools/cook/Encoders.h"

namespace fs = std::filesystem;
using namespace kx;
using namespace kx::cook;

namespace {

// Cooks small levels written by the fixture and reads the resulting cache files back to check
// their contents. ReadFile parses a file into a ReadBack, whose ok flag means that the header
// matched, the announced entries were read and nothing followed them. Sides then reduces a texture
// to comparable level sizes. Since the header check takes the hash of the source file, the tests
// hash the level for its own cache and the picture for a shared one. Shared pictures already
// handled are remembered for the life of the process, so a test that counts encodings depends on
// what was cooked before it.
struct ReadBack {
    uint32_t count = 0;
    std::vector<std::pair<uint32_t, CookedTexture>> entries;
    bool ok = false;
};

// Any early return leaves ok false, with the entries parsed so far still in the result, so callers
// assert ok before they index entries.
ReadBack ReadFile(const fs::path& path, uint64_t hash, bool astc = false) {
    ReadBack r;
    std::ifstream in(path, std::ios::binary);
    if (!CheckHeader(in, astc, hash, r.count)) return r;
    for (uint32_t i = 0; i < r.count; ++i) {
        uint32_t image = 0;
        bool srgb = false;
        CookedTexture t;
        if (!ReadEntry(in, astc, image, srgb, t)) return r;
        r.entries.push_back({image, std::move(t)});
    }
    // Bytes left over after the last announced entry make the file fail too, not just missing
    // ones.
    r.ok = in.peek() == EOF;
    return r;
}

std::vector<std::pair<int, size_t>> Sides(const CookedTexture& t) {
    std::vector<std::pair<int, size_t>> out;
    // Packs both sides into one readable number: 20 by 12 becomes 2012 and 8 by 8 becomes 808.
    // This stays unambiguous while the height is below 100.
    for (const Level& l : t.levels) out.push_back({l.width * 100 + l.height, l.bytes.size()});
    return out;
}

class CookLevels : public test::CookFolder {};

TEST_F(CookLevels, EmbeddedAndSharedPictures) {
    // Image 0 is embedded and goes into the level's cache; image 1 is a file and gets caches
    // beside itself. Its use as base colour asks for the sRGB version and its use as occlusion for
    // the linear one, hence two files.
    const fs::path level = WriteLevel({{"base", 0}, {"base", 1}, {"occlusion", 1}});
    std::string error;
    ASSERT_TRUE(CookLevel(level.string(), &error)) << error;
    const ReadBack cache = ReadFile(root / "cook.kxcache", HashFile(level));
    ASSERT_TRUE(cache.ok);
    ASSERT_EQ(cache.count, 1u);
    EXPECT_EQ(cache.entries[0].first, 0u);
    // BC7 stores 16 bytes for a block of 4 by 4 pixels: 16 by 16 is 16 blocks, or 256 bytes. The 2
    // by 2 and 1 by 1 levels still take a whole block.
    const std::vector<std::pair<int, size_t>> embedded = {{1616, 256}, {808, 64}, {404, 16}, {202, 16}, {101, 16}};
    EXPECT_EQ(Sides(cache.entries[0].second), embedded);
    // Sides that are no multiple of 4 round up to whole blocks: 20 by 12 is 5 * 3 blocks (240
    // bytes), 10 by 6 is 3 * 2 (96), 5 by 3 is 2 * 1 (32).
    const std::vector<std::pair<int, size_t>> stone = {{2012, 240}, {1006, 96}, {503, 32}, {201, 16}, {101, 16}};
    for (const char* name : {"stone.srgb.kxcache", "stone.linear.kxcache"}) {
        const ReadBack shared = ReadFile(root / "textures" / name, HashFile(root / "textures/stone.png"));
        ASSERT_TRUE(shared.ok) << name;
        ASSERT_EQ(shared.count, 1u);
        EXPECT_EQ(shared.entries[0].first, kSharedImage);
        EXPECT_EQ(Sides(shared.entries[0].second), stone) << name;
    }
    EXPECT_FALSE(fs::exists(root / "cook.kxcache.part"));
}

TEST_F(CookLevels, AstcBlocksFollowTheColourSpace) {
    // One embedded image used in both colour spaces yields two entries in the level's cache.
    const fs::path level = WriteLevel({{"base", 0}, {"occlusion", 0}});
    ASSERT_TRUE(CookLevelAstc(level.string(), nullptr));
    const ReadBack cache = ReadFile(root / "cook.astc.kxcache", HashFile(level), true);
    ASSERT_TRUE(cache.ok);
    ASSERT_EQ(cache.count, 2u);
    EXPECT_EQ(cache.entries[0].second.block_width, 4);  // linear first
    EXPECT_EQ(cache.entries[1].second.block_width, 6);
    // 16 pixels need three blocks of 6 on each side, and an ASTC block is 16 bytes whatever its
    // footprint.
    EXPECT_EQ(cache.entries[1].second.levels[0].bytes.size(), 3u * 3u * 16u);
}

TEST_F(CookLevels, ASharedPictureIsCookedOncePerProcess) {
    const fs::path level = WriteLevel({{"emissive", 1}}, "textures/stone.png", 16, 16, "once.gltf");
    int calls = 0;
    // Wraps the real BC7 encoder, so the files written are valid while the calls are counted.
    const Encoder counting = [&](std::vector<uint8_t> rgba, int w, int h, bool, int) {
        ++calls;
        return EncodeBC7(std::move(rgba), w, h);
    };
    ASSERT_TRUE(CookLevelWith(level.string(), false, counting, nullptr));
    // With the file gone, the second cook can't be skipping the picture because a matching cache
    // is on disk; what remains is the memory of handled paths.
    fs::remove(root / "textures/stone.srgb.kxcache");
    ASSERT_TRUE(CookLevelWith(level.string(), false, counting, nullptr));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(root / "textures/stone.srgb.kxcache")) << "handled paths are not cooked again";
    EXPECT_TRUE(fs::exists(root / "once.kxcache"));
}

TEST_F(CookLevels, LevelsWithoutCookableFiles) {
    struct Case { const char* what; std::vector<test::SlotUse> slots; std::string uri; uint32_t count; size_t levels; } cases[] = {
        {"no materials", {}, "textures/stone.png", 0, 0},
        {"a data: URI is embedded and gets no levels", {{"normal", 1}}, "data:image/png;base64,AAAA", 1, 0},
        {"a missing file is not cooked", {{"mr", 1}}, "textures/missing.png", 0, 0},
    };
    for (const Case& c : cases) {
        const fs::path level = WriteLevel(c.slots, c.uri);
        EXPECT_TRUE(CookLevel(level.string(), nullptr)) << c.what;
        // The hash is taken from the level as this case wrote it, so a cache left by the case
        // before can't pass for this one.
        const ReadBack cache = ReadFile(root / "cook.kxcache", HashFile(level));
        EXPECT_TRUE(cache.ok) << c.what;
        EXPECT_EQ(cache.count, c.count) << c.what;
        // A wrong count doesn't stop the test, so an empty list must not be indexed.
        if (!cache.entries.empty()) {
            EXPECT_EQ(cache.entries[0].second.levels.size(), c.levels) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(root / "textures/missing.linear.kxcache"));
}

TEST_F(CookLevels, Failures) {
    std::string error;
    EXPECT_FALSE(CookLevel((root / "nothing.gltf").string(), &error));
    EXPECT_EQ(error, "could not read " + (root / "nothing.gltf").string());
    EXPECT_FALSE(CookLevel((root / "nothing.gltf").string(), nullptr));
    // A level cache that can't be written: its folder is a file.
    const fs::path level = WriteLevel({{"base", 0}});
    // A folder standing at the temporary name keeps the file from being opened for writing. The
    // message still names the final path.
    fs::create_directories(root / "cook.kxcache.part");
    // Cleared so that the text checked below can only come from this call.
    error.clear();
    EXPECT_FALSE(CookLevel(level.string(), &error));
    EXPECT_EQ(error, "could not write " + (root / "cook.kxcache").string());
}

TEST_F(CookLevels, AnUndeterminableFileThrows) {
    // A name of over 300 characters exceeds the usual limit of 255, so asking about the file gives
    // an error rather than "not found". That error leaves CookLevel as an exception, not as a
    // false result.
    const fs::path level = WriteLevel({{"base", 1}}, "textures/" + std::string(300, 'n') + ".png");
    EXPECT_THROW(CookLevel(level.string(), nullptr), fs::filesystem_error);
}

} // namespace
