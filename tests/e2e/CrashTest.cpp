// Crashing on purpose (--crash-test KIND): every kind ends a headless run with its crash line
// and stack trace on standard error, in the crash-trace file and in the user folder's log.txt,
// ends the process the way that crash does, and shows no fatal box (a crash test is quiet).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../dist/LoopbackHttp.h"
#include "Process.h"
#include "platform/Sockets.h"

extern char** environ;

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Count;
using e2e::Slurp;

namespace {

struct Ending {
    bool exited = false;  // ended by exit(); else by a signal (or not at all: timedOut)
    int code = -1;        // the exit code, when exited
    int signal = 0;       // the signal that ended it, when not exited
    bool timedOut = false;
    double seconds = 0;  // from the start to the end
    std::string err;
};

// Runs the engine in `root`'s working folder with `extraEnv` (the scratch folders among it), no
// display and no core file, and waits for it at most 60 s. Forks and execs directly (no shell,
// no timeout program in between) so that the way the process ended is seen as it is.
// `during`, when given, is called with the process's id once it runs.
Ending RunEngine(const fs::path& root, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv, const std::function<void(pid_t)>& during = {}) {
    const char* const dropped[] = {"DISPLAY=", "WAYLAND_DISPLAY=", "KX_MONITOR=", "KX_CRASH_TRACE=",
                                   "KX_CRASH_TRACE_FILE=", "KX_CRASH_NO_SYMBOLS=", "HOME=", "KX_USER_DIR=",
                                   "XDG_DATA_HOME="};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool keep = true;
        for (const char* d : dropped)
            if (std::strncmp(*e, d, std::strlen(d)) == 0) keep = false;
        if (keep) env.emplace_back(*e);
    }
    for (const std::string& e : extraEnv) env.push_back(e);

