// The scripted pose test: one command after another, each followed by the editor's status line.
#include "viewer/PoseTest.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/Log.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"

namespace kx {

// Cuts a script into commands and runs them in order against the shared pose editor and scene.
// Both levels use the same cutter, first at ";" and then at ":", so a piece can't contain either
// character. The selected bone lives in the editor and carries over from one command to the next,
// so "mirror" works on what an earlier "turn" or "select" chose.
std::vector<std::string> CutScript(std::string_view text, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(at, start);
        // "a;;b" gives "a", "" and "b", and empty text gives one empty piece, so the result has at
        // least one element.
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

namespace {

// Three numbers "x,y,z"; the ones that don't read keep their defaults.
glm::vec3 Vector(const std::string& field, glm::vec3 defaults) {
    // Reading stops at the first number that fails: "1,,3" sets x alone, and y and z keep their
    // defaults although the 3 is readable.
    std::sscanf(field.c_str(), "%f,%f,%f", &defaults.x, &defaults.y, &defaults.z);
    return defaults;
}

}  // namespace

// The selected bone and its partner on the other side, -1 for either that isn't there.
void PoseTest::LogMirror() const {
    const std::int32_t bone = editor.selected;
    // The selection can be -1 or past the bone list, so it is checked before it is used as an
    // index.
    const bool valid = bone >= 0 && static_cast<size_t>(bone) < editor.bones.size();
    const std::int32_t partner = valid ? editor.MirrorBoneOf(bone) : -1;
    const std::string from = valid ? editor.bones[static_cast<size_t>(bone)].name : "no bone";
    const std::string onto = partner >= 0 ? editor.bones[static_cast<size_t>(partner)].name : "nothing";
    Log(LogLevel::Info, "Pose test: mirrored %s (bone %d) onto %s (bone %d)", from.c_str(), bone, onto.c_str(), partner);
}

void PoseTest::Run(std::string_view script) {
    for (const std::string& command : CutScript(script, ';')) {
        RunCommand(command);
        // Logged after empty commands too, so a status left unchanged appears again.
        if (!editor.status.empty()) Log(LogLevel::Info, "Pose test: %s", editor.status.c_str());
    }
}

void PoseTest::RunCommand(std::string_view command) {
    if (command.empty()) return;
    std::vector<std::string> fields = CutScript(command, ':');
    // Padding to four lets the branches read fields[1] to fields[3] unchecked: "undo" becomes
    // "undo" and three empty strings. It has to come before the reference below, as growing the
    // vector may move its elements.
    fields.resize(std::max<std::size_t>(fields.size(), 4));
    const std::string& word = fields[0];
    if (word == "pose") {
        editor.posing = true;
        // The clip list, the chosen clip and the posing record are the viewer's own, reached by
        // reference, so they change together with the editor's flag.
        scene.playing.clear();
        clip_index = -1;
        was_posing = true;
    } else if (word == "turn") {
        editor.selected = editor.FindBone(fields[1]);
        // "turn:arm" alone turns about the default Z axis by 0 degrees, since an empty angle reads
        // as 0.
        editor.TurnBone(scene, editor.selected, Vector(fields[2], {0.0f, 0.0f, 1.0f}), std::strtof(fields[3].c_str(), nullptr));
        Log(LogLevel::Info, "Pose test: turned %s (bone %d)", fields[1].c_str(), editor.selected);
    } else if (word == "select") {
        editor.selected = editor.FindBone(fields[1]);
    } else if (word == "mirror") {
        editor.MirrorSelected(scene);
        LogMirror();
    } else if (word == "save") {
        Log(LogLevel::Info, "Pose test: saved %s: %d", fields[1].c_str(), editor.SavePose(scene, fields[1]) ? 1 : 0);
    } else if (word == "rest") {
        editor.ApplyRest(scene);
    } else if (word == "apply") {
        Log(LogLevel::Info, "Pose test: applied %s: %d", fields[1].c_str(), editor.ApplyPose(scene, fields[1]) ? 1 : 0);
    } else if (word == "move" || word == "reach") {
        // The bone is passed directly and not stored as the selection here, unlike in "turn"; the
        // last argument is true for "reach" alone.
        editor.MoveBone(scene, editor.FindBone(fields[1]), Vector(fields[2], glm::vec3(0.0f)), word == "reach");
    } else if (word == "plant") {
        editor.SetPlantFeet(scene, true);
    } else if (word == "undo") {
        editor.Undo(scene);
    }
}

}  // namespace kx
