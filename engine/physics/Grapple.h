#pragma once
// The player's grapple hook: its settings (the option names are those of grapple.enable) and its
// run state, with the operations that fire it, hang the player on its rope and let go.
#include "scene/Entity.h"

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

class PhysicsWorld;

struct Grapple {
    // Run states.
    static constexpr int32_t kIdle = 0;
    static constexpr int32_t kFlyingToHit = 1;
    static constexpr int32_t kAttached = 2;      // the player hangs on the rope
    static constexpr int32_t kFlyingToNothing = 3;

    uint32_t enabled = 0;                // gates the player's input only
    std::string mode = "swing";          // "swing" or "pull"
    float range = 40.0f;                 // at least 1
    float speed = 15.0f;                 // at least 0
    float hook_speed = 150.0f;
    float pull_mass = 40.0f;             // at least 0
    float width = 0.02f;                 // 0.002 to 0.5
    glm::vec3 color{0.3f, 0.24f, 0.17f};
    float hop = 4.0f;
    bool hook = true;
    std::string fire_sound;
    std::string catch_sound;
    float volume = 0.8f;                 // at least 0
    std::string vr_button = "trigger";   // "trigger" or "grip"

    // Run state (engine axes).
    int32_t state = kIdle;
    int32_t owner = -1;                  // the VR hand that fired, or -1
    glm::vec3 origin{0.0f};
    glm::vec3 target{0.0f};              // where the hook goes; the rope's anchor while attached
    entt::entity hit_entity = entt::null;
    float travel = 0.0f;
    float distance = 0.0f;
    std::vector<glm::vec3> path;         // the hook while flying; the anchor and bends while attached
    PhysicsWorld* physics = nullptr;     // not owned; set when the level's grapple is made

    // Fires the hook from the origin along the direction; true when the ray found something for
    // it to catch. False, and nothing changed, without a physics world or a direction.
    bool Fire(const glm::vec3& from, const glm::vec3& direction, int32_t by);
    // Hangs the player on a rope anchored at the point (on the entity's body when it has one).
    void AttachAt(const glm::vec3& point, entt::entity entity, int32_t by);
    // Drops the rope, with the upward hop when asked and attached; the grapple is idle after.
    void Release(bool with_hop);
    // While attached, the rope's reel speed.
    void SetReel(float reel_speed);
    // The frame's flight, catch and swing, with the rope drawn from `rope_start`.
    void Update(float dt, const glm::vec3& rope_start);
};

} // namespace kx
