#pragma once
// The sound system: one output device (a silent one when none opens), five mixing buses with
// the engine's own filter and reverb nodes, the sounds and one-shots that play on them, and the
// recording tap. Built by the application without touching any device; the run brings it up
// with Init and takes it down with Shutdown.
//
// Every operation runs on the main thread. Operations that make sounds or use the device do
// nothing and return their neutral value (-1 for handles, 0 for ids and levels, false, default
// records) until Init succeeded; definitions and bus volumes are kept either way.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "audio/ReverbParams.h"

namespace entt {
enum class entity : std::uint32_t;
}

namespace kx {

class Scene;
class PhysicsWorld;
class Registry;
struct SoundCue;

// Bus numbers. kNoBus is not a bus: the value a bus variable holds before it is parsed.
constexpr std::int32_t kBusMaster = 0;
constexpr std::int32_t kBusMusic = 1;
constexpr std::int32_t kBusEffects = 2;
constexpr std::int32_t kBusVoice = 3;
constexpr std::int32_t kBusAmbience = 4;
constexpr std::int32_t kNoBus = 5;
constexpr std::int32_t kBusCount = 5;

// "master", "music", "effects" (also "sfx", "effect"), "voice", "ambience" (also "ambient"),
// in any case. On a match writes the number and returns true; otherwise leaves `out` alone.
bool ParseBus(const std::string& name, std::int32_t& out);
// The bus's name, "?" for anything that is not a bus.
const char* BusName(std::int32_t bus);

// Seconds from a steady clock.
double SteadySeconds();

// How long the output waits before its next start attempt after `tries` failed ones (0 for the
// first failure): 2, 4, 8, then 10 s for every later try.
double OutputRetryDelay(std::int32_t tries);

// Counters of the device thread, process-wide.
struct AudioThreadStats {
    std::uint64_t callbacks = 0;  // data callbacks run
    std::uint64_t frames = 0;     // frames they were asked for
    float load = 0.0f;            // smoothed share of a callback's period spent mixing
    float peak_load = 0.0f;       // largest single-callback load since the last reset
    float max_gap = 0.0f;         // longest time between two callbacks since the last reset, ms
    float buffer_ms = 0.0f;       // period of the last callback, ms
};

// How a voice-chat stream plays: placed in the world (or not), how it fades, its gain, its
// low-pass and how much the jitter buffer holds before it plays (seconds).
struct StreamParams {
    bool spatial = true;
    glm::vec3 position{0.0f};
    entt::entity entity{};   // the talker's own body, which occlusion ignores; null for none
    float range = 30.0f;     // metres
    float near = 1.5f;       // metres
    float volume = 1.0f;
    float lowpass = 20000.0f;  // Hz
    float delay = 0.06f;       // seconds
    StreamParams();
};

// How a one-shot placed in the world fades with distance (PlayAt).
struct PlayOptions {
    float range = 0.0f;    // above 0: linear fall-off that reaches silence at this distance
    float near = 0.0f;     // full volume up to this distance
    float rolloff = 1.0f;  // steepness of the default (inverse) fall-off
    float pitch = 1.0f;
};

// What the per-frame occlusion step last found for a voice.
struct OcclusionState {
    float walls = 0.0f;      // smoothed wall count
    float target = 0.0f;     // walls the last rays found
    float volume = 1.0f;     // resulting gain
    float cutoff = 20000.0f; // resulting low-pass, Hz
    std::int32_t route = 0;  // 0 straight, 1 walls, 2 doorways, 3 sealed
    std::int32_t portals = 0;
    float path = 0.0f;       // route length, metres
    float bend = 0.0f;       // summed turning in right angles
    float sealed = 0.0f;     // smoothed 0..1
    glm::vec3 apparent{0.0f};// where the sound is heard from
    float air = 20000.0f;    // air-absorption cutoff, Hz
    float filter = 20000.0f; // the cutoff given to the voice's filter, Hz
};

struct DopplerReport {
    float pitch = 1.0f;        // the doppler pitch the mixer last applied
    glm::vec3 velocity{0.0f};  // the voice's estimated velocity
    float speed = 0.0f;        // closing speed towards the listener (positive: approaching)
};

// Occlusion settings of the per-frame update.
struct OcclusionSettings {
    bool enabled = true;
    std::int32_t rays = 16;          // ray budget a frame, never below 0
    float wall_volume = 0.45f;
    float wall_cutoff = 1200.0f;     // Hz
    float smoothing = 0.12f;         // seconds
    std::int32_t rays_used = 0;      // rays cast in the last frame
    bool portals = true;
    float closed_walls = 1.0f;
    float portal_volume = 0.7f;
    float portal_cutoff = 2500.0f;   // Hz
    bool air = true;
    float air_halving = 150.0f;      // metres
};

// ---- reverb

// One preset's share of the last frame's reverb blend.
struct ZoneContribution {
    std::string preset;
    float weight = 0.0f;
};

// A world-space box a script added; its weight rises over `blend` metres from its side faces.
struct ScriptReverbZone {
    std::int32_t id = 0;
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    std::string preset;
    float blend = 0.0f;
};

struct ReverbStatus {
    std::vector<ZoneContribution> contributions;
    ReverbParams target;   // the last frame's blend
    ReverbParams current;  // the smoothed parameters the reverb node has
    float level = 0.0f;    // the reverb's wet level
};

// ---- snapshots, ducking and bus state

struct SnapshotEntry {
    std::int32_t bus = kBusMaster;
    float volume = 1.0f;
    float lowpass = 20000.0f;  // Hz
};

// `ducked` drops towards `amount` while the level of `trigger` is above `threshold`.
struct DuckRule {
    std::int32_t ducked = kBusMusic;
    std::int32_t trigger = kBusVoice;
    float amount = 0.35f;
    float threshold = 0.02f;  // RMS
    float attack = 0.08f;     // seconds, time constant going down
    float release = 0.6f;     // seconds, time constant coming back to 1
};

// Everything the bus step keeps and works out for one bus.
struct BusState {
    float from_volume = 1.0f;        // where the snapshot transition started and ends
    float to_volume = 1.0f;
    float from_lowpass = 20000.0f;
    float to_lowpass = 20000.0f;
    float duck_gain = 1.0f;          // smoothed
    float volume = 1.0f;             // the player's volume, 0..1
    float snapshot_volume = 1.0f;    // now
    float snapshot_lowpass = 20000.0f;
    float duck = 1.0f;
    float gain = 1.0f;               // snapshot volume x volume x duck
    float level = 0.0f;              // the bus node's RMS meter
};

// What GetBusState reports of a bus.
struct BusReport {
    float volume = 1.0f;
    float snapshot = 1.0f;
    float lowpass = 20000.0f;
    float duck = 1.0f;
    float gain = 1.0f;
    float level = 0.0f;
};

// ---- the per-frame spatial step's helpers

// The velocity smoother of the listener and the voices: the raw velocity from the last
// position (zero on the first call, for a frame time of 0.0001 s or less, and for anything
// faster than 150 m/s, which is a teleport), then `velocity` glides towards it over 0.06 s.
// `previous`, `velocity` and `has_previous` are updated.
void EstimateVelocity(float dt, glm::vec3& previous, glm::vec3& velocity, bool& has_previous,
                      const glm::vec3& current);
// True when `candidate` is `entity` or one of its ancestors (at most 63 parent links up);
// false for a null candidate.
bool IsSameOrAncestor(const Registry& registry, entt::entity entity, entt::entity candidate);

// ---- music tracks, cues and the score

// How a music track plays.
struct MusicOptions {
    float volume = 0.6f;
    float fade = 1.0f;   // seconds of cross-fade
    bool loop = true;
    float start = 0.0f;  // seconds into the file
};

struct MusicStatus {
    std::string track;
    float position = 0.0f;       // seconds
    float length = 0.0f;         // seconds
    float volume = 0.0f;         // the current track's fade volume now
    float target = 0.0f;         // the volume it is set to
    bool streamed = false;
    std::int32_t fading = 0;     // replaced tracks still sounding
    float fading_volume = 0.0f;  // the loudest of them now
    std::int32_t index = 0;      // playlist position from 1; 0 without a playlist
    std::int32_t count = 0;      // playlist size
};

// One clip a cue play started: the file, its layer and how it sounded.
struct CuePick {
    std::string file;
    std::int32_t layer = 1;
    float volume = 1.0f;
    float pitch = 1.0f;
};

struct CueReport {
    std::int32_t plays = 0;
    std::int32_t skipped = 0;
    std::int32_t playing = 0;  // the cue's one-shots not at their end
    std::vector<CuePick> last;
};

// A stem of a score. With the default windows a layer weighs 1 at every intensity.
struct ScoreLayer {
    std::string name;
    std::string file;
    std::string section;  // empty: heard in every section
    float volume = 1.0f;
    float fade_in[2] = {0.0f, 0.0f};   // intensities: from, to
    float fade_out[2] = {2.0f, 2.0f};
};

// A phrase placed on the score's grid: at 0 now, 1 the next beat, 2 the next bar.
struct Stinger {
    std::string name;
    std::string file;
    float volume = 1.0f;
    std::int32_t at = 1;
    float duck = 0.5f;  // the layers' gain while it sounds; 1 or more: no duck
};

struct Score {
    std::string name = "score";
    float bpm = 100.0f;
    std::int32_t beats = 4;   // per bar
    float volume = 0.6f;
    float fade = 1.5f;        // seconds in and out, and of a cross-fade with another score
    float rise = 1.5f;        // time constant of a rising intensity, seconds
    float fall = 5.0f;        // of a falling one
    std::string section;      // the starting one
    std::vector<ScoreLayer> layers;
    std::vector<Stinger> stingers;
};

struct ScoreLayerStatus {
    std::string name;
    std::string section;
    float volume = 0.0f;   // its weight now
    bool playing = false;  // its sound has started
};

struct ScoreStatus {
    std::string name;
    std::string section;
    std::string pending;
    float intensity = 0.0f;
    float target = 0.0f;
    float volume = 0.0f;  // the score's fade
    double beats = 0.0;   // since the origin; 0 before it
    std::int32_t bar = 0;
    std::int32_t beat = 0;
    float seconds_per_beat = 0.0f;
    float duck = 1.0f;
    std::int32_t stingers = 0;
    std::int32_t section_changes = 0;
    std::string last_stinger;
    double last_stinger_beat = -1.0;
    std::vector<ScoreLayerStatus> layers;
};

// The layer's weight at the intensity: smoothstep in over fade_in, out over fade_out.
float LayerWeight(const ScoreLayer& layer, float intensity);
// The first grid point (of `period` frames from `origin`) at least 30 ms after `now` when the
// mode is beat (1) or bar (2); 30 ms ahead (never before the origin) for now (0).
std::uint64_t NextGridTime(std::uint64_t now, std::uint64_t origin, double period, std::uint32_t rate,
                           std::int32_t mode);

class AudioSystem {
public:
    struct Impl;

