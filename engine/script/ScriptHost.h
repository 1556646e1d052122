#pragma once
// The script host's private state, shared by the host's own files and the binding files of
// engine/script. Main thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "gameplay/HeightGrid.h"
#include "physics/CutParts.h"
#include "physics/knife/KnifeStroke.h"
#include "physics/RopeLine.h"
#include "scene/Registry.h"
#include "script/LuaBinding.h"
#include "script/ModBudget.h"
#include "script/ModFunctions.h"
#include "script/ScriptSystem.h"
#include "script/SubsystemBindings.h"
#include "ui/ScriptInterface.h"
#include "ui/UiTheme.h"

namespace kx {

struct AnimationOptions;
struct Camera;
struct GameContext;
struct Material;
struct PreparedBodyShapes;
struct PreparedGltf;
class HeldCollector;
class Renderer;
struct RenderSettings;
class Scene;
struct Transform;
struct Vehicle;

// The place of each entity's script instance: one slot per entity number, holding the entity
// (so a recycled number with a new version isn't taken for the old one) and the place. A level's
// start looks its entities up in order, so the slots are read in order as well; a node map kept
// each entry in its own allocation and missed the cache on every lookup past a few thousand.
class InstanceIndex {
public:
    void Set(entt::entity e, size_t place) {
        const uint32_t n = entt::to_entity(e);
        if (n >= slots_.size()) slots_.resize(size_t(n) + 1);
        slots_[n] = Slot{e, place};
    }
    const size_t* Find(entt::entity e) const {
        if (e == entt::null) return nullptr;
        const uint32_t n = entt::to_entity(e);
        return n < slots_.size() && slots_[n].entity == e ? &slots_[n].place : nullptr;
    }
    void Erase(entt::entity e) {
        if (e == entt::null) return;
        const uint32_t n = entt::to_entity(e);
        if (n < slots_.size() && slots_[n].entity == e) slots_[n] = Slot{};
    }
    void Clear() { slots_.clear(); }

private:
    struct Slot {
        entt::entity entity = entt::null;
        size_t place = 0;
    };
    std::vector<Slot> slots_;
};

// The level's Lua state with the binding layer's own records of it. Closing it closes the
// state; every reference the host keeps into it is released before.
class LuaState {
public:
    LuaState();
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    // The record of the state a thread belongs to (kept in every thread's extra space).
    static LuaState& Of(lua_State* L) { return **static_cast<LuaState**>(lua_getextraspace(L)); }

