// The clip editor's undo hooks on the pose editor's steps, saving into the sidecar, the export of
// a .glb beside the model, the modelling tool's action, and the question before unsaved clips go.
#include <algorithm>
#include <cctype>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "devtools/ClipEditor.h"
#include "devtools/ClipExport.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// The clip editor's part of one undo step: which clip was worked on and how it was.
struct UndoClip {
    // Index into the scene's clips. Restoring checks it against the list as it stands at that
    // time.
    std::int32_t clip_index = 0;
    EditClip clip;
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which UTF-8
// bytes give where char is signed.
std::string LowerText(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Looks at the entry itself and not through a symlink, so a dangling link also counts as taken. A
// lookup that fails counts as free.
bool Exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status state = fs::symlink_status(path, ec);
    return !ec && fs::exists(state);
}

// hero.edited.glb, else hero.edited2.glb ... hero.edited999.glb beside the model; the last when
// all are taken.
fs::path ExportPathFor(const fs::path& model) {
    const fs::path folder = model.parent_path();
    const std::string stem = PathToUtf8(model.stem());
    fs::path candidate = folder / fs::u8path(stem + ".edited.glb");
    for (int n = 2; n <= 999 && Exists(candidate); ++n) candidate = folder / fs::u8path(stem + ".edited" + std::to_string(n) + ".glb");
    return candidate;
}

}  // namespace

// The step holds the clip part as a shared_ptr to const void, which still destroys it as an
// UndoClip. Both hooks capture this, so they must not run once the clip editor is gone.
void ClipEditor::InstallUndoHooks() {
    pose->capture_extra = [this]() -> std::shared_ptr<const void> {
        // With no clip chosen the step carries null, and restoring it leaves the clip editor as it
        // is.
        if (clip_index < 0) return nullptr;
        return std::make_shared<const UndoClip>(UndoClip{clip_index, clip});
    };
    pose->restore_extra = [this](Scene& scene, const std::shared_ptr<const void>& handle) {
        const auto* step = static_cast<const UndoClip*>(handle.get());
        if (!step || step->clip_index < 0 || step->clip_index >= static_cast<std::int32_t>(scene.clips.size())) return;
        // Undoing a rename: the name the clip has now goes from the edited clips.
        if (step->clip_index == clip_index && step->clip.name != clip.name) edited.erase(clip.name);
        // Assigned only after the erase above, which needs the name from before the undo.
        clip_index = step->clip_index;
        clip = step->clip;
        Commit(scene, false);
    };
}

bool ClipEditor::Save() {
    if (edited.empty()) {
        status = "No edited clips to save.";
        return false;
    }
    // The clip being worked on goes into the map first, so the sidecar gets its latest state.
    if (HasClip()) edited[clip.name] = clip;
    AnimSidecar sidecar;
    if (pose) sidecar.rest = std::make_shared<nlohmann::json>(pose->RestJson());
    for (const auto& [name, each] : edited) sidecar.clips.push_back(each);
    std::string error;
    if (!WriteAnimSidecar(PathToUtf8(sidecar_path), sidecar, &error)) {
        status = "Couldn't save: " + error;
        Log(LogLevel::Warn, "Clip editor: %s", status.c_str());
        return false;
    }
    // Cleared only once the sidecar is written; after a failed write ConfirmDiscard still asks.
    unsaved = false;
    status = "Saved " + std::to_string(sidecar.clips.size()) + " clips to " + PathToUtf8(sidecar_path.filename());
    Log(LogLevel::Info, "Clip editor: saved %zu clips to %s", sidecar.clips.size(), PathToUtf8(sidecar_path).c_str());
    return true;
}

// Leaves the unsaved flag alone, so clips that were only exported still bring up the question.
bool ClipEditor::ExportGlb(fs::path* written) {
    if (HasClip()) edited[clip.name] = clip;
    const std::string extension = LowerText(PathToUtf8(loaded_path.extension()));
    if (extension != ".glb") {
        status = "Export to glb works from a .glb model (this one is " + extension + ").";
        return false;
    }
    const fs::path out = ExportPathFor(model_path);
    std::vector<EditClip> clips;
    for (const auto& [name, each] : edited) clips.push_back(each);
    std::string error;
    if (!ExportGlbWithClips(PathToUtf8(loaded_path), PathToUtf8(out), clips, &error)) {
        status = "Couldn't export: " + error;
        return false;
    }
    if (written) *written = out;
    status = "Wrote " + PathToUtf8(out.filename()) + " with " + std::to_string(clips.size()) + " edited clips";
    return true;
}

// The kx:: picks the free function; unqualified, the name would find this member. Without a pose
// editor the rest pose is JSON null.
nlohmann::json ClipEditor::BuildBlenderAction(const std::string& armature) const {
    return kx::BuildBlenderAction(clip, armature, fps, pose ? pose->RestJson() : nlohmann::json(nullptr));
}

// True lets the caller go on. False raises the question, whose answer is then fetched with
// TakeDiscardAnswer.
bool ClipEditor::ConfirmDiscard() {
    if (!unsaved || edited.empty()) return true;
    discard_asked = true;
    return false;
}

ClipEditor::DiscardAnswer ClipEditor::TakeDiscardAnswer() {
    DiscardAnswer answer = discard_answer;
    discard_answer = DiscardAnswer::None;
    if (answer == DiscardAnswer::None) return answer;
    discard_asked = false;
    // A failed save turns into Cancel, so the caller isn't told to go on with clips that were not
    // written.
    if (answer == DiscardAnswer::Save && !Save()) return DiscardAnswer::Cancel;
    if (answer == DiscardAnswer::Discard) unsaved = false;
    return answer;
}

}  // namespace kx
