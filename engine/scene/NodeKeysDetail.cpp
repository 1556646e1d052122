#include "scene/NodeKeysDetail.h"

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "render/Texture.h"

namespace kx::nodekeys {

namespace {

// Biggest picture file a node's keys read.
constexpr std::streamoff kMaxPictureFile = std::streamoff(256) << 20;

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    if (!in) return bytes;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxPictureFile) return bytes;
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) bytes.clear();
    return bytes;
}

} // namespace

std::shared_ptr<Texture> ReadPicture(const std::string& path) {
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    if (bytes.empty()) return nullptr;
    return Texture::FromEncoded(bytes.data(), bytes.size(), true);
}

} // namespace kx::nodekeys
