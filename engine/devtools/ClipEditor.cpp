// The clip editor's model: attaching to a model, choosing and committing the working clip, posing
// the model from it, the playhead and the key operations.
#include "devtools/ClipEditor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/Files.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// Absolute, lexically normal, generic UTF-8 text, lower-cased: two spellings of one file agree.
std::string FileKey(const fs::path& path) {
    std::error_code ec;
    // The error code overload doesn't throw for a path that can't be resolved; the path is then
    // compared as given. An empty path skips the call.
    const fs::path absolute = path.empty() ? path : fs::absolute(path, ec);
    std::string key = PathToUtf8((ec ? path : absolute).lexically_normal().generic_string());
    // std::tolower is undefined for negative values, which plain char can give for UTF-8 bytes,
    // hence the cast to unsigned char first.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

TrackKey KeyOf(const Transform& local) {
    return TrackKey{local.position, local.rotation, local.scale};
}

// A quaternion and its negative are the same rotation, so the absolute dot product is compared
// with 1. The small margins keep rounding noise from counting as a move.
bool Moved(const Transform& now, const TrackKey& clipPose) {
    return glm::distance(now.position, clipPose.translation) > 1e-5f ||
           1.0f - std::fabs(glm::dot(now.rotation, clipPose.rotation)) > 1e-7f ||
           glm::distance(now.scale, clipPose.scale) > 1e-5f;
}

// The pose a bone shows under the clip at t: its rest, with the parts its track plays.
Transform PoseUnderTrack(const Transform& rest, const EditTrack* track, float t) {
    Transform local = rest;
    if (!track || track->keys.empty()) return local;
    const TrackKey key = track->Sample(t);
    if (track->has_translation) local.position = key.translation;
    if (track->has_rotation) local.rotation = key.rotation;
    if (track->has_scale) local.scale = key.scale;
    return local;
}

// The time as a whole frame number: 0.5 s at 30 fps gives "15".
std::string FrameText(float t, float fps) {
    return std::to_string(std::lround(t * fps));
}

}  // namespace

std::string ShortTime(float seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(seconds));
    return std::string(text).substr(0, 5);
}

float ClipEditor::Frame() const {
    return 1.0f / std::max(1.0f, fps);
}

// Staying under half a frame keeps keys on neighbouring frames apart: at 30 fps the tolerance is
// 0.015 s and a frame 0.033 s. The floor of 1 fps avoids a division by zero.
float ClipEditor::KeyTolerance() const {
    return 0.45f / std::max(1.0f, fps);
}

// Rounds to the nearest frame: 0.51 s at 30 fps is frame 15.3, so 0.5 s. The time comes back
// untouched with snap off or without a positive fps. It isn't clamped, so callers bound the result
// themselves.
float ClipEditor::SnapTime(float t) const {
    if (!snap || fps <= 0.0f) return t;
    return static_cast<float>(std::round(static_cast<double>(fps) * t)) / fps;
}

// The pose editor's bones are searched first, so a bone wins over another scene entity with the
// same name.
entt::entity ClipEditor::NodeEntity(const Scene& scene, std::string_view node) const {
    if (pose)
        for (const PoseEditor::Bone& bone : pose->bones)
            if (bone.name == node) return bone.entity;
    return scene.FindEntity(node);
}

// ---- attaching

void ClipEditor::Attach(Scene& scene, PoseEditor& pose_editor, const fs::path& model, const fs::path& loaded) {
    pose = &pose_editor;
    model_path = model;
    loaded_path = loaded;
    sidecar_path = fs::u8path(AnimSidecarPath(PathToUtf8(model)));
    ResetForModel();
    std::error_code ec;
    if (fs::is_regular_file(sidecar_path, ec)) ReadSidecar(scene);
    InstallUndoHooks();
}

// Clears what belongs to one model. Settings such as snap, fps and auto_key stay as the user left
// them.
void ClipEditor::ResetForModel() {
    edited.clear();
    unsaved = open = scrubbing = dragging_key = playing = false;
    discard_asked = false;
    discard_answer = DiscardAnswer::None;
    clip_index = -1;
    clip = EditClip{};
    time = 0.0f;
    key_row = -2;
    clipboard.clear();
    status.clear();
}

void ClipEditor::ReadSidecar(Scene& scene) {
    AnimSidecar sidecar;
    std::string error;
    const std::string fileName = PathToUtf8(sidecar_path.filename());
    if (ReadAnimSidecar(PathToUtf8(sidecar_path), sidecar, &error)) {
        // std::move is only a cast, so the name is still intact when it serves as the key. Of two
        // clips with one name, the later one stays.
        for (EditClip& read : sidecar.clips) edited[read.name] = std::move(read);
        status = std::to_string(edited.size()) + " edited clips from " + fileName;
    } else {
        status = "Couldn't read " + fileName + ": " + error;
    }
    // The level loader applied the sidecar when it loaded the model itself; a converted copy
    // doesn't carry the model's name, so its clips are replaced here.
    if (FileKey(model_path) != FileKey(loaded_path))
        ApplyAnimSidecar(scene, PathToUtf8(model_path), 0, [this, &scene](std::string_view name) { return NodeEntity(scene, name); });
}

