// The model viewer's panel on the left of its window and the notice drawn while a model opens.
#include "core/ViewerPanel.h"

#include <imgui.h>

#include "core/Files.h"
#include "core/ModelConverters.h"
#include "devtools/BlenderConverter.h"

namespace kx {

namespace {

// A glTF model shows its bare name; any other format adds its lower-cased extension, so files of
// one name in different formats can be told apart.
std::string RowLabel(const ModelFile& model) {
    const std::string extension = LowerExtension(model.path);
    return IsGltfExtension(extension) ? model.name : model.name + "  " + extension;
}

void DrawTopButtons(ViewerState& state, ViewerPanelActions& actions, bool fullscreen) {
    // Only Open is greyed out while the viewer is busy; the buttons below it keep working.
    ImGui::BeginDisabled(state.busy);
    if (ImGui::Button("Open...")) actions.openDialog = true;
    ImGui::EndDisabled();
    // ImGui reports no hover for a disabled item by default, so the flag keeps the tooltip
    // readable while busy. The formats added by %s appear only when a converter for .blend is
    // found.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("glTF, FBX, OBJ, Collada, 3DS, STL, PLY, 3MF and more%s (Ctrl+O; or drop files here)",
                          ConverterFor(".blend") ? ", .blend, USD, Alembic" : "");
    ImGui::Checkbox("Levels and other models too", &state.showAll);
    if (ImGui::Button(fullscreen ? "Exit full screen" : "Full screen")) actions.toggleFullscreen = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip(fullscreen ? "F11 or Esc" : "F11");
    ImGui::SameLine();
    if (ImGui::Button("Hide panel")) state.panelShown = false;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("H shows it again");
    ImGui::SameLine();
    // The button is as wide as its text plus the frame padding on both sides. Knowing that before
    // it is drawn lets the cursor be placed so that it ends at the right edge.
    const float quit = ImGui::CalcTextSize("Quit").x + 2.0f * ImGui::GetStyle().FramePadding.x;
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - quit);
    if (ImGui::Button("Quit")) actions.quit = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Ctrl+Q");
}

void DrawList(ViewerState& state, ViewerPanelActions& actions) {
    int characters = 0;
    for (const ModelFile& model : state.models) characters += model.character ? 1 : 0;
    ImGui::TextDisabled("%d characters, %zu models in all", characters, state.models.size());
    ImGui::SetNextItemWidth(-1.0f);
    ImGui::InputTextWithHint("##search", "Search", state.search, sizeof state.search);
    // The list takes 36% of the height left but at least 120 scaled pixels: at scale 1, 1000
    // pixels left give 360, while 200 left would give 72 and are raised to 120.
    const float height = std::max(0.36f * ImGui::GetContentRegionAvail().y, 120.0f * state.interfaceScale);
    ImGui::BeginChild("list", ImVec2(0.0f, height), true);
    std::string group;
    for (int index : state.visible) {
        const ModelFile& model = state.models[index];
        // A heading is drawn whenever the group differs from the row before, so state.visible has
        // to keep each group's rows together or a heading repeats. A first row with an empty group
        // gets none.
        if (model.group != group) {
            ImGui::Separator();
            ImGui::TextDisabled("%s", model.group.c_str());
        }
        group = model.group;
        // Labels can repeat between rows, so the model's index makes each row's ImGui ID unique.
        ImGui::PushID(index);
        // Selectable stands first in the condition because it also draws the row. A click on the
        // row already selected, or while busy, asks for nothing.
        if (ImGui::Selectable(RowLabel(model).c_str(), index == state.selected) && index != state.selected && !state.busy)
            actions.open = index;
        if (index == state.selected && state.scrollToSelected) ImGui::SetScrollHereY(0.5f);
        ImGui::PopID();
    }
    // Cleared even when the search hides the selected row, so the list doesn't jump later when
    // that row shows up again.
    state.scrollToSelected = false;
    if (state.visible.empty())
        ImGui::TextDisabled(state.models.empty() ? "No models found: Open... one." : "Nothing matches the search.");
    ImGui::EndChild();
}

