#pragma once
// The engine's one logging function, the fatal-error box and the crash handlers.
// Level words are exactly "info ", "warn " and "error", and "debug" for what only the log file
// keeps (a library's own chatter).
//
// Every line goes to standard error at once ("[Quillmoor] <level> <message>") and, once
// OpenLogFile has run, to the log file ("<level> <message>"); lines logged before that are
// kept in memory (up to 64 KB) and written when the file opens. A message is cut to 8,191
// characters. Error messages also enter a rolling tail of the last 3,000 characters, which the
// fatal-error box shows. Log works from any thread, before main and inside crash handlers.
// A message with line breaks (a Lua traceback) is written as several lines, each with the
// prefix, the lines after the first indented by two blanks. The text of every %s and %c argument
// is written with its other control characters escaped (a carriage return as backslash-r,
// escape codes as backslash-x1b, bytes that aren't UTF-8 likewise): a name or a path from a file
// can't pass a line off as a message of its own or send codes to the terminal.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kx {
namespace platform {
struct CrashInfo;
}

// How serious a line is; written as its level word.
enum class LogLevel { Debug, Info, Warn, Error };

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Logs a line as it stands and, when there is one, the reason that helps the user on a line of
// its own after it: "Could not write /x.png" then "No such file or directory". A reader looking
// for the line finds it whole.
void LogWithReason(LogLevel level, const std::string& line, const std::string& reason);

// What the log writes at most, counted from the opening of its file: the line that would pass it
// is replaced by one that says the cap was reached, and nothing is written after it, neither to
// the file nor to standard error (error lines still enter the tail).
inline constexpr std::uint64_t kLogFileCap = std::uint64_t{256} << 20;

// Closes the current log file, creates the path's folders, opens the path (replacing an old
// file) and writes out the lines held so far. A file that cannot be opened leaves logging to
// standard error and the early buffer; the path is remembered either way.
void OpenLogFile(const std::filesystem::path& path);
// The path given to OpenLogFile, empty before it was called.
std::filesystem::path LogFilePath();
// A copy of the rolling error tail (at most 3,000 characters).
std::string LogErrorTail();

// Shows the fatal-error box (once per process): the message, the error tail and where the
// full log is. Here the box goes to standard error and into the log file.
void ShowFatalError(const char* message);
void ShowFatalError(const std::string& message);

// Installs the crash filter (fatal signals) and the abort handler; with KX_CRASH_TRACE set to
// "1" also the first-chance trace. `quiet` skips the fatal box after a crash (test runs).
// Crash lines go to standard error, to the file named by KX_CRASH_TRACE_FILE (when set) and to
// the log file. An abort ends the process with exit code 3.
void InstallCrashHandlers(bool quiet);

// The crash-report subsystem's writer, called by the crash filter before it writes its trace.
// Null (the default) writes no dump.
using CrashDumpWriter = void (*)(const platform::CrashInfo* exception);
void SetCrashDumpWriter(CrashDumpWriter writer);

// Writes the stack trace lines of a crash ("[Quillmoor] error   #N module!symbol (+0xOFF)")
// to standard error, the crash-trace file and the log file. Allocates nothing.
void WriteCrashTrace(const platform::CrashInfo* exception);

namespace detail {
// Runs fn while holding the log lock (for tests of crashes inside the log).
void CallWithLogLockHeld(void (*fn)(void* user), void* user);
// Lowers the size cap until the next reset (tests only).
void SetLogFileCapForTesting(std::uint64_t bytes);
// Forgets the log file, the early buffer, the error tail and the once-flags (tests only).
void ResetLogForTesting();
} // namespace detail

} // namespace kx
