/*
 * Settles who the player is on the network and turns the run's options into calls on app.network.
 * PrepareNetworkRole hands over identity, flags and pointers to the app's subsystems;
 * StartNetworkRole then picks one of hosting as a server, hosting as a player, joining, or staying
 * offline. The id comes from the uid option when it is set, otherwise from PlayerIdIn, which reads
 * or creates a file in the user folder. The network keeps a callback that refers to the
 * Application, so the Application must outlive it.
 */
#include "app/NetworkRole.h"

#include "gameplay/HitReactions.h"

#include "app/NetAvatarRig.h"

#include <fstream>
#include <random>
#include <sstream>

#include "app/Application.h"
#include "base/Log.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr size_t kShortestKeptId = 8;

// Reading with >> skips leading white space and stops at the next, so a line end added by an
// editor doesn't become part of the id. A file that can't be opened gives an empty word, which
// PlayerIdIn treats as too short.
std::string FirstWordOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string word;
    if (in) in >> word;
    return word;
}

} // namespace

std::string RandomHexId() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device;
    std::string id;
    while (id.size() < 24) {
        // One draw fills eight digits, lowest four bits first: 0x1234ABCD adds "dcba4321". Three
        // draws make the 24.
        uint32_t bits = device();
        for (int i = 0; i < 8 && id.size() < 24; ++i, bits >>= 4) id.push_back(kDigits[bits & 0xF]);
    }
    return id;
}

std::string PlayerIdIn(const fs::path& user_folder, bool bot) {
    if (bot) return "bot-" + RandomHexId();
    const fs::path file = user_folder / "player_id.txt";
    const std::string kept = FirstWordOf(file);
    if (kept.size() >= kShortestKeptId) return kept;
    const std::string fresh = RandomHexId();
    std::error_code ec;
    // The error code overload doesn't throw; a folder that couldn't be made shows up below as a
    // file that won't open, and the run goes on with an unsaved id.
    fs::create_directories(user_folder, ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << fresh;
    if (!out) Log(LogLevel::Warn, "Multiplayer: couldn't keep the player id in %s", file.string().c_str());
    return fresh;
}

// May write the id file, and for a bot gives a different id at each call, so keep the result where
// one value is needed.
std::string NetPlay::PlayerId() const { return PlayerIdIn(app.run.user_folder, app.options.bot); }

void PrepareNetworkRole(Application& app) {
    const AppOptions& options = app.options;
    if (!options.lobby.empty()) app.network.SetLobby(options.lobby);
    // A uid from the options skips PlayerId altogether, so player_id.txt is neither read nor
    // written.
    app.network.SetUid(!options.uid.empty() ? options.uid : app.net_play.PlayerId());
    app.network.SetHeadless(options.server || options.bot);
    if (options.budget > 0) app.network.SetSendBudget(options.budget);
    app.network.SetDedicated(options.server);
    app.network.SetPhysics(&app.physics);
    app.network.SetAvatarRig(MakeCharacterAvatarRig());
    app.network.SetObjectMaker(&app.net_objects);
    app.network.SetRagdolls(&app.ragdolls);
    app.network.SetHitContext([&app](entt::entity e, const nlohmann::json& hit) {
        ReactToHitJson(app.hit_reactions, app.scene, &app.physics, e, hit);
    });
}

void StartNetworkRole(Application& app) {
    const AppOptions& options = app.options;
    Network& network = app.network;
    // The server option is tested first and a host port second, so a join address counts only when
    // neither is set.
    if (options.server) {
        if (!network.Host(options.host_port, options.max_players + 1)) return;
        // Only the file name is advertised: "levels/arena.json" becomes "arena.json".
        const std::string level = fs::path(options.level).filename().string();
        network.SetAdvertisedInfo({{"dedicated", true}, {"level", level}, {"max", options.max_players}}, true);
        if (!network.LobbyAddress().empty()) network.SetListOnline(true);
        Log(LogLevel::Info, "Dedicated server: %s on port %d, up to %d players", level.c_str(), options.host_port,
            options.max_players);
    } else if (options.host_port > 0) {
        network.Host(options.host_port, 8);
    } else if (!options.join_address.empty()) {
        network.Join(options.join_address, options.join_port);
    }
}

} // namespace kx
