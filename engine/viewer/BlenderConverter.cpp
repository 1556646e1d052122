/*
 * Finds a Blender executable, offers it to the converter registry as a function, and runs it as a
 * child process that turns one source model into a .glb. A conversion writes the script into the
 * cache folder, starts the child through RunProcess, polls it until it ends or its time is up, and
 * builds the user's message from the exit code and the log. Edit scripts share the starting code,
 * but a detached thread collects them. Failures come back as empty paths, false or negative codes.
 */
#include "viewer/BlenderConverter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Log.h"
#include "base/ModelConverters.h"
#include "viewer/ModelCache.h"
#include "platform/Platform.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kx {

namespace {

// An import or export error that escapes the script ends Blender with code 1, because
// ConvertWithBlender passes --python-exit-code 1. Only the opening of a .blend catches its error,
// so that the export still runs on what was loaded.
const char kBlenderScript[] = R"PY(# Converts one model file to binary glTF: blender -b --python blender_to_glb.py -- SOURCE OUTPUT
import os
import sys

import bpy

source, output = sys.argv[sys.argv.index("--") + 1:][:2]
name = os.path.basename(source)
ext = name.rsplit(".", 1)[1].lower() if "." in name else ""
if ext == "blend":
    try:
        bpy.ops.wm.open_mainfile(filepath=source, load_ui=False)
    except Exception as error:  # Blender keeps the file open after such an error
        print(error)
else:
    bpy.ops.wm.read_factory_settings(use_empty=True)
    if ext in ("usd", "usda", "usdc", "usdz"):
        bpy.ops.wm.usd_import(filepath=source)
    elif ext == "abc":
        bpy.ops.wm.alembic_import(filepath=source, as_background_job=False)
    elif ext == "fbx":
        bpy.ops.import_scene.fbx(filepath=source)
bpy.ops.export_scene.gltf(filepath=output, export_format="GLB", export_apply=True, export_yup=True,
                          export_cameras=False, export_lights=True)
)PY";

// Both tests are needed: folders usually carry the execute bit too, so access() alone would accept
// one. Links are followed.
bool IsExecutableFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Rule 1: $BLENDER. Sets `decided` when the variable settles the answer.
fs::path BlenderFromEnvironment(bool& decided) {
    // Unset, empty or naming no file leaves this false and the search goes on; "none" sets it with
    // an empty path, which ends the search.
    decided = false;
    const char* value = std::getenv("BLENDER");
    if (!value) return {};
    if (std::strcmp(value, "none") == 0) {
        decided = true;
        return {};
    }
    std::error_code ec;
    if (*value && fs::is_regular_file(value, ec)) {
        decided = true;
        return fs::path(value);
    }
    return {};
}

