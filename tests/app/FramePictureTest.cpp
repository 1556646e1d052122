// The frame picture kept for scripts: a top-first read-back is stored bottom row first, counted.
#include <gtest/gtest.h>

#include "core/FramePicture.h"
#include "script/GameContext.h"

namespace kx {
namespace {

TEST(FramePicture, ATopFirstPictureIsKeptBottomRowFirstAndCounted) {
    GameContext context;
    // Three rows of two pixels: row r holds the value 10 r + column in every channel.
    std::vector<uint8_t> top;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) top.insert(top.end(), 3, uint8_t(10 * r + c));
    StoreFramePicture(context, top, 2, 3);
    ASSERT_EQ(context.frame_picture.size(), 18u);
    EXPECT_EQ(context.frame_picture_width, 2);
    EXPECT_EQ(context.frame_picture_height, 3);
    EXPECT_EQ(context.frame_picture[0], 20) << "the bottom row comes first";
    EXPECT_EQ(context.frame_picture[3], 21);
    EXPECT_EQ(context.frame_picture[6], 10) << "the middle row stays";
    EXPECT_EQ(context.frame_picture[12], 0);
    EXPECT_EQ(context.frame_picture_count, 1u);
    StoreFramePicture(context, std::vector<uint8_t>(5), 2, 3);   // too few bytes: nothing changes
    EXPECT_EQ(context.frame_picture_count, 1u);
    EXPECT_EQ(context.frame_picture[0], 20);
}

} // namespace
} // namespace kx