// Indexes without a check: the caller must have made sure that state.selected is within
// state.models.
void DrawDetails(ViewerState& state) {
    const ModelFile& model = state.models[state.selected];
    ImGui::TextUnformatted(model.name.c_str());
    if (!state.statusMessage.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.45f, 0.40f, 1.0f));
        // Passed through "%s" so that a percent sign in the message isn't read as a format.
        ImGui::TextWrapped("%s", state.statusMessage.c_str());
        ImGui::PopStyleColor();
    }
    ImGui::TextDisabled("%s, %s, %.1f MB", model.group.c_str(), LowerExtension(model.path).c_str(), model.size / 1048576.0);
    ImGui::Text("%d objects, %zu triangles, %zu vertices", state.objects, state.triangles, state.vertices);
    ImGui::Text("Size %.2f x %.2f x %.2f m, %d lights", state.modelSize.x, state.modelSize.y, state.modelSize.z, state.lights);
    if (state.denseMeshes > 0)
        ImGui::TextDisabled("%d dense mesh%s drawn as virtual geometry", state.denseMeshes, state.denseMeshes == 1 ? "" : "es");
}

// Shown only when the game has an edit script for the selected model.
void DrawEditButton(const ViewerState& state, ViewerPanelActions& actions) {
    // DrawTools calls this with nothing selected too, so the range is checked here again.
    if (state.selected < 0 || state.selected >= static_cast<int>(state.models.size())) return;
    const std::filesystem::path script = FindEditScript(state.models[state.selected].path);
    if (script.empty()) return;
    if (ImGui::Button("Edit in Blender")) actions.editScript = script;
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Opens it with %s.\nRebuilt, pick it again in the list to see the change.",
                          PathToUtf8(script.filename()).c_str());
}

void DrawTools(ViewerState& state, ViewerPanelActions& actions) {
    ImGui::Checkbox("Spin", &state.spin);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1.0f);
    // A negative speed spins the other way, and 0 holds the model still with Spin ticked.
    ImGui::SliderFloat("##speed", &state.spinSpeed, -120.0f, 120.0f, "%.0f deg/s");
    if (ImGui::Button("Frame (F)")) actions.frame = true;
    ImGui::SameLine();
    if (ImGui::Button("< Prev")) actions.step = -1;
    ImGui::SameLine();
    if (ImGui::Button("Next >")) actions.step = 1;
    ImGui::SameLine();
    // Unlike the other buttons here, this request is left in the state and not in the returned
    // actions.
    if (ImGui::Button("Save picture")) state.pictureRequested = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("F12: the view without the panel, to Pictures\\Quillmoor");
    DrawEditButton(state, actions);
    if (!state.panelNote.empty()) ImGui::TextDisabled("%s", state.panelNote.c_str());
}

}  // namespace

// The actions start out empty on every call, so a click is reported in the one frame it happens
// and the caller must act on the result at once.
ViewerPanelActions DrawViewerPanel(ViewerState& state, float displayHeight, bool fullscreen) {
    ViewerPanelActions actions;
    ImGui::SetNextWindowPos(ImVec2(8.0f, 8.0f), ImGuiCond_Always);
    // The height leaves 8 pixels above and below, so a 720 pixel display gives 704, and it never
    // falls under 200.
    ImGui::SetNextWindowSize(ImVec2(360.0f, std::max(200.0f, displayHeight - 16.0f)), ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.85f);
    ImGui::Begin("Models", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse);
    DrawTopButtons(state, actions, fullscreen);
    DrawList(state, actions);
    // A child window of its own lets long details scroll without moving the list. The tools are
    // drawn even with no model selected.
    ImGui::BeginChild("details");
    if (state.selected >= 0 && state.selected < static_cast<int>(state.models.size())) DrawDetails(state);
    DrawTools(state, actions);
    ImGui::EndChild();
    ImGui::End();
    return actions;
}

// The foreground list is drawn over all ImGui windows, so the notice also covers the panel.
void DrawViewerNotice(const std::string& text, float width, float height) {
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    const float x = (width - size.x) / 2.0f, y = height / 2.0f;
    // The box reaches 14 pixels past the text at the sides and 10 above and below. It is added
    // before the text because later items in a draw list cover earlier ones.
    draw->AddRectFilled(ImVec2(x - 14.0f, y - 10.0f), ImVec2(x + size.x + 14.0f, y + size.y + 10.0f), IM_COL32(0, 0, 0, 170), 6.0f);
    draw->AddText(ImVec2(x, y), IM_COL32(255, 255, 255, 255), text.c_str());
}

}  // namespace kx