    ModBudget budget;  // before L: the allocator charges to it until the state is closed
    lua_State* L = nullptr;
    // Registry references of the value metatables of the host's types, for the hot paths.
    int entity_metatable = LUA_NOREF;
    int vec3_metatable = LUA_NOREF;
    int sound_handle_metatable = LUA_NOREF;
    int knife_cut_metatable = LUA_NOREF;
    // graphics{}'s index of its keys, a userdata the registry holds (null until the first call).
    const void* graphics_keys = nullptr;
    // Names of the modules whose chunks are running now (a require of one of them is a cycle).
    std::vector<std::string> modules_loading;
    // What mods' functions check on entry (made with the first mod's chunk): the names their
    // text reaches it by, and the registry reference of the table whose [1] is the owner index
    // of the budgeted call running now (0: none).
    ModGuardNames guard_names;
    int running_owner = LUA_NOREF;
};

// One started script (see ScriptSystem::Impl::StartInstance).
struct ScriptInstance {
    // What the per-frame update reads of every instance comes first, so a pass over many
    // instances touches one or two cache lines of each rather than four.
    entt::entity entity = entt::null;  // null for an object-less script
    bool stopped = false;    // a call into it failed; cleared by a successful reload
    bool started = false;    // on_start was called
    // Its object was removed: nothing calls it again, and no reload brings it back.
    bool removed = false;
    lua::ProtectedFunction on_update;
    std::string mod;         // the mod it runs for; empty for the game's own
    const char* profile_zone = nullptr;  // "script " + name, interned the first time it's needed
    std::string name;
    lua::Ref env;
    lua::ProtectedFunction on_start;
    lua::ProtectedFunction on_trigger_enter;
    lua::ProtectedFunction on_trigger_exit;
    lua::ProtectedFunction on_interact;
    std::string chunk_name;  // the chunk's name without the "@"
    std::string path;        // the file it reloads from, absolute; empty: not reloadable
    int64_t write_time = 0;
    size_t slot = SIZE_MAX;  // its place in the host's update slots, once it is in the queue
};

// What the per-frame pass reads of an instance, kept by position beside the instances, so the
// pass walks one small array instead of every instance's record (each a block of its own).
// The host writes it again whenever the instance's entity, callbacks, stopped or removed
// change.
struct UpdateSlot {
    entt::entity entity = entt::null;
    int on_update = LUA_NOREF;  // its on_update's registry reference; LUA_NOREF when none would be called
    bool mod = false;           // it runs for a mod
};

// A module loaded through require from a file, for hot reload.
struct ScriptModule {
    std::string name;        // its key in the module table
    std::string chunk_name;
    std::string path;
    int64_t write_time = 0;
    std::string mod;        // the mod whose file it is; its chunk runs in that mod's sandbox
    std::string cache_mod;  // the sandbox whose module cache holds it ("" the game's)
};

// A pending after() call.
struct ScriptTimer {
    float due = 0.0f;        // game time at which it fires
    lua::ProtectedFunction function;
    uint32_t owner = 0;      // the mod (owner index) it is charged to; 0 for the game
};
// What one timer takes in the engine, as a mod is charged for it: its record at the timer list's
// doubled capacity, its function's two registry slots at the registry's doubled capacity, and
// the closure it usually holds.
inline constexpr size_t kTimerBytes = 2 * sizeof(ScriptTimer) + 2 * 2 * 16 + 64;

// A clip to play when another one ends (play_animation's `next`).
struct FollowUpAnimation {
    entt::entity entity = entt::null;
    std::string clip;
    std::string next;
    float fade = 0.0f;
};

// A character's locomotion clips as a script's clip-set table gives them (player_body, net.avatar,
// net.look); its users decide how the speeds, the sprint threshold and the scale drive the clips.
struct ClipSet {
    std::map<std::string, std::string> clips;  // role (idle, walk, ... fly) -> clip name
    std::map<std::string, float> speeds;       // gait (walk, run, sprint) -> speed, 0.3..100
    float sprint_from = 0.0f;                  // 0..200; 0 when not given
    float scale = 1.0f;                        // 0.05..20
};

// The terrain table's state for the level: the height grid of the level path it was read for,
// and the splat maps terrain.surface has decoded, by file (width -1: unreadable, never tried
// again).
struct SplatPixels {
    int32_t width = -1;
    int32_t height = 0;
    std::vector<uint8_t> rgba;
};
struct TerrainState {
    HeightGrid grid;
    std::string grid_level;   // the level path the grid was read for
    bool grid_loaded = false;
    std::unordered_map<std::string, SplatPixels> splat_maps;
};

// The follow-up clips that are due: entries whose entity is gone are dropped, those whose first
// clip no longer plays are moved out in order, the others stay in order.
std::vector<FollowUpAnimation> TakeDueAnimations(const Scene& scene, std::vector<FollowUpAnimation>& queue);

// A net.on handler.
struct NetHandler {
    uint32_t id = 0;
    std::string kind;
    lua::ProtectedFunction handler;
};

// The pointer input.simulate("pointer", x, y) set; input.pointer reads it in place of the real
// one while set. It outlives levels.
struct SimulatedPointer {
    bool set = false;
    float x = 0.0f;
    float y = 0.0f;
};

// An input.on_action subscription.
struct ActionSubscription {
    uint32_t id = 0;
    int32_t action = -1;
    uint32_t phases = 0;
    lua::ProtectedFunction handler;
};

// A rope a script hung with `rope`: its joint's entity and its two ends, drawn every frame
// while the joint holds, with its draw_rope key and the look its style table gives.
struct RopeRecord {
    entt::entity joint = entt::null;
    entt::entity a = entt::null;
    entt::entity b = entt::null;
    std::string key;
    RopeStyle style;
};

// The records below belong to the systems scripts reach later (background model loads,
// slicing and knife cuts, the surface-depth query); they hold what their Parts give them once
// those are built.
struct AsyncSpawn;
namespace cut {
struct MeshPart;
}
// A mesh part gathered into world space for a cut or a measure.
using WorldMeshPart = cut::MeshPart;
// A script's request to cut an object along a plane (engine axes, the normal of unit length).
struct SliceRequest {
    entt::entity entity = entt::null;
    glm::vec3 point{0.0f};
    glm::vec3 normal{0.0f, 1.0f, 0.0f};
    std::shared_ptr<Material> cap_material;  // null: the cut faces get the mesh's own
    float cap_uv_scale = 1.0f;
    float min_volume = 0.0005f;  // m³
    bool islands = true;
    lua::ProtectedFunction on_done;
};
// The pieces a slice made: the first of each side, then the others with their side (0 a, 1 b).
struct SliceOutcome {
    entt::entity front = entt::null;
    entt::entity back = entt::null;
    std::vector<std::pair<entt::entity, uint32_t>> extras;
};
// What a knife's strokes have cost and counted.
struct KnifeStats {
    int32_t adds = 0;          // strokes that swept
    double last_ms = 0.0, worst_ms = 0.0, total_ms = 0.0;
    double sweep_ms = 0.0, split_ms = 0.0, draw_ms = 0.0, separate_ms = 0.0;
    knife::SweepStats counts;  // the last sweep's
};
inline constexpr uint64_t kNeverFrame = ~uint64_t{0};
// One knife cut (a KnifeCut value names it by id), from cut_begin until the level's Lua state
// closes.
struct KnifeRecord {
    uint32_t id = 0;
    entt::entity object = entt::null;  // the working entity being cut
    knife::Stroke stroke;
    knife::CutSettings settings;
    float min_volume = 0.0005f;        // m³
    bool active = true;
    bool started = false;              // a previous blade exists
    glm::vec3 previous_start{0.0f}, previous_end{0.0f};  // the working entity's local space
    uint64_t last_frame = kNeverFrame;
    bool stroke_queued = false;
    glm::vec3 queued_start{0.0f}, queued_end{0.0f};      // engine axes, world space
    lua::ProtectedFunction on_separate;
    std::vector<entt::entity> pieces;
    KnifeStats stats;
};
// The working mesh of an object a knife cut replaced: the edit mesh in the working entity's
// local space, the object's physical properties, and the last blade any knife placed on it.
struct KnifeWorkingMesh {
    std::shared_ptr<knife::EditMesh> mesh;
    float mass = 0.0f;
    float friction = 0.6f;
    float restitution = 0.1f;
    float volume = 0.0f;       // m³, of the whole object
    bool cast_shadows = true;
    std::string base_name;
    glm::vec3 last_start{0.0f}, last_end{0.0f};
    int32_t last_knife = 0;
    uint64_t last_frame = kNeverFrame;
    size_t source_faces = 0;   // the edit mesh's faces when the cut began
    float diagonal = 0.0f;     // of the object's box, local units
    bool grown_said = false;   // the growth limit's warning was given
};
// A measuring mesh of surface_depth: the object's subtree in its local space, rebuilt when a
// skinned part's pose changed (checked once per script update).
struct DepthRecord {
    std::shared_ptr<knife::EditMesh> mesh;
    std::vector<entt::entity> entities;  // the subtree it was built from
    bool skinned = false;
    uint64_t pose_hash = 0;
    uint64_t checked_update = 0;  // the script update whose pose was last checked
    uint64_t last_used = 0;       // the cache's clock at the last query, for eviction
};

// The physical summary of a set of pieces before they are cut.
struct PiecesPhysics {
    float mass = 0.0f;
    float friction = 0.6f;
    float restitution = 0.1f;
    glm::vec3 velocity{0.0f};
    glm::vec3 angular_velocity{0.0f};
    bool has_velocity = false;
};

// Lines one script source (a mod, or the game's own scripts) may log in a second; the rest of
// that second is left out, and one line then says how many were.
inline constexpr int kScriptLinesPerSecond = 1000;

struct ScriptLogGate {
    struct Source {
        double window_start = -1.0;  // seconds, on the steady clock
        int lines = 0;               // logged in this window
        int64_t dropped = 0;         // left out in this window
    };
    std::map<std::string, Source> sources;  // by mod id; "" the game's scripts

