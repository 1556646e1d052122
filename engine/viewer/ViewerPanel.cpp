// The model viewer's panel on the left of its window and the notice drawn while a model opens.
#include "viewer/ViewerPanel.h"

#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/Files.h"
#include "base/ModelConverters.h"
#include "viewer/BlenderConverter.h"
#include "render/RenderSettings.h"

namespace kx {

namespace {

// Foreign files carry their extension in the list, so a glTF "Hero" and its FBX source read as
// "Hero" and "Hero  .fbx".
std::string RowLabel(const ModelFile& model) {
    const std::string extension = LowerExtension(model.path);
    return IsGltfExtension(extension) ? model.name : model.name + "  " + extension;
}

void DrawTopButtons(ViewerState& state, ViewerPanelActions& actions, bool fullscreen) {
    // Only the Open button is greyed while busy. The hover test below needs its flag because a
    // disabled item otherwise reports no hover, and the tooltip would vanish.
    ImGui::BeginDisabled(state.busy);
    if (ImGui::Button("Open...")) actions.open_dialog = true;
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("glTF, FBX, OBJ, Collada, 3DS, STL, PLY, 3MF and more%s (Ctrl+O; or drop files here)",
                          ConverterFor(".blend") ? ", .blend, USD, Alembic" : "");
    ImGui::Checkbox("Levels and other models too", &state.show_all);
    if (ImGui::Button(fullscreen ? "Exit full screen" : "Full screen")) actions.toggle_fullscreen = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip(fullscreen ? "F11 or Esc" : "F11");
    ImGui::SameLine();
    if (ImGui::Button("Hide panel")) state.panel_shown = false;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("H shows it again");
    ImGui::SameLine();
    // The button's width is its text plus the padding on both sides; starting that far left of the
    // content edge sets it flush right.
    const float quit = ImGui::CalcTextSize("Quit").x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - quit);
    if (ImGui::Button("Quit")) actions.quit = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Ctrl+Q");
}

void DrawList(ViewerState& state, ViewerPanelActions& actions) {
    int characters = 0;
    // Counts the whole list, so the search doesn't change these totals.
    for (const ModelFile& model : state.models) characters += model.character ? 1 : 0;
    ImGui::TextDisabled("%d characters, %zu models in all", characters, state.models.size());
    ImGui::SetNextItemWidth(-1.0f);
    // Typing edits the buffer in place; the rows below come from state.visible as it stands, which
    // this function doesn't rebuild.
    ImGui::InputTextWithHint("##search", "Search", state.search, sizeof state.search);
    // About a third of the space left, with a floor: 1000 pixels give 360, while 200 would give 72
    // and get 120 at scale 1.
    const float height = std::max(0.36f * ImGui::GetContentRegionAvail().y, 120.0f * state.interface_scale);
    ImGui::BeginChild("list", ImVec2(0.0f, height), true);
    // A heading is drawn whenever the group differs from the row above, so the visible rows must
    // arrive sorted by group or headings repeat. Rows at the top with an empty group get none.
    std::string group;
    for (int index : state.visible) {
        const ModelFile& model = state.models[index];
        if (model.group != group) {
            ImGui::Separator();
            ImGui::TextDisabled("%s", model.group.c_str());
        }
        group = model.group;
        // The list index serves as the ID, since two models may share a label and would otherwise
        // collide.
        ImGui::PushID(index);
        // A click on the row already selected, or while busy, does nothing. A valid click just
        // records the index, and the selection itself is left for the caller to change.
        if (ImGui::Selectable(RowLabel(model).c_str(), index == state.selected) && index != state.selected && !state.busy)
            actions.open = index;
        if (index == state.selected && state.scroll_to_selected) ImGui::SetScrollHereY(0.5f);
        ImGui::PopID();
    }
    // The scroll request lasts one frame; kept set, it would pull the list back to the selection
    // each time the user scrolls away.
    state.scroll_to_selected = false;
    if (state.visible.empty())
        ImGui::TextDisabled(state.models.empty() ? "No models found: Open... one." : "Nothing matches the search.");
    ImGui::EndChild();
}

void DrawLinked(const ViewerState& state, const ViewerPanelView& view) {
    if (view.link_clients == 0) return;
    ImGui::TextColored(ImVec4(0.45f, 0.85f, 0.55f, 1.0f), "Linked to Blender");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", LinkedTooltip(state.linked_armature).c_str());
}

void DrawStreamedCellsButton(const ViewerState& state, const ViewerPanelView& view, ViewerPanelActions& actions) {
    // The button goes away once the cells are loaded, and doesn't appear for a model without any.
    if (view.streamed_cells == 0 || state.cells_loaded) return;
    const std::string label = "Load its " + std::to_string(view.streamed_cells) + " streamed cells";
    if (ImGui::Button(label.c_str())) actions.load_cells = true;
}

void DrawClipList(const ViewerState& state, const ViewerPanelView& view, ViewerPanelActions& actions) {
    if (view.clips.empty()) return;
    // The index may be -1 or left over from a model with more clips, so it is checked before it
    // names the combo's preview.
    const bool chosen = state.clip_index >= 0 && state.clip_index < static_cast<int>(view.clips.size());
    // A negative width stops the combo that far short of the right edge, leaving room for Stop on
    // the same line.
    ImGui::SetNextItemWidth(-70.0f * state.interface_scale);
    if (ImGui::BeginCombo("##anim", chosen ? view.clips[state.clip_index].c_str() : "Play an animation")) {
        for (size_t j = 0; j < view.clips.size(); ++j) {
            // Clips may share a name too, so the position is the ID.
            ImGui::PushID(static_cast<int>(j));
            if (ImGui::Selectable(view.clips[j].c_str(), static_cast<int>(j) == state.clip_index))
                actions.play_clip = static_cast<int>(j);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    if (ImGui::Button("Stop")) actions.stop_clips = true;
}

// Indexes the list unchecked: the caller must have found state.selected in range, as
// DrawViewerPanel does.
void DrawDetails(ViewerState& state) {
    const ModelFile& model = state.models[state.selected];
    ImGui::TextUnformatted(model.name.c_str());
    if (!state.status_message.empty()) {
        // Colours the last failure red; the push and pop must stay paired or the rest of the panel
        // turns red as well.
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.45f, 0.40f, 1.0f));
        ImGui::TextWrapped("%s", state.status_message.c_str());
        ImGui::PopStyleColor();
    }
    // Dividing by 1024 x 1024 shows a size of 5242880 as 5.0 MB.
    ImGui::TextDisabled("%s, %s, %.1f MB", model.group.c_str(), LowerExtension(model.path).c_str(), model.size / 1048576.0);
    ImGui::Text("%d objects, %zu triangles, %zu vertices", state.objects, state.triangles, state.vertices);
    ImGui::Text("Size %.2f x %.2f x %.2f m, %d lights", state.model_size.x, state.model_size.y, state.model_size.z, state.lights);
    if (state.dense_meshes > 0)
        ImGui::TextDisabled("%d dense mesh%s drawn as virtual geometry", state.dense_meshes, state.dense_meshes == 1 ? "" : "es");
}

void DrawQualityAndTracing(ViewerState& state, bool vulkan, RenderSettings& settings, ViewerPanelActions& actions) {
    static const char* const kQualities[] = {"Low", "Medium", "High", "Ultra"};
    ImGui::SetNextItemWidth(140.0f * state.interface_scale);
    // The combo stores the new tier and raises a flag; applying it to the render settings is left
    // to the caller.
    if (ImGui::Combo("Quality", &state.quality, kQualities, 4)) actions.quality_changed = true;
    ImGui::Checkbox("Path tracing", &settings.path_tracing);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Every bounce of light traced: the true picture,\nclearing up while the view holds still");
    if (settings.path_tracing) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-1.0f);
        ImGui::SliderInt("##bounces", &settings.path_bounces, 1, 12, "%d bounces");
    }
    // Without Vulkan the box is greyed but its setting keeps its value.
    ImGui::BeginDisabled(!vulkan);
    ImGui::Checkbox("Ray-traced shadows", &settings.rt_shadows);
    ImGui::EndDisabled();
    if (!vulkan && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Vulkan only");
    ImGui::SameLine();
    ImGui::BeginDisabled(!vulkan);
    // The part after ## belongs to the ID and isn't shown.
    ImGui::Checkbox("Reflections##rt", &settings.rt_reflections);
    ImGui::EndDisabled();
    // EndDisabled adds no item of its own, so this hover test still refers to the checkbox.
    if (!vulkan && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Vulkan only");
    ImGui::Checkbox("Real-time GI", &settings.gi);
    ImGui::SameLine();
    ImGui::Checkbox("Contact shadows", &settings.contact_shadows);
}

void DrawLightingChoice(ViewerState& state, ViewerPanelActions& actions) {
    // The chosen row is cast straight to LightingMode, so the order of these names must follow the
    // values of that enum.
    static const char* const kModes[] = {"Studio", "Sky and sun", "HDRI image", "The file's own"};
    int mode = static_cast<int>(state.lighting);
    ImGui::SetNextItemWidth(160.0f * state.interface_scale);
    if (ImGui::Combo("Lighting", &mode, kModes, 4)) state.lighting = static_cast<LightingMode>(mode);
    // Reads the mode after the combo has written it, so the HDRI row appears in the same frame as
    // the choice.
    if (state.lighting == LightingMode::HdriImage) {
        if (ImGui::Button("Choose HDRI...")) actions.hdri_dialog = true;
        ImGui::SameLine();
        // The path is held as UTF-8, so it goes through u8path before its file name is cut out and
        // back to UTF-8 for display.
        const std::string name = state.hdri_path.empty() ? std::string("(none: drop a .hdr here)")
                                                        : PathToUtf8(std::filesystem::u8path(state.hdri_path).filename());
        ImGui::TextDisabled("%s", name.c_str());
    }
    const float width = 160.0f * state.interface_scale;
    // Hidden in the file's own mode, where ApplyLighting takes the strength from the saved
    // environment and the slider would change nothing.
    if (state.lighting != LightingMode::FilesOwn) {
        ImGui::SetNextItemWidth(width);
        ImGui::SliderFloat("Sky strength", &state.sky_strength, 0.0f, 4.0f, "%.2f");
    }
    ImGui::SetNextItemWidth(width);
    // The sun's sliders stay in all four modes because ApplySun doesn't look at the mode. Round
    // covers a full turn, and height runs from just below the horizon to straight overhead.
    ImGui::SliderFloat("Sun round", &state.sun_round, -180.0f, 180.0f, "%.0f deg");
    ImGui::SetNextItemWidth(width);
    ImGui::SliderFloat("Sun height", &state.sun_height, -10.0f, 90.0f, "%.0f deg");
    ImGui::SetNextItemWidth(width);
    ImGui::SliderFloat("Sun strength", &state.sun_strength, 0.0f, 12.0f, "%.1f");
    ImGui::SetNextItemWidth(width);
    // On a logarithmic scale the middle of the slider is about 0.63, the geometric mean of 0.1 and
    // 4, which gives dark exposures finer control.
    ImGui::SliderFloat("Exposure", &state.exposure, 0.1f, 4.0f, "%.2f", ImGuiSliderFlags_Logarithmic);
    ImGui::SetNextItemWidth(160.0f);
    ImGui::SliderFloat("Bloom", &state.bloom, 0.0f, 2.0f, "%.2f");
}

void DrawStageSwitches(ViewerState& state, bool vulkan, RenderSettings& settings, ViewerPanelActions& actions) {
    // The box changes the state directly; the flag tells the caller that the stage's floor has to
    // follow.
    if (ImGui::Checkbox("Floor", &state.floor_on)) actions.floor_changed = true;
    ImGui::SameLine();
    // Edited on a copy: state.z_up is left alone here and the wish travels in the action as 1 or
    // 0.
    bool z_up = state.z_up;
    if (ImGui::Checkbox("Z is up", &z_up)) actions.z_up = z_up ? 1 : 0;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Stand it upright: for models made with Z up (STL, PLY, CAD)");
    ImGui::SameLine();
    ImGui::Checkbox("Depth of field", &state.depth_of_field);
    if (state.depth_of_field) {
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("f-stop", &state.f_stop, 0.7f, 22.0f, "f/%.1f", ImGuiSliderFlags_Logarithmic);
    }
    const std::vector<const char*> views = ViewModeNames(vulkan);
    // Without Vulkan the list has two names, so a stored view of 4 is shown as 1. The clamped
    // value reaches the settings only when the user picks a row, so drawing alone doesn't
    // overwrite the stored one.
    int view = std::clamp(settings.debug_view, 0, static_cast<int>(views.size()) - 1);
    ImGui::SetNextItemWidth(160.0f);
    if (ImGui::Combo("View", &view, views.data(), static_cast<int>(views.size()))) settings.debug_view = view;
}

void DrawKeysSection() {
    static const char* const kLines[] = {
        "Left drag: turn    Right drag: move", "Wheel: zoom    Double-click, F: frame", "Left / Right: other models",
        "Space: spin    H: hide this panel",   "Ctrl+O: open    F12: save a picture",   "F11: full screen    Esc: leave it",
        "Ctrl+Q: quit    Drop files to open them", "Posing: click a bone, drag the handle",
        "R: turn / move    M: mirror    Ctrl+Z / Y", "Animating: Space plays, Left / Right a frame",
        "K: key the bone    Del: delete the key"};
    for (const char* line : kLines) ImGui::TextDisabled("%s", line);
}

// Pose, Animate, Look and Keys; the two editors draw into their sections once they exist.
void DrawSections(ViewerState& state, const ViewerPanelView& view, RenderSettings& settings, ViewerPanelActions& actions) {
    // The header is tested first so that it is drawn even with no scene; the section is then
    // empty.
    if (ImGui::CollapsingHeader("Pose") && view.scene) state.pose_editor.DrawPanel(*view.scene, view.clips, view.clip_lengths);
    // Opens the header once when the clip editor opens. Without the latch it would be forced open
    // every frame and the user couldn't fold it; closing the editor resets the latch for the next
    // time.
    if (state.clip_editor.open && !state.animate_header_opened) {
        ImGui::SetNextItemOpen(true);
        state.animate_header_opened = true;
    }
    if (!state.clip_editor.open) state.animate_header_opened = false;
    if (ImGui::CollapsingHeader("Animate")) {
        // Remembered before the panel draws, so the action is raised just in the frame where the
        // editor goes from closed to open inside it.
        const bool wasOpen = state.clip_editor.open;
        if (view.scene) state.clip_editor.DrawPanel(*view.scene, view.link_clients > 0);
        if (!wasOpen && state.clip_editor.open) actions.timeline_opened = true;
    }
    if (ImGui::CollapsingHeader("Look", ImGuiTreeNodeFlags_DefaultOpen)) {
        DrawQualityAndTracing(state, view.vulkan, settings, actions);
        DrawLightingChoice(state, actions);
        DrawStageSwitches(state, view.vulkan, settings, actions);
    }
    if (ImGui::CollapsingHeader("Keys")) DrawKeysSection();
}

// Shown only when the game has an edit script for the selected model.
void DrawEditButton(const ViewerState& state, ViewerPanelActions& actions) {
    if (state.selected < 0 || state.selected >= static_cast<int>(state.models.size())) return;
    // An empty path means there is no script, and then no button.
    const std::filesystem::path script = FindEditScript(state.models[state.selected].path);
    if (script.empty()) return;
    if (ImGui::Button("Edit in Blender")) actions.edit_script = script;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Opens it with %s.\nRebuilt, pick it again in the list to see the change.",
                          PathToUtf8(script.filename()).c_str());
}

