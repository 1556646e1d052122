// libFuzzer target: any bytes as a crash report's text (read for the offer) and as a log taken
// out of the user's names. Left by a crash, both may be damaged in any way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dist/CrashReports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool named = [] {
        setenv("HOME", "/home/alice", 1);
        setenv("USER", "user", 1);
        return true;
    }();
    (void)named;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    kx::CrashReport report;
    kx::ReadCrashReportText(bytes, report);
    if (report.text.size() > bytes.size() + kx::kCrashReportHeadLines) __builtin_trap();
    const std::string scrubbed = kx::ScrubUserNames(bytes);
    if (scrubbed.find("/home/alice") != std::string::npos) __builtin_trap();
    return 0;
}
