// Building a crash report's bundle with a 2 MiB log, against a hand-written floor: reading the
// same bytes (the text, the log's last 512 KiB) and one pass of memmem per value taken out.
//   bench_CrashBundleBench   ours (BM_BuildCrashBundle) and the floor (BM_ReadAndSearchFloor)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dist/CrashReports.h"
#include "platform/Platform.h"
#include "SameWork.h"

namespace fs = std::filesystem;

namespace {

struct Report {
    fs::path folder = fs::temp_directory_path() / ("kx_crash_bench_" + std::to_string(::getpid()));
    kx::CrashReport report;
    Report() {
        fs::create_directories(folder);
        setenv("HOME", "/home/alice", 1);
        setenv("USER", "alice", 1);
        unsetenv("USERPROFILE");
        unsetenv("USERNAME");
        std::string text = "Quillmoor crash report\nid: 20261231-070809-42\ngame: Moor\ncrash: 0xC0000005\nframes:\n";
        for (int i = 0; i < 48; ++i) text += "frame " + std::to_string(i) + " quillmoor+0x1f2e kx::Frame\n";
        std::ofstream(folder / "crash-20261231-070809-42.txt", std::ios::binary) << text;
        std::string log;
        while (log.size() < (2u << 20)) log += "info  Loaded /home/alice/games/castle/levels/one.glb in 12 ms\n";
        std::ofstream(folder / "crash-20261231-070809-42.log", std::ios::binary) << log;
        report = *kx::FindPendingCrashReportIn(folder);
    }
    ~Report() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};
Report& TheReport() {
    static Report report;
    return report;
}

// How many times `value` stands in `text`.
size_t PlacesOf(const std::string& text, const std::string& value) {
    size_t found = 0;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + value.size())) ++found;
    return found;
}

// Both sides must have read the same bytes: the user's folder is found as many times in what the
// floor reads as the bundle took it out.
constexpr const char* kUserFolder = "/home/alice";

void BM_BuildCrashBundle(benchmark::State& state) {
    const kx::CrashReport& report = TheReport().report;
    for (auto _ : state) benchmark::DoNotOptimize(kx::BuildCrashBundle(report));
    const std::string bundle = kx::BuildCrashBundle(report);
    bench::SameWork(state, "CrashBundle", static_cast<long long>(PlacesOf(bundle, "<user>")));
}
BENCHMARK(BM_BuildCrashBundle)->Unit(benchmark::kMicrosecond);

std::string ReadTail(const fs::path& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const size_t wanted = limit && static_cast<size_t>(size) > limit ? limit : static_cast<size_t>(size);
    std::string bytes(wanted, '\0');
    ::pread(fd, bytes.data(), wanted, size - static_cast<off_t>(wanted));
    ::close(fd);
    return bytes;
}

// The values the engine searches for, each in its two forms: $HOME, the user's folders ($HOME
// and the account's home, with their links resolved), $USER and the account's name.
std::vector<std::string> ScrubbedValues() {
    const kx::platform::Account account = kx::platform::CurrentAccount();
    std::vector<std::string> folders = {account.home.string(), "/home/alice"};
    for (const std::string& folder : std::vector<std::string>(folders)) {
        std::error_code ec;
        const fs::path resolved = fs::canonical(folder, ec);
        if (!ec) folders.push_back(resolved.string());
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<std::string> values = {"/home/alice"};
    for (const std::string& folder : folders)
        if (folder.size() >= 4) values.push_back(folder);
    values.push_back("alice");
    if (account.name.size() >= 2) values.push_back(account.name);
    std::vector<std::string> twice;
    for (const std::string& value : values) twice.insert(twice.end(), {value, value});
    return twice;
}

// The least the bundle must do: read both parts, and search each once per value taken out.
void BM_ReadAndSearchFloor(benchmark::State& state) {
    const kx::CrashReport& report = TheReport().report;
    const std::vector<std::string> values = ScrubbedValues();
    state.counters["values"] = static_cast<double>(values.size());
    for (auto _ : state) {
        const std::string parts[] = {ReadTail(report.text_path, 0), ReadTail(report.log_path, kx::kCrashLogTail)};
        size_t found = 0;
        for (const std::string& part : parts)
            for (const std::string& value : values)
                for (const char* at = part.data(); (at = static_cast<const char*>(
                                                        memmem(at, part.data() + part.size() - at, value.data(), value.size())));
                     at += value.size())
                    ++found;
        benchmark::DoNotOptimize(found);
    }
    size_t places = 0;
    for (const std::string& part : {ReadTail(report.text_path, 0), ReadTail(report.log_path, kx::kCrashLogTail)})
        places += PlacesOf(part, kUserFolder);
    bench::SameWork(state, "CrashBundle", static_cast<long long>(places));
}
BENCHMARK(BM_ReadAndSearchFloor)->Unit(benchmark::kMicrosecond);

} // namespace
