#include "dist/CrashReports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <string.h>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "dist/CrashDump.h"
#include "dist/Http.h"
#include "platform/Platform.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// A report text is a page of lines: anything longer is damage, and only its head is read.
constexpr uint64_t kReportTextLimit = kCrashReportTextLimit;
constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();
constexpr int kUploadTimeoutMs = 30000;

fs::path Sibling(const fs::path& text, const char* extension) {
    fs::path p = text;
    return p.replace_extension(extension);
}

bool Exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

bool RecentEnough(const fs::path& p) {
    std::error_code ec;
    const fs::file_time_type written = fs::last_write_time(p, ec);
    if (ec) return true;   // an unreadable time counts as recent
    const auto age = fs::file_time_type::clock::now() - written;
    return std::chrono::duration<double, std::ratio<3600>>(age).count() <= kCrashReportMaxAgeHours;
}

uint64_t SizeOf(const fs::path& p) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(p, ec);
    return ec ? kUnknownSize : static_cast<uint64_t>(size);
}

// Up to `limit` bytes of a report's file (0: no limit), from its start or its last bytes. Only a
// regular file where its path says is read: a link out of the crash folder or a pipe named as
// one of its files gives NotRegular and nothing is read.
platform::ReadStatus ReadReportFile(const fs::path& path, uint64_t limit, bool fromEnd, std::string& out) {
    out.clear();
    platform::ReadStatus status = platform::ReadStatus::Failed;
    const platform::FileHandle file = platform::OpenRegularFileNoLinks(path, &status);
    if (file == platform::kInvalidFile) return status;
    uint64_t size = 0;
    if (!platform::FileSize(file, size)) size = 0;
    const uint64_t wanted = limit != 0 && size > limit ? limit : size;
    out.resize(static_cast<size_t>(wanted));
    const bool read = platform::ReadAt(file, fromEnd ? size - wanted : 0, out.data(), out.size());
    platform::CloseFile(file);
    if (!read) out.clear();
    return read ? platform::ReadStatus::Ok : platform::ReadStatus::Failed;
}

// A report's file that is there but is no regular file of the folder is left out, with a line.
bool RegularOrSkipped(const fs::path& p) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(p, ec);
    if (ec || status.type() == fs::file_type::not_found) return false;
    if (status.type() == fs::file_type::regular) return true;
    const char* what = status.type() == fs::file_type::symlink ? "a link" : "not a regular file";
    Log(LogLevel::Warn, "Crash report: %s is %s and is left out", p.filename().c_str(), what);
    return false;
}

} // namespace

void ReadCrashReportText(const std::string& bytes, CrashReport& report) {
    std::string crash, frame;
    bool inFrames = false;
    size_t start = 0, headLines = 0;
    while (start < bytes.size() && (inFrames || headLines < kCrashReportHeadLines)) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!inFrames) {
            if (line == "frames:") {
                inFrames = true;
                continue;
            }
            ++headLines;
            if (line.rfind("crash: ", 0) == 0) crash = line.substr(7);
            if (line.rfind("Quillmoor crash report", 0) == 0) continue;
            report.text += line + "\n";
        } else if (line.rfind("frame ", 0) == 0) {
            const size_t blank = line.size() > 6 ? line.find(' ', 6) : std::string::npos;
            frame = blank == std::string::npos ? line : line.substr(blank + 1);
            break;  // later lines say nothing the offer shows
        }
    }
    report.summary = crash + (frame.empty() ? "" : ", in " + frame);
}

namespace {

void WriteMarker(const CrashReport& report, const char* extension, const char* word) {
    std::ofstream out(Sibling(report.text_path, extension), std::ios::binary | std::ios::trunc);
    out << word << "\n";
}

std::string HeadOfUrl(const std::string& url) {
    std::string scheme = url.substr(0, url.find("://"));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return url.find("://") == std::string::npos ? std::string() : scheme;
}

// Every occurrence of `value` becomes "<user>", the search going on right after each; one pass
// that copies the text once (replacing in place would move its rest at every occurrence).
void ReplaceAll(std::string& text, const std::string& value) {
    static const std::string kUser = "<user>";
    const char* start = text.data();
    const char* end = start + text.size();
    const char* found = static_cast<const char*>(memmem(start, text.size(), value.data(), value.size()));
    if (!found) return;
    std::string out;
    out.reserve(text.size());
    const char* from = start;
    while (found) {
        out.append(from, found);
        out += kUser;
        from = found + value.size();
        found = static_cast<const char*>(memmem(from, static_cast<size_t>(end - from), value.data(), value.size()));
    }
    out.append(from, end);
    text = std::move(out);
}

// The user's folders as a report's texts may spell them beyond $HOME: the account's home, each
// with its links resolved, and the user folder the crash folder lies in. Longest first, so a
// folder inside another is taken out whole.
std::vector<std::string> UserPaths() {
    std::vector<fs::path> folders = {platform::CurrentAccount().home};
    if (const char* home = std::getenv("HOME")) folders.emplace_back(home);
    if (!CrashReporter().folder.empty()) folders.push_back(CrashReporter().folder.parent_path());
    std::vector<std::string> paths;
    for (const fs::path& folder : folders) {
        if (folder.empty()) continue;
        paths.push_back(folder.string());
        std::error_code ec;
        const fs::path resolved = fs::canonical(folder, ec);
        if (!ec) paths.push_back(resolved.string());
    }
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

} // namespace

std::optional<CrashReport> FindPendingCrashReportIn(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;
    std::vector<fs::path> kept;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (p.extension() != ".txt" || name.rfind("crash-", 0) != 0) continue;
        if (Exists(Sibling(p, ".sent")) || Exists(Sibling(p, ".declined")) || !RecentEnough(p)) continue;
        kept.push_back(p);
    }
    std::sort(kept.begin(), kept.end());
    // Newest first; a report whose text can't be opened is declined and the next one is tried.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        CrashReport report;
        report.text_path = *it;
        report.id = it->stem().string().substr(6);
        std::string bytes;
        const platform::ReadStatus read = ReadReportFile(report.text_path, kReportTextLimit, false, bytes);
        if (read != platform::ReadStatus::Ok) {
            if (read == platform::ReadStatus::NotRegular) RegularOrSkipped(report.text_path);
            MarkCrashReportDeclined(report);
            continue;
        }
        if (RegularOrSkipped(Sibling(*it, ".dmp"))) report.dump_path = Sibling(*it, ".dmp");
        if (RegularOrSkipped(Sibling(*it, ".log"))) report.log_path = Sibling(*it, ".log");
        report.files.push_back({report.text_path.filename().string(), SizeOf(report.text_path)});
        if (!report.dump_path.empty()) report.files.push_back({report.dump_path.filename().string(), SizeOf(report.dump_path)});
        if (!report.log_path.empty()) {
            const uint64_t size = SizeOf(report.log_path);
            report.files.push_back({report.log_path.filename().string(), std::min(size, kCrashLogTail)});
        }
        ReadCrashReportText(bytes, report);
        return report;
    }
    return std::nullopt;
}

