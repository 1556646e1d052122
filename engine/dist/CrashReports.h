#pragma once
// Crash reports of earlier runs: finding the newest one still pending, marking it sent or
// declined, and sending it as one bundle over HTTP. A report on disk survived a crash and may be
// damaged: everything read from it is bounded, and its file names are only ever shown.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kx {

struct CrashReportFile {
    std::string name;        // the file's name without its folder (shown, never opened by it)
    uint64_t size = 0;       // on disk; all bits set when unreadable; the log at most kCrashLogTail
};

struct CrashReport {
    std::string id;                       // the stem after "crash-"
    std::filesystem::path text_path;      // crash-<id>.txt
    std::filesystem::path dump_path;      // crash-<id>.dmp when it exists
    std::filesystem::path log_path;       // crash-<id>.log when it exists
    std::string summary;                  // what crashed, ", in " the first frame
    std::vector<CrashReportFile> files;   // text, dump, log: those that exist
    std::string text;                     // the report's head lines, each ended by "\n"
};

// The end of a run's log that a report carries.
constexpr uint64_t kCrashLogTail = 524288;
// The most of a report text (and of a dump) that is read, offered and sent.
constexpr uint64_t kCrashReportTextLimit = uint64_t{1} << 20;
// Reports older than this are not offered any more.
constexpr double kCrashReportMaxAgeHours = 720.0;

// The most lines of a report's head (before "frames:") that are read.
constexpr size_t kCrashReportHeadLines = 64;

// Reads a report text's bytes into `text` (its head lines but the title, each ended by "\n") and
// `summary` (the crash line's text, then ", in " and the first frame when there is one).
void ReadCrashReportText(const std::string& bytes, CrashReport& report);

// The newest report of the crash folder that InstallCrashReporter recorded which carries neither
// marker and is at most 720 hours old; none before that call. A report whose text can't be read
// is marked declined on the way, so it is never offered.
std::optional<CrashReport> FindPendingCrashReport();
// The same search over a given folder.
std::optional<CrashReport> FindPendingCrashReportIn(const std::filesystem::path& folder);
// Write "crash-<id>.sent" / ".declined" beside the report (a failure is ignored).
void MarkCrashReportSent(const CrashReport& report);
void MarkCrashReportDeclined(const CrashReport& report);

// The whole file, or its last `limit` bytes (0: all); nothing when it can't be opened. Only a
// regular file is read, and only where its path says: a link or a pipe gives nothing.
std::string ReadFileTail(const std::filesystem::path& path, uint64_t limit);
// The same from the file's start: its first `limit` bytes (0: all).
std::string ReadFileHead(const std::filesystem::path& path, uint64_t limit);
// The user's home, profile, name and user folder taken out of a text ("<user>"): as $HOME and
// $USER give them and as the account and the file system know them.
std::string ScrubUserNames(std::string text);
// "QMCR1\n", the manifest line, "\n", then the text, the dump and the log's tail.
std::string BuildCrashBundle(const CrashReport& report);
// Posts the bundle to the address ("application/octet-stream", 30 s). True on status 200 with
// the server's answer in `response`; otherwise `error` says why ("the server said 500: ...", the
// transport's text, or that the address isn't http or https).
bool UploadCrashReport(const CrashReport& report, const std::string& url, std::string* response,
                       std::string* error);

} // namespace kx
