// The pose editor's saved poses and their file beside the model, and the two other JSON forms of
// a pose: every bone's rest transform and the pose relative to the rest (the live link's).
#include <cmath>
#include <limits>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

using nlohmann::json;

// An array of at least `count` numbers (true and false read as 1 and 0, as the library has them).
bool NumberArray(const json& value, std::size_t count) {
    if (!value.is_array() || value.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (!value[i].is_number() && !value[i].is_boolean()) return false;
    return true;
}

// A number of the file as a float; one past the float's range reads as infinite (refused later),
// never as a conversion out of range.
float Number(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0f : 0.0f;
    const double number = value.get<double>();
    if (std::isfinite(number) && std::abs(number) > std::numeric_limits<float>::max())
        return number > 0.0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(number);
}

glm::quat UnitQuat(const json& r) {
    const glm::quat q(Number(r[3]), Number(r[0]), Number(r[1]), Number(r[2]));
    const float length = glm::length(q);
    return length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

json Floats(std::initializer_list<float> values) {
    json array = json::array();
    for (const float v : values) array.push_back(static_cast<double>(v));
    return array;
}

std::string DumpPosesText(const json& file) { return file.dump(1, ' ', false, json::error_handler_t::replace); }

// A name beside the unreadable poses file that nothing holds yet: hero.poses.1.json, ...
std::filesystem::path FreePosesName(const std::filesystem::path& taken) {
    const std::filesystem::path folder = taken.parent_path();
    std::string stem = taken.filename().string();
    stem.resize(stem.size() - std::string(".json").size());
    for (int n = 1;; ++n) {
        std::filesystem::path candidate = folder / (stem + "." + std::to_string(n) + ".json");
        std::error_code ec;
        if (!std::filesystem::exists(candidate, ec)) return candidate;
    }
}

// The file's text parsed within the limits of outside input; a discarded value when it is too
// large, doesn't parse or nests too deep.
json ReadPosesFile(const std::filesystem::path& path) {
    std::string text;
    if (ReadWholeFileChecked(path, text, PoseEditor::kMaxPosesFileBytes) != FileReadError::Ok)
        return json(json::value_t::discarded);
    json value = ParseJsonText(text, false);
    if (value.is_discarded() || !JsonDepthWithin(value, PoseEditor::kMaxPosesFileDepth))
        return json(json::value_t::discarded);
    return value;
}

// The saved poses of a parsed file; `refused` counts the bone entries whose numbers aren't finite.
std::vector<PoseEditor::SavedPose> PosesOfFile(const json& file, int& refused) {
    std::vector<PoseEditor::SavedPose> poses;
    const auto list = file.find("poses");
    if (list == file.end() || !list->is_array()) return poses;
    for (const json& element : *list) {
        if (!element.is_object()) continue;
        const auto name = element.find("name");
        if (name == element.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        PoseEditor::SavedPose pose;
        pose.name = name->get<std::string>();
        if (const auto entries = element.find("bones"); entries != element.end() && entries->is_object()) {
            for (const auto& [bone, value] : entries->items()) {
                Transform transform;
                if (!ReadTransformJson(value, transform)) continue;
                if (!TransformIsFinite(transform)) {
                    ++refused;
                    continue;
                }
                pose.bones.emplace(bone, transform);
            }
        }
        poses.push_back(std::move(pose));
    }
    return poses;
}

}  // namespace

json TransformJson(const Transform& transform) {
    const glm::vec3& t = transform.position;
    const glm::quat& r = transform.rotation;
    const glm::vec3& s = transform.scale;
    return json{{"t", Floats({t.x, t.y, t.z})}, {"r", Floats({r.x, r.y, r.z, r.w})}, {"s", Floats({s.x, s.y, s.z})}};
}

bool ReadTransformJson(const json& value, Transform& out) {
    if (!value.is_object()) return false;
    const auto t = value.find("t"), r = value.find("r"), s = value.find("s");
    if (t == value.end() || r == value.end() || !NumberArray(*t, 3) || !NumberArray(*r, 4)) return false;
    if (s != value.end() && !NumberArray(*s, 3)) return false;
    out.position = glm::vec3(Number((*t)[0]), Number((*t)[1]), Number((*t)[2]));
    out.rotation = UnitQuat(*r);
    if (s != value.end()) out.scale = glm::vec3(Number((*s)[0]), Number((*s)[1]), Number((*s)[2]));
    return true;
}

bool TransformIsFinite(const Transform& transform) {
    const glm::vec3& t = transform.position;
    const glm::quat& r = transform.rotation;
    const glm::vec3& s = transform.scale;
    for (const float v : {t.x, t.y, t.z, r.x, r.y, r.z, r.w, s.x, s.y, s.z})
        if (!std::isfinite(v)) return false;
    return true;
}

void PoseEditor::LoadPoses() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(poses_path, ec)) return;
    const json file = ReadPosesFile(poses_path);
    if (!file.is_object()) {
        status = "Couldn't read " + poses_path.string();
        poses_file_unreadable = true;
        return;
    }
    int refused = 0;
    std::vector<SavedPose> poses = PosesOfFile(file, refused);
    for (SavedPose& pose : poses) saved_poses.push_back(std::move(pose));
    if (refused > 0)
        Log(LogLevel::Warn, "Pose editor: %s: %d bone entries with numbers that aren't finite were left out",
            poses_path.string().c_str(), refused);
}