void DrawTools(ViewerState& state, ViewerPanelActions& actions) {
    ImGui::Checkbox("Spin", &state.spin);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1.0f);
    // A negative speed turns the other way, and 0 holds the view still with Spin left on.
    ImGui::SliderFloat("##speed", &state.spin_speed, -120.0f, 120.0f, "%.0f deg/s");
    if (ImGui::Button("Frame (F)")) actions.frame = true;
    ImGui::SameLine();
    // The step is a direction, the same -1 or 1 that SteppedModel takes; wrapping and the busy
    // check happen there.
    if (ImGui::Button("< Prev")) actions.step = -1;
    ImGui::SameLine();
    if (ImGui::Button("Next >")) actions.step = 1;
    ImGui::SameLine();
    // Unlike the other buttons here, this one leaves its request in the state, not in the returned
    // actions.
    if (ImGui::Button("Save picture")) state.picture_requested = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("F12: the view without the panel, to Pictures\\Quillmoor");
    if (!state.panel_note.empty()) ImGui::TextDisabled("%s", state.panel_note.c_str());
}

}  // namespace

void ApplyViewerQuality(RenderSettings& settings, int tier) {
    settings.ApplyQuality(tier);
    // Set after the tier so that motion blur stays off whatever the tier chose.
    settings.motion_blur = false;
}

