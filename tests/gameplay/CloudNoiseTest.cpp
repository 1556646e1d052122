// The cloud noise image: its value noise against values worked out by hand from the hash, layers
// that tile and are spread evenly, the image's encoding, and sampling with repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gameplay/Clouds.h"
#include "platform/Hashing.h"

namespace kx {
namespace {

TEST(CloudNoise, ValueNoiseMatchesTheHashAndWrapsAtTheImageEdge) {
    struct Case {
        int px, py, cells;
        uint32_t seed;
        float expected;   // computed independently from the hash and the smooth blend
    };
    for (const Case& c : {Case{0, 0, 4, 11, 0.079349f}, Case{37, 201, 16, 37, 0.605225f},
                          Case{255, 128, 64, 74, 0.085285f}, Case{100, 3, 8, 71, 0.035987f}}) {
        SCOPED_TRACE(c.px * 1000 + c.py);
        EXPECT_NEAR(Clouds::ValueNoise(c.px, c.py, c.cells, c.seed), c.expected, 1e-5f);
    }
    // The lattice wraps every `cells` cells, so one image width further is the same value, and
    // the last column blends into the first.
    for (int cells : {4, 16, 64})
        for (int py : {0, 77, 255}) {
            EXPECT_NEAR(Clouds::ValueNoise(3, py, cells, 12), Clouds::ValueNoise(3 + 256, py, cells, 12), 1e-5f);
            EXPECT_NEAR(Clouds::ValueNoise(255, py, cells, 12), Clouds::ValueNoise(-1, py, cells, 12), 1e-5f);
        }
}

TEST(CloudNoise, LayersHoldEveryEqualisedValueOnce) {
    for (const bool ridged : {false, true}) {
        SCOPED_TRACE(ridged ? "ridged" : "plain");
        std::vector<float> layer = Clouds::NoiseLayer({16, 32}, 37, ridged);
        ASSERT_EQ(layer.size(), 65536u);
        const float first = layer[0];
        std::sort(layer.begin(), layer.end());
        for (size_t k = 0; k < layer.size(); k += 997) EXPECT_EQ(layer[k], (k + 0.5f) / 65536.0f) << k;
        EXPECT_EQ(layer.back(), 65535.5f / 65536.0f);
        EXPECT_NE(first, layer[0]) << "not simply in texel order";
    }
}

TEST(CloudNoise, TheImageEncodesItsLayersAndSamplesWithRepeat) {
    const std::vector<uint8_t>& image = Clouds::NoiseImage();
    ASSERT_EQ(image.size(), 256u * 256u * 4u);
    EXPECT_EQ(&image, &Clouds::NoiseImage()) << "built once";
    const std::vector<float> cover = Clouds::NoiseLayer({4, 8, 16, 32, 64}, 11, false);
    for (size_t i : {size_t{0}, size_t{12345}, size_t{65535}}) {
        const long c16 = std::lround(65535.0f * cover[i]);
        EXPECT_EQ(image[i * 4] * 256 + image[i * 4 + 3], c16) << i;
    }
    // Sixteen-bit cover: a share c of the texels lies above 1 - c.
    int above = 0;
    for (size_t i = 0; i < 65536; ++i) above += (image[i * 4] * 256 + image[i * 4 + 3]) / 65535.0f > 0.7f;
    EXPECT_NEAR(above / 65536.0f, 0.3f, 0.001f);

    // At a texel's centre the sample is that texel; a whole repeat further it is the same, and
    // between two texels it is their blend.
    const auto at = [&](int x, int y) {
        const uint8_t* p = &image[(static_cast<size_t>(y) * 256 + x) * 4];
        return glm::vec3((p[0] * 256.0f + p[3]) / 65535.0f, p[1] / 255.0f, p[2] / 255.0f);
    };
    const glm::vec3 centre = Clouds::SampleNoise(10.5f / 256.0f, 20.5f / 256.0f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], at(10, 20)[c], 1e-5f);
    const glm::vec3 repeated = Clouds::SampleNoise(2.0f + 10.5f / 256.0f, -3.0f + 20.5f / 256.0f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(repeated[c], centre[c], 1e-4f);
    const glm::vec3 edge = Clouds::SampleNoise(0.0f, 20.5f / 256.0f);   // halfway from column 255 to 0
    const glm::vec3 blend = (at(255, 20) + at(0, 20)) * 0.5f;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(edge[c], blend[c], 1e-5f);
}

// The image is the same bytes on every run and every build: a fresh build of it hashes to the
// digest it had when the programs' clouds were tuned against it.
TEST(CloudNoise, TheImageIsTheSameBytesEveryRun) {
    const std::vector<uint8_t> image = Clouds::BuildNoiseImage();
    EXPECT_EQ(image, Clouds::NoiseImage());
    EXPECT_EQ(platform::HexText(platform::Sha256::Of(image.data(), image.size())), "275a8fdd32f6e29c739bfc6dee2fd9df861d4929915ada809cda62e7636817ca");
}

} // namespace
} // namespace kx