// Rule 3: the blender* folders of the install root holding an executable "blender"; the folder
// that compares greatest wins.
fs::path BlenderFromInstallFolders(const fs::path& installRoot) {
    fs::path best;
    std::error_code ec;
    for (fs::directory_iterator it(installRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path folder = it->path();
        if (folder.filename().string().rfind("blender", 0) != 0) continue;
        if (!IsExecutableFile(folder / "blender")) continue;
        // Folders compare as text, so "blender-4.2" beats "blender-3.6". `best` holds the
        // executable, hence the parent_path() to get back to its folder.
        if (best.empty() || folder.compare(best.parent_path()) > 0) best = folder / "blender";
    }
    return best;
}

// Rule 4: the first PATH entry holding an executable "blender".
fs::path BlenderFromSearchPath() {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    const std::string entries(path);
    size_t start = 0;
    // The <= gives the last entry its turn: for "a:b" the starts are 0 and 2, then 4 is past the
    // size of 3 and ends the loop. Empty entries, which a shell reads as the current folder, are
    // passed over.
    while (start <= entries.size()) {
        size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        const std::string folder = entries.substr(start, end - start);
        if (!folder.empty() && IsExecutableFile(fs::path(folder) / "blender")) return fs::path(folder) / "blender";
        start = end + 1;
    }
    return {};
}

// The script goes to a fresh name that no link can stand in for, then into place.
fs::path WriteBlenderScript() {
    const fs::path folder = ModelCacheFolder();
    const fs::path script = folder / "blender_to_glb.py";
    // Process id and counter together keep two processes, or two threads of one, from choosing the
    // same temporary name.
    static std::atomic<unsigned> counter{0};
    const fs::path temporary =
        folder / ("blender_to_glb.py." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The final path is returned even when writing fails, so a script left there by an earlier
    // conversion can still serve.
    if (fd < 0) return script;
    const std::string& text = BlenderScriptText();
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    std::error_code ec;
    // The rename swaps the file in one step: a Blender starting at that moment reads either the
    // old script or the new one whole. A short write counts as failed and never gets this far.
    if (written) fs::rename(temporary, script, ec);
    if (!written || ec) fs::remove(temporary, ec);
    return script;
}

// The child performs these actions in the order they are added, so the log must be opened as 1
// before 2 is made a copy of it. After true the caller has to destroy `actions`.
bool SetUpChildFiles(posix_spawn_file_actions_t& actions, const fs::path& outputFile) {
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFile.empty()) return true;  // the engine's own output
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    return true;
}

pid_t Spawn(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& outputFile) {
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    // argv needs writable char pointers, so the strings are copied; the copies must stay alive and
    // unchanged until posix_spawn returns.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (!SetUpChildFiles(actions, outputFile)) return -1;
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, and takes the path as
    // given, without a PATH search.
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// Starts the executable with its address space capped at `memoryLimit` bytes: the limit is set
// in the child between fork and exec, where only system calls run. -1 when it can't be started
// (the child's exit code 127 stands for a failed exec, as a shell's does).
pid_t SpawnLimited(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& outputFile,
                   uint64_t memoryLimit) {
    // Everything that allocates is done before the fork. The child has only the forking thread, so
    // a heap lock held by another thread at that moment would never be released there.
    std::string program = executable.string();
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv{program.data()};
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string output = outputFile.string();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;  // the parent, or -1 when fork failed
    const rlimit limit{static_cast<rlim_t>(memoryLimit), static_cast<rlim_t>(memoryLimit)};
    // A child that can't be capped ends here rather than run without a limit.
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    const int input = ::open("/dev/null", O_RDONLY);
    if (input >= 0) ::dup2(input, 0);
    if (!output.empty()) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
    }
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
}

// Exit status 1 gives 1, and a child ended by SIGKILL gives -9, which stays distinct from
// kProcessTimedOut.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Waits for the child, killing it by its pid once `limit` has passed.
int WaitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // With WNOHANG the call gives 0 while the child still runs, so the loop looks again every
        // 20 ms. The status is read before the deadline is tested, so a child that ended during
        // the last sleep still gives its own code.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return ExitCodeOf(status);
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // The killed child must still be collected or it would stay as a zombie; a signal that
    // interrupts the wait only repeats it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return kProcessTimedOut;
}

}  // namespace

const std::string& BlenderScriptText() {
    static const std::string text(kBlenderScript);
    return text;
}

fs::path FindBlender(const fs::path& installRoot) {
    bool decided = false;
    fs::path found = BlenderFromEnvironment(decided);
    // The flag, not an empty path, ends the search: BLENDER=none returns empty here even with a
    // Blender under the install root.
    if (decided) return found;
    // The file association of other systems has no counterpart here.
    found = BlenderFromInstallFolders(installRoot);
    if (!found.empty()) return found;
    return BlenderFromSearchPath();
}

fs::path FindBlender() { return FindBlender("/opt"); }

void RegisterBlender() {
    static bool done = false;
    if (done) return;
    // Set before the search, so that finding no Blender is remembered too and the folders aren't
    // walked again.
    done = true;
    const fs::path blender = FindBlender();
    if (blender.empty()) return;
    Log(LogLevel::Info, "Model viewer: Blender at %s opens .blend, USD, Alembic and FBX", blender.string().c_str());
    ModelConverter converter{"Blender",
                             {".blend", ".usd", ".usda", ".usdc", ".usdz", ".abc", ".fbx"},
                             [blender](const fs::path& source, const fs::path& output, std::string& error) {
                                 return ConvertWithBlender(blender, source, output, error);
                             }};
    ModelConverters().insert(ModelConverters().begin(), std::move(converter));
}

int RunProcess(const fs::path& executable, const std::vector<std::string>& arguments, const fs::path& outputFile,
               std::chrono::milliseconds limit, uint64_t memoryLimit) {
    // Tested up front because SpawnLimited learns of a failed exec only as exit code 127, while a
    // missing executable should give -1 either way.
    if (!IsExecutableFile(executable)) return -1;
    // posix_spawn has no attribute for resource limits, so a cap needs the fork.
    const pid_t pid = memoryLimit > 0 ? SpawnLimited(executable, arguments, outputFile, memoryLimit)
                                      : Spawn(executable, arguments, outputFile);
    if (pid < 0) return -1;
    return WaitFor(pid, limit);
}

