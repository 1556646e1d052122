/*
 * Builds an identifier from the executable's build-id note and remembers the file name of its
 * debug link. ReadBuildId does both, so ProgramDatabaseName gives an empty string until it has
 * succeeded.
 */
#include "dist/BuildId.h"

#include <cstdio>

#include "platform/Platform.h"

namespace kx {

namespace {

char g_programDatabase[260];

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The first 16 bytes of the build-id note's hex text; false when it holds fewer.
bool GuidFromNote(const std::string& hex, uint8_t (&guid)[16]) {
    // Two hex digits make one byte, so 16 bytes need 32 characters; further ones are ignored. "4F"
    // becomes 4 << 4 | 15, which is 79.
    if (hex.size() < 32) return false;
    for (int i = 0; i < 16; ++i) {
        const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        guid[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

} // namespace

std::string FormatBuildId(const uint8_t (&g)[16], uint32_t age) {
    // The first bytes are joined high byte first, so 01 02 03 04 prints as 01020304. The age
    // follows the 32 digits unpadded.
    const unsigned long data1 = static_cast<unsigned long>(g[0]) << 24 | static_cast<unsigned long>(g[1]) << 16 |
                                static_cast<unsigned long>(g[2]) << 8 | g[3];
    const unsigned data2 = static_cast<unsigned>(g[4] << 8 | g[5]), data3 = static_cast<unsigned>(g[6] << 8 | g[7]);
    char id[96];
    std::snprintf(id, sizeof id, "%08lX%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%lX", data1, data2, data3, g[8], g[9],
                  g[10], g[11], g[12], g[13], g[14], g[15], static_cast<unsigned long>(age));
    return id;
}

std::string ProgramDatabaseFileName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string ReadBuildId() {
    uint8_t guid[16];
    if (!GuidFromNote(platform::ExecutableBuildId(), guid)) return {};
    const std::string link = ProgramDatabaseFileName(platform::ElfDebugLink("/proc/self/exe"));
    // Copied into static storage so that the returned pointer stays valid; longer names are cut to
    // 259 characters.
    std::snprintf(g_programDatabase, sizeof g_programDatabase, "%s", link.c_str());
    return FormatBuildId(guid, 1);
}

const char* ProgramDatabaseName() { return g_programDatabase; }

} // namespace kx
