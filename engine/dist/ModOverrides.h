#pragma once
// The table the file overrides read: the active mods in load order with their files, indexed
// by path with ASCII letters folded (as the conflicts compare them). Made whole and never
// changed, then published; lookups on any thread take the current one. Internal to the mods.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dist/ModFiles.h"

namespace kx {

struct OverrideTable {
    struct Mod {
        std::string id;
        std::filesystem::path folder;  // absolute, normal
        std::vector<ModFile> files;
    };
    std::filesystem::path game_folder;
    std::vector<Mod> mods;  // the active records, in load order
    // Folded relative path to the mods that carry it: (index into mods, path as on disk), by
    // rising index.
    std::unordered_map<std::string, std::vector<std::pair<uint32_t, std::filesystem::path>>> index;

    // Indexes the mods' files.
    OverrideTable(std::filesystem::path game, std::vector<Mod> active);
    // The last mod's file at the relative place, or empty.
    std::filesystem::path Lookup(const std::filesystem::path& relative) const;
};

class ModOverrides {
public:
    std::shared_ptr<const OverrideTable> Current() const { return table_.load(std::memory_order_acquire); }
    void Publish(std::shared_ptr<const OverrideTable> table) { table_.store(std::move(table), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const OverrideTable>> table_;
};

// A path's index key: "/" separators, ASCII letters folded.
std::string OverrideKey(const std::filesystem::path& relative);

} // namespace kx
