#pragma once
// Ragdolls: a skinned character's skeleton as a chain of rigid bodies. A character goes limp
// (GoLimp), falls from its animated pose with its own momentum, rests, and stands up again
// through a get-up clip blended back into its animation (GetUp). On other machines a limp
// character is a replica that follows the host's poses (NetPose / ApplyNetPose).
//
// A definition (which bones get a body, their shapes, shares of the mass and joints) is made once
// per armature from its kx_ragdoll level extra, or generated from the humanoid bone names, and
// kept in its kx::RagdollRig. Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"

namespace kx {

class PhysicsWorld;
class Scene;

// How a skeleton becomes bodies, in the armature's frame (rest pose).
struct RagdollDef {
    enum class Shape : std::int32_t { Capsule = 0, Sphere = 1 };
    // How a part hangs on its parent.
    enum class Link : std::int32_t { Cone = 0, Hinge = 1 };
    struct Part {
        std::string bone;                 // the bone (kx::NameComponent) this body follows
        std::int32_t parent = -1;         // index of the parent part; -1 for the root
        Shape shape = Shape::Capsule;
        glm::vec3 a{0.0f};                // the body's segment
        glm::vec3 b{0.0f};
        float radius = 0.05f;             // armature units
        float mass = 1.0f;                // share of the whole mass (the shares add up to 1)
        Link joint = Link::Cone;          // to the parent: a swing-twist cone or a hinge
        float swing = 30.0f;              // degrees: the cone's half angle
        float twist = 20.0f;              // degrees either way
        glm::vec3 axis{1.0f, 0.0f, 0.0f}; // hinge axis
        float min = -5.0f;                // hinge limits, degrees
        float max = 140.0f;
    };
    std::vector<Part> parts;              // a parent always before its children; part 0 the root
    float mass = 70.0f;                   // kg
    glm::vec3 forward{0.0f, 0.0f, 1.0f};  // the way the character faces
};

// What FindSkeleton finds.
struct RagdollSkeleton {
    entt::entity owner{entt::null};       // the character root that moves and animates
    entt::entity armature{entt::null};    // the root joint's parent; may be null
    std::vector<entt::entity> joints;     // the skin's joints, in its order
};

// How a character falls limp (GoLimp); vectors in engine axes.
struct LimpOptions {
    glm::vec3 impulse{0.0f};          // given to the body once it exists
    bool has_point = false;           // the impulse has a point of application
    glm::vec3 point{0.0f};
    std::string bone;                 // the bone that takes the impulse; empty: the root
    float blend = 0.1f;               // seconds into the ragdoll pose
    float get_up = -1.0f;             // seconds at rest until it gets up by itself; negative: never
    std::string get_up_front;         // clip for getting up lying face down
    std::string get_up_back;          // clip for getting up lying face up
    float get_up_blend = 0.6f;
    bool replica = false;             // the pose comes from the network: no bodies are simulated
    float active = 0.0f;              // strength of the motors that hold the pose; 0: plain limp
    float active_time = 1.2f;         // seconds over which that strength falls to 0
    glm::vec3 velocity{0.0f};         // added to every body's starting velocity
    float mass = 0.0f;                // 0: the definition's own
};

// A get-up that started (sent to the other players).
struct GetUpEvent {
    entt::entity entity{entt::null};  // the limp entity
    std::string clip;
    float blend = 0.6f;
};

// Ragdoll states as State reports them.
inline constexpr std::int32_t kRagdollNone = 0;
inline constexpr std::int32_t kRagdollLimp = 1;
inline constexpr std::int32_t kRagdollGettingUp = 2;

class Ragdolls {
public:
    struct Impl;

    Ragdolls();
    // Empties the hooks it installed in the physics world, then forgets every ragdoll.
    ~Ragdolls();
    Ragdolls(const Ragdolls&) = delete;
    Ragdolls& operator=(const Ragdolls&) = delete;

    // Installs the world's reset hook (which forgets every ragdoll) and its body lookup, which
    // answers a limp character's part bodies for joints and queries.
    void Attach(PhysicsWorld& world);
    // Forgets every ragdoll and takes their bodies out of the world. It gives back no body that
    // going limp switched off and removes no tags: the scene or the world starts afresh.
    void Clear();

