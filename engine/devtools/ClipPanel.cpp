// The clip editor's face: its section of the viewer's side window, the "Timeline" window along
// the bottom with the transport, the keying buttons, the ruler and the key rows, and its keys.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <imgui.h>

#include "base/Files.h"
#include "devtools/ClipEditor.h"
#include "devtools/PoseEditor.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Sizes at scale 1, multiplied by the scale where they are used. The area's 64 is the ruler's 20
// and two rows of 22.
constexpr float kLabelColumn = 140.0f;
constexpr float kRulerHeight = 20.0f;
constexpr float kRowHeight = 22.0f;
constexpr float kAreaHeight = 64.0f;

}  // namespace

// Where the track area's time axis lies on screen, and the two key rows.
struct ClipEditor::TrackAxis {
    // Time 0 lies at `a` and `length` at `b`; the label column is left of `a`. `length` has to be
    // above zero because X divides by it, and DrawTimeline passes at least 0.001.
    float x0, y0, width, a, b, length, scale;
    // With a = 140, b = 640 and a length of 2 s, 0.5 s lies at 140 + 500 * 0.5 / 2 = 265. Nothing
    // is clamped, so a time past the end lands right of `b`.
    float X(float t) const { return a + (b - a) * t / length; }
    // The inverse of X. The floor of one pixel avoids dividing by zero or a negative width in a
    // very narrow window. A mouse left of `a` gives a negative time, so callers clamp.
    float TimeAt(float mx) const { return (mx - a) / std::max(1.0f, b - a) * length; }
    float RowOne() const { return y0 + kRulerHeight * scale; }
    float RowTwo() const { return RowOne() + kRowHeight * scale; }
};

