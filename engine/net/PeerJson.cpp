/*
 * Counts open brackets in one pass over the bytes and parses only a text within the limit; a
 * discarded value reports either failure.
 */
#include "net/PeerJson.h"

namespace kx::net {

bool NestsDeeperThan(const char* bytes, std::size_t length, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        if (inString) {
            // The escaped byte is skipped, so \" doesn't end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // Tested before the increment: at limit 64 the 65th open bracket returns true.
            if (depth >= limit) return true;
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

nlohmann::json ParsePeerJson(const char* bytes, std::size_t length) {
    if (NestsDeeperThan(bytes, length)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(bytes, bytes + length, nullptr, false);
}

} // namespace kx::net
