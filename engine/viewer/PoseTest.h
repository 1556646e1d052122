#pragma once
// The viewer's scripted pose test: a script of pose commands (KX_VIEWER_POSE) run against the
// loaded model, reporting what it did in the log, for tests.
//
// Commands are cut at ";" and their fields at ":", nothing trimmed: "pose", "turn:BONE:X,Y,Z:DEG",
// "select:BONE", "mirror", "save:NAME", "rest", "apply:NAME", "move:BONE:X,Y,Z",
// "reach:BONE:X,Y,Z", "plant", "undo". Unknown words do nothing.
#include <string>
#include <string_view>
#include <vector>

namespace kx {

class Scene;
struct PoseEditor;

// A script's commands or a command's fields: the text cut at every `at`, empty pieces kept and
// nothing trimmed (the pose and clip editors' scripted tests).
std::vector<std::string> CutScript(std::string_view text, char at);

struct PoseTest {
    PoseEditor& editor;
    Scene& scene;        // the viewer's scene and its playing clips
    int& clip_index;      // the viewer's chosen clip (-1 for none)
    bool& was_posing;     // the viewer's record of the posing state of the previous frame

    void Run(std::string_view script);

private:
    void RunCommand(std::string_view command);
    void LogMirror() const;
};

}  // namespace kx
