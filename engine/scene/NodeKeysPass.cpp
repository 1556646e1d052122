/*
 * Routes one family of a glTF node's extras to the reader that turns them into components on the
 * node's entity. Each call handles a single hook, so the caller sets the order of the families.
 * That order matters: the Script reader looks for the Vehicle component that the Vehicle reader
 * leaves on the entity, and does nothing without it.
 */
#include "scene/NodeKeysPass.h"

#include "scene/Extras.h"
#include "scene/GltfDocument.h"
#include "scene/NodeKeysDetail.h"

namespace kx {

void ReadNodeKeys(Loader& loader, SpriteImageTable& images, LoaderServices::NodeHook hook, int node,
                  entt::entity e, const nlohmann::json& x) {
    using Hook = LoaderServices::NodeHook;
    if (!loader.scene || !loader.data || !loader.scene->registry.valid(e)) return;
    // An index outside the node list, such as -1, gives a null node. The name then falls back to
    // "Node" and the mesh test fails, but the readers still run.
    const gltf::Node* n =
        node >= 0 && static_cast<size_t>(node) < loader.data->nodes.size() ? &loader.data->nodes[size_t(node)] : nullptr;
    const std::string nodeName = n && !n->name.empty() ? n->name : std::string("Node");
    const bool hasMesh = n && n->mesh >= 0 && static_cast<size_t>(n->mesh) < loader.data->meshes.size();
    switch (hook) {
    case Hook::Sprite: ReadSprite(loader, images, e, x); break;
    case Hook::Vehicle: ReadVehicle(loader, e, x); break;
    case Hook::Destruction: ReadDestruction(loader, e, x); break;
    case Hook::SoftBodies:
        // Cloth and hair need a valid mesh on the node, while a joint or rope doesn't. The tests
        // are independent, so one node can yield several of these.
        if (hasMesh && ReadBool(x, "kx_cloth", false)) ReadCloth(loader, e, x);
        if (hasMesh && ReadBool(x, "kx_hair", false)) ReadHair(loader, e, x);
        if (HasKey(x, "kx_joint")) ReadJoint(loader, e, x);
        if (ReadBool(x, "kx_rope", false)) ReadRope(loader, e, x);
        break;
    case Hook::Teleporter: ReadTeleporter(loader, e, x); break;
    case Hook::Scenario: ReadScenario(loader, e, x); break;
    case Hook::VirtualCamera: ReadVirtualCamera(loader, e, x); break;
    case Hook::AgentsAndAnimation: ReadAgentsAndAnimation(loader, e, nodeName, x); break;
    case Hook::Script: AttachBuiltInVehicleScript(loader, e, nodeName, x); break;
    case Hook::SoundAndParticles: ReadSoundReverbParticles(loader, e, x); break;
    }
}

} // namespace kx
