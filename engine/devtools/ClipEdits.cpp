// The clip editor's clip-wide edits: length, trim, speed, loop, the pose clipboard, mirroring,
// rename, duplicate and a new clip from the pose. Each that changes keys pushes one undo step.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "devtools/ClipEditor.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Names are compared exactly, so "Walk" and "walk" count as two different clips.
bool SceneHasClip(const Scene& scene, const std::string& name) {
    return std::any_of(scene.clips.begin(), scene.clips.end(), [&](const Clip& clip) { return clip.name == name; });
}

// The end keeps the pose the track had there; keys past it go.
void CutTrackAt(EditTrack& track, float length) {
    // A track that already ends by the new length is left alone, so lengthening a clip adds no
    // keys. The small margin keeps a last key that is off only by rounding from being cut and made
    // again.
    if (track.keys.empty() || track.times.back() <= length + 1e-6f) return;
    // Sampled before the loop, because the pose at the cut depends on the later keys that the loop
    // removes. With keys at 0, 1 and 2 cut at 1.5, the pose at 1.5 is taken first, the key at 2
    // goes, and the track ends up with 0, 1 and 1.5.
    const TrackKey end = track.Sample(length);
    while (!track.times.empty() && track.times.back() > length + 1e-6f) track.RemoveKey(static_cast<int>(track.times.size()) - 1);
    track.SetKey(length, end, 1e-6f);
}

// The keys strictly inside (s, e), shifted to start at 0, between the poses at s and at e.
void TrimTrack(EditTrack& track, float s, float e) {
    if (track.keys.empty()) return;
    // The track is rebuilt in place, so both end poses and the inner keys have to come from this
    // copy.
    const EditTrack old = track;
    track.times.clear();
    track.keys.clear();
    track.SetKey(0.0f, old.Sample(s), 1e-6f);
    // The margins leave out keys lying on s or e, since the two sampled poses stand for those.
    // Keys at 0, 0.5 and 1 trimmed to 0.25..0.75 become 0 (sampled), 0.25 (the old 0.5) and 0.5
    // (sampled).
    for (size_t i = 0; i < old.times.size(); ++i)
        if (old.times[i] > s + 1e-5f && old.times[i] < e - 1e-5f) track.SetKey(old.times[i] - s, old.keys[i], 1e-6f);
    track.SetKey(e - s, old.Sample(e), 1e-6f);
}

// Unlike the keys in TrimTrack, events exactly on s or e are kept. With s = 0.5 and e = 1, events
// at 0.2, 0.5 and 1 leave two, at 0 and 0.5.
std::vector<ClipEvent> EventsWithin(const std::vector<ClipEvent>& events, float s, float e) {
    std::vector<ClipEvent> kept;
    for (const ClipEvent& event : events)
        if (event.time >= s && event.time <= e) kept.push_back({event.time - s, event.name});
    return kept;
}

// Cuts the text, doesn't round it: 1.5 prints as "1.500000" and gives "1.50", 20 gives "20.0" and
// 1.999 gives "1.99".
std::string FirstFour(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return std::string(text).substr(0, 4);
}

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace

// The first free name of base, base2, base3 and so on. With "Walk" and "Walk2" in the scene,
// "Walk" gives "Walk3". Only the scene's clips are looked at.
std::string UniqueClipName(const Scene& scene, const std::string& base) {
    if (!SceneHasClip(scene, base)) return base;
    for (int n = 2;; ++n) {
        const std::string name = base + std::to_string(n);
        if (!SceneHasClip(scene, name)) return name;
    }
}

// Times typed or scripted may be anything: one that isn't a finite number changes nothing.
void ClipEditor::SetLength(Scene& scene, float length) {
    if (!HasClip() || !pose || !std::isfinite(length)) return;
    // At least one frame remains, so zero or a negative length can't leave an empty clip.
    const float l = std::max(Frame(), SnapTime(length));
    // Pushed after the checks and before the first change, so a refused call leaves no undo step
    // behind.
    pose->PushUndo(scene);
    for (EditTrack& track : clip.tracks) CutTrackAt(track, l);
    // An event exactly at the new end stays.
    clip.events.erase(std::remove_if(clip.events.begin(), clip.events.end(), [l](const ClipEvent& event) { return event.time > l; }),
                      clip.events.end());
    clip.duration = l;
    time = std::min(l, time);
    // The panel's fields follow the new length, as after a trim or a change of speed.
    length_field = trim_end = l;
    Commit(scene, true);
    status = "Length " + ShortTime(l) + " s";
}

