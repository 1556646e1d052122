// The pipeline cache file vulkan_pipelines.bin: a 16-byte header (magic, shader-table key) and
// the driver's data. The file is outside input: it reaches the driver only when it passes.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/Log.h"
#include "core/UserFolder.h"
#include "vk/Context.h"
#include "vk/ShaderText.h"

namespace kx::vk {
namespace {

constexpr char kMagic[8] = {'Q', 'M', 'P', 'C', 'A', 'C', 'H', '1'};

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
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    const long long size = file ? static_cast<long long>(file.tellg()) : 0;
    if (size <= 0) return false;
    const char* reason = "another build's shaders, or an older file";
    bool ok = false;
    if (size > static_cast<long long>(kMaxData + 16)) {
        reason = "over 64 MB";
    } else if (size > 16) {
        file.seekg(0);
        unsigned char header[16];
        if (file.read(reinterpret_cast<char*>(header), 16) && std::memcmp(header, kMagic, 8) == 0) {
            uint64_t stored = 0;
            for (int i = 7; i >= 0; --i) stored = (stored << 8) | header[8 + i];
            if (stored == key) {
                data.resize(size_t(size - 16));
                ok = bool(file.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size())));
            }
        }
    }
    if (!ok) {
        data.clear();
        Log("info ", "Vulkan: the pipeline cache starts again (%s)", reason);
    }
    return ok;
}

bool PipelineCacheFile::MatchesDevice(const std::vector<uint8_t>& data, const VkPhysicalDeviceProperties& gpu) {
    VkPipelineCacheHeaderVersionOne h;
    if (data.size() < sizeof h) return false;
    std::memcpy(&h, data.data(), sizeof h);
    return h.headerSize >= sizeof h && h.headerSize <= data.size() &&
           h.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && h.vendorID == gpu.vendorID &&
           h.deviceID == gpu.deviceID && std::memcmp(h.pipelineCacheUUID, gpu.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

bool PipelineCacheFile::Write(const std::filesystem::path& path, uint64_t key, const void* data, size_t size) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        unsigned char header[16];
        std::memcpy(header, kMagic, 8);
        for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<unsigned char>(key >> (8 * i));
        out.write(reinterpret_cast<const char*>(header), 16);
        out.write(static_cast<const char*>(data), std::streamsize(size));
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    return !ec;
}

void Context::LoadPipelineCache() {
    const std::filesystem::path folder = UserDataFolder("Quillmoor");
    pipelineCachePath = folder.empty() ? std::filesystem::path() : folder / "vulkan_pipelines.bin";
    pipelineCacheKey = ShaderTableKey();
    spirvCachePath = folder.empty() ? std::filesystem::path() : folder / "vulkan_shaders.bin";
    spirvCache.Load(spirvCachePath, pipelineCacheKey);
    std::vector<uint8_t> data;
    if (!pipelineCachePath.empty() && PipelineCacheFile::Read(pipelineCachePath, pipelineCacheKey, data) &&
        !PipelineCacheFile::MatchesDevice(data, properties)) {
        data.clear();
        Log("info ", "Vulkan: the pipeline cache starts again (%s)", "another build's shaders, or an older file");
    }
    VkPipelineCacheCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    ci.initialDataSize = data.size();
    ci.pInitialData = data.empty() ? nullptr : data.data();
    pipelineCacheLoadedSize = data.size();
    pipelineCacheLoadedHash_ = HashData(data.data(), data.size());
    if (vkCreatePipelineCache(device, &ci, nullptr, &pipelineCache) != VK_SUCCESS) {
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
        pipelineCacheLoadedSize = size;
        pipelineCacheLoadedHash_ = 0;
        return;
    }
    std::vector<uint8_t> data(size);
    if (vkGetPipelineCacheData(device, pipelineCache, &size, data.data()) != VK_SUCCESS) return;
    // Same size is not same data: the contents decide whether the file is stale.
    const uint64_t hash = HashData(data.data(), size);
    if (size == pipelineCacheLoadedSize && hash == pipelineCacheLoadedHash_) return;
    if (PipelineCacheFile::Write(pipelineCachePath, pipelineCacheKey, data.data(), size)) {
        pipelineCacheLoadedSize = size;
        pipelineCacheLoadedHash_ = hash;
    }
}

void Context::SavePipelineCacheSoon(bool background) {
    if (!pipelineCache || pipelineCachePath.empty()) return;
    if (background) {
        if (!pipelineCacheSaver.joinable() && !saverStarted_) {
            saverStarted_ = true;
            pipelineCacheSaver = std::thread([this] { SavePipelineCache(); });
        }
        return;
    }
    if (pipelineCacheSaver.joinable()) pipelineCacheSaver.join();
    SavePipelineCache();
}

} // namespace kx::vk
