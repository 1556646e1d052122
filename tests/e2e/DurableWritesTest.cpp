// Files the engine saves reach the disk before they take their place: a run under strace shows,
// for every rename of a temporary over a saved file, the temporary flushed before the rename and
// the folder flushed after it. A screenshot run (the picture and settings.json) and a Vulkan
// start (the pipeline cache) are traced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Quote;
using e2e::Result;
using e2e::Slurp;

namespace {

struct TracedCall {
    std::string pid;
    std::string name;  // openat, fsync, rename, ...
    std::string args;
    std::string result;
};

// One line of an `strace -f` output file: "PID name(args) = result ...", or the two halves of a
// call cut by another thread's ("PID name(args <unfinished ...>", "PID <... name resumed>args) =
// result"). False for anything else (signals, exits).
bool SplitCall(const std::string& line, std::string& pid, std::string& head, std::string& result) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0) return false;
    pid = line.substr(0, blank);
    if (pid.find_first_not_of("0123456789") != std::string::npos) return false;
    head = line.substr(line.find_first_not_of(' ', blank));
    result.clear();
    // strace pads the result into a column: "fsync(9)       = 0".
    const size_t equals = head.rfind(" = ");
    if (equals != std::string::npos) {
        const std::string rest = head.substr(equals + 3);
        result = rest.substr(0, rest.find(' '));
        head.erase(head.find_last_not_of(' ', equals) + 1);
        if (!head.empty() && head.back() == ')') head.pop_back();
    }
    return true;
}

