// Crash reports as a crash writes them: the texts of the head and the frame lines, the build id,
// the folder's rotation, and real crashes of a child process (its report, its trace of at most 48
// frames, one report however many threads crash).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "dist/BuildId.h"
#include "dist/CrashDump.h"
#include "platform/Platform.h"
#include "../base/TempFolder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Checks crash reporting in two ways: formatting functions are called directly with table values,
// while whole reports are produced in forked children and read back by the parent. Forking lets a
// child arm the reporter, change its environment and die without touching the test process, so
// parent and child share just the temporary folder and the exit status. The faults come from
// writing through this null pointer; it is volatile so that the compiler has to load it and cannot
// reason about its value.
int* volatile g_nowhere = nullptr;
volatile int g_sink = 0;

// Depths 0 to 59 recurse and depth 60 faults, which puts 61 of these frames on the stack, more
// than the 48 a report keeps. Without noinline the compiler could merge calls and shorten the
// trace.
__attribute__((noinline)) void FaultDeep(int depth) {
    if (depth < 60) {
        FaultDeep(depth + 1);
        g_sink = g_sink + 1;  // not a tail call: the frame stays
    } else {
        *g_nowhere = 1;
    }
}

// Runs `body` in a child process (no core file) and returns how it ended (waitpid's status).
int InChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A body that returns ends with status 0. Leaving through _exit skips the exit handlers
        // and the stdio buffers inherited from the parent, which would otherwise run or be flushed
        // twice.
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// A folder that does not exist gives an empty list instead of an exception, because the iterator
// takes an error code. The order is whatever the file system returns, so callers check the size
// before using the first element.
std::vector<fs::path> Reports(const fs::path& folder) {
    std::vector<fs::path> texts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".txt") texts.push_back(entry.path());
    return texts;
}

// Returns the lines after the frames heading, without their newlines, or nothing when the heading
// is missing. The text has to end in a newline, as the search for each line's end relies on
// finding one.
std::vector<std::string> FrameLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = text.find("\nframes:\n");
    if (at == std::string::npos) return lines;
    // The marker is 9 characters long counting both newlines, so this lands on the first character
    // of frame 0.
    at += 9;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Gives each test its own folder, removed afterwards, so the report counts see nothing from
// another test. The crash itself always happens in a child.
class CrashDump : public testing::Test {
protected:
    void SetUp() override { folder_ = coretest::FreshTempFolder("kx-crashdump-"); }
    void TearDown() override { fs::remove_all(folder_); }
    // A child that opens its log, logs a line, sets the reporter up and crashes in `crash`.
    int CrashingChild(const std::string& game, const std::function<void()>& crash) const {
        return InChild([&] {
            const struct rlimit noCore {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // The log is opened and written before the crash so that the reporter has a log to
            // save beside the report. The handlers go in last, once the names and GPU texts they
            // report are set.
            OpenLogFile(folder_ / "log.txt");
            Log(LogLevel::Error, "Crashing on purpose (--crash-test write)");
            InstallCrashReporter(folder_ / "crashes", game, "1.2");
            SetCrashReportGpu("llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa 22.3.6");
            InstallCrashHandlers(true);
            crash();
        });
    }
    fs::path folder_;
};

} // namespace

