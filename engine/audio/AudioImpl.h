#pragma once
// The audio system's private state. Only the files of engine/audio (and their tests) include
// this header: it is where miniaudio's types live. miniaudio itself is compiled in
// Miniaudio.c; here only its declarations are seen.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <miniaudio.h>

#include "audio/AudioSystem.h"
#include "audio/EffectNodes.h"
#include "scene/Registry.h"
#include "scene/WorldSettings.h"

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

// The jitter buffer a voice-chat stream reads: mono float at 48 kHz written by the main thread
// and drained by the device thread, without a lock. Playback waits until `threshold` frames are
// buffered (again after running dry) and skips to the newest `threshold` frames when more than
// `cap` pile up, so the delay never grows past the cap.
struct PcmStreamSource {
    ma_data_source_base base{};   // first: miniaudio sees the source through it
    ma_pcm_rb ring{};
    std::atomic<std::uint32_t> threshold{2880};  // 60 ms
    std::atomic<std::uint32_t> cap{12480};       // 260 ms
    std::atomic<bool> buffering{true};
    bool initialised = false;
};

inline constexpr std::uint32_t kStreamRingFrames = 48000;

// The device thread's read: what the jitter buffer gives for `frames` frames (always all of
// them, silence where it holds none).
ma_result ReadPcmStream(PcmStreamSource& source, float* out, ma_uint64 frames);

// A voice played from a PcmStreamSource. Neither moves: the sound points at the source.
struct StreamVoice {
    std::int32_t id = 0;
    Voice voice;
    PcmStreamSource source;
    float starved = 0.0f;  // seconds the ring has been empty (the per-frame update keeps it)
    StreamVoice() = default;
    StreamVoice(const StreamVoice&) = delete;
    StreamVoice& operator=(const StreamVoice&) = delete;
    // The sound stops reading before the ring it reads goes.
    ~StreamVoice();
};

// A stored cue: its definition, when it last played and what each layer chose last.
struct CueState {
    SoundCue definition;
    double last_play = -1e9;                    // audio clock seconds
    std::map<std::int32_t, std::int32_t> last_picks;  // layer to clip index
    std::int32_t plays = 0;
    std::int32_t skipped = 0;
    std::vector<CuePick> last;
};

// A layer of the playing score with its sound.
struct PlayingLayer {
    ScoreLayer layer;
    Voice voice;
    float weight = 0.0f;
};

// The playing score (or the one fading out), in frames of the engine's clock.
struct ScoreState {
    Score score;
    bool playing = false;
    std::string section;
    std::string pending;
    std::uint64_t origin = 0;
    std::uint64_t switch_time = 0;
    std::vector<PlayingLayer> layers;
    float intensity = 0.0f;
    float target = 0.0f;
    float fade = 0.0f;
    float fade_target = 0.0f;
    float fade_time = 1.5f;
    std::uint64_t duck_from = 0;
    std::uint64_t duck_to = 0;
    float duck_level = 1.0f;
    float duck = 1.0f;
    std::int32_t stingers = 0;
    std::int32_t section_changes = 0;
    std::string last_stinger;
    double last_stinger_beat = -1.0;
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
    // The paths that failed to load, warned about once a run: a caller that keeps asking (a loop
    // retried each second) doesn't repeat the warning.
    std::set<std::string> unloadable_paths;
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

    // Voice-chat streams, and the next id (ids are never reused).
    std::vector<std::unique_ptr<StreamVoice>> streams;
    std::int32_t next_stream_id = 1;

    // Music: the streamed track now playing, the ones fading out, the playlist.
    Voice track;                       // no sound: none
    std::string track_name;
    MusicOptions music_options;
    std::vector<Voice> fading_tracks;
    std::vector<std::string> playlist;
    std::int32_t playlist_index = -1;
    bool shuffle = false;
    std::uint32_t shuffle_counter = 12345;

    // Cues by name and the generator of their picks and variations.
    std::map<std::string, CueState> cues;
    std::mt19937 cue_random{std::random_device{}()};

    // The score: the definitions, the playing one and the sounds fading out or playing once
    // (old layers and stingers).
    std::map<std::string, Score> scores;
    ScoreState score;
    std::vector<Voice> score_fading;
};

// Appends mono float samples to a ring as far as they fit (one producer); the count written.
std::uint32_t WriteMonoRing(ma_pcm_rb* ring, const float* samples, std::uint32_t count);

// The stream with the id; null for none.
StreamVoice* FindStream(AudioSystem::Impl& impl, std::int32_t id);
// Appends mono float samples to the stream's ring as far as they fit; the count written (0
// without such a stream).
std::uint32_t WriteStream(AudioSystem::Impl& impl, std::int32_t id, const float* samples, std::uint32_t count);

// ASCII letters lower-cased, as bus and preset names are matched.
std::string LowerCase(std::string text);

// What sound files are decoded with (miniaudio's decoders and Ogg Vorbis), to float at the
// engine's rate with the file's own channels: for whole files and for streams.
ma_decoder_config SoundDecoderConfig(ma_uint32 sample_rate);
ma_resource_manager_config SoundResourceConfig(ma_uint32 sample_rate);

// Loads the voice's sound, not attached and not started: streamed from the file or decoded
// whole (once for all the voices that play the file at the same time). The path goes through
// the active mods' overrides first. Logs "Could not load sound" with the path as given when the
// file can't be opened or decoded (once a run for each path); the voice then has no sound. `flags` are further miniaudio
// sound flags (MA_SOUND_FLAG_NO_PITCH for sounds that never change pitch: they skip the
// resampler when the file is at the engine's rate).
bool LoadSound(AudioSystem::Impl& impl, Voice& voice, const std::string& path, bool stream, ma_uint32 flags = 0);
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

// Frames of a fade of `seconds` at the engine's rate (0 for 0 or less, or not a number).
std::uint64_t FadeFrames(const AudioSystem::Impl& impl, float seconds);
// Fades the voice's sound from where it is to 0 and stops it at the fade's end (at once for 0).
void FadeOut(AudioSystem::Impl& impl, Voice& voice, float seconds);
// The per-frame playlist advance and the freeing of finished fading tracks.
void AdvancePlaylist(AudioSystem& audio);

// The engine's graph read for the device or the offline tap: n frames into `out`, then the
// engine's process hook.
bool ReadMix(AudioSystem::Impl& impl, float* out, std::uint32_t frames);

} // namespace kx
