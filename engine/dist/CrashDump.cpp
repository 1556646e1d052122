/*
 * Leaves a text report and a log copy when the process crashes, in two phases that share the
 * file's static fields and atomics. Set-up fills the fields, rotates old reports, registers
 * WriteCrashDump as the writer and arms it last. At a crash, the first thread in claims the single
 * report, derives its id from time and process id, writes the head, streams the stack frames after
 * it and then copies the log, while other crashing threads wait for its done flag. The head's line
 * labels are also what ReadCrashReportText parses at a later start.
 */
#include "dist/CrashDump.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "dist/BuildId.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// What a report says, prepared at start-up: the crash path only reads these.
struct ReporterFields {
    char game[128];
    char version[64];
    char build_id[96];
    char exe[260];
    char os[128];
    char gpu[160];
    char driver[96];
    char folder[1024];
    char log[4096];  // the log file the report copies; empty when no log is open
};
ReporterFields g_fields;
std::atomic<bool> g_armed{false};
// Goes to 1 at the first crash and is never reset, so a process writes one report at most.
std::atomic<int> g_fired{0};
std::atomic<bool> g_reportWritten{false};
std::atomic<unsigned long> g_writerThread{0};

// Kept apart from g_fields because its path and strings own heap memory; the writing of a report
// uses the fixed arrays instead.
CrashReporterState& ReporterState() {
    static CrashReporterState state;
    return state;
}

// N comes from the array itself, so the bound can't disagree with the field; a longer value is cut
// to N - 1 characters and still terminated.
template <size_t N>
void Fill(char (&field)[N], const std::string& value) {
    std::snprintf(field, N, "%s", value.c_str());
}

const char* CrashName(std::uint32_t code) {
    switch (code) {
    case platform::code::kAccessViolation: return "access violation";
    case platform::code::kStackOverflow: return "stack overflow";
    case platform::code::kIntegerDivideByZero: return "integer divide by zero";
    case platform::code::kIllegalInstruction: return "illegal instruction";
    case platform::code::kHeapCorruption: return "heap corruption";
    case 0xC0000409u: return "stack buffer overrun (fail fast)";
    case platform::code::kAbort: return "abort";
    default: return "exception";
    }
}

const char* AccessKind(std::uint64_t parameter) {
    if (parameter == 0) return "reading";
    if (parameter == 1) return "writing";
    return "running";
}

// The calendar date and time in UTC of a count of seconds since 1970, worked out by hand: the C
// library's gmtime reads the time zone first, which may allocate, and a crash inside malloc
// holds the allocator's lock (a stack overflow deep in a parse did exactly that).
struct UtcTime {
    long long year;
    int month, day, hour, minute, second;
};

// Example: -1 second gives rest 86399 and day -1, so z is 719467, era 4, day_of_era 135079,
// year_of_era 369 and day_of_year 305, which is 1969-12-31 23:59:59.
UtcTime UtcTimeOf(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder;
    // borrowing one day brings it back into 0 to 86399.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years from 0000-03-01).
    const long long z = days + 719468;
    // The shift by 146096 makes the truncating division round down for negative z: -1 falls in era
    // -1, not 0, which keeps day_of_era between 0 and 146096.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long day_of_era = z - era * 146097;
    // Takes out the leap days before dividing by 365. On an era's last day, 146096, this is
    // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400.
    const long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
    UtcTime utc{};
    utc.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    utc.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // The counted year starts in March, so January and February belong to the next calendar year.
    utc.year = year_of_era + era * 400 + (utc.month <= 2 ? 1 : 0);
    utc.hour = static_cast<int>(rest / 3600);
    utc.minute = static_cast<int>(rest % 3600 / 60);
    utc.second = static_cast<int>(rest % 60);
    return utc;
}

