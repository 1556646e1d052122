#pragma once
// The model viewer's stage around the one model it shows: the sun, the floor box, the idle clip,
// the counts of the details and the orbit framing. These work on the scene alone; the viewer's
// run loop adds the renderers and the window around them.
#include "scene/Registry.h"
#include <glm/glm.hpp>
#include <string>
#include <vector>

#include "viewer/ModelSearch.h"
#include "scene/WorldSettings.h"

namespace kx {

class Scene;
struct Camera;

enum class LightingMode { Studio = 0, SkyAndSun = 1, HdriImage = 2, FilesOwn = 3 };

// The stage's part of the viewer's state: what the stage operations read and write.
struct ViewerStageState {
    float yaw = 125.0f, pitch = -20.0f;   // orbit angles, degrees
    float distance = 5.0f;
    glm::vec3 target{0.0f};
    glm::vec3 ground_point{0.0f};          // centre of the bounds' lowest face
    float model_radius = 1.0f;
    glm::vec3 model_size{0.0f};
    // the look (Look section)
    LightingMode lighting = LightingMode::Studio;
    std::string hdri_path;                 // UTF-8
    float sky_strength = 1.0f;
    float sun_round = 35.0f, sun_height = 50.0f;   // degrees
    float sun_strength = 4.0f;
    float exposure = 1.0f;
    float bloom = 0.4f;
    bool depth_of_field = false;
    float f_stop = 2.8f;
    bool floor_on = true;
    bool z_up = false;
    WorldSettings saved_environment;       // the file's own, for "The file's own" lighting
    entt::entity sun_entity = entt::null, floor_entity = entt::null;
    bool file_has_sun = false;
    int objects = 0, lights = 0, dense_meshes = 0;
    size_t triangles = 0, vertices = 0;
    int clip_index = -1;
    bool cells_loaded = false;
    // the orbit's mouse
    bool spin = false;
    float spin_speed = 25.0f;              // degrees per second
    int drag_button = -1;                  // 0 left, 1 right, 2 middle
    glm::vec2 click_start{0.0f};
    bool clicked = false;                 // the left button came up within 5 px of where it went down
    bool gizmo_active = false;             // the pose editor's handle had the mouse last frame
};

// The mouse as the orbit reads it for one frame.
struct OrbitInput {
    glm::vec2 mouse{0.0f};
    glm::vec2 delta{0.0f};                // pixels, y down
    bool pressed[3] = {}, down[3] = {};
    bool left_released = false;
    float wheel = 0.0f;                   // notches, forward positive
    bool double_click = false;
    bool interface_has_mouse = false;
    bool shift = false;
    bool posing = false;
    float display_height = 720.0f, aspect = 16.0f / 9.0f;
};
// Clicks, drags (turn, move), the wheel, a double-click framing again and the spin; then places
// the camera and its planes.
void UpdateOrbit(ViewerStageState& state, Scene& scene, Camera& camera, const OrbitInput& input, float dt);

// The newest directional light of the scene, null when it has none.
entt::entity FindFileSun(const Scene& scene);
// "Viewer Sun": a directional light at the origin in the sun's colour.
entt::entity MakeViewerSun(Scene& scene, float strength);
// Stops every clip, then plays the first clip named like standing or idling (each clip tested for
// "stand" then "idle"), else clip 0 for a non-character; -1 when nothing plays. Only characters and
// converted files get a clip.
int ChooseIdleClip(Scene& scene, bool character, bool converted);
// Starts the named clip at once (no fade) on every entity it animates; false when no clip has
// that name.
bool PlayClipEverywhere(Scene& scene, const std::string& name, bool loop, float speed);
// KX_VIEWER_CLIP: each clip named exactly so, in order, plays everywhere after every clip stops
// (so of repeated names the last plays); returns its index, or `clip_index` when no clip has it.
int PlayTestClip(Scene& scene, const std::string& name, int clip_index);
// The details' counts; meshes shared by several objects count once.
void CountModel(const Scene& scene, bool viewerSunMade, ViewerStageState& state);
// Measures the visible model and frames the orbit camera on it.
void FrameModel(ViewerStageState& state, Scene& scene, Camera& camera);
// Makes, moves, shows or hides the floor box under the model.
void UpdateFloor(ViewerStageState& state, Scene& scene);
// Turns the root objects between Z-up and Y-up, then frames the model and moves the floor again;
// returns whether anything turned (the renderers' per-level data is then stale).
bool SetZUp(ViewerStageState& state, Scene& scene, Camera& camera, bool zUpNow);
// Spawns every streamed cell the level lists and hides the cells' far versions.
void LoadStreamedCells(ViewerStageState& state, Scene& scene, Camera& camera);
// The stage around a model just loaded into the scene: the file's environment kept, the file's
// sun or the Viewer Sun, the idle clip, and the streamed cells when there are at most 16.
void SetUpStage(ViewerStageState& state, Scene& scene, Camera& camera, bool character, bool converted);
// Then the details' counts, a perspective camera without roll framed on the model, and the floor.
void MeasureStage(ViewerStageState& state, Scene& scene, Camera& camera);
// The orbit camera's eye from the angles, distance and target.
void PlaceOrbitCamera(const ViewerStageState& state, Camera& camera);

}  // namespace kx