    // Whether the source's line may go to the log now; a window that ended with lines left out
    // is said first.
    bool Admit(const std::string& source, double now);
    // Says the windows that ended with lines left out (sources that went quiet after a flood).
    void Flush(double now);
};
// Seconds on the steady clock, for the gate.
double ScriptLogClock();

// A model prepared for spawning, kept for the next spawn of the same file.
struct RecentModel {
    std::string path;
    int64_t write_time = 0;
    std::shared_ptr<PreparedGltf> model;
};

// The filter of one raycast or overlap_sphere call: hits on the ignored entities and their
// descendants, on entities with one of the ignored gameplay tags, and on object layers whose bit
// the mask lacks are rejected.
struct QueryFilter {
    std::vector<entt::entity> ignore;
    std::vector<std::string> ignore_tags;
    uint32_t mask = 0xFFFFFFFFu;
    bool include_player = false;
};

// What one cut of the mesh cutter counted.
struct CutterCounts {
    int32_t triangles = 0;
    int32_t loops = 0;
    int32_t closed = 0;
    int32_t dropped = 0;
    int32_t unfilled = 0;
};

// The most triangles one slice cuts: a bigger object would stall the frame for seconds.
inline constexpr size_t kMaxSliceTriangles = 200000;
// The most cap materials a level keeps for reuse; script-made keys beyond it are not kept.
inline constexpr size_t kMaxCapMaterials = 64;

// Slicing statistics and the piece-name counter shared by slices and knife pieces.
struct SliceCounters {
    int32_t count = 0;
    int32_t piece_counter = 0;
    CutterCounts last_cut;  // the last slice's
    int32_t last_pieces = 0;
    double last_ms = 0.0;
    double worst_ms = 0.0;
};

struct ScriptSystem::Impl {
    // ---- members (Stop lets go of what holds Lua values before the state closes)

