/*
 * Checks the log's path from a formatted message to its outputs: standard error, the log file, the
 * tail of recent errors and the fatal error box, and then what the crash handlers leave behind.
 * Log state belongs to the whole process, so the fixture resets it before and after every test.
 * Lines logged before OpenLogFile are held and go to the file first, which is why the order of
 * logging and opening matters in several tests. Crashes run in child processes through
 * EXPECT_EXIT; the parent judges them by exit status and standard error, and by the files the
 * child wrote.
 */
#include "base/Log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/CrashTest.h"
#include "platform/Platform.h"
#include "TempFolder.h"

namespace fs = std::filesystem;
using coretest::Count;
using coretest::ReadAll;

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lines, errors or a changed size cap from tests that ran earlier in this process would
        // otherwise show up in this one.
        kx::detail::ResetLogForTesting();
        dir_ = coretest::FreshTempFolder("kx-log-");
    }
    void TearDown() override {
        kx::detail::ResetLogForTesting();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

} // namespace

TEST_F(LogTest, LinesReachStandardErrorAndTheFileInTheirFormats) {
    ::testing::internal::CaptureStderr();
    // Logged before the file is open, yet expected as its first line below.
    kx::Log(kx::LogLevel::Info, "Audio: %d voices", 32);
    kx::OpenLogFile(dir_ / "log.txt");
    kx::Log(kx::LogLevel::Warn, "VR: %s", "no runtime");
    kx::Log(kx::LogLevel::Error, "Vulkan: lost");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[Quillmoor] info  Audio: 32 voices\n"
              "[Quillmoor] warn  VR: no runtime\n"
              "[Quillmoor] error Vulkan: lost\n");
    // The file carries the level but not the "[Quillmoor] " prefix of standard error.
    EXPECT_EQ(ReadAll(dir_ / "log.txt"),
              "info  Audio: 32 voices\nwarn  VR: no runtime\nerror Vulkan: lost\n");
    EXPECT_EQ(kx::LogFilePath(), dir_ / "log.txt");
}

// Every kind of argument in one message, each read with its own type and width: one misread
// shifts all after it. An unknown conversion stays as written, a null string is "(null)".
TEST_F(LogTest, ConversionsFormatAsPrintfDoes) {
    int value = 0;
    // Takes the function to call, so snprintf and Log get the very same format and arguments and
    // the C library supplies the expected text. Starred fields use up extra arguments: `%*d` takes
    // 6 and 11, and `%-*.*f` takes 9, 3 and 2.5.
    const auto format_all = [&](auto print) {
        return print("%d|%5i|%-4u|%lld|%llu|%ld|%lu|%zu|%zd|%td|%jd|%ju|%hd|%hhu|%x|%#o|%08X|%*d|%-*.*f|%.3e|%g|"
                     "%Lf|%c|%10.3s|%s|%p|%%",
                     -7, 42, 3u, -9000000000LL, 18000000000ULL, -70000L, 80000UL, static_cast<size_t>(12345),
                     static_cast<std::ptrdiff_t>(-5), static_cast<std::ptrdiff_t>(6), static_cast<std::intmax_t>(-77),
                     static_cast<std::uintmax_t>(88), static_cast<short>(-3), static_cast<unsigned char>(200), 0xbeefu,
                     8u, 0xabcu, 6, 11, 9, 3, 2.5, 12345.678, 0.25, 1.5L, 'Q', "moorland", "fen",
                     static_cast<void*>(&value));
    };
    char expected[512];
    format_all([&](const char* format, auto... args) { return std::snprintf(expected, sizeof expected, format, args...); });
    ::testing::internal::CaptureStderr();
    format_all([](const char* format, auto... args) {
        kx::Log(kx::LogLevel::Info, format, args...);
        return 0;
    });
    const std::string unknown = "%s and %q stay";  // not a literal, so the compiler lets it by
    // `%q` takes no argument, so the null pointer belongs to `%s` alone.
    kx::Log(kx::LogLevel::Info, unknown.c_str(), static_cast<const char*>(nullptr));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("[Quillmoor] info  ") + expected + "\n[Quillmoor] info  (null) and %q stay\n");
}

