#pragma once
// Paths held as text are UTF-8 in both directions: a path made from text reads it as UTF-8, and
// a path turned into text is written as UTF-8.
#include <filesystem>
#include <string>

namespace kx {

inline std::filesystem::path PathFromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string Utf8FromPath(const std::filesystem::path& path) {
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

} // namespace kx