    GameContext* context = nullptr;                           // the running level's services
    std::unique_ptr<LuaState> lua;                            // the level's Lua state
    std::deque<ScriptInstance> instances;                     // elements never move
    std::vector<UpdateSlot> update_slots;                     // by position, one per instance
    InstanceIndex instance_index;
    lua::ChunkCache chunk_cache;                              // object scripts started more than once
    std::vector<ScriptTimer> timers;
    // The roots a mod's spawns and copies made, with the engine memory the mod holds for each.
    struct HeldEntity {
        uint32_t owner = 0;
        size_t bytes = 0;
    };
    std::unordered_map<entt::entity, HeldEntity> mod_entities;
    std::unordered_map<entt::entity, lua::Ref, EntityHash> rope_options;
    bool input_simulated = false;
    int32_t collision_refresh = 0;  // calls of CollisionSpeedThreshold until its next scan
    float collision_threshold = 0.0f;
    // A deque, so a hook that adds a hook never moves the one running.
    std::deque<std::function<void()>> frame_hooks;
    std::vector<FollowUpAnimation> follow_up_animations;
    std::vector<NetHandler> net_handlers;
    uint32_t next_net_handler_id = 1;
    std::vector<std::shared_ptr<AsyncSpawn>> pending_loads;
    std::map<std::string, size_t> async_engine_growth;  // what each mod's spawns built this frame
    std::map<std::string, bool> async_budget_said;      // a mod's refused spawns were reported
    lua::ProtectedFunction record_done;
    int32_t record_count_seen = 0;
    bool record_started = false;
    std::vector<RecentModel> recent_models;                   // newest first, at most 4
    std::vector<ActionSubscription> action_subscriptions;
    std::vector<RopeRecord> ropes;                            // in creation order
    std::unordered_map<std::string, RopeLine> drawn_ropes;    // draw_rope's lines by key
    lua::Ref engine_draw_rope;   // the engine's own draw_rope, to tell when a game replaced it
    uint32_t next_action_id = 1;
    SimulatedPointer simulated_pointer;
    std::vector<lua::ProtectedFunction> pause_buttons;
    std::vector<entt::entity> deferred_entities;
    std::unordered_set<entt::entity, EntityHash> updates_paused;
    std::deque<SliceRequest> queued_slices;
    bool slice_done_this_frame = false;
    std::unordered_map<entt::entity, bool, EntityHash> cut_pieces;
    SliceCounters slice_stats;
    std::map<std::string, std::shared_ptr<Material>> slice_groups;
    std::unordered_map<entt::entity, KnifeWorkingMesh, EntityHash> volume_cache;
    uint64_t depth_cache_clock = 0;
    std::unordered_map<entt::entity, entt::entity, EntityHash> entity_redirects;
    std::map<uint32_t, KnifeRecord> knife_cuts;
    uint32_t next_knife_cut_id = 1;
    uint64_t frame_number = 0;
    std::unordered_map<entt::entity, DepthRecord, EntityHash> depth_cache;  // at most kMostMeasuringMeshes
    std::map<std::string, lua::Ref> layer_bind_functions;
    std::map<std::string, std::string> layer_values;
    std::map<std::string, lua::Ref> layer_spawners;
    std::unordered_set<entt::entity, EntityHash> inactive_entities;   // made idle by their data layer
    float layer_poll_countdown = 0.0f;
    std::mt19937 rng;                                         // reseeded by Start
    lua::Ref props_tables;
    lua::Ref loaded_modules;
    float last_delta = 0.0f;
    ScriptSystem* owner = nullptr;
    std::vector<ScriptModule> modules;
    std::string* console_output = nullptr;                    // not owned
    lua::Ref console_env;
    int32_t reload_count = 0;
    // The interface: the menus' state (rows, text inputs, item rectangles, the open menu), the
    // events ui.simulate queued for the next interface frame, the theme, and what the theme's
    // windows reach of the game context.
    ui::ScriptUiState ui_state;
    bool menu_opened = false;   // a script menu was drawn since the last update began
    std::vector<ui::SimulatedEvent> ui_simulation_queue;
    kx::UiTheme ui_theme;
    ThemeContext theme_context;
    std::map<std::string, lua::Ref> mod_sandboxes;
    struct ModCopies {
        lua::Ref memo;     // each game table the mod read -> its copy
        lua::Ref shadows;  // each such table -> the values its copy last took from it
    };
    std::map<std::string, ModCopies> mod_copies;
    std::map<std::string, lua::Ref> mod_module_caches;        // each sandbox's modules
    std::unordered_map<std::string, std::string> chunk_mods;  // a mod's chunk source -> its mod
    std::string level_mod;
    int32_t stopped_count = 0;     // mods' instances stopped by a failed call
    ScriptLogGate log_gate;
    std::unordered_set<std::string> startup_chunks;  // the start-up scripts' chunks, "@name"
    int32_t haptic_pulses[2] = {0, 0};  // pulses scripts queued per hand (left, right)
    // net.report's gate: the second its count began (steady seconds, -1 before the first), the
    // reports that went out in it, and whether this level has warned about the rest.
    double report_second = -1.0;
    int32_t reports_in_second = 0;
    bool report_warned = false;
    TerrainState terrain;
    bool third_view_refusal_said = false;  // once a run, so never reset by a level's stop
    bool headset_fov_said = false;         // camera.fov's word on a headset's eyes, once a run
    // The entities of play_sound's looping and attached sounds and of add_sound, at most
    // kMaxScriptSounds alive at once (gone ones are dropped at the next call).
    std::vector<entt::entity> script_sounds;
    bool script_sound_cap_said = false;    // once a run
    bool cookie_refusal_said = false;      // once a run
    std::unordered_set<std::string> character_warnings_said;  // the character members' warnings, once a run each
    std::string refused_grading_table;     // the look-up table set_grading last refused (said once)
    std::vector<std::string> capped_options_said;  // options a script gave past their cap (said once)

    Impl() = default;

    // ---- the level's state

    lua_State* L() const { return lua ? lua->L : nullptr; }
    Scene* scene() const;

    // The one error path: logs "Script <who>: <message>" and keeps the 6 latest in the context.
    void ReportError(const std::string& who, const std::string& message);
    // The same for an error the engine caught and contained on a script's behalf (a reload whose
    // new text raises): reported and kept, but never the start-up script's own error, even when
    // that script's call set it off.
    void ReportContainedError(const std::string& who, const std::string& message);
    // Tells the context when the reported error escaped a start-up script's code.
    void NoteStartupScriptError(const std::string& message);
    // Runs host work that touches Lua values in protected mode; a failure is reported under `who`.
    bool RunHostWork(const char* who, const std::function<void(lua_State*)>& work);

    // ---- a level's start, step by step

    void RegisterApi();
    void InstallMessageHandler();
    void SeedRandom();
    void SetStartGlobals();
    void StartLevelScripts();
    HeldCollector* held_collector = nullptr;  // while the level's scripts start
    void StartLivingWorldScript();
    void FindLevelMod();
    void StartSceneScript();
    void StartPluginScripts();
    void StartModScripts();
    void StartStartupScripts();
    void StartObjectScripts();
    void CallPendingOnStarts();
    // Stop's steps: everything the level's state holds is let go, then the state closes.
    void StopLevel();

    // ---- registration (one call each per level start, in Start's order)

    void Bind();
    void BindNet();
    void BindVr();
    void BindPlugins();
    void BindPluginFunctions();
    // Empties the plugin host's run-Lua hook: no plugin reaches a state that has stopped.
    void StopPluginHook();
    void BindPopulation();
    // Start's own Entity members: set_material_texture and screen_texture, then the speech ones.
    void BindEntityTextureMembers();
    void BindEntitySpeechMembers();
    // The body table, and net.morphs when `net` is a table or a userdata.
    void BindBody();
    // What the other shares' bindings are given to move between Lua values and entities.
    BindingConverters Converters();

    // ---- instances (main thread's stack)

