#pragma once
// Readers of the node key families the node extras pass hands over: cloth, hair, joints and
// ropes; sprites, scenario points, trails and virtual cameras; vehicles and their built-in
// driver scripts; sounds, reverb zones and particle emitters; destruction, teleporters, agents,
// animation, replication. Each reader takes the loader, the node's entity and the node's extras
// object (null or a non-object reads as an object without keys) and adds its records to the
// loader's scene. They are forgiving: a key of the wrong JSON type takes its default, values
// are clamped to their ranges, and counts that drive work are capped. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <glm/vec2.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"

namespace kx {

class Loader;
class Scene;
class Texture;
struct RopeDesc;

// Most particles one emitter may hold, and the cap of every per-emission count.
constexpr std::int32_t kMaxEmitterParticles = 100000;

// Systems the readers hand records to. Empty until the owning system sets them; an empty
// rope builder makes nothing.
struct NodeKeyServices {
    // Makes the rope or chain at once as physics pieces joined by joints.
    std::function<void(Scene& scene, entt::entity entity, const RopeDesc& rope)> build_rope;
};
NodeKeyServices& GetNodeKeyServices();

// A picture a sprite names, read once per load: the texture (null when it could not be read)
// and its size.
struct SpriteImage {
    std::shared_ptr<Texture> texture;
    glm::ivec2 size{1, 1};
};
using SpriteImageTable = std::map<std::string, SpriteImage>;  // by resolved path

// ---- cloth, hair, joints, ropes

void ReadCloth(Loader& loader, entt::entity entity, const nlohmann::json& extras);
// Logs "%s: its hair's points can't be read" for points that aren't base64.
void ReadHair(Loader& loader, entt::entity entity, const nlohmann::json& extras);
// Logs "%s: no joint type %s" for an unknown kind.
void ReadJoint(Loader& loader, entt::entity entity, const nlohmann::json& extras);
void ReadRope(Loader& loader, entt::entity entity, const nlohmann::json& extras);
// When the key holds an array of exactly two numbers: sets `has` and the pair; otherwise
// changes nothing and returns false.
bool ReadLimitPair(const nlohmann::json& extras, const char* key, bool& has, float& low, float& high);

// ---- sprites, scenario points, trails, virtual cameras

// The first two numbers of an array of at least two, else the fallback.
glm::vec2 ReadVec2(const nlohmann::json& extras, const char* key, const glm::vec2& fallback);
// Logs "Sprite image missing or unreadable: %s" once per path and table.
void ReadSprite(Loader& loader, SpriteImageTable& images, entt::entity entity, const nlohmann::json& extras);
void ReadScenario(Loader& loader, entt::entity entity, const nlohmann::json& extras);
void ReadVirtualCamera(Loader& loader, entt::entity entity, const nlohmann::json& extras);

// ---- vehicles

// kx_wheel and kx_vehicle: the Wheel tag, the Vehicle record and a horse's gaits.
void ReadVehicle(Loader& loader, entt::entity entity, const nlohmann::json& extras);
// For a node without its own kx_script: a driven vehicle's built-in driver script.
void AttachBuiltInVehicleScript(Loader& loader, entt::entity entity, const std::string& nodeName,
                                const nlohmann::json& extras);

// ---- sound, reverb zones, particles

void ReadSoundReverbParticles(Loader& loader, entt::entity entity, const nlohmann::json& extras);

// ---- destruction, teleporters, agents and animation, replication

// kx_breakable, kx_piece, kx_structure, kx_anchor_field.
void ReadDestruction(Loader& loader, entt::entity entity, const nlohmann::json& extras);
void ReadTeleporter(Loader& loader, entt::entity entity, const nlohmann::json& extras);
// Behaviour, character animation, replication, animation graph, ragdoll, navigation agent.
void ReadAgentsAndAnimation(Loader& loader, entt::entity entity, const std::string& nodeName,
                            const nlohmann::json& extras);

} // namespace kx
