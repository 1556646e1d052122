#pragma once
// The record through which scripts and their bindings reach the running engine. A member of
// the application, built empty with it; the run fills the system pointers and installs the
// callbacks, and the level start and the frame keep the per-level fields current. It owns
// only its own texts, lists, tables and callbacks, never the systems it points to.
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "gameplay/PlayerAvatar.h"
#include "physics/Breakables.h"
#include "scene/Entity.h"
#include "ui/UiTheme.h"

namespace kx {

class Scene;
class Texture;
struct Material;
class PhysicsWorld;
class AudioSystem;
class Window;
struct Camera;
class InputMap;
class Navigation;
class Renderer;
struct Grapple;
class Network;
class VoiceChat;
class WorldStreaming;
class LiveEdits;
struct CellLighting;
class Plugins;
struct Teleporters;
class Ragdolls;
struct Damage;
struct Breakables;
struct Crowds;
struct HitReactions;
struct Replay;
class Localisation;
struct Cinematics;
class FaceSpeech;
class AccessibilitySettings;
class Captions;
class Narrator;
struct DataLayers;
struct CameraRig;
struct Barks;
class Ocean;
class WaterSampler;
class Weather;
class Ground;
class Vegetation;
class Effects;
struct Persistence;
class ScriptDebugger;
class ScriptSystem;

// A clip of the player's motion matching, with its speed (-1: the clip's own).
struct MotionMatchClip {
    std::string name;
    float speed = -1.0f;
};

// A captured picture for the scripts: its request, RGB bytes with rows from top to bottom, the
// size, and why it has no pixels when it failed.
struct CapturePicture {
    uint64_t id = 0;
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    std::string error;
};

// The live colour grading and exposure of the level: taken from the level's settings at every
// level start, then the scripts' to change.
struct LevelGrading {
    float saturation = 1.0f;
    float contrast = 1.0f;
    float temperature = 6500.0f;
    float tint = 0.0f;
    float vignette = 0.35f;
    bool filmic = true;   // false: the standard tone mapping ("kx_tonemap" "standard")
    std::string lut;
    bool auto_exposure = false;
    float exposure = 1.0f;
    float exposure_bias = 0.0f;
    float exposure_range = 2.0f;
};

// The grading of a capture or a recording, and which parts of the level's own it keeps.
struct ShotLook : LevelGrading {
    bool keep_grading = false;      // the level's grading stays
    bool keep_exposure = false;     // the level's exposure stays
    bool saturation_given = false;  // the saturation holds even while the weather sets the level's
};

// A capture shot from any eye point, queued by the capture script function and drawn by the
// application at most one a frame: its request, eye, unit view direction, vertical field of view
// (degrees), flash (range 0: none), wanted aspect (0: none) and look.
struct ViewShot {
    uint64_t id = 0;
    glm::vec3 eye{0.0f};
    glm::vec3 direction{0.0f, 0.0f, -1.0f};
    float fov = 60.0f;
    float flash_range = 0.0f;
    glm::vec3 flash_color{1.0f, 1.0f, 1.0f};
    float flash_intensity = 800.0f;
    float aspect = 0.0f;
    ShotLook look;
};

// A script render target: a camera that draws the level into a texture at its own rate. The
// bindings make them and queue captures; the application draws them before the main view.
struct RenderTargetView {
    std::shared_ptr<Texture> texture;
    int32_t width = 640, height = 360;
    glm::vec3 eye{0.0f}, forward{0.0f, 0.0f, -1.0f}, up{0.0f, 1.0f, 0.0f};
    entt::entity camera_entity = entt::null;
    glm::vec3 offset{0.0f};
    float fov = 60.0f, zoom = 1.0f, near = 0.05f, far = 1000.0f;
    float rate = 0.0f;             // draws a second; 0: every frame
    bool enabled = true;
    bool low_quality = true;
    float brightness = 1.0f;
    std::vector<entt::entity> hidden;
    std::vector<std::shared_ptr<Material>> display_materials;
    std::vector<entt::entity> display_entities;   // the objects showing it, sorted, each once
    std::vector<int64_t> capture_ids;
    ShotLook look = [] {
        ShotLook l;
        l.keep_grading = l.keep_exposure = true;   // the level's look unless a script sets one
        return l;
    }();
    // Pictures of the target's view at a size of their own, drawn into `shot_texture` (remade
    // when the size changes).
    struct SizedShot {
        int64_t id = 0;
        ShotLook look;
        int32_t width = 0, height = 0;
    };
    std::vector<SizedShot> sized_shots;
    std::shared_ptr<Texture> shot_texture;
    // Edits applied to copies of the listed entities' materials, cached per source material.
    struct Override {
        entt::entity entity = entt::null;       // the entity the script named: one entry each
        std::vector<entt::entity> entities;     // it and its descendants when the entry was made
        std::function<void(Material&)> edit;
        std::map<const Material*, std::pair<std::weak_ptr<Material>, std::shared_ptr<Material>>> cache;
    };
    std::vector<Override> overrides;
    bool removed = false;
    double accumulator = 1e9;      // the first frame is due
    int64_t renders = 0;
    float last_ms = 0.0f;
};

struct Flashlight {
    bool allowed = false;          // the player may switch it on
    bool on = false;
    bool forced = false;
    glm::vec3 color{1.0f, 0.93f, 0.82f};
    float intensity = 2000.0f;
    float range = 35.0f;           // metres
    float cone = 40.0f;            // degrees
    float inner = -1.0f;
    float shadow = -1.0f;
    bool follows_view = true;
    float brightness = 0.0f;       // multiplies the intensity
    float battery = -1.0f;         // seconds of charge left; negative: no battery
    float battery_capacity = -1.0f;
    bool flicker = true;           // flickers when the charge runs low
    float lit = 0.0f;              // this frame's brightness factor, 0 to 1
    entt::entity entity = entt::null;
};

// A script's video recording: what record() asks (the application starts and stops the recorder
// from it) and what the recorder reports back while it runs.
struct RecordingRequest {
    bool start = false;            // record() with options: begin at the next frame
    bool stop = false;             // record(false) while one runs
    bool recording = false;        // the recorder runs (kept by the application)
    bool encoding = false;         // the recorder still writes the file
    std::string path;              // UTF-8, normalised
    int32_t width = 0;             // 0: the recorder's choice
    int32_t height = 0;
    int32_t fps = 30;
    float seconds = 5.0f;
    bool hide_hud = true;
    bool realtime = false;
    bool offscreen = false;
    bool audio = true;
    float fade_in = 0.0f;
    float fade_out = 0.0f;
    float fov = 0.0f;              // degrees; 0: the view's own
    ShotLook look;
    entt::entity camera = entt::null;   // the off-screen camera
    int64_t frames = 0;            // recorded so far
    int64_t wanted = 0;            // the recording's length in frames
};

// The loading screen the application draws over the picture while it is shown.
struct LoadingScreen {
    bool active = false;
    bool show_progress = true;
    bool hold = false;             // stays after the level has loaded, until a script hides it
    std::string image;             // UTF-8 path; empty: none
    std::string text;
    float progress = 0.0f;
    int32_t draws = 0;             // frames drawn since it was configured
};

// Samples of the renderers' probes for tests and tools, installed by the renderer that has them:
// each answers whether it has a sample there.
using SceneSampler = std::function<bool(float x, float y, glm::vec2& value, float& extra)>;
using SpacewarpSampler = std::function<bool(int32_t index, float x, float y, glm::vec3& value, float& extra)>;

struct HostModsRecord {
    std::vector<std::string> names;
    std::vector<std::string> missing;
    std::string page;
    bool checked = false;
};

// The camera mounted on an entity (camera.mount): its offset in script axes, how much of the
// entity's roll the view takes (0..1), the view's pitch and extra field of view in degrees, the
// shake amplitude, whether the player may look round, and a one-shot request to start from the
// current view.
struct CameraMount {
    entt::entity entity = entt::null;
    glm::vec3 offset{0.0f};
    float lean = 1.0f;
    float pitch = 0.0f;
    float fov = 0.0f;
    float shake = 0.0f;
    bool look = true;
    bool start_from_view = false;
};

// An entity the camera carries (camera.attach): its place and turn in the camera's frame.
struct CameraAttachment {
    entt::entity entity = entt::null;
    glm::vec3 offset{0.0f};                     // engine axes
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// The player options of player_options (ranges are the clamps that function applies). The
// level start puts most of them back; the frame copies them into the player avatar every frame.
struct PlayerOptions {
    bool scripted_body = false;
    bool hud_hidden = false;       // set by ui.hud (the negation of its argument)
    bool crosshair = true;
    bool respawn_key = true;
    float aim_x = 0.0f;
    float aim_y = 0.0f;
    bool aiming = false;           // player_aim's first argument
    std::string aim_text;          // player_aim's optional second argument: what to aim with
    int32_t aim_mode = 0;
    bool carrying = true;
    bool fly = true;               // the fly action may switch the free fly camera
    bool crouch = true;            // the crouch action may crouch
    bool flight = false;
    float flight_speed = 10.0f;    // at least 0.5
    float flight_boost = 2.5f;     // at least 1.0
    bool climb = false;
    bool glide = false;
    bool vr_seated_body = true;    // never reset by a level start
    bool swim = false;
};

// The player's movement settings of player_options.
struct PlayerMovement {
    float walk_speed = 4.5f;       // 0 to 100
    float sprint_speed = 8.0f;     // 0 to 200
    float jump = 5.5f;             // take-off speed, 0 to 100; jump_height h gives sqrt(19.62 h)
    float max_slope = 50.0f;       // degrees, 1 to 89
    float crouch_speed = 2.2f;     // 0 to 100
    float body_cutout = 0.36f;     // 0 to 2
    float eye_height = 0.0f;       // the requested eye height, 0.3 to 5; 0 means automatic
    float effective_eye_height = 1.65f;   // what the frame chose (the body's when automatic)
};

// What a hand holds (player_hold): the entity, its offset from the hand and turn relative to it
// (engine axes), and how far the fingers close (-1 worked out once, 0 open, above 0 that much).
struct HandHold {
    entt::entity entity = entt::null;
    glm::vec3 grip{0.0f};
    glm::quat turn{1.0f, 0.0f, 0.0f, 0.0f};
    float close = -1.0f;
};

// What the player's body plays, written by the frame after the physics step: the locomotion
// clip's name (or "(motion matched)"), its rate, and the clip set's walk, run and sprint speeds
// (sprint 0 without a sprint clip).
struct PlayerAnimationReport {
    std::string clip;
    float rate = 1.0f;
    float walk_speed = 1.5f;
    float run_speed = 5.0f;
    float sprint_speed = 0.0f;
};

struct GameContext {
    // Systems.
    Scene* scene = nullptr;
    PhysicsWorld* physics = nullptr;
    AudioSystem* audio = nullptr;
    Window* window = nullptr;
    Camera* camera = nullptr;
    InputMap* input = nullptr;
    Navigation* navigation = nullptr;
    Renderer* renderer = nullptr;   // its first part is the render settings

