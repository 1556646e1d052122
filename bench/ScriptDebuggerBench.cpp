// What the script debugger costs.
//
// BM_Loop runs a Lua loop of 10 million lines (5 million rounds of a two-line body; the
// "lines" counter says how many line events Lua made) four ways:
//   nodebugger  a plain state
//   listening   a debugger listening and attached to the state, no front end (what a run
//               started with --debug-port costs while nobody debugs it)
//   attached    a front end connected and one breakpoint on a line that never runs
//   barehook    a bare line hook that returns at once, the least any line debugger can cost
//   bench/ratios.py build/bench/bench_ScriptDebuggerBench attached barehook
//   bench/ratios.py build/bench/bench_ScriptDebuggerBench listening nodebugger
//
// BM_Frame is one frame of a game with a debugger port open: the scripts' own work (a Lua
// function of 200,000 rounds) and the debugger's Poll, two ways:
//   quiet       nobody connected
//   flood       a local process sending requests as fast as it can and never reading the
//               answers (it connects again each time it is dropped)
//   bench/ratios.py build/bench/bench_ScriptDebuggerBench flood quiet
// The "sent" counter says how many requests the flood got through.
//
// BM_Framing takes 10,000 small requests, as a front end sends them, through the socket
// thread's framing and parse (8,192-byte receives), against nlohmann::json's parse of the same
// bodies alone:
//   bench/ratios.py build/bench/bench_ScriptDebuggerBench framing jsonparse
#include <benchmark/benchmark.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Sockets.h"
#include "script/DebugProtocol.h"
#include "script/ScriptDebugger.h"

namespace {

using nlohmann::json;

constexpr const char* kLoop =
    "local s = 0\n"
    "for i = 1, 5000000 do\n"
    "  s = s + i\n"
    "end\n"
    "if s < 0 then\n"
    "  s = 0\n"  // line 6: the breakpoint's line, never reached
    "end\n"
    "return s\n";

long long line_events = 0;
void CountLines(lua_State*, lua_Debug*) { ++line_events; }
void ReturnAtOnce(lua_State*, lua_Debug*) {}

enum class Way { NoDebugger, Listening, Attached, BareHook };

void BM_Loop(benchmark::State& state, Way way) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    std::unique_ptr<kx::ScriptDebugger> debugger;
    kx::platform::SocketHandle front = kx::platform::kInvalidSocket;
    if (way == Way::Listening || way == Way::Attached) {
        debugger = std::make_unique<kx::ScriptDebugger>();
        if (!debugger->Listen(0)) {
            state.SkipWithError("no loopback port");
            lua_close(L);
            return;
        }
        if (way == Way::Attached) {
            front = kx::platform::ConnectToLoopback(debugger->Port());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!debugger->Attached() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        debugger->Attach(L);
        debugger->RegisterChunk("loop.lua", "/game/loop.lua", kLoop);
        if (way == Way::Attached)
            debugger->HandleRequest(json{{"seq", 1}, {"command", "setBreakpoints"},
                                         {"arguments", {{"source", {{"path", "/game/loop.lua"}}}, {"breakpoints", {{{"line", 6}}}}}}},
                                    nullptr);
    }
    if (way == Way::BareHook) lua_sethook(L, &ReturnAtOnce, LUA_MASKLINE, 0);
    if (way == Way::Attached && lua_gethook(L) != &kx::ScriptDebugger::OnHook) state.SkipWithError("the debugger's hook isn't in place");
    if (way == Way::Listening && lua_gethook(L) != nullptr) state.SkipWithError("a hook without a front end");

    luaL_loadbufferx(L, kLoop, std::char_traits<char>::length(kLoop), "@loop.lua", "t");
    const int chunk = luaL_ref(L, LUA_REGISTRYINDEX);
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK) state.SkipWithError(lua_tostring(L, -1));
        benchmark::DoNotOptimize(lua_tointeger(L, -1));
        lua_pop(L, 1);
    }

    // The line events of one run, counted apart from the timed ones.
    lua_Hook hook = lua_gethook(L);
    const int mask = lua_gethookmask(L);
    line_events = 0;
    lua_sethook(L, &CountLines, LUA_MASKLINE, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
    lua_pcall(L, 0, 0, 0);
    lua_sethook(L, hook, mask, 0);
    state.counters["lines"] = static_cast<double>(line_events);

    if (debugger) debugger->Detach();
    lua_close(L);
    debugger.reset();
    kx::platform::CloseSocket(front);
}

BENCHMARK_CAPTURE(BM_Loop, nodebugger, Way::NoDebugger)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Loop, listening, Way::Listening)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Loop, attached, Way::Attached)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Loop, barehook, Way::BareHook)->Unit(benchmark::kMillisecond);

constexpr const char* kFrameWork =
    "return function()\n"
    "  local s = 0\n"
    "  for i = 1, 200000 do s = s + i % 7 end\n"
    "  return s\n"
    "end\n";