    // Fills the defaults and the private state; opens nothing.
    AudioSystem();
    // Runs Shutdown, then frees the private state.
    ~AudioSystem();
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    // ---- device and mixer

    // Opens the output (KX_AUDIO_NULL set, non-empty and not starting with "0" forces the
    // silent one; it is also the fall-back when no device opens), builds the mixer and starts
    // the output. True when the mixer is ready, whether or not the output started.
    bool Init();
    // Starts the output (after reopening the default output when asked); true when it runs.
    // A failure schedules the next try (OutputRetryDelay).
    bool TryStartOutput(bool reopen);
    // Moves playback to the first device whose name contains one of the fragments (ignoring
    // case; an empty fragment takes the first device). Device ids exist only on the WASAPI
    // back end, which is never the one here, so an id never matches. Both empty: the default
    // output. False when not ready or when nothing matches (the device is then unchanged).
    bool SetOutputDevice(const std::wstring& id, const std::vector<std::string>& fragments);
    // Pauses or resumes the whole mix (the device stops while paused).
    void SetPaused(bool paused);
    // Sounds follow the game's time scale in pitch: the square root, kept to 0.4..2. Music
    // keeps its own pitch.
    void SetTimeScale(float scale);
    // Frees every sound and node and closes the device. Safe to repeat.
    void Shutdown();
    // True while the output device is initialised.
    bool DeviceOpen() const;
    // Whether the output is a sound card (not the silent stand-in).
    bool Audible() const;
    bool Ready() const;