    // Upscalers available on the machine; the run appends "fsr", "xess" and "dlss".
    std::vector<std::string> upscalers{"taa"};
    // Whether the renderer can do what the scripts ask of it (set by the run from the Vulkan renderer).
    bool renderer_capable = false;
    // Whether a frame generator can run (set by the run from the Vulkan renderer's upscalers).
    bool frame_generation_available = false;
    // Renderer information (Vulkan runs; empty otherwise): the frames frame generation presented
    // for the last rendered frame, the latency mode's name and the measured input-to-present
    // latency in milliseconds, the HDR output modes the display offers ("off" first) and the one
    // in use.
    std::function<uint64_t()> generated_frames;
    std::function<std::string()> latency_mode_name;
    std::function<float()> measured_latency_ms;
    std::function<std::vector<std::string>()> hdr_modes;
    std::function<std::string()> hdr_mode_name;

    // More systems.
    PlayerAvatar* player = nullptr;
    Grapple* grapple = nullptr;
    Network* network = nullptr;
    VoiceChat* voice = nullptr;
    WorldStreaming* streaming = nullptr;
    LiveEdits* live_edits = nullptr;
    CellLighting* cell_lighting = nullptr;
    Plugins* plugins = nullptr;
    Teleporters* teleporters = nullptr;
    Ragdolls* ragdolls = nullptr;
    Damage* damage = nullptr;
    Breakables* breakables = nullptr;
    Crowds* crowds = nullptr;