std::string LinkedTooltip(const std::string& linked_armature) {
    // An empty armature name gets a general wording, so the sentence is complete before an
    // armature is known.
    return "Moves, lights and poses made in Blender show here;\nposes made here go to " +
           (linked_armature.empty() ? std::string("the armature in Blender") : linked_armature);
}

const char* KeyHintLine(bool fullscreen) {
    return fullscreen ? "H: panel    Esc: leave full screen    Ctrl+Q: quit" : "H: panel    F11: full screen    Ctrl+Q: quit";
}

// DrawStageSwitches stores the row number as debug_view, so the order here is part of the
// settings' meaning. The short list is the start of the long one, which keeps 0 and 1 the same
// picture in both.
std::vector<const char*> ViewModeNames(bool vulkan) {
    if (!vulkan) return {"Final picture", "Ambient occlusion"};
    return {"Final picture", "Ambient occlusion", "Textures only", "Lighting only", "Normals"};
}

// Draws everything for one frame and returns what was asked for, so opening, loading and quitting
// can wait until the caller has the finished panel. Toggles and sliders write to the state or the
// settings at once.
ViewerPanelActions DrawViewerPanel(ViewerState& state, const ViewerPanelView& view, RenderSettings& settings) {
    ViewerPanelActions actions;
    const float displayHeight = view.display_height;
    ImGui::SetNextWindowPos(ImVec2(8.0f, 8.0f), ImGuiCond_Always);
    // Leaves 8 pixels above and below: a display 720 high gives a panel of 704. The floor of 200
    // keeps the size positive in a very low window.
    ImGui::SetNextWindowSize(ImVec2(360.0f, std::max(200.0f, displayHeight - 16.0f)), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.85f);
    ImGui::Begin("Models", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    DrawTopButtons(state, actions, view.fullscreen);
    DrawLinked(state, view);
    DrawList(state, actions);
    // The details sit in a child that fills the rest of the panel, so they scroll without moving
    // the list above.
    ImGui::BeginChild("details");
    // Guards the functions that concern the selected model; the tools and sections below are drawn
    // without one.
    if (state.selected >= 0 && state.selected < static_cast<int>(state.models.size())) {
        DrawDetails(state);
        DrawStreamedCellsButton(state, view, actions);
        DrawEditButton(state, actions);
        DrawClipList(state, view, actions);
    }
    DrawTools(state, actions);
    DrawSections(state, view, settings, actions);
    ImGui::EndChild();
    ImGui::End();
    // Comes after End because the timeline isn't part of the panel; 368 is the panel's right edge,
    // 8 + 360.
    if (view.scene) state.clip_editor.DrawTimeline(*view.scene, 368.0f, state.interface_scale);
    return actions;
}

void DrawViewerNotice(const std::string& text, float width, float height) {
    // The foreground list is drawn over every window, so the notice isn't hidden by the panel.
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    // Centred across, while y is the top of the text: on a width of 1280, text 200 wide starts at
    // 540 and its box spans 526 to 754.
    const float x = (width - size.x) / 2.0f, y = height / 2.0f;
    draw->AddRectFilled(ImVec2(x - 14.0f, y - 10.0f), ImVec2(x + size.x + 14.0f, y + size.y + 10.0f), IM_COL32(0, 0, 0, 170), 6.0f);
    draw->AddText(ImVec2(x, y), IM_COL32(255, 255, 255, 255), text.c_str());
}

void DrawKeyHint(bool fullscreen, float height) {
    // A pale alpha and no backing box keep the hint from covering the picture.
    ImGui::GetForegroundDrawList()->AddText(ImVec2(12.0f, height - 24.0f), IM_COL32(255, 255, 255, 110), KeyHintLine(fullscreen));
}

}  // namespace kx

