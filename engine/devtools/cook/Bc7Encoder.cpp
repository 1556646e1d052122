/*
 * Compresses a block of 16 RGBA texels into 16 bytes of BC7, trying modes 6 and 1 for opaque
 * blocks and modes 6, 5 and 7 for the rest. Each attempt fits endpoints and indices to one or two
 * subsets, turns the endpoints where an anchor index needs it, writes a complete block and offers
 * it with its error; the lowest weighted error wins. A fit starts from the texels' main axis and
 * may be refined by least squares. The solid-colour and shape-link tables are shared by all
 * blocks, so they are built once before the first search.
 */
#include "devtools/cook/Bc7Encoder.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kx::cook {

// Bit i of an entry is the subset of texel i. The position in the table is the shape number
// written into the block, so the order belongs to the format and must not change.
const uint16_t kBc7TwoSubsetShapes[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};

// Entry for entry with the shapes: the texel of subset 1 whose index is stored one bit short.
// Subset 0 has texel 0 as its anchor in every shape.
const uint8_t kBc7TwoSubsetAnchors[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,
    8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,
    15, 15, 15, 15, 15, 2,  2,  15};

namespace {

// Weights in 64ths. Each table is symmetric, entry k and entry top - k adding up to 64 (21 + 43, 9
// + 55), and FixAnchor relies on that when it mirrors indices.
const uint8_t kWeights2[4] = {0, 21, 43, 64};
const uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

const uint8_t* WeightsFor(int indexBits) {
    return indexBits == 2 ? kWeights2 : indexBits == 3 ? kWeights3 : kWeights4;
}

// A p-bit is an extra lowest bit under all of an endpoint's channels. Shared gives both endpoints
// of a subset the same one; Unique gives each its own.
enum class PBits { None, Shared, Unique };

// What one subset's endpoints and indices are made of in a mode.
struct ModeShape {
    // Bits stored per channel, the p-bit not counted.
    int colorBits;
    int alphaBits;  // 0: the mode has no alpha (it decodes as 255)
    PBits pbits;
    int indexBits;
};
const ModeShape kMode1{6, 0, PBits::Shared, 3};
// Alpha is left out here because mode 5 gives it endpoints and indices of its own, which TryMode5
// handles.
const ModeShape kMode5Color{7, 0, PBits::None, 2};
// Seven bits and the p-bit make a full 8-bit value. Alpha shares that p-bit, so an opaque endpoint
// reaches 255 only with the p-bit set (127 * 2 + 1); without it the nearest is 254.
const ModeShape kMode6{7, 7, PBits::Unique, 4};
const ModeShape kMode7{5, 5, PBits::Unique, 2};

// Fills the low bits with a copy of the top ones, so that the largest value reaches 255. With 6
// bits, 33 becomes 132 | 2 = 134, and 63 becomes 252 | 3 = 255. One copy is enough for the 6 to 8
// bits used here.
int Expand(int q, int bits) {
    q <<= (8 - bits);
    return q | (q >> bits);
}

int DecodeChannel(int e, int p, int bits, PBits pbits) {
    if (bits == 0) return 255;
    return pbits == PBits::None ? Expand(e, bits) : Expand((e << 1) | p, bits + 1);
}

// Stored values as they go into the block, by endpoint and then channel, with the p-bits kept
// apart.
struct Endpoints {
    int e[2][4] = {};
    int p[2] = {};
};

// The index array is addressed by texel number, not by place in the subset's list, and texels
// outside the subset keep 0. The starting error is the maximum, so a real fit replaces it.
struct SubsetFit {
    Endpoints ep;
    uint8_t index[16] = {};
    uint64_t error = UINT64_MAX;
};

// The best endpoint pair for one solid 8-bit value at the table's index, per p-bit choice.
struct SolidEntry {
    uint8_t e0 = 0, e1 = 0;
};
// One index serves the whole table because a texel has a single index for its channels: pairs
// looked up channel by channel fit together only when they were made for the same index.
struct SolidTable {
    int index = 1;
    SolidEntry entry[4][256];  // [p0 | p1 << 1][value]
};

struct Tables {
    SolidTable solid1;  // mode 1 (shared p-bit: entries 0 and 3)
    SolidTable solid7;  // mode 7 (colour and alpha alike)
    std::bitset<64> linked[64];
};
// Written once under the flag below and only read after that, so blocks can be compressed on
// several threads without a lock.
Tables gTables;
std::once_flag gTablesOnce;

// How far from the rounded stored values the pair quantisation looks.
constexpr int kPairReach = 1;

// The 32 rounds to nearest, and weights 0 and 64 return the endpoints exactly. For 0 and 255 at
// weight 21 the result is (5355 + 32) >> 6 = 84.
int Interpolate(int a, int b, int w) { return ((64 - w) * a + w * b + 32) >> 6; }

// For every p-bit choice and value, the endpoints nearest at a fixed index; the index is the one
// that leaves the least error over every value.
void BuildSolidTable(SolidTable& table, int bits, int indexBits) {
    const uint8_t* weights = WeightsFor(indexBits);
    const int count = 1 << bits;
    int64_t bestTotal = INT64_MAX;
    SolidTable candidate;
    // The first and last index are left out: they return an endpoint itself, so they could reach
    // no more than the values an endpoint can store. Those between mix two endpoints and reach
    // many more.
    for (int index = 1; index + 1 < (1 << indexBits); ++index) {
        int64_t total = 0;
        for (int pc = 0; pc < 4; ++pc) {
            for (int v = 0; v < 256; ++v) {
                int best = INT32_MAX;
                for (int a = 0; a < count; ++a)
                    for (int b = 0; b < count; ++b) {
                        const int value = Interpolate(Expand((a << 1) | (pc & 1), bits + 1),
                                                      Expand((b << 1) | (pc >> 1), bits + 1), weights[index]);
                        const int err = std::abs(value - v);
                        if (err < best) best = err, candidate.entry[pc][v] = SolidEntry{uint8_t(a), uint8_t(b)};
                    }
                // Squared, so that an index with a few large misses loses to one with many small
                // ones.
                total += int64_t(best) * best;
            }
        }
        if (total < bestTotal) {
            bestTotal = total;
            candidate.index = index;
            // The candidate is overwritten in full by the next index, so the best one so far has
            // to be copied out here, after its index is set.
            table = candidate;
        }
    }
}

// Swapping the names of the two subsets leaves the same partition, so a mask and its complement
// count as equal. Masks that differ in 13 texels are 3 apart.
int HammingToShape(int a, int b) {
    const int direct = std::bitset<16>(kBc7TwoSubsetShapes[a] ^ kBc7TwoSubsetShapes[b]).count();
    return std::min(direct, 16 - direct);
}

void BuildTables() {
    BuildSolidTable(gTables.solid1, 6, 3);
    BuildSolidTable(gTables.solid7, 5, 2);
    for (int a = 0; a < 64; ++a)
        for (int b = 0; b < 64; ++b) gTables.linked[a][b] = HammingToShape(a, b) <= 4;
}

// Writes bits from the lowest up.
class BitWriter {
public:
    // The clearing matters: Put only sets bits and skips the zeros. The buffer must have 16 bytes,
    // and a block's Put calls must add up to no more than 128 bits.
    explicit BitWriter(uint8_t* out) : out_(out) { std::memset(out_, 0, 16); }
    void Put(uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i, ++pos_)
            if ((value >> i) & 1u) out_[pos_ >> 3] |= uint8_t(1u << (pos_ & 7));
    }

private:
    uint8_t* out_;
    int pos_ = 0;
};