    // The players' scare settings of the crowds (players_scare).
    bool players_scare = true;
    float scare_radius = 0.0f;
    float scare_strength = 1.0f;

    // The hit reactions.
    HitReactions* hit_reactions = nullptr;

    // Motion matching of the player's body (player_motion_match).
    bool motion_match = false;
    std::vector<MotionMatchClip> motion_clips;

    // The game's title and text, the player's entity and the entity it holds.
    std::string title = "Quillmoor";
    std::string game_text;
    entt::entity player_entity = entt::null;
    entt::entity held_entity = entt::null;

    // The interface record of the menus, then ui.title's title and subtitle.
    std::string menu;
    std::map<std::string, std::string> hud_values;   // ui.set: named texts for the HUD
    std::string menu_page;
    std::vector<std::string> menu_items;
    std::map<std::string, std::string> menu_theme;
    std::string ui_title;
    std::string ui_subtitle;

    // What the scripts' ui functions keep for the frame's HUD and pause menu: the bars by name
    // (value 0..1 and colour), the control hints (label, built-in action), ui.message's text and
    // its seconds left, and whether the script shows the mouse cursor.
    struct HudBar {
        float value = 1.0f;
        float r = 0.9f, g = 0.2f, b = 0.2f;
    };
    std::map<std::string, HudBar, std::less<>> hud_bars;
    struct ControlHint {
        std::string label;
        int32_t action = -1;
    };
    std::vector<ControlHint> control_hints;
    std::string ui_message;
    float message_time = 0.0f;
    bool ui_cursor = false;
    // The display's dots per inch (0 when the system gives none) and whether it takes touch.
    float display_dpi = 0.0f;
    bool touch_screen = false;
    // The fonts the theme asks for (body, then title; empty: the interface's own), raising
    // fonts_changed when they change.
    std::vector<FontRequest> font_requests;

