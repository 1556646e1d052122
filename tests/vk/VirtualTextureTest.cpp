// The virtual texture's rules on the CPU: the page size and pool limits, page parents and keys,
// which decals lie flat enough to bake, and the header while it is off.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "vk/VirtualTexture.h"

namespace kx::vk::vt {
namespace {

TEST(VirtualTexture, PageSizeAndPoolLimits) {
    EXPECT_FLOAT_EQ(PageSize(0.02f), 0.05f);
    EXPECT_FLOAT_EQ(PageSize(2.0f), 2.0f);
    struct Case {
        int32_t setting;
        uint32_t maxImage, pages, across;
    } cases[] = {
        {10, 16384, 16, 4},      // below the floor
        {5000, 16384, 4096, 64}, // above the ceiling
        {1000, 16384, 1000, 32}, // 32 x 32 holds it
        {5000, 4096, 1024, 32},  // the device's largest image holds 32 pages across
    };
    for (const Case& c : cases) {
        const Pool p = PoolSize(c.setting, c.maxImage);
        EXPECT_EQ(p.pages, c.pages) << c.setting << " " << c.maxImage;
        EXPECT_EQ(p.across, c.across) << c.setting << " " << c.maxImage;
    }
}

TEST(VirtualTexture, ParentsKeysAndWindows) {
    const int64_t pages[][2] = {{-1, -1}, {-3, -2}, {-2, -1}, {0, 0}, {5, 2}};
    for (const auto& p : pages) EXPECT_EQ(Parent(p[0]), p[1]) << p[0];
    EXPECT_EQ(PageKey(3, -1, 2) >> 60, 3u);
    EXPECT_EQ((PageKey(3, -1, 2) >> 30) & ((1u << 30) - 1), (1u << 30) - 1) << "x -1 as 30 bits";
    EXPECT_EQ(PageKey(3, -1, 2) & ((1u << 30) - 1), 2u);
    EXPECT_NE(PageKey(0, 1, 0), PageKey(0, 0, 1));
    EXPECT_EQ(WindowOrigin(10.5, 1.0f), 10 - 32);
    EXPECT_EQ(WindowOrigin(-0.5, 2.0f), -1 - 32);
}

TEST(VirtualTexture, OnlyDecalsLyingFlatAreBaked) {
    const glm::mat4 upright(1.0f);
    EXPECT_TRUE(DecalLiesFlat(upright));
    const glm::mat4 tilted = glm::rotate(glm::mat4(1.0f), glm::radians(50.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    EXPECT_NEAR(tilted[1].y, 0.643f, 1e-3f);
    EXPECT_FALSE(DecalLiesFlat(tilted)) << "tilted 50 degrees from vertical";
    EXPECT_TRUE(DecalLiesFlat(glm::scale(glm::rotate(glm::mat4(1.0f), glm::radians(40.0f), glm::vec3(0, 0, 1)),
                                         glm::vec3(3.0f))));
}

TEST(VirtualTexture, TheHeaderIsOffUntilItRuns) {
    HeaderInputs in;
    const auto off = MakeHeader(in);
    for (uint32_t w : off) EXPECT_EQ(w, 0u);
    in.on = true;
    in.page_size = 0.5f;
    in.atlas_across = 32;
    in.origins[0] = -40;
    const auto on = MakeHeader(in);
    EXPECT_EQ(on[0], 1u);
    EXPECT_EQ(on[1], 14u);
    EXPECT_EQ(on[2], 120u);
    EXPECT_EQ(on[3], 4u);
    EXPECT_EQ(std::bit_cast<float>(on[4]), 0.5f);
    EXPECT_EQ(on[5], 64u);
    EXPECT_EQ(std::bit_cast<float>(on[7]), 1.0f / 4096.0f);
    EXPECT_EQ(std::bit_cast<int32_t>(on[16]), -40);
}

} // namespace
} // namespace kx::vk::vt