// ---- the working clip

void ClipEditor::SelectClip(Scene& scene, std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(scene.clips.size())) return;
    clip_index = index;
    const Clip& chosen = scene.clips[static_cast<size_t>(index)];
    auto found = edited.find(chosen.name);
    // An edited copy wins over the scene's clip, so coming back to a clip picks up its earlier
    // edits.
    clip = found != edited.end() ? found->second : EditClipFromScene(chosen, scene);
    // Written as a negation so that NaN is caught along with zero and negative lengths. It has to
    // come before the clamp, which needs a valid upper bound.
    if (!(clip.duration > 0.0f)) clip.duration = 1.0f;
    time = std::clamp(time, 0.0f, clip.duration);
    key_row = -2;
    scrubbing = dragging_key = false;
    length_field = trim_end = clip.duration;
    trim_start = 0.0f;
    loop_playback = clip.loop;
    SetNameField(clip.name);
    GuessFrameRate();
    if (open) {
        // Clips the scene is playing are stopped so that the working clip alone poses the model.
        scene.playing.clear();
        ApplyAt(scene, time);
    }
}

void ClipEditor::SetNameField(const std::string& name) {
    std::memset(name_field, 0, sizeof name_field);
    // At most 63 bytes are copied, which leaves the last zero from memset as the terminator.
    std::memcpy(name_field, name.data(), std::min(name.size(), sizeof name_field - 1));
}

// The densest track's median key step names the frame rate when it is near a common one.
void ClipEditor::GuessFrameRate() {
    const EditTrack* densest = nullptr;
    for (const EditTrack& track : clip.tracks)
        if (!densest || track.times.size() > densest->times.size()) densest = &track;
    // Fewer than four keys say too little about the rate, so the present fps is kept.
    if (!densest || densest->times.size() < 4) return;
    std::vector<float> steps;
    for (size_t i = 1; i < densest->times.size(); ++i) steps.push_back(densest->times[i] - densest->times[i - 1]);
    std::sort(steps.begin(), steps.end());
    const float median = steps[steps.size() / 2];
    // A candidate fits when it makes the step within 4% of one frame: 0.0333 s times 30 is about
    // 1. The loop doesn't stop at the first fit, so the last one counts: 0.0408 s fits both 24
    // (0.98) and 25 (1.02) and gives 25.
    for (const float candidate : {24.0f, 25.0f, 30.0f, 48.0f, 50.0f, 60.0f, 12.0f, 15.0f})
        if (median > 0.0f && std::fabs(candidate * median - 1.0f) < 0.04f) fps = candidate;
}

// Every edit of the working clip ends here: the scene clip is rebuilt in its slot, the copy is
// filed under its name and marked unsaved. Callers pass seek as false when the model already shows
// the pose.
void ClipEditor::Commit(Scene& scene, bool seek) {
    if (clip_index < 0 || clip_index >= static_cast<std::int32_t>(scene.clips.size())) return;
    Clip& slot = scene.clips[static_cast<size_t>(clip_index)];
    // The previous clip is moved out first, so it is still there for the rebuild to read while its
    // slot is overwritten.
    const Clip old = std::move(slot);
    slot = SceneClipFromEdit(clip, scene, [this, &scene](std::string_view name) { return NodeEntity(scene, name); }, &old);
    edited[clip.name] = clip;
    unsaved = true;
    if (seek) ApplyAt(scene, time);
}

// ---- posing from the clip

void ClipEditor::ApplyAt(Scene& scene, float t) {
    if (!pose || !HasClip()) return;
    PoseBones(scene, t);
    PoseOtherNodes(scene, t);
    pose->Refresh(scene);
}

// Each bone starts again from its rest, so nothing of an earlier time stays behind, and a bone
// without a track returns to rest. Hand-made changes that weren't keyed are overwritten too.
void ClipEditor::PoseBones(Scene& scene, float t) {
    for (const PoseEditor::Bone& bone : pose->bones) {
        Transform* local = scene.registry.try_get<Transform>(bone.entity);
        if (local) *local = PoseUnderTrack(bone.rest, clip.FindTrack(bone.name), t);
    }
}