namespace {

// Speaks for the ImGui item submitted just before, so it has to follow its widget directly.
// Disabled items count as hovered only when `whenDisabled` is set. The text goes through "%s", so
// a percent sign in it is harmless.
void Tooltip(const char* text, bool whenDisabled = false) {
    if (ImGui::IsItemHovered(whenDisabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) ImGui::SetTooltip("%s", text);
}

ImU32 Rgb(int r, int g, int b) {
    return IM_COL32(r, g, b, 255);
}

void DrawDiamond(ImDrawList* draw, ImVec2 centre, float scale, bool picked) {
    const float r = 5.0f * scale;
    const ImVec2 p1(centre.x - r, centre.y), p2(centre.x, centre.y - r), p3(centre.x + r, centre.y), p4(centre.x, centre.y + r);
    draw->AddQuadFilled(p1, p2, p3, p4, picked ? Rgb(255, 220, 80) : Rgb(210, 210, 220));
    draw->AddQuad(p1, p2, p3, p4, Rgb(20, 20, 20), 1.0f);
}

void DrawTicks(ImDrawList* draw, const ClipEditor::TrackAxis& axis, int frames, float frame) {
    const float perFrame = (axis.b - axis.a) / static_cast<float>(frames);
    // With 60 frames over 500 pixels a frame is 8.3 pixels wide. At scale 1 that gives a label
    // every 10 frames, with minor ticks on the frames between.
    const int step = RulerTickStep(perFrame, axis.scale);
    const float ruler = kRulerHeight * axis.scale;
    // Without minor ticks only the labelled frames draw anything, so a very long clip costs
    // one step a label.
    const int advance = perFrame >= 4.0f ? 1 : step;
    for (int j = 0; j <= frames; j += advance) {
        // Placed by time, not by j * perFrame, because `frames` is rounded and the clip may not
        // last a whole number of frames.
        const float x = axis.a + static_cast<float>(j) * frame * (axis.b - axis.a) / axis.length;
        // The rounded count can reach past the end: 1.02 s at 30 fps rounds to 31 frames, and
        // frame 31 would lie at 1.033 s.
        if (x > axis.b + 0.5f) break;
        if (j % step == 0) {
            draw->AddLine(ImVec2(x, axis.y0), ImVec2(x, axis.y0 + ruler), Rgb(170, 170, 180), 1.0f);
            draw->AddText(ImVec2(x + 3.0f, axis.y0 + 1.0f), Rgb(200, 200, 210), std::to_string(j).c_str());
        } else if (perFrame >= 4.0f) {
            draw->AddLine(ImVec2(x, axis.y0 + 0.6f * ruler), ImVec2(x, axis.y0 + ruler), Rgb(100, 100, 110), 1.0f);
        }
    }
}

}  // namespace

// The smallest step that keeps labels at least 48 scaled pixels apart. At 8 pixels a frame and
// scale 1, a step of 5 gives 40, too little, so 10 is used. When even 1200 is too tight it is used
// anyway, so the result is never zero and DrawTicks can take a remainder by it.
int RulerTickStep(float pixelsPerFrame, float scale) {
    for (const int step : {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200})
        if (static_cast<float>(step) * pixelsPerFrame >= 48.0f * scale) return step;
    return 1200;
}

// ---- the side panel's section

void ClipEditor::StartTimeline(Scene& scene) {
    // The scene's list of playing clips is emptied before the working clip's pose at the playhead
    // is applied. Without a clip the bones stay as they are.
    scene.playing.clear();
    pose->posing = true;
    if (HasClip()) ApplyAt(scene, time);
}

// Does what the panel's checkbox does, except that it doesn't pick a first clip. Closing only
// stops playback.
void ClipEditor::SetOpen(Scene& scene, bool value) {
    open = value;
    playing = false;
    if (open && pose) StartTimeline(scene);
}

void ClipEditor::DrawPanel(Scene& scene, bool linked) {
    if (!pose || pose->bones.empty()) {
        ImGui::TextUnformatted("This model has no skeleton to animate.");
        return;
    }
    // ImGui writes `open` itself and returns true only in the frame it was toggled, so the block
    // runs once for each change.
    if (ImGui::Checkbox("Edit animations (timeline)", &open)) {
        playing = false;
        if (open) StartTimeline(scene);
        // Comes after StartTimeline, which has nothing to apply while no clip is chosen.
        if (open && !HasClip() && !scene.clips.empty()) SelectClip(scene, 0);
    }
    Tooltip("A timeline for a clip: the pose editor's turns and moves key the bones at the playhead");
    if (!open) return;
    DrawClipChoice(scene);
    // Asked after the combo is drawn, so a clip picked there gets its controls in the same frame.
    if (!HasClip()) return;
    ImGui::Text("%.2f s, %zu tracks%s", static_cast<double>(clip.duration), clip.tracks.size(), unsaved ? "  (unsaved)" : "");
    ImGui::SetNextItemWidth(-1.0f);
    ImGui::InputTextWithHint("##clipname", "A name", name_field, sizeof name_field);
    DrawNameButtons(scene);
    DrawLengthTrimSpeed(scene);
    DrawSaveRow(linked);
    if (!status.empty()) ImGui::TextWrapped("%s", status.c_str());
}

void ClipEditor::DrawClipChoice(Scene& scene) {
    ImGui::SetNextItemWidth(-1.0f);
    if (!ImGui::BeginCombo("##editclip", HasClip() ? clip.name.c_str() : "Pick a clip")) return;
    for (size_t i = 0; i < scene.clips.size(); ++i) {
        const std::string& name = scene.clips[i].name;
        // ImGui hides what follows "##" but counts it in the item's identity, so two clips with
        // the same name stay separate entries.
        const std::string label = name + (edited.count(name) ? "  (edited)" : "") + "##clip" + std::to_string(i);
        if (ImGui::Selectable(label.c_str(), static_cast<std::int32_t>(i) == clip_index)) SelectClip(scene, static_cast<std::int32_t>(i));
    }
    ImGui::EndCombo();
}

void ClipEditor::DrawNameButtons(Scene& scene) {
    // Taken as a copy because Duplicate and NewFromPose set the name field again through
    // AppendSceneClip. Left empty, the two make up a name of their own, while Rename does nothing.
    const std::string typed = name_field;
    if (ImGui::Button("Duplicate as")) Duplicate(scene, typed);
    Tooltip("A copy of this clip under the name above, to edit");
    ImGui::SameLine();
    if (ImGui::Button("Rename to")) Rename(scene, typed);
    ImGui::SameLine();
    if (ImGui::Button("New from pose")) NewFromPose(scene, typed);
    Tooltip("A one-second clip holding the pose as it is now, named as above");
}

void ClipEditor::DrawLengthTrimSpeed(Scene& scene) {
    ImGui::SetNextItemWidth(90.0f);
    // These limits bind dragging; a number typed into the field can go past them, so SetLength
    // makes its own checks. The field changes nothing until the button is pressed.
    ImGui::DragFloat("##length", &length_field, 0.01f, 0.01f, 600.0f, "%.2f s");
    ImGui::SameLine();
    if (ImGui::Button("Set length")) SetLength(scene, length_field);
    Tooltip("Shorter: the keys past it go (the end keeps the pose there)");
    // DragFloat2 needs two adjacent floats, so the two fields pass through an array and are
    // written back only on a change.
    float range[2] = {trim_start, trim_end};
    ImGui::SetNextItemWidth(160.0f);
    if (ImGui::DragFloat2("##trim", range, 0.01f, 0.0f, clip.duration, "%.2f s")) {
        trim_start = range[0];
        trim_end = range[1];
    }
    ImGui::SameLine();
    if (ImGui::Button("Trim")) Trim(scene, trim_start, trim_end);
    Tooltip("Keeps the part between the two times (the start becomes 0)");
    ImGui::SetNextItemWidth(90.0f);
    ImGui::DragFloat("##speedfactor", &speed_field, 0.01f, 0.05f, 20.0f, "x%.2f");
    ImGui::SameLine();
    if (ImGui::Button("Change speed")) SetSpeed(scene, speed_field);
    Tooltip("x2: twice as fast (half as long); x0.5: half as fast");
    ImGui::SameLine();
    if (ImGui::Button("Make it loop")) MakeLoop(scene);
    Tooltip("Each bone's last key made its first, so it comes round smoothly");
}

void ClipEditor::DrawSaveRow(bool linked) {
    ImGui::Separator();
    if (ImGui::Button("Save clips")) Save();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("To %s beside the model (the model isn't touched).\nGames load it with the model.",
                          PathToUtf8(sidecar_path.filename()).c_str());
    ImGui::SameLine();
    if (ImGui::Button("Export to glb")) ExportGlb();
    Tooltip("A new .glb beside the model with the edited clips baked in");
    ImGui::SameLine();
    ImGui::BeginDisabled(!linked);
    // Only raises a flag; nothing is sent from here.
    if (ImGui::Button("Send to Blender")) send_to_blender = true;
    ImGui::EndDisabled();
    // The unlinked text passes true because the button is disabled just then, and would otherwise
    // show no tooltip.
    Tooltip(linked ? "This clip as an Action on the linked armature" : "Open the model from Blender (Open in Viewer) to link it", true);
}

// Asked before another model replaces unsaved clips; the viewer holds the load until answered.
void ClipEditor::DrawDiscardQuestion() {
    if (!discard_asked) return;
    // The popup is opened only when it isn't open yet. While the question stands, this brings it
    // back in the next frame if it was closed without an answer.
    if (!ImGui::IsPopupOpen("Unsaved clips")) ImGui::OpenPopup("Unsaved clips");
    if (!ImGui::BeginPopupModal("Unsaved clips", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::Text("The edited clips of %s aren't saved.", PathToUtf8(model_path.filename()).c_str());
    if (ImGui::Button("Save them")) discard_answer = DiscardAnswer::Save;
    ImGui::SameLine();
    if (ImGui::Button("Throw them away")) discard_answer = DiscardAnswer::Discard;
    ImGui::SameLine();
    if (ImGui::Button("Keep this model")) discard_answer = DiscardAnswer::Cancel;
    // The answer stays in discard_answer for the caller. Neither it nor discard_asked is reset
    // here.
    if (discard_answer != DiscardAnswer::None) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// ---- the timeline window

void ClipEditor::DrawTimeline(Scene& scene, float left, float scale) {
    if (!open || !pose) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Set anew each frame, so the window stays on the bottom edge and follows a change of display
    // size.
    ImGui::SetNextWindowPos(ImVec2(left, display.y - 200.0f * scale), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(std::max(300.0f, display.x - left), 200.0f * scale), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.88f);
    ImGui::Begin("Timeline", nullptr,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse);
    if (!HasClip()) {
        ImGui::TextUnformatted("Pick a clip to edit (the panel's Animate section).");
        // ImGui wants an End for each Begin, on this early way out as well.
        ImGui::End();
        return;
    }
    // The floor keeps the axis from dividing by zero for a clip of no length.
    const float length = std::max(0.001f, clip.duration);
    // Capped so that a clip lengthened without bound (a key dragged far out) still draws.
    const int frames = std::max(1, static_cast<int>(std::min(1e7, std::round(static_cast<double>(length) * fps))));
    // `length` and `frames` are fixed for this frame, so a change of duration made by one of these
    // rows reaches the ruler in the next.
    DrawTransport(scene, length, frames, scale);
    DrawKeyingRow(scene);
    DrawKeyRow(scene, scale);
    DrawTrackArea(scene, length, frames, scale);
    ImGui::End();
}

void ClipEditor::DrawTransport(Scene& scene, float length, int frames, float scale) {
    const float frame = Frame();
    // The step and jump buttons stop playback first, so the playhead stays where they put it.
    auto stopAt = [&](float t) {
        playing = false;
        SeekTo(scene, t);
    };
    if (ImGui::Button("|<")) stopAt(0.0f);
    ImGui::SameLine();
    if (ImGui::Button("<")) stopAt(time - frame);
    ImGui::SameLine();
    // The width is fixed so that the buttons to the right don't shift when the label changes.
    if (ImGui::Button(playing ? "Pause" : "Play", ImVec2(56.0f * scale, 0.0f))) PlayOrPause();
    ImGui::SameLine();
    if (ImGui::Button(">")) stopAt(time + frame);
    ImGui::SameLine();
    if (ImGui::Button(">|")) stopAt(length);
    ImGui::SameLine();
    ImGui::Checkbox("Loop", &loop_playback);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100.0f * scale);
    // Sets the playback rate, not the keys; SetSpeed is what retimes the clip.
    ImGui::SliderFloat("##playspeed", &play_speed, 0.05f, 2.0f, "speed %.2fx");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(80.0f * scale);
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g fps", static_cast<double>(fps));
    if (ImGui::BeginCombo("##fps", shown)) {
        for (const float rate : {12.0f, 15.0f, 24.0f, 25.0f, 30.0f, 48.0f, 50.0f, 60.0f}) {
            char label[32];
            std::snprintf(label, sizeof label, "%g fps", static_cast<double>(rate));
            // Exact comparison works because a rate picked here is stored unchanged. A rate that
            // isn't in the list just highlights none.
            if (ImGui::Selectable(label, rate == fps)) fps = rate;
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    // The playhead's frame counts from 0, so the end of a 1 s clip at 30 fps reads 30 / 30.
    ImGui::Text("%s   %.3f s   frame %d / %d", clip.name.c_str(), static_cast<double>(time), static_cast<int>(std::lround(fps * time)),
                frames);
}

void ClipEditor::DrawKeyingRow(Scene& scene) {
    ImGui::Checkbox("Auto-key", &auto_key);
    Tooltip("Turning or moving a bone keys every bone it moved, at the playhead");
    ImGui::SameLine();
    if (ImGui::Button("Key selected (K)")) KeySelected(scene);
    ImGui::SameLine();
    if (ImGui::Button("Key all")) KeyAll(scene);
    ImGui::SameLine();
    if (ImGui::Button("Delete key (Del)")) DeletePickedOrSelected(scene, true);
    ImGui::SameLine();
    if (ImGui::Button("Copy pose")) CopyPose(scene);
    ImGui::SameLine();
    // PastePose refuses an empty clipboard as well; disabling the button makes that visible.
    ImGui::BeginDisabled(clipboard.empty());
    if (ImGui::Button("Paste pose")) PastePose(scene);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("Mirror pose")) MirrorPose(scene);
    Tooltip("The whole pose turned over left to right, every bone keyed");
    ImGui::SameLine();
    if (ImGui::Button("Mirror key")) MirrorKey(scene);
    Tooltip("The picked bone's turn onto its partner on the other side, keyed there");
    ImGui::SameLine();
    ImGui::Checkbox("Snap", &snap);
    Tooltip("Times on whole frames");
}

void ClipEditor::DeletePickedOrSelected(Scene& scene, bool sayWhenNothing) {
    // key_row holds a bone's index, -1 for the "All bones" row or -2 for no key picked. A picked
    // diamond goes before the selected bone, whose key is looked for at the playhead. The button
    // asks for a message when there is neither; the Del key stays silent.
    if (key_row >= -1) {
        DeleteKey(scene, key_row, key_time);
    } else if (pose && pose->selected >= 0) {
        DeleteKey(scene, pose->selected, time);
    } else if (sayWhenNothing) {
        status = "Pick a key (click its diamond), or a bone with a key at the playhead.";
    }
}

void ClipEditor::DrawKeyRow(Scene& scene, float scale) {
    // The hint also shows during a drag, when key_time still holds the time the key had before it.
    if (key_row < -1 || dragging_key) {
        ImGui::TextUnformatted("Click a key's diamond to pick it, drag it to retime it; click the ruler to scrub.");
        return;
    }
    // A row past the end of the bone list is labelled like all bones, which keeps the name lookup
    // in range.
    const bool allBones = key_row == -1 || key_row >= static_cast<std::int32_t>(pose->bones.size());
    ImGui::Text("Key of %s at", allBones ? "all bones" : pose->bones[static_cast<size_t>(key_row)].name.c_str());
    ImGui::SameLine();
    ImGui::SetNextItemWidth(90.0f * scale);
    // A local that starts from key_time in each frame; only Enter passes the typed time to
    // MoveKey, so half-typed numbers move nothing.
    float typed = key_time;
    if (ImGui::InputFloat("##keytime", &typed, 0.0f, 0.0f, "%.3f s", ImGuiInputTextFlags_EnterReturnsTrue))
        MoveKey(scene, key_row, key_time, typed);
    ImGui::SameLine();
    ImGui::TextUnformatted("(type a time and Enter, or drag the diamond)");
}

void ClipEditor::DrawTrackArea(Scene& scene, float length, int frames, float scale) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Takes the mouse for the whole area. HandleTrackMouse asks about the last item, so no other
    // widget may be submitted between the two. The width is kept at one pixel or more because
    // ImGui doesn't accept a zero size.
    ImGui::InvisibleButton("##tracks", ImVec2(std::max(1.0f, width), kAreaHeight * scale));
    const TrackAxis axis{origin.x, origin.y, width, origin.x + kLabelColumn * scale, origin.x + width - 10.0f * scale, length, scale};
    const std::int32_t picked = pose->selected;
    const bool pickedBone = picked >= 0 && picked < static_cast<std::int32_t>(pose->bones.size());
    // Null when no bone is picked or the clip has no track for it; the second row then has no
    // diamonds and can't be clicked for a key.
    const EditTrack* pickedTrack = pickedBone ? clip.FindTrack(pose->bones[static_cast<size_t>(picked)].name) : nullptr;
    const std::vector<float> allTimes = KeyTimes();
    HandleTrackMouse(scene, axis, allTimes, pickedTrack);
    DrawTrackRows(axis, frames, allTimes, pickedTrack);
}

// A press picks the nearest diamond of its row or starts a scrub; holding follows the mouse;
// the release moves a dragged key.
void ClipEditor::HandleTrackMouse(Scene& scene, const TrackAxis& axis, const std::vector<float>& allTimes, const EditTrack* pickedTrack) {
    const float mx = ImGui::GetIO().MousePos.x, my = ImGui::GetIO().MousePos.y;
    // True only in the frame of the press, so what is grabbed is decided once and kept until the
    // release.
    if (ImGui::IsItemActivated()) {
        playing = false;
        const std::vector<float>* candidates = nullptr;
        // Stays -2 on the ruler, where there are no candidates and a press can only scrub.
        std::int32_t row = -2;
        if (my >= axis.RowOne() && my < axis.RowTwo()) {
            candidates = &allTimes;
            row = -1;
        } else if (my >= axis.RowTwo() && my < axis.RowTwo() + kRowHeight * axis.scale && pickedTrack) {
            candidates = &pickedTrack->times;
            row = pose->selected;
        }
        int best = -1;
        float bestDistance = 7.0f * axis.scale;   // a later diamond wins a tie
        for (size_t i = 0; candidates && i < candidates->size(); ++i) {
            const float distance = std::fabs(axis.X((*candidates)[i]) - mx);
            // The starting distance is also the reach: a press more than 7 scaled pixels away
            // picks nothing. With diamonds at 100 and 106, a press at 103 is 3 from both and takes
            // the one at 106.
            if (distance > bestDistance) continue;
            best = static_cast<int>(i);
            bestDistance = distance;
        }
        if (best >= 0) {
            key_row = row;
            // Both times start equal, so a click without a move doesn't retime the key on release.
            key_time = drag_time = (*candidates)[static_cast<size_t>(best)];
            dragging_key = true;
        } else if (mx >= axis.a - 4.0f) {
            // A press on the axis away from any diamond drops the picked key and scrubs, in the
            // key rows too. One in the label column keeps the pick.
            key_row = -2;
            scrubbing = true;
        }
    }
    if (ImGui::IsItemActive()) {
        if (scrubbing) {
            const float u = std::clamp(axis.TimeAt(mx), 0.0f, axis.length);
            // Seeks only when the snapped time differs from the playhead, so holding the mouse
            // still doesn't apply the pose again in each frame.
            if (std::fabs(SnapTime(u) - time) > 1e-6f) SeekTo(scene, u);
        }
        // Held at 0 on the left but free on the right, so a key can be dragged past the clip's
        // end.
        if (dragging_key) drag_time = std::max(0.0f, SnapTime(axis.TimeAt(mx)));
        return;
    }
    // Reached only while the mouse isn't held. The flags are cleared right after, so one drag
    // makes one move.
    if (dragging_key && std::fabs(drag_time - key_time) > 1e-5f) MoveKey(scene, key_row, key_time, drag_time);
    scrubbing = dragging_key = false;
    if (ImGui::IsItemHovered() && mx >= axis.a && mx <= axis.b) {
        const float u = SnapTime(std::clamp(axis.TimeAt(mx), 0.0f, axis.length));
        ImGui::SetTooltip("%.3f s (frame %d)", static_cast<double>(u), static_cast<int>(std::lround(u * fps)));
    }
}

void ClipEditor::DrawTrackRows(const TrackAxis& axis, int frames, const std::vector<float>& allTimes, const EditTrack* pickedTrack) const {
    // Later shapes cover earlier ones, so the order is backgrounds, ticks, labels, diamonds and
    // last the playhead.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float scale = axis.scale, rowOne = axis.RowOne(), rowTwo = axis.RowTwo(), bottom = axis.y0 + kAreaHeight * scale;
    const ImVec2 origin(axis.x0, axis.y0);
    draw->AddRectFilled(origin, ImVec2(axis.x0 + axis.width, bottom), Rgb(24, 24, 28), 3.0f);
    draw->AddRectFilled(ImVec2(axis.a, axis.y0), ImVec2(axis.b, rowOne), Rgb(40, 40, 48));
    DrawTicks(draw, axis, frames, Frame());
    draw->AddRectFilled(ImVec2(axis.x0, rowOne), ImVec2(axis.x0 + axis.width, rowTwo), Rgb(32, 32, 38));
    draw->AddText(ImVec2(axis.x0 + 6.0f, rowOne + 3.0f), Rgb(220, 220, 230), "All bones");
    const std::int32_t picked = pose->selected;
    // Clips a long bone name before it runs into the axis; the matching pop has to come before the
    // diamonds are drawn.
    draw->PushClipRect(ImVec2(axis.x0, rowTwo), ImVec2(axis.a - 4.0f, rowTwo + kRowHeight * scale), true);
    if (picked >= 0 && picked < static_cast<std::int32_t>(pose->bones.size()))
        draw->AddText(ImVec2(axis.x0 + 6.0f, rowTwo + 3.0f), Rgb(255, 190, 90), pose->bones[static_cast<size_t>(picked)].name.c_str());
    else
        draw->AddText(ImVec2(axis.x0 + 6.0f, rowTwo + 3.0f), Rgb(130, 130, 140), "(no bone picked)");
    draw->PopClipRect();
    const float tolerance = KeyTolerance();
    auto diamonds = [&](const std::vector<float>& times, std::int32_t row, float top) {
        for (const float t : times) {
            // The row has to match as well as the time, so a key picked under "All bones" isn't
            // highlighted in the bone's own row.
            const bool isPicked = key_row == row && std::fabs(t - key_time) <= tolerance;
            // During a drag only the picked diamond follows the mouse; the key itself moves on
            // release. The offset of 11 is half a row's height.
            DrawDiamond(draw, ImVec2(axis.X(isPicked && dragging_key ? drag_time : t), top + 11.0f * scale), scale, isPicked);
        }
    };
    diamonds(allTimes, -1, rowOne);
    if (pickedTrack) diamonds(pickedTrack->times, picked, rowTwo);
    draw->AddLine(ImVec2(axis.b, axis.y0), ImVec2(axis.b, bottom), Rgb(120, 120, 130), 1.0f);
    const float head = axis.X(time);
    draw->AddLine(ImVec2(head, axis.y0), ImVec2(head, bottom), Rgb(255, 140, 40), 2.0f);
    draw->AddTriangleFilled(ImVec2(head - 5.0f * scale, axis.y0), ImVec2(head + 5.0f * scale, axis.y0), ImVec2(head, axis.y0 + 7.0f * scale),
                            Rgb(255, 140, 40));
}

// Play at the end of a clip that doesn't loop starts it again; a looping one plays on, wrapping.
void ClipEditor::PlayOrPause() {
    // The 0.001 floor matches the length the timeline is drawn with. A 2 s clip counts as ended
    // from 1.9999 s on, which absorbs rounding.
    if (!playing && time >= std::max(0.001f, clip.duration) - 1e-4f && !loop_playback) time = 0.0f;
    playing = !playing;
}

// ---- keys

void ClipEditor::HandleKeys(Scene& scene, bool space, bool left, bool right, bool key, bool del, bool shift) {
    if (!open || !HasClip()) return;
    if (space) playing = !playing;
    if (left || right) {
        playing = false;
        // One frame a press, ten with Shift; if both arrows arrive together, right wins.
        const float steps = (shift ? 10.0f : 1.0f) * (right ? 1.0f : -1.0f);
        SeekTo(scene, time + steps * Frame());
    }
    if (key) KeySelected(scene);
    if (del) DeletePickedOrSelected(scene, false);
}

}  // namespace kx
