#pragma once
// The audio system's private state. Only the files of engine/audio (and their tests) include
// this header: it is where miniaudio's types live. miniaudio itself is compiled in
// Miniaudio.c; here only its declarations are seen.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <miniaudio.h>

#include "audio/AudioSystem.h"
#include "audio/EffectNodes.h"
#include "scene/Registry.h"

namespace kx {

struct RoomCulling;

// ---- the engine's nodes in miniaudio's graph (one input and one output bus of 2 channels,
// processed even while their input is silent)

struct FilterNode {
    ma_node_base base;  // first: miniaudio sees the node through it
    FilterEffect effect;
    explicit FilterNode(float rate) : base{}, effect(rate) {}
};

struct ReverbNode {
    ma_node_base base;
    ReverbEffect effect;
    explicit ReverbNode(float rate) : base{}, effect(rate) {}
};

// Null when miniaudio refuses the node. A rate of 0 means 48000.
FilterNode* CreateFilterNode(ma_node_graph* graph, float sample_rate);
// Detaches and frees the node; null does nothing.
void DestroyFilterNode(FilterNode* node);
void SetFilterGain(FilterNode* node, float gain);
void SetFilterCutoff(FilterNode* node, float hz);
float FilterLevel(const FilterNode* node);  // 0 for null
ReverbNode* CreateReverbNode(ma_node_graph* graph, float sample_rate);
void DestroyReverbNode(ReverbNode* node);
void SetReverbParams(ReverbNode* node, const ReverbParams& params);
float ReverbWetLevel(const ReverbNode* node);  // 0 for null

// Links the source's output bus 0 to the destination's input bus 0 when both exist, differ,
// have those buses and agree on their channel counts; otherwise does nothing. True when linked.
bool LinkNodes(ma_node* source, ma_node* destination);

struct SoundDeleter {
    void operator()(ma_sound* sound) const;
};

// The largest sound file opened, and the most samples (in bytes of floats) all decoded sounds
// may hold at once.
inline constexpr std::uint64_t kMaxSoundFileBytes = std::uint64_t(1) << 30;
inline constexpr std::uint64_t kDecodedSoundBytes = std::uint64_t(1) << 30;

// Every file miniaudio opens for the engine: regular files only (a device, a pipe or a folder
// is refused without waiting on it), of at most kMaxSoundFileBytes.
ma_vfs* SoundFiles();

// A file decoded whole into memory at the engine's rate, shared by every voice that plays it.
struct DecodedFrames {
    void* frames = nullptr;  // interleaved float, owned
    ma_uint64 count = 0;
    ma_uint32 channels = 0;
    ma_uint32 rate = 0;
    std::uint64_t bytes = 0;                   // what it takes of the decoded sounds' share
    std::atomic<std::uint64_t>* held = nullptr;  // that share, given back when it goes
    DecodedFrames() = default;
    DecodedFrames(const DecodedFrames&) = delete;
    DecodedFrames& operator=(const DecodedFrames&) = delete;
    ~DecodedFrames();
};

// One voice's reader over decoded frames (its own cursor).
struct DecodedSource {
    std::shared_ptr<const DecodedFrames> frames;
    ma_audio_buffer_ref reader{};
    DecodedSource() = default;
    DecodedSource(const DecodedSource&) = delete;
    DecodedSource& operator=(const DecodedSource&) = delete;
    ~DecodedSource();
};
struct FilterNodeDeleter {
    void operator()(FilterNode* node) const { DestroyFilterNode(node); }
};
using SoundPtr = std::unique_ptr<ma_sound, SoundDeleter>;
using FilterNodePtr = std::unique_ptr<FilterNode, FilterNodeDeleter>;

// One playing sound.
struct Voice {
    SoundPtr sound;               // null when loading failed (such a voice is never kept)
    std::unique_ptr<DecodedSource> decoded;  // what a decoded sound reads; streamed ones have none
    FilterNodePtr filter;         // placed voices only: between the sound and its bus
    std::int32_t bus = kBusEffects;
    float pitch = 1.0f;           // the voice's own, before the global pitch
    bool spatial = false;
    bool occlusion = true;
    entt::entity entity{entt::null};
    OcclusionState occluded;
    std::string cue;
    std::int32_t line_id = 0;
    bool released = false;        // a stopped line; the update frees it
    float doppler = 1.0f;
    glm::vec3 previous_position{0.0f};
    bool has_previous = false;
    glm::vec3 velocity{0.0f};
    glm::vec3 position{0.0f};
    float gain_factor = 1.0f;
    float cutoff_limit = 20000.0f;
    bool starved = false;
    float route_gain = 1.0f;
    float route_cutoff = 20000.0f;
    float route_mix = 0.0f;

