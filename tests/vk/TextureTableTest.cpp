// The bindless texture table's bookkeeping: which slots come back when their textures are held
// by nobody else, what goes with them, and when they are free for new textures.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "render_data/Texture.h"
#include "vk/TextureTable.h"

namespace kx::vk {
namespace {

VkImage Handle(uintptr_t n) { return reinterpret_cast<VkImage>(n); }

// A table past its fixed slots: slot 11 held by `kept` (which the test holds too), slot 12 by a
// texture only the table holds, with a pixelated twin in slot 13 and a stream record.
struct TableWithTwoTextures {
    TextureTable table;
    std::shared_ptr<Texture> kept = std::make_shared<Texture>();
    const Texture* dropped = nullptr;

    TableWithTwoTextures() {
        table.images.resize(14);
        table.images[11].image = Handle(11);
        table.images[12].image = Handle(12);
        table.slotBytes.assign(14, 0);
        table.slotBytes[11] = 100;
        table.slotBytes[12] = 300;
        table.bytes = 400;
        table.slots[kept.get()] = {11, kept};
        auto alone = std::make_shared<Texture>();
        dropped = alone.get();
        table.slots[dropped] = {12, std::move(alone)};
        table.pixelatedTwins[12] = 13;
        table.streamRecords[12] = StreamRecord{};
        table.streamRecords[11] = StreamRecord{};
    }
};

TEST(TextureTable, TakesBackOnlyTheSlotsNobodyElseHoldsWithWhatGoesWithThem) {
    TableWithTwoTextures t;
    const std::vector<TextureTable::Taken> taken = t.table.TakeUnused();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].texture, t.dropped);
    EXPECT_EQ(taken[0].slot, 12);
    EXPECT_EQ(taken[0].twin, 13);
    EXPECT_EQ(taken[0].image.image, Handle(12)) << "the image leaves with the slot, to be destroyed later";

    EXPECT_EQ(t.table.images[12].image, VK_NULL_HANDLE);
    EXPECT_EQ(t.table.images[11].image, Handle(11));
    EXPECT_EQ(t.table.slots.count(t.dropped), 0u);
    EXPECT_EQ(t.table.slots.count(t.kept.get()), 1u);
    EXPECT_EQ(t.table.bytes, 100u);
    EXPECT_EQ(t.table.slotBytes[12], 0u);
    EXPECT_EQ(t.table.streamRecords.count(12), 0u);
    EXPECT_EQ(t.table.streamRecords.count(11), 1u);
    EXPECT_TRUE(t.table.pixelatedTwins.empty());
    EXPECT_TRUE(t.table.freeSlots.empty()) << "the slots stay taken until the frames reading them retire";

    EXPECT_TRUE(t.table.TakeUnused().empty()) << "a slot comes back once";
    t.table.ReturnSlots(taken[0]);
    ASSERT_EQ(t.table.freeSlots.size(), 2u);
    EXPECT_EQ(t.table.freeSlots[0], 12u);
    EXPECT_EQ(t.table.freeSlots[1], 13u);
}

TEST(TextureTable, ATextureHeldElsewhereKeepsItsSlotUntilLetGo) {
    TableWithTwoTextures t;
    t.table.TakeUnused();
    t.kept.reset();
    const std::vector<TextureTable::Taken> taken = t.table.TakeUnused();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].slot, 11);
    EXPECT_EQ(taken[0].twin, -1) << "no twin was made for it";
    EXPECT_EQ(t.table.bytes, 0u);
    EXPECT_TRUE(t.table.slots.empty());
}

} // namespace
} // namespace kx::vk