    // Timed interface state.
    float title_time = 0.0f;
    float fade = 0.0f;
    float fade_target = 0.0f;
    float fade_speed = 1.0f;
    float game_time = 0.0f;        // seconds, scaled by time_scale
    Flashlight flashlight;

    // Script-placed interface images and videos.
    int32_t ui_image_flag = 0;
    int32_t ui_image_visible = 1;
    std::string ui_image;
    std::string ui_video;
    float ui_image_width = 0.0f;
    float ui_image_height = 0.0f;

    // A script's video recording and its state.
    RecordingRequest recording;

    // Multiplies the frame time; the level start sets it back to 1.
    float time_scale = 1.0f;

    // The script camera (camera.set / camera.release) and the profiler requests.
    bool script_camera = false;
    bool profiler_on = false;
    bool profiler_overlay = false;

    // Lists and handles of the frame, then the follow camera.
    std::vector<entt::entity> frame_entities;
    entt::entity frame_entity = entt::null;
    float frame_value = 0.0f;
    float camera_zoom = 1.0f;
    float camera_blend = -1.0f;
    int32_t camera_index = -1;
    float camera_extra = 0.0f;
    float follow_scale = 1.0f;
    float follow_time = -1.0f;
    entt::entity camera_follow = entt::null;
    glm::vec3 camera_follow_position{0.0f};   // the follow entity's world position when it was named
    glm::vec3 follow_offset{0.0f};
    float follow_factor = 1.0f;
    float follow_lag = 0.0f;
    bool look_steers_follow = true;
    bool look_given = false;
    float look_yaw = 0.0f;         // stored as -90 minus the given yaw
    float look_pitch = 0.0f;

