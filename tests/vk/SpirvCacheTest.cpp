// The compiled-shader cache file: a round trip, and files that are refused whole (another
// build's table, a changed byte, entries that run past the end or aren't SPIR-V).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "vk/SpirvCache.h"

namespace kx::vk {
namespace {

namespace fs = std::filesystem;

// A five-word SPIR-V header (magic number, version 1.6, generator, id bound, schema) and one more
// word. The tag sets the bound and the last word, so modules with different tags compare unequal.
// It is enough for the cache, which doesn't compile or run it.
std::vector<uint32_t> Module(uint32_t tag) { return {0x07230203u, 0x00010600u, 0u, tag, 0u, tag * 3u}; }

// Code is found again by its key alone, so an input missing from the key would bring back code
// compiled from something else. Name, text, defines and the last number are each changed once
// against the same base.
TEST(SpirvCache, KeysFollowEverythingThatShapesTheCode) {
    const uint64_t base = SpirvCache::Key("a.frag", "text", "#define X 1\n", 2);
    EXPECT_EQ(base, SpirvCache::Key("a.frag", "text", "#define X 1\n", 2));
    EXPECT_NE(base, SpirvCache::Key("b.frag", "text", "#define X 1\n", 2));
    EXPECT_NE(base, SpirvCache::Key("a.frag", "text!", "#define X 1\n", 2));
    EXPECT_NE(base, SpirvCache::Key("a.frag", "text", "", 2));
    EXPECT_NE(base, SpirvCache::Key("a.frag", "text", "#define X 1\n", 1));
    // The parts can't slide into each other.
    EXPECT_NE(SpirvCache::Key("ab", "c", "", 0), SpirvCache::Key("a", "bc", "", 0));
}

TEST(SpirvCache, AFileComesBackWholeOrNotAtAll) {
    SpirvCache cache;
    cache.Add(11, Module(1));
    cache.Add(22, Module(2));
    // 77 is the key of the shader table the file belongs to; Parse must be given the same one.
    const std::vector<uint8_t> good = cache.Serialize(77);
    std::unordered_map<uint64_t, std::vector<uint32_t>> out;
    ASSERT_TRUE(SpirvCache::Parse(good, 77, out));
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(22), Module(2));

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        uint64_t table;
    };
    // Each row spoils one thing. The first leaves the bytes alone and asks for table 78 instead of
    // 77; cutting four bytes takes away exactly one word, so the length alone still looks like
    // whole words.
    const Case cases[] = {
        {"another shader table", [](std::vector<uint8_t>&) {}, 78},
        {"a changed byte", [](std::vector<uint8_t>& b) { b[b.size() - 5] ^= 1; }, 77},
        {"cut short", [](std::vector<uint8_t>& b) { b.resize(b.size() - 4); }, 77},
        {"a byte too many", [](std::vector<uint8_t>& b) { b.push_back(0); }, 77},
        {"no header", [](std::vector<uint8_t>& b) { b.resize(10); }, 77},
        {"another magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, 77},
        {"more entries than there are", [](std::vector<uint8_t>& b) { b[24] = 3; }, 77},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        // Put in before each call, so the empty map afterwards shows that a refused file also
        // clears what the caller already had.
        out[1] = Module(9);
        EXPECT_FALSE(SpirvCache::Parse(bytes, c.table, out)) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }

    // Code that isn't SPIR-V is refused even with a matching hash.
    SpirvCache odd;
    // As long as a SPIR-V header, but the first word isn't the magic number. Add and Serialize
    // take it as it is; the check happens in Parse.
    odd.Add(5, {1u, 2u, 3u, 4u, 5u});
    EXPECT_FALSE(SpirvCache::Parse(odd.Serialize(77), 77, out));
}

TEST(SpirvCache, SavesOnlyWhatChangedAndLoadsItBack) {
    const fs::path dir = fs::temp_directory_path() / ("kx_spirv_cache_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "vulkan_shaders.bin";
    SpirvCache cache;
    cache.Add(3, Module(3));
    ASSERT_TRUE(cache.Save(file, 5));
    ASSERT_TRUE(fs::exists(file));
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(fs::exists(dir / "vulkan_shaders.bin.tmp"));
    SpirvCache loaded;
    loaded.Load(file, 5);
    ASSERT_NE(loaded.Find(3), nullptr);
    EXPECT_EQ(*loaded.Find(3), Module(3));
    // With the file gone, a write would show. Save still returns true, because having nothing new
    // to write counts as success.
    fs::remove(file);
    EXPECT_TRUE(loaded.Save(file, 5));
    EXPECT_FALSE(fs::exists(file)) << "nothing was added since the load";
    std::ofstream(file, std::ios::binary) << "garbage";
    // Capturing has to start before Load, which writes its message to stderr.
    testing::internal::CaptureStderr();
    loaded.Load(file, 5);
    const std::string log = testing::internal::GetCapturedStderr();
    // The refused file also drops entry 3, which the cache held from the earlier load.
    EXPECT_EQ(loaded.Size(), 0u);
    EXPECT_NE(log.find("Vulkan: the compiled shaders start again"), std::string::npos) << log;
    // The start that found it broken writes it again whole with what it compiled.
    loaded.Add(4, Module(4));
    ASSERT_TRUE(loaded.Save(file, 5));
    SpirvCache rebuilt;
    rebuilt.Load(file, 5);
    ASSERT_NE(rebuilt.Find(4), nullptr);
    EXPECT_EQ(*rebuilt.Find(4), Module(4));
    // Just entry 4: nothing from before the broken file comes back.
    EXPECT_EQ(rebuilt.Size(), 1u);
    fs::remove_all(dir);
}

} // namespace
} // namespace kx::vk
