// The pipeline cache file vulkan_pipelines.bin: a 16-byte header (magic, shader-table key) and
// the driver's data. The file is outside input: it reaches the driver only when it passes.
#include <cstring>
#include <string>

#include "base/Files.h"
#include "base/Log.h"
#include "base/UserFolder.h"
#include "vk/Context.h"
#include "vk/ShaderText.h"

namespace kx::vk {
namespace {

// Exactly eight characters with no terminating zero, matching the eight bytes that Read compares
// and Write copies.
constexpr char kMagic[8] = {'Q', 'M', 'P', 'C', 'A', 'C', 'H', '1'};

// 64-bit FNV-1a. It tells whether the cache contents changed since the last load or save. With
// size 0 the pointer is never read, so null is allowed and the starting value comes back.
uint64_t HashData(const void* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

} // namespace

bool PipelineCacheFile::Read(const std::filesystem::path& path, uint64_t key, std::vector<uint8_t>& data) {
    data.clear();
    // Only a regular file is read (a FIFO or a device planted there is never waited on); one that
    // can't be read counts as no file at all.
    std::vector<uint8_t> file;
    // The limit is for the driver's data, so the 16 header bytes are allowed on top.
    const FileReadError read = ReadWholeFileChecked(path, file, kMaxData + 16);
    // A file that is missing, unreadable or empty returns false without a log line; one that is
    // too big or has the wrong header is logged below.
    if (read != FileReadError::Ok && read != FileReadError::TooBig) return false;
    if (read == FileReadError::Ok && file.empty()) return false;
    const char* reason = "another build's shaders, or an older file";
    bool ok = false;
    if (read == FileReadError::TooBig) {
        reason = "over 64 MB";
    } else if (file.size() > 16 && std::memcmp(file.data(), kMagic, 8) == 0) {
        uint64_t stored = 0;
        // The key is stored lowest byte first and rebuilt from the top byte down, whatever the
        // machine's byte order: bytes 34 12 followed by six zeros give 0x1234.
        for (int i = 7; i >= 0; --i) stored = (stored << 8) | file[8 + static_cast<size_t>(i)];
        if (stored == key) {
            data.assign(file.begin() + 16, file.end());
            ok = true;
        }
    }
    if (!ok) Log(LogLevel::Info, "Vulkan: the pipeline cache starts again (%s)", reason);
    return ok;
}

bool PipelineCacheFile::MatchesDevice(const std::vector<uint8_t>& data, const VkPhysicalDeviceProperties& gpu) {
    VkPipelineCacheHeaderVersionOne h;
    // The size is tested before the copy, so a short file can't be read past its end. The copy
    // also avoids reading the struct through a byte pointer that may not be aligned for it.
    if (data.size() < sizeof h) return false;
    std::memcpy(&h, data.data(), sizeof h);
    return h.headerSize >= sizeof h && h.headerSize <= data.size() &&
           h.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && h.vendorID == gpu.vendorID &&
           h.deviceID == gpu.deviceID && std::memcmp(h.pipelineCacheUUID, gpu.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

// Writes the layout Read expects: magic in bytes 0 to 7, key in 8 to 15, data from 16. The size
// limit is not tested here; SavePipelineCache does that first.
bool PipelineCacheFile::Write(const std::filesystem::path& path, uint64_t key, const void* data, size_t size) {
    std::string bytes(16 + size, '\0');
    std::memcpy(bytes.data(), kMagic, 8);
    for (int i = 0; i < 8; ++i) bytes[8 + static_cast<size_t>(i)] = static_cast<char>(key >> (8 * i));
    if (size > 0) std::memcpy(bytes.data() + 16, data, size);
    return WriteBytesAtomic(path, bytes);
}

void Context::LoadPipelineCache() {
    const std::filesystem::path folder = UserDataFolder("Quillmoor");
    pipelineCachePath = folder.empty() ? std::filesystem::path() : folder / "vulkan_pipelines.bin";
    // The key must be set before spirvCache.Load, which takes it too.
    pipelineCacheKey = ShaderTableKey();
    spirvCachePath = folder.empty() ? std::filesystem::path() : folder / "vulkan_shaders.bin";
    spirvCache.Load(spirvCachePath, pipelineCacheKey);
    std::vector<uint8_t> data;
    if (!pipelineCachePath.empty() && PipelineCacheFile::Read(pipelineCachePath, pipelineCacheKey, data) &&
        !PipelineCacheFile::MatchesDevice(data, properties)) {
        data.clear();
        Log(LogLevel::Info, "Vulkan: the pipeline cache starts again (%s)", "another build's shaders, or an older file");
    }
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = data.size();
    ci.pInitialData = data.empty() ? nullptr : data.data();
    pipelineCacheLoadedSize = data.size();
    // Size and hash together are the baseline SavePipelineCache compares with to skip writing
    // unchanged data.
    pipelineCacheLoadedHash_ = HashData(data.data(), data.size());
    if (vkCreatePipelineCache(device, &ci, nullptr, &pipelineCache) != VK_SUCCESS) {
        // If the driver refuses the loaded data, an empty cache is tried and the baseline is reset
        // to match. If that fails too the handle stays null, and SavePipelineCacheSoon then does
        // nothing.
        ci.initialDataSize = 0;
        ci.pInitialData = nullptr;
        pipelineCacheLoadedSize = 0;
        pipelineCacheLoadedHash_ = HashData(nullptr, 0);
        if (vkCreatePipelineCache(device, &ci, nullptr, &pipelineCache) != VK_SUCCESS) pipelineCache = VK_NULL_HANDLE;
    }
}

void Context::SavePipelineCache() {
    size_t size = 0;
    if (vkGetPipelineCacheData(device, pipelineCache, &size, nullptr) != VK_SUCCESS || size == 0) return;
    if (size > PipelineCacheFile::kMaxData) {
        if (size == pipelineCacheLoadedSize) return;
        std::error_code ec;
        std::filesystem::remove(pipelineCachePath, ec);
        // Remembering the oversized length lets the next save return early while the size stays
        // the same, rather than removing the file again.
        pipelineCacheLoadedSize = size;
        pipelineCacheLoadedHash_ = 0;
        return;
    }
    std::vector<uint8_t> data(size);
    // A cache that grew since the size was asked gives VK_INCOMPLETE, so nothing is saved this
    // time. The call also sets size to the bytes written, which is why size, not data.size(), is
    // used below.
    if (vkGetPipelineCacheData(device, pipelineCache, &size, data.data()) != VK_SUCCESS) return;
    // Same size is not same data: the contents decide whether the file is stale.
    const uint64_t hash = HashData(data.data(), size);
    if (size == pipelineCacheLoadedSize && hash == pipelineCacheLoadedHash_) return;
    // The baseline moves only after a successful write, so a failed one is tried again at the next
    // save.
    if (PipelineCacheFile::Write(pipelineCachePath, pipelineCacheKey, data.data(), size)) {
        pipelineCacheLoadedSize = size;
        pipelineCacheLoadedHash_ = hash;
    }
}

void Context::SavePipelineCacheSoon(bool background) {
    if (!pipelineCache || pipelineCachePath.empty()) return;
    if (background) {
        // One saver at a time: a request while one runs does nothing; one after it has ended
        // (the catalogue done, then the 300th frame) starts another.
        if (saverStarted_ && !saverDone_) return;
        // The last saver has ended but its thread is still joinable, and assigning over a joinable
        // std::thread would end the program.
        if (pipelineCacheSaver.joinable()) pipelineCacheSaver.join();
        saverStarted_ = true;
        // Cleared before the thread starts; done afterwards, it could wipe out the true set by a
        // saver that finished quickly.
        saverDone_ = false;
        pipelineCacheSaver = std::thread([this] {
            SavePipelineCache();
            saverDone_ = true;
        });
        return;
    }
    // Waits for a running saver, since both would use the same file and baseline.
    if (pipelineCacheSaver.joinable()) pipelineCacheSaver.join();
    SavePipelineCache();
}

} // namespace kx::vk