    // The camera anchor of camera.set (its entity's world position at the call), the mount of
    // camera.mount, the entities camera.attach carries with the camera, and camera.kick's
    // recovery still to give back (degrees), then the player's seat.
    entt::entity camera_anchor = entt::null;
    glm::vec3 camera_anchor_position{0.0f};
    CameraMount camera_mount;
    std::vector<CameraAttachment> camera_attachments;
    float kick_pitch_total = 0.0f;
    float kick_yaw_total = 0.0f;
    entt::entity player_seat = entt::null;
    int32_t seat_index = 0;
    bool seat_flag_a = false;
    bool seat_flag_b = false;

    // Destruction and network events, then texts of the frame and the level start.
    std::vector<entt::entity> destruction_events;
    // What scripts asked of the destruction step after the physics step, in call order: breaks,
    // the fields they laid, the destruction table's commands, hits on structures and the
    // breakables to put back together (each once). The step takes them all every frame and
    // counts what it refuses (dead entities, values that aren't numbers, a client's unbreaks).
    std::vector<BreakRequest> pending_breaks;
    std::vector<DestructionField> destruction_fields;
    std::vector<DestructionRequest> destruction_requests;
    std::vector<StructureHit> structure_hits;
    std::vector<entt::entity> unbreak_requests;
    std::uint64_t breaks_dropped = 0;
    std::uint64_t fields_dropped = 0;
    std::uint64_t requests_dropped = 0;
    std::uint64_t hits_dropped = 0;
    std::uint64_t unbreaks_dropped = 0;
    // The checkpoint set_checkpoint stored (engine axes).
    bool checkpoint_set = false;
    glm::vec3 checkpoint{0.0f};
    std::vector<std::string> network_events;
    std::string frame_text;
    std::vector<std::string> frame_texts;

    // More systems.
    Replay* replay = nullptr;
    Localisation* localisation = nullptr;
    Cinematics* cinematics = nullptr;
    FaceSpeech* speech = nullptr;   // the faces and spoken lines (the application owns them)
    AccessibilitySettings* accessibility = nullptr;
    Captions* captions = nullptr;
    Narrator* narrator = nullptr;
    DataLayers* data_layers = nullptr;

    // The host's mods, and the layers' changed flags (saved-layer loading, layer update).
    HostModsRecord host_mods;
    // The scripts' request to apply the player's mod choices, the mods refused and the mods' status.
    bool apply_mods_request = false;
    std::vector<std::string> refused_mods;
    std::string mod_status;
    bool layers_changed[2] = {false, true};

    // The camera rig and the barks.
    CameraRig* camera_rig = nullptr;
    Barks* barks = nullptr;

    // A flag and a text of the frame.
    bool frame_flag = false;
    std::string frame_note;

    // Callbacks installed by the run.
    struct ImageHandle {
        uint64_t texture = 0;
        int32_t width = 0;
        int32_t height = 0;
    };
    std::function<ImageHandle(const std::string& file)> load_image;
    std::function<std::pair<ImageHandle, bool>(const std::string& file, bool flag)> load_image_ex;
    std::function<std::string(const std::string& file)> read_text;
    std::function<void(int32_t&, double&, int32_t&)> frame_query;
    std::function<void(const std::string& file)> release_image;

    // Settings of script-placed interface images (ui.image_settings).
    int32_t max_size = 2048;       // 0 turns the limit off
    float keep_seconds = 10.0f;    // 0 keeps every image

    // The player options of player_options.
    PlayerOptions player_options;

    // Level systems. `water` is the level's water (its rivers and ocean) while it has any.
    Ocean* ocean = nullptr;
    const WaterSampler* water = nullptr;
    void* river_sounds = nullptr;
    Weather* weather = nullptr;
    Ground* ground = nullptr;
    Vegetation* vegetation = nullptr;
    Effects* effects = nullptr;
    Persistence* persistence = nullptr;

    // A dedicated server or a bot (--server, --bot).
    bool dedicated = false;
    bool bot = false;

    // Frame timing in milliseconds.
    float frame_work_ms = 0.0f;
    double frame_interval_ms = 0.0;

    // Megabytes of GPU memory in use and available.
    std::function<void(double& used_mb, double& available_mb)> gpu_memory;

