// A themed menu of 12 buttons, 2 sliders and a text input, built every frame for 1,000 frames in
// a headless interface: from Lua through the ui table (`binding`), and by a hand-written C++
// loop of the interface library's calls with the same theme pushes (`peer`). Both count the
// allocations of every frame after the first: operator new, the interface library's allocator
// and (the binding) the Lua state's.
//
// Ratios, binding over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_UiMenuBench binding peer
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "scene/Camera.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "ui/Interface.h"
#include "ui/UiFonts.h"

#include "HeapCount.h"

namespace {

// One benchmark iteration draws this many frames, so the reported time is for 1,000 frames. The
// items processed are set to iterations times this number, which makes the items rate frames per
// second.
constexpr int kFrames = 1000;

std::atomic<long> gInterfaceAllocations{0};
// Takes its memory from malloc instead of operator new, so an interface block is counted here and
// not a second time by the operator new count.
void* CountedInterfaceAlloc(size_t size, void*) {
    ++gInterfaceAllocations;
    return std::malloc(size);
}
// Must stay the partner of the malloc above, since the library hands back every block it got
// there.
void InterfaceFree(void* p, void*) { std::free(p); }

// The Lua state's allocator with a count of the blocks it makes or grows.
struct LuaAllocator {
    // The allocator the Lua state had before counting began, with its data pointer. Both are
    // filled by lua_getallocf, and every request is passed on to them.
    lua_Alloc inner = nullptr;
    void* inner_data = nullptr;
    long allocations = 0;
};
// Lua uses this one function to make, resize and free blocks. A new_size of 0 is a free and is not
// counted. A null block is tested before the sizes are compared, because old_size may then hold a
// type tag instead of a size. Growing from 64 to 128 bytes counts once, shrinking from 128 to 64
// does not count.
void* CountedLuaAlloc(void* data, void* block, size_t old_size, size_t new_size) {
    auto& a = *static_cast<LuaAllocator*>(data);
    if (new_size > 0 && (!block || new_size > old_size)) ++a.allocations;
    return a.inner(a.inner_data, block, old_size, new_size);
}

// Running this chunk sets the theme and defines the global draw, but draws nothing yet. The labels
// and the build closure are made once here, so a frame neither joins strings for labels nor
// creates a new closure.
constexpr const char* kTheme = R"lua(
ui.theme{button = "#3355cc", button_hover = "#4466dd", button_pressed = "#223399", panel = {0.1, 0.1, 0.12, 0.9},
         text = {0.95, 0.95, 0.95}, input = "#202430", rounding = 6, width = 420, spacing = 10}
local labels = {}
for i = 1, 12 do labels[i] = "Button " .. i end
volume, gain, name = 0.5, 0.25, "Ada"
local function build()
    for i = 1, 12 do
        if ui.button(labels[i]) then clicked = i end
    end
    volume = ui.slider("Volume", volume, 0, 1)
    gain = ui.slider("Gain", gain, 0, 1, "%.1f")
    name = ui.input("Name", name)
end
function draw() ui.menu("Main", build) end
)lua";

// Must stay at one address: the context points to scene and camera, and the Lua state keeps a
// pointer to lua_allocator. Copying or moving a Level would leave those pointers on the old
// object.
struct Level {
    kx::Scene scene;
    kx::Camera camera;
    kx::GameContext context;
    kx::ScriptSystem scripts;
    LuaAllocator lua_allocator;

    Level() {
        context.scene = &scene;
        context.camera = &camera;
        scripts.Start(context);
        lua_State* L = scripts.impl()->L();
        // The old allocator is read before the new one is installed. The other way round, inner
        // would be CountedLuaAlloc itself and the first request would recurse without end. Blocks
        // made before the swap stay valid because the wrapper forwards to the same allocator.
        lua_allocator.inner = lua_getallocf(L, &lua_allocator.inner_data);
        lua_setallocf(L, &CountedLuaAlloc, &lua_allocator);
    }
};

