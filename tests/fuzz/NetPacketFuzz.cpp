// libFuzzer target: any bytes as a packet from another machine, read by a host and by a client
// (the JSON envelope and the handshake's messages, time sync, hands, voice, a client's state and
// the host's snapshot), and by the time-sync, hands, client-state, snapshot and JSON readers
// themselves. Every input must be read within its
// length: no crash, no read out of bounds, no exception out of the session, no leak.
#include <cstddef>
#include <cstdint>

#include "net/NetworkImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kx::net::TimeSync sync;
    (void)kx::net::ReadTimeSync(data, size, sync);
    (void)kx::net::ReadHands(data, size, glm::vec3(1.0f, 2.0f, 3.0f));
    (void)kx::net::ReadClientState(data, size);
    {
        kx::net::ByteReader reader(data, size);
        kx::net::SnapshotHeader header;
        kx::net::KeptStates<kx::Network::PlayerStateQ> players;
        kx::net::KeptStates<kx::Network::ObjectStateQ> objects;
        if (kx::net::ReadSnapshotHeader(reader, header))
            (void)kx::net::ReadSnapshotRecords(reader, header.tick, players, objects);
    }
    if (size > 0) (void)kx::net::ParsePeerJson(reinterpret_cast<const char*>(data + 1), size - 1);
    (void)kx::net::CleanPeerText(std::string(reinterpret_cast<const char*>(data), size), 32);

    static kx::Network host;
    static kx::Network client;
    kx::Network::Impl& h = host.impl();
    kx::Network::Impl& c = client.impl();
    h.hosting = h.connected = true;
    h.local_id = 1;
    h.remotes[2];
    h.remotes[3];
    c.connected = true;
    c.local_id = 2;
    c.remotes[1];
    c.remotes[3];
    host.SetVoiceHandler([](int32_t, const uint8_t*, size_t) {});
    client.SetVoiceHandler([](int32_t, const uint8_t*, size_t) {});
    h.Dispatch(2, data, size);
    c.Dispatch(1, data, size);
    host.TakeEvents();
    client.TakeEvents();
    return 0;
}
