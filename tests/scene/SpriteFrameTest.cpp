// Which cell of a flip-book a sprite reads, and where its quad lands.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "scene/components/Render.h"

namespace kx {
namespace {

// The first fields are copied into a Sprite and the last two are the expected results. uv holds
// the scale in xy and the offset in zw; clamp holds the low corner in xy and the high corner in
// zw.
struct FrameCase {
    const char* name;
    int cols, rows, frame;
    bool flip_x, flip_y, pixelated;
    glm::ivec2 image_size;
    glm::vec4 uv, clamp;
};

TEST(SpriteFrame, CellScaleOffsetAndClamp) {
    // Frame 5 of a 4x4 grid is column 5 % 4 = 1 and row 5 / 4 = 1, so both offsets are 0.25. A
    // flip negates the scale and starts from the cell's far edge: frame 1 of 2x2 runs u from 1.0
    // down to 0.5. Unless pixelated, the clamp shrinks by half a texel: 0.5 / 20 = 0.025 turns
    // 0.5..1 into 0.525..0.975.
    const FrameCase cases[] = {
        {"single picture", 1, 1, 0, false, false, false, {100, 50}, {1, 1, 0, 0}, {0.005f, 0.01f, 0.995f, 0.99f}},
        {"frame 5 of 4x4", 4, 4, 5, false, false, true, {64, 64}, {0.25f, 0.25f, 0.25f, 0.25f}, {0.25f, 0.25f, 0.5f, 0.5f}},
        {"frame past the end shows the last", 4, 4, 100, false, false, true, {64, 64},
         {0.25f, 0.25f, 0.75f, 0.75f}, {0.75f, 0.75f, 1.0f, 1.0f}},
        {"negative frame shows the first", 2, 2, -3, false, false, true, {8, 8}, {0.5f, 0.5f, 0, 0}, {0, 0, 0.5f, 0.5f}},
        {"zero grid is one cell", 0, 0, 2, false, false, true, {8, 8}, {1, 1, 0, 0}, {0, 0, 1, 1}},
        {"flips mirror inside the cell, clamp stays unflipped", 2, 2, 1, true, true, true, {8, 8},
         {-0.5f, -0.5f, 1.0f, 0.5f}, {0.5f, 0.0f, 1.0f, 0.5f}},
        {"filtered inset by half a texel", 2, 1, 1, false, false, false, {20, 10}, {0.5f, 1, 0.5f, 0},
         {0.525f, 0.05f, 0.975f, 0.95f}},
        {"empty picture size insets by half", 1, 1, 0, false, false, false, {0, 0}, {1, 1, 0, 0}, {0.5f, 0.5f, 0.5f, 0.5f}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sprite s;
        s.grid_cols = c.cols;
        s.grid_rows = c.rows;
        s.frame = c.frame;
        s.flip_x = c.flip_x;
        s.flip_y = c.flip_y;
        s.pixelated = c.pixelated;
        s.image_size = c.image_size;
        // -9 lies outside every expected value, so a component that FrameUV left unwritten would
        // fail.
        glm::vec4 uv(-9.0f), clamp(-9.0f);
        s.FrameUV(uv, clamp);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(uv[i], c.uv[i], 1e-6f) << "uv " << i;
            EXPECT_NEAR(clamp[i], c.clamp[i], 1e-6f) << "clamp " << i;
        }
    }
}

TEST(SpriteFrame, MatrixPlacesTheUnitQuadInTheWorld) {
    Sprite s;
    s.size = {2.0f, 3.0f};
    s.center = {0.0f, 1.5f, 0.0f};
    s.axis_u = {0.0f, 0.0f, 1.0f};
    s.axis_v = {0.0f, 1.0f, 0.0f};
    const glm::mat4 world = glm::translate(glm::mat4(1.0f), glm::vec3(10.0f, 0.0f, 0.0f));
    const glm::mat4 m = SpriteMatrix(s, world);
    auto at = [&](float x, float y) { return glm::vec3(m * glm::vec4(x, y, 0.0f, 1.0f)); };
    // Corners: the picture's right edge lies along +z (width 2), its top 3 m above the ground.
    EXPECT_NEAR(glm::distance(at(-0.5f, -0.5f), glm::vec3(10, 0, -1)), 0.0f, 1e-6f);
    // x is the world matrix's 10, y is 1.5 + 0.5 * 3 = 3 and z is 0.5 * 2 = 1.
    EXPECT_NEAR(glm::distance(at(0.5f, 0.5f), glm::vec3(10, 3, 1)), 0.0f, 1e-6f);
    // The normal is the unit cross of the axes (here -x), not scaled by the size.
    EXPECT_NEAR(glm::distance(glm::vec3(m[2]), glm::vec3(-1, 0, 0)), 0.0f, 1e-6f);
    // Parallel axes leave a finite matrix.
    s.axis_v = s.axis_u;
    // The cross of parallel axes is zero, and normalizing that would put NaN into the normal's
    // column.
    const glm::mat4 flat = SpriteMatrix(s, world);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_TRUE(std::isfinite(flat[c][r]));
}

} // namespace
} // namespace kx