// Shared setup of both benchmarks. On failure it has already marked the state as skipped, so the
// caller only returns.
bool StartInterface(benchmark::State& state) {
    // Set before the interface starts, so that what the library allocates is also freed through
    // the matching function.
    ImGui::SetAllocatorFunctions(&CountedInterfaceAlloc, &InterfaceFree, nullptr);
    if (!kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr)) {
        state.SkipWithError("no interface");
        return false;
    }
    // The atlas is built and rasterised here to keep that work out of the timed frames. The size
    // written to w and h is not needed.
    kx::ui::BuildFontAtlas({});
    int w = 0, h = 0;
    kx::ui::RasteriseFontAtlas(w, h);
    return true;
}

void BM_Menu_Binding(benchmark::State& state) {
    if (!StartInterface(state)) return;
    {
        // Lives in an inner block, so that after the timed loop the Lua state is gone before the
        // interface is shut down.
        Level level;
        lua_State* L = level.scripts.impl()->L();
        if (luaL_loadstring(L, kTheme) != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
            state.SkipWithError(lua_tostring(L, -1));
            kx::ui::ShutdownInterface();
            return;
        }
        lua_getglobal(L, "draw");
        // luaL_ref pops the function and keeps it in the registry under an integer, so a frame
        // fetches it without looking up a global by name.
        const int draw = luaL_ref(L, LUA_REGISTRYINDEX);
        long heap = 0, interface = 0, lua = 0, counted = 0;
        // Stays true through the whole first iteration, where only frame 0 is left out of the
        // counts. Three iterations count 999 + 1000 + 1000 = 2999 frames.
        bool first = true;
        for (auto _ : state) {
            for (int frame = 0; frame < kFrames; ++frame) {
                // The counters run on from earlier runs and from setup, so a frame's share is the
                // difference between two readings.
                const long heap_before = gHeapAllocations.load(), ui_before = gInterfaceAllocations.load(),
                           lua_before = level.lua_allocator.allocations;
                level.scripts.ApplySimulatedInput();
                kx::ui::BeginInterfaceFrame(1.0f / 60.0f, 1280, 720);
                // Raised only between the begin and finish calls, the span in which the script's
                // ui calls run.
                level.context.ui_frame_open = true;
                // The call pops the function and asks for no results, so the Lua stack has the
                // same height after every good frame.
                lua_rawgeti(L, LUA_REGISTRYINDEX, draw);
                if (lua_pcall(L, 0, 0, 0) != LUA_OK) {
                    state.SkipWithError(lua_tostring(L, -1));
                    break;
                }
                kx::ui::FinishInterfaceFrame(false);
                level.context.ui_frame_open = false;
                // The first frame makes the window, its ids and the rows; after it nothing
                // should be made again.
                if (!first || frame >= 1) {
                    heap += gHeapAllocations.load() - heap_before;
                    interface += gInterfaceAllocations.load() - ui_before;
                    lua += level.lua_allocator.allocations - lua_before;
                    ++counted;
                }
            }
            first = false;
        }
        luaL_unref(L, LUA_REGISTRYINDEX, draw);
        // These are totals over the counted frames, not averages; frames_counted is the number to
        // divide by.
        state.counters["heap_allocs_after_first"] = static_cast<double>(heap);
        state.counters["ui_allocs_after_first"] = static_cast<double>(interface);
        state.counters["lua_allocs_after_first"] = static_cast<double>(lua);
        state.counters["frames_counted"] = static_cast<double>(counted);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
    }
    kx::ui::ShutdownInterface();
}