    // The player's movement settings of player_options, a script's flight request (player_flying:
    // -1 none, 1 on, 0 off) and what the frame publishes of the player every frame.
    int32_t flight_request = -1;
    PlayerMovement movement;
    bool flying = false;           // in flight now
    bool crouching = false;        // the character's shape is the crouching one
    bool swimming = false;
    bool crouch_request = false;   // player_crouch: crouch whatever the crouch action says
    bool show_player_body = true;  // show_player_body; true at every level start
    float aim_amount = 0.0f;       // the aim blend, 0 to 1 (player_aim_amount)

    // The player body a script asked for (player_body): the model's path, its scale, its clips;
    // why the last one couldn't be worn; and what the body plays now.
    std::string body_model;
    BodyClipMap body_clips;
    float body_scale = 1.0f;
    std::string body_error;
    PlayerAnimationReport player_animation;
    // What the player's hands hold (left, then right).
    HandHold hands[2];

    // Player flags.
    bool player_moves_with_script_camera = false;
    bool navmesh_lines = false;    // the statistics overlay draws the navmesh (F3 switches it)

    // pause_game's request and the page it names (carried out at the next frame), then records
    // of the frame.
    int32_t pause_request = 0;     // 0 none, 1 resume, 2 pause
    std::string pause_tab;
    std::vector<std::string> frame_records;
    int32_t frame_mode = 0;

    // VR body state.
    bool vr_body_flags[4] = {false, false, false, false};
    float vr_body_values[6] = {-1.0f, -1.0f, -1.0f, -1.0f, 1.0f, 1.0f};
    entt::entity vr_body_entities[2] = {entt::null, entt::null};
    int32_t vr_body_indices[3] = {-1, -1, -1};
    bool vr_body_on[2] = {true, true};

    // Callbacks installed by the run.
    std::function<bool(const std::string& name)> set_player_body;
    std::function<entt::entity()> player_entity_of;

    // Records of the frame, the statistics overlay and the pause menu.
    uint64_t stats_value = 0;
    std::map<std::string, double> stats;
    bool stats_flag = true;
    bool scripted_move = false;    // move_player: active while its first argument was a number
    float scripted_move_x = 0.0f;  // strafe (right positive)
    float scripted_move_y = 0.0f;  // forward
    bool scripted_move_run = false;
    std::vector<std::string> pause_button_labels;   // ui.pause_buttons: one pause-menu button each
    std::vector<std::string> menu_list_b;
    int32_t pause_button_pressed = -1;              // set by the pause menu, taken by the scripts
    std::vector<std::string> font_texts;
    // The interface's fonts beside the default one (the interface library's handles, null
    // without an interface), made by the application's font step, and the request to make
    // them again (a theme whose fonts changed raises it).
    void* large_font = nullptr;
    void* title_font = nullptr;
    std::vector<void*> theme_fonts;
    bool fonts_changed = false;

    // Per-frame script requests.
    std::vector<std::string> script_requests;
    bool script_request_flag = false;
    uint64_t frame_counter = 0;

    // The grading of view captures and script render targets.
    ShotLook capture_look;
    float capture_exposure = 1.0f;
    float capture_offset = 0.0f;
    float capture_gamma = 2.0f;

    // The picture of a whole presented frame (without the interface) when asked for: RGB bytes,
    // rows from bottom to top; its size; and a count of the pictures stored.
    bool frame_picture_request = false;
    std::vector<uint8_t> frame_picture;
    int32_t frame_picture_width = 0;
    int32_t frame_picture_height = 0;
    uint64_t frame_picture_count = 0;
    // The file a script's presented-frame picture goes to (empty: free), taken by the frame's
    // present, and whether that picture leaves the developer overlays out.
    std::string screenshot_slot;
    bool screenshot_slot_taken = false;
    bool hide_overlays = false;
    // Captures that finished (or failed), oldest first, for the capture bindings to hand out.
    std::vector<CapturePicture> captured_pictures;
    // Capture shots waiting to be drawn, oldest first.
    std::vector<ViewShot> view_shots;
    // The scripts' render targets, and this frame's drawings of them (count, CPU and GPU ms).
    std::vector<std::shared_ptr<RenderTargetView>> render_targets;
    int32_t render_target_renders = 0;
    float render_target_ms = 0.0f, render_target_gpu_ms = 0.0f;

