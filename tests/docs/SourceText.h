#pragma once
// The source tree the docs' tests compare with the engine, and a file of it read whole.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline const std::filesystem::path kSource = KX_SOURCE_DIR;

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
