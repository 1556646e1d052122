// The launcher's window: a small Dear ImGui window that asks how to play and shows the update
// panel; its test hooks press a choice and write one picture of a frame.
#include <spawn.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <GLFW/glfw3.h>
#include <stb_image_write.h>

#include "base/Log.h"
#include "base/Window.h"
#include "dist/Launcher.h"
#include "ui/UiFonts.h"

extern char** environ;

namespace kx::launcher {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 500;
constexpr int kGrownHeight = 610;
// Counted in frames, not time. The picture comes ten frames before the press, so one run can do
// both.
constexpr int kScreenshotFrame = 90;
constexpr int kPressFrame = 100;
constexpr float kRowHeight = 48.0f;
// Used for the ImGui window and for clearing the frame, so the two blend.
const ImVec4 kBackground{0.06f, 0.07f, 0.09f, 1.0f};
const ImVec4 kPreselected{0.20f, 0.42f, 0.70f, 1.0f};
const ImVec4 kPanel{0.10f, 0.22f, 0.16f, 1.0f};

// The few OpenGL calls the launcher makes itself; the back end loads its own.
struct GlCalls {
    void (*viewport)(int, int, int, int) = nullptr;
    void (*clear_color)(float, float, float, float) = nullptr;
    void (*clear)(unsigned) = nullptr;
    void (*read_pixels)(int, int, int, int, unsigned, unsigned, void*) = nullptr;
    void (*pixel_store)(unsigned, int) = nullptr;
} g_gl;

// F is deduced from the target, so each looked-up address is cast to that pointer's own type.
template <typename F>
void Load(F& target, const std::function<void (*(const char*))()>& lookup, const char* name) {
    target = reinterpret_cast<F>(lookup(name));
}

// Passed to the window's creation. One missing function makes it false, so the calls in Draw and
// WriteScreenshot need no null tests.
bool LoadGl(const std::function<void (*(const char* name))()>& lookup, const std::function<bool(const char*)>&) {
    Load(g_gl.viewport, lookup, "glViewport");
    Load(g_gl.clear_color, lookup, "glClearColor");
    Load(g_gl.clear, lookup, "glClear");
    Load(g_gl.read_pixels, lookup, "glReadPixels");
    Load(g_gl.pixel_store, lookup, "glPixelStorei");
    return g_gl.viewport && g_gl.clear_color && g_gl.clear && g_gl.read_pixels && g_gl.pixel_store;
}

// Unset and empty variables look the same to the callers: the hook is off.
std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool IsWebAddress(const std::string& text) { return text.rfind("https://", 0) == 0 || text.rfind("http://", 0) == 0; }

// Opens the page in the desktop's browser, through an argument vector (never a shell).
void OpenPage(const std::string& page) {
    std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(page.c_str()), nullptr};
    pid_t pid = 0;
    // Looks the program up in PATH and returns without waiting for it, so the window keeps
    // drawing. Failure comes back as a non-zero return value.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0)
        Log(LogLevel::Warn, "Launcher: couldn't open %s", page.c_str());
}

// Needs a current ImGui context, so Open calls it after CreateContext.
void ApplyStyle() {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.FrameRounding = 6.0f;
    style.WindowPadding = ImVec2(32.0f, 26.0f);
    style.ItemSpacing = ImVec2(10.0f, 8.0f);
    style.Colors[ImGuiCol_WindowBg] = kBackground;
    style.Colors[ImGuiCol_Button] = ImVec4(0.16f, 0.29f, 0.48f, 1.0f);
    style.Colors[ImGuiCol_ButtonHovered] = ImVec4(0.22f, 0.40f, 0.66f, 1.0f);
    style.Colors[ImGuiCol_ButtonActive] = ImVec4(0.12f, 0.24f, 0.42f, 1.0f);
}

ImFont* AddFont(ui::FontFace face, float pixels) {
    ImFontConfig config;
    // The font bytes belong to the ui code. Without this the atlas would free memory it didn't
    // allocate.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 2;
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(face.data),
                                                      static_cast<int>(face.size), pixels, &config);
}