// The same window as the engine's themed menu makes it: its placement, colours, style variables,
// panel clip and title, each button with its colours and rounding, sliders and the input with the
// input style.
void PeerFrame(float& volume, float& gain, char* name, size_t name_size) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // A reference to the live style, so it shows pushed values until they are popped.
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::GetBackgroundDrawList();
    // The pivot of one half puts the window's centre on the point: (640, 396) on a 1280 x 720
    // display.
    ImGui::SetNextWindowPos(ImVec2(0.5f * display.x, 0.55f * display.y), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(0.95f * display.x, 0.88f * display.y));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.1f, 0.1f, 0.12f, 0.9f));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.95f, 0.95f, 0.95f, 1.0f));
    const ImVec4 input(0x20 / 255.0f, 0x24 / 255.0f, 0x30 / 255.0f, 1.0f);
    // The hover colour is derived from the input colour: red 0x20 is about 0.125, which gives 1.2
    // * 0.125 + 0.04 = 0.19.
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(1.2f * input.x + 0.04f, 1.2f * input.y + 0.04f,
                                                          1.2f * input.z + 0.04f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, input);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, input);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(28.0f, 22.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10.0f, 10.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, style.ScrollbarSize);
    ImGui::Begin("##menu_Main", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoSavedSettings);
    ImGui::SetWindowFontScale(1.0f);
    const ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    ImGui::PushClipRect(ImVec2(wp.x + 2, wp.y + 2), ImVec2(wp.x + ws.x - 2, wp.y + ws.y - 2), true);
    const ImVec2 title = ImGui::CalcTextSize("Main");
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - title.x) * 0.5f);
    // Text added straight to the draw list does not move the cursor, so the Dummy after it
    // reserves the title's space.
    ImGui::GetWindowDrawList()->AddText(ImGui::GetCursorScreenPos(), ImGui::GetColorU32(ImGuiCol_Text), "Main");
    ImGui::Dummy(title);
    ImGui::Spacing();
    // Read before any frame padding is pushed; input_style uses it to make the inputs as tall as
    // the buttons.
    const float button_height = 2.0f * style.FramePadding.y + 26.0f;
    static const char* labels[12] = {"Button 1", "Button 2", "Button 3",  "Button 4",  "Button 5",  "Button 6",
                                     "Button 7", "Button 8", "Button 9", "Button 10", "Button 11", "Button 12"};
    for (const char* label : labels) {
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.2f, 0.333f, 0.8f, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.267f, 0.4f, 0.867f, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.133f, 0.2f, 0.6f, 1.0f));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
        ImGui::Button(label, ImVec2(420.0f, button_height));
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(3);
    }
    // Leaves two style variables pushed, which the caller pops after its widget. The padding
    // centres the text: a height of 32 and a font of 13 give 9.5 above and below. The max keeps
    // the style's own padding for large fonts.
    const auto input_style = [&] {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(style.FramePadding.x,
                                   std::max((button_height - ImGui::GetFontSize()) * 0.5f, style.FramePadding.y)));
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
        ImGui::SetNextItemWidth(420.0f);
    };
    input_style();
    // Text after ## only forms the id and is not shown, so the name is put into the value format,
    // as in "Volume: 0.50".
    ImGui::SliderFloat("##Volume", &volume, 0.0f, 1.0f, "Volume: %.2f", ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopStyleVar(2);
    input_style();
    ImGui::SliderFloat("##Gain", &gain, 0.0f, 1.0f, "Gain: %.1f", ImGuiSliderFlags_AlwaysClamp);
    ImGui::PopStyleVar(2);
    input_style();
    ImGui::InputTextWithHint("##Name", "Name", name, name_size);
    ImGui::PopStyleVar(2);
    ImGui::Dummy(ImVec2(1.0f, 0.0f));
    ImGui::PopClipRect();
    ImGui::End();
    // Pops must match the pushes before Begin: three variables and six colours.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(6);
}

void BM_Menu_Peer(benchmark::State& state) {
    if (!StartInterface(state)) return;
    float volume = 0.5f, gain = 0.25f;
    // A fixed buffer that the input edits in place, so its size is passed along as the limit.
    char name[256] = "Ada";
    long heap = 0, interface = 0;
    bool first = true;
    for (auto _ : state) {
        for (int frame = 0; frame < kFrames; ++frame) {
            const long heap_before = gHeapAllocations.load(), ui_before = gInterfaceAllocations.load();
            kx::ui::BeginInterfaceFrame(1.0f / 60.0f, 1280, 720);
            PeerFrame(volume, gain, name, sizeof name);
            kx::ui::FinishInterfaceFrame(false);
            // The same rule as in the binding, so both totals leave out one frame per run.
            if (!first || frame >= 1) {
                heap += gHeapAllocations.load() - heap_before;
                interface += gInterfaceAllocations.load() - ui_before;
            }
        }
        first = false;
    }
    // The library's own: a window that sizes itself is drawn first in its second frame.
    state.counters["heap_allocs_after_first"] = static_cast<double>(heap);
    state.counters["ui_allocs_after_first"] = static_cast<double>(interface);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
    kx::ui::ShutdownInterface();
}

BENCHMARK(BM_Menu_Binding)->Name("Menu/binding")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Menu_Peer)->Name("Menu/peer")->Unit(benchmark::kMillisecond);

} // namespace
