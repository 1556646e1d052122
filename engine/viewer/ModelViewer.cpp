// The model viewer's run: its start-up, its own frame loop in place of the game's, and the stage
// and opening steps that need the application's renderers and window.
#include "viewer/ModelViewer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/AppOptions.h"
#include "base/Files.h"
#include "base/FrameTiming.h"
#include "base/Log.h"
#include "base/ModelConverters.h"
#include "viewer/Viewer.h"
#include "base/Window.h"
#include "vk/Context.h"
#include "vk/Renderer.h"
#include "viewer/AnimTest.h"
#include "viewer/BlenderConverter.h"
#include "viewer/ModelCache.h"
#include "viewer/OpenDialog.h"
#include "viewer/PoseTest.h"
#include "viewer/ViewerLink.h"
#include "viewer/ViewerLook.h"
#include "viewer/ViewerOpen.h"
#include "viewer/ViewerPictures.h"
#include "platform/Platform.h"
#include "viewer/ViewerPanel.h"
#include "scene/Gltf.h"
#include "scene/GltfPrimitives.h"
#include "devtools/LiveLink.h"
#include "gameplay/CellLighting.h"
#include "gameplay/SpriteFlipbooks.h"
#include "physics/PhysicsWorld.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "ui/Hud.h"
#include "ui/Interface.h"

namespace kx {

// Holds dropped paths between OnFilesDropped, which appends to it, and TakeDroppedFiles, which
// empties it once a frame. Both hold DroppedFilesMutex while they touch it.
std::vector<std::filesystem::path> DroppedFiles;
std::mutex DroppedFilesMutex;

namespace fs = std::filesystem;

namespace {

// The window's key numbers (GLFW's).
constexpr int kKeyRight = 262;
constexpr int kKeyLeft = 263;
constexpr int kKeyDown = 264;
constexpr int kKeyUp = 265;
constexpr int kKeyPageUp = 266;
constexpr int kKeyPageDown = 267;
constexpr int kKeyHome = 268;
constexpr int kKeySpace = 32;
// GLFW numbers a letter key by the ASCII code of its capital, so F is 70 and Z is 90. The number
// stands for the key's place on a US layout, not the letter printed on it.
constexpr int kKeyF = 70;
constexpr int kKeyH = 72;
constexpr int kKeyK = 75;
constexpr int kKeyM = 77;
constexpr int kKeyO = 79;
constexpr int kKeyQ = 81;
constexpr int kKeyR = 82;
constexpr int kKeyY = 89;
constexpr int kKeyZ = 90;
constexpr int kKeyDelete = 261;
constexpr int kKeyTab = 258;
constexpr int kKeyLeftControl = 341;
constexpr int kKeyRightControl = 345;
constexpr int kKeyLeftShift = 340;
constexpr int kKeyF11 = 300;
constexpr int kKeyF12 = 301;
constexpr int kKeyEscape = 256;
constexpr int kKeyRightShift = 344;

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, and a byte of a UTF-8 name can be negative in a plain char.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An unset variable and one set to nothing both give an empty string, so callers only test
// empty(). The null check must stay: building a std::string from a null pointer is undefined.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Returns an empty path for an empty argument and also when fs::absolute fails, which it reports
// through ec instead of throwing. ChooseRoot relies on this, taking an empty path as "nothing
// found" and going on to its next choice.
fs::path Absolute(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.empty() ? fs::path() : fs::absolute(path, ec);
    return ec ? fs::path() : absolute;
}

// Only queues the paths, read as UTF-8; the opening is left to the next frame. It appends, so
// several drops within one frame are all kept.
void OnFilesDropped(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(DroppedFilesMutex);
    for (const std::string& path : paths) DroppedFiles.emplace_back(fs::u8path(path));
}

}  // namespace

// Returns indices into models, in list order, so the result is stale once an entry is inserted or
// removed. The search ignores case and looks in group and name joined by "/": for group
// "Props/Trees" and name "Oak" the text is "props/trees/oak", which "Trees/o" matches. An entry
// marked own passes the characters-only filter but must still match the search.
std::vector<int> VisibleModels(const std::vector<ModelFile>& models, bool show_all, const std::string& search) {
    std::vector<int> visible;
    const std::string wanted = Lower(search);
    for (size_t i = 0; i < models.size(); ++i) {
        const ModelFile& model = models[i];
        if (!show_all && !model.character && !model.own) continue;
        if (!wanted.empty() && Lower(model.group + "/" + model.name).find(wanted) == std::string::npos) continue;
        visible.push_back(static_cast<int>(i));
    }
    return visible;
}

// Decides what the keys mean without acting on them; HandleKeys carries the result out. An open
// timeline takes Left, Right and Space for the clip editor, while Up, Down and the page keys still
// step through the models.
ViewerKeyActions ReadViewerKeys(const ViewerKeys& keys, bool typing, bool timelineOpen, bool fullscreen) {
    ViewerKeyActions actions;
    if (!typing) {
        actions.next = (keys.right && !timelineOpen) || keys.down || keys.page_down;
        actions.previous = (keys.left && !timelineOpen) || keys.up || keys.page_up;
        actions.clip_keys = timelineOpen;
        actions.frame = keys.f || keys.home;
        actions.spin = keys.space && !timelineOpen;
        actions.panel = keys.h || keys.tab;
        actions.open_dialog = keys.ctrl && keys.o;
        actions.pose_keys = true;
    }
    // These four are outside the typing check, so they work while a text field has the keyboard.
    // Escape counts only in fullscreen; in a window it yields no action here.
    actions.toggle_fullscreen = keys.f11;
    actions.leave_fullscreen = keys.escape && fullscreen;
    actions.quit = keys.ctrl && keys.q;
    actions.picture = keys.f12;
    return actions;
}

// The words are found anywhere in the value and need no fixed separator. "hdri:" takes all the
// rest of the value as its path, so other words belong before it: in "zup hdri:/tmp/a.hdr" it is
// found at 4, and the path starts at 4 + 5 = 9, giving "/tmp/a.hdr".
ViewerLookWords ReadLookWords(const std::string& value) {
    ViewerLookWords words;
    words.sky = value.find("sky") != std::string::npos;
    if (size_t at = value.find("hdri:"); at != std::string::npos) {
        words.hdri = true;
        words.hdri_path = value.substr(at + 5);
    }
    words.pathtrace = value.find("pathtrace") != std::string::npos;
    words.nofloor = value.find("nofloor") != std::string::npos;
    words.zup = value.find("zup") != std::string::npos;
    return words;
}

// One run of the viewer over the application's scene, camera, window and renderers.
class ModelViewer {
public:
    explicit ModelViewer(ViewerHost& app) : app(app) {}
    void Run();

private:
    // start-up
    void ChooseRoot();
    void FindModelList();
    void OpenFirstModel();
    void ApplyTestHooks();
    // one frame
    void Frame();
    void TakeDroppedFiles();
    void PollLiveLink();
    void RunPendingLoad();
    void AnswerDiscardQuestion();
    void RunAnimTest(const std::string& script);
    void RunEditScript(const fs::path& script);
    ViewerKeys ReadKeys() const;
    void HandleKeys();
    void HandleEditorKeys(const ViewerKeys& keys, const ViewerKeyActions& actions);
    void ShowOpenModelsDialog();
    void ShowHdriDialog();
    void RunOpenTest();
    void ApplyPanelActions(const ViewerPanelActions& actions);
    void PlayChosenClip(int clip);
    void StartPosingStep();
    void DrawKeyHintStep(bool picture);
    void UpdateOrbit(float dt);
    void NamePicture();
    void RunPanel();
    void ApplyLook();
    void AdvanceTime(float dt);
    bool DrawPoseHandle();
    void RenderAndPresent(float dt, const std::string& capture);
    // stage and opening
    void LoadIntoViewer(int index, const fs::path& glbPath, bool discardUnsaved = false);
    void OpenModel(int index, bool now);
    void OpenPaths(const std::vector<fs::path>& paths);
    void SelectRelative(int step);
    void DropLevelData(bool invalidate);
    void DrawLoadingFrame(const std::string& status);

