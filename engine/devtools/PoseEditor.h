#pragma once
// The model viewer's pose editor: it works straight on the Transform components of the shown
// model's bones, so what it changes is what the renderer draws and what the clip editor keys.
// Bone edits (turn, move, reach with planted feet), the undo history, the saved poses beside the
// model (hero.glb -> hero.poses.json), mirroring by side names, and the panel, handle and keys.
// Main thread only.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"
#include "scene/components/Transform.h"

struct ImDrawList;

namespace kx {

class Scene;
struct Camera;

// The side-name pairs: the names a bone's partner on the other side may have, most likely first
// (LeftHand.L gives RightHand.L, then LeftHand.R).
std::vector<std::string> OtherSideNames(std::string_view name);
// Whether the name carries a left-side marker ("Left", ".L", "_l", ... anywhere, or "L_" first).
bool IsLeftSideName(std::string_view name);

// A transform object of the poses file: {"r": [x, y, z, w], "s": [x, y, z], "t": [x, y, z]}.
nlohmann::json TransformJson(const Transform& transform);
// Reads one; false, leaving `out` as it was, when the value isn't a transform object. The
// rotation comes back unit length (the identity when it has none); a missing "s" keeps out.scale.
bool ReadTransformJson(const nlohmann::json& value, Transform& out);
// Whether every number of the transform is finite.
bool TransformIsFinite(const Transform& transform);

// The poses file of a model: its folder, its stem and ".poses.json".
std::filesystem::path PosesPathFor(const std::filesystem::path& model);

struct PoseEditor {
    enum class Mode : std::int32_t { Turn = 0, Move = 1 };

    struct Bone {
        entt::entity entity{entt::null};
        std::string name;
        std::int32_t parent = -1;    // the nearest bone above it; always lower than its own index
        Transform rest;              // its local transform when the editor was attached
        glm::quat rest_world_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    };
    // One undo or redo step: every bone's transform in bone order, and the clip editor's state.
    struct Snapshot {
        std::vector<Transform> transforms;
        std::shared_ptr<const void> extra;
    };
    struct SavedPose {
        std::string name;
        std::unordered_map<std::string, Transform> bones;
    };
    // The handle's drag in progress (the handle is drawn by the editor itself).
    struct HandleDrag {
        int axis = -1;                 // 0..2 while an axis or its ring is held, 3 the view ring
        glm::vec2 last_mouse{0.0f};
        float last_angle = 0.0f;
    };

    static constexpr std::size_t kUndoLimit = 200;
    // A poses file is outside input: no larger and no deeper than this is read.
    static constexpr std::uint64_t kMaxPosesFileBytes = std::uint64_t(64) << 20;
    static constexpr int kMaxPosesFileDepth = 64;

    bool posing = false;
    std::string status;
    std::function<std::shared_ptr<const void>()> capture_extra;
    std::function<void(Scene&, const std::shared_ptr<const void>&)> restore_extra;
    std::vector<Bone> bones;
    std::unordered_map<std::string, std::int32_t> bone_by_name;
    std::vector<std::int32_t> feet;
    std::vector<glm::vec3> foot_targets;
    std::vector<SavedPose> saved_poses;
    std::filesystem::path poses_path;
    std::int32_t selected = -1;
    std::int32_t hovered = -1;
    Mode mode = Mode::Turn;
    bool bone_axes = true;
    bool reach = true;
    bool plant_feet = false;
    bool show_bones = true;
    bool gizmo_was_using = false;
    std::deque<Snapshot> undo;  // oldest first; the oldest leaves once 200 are kept
    std::vector<Snapshot> redo;
    Transform clipboard;
    bool clipboard_valid = false;
    char pose_name[64] = {};
    char bone_filter[64] = {};
    std::int32_t from_clip = 0;
    float from_time = 0.0f;
    bool pose_changed = false;
    bool pose_edited = false;
    // The poses file held text that didn't parse: it is kept, and saving goes to a new name.
    bool poses_file_unreadable = false;
    HandleDrag handle;

