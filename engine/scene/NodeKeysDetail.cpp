#include "scene/NodeKeysDetail.h"

#include <cstdint>
#include <filesystem>

#include "core/Files.h"
#include "render/Texture.h"

namespace kx::nodekeys {

namespace {

// Biggest picture file a node's keys read.
constexpr uint64_t kMaxPictureFile = uint64_t(256) << 20;

} // namespace

std::shared_ptr<Texture> ReadPicture(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(std::filesystem::path(std::u8string(path.begin(), path.end())), bytes, kMaxPictureFile) ||
        bytes.empty())
        return nullptr;
    return Texture::FromEncoded(bytes.data(), bytes.size(), true);
}

} // namespace kx::nodekeys