uint64_t ConverterMemoryLimit() {
    constexpr uint64_t kMiB = uint64_t(1) << 20;
    if (const char* text = std::getenv("KX_CONVERTER_MEMORY_MB"); text && *text) {
        char* end = nullptr;
        const unsigned long long mib = std::strtoull(text, &end, 10);
        // The whole text must be a number: "4096" gives 4 GiB, while "4g" and "0" are refused with
        // the warning. Below 2^40 MiB the product stays under 2^60 bytes and can't overflow.
        if (end && *end == '\0' && mib > 0 && mib < (uint64_t(1) << 40)) return mib * kMiB;
        Log(LogLevel::Warn, "KX_CONVERTER_MEMORY_MB=%s isn't a number of MiB: the converter's usual limit holds", text);
    }
    const double machine = platform::ReadSystemFacts().ram_gb * 1024.0 * static_cast<double>(kMiB);
    // A machine with 16 GiB gives 4 GiB; one with 4 GiB would give 1 GiB and is raised to the
    // minimum of 2 GiB.
    return std::max(kMinConverterMemory, static_cast<uint64_t>(machine / 4));
}

bool RanOutOfMemory(const fs::path& outputFile) {
    // Python's MemoryError, C++'s bad_alloc, Blender's own allocator, the C library's errno text.
    static const char* const kSigns[] = {"MemoryError", "bad_alloc", "ut of memory", "Cannot allocate memory",
                                         "alloc returns null", "Memory allocation failed"};
    std::ifstream in(outputFile, std::ios::binary | std::ios::ate);
    if (!in) return false;
    constexpr std::streamoff kTail = 256 * 1024;  // the end of Blender's output says how it ended
    const std::streamoff size = in.tellg();
    // A log of 300 KiB is read from 44 KiB on, a shorter one than the tail from its start.
    in.seekg(std::max<std::streamoff>(0, size - kTail));
    const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* sign : kSigns)
        if (tail.find(sign) != std::string::npos) return true;
    return false;
}

bool ConvertWithBlender(const fs::path& blender, const fs::path& source, const fs::path& output, std::string& error,
                        std::chrono::milliseconds limit) {
    const fs::path script = WriteBlenderScript();
    std::error_code ec;
    // Success is judged by the output being there, so one left from an earlier run has to go
    // first.
    fs::remove(output, ec);
    const fs::path log = ModelCacheFolder() / "blender_to_glb.log";
    const uint64_t memory = ConverterMemoryLimit();
    const int code = RunProcess(blender,
                                {"-b", "--factory-startup", "--python-exit-code", "1", "--python", script.string(), "--",
                                 source.string(), output.string()},
                                log, limit, memory);
    if (code == 0 && fs::is_regular_file(output, ec)) return true;
    // The log is searched only for a child that ran and ended by itself, since one that never
    // started may have left an older log in place.
    if (code == -1) {
        error = "Couldn't start Blender.";
    } else if (code == kProcessTimedOut) {
        error = "Blender didn't finish converting it in 10 minutes.";
    } else if (RanOutOfMemory(log)) {
        error = "Blender couldn't convert it (out of memory: it may use " + std::to_string(memory >> 20) + " MiB).";
    } else {
        error = "Blender couldn't convert it (exit code " + std::to_string(code) + ").";
    }
    return false;
}

fs::path FindEditScript(const fs::path& model) {
    std::error_code ec;
    fs::path folder = fs::absolute(model, ec).parent_path();
    while (!folder.empty()) {
        const fs::path script = folder / "tools" / "edit_model.sh";
        if (IsExecutableFile(script)) return script;
        // The root folder is its own parent, which ends the climb.
        if (folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return {};
}

bool StartEditScript(const fs::path& script, const fs::path& model) {
    // An empty output path leaves the script writing to the engine's own output. True means only
    // that it started, not that the edit succeeded.
    const pid_t pid = Spawn(script, {model.string()}, fs::path());
    if (pid < 0) return false;
    // Reaped on a thread of its own so the viewer never waits for the edit.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace kx
