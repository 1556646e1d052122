#pragma once
// Characters posed procedurally on top of their clips: heads that look, upper bodies that twist
// toward an aim, hands that reach and close round what they hold, named bone chains, feet that
// rest on uneven ground and a full-body solver that pulls hands, feet and head together.
//
// Every such character carries one kx::CharacterIK: its bones (found once by name), the goals
// scripts and systems set, and the solvers' state between frames. UpdateCharacterIk runs once a
// frame after the physics step; it first puts back last frame's procedural rotations wherever no
// animation rewrote them, so nothing piles up, then poses the characters near the camera.
//
// Poses are computed in world space from Scene::WorldMatrix (exact mid-pass) and written as
// local rotations; goals that aren't finite are skipped for the frame, so one bad point from a
// script or a peer can't poison a skeleton. Main thread only.
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "gameplay/HumanoidBones.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;

// One goal of a solver: an entity followed as it moves, or a fixed point (engine axes).
struct IkTarget {
    bool active = false;
    entt::entity entity{entt::null};
    glm::vec3 point{0.0f};
    float weight = 1.0f;              // what the goal asks for
    float current = 0.0f;             // what is in effect now (moves at most 5 a second)
    bool rotate = false;              // the posed end bone keeps its rotation relative to `entity`
    bool offset_captured = false;     // rotation_offset holds a captured value
    glm::quat rotation_offset{1.0f, 0.0f, 0.0f, 0.0f};
    bool has_pole = false;
    glm::vec3 pole{0.0f};
    bool has_local_point = false;     // the goal is this point in `entity`'s space
    glm::vec3 local_point{0.0f};
    // Hand options.
    bool has_rotation = false;
    bool has_frame = false;
    bool aim_palm = false;
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 fingers{0.0f, 0.0f, -1.0f};
    glm::vec3 palm{0.0f, -1.0f, 0.0f};
    float close = 0.0f;               // finger radius in metres; negative: measured from `entity`

    // Moves `current` toward the goal weight (`weight` clamped to 0..1 while active, else 0).
    void UpdateWeight(float dt);
};

// A chain of `bones` parents above the bone named `name`, bent toward its goal.
struct IkChain {
    std::string name;
    std::int32_t bones = 2;
    IkTarget target;
    // The end bone last resolved from the name storage and by the walk below the character; kept
    // while they still carry the name and lie below it, so many chains don't rescan every frame.
    entt::entity cached_end{entt::null};
    entt::entity cached_walk_end{entt::null};
};

// What the solvers left in a bone, and what it held before they ran.
struct PosedRotation {
    glm::quat posed{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat before{1.0f, 0.0f, 0.0f, 0.0f};
    // The hips are moved as well as turned (foot placement, full body): their position too.
    bool moved = false;
    glm::vec3 posed_position{0.0f};
    glm::vec3 before_position{0.0f};
};

// A hand's finger bones, found once per hand bone.
struct FingerSet {
    bool built = false;
    entt::entity hand{entt::null};
    entt::entity index_base{entt::null};
    entt::entity middle_base{entt::null};
    entt::entity pinky_base{entt::null};
    std::vector<std::vector<entt::entity>> finger_chains;  // thumb, index, middle, ring, little
    std::vector<bool> is_thumb;
};

struct CharacterIK {
    bool initialised = false;
    bool humanoid = false;
    HumanoidBones bones;
    entt::entity look_head{entt::null};   // a non-humanoid's head
    entt::entity look_body{entt::null};   // the bone above its neck chain
    std::vector<entt::entity> look_neck;  // nearest the body first
    std::unordered_map<entt::entity, PosedRotation> posed;

    // Foot placement.
    bool foot_enabled = false;
    float foot_weight = 1.0f;
    float foot_current = 0.0f;
    float max_step = 0.5f;
    float hips_drop = 0.0f;
    float foot_offset[2] = {0.0f, 0.0f};  // left, right
    bool foot_primed = false;