// The file stops at its size cap with one line that says so; standard error gets the same lines
// and no more, while errors still reach the tail.
TEST_F(LogTest, TheLogStopsAtItsSizeCapWithALineSayingSo) {
    kx::detail::SetLogFileCapForTesting(1000);
    kx::OpenLogFile(dir_ / "log.txt");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) kx::Log(kx::LogLevel::Info, "line %02d of the flood", i);
    kx::Log(kx::LogLevel::Error, "Vulkan: lost");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string file = ReadAll(dir_ / "log.txt");
    // The closing notice counts towards the cap as well, so room for it must be kept free while
    // ordinary lines are still being written.
    EXPECT_LE(file.size(), 1000u);
    const std::string last = "warn  The log reached its size cap; later lines are left out\n";
    ASSERT_GE(file.size(), last.size());
    EXPECT_EQ(file.substr(file.size() - last.size()), last);
    EXPECT_EQ(Count(file, "The log reached"), 1u);
    std::string stderr_as_file;
    for (size_t at = 0; at < err.size();) {
        const size_t end = err.find('\n', at);
        // The prefix is 12 characters long. With it cut from each line, standard error must equal
        // the file byte for byte, which shows that both stop at the same line.
        stderr_as_file += err.substr(at + 12, end + 1 - (at + 12));  // without "[Quillmoor] "
        at = end + 1;
    }
    EXPECT_EQ(stderr_as_file, file);
    // This error came after the cap, so it is missing from both outputs; the tail is the one place
    // that still has it.
    EXPECT_NE(kx::LogErrorTail().find("Vulkan: lost"), std::string::npos);
}

TEST_F(LogTest, LongMessagesAreCutTo8191EverywhereAndTheTailTo3000) {
    const std::string longText(10000, 'x');
    ::testing::internal::CaptureStderr();
    kx::OpenLogFile(dir_ / "sub" / "dir" / "log.txt");  // missing folders are made
    kx::Log(kx::LogLevel::Error, "%s", longText.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The limit of 8191 applies to the message alone; prefix, level and line break come on top.
    EXPECT_EQ(err, "[Quillmoor] error " + std::string(8191, 'x') + "\n");
    EXPECT_EQ(ReadAll(dir_ / "sub" / "dir" / "log.txt"), "error " + std::string(8191, 'x') + "\n");
    // The line break counts in the tail: 2999 characters and the break make 3000.
    EXPECT_EQ(kx::LogErrorTail(), std::string(2999, 'x') + "\n");
}

// A name or a path from a file can't send codes to the terminal: control characters and bytes
// that aren't UTF-8 are written as visible escapes.
TEST_F(LogTest, ControlCharactersAreEscapedSoEveryMessageStaysPlainText) {
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"carriage return", "a\rb", "a\\rb"},
        {"terminal codes", "\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
        {"delete and nul-free C0", std::string("x\x7f\x01y"), "x\\x7f\\x01y"},
        {"C1 in UTF-8", "a\xc2\x9b" "b", "a\\u009bb"},
        {"stray bytes", "a\x9b\xff" "b", "a\\x9b\\xffb"},
        {"kept as they are", "tab\tÅsa ✓ 日本", "tab\tÅsa ✓ 日本"},
    };
    kx::OpenLogFile(dir_ / "log.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        kx::Log(kx::LogLevel::Warn, "Model %s didn't load", c.text.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Quillmoor] warn  Model " + c.written + " didn't load\n");
    }
    const std::string file = ReadAll(dir_ / "log.txt");
    // One line break per case: none of the texts made a message spill into a second line.
    EXPECT_EQ(Count(file, "\n"), std::size(cases));

    // A message that grows past the limit by its escapes is cut before an escape, never inside one.
    ::testing::internal::CaptureStderr();
    // 8190 characters fit the limit until each becomes four, 32,760 in all. 8191 has room for 2047
    // whole escapes, 8188 characters, and the three places left over must stay unused.
    kx::Log(kx::LogLevel::Info, "%s", std::string(8190, '\x1b').c_str());
    const std::string cut = ::testing::internal::GetCapturedStderr();
    // Drops the 18 characters of "[Quillmoor] info  " in front and the line break at the end, 19
    // in all.
    const std::string message = cut.substr(18, cut.size() - 19);
    EXPECT_EQ(message.size() % 4, 0u);
    EXPECT_LE(message.size(), 8191u);
    EXPECT_EQ(message.substr(message.size() - 4), "\\x1b");
}