    bool StartInstance(entt::entity entity, const std::string& name, std::string source, std::string file,
                       const std::string& mod);
    void CallOnStart(ScriptInstance& instance);
    // A mod's request (`owner`) starts the script as that mod's.
    void AttachScript(entt::entity entity, const std::string& owner = {});
    ScriptInstance* FindInstance(entt::entity entity);
    // The mod a start request means: the marker "?" works it out from the file.
    std::string ResolveMod(const std::string& mod, const std::string& file) const;
    // The file of a built-in script named "... (name.lua, built in)", in the engine's scripts
    // folder; "" for other names.
    std::string BuiltInScriptFile(const std::string& name) const;
    // The environment's five callbacks, taken again.
    void TakeCallbacks(ScriptInstance& instance);
    // Warns of the functions in the environment at `env` named like a callback that isn't one.
    void WarnMistypedCallbacks(const std::string& script, int env);
    std::unordered_set<std::string> mistyped_callbacks_said;  // this level's, once each
    void WarnTriggerCallbacksOffTrigger(const ScriptInstance& instance);
    std::unordered_set<std::string> off_trigger_callbacks_said;  // "callback on object", once a level
    bool quit_argument_said = false;  // quit(n) is pointed out once a run
    std::unordered_set<std::string> refused_video_paths;  // ui.video's, said once each
    // Calls one of an instance's functions with the `nargs` values on top of the stack (popped in
    // every case). A failure is reported under the instance's name and stops the instance.
    void CallScript(ScriptInstance& instance, const lua::ProtectedFunction& function, int nargs);
    // The same for the value below the `nargs` values on the stack, through the handler (the
    // state's default one when null).
    void CallScriptValue(ScriptInstance& instance, int nargs, const lua::Ref* message_handler = nullptr);
    // Pushes the instance's callback of that name (read through its environment's fallbacks);
    // false, with nothing pushed, when it is nil.
    bool PushCallback(const ScriptInstance& instance, const char* name);
    // Calls the value below the `nargs` values as one of the instance's event callbacks: a
    // failure is reported under its name and the instance goes on.
    void CallEventCallback(const ScriptInstance& instance, int nargs);
    // The instance of the entity or its nearest scripted ancestor with that callback, pushed.
    ScriptInstance* PushNearestCallback(entt::entity entity, const char* name);
    // The error of a failed call on top of the stack: reported under the instance, which stops.
    void CallFailed(ScriptInstance& instance);
    // Writes the instance's update slot from its record (nothing before it is in the queue).
    void RefreshUpdateSlot(const ScriptInstance& instance);
    // Whether CallScript would call the function at all.
    static bool Callable(const ScriptInstance& instance, const lua::ProtectedFunction& function) {
        return !instance.stopped && !instance.removed && !function.Empty();
    }
    // Calls a function of the instance without arguments, or with its object's Entity.
    void CallWithSelf(ScriptInstance& instance, const lua::ProtectedFunction& function);
    // The environment a mod's scripts and modules run on (one per mod and level).
    lua::Ref MakeSandbox(const std::string& mod);
    // The behaviour runtime's hold on mods: __kx_behaviour_owner() gives the running mod and its
    // sandbox (nothing outside a mod's call), __kx_behaviour_call(mod, fn, ...) calls fn under
    // that mod's budgets (true and the results, or false and the error).
    void BindBehaviourOwners();
    // Brings what the game changed in its global tables since the last frame into the mods'
    // copies of them.
    void SyncModCopies();
    // The mod whose chunk defined the function at `index` ("" for the game's and C functions).
    std::string FunctionMod(lua_State* L, int index) const;
    // Notes that a chunk of this name (without the "@") is the mod's code.
    void RegisterModChunk(const std::string& chunk, const std::string& mod);
    // The mod whose budgeted call is running; "" when none is.
    std::string RunningMod() const;
    // The callable at `index` held for a later call, with the mod whose call hands it over.
    lua::ProtectedFunction MakeCallback(lua_State* L, int index) const;
    // lua_pcall under the mod's instruction and memory budgets ("" runs it plain). A memory
    // overrun ends as LUA_ERRRUN with the budget's text in place of the results.
    int BudgetedPcall(const std::string& mod, int nargs, int nresults, int handler) const;
    // The same for the mod of the owner index `owner` (ModBudget::owners; not 0). `mark_table`:
    // where the caller holds the running-owner table (an upvalue of its own), 0 to look it up.
    int BudgetedPcallAs(uint32_t owner, int nargs, int nresults, int handler, int mark_table = 0) const;
    // The mod an instance's call of the function at `function_index` runs as.
    std::string CallMod(const ScriptInstance& instance, int function_index) const;
    // Calls the function with the `nargs` values on top, under the budgets of the mod that wrote
    // it; like lua::CallProtected, and a mod's error text has "mod <id>: " in front.
    int CallBudgeted(const lua::ProtectedFunction& function, int nargs, int nresults) const;
    // Calls the loaded chunk below the `nargs` values through the default handler, as the mod's.
    int RunChunk(const std::string& mod, int nargs, int nresults) const;
    // Loads a mod's chunk over the environment at `env` (through the chunk cache when `cached`),
    // its every function marked as the mod's: on top, the chunk to run, or the error.
    int LoadModChunk(std::string_view text, const std::string& chunk, const std::string& mod, int env, bool cached);
    // Tells mods' functions whose budgeted call runs now (the owner index; 0 for none), through
    // the running-owner table at the index `table` (0: the registry's reference to it).
    void MarkRunningOwner(uint32_t owner, int table = 0) const;
    // Calls the function value below the `nargs` values through the default handler, under the
    // budgets of `owner`, else of the mod whose chunk made it (a mod's error text has "mod <id>: "
    // in front).
    int CallValue(int nargs, int nresults, const std::string& owner = {}) const;

    // ---- animation option tables (they only read the value; they never raise)

    // The options of one clip: a table (or a userdata) gives loop, speed, fade and root_motion
    // and the separate speed is ignored; a boolean is the loop flag and takes the separate speed;
    // anything else keeps the defaults.
    static AnimationOptions ReadAnimationOptions(lua_State* L, int options, std::optional<float> speed);
    // A clip-set table; refused `clips` pairs are logged as warnings naming `context`.
    static ClipSet ReadClipSet(lua_State* L, int table, const char* context);

