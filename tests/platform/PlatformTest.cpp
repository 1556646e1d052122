/*
 * Checks the platform layer against the real system: process facts, environment, user folders,
 * files, crash signals, child programs and bulk memory. Environment changes go through EnvScope,
 * which undoes them at the end of its scope, and tests that write files work in a folder named
 * after the process id. The crash tests raise real faults inside CallGuarded, where the installed
 * FirstChance callback counts the fault and can walk its stack. Results come back through globals,
 * so a test has to reset the ones it reads before raising its fault.
 */
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kx::platform;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvScope {
public:
    // A null value unsets the variable, while an empty string leaves it set but empty; the tests
    // below depend on that difference.
    void Set(const char* name, const char* value) {
        // The old value has to be saved before the change, or the destructor would restore the new
        // one.
        Remember(name);
        if (value)
            SetEnv(name, value);
        else
            UnsetEnv(name);
    }
    ~EnvScope() {
        // Undoing runs newest first because one name may be saved several times. Setting a
        // variable to "1yes", then "", then null saves the original, "1yes" and ""; replayed
        // backwards, the original is written last and stays.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                SetEnv(it->first.c_str(), it->second->c_str());
            else
                UnsetEnv(it->first.c_str());
        }
    }

private:
    void Remember(const char* name) { saved_.emplace_back(name, GetEnv(name)); }
    // One entry per Set call, in call order and with repeats kept; nullopt means the variable did
    // not exist before.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The process id keeps runs at the same time apart. The caller removes the folder at the end of
// the test.
fs::path TempDir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() /
                   ("kx-platform-" + name + "-" + std::to_string(CurrentProcessId()));
    // Ids get reused, so a folder left by an aborted run could still be there; a path that doesn't
    // exist is no error here.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

} // namespace

TEST(PlatformProcess, ExecutablePathNamesThisProgram) {
    const fs::path exe = ExecutablePathRaw();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(exe.is_absolute());
    // Tied to the name of the test binary, as is the module name in the stack walk test; renaming
    // the target means changing both.
    EXPECT_EQ(exe.filename(), "test_platform");
}

TEST(PlatformProcess, EnvironmentHelpers) {
    EnvScope env;
    env.Set("KX_PLATFORM_TEST_VAR", "1yes");
    EXPECT_TRUE(EnvFlag("KX_PLATFORM_TEST_VAR"));
    EXPECT_TRUE(EnvIsSet("KX_PLATFORM_TEST_VAR"));
    env.Set("KX_PLATFORM_TEST_VAR", "");
    EXPECT_FALSE(EnvFlag("KX_PLATFORM_TEST_VAR"));
    // An empty variable counts as not set here, although GetEnv still tells it apart from a
    // missing one: it returns "" rather than nullopt.
    EXPECT_FALSE(EnvIsSet("KX_PLATFORM_TEST_VAR"));
    EXPECT_EQ(GetEnv("KX_PLATFORM_TEST_VAR"), std::optional<std::string>(""));
    env.Set("KX_PLATFORM_TEST_VAR", nullptr);
    EXPECT_EQ(GetEnv("KX_PLATFORM_TEST_VAR"), std::nullopt);
    EXPECT_EQ(GetEnvOr("KX_PLATFORM_TEST_VAR", "fallback"), "fallback");
}

// The memory lines of a status text, in kB, as bytes; a line that is missing or holds no number
// is 0, and a name must start its line (VmRSS isn't found inside another name).
TEST(PlatformProcess, MemoryFiguresComeFromTheStatusLines) {
    // Tabs and runs of spaces before the number are skipped, and the order of the lines doesn't
    // matter. 102400 kB becomes 102400 * 1024 = 104857600 bytes.
    const ProcessMemory m =
        ParseProcessStatus("Name:\tquillmoor\nVmHWM:\t  204800 kB\nVmRSS:\t  102400 kB\nRssAnon:\t 51200 kB\n");
    EXPECT_EQ(m.resident, 102400u * 1024u);
    EXPECT_EQ(m.peak_resident, 204800u * 1024u);
    EXPECT_EQ(m.private_bytes, 51200u * 1024u);
    const ProcessMemory none = ParseProcessStatus("XVmRSS:\t5 kB\nRssAnon: many\n");
    EXPECT_EQ(none.resident, 0u);
    EXPECT_EQ(none.peak_resident, 0u);
    EXPECT_EQ(none.private_bytes, 0u);
    const ProcessMemory live = ReadProcessMemory();
    // The live figures vary by machine, so they are only held to loose bounds: over 1 MiB
    // resident, and a peak no lower than the current size.
    EXPECT_GT(live.resident, 1u << 20);
    EXPECT_GE(live.peak_resident, live.resident);
    EXPECT_GT(live.private_bytes, 0u);
}