std::optional<CrashReport> FindPendingCrashReport() { return FindPendingCrashReportIn(CrashReporter().folder); }

void MarkCrashReportSent(const CrashReport& report) { WriteMarker(report, ".sent", "sent"); }

void MarkCrashReportDeclined(const CrashReport& report) { WriteMarker(report, ".declined", "declined"); }

std::string ReadFileTail(const fs::path& path, uint64_t limit) {
    std::string bytes;
    ReadReportFile(path, limit, true, bytes);
    return bytes;
}

std::string ReadFileHead(const fs::path& path, uint64_t limit) {
    std::string bytes;
    ReadReportFile(path, limit, false, bytes);
    return bytes;
}

std::string ScrubUserNames(std::string text) {
    const struct {
        const char* name;
        size_t shortest;
    } paths[] = {{"USERPROFILE", 4}, {"HOME", 4}}, names[] = {{"USERNAME", 2}, {"USER", 2}};
    auto scrub = [&text](std::string value, size_t shortest) {
        if (value.size() < shortest) return;
        ReplaceAll(text, value);
        std::replace(value.begin(), value.end(), '\\', '/');
        ReplaceAll(text, value);
    };
    for (const auto& candidate : paths)
        if (const char* value = std::getenv(candidate.name)) scrub(value, candidate.shortest);
    for (const std::string& path : UserPaths()) scrub(path, 4);
    for (const auto& candidate : names)
        if (const char* value = std::getenv(candidate.name)) scrub(value, candidate.shortest);
    scrub(platform::CurrentAccount().name, 2);
    return text;
}

std::string BuildCrashBundle(const CrashReport& report) {
    struct Part {
        std::string name;
        std::string bytes;
    };
    std::vector<Part> parts;
    // The text as far as the offer showed it, and the dump as far again.
    parts.push_back({report.text_path.filename().string(), ScrubUserNames(ReadFileHead(report.text_path, kReportTextLimit))});
    if (!report.dump_path.empty())
        parts.push_back({report.dump_path.filename().string(), ReadFileHead(report.dump_path, kReportTextLimit)});
    if (!report.log_path.empty())
        parts.push_back({report.log_path.filename().string(), ScrubUserNames(ReadFileTail(report.log_path, kCrashLogTail))});
    nlohmann::json files = nlohmann::json::array();
    for (const Part& part : parts) files.push_back({{"name", part.name}, {"size", part.bytes.size()}});
    const CrashReporterState& reporter = CrashReporter();
    const nlohmann::json manifest = {
        {"files", files}, {"game", reporter.game}, {"id", report.id}, {"version", reporter.version}};
    // A name cut inside a character still goes out: the damaged bytes become replacement marks.
    std::string bundle = "QMCR1\n" + manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    for (const Part& part : parts) bundle += part.bytes;
    return bundle;
}

bool UploadCrashReport(const CrashReport& report, const std::string& url, std::string* response,
                       std::string* error) {
    const std::string scheme = HeadOfUrl(url);
    if (scheme != "http" && scheme != "https") {
        if (error) *error = "the address isn't http or https";
        return false;
    }
    if (scheme == "http") {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) Log(LogLevel::Warn, "Crash upload: the address isn't https; the report goes unencrypted");
    }
    int status = 0;
    std::string answer;
    if (!HttpPost(url, BuildCrashBundle(report), "application/octet-stream", kUploadTimeoutMs, &status, &answer, error))
        return false;
    if (status == 200) {
        if (response) *response = std::move(answer);
        return true;
    }
    if (error) *error = "the server said " + std::to_string(status) + (answer.empty() ? "" : ": " + answer);
    return false;
}

} // namespace kx