    // ---- hot reload

    int HotReload(bool force, std::string* log);
    bool ReloadInstance(ScriptInstance& instance, std::string* log);
    bool ReloadModule(ScriptModule module, std::string* log);

    // ---- the per-frame update

    void Update(float dt);
    void PruneGoneEntities();
    void FollowRedirects();
    void PublishTime(float dt);
    void RunTimers();
    void RunFrameHooks();
    void UpdateFollowUpAnimations();
    void DeliverActionEvents();
    void RunPressedPauseButton();
    void UpdateInstances(float dt);
    // One instance's on_update from its record: the path of a profiled frame and of instances
    // without a slot. `handler` is the stack index of the default message handler (0: none).
    void UpdateFromRecord(ScriptInstance& instance, float dt, int handler, bool zoned);
    void UpdateLayerBindings(float dt);
    // A layer's value text from its layers.bind function or its bind path; false to skip it.
    bool LayerValueText(const std::string& layer, std::string& text);
    void SpawnLayer(const std::string& name);
    void AddToLayer(entt::entity entity, const std::string& name);

    // The background model loads that are ready and the recording's end, in request order;
    // their callbacks run here, on the main thread.
    void FinishAsyncLoads();
    void FinishPreload(AsyncSpawn& request, std::shared_ptr<PreparedGltf> model);
    void FinishAsyncSpawn(AsyncSpawn& request, std::shared_ptr<PreparedGltf> model);
    void FinishRecording();
    // ---- slicing
    // Runs a slice and its on_done; pushes (front, back, extras) and returns 3.
    int FinishSlice(SliceRequest request);
    // The slice itself: the object and what is connected to it replaced by capped pieces.
    SliceOutcome SliceMesh(const SliceRequest& request);
    // The entities' drawable mesh parts in world space (skinned on the CPU), appended to `out`,
    // each with its material, cut group and cut flag; `cast_shadows` gets the first taken
    // entity's setting.
    void GatherWorldMeshes(const std::vector<entt::entity>& entities, std::vector<WorldMeshPart>& out,
                           bool* cast_shadows) const;
    // A physical piece of the parts (world space), centred on their box.
    entt::entity CreatePieceEntity(std::vector<WorldMeshPart> parts, float volume, float cut_area, float mass,
                                   float friction, float restitution, bool has_velocity, const glm::vec3& velocity,
                                   const glm::vec3& angular_velocity, bool cast_shadows, const std::string& name);
    // Hides the object and what is connected to it, removes their bodies, and puts the object in
    // the cut set and on the removal list.
    void RetireCutSource(entt::entity entity, const std::vector<entt::entity>& connected);
    // The entity's name with a trailing suffix and number cut off ("Sliced" without a name).
    std::string PieceBaseName(entt::entity entity, const std::string& suffix) const;
    // Pushes the sequence of {piece, side} tables of the extra pieces.
    void PiecesTable(lua_State* L, const std::vector<std::pair<entt::entity, uint32_t>>& extras) const;
    // The cut faces' material a cap_material value names (a level material's name, or a table of
    // images and values), cached by its key; null for none.
    std::shared_ptr<Material> ReadCapMaterial(lua_State* L, int index);
    // ---- knife cuts
    static constexpr size_t kMostKnifeRecords = 4096;
    // The object replaced by a working entity drawing its edit mesh; the working entity, or null
    // when the object can't be cut. An entity that is a working entity already comes back.
    entt::entity BeginKnifeCut(entt::entity entity, bool collide);
    // One blade position (world space, engine axes): the pieces' sequence when this stroke
    // separated the object, else nil (an empty reference).
    lua::Ref KnifeStroke(KnifeRecord& knife, const glm::vec3& start, const glm::vec3& end);
    // Replaces the working entity by physical pieces of the parts (its local space).
    lua::Ref SeparateKnifeParts(KnifeRecord& knife, std::vector<PartList>& parts);
    // The working entity's render parts and cut measures from its working mesh.
    void RefreshCutMesh(entt::entity entity);
    // The entity scripts should now address for `entity`, following the redirects of knife cuts.
    entt::entity CurrentCutEntity(entt::entity entity);
    // Room for a new knife record: the oldest inactive ones go past the limit.
    void MakeRoomForKnife();
    uint32_t knife_running = 0;  // the knife whose stroke runs now, kept from eviction
    // ---- knife objects and the surface-depth query
    static constexpr size_t kMostMeasuringMeshes = 64;
    // The object now standing in for the entity (following the replacements of earlier knife
    // cuts, at most 64 steps) when it is valid and not consumed; else null.
    entt::entity ResolveCutTarget(entt::entity entity);
    // The edit mesh of a knife's object; null for any other object.
    std::shared_ptr<knife::EditMesh> KnifeObjectMesh(entt::entity object) const;
    // The cached measuring mesh of the object (built or rebuilt as needed); null when the
    // object and its descendants have no meshes.
    std::shared_ptr<knife::EditMesh> MeasuringMesh(entt::entity object);
    // An entity queued by play_sound or slicing goes with its tree once the callbacks are done.
    void FinishDeferredEntity(entt::entity entity);

    // ---- models spawned into the running level

