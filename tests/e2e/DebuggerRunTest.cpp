// A run of the real engine with --debug-port and a small Debug Adapter Protocol front end on the
// loopback address: what a debugger sees and does (breakpoints, the stack, locals, evaluation,
// log points, output, errors), a browser-style request that must run nothing, the front end
// leaving while the game is paused, and a port another program holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Process.h"
#include "platform/Sockets.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;
using nlohmann::json;
namespace net = kx::platform;

namespace {

// The debugged runs wait on the front end, so they get longer than a run's usual minute.
e2e::RunOptions NinetySeconds() {
    e2e::RunOptions options;
    options.seconds = 90;
    return options;
}


// A loopback port nobody listens on now.
int FreePort() {
    net::ListenStatus status;
    const net::SocketHandle s = net::ListenOnLoopback(0, 1, &status);
    const int port = net::LocalPort(s);
    net::CloseSocket(s);
    return port;
}

// Connects to the engine's debugger once it listens (the run takes a moment to start).
net::SocketHandle ConnectWhenListening(int port, double seconds = 30.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const net::SocketHandle s = net::ConnectToLoopback(port);
        if (s >= 0 || std::chrono::steady_clock::now() > until) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SendAll(net::SocketHandle s, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const long long n = net::SendSome(s, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string Framed(const json& message) {
    const std::string body = message.dump();
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The front end: requests out, every message in kept in arrival order.
class FrontEnd {
public:
    explicit FrontEnd(int port) : socket_(ConnectWhenListening(port)) { net::SetReceiveTimeout(socket_, 100); }
    ~FrontEnd() { Close(); }
    bool Connected() const { return socket_ >= 0; }
    void Close() {
        net::ShutdownSocket(socket_);
        net::CloseSocket(socket_);
        socket_ = -1;
    }

    int Send(const std::string& command, const json& arguments = json::object()) {
        const int seq = next_seq_++;
        SendAll(socket_, Framed({{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", arguments}}));
        return seq;
    }
    // The first message from `from` on that `match` takes; null when none came in time.
    json WaitFor(const std::function<bool(const json&)>& match, size_t from = 0, double seconds = 30.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (size_t i = from;; ++i) {
            while (i >= messages_.size()) {
                if (std::chrono::steady_clock::now() > until || !ReadSome()) return nullptr;
            }
            if (match(messages_[i])) return messages_[i];
        }
    }
    json Ask(const std::string& command, const json& arguments = json::object()) {
        const int seq = Send(command, arguments);
        return WaitFor([seq](const json& m) { return m.value("type", "") == "response" && m.value("request_seq", -1) == seq; });
    }
    json Event(const std::string& name, size_t from = 0) {
        return WaitFor([&](const json& m) { return m.value("type", "") == "event" && m.value("event", "") == name; }, from);
    }
    json Output(const std::string& category, const std::string& text, size_t from = 0) {
        return WaitFor([&](const json& m) {
            return m.value("event", "") == "output" && m["body"].value("category", "") == category &&
                   m["body"].value("output", "") == text;
        }, from);
    }
    size_t Count() const { return messages_.size(); }

private:
    // One receive's worth (or a time-out); false once the connection ended.
    bool ReadSome() {
        char block[8192];
        const long long n = net::ReceiveSome(socket_, block, sizeof block);
        if (n == 0) return false;
        if (n > 0) buffer_.append(block, static_cast<size_t>(n));
        for (;;) {
            const size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos) break;
            const size_t length = std::stoul(buffer_.substr(buffer_.find(':') + 1, end));
            if (buffer_.size() < end + 4 + length) break;
            messages_.push_back(json::parse(buffer_.substr(end + 4, length)));
            buffer_.erase(0, end + 4 + length);
        }
        return true;
    }

    net::SocketHandle socket_;
    int next_seq_ = 1;
    std::string buffer_;
    std::vector<json> messages_;
};

class DebuggerRunTest : public e2e::ScratchTest {
protected:
    DebuggerRunTest() : ScratchTest("kx_debugger_") {}

    void SetUp() override {
        ScratchTest::SetUp();
        level_ = root_ / "work" / "level";
        fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_scripts", level_, fs::copy_options::recursive);
    }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(root_ / "work" / name, std::ios::binary) << text;
    }
    // Without a time-out the run is no test run, which a script's first error would end.
    std::vector<std::string> Args(int port, const std::vector<std::string>& scripts, bool test_run = true) const {
        std::vector<std::string> args{(level_ / "level_scripts.glb").string(), "--server"};
        for (const std::string& s : scripts) args.insert(args.end(), {"--script", s});
        args.insert(args.end(), {"--debug-port", std::to_string(port)});
        if (test_run) args.insert(args.end(), {"--timeout", "60"});
        return args;
    }

    fs::path level_;
};

const char* const kDebugged =
    "function on_update(dt)\n"
    "  local a = 2\n"
    "  local hp = 7\n"
    "  seen = (seen or 0) + a\n"
    "  if go_on then go_on = false print('going on') end\n"
    "  if done then quit() end\n"
    "end\n";
const char* const kFailing =
    "function on_update(dt)\n"
    "  if fail then error('lever stuck') end\n"
    "end\n";

TEST_F(DebuggerRunTest, AFrontEndStopsStepsThroughValuesAndLetsTheGameGoOn) {
    Write("dbg.lua", kDebugged);
    Write("fail.lua", kFailing);
    const int port = FreePort();
    Result r;
    // The scripts raise errors on purpose: the run goes on after each.
    std::thread run([&] { r = RunProcess(e2e::Bin(), Args(port, {"dbg.lua", "fail.lua"}, false), NinetySeconds()); });
    // A check that ends the test early still waits for the run (the front end, made later, has
    // gone by then, so a paused game goes on to its time-out).
    struct Joined {
        std::thread& run;
        ~Joined() {
            if (run.joinable()) run.join();
        }
    } joined{run};
    const std::string path = (root_ / "work" / "dbg.lua").lexically_normal().string();
    const json source{{"path", path}};

    {
        // A web page's POST to the port, made before any front end: refused, and nothing runs.
        const net::SocketHandle browser = ConnectWhenListening(port);
        ASSERT_GE(browser, 0);
        const std::string body = json{{"seq", 1}, {"type", "request"}, {"command", "evaluate"},
                                      {"arguments", {{"expression", "quit()"}}}}.dump();
        SendAll(browser, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
        char byte;
        EXPECT_EQ(net::ReceiveSome(browser, &byte, 1), 0);  // the engine closed it
        net::CloseSocket(browser);
    }

    FrontEnd f(port);
    ASSERT_TRUE(f.Connected());
    const json init = f.Ask("initialize", {{"adapterID", "quillmoor"}});
    EXPECT_EQ(init["body"], (json{{"supportsConfigurationDoneRequest", true}, {"supportsConditionalBreakpoints", true},
                                  {"supportsHitConditionalBreakpoints", true}, {"supportsLogPoints", true},
                                  {"supportsEvaluateForHovers", true},
                                  {"exceptionBreakpointFilters", {{{"filter", "errors"}, {"label", "Lua errors"}, {"default", true}}}}}));
    EXPECT_FALSE(f.Event("initialized").is_null());
    const json cont = f.Ask("continue");
    EXPECT_EQ(cont["success"], false);
    EXPECT_EQ(cont["message"], "not stopped");
    EXPECT_EQ(f.Ask("nope")["message"], "not supported: nope");
    EXPECT_EQ(f.Ask("source", {{"sourceReference", 999}})["message"], "no such source");

    // A log point and a plain breakpoint on one line: the log line, then one stop.
    size_t mark = f.Count();
    const json set = f.Ask("setBreakpoints", {{"source", source}, {"breakpoints", {{{"line", 4}, {"logMessage", "hp={hp}"}}, {{"line", 4}}}}});
    ASSERT_EQ(set["body"]["breakpoints"].size(), 2u);
    for (const json& b : set["body"]["breakpoints"]) {
        EXPECT_EQ(b["verified"], true);
        EXPECT_EQ(b["line"], 4);
    }
    f.Ask("configurationDone");
    const json stopped = f.Event("stopped", mark);
    ASSERT_FALSE(stopped.is_null());
    EXPECT_EQ(stopped["body"]["reason"], "breakpoint");
    EXPECT_FALSE(f.Output("console", "hp=7\n", mark).is_null());

    const json trace = f.Ask("stackTrace");
    const json& top = trace["body"]["stackFrames"][0];
    EXPECT_EQ(top["name"], "on_update");
    EXPECT_EQ(top["line"], 4);
    EXPECT_EQ(top["source"], (json{{"name", "dbg.lua"}, {"path", path}}));
    const json scopes = f.Ask("scopes", {{"frameId", 1}})["body"]["scopes"];
    ASSERT_EQ(scopes[0]["name"], "Locals");
    const json locals = f.Ask("variables", {{"variablesReference", scopes[0]["variablesReference"]}})["body"]["variables"];
    EXPECT_NE(std::find(locals.begin(), locals.end(), json{{"name", "a"}, {"value", "2"}, {"type", "number"}, {"variablesReference", 0}}),
              locals.end()) << locals.dump();
    const auto evaluate = [&](const std::string& expression) {
        return f.Ask("evaluate", {{"expression", expression}, {"frameId", 1}, {"context", "repl"}});
    };
    const json sum = evaluate("a + 1");
    EXPECT_EQ(sum["body"]["result"], "3");
    EXPECT_EQ(sum["body"]["type"], "number");
    EXPECT_EQ(evaluate("a = 5")["success"], true);
    EXPECT_EQ(evaluate("a")["body"]["result"], "2");
    const json broken = evaluate("1 +");
    EXPECT_EQ(broken["success"], false);
    EXPECT_FALSE(broken.value("message", "").empty());

    // On without the breakpoints: the script's print comes as the program's output.
    evaluate("go_on = true");
    f.Ask("setBreakpoints", {{"source", source}, {"breakpoints", json::array()}});
    mark = f.Count();
    EXPECT_EQ(f.Ask("continue")["body"], (json{{"allThreadsContinued", true}}));
    EXPECT_FALSE(f.Output("stdout", "going on\n", mark).is_null());

    // Breaking on errors: a raising on_update stops with its error.
    f.Ask("setExceptionBreakpoints", {{"filters", {"errors"}}});
    mark = f.Count();
    EXPECT_EQ(f.Ask("evaluate", {{"expression", "fail = true"}})["success"], true);
    const json error = f.Event("stopped", mark);
    ASSERT_FALSE(error.is_null());
    EXPECT_EQ(error["body"]["reason"], "exception");
    EXPECT_TRUE(Has(error["body"].value("text", ""), "lever stuck")) << error.dump();
    f.Ask("continue");

    // Stopped once more, the script is told to quit and the front end just leaves: the game goes on.
    mark = f.Count();
    f.Ask("setBreakpoints", {{"source", source}, {"breakpoints", {{{"line", 6}}}}});
    ASSERT_FALSE(f.Event("stopped", mark).is_null());
    EXPECT_EQ(evaluate("done = true")["success"], true);
    f.Close();

    run.join();
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string log = r.out + r.err;
    EXPECT_TRUE(Has(log, "Script debugger: waiting for a debugger on 127.0.0.1:" + std::to_string(port) +
                             " (VS Code: docs/DEBUGGING.md)")) << log;
    EXPECT_EQ(e2e::Count(log, "Script debugger: a debugger attached"), 2u) << log;
    EXPECT_EQ(e2e::Count(log, "Script debugger: the debugger went"), 2u) << log;
    EXPECT_TRUE(Has(log, "lever stuck")) << log;
}

// A local process flooding the port: requests as fast as it can send them, nothing read back, and
// a new connection each time the engine closes one. Every connection starts by telling the game
// that the flood is on.
class Flood {
public:
    Flood(int port, double seconds) : thread_([this, port, seconds] { Run(port, seconds); }) {}
    ~Flood() { thread_.join(); }
    long long Sent() const { return sent_; }
    int Connections() const { return connections_; }

private:
    void Run(int port, double seconds) {
        std::string block = Framed({{"seq", 1}, {"command", "evaluate"}, {"arguments", {{"expression", "flooding = true"}}}});
        for (int i = 2; i <= 64; ++i) {
            const char* command = i % 3 == 0 ? "threads" : i % 3 == 1 ? "stackTrace" : "evaluate";
            block += Framed({{"seq", i}, {"command", command}, {"arguments", {{"expression", "1 + 1"}}}});
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            const net::SocketHandle s = net::ConnectToLoopback(port);
            if (s < 0) continue;
            ++connections_;
            net::SetSendTimeout(s, 100);  // so that the flood can end on time
            while (std::chrono::steady_clock::now() < until &&
                   net::SendSome(s, block.data(), block.size()) == static_cast<long long>(block.size()))
                sent_ += 64;
            net::CloseSocket(s);
        }
    }
    std::atomic<long long> sent_{0};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(DebuggerRunTest, AFloodOfRequestsThatAreNeverReadLeavesTheFrameRateAsItWas) {
    Write("frames.lua",
          "local quiet, quiet_time, flooded, flooded_time = 0, 0, 0, 0\n"
          "function on_update(dt)\n"
          "  if flood_over then\n"
          "    flood_over = false\n"
          "    print(string.format('frames quiet %d in %.3f flooded %d in %.3f', quiet, quiet_time, flooded, flooded_time))\n"
          "    quit()\n"
          "  elseif flooding then flooded, flooded_time = flooded + 1, flooded_time + dt\n"
          "  elseif counting then quiet, quiet_time = quiet + 1, quiet_time + dt end\n"
          "end\n");
    const int port = FreePort();
    Result r;
    std::thread run([&] { r = RunProcess(e2e::Bin(), Args(port, {"frames.lua"}), NinetySeconds()); });
    struct Joined {
        std::thread& run;
        ~Joined() {
            if (run.joinable()) run.join();
        }
    } joined{run};
    {
        FrontEnd f(port);
        ASSERT_TRUE(f.Connected());
        ASSERT_EQ(f.Ask("evaluate", {{"expression", "counting = true"}})["success"], true);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    long long sent = 0;
    int connections = 0;
    {
        Flood flood(port, 8.0);
        std::this_thread::sleep_for(std::chrono::seconds(8));
        sent = flood.Sent();
        connections = flood.Connections();
    }
    FrontEnd after(port);
    ASSERT_TRUE(after.Connected());
    EXPECT_EQ(after.Ask("evaluate", {{"expression", "flood_over = true"}})["success"], true);
    run.join();

    const std::string log = r.out + r.err;
    EXPECT_EQ(r.code, 0) << log;
    EXPECT_GT(sent, 0) << log;
    EXPECT_GE(e2e::Count(log, "Script debugger: a connection that sends requests faster than the game answers them was closed"), 1u)
        << log;
    int quiet = 0, flooded = 0;
    double quietTime = 0, floodedTime = 0;
    const size_t at = log.find("lua: frames quiet ");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_EQ(std::sscanf(log.c_str() + at, "lua: frames quiet %d in %lf flooded %d in %lf", &quiet, &quietTime, &flooded,
                          &floodedTime),
              4)
        << log;
    ASSERT_GT(quietTime, 1.0) << log;
    ASSERT_GT(floodedTime, 6.0) << log;
    const double quietRate = quiet / quietTime, floodedRate = flooded / floodedTime;
    std::printf("frames a second: %.1f quiet, %.1f flooded (%lld requests sent over %d connections)\n", quietRate,
                floodedRate, sent, connections);
    // The frame's own time step says how long each frame took; a frame held by the flood shows
    // as fewer frames a second. The benchmark measures next to nothing; this leaves room for load.
    EXPECT_GT(floodedRate, quietRate / 1.5) << log;
}

TEST_F(DebuggerRunTest, APortAnotherProgramHoldsIsToldAndTheGameRunsWithoutADebugger) {
    net::ListenStatus status;
    const net::SocketHandle holder = net::ListenOnLoopback(0, 1, &status);
    ASSERT_GE(holder, 0);
    const int port = net::LocalPort(holder);
    Write("quit.lua", "function on_update(dt)\n  print('ran')\n  quit()\nend\n");
    const Result r = RunProcess(e2e::Bin(), Args(port, {"quit.lua"}));
    net::CloseSocket(holder);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string log = r.out + r.err;
    EXPECT_TRUE(Has(log, "Script debugger: port " + std::to_string(port) + " isn't free")) << log;
    EXPECT_FALSE(Has(log, "waiting for a debugger")) << log;
    EXPECT_TRUE(Has(log, "lua: ran")) << log;
}

} // namespace