    // Makes the character limp (powered while options.active > 0); one lying limp already only
    // takes the impulse. False when no ragdoll can be made.
    bool GoLimp(Scene& scene, PhysicsWorld& physics, entt::entity e, const LimpOptions& options);
    // Starts getting up with the clip over the blend; false unless it lies limp and built.
    bool GetUp(Scene& scene, entt::entity e, const std::string& clip, float blend);
    // Gets up with the clip given at the fall for the way it lies; false without an instance.
    bool GetUpAuto(Scene& scene, entt::entity e);
    // Gives a limp character the impulse (at the point when given); false unless it lies limp.
    bool AddImpulse(entt::entity e, const glm::vec3& impulse, const std::optional<glm::vec3>& point);
    // Takes the ragdoll away (its bodies out of the world); false without one. The bodies going
    // limp switched off stay off and the tags stay.
    bool Remove(entt::entity e);
    // kRagdollNone, kRagdollLimp or kRagdollGettingUp.
    std::int32_t State(entt::entity e) const;
    std::int32_t RagdollState(entt::entity e) const { return State(e); }
    // Lies limp, built, and has rested a while.
    bool IsSettled(entt::entity e) const;
    bool IsLimp(entt::entity e) const { return IsSettled(e); }
    // Built, with a pose, and its front turned upward.
    bool IsFaceUp(entt::entity e) const;
    // The limp entity of the ragdoll the entity belongs to, or null.
    entt::entity OwnerOf(entt::entity e) const;
    // The body of a limp character's part (the root part's for the character itself), or none.
    std::optional<std::uint32_t> PartBody(entt::entity e) const;
    // The definition's mass for the entity's skeleton; 0 when it has none.
    static float DefinitionMass(Scene& scene, entt::entity e);

    // Once a frame after the physics step: builds, reads and poses the limp characters, blends
    // those getting up. True when it worked on at least one.
    bool Tick(Scene& scene, PhysicsWorld& physics, float dt);
    // In the animation phase, before the clips: the bones of characters getting up go back to
    // their rest poses (a bone without one to its pose when it fell), so a bone no clip writes
    // blends toward it.
    void RestoreRestPoses(Scene& scene);
    std::vector<GetUpEvent> TakeGetUpEvents();
    // The limp entities of the characters that finished getting up since the last take.
    std::vector<entt::entity> TakeGotUp();

    // The pose message of a limp, built ragdoll: {"p": root position, "q": every part's
    // rotation, "s": settled}; false without one.
    bool NetPose(const Scene& scene, entt::entity e, nlohmann::json& out) const;
    // Applies a pose message to a replica; false when it is none or the message doesn't fit.
    bool ApplyNetPose(entt::entity e, const nlohmann::json& pose);
    // The ragdoll messages of another player, decoded: "ragdoll", "ragdoll_pose" and "get_up".
    // False when the event holds none of them.
    bool ReceiveEvent(Scene& scene, PhysicsWorld& physics, entt::entity e, const nlohmann::json& event);

    // The most ragdolls simulated at once; a negative value counts as 0.
    std::int32_t limit = 12;
    std::unique_ptr<Impl> impl;
};

// The bone names of the ragdoll definition's parts for the entity's skeleton, in part order;
// empty when there is none.
std::vector<std::string> RagdollBoneNames(Scene& scene, entt::entity e);

// ---- rigs (also for the tests)

// Parent to children, each list in the reverse of the kx::Parent storage order.
std::unordered_map<entt::entity, std::vector<entt::entity>> BuildChildrenMap(const Scene& scene);
bool FindSkeleton(const Scene& scene, entt::entity e, RagdollSkeleton& out);
// The skeleton's definition, made on first use; null when none can be made (told once).
std::shared_ptr<RagdollDef> GetRagdollDef(Scene& scene, const RagdollSkeleton& skeleton, float mass);
// A kx_ragdoll value; false when it is refused. Never throws.
bool ParseRagdollDef(const nlohmann::json& value, RagdollDef& def);
bool GenerateRagdollDef(const Scene& scene, entt::entity armature, const std::vector<entt::entity>& joints,
                        RagdollDef& def);
// normalise(a x b); when a and b are nearly parallel, a crossed with +Y (or +X when a is).
glm::vec3 PerpendicularAxis(const glm::vec3& a, const glm::vec3& b);

} // namespace kx
