#pragma once
// The clip editor's test bench: the 70-bone humanoid of PoseRig.h with the pose editor and the
// clip editor attached to "hero.glb" in a scratch folder, and clips made from edit records.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "PoseRig.h"
#include "ScratchFolder.h"
#include "devtools/ClipEditor.h"
#include "devtools/PoseEditor.h"
#include "scene/AnimSidecar.h"
#include "scene/Scene.h"

namespace kx::test {

inline glm::quat TurnAboutZ(float degrees) {
    return glm::angleAxis(glm::radians(degrees), glm::vec3(0.0f, 0.0f, 1.0f));
}

// The degrees of a rotation about z (rotations in these tests turn about z only).
inline float ZDegrees(const glm::quat& q) {
    return glm::degrees(2.0f * std::atan2(q.z, q.w));
}

// A track of rotations about z at the given (time, degrees) keys, translation at the rest offset.
inline EditTrack ZTurnTrack(const std::string& node, glm::vec3 offset, std::initializer_list<std::pair<float, float>> keys) {
    EditTrack track;
    track.node = node;
    for (const auto& [time, degrees] : keys) track.SetKey(time, TrackKey{offset, TurnAboutZ(degrees), glm::vec3(1.0f)}, 1e-6f);
    return track;
}

class ClipBench : public ::testing::Test {
protected:
    ClipBench() : folder("clip_editor") {}
    void SetUp() override {
        rig = AddPoseRig(scene);
        Attach();
    }
    void Attach() {
        pose.Attach(scene, Model());
        editor.Attach(scene, pose, Model(), Model());
    }
    std::filesystem::path Model() const { return folder.path / "hero.glb"; }
    // Appends a scene clip made from the record, as a loaded model would hold it.
    int AddClip(const EditClip& made) {
        scene.clips.push_back(SceneClipFromEdit(made, scene, [this](std::string_view name) { return scene.FindEntity(name); }, nullptr));
        return static_cast<int>(scene.clips.size()) - 1;
    }
    // "walk": 2 s, LeftArm turned 0 -> 40 -> 0 degrees at 0, 1, 2 s and Spine 0 -> 20 at 0 and 2 s.
    EditClip Walk() const {
        EditClip walk;
        walk.name = "walk";
        walk.duration = 2.0f;
        walk.tracks.push_back(ZTurnTrack("LeftArm", {0.12f, 0.0f, 0.0f}, {{0.0f, 0.0f}, {1.0f, 40.0f}, {2.0f, 0.0f}}));
        walk.tracks.push_back(ZTurnTrack("Spine", {0.0f, 0.1f, 0.0f}, {{0.0f, 0.0f}, {2.0f, 20.0f}}));
        return walk;
    }
    // Opens the timeline on "walk".
    void OpenWalk() {
        AddClip(Walk());
        editor.SetOpen(scene, true);
        editor.SelectClip(scene, 0);
    }
    int Bone(const char* name) const { return pose.FindBone(name); }
    Transform& Local(const char* name) { return scene.registry.get<Transform>(pose.bones[static_cast<size_t>(Bone(name))].entity); }
    const EditTrack* Track(const char* name) const { return editor.clip.FindTrack(name); }
    static float ZDegrees(const glm::quat& q) { return test::ZDegrees(q); }

    ScratchFolder folder;
    Scene scene;
    PoseRig rig;
    PoseEditor pose;
    ClipEditor editor;
};

// The log's "<tool>: ..." info lines, in order, without the log's prefix.
inline std::vector<std::string> InfoLines(const std::string& log, const std::string& tool) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(tool);
        if (at != std::string::npos && line.find("info ") != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
}

}  // namespace kx::test
