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

// Lookups run for every file a level opens, so they work on path texts: every folder here is
// absolute and lexically normal, without a trailing separator.
struct OverrideTable {
    struct Mod {
        std::string id;
        std::filesystem::path folder;
        std::vector<ModFile> files;
    };
    std::string game_folder;
    std::vector<Mod> mods;  // the active records, in load order
    std::vector<std::string> folders;  // each mod's folder as text
    // Folded relative path ("/" separators) to the mods that carry it: (index into mods, the
    // path as on disk), by rising index.
    std::unordered_map<std::string, std::vector<std::pair<uint32_t, std::string>>> index;

    // Indexes the mods' files.
    OverrideTable(const std::filesystem::path& game, std::vector<Mod> active);
    // The last mod's file at the relative place (a normal text), or empty.
    std::string Lookup(const std::string& relative) const;
};

// The text of a path made absolute and lexically normal, a trailing separator dropped; empty
// when that fails.
std::string NormalText(const std::filesystem::path& path);
// When `normal` (a NormalText) lies inside `folder` (another), the rest of it after the
// separator; else null. Equal texts are not inside.
const char* InsideText(const std::string& normal, const std::string& folder);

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