// One block's search: its texels, the settings and the best encoding found.
class Bc7Block {
public:
    // The settings are kept by reference and must outlive the block. The texels are copied as
    // ints, so the differences taken later can be negative.
    Bc7Block(const uint8_t* texels, const BC7Settings& settings) : settings_(settings) {
        for (int i = 0; i < 16; ++i)
            for (int c = 0; c < 4; ++c) px_[i][c] = texels[i * 4 + c];
        for (int c = 0; c < 4; ++c) weight_[c] = settings.weights[c];
    }

    // Returns true when the block went through the alpha search, which force_alpha also brings
    // about for opaque texels. If the mode mask allows none of the modes tried, the output is 16
    // zero bytes.
    bool Compress(uint8_t out[16]) {
        bool opaque = !settings_.force_alpha;
        for (int i = 0; i < 16 && opaque; ++i) opaque = px_[i][3] == 255;
        if (opaque) SearchOpaque();
        else SearchAlpha();
        std::memcpy(out, best_, 16);
        return !opaque;
    }

private:
    using Pixels = std::array<int, 16>;

    bool Allowed(int mode) const { return (settings_.mode_mask >> mode) & 1u; }

    // The mode weight biases the choice between modes: an error of 90 at weight 1.2 counts as 108
    // and loses to an error of 100 at weight 1. On a tie the earlier offer stays, so the order of
    // the attempts matters.
    void Offer(uint64_t error, float modeWeight, const uint8_t block[16]) {
        const uint64_t weighted = static_cast<uint64_t>(std::llround(double(error) * modeWeight));
        if (weighted >= bestError_) return;
        bestError_ = weighted;
        std::memcpy(best_, block, 16);
    }

    void SearchOpaque() {
        TryMode6(false);
        // No later mode can beat an error of zero, so the costlier searches are skipped.
        if (bestError_ == 0) return;
        if (settings_.max_partitions > 0 && Allowed(1)) TryTwoSubsets(kMode1, 1, false, settings_.mode1_error_weight);
    }

    void SearchAlpha() {
        TryMode6(true);
        if (bestError_ == 0) return;
        if (Allowed(5)) TryMode5();
        if (bestError_ == 0) return;
        if (Allowed(7)) TryTwoSubsets(kMode7, 7, true, settings_.mode7_error_weight);
    }

