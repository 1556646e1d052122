#pragma once
// Compiled shaders kept by a hash of everything that shaped them (the expanded text, the variant
// lines and the target), for the rest of the run and between runs in vulkan_shaders.bin beside
// the pipeline cache: a start whose shaders haven't changed compiles no GLSL. The file is outside
// input: it is used only whole, when its header, its hash and every entry check out.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx::vk {

class SpirvCache {
public:
    static constexpr uint64_t kMaxFileBytes = 64ull << 20;

    static uint64_t Key(const std::string& name, const std::string& text, const std::string& preamble, int target);

    // The words stored under the key, or null.
    const std::vector<uint32_t>* Find(uint64_t key) const;
    void Add(uint64_t key, std::vector<uint32_t> words);
    size_t Size() const { return entries_.size(); }

    // Replaces the entries with the file's when it passes (else starts empty, saying why).
    void Load(const std::filesystem::path& path, uint64_t tableKey);
    // Writes the entries through a ".tmp" and a rename when any was added since the load.
    bool Save(const std::filesystem::path& path, uint64_t tableKey);

    // The file's bytes and back; Parse is all or nothing.
    std::vector<uint8_t> Serialize(uint64_t tableKey) const;
    static bool Parse(const std::vector<uint8_t>& bytes, uint64_t tableKey,
                      std::unordered_map<uint64_t, std::vector<uint32_t>>& out);

private:
    std::unordered_map<uint64_t, std::vector<uint32_t>> entries_;
    bool changed_ = false;
};

} // namespace kx::vk