// The window loop's state: one launcher window from its opening to its closing.
class LauncherWindow {
public:
    LauncherWindow(const Game& game, Mode preselected, bool remember, bool vr_software,
                   const std::shared_ptr<UpdateState>& state)
        : game_(game), preselected_(preselected), remember_(remember), vr_software_(vr_software), state_(state) {}

    WindowResult Show() {
        // The default result has opened false, which tells Run to go on without a window.
        if (!Open()) return WindowResult{};
        while (!done_ && !window_.ShouldClose()) Frame();
        Close();
        WindowResult result;
        result.opened = true;
        result.mode = result_;
        result.remember = remember_;
        result.for_update = for_update_;
        return result;
    }

private:
    bool Open() {
        window_.icon_path = game_.icon;
        window_.emblem_path = (game_.folder / "assets" / "icon" / "quillmoor.png").string();
        if (!window_.Create(kWidth, kHeight, game_.title, false, true, true, LoadGl)) {
            window_.Destroy();
            return false;
        }
        // Stops the player from resizing; glfwSetWindowSize in GrowWindow still works.
        glfwSetWindowAttrib(window_.handle, GLFW_RESIZABLE, GLFW_FALSE);
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Stops ImGui from writing its layout file into the working directory.
        io.IniFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
        ApplyStyle();
        // The first font added is ImGui's default, so the body text comes before the two that are
        // pushed by pointer.
        AddFont(ui::RegularFace(), 18.0f);
        row_font_ = AddFont(ui::RegularFace(), 22.0f);
        title_font_ = AddFont(ui::BoldFace(), 40.0f);
        // Passing true installs ImGui's GLFW callbacks, which hand events on to those already set,
        // so the window has to exist first.
        ImGui_ImplGlfw_InitForOpenGL(window_.handle, true);
        ImGui_ImplOpenGL3_Init("#version 450");
        screenshot_ = EnvText("KX_LAUNCHER_SCREENSHOT");
        press_ = EnvText("KX_LAUNCHER_PRESS");
        return true;
    }

    // One pass of the loop. Input is polled before NewFrame so that the widgets see it at once.
    // When a widget ends the loop, the frame is still completed and drawn, which keeps Begin and
    // End paired.
    void Frame() {
        ++frame_;
        window_.PollInput();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##launcher", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings);
        // Measured inside the window's padding and used by the panel and the rows: a width of 640
        // less 32 on each side leaves 576.
        width_ = ImGui::GetContentRegionAvail().x;
        Heading();
        // Drawn before the choices, so an update started in this frame already disables them.
        UpdatePanel();
        Choices();
        // Comes after the choices, so Escape wins over a button pressed in the same frame.
        if (window_.KeyPressed(GLFW_KEY_ESCAPE)) Finish(Mode::Quit);
        ImGui::End();
        ImGui::Render();
        Draw();
    }

    void Heading() {
        ImGui::PushFont(title_font_);
        // Draws the title as plain text; a percent sign in it isn't taken as a format.
        ImGui::TextUnformatted(game_.title.c_str());
        ImGui::PopFont();
        if (!game_.version.empty()) ImGui::TextDisabled("Version %s", game_.version.c_str());
        ImGui::Dummy(ImVec2(0, 6));
    }

