#include "dist/CrashDump.h"

#include "core/Log.h"

namespace kx {

namespace {
CrashReporterState& ReporterState() {
    static CrashReporterState state;
    return state;
}
} // namespace

const CrashReporterState& CrashReporter() { return ReporterState(); }

void InstallCrashReporter(const std::filesystem::path& folder, const std::string& game,
                          const std::string& version) {
    // Reports are not written yet; the writer is registered so the crash path already calls it.
    ReporterState() = {folder, game, version};
    SetCrashDumpWriter(&WriteCrashDump);
}

void SetCrashReportGpu(const std::string& gpu, const std::string& driver) {
    (void)gpu;
    (void)driver;
}

void WriteCrashDump(const platform::CrashInfo* exception) { (void)exception; }

void WriteStackTrace(const platform::CrashInfo* exception,
                     void (*callback)(const platform::StackFrameInfo& frame, void* user),
                     void* user) {
    static const bool noSymbols = platform::EnvFlag("KX_CRASH_NO_SYMBOLS");
    platform::WalkStack(exception, callback, user, platform::kMaxStackFrames, !noSymbols);
}

} // namespace kx