    // ---- buses

    // The bus's user volume (0..1), edited in place by the settings; bus 5 is bus 0's slot.
    float& BusVolume(std::int32_t bus);
    // The bus's current output level (root mean square); 0 when not ready or for bus 5.
    float BusLevel(std::int32_t bus) const;
    AudioThreadStats ThreadStats() const;
    // Sets the peak load and the longest gap to 0; returns the old peak load.
    float ResetThreadPeaks();

    // ---- sounds and voices (handles index the level's voices; -1 is none)

    // A streamed looping voice at volume 0 on the bus (0 or no bus: ambience), not started.
    std::int32_t Play(const std::string& path, std::int32_t bus);
    // The voice of an entity's SoundSource; `range` above 0 gives linear fall-off to that
    // distance instead of the component's radius. Started when the component autoplays.
    std::int32_t PlaySpatial(Scene& scene, entt::entity entity, float range);
    // A one-shot (0 or no bus: effects), placed in the world when a position is given.
    void PlayAt(const std::string& path, float volume, std::optional<glm::vec3> position, std::int32_t bus,
                const PlayOptions& options);
    // Starts the voice again, from its beginning when `rewind` is set.
    void StartSound(std::int32_t handle, bool rewind);
    void Stop(std::int32_t handle);
    // Frees the voice of a source that is gone; its handle may be given to a later voice.
    void Release(std::int32_t handle);
    bool IsPlaying(std::int32_t handle) const;
    void SetVolume(std::int32_t handle, float volume);   // negative: 0
    void SetPitch(std::int32_t handle, float pitch);     // kept to 0.05..8
    void SetPan(std::int32_t handle, float pan);         // kept to -1..1
    // The level of the voice's own filter (placed voices only); 0 otherwise.
    float SoundLevel(std::int32_t handle) const;
    OcclusionState OcclusionInfo(std::int32_t handle) const;
    DopplerReport DopplerInfo(std::int32_t handle) const;
    // Frees every handle voice; the handle list starts again at 0. One-shots play on.
    void StopAllSounds();
    // The level's sound: the old voices go, the level's reverb and cues are taken and every
    // SoundSource gets its voice (autoplay ones start).
    void StartLevel(Scene& scene);

