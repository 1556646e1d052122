/*
 * Turns a byte vector into padded base64 text, three bytes to four characters at a time, with the
 * one or two bytes left over encoded after the loop; empty input gives an empty string.
 */
#pragma once
// Standard base64 text (A-Z a-z 0-9 + /, "=" padded) of bytes, for documents and keys built in tests.
#include <cstdint>
#include <string>
#include <vector>

namespace scenetest {

inline std::string Base64(const std::vector<uint8_t>& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int k = 3; k >= 0; --k) out += abc[(v >> (6 * k)) & 63];
    }
    // One byte left: 0x4D becomes v = 0x4D0000, whose top two groups of six bits are 19 and 16,
    // giving "TQ==".
    if (i + 1 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out += abc[(v >> 18) & 63], out += abc[(v >> 12) & 63], out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out += abc[(v >> 18) & 63], out += abc[(v >> 12) & 63], out += abc[(v >> 6) & 63], out += "=";
    }
    return out;
}

} // namespace scenetest
