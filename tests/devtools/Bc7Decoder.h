/*
 * Turns one 16-byte BC7 block into 16 RGBA texels of one byte per channel. DecodeBc7Block finds
 * the mode, looks up its field widths and reads the fields in stream order through a single
 * Bc7Bits cursor, so no read can be dropped or moved without shifting what follows. The endpoints
 * are then widened to 8 bits and blended by the index weights. The subset shapes and anchors come
 * from the encoder's own tables.
 */
#pragma once
// A BC7 block decoder of the tests' own, written from the format, for the modes of one and two
// subsets without an index selection bit (1, 3, 5, 6, 7). Used to check what the encoder writes.
#include <cstdint>
#include <cstring>

#include "devtools/cook/Bc7Encoder.h"

namespace kx::test {

class Bc7Bits {
public:
    explicit Bc7Bits(const uint8_t* block) : block_(block) {}
    // Bits come lowest first within a byte, and the first one read becomes bit 0 of the result.
    // Taking 0 bits returns 0 and leaves the cursor alone, so fields a mode lacks can be read
    // without a test.
    uint32_t Take(int bits) {
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i, ++pos_) v |= uint32_t((block_[pos_ >> 3] >> (pos_ & 7)) & 1u) << i;
        return v;
    }
    int Position() const { return pos_; }

private:
    const uint8_t* block_;
    int pos_ = 0;
};

// The mode of a block: the number of zero bits before its first one bit (8: reserved).
inline int Bc7Mode(const uint8_t* block) {
    for (int m = 0; m < 8; ++m)
        if ((block[m >> 3] >> (m & 7)) & 1u) return m;
    return 8;
}

struct Bc7ModeInfo {
    int subsets, partitionBits, rotationBits, colorBits, alphaBits, pbitsPerEndpoint, pbitsShared, indexBits, index2Bits;
};

inline bool DecodeBc7Block(const uint8_t* block, uint8_t out[64]) {
    static const Bc7ModeInfo modes[8] = {
        {3, 4, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 5, 0, 0, 0, 2, 0},
        {2, 6, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 7, 8, 0, 0, 2, 2},
        {1, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 5, 5, 1, 0, 2, 0}};
    static const uint8_t w2[4] = {0, 21, 43, 64}, w3[8] = {0, 9, 18, 27, 37, 46, 55, 64},
                         w4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};
    const int mode = Bc7Mode(block);
    // Modes 0 and 2 have three subsets, which e and p have no room for, and mode 4 has the index
    // selection bit. Their table rows just keep the row number equal to the mode.
    if (mode == 0 || mode == 2 || mode == 4 || mode == 8) return false;
    const Bc7ModeInfo& m = modes[mode];
    Bc7Bits bits(block);
    bits.Take(mode + 1);
    const int shape = int(bits.Take(m.partitionBits));
    const int rotation = int(bits.Take(m.rotationBits));
    int e[4][4] = {};  // [subset * 2 + endpoint][channel]
    const int endpoints = m.subsets * 2;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < endpoints; ++k) e[k][c] = int(bits.Take(m.colorBits));
    for (int k = 0; k < endpoints; ++k) e[k][3] = m.alphaBits ? int(bits.Take(m.alphaBits)) : 255;
    int p[4] = {};
    if (m.pbitsPerEndpoint)
        for (int k = 0; k < endpoints; ++k) p[k] = int(bits.Take(1));
    if (m.pbitsShared)
        for (int s = 0; s < m.subsets; ++s) p[2 * s] = p[2 * s + 1] = int(bits.Take(1));
    const bool hasP = m.pbitsPerEndpoint || m.pbitsShared;
    // Repeats the top bits in the low ones so that full scale stays full: 31 in 5 bits becomes 248
    // | 7 = 255.
    auto expand = [](int v, int b) { v <<= (8 - b); return v | (v >> b); };
    for (int k = 0; k < endpoints; ++k) {
        for (int c = 0; c < 3; ++c) e[k][c] = hasP ? expand((e[k][c] << 1) | p[k], m.colorBits + 1) : expand(e[k][c], m.colorBits);
        if (m.alphaBits) e[k][3] = hasP ? expand((e[k][3] << 1) | p[k], m.alphaBits + 1) : expand(e[k][3], m.alphaBits);
    }
    auto subsetOf = [&](int i) { return m.subsets == 2 ? int((cook::kBc7TwoSubsetShapes[shape] >> i) & 1u) : 0; };
    const int anchor2 = m.subsets == 2 ? cook::kBc7TwoSubsetAnchors[shape] : -1;
    int index[16], index2[16] = {};
    // An anchor texel's top index bit is zero by the format and isn't stored, so it reads one bit
    // fewer.
    for (int i = 0; i < 16; ++i) index[i] = int(bits.Take((i == 0 || i == anchor2) ? m.indexBits - 1 : m.indexBits));
    if (m.index2Bits)
        for (int i = 0; i < 16; ++i) index2[i] = int(bits.Take(i == 0 ? m.index2Bits - 1 : m.index2Bits));
    if (bits.Position() != 128) return false;
    const uint8_t* wc = m.indexBits == 2 ? w2 : m.indexBits == 3 ? w3 : w4;
    for (int i = 0; i < 16; ++i) {
        const int s = subsetOf(i);
        const int* a = e[2 * s];
        const int* b = e[2 * s + 1];
        for (int c = 0; c < 4; ++c) {
            const int w = (m.index2Bits && c == 3) ? w2[index2[i]] : wc[index[i]];
            // The weights run to 64, and adding 32 before the shift rounds: from 0 to 255 at w =
            // 21 gives 5387 >> 6 = 84.
            out[i * 4 + c] = uint8_t(((64 - w) * a[c] + w * b[c] + 32) >> 6);
        }
        if (rotation) std::swap(out[i * 4 + 3], out[i * 4 + rotation - 1]);
    }
    return true;
}

} // namespace kx::test
