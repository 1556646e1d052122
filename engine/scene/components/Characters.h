#pragma once
// Characters' bodies and minds: seated rigs, eyes, hand pins, aim targets, navigation agents,
// behaviours and how their surfaces look.

#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

// A seated body's rig: arm and leg chains, hand axes and finger bones, and what was found of the
// vehicle it was last posed on. Handles only; they go stale when bones die, and owners check them.
// Every two-entry field is indexed by side, 0 left and 1 right.
struct SeatedLimb {
    entt::entity upper{entt::null};  // upper arm or thigh
    entt::entity lower{entt::null};  // forearm or shin
    entt::entity end{entt::null};    // hand or foot
};

struct SeatedHandAxes {
    glm::vec3 forward{0.0f, 1.0f, 0.0f};  // hand-local, from the wrist to the fingers
    glm::vec3 palm{0.0f, 0.0f, 1.0f};     // hand-local, the way the palm faces
    bool valid = false;
};

struct FingerSegment {
    entt::entity joint{entt::null};
    entt::entity child{entt::null};
    bool thumb = false;  // the finger's first bone has "Thumb" in its name
};

struct SeatedBodyChains {
    SeatedLimb arms[2];
    SeatedLimb legs[2];
    SeatedHandAxes hand_axes[2];
    std::vector<FingerSegment> finger_segments[2];
    entt::entity index_root[2]{entt::null, entt::null};
    entt::entity middle_root[2]{entt::null, entt::null};
    entt::entity pinky_root[2]{entt::null, entt::null};
    entt::entity vehicle{entt::null};  // the vehicle the next two were found for
    entt::entity vehicle_parts[4]{entt::null, entt::null, entt::null, entt::null};  // Hand.L/R, Foot.L/R
    float rim_radius = 0.0f;
};

// A character seated on a vehicle (a script's sit_on); the seated-body poser places it every
// frame and keeps its rig here.
struct SeatedOn {
    entt::entity vehicle{entt::null};
    SeatedBodyChains chains{};  // found on first use
    bool searched = false;      // the body's rig was looked for
    float head_height = 0.0f;   // the head above the root, found with the rig
};

// The world point of a character's eyes, kept by whoever knows it (the frame for the player).
struct EyeSpot {
    glm::vec3 point{0.0f};
};

// A hand bone whose pose someone else set this frame (steering, VR body, seated body); the
// character IK puts it back after turning the upper body and clears every tag at its end.
struct HandPin {};

// On a character's root while it staggers from a hit: its feet aren't placed.
struct Staggered {};

// Where a character's eyes are, found once by bone names: up to two eye bones (in the order
// found, not by side), the humanoid head and a "top" child of it, and the navigation agent's
// height. `found`: the search has run.
struct EyeRig {
    entt::entity left{entt::null};
    entt::entity right{entt::null};
    entt::entity head{entt::null};
    entt::entity head_top{entt::null};
    float height = 0.0f;
    bool found = false;
};

// A navigation agent.
// A point the aim assist may lock on to: its size, the centre `height` above the entity's origin.
struct AimTarget {
    float radius = 0.0f;
    float height = 0.0f;
};

struct NavAgent {
    float radius = 0.4f;
    float height = 1.8f;
    float speed = 3.0f;
    float accel = 10.0f;
    std::int32_t crowd_index = -1;  // its slot in the crowd; -1 while not in it
    float foot_offset = 0.0f;       // its origin's height above its lowest mesh point
    bool has_target = false;
    bool stopped = false;           // set by Navigation::Stop
    float target[3] = {};           // engine axes
};

struct BehaviourSource {
    std::string graph;
    std::string team;
    std::string blackboard;
};

// How wet, dusty and muddy a character's or object's surface looks, kept by the ground system.
struct SurfaceState {
    float wet = 0.0f;        // 0..1
    float dust = 0.0f;
    float mud = 0.0f;
    float wet_line = 0.0f;   // how high up the wetness reaches, a share of the height
    bool automatic = true;   // the ground system changes it as the entity walks and swims
    glm::vec3 last_position{0.0f};   // for the character's speed
    bool has_last_position = false;
    float feet = 0.0f;       // the world height of the soles
    float height = 1.8f;     // the measured height of the entity
    std::int32_t ground_kind = -1;   // the deformable ground under it, -1 none
};

// A character's surface on one of its meshes, as the lit programs read it: (on, feet, height, 0)
// and (wet, dust, mud, wet line).
struct SurfaceTint {
    entt::entity owner{entt::null};
    float on = 0.0f;
    float feet = 0.0f;
    float height = 0.0f;
    float spare = 0.0f;
    float wet = 0.0f;
    float dust = 0.0f;
    float mud = 0.0f;
    float wet_line = 0.0f;
};

} // namespace kx
