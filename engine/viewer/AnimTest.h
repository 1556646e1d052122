#pragma once
// The viewer's scripted animation test: a script of clip-editor commands (KX_VIEWER_ANIM) run
// once before the first frame, with checks that log "Anim test: PASS ..." or "Anim test: FAIL ..."
// and a "results" command that logs the totals.
//
// Commands are cut at ";" and their fields at ":", nothing trimmed: "anim", "open:CLIP",
// "dup[:NAME]", "rename:NAME", "newpose[:NAME]", "time:S", "autokey[:0]", "turn:BONE:X,Y,Z:DEG",
// "reach:BONE:X,Y,Z", "select:BONE", "key:BONE", "keyall", "delkey:BONE|*:S", "movekey:BONE|*:S:S",
// "copy", "paste", "mirrorpose", "mirrorkey", "length:S", "trim:S:S", "speed:F", "loop", "undo",
// "redo", "play[:0]", "reload", and the checks "save", "export", "check:CLIP", "sidecar:CLIP",
// "count:BONE:N", "duration:S", "expect:BONE[:S]", "note:BONE:S", "same:BONE:S",
// "changed:BONE:S", "results". Unknown words do nothing.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "viewer/ModelSearch.h"

namespace kx {

class Scene;
struct PoseEditor;
struct ClipEditor;

// The i-th field of a command ("" past the last), and that field as a number (0 when it isn't one).
std::string Word(std::string_view command, std::size_t i);
double WordFloat(std::string_view command, std::size_t i);
// The first scene clip of exactly that name, -1 when none.
int ClipIndexByName(const Scene& scene, const std::string& name);
// The file "reload" loads for a model: the model itself when it is glTF, else its converted copy.
std::filesystem::path ReloadPathOf(const std::filesystem::path& model);

struct AnimTest {
    struct Expectation {
        std::string clip;
        std::string bone;
        float time = 0.0f;
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
    };
    // A script is outside input: larger ones are refused whole.
    static constexpr std::size_t kMaxScriptBytes = 64 * 1024;
    static constexpr std::size_t kMaxCommands = 4096;

    AnimTest(Scene& scene, PoseEditor& pose, ClipEditor& clips, int& clip_index, bool& was_posing, const int& model_index,
             const std::vector<ModelFile>& models, std::function<void(int, const std::filesystem::path&)> load)
        : scene(scene), pose(pose), clips(clips), clip_index(clip_index), was_posing(was_posing), model_index(model_index), models(models),
          load(std::move(load)) {}

    Scene& scene;
    PoseEditor& pose;
    ClipEditor& clips;
    int& clip_index;   // the viewer's chosen clip (-1 for none)
    bool& was_posing;  // the viewer's record of the posing state of the previous frame
    const int& model_index;
    const std::vector<ModelFile>& models;
    std::function<void(int, const std::filesystem::path&)> load;   // the viewer's LoadIntoViewer

    int passed = 0;
    int failed = 0;
    std::vector<Expectation> expectations;
    std::map<std::string, glm::quat> notes;

    void Run(std::string_view script);
    void Check(const std::string& text, bool pass);

private:
    // False when the command ended early and its status line is not logged.
    bool RunCommand(const std::string& command);
    void OpenClip(const std::string& name);
    bool RunEdit(const std::string& word, const std::string& command);
    bool RunKeyEdit(const std::string& word, const std::string& command);
    bool RunClipEdit(const std::string& word, const std::string& command);
    bool RunCheck(const std::string& word, const std::string& command);
    bool Expect(const std::string& command);
    bool CheckLoaded(const std::string& command);
    void CompareRotation(const std::string& word, const std::string& command);
    void Reload();
    glm::quat TrackRotation(const std::string& bone, float time) const;
    int BoneOrEvery(const std::string& field) const;
};

}  // namespace kx