    const std::string exe = e2e::Bin().string();
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (std::string& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string work = (root / "work").string();
    const std::string errPath = (root / "err.txt").string();

    Ending r;
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        ::setpgid(0, 0);
        const struct rlimit noCore {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int out = ::open("/dev/null", O_WRONLY);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::chdir(work.c_str()) != 0) ::_exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    if (during) during(pid);
    int status = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(60);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (WIFEXITED(status)) {
        r.exited = true;
        r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    r.err = Slurp(errPath);
    return r;
}

// The one report text of the crash folder; empty when there is none or more than one.
fs::path OnlyReport(const fs::path& crashes) {
    std::vector<fs::path> reports;
    std::error_code ec;
    for (fs::directory_iterator it(crashes, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".txt") reports.push_back(it->path());
    EXPECT_EQ(reports.size(), 1u) << crashes;
    return reports.size() == 1 ? reports[0] : fs::path();
}

class CrashRun : public e2e::ScratchTest {
protected:
    CrashRun() : ScratchTest("kx_crash_") {}
};

} // namespace

TEST_F(CrashRun, EveryKindEndsTheRunWithItsCrashLineQuietly) {
    struct Case {
        const char* kind;
        const char* code;    // the crash line's exception code
        int exitCode;        // the exit code, or -1 when the crash's signal ends the process
        int signal;          // that signal
        const char* detail;  // the access line on standard error, empty when the crash has none
        bool firstChance;    // KX_CRASH_TRACE=1: the first-chance trace is written as well
        const char* report;  // the report's crash line
    };
    const std::vector<Case> cases = {
        {"null", "0xc0000005", -1, SIGSEGV, "(reading address 0x0, thread ", false,
         "0xC0000005 access violation (reading address 0x0)"},
        {"write", "0xc0000005", -1, SIGSEGV, "(writing address 0x0, thread ", false,
         "0xC0000005 access violation (writing address 0x0)"},
        {"abort", "0x40000015", 3, 0, "", false, "0x40000015 abort"},
        {"stack", "0xc00000fd", -1, SIGSEGV, "", false, "0xC00000FD stack overflow"},
        {"divide", "0xc0000094", -1, SIGFPE, "", false, "0xC0000094 integer divide by zero"},
        {"no-such-kind", "0xc0000005", -1, SIGSEGV, "(reading address 0x0, thread ", false,
         "0xC0000005 access violation (reading address 0x0)"},
        {"null", "0xc0000005", -1, SIGSEGV, "(reading address 0x0, thread ", true,
         "0xC0000005 access violation (reading address 0x0)"},
        {"abort", "0x40000015", 3, 0, "", true, "0x40000015 abort"},  // an abort is no fault: no first-chance trace
    };
    const fs::path log = root_ / "home" / "user" / "Quillmoor" / "log.txt";
    const fs::path traceFile = root_ / "work" / "trace.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.firstChance ? " with the first-chance trace" : ""));
        fs::remove_all(root_ / "home");
        fs::remove(traceFile);
        std::vector<std::string> env = FolderEnv();
        env.push_back("KX_CRASH_TRACE_FILE=" + traceFile.string());
        if (c.firstChance) env.push_back("KX_CRASH_TRACE=1");
        const Ending r = RunEngine(root_, {"--server", "--crash-test", c.kind, "--timeout", "5"}, env);

        ASSERT_FALSE(r.timedOut) << r.err;
        if (c.exitCode >= 0) {
            EXPECT_TRUE(r.exited) << "signal " << r.signal << "\n" << r.err;
            EXPECT_EQ(r.code, c.exitCode) << r.err;
        } else {
            EXPECT_FALSE(r.exited) << "exit code " << r.code << "\n" << r.err;
            EXPECT_EQ(r.signal, c.signal) << r.err;
        }
        // It crashed on its 30th frame, not at the time-out.
        EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;

        const std::string crash = std::string("The game crashed (exception ") + c.code + ").\n";
        const std::string purpose = std::string("Crashing on purpose (--crash-test ") + c.kind + ")\n";
        // Standard error: the raw crash line, the trace, then the crash line once more through the log.
        EXPECT_TRUE(Has(r.err, "[Quillmoor] error " + purpose)) << r.err;
        EXPECT_EQ(Count(r.err, "[Quillmoor] error " + crash), 2u) << r.err;
        EXPECT_TRUE(Has(r.err, "[Quillmoor] error   #0 ")) << r.err;
        if (*c.detail)
            EXPECT_TRUE(Has(r.err, std::string("[Quillmoor] error   ") + c.detail)) << r.err;
        else
            EXPECT_FALSE(Has(r.err, " address 0x")) << r.err;
        EXPECT_EQ(Has(r.err, std::string("[Quillmoor] error Crash trace (exception ") + c.code + "):\n"),
                  c.firstChance && std::strcmp(c.kind, "abort") != 0)
            << r.err;

        // log.txt: the same crash in the file's own form.
        const std::string text = Slurp(log);
        EXPECT_TRUE(Has(text, "\nerror " + purpose)) << text;
        EXPECT_EQ(Count(text, "\nerror " + crash), 1u) << text;
        EXPECT_TRUE(Has(text, "\n error   #0 ")) << text;
        EXPECT_FALSE(Has(text, "[Quillmoor]")) << text;

        // The crash-trace file gets the raw lines only.
        const std::string trace = Slurp(traceFile);
        EXPECT_EQ(Count(trace, "[Quillmoor] error " + crash), 1u) << trace;
        EXPECT_TRUE(Has(trace, "[Quillmoor] error   #0 ")) << trace;
        EXPECT_FALSE(Has(trace, purpose)) << trace;

        // Quiet: no fatal box, neither shown nor copied into the log.
        for (const std::string* where : {&r.err, &text}) {
            EXPECT_FALSE(Has(*where, "Can't run the game")) << *where;
            EXPECT_FALSE(Has(*where, "The full log is in")) << *where;
        }

        // Every kind leaves its report and the log's copy, and the process ends at once (the
        // handler's watchdog would end a stuck one only after 45 s).
        const fs::path report = OnlyReport(log.parent_path() / "crashes");
        EXPECT_TRUE(Has(Slurp(report), std::string("\ncrash: ") + c.report + "\nframes:\nframe 0 ")) << Slurp(report);
        EXPECT_TRUE(Has(Slurp(fs::path(report).replace_extension(".log")), purpose));
        EXPECT_LT(r.seconds, 20.0) << "the crash handling hung";
    }
}

// A SIGSEGV that another process sends is no fault: the report names the signal and its sender,
// with no address.
TEST_F(CrashRun, ASignalSentByAnotherProcessIsReportedWithItsSender) {
    const fs::path errPath = root_ / "err.txt";
    const Ending r = RunEngine(root_, {"--server", "--timeout", "30"}, FolderEnv(), [&](pid_t pid) {
        for (int i = 0; i < 600 && !Has(Slurp(errPath), "First frame"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(pid, SIGSEGV);
    });
    ASSERT_FALSE(r.timedOut) << r.err;
    EXPECT_EQ(r.signal, SIGSEGV) << r.err;
    EXPECT_FALSE(Has(r.err, "Timed out")) << r.err;
    const fs::path report = OnlyReport(root_ / "home" / "user" / "Quillmoor" / "crashes");
    const std::string text = Slurp(report);
    EXPECT_TRUE(Has(text, "\ncrash: SIGSEGV sent by process " + std::to_string(::getpid()) + "\n")) << text;
    EXPECT_FALSE(Has(text, "access violation")) << text;
    EXPECT_TRUE(fs::exists(fs::path(report).replace_extension(".log")));
}

namespace {

// One HTTP answer ("200 OK", "thanks") on a loopback port; keeps the request it got.
class CrashServer {
public:
    CrashServer() : listener_(kx::platform::ListenOnLoopback(0, 1, nullptr)) {
        port_ = kx::platform::LocalPort(listener_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~CrashServer() {
        if (thread_.joinable()) thread_.join();
        kx::platform::CloseSocket(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/crash"; }
    const std::string& Request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void Serve() {
        if (!kx::platform::WaitReadable(listener_, 60000)) return;
        const kx::platform::SocketHandle c = kx::platform::AcceptConnection(listener_);
        kx::platform::SetReceiveTimeout(c, 5000);
        char buffer[65536];
        for (;;) {
            const long long n = kx::platform::ReceiveSome(c, buffer, sizeof buffer);
            if (n <= 0) break;
            request_.append(buffer, static_cast<size_t>(n));
            const size_t head = request_.find("\r\n\r\n");
            const size_t at = request_.find("Content-Length: ");
            if (head != std::string::npos && at != std::string::npos &&
                request_.size() >= head + 4 + std::stoul(request_.substr(at + 16)))
                break;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nthanks";
        kx::platform::SendSome(c, answer.data(), answer.size());
        kx::platform::ShutdownSocket(c);
        kx::platform::CloseSocket(c);
    }
    kx::platform::SocketHandle listener_;
    int port_ = 0;
    std::thread thread_;
    std::string request_;
};

} // namespace

TEST_F(CrashRun, APipeOrALinkInTheCrashFolderIsLeftOutOfTheUploadWithALine) {
    const fs::path crashes = root_ / "home" / "user" / "Quillmoor" / "crashes";
    fs::create_directories(crashes);
    std::ofstream(root_ / "secret.txt") << "the neighbour's secret\n";
    std::ofstream(crashes / "crash-20261230-120000-42.txt") << "Quillmoor crash report\ncrash: 0xC0000005 access violation\n";
    ASSERT_EQ(::mkfifo((crashes / "crash-20261230-120000-42.dmp").c_str(), 0600), 0);  // no writer: a read would hang
    fs::create_symlink(root_ / "secret.txt", crashes / "crash-20261230-120000-42.log");

    CrashServer server;
    const e2e::Result r = RunProcess(e2e::Bin(), {"--crash-upload", "--crash-report-url", server.Url()});
    const std::string log = r.out + r.err;
    EXPECT_EQ(r.code, 0) << log;
    EXPECT_TRUE(Has(log, "Crash report: crash-20261230-120000-42.dmp is not a regular file and is left out\n")) << log;
    EXPECT_TRUE(Has(log, "Crash report: crash-20261230-120000-42.log is a link and is left out\n")) << log;
    EXPECT_TRUE(Has(log, "Crash upload: sent thanks")) << log;
    // A plain-http address still sends, with one warning.
    EXPECT_EQ(Count(log, "Crash upload: the address isn't https; the report goes unencrypted\n"), 1u) << log;
    const std::string& request = server.Request();
    EXPECT_TRUE(Has(request, "crash: 0xC0000005 access violation\n")) << request;
    EXPECT_FALSE(Has(request, "secret")) << request;
    EXPECT_FALSE(Has(request, ".dmp")) << request;
    EXPECT_TRUE(fs::exists(crashes / "crash-20261230-120000-42.sent"));
}

// The whole road of a crash report: a crash test leaves it, the next run sends it to a loopback
// HTTPS server (trusted through KX_HTTP_CA_FILE) and marks it sent, and a third run finds none.
TEST_F(CrashRun, ACrashLeavesAReportThatTheNextRunSendsOverHttpsOnce) {
    const fs::path crashes = root_ / "home" / "user" / "Quillmoor" / "crashes";
    const Ending crashed = RunEngine(root_, {"--server", "--crash-test", "write", "--timeout", "5"}, FolderEnv());
    ASSERT_FALSE(crashed.timedOut) << crashed.err;
    EXPECT_FALSE(crashed.exited) << crashed.err;
    EXPECT_EQ(crashed.signal, SIGSEGV) << crashed.err;

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(crashes))
        if (entry.path().extension() == ".txt") reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u);
    const std::string name = reports[0].filename().string();
    const std::string pid = name.substr(name.rfind('-') + 1, name.size() - name.rfind('-') - 5);
    EXPECT_EQ(name.size(), std::string("crash-YYYYMMDD-HHMMSS-.txt").size() + pid.size()) << name;
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << name;
    const std::string text = Slurp(reports[0]);
    for (const char* line : {"Quillmoor crash report\n", "\ngame: ", "\nos: Linux ",
                             "\ncrash: 0xC0000005 access violation (writing address 0x0)\n", "\nframes:\nframe 0 "})
        EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
    const size_t id = text.find("\nbuild_id: ");
    ASSERT_NE(id, std::string::npos) << text;
    EXPECT_EQ(text.find('\n', id + 1) - (id + 11), 33u) << text;
    const std::string log = Slurp(fs::path(reports[0]).replace_extension(".log"));
    EXPECT_TRUE(Has(log, "Crashing on purpose (--crash-test write)")) << log;

    fs::path cert, key;
    ASSERT_TRUE(loopback::MakeCertificate(root_, &cert, &key));
    loopback::Server server([](const loopback::Request&) { return loopback::Reply(200, "thanks"); }, cert, key);
    std::vector<std::string> env = FolderEnv();
    env.push_back("KX_HTTP_CA_FILE=" + cert.string());
    const Ending sent = RunEngine(root_, {"--crash-upload", "--crash-report-url", server.Url("/")}, env);
    EXPECT_TRUE(sent.exited) << sent.err;
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_TRUE(Has(sent.err, "Crash upload: sent thanks")) << sent.err;
    EXPECT_FALSE(Has(sent.err, "goes unencrypted")) << sent.err;
    EXPECT_TRUE(fs::exists(fs::path(reports[0]).replace_extension(".sent")));
    const std::vector<loopback::Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    EXPECT_EQ(body.rfind("QMCR1\n{\"files\":[{\"name\":\"" + name + "\",\"size\":", 0), 0u) << body.substr(0, 300);
    const std::string manifest = body.substr(0, body.find('\n', 6));
    const size_t game = manifest.find("],\"game\":"), ident = manifest.find(",\"id\":"),
                 version = manifest.find(",\"version\":");
    EXPECT_TRUE(game != std::string::npos && ident > game && version > ident && ident != std::string::npos &&
                version != std::string::npos)
        << manifest;
    EXPECT_TRUE(Has(body, "crash: 0xC0000005 access violation (writing address 0x0)\n")) << body.substr(0, 600);

    const Ending none = RunEngine(root_, {"--crash-upload", "--crash-report-url", server.Url("/")}, env);
    EXPECT_TRUE(none.exited) << none.err;
    EXPECT_EQ(none.code, 1) << none.err;
    EXPECT_TRUE(Has(none.err, "Crash upload: not sent (no report)")) << none.err;
    EXPECT_EQ(server.Requests().size(), 1u);
}

// The version line names the build as crash reports do: ", build id " and its 33 characters.
TEST_F(CrashRun, TheVersionLineEndsWithTheBuildId) {
    const e2e::Result r = RunProcess(e2e::Bin(), {"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t at = r.out.find(", build id ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string id = r.out.substr(at + 11, r.out.find('\n', at) - (at + 11));
    EXPECT_EQ(id.size(), 33u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(id.back(), '1') << id;  // the age
}
