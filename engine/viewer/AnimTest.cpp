// The scripted animation test: each command calls what the panels call, each check logs one
// PASS or FAIL line, and the editor's status follows every command that set one.
#include "viewer/AnimTest.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/Files.h"
#include "base/Log.h"
#include "base/ModelConverters.h"
#include "devtools/ClipEditor.h"
#include "viewer/ModelCache.h"
#include "devtools/PoseEditor.h"
#include "viewer/PoseTest.h"
#include "scene/Scene.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// Three numbers "x,y,z" read over (0, 0, 1); the ones that don't read keep those values.
glm::vec3 Vector(const std::string& field) {
    glm::vec3 v(0.0f, 0.0f, 1.0f);
    // Reading stops at the first field that fails, so "1,,5" gives (1, 0, 1): the 5 is never
    // reached.
    std::sscanf(field.c_str(), "%f,%f,%f", &v.x, &v.y, &v.z);
    return v;
}

std::string Printed(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

float Seconds(std::string_view command, std::size_t i) {
    return static_cast<float>(WordFloat(command, i));
}

}  // namespace

std::string Word(std::string_view command, std::size_t i) {
    // Fields count from 0, the command's own word: in "turn:Arm:0,1,0:90" field 2 is the axis and
    // field 3 the amount. A field past the end is empty, which lets callers read optional ones
    // without checking first.
    const std::vector<std::string> fields = CutScript(command, ':');
    return i < fields.size() ? fields[i] : std::string();
}

double WordFloat(std::string_view command, std::size_t i) {
    const std::string field = Word(command, i);
    // An empty field or one that doesn't start with a number reads as 0, so a time left out means
    // the start of the clip.
    return std::strtod(field.c_str(), nullptr);
}

int ClipIndexByName(const Scene& scene, const std::string& name) {
    // With duplicate names the first clip wins.
    for (std::size_t i = 0; i < scene.clips.size(); ++i)
        if (scene.clips[i].name == name) return static_cast<int>(i);
    return -1;
}

fs::path ReloadPathOf(const fs::path& model) {
    // A glTF model is loaded from its own file, any other format from its converted copy in the
    // cache.
    return IsGltfExtension(LowerExtension(model)) ? model : CachedModelPath(model);
}

// A name the model has no clip of opens nothing, and says so with the names it has.
void AnimTest::OpenClip(const std::string& name) {
    const int index = ClipIndexByName(scene, name);
    if (index >= 0) {
        clips.SelectClip(scene, index);
        return;
    }
    std::string names;
    for (const Clip& clip : scene.clips) names += (names.empty() ? "" : ", ") + clip.name;
    Log(LogLevel::Info, "Anim test: open: the model has no clip \"%s\" (its clips: %s)", name.c_str(),
        names.empty() ? "none" : names.c_str());
}

void AnimTest::Check(const std::string& text, bool pass) {
    // Counts the result as well as logging it; the "results" command reports these totals.
    ++(pass ? passed : failed);
    Log(LogLevel::Info, "Anim test: %s %s", pass ? "PASS" : "FAIL", text.c_str());
}

void AnimTest::Run(std::string_view script) {
    const std::vector<std::string> commands = CutScript(script, ';');
    // Both limits are tested before any command runs, so a script that is too long changes nothing
    // and counts as one failure.
    if (script.size() > kMaxScriptBytes || commands.size() > kMaxCommands) {
        Check("the script fits in " + std::to_string(kMaxScriptBytes) + " bytes and " + std::to_string(kMaxCommands) + " commands", false);
        return;
    }
    for (const std::string& command : commands) {
        // Cleared before each command, so that a status left by an earlier one isn't logged under
        // this one's name.
        clips.status.clear();
        if (RunCommand(command) && !clips.status.empty())
            Log(LogLevel::Info, "Anim test: (%s) %s", Word(command, 0).c_str(), clips.status.c_str());
    }
}

