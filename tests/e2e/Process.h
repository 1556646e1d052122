#pragma once
// Shared by the end-to-end tests: a scratch folder per test with its own home, user folder and
// working folder, runs of the real executables inside it, and reading what they left behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// One argument for the shell, in single quotes.
inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A file's bytes; empty when it can't be read.
inline std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A UDP port nothing listens on now (the system's pick); 0 when none could be had.
inline int FreeUdpPort() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    socklen_t size = sizeof at;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size) == 0;
    ::close(s);
    return bound ? ntohs(at.sin_port) : 0;
}

// A server run hosts a game: one of the suite's own on a port of its own, so that runs side by
// side never meet on the default port. Runs that name their port keep it.
inline std::vector<std::string> WithOwnGamePort(const fs::path& exe, std::vector<std::string> args) {
    const bool server = exe.filename() == "quillmoor_server" || std::find(args.begin(), args.end(), "--server") != args.end();
    const bool help = std::find(args.begin(), args.end(), "--help") != args.end();
    if (!server || help || std::find(args.begin(), args.end(), "--port") != args.end()) return args;
    if (const int port = FreeUdpPort()) args.insert(args.end(), {"--port", std::to_string(port)});
    return args;
}

// Writes the text to the file, making its folders.
inline void Put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
// How many times `what` occurs in the text, not overlapping.
inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The text's lines, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An executable of the build.
inline fs::path Bin(const std::string& name = "quillmoor") { return fs::path(KX_BIN_DIR) / name; }

// A display of the run's own, for tests that send keys or take the window's picture through the
// display server: on the suite's shared display another test's window could hold the focus. The
// server picks its own free number, so runs started side by side never share one.
inline const char* const kOwnDisplayWrapper = "'" KX_SOURCE_DIR "/tools/own-display.sh'";

// What a windowed run needs to reach a display: nothing when one is set (the test command runs
// the whole suite on one virtual display, and runs started side by side share it), else one of its
// own. Empty optional when neither is there (the test skips).
inline std::optional<std::string> DisplayWrapper() {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return std::string();
    if (std::system("command -v Xvfb > /dev/null 2>&1") == 0)
        return std::string(kOwnDisplayWrapper);
    return std::nullopt;
}

// Time to spare: a test lets a run take five times what it takes on a quiet machine, so a
// machine busy with other work (a build beside the suite, the suite's own other jobs) fails no
// test for its own load. A test of what happens within a time reads the engine's clock or
// frames (the run's log), never the wall.
inline constexpr double kTimeToSpare = 5;
// What a run takes on a quiet machine outside its run clock: the process, the window, the
// renderer's pipelines and the level before the first frame, and the shut-down after the last.
inline constexpr double kStartAndEnd = 12;

// What a run takes on a quiet machine, start to end: a headless one (a dedicated server's level
// and its scripts' few seconds), a windowed one (the window, the renderer's shaders compiled and
// its pipelines built on the software rasterizer, a few seconds of frames), and a Vulkan one under
// the validation layers at a high tier.
inline constexpr double kHeadlessRun = 6;
inline constexpr double kWindowedRun = 40;
inline constexpr double kValidatedRun = 60;

// The --timeout of a run that ends by itself (its script quits, its last frame is taken) after
// about `quiet` seconds of run time on a quiet machine.
inline std::string TimeoutFor(double quiet) {
    return std::to_string(static_cast<int>(std::ceil(quiet * kTimeToSpare)));
}

// How long a test waits for a run whose --timeout is `timeout` seconds (0: none) before it ends
// it: the timeout and the start-up and shut-down around it, with their time to spare.
inline int WaitFor(double timeout) { return static_cast<int>(std::ceil(timeout + kStartAndEnd * kTimeToSpare)); }

// How long a test waits for a run without a --timeout that takes about `quiet` seconds on a
// quiet machine, start-up and shut-down included (a run of --frames, a screenshot).
inline int WaitForRun(double quiet) { return static_cast<int>(std::ceil(quiet * kTimeToSpare)); }

// How long a script driving a run from outside waits for one thing of the engine's (its window,
// a line of its log): the start-up, or a few frames, with their spare.
inline int StepWait() { return WaitFor(0); }

// The --timeout of a headless or windowed run that ends by itself, and the test's wait for a
// windowed or validated run without a --timeout.
inline std::string HeadlessTimeout() { return TimeoutFor(kHeadlessRun); }
inline std::string WindowedTimeout() { return TimeoutFor(kWindowedRun); }
inline int WindowedWait() { return WaitForRun(kWindowedRun); }
inline int ValidatedWait() { return WaitForRun(kValidatedRun); }

// The highest tier as the settings page writes it into settings.json.
inline constexpr const char* kUltraSettings =
    R"({"graphics": {"ssao": true, "ssr": true, "volumetrics": true, "motion_blur": true, "dof": true,)"
    R"( "shadows": true, "vrs": true, "contact_shadows": true, "gi": true, "shadow_resolution": 2048,)"
    R"( "shadow_distance": 200.0, "render_scale": 1.0, "bloom": true, "aa": "taa"}})";

// The --timeout among a run's arguments, in seconds; 0 when there is none.
inline double TimeoutIn(const std::vector<std::string>& args) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--timeout") return std::atof(args[i + 1].c_str());
    return 0;
}

struct Result {
    int code = -1;  // the exit code; -1 when the process did not exit by itself
    std::string out;
    std::string err;
};

struct RunOptions {
    bool display = false;     // keep DISPLAY and WAYLAND_DISPLAY (else a window can't open)
    std::string env;          // more NAME=value words for the run, quoted already
    std::string wrapper;      // a program the executable runs under (e.g. xvfb-run and its options)
    int seconds = 60;         // killed after this long, and never before the run's own --timeout has its spare
};