// Tracks of nodes that aren't bones (a prop, the armature) move only the parts they key.
void ClipEditor::PoseOtherNodes(Scene& scene, float t) {
    for (const EditTrack& track : clip.tracks) {
        if (track.keys.empty()) continue;
        // Bones were already posed from their rest by PoseBones.
        if (std::any_of(pose->bones.begin(), pose->bones.end(), [&](const PoseEditor::Bone& b) { return b.name == track.node; })) continue;
        const entt::entity entity = scene.FindEntity(track.node);
        Transform* local = entity == entt::null ? nullptr : scene.registry.try_get<Transform>(entity);
        // These nodes have no stored rest here, so the current transform supplies the parts the
        // track doesn't key.
        if (local) *local = PoseUnderTrack(*local, &track, t);
    }
}

void ClipEditor::SeekTo(Scene& scene, float t) {
    if (!HasClip() || !std::isfinite(t)) return;
    // Snapping comes before the clamp because it can round past the end: at 30 fps in a 1.01 s
    // clip, 1.02 s snaps to 1.033 s and is brought back to 1.01 s.
    time = std::clamp(SnapTime(t), 0.0f, clip.duration);
    ApplyAt(scene, time);
    // The seek has just overwritten the pose, so no hand edit is left for AutoKey to record.
    if (pose) pose->pose_edited = false;
}

void ClipEditor::Update(Scene& scene, float dt) {
    if (!open || !pose) return;
    pose->posing = true;
    scene.playing.clear();
    // The scene may hold fewer clips than when this one was chosen; an index past the end is
    // dropped before anything uses it.
    if (clip_index >= static_cast<std::int32_t>(scene.clips.size())) clip_index = -1;
    if (clip_index < 0) return;
    if (playing && !dragging_key && !scrubbing) {
        time += dt * play_speed;
        const float length = std::max(0.001f, clip.duration);
        if (time >= length) {
            if (loop_playback) {
                // The overshoot carries into the next round: 2.3 s in a 2 s clip continues at 0.3
                // s. Without looping, playback stops on the last pose.
                time = std::fmod(time, length);
            } else {
                time = length;
                playing = false;
            }
        }
        repose = true;
    }
    // While paused the pose is left alone unless a repose was asked for. Applying the clip every
    // frame would wipe out a bone the user is turning before it is keyed.
    if (!repose) return;
    repose = false;
    ApplyAt(scene, time);
    pose->pose_edited = false;
}

// ---- keys

void ClipEditor::KeyBones(Scene& scene, const std::vector<std::int32_t>& list, bool pushUndo) {
    if (!HasClip() || !pose || list.empty()) return;
    // The undo step must be taken before the tracks change, as it has to hold the clip as it was.
    if (pushUndo) pose->PushUndo(scene);
    const float t = std::max(0.0f, SnapTime(time));
    time = t;
    for (const std::int32_t index : list) {
        if (index < 0 || index >= static_cast<std::int32_t>(pose->bones.size())) continue;
        const PoseEditor::Bone& bone = pose->bones[static_cast<size_t>(index)];
        EditTrack* track = clip.FindTrack(bone.name);
        if (!track) {
            EditTrack made;
            made.node = bone.name;
            // Scale starts out unkeyed and joins the track only once the bone's scale differs from
            // its rest, checked below.
            made.has_scale = false;
            clip.tracks.push_back(std::move(made));
            // Taken after push_back, which may move the whole vector. The lookup is repeated for
            // each bone for the same reason.
            track = &clip.tracks.back();
        }
        const Transform* local = scene.registry.try_get<Transform>(bone.entity);
        const Transform current = local ? *local : bone.rest;
        track->has_translation = track->has_rotation = true;
        if (glm::distance(current.scale, bone.rest.scale) > 1e-5f) track->has_scale = true;
        track->SetKey(t, KeyOf(current), KeyTolerance());
    }
    clip.duration = std::max(clip.duration, t);
    // No seek is needed, since the keys were read from the pose the model already shows.
    Commit(scene, false);
    status = "Keyed " + std::to_string(list.size()) + (list.size() == 1 ? " bone" : " bones") + " at " + FrameText(t, fps) + " (" +
             ShortTime(t) + " s)";
}

void ClipEditor::KeySelected(Scene& scene) {
    if (pose && pose->selected >= 0) {
        KeyBones(scene, {pose->selected}, true);
        return;
    }
    status = "Pick a bone to key (click it on the model).";
}