    // ---- one subset's fit

    static Pixels AllPixels(int& n) {
        Pixels p{};
        for (int i = 0; i < 16; ++i) p[i] = i;
        n = 16;
        return p;
    }

    // The palette of endpoints in a mode and the error of every texel at its nearest entry.
    uint64_t Evaluate(const Endpoints& ep, const ModeShape& mode, int channels, const Pixels& list, int n,
                      uint8_t index[16]) const {
        // A mode without alpha bits decodes alpha as 255, so counting four channels adds nothing
        // for opaque texels. With three channels alpha is ignored altogether. On a tie the lowest
        // index wins.
        int end[2][4];
        for (int j = 0; j < 2; ++j) {
            for (int c = 0; c < 3; ++c) end[j][c] = DecodeChannel(ep.e[j][c], ep.p[j], mode.colorBits, mode.pbits);
            end[j][3] = DecodeChannel(ep.e[j][3], ep.p[j], mode.alphaBits, mode.pbits);
        }
        const int entries = 1 << mode.indexBits;
        const uint8_t* w = WeightsFor(mode.indexBits);
        int palette[16][4];
        for (int k = 0; k < entries; ++k)
            for (int c = 0; c < 4; ++c) palette[k][c] = Interpolate(end[0][c], end[1][c], w[k]);
        uint64_t total = 0;
        for (int t = 0; t < n; ++t) {
            const int* x = px_[list[t]];
            uint64_t bestErr = UINT64_MAX;
            int bestK = 0;
            for (int k = 0; k < entries; ++k) {
                uint64_t err = 0;
                for (int c = 0; c < channels; ++c) {
                    const int d = palette[k][c] - x[c];
                    err += uint64_t(weight_[c]) * uint64_t(d * d);
                }
                if (err < bestErr) bestErr = err, bestK = k;
            }
            index[list[t]] = uint8_t(bestK);
            total += bestErr;
        }
        return total;
    }

    // The stored value of one channel nearest to v (0 ... 1) with the given p-bit.
    static int QuantizeChannel(float v, int bits, int p, PBits pbits) {
        if (bits == 0) return 0;
        const int top = (1 << bits) - 1;
        const float target = std::clamp(v, 0.0f, 1.0f) * 255.0f;
        const float scale = pbits == PBits::None ? float(top) : float((1 << (bits + 1)) - 1);
        // With a p-bit the full value is 2e + p, so e is (full - p) / 2. For v = 0.5, 6 bits and p
        // = 1 the guess is (63.5 - 1) / 2 = 31.25. The neighbours 31 and 32 decode to 126 and 131,
        // and 31 is nearer to 127.5. Comparing decoded values is needed because Expand is not an
        // exact scaling.
        float guess = target / 255.0f * scale;
        if (pbits != PBits::None) guess = (guess - float(p)) * 0.5f;
        const int low = std::clamp(int(std::floor(guess)), 0, top);
        const int high = std::min(low + 1, top);
        const float dl = std::fabs(float(DecodeChannel(low, p, bits, pbits)) - target);
        const float dh = std::fabs(float(DecodeChannel(high, p, bits, pbits)) - target);
        return dh < dl ? high : low;
    }

    // Float endpoints quantised under every p-bit choice of the mode; the best fit is kept.
    SubsetFit Quantize(const float lo[4], const float hi[4], const ModeShape& mode, int channels, const Pixels& list,
                       int n) const {
        // Bit 0 of the choice is the first endpoint's p-bit and bit 1 the second's. With a shared
        // p-bit two choices are enough, as both endpoints take bit 0.
        const int choices = mode.pbits == PBits::None ? 1 : mode.pbits == PBits::Shared ? 2 : 4;
        SubsetFit best;
        for (int choice = 0; choice < choices; ++choice) {
            SubsetFit fit;
            fit.ep.p[0] = choice & 1;
            fit.ep.p[1] = mode.pbits == PBits::Shared ? (choice & 1) : (choice >> 1);
            for (int j = 0; j < 2; ++j) {
                const float* v = j ? hi : lo;
                for (int c = 0; c < 3; ++c) fit.ep.e[j][c] = QuantizeChannel(v[c], mode.colorBits, fit.ep.p[j], mode.pbits);
                fit.ep.e[j][3] = QuantizeChannel(v[3], mode.alphaBits, fit.ep.p[j], mode.pbits);
            }
            fit.error = Evaluate(fit.ep, mode, channels, list, n, fit.index);
            const bool usesOne = fit.ep.p[0] || fit.ep.p[1];
            const double ranked = double(fit.error) * (usesOne ? settings_.p_bit1_weight : 1.0f);
            if (ranked < double(best.error)) best = fit;
        }
        return best;
    }