    // Head look.
    IkTarget look;
    float max_angle = 70.0f;    // degrees
    float max_pitch = -1.0f;    // degrees; -1: max_angle
    float chest = 1.0f;         // the chest's share of the turn, 0 to 1
    bool relative_to_chest = false;
    entt::entity look_chest{entt::null};
    glm::vec3 chest_forward{0.0f, 0.0f, 1.0f};
    float yaw_side = 0.0f;
    glm::vec3 head_forward{0.0f, 0.0f, 1.0f};
    bool look_captured = false;
    glm::quat head_turn{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat body_turn{1.0f, 0.0f, 0.0f, 0.0f};

    IkTarget hands[2];          // left, right
    FingerSet fingers[2];

    // Torso twist.
    IkTarget torso;
    float torso_max_angle = 60.0f;  // degrees
    float torso_carry = 0.0f;       // radians
    bool torso_from_aim = false;    // the application drives it from the camera's aim

    std::vector<IkChain> chains;

    // Full-body IK: left hand, right hand, left foot, right foot, head.
    bool full_body = false;
    IkTarget effectors[5];
    bool pin_feet = true;
    std::int32_t iterations = 12;
    float full_body_weight = 1.0f;
    float full_body_current = 0.0f;
};

// Bones and copies of their local rotation and position, to blend a solver's result back toward
// what was there by the goal's weight.
class PoseSnapshot {
public:
    // Appends the bone once; a null or dead handle is ignored.
    void Add(const Scene& scene, entt::entity bone);
    // Each bone's rotation = slerp(saved, now, w) along the shorter arc, position lerped; nothing
    // changes at w >= 1.
    void BlendBack(Scene& scene, float w) const;
    bool Empty() const { return saved_.empty(); }

private:
    struct Saved {
        entt::entity bone;
        glm::vec3 position;
        glm::quat rotation;
    };
    std::vector<Saved> saved_;
};

// ---- the frame pass

// Poses every character with a kx::CharacterIK whose body is within max_distance of the view
// point (the distance itself included); true when any was posed (the caller then refreshes the
// world transforms). `physics` may be null (no foot placement then).
bool UpdateCharacterIk(Scene& scene, PhysicsWorld* physics, const glm::vec3& view, float dt, float max_distance);
// Drops what the record knows of its character's bones and last frame's poses, keeping the goals
// and settings: for a record copied onto another character.
void ForgetCharacterBones(CharacterIK& ik);
// Puts back the rotations the solvers left last frame where the bone still holds them; drops
// entries of destroyed bones. True when it wrote any.
bool RestorePosedRotations(Scene& scene, CharacterIK& ik);
// The head, neck bones and body of a character without a humanoid skeleton.
void FindLookBones(Scene& scene, CharacterIK& ik, entt::entity character);
// The goal's world point: the entity's (or a point in its space), else the stored point.
glm::vec3 IkTargetPosition(const Scene& scene, const IkTarget& target);
// With `rotate` and a live entity: the bone keeps the rotation relative to it captured on the
// first posed frame.
void FollowTargetRotation(Scene& scene, IkTarget& target, entt::entity bone);

// ---- hands and chains

// Bends a three-joint limb so its end reaches `goal`, the middle joint toward `pole`; the reach
// is held between |L1 - L2| + 1e-4 and 0.9995 (L1 + L2). Rotates the upper and middle bones.
void SolveLimbIk(Scene& scene, entt::entity upper, entt::entity middle, entt::entity end, const glm::vec3& goal,
                 const glm::vec3& pole);
// FABRIK over the bones from the root outward; rotates every bone but the last.
void SolveFabrikChain(Scene& scene, std::span<const entt::entity> bones, const glm::vec3& goal, std::int32_t iterations);
// Sets the hand's world rotation and gives the forearm the twist about its own axis.
void SetHandRotationWithTwist(Scene& scene, entt::entity forearm, entt::entity hand, const glm::quat& rotation);
void SolveIkChains(Scene& scene, CharacterIK& ik, entt::entity character, float dt);

// ---- held objects

const FingerSet& FindFingerBones(Scene& scene, CharacterIK& ik, int side, entt::entity hand);
// The hand's fingers axis and palm normal in the hand bone's space; false without the finger
// bases or with degenerate ones.
bool HandAxes(const Scene& scene, const FingerSet& set, int side, glm::vec3& fingers_axis, glm::vec3& palm_normal);
// The closing radius for holding `held`: half its smallest extent in its own space, 0.01..0.045;
// 0.02 without meshes or for a dead entity.
float MeasureGrip(const Scene& scene, entt::entity held);
// Where a finger's tip would be if every joint bent by `angle` about the unit axis.
glm::vec3 CurledFingerTip(std::span<const glm::vec3> joints, const glm::vec3& axis, float angle);
// Curls the side's fingers round a cylinder of radius r across the palm, by weight w.
void PoseHeldHand(Scene& scene, CharacterIK& ik, int side, float r, float w);

// ---- bone offsets

// Composes every kx::BoneOffset with its bone's rotation (after putting back last frame's IK);
// true when it wrote any rotation.
bool ApplyBoneOffsets(Scene& scene);

// ---- look and twist

void SolveHeadLook(Scene& scene, CharacterIK& ik, entt::entity character, float dt);
void ApplyTorsoTwist(Scene& scene, CharacterIK& ik, float dt);
// The yaw from the body's facing to the torso goal, in radians; false without both upper arms
// or with degenerate directions.
bool TorsoTwistAngle(const Scene& scene, const CharacterIK& ik, float& angle);

// The player body's torso aimed along the camera's view (the application calls it while its own
// conditions hold: a point 60 m out, no entity, weight 1, marked as driven from the aim), and
// released when they end (only a torso the aim drove).
void AimTorsoFromView(CharacterIK& ik, const glm::vec3& camera_position, const glm::vec3& view_direction);
void ReleaseTorsoAim(CharacterIK& ik);

// ---- feet

void PlaceFeet(Scene& scene, PhysicsWorld* physics, CharacterIK& ik, entt::entity root, float dt);
// The first hit straight down that isn't a sensor or a part of the character.
bool CastFootRay(const PhysicsWorld& physics, const Scene& scene, entt::entity root, const glm::vec3& start,
                 float length, glm::vec3& point, glm::vec3& normal);

// ---- full body

void SolveFullBodyIk(Scene& scene, CharacterIK& ik, float dt);
// The rotation with X along a, Y along a x b (a fixed helper when they are parallel), Z = X x Y.
glm::quat BasisFromTwoVectors(const glm::vec3& a, const glm::vec3& b);

// ---- eyes

// Whether a node name names an eye bone (not a brow, lid, lash, lens, blink, look, ... channel).
bool IsEyeBoneName(std::string_view name);

} // namespace kx
