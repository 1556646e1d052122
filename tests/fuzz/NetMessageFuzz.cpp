// libFuzzer target: any text as a game message from another machine, handled by a host and by a
// client that both run a level with replicated objects. A message of any shape must change
// nothing it shouldn't: no crash, no exception out of the handler, no leak.
#include <cstddef>
#include <cstdint>

#include "net/NetworkImpl.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"
#include "scene/components/World.h"

namespace {

kx::Scene& LevelWithObjects() {
    // Never destroyed, like the two ends below: at exit no end outlives the level it holds.
    static kx::Scene& scene = *new kx::Scene;
    static const bool made = [] {
        for (const char* name : {"Alpha", "Beta", "Crate"}) {
            const entt::entity e = scene.CreateEntity(name);
            scene.registry.emplace<kx::Replicated>(e);
        }
        return true;
    }();
    (void)made;
    return scene;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json message = kx::net::ParsePeerJson(reinterpret_cast<const char*>(data), size);
    if (!message.is_object()) return 0;
    static kx::Network& host = *new kx::Network;
    static kx::Network& client = *new kx::Network;
    static const bool ready = [] {
        kx::GlRendererActive = false;   // the remote players' meshes stay on the CPU
        host.SetLevel(&LevelWithObjects(), "level.glb");
        client.SetLevel(&LevelWithObjects(), "level.glb");
        return true;
    }();
    (void)ready;
    kx::Network::Impl& h = host.impl();
    kx::Network::Impl& c = client.impl();
    h.hosting = h.connected = true;
    h.local_id = 1;
    h.remotes[2];
    c.connected = true;
    c.local_id = 2;
    c.remotes[1];
    h.HandleMessage(2, message);
    c.HandleMessage(1, message);
    host.TakeEvents();
    client.TakeEvents();
    host.TakeBreaks();
    host.TakeDamages();
    client.TakeBreaks();
    return 0;
}