    // ---- voice-chat streams (ids from 1, never reused; 0 is none)

    // A voice fed with mono float samples at 48 kHz through a jitter buffer, on the bus (0: voice),
    // placed with the default StreamParams. 0 when the mixer isn't ready or the voice can't be made.
    std::int32_t CreateStream(std::int32_t bus);
    // An id no stream has does nothing.
    void SetStream(std::int32_t id, const StreamParams& params);
    void RemoveStream(std::int32_t id);
    // The level of the stream's filter node; 0 when there is no such stream.
    float StreamLevel(std::int32_t id) const;
    // The stream's occlusion report; the defaults when there is no such stream.
    OcclusionState StreamOcclusion(std::int32_t id) const;
    // Seconds of audio waiting in the stream's buffer; 0 when there is no such stream.
    float StreamBuffered(std::int32_t id) const;

    // ---- spoken lines (one-shots with ids from 1; 0 is none)

    // A line on the bus (0 or no bus: voice), said 1.6 m above the entity when one is given.
    std::int32_t PlayLine(const std::string& path, float volume, entt::entity speaker, std::int32_t bus, float pitch);
    void StopLine(std::int32_t id);
    float LineLength(std::int32_t id) const;    // seconds
    bool LinePlaying(std::int32_t id) const;
    float LinePosition(std::int32_t id) const;  // seconds

    // ---- reverb (preset names are lower-cased)

    // Adds or overwrites the preset; the built-in ones may be redefined.
    void DefineReverbPreset(const std::string& name, const ReverbParams& params);
    // Copies the preset into `out`; false (and `out` untouched) when there is none.
    bool ReverbPreset(const std::string& name, ReverbParams& out) const;
    // The preset that takes the reverb weight no zone takes; empty means "none". A name that no
    // preset has blends as "none".
    void SetReverb(const std::string& name);
    const std::string& DefaultReverb() const;
    // A world box centred on `centre`, |size| across; a negative blend is 0. Returns its id.
    std::int32_t AddReverbZone(const glm::vec3& centre, const glm::vec3& size, const std::string& preset, float blend);
    void RemoveReverbZone(std::int32_t id);
    ReverbStatus ReverbInfo() const;

