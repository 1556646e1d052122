#pragma once
// The player's play: its visible body (spawned, worn, rigged, moved and aimed) and its tools
// (using and carrying things, the flashlight, the grapple).
// The application owns one and calls its steps from its frame; the steps reach the systems
// through the application they belong to.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <glm/vec3.hpp>
#include "scene/Entity.h"
#include "gameplay/PlayerAvatar.h"
#include "net/LookClips.h"

namespace kx {

class Application;

class PlayerPlay {
public:
    explicit PlayerPlay(Application& application) : app(application) {}
    PlayerPlay(const PlayerPlay&) = delete;
    PlayerPlay& operator=(const PlayerPlay&) = delete;

    // The player body shows nothing but the camera (no body model, no level avatar).
    bool PlayerBodyCameraOnly() const;

    // ---- the player body's aiming arm (app/PlayerFrame.cpp), after the seated bodies
    // The arm's weight follows player_aim (the scripts read it back); while it is raised and the
    // body shows, the right arm points where the view's ray meets the world.
    void AimPlayerArm(float dt);
    // Where a carried body is pulled to: two metres along the view from the player's eyes.
    glm::vec3 CarryPoint() const;
    // The tool hand's carry point: the tracked hand pushed out of the body, below the hand.
    glm::vec3 VrHandCarryPoint(int32_t hand) const;
    // Half the widest horizontal extent of the player body's meshes (its world scale applied),
    // 0.05 to 1 m; 0.25 m without a body or a mesh.
    float PlayerBodyRadius() const;
    // ---- the player's tools, after the environment's update
    // What the player aims at (the focused entity) and its prompt; using a scripted object,
    // picking up, dropping and throwing bodies.
    void UpdatePickUp();
    // Whether the entity (or an ancestor within 16 links) has a script that offers a prompt, or
    // is a grabbable dynamic body of at most 150 kg.
    bool CanInteract(entt::entity e);
    // The flashlight: its switch, its battery and flicker, and the spot light in front of the
    // player (made the first frame it is lit).
    void UpdateFlashlight(float dt);
    // The grapple's input (hold to swing, jump to let go with a hop) and the rope's start point.
    // The hook flies on with the frame time even while the player's input is not taken.
    void UpdateGrapple(float dt, bool input_allowed = true);
    // Where the rope leaves the player: the grapple's VR hand, the body's right hand, or the eyes.
    glm::vec3 GrappleRopeStart() const;
    // ---- the player's body
    // Makes the level's body: the level's own player model, else the default body from the
    // assets folder, else the shared orange capsule on the player entity.
    void SpawnPlayerAvatar();
    // Puts the model at the path on the player (an empty path gives the level's body back);
    // false, with the level's body kept, when it can't be read or worn.
    bool LoadPlayerBody(const std::string& path);
    // Finds the arms, the neck, the eye height and the own materials of the body under `body`.
    void RigPlayerBody(entt::entity body);
    // The clip set of the body under `entity` (every clip of the scene with `all_clips`).
    // `missing` gets the names of the map that no clip has, `available` the candidates sorted.
    BodyClips BodyClipsOf(entt::entity entity, const BodyClipMap& map, float walk_speed, float run_speed,
                          float sprint_speed, bool all_clips, std::vector<std::string>* missing = nullptr,
                          std::vector<std::string>* available = nullptr);
    // Turns and places the body after the physics step, hides what the first-person camera must
    // not see and plays its locomotion clip.
    void UpdatePlayerMotion(float dt);
    float grapple_cooldown = 0.0f;
    bool grapple_was_down = false;
    bool grapple_held = false;      // fired by the player's grapple action and not let go since
    entt::entity focused_entity = entt::null;   // what the player aims at to use or pick up
    // The player's visible body: the avatar entity showing it now and the one the level start
    // made (a worn body replaces it and can give it back), the worn model's path, the speeds at
    // which its walk, run and sprint clips match the ground (and the level body's copy), its clips,
    // the way it faces, its rig (arms left then right as upper arm, forearm, hand; the neck; the
    // eye height measured on its head, 0 when unknown; whether it is skinned), the neck's scale
    // while the head is hidden, its own material copies with their double-sided flags, and what
    // the motion update keeps between frames.
    struct PlayerBody {
        entt::entity avatar = entt::null;
        entt::entity level_avatar = entt::null;
        std::string worn_path;
        float walk_speed = 1.4f;
        float run_speed = 2.6f;
        float sprint_speed = 0.0f;
        float saved_walk_speed = 1.4f;
        float saved_run_speed = 2.6f;
        float saved_sprint_speed = 0.0f;
        BodyClips clips;
        float facing_yaw = -90.0f;
        float aim_weight = 0.0f;                // the right arm's aim, 0 to 1
        entt::entity arms[2][3] = {{entt::null, entt::null, entt::null}, {entt::null, entt::null, entt::null}};
        entt::entity neck = entt::null;
        float eye_height = 0.0f;
        bool rigged = false;
        bool head_hidden = false;
        glm::vec3 neck_scale{1.0f};
        std::vector<std::shared_ptr<Material>> materials;
        std::vector<bool> material_double_sided;
        std::vector<entt::entity> meshes;       // every mesh of the body's tree, found by the rig
        bool visible = false;
        float airborne_time = 0.0f;
        const std::string* playing = nullptr;   // the clip playing now: one of `clips`' names
        float playing_rate = 0.0f;
    } player_body;

    Application& app;
};

} // namespace kx
