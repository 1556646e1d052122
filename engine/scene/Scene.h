#pragma once
// The engine's world: the entity registry with the per-level data that lives and dies with the
// loaded level. Main thread only. A level load builds a temporary scene, loads into it and, when
// that succeeded, move-assigns it over the live one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "scene/AnimationClip.h"
#include "scene/components/Transform.h"
#include "scene/components/Animation.h"
#include "scene/Registry.h"
#include "scene/Transforms.h"
#include "scene/WorldSettings.h"

namespace kx {

struct TreeLibrary;  // the forest code's loaded tree library
class ClipBlend;    // the clip update's working sums

// A forest tree library already read, with its file's modification time (reloaded when it changes).
struct ForestLibrary {
    std::shared_ptr<TreeLibrary> library;
    std::int64_t modified = 0;
};

// The name without a Blender duplicate suffix: "Crate.001" -> "Crate". Only a name longer than
// four bytes whose fourth byte from the end is '.' followed by three decimal digits has a suffix;
// every other name is its own base name.
std::string_view BaseName(std::string_view name) noexcept;

// Finds entities by name. Kept up to date by the NameComponent storage's signals. Adding and
// removing an entity take constant time whatever the number of entities of the same name (a
// level of a million unnamed nodes is a million "Node"s): each entity remembers where it sits
// in its two lists, and a removal moves the last entry into its place.
class NameIndex {
public:
    void Add(Registry& registry, entt::entity e);
    void Remove(Registry& registry, entt::entity e);
    void OnUpdate(Registry& registry, entt::entity e) {
        Remove(registry, e);
        Add(registry, e);
    }
    void Clear();

    // Where an indexed entity is: the name it was indexed under and its places in the lists.
    struct Entry {
        std::string name;
        std::size_t exact_slot = 0;
        std::size_t base_slot = 0;
    };

    // Looked up by a string_view as well as a string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    using NameLists = std::unordered_map<std::string, std::vector<entt::entity>, NameHash, std::equal_to<>>;

    // Name -> the entities of that name (exact) or base name (base). A list may be empty: one
    // left empty is kept for the next entity of its name until they pile up.
    NameLists exact;
    NameLists base;
    std::unordered_map<std::uint32_t, Entry> indexed;  // entity handle -> where it is indexed

private:
    void DropEmptyLists();
    static constexpr std::size_t kSpareEmptyLists = 4096;
    std::size_t empty_lists = 0;  // empty lists in exact and base together
};

// Finds an entity's children without a walk over every parent link. Kept up to date by the
// kx::Parent storage's signals; each child remembers where it sits in its parent's list, so adding
// and removing a link take constant time however many children a parent has.
class ChildIndex {
public:
    void Add(Registry& registry, entt::entity e);
    void Remove(Registry& registry, entt::entity e);
    void OnUpdate(Registry& registry, entt::entity e) {
        Remove(registry, e);
        Add(registry, e);
    }
    void Clear();
    // The entities whose kx::Parent names `parent` now, as the index holds them (unordered).
    const std::vector<entt::entity>* ChildrenOf(entt::entity parent) const;

private:
    struct Entry {
        std::uint32_t parent = 0;
        std::size_t slot = 0;
    };
    std::unordered_map<std::uint32_t, std::vector<entt::entity>> lists_;  // parent handle -> children
    std::unordered_map<std::uint32_t, Entry> indexed_;                    // child handle -> its place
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
    // transform's own matrix; appended to *created_entities when that is set.
    entt::entity CreateEntity(const std::string& name, const Transform& transform = Transform{});
    // A bare entity without components (not added to created_entities).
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

    // ---- clip playback (main thread)

