/*
 * Keeps SPIR-V words in a map under 64-bit hashes and moves the whole map to and from one file.
 * Key makes the hash that Find and Add take; Load fills the map through Parse, and Save writes
 * what Serialize builds. Add marks the map as changed, and Load or a finished write clears the
 * mark.
 */
#include "vk/SpirvCache.h"

#include <cstring>

#include "base/Files.h"
#include "base/Log.h"

namespace kx::vk {
namespace {

constexpr char kMagic[8] = {'Q', 'M', 'S', 'P', 'I', 'R', 'V', '1'};
constexpr uint32_t kSpirvMagic = 0x07230203u;
constexpr size_t kHeaderBytes = 8 + 8 + 8 + 4;   // magic, table key, payload hash, entry count

// 64-bit FNV-1a. The running hash is passed in and returned, so several pieces can be chained into
// one.
uint64_t Fnv(uint64_t h, const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;

template <class T>
void Put(std::vector<uint8_t>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

template <class T>
bool Take(const std::vector<uint8_t>& in, size_t& at, T& value) {
    // at never passes the end of the bytes, so the subtraction can't wrap.
    if (in.size() - at < sizeof value) return false;
    std::memcpy(&value, in.data() + at, sizeof value);
    at += sizeof value;
    return true;
}

} // namespace

uint64_t SpirvCache::Key(const std::string& name, const std::string& text, const std::string& preamble, int target) {
    uint64_t h = kFnvStart;
    // Closes each part, so that "ab" then "c" hashes other bytes than "a" then "bc".
    const char separator = '\xff';
    h = Fnv(h, &target, sizeof target);
    for (const std::string* part : {&name, &preamble, &text}) {
        h = Fnv(h, part->data(), part->size());
        h = Fnv(h, &separator, 1);
    }
    return h;
}

// The pointer survives adding other keys, since the map's elements don't move. Adding the same key
// changes the words behind it, and Load ends it.
const std::vector<uint32_t>* SpirvCache::Find(uint64_t key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

void SpirvCache::Add(uint64_t key, std::vector<uint32_t> words) {
    entries_[key] = std::move(words);
    changed_ = true;
}

// Numbers go out in the machine's own byte order. One entry of 5 words makes a payload of 8 + 4 +
// 20 = 32 bytes and, with the 28 of the header, a file of 60.
std::vector<uint8_t> SpirvCache::Serialize(uint64_t tableKey) const {
    std::vector<uint8_t> payload;
    for (const auto& [key, words] : entries_) {
        Put(payload, key);
        Put(payload, uint32_t(words.size()));
        const size_t at = payload.size();
        payload.resize(at + words.size() * 4);
        std::memcpy(payload.data() + at, words.data(), words.size() * 4);
    }
    std::vector<uint8_t> out(kMagic, kMagic + 8);
    Put(out, tableKey);
    Put(out, Fnv(kFnvStart, payload.data(), payload.size()));
    Put(out, uint32_t(entries_.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool SpirvCache::Parse(const std::vector<uint8_t>& bytes, uint64_t tableKey,
                       std::unordered_map<uint64_t, std::vector<uint32_t>>& out) {
    out.clear();
    if (bytes.size() < kHeaderBytes || bytes.size() > kMaxFileBytes || std::memcmp(bytes.data(), kMagic, 8) != 0)
        return false;
    size_t at = 8;
    uint64_t storedTable = 0, storedHash = 0;
    uint32_t count = 0;
    // The size check above covers the whole header, so these three can't fail.
    Take(bytes, at, storedTable);
    Take(bytes, at, storedHash);
    Take(bytes, at, count);
    if (storedTable != tableKey || Fnv(kFnvStart, bytes.data() + at, bytes.size() - at) != storedHash) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t key = 0;
        uint32_t words = 0;
        // The length is checked by division before anything is allocated: with 10 bytes left, 10 /
        // 4 = 2, so a claim of 3 words is refused. Five words are the SPIR-V header, which no
        // module can lack.
        if (!Take(bytes, at, key) || !Take(bytes, at, words) || words < 5 || (bytes.size() - at) / 4 < words) {
            out.clear();
            return false;
        }
        std::vector<uint32_t> code(words);
        std::memcpy(code.data(), bytes.data() + at, size_t(words) * 4);
        at += size_t(words) * 4;
        if (code[0] != kSpirvMagic) {
            out.clear();
            return false;
        }
        out[key] = std::move(code);
    }
    // Bytes left after the last entry mean that the count and the content disagree.
    if (at != bytes.size()) {
        out.clear();
        return false;
    }
    return true;
}

void SpirvCache::Load(const std::filesystem::path& path, uint64_t tableKey) {
    entries_.clear();
    changed_ = false;
    std::vector<uint8_t> bytes;
    // No path or no readable file leaves the cache empty without the message below.
    if (path.empty() || !ReadWholeFile(path, bytes, kMaxFileBytes)) return;
    if (!Parse(bytes, tableKey, entries_))
        Log(LogLevel::Info, "Vulkan: the compiled shaders start again (%s)", "another build's shaders, or a damaged file");
}

bool SpirvCache::Save(const std::filesystem::path& path, uint64_t tableKey) {
    if (!changed_ || path.empty()) return true;
    const std::vector<uint8_t> bytes = Serialize(tableKey);
    if (bytes.size() > kMaxFileBytes) return false;
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A failed write leaves the mark set, so a later Save tries again.
    if (!WriteBytesAtomic(path, view)) return false;
    changed_ = false;
    return true;
}

} // namespace kx::vk
