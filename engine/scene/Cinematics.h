#pragma once
// The level's cinematics: named sequences read from the level's kx_cinematics text that cut the
// camera between the level's camera objects, pose animation clips along a timeline and fire
// named events for scripts. One plays at a time; its events and its end reach the frame loop
// through TakeEvents. Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

class Scene;

// What a playing cinematic tells the scripts: one of its events, or its end.
struct CinematicEvent {
    std::string cinematic;
    std::string event;       // empty for an end
    bool skipped = false;
    bool end = false;
};

struct CinematicCut {
    float time = 0.0f;
    std::string camera;      // the level object whose transform the camera takes
    float fov = 0.0f;        // degrees; 0 keeps the camera's
};

struct CinematicTrack {
    std::string object;
    std::string clip;
    float start = 0.0f;
    float end = 0.0f;
    float clip_start = 0.0f;   // seconds into the clip at `start`
    float speed = 1.0f;        // clip seconds per cinematic second
    bool hold = true;          // keeps the last pose after `end`; false stops the clip
};

struct CinematicMark {
    float time = 0.0f;
    std::string name;
};

struct Cinematic {
    std::string name;
    float duration = 0.0f;
    bool skippable = true;
    bool hide_hud = true;
    float letterbox = 0.0f;  // each black bar's height, a fraction of the screen's (0 to 0.4)
    std::vector<CinematicCut> cuts;        // by time, the file's order among equal times
    std::vector<CinematicTrack> tracks;    // the file's order
    std::vector<CinematicMark> marks;      // by time, the file's order among equal times
};

// The pose a cinematic gives the camera: the camera rig's side of it (degrees), which the
// application hands on to its camera director as a camera of its own, above every other.
struct CinematicCamera {
    glm::vec3 position{0.0f};
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
    float fov = 70.0f;
    float fov_offset = 0.0f;
    bool snap = false;       // the pose jumps: no easing, and the view's history goes
};

// The game's state a cinematic takes over while it plays and gives back at its end.
struct CinematicFlags {
    bool& scripted_camera;   // the player's camera logic leaves the camera alone
    bool& player_controls;   // the player moves and aims
};

// The text of kx_cinematics read into cinematics, in the order of the object's members; a
// member, cut, track or event that isn't an object, and a member of the wrong type, is skipped.
// Empty with the reason in `warning` when the text isn't a JSON object.
std::vector<Cinematic> ReadCinematics(const std::string& text, std::string* warning);

struct Cinematics {
    // Reads the level's cinematics; nothing plays after it.
    void Load(const std::string& text);
    // Starts the last cinematic of that name at `from` seconds, ending one that plays (skipped);
    // false when there is none.
    bool Play(const std::string& name, CinematicFlags flags, float from);
    void Skip();
    void Stop();
    // Advances the playing cinematic: the pending events, the marks due, the tracks' poses, the
    // cut in force and the end.
    std::vector<CinematicEvent> TakeEvents(float dt, Scene& scene, CinematicFlags flags);
    // Poses `camera` from the cut in force; false when none is (or its camera object is gone).
    bool ApplyCamera(const Scene& scene);
    void UpdateTracks(Scene& scene, float t);
    void Finish(CinematicFlags flags, bool skipped);
    const Cinematic* Find(const std::string& name) const;
    const CinematicCut* CurrentCut() const;
    const Cinematic* Playing() const;

    // While a cinematic plays: whether the player may skip it, its letterbox bars (a fraction of
    // the screen height, 0 to 0.4; 0 while none plays) and whether it hides the HUD.
    bool IsSkippable() const;
    float Letterbox() const;
    bool HidesHud() const;

    std::vector<Cinematic> list;
    int32_t playing = -1;
    float time = 0.0f;
    int32_t next_mark = 0;
    int32_t current_cut = -1;
    bool skip_requested = false;
    bool stop_requested = false;
    std::vector<bool> track_started;
    bool saved_scripted_camera = false;
    bool saved_player_controls = true;
    float saved_fov = 70.0f;
    bool saved = false;
    std::vector<CinematicEvent> pending;
    CinematicCamera camera;
};

} // namespace kx
