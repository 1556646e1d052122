#include <gtest/gtest.h>

#include "base/ModelConverters.h"
#include "viewer/ModelViewer.h"
#include "viewer/ViewerPanel.h"
#include "viewer/BlenderConverter.h"
#include "viewer/ViewerOpen.h"
#include "render/RenderSettings.h"
#include "ui/Interface.h"
#include "ui/ScriptInterface.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kx {
namespace {

namespace fs = std::filesystem;

ModelFile Model(const char* group, const char* name, bool character, bool own = false) {
    ModelFile model;
    model.group = group;
    model.name = name;
    model.character = character;
    model.own = own;
    return model;
}

TEST(ModelViewerList, ShowsCharactersAndOwnFilesUnlessAllAndMatchesTheSearchInAnyCase) {
    const std::vector<ModelFile> models = {Model("chars", "Hero_01", true), Model("props", "crate", false),
                                           Model("Opened", "barrel", false, true), Model("heroes", "knight", true)};
    struct Case { bool show_all; const char* search; std::vector<int> visible; };
    const Case cases[] = {
        {false, "", {0, 2, 3}},
        {true, "", {0, 1, 2, 3}},
        {false, "hero", {0, 3}},     // the group and the name are searched, a slash between them
        {true, "HERO", {0, 3}},
        {true, "s/cr", {1}},
        {false, "crate", {}},
        {true, "zzz", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VisibleModels(models, c.show_all, c.search), c.visible) << c.show_all << " " << c.search;
}

TEST(ModelViewerLook, WordsAreFoundAnywhereAndHdriTakesTheRest) {
    ViewerLookWords plain = ReadLookWords("sky nofloor zup");
    EXPECT_TRUE(plain.sky);
    EXPECT_TRUE(plain.nofloor);
    EXPECT_TRUE(plain.zup);
    EXPECT_FALSE(plain.hdri);
    EXPECT_FALSE(plain.pathtrace);
    // A path holding "sky" sets both words; the viewer applies HDRI after Sky and sun.
    ViewerLookWords hdri = ReadLookWords("pathtrace hdri:/pics/sky_noon.hdr");
    EXPECT_TRUE(hdri.sky);
    EXPECT_TRUE(hdri.hdri);
    EXPECT_TRUE(hdri.pathtrace);
    EXPECT_EQ(hdri.hdri_path, "/pics/sky_noon.hdr");
    ViewerLookWords none = ReadLookWords("SKY");
    EXPECT_FALSE(none.sky);   // case as written
}

// The keys of one frame: while a text field is typed into only F11, Esc, Ctrl+Q and F12 reach
// the viewer; with the timeline open Left, Right and Space are the clip editor's.
TEST(ModelViewerKeys, TypingAndTheTimelineDecideWhoGetsAKey) {
    struct Case {
        const char* name;
        ViewerKeys keys;
        bool typing, timeline, fullscreen;
        ViewerKeyActions expected;
    };
    auto keys = [](auto set) { ViewerKeys k; set(k); return k; };
    auto acts = [](auto set) { ViewerKeyActions a; a.pose_keys = true; set(a); return a; };
    auto typed = [](auto set) { ViewerKeyActions a; set(a); return a; };
    const Case cases[] = {
        {"right", keys([](ViewerKeys& k) { k.right = true; }), false, false, false, acts([](ViewerKeyActions& a) { a.next = true; })},
        {"page up", keys([](ViewerKeys& k) { k.page_up = true; }), false, false, false, acts([](ViewerKeyActions& a) { a.previous = true; })},
        {"right, timeline", keys([](ViewerKeys& k) { k.right = true; }), false, true, false,
         acts([](ViewerKeyActions& a) { a.clip_keys = true; })},
        {"down, timeline", keys([](ViewerKeys& k) { k.down = true; }), false, true, false,
         acts([](ViewerKeyActions& a) { a.next = true; a.clip_keys = true; })},
        {"up, timeline", keys([](ViewerKeys& k) { k.up = true; }), false, true, false,
         acts([](ViewerKeyActions& a) { a.previous = true; a.clip_keys = true; })},
        {"space", keys([](ViewerKeys& k) { k.space = true; }), false, false, false, acts([](ViewerKeyActions& a) { a.spin = true; })},
        {"space, timeline", keys([](ViewerKeys& k) { k.space = true; }), false, true, false,
         acts([](ViewerKeyActions& a) { a.clip_keys = true; })},
        {"home", keys([](ViewerKeys& k) { k.home = true; }), false, false, false, acts([](ViewerKeyActions& a) { a.frame = true; })},
        {"tab", keys([](ViewerKeys& k) { k.tab = true; }), false, false, false, acts([](ViewerKeyActions& a) { a.panel = true; })},
        {"o alone", keys([](ViewerKeys& k) { k.o = true; }), false, false, false, acts([](ViewerKeyActions&) {})},
        {"ctrl+o", keys([](ViewerKeys& k) { k.o = k.ctrl = true; }), false, false, false,
         acts([](ViewerKeyActions& a) { a.open_dialog = true; })},
        {"typing letters and arrows", keys([](ViewerKeys& k) { k.h = k.f = k.space = k.right = k.tab = k.o = k.ctrl = true; }),
         true, false, false, typed([](ViewerKeyActions&) {})},
        {"typing, window keys", keys([](ViewerKeys& k) { k.f11 = k.f12 = k.q = k.ctrl = k.escape = true; }), true, false, true,
         typed([](ViewerKeyActions& a) { a.toggle_fullscreen = a.picture = a.quit = a.leave_fullscreen = true; })},
        {"esc in a window", keys([](ViewerKeys& k) { k.escape = true; }), false, false, false, acts([](ViewerKeyActions&) {})},
        {"q alone", keys([](ViewerKeys& k) { k.q = true; }), false, false, false, acts([](ViewerKeyActions&) {})},
    };
    for (const Case& c : cases) {
        const ViewerKeyActions a = ReadViewerKeys(c.keys, c.typing, c.timeline, c.fullscreen);
        const ViewerKeyActions& e = c.expected;
        EXPECT_EQ(a.next, e.next) << c.name;
        EXPECT_EQ(a.previous, e.previous) << c.name;
        EXPECT_EQ(a.clip_keys, e.clip_keys) << c.name;
        EXPECT_EQ(a.pose_keys, e.pose_keys) << c.name;
        EXPECT_EQ(a.frame, e.frame) << c.name;
        EXPECT_EQ(a.spin, e.spin) << c.name;
        EXPECT_EQ(a.panel, e.panel) << c.name;
        EXPECT_EQ(a.open_dialog, e.open_dialog) << c.name;
        EXPECT_EQ(a.toggle_fullscreen, e.toggle_fullscreen) << c.name;
        EXPECT_EQ(a.leave_fullscreen, e.leave_fullscreen) << c.name;
        EXPECT_EQ(a.quit, e.quit) << c.name;
        EXPECT_EQ(a.picture, e.picture) << c.name;
    }
}

TEST(ModelViewerPanel, LinkedTooltipNamesTheArmatureOrBlendersOwn) {
    EXPECT_EQ(LinkedTooltip(""), "Moves, lights and poses made in Blender show here;\nposes made here go to the armature in Blender");
    EXPECT_EQ(LinkedTooltip("Rig.001"), "Moves, lights and poses made in Blender show here;\nposes made here go to Rig.001");
}

TEST(ModelViewerPanel, KeyHintAndViewModesFollowTheWindowAndRenderer) {
    EXPECT_STREQ(KeyHintLine(false), "H: panel    F11: full screen    Ctrl+Q: quit");
    EXPECT_STREQ(KeyHintLine(true), "H: panel    Esc: leave full screen    Ctrl+Q: quit");
    const std::vector<const char*> openglNames = ViewModeNames(false);
    const std::vector<std::string> opengl(openglNames.begin(), openglNames.end());
    EXPECT_EQ(opengl, (std::vector<std::string>{"Final picture", "Ambient occlusion"}));
    const std::vector<const char*> vulkan = ViewModeNames(true);
    ASSERT_EQ(vulkan.size(), 5u);
    EXPECT_STREQ(vulkan[2], "Textures only");
    EXPECT_STREQ(vulkan[3], "Lighting only");
    EXPECT_STREQ(vulkan[4], "Normals");
}

// Each tier's preset as the renderer has it, with motion blur off again after it.
TEST(ModelViewerPanel, AQualityTierIsItsPresetWithoutMotionBlur) {
    for (int tier = 0; tier < 4; ++tier) {
        RenderSettings preset;
        preset.ApplyQuality(tier);
        RenderSettings viewer;
        viewer.motion_blur = true;
        ApplyViewerQuality(viewer, tier);
        EXPECT_FALSE(viewer.motion_blur) << tier;
        viewer.motion_blur = preset.motion_blur;
        EXPECT_EQ(viewer.Quality(), tier) << "the rest is the tier's preset";
    }
}

TEST(ModelViewerLoadingScreen, TitleSizeFollowsTheWindowWithinTheFont) {
    struct Case { float font, height, title; };
    const Case cases[] = {
        {120.0f, 720.0f, 79.2f},   // 0.11 of the height
        {120.0f, 300.0f, 36.0f},   // never below 36
        {56.0f, 720.0f, 56.0f},    // never above the font's own size
        {120.0f, 2160.0f, 120.0f},
    };
    for (const Case& c : cases) {
        const LoadingScreenSizes sizes = LoadingScreenSizesFor(c.font, c.height);
        EXPECT_NEAR(sizes.title, c.title, 1e-3f) << c.font << " " << c.height;
        EXPECT_NEAR(sizes.subtitle, 0.3f * c.title, 1e-3f);
        EXPECT_NEAR(sizes.status, std::max(13.0f, 0.186f * c.title), 1e-3f);
        EXPECT_NEAR(sizes.dot_radius, 0.22f * sizes.status, 1e-3f);
    }
}

TEST(ModelViewerLoadingScreen, DotsPulseBetween70And220EachBehindTheLast) {
    int low = 255, high = 0;
    for (int step = 0; step < 2000; ++step) {
        const double t = step * 0.005;
        for (int dot = 0; dot < 3; ++dot) {
            const int alpha = LoadingDotAlpha(t, dot);
            low = std::min(low, alpha);
            high = std::max(high, alpha);
        }
        // Dot i at time t is dot 0 at t - 0.2 i (0.6 rad at 3 rad/s).
        EXPECT_NEAR(LoadingDotAlpha(t + 0.4, 2), LoadingDotAlpha(t, 0), 1) << t;
    }
    EXPECT_EQ(low, 70);
    EXPECT_GE(high, 219);
    EXPECT_LE(high, 220);
}

// The panel drawn over a headless interface and clicked with a simulated mouse.
class ModelViewerPanelClicks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ui::StartInterface(ui::InterfaceBackend::Headless, nullptr));
        for (const char* name : {"archer", "bard", "cleric", "druid", "elf", "fighter", "giant", "hero"}) {
            ModelFile model;
            model.group = "chars";
            model.name = name;
            model.path = fs::path("/models/chars") / (std::string(name) + ".glb");
            model.character = true;
            state.models.push_back(model);
        }
        state.selected = 0;
    }
    void TearDown() override { ui::ShutdownInterface(); }
    ViewerPanelActions Frame(const std::vector<ui::SimulatedEvent>& events = {}) {
        ui::ApplySimulatedInput(events);
        ui::BeginInterfaceFrame(1.0f / 60.0f, 1280, 720);
        state.visible = VisibleModels(state.models, state.show_all, state.search);
        const ViewerPanelActions actions = DrawViewerPanel(state, view, settings);
        ui::FinishInterfaceFrame(false);
        return actions;
    }
    // Moves the mouse to (x, y), presses and releases it there: what the panel asked for meanwhile.
    ViewerPanelActions Click(ImVec2 at) {
        ui::SimulatedEvent move;
        move.x = at.x;
        move.y = at.y;
        ui::SimulatedEvent press = move;
        press.down = true;
        ViewerPanelActions all;
        for (const std::vector<ui::SimulatedEvent>& events :
             {std::vector<ui::SimulatedEvent>{move}, std::vector<ui::SimulatedEvent>{press}, std::vector<ui::SimulatedEvent>{move},
              std::vector<ui::SimulatedEvent>{}}) {
            const ViewerPanelActions a = Frame(events);
            all.open_dialog = all.open_dialog || a.open_dialog;
            all.load_cells = all.load_cells || a.load_cells;
            if (a.open >= 0) all.open = a.open;
            if (a.step != 0) all.step = a.step;
        }
        return all;
    }
    // Where "Open...", the panel's first item, is, and the middle of the model list.
    static ImVec2 OpenButton() {
        ImGuiWindow* panel = ImGui::FindWindowByName("Models");
        return panel ? ImVec2(panel->DC.CursorStartPos.x + 8.0f, panel->DC.CursorStartPos.y + 6.0f) : ImVec2(-1, -1);
    }
    static ImGuiWindow* Child(const char* name) {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (std::string(window->Name).rfind(std::string("Models/") + name + "_", 0) == 0) return window;
        return nullptr;
    }
    static ImVec2 ListMiddle() {
        ImGuiWindow* list = Child("list");
        return list ? list->InnerRect.GetCenter() : ImVec2(-1, -1);
    }
    // Clicks down the top of the details, 4 px at a time, until a click asks to load the streamed
    // cells: the widget then pressed, 0 when none did.
    ImGuiID FindLoadCellsButton() {
        Frame();
        ImGuiWindow* details = Child("details");
        if (!details) return 0;
        const ImRect area = details->InnerRect;
        for (float y = area.Min.y + 2.0f; y < area.Min.y + 160.0f; y += 4.0f)
            if (Click(ImVec2(area.Min.x + 20.0f, y)).load_cells) return ImGui::GetCurrentContext()->LastActiveId;
        return 0;
    }
    ViewerState state;
    ViewerPanelView view;
    RenderSettings settings;
};

