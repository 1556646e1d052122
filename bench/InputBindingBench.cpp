// The input table through the binding layer against hand-written lua_CFunctions that read the
// same state the same way: `input.down("jump")` (a built-in action), `input.pressed("key:E")`
// (no action, no mouse button, no key name: every step is tried) and `input.value("move")` (a
// data-defined action's value). Both run from one Lua loop in the level's state over one input
// map and headless window. Then `Captions::Draw` of four positional captions in a headless
// interface frame: the allocations of every frame after the first are counted (operator new
// and the interface library's own allocator).
//
// Ratios, binding over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_InputBindingBench binding peer
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/Window.h"
#include "input/InputMap.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "LuaLoop.h"
#include "SameWork.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "ui/AccessibilitySettings.h"
#include "ui/Captions.h"
#include "ui/Interface.h"
#include "ui/UiFonts.h"

namespace {

std::atomic<long> gHeapAllocations{0};

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++gHeapAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kCallsPerRun = 1000;

kx::InputMap* gMap = nullptr;
kx::Window* gWindow = nullptr;

// ---- the hand-written peers: what one writes without the binding layer

template <bool Pressed> int PeerState(lua_State* L) {
    const std::string name = luaL_checkstring(L, 1);
    int32_t action = -1;
    if (kx::ActionIndex(name, action)) {
        lua_pushboolean(L, Pressed ? gMap->Pressed(action) : gMap->Down(action));
        return 1;
    }
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "MOUSE1" || upper == "MOUSE2") {
        const int button = upper == "MOUSE1" ? 0 : 1;
        lua_pushboolean(L, Pressed ? gWindow->MousePressed(button) : gWindow->MouseDown(button));
        return 1;
    }
    const int key = kx::KeyCodeFromName(name);
    lua_pushboolean(L, key >= 0 && (Pressed ? gWindow->KeyPressed(key) : gWindow->KeyDown(key)));
    return 1;
}

int PeerValue(lua_State* L) {
    const glm::vec2 v = gMap->actions.Value(gMap->actions.FindAction(luaL_checkstring(L, 1)));
    lua_pushnumber(L, v.x);
    lua_pushnumber(L, v.y);
    return 2;
}

struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::Window window;
    kx::InputMap input;
    kx::GameContext context;
    kx::ScriptSystem scripts;

    Level() {
        window.InitHeadless(640, 360);
        context.scene = &scene;
        context.camera = &camera;
        context.window = &window;
        context.input = &input;
        window.PollInput();
        input.Update(&window, 1.0f / 60.0f);  // mirrors the built-in actions, "move" among them
        scripts.Start(context);
        gMap = &input;
        gWindow = &window;
        lua_State* L = scripts.impl()->L();
        lua_newtable(L);
        lua_pushcfunction(L, &PeerState<false>);
        lua_setfield(L, -2, "down");
        lua_pushcfunction(L, &PeerState<true>);
        lua_setfield(L, -2, "pressed");
        lua_pushcfunction(L, &PeerValue);
        lua_setfield(L, -2, "value");
        lua_setglobal(L, "peer");
    }
};

// Runs `body` kCallsPerRun times an iteration, then checks what it answered (`answer`, the
// body's locals as one value) against the other side's.
void RunLoop(benchmark::State& state, const char* pair, const char* body, const char* answer) {
    Level level;
    lua_State* L = level.scripts.impl()->L();
    const char* prelude = "local input, peer = input, peer";
    const int loop = bench::CompileLuaLoop(state, L, prelude, body, kCallsPerRun);
    if (loop == LUA_NOREF) return;
    bench::TimeLuaLoop(state, L, loop, kCallsPerRun);
    const std::string result = bench::LuaResult(L, prelude, body, answer);
    bench::SameWork(state, pair, result);
}

void BM_DownJump_Binding(benchmark::State& state) { RunLoop(state, "DownJump", "local d = input.down('jump')", "d"); }
void BM_DownJump_Peer(benchmark::State& state) { RunLoop(state, "DownJump", "local d = peer.down('jump')", "d"); }
void BM_PressedKeyE_Binding(benchmark::State& state) { RunLoop(state, "PressedKeyE", "local p = input.pressed('key:E')", "p"); }
void BM_PressedKeyE_Peer(benchmark::State& state) { RunLoop(state, "PressedKeyE", "local p = peer.pressed('key:E')", "p"); }
void BM_ValueMove_Binding(benchmark::State& state) {
    RunLoop(state, "ValueMove", "local x, y = input.value('move')", "type(x) .. ' ' .. x .. ', ' .. y");
}
void BM_ValueMove_Peer(benchmark::State& state) {
    RunLoop(state, "ValueMove", "local x, y = peer.value('move')", "type(x) .. ' ' .. x .. ', ' .. y");
}

BENCHMARK(BM_DownJump_Binding)->Name("DownJump/binding");
BENCHMARK(BM_DownJump_Peer)->Name("DownJump/peer");
BENCHMARK(BM_PressedKeyE_Binding)->Name("PressedKeyE/binding");
BENCHMARK(BM_PressedKeyE_Peer)->Name("PressedKeyE/peer");
BENCHMARK(BM_ValueMove_Binding)->Name("ValueMove/binding");
BENCHMARK(BM_ValueMove_Peer)->Name("ValueMove/peer");

// ---- captions

std::atomic<long> gInterfaceAllocations{0};

void* CountedInterfaceAlloc(size_t size, void*) {
    ++gInterfaceAllocations;
    return std::malloc(size);
}
void InterfaceFree(void* p, void*) { std::free(p); }

// Four positional captions drawn every frame: the counters are the allocations made by Draw
// in the frames after the first (0 expected).
void BM_CaptionsDraw(benchmark::State& state) {
    ImGui::SetAllocatorFunctions(&CountedInterfaceAlloc, &InterfaceFree, nullptr);
    if (!kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr)) {
        state.SkipWithError("no interface");
        return;
    }
    kx::ui::BuildFontAtlas({});
    int w = 0, h = 0;
    kx::ui::RasteriseFontAtlas(w, h);
    kx::AccessibilitySettings settings;
    settings.captions = true;
    kx::Camera camera;
    kx::Captions captions;
    const char* texts[] = {"[Footsteps]", "[Thunder]", "[Door creaks open]", "[Distant wolves howling]"};
    for (int i = 0; i < 4; ++i) captions.Show(texts[i], glm::vec3(3.0f * i - 4.0f, 1.0f, 5.0f), 1.0e6f);
    long heap = 0, interface = 0, frames = 0;
    bool first = true;
    for (auto _ : state) {
        kx::ui::BeginInterfaceFrame(1.0f / 60.0f, 1280, 720);
        const long heap_before = gHeapAllocations.load(), interface_before = gInterfaceAllocations.load();
        captions.Draw(settings, camera, 1280.0f, 720.0f, ImGui::GetFontSize());
        if (!first) {
            heap += gHeapAllocations.load() - heap_before;
            interface += gInterfaceAllocations.load() - interface_before;
            ++frames;
        }
        first = false;
        kx::ui::FinishInterfaceFrame(false);
    }
    state.counters["heap_allocs_after_first"] = static_cast<double>(heap);
    state.counters["ui_allocs_after_first"] = static_cast<double>(interface);
    state.counters["frames_counted"] = static_cast<double>(frames);
    kx::ui::ShutdownInterface();
}
BENCHMARK(BM_CaptionsDraw);

} // namespace
