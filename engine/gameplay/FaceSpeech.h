#pragma once
// The face and speech system: every animated face and every spoken line of the level.
//
// A character gets a face by naming alone: its jaw, head and eye bones and its viseme, blink and
// mood morph targets are found by name (BindFace). Every frame each face near the camera blinks
// at random intervals, makes small eye jumps, looks at the listener or its target, blends its
// mood and, while its character speaks, opens the jaw and forms the visemes of the line's
// lip-sync track. The writes land on top of the clips' pose and are undone at the start of the
// next frame's animation (RestoreFacePoses), only where the value is still the face's own, so the
// clips keep working underneath.
//
// Lines come from scripts, barks and the network (Say, SayJson): at most one a character, with
// priorities, a recording found by the text's voice key or a named file, and a mouth track from a
// ".lip.json", the sound or the text. Every end of a line but a level's reset is reported once
// through on_line_ended. Each interface frame shows the lines as subtitles and speech bubbles
// (DrawSubtitlesAndBubbles, through the interface's text canvas). The application owns one
// FaceSpeech for the whole run. Main thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json_fwd.hpp>

#include "gameplay/FaceCapture.h"
#include "gameplay/FaceTargets.h"
#include "gameplay/LipSync.h"
#include "scene/Entity.h"

namespace kx {

class AudioSystem;
class Scene;
class TextCanvas;
struct Camera;

// ---- lines

struct SpeechSettings {
    bool subtitles = true;
    bool bubbles = true;
    float range = 30.0f;            // metres within which a line without its own range shows
    float scale = 1.0f;
    std::int32_t max_subtitles = 3;
    float subtitle_size = 1.0f;      // the last five from the accessibility options, every frame
    float subtitle_background = 0.6f;
    bool speaker_names = true;
    bool speaker_colors = true;
    bool high_contrast = false;
    std::string voice_folder;        // empty: no recordings are looked up
    std::vector<std::string> extensions{"ogg", "wav", "mp3", "flac"};
};

struct VoiceAssignment {
    std::string voice;
    float pitch = 1.0f;
    std::string fallback;
    float fallback_pitch = 1.0f;
};

// A line that was to play a recording and found none.
struct MissingLine {
    std::string text;
    std::string voice;
    bool operator==(const MissingLine&) const = default;
};

inline constexpr std::size_t kMostMissingLines = 2000;
// Each subtitle and bubble text is drawn cut to this many bytes (at a character's start).
inline constexpr std::size_t kMostSpeechTextBytes = 2000;

// One line's request; the script option keys are the field names.
struct SayOptions {
    std::string text;
    std::string file;           // empty: look a recording up
    float duration = 0.0f;      // a silent line's length; 0: the text's
    float volume = 1.0f;
    bool subtitle = true;
    bool bubble = false;
    std::string name;
    entt::entity to{entt::null};
    std::int32_t priority = 0;
    bool interrupt = true;      // an equal priority replaces the current line
    float range = 0.0f;         // 0 or less: the settings' range
    std::string mood;
    float mood_amount = 1.0f;
    std::string tag;
    std::string voice;          // empty: the speaker's assigned voice
    float pitch = 0.0f;         // 0 or less: the voice's pitch, else 1
};

struct SpokenLine {
    std::int32_t id = 0;
    std::string text;
    std::string file;           // the sound played, perhaps a recording found for the text
    float duration = 0.0f;
    float volume = 1.0f;
    bool subtitle = true;
    bool bubble = false;
    std::string name;
    entt::entity to{entt::null};
    std::int32_t priority = 0;
    bool interrupt = true;
    float range = 0.0f;
    std::string mood;
    float mood_amount = 1.0f;
    std::string tag;
    std::string voice;
    float pitch = 1.0f;
    std::int32_t voice_handle = 0;           // the audio system's line id; 0: silent
    const LipSyncTrack* track = nullptr;    // the cached track of the sound
    LipSyncTrack own_track;                  // used when `track` is null
    float time = 0.0f;                      // playback position, seconds
    float length = 0.0f;
    float elapsed = 0.0f;
    bool ended = false;

