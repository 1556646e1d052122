// libFuzzer target: any bytes as a lobby datagram's payload from the lobby's own address, through
// the lobby client's handler and each answer's own reader (a host's introduction and relay leg,
// a joiner's peer, relay and refusals, a "games" answer). The network has no game socket, so
// nothing it reads makes it send anywhere. Every input must leave it running: no crash, no
// exception out of a reader, no leak, and never more than 256 online games kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/NetworkImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kx::Network network;
    static const bool lobby_set = network.SetLobby("127.0.0.1:9");
    (void)lobby_set;
    kx::Network::Impl& n = network.impl();
    const nlohmann::json message = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!message.is_object()) return 0;
    n.HandleLobbyMessage(n.lobby_address, message);
    n.joining_id = "g1";
    n.HandlePeer(message);
    n.HandleRelayed(message);
    n.HandleJoinRefusal(message, "gone");
    n.HandleIntro(message);
    n.HandleRelayRequest(message);
    if (const auto games = message.find("games"); games != message.end() && games->is_array()) n.StoreGames(*games);
    if (n.online_games.size() > kx::net::kFoundGamesLimit) std::abort();
    n.ClearOnlineJoin();
    return 0;
}