TEST(PlatformFolders, DataHomeFollowsTheBaseDirectoryRules) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data/xdg", "/home/u", "/data/xdg"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {"relative/dir", "/home/u", "/home/u/.local/share"},  // relative values are ignored
    };
    for (const Case& c : cases) {
        // Made inside the loop, so each case's variables are restored before the next case sets
        // its own.
        EnvScope env;
        env.Set("XDG_DATA_HOME", c.xdg);
        env.Set("HOME", c.home);
        EXPECT_EQ(RoamingAppDataFolder(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(PlatformFolders, PicturesFromUserDirsElseHomePictures) {
    const fs::path home = TempDir("pictures");
    EnvScope env;
    env.Set("HOME", home.c_str());
    // Both variables are cleared so that the session running the test can't decide the result; the
    // lookup then depends on HOME alone.
    env.Set("XDG_CONFIG_HOME", nullptr);
    env.Set("XDG_PICTURES_DIR", nullptr);
    EXPECT_EQ(PicturesFolder(), home / "Pictures");

    fs::create_directories(home / ".config");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next lookup. $HOME is written literally and has to be expanded by the reader.
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
        << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    // The same call now gives another answer, so the folder must not be cached from the first
    // lookup.
    EXPECT_EQ(PicturesFolder(), home / "Bilder");
    fs::remove_all(home);
}

TEST(PlatformFiles, WriteFailuresAreReported) {
    // Every write to /dev/full fails with "no space left on device".
    const FileHandle full = OpenFileForWriteRaw("/dev/full", false);
    ASSERT_NE(full, kInvalidFile);
    EXPECT_FALSE(WriteAll(full, "x", 1));
    CloseFile(full);

    const fs::path dir = TempDir("files");
    // Opening for writing doesn't create missing parent folders.
    EXPECT_EQ(OpenFileForWrite(dir / "missing" / "file.txt", false), kInvalidFile);

    // A folder with something in it can't be replaced by a file, which makes the replacement fail
    // without relying on permissions that root would bypass.
    fs::create_directories(dir / "target" / "inside");
    std::ofstream(dir / "source.txt") << "new";
    std::string error;
    EXPECT_FALSE(ReplaceFile(dir / "source.txt", dir / "target", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));

    error.clear();
    EXPECT_FALSE(RemoveFile(dir / "target", &error)) << "a folder is never removed";
    EXPECT_TRUE(fs::exists(dir / "target"));
    fs::remove_all(dir);
}

TEST(PlatformFiles, AppendKeepsContents) {
    const fs::path dir = TempDir("append");
    const fs::path file = dir / "a.txt";
    // The first pass creates the file and the second adds to it. Both texts are 4 bytes long,
    // matching the length given to WriteAll.
    for (const char* text : {"one\n", "two\n"}) {
        const FileHandle h = OpenFileForWrite(file, true);
        ASSERT_NE(h, kInvalidFile);
        EXPECT_TRUE(WriteAll(h, text, 4));
        EXPECT_TRUE(SyncFile(h));
        EXPECT_TRUE(CloseFile(h));
    }
    std::ifstream in(file);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "one\ntwo\n");
    fs::remove_all(dir);
}

// ---- Crash signals, in this process through guarded calls ------------------------------------

namespace {

// The pointer itself is volatile, so it is loaded at run time and the compiler can't see that the
// dereference is of null and drop or change it.
int* volatile g_null = nullptr;
// Also the exit condition in Deep: it stays 0, but the compiler has to assume it could change.
volatile int g_zero = 0;
volatile int g_one = 1;
volatile int g_sink = 0;
const char g_readOnly[] = "read-only text";
// Data, not code: executing it must fault as an instruction fetch.
const unsigned char g_notCode[16] = {0xc3};

void ReadNull(void*) { g_sink = *g_null; }
void WriteReadOnly(void*) {
    // The volatile pointer hides that the target is a const object, so the store is really
    // attempted.
    char* volatile p = const_cast<char*>(g_readOnly);
    *p = 'X';
}
void RunData(void*) {
    // Goes through an integer because a direct cast from an object pointer to a function pointer
    // is only conditionally supported.
    auto fn = reinterpret_cast<void (*)()>(reinterpret_cast<std::uintptr_t>(g_notCode));
    fn();
}
void DivideByZero(void*) { g_sink = g_one / g_zero; }

// Each call holds more than a 4096-byte page of stack. The volatile array keeps that space in use,
// and reading it after the inner call keeps the recursion from being turned into a loop.
__attribute__((noinline)) int Deep(int depth) {
    volatile char locals[4200];
    locals[0] = static_cast<char>(depth);
    if (g_zero != 0) return depth;
    return Deep(depth + 1) + locals[0];
}
void Overflow(void*) { g_sink = Deep(0); }

// Depths 0 to 59 call on and depth 60 faults, leaving 61 frames of this function, more than the 48
// the walk may report.
__attribute__((noinline)) void Recurse60(int depth) {
    if (depth < 60) {
        Recurse60(depth + 1);
        g_sink = g_sink + 1;  // keeps the frames (no tail call)
    } else {
        g_sink = *g_null;
    }
}
void DeepFault(void*) { Recurse60(0); }

int g_firstChanceCalls = 0;
int g_frames = 0;
std::string g_firstModule;
std::string g_firstSymbol;
// Off except in the stack walk test, so the other faults are counted without being walked.
bool g_walk = false;

// Called once per frame starting at the innermost; module and symbol are kept from the first one
// only.
void CountFrame(const StackFrameInfo& frame, void*) {
    if (g_frames == 0) {
        g_firstModule = frame.module;
        g_firstSymbol = frame.symbol;
    }
    ++g_frames;
}

void FirstChance(const CrashInfo& info) {
    ++g_firstChanceCalls;
    if (g_walk) WalkStack(&info, &CountFrame, nullptr, 48);
}

} // namespace

TEST(PlatformCrash, GuardedFaultsAreClassified) {
    // Each crash test installs the handlers itself so it also works when run alone, and installing
    // again in the same process has to succeed.
    ASSERT_TRUE(InstallCrashSignals(nullptr, &FirstChance));
    struct Case {
        const char* name;
        void (*fn)(void*);
        std::uint32_t code;
        int paramCount;
        // The cases expect 0 for a read, 1 for a write and 8 for an instruction fetch.
        std::uint64_t kind;     // params[0] when paramCount is 2
        const void* address;    // params[1] when paramCount is 2
    };
    const Case cases[] = {
        {"null read", &ReadNull, code::kAccessViolation, 2, 0, nullptr},
        {"read-only write", &WriteReadOnly, code::kAccessViolation, 2, 1, g_readOnly},
        {"data executed", &RunData, code::kAccessViolation, 2, 8, g_notCode},
        {"integer divide", &DivideByZero, code::kIntegerDivideByZero, 0, 0, nullptr},
        {"stack overflow", &Overflow, code::kStackOverflow, 2, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so the expected count of 1 means this fault reached the callback exactly
        // once.
        g_firstChanceCalls = 0;
        CrashInfo caught;
        EXPECT_FALSE(CallGuarded(c.fn, nullptr, &caught));
        EXPECT_EQ(g_firstChanceCalls, 1);
        EXPECT_TRUE(caught.has_record);
        EXPECT_EQ(caught.code, c.code);
        if (c.code == code::kStackOverflow) continue;  // the address is wherever the stack ended
        EXPECT_EQ(caught.param_count, c.paramCount);
        if (c.paramCount == 2) {
            EXPECT_EQ(caught.params[0], c.kind);
            EXPECT_EQ(caught.params[1], reinterpret_cast<std::uintptr_t>(c.address));
        }
    }
    // A normal call goes through untouched.
    EXPECT_TRUE(CallGuarded([](void* p) { *static_cast<int*>(p) = 7; }, &g_frames));
    EXPECT_EQ(g_frames, 7);
}

TEST(PlatformCrash, StackWalkStartsAtTheFaultAndStopsAt48) {
    ASSERT_TRUE(InstallCrashSignals(nullptr, &FirstChance));
    g_walk = true;
    g_frames = 0;
    g_firstModule.clear();
    EXPECT_FALSE(CallGuarded(&DeepFault, nullptr));
    g_walk = false;
    EXPECT_EQ(g_frames, 48);
    EXPECT_EQ(g_firstModule, "test_platform");
    // The faulting function is named even though it is not exported.
    EXPECT_NE(g_firstSymbol.find("Recurse60"), std::string::npos) << g_firstSymbol;
}

TEST(PlatformCrash, WalkWithoutContextDoesNothing) {
    g_frames = 0;
    CrashInfo none;
    WalkStack(&none, &CountFrame, nullptr);
    WalkStack(nullptr, &CountFrame, nullptr);
    EXPECT_EQ(g_frames, 0);
}

TEST(PlatformBuild, BuildIdIsUpperCaseHex) {
    const std::string id = ExecutableBuildId();
    ASSERT_FALSE(id.empty()) << "the linker writes a build-id note by default";
    EXPECT_EQ(id.size() % 2, 0u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
}

namespace {

// The program gets its arguments as they are (no shell between), and what it prints comes back.
TEST(PlatformPrograms, OutputAndStatusOfAProgramOnThePath) {
    struct Case {
        std::vector<std::string> argv;
        bool started;
        std::string output;
        int status;
    };
    // In the first case the second "sh" becomes $0, so "$@" holds the last two arguments. printf
    // repeats its format for each, giving "two words|*.glb|": the space doesn't split and the star
    // isn't expanded.
    const Case cases[] = {
        {{"sh", "-c", "printf '%s|' \"$@\"; exit 3", "sh", "two words", "*.glb"}, true, "two words|*.glb|", 3},
        {{"printf", "a\nb\n"}, true, "a\nb\n", 0},
        {{"false"}, true, "", 1},
        {{"kx-no-such-program-anywhere"}, false, "", -1},
        {{}, false, "", -1},
    };
    for (const Case& c : cases) {
        // Filled beforehand so that a program that doesn't start must still clear the output.
        std::string output = "stale";
        int status = 99;
        EXPECT_EQ(RunProgramReadingOutput(c.argv, output, status), c.started) << (c.argv.empty() ? "" : c.argv[0]);
        EXPECT_EQ(output, c.output);
        if (c.started) {
            EXPECT_EQ(status, c.status);
        }
    }
}

}  // namespace

// Bulk storage starts where the kernel copies into it at full speed (64 bytes), big blocks on a
// huge page's boundary where huge pages are offered; every byte of it can be written and read
// back, and an owner's copy keeps it alive after the first owner lets go.
TEST(BulkBytes, AlignedWholeAndOwned) {
    constexpr size_t kMiB = size_t(1) << 20;
    // The sizes straddle the 2 MiB limit: 2097151 bytes is still small and 2097152 is big. The
    // last one, 5246993 bytes, is no multiple of any page size.
    struct Case { size_t size; bool big; } cases[] = {
        {1, false}, {100, false}, {64 * 1024, false}, {2 * kMiB - 1, false},
        {2 * kMiB, true}, {5 * kMiB + 4096 + 17, true},
    };
    for (const Case& c : cases) {
        // Big blocks are mapped only where the system offers huge pages, so the test holds on
        // machines with and without them.
        const bool mapped = c.big && HugePagesOffered();
        EXPECT_EQ(BulkBytesMapped(c.size), mapped) << c.size;
        std::shared_ptr<std::uint8_t> block = AllocateBulkBytes(c.size);
        ASSERT_TRUE(block) << c.size;
        const auto at = reinterpret_cast<std::uintptr_t>(block.get());
        EXPECT_EQ(at % 64, 0u) << c.size;
        if (mapped) {
            EXPECT_EQ(at % (2 * kMiB), 0u) << c.size;
        }
        // A step just under 4096 touches every page at shifting offsets. At i = 4093 the value is
        // 28651 modulo 256, which is 235.
        for (size_t i = 0; i < c.size; i += 4093) block.get()[i] = std::uint8_t(i * 7);
        block.get()[c.size - 1] = 0xA5;
        std::shared_ptr<std::uint8_t> kept = block;
        block.reset();
        // Stops before the last byte, which was overwritten with 0xA5 and is checked separately;
        // for a size of 1 that is the only check.
        for (size_t i = 0; i + 1 < c.size; i += 4093) ASSERT_EQ(kept.get()[i], std::uint8_t(i * 7)) << c.size << " at " << i;
        EXPECT_EQ(kept.get()[c.size - 1], 0xA5) << c.size;
    }
}