    Voice() = default;
    Voice(Voice&&) noexcept = default;
    Voice& operator=(Voice&&) noexcept = default;
    // The sound goes before what it reads and the node it feeds.
    ~Voice() {
        sound.reset();
        decoded.reset();
        filter.reset();
    }
};

// "none", "room", "hall", "cave", "canyon" and "outdoors".
std::map<std::string, ReverbParams> BuiltInReverbPresets();

struct AudioSystem::Impl {
    // The device.
    ma_context context{};
    ma_device device{};
    bool context_initialised = false;
    bool paused = false;
    bool output_started = false;
    bool device_initialised = false;
    bool device_silent = false;   // the output is the silent stand-in, not a sound card
    std::int32_t start_tries = 0;
    double next_try = 0.0;   // audio clock seconds

    // What the decoded sounds hold now, in bytes, and the most they may (declared before the
    // voices, which give their share back when they go).
    std::atomic<std::uint64_t> decoded_bytes{0};
    std::uint64_t decoded_limit = kDecodedSoundBytes;

    ma_resource_manager resources{};  // loads the engine's streams on its own thread
    bool resources_initialised = false;
    ma_engine engine{};
    bool engine_initialised = false;

    float time_scale = 1.0f;
    float global_pitch = 1.0f;

    bool ready = false;

    FilterNode* buses[kBusCount] = {};
    ReverbNode* reverb = nullptr;

    std::map<std::string, std::weak_ptr<const DecodedFrames>> decoded_files;  // by the file opened
    std::vector<Voice> voices;     // addressed by handle
    std::vector<Voice> one_shots;
    std::int32_t next_line_id = 1;

    double clock = 0.0;            // seconds, advanced by the per-frame update
    glm::vec3 listener_previous{0.0f};
    glm::vec3 listener_velocity{0.0f};
    bool listener_has_previous = false;

    // Reverb: the presets by lower-case name, the preset for the weight no zone takes, the
    // scripts' zones and the last blend.
    std::map<std::string, ReverbParams> presets = BuiltInReverbPresets();
    std::string default_preset = "none";
    std::vector<ScriptReverbZone> script_zones;
    std::int32_t next_zone_id = 1;  // never reset
    std::vector<ZoneContribution> contributions;
    ReverbParams reverb_target;
    ReverbParams reverb_current;
    float reverb_level = 0.0f;
    bool reverb_started = false;    // false: the next blend takes its target at once

    // Buses: the player's volumes, the bus step's records, snapshots and duck rules.
    float user_volume[kBusCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    BusState bus_state[kBusCount];
    float snapshot_progress = 1.0f;
    float snapshot_fade = 0.0f;
    std::map<std::string, std::vector<SnapshotEntry>> snapshots;
    std::string current_snapshot = "default";
    std::vector<DuckRule> duck_rules{DuckRule{}};

    std::uint32_t occlusion_start = 0;
};

// ASCII letters lower-cased, as bus and preset names are matched.
std::string LowerCase(std::string text);

// What sound files are decoded with (miniaudio's decoders and Ogg Vorbis), to float at the
// engine's rate with the file's own channels: for whole files and for streams.
ma_decoder_config SoundDecoderConfig(ma_uint32 sample_rate);
ma_resource_manager_config SoundResourceConfig(ma_uint32 sample_rate);

// Loads the voice's sound, not attached and not started: streamed from the file or decoded
// whole (once for all the voices that play the file at the same time). The path goes through
// the active mods' overrides first. Logs "Could not load sound" with the path as given when the
// file can't be opened or decoded; the voice then has no sound.
bool LoadSound(AudioSystem::Impl& impl, Voice& voice, const std::string& path, bool stream);
// Attaches the voice's sound to its filter and the filter to its bus (or the sound straight
// to the bus).
void RouteVoice(AudioSystem::Impl& impl, Voice& voice);
// The sound's pitch: the voice's own, times the global pitch unless it plays on the music bus;
// a pitch of 0 or less (or not a number) is not applied.
void ApplyVoicePitch(const AudioSystem::Impl& impl, Voice& voice);
// The listener at the camera and the placed voices at their entities (one-shots that follow one
// at head height), with their velocities and doppler factors.
void PlaceListenerAndVoices(AudioSystem& audio, Scene& scene, const glm::vec3& position, const glm::vec3& forward,
                            float dt);
// The reverb blend around the listener from the scene's zones, the rooms (none: no room takes
// part) and the scripts' zones, handed to the reverb node.
void BlendReverb(AudioSystem::Impl& impl, Scene& scene, const glm::vec3& listener, float dt, const RoomCulling* rooms);
// Occlusion and routing of every placed voice; routing only with rooms that hold a room.
void OccludeVoices(AudioSystem& audio, Scene& scene, const glm::vec3& listener, float dt, PhysicsWorld* physics,
                   const RoomCulling* rooms);

// The engine's graph read for the device or the offline tap: n frames into `out`, then the
// engine's process hook.
bool ReadMix(AudioSystem::Impl& impl, float* out, std::uint32_t frames);

} // namespace kx
