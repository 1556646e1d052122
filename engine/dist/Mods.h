#pragma once
// The mod and content-pack manager with its file overrides.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

struct ModInfo {
    std::string id;
    std::string name;
    std::filesystem::path folder;
    bool enabled = false;
    bool pack = false;
};

class Mods {
public:
    // The file the last enabled mod overrides for a game path (mods searched from last to
    // first), else the game folder's own file when it exists, else the path unchanged.
    std::filesystem::path Redirect(const std::filesystem::path& path) const;
    bool AnyEnabled() const;

    std::filesystem::path game_folder;
    std::vector<ModInfo> mods;
    std::filesystem::path mods_folder;
    std::filesystem::path packs_folder;
    std::string game_id;
    std::string game_version;
    std::string last_error;
    std::string status;
    nlohmann::json settings;
    nlohmann::json manifest;
    std::vector<std::string> load_order;
    std::vector<std::string> scripts;
    std::vector<std::string> warnings;
    std::set<std::string> overridden;
};

// The one mod manager of the process, null before mods are set up.
Mods* ActiveMods();
void SetActiveMods(Mods* mods);

} // namespace kx