    // Held by reference, so the host must outlive the viewer; RunViewer ensures this by keeping
    // the viewer on its own stack.
    ViewerHost& app;   // what the application lends the run
    ViewerState state;
    // Makes each frame advance by a fixed 1/60 s, hides the key hint and lets Frame close the
    // window once enough frames are counted.
    bool screenshotRun = false;
    double startTime = 0.0;
    std::string splashShot;        // the first loading frame's picture, emptied once drawn
    double previous = 0.0;
    double lastLeftPress = -1.0;   // the window library gives no double-click: two presses within 0.3 s
};

// Tries, in order: the named folder; for a named file, the engine root found from its folder, or
// else that folder; the engine root found from the current folder; the game folder's parent, or an
// engine root found from it; and last the current folder. A name that is no folder is treated as a
// file even if nothing exists there, and OpenFirstModel checks that later.
void ModelViewer::ChooseRoot() {
    const AppOptions& options = app.options;
    if (!options.level.empty()) {
        const fs::path named = Absolute(fs::u8path(options.level));
        std::error_code ec;
        if (fs::is_directory(named, ec)) {
            state.models_root = named;
            // Passed on to FindModels as explicitFolder, which keeps the search to this folder and
            // leaves out the game folders beside it.
            state.root_is_folder_argument = true;
        } else if (!named.empty()) {
            state.first_file = named;
            state.models_root = FindEngineRoot(named.parent_path());
            if (state.models_root.empty()) state.models_root = named.parent_path();
        }
    }
    if (state.models_root.empty()) state.models_root = FindEngineRoot(Absolute("."));
    if (state.models_root.empty() && !options.game_folder.empty()) {
        const fs::path parent = Absolute(fs::u8path(options.game_folder)).parent_path();
        state.models_root = FindEngineRoot(parent);
        if (state.models_root.empty()) state.models_root = parent;
    }
    if (state.models_root.empty()) state.models_root = Absolute(".");
}

void ModelViewer::FindModelList() {
    // std::launch::async makes the search start on a thread of its own. With the default policy it
    // could be deferred until someone waits for it, and polling the future would never find it
    // ready.
    auto search = std::async(std::launch::async, FindModels, state.models_root, state.root_is_folder_argument);
    state.models = AwaitModelSearch(search, [this] { return app.window.ShouldClose(); },
                                    [this] { DrawLoadingFrame("Finding models..."); });
    app.window.SetMouseCaptured(false);
}

// Picks the file named in the options if there is one, else the first character, else the first
// entry. An h of -1 means there is nothing to open, and the window title then says so.
void ModelViewer::OpenFirstModel() {
    int h = -1;
    for (size_t i = 0; i < state.models.size() && h < 0; ++i)
        if (state.models[i].character) h = static_cast<int>(i);
    if (h < 0 && !state.models.empty()) {
        h = 0;
        // With no character in the list, the characters-only filter would leave the panel's list
        // empty.
        state.show_all = true;
    }
    if (!state.first_file.empty()) {
        const std::string key = PathKey(state.first_file);
        int match = -1;
        // A named file that the search already found is selected where it stands, so it isn't
        // listed twice.
        for (size_t i = 0; i < state.models.size() && match < 0; ++i)
            if (PathKey(state.models[i].path) == key) match = static_cast<int>(i);
        std::error_code ec;
        if (match < 0 && fs::exists(state.first_file, ec)) {
            ModelFile file = MakeModelFile(state.first_file, state.first_file.parent_path().filename().string());
            // Inserting at the front moves every other entry up by one, so the h found above no
            // longer points at its model. That does no harm only because match becomes 0 and
            // replaces h just below.
            state.models.insert(state.models.begin(), file);
            match = 0;
        }
        if (match >= 0) h = match;
    }
    if (h >= 0) {
        ModelFile& entry = state.models[h];
        if (!state.first_file.empty()) entry.own = true;
        if (!entry.character && !entry.own) state.show_all = true;
        DrawLoadingFrame("Opening " + PathToUtf8(entry.path.filename()) + "...");
    } else {
        app.window.SetTitle("Quillmoor Model Viewer - no models under " + PathToUtf8(state.models_root));
    }
    OpenModel(h, true);
    // OpenModel was called with now set, so a conversion it started has finished by this point.
    // Taking the result and then running the load that is due lets ApplyTestHooks work on the
    // first model.
    if (state.conversion.result.valid()) TakeConversionResult(state);
    RunPendingLoad();
}

// Reads its settings from environment variables. It has to follow OpenFirstModel, because the
// clip, pose and animation hooks act on the scene that is loaded by then.
void ModelViewer::ApplyTestHooks() {
    if (const std::string clip = Env("KX_VIEWER_CLIP"); !clip.empty())
        state.clip_index = PlayTestClip(app.scene, clip, state.clip_index);
    const ViewerLookWords look = ReadLookWords(Env("KX_VIEWER_LOOK"));
    // The sky is set before the image because both write state.lighting: when both words are
    // given, the image wins.
    if (look.sky) state.lighting = LightingMode::SkyAndSun;
    if (look.hdri) {
        state.lighting = LightingMode::HdriImage;
        state.hdri_path = look.hdri_path;
    }
    if (look.pathtrace) app.renderer.path_tracing = true;
    if (look.nofloor) {
        state.floor_on = false;
        UpdateFloor(state, app.scene);
    }
    if (look.zup && SetZUp(state, app.scene, app.camera, true)) DropLevelData(false);
    if (const std::string script = Env("KX_VIEWER_POSE"); !script.empty())
        PoseTest{state.pose_editor, app.scene, state.clip_index, state.was_posing}.Run(script);
    if (const std::string script = Env("KX_VIEWER_ANIM"); !script.empty()) RunAnimTest(script);
    // Only stored here, unlike the pose script above, which runs at once.
    state.pose_linked_script = Env("KX_VIEWER_POSE_LINKED");
}

// The order matters: the root is chosen before the search uses it, the list is complete before a
// first model is picked, and the hooks follow the opening. The loading frames present through the
// same RenderAndPresent as the main loop.
void ModelViewer::Run() {
    RegisterBlender();
    state.interface_scale = app.interface_scale;
    AutoVirtualGeometryTriangles = 5000000;
    ChooseRoot();
    // Set before the first loading frame, which shows the time passed since startTime.
    previous = startTime = SecondsNow();
    app.window.SetMouseCaptured(false);
    // Must be read before the first DrawLoadingFrame, since that is the frame the picture is taken
    // from.
    splashShot = Env("KX_VIEWER_SPLASH_SHOT");
    DrawLoadingFrame("Starting...");
    FindModelList();
    ui::SetInterfaceKeyboardNavigation(false);
    // Files dropped while the first model opens are queued, and the first Frame takes them.
    app.window.SetDropCallback(OnFilesDropped);
    ApplyViewerQuality(app.renderer.settings(), 3);
    app.live_link.keep_messages = true;  // the viewer takes the pose and open lines a game run drops
    if (app.options.game_folder.empty() && !app.run.packaged && !app.live_link.Listening()) app.live_link.Listen();
    OpenFirstModel();
    ApplyTestHooks();
    // Comes after the first model is opened, so that any angles the opening left in state give way
    // to those asked for.
    if (app.options.camera_position) {
        state.yaw = app.options.camera_yaw;
        state.pitch = app.options.camera_pitch;
    }
    // Set only after the last loading frame is drawn, so no loading frame can be taken for the
    // screenshot asked for.
    screenshotRun = !app.options.screenshot.empty();
    // A negative time means no test is waiting. Otherwise the dialog is due a second from now: at
    // 12.0 it is set to 13.0, and Frame runs the test once the clock has passed that.
    state.open_test_time = Env("KX_VIEWER_OPEN_TEST").empty() ? -1.0 : SecondsNow() + 1.0;
    // Restarts the frame clock, so the first frame's step doesn't include the time spent loading.
    previous = SecondsNow();
    while (!app.window.ShouldClose()) Frame();
    // Lets a conversion still under way finish before the state it belongs to goes away; its
    // result is not loaded.
    if (state.conversion.result.valid()) state.conversion.result.wait();
    app.window.SetDropCallback(nullptr);
    // Vulkan resources may not be destroyed while the device still uses them, so the queued work
    // has to end before the application tears anything down.
    if (app.using_vulkan && app.vk_context.device) vkDeviceWaitIdle(app.vk_context.device);
}

// Everything that can replace the scene from outside comes first, then the keys and the panel,
// then the animation, and the drawing last. The interface frame begun here is finished in
// RenderAndPresent, so the steps between can draw interface parts.
void ModelViewer::Frame() {
    const double now = SecondsNow();
    // A screenshot run uses a fixed step, so 30 frames are 0.5 s of animation however fast the
    // machine is. Otherwise the step is capped: after a dialog has blocked for 2 s, the animation
    // moves on by 0.1 s instead of jumping.
    const float dt = screenshotRun ? 1.0f / 60.0f : static_cast<float>(std::min(now - previous, 0.1));
    app.window.PollInput();
    if (app.options.timeout > 0.0f && now > app.options.timeout) app.window.RequestClose();
    const auto [w, h] = app.window.FramebufferSize();
    ui::BeginInterfaceFrame(dt, w, h);
    TakeDroppedFiles();
    if (state.open_test_time > 0.0 && now > state.open_test_time) RunOpenTest();
    PollLiveLink();
    TakeConversionResult(state);
    AnswerDiscardQuestion();
    RunPendingLoad();
    state.busy = ViewerBusy(state);
    // Built after the steps above, which can add models and so shift the indices, and before the
    // keys and the panel are handled.
    state.visible = VisibleModels(state.models, state.show_all, state.search);
    HandleKeys();
    UpdateOrbit(dt);
    // A path set by NamePicture marks this frame as a picture, which is drawn without the panel,
    // the discard question, the key hint, the notice and the pose handle. Clearing it first limits
    // that to one frame.
    state.picture_path.clear();
    NamePicture();
    const bool picture = !state.picture_path.empty();
    if (state.panel_shown && !picture) RunPanel();
    if (!picture) state.clip_editor.DrawDiscardQuestion();
    // Runs after the keys and the panel, so that posing begun by either is noticed in the same
    // frame.
    StartPosingStep();
    DrawKeyHintStep(picture);
    float width = 0.0f, height = 0.0f;
    if (!state.overlay_message.empty() && !picture && ui::InterfaceDisplaySize(width, height))
        DrawViewerNotice(state.overlay_message, width, height);
    ApplyLook();
    // Time advances before the pose handle is drawn, so the handle works on this frame's
    // transforms, and AutoKey follows so that it sees what the handle changed.
    AdvanceTime(dt);
    state.gizmo_active = !picture && DrawPoseHandle();
    state.clip_editor.AutoKey(app.scene);
    RenderAndPresent(dt, FrameCapturePath(state.picture_path, app.options.screenshot, state.frames_drawn, app.options.frames));
    if (screenshotRun && CountScreenshotFrame(state.frames_drawn, app.options.frames)) app.window.RequestClose();
    previous = now;
}

void ModelViewer::TakeDroppedFiles() {
    std::vector<fs::path> taken;
    {
        std::lock_guard<std::mutex> lock(DroppedFilesMutex);
        // The swap empties the queue in one step and the lock ends with this block. OpenPaths can
        // take long, and a drop callback arriving on this same thread during it could not lock a
        // std::mutex that is already held.
        taken.swap(DroppedFiles);
    }
    if (!taken.empty()) OpenPaths(taken);
}

// The viewer keeps the link open so the modelling tool stays connected: its edits are not
// applied to the model shown, but it poses the model, opens files and gets the pose back.
void ModelViewer::PollLiveLink() {
    // Built anew for each call. The callbacks are how the link reaches the viewer: to open files,
    // to stop the clips when posing starts, and to run a pose script.
    ViewerLinkFrame frame{app.live_link, app.scene, app.physics, state.pose_editor};
    // Busy covers both a conversion under way and a load still waiting for its turn.
    frame.opening_busy = [this] { return state.conversion.result.valid() || state.pending_index >= 0; };
    frame.models_root = state.models_root;
    frame.user_files = platform::HomeFolder();
    frame.start_posing = [this] {
        app.scene.playing.clear();
        state.clip_index = -1;
    };
    frame.open = [this](const fs::path& path) { OpenPaths({path}); };
    frame.run_pose_script = [this](const std::string& script) {
        PoseTest{state.pose_editor, app.scene, state.clip_index, state.was_posing}.Run(script);
    };
    ClipEditor& clips = state.clip_editor;
    // Reads the request and clears it in one step, so one request sends the clip once.
    frame.send_clip_requested = std::exchange(clips.send_to_blender, false);
    // Points into the clip editor, or is null when no clip is selected there.
    frame.clip = clips.clip_index >= 0 ? &clips.clip : nullptr;
    frame.clip_fps = clips.fps;
    frame.clip_status = &clips.status;
    const bool was_posing = state.pose_editor.posing;
    RunViewerLink(state, frame, SecondsNow());
    // Keeps StartPosingStep from treating posing begun over the link as a new start later in this
    // frame. The link has start_posing to stop the clips, and the spin is left as it is.
    if (state.pose_editor.posing && !was_posing) state.was_posing = true;
}

void ModelViewer::RunPendingLoad() {
    const int index = TakeDuePendingLoad(state);
    if (index >= 0) LoadIntoViewer(index, LoadedPathOf(state.models[index]));
}

// A load held for the unsaved-clips question goes ahead once it is answered with save or discard.
void ModelViewer::AnswerDiscardQuestion() {
    // Copied first, because held_load is handed to TakeAnsweredLoad by reference and may be
    // changed there.
    const fs::path path = state.held_load.path;
    const int index = TakeAnsweredLoad(state.clip_editor, state.held_load, static_cast<int>(state.models.size()));
    // The true skips the unsaved-clips check, which has just been answered.
    if (index >= 0) LoadIntoViewer(index, path, true);
}

// The script's "reload" loads again whatever it left unsaved: the script asked for it.
void ModelViewer::RunAnimTest(const std::string& script) {
    AnimTest test(app.scene, state.pose_editor, state.clip_editor, state.clip_index, state.was_posing, state.selected, state.models,
                  [this](int index, const fs::path& path) { LoadIntoViewer(index, path, true); });
    test.Run(script);
}

void ModelViewer::RunEditScript(const fs::path& script) {
    const fs::path& model = state.models[state.selected].path;
    // The paths go in as an argument to "%s", so a percent sign in a file name isn't read as a
    // format. The temporary string lives until the call returns.
    Log(LogLevel::Info, "Model viewer: %s", ("\"" + PathToUtf8(script) + "\" \"" + PathToUtf8(model) + "\"").c_str());
    if (!StartEditScript(script, model)) state.status_message = "Couldn't run " + PathToUtf8(script);
}

ViewerKeys ModelViewer::ReadKeys() const {
    const Window& window = app.window;
    ViewerKeys keys;
    keys.right = window.KeyPressed(kKeyRight);
    keys.left = window.KeyPressed(kKeyLeft);
    keys.down = window.KeyPressed(kKeyDown);
    keys.up = window.KeyPressed(kKeyUp);
    keys.page_down = window.KeyPressed(kKeyPageDown);
    keys.page_up = window.KeyPressed(kKeyPageUp);
    keys.f = window.KeyPressed(kKeyF);
    keys.home = window.KeyPressed(kKeyHome);
    keys.space = window.KeyPressed(kKeySpace);
    keys.h = window.KeyPressed(kKeyH);
    keys.tab = window.KeyPressed(kKeyTab);
    keys.o = window.KeyPressed(kKeyO);
    keys.q = window.KeyPressed(kKeyQ);
    keys.k = window.KeyPressed(kKeyK);
    keys.del = window.KeyPressed(kKeyDelete);
    keys.z = window.KeyPressed(kKeyZ);
    keys.y = window.KeyPressed(kKeyY);
    keys.r = window.KeyPressed(kKeyR);
    keys.m = window.KeyPressed(kKeyM);
    keys.f11 = window.KeyPressed(kKeyF11);
    keys.f12 = window.KeyPressed(kKeyF12);
    keys.escape = window.KeyPressed(kKeyEscape);
    // The modifiers are read as held, since they go down before the key they are combined with;
    // the keys above are read as presses. Either side's key counts.
    keys.ctrl = window.KeyDown(kKeyLeftControl) || window.KeyDown(kKeyRightControl);
    keys.shift = window.KeyDown(kKeyLeftShift) || window.KeyDown(kKeyRightShift);
    return keys;
}

// The model-stepping keys and the editors' come first, in their order, then the window's keys.
void ModelViewer::HandleKeys() {
    Window& window = app.window;
    const ViewerKeys keys = ReadKeys();
    const ViewerKeyActions actions = ReadViewerKeys(keys, ui::InterfaceTakesText(), state.clip_editor.open, window.IsFullscreen());
    if (actions.next) SelectRelative(1);
    if (actions.previous) SelectRelative(-1);
    if (actions.clip_keys) state.clip_editor.HandleKeys(app.scene, keys.space, keys.left, keys.right, keys.k, keys.del, keys.shift);
    if (actions.frame) FrameModel(state, app.scene, app.camera);
    if (actions.spin) state.spin = !state.spin;
    if (actions.panel) state.panel_shown = !state.panel_shown;
    if (actions.open_dialog) ShowOpenModelsDialog();
    if (actions.pose_keys) state.pose_editor.HandleKeys(app.scene, keys.ctrl, keys.shift, keys.z, keys.y, keys.r, keys.m);
    if (actions.toggle_fullscreen) window.SetFullscreen(!window.IsFullscreen());
    if (actions.leave_fullscreen) window.SetFullscreen(false);
    if (actions.quit) window.RequestClose();
    // Only a request: NamePicture takes it later in the same frame.
    if (actions.picture) state.picture_requested = true;
}

// The dialogs block the frame; the window is polled meanwhile so it keeps answering the desktop.
void ModelViewer::ShowOpenModelsDialog() {
    const std::vector<fs::path> chosen =
        ShowOpenDialog("Open models", OpenDialogFilters(), true, [this] { app.window.PollInput(); });
    if (!chosen.empty()) OpenPaths(chosen);
}

void ModelViewer::ShowHdriDialog() {
    const std::vector<fs::path> chosen =
        ShowOpenDialog("Open an HDRI", HdriDialogFilters(), false, [this] { app.window.PollInput(); });
    // OpenPaths tells an image from a model itself, so this dialog needs no path of its own; it
    // also switches the lighting to the image.
    if (!chosen.empty()) OpenPaths(chosen);
}

void ModelViewer::RunOpenTest() {
    // Cleared before the dialog opens, so the test runs only once.
    state.open_test_time = -1.0;
    Log(LogLevel::Info, "Model viewer: open test: showing the Open dialog");
    ShowOpenModelsDialog();
    Log(LogLevel::Info, "Model viewer: open test: the Open dialog closed");
}

// Collects what the panel shows from outside state, draws it, and applies the returned actions
// only once the drawing is done. An action may load another scene, which must not happen while the
// panel is still reading this one.
void ModelViewer::RunPanel() {
    float width = 0.0f, height = 0.0f;
    if (!ui::InterfaceDisplaySize(width, height)) return;
    ViewerPanelView view;
    view.display_height = height;
    view.fullscreen = app.window.IsFullscreen();
    view.vulkan = app.using_vulkan;
    view.scene = &app.scene;
    // Names and lengths are added in pairs and in the scene's order, so a row number in the panel
    // is also an index into scene.clips.
    for (const Clip& clip : app.scene.clips) {
        view.clips.push_back(clip.name);
        view.clip_lengths.push_back(clip.duration);
    }
    view.streamed_cells = app.scene.environment.stream_cells.size();
    view.link_clients = app.live_link.ClientCount();
    ApplyPanelActions(DrawViewerPanel(state, view, app.renderer.settings()));
}

// Fields not chosen hold neutral values: negative for open, play_clip and z_up, and 0 for step. A
// z_up of 0 turns Z-up off and 1 turns it on.
void ModelViewer::ApplyPanelActions(const ViewerPanelActions& actions) {
    if (actions.open_dialog) ShowOpenModelsDialog();
    if (actions.open >= 0) OpenModel(actions.open, false);
    if (actions.step != 0) SelectRelative(actions.step);
    if (actions.frame) FrameModel(state, app.scene, app.camera);
    if (actions.toggle_fullscreen) app.window.SetFullscreen(!app.window.IsFullscreen());
    if (!actions.edit_script.empty()) RunEditScript(actions.edit_script);
    if (actions.quit) app.window.RequestClose();
    if (actions.load_cells) {
        // The GPU may still be drawing the scene that is about to change, so its work has to
        // finish first.
        if (app.using_vulkan && app.vk_context.device) vkDeviceWaitIdle(app.vk_context.device);
        LoadStreamedCells(state, app.scene, app.camera);
        FrameModel(state, app.scene, app.camera);
    }
    if (actions.play_clip >= 0) PlayChosenClip(actions.play_clip);
    if (actions.stop_clips) {
        app.scene.playing.clear();
        state.clip_index = -1;
    }
    if (actions.timeline_opened) {
        // The playing clip is handed to the editor before clip_index is reset, or the editor
        // couldn't tell which one to take. Setting was_posing keeps StartPosingStep from treating
        // the editor's posing as a new start.
        if (state.clip_index >= 0) state.clip_editor.SelectClip(app.scene, state.clip_index);
        state.clip_index = -1;
        state.was_posing = true;
        state.spin = false;
    }
    if (actions.hdri_dialog) ShowHdriDialog();
    if (actions.quality_changed) ApplyViewerQuality(app.renderer.settings(), state.quality);
    if (actions.floor_changed) UpdateFloor(state, app.scene);
    if (actions.z_up >= 0 && SetZUp(state, app.scene, app.camera, actions.z_up == 1)) DropLevelData(false);
}

// A clip chosen in the list: handed to the clip editor while its timeline is open, else played.
void ModelViewer::PlayChosenClip(int clip) {
    state.clip_index = clip;
    app.scene.playing.clear();
    if (state.clip_editor.open) {
        state.clip_editor.SelectClip(app.scene, clip);
        return;
    }
    if (clip < static_cast<int>(app.scene.clips.size())) PlayClipEverywhere(app.scene, app.scene.clips[clip].name, true, 1.0f);
    // Playing a clip and posing exclude each other: this ends posing when a clip starts, and
    // StartPosingStep stops the clips when posing starts.
    state.pose_editor.posing = false;
}

// Posing stops the clips and the spin the frame it starts.
void ModelViewer::StartPosingStep() {
    // Acts only on the change from not posing to posing, found by comparing with the value kept
    // from the frame before.
    if (state.pose_editor.posing && !state.was_posing) {
        app.scene.playing.clear();
        state.clip_index = -1;
        state.spin = false;
    }
    state.was_posing = state.pose_editor.posing;
}

void ModelViewer::DrawKeyHintStep(bool picture) {
    float width = 0.0f, height = 0.0f;
    // InterfaceDisplaySize comes last because it also fills in the height used below; when an
    // earlier test succeeds, neither is needed.
    if (state.panel_shown || picture || screenshotRun || !ui::InterfaceDisplaySize(width, height)) return;
    DrawKeyHint(app.window.IsFullscreen(), height);
}

// Clears the request first, so one press gives one picture. It only settles the name;
// RenderAndPresent writes the file at the end of the frame.
void ModelViewer::NamePicture() {
    if (!state.picture_requested) return;
    state.picture_requested = false;
    const fs::path folder = PicturesFolder() / "Quillmoor";
    std::error_code ec;
    // A failure here isn't reported at once. If the folder is missing, writing the picture fails
    // and RenderAndPresent logs it.
    fs::create_directories(folder, ec);
    // With no model selected, the file name is made from an empty model name.
    const bool shown = state.selected >= 0 && state.selected < static_cast<int>(state.models.size());
    state.picture_path = PathToUtf8(PictureFileName(folder, shown ? state.models[state.selected].name : "", std::time(nullptr)));
    state.panel_note = "Saved " + state.picture_path;
}

void ModelViewer::UpdateOrbit(float dt) {
    Window& window = app.window;
    OrbitInput input;
    input.mouse = glm::vec2(window.cursor);
    input.delta = window.mouse_delta;
    for (int button = 0; button < 3; ++button) {
        input.pressed[button] = window.MousePressed(button);
        input.down[button] = window.MouseDown(button);
    }
    // The release is worked out here: the button is up now but was down in the previous frame.
    input.left_released = !input.down[0] && window.prev_buttons[0];
    input.wheel = window.scroll.y;
    const double now = SecondsNow();
    // Compared before lastLeftPress is updated, or each press would be measured against itself.
    // Presses at 5.0 and 5.2 s are 0.2 s apart and count as a double click; at 5.0 and 5.4 s they
    // don't. The starting value of -1 keeps the very first press from counting.
    input.double_click = input.pressed[0] && now - lastLeftPress < 0.3;
    if (input.pressed[0]) lastLeftPress = now;
    input.interface_has_mouse = ui::InterfaceWantsMouse();
    input.shift = window.KeyDown(kKeyLeftShift) || window.KeyDown(kKeyRightShift);
    input.posing = state.pose_editor.posing;
    const auto [w, h] = window.FramebufferSize();
    input.display_height = static_cast<float>(h);
    // A minimised window can have a height of 0, so the aspect falls back to 1 instead of dividing
    // by it.
    input.aspect = h > 0 ? static_cast<float>(w) / static_cast<float>(h) : 1.0f;
    // The namespace is needed: inside this method the plain name finds the member, which takes
    // other arguments.
    kx::UpdateOrbit(state, app.scene, app.camera, input, dt);
}

// The lighting mode, the picture's look and the sun, every frame; no reload needed.
void ModelViewer::ApplyLook() {
    ApplyLighting(state, app.scene.environment);
    ApplyPictureLook(state, app.scene.environment);
    app.renderer.dof = state.depth_of_field;
    ApplySun(state, app.scene);
}

// The clip editor and the animations change the pose first, then the world transforms are worked
// out from it, so the emitters and flipbooks run with this frame's positions.
void ModelViewer::AdvanceTime(float dt) {
    state.clip_editor.Update(app.scene, dt);
    app.scene.UpdateAnimations(dt);
    app.scene.UpdateWorldTransforms();
    app.scene.AccumulateEmitterSpawns(dt);
    UpdateSpriteFlipbooks(app.scene, dt);
}

bool ModelViewer::DrawPoseHandle() {
    const auto [w, h] = app.window.FramebufferSize();
    const glm::vec2 mouse(app.window.cursor);
    // The handle may take the mouse only while the interface doesn't want it, so a click on the
    // panel can't grab a joint behind it.
    return state.pose_editor.DrawGizmo(app.scene, app.camera, glm::vec2(w, h), !ui::InterfaceWantsMouse(), state.clicked, mouse);
}

// Finishes both normal and loading frames: it draws the scene, closes the interface frame, then
// presents and saves a picture if capture names one. An empty capture means no picture.
void ModelViewer::RenderAndPresent(float dt, const std::string& capture) {
    if (app.using_vulkan) {
        app.prepare_vulkan_frame();
        // BeginFrame is called only when there is a renderer. If the frame isn't ready, nothing is
        // drawn or presented, and a picture asked for counts as not saved.
        app.run.vulkan_frame_ready = app.vk_renderer && app.vk_context.BeginFrame();
        if (app.run.vulkan_frame_ready) app.vk_renderer->Render(app.scene, app.camera, dt);
    } else if (app.run.gl_context) {
        const auto [w, h] = app.window.FramebufferSize();
        app.renderer.output_framebuffer = 0;
        app.renderer.Render(app.scene, app.camera, {w, h}, dt);
    }
    // A cut holds for a single frame, so it is cleared once that frame has been drawn.
    app.camera.cut = false;
    // Runs even when no scene was drawn, because the caller has already begun the interface frame.
    ui::FinishInterfaceFrame(false);
    bool saved = false;
    if (app.using_vulkan) {
        if (app.run.vulkan_frame_ready) app.present_vulkan(capture);
        saved = app.run.vulkan_frame_ready && app.run.shot_saved;
    } else if (app.run.gl_context) {
        ui::DrawInterfaceOpenGl();
        // Taken after the interface is drawn, so that it is in the picture, and before the swap,
        // after which the back buffer's contents are undefined.
        saved = !capture.empty() && app.save_screenshot(capture);
        app.window.SwapBuffers();
    }
    if (capture.empty()) return;
    if (!saved) Log(LogLevel::Warn, "Model viewer: the picture %s was not written", capture.c_str());
    // Only the screenshot named in the options decides the run's outcome; a splash or F12 picture
    // that fails is just logged. An earlier failure message is kept, not overwritten.
    if (screenshotRun && capture == app.options.screenshot) {
        if (saved) app.run.screenshot_written = true;
        else if (app.run.failure.empty()) app.run.failure = "the screenshot could not be written";
    }
}

// Invalidate matters only to the OpenGL renderer. A newly loaded scene passes true, while turning
// the same scene's up axis passes false.
void ModelViewer::DropLevelData(bool invalidate) {
    if (app.using_vulkan) {
        if (app.vk_renderer) app.vk_renderer->NewLevel();
        return;
    }
    app.renderer.NewLevel();
    if (invalidate) app.renderer.InvalidateScene();
}

// Index must be valid in state.models. The file read is glbPath, while the entry's own path is the
// one listed, and for a converted model the two can differ. If unsaved clips hold the load back,
// it returns before changing anything of the model shown, and AnswerDiscardQuestion resumes it
// later.
void ModelViewer::LoadIntoViewer(int index, const fs::path& glbPath, bool discardUnsaved) {
    if (!discardUnsaved && !LoadOrHold(state.clip_editor, state.held_load, index, glbPath)) return;
    state.selected = index;
    state.scroll_to_selected = true;
    state.clip_index = -1;
    state.cells_loaded = false;
    // The assignment below destroys the old scene, which the GPU may still be using.
    if (app.using_vulkan && app.vk_context.device) vkDeviceWaitIdle(app.vk_context.device);
    Scene loaded;
    if (!kx::LoadLevel(loaded, PathToUtf8(glbPath))) {
        state.status_message = "Couldn't load this file (see the log).";
        // Throws away whatever a failed load had already read, so an empty scene is shown, never
        // half a model. The steps below still run on it, and the entry stays selected.
        loaded.Clear();
    }
    app.scene = std::move(loaded);
    const ModelFile& entry = state.models[index];
    // The editors are attached after the move, since they work on app.scene, and the pose editor
    // comes first because the clip editor is given it.
    state.pose_editor.Attach(app.scene, entry.path);
    state.clip_editor.Attach(app.scene, state.pose_editor, entry.path, glbPath);
    state.was_posing = false;
    SetUpStage(state, app.scene, app.camera, entry.character, !IsGltfExtension(LowerExtension(entry.path)));
    app.cell_lighting.Start(app.scene.environment);
    DropLevelData(true);
    MeasureStage(state, app.scene, app.camera);
    app.window.SetTitle("Quillmoor Model Viewer - " + entry.group + "/" + entry.name);
}

// PlanOpenModel decides whether the file can be loaded directly or must be converted first; any
// other answer does nothing here. A conversion normally runs on while frames are drawn, and its
// result is picked up by a later Frame.
void ModelViewer::OpenModel(int index, bool now) {
    const OpenStep step = PlanOpenModel(state, index, now);
    if (step.kind == OpenStep::Kind::Load) LoadIntoViewer(index, step.path);
    if (step.kind != OpenStep::Kind::Convert) return;
    StartConversion(state, index, *step.converter, step.path);
    if (now) state.conversion.result.wait();   // the caller takes its result
}

// An image and models can arrive together: the image becomes the lighting, and the first model is
// opened as well. A negative first means there is no model to open.
void ModelViewer::OpenPaths(const std::vector<fs::path>& paths) {
    const OpenedPaths opened = CollectOpenedPaths(paths, state.models);
    if (!opened.hdri_path.empty()) {
        state.hdri_path = opened.hdri_path;
        state.lighting = LightingMode::HdriImage;
    }
    if (!opened.status_message.empty()) state.status_message = opened.status_message;
    if (opened.first >= 0) OpenModel(opened.first, false);
}

void ModelViewer::SelectRelative(int step) {
    const int row = SteppedModel(state, step);
    if (row >= 0) OpenModel(row, false);
}

// One frame of the loading screen; the first one drawn is saved as the splash picture when asked.
void ModelViewer::DrawLoadingFrame(const std::string& status) {
    app.window.PollInput();
    const auto [w, h] = app.window.FramebufferSize();
    ui::BeginInterfaceFrame(1.0f / 60.0f, w, h);
    float width = 0.0f, height = 0.0f;
    if (ui::InterfaceDisplaySize(width, height)) DrawViewerLoadingScreen(app.title_font, SecondsNow() - startTime, status);
    RenderAndPresent(1.0f / 60.0f, splashShot);
    splashShot.clear();
}

// Returns only when the viewer's window has been asked to close; the host must stay valid until
// then.
void RunViewer(ViewerHost& host) {
    ModelViewer viewer(host);
    viewer.Run();
}

}  // namespace kx