bool AnimTest::RunCommand(const std::string& command) {
    const std::string word = Word(command, 0);
    // The groups share no command word, so at most one of them acts. "save", for example, passes
    // through the first three untouched and runs in RunCheck. A word that no group knows also
    // comes back true and does nothing.
    return RunEdit(word, command) && RunKeyEdit(word, command) && RunClipEdit(word, command) && RunCheck(word, command);
}

// Each group returns true when the command is not its own or ran to its end.
bool AnimTest::RunEdit(const std::string& word, const std::string& command) {
    const std::string field = Word(command, 1);
    if (word == "anim") {
        clips.SetOpen(scene, true);
        clip_index = -1;
        was_posing = true;
    } else if (word == "open") {
        OpenClip(field);
    } else if (word == "dup") {
        clips.Duplicate(scene, field);
    } else if (word == "rename") {
        clips.Rename(scene, field);
    } else if (word == "newpose") {
        clips.NewFromPose(scene, field);
    } else if (word == "time") {
        clips.SeekTo(scene, Seconds(command, 1));
    } else if (word == "autokey") {
        // Anything but "0" switches it on, a missing field included; "play" reads its field the
        // same way.
        clips.auto_key = field != "0";
    } else if (word == "play") {
        clips.playing = field != "0";
    } else if (word == "undo") {
        pose.Undo(scene);
    } else if (word == "redo") {
        pose.Redo(scene);
    } else if (word == "reload") {
        Reload();
    }
    return true;
}

bool AnimTest::RunKeyEdit(const std::string& word, const std::string& command) {
    const std::string bone = Word(command, 1);
    if (word == "turn") {
        pose.selected = pose.FindBone(bone);
        // The bone is turned before AutoKey is called, so that call finds the new pose. "reach"
        // keeps the same order.
        pose.TurnBone(scene, pose.selected, Vector(Word(command, 2)), Seconds(command, 3));
        clips.AutoKey(scene);
    } else if (word == "reach") {
        pose.selected = pose.FindBone(bone);
        pose.MoveBone(scene, pose.selected, Vector(Word(command, 2)), true);
        clips.AutoKey(scene);
    } else if (word == "select") {
        pose.selected = pose.FindBone(bone);
    } else if (word == "key") {
        pose.selected = pose.FindBone(bone);
        clips.KeySelected(scene);
    } else if (word == "keyall") {
        clips.KeyAll(scene);
    } else if (word == "delkey") {
        clips.DeleteKey(scene, BoneOrEvery(bone), Seconds(command, 2));
    } else if (word == "movekey") {
        clips.MoveKey(scene, BoneOrEvery(bone), Seconds(command, 2), Seconds(command, 3));
    }
    return true;
}

bool AnimTest::RunClipEdit(const std::string& word, const std::string& command) {
    if (word == "copy") {
        clips.CopyPose(scene);
    } else if (word == "paste") {
        clips.PastePose(scene);
    } else if (word == "mirrorpose") {
        clips.MirrorPose(scene);
    } else if (word == "mirrorkey") {
        clips.MirrorKey(scene);
    } else if (word == "length") {
        clips.SetLength(scene, Seconds(command, 1));
    } else if (word == "trim") {
        clips.Trim(scene, Seconds(command, 1), Seconds(command, 2));
    } else if (word == "speed") {
        clips.SetSpeed(scene, Seconds(command, 1));
    } else if (word == "loop") {
        clips.MakeLoop(scene);
    }
    return true;
}