void ClipEditor::Trim(Scene& scene, float start, float end) {
    if (!HasClip() || !pose || !std::isfinite(start) || !std::isfinite(end)) return;
    const float s = std::clamp(SnapTime(start), 0.0f, clip.duration);
    const float e = std::clamp(SnapTime(end), 0.0f, clip.duration);
    // Tested after snapping and clamping, so it also catches a swapped range, two times that snap
    // to the same frame, and a range wholly past the end, where both times clamp to the duration.
    if (e - s < 1e-4f) {
        status = "The end has to be after the start.";
        return;
    }
    pose->PushUndo(scene);
    for (EditTrack& track : clip.tracks) TrimTrack(track, s, e);
    clip.events = EventsWithin(clip.events, s, e);
    clip.duration = e - s;
    // The playhead stays on the same moment of the motion where that survives. Trimming to 0.5..2
    // moves a playhead at 1 to 0.5, and one at 0.2 goes to 0.
    time = std::clamp(time - s, 0.0f, e - s);
    trim_start = 0.0f;
    length_field = trim_end = e - s;
    Commit(scene, true);
    status = "Trimmed to " + ShortTime(e - s) + " s";
}

void ClipEditor::SetSpeed(Scene& scene, float factor) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negative factors. Infinity gets through and is clamped to 20
    // below.
    if (!HasClip() || !pose || !(factor > 0.0f)) return;
    const float f = std::clamp(factor, 0.05f, 20.0f);
    pose->PushUndo(scene);
    // Keys, events, duration and playhead are all divided by the same factor, so they stay
    // aligned. At x2 a key at 1 s moves to 0.5 s and a 2 s clip lasts 1 s.
    for (EditTrack& track : clip.tracks)
        for (float& t : track.times) t /= f;
    for (ClipEvent& event : clip.events) event.time /= f;
    clip.duration /= f;
    time = std::min(clip.duration, time / f);
    length_field = trim_end = clip.duration;
    Commit(scene, true);
    status = "Speed x" + FirstFour(f) + ": now " + ShortTime(clip.duration) + " s";
}

void ClipEditor::MakeLoop(Scene& scene) {
    if (!HasClip() || !pose) return;
    pose->PushUndo(scene);
    for (EditTrack& track : clip.tracks) {
        if (track.keys.empty()) continue;
        // The pose at 0 is keyed at both ends, so wrapping from the end to the start meets the
        // same pose. The keys between them aren't touched here, so the motion has to return to the
        // first pose after the last of those.
        const TrackKey first = track.Sample(0.0f);
        track.SetKey(0.0f, first, 1e-5f);
        track.SetKey(clip.duration, first, KeyTolerance());
    }
    loop_playback = clip.loop = true;
    Commit(scene, true);
    status = "The last frame is the first: it loops.";
}

// Needs no clip, only a skeleton. Bones are stored by name, not index, so PastePose can match them
// in a list with another order. A bone whose entity has no Transform is stored in its rest pose.
void ClipEditor::CopyPose(Scene& scene) {
    if (!pose) return;
    clipboard.clear();
    for (const PoseEditor::Bone& bone : pose->bones) {
        const Transform* local = scene.registry.try_get<Transform>(bone.entity);
        clipboard.push_back({bone.name, local ? *local : bone.rest});
    }
    status = "Copied the pose at " + ShortTime(time) + " s";
}

void ClipEditor::PastePose(Scene& scene) {
    if (!HasClip() || !pose || clipboard.empty()) return;
    pose->PushUndo(scene);
    std::vector<std::int32_t> pasted;
    for (const CopiedBone& copied : clipboard)
        for (size_t i = 0; i < pose->bones.size(); ++i) {
            // Copied bones with no namesake here are skipped, and bones that weren't copied keep
            // their pose and get no key.
            if (pose->bones[i].name != copied.name) continue;
            if (Transform* local = scene.registry.try_get<Transform>(pose->bones[i].entity)) *local = copied.local;
            pasted.push_back(static_cast<std::int32_t>(i));
        }
    // The local transforms were written directly, so the world ones are brought up to date before
    // the bones are keyed.
    scene.UpdateWorldTransforms();
    KeyBones(scene, pasted, false);
    pose->Refresh(scene);
    pose->pose_edited = false;
    status = "Pasted the pose: " + status;
}

