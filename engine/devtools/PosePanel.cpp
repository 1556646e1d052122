// The pose editor's face in the model viewer: its panel in the Pose section, the handle on the
// selected bone with the bone dots and picking, drawn over the 3D view with the interface.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>
#include <imgui.h>

#include "devtools/PoseEditor.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

constexpr float kHandlePixels = 90.0f;   // the handle's arms and rings on screen
// The mouse must be closer than this to an arm or ring to grab it.
constexpr float kGrabPixels = 7.0f;
// Each segment spans 7.5 degrees of the ring.
constexpr int kRingSegments = 48;
constexpr float kViewRingScale = 1.25f;   // the screen axis's ring, outside the three axis rings

// Applies to the item submitted last, so it must be called straight after the widget it describes.
// The "%s" keeps a percent sign in the text from being read as a format.
void Tooltip(const char* text, bool whenDisabled = false) {
    if (ImGui::IsItemHovered(whenDisabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) ImGui::SetTooltip("%s", text);
}

void TitledSeparator(const std::string& title) {
    ImGui::Separator();
    ImGui::TextUnformatted(title.c_str());
}

std::string Lower(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be in a plain char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int AncestorCount(const std::vector<PoseEditor::Bone>& bones, int bone) {
    int depth = 0;
    // A root bone gives 0. The limit of 64 ends the walk even if the parent links should form a
    // loop.
    for (int up = bones[bone].parent; up >= 0 && depth < 64; up = bones[up].parent) ++depth;
    return depth;
}

// A world point on the screen: false behind the camera.
bool Project(const glm::mat4& viewProj, glm::vec3 point, glm::vec2 size, glm::vec2& screen) {
    const glm::vec4 clip = viewProj * glm::vec4(point, 1.0f);
    if (clip.w <= 1e-5f) return false;
    // Clip coordinates run from -1 to 1 with y up, the screen from 0 to size with y down. In an
    // 800 by 600 view, (0, 0) lands on (400, 300) and y = 1 on the top edge. When the point is
    // rejected above, `screen` is left as it was.
    screen = glm::vec2((clip.x / clip.w * 0.5f + 0.5f) * size.x, (0.5f - clip.y / clip.w * 0.5f) * size.y);
    return true;
}

float DistanceToSegment(glm::vec2 p, glm::vec2 a, glm::vec2 b) {
    const glm::vec2 ab = b - a;
    // The clamp keeps the nearest point between the ends, and a segment of no length counts as the
    // point a. For p (5, 3) and a segment from (0, 0) to (10, 0), t is 0.5 and the distance 3.
    const float t = glm::dot(ab, ab) > 0.0f ? std::clamp(glm::dot(p - a, ab) / glm::dot(ab, ab), 0.0f, 1.0f) : 0.0f;
    return glm::length(p - (a + ab * t));
}

// Takes axis 0 to 3, where 3 is the view ring. The second colour of each row is the lit one.
ImU32 AxisColour(int axis, bool lit) {
    const ImU32 colours[4][2] = {{IM_COL32(210, 60, 60, 230), IM_COL32(255, 140, 120, 255)},
                                 {IM_COL32(60, 190, 60, 230), IM_COL32(150, 255, 140, 255)},
                                 {IM_COL32(60, 100, 230, 230), IM_COL32(140, 180, 255, 255)},
                                 {IM_COL32(200, 200, 200, 200), IM_COL32(255, 255, 255, 255)}};
    return colours[axis][lit ? 1 : 0];
}

}  // namespace

// The handle of one frame: where the bone is on screen, its three axes in the world and the
// world length that shows as kHandlePixels.
struct PoseEditor::HandleFrame {
    glm::mat4 viewProj{1.0f};
    glm::vec2 size{0.0f};
    glm::vec3 origin{0.0f};
    glm::vec2 centre{0.0f};
    glm::vec3 axes[4];                      // the fourth: the view axis, a Turn handle's outer ring
    // Loops over the axes stop here. It stays 3 for Move, where the fourth axis is not filled in,
    // and becomes 4 for Turn.
    int axisCount = 3;
    glm::vec3 forward{0.0f, 0.0f, -1.0f};   // the camera's view direction, right and up
    glm::vec3 right{1.0f, 0.0f, 0.0f}, up{0.0f, 1.0f, 0.0f};
    float worldLength = 1.0f;
    // True draws and drags rings, false arrows.
    bool turn = true;
};

namespace {

using HandleFrame = PoseEditor::HandleFrame;

// The screen polyline of an axis arm (two points) or of a ring (kRingSegments + 1 points).
std::vector<glm::vec2> HandleShape(const HandleFrame& frame, int axis) {
    std::vector<glm::vec2> points;
    glm::vec2 screen;
    if (!frame.turn) {
        points.push_back(frame.centre);
        // If the tip is behind the camera only the centre is returned, and loops over the
        // segments, which start at the second point, then do nothing.
        if (Project(frame.viewProj, frame.origin + frame.axes[axis] * frame.worldLength, frame.size, screen))
            points.push_back(screen);
        return points;
    }
    const bool viewRing = axis == 3;
    // A ring lies in the plane of the two other axes: for axis 1 they are axes 2 and 0. The view
    // ring uses the camera's right and up instead, so it faces the viewer as a circle.
    const glm::vec3 u = viewRing ? frame.right : frame.axes[(axis + 1) % 3];
    const glm::vec3 v = viewRing ? frame.up : frame.axes[(axis + 2) % 3];
    const float radius = frame.worldLength * (viewRing ? kViewRingScale : 1.0f);
    // The last step comes back to the starting angle and closes the ring. Points behind the camera
    // are left out, so callers must go by the size of the result.
    for (int i = 0; i <= kRingSegments; ++i) {
        const float a = 6.2831853f * static_cast<float>(i) / kRingSegments;
        if (Project(frame.viewProj, frame.origin + (u * std::cos(a) + v * std::sin(a)) * radius, frame.size, screen))
            points.push_back(screen);
    }
    return points;
}

// The search starts at the grab distance, so -1 comes back unless some segment is strictly closer
// than that. On equal distances the lower axis keeps the grab.
int GrabbedAxis(const HandleFrame& frame, glm::vec2 mouse) {
    int best = -1;
    float nearest = kGrabPixels;
    for (int axis = 0; axis < frame.axisCount; ++axis) {
        const std::vector<glm::vec2> shape = HandleShape(frame, axis);
        for (std::size_t i = 1; i < shape.size(); ++i) {
            const float d = DistanceToSegment(mouse, shape[i - 1], shape[i]);
            if (d < nearest) nearest = d, best = axis;
        }
    }
    return best;
}

}  // namespace

void PoseEditor::DrawPanel(Scene& scene, const std::vector<std::string>& clipNames, const std::vector<float>& clip_lengths) {
    if (bones.empty()) {
        ImGui::TextDisabled("This model has no skeleton to pose.");
        return;
    }
    ImGui::Checkbox("Pose it", &posing);
    Tooltip("Stops the animation: click a bone on the model (or in the list) and turn it with the handle");
    ImGui::SameLine();
    ImGui::TextDisabled("%zu bones", bones.size());
    // Everything below is shown only while posing is on.
    if (!posing) return;

    // Radio buttons work on an int, so the mode is copied out and back. The button values 0 and 1
    // must match the order of Mode.
    int modeValue = static_cast<int>(mode);
    ImGui::RadioButton("Turn", &modeValue, 0);
    ImGui::SameLine();
    ImGui::RadioButton("Move", &modeValue, 1);
    mode = static_cast<Mode>(modeValue);
    ImGui::SameLine();
    if (mode == Mode::Move) {
        ImGui::Checkbox("IK", &reach);
        Tooltip("Moving a hand or foot bends the arm or leg to reach (off: the bone moves alone)");
    } else {
        ImGui::Checkbox("Bone's axes", &bone_axes);
        Tooltip("The handle along the bone's own axes (off: the world's)");
    }
    // The checkbox returns true on any change, so the second test limits the recording to the
    // moment it is switched on.
    if (ImGui::Checkbox("Keep feet planted", &plant_feet) && plant_feet) RecordFeet(scene);
    Tooltip(feet.empty() ? "No bones named foot in this skeleton"
                         : "The legs bend to keep the feet where they are while the hips and body move");
    ImGui::SameLine();
    ImGui::Checkbox("Show bones", &show_bones);

    if (ValidBone(selected)) DrawBoneControls(scene);
    else ImGui::TextDisabled("Click a bone on the model to pick it.");
    DrawWholePoseControls(scene);
    // The row clamps its index to count - 1 and then reads that name, so it must not be drawn for
    // an empty list.
    if (!clipNames.empty()) DrawClipFrameRow(scene, clipNames, clip_lengths);
    DrawSavedPoses(scene);
    if (!status.empty()) ImGui::TextWrapped("%s", status.c_str());
    DrawBoneList();
}

// Expects a valid `selected`, which DrawPanel checks before calling.
void PoseEditor::DrawBoneControls(Scene& scene) {
    Bone& bone = bones[selected];
    Transform& local = scene.registry.get<Transform>(bone.entity);
    TitledSeparator(bone.name);
    const float width = ImGui::GetContentRegionAvail().x - 60.0f;
    // The angles are worked out from the quaternion each frame, not stored, so the same rotation
    // may come back as a different set of three numbers.
    glm::vec3 degrees = glm::eulerAngles(local.rotation) * 57.29578f;
    ImGui::SetNextItemWidth(width);
    const bool turned = ImGui::DragFloat3("Turn##bone", &degrees.x, 0.5f, -180.0f, 180.0f, "%.1f", ImGuiSliderFlags_AlwaysClamp);
    // True only in the frame the field is taken hold of, so a whole drag makes one undo step. It
    // stands before the write below so that the step holds the old pose.
    if (ImGui::IsItemActivated()) PushUndo(scene);
    if (turned) {
        scene.registry.get<Transform>(bone.entity).rotation = glm::normalize(glm::quat(degrees * 0.017453292f));
        AfterEdit(scene);
    }
    // Fetched after the turn has been applied, so the position shown includes whatever that edit
    // changed.
    Transform& moved = scene.registry.get<Transform>(bone.entity);
    ImGui::SetNextItemWidth(width);
    glm::vec3 position = moved.position;
    // Equal lower and upper limits mean no limit in ImGui. At 0.002 per pixel, a drag of 100
    // pixels moves the bone 0.2.
    const bool shifted = ImGui::DragFloat3("Move##bone", &position.x, 0.002f, 0.0f, 0.0f, "%.3f");
    if (ImGui::IsItemActivated()) PushUndo(scene);
    if (shifted) {
        scene.registry.get<Transform>(bone.entity).position = position;
        AfterEdit(scene);
    }
    DrawBoneButtons(scene);
}

void PoseEditor::DrawBoneButtons(Scene& scene) {
    const Bone& bone = bones[selected];
    if (ImGui::Button("Reset bone")) {
        PushUndo(scene);
        // Resets the whole local transform, not just the rotation.
        scene.registry.get<Transform>(bone.entity) = bone.rest;
        AfterEdit(scene);
    }
    ImGui::SameLine();
    if (ImGui::Button("Copy")) {
        clipboard = scene.registry.get<Transform>(bone.entity);
        clipboard_valid = true;
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!clipboard_valid);
    if (ImGui::Button("Paste")) {
        PushUndo(scene);
        // Only the rotation is pasted, although Copy keeps the whole transform. The bone's
        // position and scale stay its own, so pasting onto another bone does not change its offset
        // from its parent.
        scene.registry.get<Transform>(bone.entity).rotation = clipboard.rotation;
        AfterEdit(scene);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(MirrorBoneOf(selected) < 0);
    if (ImGui::Button("Mirror (M)")) MirrorSelected(scene);
    ImGui::EndDisabled();
    // The flag lets the tooltip show while the button is greyed out.
    Tooltip("This bone's turn onto its partner on the other side", true);
}

void PoseEditor::DrawWholePoseControls(Scene& scene) {
    TitledSeparator("Whole pose");
    if (ImGui::Button("Left to right")) MirrorLeftToRight(scene);
    ImGui::SameLine();
    if (ImGui::Button("Right to left")) MirrorRightToLeft(scene);
    ImGui::SameLine();
    if (ImGui::Button("Rest pose")) ApplyRest(scene);
    // BeginDisabled and EndDisabled are called whether or not there is anything to undo, since
    // ImGui needs them in pairs.
    ImGui::BeginDisabled(undo.empty());
    if (ImGui::Button("Undo")) Undo(scene);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::BeginDisabled(redo.empty());
    if (ImGui::Button("Redo")) Redo(scene);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::TextDisabled("Ctrl+Z, Ctrl+Y");
}

void PoseEditor::DrawClipFrameRow(Scene& scene, const std::vector<std::string>& clipNames, const std::vector<float>& clip_lengths) {
    const int count = static_cast<int>(clipNames.size());
    // The index is kept between frames and may come from a longer list: index 5 with three clips
    // becomes 2.
    from_clip = std::clamp(from_clip, 0, count - 1);
    ImGui::SetNextItemWidth(150.0f);
    if (ImGui::BeginCombo("##fromclip", clipNames[from_clip].c_str())) {
        // Choosing another clip restarts at time 0, as the old time may lie past its end.
        for (int i = 0; i < count; ++i)
            if (ImGui::Selectable(clipNames[i].c_str(), i == from_clip)) from_clip = i, from_time = 0.0f;
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    // A clip without a listed length counts as 0. The slider's top is then 0.001, which keeps its
    // range from being empty.
    const float length = from_clip < static_cast<int>(clip_lengths.size()) ? clip_lengths[from_clip] : 0.0f;
    ImGui::SetNextItemWidth(90.0f);
    const bool slid = ImGui::SliderFloat("##fromtime", &from_time, 0.0f, std::max(0.001f, length), "%.2f s");
    if (ImGui::IsItemActivated()) PushUndo(scene);
    ImGui::SameLine();
    const bool take = ImGui::Button("Take frame");
    // The button applies the frame without moving the slider, for instance right after another
    // clip is chosen. Sliding has its own undo step, pushed when the slider is grabbed.
    if (take) PushUndo(scene);
    if (slid || take) TakeClipFrame(scene, from_clip, from_time);
}

void PoseEditor::DrawSavedPoses(Scene& scene) {
    TitledSeparator("Saved poses");
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 60.0f);
    const bool entered = ImGui::InputTextWithHint("##posename", "Name", pose_name, sizeof pose_name, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine();
    const bool save = ImGui::Button("Save");
    // Enter and the button do the same. An empty name is ignored, and the status changes only if
    // SavePose reports success.
    if ((save || entered) && pose_name[0] != '\0' && SavePose(scene, pose_name))
        status = "Saved \"" + std::string(pose_name) + "\" to " + poses_path.string();
    // Removal waits until the loop is over, because erasing inside it would shift the entries
    // still to be drawn.
    int removed = -1;
    for (int i = 0; i < static_cast<int>(saved_poses.size()); ++i) {
        // The "x" buttons share one label, so the index is what tells them apart for ImGui.
        ImGui::PushID(i);
        if (ImGui::SmallButton("x")) removed = i;
        ImGui::SameLine();
        if (ImGui::Selectable(saved_poses[i].name.c_str())) {
            // A copy, so the name stays good for the text box whatever ApplyPose does to the list.
            const std::string name = saved_poses[i].name;
            ApplyPose(scene, name);
            std::snprintf(pose_name, sizeof pose_name, "%s", name.c_str());
        }
        ImGui::PopID();
    }
    if (removed >= 0) {
        saved_poses.erase(saved_poses.begin() + removed);
        WritePoses();
    }
    if (saved_poses.empty()) ImGui::TextDisabled("None yet: name the pose and Save.");
}

void PoseEditor::DrawBoneList() {
    if (!ImGui::TreeNode("Bones")) return;
    ImGui::SetNextItemWidth(-1.0f);
    ImGui::InputTextWithHint("##bonefilter", "Find a bone", bone_filter, sizeof bone_filter);
    const std::string filter = Lower(bone_filter);
    ImGui::BeginChild("bones", ImVec2(0.0f, 180.0f), true);
    for (int i = 0; i < static_cast<int>(bones.size()); ++i) {
        // The filter matches anywhere in the name, whatever the case: "arm" finds "LeftForeArm".
        if (!filter.empty() && Lower(bones[i].name).find(filter) == std::string::npos) continue;
        ImGui::PushID(i);
        // Each ancestor adds 8 pixels, so a bone three levels down is set in by 24. A filtered
        // list stays flat, since the parents may not be in it.
        if (filter.empty()) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 8.0f * AncestorCount(bones, i));
        if (ImGui::Selectable(bones[i].name.c_str(), i == selected)) selected = i;
        ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::TreePop();
}

bool PoseEditor::DrawGizmo(Scene& scene, const Camera& camera, glm::vec2 size, bool hover, bool click, glm::vec2 mouse) {
    // The size test also guards the aspect ratio below against a division by zero.
    if (!posing || bones.empty() || size.x < 1.0f || size.y < 1.0f) return false;
    const glm::mat4 viewProj = camera.ProjectionMatrix(size.x / size.y) * camera.ViewMatrix();
    ImDrawList* draw = ImGui::GetBackgroundDrawList();
    // The handle goes first: a drag changes the pose, and the world transforms are refreshed after
    // it, so the dots follow in the same frame.
    const bool busy = ValidBone(selected) && DrawHandle(scene, camera, viewProj, size, hover, mouse, draw);
    scene.UpdateWorldTransforms();
    std::vector<glm::vec2> points(bones.size());
    std::vector<char> visible(bones.size());
    for (std::size_t i = 0; i < bones.size(); ++i)
        visible[i] = Project(viewProj, glm::vec3(scene.WorldMatrix(bones[i].entity)[3]), size, points[i]);
    hovered = -1;
    // While the handle is hovered or held no dot can be picked, so grabbing a ring that crosses a
    // dot does not change the selection.
    if (hover && !busy) {
        // A squared distance, so a dot is picked within 10 pixels. An offset of (6, 7) gives 85
        // and counts, (8, 8) gives 128 and does not.
        float nearest = 100.0f;
        for (std::size_t i = 0; i < bones.size(); ++i) {
            const glm::vec2 d = points[i] - mouse;
            if (visible[i] && glm::dot(d, d) < nearest) nearest = glm::dot(d, d), hovered = static_cast<std::int32_t>(i);
        }
    }
    if (show_bones) DrawBoneDots(points, visible, draw);
    // The handle has already been drawn by now, so it appears on the newly picked bone in the next
    // frame.
    if (click && hovered >= 0) selected = hovered;
    return busy || hovered >= 0;
}

void PoseEditor::DrawBoneDots(const std::vector<glm::vec2>& points, const std::vector<char>& visible, ImDrawList* draw) const {
    auto at = [&](std::size_t i) { return ImVec2(points[i].x, points[i].y); };
    // Lines come before the dots so that the dots cover their ends. A line needs both ends in
    // front of the camera, as a hidden bone has no screen point.
    for (std::size_t i = 0; i < bones.size(); ++i) {
        const std::int32_t parent = bones[i].parent;
        if (parent < 0 || !visible[i] || !visible[parent]) continue;
        const bool chosen = static_cast<std::int32_t>(i) == selected;
        draw->AddLine(at(parent), at(i), chosen ? IM_COL32(255, 170, 40, 230) : IM_COL32(255, 255, 255, 120), chosen ? 2.5f : 1.5f);
    }
    for (std::size_t i = 0; i < bones.size(); ++i) {
        if (!visible[i]) continue;
        const std::int32_t index = static_cast<std::int32_t>(i);
        if (index == selected) draw->AddCircleFilled(at(i), 5.0f, IM_COL32(255, 170, 40, 255));
        else if (index == hovered) draw->AddCircleFilled(at(i), 5.0f, IM_COL32(120, 200, 255, 255));
        else draw->AddCircleFilled(at(i), 3.0f, IM_COL32(255, 255, 255, 170));
    }
    if (hovered >= 0 && visible[hovered])
        draw->AddText(ImVec2(points[hovered].x + 8.0f, points[hovered].y - 8.0f), IM_COL32(255, 255, 255, 230), bones[hovered].name.c_str());
}

// The handle on the selected bone: three arrows (Move, the world's axes) or three rings (Turn,
// the bone's or the world's axes) and a ring about the view axis around them. A drag pushes one undo step when it starts. True while the
// handle is hovered or held.
bool PoseEditor::DrawHandle(Scene& scene, const Camera& camera, const glm::mat4& viewProj, glm::vec2 size, bool hover,
                            glm::vec2 mouse, ImDrawList* draw) {
    const entt::entity entity = bones[selected].entity;
    const glm::mat4 world = scene.WorldMatrix(entity);
    HandleFrame frame;
    frame.viewProj = viewProj;
    frame.size = size;
    frame.origin = glm::vec3(world[3]);
    frame.turn = mode == Mode::Turn;
    if (!Project(viewProj, frame.origin, size, frame.centre)) return false;
    const glm::mat3 basis = glm::mat3_cast(QuatFromBasis(world));
    // QuatFromBasis gives pure rotation axes for the bone. The Move arrows keep to the world's
    // axes even when the bone's axes are switched on.
    for (int axis = 0; axis < 3; ++axis) frame.axes[axis] = frame.turn && bone_axes ? basis[axis] : glm::mat3(1.0f)[axis];
    frame.forward = camera.Forward();
    frame.right = camera.Right();
    frame.up = camera.Up();
    if (frame.turn) {
        frame.axes[3] = frame.forward;   // the screen's ring turns about the view axis
        frame.axisCount = 4;
    }
    // The world length that shows as kHandlePixels across the view at the bone.
    glm::vec2 probe;
    const float step = 0.1f;
    // The probe goes along the camera's right, so it is not foreshortened by the view direction.
    // If 0.1 units show as 30 pixels, the handle's length becomes 90 / 30 * 0.1 = 0.3 units.
    const bool probed = Project(viewProj, frame.origin + camera.Right() * step, size, probe);
    const float pixelsPerStep = probed ? std::max(glm::length(probe - frame.centre), 1e-3f) : 1.0f;
    frame.worldLength = std::clamp(kHandlePixels / pixelsPerStep * step, 1e-4f, 1e4f);

    const bool down = ImGui::GetIO().MouseDown[0];
    // A held axis stays grabbed however far the mouse strays from it. Hovering matters only before
    // the drag starts.
    const int grab = handle.axis >= 0 ? handle.axis : (hover ? GrabbedAxis(frame, mouse) : -1);
    // StartDrag sets the axis, so the drag below already runs in this frame, but with no travel,
    // since it records the current mouse position.
    if (handle.axis < 0 && grab >= 0 && ImGui::IsMouseClicked(0) && hover) StartDrag(scene, grab, frame.centre, mouse);
    // Goes by the button state and not by hover, so letting go outside the view also ends the
    // drag.
    if (handle.axis >= 0 && !down) handle.axis = -1;
    const bool held = handle.axis >= 0;
    gizmo_was_using = held;
    if (held) DragHandle(scene, frame, mouse, world);
    // The shapes use the frame worked out before this frame's drag, so the handle follows the bone
    // one frame later.
    for (int axis = 0; axis < frame.axisCount; ++axis) {
        const std::vector<glm::vec2> shape = HandleShape(frame, axis);
        for (std::size_t i = 1; i < shape.size(); ++i)
            draw->AddLine(ImVec2(shape[i - 1].x, shape[i - 1].y), ImVec2(shape[i].x, shape[i].y), AxisColour(axis, axis == grab), 2.5f);
    }
    return held || grab >= 0;
}

void PoseEditor::StartDrag(Scene& scene, int axis, glm::vec2 centre, glm::vec2 mouse) {
    // Called once per drag and before the bone moves, so one undo takes back the whole drag.
    PushUndo(scene);
    handle.axis = axis;
    handle.last_mouse = mouse;
    // Measured from the bone's screen point: 0 to its right and a quarter turn straight below, as
    // y runs down.
    handle.last_angle = std::atan2(mouse.y - centre.y, mouse.x - centre.x);
}

// One frame of a drag: an arrow moves the bone along its axis by the mouse's travel along the
// arrow on screen; a ring turns it by the mouse's turn about the bone's screen point.
void PoseEditor::DragHandle(Scene& scene, const HandleFrame& frame, glm::vec2 mouse, const glm::mat4& world) {
    const int axis = handle.axis;
    glm::mat4 moved = world;
    if (!frame.turn) {
        glm::vec2 tip;
        if (!Project(frame.viewProj, frame.origin + frame.axes[axis] * frame.worldLength, frame.size, tip)) return;
        const glm::vec2 arm = tip - frame.centre;
        const float armPixels = glm::length(arm);
        // An arrow pointing almost at the viewer has hardly any length on screen, and dividing by
        // it would throw the bone far away.
        if (armPixels < 1.0f) return;
        // The mouse's travel is projected onto the arrow and scaled from pixels to world units. If
        // the arrow is 60 pixels long and stands for 0.3 units, 20 pixels along it move the bone
        // 0.1.
        const float along = glm::dot(mouse - handle.last_mouse, arm / armPixels) / armPixels * frame.worldLength;
        moved = glm::translate(glm::mat4(1.0f), frame.axes[axis] * along) * world;
    } else {
        const float angle = std::atan2(mouse.y - frame.centre.y, mouse.x - frame.centre.x);
        float turn = angle - handle.last_angle;
        // atan2 jumps by a full turn at the left of the centre. Going from 3.1 to -3.1 gives -6.2,
        // which the wrap brings back to the real step of about 0.08.
        if (turn > 3.14159265f) turn -= 6.2831853f;
        if (turn < -3.14159265f) turn += 6.2831853f;
        handle.last_angle = angle;
        // The screen's y runs down, so a growing angle looks clockwise: a turn about the axis
        // pointing away from the viewer.
        const float facing = glm::dot(frame.axes[axis], frame.forward) >= 0.0f ? 1.0f : -1.0f;
        const glm::mat4 spin = glm::rotate(glm::mat4(1.0f), turn * facing, frame.axes[axis]);
        // Moves the bone's origin to zero, spins and moves it back, so the bone turns in place and
        // does not swing about the world's origin.
        moved = glm::translate(glm::mat4(1.0f), frame.origin) * spin * glm::translate(glm::mat4(1.0f), -frame.origin) * world;
    }
    // Each frame applies only the travel since the last one. The early returns above skip this, so
    // travel they did not use still counts later.
    handle.last_mouse = mouse;
    ApplyHandleMatrix(scene, moved, world);
}

void PoseEditor::ApplyHandleMatrix(Scene& scene, const glm::mat4& moved, const glm::mat4& before) {
    const std::int32_t parent = bones[selected].parent;
    // Reaching needs a parent and a grandparent, the two joints above the bone that can bend.
    // Without them the bone moves alone.
    const bool reaching = mode == Mode::Move && reach && parent >= 0 && bones[parent].parent >= 0;
    if (reaching) {
        // The world rotation from before the drag is passed along with the new target position.
        ReachLimb(scene, selected, glm::vec3(moved[3]), QuatFromBasis(before));
    } else {
        const entt::entity entity = bones[selected].entity;
        // A copy and not a reference, since SetWorldMatrix changes the transform. Afterwards Move
        // keeps only the new position and Turn only the new rotation, so small errors from the
        // matrix cannot build up in the other parts during a long drag.
        const Transform kept = scene.registry.get<Transform>(entity);
        scene.SetWorldMatrix(entity, moved);
        Transform& local = scene.registry.get<Transform>(entity);
        if (mode == Mode::Move) local.rotation = kept.rotation;
        else local.position = kept.position;
        local.scale = kept.scale;
    }
    AfterEdit(scene);
}

}  // namespace kx