    // The mean and principal axis of the texels, and the endpoints at their extreme projections.
    void FirstEndpoints(const Pixels& list, int n, bool withAlpha, float lo[4], float hi[4]) const {
        const int dims = withAlpha ? 4 : 3;
        float mean[4] = {0, 0, 0, 0};
        for (int t = 0; t < n; ++t)
            for (int c = 0; c < 4; ++c) mean[c] += float(px_[list[t]][c]) / 255.0f;
        for (float& m : mean) m /= float(n);
        float axis[4] = {0, 0, 0, 0};
        if (withAlpha) RunningAxis(list, n, mean, axis);
        else PowerAxis(list, n, mean, axis);
        float len2 = 0;
        for (int c = 0; c < dims; ++c) len2 += axis[c] * axis[c];
        // Normalise leaves a zero vector alone, so the squared length is about 1 or 0 and 0.5
        // tells them apart. Texels without spread get the grey diagonal; their projections are
        // about zero, and both endpoints land on the mean.
        if (len2 < 0.5f) {
            const float unit = 1.0f / std::sqrt(float(dims));
            for (int c = 0; c < dims; ++c) axis[c] = unit;
        }
        float tMin = 0, tMax = 0;
        for (int t = 0; t < n; ++t) {
            float proj = 0;
            for (int c = 0; c < dims; ++c) proj += (float(px_[list[t]][c]) / 255.0f - mean[c]) * axis[c];
            tMin = t ? std::min(tMin, proj) : proj;
            tMax = t ? std::max(tMax, proj) : proj;
        }
        for (int c = 0; c < 4; ++c) {
            const float a = c < dims ? axis[c] : 0.0f;
            // The ends of the axis can stick out of the colour cube even though the texels lie
            // inside it, so they are clamped.
            lo[c] = std::clamp(mean[c] + a * tMin, 0.0f, 1.0f);
            hi[c] = std::clamp(mean[c] + a * tMax, 0.0f, 1.0f);
        }
        if (!withAlpha) lo[3] = hi[3] = 1.0f;
        // The sign of the axis is arbitrary; ordering the endpoints by their sums makes the result
        // independent of it.
        if (lo[0] + lo[1] + lo[2] + lo[3] > hi[0] + hi[1] + hi[2] + hi[3])
            for (int c = 0; c < 4; ++c) std::swap(lo[c], hi[c]);
    }

