#pragma once
// Our BC7 block encoder, written from the published format: opaque blocks in modes 6 and 1,
// blocks with alpha in modes 6, 5 and 7.
#include <array>
#include <cstdint>

namespace kx::cook {

struct BC7Settings {
    uint32_t mode_mask = 0xFFFFFFFFu;
    uint32_t max_partitions = 64;
    std::array<uint32_t, 4> weights{1, 1, 1, 1};
    uint32_t search_level = 0;
    bool perceptual = false;
    bool least_squares = true;
    bool partition_filter_bank = true;
    bool force_alpha = false;
    bool force_selectors = false;
    std::array<uint8_t, 16> selectors{};
    bool quantize_mode6_endpoints = false;
    bool bias_mode1_p_bits = false;
    float p_bit1_weight = 1.0f;
    float mode1_error_weight = 1.0f;
    float mode5_error_weight = 1.0f;
    float mode6_error_weight = 1.0f;
    float mode7_error_weight = 1.0f;
    float low_frequency_partition_weight = 1.0f;
};

// Builds the encoder's lookup tables once (thread-safe; CompressBlockBC7 calls it too).
void InitBC7Tables();

// Compresses 16 RGBA8 texels (row-major) into one BC7 block; true when the block was treated as
// having alpha.
bool CompressBlockBC7(uint8_t out[16], const uint8_t texels[64], const BC7Settings& settings);

// The format's two-subset shapes (bit i: texel i is in subset 1) and the anchor texel of subset 1.
extern const uint16_t kBc7TwoSubsetShapes[64];
extern const uint8_t kBc7TwoSubsetAnchors[64];

} // namespace kx::cook
