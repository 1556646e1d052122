// The frame picture kept for scripts: a top-first read-back is stored bottom row first, counted,
// and handed to the scripts top row first; their capture requests of a frame, and what a level
// change drops.
#include <gtest/gtest.h>

#include "app/FramePicture.h"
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
    ASSERT_EQ(context.screen_pixels, top) << "the scripts' picture keeps the top row first";
    EXPECT_EQ(context.screen_width, 2);
    EXPECT_EQ(context.screen_height, 3);
    StoreFramePicture(context, std::vector<uint8_t>(5), 2, 3);   // too few bytes: nothing changes
    EXPECT_EQ(context.frame_picture_count, 1u);
    EXPECT_EQ(context.frame_picture[0], 20);
    EXPECT_EQ(context.screen_pixels, top);

    // The OpenGL read: bottom row first, the same picture.
    std::vector<uint8_t> bottom(context.frame_picture);
    GameContext gl;
    StoreFramePictureBottomFirst(gl, bottom, 2, 3);
    EXPECT_EQ(gl.frame_picture, bottom);
    EXPECT_EQ(gl.screen_pixels, top);
    EXPECT_EQ(gl.frame_picture_count, 1u);
}

TEST(FramePicture, ScriptCapturesOfAFrameAskForOnePictureAndALevelChangeDropsThem) {
    GameContext context;
    bool sceneReadback = false;
    TakeScriptCaptureRequests(context, sceneReadback);
    EXPECT_FALSE(context.frame_picture_request || sceneReadback) << "nothing asked";
    context.capture_screen_request = true;   // capture_screen() called any number of times
    TakeScriptCaptureRequests(context, sceneReadback);
    EXPECT_TRUE(context.frame_picture_request);
    EXPECT_FALSE(sceneReadback);
    EXPECT_FALSE(context.capture_screen_request) << "taken once";
    context.capture_scene_request = true;
    TakeScriptCaptureRequests(context, sceneReadback);
    EXPECT_TRUE(sceneReadback);
    EXPECT_FALSE(context.capture_scene_request);

    // A picture of the old level and requests still waiting: all gone at the level change.
    StoreFramePicture(context, std::vector<uint8_t>(12, 7), 2, 2);
    context.capture_screen_request = true;
    DropScriptCaptures(context, sceneReadback);
    EXPECT_FALSE(context.capture_screen_request || context.capture_scene_request || context.frame_picture_request ||
                 sceneReadback);
    EXPECT_TRUE(context.screen_pixels.empty()) << "screen_color answers nil in the new level";
    EXPECT_EQ(context.screen_width, 0);
    EXPECT_EQ(context.screen_height, 0);
}

} // namespace
} // namespace kx
