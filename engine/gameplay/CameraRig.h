#pragma once
// The camera director: the virtual cameras of scripts and of the level, one of them live each
// frame by priority and by the game's camera state, evaluated (VirtualCamera::Evaluate,
// gameplay/VirtualCamera.cpp), blended from the previous one when the live camera changes,
// shaken by procedural noise and by impulses, and written into the main camera. With no camera
// live, no blend running and nothing shaking, the rig leaves the camera to the player avatar.
//
// One rig lives in the application for the whole run; the level start clears it and the
// application's camera step calls Update once a frame, late (after the physics step, the avatar
// and the layers; before the network and drawing). Main thread only. Update allocates nothing
// once its published strings have grown to the names they hold.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/components/Cameras.h"

namespace kx {

class Scene;
class PhysicsWorld;
struct Camera;

// How a switch between two cameras blends: "cut", "linear", "ease_in", "ease_out", "custom"
// (its curve), anything else smoothstep.
struct CameraBlend {
    std::string style = "ease";
    float time = 0.6f;              // seconds, at least 0
    std::vector<float> curve;       // the samples of a "custom" style
};

// One shake impulse. Positional ones fade with distance from `position`.
struct CameraImpulse {
    glm::vec3 position{0.0f};
    float strength = 1.0f;
    float radius = 20.0f;
    float duration = 0.5f;          // seconds
    float age = 0.0f;               // seconds
    bool positional = false;
};

// A camera pose in the rig's terms: angles in degrees (pitch, yaw, roll), the vertical field
// of view in degrees.
struct CameraPose {
    glm::vec3 position{0.0f};
    float pitch = 0.0f;
    float yaw = 0.0f;
    float roll = 0.0f;
    float fov = 60.0f;
};

// The blend map's order, which also finds a pair of names without making strings of them.
struct CameraBlendKeyLess {
    using is_transparent = void;
    template <class A, class B> bool operator()(const A& a, const B& b) const {
        const std::string_view a1(a.first), b1(b.first);
        if (a1 != b1) return a1 < b1;
        return std::string_view(a.second) < std::string_view(b.second);
    }
};

// The weight of a blend at `progress` (clamped to 0..1).
float BlendCurve(const CameraBlend& blend, float progress);

struct CameraRig {
    // What scripts read (cameras.live).
    struct Published {
        int32_t live_id = 0;
        std::string live_name;
        std::string live_state;
        int32_t from_id = 0;
        float blend_progress = 1.0f;
        float shake = 0.0f;
        bool overridden = false;
    };

    CameraBlend default_blend;
    std::map<std::pair<std::string, std::string>, CameraBlend, CameraBlendKeyLess> blend_map;   // "*" any name
    std::string app_state = "on_foot";   // the application's word, set every frame
    std::string script_state;            // a script's word; wins while not empty
    std::vector<VirtualCamera> entries;  // in insertion order
    int32_t next_id = 1;
    int32_t sequence_counter = 0;
    int32_t live_id = 0;                 // 0: none
    int32_t from_id = 0;                 // -1 after a restart
    float blend_progress = 1.0f;         // 1: no blend runs
    CameraBlend current_blend;
    CameraPose blend_start;
    bool restart = false;                // the next update blends again from the last output
    bool has_output = false;             // the rig drove the camera in its last update
    CameraPose last_output;              // without shake
    std::vector<CameraImpulse> impulses;
    float clock = 0.0f;                  // the frame times given to Update, summed
    float aspect = 1.7777778f;           // of the last Update
    Published published;

    // Appends the camera with the next id (ids start at 1 and are never used again, not even
    // after Clear) and the next sequence number; returns the id.
    int32_t Add(VirtualCamera camera);
    // Removes every entry with that id; the others keep their order.
    void Remove(int32_t id);
    // Drops the entries, impulses, blend pairs, the script state and the live and blend state;
    // keeps the default blend, the application's state, the next id and the clock.
    void Clear();
    VirtualCamera* FindById(int32_t id);
    const VirtualCamera* FindById(int32_t id) const;
    VirtualCamera* FindByName(std::string_view name);
    // The pair's blend, else ("*", to), else (from, "*"), else the default.
    const CameraBlend& BlendFor(std::string_view from, std::string_view to) const;
    // The script's state when it has one, else the application's.
    const std::string& EffectiveState() const { return script_state.empty() ? app_state : script_state; }

    // One frame: picks, evaluates, blends and shakes, then writes `camera`; true when it did.
    // `overridden`: the camera belongs to something else this frame (a script, a mount, a
    // cinematic, a headset, a fixed fly camera). The player's yaw and pitch drive orbits and
    // points of view; `shake_scale` is the player's accessibility setting.
    bool Update(Scene& scene, const PhysicsWorld* physics, Camera& camera, float dt, float aspect_ratio,
                bool overridden, float player_yaw, float player_pitch, float shake_scale);

private:
    VirtualCamera* Live();
    int32_t BestCamera(const std::string& state) const;
    bool Eligible(const VirtualCamera& camera, const std::string& state) const {
        return camera.enabled && (camera.state.empty() || camera.state == state);
    }
    void Switch(int32_t best, Camera& camera);
};

} // namespace kx
