// The application's side of joining a host with other mods: what the join reaches (the network,
// the mods, the user folder, the scripts and the on-screen message) and the rejoin after reloading.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "base/Log.h"
#include "base/UserFolder.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

HostModJoin& JoinOf(Application& app) {
    if (app.net_play.host_mod_join) return *app.net_play.host_mod_join;
    HostModJoin::Links links;
    links.network = &app.network;
    links.mods = &app.mods;
    // The folder whose "mods" the mod manager scans (ResolveMods).
    links.user_folder = UserDataFolder(app.options.title);
    links.refused = [&app](const std::vector<std::string>& reasons) {
        app.scripts.BroadcastEvent("on_mods_refused", nlohmann::json::array({reasons}));
    };
    links.show = [&app](const std::string& text, float seconds) {
        app.context.ui_message = text;
        app.context.message_time = seconds;
    };
    links.installed = [&app] {
        app.SaveSettings();
        app.mods_settings = app.mods.SettingsJson();
        app.network.Disconnect();
        app.net_play.rejoin_host = true;
        app.context.requested_level = fs::path(app.options.level).filename().string();
    };
    app.net_play.host_mod_join = std::make_unique<HostModJoin>(std::move(links));
    return *app.net_play.host_mod_join;
}

// What the scripts read as mods.refused and mods.status.
void ShowJoinState(Application& app) {
    app.context.refused_mods = app.net_play.host_mod_join->Reasons();
    app.context.mod_status = app.net_play.host_mod_join->Status();
}

} // namespace

void NetPlay::CheckHostMods() {
    JoinOf(app).CheckHostMods(app.mods_download);
    ShowJoinState(app);
}

void NetPlay::SendModToPlayer(const std::string& name, const nlohmann::json& payload, int32_t from) {
    JoinOf(app).SendModToPlayer(name, payload, from);
}

void NetPlay::ReceiveHostMods() {
    if (!host_mod_join || host_mod_join->Pending().empty()) return;
    host_mod_join->ReceiveHostMods();
    ShowJoinState(app);
}

void NetPlay::RejoinHostAfterReload() {
    if (!rejoin_host || app.network.address.empty()) return;
    rejoin_host = false;
    app.network.Join(app.network.address, app.network.port);
}

void NetPlay::PublishHostMods() {
    if (!app.network.IsHost()) return;
    const nlohmann::json manifest = app.mods.Manifest();
    if (app.network.State("__mods") != manifest) app.network.SetState("__mods", manifest);
}

} // namespace kx
