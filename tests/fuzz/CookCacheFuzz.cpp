// libFuzzer target: any bytes as a level's texture cache. The header's hash is made to match the
// level, so the entries are read; whatever they state, every texture handed out has levels whose
// byte counts are their block counts, whose sides halve, and no more than 15 of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "devtools/cook/CacheFile.h"

namespace fs = std::filesystem;
using namespace kx::cook;

namespace {

fs::path LevelFile() {
    static const fs::path level = [] {
        const fs::path folder = fs::temp_directory_path() / ("kx_cook_fuzz_" + std::to_string(getpid()));
        fs::create_directories(folder);
        std::ofstream(folder / "level.gltf") << R"({"asset":{"version":"2.0"}})";
        return folder / "level.gltf";
    }();
    return level;
}

void CheckTexture(const CookedTexture& t) {
    if (t.levels.size() > kMaxLevels) std::abort();
    for (size_t i = 0; i < t.levels.size(); ++i) {
        const Level& l = t.levels[i];
        if (l.bytes.size() != LevelByteCount(l.width, l.height, t.block_width, t.block_height)) std::abort();
        if (i && (l.width != std::max(1, t.levels[i - 1].width / 2) || l.height != std::max(1, t.levels[i - 1].height / 2)))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path level = LevelFile();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const bool astc = size > 2 && data[2] == 'A';  // "KXA1"
    if (bytes.size() >= 16) {
        const uint64_t hash = HashFile(level);
        const uint32_t magic = astc ? kAstcMagic : kBc7Magic, version = kCacheVersion;
        std::memcpy(&bytes[0], &magic, 4);
        std::memcpy(&bytes[4], &version, 4);
        std::memcpy(&bytes[8], &hash, 8);
    }
    std::ofstream(astc ? AstcCachePath(level) : CachePath(level), std::ios::binary | std::ios::trunc) << bytes;
    Formats() = FormatSwitches{!astc, astc};
    CookedTextures found;
    ReadCache(level.string(), nullptr, found, nullptr);
    for (const auto& [use, texture] : found) CheckTexture(texture);
    return 0;
}