    const LipSyncTrack& Track() const { return track ? *track : own_track; }
};

struct LineStatus {
    std::int32_t id = 0;
    std::string text;
    std::string file;
    std::string tag;
    std::string viseme;         // the strongest viseme now
    float time = 0.0f;
    float length = 0.0f;
    float open = 0.0f;
    float loud = 0.0f;
    bool has_audio = false;
    std::string source;         // where the mouth track came from
};

struct EndedLine {
    std::string name;
    std::string text;
    float seconds_left = 0.0f;
    std::int32_t id = 0;
};

// ---- faces

// What the face wrote into a bone, and what was there underneath.
struct BoneOverride {
    glm::quat base{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat written{1.0f, 0.0f, 0.0f, 0.0f};
    bool active = false;
};

// The channels the face's own steps name (all of them: FaceTargets.h).
inline constexpr int kChannelAA = 4;
inline constexpr int kChannelJawOpen = 8;
inline constexpr int kChannelBrowUp = 15;

// A face's morph writes laid out when it is first animated after a bind, mesh by mesh (each
// mesh's weights looked up once and grown once to what its targets need): its targets four at a
// time where four of one channel follow each other, the rest one by one, each with its weight
// index. Places in the face's block of targets, never pointers, so a copied face's plan holds;
// made again when the channels' targets have changed since (BindFace empties them).
struct FaceMorphPlan {
    struct Four {
        std::uint32_t channel = 0;
        std::uint32_t begin = 0;            // the first of the four in the face's block
        std::array<std::uint32_t, 4> at{};  // their weight indices
    };
    struct One {
        std::uint32_t channel = 0;
        std::uint32_t target = 0;           // its place in the face's block
        std::uint32_t at = 0;
    };
    struct Mesh {
        entt::entity mesh{entt::null};
        std::size_t extent = 0;             // the weights its targets need
        std::uint32_t fours = 0, ones = 0;  // one past its last Four and One
    };
    std::vector<Mesh> meshes;
    std::vector<Four> fours;
    std::vector<One> ones;
    std::uint64_t revision = 0;             // the channels' FaceChannelTargets::Revision it was made for
    bool made = false;
};

// The moods' entry of the word a face was last on, and the word's channel: looked up again only
// when the word changes or the entry is no longer in the map. The entry is only ever compared
// with the map's own entries, never read through, so a copied face's memo is safe.
struct FaceMoodMemo {
    std::string word;
    const void* entry = nullptr;
    int channel = -1;
};

struct FaceState {
    bool blink = true;
    bool saccades = true;
    bool has_look_target = false;
    entt::entity look_entity{entt::null};
    glm::vec3 look_point{0.0f};
    bool eye_contact = true;
    std::string mood;
    float mood_amount = 0.0f;
    float nod = 1.0f;
    float jaw_degrees = 14.0f;
    float blink_every = 4.0f;
    bool bound = false;
    bool humanoid = false;
    bool uses_face_rig = false;
    entt::entity head{entt::null};
    entt::entity jaw{entt::null};
    entt::entity eye_left{entt::null}, eye_right{entt::null};
    entt::entity thigh_left{entt::null}, thigh_right{entt::null};
    glm::quat jaw_rest{1.0f, 0.0f, 0.0f, 0.0f};
    glm::quat eye_left_rest{1.0f, 0.0f, 0.0f, 0.0f}, eye_right_rest{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 head_forward{0.0f, 0.0f, 1.0f};
    FaceChannelTargets channels;
    std::vector<std::string> target_names;
    float blink_timer = 2.0f;
    float blink_phase = -1.0f;
    float saccade_yaw = 0.0f, saccade_pitch = 0.0f;
    float saccade_target_yaw = 0.0f, saccade_target_pitch = 0.0f;
    float saccade_timer = 0.5f;
    std::array<float, kVisemeCount> visemes{};
    float jaw_open = 0.0f;
    float loudness_slow = 0.0f;
    float emphasis = 0.0f;
    float talk_time = 0.0f;
    std::map<std::string, float> mood_weights;
    FaceMoodMemo mood_memo;
    float blink_weight = 0.0f;
    bool look_ik_active = false;
    entt::entity look_ik_entity{entt::null};
    glm::vec3 look_ik_point{0.0f};
    BoneOverride head_override, jaw_override, eye_left_override, eye_right_override;
    FaceMorphPlan morph_plan;    // made from `channels` by the first animation after a bind
};

// ---- name classifiers, each over NormalizeRigName

// The name after its last ':', ASCII letters and digits only, lower-cased.
std::string NormalizeRigName(std::string_view name);
// 0 a left eye bone, 1 a right one, -1 no eye.
int EyeSideOfBone(std::string_view name);
// 2 a bone named just jaw, 1 one ending in a jaw word, else 0.
int JawBoneScore(std::string_view name);
// The face channel (1 to 15) a morph target's name drives; -1 none.
int FaceChannelOfTarget(std::string_view name);
// The expression channel (12 to 15) of a mood word; -1 none.
int ExpressionChannelOfWord(std::string_view word);

// The 16-digit key a recorded line is filed under: the text with white-space runs collapsed and
// its ends trimmed, hashed with 64-bit FNV-1a.
std::string VoiceKey(std::string_view text);

class FaceSpeech {
public:
    FaceSpeech() = default;
    FaceSpeech(const FaceSpeech&) = delete;
    FaceSpeech& operator=(const FaceSpeech&) = delete;

    // ---- faces

