#include "dist/CrashReports.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "dist/CrashDump.h"
#include "dist/Http.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// A report text is a page of lines: anything longer is damage, and only its head is read.
constexpr uint64_t kReportTextLimit = 1u << 20;
constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();
constexpr long kUploadTimeoutMs = 30000;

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

// The head of the file, at most `limit` bytes; false when it can't be opened.
bool ReadFileHead(const fs::path& path, uint64_t limit, std::string& out) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(static_cast<size_t>(limit), '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<size_t>(in.gcount()));
    return true;
}

// The head lines into `text`, the crash line and the first frame into `summary`.
void ReadReportText(const std::string& bytes, CrashReport& report) {
    std::string crash, frame;
    bool inFrames = false;
    size_t start = 0;
    while (start < bytes.size()) {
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
            if (line.rfind("crash: ", 0) == 0) crash = line.substr(7);
            if (line.rfind("Quillmoor crash report", 0) == 0) continue;
            report.text += line + "\n";
        } else if (frame.empty() && line.rfind("frame ", 0) == 0) {
            const size_t blank = line.size() > 6 ? line.find(' ', 6) : std::string::npos;
            frame = blank == std::string::npos ? line : line.substr(blank + 1);
        }
    }
    report.summary = crash + (frame.empty() ? "" : ", in " + frame);
}

void WriteMarker(const CrashReport& report, const char* extension, const char* word) {
    std::ofstream out(Sibling(report.text_path, extension), std::ios::binary | std::ios::trunc);
    out << word << "\n";
}

std::string HeadOfUrl(const std::string& url) {
    std::string scheme = url.substr(0, url.find("://"));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return url.find("://") == std::string::npos ? std::string() : scheme;
}

void ReplaceAll(std::string& text, const std::string& value) {
    static const std::string kUser = "<user>";
    size_t at = 0;
    while ((at = text.find(value, at)) != std::string::npos) {
        text.replace(at, value.size(), kUser);
        at += kUser.size();
    }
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
        if (!ReadFileHead(report.text_path, kReportTextLimit, bytes)) {
            MarkCrashReportDeclined(report);
            continue;
        }
        if (Exists(Sibling(*it, ".dmp"))) report.dump_path = Sibling(*it, ".dmp");
        if (Exists(Sibling(*it, ".log"))) report.log_path = Sibling(*it, ".log");
        report.files.push_back({report.text_path.filename().string(), SizeOf(report.text_path)});
        if (!report.dump_path.empty()) report.files.push_back({report.dump_path.filename().string(), SizeOf(report.dump_path)});
        if (!report.log_path.empty()) {
            const uint64_t size = SizeOf(report.log_path);
            report.files.push_back({report.log_path.filename().string(), std::min(size, kCrashLogTail)});
        }
        ReadReportText(bytes, report);
        return report;
    }
    return std::nullopt;
}

std::optional<CrashReport> FindPendingCrashReport() { return FindPendingCrashReportIn(CrashReporter().folder); }

void MarkCrashReportSent(const CrashReport& report) { WriteMarker(report, ".sent", "sent"); }

void MarkCrashReportDeclined(const CrashReport& report) { WriteMarker(report, ".declined", "declined"); }

std::string ReadFileTail(const fs::path& path, uint64_t limit) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    std::streamoff from = 0;
    if (limit != 0 && size > static_cast<std::streamoff>(limit)) from = size - static_cast<std::streamoff>(limit);
    in.seekg(from);
    std::string bytes(static_cast<size_t>(size - from), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::string ScrubUserNames(std::string text) {
    const struct {
        const char* name;
        size_t shortest;
    } candidates[] = {{"USERPROFILE", 4}, {"HOME", 4}, {"USERNAME", 2}, {"USER", 2}};
    for (const auto& candidate : candidates) {
        const char* value = std::getenv(candidate.name);
        if (!value || std::string(value).size() < candidate.shortest) continue;
        std::string plain = value;
        ReplaceAll(text, plain);
        std::replace(plain.begin(), plain.end(), '\\', '/');
        ReplaceAll(text, plain);
    }
    return text;
}

std::string BuildCrashBundle(const CrashReport& report) {
    struct Part {
        std::string name;
        std::string bytes;
    };
    std::vector<Part> parts;
    parts.push_back({report.text_path.filename().string(), ScrubUserNames(ReadFileTail(report.text_path, 0))});
    if (!report.dump_path.empty()) parts.push_back({report.dump_path.filename().string(), ReadFileTail(report.dump_path, 0)});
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
    long status = 0;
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