bool AnimTest::RunCheck(const std::string& word, const std::string& command) {
    const std::string field = Word(command, 1);
    if (word == "save") {
        Check("saved " + PathToUtf8(clips.sidecar_path.filename()), clips.Save());
    } else if (word == "export") {
        fs::path out;
        const bool done = clips.ExportGlb(&out);
        std::error_code ec;
        // Passes only if the export reports success and the file is really on disk. The error_code
        // overload turns a file system error into a failed check instead of an exception.
        Check("exported " + PathToUtf8(out.filename()), done && fs::is_regular_file(out, ec));
    } else if (word == "sidecar") {
        AnimSidecar sidecar;
        const bool read = ReadAnimSidecar(PathToUtf8(clips.sidecar_path), sidecar);
        const bool has = std::any_of(sidecar.clips.begin(), sidecar.clips.end(), [&](const EditClip& c) { return c.name == field; });
        // The sidecar is read back from disk and not taken from the editor's memory, so this tests
        // what was actually written.
        Check(PathToUtf8(clips.sidecar_path.filename()) + " is beside the model with " + field, read && has);
    } else if (word == "count") {
        const EditTrack* track = nullptr;
        const int bone = pose.FindBone(field);
        if (clips.HasClip() && bone >= 0) track = clips.clip.FindTrack(pose.bones[static_cast<size_t>(bone)].name);
        // No clip, no such bone and no track all count as 0 keys, so "count:Arm:0" passes for a
        // bone that was never keyed.
        const int count = track ? static_cast<int>(track->keys.size()) : 0;
        const std::string wanted = Word(command, 2);
        Check(field + " has " + wanted + " keys (" + std::to_string(count) + ")", count == std::atoi(wanted.c_str()));
    } else if (word == "duration") {
        // Without a clip the -1 can't match a wanted length of 0 or more. The tolerance is a
        // millisecond: 1.5004 passes for 1.5, 1.502 fails.
        const double duration = clips.HasClip() ? clips.clip.duration : -1.0;
        Check("the clip lasts " + field + " s (" + Printed("%f", duration) + ")", std::fabs(duration - WordFloat(command, 1)) < 0.001);
    } else if (word == "expect") {
        return Expect(command);
    } else if (word == "check") {
        return CheckLoaded(command);
    } else if (word == "note") {
        // A second note of the same bone replaces the first; "same" and "changed" compare with the
        // latest.
        notes[field] = TrackRotation(field, Seconds(command, 2));
    } else if (word == "same" || word == "changed") {
        CompareRotation(word, command);
    } else if (word == "results") {
        Log(LogLevel::Info, "Anim test: RESULTS %d passed, %d failed", passed, failed);
    }
    return true;
}

int AnimTest::BoneOrEvery(const std::string& field) const {
    return field == "*" ? -1 : pose.FindBone(field);
}