// A message with line breaks (a Lua traceback, a compiler's report), from the format or from an
// argument, becomes lines of their own, each with the prefix and escaped as one line is; the
// lines after the first are indented, so none passes for a message of its own.
TEST_F(LogTest, MessagesWithLineBreaksAreWrittenAsSeveralPrefixedLines) {
    kx::OpenLogFile(dir_ / "log.txt");
    ::testing::internal::CaptureStderr();
    // The argument tries several things at once: a "\r\n" must count as one break with no \r
    // shown, the text that imitates a log prefix must land behind a real one, and the break at the
    // very end must not produce an empty line.
    kx::Log(kx::LogLevel::Error, "Script %s: %s", "Door",
            "door.lua:3: boom\nstack traceback:\r\n\t[C]: in ?\n[Quillmoor] info  forged\x1b\n");
    // The precision of 11 covers "line1", the break and "line2", so the cut falls right after the
    // second line and " and more" is never printed.
    kx::Log(kx::LogLevel::Error, "Compiling %s:\n%.*s|%c|%5.1f%%", "a.frag", 11, "line1\nline2 and more", '\x1b', 2.25);
    kx::Log(kx::LogLevel::Debug, "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM %s\nsecond", "default");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[Quillmoor] error Script Door: door.lua:3: boom\n"
              "[Quillmoor] error   stack traceback:\n"
              "[Quillmoor] error   \t[C]: in ?\n"
              "[Quillmoor] error   [Quillmoor] info  forged\\x1b\n"
              "[Quillmoor] error Compiling a.frag:\n"
              "[Quillmoor] error   line1\n"
              "[Quillmoor] error   line2|\\x1b|  2.2%\n");
    // Line breaks split a message; they must not come out as the escape \n the way other control
    // characters do.
    EXPECT_EQ(err.find("\\n"), std::string::npos);
    // Debug lines reach only the file; the error tail keeps each message whole.
    EXPECT_EQ(ReadAll(dir_ / "log.txt"),
              "error Script Door: door.lua:3: boom\nerror   stack traceback:\nerror   \t[C]: in ?\n"
              "error   [Quillmoor] info  forged\\x1b\nerror Compiling a.frag:\nerror   line1\n"
              "error   line2|\\x1b|  2.2%\n"
              "debug ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\ndebug   second\n");
    // In the tail the later lines have neither prefix nor indent, but control characters are still
    // escaped. The first message ended in a line break of its own and the tail adds another, hence
    // the blank line between the two.
    EXPECT_EQ(kx::LogErrorTail(),
              "Script Door: door.lua:3: boom\nstack traceback:\n\t[C]: in ?\n[Quillmoor] info  forged\\x1b\n\n"
              "Compiling a.frag:\nline1\nline2|\\x1b|  2.2%\n");
}

TEST_F(LogTest, EarlyLinesAreKeptUpTo64KBAndWrittenFirst) {
    ::testing::internal::CaptureStderr();
    const std::string chunk(994, 'a');  // 1,000 bytes a file line
    // The limit is tested before a line is added, and a line is kept whole. After 65 lines the
    // buffer is still under 65,536 bytes, so the 66th goes in and takes it past; the last four of
    // the 70 are dropped, as is the short line after them.
    for (int i = 0; i < 70; ++i) kx::Log(kx::LogLevel::Info, "%s", chunk.c_str());
    kx::Log(kx::LogLevel::Info, "beyond the limit");
    kx::OpenLogFile(dir_ / "log.txt");
    kx::Log(kx::LogLevel::Info, "after opening");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "beyond the limit"), 1u) << "standard error still gets every line";
    const std::string file = ReadAll(dir_ / "log.txt");
    // Lines are kept while fewer than 65,536 bytes are held: 66 lines of 1,000 bytes.
    EXPECT_EQ(Count(file, "info  " + chunk + "\n"), 66u);
    EXPECT_EQ(file.find("beyond the limit"), std::string::npos);
    // 20 is the length of "info  after opening" with its line break: once the file is open, a line
    // goes straight to it, even though earlier ones were dropped.
    EXPECT_EQ(file.substr(file.size() - 20), "info  after opening\n");
}

TEST_F(LogTest, OnlyErrorsEnterTheTailWhichKeepsTheLast3000Characters) {
    ::testing::internal::CaptureStderr();
    kx::Log(kx::LogLevel::Info, "not an error");
    kx::Log(kx::LogLevel::Warn, "not an error either");
    std::string all;
    for (int i = 0; i < 40; ++i) {
        // Messages are 100 characters long for one-digit numbers and 101 for the rest. With their
        // line breaks all forty make 4,070 characters, so the front must fall away. The last 3000
        // begin partway through a message: the tail is cut by characters, not at line starts.
        const std::string message = "error number " + std::to_string(i) + std::string(86, '.');
        kx::Log(kx::LogLevel::Error, "%s", message.c_str());
        all += message + "\n";
    }
    ::testing::internal::GetCapturedStderr();
    ASSERT_GT(all.size(), 3000u);
    EXPECT_EQ(kx::LogErrorTail(), all.substr(all.size() - 3000));
    EXPECT_EQ(kx::LogErrorTail().find("not an error"), std::string::npos);
}