    // The file of a script's model name: "engine:" + name is the engine's asset, a relative path
    // joins the running level's folder, an absolute one stays.
    std::string ScriptModelPath(const std::string& name) const;
    // The prepared model kept for the file while its write time is unchanged; empty when none.
    std::shared_ptr<PreparedGltf> FindPreparedModel(const std::string& path);
    void RememberModel(const std::string& path, std::shared_ptr<PreparedGltf> model);
    // Spawns the model file under a new root named after its stem; the root, or null when
    // nothing was built (the root is gone again then). `out` receives the built top entities.
    // Scripts of the model start as `owner`'s when a mod asked for the spawn.
    entt::entity SpawnModel(const std::string& name, const Transform& transform, bool network_copy,
                            std::vector<entt::entity>* out, const std::string& owner = {});
    // Whether a mod's spawn may read the model file: the game's, the level's, the mod's own and
    // the engine's folders hold what it may spawn. Anything goes for the game ("").
    bool ModMayReadModel(const std::string& mod, const std::string& path) const;
    // Bodies, vehicles, agents and scripts of what a spawn built under `root`; null and the root
    // destroyed when nothing was built.
    // `ahead`: body shapes made ahead of the spawn, taken by the bodies they fit.
    entt::entity FinishSpawn(entt::entity root, const std::vector<entt::entity>& built, bool network_copy,
                             const std::vector<entt::entity>* collected, const std::string& owner = {},
                             const PreparedBodyShapes* ahead = nullptr);
    // The root's replication record "model:" + path (with "|" + scale unless it is 1) and a
    // part record on each built entity.
    void MarkReplicatedModel(entt::entity root, const std::vector<entt::entity>& built, const std::string& path,
                             float scale);

    // ---- copies and removals of entity trees

    // A live copy of the source's tree at its world pose, or at a script-axes position; the
    // root copy, or null when the source is not valid.
    entt::entity CloneEntity(entt::entity source, const glm::vec3* script_position, const std::string& owner = {});
    // Copies the source (the components a copy takes) and its descendants; every entity made is
    // appended to `created` in creation order. The copy's root.
    entt::entity CopyEntityTree(entt::entity source, const Transform& transform, entt::entity parent,
                                std::vector<entt::entity>& created);
    // Removes the entity, its descendants and the pieces detached from any of them, with their
    // bodies, agents, sounds and script instances.
    void DestroyEntityTree(entt::entity entity);
    // The entity, its descendants and the pieces detached from any of them, breadth first.
    std::vector<entt::entity> ConnectedParts(entt::entity entity) const;

    // ---- option readers shared by several tables

    // A string option naming a file: a relative name is taken from the level's folder. A missing
    // option, or one that is not a string, leaves `target`.
    void ReadFileOption(lua_State* L, int table, const char* key, std::string& target) const;
    // A pair option: a table sets `first` from its element 1 and `second` from its element 2 (each
    // only when a number), a number sets both, anything else neither.
    static void ReadPairOption(lua_State* L, int table, const char* key, float& first, float& second);

    // ---- entity values and small services

    // Moves the entity to a point in script axes: the player through its character, any other
    // entity by its world transform, its body along when it has a dynamic one; the navigation
    // agents on it and below it are placed again. Nothing for an entity that is not live or a
    // point that is not finite.
    void SetEntityPosition(entt::entity entity, const glm::vec3& script_position);
    // Gives the entity the world rotation (engine axes), keeping its world position and scale, and
    // turns a dynamic body with it. Nothing for an entity that is not live or a rotation that is
    // not finite.
    void SetEntityRotation(entt::entity entity, const glm::quat& rotation);
    // Turns the entity so that its body's front faces the point (script axes), up kept up, its
    // physics body with it. False, and nothing turned, for an entity that is not live, a point
    // that is not finite or one where the entity stands.
    bool TurnToward(entt::entity entity, const glm::vec3& script_target);
    // Hides or shows the entity's mesh and sprite; showing brings back only what hiding hid.
    void SetEntityVisible(entt::entity entity, bool visible);
    void SetSubtreeVisible(entt::entity root, bool visible);
    void PlaceAgentsAgain(entt::entity moved);
    // A local direction of the entity in script axes turned into the world and normalised:
    // (0, 0, 0) when the entity is not live; the camera's view for the player's forward.
    glm::vec3 EntityDirection(entt::entity entity, const glm::vec3& local_direction) const;
    // Whether a query keeps a hit on the entity of that body kind (its bit of the mask, 0 to 31).
    bool PassesQueryFilter(const QueryFilter& filter, entt::entity entity, uint32_t layer) const;
    // The filter of a query's options at `options` (any value; only a table or a userdata is
    // read). An unknown mask word is reported under "raycast" and skipped.
    QueryFilter ReadQueryFilter(lua_State* L, int options);
    // The mass, velocities, friction and restitution of the pieces' dynamic bodies; the ragdolls
    // they and the root's ancestors belong to are taken apart.
    PiecesPhysics PiecesPhysicsOf(entt::entity root, const std::vector<entt::entity>& pieces);
    bool HasAnyTag(entt::entity entity, const std::vector<std::string>& tags) const;
    // The first material of the entity's subtree, depth first: the first part of a mesh that has
    // one; none when no mesh there has a material.
    std::shared_ptr<Material> FindFirstMaterial(entt::entity entity) const;
    // Runs the spawn with the scene's new entities collected into `created` (and into an outer
    // collection running already); the spawn's roots.
    std::vector<entt::entity> CollectSpawned(std::vector<entt::entity>& created,
                                             const std::function<std::vector<entt::entity>()>& spawn);