void ClipEditor::MirrorPose(Scene& scene) {
    if (!HasClip() || !pose) return;
    pose->MirrorPose(scene);
    std::vector<std::int32_t> every(pose->bones.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::int32_t>(i);
    // All bones are keyed, not just the selected one, because the mirroring covers the whole pose.
    KeyBones(scene, every, false);
    pose->pose_edited = false;
    status = "Mirrored the pose: " + status;
}

// A selection that names no bone is taken as no selection.
void ClipEditor::MirrorKey(Scene& scene) {
    if (!HasClip() || !pose) return;
    const std::int32_t selected = pose->selected;
    if (selected < 0 || selected >= static_cast<std::int32_t>(pose->bones.size())) {
        status = "Pick a bone to mirror.";
        return;
    }
    // Looked up before anything is mirrored, so a bone without a partner changes nothing.
    const std::int32_t other = pose->MirrorBoneOf(selected);
    if (other < 0) {
        status = pose->bones[static_cast<size_t>(selected)].name + " has no bone on the other side.";
        return;
    }
    pose->MirrorSelected(scene);
    // Only the partner gets a key; the selected bone is the source.
    KeyBones(scene, {other}, false);
    pose->pose_edited = false;
    status = "Mirrored onto " + pose->bones[static_cast<size_t>(other)].name + ": " + status;
}

bool ClipEditor::Rename(Scene& scene, const std::string& name) {
    if (!HasClip() || name.empty() || name == clip.name) return false;
    if (SceneHasClip(scene, name)) {
        status = "There's already a clip named " + Quoted(name) + ".";
        return false;
    }
    if (pose) pose->PushUndo(scene);
    // The old entry must go while clip.name still holds the old name, and the status line below
    // needs that name too.
    edited.erase(clip.name);
    status = "Renamed " + Quoted(clip.name) + " to " + Quoted(name);
    clip.name = name;
    if (clip_index < static_cast<std::int32_t>(scene.clips.size())) scene.clips[static_cast<size_t>(clip_index)].name = name;
    edited[name] = clip;
    unsaved = true;
    return true;
}

// Adds the made clip at the end of the scene's list and makes it the working clip. The name should
// already be unique, as both callers see to, because an entry of that name in `edited` is
// overwritten. `existing` may be null.
void ClipEditor::AppendSceneClip(Scene& scene, const EditClip& made, const Clip* existing) {
    Clip built = SceneClipFromEdit(made, scene, [this, &scene](std::string_view node) { return NodeEntity(scene, node); }, existing);
    scene.clips.push_back(std::move(built));
    clip_index = static_cast<std::int32_t>(scene.clips.size()) - 1;
    clip = made;
    edited[made.name] = made;
    unsaved = true;
    SetNameField(made.name);
}

bool ClipEditor::Duplicate(Scene& scene, const std::string& name) {
    if (!HasClip()) return false;
    EditClip copy = clip;
    // With no name typed, "Walk" becomes "Walk_edit", and a second duplicate of it "Walk_edit2".
    copy.name = UniqueClipName(scene, name.empty() ? clip.name + "_edit" : name);
    const bool inScene = clip_index < static_cast<std::int32_t>(scene.clips.size());
    // A copy, so that the pointer passed on doesn't point into scene.clips, the list
    // AppendSceneClip grows.
    const Clip current = inScene ? scene.clips[static_cast<size_t>(clip_index)] : Clip{};
    AppendSceneClip(scene, copy, inScene ? &current : nullptr);
    status = "Duplicated as " + Quoted(copy.name);
    return true;
}

bool ClipEditor::NewFromPose(Scene& scene, const std::string& name) {
    if (!pose || pose->bones.empty()) return false;
    EditClip made;
    made.name = UniqueClipName(scene, name.empty() ? "pose_clip" : name);
    made.duration = 1.0f;
    made.loop = true;
    made.has_events = false;
    for (const PoseEditor::Bone& bone : pose->bones) {
        const Transform* local = scene.registry.try_get<Transform>(bone.entity);
        const Transform now = local ? *local : bone.rest;
        EditTrack track;
        track.node = bone.name;
        // Scale gets a track only where it differs from the rest pose, though the key below
        // carries the value either way.
        track.has_scale = glm::distance(now.scale, bone.rest.scale) > 1e-5f;
        const TrackKey key{now.position, now.rotation, now.scale};
        // Two equal keys, at 0 and 1 s, hold the pose still for the whole clip.
        track.SetKey(0.0f, key, 1e-6f);
        track.SetKey(1.0f, key, 1e-6f);
        made.tracks.push_back(std::move(track));
    }
    AppendSceneClip(scene, made, nullptr);
    time = 0.0f;
    length_field = trim_end = 1.0f;
    status = "New clip " + Quoted(made.name) + " from the pose (1 s)";
    return true;
}

}  // namespace kx