TEST_F(LogTest, AFileThatCannotOpenKeepsTheEarlyBufferAndItsPath) {
    // A plain file where the path needs a folder, so the folder can't be made and opening the log
    // must fail.
    std::ofstream(dir_ / "blocker") << "a file where a folder should be";
    ::testing::internal::CaptureStderr();
    kx::Log(kx::LogLevel::Info, "first");
    // The failed attempt must not throw away "first", nor stop "second" from being held. The next
    // call, with a path that works, then writes both in order.
    kx::OpenLogFile(dir_ / "blocker" / "log.txt");
    kx::Log(kx::LogLevel::Info, "second");
    kx::OpenLogFile(dir_ / "log.txt");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadAll(dir_ / "log.txt"), "info  first\ninfo  second\n");
}

TEST_F(LogTest, FatalBoxShowsOnceWithTailAndLogPath) {
    ::testing::internal::CaptureStderr();
    kx::OpenLogFile(dir_ / "log.txt");
    kx::Log(kx::LogLevel::Error, "Vulkan: no device");
    kx::ShowFatalError("No OpenGL 4.5 window");
    kx::ShowFatalError("A second box");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The box text is the message, the error tail and the log's path, with blank lines between.
    // The tail already ends in a line break, so one more makes the blank line after it.
    const std::string expected = "No OpenGL 4.5 window\n\nVulkan: no device\n\nThe full log is in:\n" +
                                 (dir_ / "log.txt").string();
    EXPECT_EQ(Count(err, "Can't run the game"), 1u);
    EXPECT_NE(err.find(expected), std::string::npos) << err;
    EXPECT_EQ(err.find("A second box"), std::string::npos);
    // Searched for in one piece, so the box's text must stand in the log without a level in front
    // of its lines, unlike a message sent through Log.
    EXPECT_NE(ReadAll(dir_ / "log.txt").find(expected), std::string::npos);
}

