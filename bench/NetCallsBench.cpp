// net.report of a 1 KiB table against a bare sendto of the same bytes after one
// nlohmann::json::dump; net.max_speed(id, v) and net.mine(e) through the binding layer against
// hand-written lua_CFunctions doing the same lookups on the same network.
//
//   bench/ratios.py build/bench/bench_NetCallsBench quillmoor bare --benchmark_filter=Report
//   bench/ratios.py build/bench/bench_NetCallsBench quillmoor byhand --benchmark_filter='MaxSpeed|Mine'
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "LuaLoop.h"
#include "net/Network.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"

namespace {

// TimeCalls hands this one count to both the compiling and the timing of a loop, so the two can't
// disagree.
constexpr int kCalls = 1000;

// A level's script host over a network, with a UDP socket on loopback that takes the reports
// (what it doesn't read, the kernel drops).
struct NetLevel {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::Network network;
    // Declared last of the engine objects, so it is destroyed before the scene, camera and network
    // that the context points to.
    kx::ScriptSystem scripts;
    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sink_address{};

    NetLevel() {
        sink_address.sin_family = AF_INET;
        // The port stays zero from the braced initialiser, so bind lets the kernel pick a free
        // one.
        sink_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sink, reinterpret_cast<sockaddr*>(&sink_address), sizeof(sink_address));
        // The picked port is written back into sink_address, in network byte order, where Port()
        // and the bare sendto find it.
        socklen_t size = sizeof(sink_address);
        ::getsockname(sink, reinterpret_cast<sockaddr*>(&sink_address), &size);
        context.scene = &scene;
        context.camera = &camera;
        context.network = &network;
        scripts.Start(context);
        // EntityObject leaves the entity's object on the Lua stack and lua_setglobal pops it; the
        // preludes of the Mine benchmarks read it as crate.
        kx::ScriptSystem::Impl::EntityObject(L(), scene.CreateEntity("Crate"));
        lua_setglobal(L(), "crate");
    }
    ~NetLevel() {
        // Stopped here in the destructor's body, while the members the context points to are still
        // alive.
        scripts.Stop();
        ::close(sink);
    }
    kx::ScriptSystem::Impl& host() { return *scripts.impl(); }
    lua_State* L() { return host().L(); }
    int Port() const { return ntohs(sink_address.sin_port); }
};

// A table of 32 entries whose compact JSON is about 1 KiB.
constexpr const char* kReportTable =
    "report = {} for i = 1, 32 do report['key_' .. string.format('%02d', i)] = string.rep('v', 20) end";

void BM_Report_quillmoor(benchmark::State& state) {
    NetLevel level;
    lua_State* L = level.L();
    luaL_dostring(L, kReportTable);
    lua_getglobal(L, "net");
    lua_getfield(L, -1, "report");
    // The function and the table keep these absolute slots for the whole run, as each pass leaves
    // the stack at the height it found.
    const int function = lua_gettop(L);
    lua_getglobal(L, "report");
    const int table = lua_gettop(L);
    for (auto _ : state) {
        level.host().report_second = -1.0;   // every call a second of its own: the gate admits it
        // lua_pcall consumes the function and its three arguments, so copies are pushed and the
        // originals stay for the next pass.
        lua_pushvalue(L, function);
        lua_pushliteral(L, "127.0.0.1");
        lua_pushinteger(L, level.Port());
        lua_pushvalue(L, table);
        // One value is on the stack either way, the result or the error message; a false or nil
        // result counts as a failure too.
        if (lua_pcall(L, 3, 1, 0) != LUA_OK || !lua_toboolean(L, -1)) {
            state.SkipWithError("the report didn't go out");
            break;
        }
        lua_pop(L, 1);
    }
    lua_settop(L, 0);
}

void BM_Report_bare(benchmark::State& state) {
    NetLevel level;
    nlohmann::json value;
    for (int i = 1; i <= 32; ++i) {
        char key[8];
        std::snprintf(key, sizeof(key), "key_%02d", i);
        // An entry dumps to 31 bytes: 8 for the quoted key, a colon and 22 for the quoted value.
        // 32 entries, 31 commas and two braces make 1025.
        value[key] = std::string(20, 'v');
    }
    const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (auto _ : state) {
        // Dumped afresh on each pass, so that serialising is timed along with the send.
        const std::string text = value.dump();
        if (::sendto(out, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&level.sink_address),
                     sizeof(level.sink_address)) != static_cast<ssize_t>(text.size())) {
            state.SkipWithError("the datagram didn't go out");
            break;
        }
    }
    ::close(out);
}

