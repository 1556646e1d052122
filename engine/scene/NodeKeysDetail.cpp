/*
 * Reads a picture file whole, charges its decoded size to the load's budget and only then decodes
 * it, so a picture over budget is refused before decoding.
 */
#include "scene/NodeKeysDetail.h"

#include <cstdint>

#include "base/Files.h"
#include "render_data/Texture.h"
#include "scene/GltfAccessors.h"
#include "scene/Utf8Path.h"

namespace kx::nodekeys {

std::shared_ptr<Texture> ReadPicture(Loader& loader, const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(PathFromUtf8(path), bytes, kMaxPictureFileBytes) || bytes.empty())
        return nullptr;
    // Its decoded pixels come out of the load's budget, counted from the picture's header.
    int width = 0, height = 0;
    std::string why;
    // Four bytes a pixel: 2048 by 1024 takes 8388608 bytes. Widening before multiplying keeps
    // large sizes from overflowing int.
    if (EncodedImageSize(bytes.data(), bytes.size(), width, height) &&
        !loader.Reader().budget.Take(uint64_t(width) * uint64_t(height) * 4, why)) {
        loader.Reader().problems.Report("the picture %s can't be decoded: %s", path.c_str(), why.c_str());
        return nullptr;
    }
    return Texture::FromEncoded(bytes.data(), bytes.size(), true);
}

} // namespace kx::nodekeys