// The report names of the folder ("crash-*.txt", exactly so), sorted by name.
std::vector<fs::path> ReportTexts(const fs::path& folder) {
    std::vector<fs::path> texts;
    std::error_code ec;
    // A folder that can't be opened gives an empty list, and an error midway ends the walk with
    // the names found so far; nothing throws.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("crash-", 0) == 0 && it->path().extension() == ".txt") texts.push_back(it->path());
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The second crash of a process: the first one's report is being written on another thread, and
// returning now would let the default action end the process under it.
void WaitForTheFirstReport() {
    // Waiting here would be the thread waiting for itself until the time runs out.
    if (g_writerThread.load() == platform::CurrentThreadId()) return;  // a crash inside the handler
    for (int waited = 0; waited < kSecondCrashWaitMs && !g_reportWritten.load(); waited += 10) platform::SleepMs(10);
}

// The writer's context: the report's descriptor and the frame counter.
struct FrameWriter {
    platform::FileHandle file;
    int number;
};

void WriteFrame(const platform::StackFrameInfo& frame, void* user) {
    auto& writer = *static_cast<FrameWriter*>(user);
    char line[1400];
    const size_t length = FormatFrameLine(writer.number++, frame, line, sizeof line);
    platform::WriteAll(writer.file, line, length);
}

// snprintf returns the length the whole text would have had, so a cut text reports more than the
// buffer holds: 1500 for a buffer of 1400 becomes 1399. The size must be at least 1.
size_t Clamped(int written, size_t size) {
    if (written < 0) return 0;
    return std::min(static_cast<size_t>(written), size - 1);
}

void WriteReportText(const char* base, const char* id, const platform::CrashInfo* exception) {
    char path[1210];
    std::snprintf(path, sizeof path, "%s.txt", base);
    const platform::FileHandle file = platform::OpenFileForWriteRaw(path, false);
    if (file == platform::kInvalidFile) return;
    char crash[256];
    FormatCrashText(exception, crash, sizeof crash);
    char head[2048];
    const int written = std::snprintf(head, sizeof head,
                                      "Quillmoor crash report\nid: %s\ngame: %s\nversion: %s\nbuild_id: %s\nexe: %s\n"
                                      "pdb: %s\nos: %s\ngpu: %s\ndriver: %s\ncrash: %s\nframes:\n",
                                      id, g_fields.game, g_fields.version, g_fields.build_id, g_fields.exe,
                                      ProgramDatabaseName(), g_fields.os, g_fields.gpu, g_fields.driver, crash);
    // Written before the stack is walked, so a walk that crashes in its turn still leaves the head
    // in the file.
    platform::WriteAll(file, head, Clamped(written, sizeof head));
    FrameWriter writer{file, 0};
    WriteStackTrace(exception, &WriteFrame, &writer);
    platform::CloseFile(file);
}

void CopyLog(const char* base) {
    if (!g_fields.log[0]) return;
    char path[1210];
    std::snprintf(path, sizeof path, "%s.log", base);
    const platform::FileHandle from = platform::OpenFileForReadRaw(g_fields.log);
    if (from == platform::kInvalidFile) return;
    const platform::FileHandle to = platform::OpenFileForWriteRaw(path, false);
    if (to != platform::kInvalidFile) {
        char piece[4096];
        long long n;
        // Stops at the end of the log or at a read error, as both fail the test; a failed write
        // ends the copy too, and both files are still closed.
        while ((n = platform::ReadSome(from, piece, sizeof piece)) > 0)
            if (!platform::WriteAll(to, piece, static_cast<size_t>(n))) break;
        platform::CloseFile(to);
    }
    platform::CloseFile(from);
}

} // namespace

const CrashReporterState& CrashReporter() { return ReporterState(); }

void InstallCrashReporter(const fs::path& folder, const std::string& game, const std::string& version) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    Fill(g_fields.game, game.empty() ? "Quillmoor" : game);
    Fill(g_fields.version, version.empty() ? "dev" : version);
    Fill(g_fields.build_id, ReadBuildId());
    Fill(g_fields.exe, fs::path(platform::ExecutablePathRaw()).filename().string());
    Fill(g_fields.folder, folder.string());
    Fill(g_fields.os, platform::SystemRelease());
    Fill(g_fields.log, LogFilePath().string());
    // Takes the texts back from the fields, so the bundle's manifest shows the same defaults and
    // cuts as the report.
    ReporterState() = {folder, g_fields.game, g_fields.version};
    // A stack overflow on this thread still reaches the handler on its alternate stack.
    platform::PrepareThreadForCrashes();
    // Rotation happens at start-up, not at the crash, so a new report can bring the folder to
    // eleven until the next start.
    RotateCrashReports(folder);
    SetCrashDumpWriter(&WriteCrashDump);
    // Comes last: a crash that finds the reporter armed also finds its fields filled.
    g_armed.store(!folder.empty());  // no folder: nowhere to write a report
}