    // The entity's face; with `create` one is made (and bound) when missing. A face found
    // unbound is bound first. Null for an invalid entity, or with no face and no `create`.
    FaceState* GetOrCreateFace(Scene& scene, entt::entity entity, bool create);
    // Finds the face's bones and morph targets by name and stores their rest poses.
    void BindFace(Scene& scene, entt::entity entity, FaceState& face);
    // The level start: faces, lines, voices and the ended lines go; settings, `missing`, the
    // callbacks, the line ids, the clock, the frame count and the random state stay.
    void ResetForScene();

    // ---- the frame

    // First in the animation phase: puts back what the faces wrote where it is still theirs.
    void RestoreFacePoses(Scene& scene);
    // After physics: the lines' clocks and ends, then every face near the camera (or speaking);
    // true when any pose was written (the caller recomputes the world transforms).
    bool UpdateFaceRigs(Scene& scene, AudioSystem* audio, const glm::vec3& cameraPos, float dt);
    // One face's frame; `line` is the entity's line or null.
    void AnimateFace(Scene& scene, entt::entity entity, FaceState& face, const SpokenLine* line, float dt);
    // The world point eyes aim at to look at the entity.
    glm::vec3 LookPointOf(Scene& scene, entt::entity entity);
    // After a script gave the entity a 52-channel rig: a face bound without one puts back what it
    // wrote (where that is still in place) and binds again, through the rig.
    void RebindForFaceRig(Scene& scene, entt::entity entity);

    // ---- lines

    // Starts a line; its id, or 0 when nothing started.
    std::int32_t Say(Scene& scene, AudioSystem* audio, entt::entity entity, const SayOptions& options);
    // A line received from another player, always replacing the speaker's own and never sent
    // back. A key of the wrong type raises the JSON library's type error; no line starts then.
    std::int32_t SayJson(Scene& scene, AudioSystem* audio, entt::entity entity, const nlohmann::json& message);
    // Ends the entity's line now (reported as interrupted); nothing without a line.
    void StopSpeaking(AudioSystem* audio, entt::entity entity);
    // The entity's running line; false when it has none or it has ended.
    bool LineStatus(entt::entity entity, kx::LineStatus& out) const;
    // Every running line, oldest first.
    std::vector<std::pair<entt::entity, kx::LineStatus>> ListLines() const;
    // The recording of the options' text under the voice's folder, then the voice folder itself;
    // empty when there is none, no voice folder or no text, or the voice name could leave the
    // folder.
    std::string VoiceFile(const SayOptions& options, const std::string& voice) const;
    // The same in the voice's folder only.
    std::string VoiceFileIn(const SayOptions& options, const std::string& voice) const;

    // ---- the speech text

    // Inside the interface frame: the bubbles over the speakers in range and the stack of
    // subtitles at the bottom. Sets last_subtitle (the newest current subtitle, "name: text")
    // and bubble_count; changes no line.
    void DrawSubtitlesAndBubbles(Scene& scene, const Camera& camera, float width, float height, TextCanvas& canvas);

    // One draw of the faces' generator: a float in [0, 1].
    float NextRandom();

    // ---- members, in construction order

    std::unordered_map<entt::entity, VoiceAssignment> voices;
    SpeechSettings settings;
    std::vector<MissingLine> missing;
    FaceCaptureState face_captures;
    std::function<void(std::int32_t lineId, bool interrupted)> on_line_ended;
    std::function<void(entt::entity speaker, const nlohmann::json& line)> on_line_started;
    std::function<std::int32_t(entt::entity)> net_id_of;
    std::function<entt::entity(std::int32_t)> entity_of_net_id;
    entt::entity listener{entt::null};
    glm::vec3 listener_point{0.0f};
    std::unordered_map<entt::entity, FaceState> faces;
    std::unordered_map<entt::entity, SpokenLine> lines;
    std::vector<EndedLine> ended_lines;
    std::uint32_t next_line_id = 1;
    double clock = 0.0;
    std::uint64_t frame_count = 0;
    std::string last_subtitle;
    std::int32_t bubble_count = 0;
    std::uint32_t random = 12345;

private:
    struct LineEnd {
        std::int32_t id;
        bool interrupted;
    };
    // UpdateFaceRigs' steps.
    void AdvanceLines(Scene& scene, AudioSystem* audio, float dt, std::vector<LineEnd>& ended);
    void FadeEndedLines(float dt);
    bool AnimateNearFaces(Scene& scene, const glm::vec3& cameraPos, float dt);
    // Say's steps.
    bool MakeRoomForLine(AudioSystem* audio, entt::entity entity, const SayOptions& options);
    void ChooseVoice(entt::entity entity, const SayOptions& options, SpokenLine& line) const;
    void NoteMissingLine(const SpokenLine& line);
    void StartAudio(AudioSystem* audio, entt::entity entity, SpokenLine& line) const;
    nlohmann::json LineMessage(const SayOptions& options, const SpokenLine& line) const;
    void ReportLineEnd(std::int32_t id, bool interrupted);
};

} // namespace kx