// While busy (a load pending or a conversion running) "Open..." and the rows do nothing; the same
// clicks open the dialog and a row when it is not.
TEST_F(ModelViewerPanelClicks, BusyIgnoresOpenAndTheRows) {
    struct Case { bool busy; };
    for (const Case c : {Case{false}, Case{true}, Case{false}}) {
        state.pending_index = c.busy ? 0 : -1;
        state.busy = ViewerBusy(state);
        ASSERT_EQ(state.busy, c.busy);
        Frame();
        Frame();
        const ImVec2 open = OpenButton(), row = ListMiddle();
        ASSERT_GT(open.x, 0.0f);
        ASSERT_GT(row.y, open.y);
        EXPECT_EQ(Click(open).open_dialog, !c.busy) << "\"Open...\", busy " << c.busy;
        const int clicked = Click(row).open;
        if (c.busy) {
            EXPECT_EQ(clicked, -1) << "a row clicked while busy";
        } else {
            EXPECT_GT(clicked, 0) << "a row other than the shown one";
        }
        EXPECT_EQ(state.selected, 0) << "the panel leaves the opening to the viewer";
    }
}

// A level of 17 streamed cells (more than load with it) shows "Load its 17 streamed cells" in the
// details until they are in; a level without cells shows no such button.
TEST_F(ModelViewerPanelClicks, SeventeenStreamedCellsOfferTheirButtonUntilLoaded) {
    struct Case { size_t cells; bool loaded; bool button; };
    for (const Case c : {Case{17, false, true}, Case{17, true, false}, Case{0, false, false}}) {
        view.streamed_cells = c.cells;
        state.cells_loaded = c.loaded;
        const ImGuiID pressed = FindLoadCellsButton();
        EXPECT_EQ(pressed != 0, c.button) << c.cells << " cells, loaded " << c.loaded;
        if (pressed == 0) continue;
        ImGuiWindow* details = Child("details");
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(pressed, details->GetID("Load its 17 streamed cells")) << "the button's label";
    }
}