TEST(CrashText, NamesTheCodeAndForAnAccessViolationItsKindAndAddress) {
    // `kind` and `address` become the first two exception parameters, and `params` says how many
    // of them count.
    struct Case {
        bool record;
        std::uint32_t code;
        int params;
        std::uint64_t kind, address;
        const char* text;
    };
    // The bracket with kind and address needs both parameters: the access violation with a count
    // of 1 goes without it. The stack overflow has two parameters and still gets no bracket, since
    // that belongs to access violations alone.
    const std::vector<Case> cases = {
        {false, 0, 0, 0, 0, "unknown"},
        {true, 0xE06D7363u, 0, 0, 0, "0xE06D7363 exception"},
        {true, 0xC0000005u, 1, 1, 0, "0xC0000005 access violation"},
        {true, 0xC0000005u, 2, 1, 0x10, "0xC0000005 access violation (writing address 0x10)"},
        {true, 0xC0000005u, 2, 0, 0, "0xC0000005 access violation (reading address 0x0)"},
        {true, 0xC0000005u, 2, 8, 0xdeadbeefcafe, "0xC0000005 access violation (running address 0xdeadbeefcafe)"},
        {true, 0xC00000FDu, 2, 1, 0x7000, "0xC00000FD stack overflow"},
        {true, 0xC0000094u, 0, 0, 0, "0xC0000094 integer divide by zero"},
        {true, 0xC000001Du, 0, 0, 0, "0xC000001D illegal instruction"},
        {true, 0xC0000374u, 0, 0, 0, "0xC0000374 heap corruption"},
        {true, 0xC0000409u, 0, 0, 0, "0xC0000409 stack buffer overrun (fail fast)"},
        {true, 0x40000015u, 0, 0, 0, "0x40000015 abort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        platform::CrashInfo info;
        info.has_record = c.record;
        info.code = c.code;
        info.param_count = c.params;
        info.params[0] = c.kind;
        info.params[1] = c.address;
        char text[256];
        FormatCrashText(&info, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
    char text[256];
    // A null info reads the same as one without a record.
    FormatCrashText(nullptr, text, sizeof text);
    EXPECT_STREQ(text, "unknown");
}

TEST(CrashText, FrameLinesIdsAndTheSymbolSwitch) {
    platform::StackFrameInfo frame;
    frame.module = "quillmoor";
    frame.offset = 0x1f2e;
    char line[1400];
    struct Case {
        const char* symbol;
        const char* file;
        int line;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{"", "", 0, "frame 3 quillmoor+0x1f2e ?\n"},
                                           {"kx::Frame", "", 0, "frame 3 quillmoor+0x1f2e kx::Frame\n"},
                                           {"kx::Frame", "Run.cpp", 42, "frame 3 quillmoor+0x1f2e kx::Frame [Run.cpp:42]\n"}}) {
        frame.symbol = c.symbol;
        frame.file = c.file;
        frame.line = c.line;
        // The formatter returns the length it wrote, and the string is built after that call has
        // filled the buffer, so the comparison covers the newline and would also catch a wrong
        // length.
        EXPECT_EQ(std::string(line, FormatFrameLine(3, frame, line, sizeof line)), c.text);
    }
    char id[64];
    FormatCrashReportId(1798700889, 4242, id, sizeof id);  // 2026-12-31 07:08:09 UTC
    EXPECT_STREQ(id, "20261231-070809-4242");
    // The crash path works the date out itself; it agrees with the C library across leap days,
    // century years and the ends of months.
    for (const std::time_t when : {std::time_t(0), std::time_t(951782400), std::time_t(951868799),
                                   std::time_t(4107456000), std::time_t(1835395199), std::time_t(1835395200),
                                   std::time_t(4102444799), std::time_t(1709164800)}) {
        // 951782400, for example, is 2000-02-29, a leap day in a century year, and 1835395199 is
        // the last second before 2028-02-29.
        std::tm utc{};
        gmtime_r(&when, &utc);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%04d%02d%02d-%02d%02d%02d-7", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        FormatCrashReportId(when, 7, id, sizeof id);
        EXPECT_STREQ(id, expected) << when;
    }
    // The first character decides: "10" and "1yes" switch symbols off, while "yes", an empty value
    // and an unset variable leave them on.
    const std::vector<std::pair<const char*, bool>> switches = {
        {"1", true}, {"1yes", true}, {"10", true}, {"0", false}, {"yes", false}, {"", false}, {nullptr, false}};
    for (const auto& [value, off] : switches) EXPECT_EQ(SymbolsSwitchedOff(value), off) << (value ? value : "(unset)");
}

TEST(BuildId, TheGuidPrintsInItsPartsWithTheAgeWithoutLeadingZeros) {
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(FormatBuildId(guid, 1), "0102030405060708090A0B0C0D0E0F101");
    // The age is appended in hexadecimal, so 26 becomes 1A after the 32 digits of the GUID.
    EXPECT_EQ(FormatBuildId(guid, 26), "0102030405060708090A0B0C0D0E0F101A");
    // The name starts after the last separator, whichever of the two slashes that is.
    EXPECT_EQ(ProgramDatabaseFileName("C:/build/out\\game.pdb"), "game.pdb");
    EXPECT_EQ(ProgramDatabaseFileName("out\\x/game.debug"), "game.debug");
    EXPECT_EQ(ProgramDatabaseFileName("game.pdb"), "game.pdb");

    // This executable's id: the first 16 bytes of its build-id note, then the age 1.
    const std::string note = platform::ExecutableBuildId();
    // 16 bytes are 32 hex digits; a longer note is cut to that length below.
    ASSERT_GE(note.size(), 32u);
    EXPECT_EQ(ReadBuildId(), note.substr(0, 32) + "1");
}

TEST_F(CrashDump, TheDebugLinkNamesTheProgramDatabase) {
    const fs::path copy = folder_ / "true", debug = folder_ / "true.debug";
    fs::copy_file("/bin/true", copy);
    // objcopy reads this file to store its checksum in the link, so it has to exist before the
    // command runs.
    std::ofstream(debug) << "debug";
    // A link that the system's binary may already carry is removed first, so the name read back
    // can only be the one added here.
    const std::string relink = "cd '" + folder_.string() +
                               "' && objcopy --remove-section=.gnu_debuglink true && objcopy --add-gnu-debuglink=true.debug true";
    ASSERT_EQ(std::system(relink.c_str()), 0);
    EXPECT_EQ(platform::ElfDebugLink(copy), "true.debug");
    EXPECT_EQ(platform::ElfDebugLink(debug), "");  // not an ELF file
    EXPECT_EQ(platform::ElfDebugLink(folder_ / "missing"), "");
}

TEST_F(CrashDump, RotationKeepsTheTenNewestReportsAndEveryOtherFile) {
    // 12 reports are two over the limit, 10 are exactly at it and must all survive.
    for (const int reports : {12, 10}) {
        SCOPED_TRACE(reports);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        for (int i = 0; i < reports; ++i) {
            // The dates run from the 10th upwards, so a smaller `i` is an older report.
            const std::string stem = folder_ / ("crash-202612" + std::to_string(10 + i) + "-101500-7");
            for (const char* extension : {".txt", ".dmp", ".log", ".sent", ".declined"}) std::ofstream(stem + extension) << "x";
        }
        // Near misses of a report's name: a log without its text, and two spellings that differ in
        // case. Their dates are older than every report's, so a looser match would pick them for
        // deletion first.
        const std::vector<std::string> others = {"notes.txt", "crash-20260101-000000-1.log", "Crash-20260101-000000-1.txt",
                                                 "crash-20260101-000000-1.TXT"};
        for (const std::string& other : others) std::ofstream(folder_ / other) << "keep";
        RotateCrashReports(folder_);
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
        // Ten reports of five files each plus the four others make 54.
        EXPECT_EQ(files, 10 * 5 + others.size());
        for (const std::string& other : others) EXPECT_TRUE(fs::exists(folder_ / other)) << other;
        // With 12 reports the 10th and 11th go, together with their companion files, and the 12th
        // is the oldest one left.
        EXPECT_EQ(fs::exists(folder_ / "crash-20261210-101500-7.declined"), reports == 10);
        EXPECT_EQ(fs::exists(folder_ / "crash-20261211-101500-7.txt"), reports == 10);
        EXPECT_TRUE(fs::exists(folder_ / "crash-20261212-101500-7.sent"));
    }
}

TEST_F(CrashDump, AWriteAtAddressZeroLeavesTheReportAndTheLog) {
    const int status = CrashingChild("Moor", [] { *g_nowhere = 1; });
    // The child must still die of the signal after the report is written; a handler that swallowed
    // it would show up here as a normal exit.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::vector<fs::path> reports = Reports(folder_ / "crashes");
    ASSERT_EQ(reports.size(), 1u);
    const std::string name = reports[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("crash-20[0-9]{6}-[0-9]{6}-[0-9]+\\.txt"))) << name;
    const std::string text = coretest::ReadAll(reports[0]);
    // Drops "crash-" (6 characters) and ".txt" (4), leaving the id that the head of the report
    // must repeat.
    const std::string id = name.substr(6, name.size() - 10);
    const std::string head = "Quillmoor crash report\nid: " + id + "\ngame: Moor\nversion: 1.2\nbuild_id: " + ReadBuildId() +
                             "\nexe: test_dist\npdb: \nos: " + platform::SystemRelease() +
                             "\ngpu: llvmpipe (LLVM 15.0.6, 256 bits)\ndriver: Mesa 22.3.6\n"
                             "crash: 0xC0000005 access violation (writing address 0x0)\nframes:\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::vector<std::string> frames = FrameLines(text);
    ASSERT_FALSE(frames.empty()) << text;
    // The offset changes with each build, so the check stops after the module name.
    EXPECT_EQ(frames[0].rfind("frame 0 test_dist+0x", 0), 0u) << frames[0];
    const std::string log = coretest::ReadAll(fs::path(reports[0]).replace_extension(".log"));
    EXPECT_NE(log.find("Crashing on purpose (--crash-test write)"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(fs::path(reports[0]).replace_extension(".dmp")));
}

TEST_F(CrashDump, ATraceDeeperThanTheLimitHasExactly48FramesAndNoSymbolsWhenSwitchedOff) {
    for (const bool noSymbols : {false, true}) {
        SCOPED_TRACE(noSymbols ? "without symbols" : "with symbols");
        // Each pass needs an empty folder, or the second would count the first one's report too.
        fs::remove_all(folder_ / "crashes");
        const int status = CrashingChild("Moor", [&] {
            // Set in the child, so the parent's environment and the following tests keep their
            // symbols.
            if (noSymbols) setenv("KX_CRASH_NO_SYMBOLS", "1", 1);
            FaultDeep(0);
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::vector<fs::path> reports = Reports(folder_ / "crashes");
        ASSERT_EQ(reports.size(), 1u);
        const std::vector<std::string> frames = FrameLines(coretest::ReadAll(reports[0]));
        ASSERT_EQ(frames.size(), 48u);
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].rfind("frame " + std::to_string(i) + " ", 0), 0u) << frames[i];
            if (noSymbols) {
                // Without symbols a line ends in a question mark and has no file and line in
                // brackets.
                EXPECT_EQ(frames[i].substr(frames[i].size() - 2), " ?") << frames[i];
                EXPECT_EQ(frames[i].find(" ["), std::string::npos) << frames[i];
            }
        }
        EXPECT_EQ(frames[0].find("FaultDeep") != std::string::npos, !noSymbols) << frames[0];
    }
}

TEST_F(CrashDump, EmptyAndLongNamesFillTheirFieldsWithinTheirWidths) {
    struct Case {
        std::string game, version, gameLine, versionLine;
    };
    // Empty names fall back to defaults. Long ones are cut: 200 characters of game leave 127, and
    // 100 of version leave 63.
    const std::vector<Case> cases = {{"", "", "game: Quillmoor\n", "version: dev\n"},
                                     {std::string(200, 'g'), std::string(100, 'v'), "game: " + std::string(127, 'g') + "\n",
                                      "version: " + std::string(63, 'v') + "\n"}};
    for (const Case& c : cases) {
        fs::remove_all(folder_ / "crashes");
        // The writer is called directly with no handler installed, so this child ends normally and
        // its status says nothing of interest.
        InChild([&] {
            InstallCrashReporter(folder_ / "crashes", c.game, c.version);
            platform::CrashInfo info;  // no record, no context
            WriteCrashDump(&info);
        });
        const std::vector<fs::path> reports = Reports(folder_ / "crashes");
        ASSERT_EQ(reports.size(), 1u);
        const std::string text = coretest::ReadAll(reports[0]);
        EXPECT_NE(text.find("\n" + c.gameLine), std::string::npos) << text;
        EXPECT_NE(text.find("\n" + c.versionLine), std::string::npos) << text;
        EXPECT_NE(text.find("\ngpu: \ndriver: \ncrash: unknown\nframes:\n"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 8), "frames:\n");  // no context: no frames
        EXPECT_FALSE(fs::exists(fs::path(reports[0]).replace_extension(".log")));  // no log open
    }
}

TEST_F(CrashDump, OnlyTheFirstCrashOfAnArmedReporterWritesAReport) {
    InChild([&] {
        platform::CrashInfo info;
        WriteCrashDump(&info);  // before the reporter is armed
        InstallCrashReporter(folder_ / "crashes", "Moor", "1");
        // Leaving here skips the writes below, so a report that exists too early makes the parent
        // count something other than one or, with this exit alone, still needs the armed write to
        // be the single one.
        if (!Reports(folder_ / "crashes").empty()) ::_exit(3);
        WriteCrashDump(&info);
        platform::SleepMs(1100);  // a second later a report would have another name
        WriteCrashDump(&info);
    });
    EXPECT_EQ(Reports(folder_ / "crashes").size(), 1u);
}

TEST_F(CrashDump, TwoThreadsCrashingAtOnceLeaveOneWholeReport) {
    const int status = CrashingChild("Moor", [] {
        // Either thread may fault first. The test does not care which one wins, only that a single
        // report results.
        std::thread other([] { FaultDeep(0); });
        FaultDeep(0);
        other.join();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<fs::path> reports = Reports(folder_ / "crashes");
    ASSERT_EQ(reports.size(), 1u);
    // All 48 lines being there shows that the second crash did not end the process while the first
    // was still writing.
    EXPECT_EQ(FrameLines(coretest::ReadAll(reports[0])).size(), 48u);
    EXPECT_NE(coretest::ReadAll(fs::path(reports[0]).replace_extension(".log")).find("Crashing on purpose"),
              std::string::npos);
}

TEST(StackTrace, AnAddressOutsideAnyModuleIsGivenWhole) {
    // In a child: the symbol switch is read at the first walk, and the crash children read it.
    const int status = InChild([] {
        ucontext_t context{};
        // Every other register stays zero, so there is no stack to follow and the walk should end
        // after this one address.
        context.uc_mcontext.gregs[REG_RIP] = 0x1234;
        platform::CrashInfo info;
        info.has_record = true;
        info.code = platform::code::kAccessViolation;
        info.context = &context;
        std::vector<std::pair<std::string, std::uint64_t>> frames;
        WriteStackTrace(
            &info,
            [](const platform::StackFrameInfo& frame, void* user) {
                // `user` is the vector passed as the last argument. Each entry builds its own
                // string, so the module's text need not outlive the callback.
                static_cast<std::vector<std::pair<std::string, std::uint64_t>>*>(user)->emplace_back(frame.module,
                                                                                                   frame.offset);
            },
            &frames);
        // With no module there is no base to subtract, so the offset is the address itself. The
        // verdict travels as the exit code, because a failed expectation inside the child would
        // never reach the parent's results.
        const bool whole = frames.size() == 1 && frames[0].first == "?" && frames[0].second == 0x1234u;
        ::_exit(whole ? 0 : 1);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not one frame of module \"?\" at 0x1234";
}
