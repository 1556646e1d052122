#pragma once
// The model viewer's clip editor: a timeline over one skeletal clip of the shown model. It keeps a
// working copy of one scene clip as an editable clip, changes it through keys and clip-wide edits,
// and rebuilds the scene clip after every change so the model shows the edit at once. Bones,
// their rest poses, the selection and the undo history are the pose editor's; the clip editor
// rides on its undo steps. Edited clips go to the sidecar beside the model (hero.anims.json).
// Main thread only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scene/AnimSidecar.h"
#include "scene/Entity.h"
#include "scene/components/Transform.h"

namespace kx {

class Scene;
struct PoseEditor;

// `base` when no scene clip has that name, else the first of base2, base3, ... that none has.
std::string UniqueClipName(const Scene& scene, const std::string& base);
// A number printed with "%f" and cut after five characters: 0.5 -> "0.500", 12.25 -> "12.25".
std::string ShortTime(float seconds);
// The ruler's labelled step in frames: the first of 1, 2, 5 ... 1200 frames at least 48 scaled
// pixels wide (1200 when none is).
int RulerTickStep(float pixelsPerFrame, float scale);

struct ClipEditor {
    struct CopiedBone {
        std::string name;
        Transform local;
    };
    // What the user answered when unsaved clips were about to be replaced by another model.
    enum class DiscardAnswer : std::int32_t { None = 0, Save = 1, Discard = 2, Cancel = 3 };

    bool auto_key = true;
    bool snap = true;
    float fps = 30.0f;
    std::string status;
    PoseEditor* pose = nullptr;
    std::filesystem::path model_path;
    std::filesystem::path sidecar_path;
    std::filesystem::path loaded_path;
    std::map<std::string, EditClip> edited;
    bool unsaved = false;
    bool open = false;
    std::int32_t clip_index = -1;
    EditClip clip;
    float time = 0.0f;
    float play_speed = 1.0f;
    bool playing = false;
    bool loop_playback = true;
    bool repose = false;
    std::int32_t key_row = -2;
    float key_time = 0.0f;
    bool dragging_key = false;
    float drag_time = 0.0f;
    bool scrubbing = false;
    std::vector<CopiedBone> clipboard;
    bool send_to_blender = false;
    char name_field[64] = {};
    float length_field = 1.0f;
    float trim_start = 0.0f;
    float trim_end = 1.0f;
    float speed_field = 1.0f;
    // The unsaved-clips question shown before another model replaces this one.
    bool discard_asked = false;
    DiscardAnswer discard_answer = DiscardAnswer::None;

    // ---- the model and keys
    void Attach(Scene& scene, PoseEditor& pose_editor, const std::filesystem::path& model, const std::filesystem::path& loaded);
    void SelectClip(Scene& scene, std::int32_t index);
    void ApplyAt(Scene& scene, float t);
    void SeekTo(Scene& scene, float t);
    float SnapTime(float t) const;
    void Update(Scene& scene, float dt);
    void KeyBones(Scene& scene, const std::vector<std::int32_t>& bones, bool pushUndo);
    void KeySelected(Scene& scene);
    void KeyAll(Scene& scene);
    void AutoKey(Scene& scene);
    bool DeleteKey(Scene& scene, std::int32_t bone, float t);
    bool MoveKey(Scene& scene, std::int32_t bone, float from, float to);
    std::vector<float> KeyTimes() const;
    entt::entity NodeEntity(const Scene& scene, std::string_view node) const;
    bool HasClip() const { return clip_index >= 0; }
    // One frame in seconds, and the distance within which two key times are the same key.
    float Frame() const;
    float KeyTolerance() const;

    // ---- clip-wide edits
    void SetLength(Scene& scene, float length);
    void Trim(Scene& scene, float start, float end);
    void SetSpeed(Scene& scene, float factor);
    void MakeLoop(Scene& scene);
    void CopyPose(Scene& scene);
    void PastePose(Scene& scene);
    void MirrorPose(Scene& scene);
    void MirrorKey(Scene& scene);
    bool Rename(Scene& scene, const std::string& name);
    bool Duplicate(Scene& scene, const std::string& name);
    bool NewFromPose(Scene& scene, const std::string& name);

    // ---- undo, saving, export and the modelling tool's action
    bool Save();
    bool ExportGlb(std::filesystem::path* written = nullptr);
    nlohmann::json BuildBlenderAction(const std::string& armature) const;
    // True when nothing unsaved would be lost by attaching another model; otherwise asks (the
    // panel shows the question) and returns false until it is answered.
    bool ConfirmDiscard();
    // The answer given to the question, taken once: Save saves first (a failed save counts as
    // Cancel), Discard drops the edits. None while nothing was answered.
    DiscardAnswer TakeDiscardAnswer();
    // The question itself, a modal window while it is asked.
    void DrawDiscardQuestion();

    // ---- panels and keys
    void DrawPanel(Scene& scene, bool linked);
    void DrawTimeline(Scene& scene, float left, float scale);
    void HandleKeys(Scene& scene, bool space, bool left, bool right, bool key, bool del, bool shift);
    void SetOpen(Scene& scene, bool value);
    // The timeline's Play / Pause button.
    void PlayOrPause();
    // Where the timeline's track area lies on screen (the panel's file).
    struct TrackAxis;

private:
    void Commit(Scene& scene, bool seek);
    void ResetForModel();
    void ReadSidecar(Scene& scene);
    void InstallUndoHooks();
    void GuessFrameRate();
    void PoseBones(Scene& scene, float t);
    void PoseOtherNodes(Scene& scene, float t);
    std::vector<std::int32_t> MovedBones(Scene& scene) const;
    std::vector<EditTrack*> MatchingTracks(std::int32_t bone);
    void SetNameField(const std::string& name);
    void AppendSceneClip(Scene& scene, const EditClip& made, const Clip* existing);
    void StartTimeline(Scene& scene);
    void DeletePickedOrSelected(Scene& scene, bool sayWhenNothing);
    void DrawClipChoice(Scene& scene);
    void DrawNameButtons(Scene& scene);
    void DrawLengthTrimSpeed(Scene& scene);
    void DrawSaveRow(bool linked);
    void DrawTransport(Scene& scene, float length, int frames, float scale);
    void DrawKeyingRow(Scene& scene);
    void DrawKeyRow(Scene& scene, float scale);
    void DrawTrackArea(Scene& scene, float length, int frames, float scale);
    void HandleTrackMouse(Scene& scene, const TrackAxis& axis, const std::vector<float>& allTimes, const EditTrack* pickedTrack);
    void DrawTrackRows(const TrackAxis& axis, int frames, const std::vector<float>& allTimes, const EditTrack* pickedTrack) const;
};

}  // namespace kx
