#pragma once
// The engine's world: the entity registry with the per-level data that lives and dies with the
// loaded level. Main thread only. A level load builds a temporary scene, loads into it and, when
// that succeeded, move-assigns it over the live one.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/AnimationClip.h"
#include "scene/Components.h"
#include "scene/Registry.h"
#include "scene/Transforms.h"
#include "scene/WorldSettings.h"

namespace kx {

struct TreeLibrary;  // the forest code's loaded tree library

// A forest tree library already read, with its file's modification time (reloaded when it changes).
struct ForestLibrary {
    std::shared_ptr<TreeLibrary> library;
    std::int64_t modified = 0;
};

// The name without a Blender duplicate suffix: "Crate.001" -> "Crate". Only a name longer than
// four bytes whose fourth byte from the end is '.' followed by three decimal digits has a suffix;
// every other name is its own base name.
std::string_view BaseName(std::string_view name) noexcept;

// Finds entities by name. Kept up to date by the NameComponent storage's signals.
class NameIndex {
public:
    void Add(Registry& registry, entt::entity e);
    void Remove(Registry& registry, entt::entity e);
    void OnUpdate(Registry& registry, entt::entity e) {
        Remove(registry, e);
        Add(registry, e);
    }
    void Clear();

    std::unordered_map<std::string, std::vector<entt::entity>> exact;
    std::unordered_map<std::string, std::vector<entt::entity>> base;
    std::unordered_map<std::uint32_t, std::string> indexed;  // entity handle -> indexed name
};

// The result of Scene::EstimateFront: the way a body faces in world space (y = 0).
struct FrontEstimate {
    glm::vec3 direction{0.0f, 0.0f, 0.0f};
    bool valid = false;
};

class Scene {
public:
    Scene();
    ~Scene();
    Scene(Scene&&) noexcept;
    Scene& operator=(Scene&&) noexcept;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // ---- entities and names

    // A new entity with a NameComponent, the Transform and a WorldTransform holding the
    // transform's own matrix; appended to *createdEntities when that is set.
    entt::entity CreateEntity(const std::string& name, const Transform& transform = Transform{});
    // A bare entity without components (not added to createdEntities).
    entt::entity NewEntity();
    // The entity of that exact name, else one whose base name is the query; the one whose name
    // sits in the highest slot wins. Null when none.
    entt::entity FindEntity(std::string_view name) const;
    // Renames an alive entity that has a NameComponent, keeping the name index right.
    void SetName(entt::entity e, const std::string& name);
    // The entity's name for messages; "entity N" (its index) when it has no name, as clones and
    // cut pieces may not.
    std::string NameOf(entt::entity e) const;
    // Destroys all entities and resets the per-level data (see the members below).
    void Clear();
    // Drops the scene's own records of entities removed since (the last spawn's list); run once
    // after a batch of removals, safe when nothing was removed.
    void ForgetRemovedEntities();
    // Empties the clips whose every target entity is gone and stops what plays them.
    void PruneDeadClips();

    // ---- world transforms

    // The world matrix composed from the transforms up the parent chain (at most 64 ancestors);
    // identity for a dead entity or one without a Transform. Exact between passes.
    glm::mat4 WorldMatrix(entt::entity e) const;
    // Sets the entity's Transform so that its world matrix becomes `world`.
    void SetWorldMatrix(entt::entity e, const glm::mat4& world);
    // Detaches the entity from its parent, keeping its world pose; records the old parent in
    // DetachedFrom and a streamed cell it was under in CellMember.
    void Unparent(entt::entity e);
    // Refreshes every WorldTransform of the scene.
    void UpdateWorldTransforms();

    // ---- animation

    // Advances the playing clips by dt seconds (fades, loops, events, root motion) and writes
    // the blended poses and morph weights. The clip player is not part of this build yet: the
    // frame's "Animation" phase calls it, and nothing moves.
    void UpdateAnimations(float dt);
    // Advances the playing montages by dt seconds and records the ones that end. Not part of
    // this build yet: nothing plays.
    void UpdateMontages(float dt);

    // ---- body front

    // The turn about local Y that brings local -Z onto the way the body faces; cached in BodyFront.
    glm::quat FrontRotation(entt::entity e);
    FrontEstimate EstimateFront(entt::entity e) const;

    // Fills the scene with the built-in test level.
    void BuildTestLevel();

    // ---- members, in construction order

    Registry registry;
    WorldSettings environment;
    glm::vec2 uv2Offset{0.0f, 0.0f};
    std::int32_t cookedTextures = 0;
    std::map<std::string, ForestLibrary> forestLibraries;
    std::int32_t treesPlaced = 0;
    float forestLodScale = 1.0f;
    float forestShadowDistance = -1.0f;
    std::int32_t forestShadowLod = -2;
    std::int32_t forestRevision = 0;
    std::vector<entt::entity>* createdEntities = nullptr;  // not owned
    std::vector<entt::entity> lastSpawnEntities;
    entt::entity lastSpawnRoot{entt::null};
    std::string title = "Untitled";
    std::string levelFolder;
    std::string levelPath;
    std::string sceneScript;
    std::string sceneScriptName;
    std::string stringTable;
    std::string inputActions;
    std::string cinematicsText;
    std::vector<AnimationClip> clips;
    std::vector<PlayingClip> playingClips;
    std::vector<Montage> montages;
    std::vector<AnimEvent> animEvents;
    std::vector<MontageEnd> montageEnds;
    std::int32_t montageCounter = 0;
    std::unique_ptr<NameIndex> nameIndex;  // none in a moved-from scene
    std::uint32_t transformPass = 0;
};

} // namespace kx