void SetCrashReportGpu(const std::string& gpu, const std::string& driver) {
    Fill(g_fields.gpu, gpu);
    Fill(g_fields.driver, driver);
}

void WriteCrashDump(const platform::CrashInfo* exception) {
    if (!g_armed.load()) return;
    // The exchange picks exactly one winner even when several threads crash at once.
    if (g_fired.exchange(1) != 0) {
        WaitForTheFirstReport();
        return;
    }
    g_writerThread.store(platform::CurrentThreadId());
    char id[64];
    FormatCrashReportId(std::time(nullptr), platform::CurrentProcessId(), id, sizeof id);
    char base[1200];
    std::snprintf(base, sizeof base, "%s/crash-%s", g_fields.folder, id);
    WriteReportText(base, id, exception);
    CopyLog(base);
    // Set even when no file could be opened, so waiting threads are released either way.
    g_reportWritten.store(true);
}

void WriteStackTrace(const platform::CrashInfo* exception,
                     void (*callback)(const platform::StackFrameInfo& frame, void* user), void* user) {
    static const bool noSymbols = SymbolsSwitchedOff(std::getenv("KX_CRASH_NO_SYMBOLS"));
    platform::WalkStack(exception, callback, user, kCrashReportFrames, !noSymbols);
}

bool SymbolsSwitchedOff(const char* value) { return value && value[0] == '1'; }

void FormatCrashText(const platform::CrashInfo* exception, char* out, size_t size) {
    if (!exception || !exception->has_record) {
        std::snprintf(out, size, "unknown");
        return;
    }
    const unsigned long code = exception->code;
    // Tested before the code, so a signal sent by another process names its sender and not a
    // fault.
    if (exception->sent)
        std::snprintf(out, size, "%s sent by process %ld", platform::SignalName(exception->signal), exception->sender);
    else if (exception->code == platform::code::kAccessViolation && exception->param_count >= 2)
        std::snprintf(out, size, "0x%08lX %s (%s address 0x%llx)", code, CrashName(exception->code),
                      AccessKind(exception->params[0]), static_cast<unsigned long long>(exception->params[1]));
    else
        std::snprintf(out, size, "0x%08lX %s", code, CrashName(exception->code));
}

// Time 0 and process 42 give "19700101-000000-42". The fixed-width time at the front makes sorting
// by name sort by age, which rotation and the search for the newest report rely on.
void FormatCrashReportId(std::time_t when, unsigned long pid, char* out, size_t size) {
    const UtcTime utc = UtcTimeOf(static_cast<long long>(when));
    std::snprintf(out, size, "%04lld%02d%02d-%02d%02d%02d-%lu", utc.year, utc.month, utc.day, utc.hour, utc.minute,
                  utc.second, pid);
}

// Frame 0 in module "game" at offset 0x1a2b without a symbol or file gives "frame 0 game+0x1a2b
// ?". ReadCrashReportText drops everything up to the blank after the number.
size_t FormatFrameLine(int number, const platform::StackFrameInfo& frame, char* out, size_t size) {
    const char* symbol = frame.symbol && frame.symbol[0] ? frame.symbol : "?";
    const char* module = frame.module ? frame.module : "";
    const unsigned long long offset = frame.offset;
    const int written = frame.file && frame.file[0]
                            ? std::snprintf(out, size, "frame %d %s+0x%llx %s [%s:%d]\n", number, module, offset,
                                            symbol, frame.file, frame.line)
                            : std::snprintf(out, size, "frame %d %s+0x%llx %s\n", number, module, offset, symbol);
    return Clamped(written, size);
}

void RotateCrashReports(const fs::path& folder) {
    const std::vector<fs::path> texts = ReportTexts(folder);
    // Adding on the left avoids an unsigned wrap with fewer than ten reports. With twelve, indexes
    // 0 and 1, the oldest, are deleted.
    for (size_t i = 0; i + kCrashReportsKept < texts.size(); ++i) {
        for (const char* extension : {".txt", ".dmp", ".log", ".sent", ".declined"}) {
            fs::path file = texts[i];
            std::error_code ec;
            // The error is ignored, since a report seldom has all five files.
            fs::remove(file.replace_extension(extension), ec);
        }
    }
}

} // namespace kx
