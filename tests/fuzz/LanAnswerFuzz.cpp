// libFuzzer target: any bytes as a LAN answer from anyone on the network, stored by a searcher
// from a network address and from the loopback. Every input must be read within its length and
// leave the found games usable: no crash, no exception, no leak, and never more than 256 kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/NetworkImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kx::Network searcher;
    kx::Network::Impl& s = searcher.impl();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    ENetAddress network{}, loopback{};
    enet_address_set_host_ip(&network, "10.0.0.1");
    enet_address_set_host_ip(&loopback, "127.0.0.1");
    s.discovery_clock += 0.01f;
    s.StoreAnswer(network, "KXLAN!1" + bytes);
    s.StoreAnswer(loopback, "KXLAN!1" + bytes);
    for (const kx::Network::FoundGame& game : kx::net::ListFresh(s.lan_games, s.discovery_clock, 3.0f, "", true))
        (void)game.info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (s.lan_games.size() > kx::net::kFoundGamesLimit) std::abort();
    return 0;
}