    void UpdatePanel() {
        // Held while the panel is drawn, as its strings and flags are written by the check and
        // update threads.
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->restarting) {
            // The new version has been handed over, so the launcher must end whatever the player
            // was doing.
            for_update_ = true;
            Finish(Mode::Quit);
            return;
        }
        if (!state_->offered) return;
        GrowWindow();
        ImGui::PushStyleColor(ImGuiCol_ChildBg, kPanel);
        ImGui::BeginChild("##update", ImVec2(width_, 92), false, ImGuiWindowFlags_NoScrollbar);
        // Positions count from the child's own corner. The 14 recurs as the margin on both sides,
        // hence the 28 taken from widths below.
        ImGui::SetCursorPos(ImVec2(14, 10));
        ImGui::Text("Version %s is out.", state_->info.version.c_str());
        ImGui::SetCursorPosX(14);
        ImGui::PushItemWidth(width_ - 28);
        PanelBody();
        ImGui::PopItemWidth();
        ImGui::EndChild();
        ImGui::PopStyleColor();
    }

    void GrowWindow() {
        int w = 0, h = 0;
        glfwGetWindowSize(window_.handle, &w, &h);
        // The offer is drawn every frame, but the window grows once: 500 is below 600 and becomes
        // 610, which no longer passes the test.
        if (h < 600) glfwSetWindowSize(window_.handle, w, kGrownHeight);
    }

    // The panel's body under the state's mutex: the failure, the progress, or the offer.
    void PanelBody() {
        // Failure is tested first, so its text stays in place of the offer once an update has
        // failed.
        if (state_->failed) {
            ImGui::PushTextWrapPos(width_ - 14);
            ImGui::Text("The update didn't work: %s.", state_->error.c_str());
            ImGui::PopTextWrapPos();
            // The page isn't signed: it is offered only from a feed read over https.
            const std::string& page = state_->info.page;
            // The address test matters because xdg-open would also open local files and other
            // schemes.
            if (IsWebAddress(page) && game_.update_feed.rfind("https://", 0) == 0) {
                ImGui::SetCursorPosX(14);
                if (ImGui::Button("Open the download page")) OpenPage(page);
            }
        } else if (state_->busy) {
            const float progress = state_->progress.load();
            // The label follows the number alone: 0.5 shows "Downloading...", 0.95 shows
            // "Checking...".
            ImGui::ProgressBar(progress, ImVec2(width_ - 28, 0), progress < 0.9f ? "Downloading..." : "Checking...");
        } else {
            if (!state_->info.notes.empty()) ImGui::TextDisabled("%s", state_->info.notes.c_str());
            ImGui::SetCursorPosX(14);
            // The hook fires on any frame after the 100th, not on one exact frame, because the
            // offer may arrive late. It starts one update, since busy then leads to the branch
            // above.
            if (ImGui::Button("Update now") || (press_ == "update" && frame_ > kPressFrame)) StartUpdate();
        }
    }

    void StartUpdate() {
        // Set before the thread exists, so no later frame can offer the button again while the
        // thread is starting.
        state_->busy = true;
        state_->progress = 0.0f;
        // RunUpdate locks the mutex that UpdatePanel holds here, so it must run on another thread;
        // a direct call would lock it twice. The copies let the thread outlive this window.
        std::thread([game = game_, state = state_] { RunUpdate(game, state); }).detach();
    }

    void Choices() {
        ImGui::TextUnformatted("How do you want to play?");
        ImGui::Dummy(ImVec2(0, 4));
        ChoiceRow(Mode::Play, "Play", "On this screen.", true);
        ChoiceRow(Mode::OpenGl, "Play with OpenGL", "The older renderer: only if the game doesn't start or draw right.",
                  true);
        // Without VR software the row stays visible but disabled, and its description says what to
        // install.
        ChoiceRow(Mode::Vr, "Play in VR",
                  vr_software_ ? "In a VR headset, through its OpenXR software."
                               : "No VR software found: install your headset's OpenXR software.",
                  vr_software_);
        // Changes only the member; the box takes effect when a mode is chosen.
        ImGui::Checkbox("Remember my choice", &remember_);
        ImGui::SameLine();
        ImGui::TextDisabled("(hold Shift as the game starts to see this again)");
    }

    // One way to play: a full-width button and its description. Rows are disabled while an
    // update is downloading, so the game can't start under it.
    void ChoiceRow(Mode mode, const char* label, const char* description, bool enabled) {
        enabled = enabled && !state_->busy;
        // Kept in a local so that the colour's push and pop follow the same answer.
        const bool preselected = mode == preselected_;
        ImGui::BeginDisabled(!enabled);
        if (preselected) ImGui::PushStyleColor(ImGuiCol_Button, kPreselected);
        ImGui::PushFont(row_font_);
        const bool pressed = ImGui::Button(label, ImVec2(width_, kRowHeight));
        ImGui::PopFont();
        // Refers to the button just drawn, and only as the window appears, so Enter starts the
        // preselected mode and later keyboard moves aren't undone.
        if (preselected && ImGui::IsWindowAppearing()) ImGui::SetItemDefaultFocus();
        if (preselected) ImGui::PopStyleColor();
        ImGui::EndDisabled();
        ImGui::TextDisabled("%s", description);
        ImGui::Dummy(ImVec2(0, 4));
        // KX_LAUNCHER_PRESS set to "vr" presses the VR row on frame 100. A disabled row ignores
        // the hook just as it ignores a click.
        const bool hooked = frame_ == kPressFrame && press_ == ModeName(static_cast<int>(mode));
        if ((pressed || hooked) && enabled) {
            preselected_ = mode;
            Finish(mode);
        }
    }

    // Only records the result; the loop ends after the current frame. If it is called twice in a
    // frame, the later call wins.
    void Finish(Mode result) {
        result_ = result;
        done_ = true;
    }

    void Draw() {
        // In pixels, which on a scaled display can differ from the window size that the layout
        // uses.
        const auto [w, h] = window_.FramebufferSize();
        g_gl.viewport(0, 0, w, h);
        g_gl.clear_color(kBackground.x, kBackground.y, kBackground.z, kBackground.w);
        g_gl.clear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        // Read before the swap, because the back buffer's contents are undefined afterwards.
        if (frame_ == kScreenshotFrame && !screenshot_.empty()) WriteScreenshot(w, h);
        window_.SwapBuffers();
    }

    // The frame as a PNG, top row first.
    void WriteScreenshot(int w, int h) {
        std::vector<unsigned char> pixels(size_t(w) * size_t(h) * 4);
        // Rows are read without padding, matching the stride of exactly four bytes a pixel.
        g_gl.pixel_store(GL_PACK_ALIGNMENT, 1);
        g_gl.read_pixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        const int stride = w * 4;
        // OpenGL returns the bottom row first, so writing starts at the last row and steps
        // backwards. At 640 by 500 the stride is 2560 and the start is byte 499 * 2560 = 1277440.
        if (!stbi_write_png(screenshot_.c_str(), w, h, 4, pixels.data() + size_t(h - 1) * stride, -stride))
            Log(LogLevel::Warn, "Launcher: couldn't write %s", screenshot_.c_str());
    }

    void Close() {
        {
            // Under the mutex: an update thread either handed over before this (and the launcher
            // quits for it) or sees the launcher closed and gives up.
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->closing = true;
            // The handover can happen after the last panel was drawn, for instance as the player
            // picks a mode. The update then takes precedence over that choice.
            if (state_->restarting && !for_update_) {
                for_update_ = true;
                result_ = Mode::Quit;
            }
        }
        // The back ends go before the ImGui context they use, and the window goes last because
        // freeing the OpenGL objects needs its context.
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        window_.Destroy();
    }

    Game game_;
    Mode preselected_;
    bool remember_;
    bool vr_software_;
    // Shared with the detached threads, which may still write to it after this window is gone.
    std::shared_ptr<UpdateState> state_;
    Window window_;
    ImFont* row_font_ = nullptr;
    ImFont* title_font_ = nullptr;
    std::string screenshot_;
    std::string press_;
    int frame_ = 0;
    float width_ = 0.0f;
    bool done_ = false;
    bool for_update_ = false;
    // Stays Quit when the window is closed by its own button, since Finish isn't called then.
    Mode result_ = Mode::Quit;
};

} // namespace

WindowResult ShowWindow(const Game& game, Mode preselected, bool remember, bool vr_software,
                        const std::shared_ptr<UpdateState>& state) {
    return LauncherWindow(game, preselected, remember, vr_software, state).Show();
}

} // namespace kx::launcher