    // Pending view captures and read-backs, then the overlay request.
    std::vector<std::string> view_captures;
    std::vector<std::string> readbacks;
    std::vector<std::string> render_world_requests;
    bool capture_flag = false;
    int32_t overlay_request = -1;   // 1 show, 0 or more hide, -1 none
    bool overlay_shown = false;

    // Colour picks at a screen point.
    std::function<bool(float x, float y, int32_t view, float rgba[4])> pick_view_color;
    std::function<bool(float x, float y, float rgba[4])> pick_color;

    // Lists of the run, the debugger server (once it listens), and a reload asked by scripts.
    std::vector<std::string> run_lists;
    ScriptDebugger* script_debugger = nullptr;
    bool reload_flag = false;

    // The run and the level, kept by the run, the level start and the frame.
    ScriptSystem* scripts = nullptr;
    std::string game_name;             // the run's folder name (" Tests" for runs with scripts)
    std::string level_path;            // absolute, UTF-8; empty without a level
    std::string game_folder;           // where the game's game.json was read; empty: none
    std::string save_slot;             // the scripts' current save slot; "" is the default one
    int32_t level_seed = 0;
    double game_clock = 0.0;
    std::string game_state;            // the scripts' game table (JSON) carried into the level
    std::string game_state_copy;       // taken at level start; a restart hands it over again
    std::string level_switch_text;     // recorded with the first level of a replay
    std::string requested_level;       // a level switch asked by scripts
    bool restart_request = false;
    bool quit_request = false;
    bool respawn_request = false;
    std::string spawn_name;
    glm::vec3 spawn_position{0.0f};
    bool spawn_position_set = false;
    bool free_camera = false;          // the camera does not follow the player
    bool pause_allowed = true;
    int32_t pause_countdown = 0;       // frames until the pause menu closes by itself
    std::string pending_screenshot;    // pause_game's picture, taken when the countdown is at 2
    bool settings_changed = false;     // a menu changed a setting: save at the next frame
    bool script_menu_open = false;
    bool player_input = true;
    bool ui_frame_open = false;
    bool no_ui_once = false;           // draw the next frame without the interface
    LoadingScreen loading_screen;
    // Scripts run beside the level's own, {name, text}, and their files (empty: not a file).
    std::vector<std::pair<std::string, std::string>> extra_scripts;
    std::vector<std::string> extra_script_paths;