// The calls of an `strace -f` output file, with calls cut in two joined again.
std::vector<TracedCall> ReadTrace(const std::string& text) {
    const std::string unfinished = " <unfinished ...>", resumed = "<... ";
    std::vector<TracedCall> calls;
    std::map<std::string, TracedCall> pending;  // by pid
    std::istringstream in(text);
    std::string line, pid, head, result;
    while (std::getline(in, line)) {
        if (!SplitCall(line, pid, head, result)) continue;
        if (head.rfind(resumed, 0) == 0) {
            auto it = pending.find(pid);
            const size_t args = head.find("resumed>");
            if (it == pending.end() || args == std::string::npos || result.empty()) continue;
            TracedCall call = it->second;
            call.args += head.substr(args + 8);
            call.result = result;
            calls.push_back(call);
            pending.erase(it);
            continue;
        }
        const size_t open = head.find('(');
        if (open == std::string::npos) continue;
        TracedCall call{pid, head.substr(0, open), head.substr(open + 1), result};
        if (call.args.size() >= unfinished.size() &&
            call.args.compare(call.args.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            call.args.erase(call.args.size() - unfinished.size());
            pending[pid] = call;
        } else if (!result.empty()) {
            calls.push_back(call);
        }
    }
    return calls;
}

// The first quoted string of a call's arguments (after `skip` of them).
std::string QuotedArg(const std::string& args, int skip = 0) {
    size_t start = 0;
    for (int i = 0; i <= skip; ++i) {
        start = args.find('"', start);
        if (start == std::string::npos) return {};
        const size_t end = args.find('"', start + 1);
        if (end == std::string::npos) return {};
        if (i == skip) return args.substr(start + 1, end - start - 1);
        start = end + 1;
    }
    return {};
}

// For every successful rename of "<name>.tmp" over "<name>": the thread opened the temporary,
// flushed that descriptor before the rename, and flushed something (the folder) after it.
// Returns the renamed targets; a fault is reported as a test failure.
std::vector<std::string> CheckRenames(const std::vector<TracedCall>& calls) {
    std::vector<std::string> renamed;
    for (size_t i = 0; i < calls.size(); ++i) {
        const TracedCall& call = calls[i];
        if (call.result != "0" || call.name.rfind("rename", 0) != 0) continue;
        // rename and renameat alike: the descriptors of renameat aren't quoted.
        const std::string from = QuotedArg(call.args, 0), to = QuotedArg(call.args, 1);
        if (from.size() < 4 || from.compare(from.size() - 4, 4, ".tmp") != 0) continue;
        renamed.push_back(to);
        // The latest open of the temporary on this thread, and the descriptor it gave.
        std::string fd;
        size_t opened = i;
        for (size_t j = i; j-- > 0;)
            if (calls[j].pid == call.pid && calls[j].name.rfind("open", 0) == 0 &&
                QuotedArg(calls[j].args) == from && calls[j].result.rfind('-', 0) != 0) {
                fd = calls[j].result;
                opened = j;
                break;
            }
        EXPECT_FALSE(fd.empty()) << "no open of " << from << " before its rename";
        if (fd.empty()) continue;
        bool flushedBefore = false;
        for (size_t j = opened + 1; j < i; ++j)
            if (calls[j].pid == call.pid && (calls[j].name == "fsync" || calls[j].name == "fdatasync") &&
                calls[j].args == fd && calls[j].result == "0")
                flushedBefore = true;
        EXPECT_TRUE(flushedBefore) << from << " was renamed over " << to << " without being flushed first";
        bool flushedAfter = false;
        for (size_t j = i + 1; j < calls.size() && !flushedAfter; ++j)
            if (calls[j].pid == call.pid && calls[j].name == "fsync" && calls[j].result == "0") flushedAfter = true;
        EXPECT_TRUE(flushedAfter) << "the folder of " << to << " was not flushed after the rename";
    }
    return renamed;
}

class DurableWrites : public e2e::ScratchTest {
protected:
    DurableWrites() : ScratchTest("kx_durable_") {}

    void SetUp() override {
        if (!e2e::DisplayWrapper()) GTEST_SKIP() << "no display and no xvfb-run";
        if (std::system("command -v strace > /dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
        ScratchTest::SetUp();
        // A traced child must be allowed (ptrace may be locked down where the tests run).
        const std::string probe = "strace -o /dev/null true > /dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "strace can't trace here";
    }

    // Runs the engine under strace; the trace is returned as its calls.
    std::vector<TracedCall> TracedRun(const std::vector<std::string>& args, Result& result) {
        const fs::path trace = root_ / "trace.txt";
        e2e::RunOptions o;
        o.display = true;
        o.seconds = e2e::ValidatedWait();
        o.wrapper = e2e::DisplayWrapper().value_or("") + " strace -f -o " + Quote(trace.string()) +
                    " -e trace=open,openat,fsync,fdatasync,rename,renameat,renameat2";
        result = RunProcess(e2e::Bin(), args, o);
        return ReadTrace(Slurp(trace));
    }

    fs::path UserFile(const std::string& name) const { return root_ / "home" / "user" / "Quillmoor" / name; }
};

TEST_F(DurableWrites, ScreenshotAndSettingsAreFlushedBeforeTheyAreRenamed) {
    const fs::path shot = root_ / "shot.png";
    Result r;
    const std::vector<TracedCall> calls =
        TracedRun({"--opengl", "--size", "320", "180", "--frames", "3", "--screenshot", shot.string()}, r);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(fs::exists(shot)) << r.err;
    const std::vector<std::string> renamed = CheckRenames(calls);
    EXPECT_NE(std::find(renamed.begin(), renamed.end(), shot.string()), renamed.end()) << "the screenshot";
    EXPECT_NE(std::find(renamed.begin(), renamed.end(), UserFile("settings.json").string()), renamed.end())
        << "settings.json";
}

// The Vulkan device saves its pipeline cache when it stops, whether or not a renderer ran on it.
TEST_F(DurableWrites, PipelineCacheIsFlushedBeforeItIsRenamed) {
    Result r;
    const std::vector<TracedCall> calls = TracedRun({"--vulkan", "--timeout", "1"}, r);
    if (!fs::exists(UserFile("vulkan_pipelines.bin"))) GTEST_SKIP() << "no Vulkan device here\n" << r.err;
    const std::vector<std::string> renamed = CheckRenames(calls);
    EXPECT_NE(std::find(renamed.begin(), renamed.end(), UserFile("vulkan_pipelines.bin").string()), renamed.end())
        << r.err;
}

} // namespace