// The working clip's rotation of a bone at a time; the identity without a clip, bone or track.
glm::quat AnimTest::TrackRotation(const std::string& bone, float time) const {
    const int index = pose.FindBone(bone);
    if (!clips.HasClip() || index < 0) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    const EditTrack* track = clips.clip.FindTrack(pose.bones[static_cast<size_t>(index)].name);
    return track ? track->Sample(time).rotation : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

void AnimTest::CompareRotation(const std::string& word, const std::string& command) {
    const std::string bone = Word(command, 1);
    auto noted = notes.find(bone);
    // A bone without a note gets the zero quaternion, whose dot product with any rotation is 0, so
    // "same" fails for it.
    const glm::quat note = noted != notes.end() ? noted->second : glm::quat(0.0f, 0.0f, 0.0f, 0.0f);
    // For unit quaternions |dot| is the cosine of half the angle between them. The absolute value
    // is needed because q and -q are the same rotation.
    const double d = std::fabs(glm::dot(note, TrackRotation(bone, Seconds(command, 2))));
    const bool same = word == "same";
    Check(bone + " at " + Word(command, 2) + " s " + (same ? "as noted" : "changed since noted") + " (|dot| " + Printed("%f", d) + ")",
          same ? d > 0.99999 : d < 0.9999);
}

// Records what the editor's clip holds now, so that "check" can compare it with the clip the model
// has later, after an export and a reload for example. False, when the bone has no track, also
// keeps Run from logging the editor's status.
bool AnimTest::Expect(const std::string& command) {
    const std::string field = Word(command, 1);
    const int bone = pose.FindBone(field);
    const EditTrack* track = clips.HasClip() && bone >= 0 ? clips.clip.FindTrack(pose.bones[static_cast<size_t>(bone)].name) : nullptr;
    if (!track) {
        ++failed;
        Log(LogLevel::Info, "Anim test: %s %s", "FAIL", ("expect: " + field + " has a track").c_str());
        return false;
    }
    // "expect:Arm" samples at the editor's current time, "expect:Arm:0.5" at half a second.
    const float at = Word(command, 2).empty() && CutScript(command, ':').size() < 3 ? clips.time : Seconds(command, 2);
    // Clip and bone are kept by name, since indices and entities may differ once the model is
    // loaded again.
    const Expectation made{clips.clip.name, pose.bones[static_cast<size_t>(bone)].name, at, track->Sample(at).rotation};
    expectations.push_back(made);
    const glm::quat& q = made.rotation;
    Log(LogLevel::Info, "Anim test: key %s %s %.4f = %.6f %.6f %.6f %.6f (w x y z)", made.clip.c_str(), made.bone.c_str(),
        static_cast<double>(at), static_cast<double>(q.w), static_cast<double>(q.x), static_cast<double>(q.y), static_cast<double>(q.z));
    return true;
}

bool AnimTest::CheckLoaded(const std::string& command) {
    const std::string name = Word(command, 1);
    const int index = ClipIndexByName(scene, name);
    Check("the model has clip " + name + " after loading", index >= 0);
    // Without the clip there is nothing to compare, so its expectations are skipped and the
    // missing clip counts as a single failure.
    if (index < 0) return false;
    const Clip& loaded = scene.clips[static_cast<size_t>(index)];
    for (const Expectation& expected : expectations) {
        // Expectations build up over the whole script; those of other clips wait for their own
        // "check".
        if (expected.clip != name) continue;
        const int bone = pose.FindBone(expected.bone);
        // The bone is looked up again by name, because channels are matched by the entity they
        // move and that belongs to the model as loaded now.
        const entt::entity entity = bone >= 0 ? pose.bones[static_cast<size_t>(bone)].entity : entt::entity(entt::null);
        const Clip::Channel* channel = nullptr;
        // The search runs to the end, so if several rotation channels move the same bone the last
        // one is compared.
        for (const Clip::Channel& each : loaded.channels)
            if (each.path == Clip::Path::Rotation && each.target == entity) channel = &each;
        if (!channel) {
            // A missing channel fails this expectation alone; the loop goes on with the rest.
            ++failed;
            Log(LogLevel::Info, "Anim test: %s %s", "FAIL", (name + ": " + expected.bone + " has a rotation channel").c_str());
            continue;
        }
        const glm::vec4 v = channel->Sample(expected.time);
        // The channel gives x, y, z, w while the quaternion's constructor takes w first; passing
        // the vector's parts in their own order would compare a different rotation.
        const double d = std::fabs(glm::dot(glm::quat(v.w, v.x, v.y, v.z), expected.rotation));
        char text[256];
        std::snprintf(text, sizeof text, "%s: %s at %.3f s turns as keyed (|dot| %.6f)", name.c_str(), expected.bone.c_str(),
                      static_cast<double>(expected.time), d);
        Check(text, d > 0.99999);
    }
    // True even when comparisons failed: those are already counted, and the return value only
    // tells that the clip was there to check.
    return true;
}

// The model loaded again from disk: the editors attach afresh, the clip editor from the sidecar.
void AnimTest::Reload() {
    // Without a current model in the list or a load callback the command does nothing and logs
    // nothing.
    if (model_index < 0 || model_index >= static_cast<int>(models.size()) || !load) return;
    const fs::path& model = models[static_cast<size_t>(model_index)].path;
    load(model_index, ReloadPathOf(model));
}

}  // namespace kx