    // Power iteration on the colour covariance: multiplying by the matrix again and again turns
    // the vector towards the direction of greatest spread. The covariance is not divided by n
    // because only its direction counts.
    void PowerAxis(const Pixels& list, int n, const float mean[4], float axis[4]) const {
        float cov[3][3] = {};
        for (int t = 0; t < n; ++t) {
            float d[3];
            for (int c = 0; c < 3; ++c) d[c] = float(px_[list[t]][c]) / 255.0f - mean[c];
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) cov[a][b] += d[a] * d[b];
        }
        float v[3] = {0.9f, 1.0f, 0.7f};
        for (int step = 0; step < 3; ++step) {
            float next[3] = {};
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) next[a] += cov[a][b] * v[b];
            // Dividing by the largest component keeps the numbers in range from step to step.
            // Below 1e-10 there is nothing sensible to divide by, and for flat colour the vector
            // becomes zero.
            const float m = std::max({std::fabs(next[0]), std::fabs(next[1]), std::fabs(next[2])});
            for (int a = 0; a < 3; ++a) v[a] = m > 1e-10f ? next[a] / m : next[a];
        }
        Normalise(v, 3);
        for (int c = 0; c < 3; ++c) axis[c] = v[c];
        axis[3] = 0;
    }

    // A one-pass estimate that depends on the order of the texels. Each deviation is added in
    // proportion to its dot product with the axis so far, so opposite deviations reinforce each
    // other: d and -d have dot products of opposite sign and both add along d. If the first texel
    // equals the mean, the axis stays zero and FirstEndpoints falls back to the diagonal.
    void RunningAxis(const Pixels& list, int n, const float mean[4], float axis[4]) const {
        float running[4], sum[4] = {0, 0, 0, 0};
        for (int c = 0; c < 4; ++c) running[c] = float(px_[list[0]][c]) / 255.0f - mean[c];
        Normalise(running, 4);
        for (int t = 0; t < n; ++t) {
            float d[4], dot = 0;
            for (int c = 0; c < 4; ++c) d[c] = float(px_[list[t]][c]) / 255.0f - mean[c], dot += d[c] * running[c];
            for (int c = 0; c < 4; ++c) sum[c] += d[c] * dot, running[c] = sum[c];
            Normalise(running, 4);
        }
        Normalise(sum, 4);
        for (int c = 0; c < 4; ++c) axis[c] = sum[c];
    }

    static void Normalise(float* v, int dims) {
        float len2 = 0;
        for (int c = 0; c < dims; ++c) len2 += v[c] * v[c];
        if (len2 <= 0) return;
        const float inv = 1.0f / std::sqrt(len2);
        for (int c = 0; c < dims; ++c) v[c] *= inv;
    }

    // Endpoints refitted by least squares from the fit's indices (false when the system is singular).
    bool LeastSquares(const SubsetFit& fit, const ModeShape& mode, const Pixels& list, int n, float lo[4],
                      float hi[4]) const {
        // Each texel is modelled as vi * lo + wi * hi, and the 2 x 2 normal equations are solved
        // per channel. Channel weights would cancel out, so they do not appear. Two texels at
        // weights 0 and 1 give a = c = 1 and b = 0, and the endpoints are the texels themselves.
        const uint8_t* w = WeightsFor(mode.indexBits);
        double a = 0, b = 0, c = 0, r0[4] = {}, r1[4] = {};
        for (int t = 0; t < n; ++t) {
            const double wi = w[fit.index[list[t]]] / 64.0, vi = 1.0 - wi;
            a += vi * vi, b += vi * wi, c += wi * wi;
            for (int ch = 0; ch < 4; ++ch) {
                const double x = px_[list[t]][ch] / 255.0;
                r0[ch] += vi * x, r1[ch] += wi * x;
            }
        }
        const double det = a * c - b * b;
        // Texels that all share one index say nothing about two separate endpoints; the
        // determinant is then zero, and lo and hi are left untouched.
        if (std::fabs(det) < 1e-8) return false;
        for (int ch = 0; ch < 4; ++ch) {
            lo[ch] = float(std::clamp((c * r0[ch] - b * r1[ch]) / det, 0.0, 1.0));
            hi[ch] = float(std::clamp((a * r1[ch] - b * r0[ch]) / det, 0.0, 1.0));
        }
        return true;
    }

    bool Solid(const Pixels& list, int n) const {
        for (int t = 1; t < n; ++t)
            for (int c = 0; c < 4; ++c)
                if (px_[list[t]][c] != px_[list[0]][c]) return false;
        return true;
    }

    // Looks up each channel's pair for the common index. Evaluate then chooses the indices itself,
    // so the error is measured on the final palette and not taken from the table.
    SubsetFit SolidFit(const SolidTable& table, const ModeShape& mode, int channels, const Pixels& list, int n) const {
        const int* x = px_[list[0]];
        SubsetFit best;
        const bool shared = mode.pbits == PBits::Shared;
        for (int pc = 0; pc < 4; ++pc) {
            // Choices 1 and 2 have different p-bits for the two endpoints, which a shared p-bit
            // can't store.
            if (shared && (pc == 1 || pc == 2)) continue;
            SubsetFit fit;
            fit.ep.p[0] = pc & 1, fit.ep.p[1] = pc >> 1;
            for (int c = 0; c < 4; ++c) {
                const bool present = c < 3 || mode.alphaBits > 0;
                const SolidEntry& e = table.entry[pc][present ? x[c] : 255];
                fit.ep.e[0][c] = present ? e.e0 : 0;
                fit.ep.e[1][c] = present ? e.e1 : 0;
            }
            fit.error = Evaluate(fit.ep, mode, channels, list, n, fit.index);
            if (fit.error < best.error) best = fit;
        }
        return best;
    }

    // The squared error of one channel of the subset's texels at the given indices, between two
    // stored endpoint values with their p-bits.
    uint64_t ChannelError(int c, const int stored[2], const int p[2], int bits, const ModeShape& mode,
                          const int weights[16], const Pixels& list, int n) const {
        // The weights here go by place in the list, unlike the index arrays. The channel's own
        // weight is left out, since it would scale every pair compared by the same factor.
        const int a = DecodeChannel(stored[0], p[0], bits, mode.pbits);
        const int b = DecodeChannel(stored[1], p[1], bits, mode.pbits);
        uint64_t err = 0;
        for (int t = 0; t < n; ++t) {
            const int d = Interpolate(a, b, weights[t]) - px_[list[t]][c];
            err += uint64_t(d * d);
        }
        return err;
    }

    // One channel's stored pair for fixed indices: with the indices held, each channel's error
    // depends on its own two values only, so the pairs around the rounded ones are compared
    // exactly instead of rounding each endpoint alone.
    void QuantizeChannelPair(int c, float v0, float v1, int bits, const ModeShape& mode, const int weights[16],
                             const Pixels& list, int n, Endpoints& ep) const {
        if (bits == 0) {
            ep.e[0][c] = ep.e[1][c] = 0;
            return;
        }
        const int top = (1 << bits) - 1;
        const int r0 = QuantizeChannel(v0, bits, ep.p[0], mode.pbits);
        const int r1 = QuantizeChannel(v1, bits, ep.p[1], mode.pbits);
        uint64_t best = UINT64_MAX;
        // At most nine pairs, fewer at the ends of the range: a rounded value of 0 tries 0 and 1
        // only. The two values are tried together because one endpoint's rounding error can offset
        // the other's.
        for (int a = std::max(0, r0 - kPairReach); a <= std::min(top, r0 + kPairReach); ++a)
            for (int b = std::max(0, r1 - kPairReach); b <= std::min(top, r1 + kPairReach); ++b) {
                const int stored[2] = {a, b};
                const uint64_t err = ChannelError(c, stored, ep.p, bits, mode, weights, list, n);
                if (err < best) best = err, ep.e[0][c] = a, ep.e[1][c] = b;
            }
    }

    // Float endpoints quantised for the indices they were solved from, under every p-bit choice;
    // the texels then take their nearest indices again and the best fit is kept.
    SubsetFit QuantizeForIndices(const float lo[4], const float hi[4], const uint8_t index[16], const ModeShape& mode,
                                 int channels, const Pixels& list, int n) const {
        const uint8_t* w = WeightsFor(mode.indexBits);
        int weights[16];
        for (int t = 0; t < n; ++t) weights[t] = w[index[list[t]]];
        const int choices = mode.pbits == PBits::None ? 1 : mode.pbits == PBits::Shared ? 2 : 4;
        SubsetFit best;
        double bestRanked = 1e300;
        for (int choice = 0; choice < choices; ++choice) {
            SubsetFit fit;
            fit.ep.p[0] = choice & 1;
            fit.ep.p[1] = mode.pbits == PBits::Shared ? (choice & 1) : (choice >> 1);
            for (int c = 0; c < 4; ++c) {
                const int bits = c < 3 ? mode.colorBits : mode.alphaBits;
                if (c < channels) {
                    QuantizeChannelPair(c, lo[c], hi[c], bits, mode, weights, list, n, fit.ep);
                } else {
                    fit.ep.e[0][c] = QuantizeChannel(lo[c], bits, fit.ep.p[0], mode.pbits);
                    fit.ep.e[1][c] = QuantizeChannel(hi[c], bits, fit.ep.p[1], mode.pbits);
                }
            }
            // The pairs were chosen for the old indices. Taking the nearest entries again can only
            // lower the error or keep it, since the old index is still among the choices.
            fit.error = Evaluate(fit.ep, mode, channels, list, n, fit.index);
            const bool usesOne = fit.ep.p[0] || fit.ep.p[1];
            // The p-bit weight biases the choice between p-bits only; the fit that is returned
            // carries its plain error, which is what the modes are compared on.
            const double ranked = double(fit.error) * (usesOne ? settings_.p_bit1_weight : 1.0f);
            if (ranked < bestRanked) bestRanked = ranked, best = fit;
        }
        return best;
    }

    // One subset in one mode: a solid subset from the tables (modes 1 and 7), else the axis fit,
    // quantised, with the least-squares refit from its indices (quantised for those indices) kept
    // when it is better.
    SubsetFit FitSubset(const ModeShape& mode, const SolidTable* solid, bool withAlpha, int channels,
                        const Pixels& list, int n) const {
        // Callers pass a table for modes 1 and 7 and null for the others. A solid subset needs no
        // axis, and the table searched every endpoint pair at its index, which rounding around one
        // colour would not.
        if (solid && Solid(list, n)) return SolidFit(*solid, mode, channels, list, n);
        float lo[4], hi[4];
        FirstEndpoints(list, n, withAlpha, lo, hi);
        SubsetFit fit = Quantize(lo, hi, mode, channels, list, n);
        // An exact fit can't improve, so the solve is skipped. On success lo and hi are
        // overwritten with the refitted endpoints.
        if (settings_.least_squares && fit.error > 0 && LeastSquares(fit, mode, list, n, lo, hi)) {
            // The solve covers alpha as well; for an opaque fit it is put back to exactly 1, free
            // of rounding.
            if (!withAlpha && mode.alphaBits > 0) lo[3] = hi[3] = 1.0f;
            SubsetFit refit = QuantizeForIndices(lo, hi, fit.index, mode, channels, list, n);
            if (refit.error < fit.error) fit = refit;
        }
        return fit;
    }

    // ---- anchors and block layout

    // Swaps a subset's endpoints when its anchor texel's index has its top bit set.
    static void FixAnchor(SubsetFit& fit, int anchor, int indexBits, const Pixels& list, int n) {
        // An anchor's top index bit is not stored, so it must be 0. With 4 bits an index of 11 is
        // above 7: the endpoints and p-bits change places and it becomes 15 - 11 = 4. As the
        // weights are symmetric, the palette is merely reversed and the fit's error still holds.
        const int top = (1 << indexBits) - 1;
        if (fit.index[anchor] <= top / 2) return;
        std::swap(fit.ep.e[0], fit.ep.e[1]);
        std::swap(fit.ep.p[0], fit.ep.p[1]);
        for (int t = 0; t < n; ++t) fit.index[list[t]] = uint8_t(top - fit.index[list[t]]);
    }

    // Call only after FixAnchor, or an anchor's top bit would be lost. An anchor2 of -1 means one
    // subset: 16 indices of 4 bits then take 63 bits.
    static void PutIndices(BitWriter& bits, const uint8_t index[16], int indexBits, int anchor2) {
        for (int i = 0; i < 16; ++i) bits.Put(index[i], (i == 0 || i == anchor2) ? indexBits - 1 : indexBits);
    }

    void TryMode6(bool withAlpha) {
        if (!Allowed(6)) return;
        int n = 0;
        const Pixels all = AllPixels(n);
        SubsetFit fit = FitSubset(kMode6, nullptr, withAlpha, 4, all, n);
        FixAnchor(fit, 0, 4, all, n);
        uint8_t block[16];
        BitWriter bits(block);
        // The mode number is written as that many zero bits followed by a one. The block is 7 bits
        // of mode, 56 of endpoints, 2 p-bits and 63 of indices, 128 in all.
        bits.Put(1u << 6, 7);
        for (int c = 0; c < 4; ++c)
            for (int j = 0; j < 2; ++j) bits.Put(uint32_t(fit.ep.e[j][c]), 7);
        bits.Put(uint32_t(fit.ep.p[0]), 1);
        bits.Put(uint32_t(fit.ep.p[1]), 1);
        PutIndices(bits, fit.index, 4, -1);
        Offer(fit.error, settings_.mode6_error_weight, block);
    }

    void TryMode5() {
        int n = 0;
        const Pixels all = AllPixels(n);
        // Three channels keep alpha out of the colour error, so adding the alpha error at the end
        // doesn't count it twice.
        SubsetFit color = FitSubset(kMode5Color, nullptr, false, 3, all, n);
        FixAnchor(color, 0, 2, all, n);
        // Alpha endpoints have 8 bits and no p-bit, so the block's extremes are stored exactly; a
        // block with at most two alpha values has no alpha error.
        int aMin = 255, aMax = 0;
        for (int i = 0; i < 16; ++i) aMin = std::min(aMin, px_[i][3]), aMax = std::max(aMax, px_[i][3]);
        uint8_t alphaIndex[16];
        uint64_t alphaError = 0;
        for (int i = 0; i < 16; ++i) {
            uint64_t bestErr = UINT64_MAX;
            for (int k = 0; k < 4; ++k) {
                const int d = Interpolate(aMin, aMax, kWeights2[k]) - px_[i][3];
                const uint64_t err = uint64_t(weight_[3]) * uint64_t(d * d);
                if (err < bestErr) bestErr = err, alphaIndex[i] = uint8_t(k);
            }
            alphaError += bestErr;
        }
        // The same anchor rule as for colour, applied to alpha's own indices: a first index of 2
        // becomes 1 once the two ends are swapped.
        if (alphaIndex[0] > 1) {
            std::swap(aMin, aMax);
            for (uint8_t& k : alphaIndex) k = uint8_t(3 - k);
        }
        uint8_t block[16];
        BitWriter bits(block);
        bits.Put(1u << 5, 6);
        bits.Put(0, 2);  // no rotation
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 2; ++j) bits.Put(uint32_t(color.ep.e[j][c]), 7);
        bits.Put(uint32_t(aMin), 8);
        bits.Put(uint32_t(aMax), 8);
        PutIndices(bits, color.index, 2, -1);
        PutIndices(bits, alphaIndex, 2, -1);
        Offer(color.error + alphaError, settings_.mode5_error_weight, block);
    }

    // The texels of one subset of a shape.
    static Pixels SubsetPixels(int shape, int subset, int& n) {
        Pixels p{};
        n = 0;
        for (int i = 0; i < 16; ++i)
            if (((kBc7TwoSubsetShapes[shape] >> i) & 1) == subset) p[n++] = i;
        return p;
    }

    // How far one subset's texels lie from the palette a mode can give them: each texel moved
    // along the subset's axis to the nearest of the mode's evenly spaced index steps between the
    // extreme projections. Counting the index steps, not only the distance to the line, is what
    // tells apart shapes whose subsets spread along their axes more than the steps can follow.
    double SubsetPaletteError(const Pixels& list, int n, bool withAlpha, int indexBits) const {
        // Works on the 0 to 1 scale with unquantised endpoints, so the totals can be compared with
        // each other but not with the errors from Evaluate.
        float lo[4], hi[4];
        FirstEndpoints(list, n, withAlpha, lo, hi);
        const float steps = float((1 << indexBits) - 1);
        float dir[4];
        float len2 = 0;
        for (int c = 0; c < 4; ++c) dir[c] = hi[c] - lo[c], len2 += dir[c] * dir[c];
        double total = 0;
        for (int t = 0; t < n; ++t) {
            float d[4], along = 0;
            for (int c = 0; c < 4; ++c) d[c] = float(px_[list[t]][c]) / 255.0f - lo[c], along += d[c] * dir[c];
            // With 3 index bits there are 7 steps: a texel 0.4 of the way along goes to 3 / 7,
            // about 0.43. When both ends coincide the distance to that single point is used.
            const float f = len2 > 0 ? std::round(std::clamp(along / len2, 0.0f, 1.0f) * steps) / steps : 0.0f;
            for (int c = 0; c < 4; ++c) {
                const float r = d[c] - f * dir[c];
                total += double(weight_[c]) * r * r;
            }
        }
        return total;
    }

    // A shape's estimated error in a mode: its two subsets' palette errors.
    double ShapeEstimate(int shape, bool withAlpha, int indexBits) const {
        double total = 0;
        for (int s = 0; s < 2; ++s) {
            int n = 0;
            const Pixels list = SubsetPixels(shape, s, n);
            total += SubsetPaletteError(list, n, withAlpha, indexBits);
        }
        return total;
    }

    // The likeliest shape: the first 14 candidates, then (with the filter bank) only the shapes
    // linked to the best so far.
    int EstimateShape(bool withAlpha, int indexBits) const {
        // Capped at the size of the shape table. With a limit of 0 the loop doesn't run and shape
        // 0 is returned.
        const int count = int(std::min<uint32_t>(settings_.max_partitions, 64));
        int best = 0;
        double bestEstimate = 1e300;
        for (int shape = 0; shape < count; ++shape) {
            // The link is checked against the best shape at this moment, so a new best changes
            // which of the later shapes are tried.
            if (settings_.partition_filter_bank && shape >= 14 && !gTables.linked[best][shape]) continue;
            double estimate = ShapeEstimate(shape, withAlpha, indexBits);
            // A weight below 1 favours the first 16 shapes, one above 1 holds them back.
            if (shape < 16) estimate *= settings_.low_frequency_partition_weight;
            if (estimate < bestEstimate) bestEstimate = estimate, best = shape;
        }
        return best;
    }

    // Fits only the shape with the best estimate, since a full fit of every shape would cost far
    // more. Each subset is anchored before its indices are merged, because FixAnchor may mirror
    // them.
    void TryTwoSubsets(const ModeShape& mode, int modeNumber, bool withAlpha, float modeWeight) {
        const int shape = EstimateShape(withAlpha, mode.indexBits);
        const SolidTable& solid = modeNumber == 1 ? gTables.solid1 : gTables.solid7;
        SubsetFit fits[2];
        uint8_t index[16] = {};
        for (int s = 0; s < 2; ++s) {
            int n = 0;
            const Pixels list = SubsetPixels(shape, s, n);
            fits[s] = FitSubset(mode, &solid, withAlpha, 4, list, n);
            FixAnchor(fits[s], s ? kBc7TwoSubsetAnchors[shape] : 0, mode.indexBits, list, n);
            for (int t = 0; t < n; ++t) index[list[t]] = fits[s].index[list[t]];
        }
        uint8_t block[16];
        BitWriter bits(block);
        bits.Put(1u << modeNumber, modeNumber + 1);
        bits.Put(uint32_t(shape), 6);
        const int channels = mode.alphaBits > 0 ? 4 : 3;
        // The format groups endpoints by channel, then subset, then endpoint: all reds first, then
        // greens, then blues and, in mode 7, alphas.
        for (int c = 0; c < channels; ++c)
            for (int s = 0; s < 2; ++s)
                for (int j = 0; j < 2; ++j) bits.Put(uint32_t(fits[s].ep.e[j][c]), c < 3 ? mode.colorBits : mode.alphaBits);
        // A shared p-bit is written once per subset. With it mode 1 adds up to 2 + 6 + 72 + 2 + 46
        // = 128 bits; mode 7, with four p-bits, to 8 + 6 + 80 + 4 + 30 = 128.
        for (int s = 0; s < 2; ++s) {
            bits.Put(uint32_t(fits[s].ep.p[0]), 1);
            if (mode.pbits == PBits::Unique) bits.Put(uint32_t(fits[s].ep.p[1]), 1);
        }
        PutIndices(bits, index, mode.indexBits, kBc7TwoSubsetAnchors[shape]);
        Offer(fits[0].error + fits[1].error, modeWeight, block);
    }

    const BC7Settings& settings_;
    int px_[16][4];
    uint32_t weight_[4];
    uint8_t best_[16] = {};
    // Holds the weighted error from Offer, not the plain one.
    uint64_t bestError_ = UINT64_MAX;
};

} // namespace

// Can be called repeatedly and from several threads: the first call builds and the others wait for
// it. The build tries every endpoint pair for every value, about 25 million combinations for mode
// 1 alone, so it must not run per block.
void InitBC7Tables() { std::call_once(gTablesOnce, BuildTables); }

bool CompressBlockBC7(uint8_t out[16], const uint8_t texels[64], const BC7Settings& settings) {
    // Fills the tables on first use, so callers needn't do it themselves; an earlier call only
    // moves the cost away from the first block.
    InitBC7Tables();
    Bc7Block block(texels, settings);
    return block.Compress(out);
}

} // namespace kx::cook