    // True when `e` is null, or is the target of the clip's first channel whose target is
    // alive or one of that target's ancestors: whether the clip belongs to e's model. False when
    // no channel's target is alive.
    bool ClipAffects(const Clip& clip, entt::entity e) const;
    // True when `a` is `b` or one of b's ancestors (at most 64 parent links are walked).
    bool IsAncestorOrSelf(entt::entity a, entt::entity b) const;
    // Starts or restarts the last clip of that name that belongs to `e`, fading out the clips
    // that share its targets; false when there is none.
    bool PlayAnimation(const std::string& name, const AnimationOptions& options, entt::entity e);
    // Fades out every entry of that clip name that belongs to `e`.
    void StopAnimation(const std::string& name, float fade, entt::entity e);
    // Whether an entry of that name belonging to `e` plays on: not stopped, and looping or not
    // yet at its end.
    bool IsAnimationPlaying(const std::string& name, entt::entity e) const;
    // The speed of the first such entry that isn't stopped; -1 when there is none.
    float AnimationSpeed(const std::string& name, entt::entity e) const;
    // Sets the speed of every such entry that isn't stopped; true when any was changed.
    bool SetAnimationSpeed(const std::string& name, float speed, entt::entity e);
    // Queues the clip's events between the two times for `e`, handling one wrap of a looping
    // clip; nothing for a clip index out of range, a speed of 0 or less or a clip without events.
    void FireClipEvents(std::int32_t clip, float from, float to, bool loop, float speed, entt::entity e);
    // Appends an AnimEvent for every event of the clip with from < time <= to, in list order.
    void QueueClipEvents(const Clip& clip, float from, float to, entt::entity e);
    // The per-frame update: fades, times, events, root motion, and one blended write per
    // animated bone and per morphed mesh.
    void UpdateAnimations(float dt);
    // Writes the clip's pose at `time` straight into the Transform of every live target (no
    // blending, no playing entry); morph-weight channels and channels without keys are skipped.
    void PoseClipAt(const Clip& clip, float time);

    // ---- montages (main thread)

    // Starts the last clip of that name belonging to `e` as a montage, blending out the
    // montages of related entities; the new id, or 0 when there is no such clip.
    std::int32_t PlayMontage(entt::entity e, const std::string& clip, const MontageOptions& options);
    // The same with the mask's names given apart (options.mask isn't read), for a caller that
    // holds them elsewhere: the script binding reads them out of a Lua table without copying.
    std::int32_t PlayMontage(entt::entity e, std::string_view clip, const MontageOptions& options,
                             std::span<const std::string_view> mask);
    // Blends out every montage related to `e` that isn't already blending out.
    void StopMontage(entt::entity e, float blend_out);
    // The first montage related to `e` that isn't blending out, or null.
    Montage* FindMontage(entt::entity e);
    // The per-frame update, after UpdateAnimations: montages override the bones they cover.
    void UpdateMontages(float dt);

    // ---- animation graphs and eyes (main thread)

    // The animation graph of the first entity that has one in e's subtree (e first), breadth
    // first; its entity in *where when that is given. Null when there is none.
    AnimGraph* FindAnimGraph(entt::entity e, entt::entity* where = nullptr);
    // Where the entity's eyes are: false for a dead entity (out untouched); otherwise `out`
    // starts at its world position and moves to its kx::EyeSpot, its eye bones, a point between
    // its head and head top, just above its head, or 0.93 of its agent's height, and the answer
    // is whether one was found. Adds a kx::EyeRig the first time (built with the character
    // animation, which knows the humanoid bones).
    bool EyePosition(entt::entity e, glm::vec3& out);

    // ---- the hierarchy

    // The entities whose kx::Parent names `e`, in the order a visit of the kx::Parent storage
    // meets them (its last slot first). The cost grows with the number of children, not with the
    // scene's size.
    std::vector<entt::entity> Children(entt::entity e) const;
    // The entity's kx::Parent target while that is a live entity; null otherwise (no parent, or
    // a stale one).
    entt::entity ParentOf(entt::entity e) const;
    // Every entity with a kx::Parent link that is `e` or has `e` among its ancestors (a root
    // without a parent link isn't in its own list); parents before their children.
    std::vector<entt::entity> Descendants(entt::entity e) const;
    // Destroys everything under a live entity, then the entity itself.
    void DestroyTree(entt::entity e);

    // ---- world transforms