// root/home is the run's HOME (user folder home/user, data folder home/data), root/work its
// working folder; root is named after the test and removed after it.
class ScratchTest : public testing::Test {
protected:
    explicit ScratchTest(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        root_ = fs::temp_directory_path() /
                (prefix_ + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "work");
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    // The folders a run gets in place of the real ones, as NAME=value.
    std::vector<std::string> FolderEnv() const {
        return {"HOME=" + (root_ / "home").string(), "KX_USER_DIR=" + (root_ / "home" / "user").string(),
                "XDG_DATA_HOME=" + (root_ / "home" / "data").string()};
    }

    // Runs `exe` in the working folder with the scratch folders and none of the engine's own
    // variables from the caller's environment; standard output and error are kept.
    Result RunProcess(const fs::path& exe, const std::vector<std::string>& args, const RunOptions& o = {}) const {
        std::string cmd = "cd " + Quote((root_ / "work").string()) + " && env " +
                          (o.display ? "" : "-u DISPLAY -u WAYLAND_DISPLAY ") + "-u KX_MONITOR -u KX_RAW_DT -u KX_LEAN";
        for (const std::string& e : FolderEnv()) cmd += " " + Quote(e);
        cmd += " " + Quote("MESA_SHADER_CACHE_DIR=" + SharedShaderCache().string());
        if (!o.env.empty()) cmd += " " + o.env;
        cmd += " timeout " + std::to_string(std::max(o.seconds, WaitFor(TimeoutIn(args)))) + " ";
        if (!o.wrapper.empty()) cmd += o.wrapper + " ";
        cmd += Quote(exe.string());
        for (const std::string& a : WithOwnGamePort(exe, args)) cmd += " " + Quote(a);
        cmd += " > " + Quote((root_ / "out.txt").string()) + " 2> " + Quote((root_ / "err.txt").string());
        if (o.display) SeedVulkanShaders();
        const int status = std::system(cmd.c_str());
        if (o.display) KeepVulkanShaders();
        Result r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(root_ / "out.txt");
        r.err = Slurp(root_ / "err.txt");
        return r;
    }

    // Mesa's compiled shaders, kept for every run of the suite. Each run has a home of its own,
    // so without this every windowed run compiles all its shaders again on the software
    // rasterizer: seconds a run, and on a loaded machine more than a short run's whole time,
    // which then ends before its first frame. The cache is keyed by shader and driver, and Mesa
    // shares it between processes safely.
    static fs::path SharedShaderCache() { return fs::temp_directory_path() / "quillmoor-test-shader-cache"; }

    // The Vulkan renderer's own shader file (its shaders compiled and optimised), shared by the
    // build's windowed runs: a run starts from the fullest file a run of this build left, and leaves
    // its own when it holds more. Without it every Vulkan run compiles and optimises all its
    // shaders again, minutes on a loaded machine. The file names the shaders it was made from, and
    // the engine starts it again when they changed.
    static fs::path SharedVulkanShaders() {
        return fs::path(KX_BIN_DIR).parent_path() / "tests" / "vulkan_shaders.bin";
    }
    fs::path RunVulkanShaders() const { return root_ / "home" / "user" / "Quillmoor" / "vulkan_shaders.bin"; }
    void SeedVulkanShaders() const {
        std::error_code ec;
        if (!fs::exists(SharedVulkanShaders(), ec) || fs::exists(RunVulkanShaders(), ec)) return;
        fs::create_directories(RunVulkanShaders().parent_path(), ec);
        fs::copy_file(SharedVulkanShaders(), RunVulkanShaders(), ec);
    }
    // Through a file of the run's own and a rename, so a run starting beside it reads a whole file.
    void KeepVulkanShaders() const {
        std::error_code ec;
        const auto size = fs::file_size(RunVulkanShaders(), ec);
        if (ec) return;
        const auto shared = fs::file_size(SharedVulkanShaders(), ec);
        if (!ec && shared >= size) return;
        const fs::path part = SharedVulkanShaders().string() + "." + std::to_string(::getpid()) + ".part";
        if (fs::copy_file(RunVulkanShaders(), part, fs::copy_options::overwrite_existing, ec))
            fs::rename(part, SharedVulkanShaders(), ec);
        if (ec) fs::remove(part, ec);
    }

    fs::path root_;

private:
    std::string prefix_;
};

// A scratch test of windowed runs: skipped without a display, each run on the display (the
// suite's own, or an xvfb-run of its own) with the extra variables given.
class WindowedTest : public ScratchTest {
protected:
    explicit WindowedTest(std::string prefix) : ScratchTest(std::move(prefix)) {}

    void SetUp() override {
        if (!DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
        ScratchTest::SetUp();
    }

    Result RunWindowed(const std::vector<std::string>& args, const std::string& env = "",
                       int seconds = WindowedWait()) const {
        RunOptions o;
        o.display = true;
        o.env = env;
        o.wrapper = DisplayWrapper().value_or("");
        o.seconds = seconds;
        return RunProcess(Bin(), args, o);
    }
    // The same on a display of the run's own, for a run whose keyboard input needs the window to
    // keep the focus (another test's window shown on the shared display takes it).
    Result RunOnOwnDisplay(const std::vector<std::string>& args, const std::string& env = "",
                           int seconds = WindowedWait()) const {
        RunOptions o;
        o.display = true;
        o.env = env;
        o.wrapper = kOwnDisplayWrapper;
        o.seconds = seconds;
        return RunProcess(Bin(), args, o);
    }
};

} // namespace e2e
