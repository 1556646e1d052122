// A face's block of channel targets: each channel grows and empties in place, the others keep
// their records and their order, and a copy is a block of its own.
#include <gtest/gtest.h>

#include <vector>

#include "gameplay/FaceTargets.h"

using namespace kx;

namespace {

FaceTargetRef Target(std::int32_t index) { return {entt::make_entity(7, 0), index, 0.0f, -1.0f}; }

std::vector<std::int32_t> Indices(FaceChannelTargets::ConstList channel) {
    std::vector<std::int32_t> out;
    for (const FaceTargetRef& ref : channel) out.push_back(ref.index);
    return out;
}

std::vector<std::int32_t> AllIndices(const FaceChannelTargets& targets) {
    std::vector<std::int32_t> out;
    for (const FaceTargetRef& ref : targets.All()) out.push_back(ref.index);
    return out;
}

TEST(FaceChannelTargets, ChannelsGrowAndEmptyInPlaceAndTheOthersKeepTheirTargets) {
    FaceChannelTargets t;
    const FaceChannelTargets& read = t;
    // Added out of channel order, each channel after the one before it in the block.
    t[12].push_back(Target(120));
    t[3].push_back(Target(30));
    t[12].push_back(Target(121));
    t[15].push_back(Target(150));
    t[3].push_back(Target(31));
    EXPECT_EQ(AllIndices(t), (std::vector<std::int32_t>{30, 31, 120, 121, 150}));
    EXPECT_EQ(Indices(read[3]), (std::vector<std::int32_t>{30, 31}));
    EXPECT_EQ(Indices(read[12]), (std::vector<std::int32_t>{120, 121}));
    EXPECT_EQ(read[12].offset(), 2u);
    EXPECT_EQ(read[12].front().index, 120);
    EXPECT_EQ(read[12].back().index, 121);
    EXPECT_EQ(&t[12][1], t.All().data() + 3);
    std::size_t filled = 0, targets = 0;
    for (const auto& channel : read) {
        filled += !channel.empty();
        targets += channel.size();
    }
    EXPECT_EQ(filled, 3u);
    EXPECT_EQ(targets, 5u);
    // A write through a channel lands in the block.
    t[15][0].written = 0.5f;
    EXPECT_EQ(t.All()[4].written, 0.5f);
    // A middle channel emptied: the rest move up, unchanged.
    t[3].clear();
    EXPECT_TRUE(read[3].empty());
    EXPECT_EQ(AllIndices(t), (std::vector<std::int32_t>{120, 121, 150}));
    EXPECT_EQ(Indices(read[15]), (std::vector<std::int32_t>{150}));
    EXPECT_EQ(read[15][0].written, 0.5f);
    const std::vector<FaceTargetRef> copy = t[12];
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[1].index, 121);
    t.Clear();
    EXPECT_TRUE(t.All().empty());
    for (const auto& channel : read) EXPECT_TRUE(channel.empty());
}

TEST(FaceChannelTargets, ACopyIsItsOwnAndEveryChangeGivesANewRevision) {
    FaceChannelTargets a;
    const std::uint64_t empty = a.Revision();
    a[12].push_back(Target(1));
    const std::uint64_t one = a.Revision();
    EXPECT_NE(one, empty);
    FaceChannelTargets b = a;
    EXPECT_EQ(b.Revision(), one) << "the same targets";
    b[12].push_back(Target(2));
    a[12].push_back(Target(3));
    EXPECT_NE(a.Revision(), b.Revision()) << "the same count, other targets";
    EXPECT_EQ(AllIndices(a), (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(AllIndices(b), (std::vector<std::int32_t>{1, 2}));
    const std::uint64_t before = a.Revision();
    a[5].clear();
    EXPECT_EQ(a.Revision(), before) << "an empty channel emptied changes nothing";
    a[12].clear();
    EXPECT_NE(a.Revision(), before);
}

} // namespace
