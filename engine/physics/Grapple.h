#pragma once
// The player's grapple hook: its settings (the option names are those of grapple.enable) and its
// run state, with the operations that fire it, fly the hook, hang the player on its rope, reel
// the player in or yank a light object loose, and let go. One per run, main thread only.
#include "physics/RopeLine.h"
#include "scene/Entity.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace kx {

class PhysicsWorld;
class Scene;
struct GrappleSettings;

// Plays a one-shot sound (a file or sound name) at a world position with a volume; the
// application hands in one over its audio system's effects bus.
using GrappleSoundPlayer = std::function<void(const std::string& sound, float volume, const glm::vec3& position)>;

struct Grapple {
    // Run states.
    static constexpr int32_t kIdle = 0;
    static constexpr int32_t kFlyingToHit = 1;
    static constexpr int32_t kAttached = 2;      // the player hangs on the rope
    static constexpr int32_t kFlyingToNothing = 3;

    uint32_t enabled = 0;                // gates the player's input only
    std::string mode = "swing";          // "swing" or "pull"
    float range = 40.0f;                 // at least 1
    float speed = 15.0f;                 // at least 0; the reel speed in "pull" mode
    float hook_speed = 150.0f;
    float pull_mass = 40.0f;             // at least 0; the heaviest dynamic body the hook yanks
    float width = 0.02f;                 // 0.002 to 0.5
    glm::vec3 color{0.3f, 0.24f, 0.17f};
    float hop = 4.0f;
    bool hook = true;
    std::string fire_sound;
    std::string catch_sound;
    float volume = 0.8f;                 // at least 0
    std::string vr_button = "trigger";   // "trigger" or "grip"

    // Links, set by Create.
    Scene* scene = nullptr;              // not owned
    PhysicsWorld* physics = nullptr;     // not owned
    GrappleSoundPlayer play_sound;       // none: silent
    std::string game_folder;
    RopeLine rope;                       // "Grapple Rope"

    // Run state (engine axes).
    int32_t state = kIdle;
    int32_t owner = -1;                  // the VR hand that fired, or -1
    glm::vec3 origin{0.0f};
    glm::vec3 target{0.0f};              // where the hook goes; the rope's anchor while attached
    entt::entity hit_entity = entt::null;
    float travel = 0.0f;                 // metres the hook has flown
    float distance = 0.0f;               // metres from the origin to the target
    glm::vec2 boost{0.0f};               // horizontal velocity (x, z) held after a pull's hop
    float boost_time = 0.0f;             // seconds left of it
    std::vector<glm::vec3> path;         // the hook while flying; the anchor and bends while attached

    // Takes the level's settings (enabled, mode, range, speeds, pull mass, width, colour, hop,
    // hook, sounds, volume and VR button).
    void TakeSettings(const GrappleSettings& settings);
    // Stores the links, puts the grapple at rest and makes its rope line.
    void Create(Scene& scene, PhysicsWorld& physics, GrappleSoundPlayer sounds, const std::string& game_folder);
    // Fires the hook from the origin along the direction; true when the ray found something for
    // it to catch (a miss still flies out and back). False, and nothing changed, without a
    // physics world or a direction, or from a point or along a direction that is not finite.
    bool Fire(const glm::vec3& from, const glm::vec3& direction, int32_t by);
    // Hangs the player on a rope anchored at the point (on the entity's body when it has one).
    void AttachAt(const glm::vec3& point, entt::entity entity, int32_t by);
    // Drops the rope, with the upward hop when asked and attached; the grapple is idle after.
    void Release(bool with_hop);
    // While attached, the rope's reel speed.
    void SetReel(float reel_speed);
    // The frame's boost, flight, catch, swing and pull, with the rope drawn from `hand`.
    void Update(float dt, const glm::vec3& hand);
    // Draws the path followed by the hand point.
    void DrawRope(const glm::vec3& hand);
    // Another rope visual with this grapple's look (the other players' ropes): made in the
    // grapple's scene under `name`, laid along the points (hook at the first), hidden, destroyed.
    // Nothing without a scene.
    void MakeRope(RopeLine& visual, const std::string& name) const;
    void ShapeRope(RopeLine& visual, const std::vector<glm::vec3>& points) const;
    void HideRope(RopeLine& visual) const;
    void DestroyRope(RopeLine& visual) const;
    // Plays the override sound when given, else the default file in the game's "sounds" folder
    // when that file exists.
    void PlaySound(const std::string& override_sound, const std::string& default_file, const glm::vec3& position);

private:
    void Rest();                       // idle, no entity, no path, the rope hidden
    void KeepBoost(float dt);
    bool Fly(float dt, const glm::vec3& hand);   // false when the hook came home
    void Arrive(const glm::vec3& hand);
    bool Hang();                       // false when the grapple let go
    bool PullArrived() const;
    void HopOff();
    glm::vec3 LedgeHop(const glm::vec3& towards_anchor, glm::vec3 hop) const;
};

} // namespace kx
