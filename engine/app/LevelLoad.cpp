// Finding and reading the level the options name, with the mods set up first.
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "base/Log.h"
#include "base/UserFolder.h"
#include "gameplay/Forest.h"
#include "physics/Ropes.h"
#include "scene/Gltf.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"
#include "scene/NodeKeys.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

fs::path Absolute(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    if (ec) {
        Log(LogLevel::Warn, "Mods: the folder %s can't be made absolute; used as it is", path.string().c_str());
        return path;
    }
    return full.lexically_normal();
}

// The file the mod manager puts in place of a game path (UTF-8 text both ways): every file the
// loader opens goes through here, the level itself included.
std::string RedirectThroughMods(const std::string& path) {
    const std::u8string text = ResolveGamePath(fs::path(std::u8string(path.begin(), path.end()))).u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

void Application::ResolveMods() {
    // The game root is fixed by the first load of the run: the mods' overrides are relative to it.
    if (content_root.empty()) {
        if (!options.game_folder.empty()) {
            content_root = Absolute(options.game_folder);
        } else {
            fs::path folder = Absolute(options.level).parent_path();
            if (folder.filename() == "levels") folder = folder.parent_path();
            content_root = folder;
        }
    }
    LoaderServices& loader = GetLoaderServices();
    loader.redirect = RedirectThroughMods;
    loader.resolve_game_path = RedirectThroughMods;
    loader.read_forests = ReadForestInstances;
    if (options.no_mods) {
        SetActiveMods(nullptr);
        return;
    }
    // What the mod manager resolves from: its folders in search order, the packs, the cache of
    // zip mods, the game's identity and the player's mod settings.
    ModsOptions given;
    given.game_folder = content_root;
    const fs::path user = UserDataFolder(options.title);  // empty when the account has no home
    given.mod_folders = {content_root / "mods"};
    if (!user.empty()) given.mod_folders.push_back(user / "mods");
    for (const std::string& extra : options.mod_folders) given.mod_folders.push_back(Absolute(extra));
    given.packs_folder = content_root / "packs";
    if (!options.packs_folder.empty()) {
        std::error_code ec;
        given.packs_folder = Absolute(options.packs_folder);
        const fs::path canonical = fs::weakly_canonical(given.packs_folder, ec);
        if (!ec) given.packs_folder = canonical;
    }
    given.cache_folder = user.empty() ? fs::path() : user / "mod_cache";
    given.game_id = options.game_id.empty() ? content_root.filename().string() : options.game_id;
    given.game_version = options.game_version;
    given.pack_key = options.pack_key;
    if (!options.packs.empty()) given.packs = nlohmann::json::parse(options.packs, nullptr, false);
    if (given.packs.is_discarded()) given.packs = nullptr;
    given.settings = mods.records.empty() ? mods_settings : mods.SettingsJson();
    mods.Resolve(given);
    SetActiveMods(&mods);
}

bool Application::LoadLevel() {
    if (options.level.empty()) return false;
    ResolveMods();
    // The loader reads the file a mod puts in place of the level; a missing one fails quietly here.
    const std::string file = RedirectGameFile(options.level);
    const fs::path checked(std::u8string(file.begin(), file.end()));
    std::error_code ec;
    const fs::file_status status = fs::status(checked, ec);
    if (ec || !fs::exists(status)) return false;
    const auto written = fs::last_write_time(checked, ec);

    GetNodeKeyServices().build_rope = [](Scene& s, entt::entity e, const RopeDesc& r) { BuildRope(s, e, r); };
    Scene fresh;
    if (!kx::LoadLevel(fresh, options.level)) return false;
    scripts.Stop();
    scene = std::move(fresh);
    dev_tools.level_write_time = ec ? 0 : static_cast<int64_t>(written.time_since_epoch().count());

    const std::string name = fs::path(options.level).stem().string();
    // A game.json's title names the window in a developer's run too (the working folder's).
    window.SetTitle(run.packaged || options.title_given ? options.title : "Quillmoor - " + name);
    return true;
}

} // namespace kx
