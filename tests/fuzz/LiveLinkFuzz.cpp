// libFuzzer target: any bytes as what the modelling tool's connection sends, followed as the
// reader thread follows them (the blobs it would place made), cut into lines and blob chunks and
// handled (blob headers, queued edits, direct edits on a small scene), then every queued mesh
// edit's blob prepared. Memory stays within the connection's caps; nothing crashes
// and no exception leaves the live link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devtools/LiveEdits.h"
#include "devtools/LiveLink.h"
#include "physics/PhysicsWorld.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kx::GlRendererActive = false;
    static kx::Scene scene;
    static kx::PhysicsWorld physics;
    static bool built = false;
    if (!built) {
        built = true;
        scene.CreateEntity("Cube");
        const entt::entity lamp = scene.CreateEntity("Lamp");
        scene.registry.emplace<kx::Light>(lamp);
    }
    kx::BlobPlacer placer;
    placer.Follow(std::string_view(reinterpret_cast<const char*>(data), size), 0);
    kx::LiveLinkServer server;
    kx::LiveLinkServer::Client client;
    client.id = 1;
    client.input.assign(reinterpret_cast<const char*>(data), size);
    int applied = 0;
    server.ProcessInput(client, scene, physics, applied);
    for (const kx::LiveLinkServer::Edit& edit : server.TakeEdits()) {
        const auto op = edit.message.find("op");
        if (op != edit.message.end() && *op == "mesh")
            (void)kx::LiveEdits::PrepareMesh(edit.message, edit.blob, {{0.5f, 0.3f}}, false);
    }
    return 0;
}