TEST_F(LogTest, LinesFromManyThreadsNeverInterleave) {
    kx::OpenLogFile(dir_ / "log.txt");
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread writes a letter of its own, so a line pieced together from two threads
            // would show mixed letters.
            const std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i) kx::Log(kx::LogLevel::Info, "%s", body.c_str());
        });
    for (auto& thread : threads) thread.join();
    ::testing::internal::GetCapturedStderr();
    std::istringstream in(ReadAll(dir_ / "log.txt"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        ++lines;
        // 6 characters of "info  " and 200 of text. A wrong length ends the test here, before
        // line[6] is read from a line that may be too short.
        ASSERT_EQ(line.size(), 206u);
        // Compares everything from the first letter of the text onwards with that letter.
        EXPECT_EQ(line.find_first_not_of(line[6], 6), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 800);
}

// ---- Crashes, each in a child process -----------------------------------------------------------

namespace {


// Runs in the child process. The trace path is set and the log opened before the handlers are
// installed, so both are in place whenever a handler needs them. CrashTest is expected not to
// return; if it did, EXPECT_EXIT would report that the child didn't die.
void CrashChild(const char* kind, bool quiet, const fs::path& traceFile, const fs::path& logFile) {
    kx::platform::SetEnv("KX_CRASH_TRACE_FILE", traceFile.c_str());
    kx::OpenLogFile(logFile);
    kx::InstallCrashHandlers(quiet);
    kx::CrashTest(kind);
}

} // namespace

TEST_F(LogTest, CrashTestsLeaveTheCrashLineAndTrace) {
    struct Case {
        const char* kind;
        bool quiet;
        int signal;  // 0: the process exits with code 3
        const char* code;
        const char* detail;
    };
    // Only "null" runs without quiet, which gives the check for the box at the end of the loop one
    // case of each kind. "abort" is the one that must end by an ordinary exit instead of a signal.
    const Case cases[] = {
        {"null", false, SIGSEGV, "0xc0000005", "\\(reading address 0x0, thread [0-9]+\\)"},
        {"write", true, SIGSEGV, "0xc0000005", "\\(writing address 0x0, thread [0-9]+\\)"},
        {"divide", true, SIGFPE, "0xc0000094", "#0 "},
        {"stack", true, SIGSEGV, "0xc00000fd", "#0 "},
        {"abort", true, 0, "0x40000015", "#0 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const fs::path trace = dir_ / (std::string(c.kind) + ".trace");
        const fs::path log = dir_ / (std::string(c.kind) + ".log");
        // Matched against the child's standard error. The `.*` has to reach across line breaks,
        // since the "#0 " frame stands on a line after the one that reports the crash.
        const std::string pattern = std::string("The game crashed \\(exception ") + c.code +
                                    "\\)\\..*" + c.detail;
        if (c.signal)
            EXPECT_EXIT(CrashChild(c.kind, c.quiet, trace, log),
                        ::testing::KilledBySignal(c.signal), pattern);
        else
            EXPECT_EXIT(CrashChild(c.kind, c.quiet, trace, log), ::testing::ExitedWithCode(3),
                        pattern);
        // Read by the parent after the child has died, so whatever is found was really written out
        // before the process ended.
        const std::string traced = ReadAll(trace);
        EXPECT_EQ(Count(traced, std::string("[Quillmoor] error The game crashed (exception ") +
                                    c.code + ")."),
                  1u)
            << traced;
        EXPECT_NE(traced.find("[Quillmoor] error   #0 "), std::string::npos) << traced;
        // The walk goes on until the stack ends: the overflow's hundreds of frames are all there.
        if (std::string(c.kind) == "stack") {
            // The overflow comes from very deep recursion, so a walk that stopped at some small
            // fixed number of frames would never get to number 300.
            EXPECT_NE(traced.find("[Quillmoor] error   #300 "), std::string::npos);
        }
        const std::string logged = ReadAll(log);
        EXPECT_NE(logged.find(std::string("error Crashing on purpose (--crash-test ") + c.kind +
                              ")"),
                  std::string::npos);
        EXPECT_NE(logged.find(std::string("error The game crashed (exception ") + c.code + ")."),
                  std::string::npos)
            << logged;
        EXPECT_NE(logged.find("error   #0 "), std::string::npos) << "frame lines in the log";
        // Compares two truths: the box's title must be in the log when quiet is false and must be
        // absent when it is true.
        EXPECT_EQ(logged.find("Can't run the game") != std::string::npos, !c.quiet)
            << "the box only in a run that is not quiet";
    }
}

namespace {
// The pointer itself is volatile, so the compiler must load it when the program runs and can't
// reason from its being null. The value goes to a volatile variable, which keeps the read from
// being dropped as unused.
int* volatile g_nowhere = nullptr;
volatile int g_read = 0;
// The unused parameter gives the function the callback shape that CallWithLogLockHeld and
// CallGuarded are handed below.
void ReadNowhere(void*) { g_read = *g_nowhere; }
} // namespace

// The thread that crashes is the one holding the log's lock. A handler that simply waited for the
// lock would wait for itself, yet the crash line and the box must still reach the file.
TEST_F(LogTest, ACrashInsideTheLogLockStillEndsTheProcess) {
    const fs::path log = dir_ / "log.txt";
    // A hang would be ended by the handlers' own watchdog (SIGALRM), failing the signal check.
    EXPECT_EXIT(
        {
            kx::OpenLogFile(log);
            kx::InstallCrashHandlers(false);
            kx::detail::CallWithLogLockHeld(&ReadNowhere, nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), "The game crashed \\(exception 0xc0000005\\)");
    const std::string logged = ReadAll(log);
    EXPECT_NE(logged.find("error The game crashed (exception 0xc0000005)."), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("The game crashed.\n\n"), std::string::npos) << "the box went on";
}

// CallGuarded returns false when the function it calls faults, so the child goes on after both
// faults and reports through its exit code: 0 only if both calls returned false. The same fault
// happens twice to show that the second adds nothing to the trace.
TEST_F(LogTest, FirstChanceTraceIsWrittenOnceEvenForCaughtFaults) {
    const fs::path trace = dir_ / "trace.txt";
    EXPECT_EXIT(
        {
            kx::platform::SetEnv("KX_CRASH_TRACE", "1");
            kx::platform::SetEnv("KX_CRASH_TRACE_FILE", trace.c_str());
            kx::InstallCrashHandlers(true);
            const bool first = kx::platform::CallGuarded(&ReadNowhere, nullptr);
            const bool second = kx::platform::CallGuarded(&ReadNowhere, nullptr);
            // No exit handlers: objects of other tests (a worker pool) do not survive fork.
            kx::platform::TerminateProcess(!first && !second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Crash trace \\(exception 0xc0000005\\)");
    const std::string traced = ReadAll(trace);
    EXPECT_EQ(Count(traced, "[Quillmoor] error Crash trace (exception 0xc0000005):\n"), 1u)
        << traced;
    // The detail line is counted as well as the heading, so a second fault can't have added its
    // address under the first heading.
    EXPECT_EQ(Count(traced, "(reading address 0x0, thread "), 1u);
    EXPECT_EQ(traced.find("The game crashed"), std::string::npos) << "the faults were caught";
}