    // ---- the model and the bone edits
    void Attach(Scene& scene, const std::filesystem::path& model);
    std::int32_t FindBone(std::string_view name) const;
    void TurnBone(Scene& scene, std::int32_t bone, glm::vec3 axis, float degrees);
    void MoveBone(Scene& scene, std::int32_t bone, glm::vec3 offset, bool reachWithLimb);
    void Reach(Scene& scene, std::int32_t bone, glm::vec3 target, glm::quat keepWorldRotation);
    void AfterEdit(Scene& scene);
    void RecordFeet(Scene& scene);
    void SetPlantFeet(Scene& scene, bool on);
    void PushUndo(Scene& scene);
    void Undo(Scene& scene);
    void Redo(Scene& scene);
    Snapshot Capture(Scene& scene) const;
    // Capture into a snapshot whose memory is reused.
    void CaptureInto(Scene& scene, Snapshot& snapshot) const;
    void Restore(Scene& scene, const Snapshot& snapshot);
    void ApplyRest(Scene& scene);
    void Refresh(Scene& scene);

    // ---- saved poses and the JSON forms of a pose
    void LoadPoses();
    void WritePoses();
    bool SavePose(Scene& scene, const std::string& name);
    bool ApplyPose(Scene& scene, const std::string& name);
    nlohmann::json RestJson() const;
    nlohmann::json PoseJson(Scene& scene) const;
    void ApplyPoseJson(Scene& scene, const nlohmann::json& value);

    // ---- mirroring
    std::int32_t MirrorBoneOf(std::int32_t bone) const;
    void MirrorBones(Scene& scene, const std::vector<std::int32_t>& list, bool includeUnpaired);
    void MirrorSelected(Scene& scene);
    void MirrorPose(Scene& scene);
    void MirrorLeftToRight(Scene& scene);
    void MirrorRightToLeft(Scene& scene);

    // ---- the panel, the handle and the keys (drawn with the viewer's interface)
    void DrawPanel(Scene& scene, const std::vector<std::string>& clipNames, const std::vector<float>& clip_lengths);
    // True when the handle is hovered or dragged or a bone is under the mouse.
    bool DrawGizmo(Scene& scene, const Camera& camera, glm::vec2 size, bool hover, bool click, glm::vec2 mouse);
    void HandleKeys(Scene& scene, bool ctrl, bool shift, bool z, bool y, bool r, bool m);

    // Every bone back to its rest transform, with the world transforms and the feet after it
    // (the panel's "Rest pose" and ApplyRest share it).
    void ResetToRest(Scene& scene);
    // The pose of a scene clip at a time, through the scene's own playback.
    void TakeClipFrame(Scene& scene, std::int32_t clip, float time);

    struct HandleFrame;   // one frame of the handle on screen (the panel's file)

private:
    void DrawBoneControls(Scene& scene);
    void DrawBoneButtons(Scene& scene);
    void DrawWholePoseControls(Scene& scene);
    void DrawClipFrameRow(Scene& scene, const std::vector<std::string>& clipNames, const std::vector<float>& clip_lengths);
    void DrawSavedPoses(Scene& scene);
    void DrawBoneList();
    void DrawBoneDots(const std::vector<glm::vec2>& points, const std::vector<char>& visible, ImDrawList* draw) const;
    bool DrawHandle(Scene& scene, const Camera& camera, const glm::mat4& viewProj, glm::vec2 size, bool hover,
                    glm::vec2 mouse, ImDrawList* draw);
    void StartDrag(Scene& scene, int axis, glm::vec2 centre, glm::vec2 mouse);
    void DragHandle(Scene& scene, const HandleFrame& frame, glm::vec2 mouse, const glm::mat4& world);
    void ApplyHandleMatrix(Scene& scene, const glm::mat4& moved, const glm::mat4& before);
    // Reach without the closing world-transform pass (the edit that calls it runs one); false
    // when the bone has no limb.
    bool ReachLimb(Scene& scene, std::int32_t bone, glm::vec3 target, glm::quat keepWorldRotation);
    // ReachLimb keeping the world rotation given, or without one the end bone's own; a caller that
    // has just refreshed the bone's chain of world matrices says so.
    bool ReachLimbWith(Scene& scene, std::int32_t bone, glm::vec3 target, const glm::quat* keepWorldRotation,
                       bool refreshChain = true);
    void HoldPlantedFeet(Scene& scene);
    bool ValidBone(std::int32_t bone) const { return bone >= 0 && bone < static_cast<std::int32_t>(bones.size()); }
    void CollectBones(Scene& scene);
    void FindFeet();
    void SaveAfterUnreadableFile();
};

}  // namespace kx