// A local process that floods the port: a block of requests of the kinds a front end asks while
// the game runs, sent again and again; nothing it is sent back is read.
class Flood {
public:
    explicit Flood(int port) : thread_([this, port] { Run(port); }) {}
    ~Flood() {
        stop_ = true;
        kx::platform::ShutdownSocket(socket_.load());
        thread_.join();
    }
    long long Sent() const { return sent_; }

private:
    void Run(int port) {
        std::string block;
        for (int i = 0; i < 64; ++i) {
            const char* command = i % 3 == 0 ? "threads" : i % 3 == 1 ? "stackTrace" : "evaluate";
            block += kx::FrameDebugMessage(json{{"seq", i}, {"command", command}, {"arguments", {{"expression", "1 + 1"}}}});
        }
        while (!stop_) {
            const kx::platform::SocketHandle s = kx::platform::ConnectToLoopback(port);
            if (s < 0) continue;
            socket_ = s;
            for (;;) {
                if (stop_ || kx::platform::SendSome(s, block.data(), block.size()) != static_cast<long long>(block.size())) break;
                sent_ += 64;
            }
            socket_ = kx::platform::kInvalidSocket;
            kx::platform::CloseSocket(s);
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<kx::platform::SocketHandle> socket_{kx::platform::kInvalidSocket};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

void BM_Frame(benchmark::State& state, bool flood) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    kx::ScriptDebugger debugger;
    if (!debugger.Listen(0)) {
        state.SkipWithError("no loopback port");
        lua_close(L);
        return;
    }
    debugger.Attach(L);
    luaL_dostring(L, kFrameWork);
    const int frame = luaL_ref(L, LUA_REGISTRYINDEX);
    std::unique_ptr<Flood> flooding;
    if (flood) {
        flooding = std::make_unique<Flood>(debugger.Port());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (flooding->Sent() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (flooding->Sent() == 0) state.SkipWithError("the flood never got through");
    }
    for (auto _ : state) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, frame);
        lua_call(L, 0, 1);
        // The same work both ways: the frame's own result.
        if (lua_tointeger(L, -1) != 599997) state.SkipWithError("the frame's work went wrong");
        lua_pop(L, 1);
        debugger.Poll();
    }
    if (flooding) state.counters["sent"] = static_cast<double>(flooding->Sent());
    flooding.reset();
    debugger.Detach();
    lua_close(L);
}

BENCHMARK_CAPTURE(BM_Frame, flood, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Frame, quiet, false)->Unit(benchmark::kMillisecond);

// 10,000 requests of the kinds a front end sends while stepping, framed as it frames them.
struct Requests {
    std::vector<std::string> bodies;
    std::string wire;
    Requests() {
        for (int i = 0; i < 10000; ++i) {
            json request;
            switch (i % 4) {
            case 0: request = {{"seq", i}, {"type", "request"}, {"command", "stackTrace"}, {"arguments", {{"threadId", 1}, {"startFrame", 0}, {"levels", 20}}}}; break;
            case 1: request = {{"seq", i}, {"type", "request"}, {"command", "scopes"}, {"arguments", {{"frameId", 1}}}}; break;
            case 2: request = {{"seq", i}, {"type", "request"}, {"command", "variables"}, {"arguments", {{"variablesReference", i % 50 + 1}}}}; break;
            default: request = {{"seq", i}, {"type", "request"}, {"command", "evaluate"}, {"arguments", {{"expression", "player.health + " + std::to_string(i)}, {"frameId", 1}, {"context", "hover"}}}}; break;
            }
            bodies.push_back(request.dump());
            wire += "Content-Length: " + std::to_string(bodies.back().size()) + "\r\n\r\n" + bodies.back();
        }
    }
};
const Requests& TheRequests() {
    static const Requests requests;
    return requests;
}

void BM_Framing(benchmark::State& state, bool framing) {
    const Requests& requests = TheRequests();
    constexpr size_t kBlock = 8192;
    for (auto _ : state) {
        size_t taken = 0;
        if (framing) {
            kx::DebugFraming frames;
            for (size_t at = 0; at < requests.wire.size(); at += kBlock) {
                frames.Append(requests.wire.data() + at, std::min(kBlock, requests.wire.size() - at));
                std::string_view body;
                while (frames.Next(body) == kx::DebugFraming::Step::Message) {
                    json request;
                    taken += kx::ParseDebugRequest(body, request);
                    benchmark::DoNotOptimize(request);
                }
            }
        } else {
            for (const std::string& body : requests.bodies) {
                json request = json::parse(body, nullptr, false);
                taken += request.is_object();
                benchmark::DoNotOptimize(request);
            }
        }
        if (taken != requests.bodies.size()) state.SkipWithError("a request was lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * requests.bodies.size()));
}

BENCHMARK_CAPTURE(BM_Framing, framing, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Framing, jsonparse, false)->Unit(benchmark::kMillisecond);

} // namespace
