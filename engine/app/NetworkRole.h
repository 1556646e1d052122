#pragma once
// The run's part in a network game: the player's lasting identity, the settings the network
// takes before the level starts, and hosting, serving or joining once it has.
#include <filesystem>
#include <string>

namespace kx {

class Application;

// 24 hexadecimal digits from the system's random device.
std::string RandomHexId();
// The player's id kept in the folder's player_id.txt: its first word when it is longer than 7
// characters, else a new id written there (no line end). A bot gets a fresh "bot-" id each run
// and writes nothing.
std::string PlayerIdIn(const std::filesystem::path& user_folder, bool bot);

// Before the level: the lobby, the player id, no local view for a server or a bot, the send
// budget and the dedicated flag.
void PrepareNetworkRole(Application& app);
// After the level started: a server hosts (and advertises itself), a player hosts with --host,
// else --join joins. A failure is the network's to log; the run goes on.
void StartNetworkRole(Application& app);

} // namespace kx