    // Pushes the Lua value of an entity: nil for the null entity, else a new Entity value.
    static void EntityObject(lua_State* L, entt::entity entity);
    // The entity an Entity value at `index` holds; false for any other value.
    static bool ToEntity(lua_State* L, int index, entt::entity& out);
    // Not null, valid in the registry and with a kx::Transform.
    bool EntityAlive(entt::entity entity) const;
    void ReplicateEvent(entt::entity entity, const nlohmann::json& event);
    // The path of a script file in the engine's development scripts folder, or "".
    std::string EngineScriptsFolder(const std::string& file) const;
    void RegisterChunkWithDebugger(const std::string& chunk, const std::string& path, const std::string& source);
    // Removes and remakes the physics body of every entity of the subtree that has one.
    void RebuildSubtreeBodies(entt::entity root);
    // A hash of the posed meshes of the entities relative to the base entity; 0 when one is gone.
    uint64_t MeshPoseFingerprint(entt::entity base, const std::vector<entt::entity>& entities) const;
    // The debugger's view of an Entity value at `index`: pushes a table and answers true.
    bool InspectEntity(lua_State* L, int index);
    std::string DescribeEntity(entt::entity entity) const;
    // ---- the console
    // The table console lines run in: the scene script's environment, else the host's own.
    const lua::Ref& ConsoleEnvironment();
    // The console's text of the value at `index` (tables shown two levels deep).
    std::string DescribeConsoleValue(int index, int depth);
    std::string RunConsoleLine(const std::string& line);
    // ---- script ropes
    // The rope drawer of every script update: each rope of `rope` drawn through the global
    // draw_rope while its joint holds, dropped (and its line taken away) once it doesn't.
    void DrawScriptRopes();
    // Destroys every line draw_rope made.
    void DestroyDrawnRopes();
    std::vector<std::string> CompleteConsoleLine(const std::string& line);
    // Calls a script function protected with the values; an error is reported under `source`.
    void CallWithArgs(const lua::ProtectedFunction& function, const std::vector<lua::Ref>& args,
                      const std::string& source);
    // camera.view: "first" or "third" (refused while the view is locked to first person).
    void SetCameraView(const std::string& view);
    // The bytes of a slice cap's image (a relative path in the level's folder, through the mods'
    // overrides); empty, with a warning, when there are none.
    std::vector<uint8_t> LoadCapImage(const std::string& path) const;
    // Runs a plugin's Lua text; its first result as JSON text, "null" after a reported error.
    std::string PluginRunLua(const std::string& text);
    // What the theme's windows read of the game context, brought up to date for this frame.
    ThemeContext& ThemeHost();

    // ---- require

    // The module loader behind require: pushes (value, nil, owner) or (nil, message); the owner
    // is the mod whose file the module is ("" for the game's).
    // `sandbox_mod` is the mod whose sandbox asks ("" for the game's require).
    int RequireModule(lua_State* L, std::string name, const std::string& sandbox_mod = "");
    // The module cache of a sandbox ("" the game's), made on first use.
    const lua::Ref& ModuleCache(const std::string& sandbox_mod);
};

// A C function whose body is a closure over the host's state (upvalue 1). C++ exceptions of the
// body end as Lua errors.
template <int (*Body)(lua_State*, ScriptSystem::Impl&)> int Closure(lua_State* L) {
    auto& impl = *static_cast<ScriptSystem::Impl*>(lua_touserdata(L, lua_upvalueindex(1)));
    return lua::Guarded(L, [&] { return Body(L, impl); });
}
// Pushes a closure made by Closure<Body> over `impl`.
inline void PushClosure(lua_State* L, ScriptSystem::Impl& impl, lua_CFunction closure) {
    lua_pushlightuserdata(L, &impl);
    lua_pushcclosure(L, closure, 1);
}

// The Lua type names of the host's values.
inline constexpr const char* kEntityType = "Entity";
inline constexpr const char* kVec3Type = "vec3";
inline constexpr const char* kSoundHandleType = "SoundHandle";
inline constexpr const char* kKnifeCutType = "KnifeCut";

// The most "script_sound" entities scripts may have at once.
inline constexpr size_t kMaxScriptSounds = 256;
// Pushes a new SoundHandle value over the sound's entity.
void PushSoundHandle(lua_State* L, entt::entity sound);
// The file a script names for a sound or a picture: a relative name is joined to the running
// level's folder, then the mods' overrides apply. Empty when a mod's call names a file outside
// the level's, the game's and its own folders.
std::string ScriptAssetPath(const ScriptSystem::Impl& host, const std::string& name);

// An offset in a scaled entity's own units: divided by the matrix's scale on each axis (at
// least 1e-6), so it stays that distance in the world.
glm::vec3 OffsetWithoutScale(const glm::mat4& world, const glm::vec3& offset);
// The camera of an off-screen view shot from a base camera, a position and a direction
// (engine axes) and a vertical field of view in degrees.
Camera MakeViewCamera(const Camera& base, const glm::vec3& position, const glm::vec3& direction, float fov);
// A script file's last-write time; 0 when it can't be read.
int64_t ScriptFileWriteTime(const std::string& path);
// The steering lock of a vehicle, in the unit of its largest steering angle: four times that
// angle (once for a motorbike) without a steering part, else that angle times the part's ratio.
float VehicleSteeringLock(const Vehicle& vehicle);
// The render settings the renderer draws with: an override's when one is set, else its own.
const RenderSettings& RendererSettingsInForce(const Renderer& renderer);
// A model's uniform scale held to 0.05..20; 1 for a value that isn't finite.
float ClampModelScale(float scale);
// The entity and its descendants through kx::Parent, depth first (each entity once).
std::vector<entt::entity> SubtreeDepthFirst(const Scene& scene, entt::entity root);

// Pushes a new vec3 value.
void PushVec3(lua_State* L, const glm::vec3& v);
// A vector's text form, "vec3(%.3f, %.3f, %.3f)", whole for any float.
std::string Vec3Text(const glm::vec3& v);
// The vec3 at `index`, or null when the value is no vec3.
glm::vec3* TestVec3(lua_State* L, int index);

} // namespace kx