    // Kept by the script host, and the scripts' requests.
    std::vector<std::string> script_errors;   // the 6 latest script errors, oldest first
    // The first start-up script (by name) whose error escaped it, or that didn't run at all: a
    // test run ends on it.
    std::string startup_script_failed;
    bool script_files = false;                // scripts may be read from files and reloaded (a developer's run)
    bool player_view_takes_looks = false;     // the player view applies the queued look
    bool capture_screen_request = false;
    bool capture_scene_request = false;
    // The last captured screen picture: RGB bytes, row by row from the top.
    std::vector<std::uint8_t> screen_pixels;
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    int32_t recordings_finished = 0;                // counted up by the recorder at each end
    bool recording_ok = false;                      // the last recording's file was written
    std::string recording_path;                     // the last recording's output file
    std::string recording_message;
    bool camera_override = false;                   // a recording's camera holds the view
    entt::entity recording_camera = entt::null;
    SceneSampler scene_sampler;                     // empty unless a renderer installs one
    SpacewarpSampler spacewarp_sampler;
    entt::entity looked_at = entt::null;            // what the player looks at (interaction)
    // The interaction prompt shown under the crosshair ("{@use} Open", "{@grab} Pick up"), rebuilt
    // every frame, and how long a prompt a script shows stays.
    std::string interaction_prompt;
    float interaction_prompt_time = 0.0f;
    // The player's worn body (its root; null, or the player entity itself, when it has none of
    // its own), and the character creator's values the game gives it (name to -1..1).
    std::function<entt::entity()> player_body;
    std::map<std::string, float> player_morphs;
    bool data_layers_bound = false;                 // the level's layers follow script values
    // The VR state kept for scripts (engine axes): per hand (0 left, 1 right) whether it is
    // tracked and its aim ray, the default hand and the head pose last stored.
    bool vr_active = false;
    bool vr_hand_valid[2] = {false, false};
    glm::vec3 vr_aim_origin[2] = {glm::vec3(0.0f), glm::vec3(0.0f)};
    glm::vec3 vr_aim_direction[2] = {glm::vec3(0.0f, 0.0f, -1.0f), glm::vec3(0.0f, 0.0f, -1.0f)};
    int32_t vr_default_hand = 1;                    // the active (tool) hand
    bool vr_holds_tool[2] = {false, false};         // a visible carried item in that hand
    bool vr_hand_use = false;                       // use and respawn follow the tool hand
    bool vr_head_valid = false;
    glm::vec3 vr_head_position{0.0f};
    glm::vec3 vr_head_forward{0.0f, 0.0f, -1.0f};
    glm::vec3 vr_head_up{0.0f, 1.0f, 0.0f};
    // Haptic pulses scripts queued, in order; the VR input step plays and empties them.
    struct VrPulse {
        float seconds = 0.1f;
        float strength = 0.5f;
        int32_t right = 1;
    };
    std::vector<VrPulse> vr_haptics;
    // Each hand's controller as the VR input step read it (engine axes), with where its aim ray
    // meets the floating interface panel (panel pixels) when it does.
    struct VrHandState {
        bool active = false;
        glm::vec3 position{0.0f};
        glm::vec3 forward{0.0f, 0.0f, -1.0f};
        glm::vec3 up{0.0f, 1.0f, 0.0f};
        float trigger = 0.0f, grip = 0.0f;
        bool primary = false, secondary = false, stick_click = false;
        float stick_x = 0.0f, stick_y = 0.0f;
        bool holding = false;
        bool busy = false;
        float curl[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        float gap[5] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};  // below -0.5: the slot has none
        int32_t wrap_recomputes = 0;
        bool pointer_hit = false;
        float pointer_x = 0.0f, pointer_y = 0.0f;
    };
    VrHandState vr_hands[2];
    // A hand held on a point of an entity (in its local frame, engine axes) until let go; the
    // request counter rises at every snap or wrap call, so the hands code sees each new one.
    struct VrSnapRequest {
        entt::entity entity = entt::null;
        glm::vec3 point{0.0f};
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
        bool valid = false;
        bool trigger_only = false;
        bool palm_given = false;
        glm::vec3 palm{0.0f};
        bool fingers_given = false;
        glm::vec3 fingers{0.0f};
    };
    VrSnapRequest vr_snap[2];
    uint32_t vr_hand_requests[2] = {0, 0};
    // The entity a script asked a hand to wrap its fingers round (none: no wrap), and whether the
    // index finger stays on the trigger meanwhile.
    struct VrWrapRequest {
        entt::entity entity = entt::null;
        bool trigger_only = false;
    };
    VrWrapRequest vr_wrap[2];
    // The VR hands model: "gloves" (the built-in hands), a path, or empty (the level's or the
    // game's own).
    std::string vr_hands_model;
    // The desktop headset's controllers as a script fakes them (vr.fake); per hand a trigger or
    // grip below 0 is not faked.
    struct FakeVrHand {
        bool active = true;
        bool has_at = false;
        glm::vec3 at{0.0f};
        bool has_aim = false;
        glm::vec3 aim{0.0f, 0.0f, -1.0f};
        float trigger = -1.0f, grip = -1.0f;
        bool stick_click = false;
    };
    struct FakeVrInput {
        bool active = false;
        float wheel = 0.0f;                 // degrees
        float trigger = 0.0f, grip = 0.0f;  // the right hand's
        bool b = false;
        FakeVrHand hands[2];
        entt::entity relative_to = entt::null;
    };
    FakeVrInput vr_fake;
};

} // namespace kx