// A file that couldn't be read may be the user's work gone wrong: it stays as it is, and the
// poses go to a new name beside it.
void PoseEditor::SaveAfterUnreadableFile() {
    const std::filesystem::path kept = poses_path;
    poses_path = FreePosesName(kept);
    poses_file_unreadable = false;
    Log(LogLevel::Warn, "Pose editor: %s couldn't be read, so it is kept as it is and the poses go to %s",
        kept.string().c_str(), poses_path.string().c_str());
}

// Written whole through a temporary file and a rename, so a crash mid-write never leaves a
// broken poses file.
void PoseEditor::WritePoses() {
    if (poses_path.empty()) return;
    if (poses_file_unreadable) SaveAfterUnreadableFile();
    json poses = json::array();
    for (const SavedPose& pose : saved_poses) {
        json entries = json::object();
        for (const auto& [bone, transform] : pose.bones) entries[bone] = TransformJson(transform);
        poses.push_back(json{{"name", pose.name}, {"bones", std::move(entries)}});
    }
    json file = json::object();
    file["poses"] = std::move(poses);
    file["rest"] = RestJson();
    file["quillmoor_poses"] = 1;
    FileFailure failure;
    if (!ReplaceFileAtomically(poses_path, DumpPosesText(file), failure))
        Log(LogLevel::Warn, "Pose editor: couldn't write %s", poses_path.string().c_str());
}

bool PoseEditor::SavePose(Scene& scene, const std::string& name) {
    if (name.empty() || bones.empty()) return false;
    SavedPose pose;
    pose.name = name;
    for (const Bone& bone : bones) {
        const Transform* local = scene.registry.try_get<Transform>(bone.entity);
        pose.bones.emplace(bone.name, local ? *local : bone.rest);
    }
    auto same = std::find_if(saved_poses.begin(), saved_poses.end(), [&](const SavedPose& p) { return p.name == name; });
    if (same != saved_poses.end()) *same = std::move(pose);
    else saved_poses.push_back(std::move(pose));
    WritePoses();
    return true;
}

bool PoseEditor::ApplyPose(Scene& scene, const std::string& name) {
    auto found = std::find_if(saved_poses.begin(), saved_poses.end(), [&](const SavedPose& p) { return p.name == name; });
    if (found == saved_poses.end()) return false;
    const SavedPose& pose = *found;
    PushUndo(scene);
    int matched = 0;
    for (const Bone& bone : bones) {
        const auto stored = pose.bones.find(bone.name);
        Transform* local = scene.registry.try_get<Transform>(bone.entity);
        if (stored == pose.bones.end() || !local) continue;
        *local = stored->second;
        ++matched;
    }
    scene.UpdateWorldTransforms();
    RecordFeet(scene);
    pose_changed = pose_edited = true;
    status = "Pose \"" + name + "\": " + std::to_string(matched) + " of " + std::to_string(bones.size()) + " bones";
    return true;
}

json PoseEditor::RestJson() const {
    json rest = json::object();
    for (const Bone& bone : bones) rest[bone.name] = TransformJson(bone.rest);
    return rest;
}

json PoseEditor::PoseJson(Scene& scene) const {
    json pose = json::object();
    for (const Bone& bone : bones) {
        const Transform* local = scene.registry.try_get<Transform>(bone.entity);
        const glm::mat4 relative = glm::inverse(bone.rest.Matrix()) * (local ? *local : bone.rest).Matrix();
        const glm::quat r = QuatFromBasis(relative);
        pose[bone.name] = json{{"t", Floats({relative[3].x, relative[3].y, relative[3].z})}, {"r", Floats({r.x, r.y, r.z, r.w})}};
    }
    return pose;
}

// The live link's pose: each bone's local matrix is Rest x T(t) x R(r). Entries that aren't
// usable, or whose numbers aren't finite, leave their bone as it is.
void PoseEditor::ApplyPoseJson(Scene& scene, const json& value) {
    if (!value.is_object()) return;
    for (const Bone& bone : bones) {
        const auto entry = value.find(bone.name);
        if (entry == value.end() || !entry->is_object()) continue;
        const auto t = entry->find("t"), r = entry->find("r");
        if (t == entry->end() || r == entry->end() || !NumberArray(*t, 3) || !NumberArray(*r, 4)) continue;
        const glm::vec3 offset(Number((*t)[0]), Number((*t)[1]), Number((*t)[2]));
        const glm::mat4 local = bone.rest.Matrix() * glm::translate(glm::mat4(1.0f), offset) * glm::mat4_cast(UnitQuat(*r));
        Transform posed = Transform::FromMatrix(local);
        posed.scale = bone.rest.scale;
        Transform* target = scene.registry.try_get<Transform>(bone.entity);
        if (!target || !TransformIsFinite(posed)) continue;
        target->position = posed.position;
        target->rotation = posed.rotation;
        target->scale = posed.scale;
    }
    scene.UpdateWorldTransforms();
    RecordFeet(scene);
}

}  // namespace kx