// The same work as net.max_speed(id, speed) and net.mine(e), written by hand.
int HandMaxSpeed(lua_State* L) {
    auto* network = static_cast<kx::Network*>(lua_touserdata(L, lua_upvalueindex(1)));
    // An id that isn't a Lua integer, 3.0 included, becomes player 0.
    const int32_t player = lua_isinteger(L, 1) ? static_cast<int32_t>(lua_tointeger(L, 1)) : 0;
    // The type is tested without conversion, so a string such as "7.5" sets nothing and the call
    // only reads the speed back.
    if (lua_type(L, 2) == LUA_TNUMBER) network->SetMaxSpeed(player, static_cast<float>(lua_tonumber(L, 2)));
    lua_pushnumber(L, network->MaxSpeed(player));
    return 1;
}

int HandMine(lua_State* L) {
    auto* network = static_cast<kx::Network*>(lua_touserdata(L, lua_upvalueindex(1)));
    const void* storage = kx::lua::TestUserdata(L, 1, kx::LuaState::Of(L).entity_metatable);
    // luaL_argerror raises a Lua error and doesn't come back; the return is there for form.
    if (!storage) return luaL_argerror(L, 1, "Entity expected");
    uint32_t handle = 0;
    std::memcpy(&handle, storage, sizeof(handle));
    lua_pushboolean(L, network->IsMine(entt::entity{handle}));
    return 1;
}

// The network's pointer becomes upvalue 1 of the closure, where both hand-written functions look
// for it. It is a bare pointer, so the level must outlive the calls.
void Register(NetLevel& level, const char* name, lua_CFunction f) {
    lua_pushlightuserdata(level.L(), &level.network);
    lua_pushcclosure(level.L(), f, 1);
    lua_setglobal(level.L(), name);
}

void TimeCalls(benchmark::State& state, NetLevel& level, const char* prelude, const char* body) {
    const int loop = bench::CompileLuaLoop(state, level.L(), prelude, body, kCalls);
    // With LUA_NOREF there is no loop to run, so the timing is skipped.
    if (loop != LUA_NOREF) bench::TimeLuaLoop(state, level.L(), loop, kCalls);
}

void BM_MaxSpeed_quillmoor(benchmark::State& state) {
    NetLevel level;
    // Holding the function in a local keeps the lookups of net and max_speed out of the body,
    // which is the same text on both sides.
    TimeCalls(state, level, "local f = net.max_speed", "f(3, 7.5)");
}

void BM_MaxSpeed_byhand(benchmark::State& state) {
    NetLevel level;
    // Has to come before TimeCalls, whose prelude reads this global by name.
    Register(level, "hand_max_speed", &HandMaxSpeed);
    TimeCalls(state, level, "local f = hand_max_speed", "f(3, 7.5)");
}

void BM_Mine_quillmoor(benchmark::State& state) {
    NetLevel level;
    TimeCalls(state, level, "local f, e = net.mine, crate", "f(e)");
}

void BM_Mine_byhand(benchmark::State& state) {
    NetLevel level;
    Register(level, "hand_mine", &HandMine);
    TimeCalls(state, level, "local f, e = hand_mine, crate", "f(e)");
}

} // namespace

// The filters in the commands at the top match the part before the slash, and the part after it is
// the side they name, so a renaming must reach both.
BENCHMARK(BM_Report_quillmoor)->Name("Report/quillmoor");
BENCHMARK(BM_Report_bare)->Name("Report/bare");
BENCHMARK(BM_MaxSpeed_quillmoor)->Name("MaxSpeed/quillmoor");
BENCHMARK(BM_MaxSpeed_byhand)->Name("MaxSpeed/byhand");
BENCHMARK(BM_Mine_quillmoor)->Name("Mine/quillmoor");
BENCHMARK(BM_Mine_byhand)->Name("Mine/byhand");