namespace kx {

// The title is 11% of the height, at least 36, but capped at the font's own size so its glyphs
// aren't enlarged. With a 96 pixel font, a height of 1080 gives 96, a subtitle of 28.8 and a
// status of about 17.9; a height of 300 gives 36, 10.8 and the status floor of 13.
LoadingScreenSizes LoadingScreenSizesFor(float titleFontSize, float displayHeight) {
    LoadingScreenSizes sizes;
    sizes.title = std::min(titleFontSize, std::max(36.0f, 0.11f * displayHeight));
    sizes.subtitle = 0.3f * sizes.title;
    sizes.status = std::max(13.0f, 0.62f * sizes.subtitle);
    sizes.dot_radius = 0.22f * sizes.status;
    return sizes;
}

int LoadingDotAlpha(double seconds, int dot) {
    // The sine is moved into 0 to 1 and then to an alpha of 70 to 220, so a dot dims but doesn't
    // disappear. A cycle takes about 2.1 seconds, and each dot trails the one before by 0.2, which
    // makes the pulse run from left to right.
    return static_cast<int>((std::sin(seconds * 3.0 - 0.6 * dot) * 0.5 + 0.5) * 150.0 + 70.0);
}

namespace {

// Text centred across the display with its top at y.
void CentredText(ImDrawList* draw, ImFont* font, float size, float width, float y, ImU32 colour, const std::string& text) {
    // FLT_MAX as the width limit turns wrapping off, so the text is measured as it will be drawn.
    const ImVec2 measured = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str());
    draw->AddText(font, size, ImVec2((width - measured.x) / 2.0f, y), colour, text.c_str());
}

}  // namespace