// What the panel writes in a frame, through the interface's own text log. The log ends with the
// panel's window, so it goes to a file.
std::string PanelText(ViewerState& state, const ViewerPanelView& view, RenderSettings& settings, const fs::path& log) {
    fs::remove(log);
    ui::BeginInterfaceFrame(1.0f / 60.0f, 1280, 720);
    state.visible = VisibleModels(state.models, state.show_all, state.search);
    ImGui::LogToFile(-1, log.c_str());
    DrawViewerPanel(state, view, settings);
    ImGui::LogFinish();
    ui::FinishInterfaceFrame(false);
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With BLENDER set to "none" no Blender is registered, even with one on the search path, so a
// .blend file opened in a build without another converter for it says why in the panel, under
// the model's name.
TEST_F(ModelViewerPanelClicks, ABlendFileWithoutBlenderSaysSoInThePanel) {
    const fs::path root = fs::path(testing::TempDir()) / ("kx_viewer_no_blender_" + std::to_string(::getpid()));
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "blender") << "#!/bin/sh\nexit 0\n";
    ::chmod((root / "bin" / "blender").c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* oldBlender = std::getenv("BLENDER");
    const std::string keptBlender = oldBlender ? oldBlender : "";
    ::setenv("PATH", (root / "bin").c_str(), 1);
    ::setenv("BLENDER", "none", 1);
    const std::vector<ModelConverter> saved = ModelConverters();
    ModelConverters().clear();
    RegisterBlender();
    const bool blendConverter = ConverterFor(".blend") != nullptr;
    ::setenv("PATH", oldPath.c_str(), 1);
    if (oldBlender) ::setenv("BLENDER", keptBlender.c_str(), 1);
    else ::unsetenv("BLENDER");
    EXPECT_FALSE(blendConverter) << "BLENDER=none registers no Blender";

    ModelFile blend;
    blend.group = "Opened";
    blend.name = "cube";
    blend.path = root / "cube.blend";
    blend.own = true;
    blend.size = 0;
    state.models.insert(state.models.begin(), blend);
    const OpenStep step = PlanOpenModel(state, 0, true);
    ModelConverters() = saved;
    EXPECT_EQ(step.kind, OpenStep::Kind::Nothing);
    const std::string message = "The viewer can't open .blend files without Blender installed.";
    EXPECT_EQ(state.status_message, message);
    PanelText(state, view, settings, root / "panel.txt");
    const std::string text = PanelText(state, view, settings, root / "panel.txt");
    // The details: the model's name, then the message on a line of its own.
    EXPECT_NE(text.find("\ncube\n" + message + "\nOpened, .blend, "), std::string::npos) << text;
    fs::remove_all(root);
}

}  // namespace
}  // namespace kx