void ClipEditor::KeyAll(Scene& scene) {
    if (!pose) return;
    std::vector<std::int32_t> every(pose->bones.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::int32_t>(i);
    KeyBones(scene, every, true);
}

std::vector<std::int32_t> ClipEditor::MovedBones(Scene& scene) const {
    std::vector<std::int32_t> moved;
    // Compares at the snapped time because that is where KeyBones will write the keys. The caller
    // must make sure that pose is set.
    const float at = SnapTime(time);
    for (size_t i = 0; i < pose->bones.size(); ++i) {
        const PoseEditor::Bone& bone = pose->bones[i];
        const Transform* local = scene.registry.try_get<Transform>(bone.entity);
        if (!local) continue;
        const Transform underClip = PoseUnderTrack(bone.rest, clip.FindTrack(bone.name), at);
        if (Moved(*local, KeyOf(underClip))) moved.push_back(static_cast<std::int32_t>(i));
    }
    return moved;
}

// The pose editor's edit already pushed the undo step holding the clip as it was, so keying here
// pushes none: one undo takes back the turn and its keys.
void ClipEditor::AutoKey(Scene& scene) {
    if (!pose) return;
    const bool edit = pose->pose_edited;
    // The flag is taken before the checks, so an edit made while playing or with auto_key off is
    // dropped and not keyed by a later call.
    pose->pose_edited = false;
    if (!edit || !open || !HasClip() || !auto_key || playing) return;
    const std::vector<std::int32_t> moved = MovedBones(scene);
    if (!moved.empty()) KeyBones(scene, moved, false);
}

// A bone index past the bone list stands for a bone with an empty name.
std::vector<EditTrack*> ClipEditor::MatchingTracks(std::int32_t bone) {
    // A negative bone matches every track. The pointers lead into clip.tracks and hold only until
    // a track is added or erased.
    std::vector<EditTrack*> tracks;
    std::string name;
    if (bone >= 0 && pose && bone < static_cast<std::int32_t>(pose->bones.size())) name = pose->bones[static_cast<size_t>(bone)].name;
    for (EditTrack& track : clip.tracks)
        if (bone < 0 || track.node == name) tracks.push_back(&track);
    return tracks;
}

bool ClipEditor::DeleteKey(Scene& scene, std::int32_t bone, float t) {
    if (!HasClip() || !pose || !std::isfinite(t)) return false;
    const float tolerance = KeyTolerance();
    std::vector<EditTrack*> tracks = MatchingTracks(bone);
    // Looked up before PushUndo so that a miss leaves no empty undo step.
    const bool any = std::any_of(tracks.begin(), tracks.end(), [&](const EditTrack* track) { return track->FindKey(t, tolerance) >= 0; });
    if (!any) {
        status = "No key there to delete.";
        return false;
    }
    pose->PushUndo(scene);
    int count = 0;
    for (EditTrack* track : tracks) {
        const int found = track->FindKey(t, tolerance);
        if (found < 0) continue;
        track->RemoveKey(found);
        ++count;
    }
    // Tracks left without keys are erased only after the loop, because erasing shifts the vector
    // that the pointers in tracks lead into.
    clip.tracks.erase(std::remove_if(clip.tracks.begin(), clip.tracks.end(), [](const EditTrack& track) { return track.keys.empty(); }),
                      clip.tracks.end());
    key_row = -2;
    // Seeking shows the result at once; a bone whose last key went returns to its rest.
    Commit(scene, true);
    status = "Deleted " + std::to_string(count) + (count == 1 ? " key" : " keys");
    return true;
}

bool ClipEditor::MoveKey(Scene& scene, std::int32_t bone, float from, float to) {
    if (!HasClip() || !pose || !std::isfinite(from) || !std::isfinite(to)) return false;
    const float t = std::max(0.0f, SnapTime(to));
    const float tolerance = KeyTolerance();
    std::vector<EditTrack*> tracks = MatchingTracks(bone);
    const bool any = std::any_of(tracks.begin(), tracks.end(), [&](const EditTrack* track) { return track->FindKey(from, tolerance) >= 0; });
    // A target less than a microsecond from the start counts as no move and costs no undo step.
    if (!any || std::fabs(t - from) < 1e-6f) return false;
    pose->PushUndo(scene);
    for (EditTrack* track : tracks) {
        const int found = track->FindKey(from, tolerance);
        if (found < 0) continue;
        // Copied by value, because RemoveKey takes the original out of the vector before SetKey
        // needs it.
        const TrackKey moved = track->keys[static_cast<size_t>(found)];
        track->RemoveKey(found);
        track->SetKey(t, moved, tolerance);
    }
    // A key moved past the end lengthens the clip; moving one back never shortens it.
    clip.duration = std::max(clip.duration, t);
    key_time = t;
    Commit(scene, true);
    status = "Moved to " + ShortTime(t) + " s";
    return true;
}

std::vector<float> ClipEditor::KeyTimes() const {
    std::vector<float> all;
    for (const EditTrack& track : clip.tracks) all.insert(all.end(), track.times.begin(), track.times.end());
    std::sort(all.begin(), all.end());
    std::vector<float> merged;
    const float tolerance = KeyTolerance();
    // Each time is compared with the last one kept, not with its neighbour, so a close run can't
    // merge without end: at 30 fps, 0.500, 0.510 and 0.520 give 0.500 and 0.520.
    for (const float t : all)
        if (merged.empty() || std::fabs(t - merged.back()) >= tolerance) merged.push_back(t);
    return merged;
}

}  // namespace kx
