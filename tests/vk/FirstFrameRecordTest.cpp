// The record of what each level's first frame read: a level's entry is found only for the
// catalogue it was written for, a level keeps one line (its newest first, the oldest levels
// dropped past the limit), the text reads back as written, and lines that don't read are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vk/FirstFrameRecord.h"

namespace kx::vk {
namespace {

TEST(FirstFrameRecord, AnEntryIsFoundForItsLevelAndCatalogueAlone) {
    FirstFrameRecord record;
    EXPECT_TRUE(record.Keep({0xabc, {4, 0, 17}, "/levels/town.glb"}));
    EXPECT_TRUE(record.Keep({0xabc, {1}, "/levels/my small level.glb"}));
    ASSERT_NE(record.Find("/levels/town.glb", 0xabc), nullptr);
    EXPECT_EQ(record.Find("/levels/town.glb", 0xabc)->jobs, (std::vector<size_t>{4, 0, 17}));
    EXPECT_EQ(record.Find("/levels/town.glb", 0xabd), nullptr);
    EXPECT_EQ(record.Find("/levels/other.glb", 0xabc), nullptr);

    EXPECT_FALSE(record.Keep({0xabc, {1}, "/levels/my small level.glb"}));   // the same: nothing to write
    EXPECT_TRUE(record.Keep({0xdef, {2, 3}, "/levels/town.glb"}));           // another catalogue replaces it
    ASSERT_EQ(record.Entries().size(), 2u);
    EXPECT_EQ(record.Entries()[0].queue_hash, 0xdefu);
    EXPECT_EQ(record.Find("/levels/town.glb", 0xabc), nullptr);

    FirstFrameRecord read;
    read.Parse(record.Text());
    ASSERT_EQ(read.Entries().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read.Entries()[i].level, record.Entries()[i].level);
        EXPECT_EQ(read.Entries()[i].queue_hash, record.Entries()[i].queue_hash);
        EXPECT_EQ(read.Entries()[i].jobs, record.Entries()[i].jobs);
    }
}

TEST(FirstFrameRecord, TheNewestLevelsAreKept) {
    FirstFrameRecord record;
    for (size_t i = 0; i < FirstFrameRecord::kMaxLevels + 3; ++i) record.Keep({1, {i}, "level" + std::to_string(i)});
    EXPECT_EQ(record.Entries().size(), FirstFrameRecord::kMaxLevels);
    EXPECT_NE(record.Find("level" + std::to_string(FirstFrameRecord::kMaxLevels + 2), 1), nullptr);
    EXPECT_EQ(record.Find("level0", 1), nullptr);
}

TEST(FirstFrameRecord, LinesThatDontReadAreSkipped) {
    const std::string good = "1f 3,4\tgood.glb\n";
    for (const char* bad : {"", "1f\tno places.glb", "zz 1\tbad hash.glb", "1f 1,,2\tempty place.glb",
                            "1f 1,x\tnot a number.glb", "1f 99999\tpast the limit.glb", "1f 1 no tab.glb",
                            "11112222333344445 1\thash too long.glb"}) {
        FirstFrameRecord record;
        record.Parse(std::string(bad) + "\n" + good + "1f 7\tgood.glb\n");   // a level's second line too
        ASSERT_EQ(record.Entries().size(), 1u) << bad;
        EXPECT_EQ(record.Entries()[0].jobs, (std::vector<size_t>{3, 4})) << bad;
    }
}

TEST(FirstFrameRecord, TheFileReadsBackAndAMissingOneHoldsNothing) {
    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "first_frame_record";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    FirstFrameRecord record;
    record.Load(folder / "none.txt");
    EXPECT_TRUE(record.Entries().empty());
    record.Keep({0x1234, {0, 2}, "town.glb"});
    ASSERT_TRUE(record.Save(folder / "vulkan_first_frame.txt"));
    FirstFrameRecord read;
    read.Load(folder / "vulkan_first_frame.txt");
    ASSERT_NE(read.Find("town.glb", 0x1234), nullptr);
    EXPECT_EQ(read.Find("town.glb", 0x1234)->jobs, (std::vector<size_t>{0, 2}));
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace kx::vk
