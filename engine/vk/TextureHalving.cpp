/*
 * Halves RGBA8 pictures by averaging 2x2 blocks and sorts mip upgrades by how many levels they
 * gain. For sRGB colour, each byte goes through a table to linear light, the four values are
 * averaged there, and a second table leads back to a byte. Both tables are built once, on the
 * first halving with usable input, and are only read afterwards. The two operations share no
 * state.
 */
#include "vk/TextureHalving.h"

#include <algorithm>
#include <cmath>

namespace kx::vk {
namespace {

struct Tables {
    float toLinear[256];
    uint8_t toSrgb[4096];
    Tables() {
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            toLinear[i] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        // The way back is indexed by linear light in 4096 steps, so that dark tones, which lie
        // close together in linear light, keep more of their distinct bytes than 256 steps would.
        for (int i = 0; i < 4096; ++i) {
            const double v = i / 4095.0;
            const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
            toSrgb[i] = uint8_t(std::clamp<long>(std::lround(s * 255.0), 0, 255));
        }
    }
};

const Tables& T() {
    // A function-local static is built on first use, and the language makes other threads wait
    // until it is complete.
    static const Tables t;
    return t;
}

} // namespace

std::vector<uint8_t> DownsampleRgba8(const uint8_t* px, int width, int height, bool srgb, int& nw, int& nh) {
    nw = std::max(width / 2, 1);
    nh = std::max(height / 2, 1);
    std::vector<uint8_t> out(size_t(nw) * nh * 4);
    // Unusable input still gives a zero-filled picture of the size reported: 0x0 yields one pixel
    // of four zero bytes.
    if (!px || width <= 0 || height <= 0) return out;
    const Tables& t = T();
    for (int y = 0; y < nh; ++y)
        for (int x = 0; x < nw; ++x) {
            // The clamp matters for an axis of length 1, where both samples are pixel 0. An odd
            // width loses its last column: 5 gives 2 pixels, from columns 0-1 and 2-3.
            const int x0 = std::min(2 * x, width - 1), x1 = std::min(2 * x + 1, width - 1);
            const int y0 = std::min(2 * y, height - 1), y1 = std::min(2 * y + 1, height - 1);
            const uint8_t* s[4] = {px + (size_t(y0) * width + x0) * 4, px + (size_t(y0) * width + x1) * 4,
                                   px + (size_t(y1) * width + x0) * 4, px + (size_t(y1) * width + x1) * 4};
            uint8_t* o = &out[(size_t(y) * nw + x) * 4];
            for (int c = 0; c < 4; ++c) {
                if (c == 3 || !srgb) {
                    // Adding 2 rounds to nearest: 1, 2, 2, 2 sum to 7, and (7 + 2) >> 2 = 2.
                    o[c] = uint8_t((s[0][c] + s[1][c] + s[2][c] + s[3][c] + 2) >> 2);
                } else {
                    // Two black and two white pixels average 0.5, index 2048, byte 188; averaging
                    // the bytes directly would give 128.
                    const float sum = t.toLinear[s[0][c]] + t.toLinear[s[1][c]] + t.toLinear[s[2][c]] + t.toLinear[s[3][c]];
                    const int i = std::clamp(int(sum * 0.25f * 4095.0f + 0.5f), 0, 4095);
                    o[c] = t.toSrgb[i];
                }
            }
        }
    return out;
}

void StreamOrder(std::vector<PendingUpgrade>& pending) {
    std::sort(pending.begin(), pending.end(), [](const PendingUpgrade& a, const PendingUpgrade& b) {
        const int ga = a.currentLevel - a.wantedLevel, gb = b.currentLevel - b.wantedLevel;
        if (ga != gb) return ga > gb;
        return a.priority > b.priority;
    });
}

} // namespace kx::vk
