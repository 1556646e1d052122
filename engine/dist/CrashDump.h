#pragma once
// Crash reports: the files a crash leaves in the user folder's "crashes" folder.
#include <filesystem>
#include <string>

#include "platform/Platform.h"

namespace kx {

// Prepares the crash report's fields and arms the reporter: after this the crash handlers call
// WriteCrashDump before writing their trace. Call after OpenLogFile and before
// InstallCrashHandlers.
void InstallCrashReporter(const std::filesystem::path& folder, const std::string& game,
                          const std::string& version);
// What InstallCrashReporter recorded (written at start-up only): the crash folder (empty before
// the call), the game's name and its version.
struct CrashReporterState {
    std::filesystem::path folder;
    std::string game;
    std::string version;
};
const CrashReporterState& CrashReporter();
// Adds the graphics device to later reports.
void SetCrashReportGpu(const std::string& gpu, const std::string& driver);
// Writes the crash dump and report of a crash; called from the crash filter.
void WriteCrashDump(const platform::CrashInfo* exception);
// Walks the crash's stack, faulting frame first, at most 48 frames, handing each to `callback`.
// Symbols are left out when KX_CRASH_NO_SYMBOLS starts with "1".
void WriteStackTrace(const platform::CrashInfo* exception,
                     void (*callback)(const platform::StackFrameInfo& frame, void* user),
                     void* user);

} // namespace kx