    // The world matrix composed from the transforms up the parent chain (at most 64 ancestors);
    // identity for a dead entity or one without a Transform. Exact between passes.
    glm::mat4 WorldMatrix(entt::entity e) const;
    // The world pose: the world matrix taken apart, or, when every ancestor has one positive
    // scale, the entity's own scale and unit rotations (the entity's too), the transforms
    // composed up the chain as the matrix is, without taking a matrix apart.
    Transform WorldPose(entt::entity e) const;
    // Sets the entity's Transform so that its world matrix becomes `world`.
    void SetWorldMatrix(entt::entity e, const glm::mat4& world);
    // The world rotation (MatrixRotation of WorldMatrix, normalised).
    glm::quat WorldRotation(entt::entity e) const;
    // Writes the local rotation so that the world rotation becomes `rotation` (the parent's world
    // rotation, or the identity without a parent, taken out); nothing for an entity without a
    // Transform.
    void SetWorldRotation(entt::entity e, const glm::quat& rotation);
    // Writes the local position so that the world position becomes `point`.
    void SetWorldPosition(entt::entity e, const glm::vec3& point);
    // Detaches the entity from its parent, keeping its world pose; records the old parent in
    // DetachedFrom and a streamed cell it was under in CellMember.
    void Unparent(entt::entity e);
    // Whether the entity is alive and has a kx::Structure.
    bool HasStructure(entt::entity e) const;
    // The axis-aligned world box of the union of the entity's mesh parts' local boxes (parts
    // without a mesh skipped), its eight corners through the world matrix; false when the entity
    // has no mesh part.
    bool MeshWorldBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const;
    // Refreshes every WorldTransform of the scene.
    void UpdateWorldTransforms();
    // Brings the stored world matrices of a live entity and its ancestors up to date from their
    // Transforms, without a pass over the scene: for solvers that read stored world transforms of
    // one chain between edits. With `ancestors` below 64 only that many ancestors are recomputed,
    // under the stored world matrix of the one above them. Everything else stays as the last pass
    // left it, and the next UpdateWorldTransforms still finds every changed Transform.
    void RefreshWorldChain(entt::entity e, int ancestors = 64);

    // ---- particle emitters

    // One frame of spawn counts for every emitter outside templates: its first burst once, then
    // rate x dt with the fraction carried to the next frame; pending stays at most the maximum
    // and pending_time grows by dt (the renderer that takes the count zeroes both).
    void AccumulateEmitterSpawns(float dt);

    // Queues a burst of `count` particles (0 for a negative count) on the entity's emitter for
    // its next update; the pending total never passes the emitter's maximum.
    void EmitParticles(entt::entity e, std::int64_t count);

    // ---- body front

    // The turn about local Y that brings local -Z onto the way the body faces; cached in BodyFront.
    glm::quat FrontRotation(entt::entity e);
    FrontEstimate EstimateFront(entt::entity e) const;
    // The horizontal unit direction (y = 0) a model faces, from its skeleton's head and tail or
    // toe bones (EstimateFront's answer); none when the bones don't tell.
    std::optional<glm::vec3> SkeletonForward(entt::entity root) const;

    // Fills the scene with the built-in test level.
    void BuildTestLevel();

    // ---- members, in construction order

    Registry registry;
    WorldSettings environment;
    glm::vec2 uv2_offset{0.0f, 0.0f};
    std::int32_t cooked_textures = 0;
    std::map<std::string, ForestLibrary> forest_libraries;
    std::int32_t trees_placed = 0;
    float forest_lod_scale = 1.0f;
    float forest_shadow_distance = -1.0f;
    std::int32_t forest_shadow_lod = -2;
    std::int32_t forest_revision = 0;
    std::vector<entt::entity>* created_entities = nullptr;  // not owned
    std::vector<entt::entity> last_spawn_entities;
    entt::entity last_spawn_root{entt::null};
    std::string title = "Untitled";
    std::string level_folder;
    std::string level_path;
    std::string scene_script;
    std::string scene_script_name;
    std::string string_table;
    std::string input_actions;
    std::string cinematics_text;
    std::vector<Clip> clips;                // a clip's index is its identity
    std::vector<PlayingClip> playing;       // in the order they were started
    std::vector<Montage> montages;          // in start order
    std::vector<AnimEvent> anim_events;     // fired since the frame last took them
    std::vector<MontageEnd> montage_ends;   // finished since the frame last took them
    std::vector<AnimStateChange> anim_state_changes;   // entered since the frame last took them
    std::int32_t montage_counter = 0;       // the last montage id handed out
    std::unique_ptr<ClipBlend> clip_blend;   // UpdateAnimations' working sums, kept between frames
    std::unique_ptr<NameIndex> name_index;  // none in a moved-from scene
    std::unique_ptr<ChildIndex> child_index;  // none in a moved-from scene
    std::uint32_t transform_pass = 0;
    // Working data that systems above the scene keep per scene (the procedural walk's clip
    // caches), by the system's own key; it lives as long as the scene and each system knows the
    // type of its entry.
    std::unordered_map<std::string, std::shared_ptr<void>> system_caches;
};

} // namespace kx
