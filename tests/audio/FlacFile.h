#pragma once
// A FLAC file of silence written on the spot, for the audio tests and the end-to-end runs: each
// frame's subframes are CONSTANT, so a dozen bytes stand for 65,535 samples a channel, and a
// file of tens of kilobytes decodes to gigabytes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace flacfile {

inline std::uint8_t Crc8(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

inline std::uint16_t Crc16(const std::vector<std::uint8_t>& bytes) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// The frame number as FLAC codes it (the way UTF-8 codes a character).
inline void PutCodedNumber(std::vector<std::uint8_t>& out, std::uint32_t v) {
    if (v < 0x80) {
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    int extra = v < 0x800 ? 1 : v < 0x10000 ? 2 : v < 0x200000 ? 3 : v < 0x4000000 ? 4 : 5;
    const std::uint8_t lead = static_cast<std::uint8_t>(0xFF00 >> (extra + 1));
    out.push_back(static_cast<std::uint8_t>(lead | (v >> (6 * extra))));
    for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(0x80 | ((v >> (6 * i)) & 0x3F)));
}

// `frames` frames of 16-bit silence at `rate`; the stream's header states the length when
// `statesLength`, else says it is unknown (0).
inline void WriteSilence(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t channels,
                         std::uint64_t frames, bool statesLength) {
    constexpr std::uint32_t kBlock = 65535;
    std::vector<std::uint8_t> out = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(kBlock, 2);
    put(kBlock, 2);
    put(0, 3);
    put(0, 3);
    const std::uint64_t total = statesLength ? frames : 0;
    put((std::uint64_t(rate) << 44) | (std::uint64_t(channels - 1) << 41) | (std::uint64_t(15) << 36) | total, 8);
    out.insert(out.end(), 16, 0);  // no MD5
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    std::uint32_t number = 0;
    for (std::uint64_t left = frames; left > 0; ++number) {
        const std::uint32_t block = static_cast<std::uint32_t>(left < kBlock ? left : kBlock);
        left -= block;
        std::vector<std::uint8_t> frame = {0xFF, 0xF8, 0x70, static_cast<std::uint8_t>(((channels - 1) << 4) | 0x08)};
        PutCodedNumber(frame, number);
        frame.push_back(static_cast<std::uint8_t>((block - 1) >> 8));
        frame.push_back(static_cast<std::uint8_t>((block - 1) & 0xFF));
        frame.push_back(Crc8(frame));
        for (std::uint32_t c = 0; c < channels; ++c) frame.insert(frame.end(), {0x00, 0x00, 0x00});  // CONSTANT 0
        const std::uint16_t crc = Crc16(frame);
        frame.push_back(static_cast<std::uint8_t>(crc >> 8));
        frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
        file.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
}

} // namespace flacfile
