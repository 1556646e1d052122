#pragma once
// The table the file overrides read: the active mods in load order, each with its folder as
// normal text and as the file system resolves it. Made whole and never changed, then published;
// lookups on any thread take the current one. Internal to the mods.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kx {

// Lookups run for every file a level opens, so they work on path texts: every folder here is
// absolute and lexically normal, without a trailing separator. Which files a mod carries is
// asked of the disk at each lookup, as spelled: a file a mod gains after the resolve counts, and
// a path whose case differs from the file's names another file.
struct OverrideTable {
    struct Mod {
        std::string id;
        std::filesystem::path folder;
    };
    std::string game_folder;
    std::vector<std::string> ids;      // the active records, in load order
    std::vector<std::string> folders;  // each one's folder as text
    std::vector<std::filesystem::path> roots;  // each one's folder with its links resolved

    OverrideTable(const std::filesystem::path& game, std::vector<Mod> active);
    // The path of the last mod that carries something at the relative place (a normal text with
    // "/" separators), or empty. What lies there counts when it is a file or a folder of the mod's
    // own: a link that leads out of the mod's folder is not the mod's.
    std::string Carrier(const std::string& relative) const;
};

// The text of a path made absolute and lexically normal, a trailing separator dropped; empty
// when that fails.
std::string NormalText(const std::filesystem::path& path);
// When `normal` (a NormalText) lies inside `folder` (another), the rest of it after the
// separator; else null. Equal texts are not inside. For such texts this is IsInsideFolder's
// answer (the elements as spelled), without its copies of both paths.
const char* InsideText(const std::string& normal, const std::string& folder);

class ModOverrides {
public:
    std::shared_ptr<const OverrideTable> Current() const { return table_.load(std::memory_order_acquire); }
    void Publish(std::shared_ptr<const OverrideTable> table) { table_.store(std::move(table), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const OverrideTable>> table_;
};

// A file's key among the conflicts: "/" separators, ASCII letters folded.
std::string OverrideKey(const std::filesystem::path& relative);

} // namespace kx
