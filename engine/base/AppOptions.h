#pragma once
// The start-up options record: what kind of run the engine makes. ProgramMain fills it from its
// defaults, then game.json, then the command line; the application's run keeps its own copy.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct AppOptions {
    std::string level;                       // level file; in a viewer run the folder or model
    std::string screenshot;                  // save a screenshot here and quit
    int frames = 120;                        // frames to wait before the screenshot
    std::optional<glm::vec3> camera_position; // fixed fly camera (engine axes); the bots' centre
    float camera_yaw = -90.0f;               // degrees
    float camera_pitch = 0.0f;               // degrees
    int width = 1600;
    int height = 900;
    bool fullscreen = false;
    bool player_run = false;                 // a packaged game run by a player
    std::string title = "Quillmoor";
    bool title_given = false;                // game.json has a "title" key
    std::vector<std::string> scripts;        // Lua scripts beside the level's
    std::string record;                      // replay file to record
    std::string replay;                      // replay file to play
    std::vector<std::string> plugin_folders;
    bool vulkan = true;
    bool opengl_fallback = true;
    float timeout = 0.0f;                    // seconds; above 0 with scripts: a test run
    bool viewer = false;
    bool benchmark = false;
    std::string bench_out = "benchmark";
    std::string bench_stage;
    int bench_frames = 0;                    // below 1: the benchmark's own default
    bool rtx_benchmark = false;
    std::string aa;                          // "taa", "msaa" or "off"
    int ssr = -1;                            // -1 keeps the settings' choice; 0 or 1 forces it
    std::string assets_folder;
    int host_port = 0;                       // 0: not hosting
    std::string join_address;
    int join_port = 27960;
    std::string lobby;                       // "address[:port]"
    bool server = false;                     // dedicated server: headless
    bool bot = false;                        // bot player: headless
    int bots = 0;                            // above 0: network-only bots instead of the engine
    int max_players = 32;
    float tick_rate = 30.0f;                 // Hz, headless runs
    std::string persist_folder;
    bool persist = true;
    std::string uid;
    int budget = 0;                          // above 0: the multiplayer data budget
    int debug_port = 0;                      // above 0: wait for a Lua debugger on this port
    bool dev = false;
    bool allow_debugger = false;
    std::string game_version;
    std::string crash_report_url;
    std::string crash_test;
    std::string game_id;
    std::string pack_key;
    std::string game_folder;                 // the folder whose game.json was read
    std::string packs_folder;
    std::string packs;                       // game.json's "packs" as compact JSON text
    std::vector<std::string> mod_folders;
    bool no_mods = false;
    bool no_overlay = false;
    bool no_hot_reload = false;
    bool crash_reports = true;
    bool crash_upload = false;
    bool crash_offer = false;
    bool vr = false;
    std::string splash;                      // splash picture
    std::string splash_text;
    std::string icon;                        // the game's icon picture
    bool lock_first_person = false;
    float vr_scale = 0.0f;                   // above 0: the headset's resolution scale
    std::string vr_graphics;                 // "full" for full graphics in VR
    std::string vr_turn;                     // "smooth" for smooth turning
    int msaa_samples = -1;                   // -1: the run chooses

    AppOptions() = default;
};

// The game's default player body model, and the one in force (a level may change it).
extern std::string GameDefaultBody;
extern std::string DefaultBody;
// The engine's own assets folder (the run's assets_folder), where "engine:" models live.
extern std::string AssetsFolder;

namespace launcher {

// What the launcher window shows and needs; filled by ReadGameJson unless "launcher" is false.
// An empty title means no launcher is shown.
struct Game {
    std::string title;
    std::string id;
    std::string version;
    std::string update_feed;
    std::string update_key;                  // the key update feeds are signed with
    bool vr = false;
    std::string icon;
    std::filesystem::path folder;  // the running executable's folder
    std::filesystem::path exe;     // its full path
};

} // namespace launcher
} // namespace kx
