#pragma once
// Crash reports: the files a crash leaves in the user folder's "crashes" folder. Set-up prepares
// every text a report says in fixed fields; the crash path only formats them into buffers on its
// stack and writes through its own file descriptors.
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/Platform.h"

namespace kx {

// The most frames a report's trace holds, the faulting frame first.
constexpr int kCrashReportFrames = 48;
// How many reports the crash folder keeps (the newest by name).
constexpr size_t kCrashReportsKept = 10;
// How long a second crashing thread waits for the first one's report before it goes on.
constexpr int kSecondCrashWaitMs = 10000;

// Prepares the report's fields (game, "Quillmoor" when empty; version, "dev" when empty; the
// build id and program database; the executable; the system; the folder), keeps the 10 newest
// reports of the folder, and arms the reporter; the crash handlers then call WriteCrashDump
// before writing their trace. Call after OpenLogFile and before InstallCrashHandlers.
void InstallCrashReporter(const std::filesystem::path& folder, const std::string& game,
                          const std::string& version);
// What InstallCrashReporter recorded (written at start-up only): the crash folder (empty before
// the call), the game's name and its version as the report's fields hold them.
struct CrashReporterState {
    std::filesystem::path folder;
    std::string game;
    std::string version;
};
const CrashReporterState& CrashReporter();
// Adds the graphics device and its driver to later reports.
void SetCrashReportGpu(const std::string& gpu, const std::string& driver);
// Writes crash-<id>.txt (the head, then the trace) and crash-<id>.log (the log's copy) for the
// first crash of the process once armed; later crashes write nothing. A crash on another thread
// while the first is written waits for that report (at most 10 s) before it returns.
void WriteCrashDump(const platform::CrashInfo* exception);
// Walks the crash's stack, faulting frame first, at most 48 frames, handing each to `callback`.
// Symbols are left out when KX_CRASH_NO_SYMBOLS starts with "1" (read once).
void WriteStackTrace(const platform::CrashInfo* exception,
                     void (*callback)(const platform::StackFrameInfo& frame, void* user),
                     void* user);

// ---- The report's pieces (used by the crash path; signal-safe, no allocation)

// Whether a KX_CRASH_NO_SYMBOLS value switches symbols off: it begins with "1".
bool SymbolsSwitchedOff(const char* value);
// "unknown", "0x%08lX <name>", for an access violation with two parameters
// "0x%08lX access violation (<reading|writing|running> address 0x%llx)", and for a signal another
// process sent "<SIGNAME> sent by process <pid>".
void FormatCrashText(const platform::CrashInfo* exception, char* out, size_t size);
// "%04d%02d%02d-%02d%02d%02d-%lu": the time in UTC and the process id.
void FormatCrashReportId(std::time_t when, unsigned long pid, char* out, size_t size);
// "frame N module+0xOFFSET symbol" (the symbol "?" when empty), " [file:line]" when the file is
// known, and a line feed. Returns the length written (cut to the buffer).
size_t FormatFrameLine(int number, const platform::StackFrameInfo& frame, char* out, size_t size);
// Deletes the oldest reports (by name) with their five files until 10 remain; other files stay.
void RotateCrashReports(const std::filesystem::path& folder);

} // namespace kx