void DrawViewerLoadingScreen(void* titleFont, double seconds, const std::string& status) {
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float W = display.x, H = display.y;
    draw->AddRectFilled(ImVec2(0.0f, 0.0f), display, IM_COL32(16, 16, 20, 255));
    // The pointer must be an ImFont or null; null falls back to the current font.
    ImFont* title = titleFont ? static_cast<ImFont*>(titleFont) : ImGui::GetFont();
    ImFont* body = ImGui::GetFont();
    const LoadingScreenSizes sizes = LoadingScreenSizesFor(title->FontSize, H);
    const ImVec2 measured = title->CalcTextSizeA(sizes.title, FLT_MAX, 0.0f, "Quillmoor");
    const float x = (W - measured.x) / 2.0f, y = 0.42f * H - measured.y / 2.0f;
    // Marks where the title's vertices begin, so the gradient recolours those and not the
    // background drawn before them.
    const int first = draw->VtxBuffer.Size;
    draw->AddText(title, sizes.title, ImVec2(x, y), IM_COL32(255, 255, 255, 255), "Quillmoor");
    // Has to run before more text is added, since it shades everything up to the buffer's present
    // end. The glyphs' alpha is kept, which preserves their smooth edges.
    ImGui::ShadeVertsLinearColorGradientKeepAlpha(draw, first, draw->VtxBuffer.Size, ImVec2(x, y),
                                                  ImVec2(x + measured.x, y + measured.y), IM_COL32(251, 146, 60, 255),
                                                  IM_COL32(236, 72, 153, 255));
    CentredText(draw, body, sizes.subtitle, W, y + measured.y + 0.4f * sizes.subtitle, IM_COL32(160, 164, 192, 255), "Model Viewer");
    // Measured from the title's bottom in subtitle sizes: the subtitle starts 0.4 below it and the
    // status 2.6, which leaves a gap between the two lines.
    const float statusTop = y + measured.y + 2.6f * sizes.subtitle;
    CentredText(draw, body, sizes.status, W, statusTop, IM_COL32(110, 110, 140, 255), status);
    // The offset i - 1 centres the middle dot; with a status size of 20 the outer ones sit 24
    // pixels to either side.
    for (int i = 0; i < 3; ++i)
        draw->AddCircleFilled(ImVec2(W / 2.0f + (i - 1) * 1.2f * sizes.status, statusTop + 2.0f * sizes.status), sizes.dot_radius,
                              IM_COL32(236, 72, 153, LoadingDotAlpha(seconds, i)));
}

}  // namespace kx