    // ---- snapshots and ducking (kept whether or not the mixer runs)

    void DefineSnapshot(const std::string& name, const std::vector<SnapshotEntry>& entries);
    // Fades every bus to the snapshot over `fade` seconds (0: at once). "default" is always every
    // bus open at full volume. False, changing nothing, for a name never defined.
    bool SetSnapshot(const std::string& name, float fade);
    const std::string& CurrentSnapshot() const;
    // Replaces the rule for the same pair of buses; an amount of 1 or more, or a bus ducking
    // itself, only removes it.
    void SetDuck(const DuckRule& rule);
    std::vector<DuckRule> DuckRules() const;
    // Bus 5 (or anything else that is not a bus) reports an untouched bus.
    BusReport GetBusState(std::int32_t bus) const;

    // ---- music tracks (one streamed track on the music bus, cross-faded; paths resolved)

    void PlayMusic(const std::string& path, const MusicOptions& options);
    // One file, looping; the playlist is emptied.
    void PlaySingleTrack(const std::string& path, float volume, float fade);
    // A playlist from its first track, or a pseudo-random one when shuffling; none stops.
    void PlayTracks(const std::vector<std::string>& paths, const MusicOptions& options, bool shuffle);
    void QueueMusic(const std::string& path);
    void NextTrack();
    void StopMusic(float fade);
    MusicStatus MusicInfo() const;

    // ---- cues (definitions are kept whether or not the mixer runs)

    // Stores the cue under its name; its counters stay, its last picks are forgotten.
    void DefineCue(const SoundCue& definition);
    // Plays a variation of the named cue within its limits, at the position (engine axes) or
    // unplaced; false when no such cue plays. The choice is made and counted without a mixer.
    bool PlayCue(const std::string& cue, std::optional<glm::vec3> position, float volume);
    CueReport CueStats(const std::string& cue) const;
    bool HasCue(const std::string& cue) const;
    void SeedCues(std::uint32_t seed);

    // ---- the interactive score

    // Clamps bpm to 20..400 and beats to 1..16; an empty section takes the first layer's.
    void DefineScore(Score score);
    bool HasScore(const std::string& name) const;
    // Starts the score (on the next bar of the one playing), or for the playing one takes the
    // intensity (negative: keep) and the section (empty: keep).
    bool PlayScore(const std::string& name, const std::string& section, float intensity);
    bool SetSection(const std::string& section, bool now);
    void SetIntensity(float intensity, bool now);
    // at: 0 now, 1 beat, 2 bar, negative the stinger's own.
    bool PlayStinger(const std::string& name, std::int32_t at);
    void StopScore(float fade);
    ScoreStatus ScoreInfo() const;

    // ---- the per-frame update

    // The "Audio" phase: the clock and the output retry, the buses, the listener and the
    // voices that follow entities, the reverb blend, occlusion, the music and the score, then
    // the finished one-shots go. Nothing before Init succeeded.
    void Update(Scene& scene, const glm::vec3& camera_position, const glm::vec3& camera_forward, float dt,
                PhysicsWorld* physics);
    // Snapshots, ducking, bus gains, low-pass and meters; returns the last bus's level.
    float UpdateBuses(float dt);
    // Occlusion and sound routing of every placed voice.
    void UpdateOcclusion(Scene& scene, const glm::vec3& listener, float dt, PhysicsWorld* physics);
    // The interactive music score.
    void UpdateScore(float dt);

    // ---- recording tap (interleaved stereo float at 48 kHz)

    // Arms the tap. Offline: the device stops and each read renders exactly the frames asked
    // for. Real time: the device's buffers gather until read. Fades in over `fade_in` seconds
    // and out over the last `fade_out` seconds of `length` (negative fades are 0).
    void BeginRecording(bool offline, double length, float fade_in, float fade_out);
    void EndRecording();
    // Fills `out` (offline: 2 x frames samples; real time: everything gathered since the last
    // read, or silence when no device runs). False when the tap is not armed.
    bool ReadRecording(std::vector<float>& out, std::int32_t frames);

    // ---- settings read by the per-frame update

    float doppler_scale = 1.0f;   // multiplies every voice's doppler factor; never below 0
    OcclusionSettings occlusion;

    Impl* impl() { return impl_.get(); }
    const Impl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
