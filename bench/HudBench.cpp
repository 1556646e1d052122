// The HUD of a busy frame, drawn 1,000 times in a headless interface: 16 HUD texts (every other
// one with a "{@action}" glyph token), 8 bars, a title card and 4 captions. `engine` is the
// application's DrawMenus over a level's script values; `peer` writes the same draw-list calls
// out by hand (boxes, texts, key caps, bars, the title's shadow, the captions' boxes) with the
// glyph labels known in advance. `split` splits a 6-token prompt into a reused segment list and
// `split_fresh` into a new one, both counting operator new per call.
//
// Ratios, engine over peer:
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_HudBench engine peer
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cfloat>
#include <string>
#include <vector>

#include "app/Application.h"
#include "ui/Interface.h"
#include "ui/Prompts.h"

#include "HeapCount.h"
#include "SameWork.h"

namespace {

// One iteration draws all of these frames, so its time in milliseconds reads directly as
// microseconds per frame.
constexpr int kFrames = 1000;
constexpr int kW = 1920, kH = 1080;

// Even numbers carry the token and odd ones are plain: 0 gives "{@jump} to climb 0" and 1 gives
// "Gold collected: 1".
std::string TextOf(int i) {
    return i % 2 == 0 ? "{@jump} to climb " + std::to_string(i) : "Gold collected: " + std::to_string(i);
}

void FillContext(kx::Application& app) {
    app.input.Update(nullptr, 1.0f / 60.0f);
    // Starting at 100 gives every key three digits, so sorting by name keeps the numeric order in
    // which Peer draws its texts; "t10" would sort before "t2".
    for (int i = 0; i < 16; ++i) app.context.hud_values["t" + std::to_string(100 + i)] = TextOf(i);
    // Values run from 0.1 to 0.8, followed by the colour. Peer's numbers follow from these: 0.1 of
    // a 260-pixel bar is its 26-pixel step, and 0.2, 0.8, 0.3 is its 51, 204, 76. Change both
    // together.
    for (int i = 0; i < 8; ++i) app.context.hud_bars["bar " + std::to_string(i)] = {0.1f * static_cast<float>(i + 1), 0.2f, 0.8f, 0.3f};
    app.context.ui_title = "The Drowned Keep";
    app.context.ui_subtitle = "Chapter two";
    app.context.title_time = 4.0f;
    app.accessibility.captions = true;
    for (const char* c : {"[Thunder]", "[Door creaks]", "[Footsteps]", "[Wind]"}) app.captions.Show(c, std::nullopt, 1e6f);
    app.menus.hud.player_controls_on = true;
}

// What the last frame drew: its vertices and indices, every draw list together.
std::string FrameDrawn() {
    // The draw data holds from the end of a frame until the next one begins, so this is called
    // after the last frame and before the interface shuts down.
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data || !data->Valid) return "nothing drawn";
    return std::to_string(data->TotalVtxCount) + " vertices, " + std::to_string(data->TotalIdxCount) + " indices";
}

void Engine(benchmark::State& state) {
    kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr);
    kx::Application app;
    FillContext(app);
    for (auto _ : state) {
        for (int f = 0; f < kFrames; ++f) {
            kx::ui::BeginInterfaceFrame(1.0f / 60.0f, kW, kH);
            app.menus.DrawMenus();
            kx::ui::FinishInterfaceFrame(false);
        }
    }
    // Peer reports its counts under the same name, so a change to what the HUD draws needs the
    // same change in Peer's hand-written calls.
    bench::SameWork(state, "hud", FrameDrawn());
    kx::ui::ShutdownInterface();
}

// The key cap of a label, as the engine draws it, by hand.
float KeyCap(ImDrawList* l, ImFont* font, float fs, float x, float y, const char* label) {
    const float c = 1.25f * fs;
    const ImVec2 t = font->CalcTextSizeA(0.8f * fs, FLT_MAX, 0.0f, label);
    // At least as wide as the cap is high, so a one-letter label gets a square key. At a font size
    // of 20, c is 25: a label 5 wide gives 25, and one 40 wide gives 52.5.
    const float kw = std::max(c, 0.5f * c + t.x);
    // The dark base comes first and reaches down to c, while the face stops at 0.9 c, so a strip
    // of it shows below as the key's edge.
    l->AddRectFilled(ImVec2(x, y + 0.06f * c), ImVec2(x + kw, y + c), IM_COL32(20, 20, 24, 230), 0.18f * c);
    l->AddRectFilled(ImVec2(x, y), ImVec2(x + kw, y + 0.9f * c), IM_COL32(235, 235, 240, 255), 0.18f * c);
    l->AddRect(ImVec2(x, y), ImVec2(x + kw, y + 0.9f * c), IM_COL32(120, 120, 130, 255), 0.18f * c, 0, 1.0f);
    // Centred on the face, 0.9 c high, and not on the whole cap.
    l->AddText(font, 0.8f * fs, ImVec2(x + 0.5f * (kw - t.x), y + 0.5f * (0.9f * c - t.y)), IM_COL32(25, 25, 30, 255), label);
    return kw;
}

void Peer(benchmark::State& state) {
    kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr);
    std::vector<std::string> texts, bars;
    // The token is left out of the even texts because the cap is drawn separately. The space after
    // it stays, since it belongs to the text.
    for (int i = 0; i < 16; ++i) texts.push_back(i % 2 == 0 ? " to climb " + std::to_string(i) : TextOf(i));
    for (int i = 0; i < 8; ++i) bars.push_back("bar " + std::to_string(i));
    // The reverse of the order in which FillContext shows them: the newest caption is drawn lowest
    // and the older ones above it.
    const char* captions[4] = {"[Wind]", "[Footsteps]", "[Door creaks]", "[Thunder]"};
    for (auto _ : state) {
        for (int f = 0; f < kFrames; ++f) {
            kx::ui::BeginInterfaceFrame(1.0f / 60.0f, kW, kH);
            // List, font and size are fetched anew inside each frame, because beginning a frame
            // resets the list and sets the current font.
            ImDrawList* l = ImGui::GetForegroundDrawList();
            ImFont* font = ImGui::GetFont();
            const float fs = ImGui::GetFontSize();
            l->AddCircleFilled(ImVec2(kW / 2.0f, kH / 2.0f), 2.5f, IM_COL32(255, 255, 255, 230));
            float y = 12.0f;
            for (int i = 0; i < 16; ++i) {
                const ImVec2 t = font->CalcTextSizeA(fs, FLT_MAX, 0.0f, texts[static_cast<size_t>(i)].c_str());
                const bool glyph = i % 2 == 0;
                // The box is drawn before the cap, so the cap's width is needed early. This
                // repeats KeyCap's formula (0.625 is half of 1.25) and adds the gap of 0.15 fs; if
                // the two drift apart, the box no longer fits its contents.
                const float capW = glyph ? std::max(1.25f * fs, 0.625f * fs + font->CalcTextSizeA(0.8f * fs, FLT_MAX, 0.0f, "Space").x) + 0.15f * fs : 0.0f;
                const float w = t.x + capW, h = glyph ? 1.25f * fs : t.y;
                // Lines are aligned to the right with 8 pixels of padding. For w = 200 the box
                // spans 1696 to 1912 and its contents 1704 to 1904.
                l->AddRectFilled(ImVec2(kW - w - 24, y - 3), ImVec2(kW - 8, y + h + 3), IM_COL32(0, 0, 0, 120), 4);
                float x = kW - w - 16;
                // KeyCap returns the width without the gap, so the gap is added here.
                if (glyph) x += KeyCap(l, font, fs, x, y, "Space") + 0.15f * fs;
                // A line with a cap is higher than its text, so the text moves down by half the
                // difference, 0.125 fs. On a plain line h is the text's own height.
                l->AddText(font, fs, ImVec2(x, y + (h - fs) * 0.5f), IM_COL32(255, 255, 255, 255), texts[static_cast<size_t>(i)].c_str());
                y += h + 10;
            }
            // Bars stack upwards from the bottom: the first at 1046, the eighth at 1046 - 7 * 26 =
            // 864.
            y = kH - 34.0f;
            for (int i = 0; i < 8; ++i, y -= 26) {
                l->AddRectFilled(ImVec2(22, y - 2), ImVec2(286, y + 16), IM_COL32(0, 0, 0, 150), 4);
                l->AddRectFilled(ImVec2(24, y), ImVec2(24 + 26.0f * static_cast<float>(i + 1), y + 14), IM_COL32(51, 204, 76, 230), 3);
                l->AddText(font, fs, ImVec2(294, y - 3), IM_COL32(255, 255, 255, 200), bars[static_cast<size_t>(i)].c_str());
            }
            const ImVec2 t = font->CalcTextSizeA(fs, FLT_MAX, 0.0f, "The Drowned Keep");
            const float tx = kW / 2.0f - t.x / 2, ty = 0.3f * kH;
            // The shadow has to go in before the title, as later calls draw over earlier ones.
            l->AddText(font, fs, ImVec2(tx + 2, ty + 3), IM_COL32(0, 0, 0, 160), "The Drowned Keep");
            l->AddText(font, fs, ImVec2(tx, ty), IM_COL32(255, 236, 200, 255), "The Drowned Keep");
            const ImVec2 s = font->CalcTextSizeA(fs, FLT_MAX, 0.0f, "Chapter two");
            l->AddText(font, fs, ImVec2(kW / 2.0f - s.x / 2, ty + t.y + 6), IM_COL32(230, 230, 230, 230), "Chapter two");
            float cy = kH * 0.7f;
            for (const char* c : captions) {
                const ImVec2 m = font->CalcTextSizeA(fs, FLT_MAX, 0.0f, c);
                l->AddRectFilled(ImVec2(kW / 2.0f - m.x / 2 - 8, cy - 4), ImVec2(kW / 2.0f + m.x / 2 + 8, cy + m.y + 4), IM_COL32(0, 0, 0, 150), 4);
                l->AddText(font, fs, ImVec2(kW / 2.0f - m.x / 2, cy), IM_COL32(255, 220, 140, 255), c);
                // Each caption moves the next one up by its own height and 10 pixels, starting
                // from 756.
                cy -= m.y + 10;
            }
            kx::ui::FinishInterfaceFrame(false);
        }
    }
    bench::SameWork(state, "hud", FrameDrawn());
    kx::ui::ShutdownInterface();
}

constexpr const char* kSixTokens = "{@jump} {@use} then {@sprint:playstation} or {@pause} and {@grab}, {@throw}";

void Split(benchmark::State& state) {
    kx::InputMap map;
    map.Update(nullptr, 1.0f / 60.0f);
    std::vector<kx::PromptSegment> segments;
    // This first call lets the list grow to its size before counting starts, so the figure shows
    // what a reused list costs and not its first filling.
    kx::SplitPrompt(kSixTokens, map.actions, segments);
    long calls = 0;
    // Read after the warm-up call. The counter covers the whole program and is never reset, so
    // only the difference counts.
    const long before = gHeapAllocations;
    for (auto _ : state) {
        kx::SplitPrompt(kSixTokens, map.actions, segments);
        benchmark::DoNotOptimize(segments.data());
        ++calls;
    }
    state.counters["allocations_per_call"] = static_cast<double>(gHeapAllocations - before) / static_cast<double>(calls);
    state.counters["segments"] = static_cast<double>(segments.size());
}

void SplitFresh(benchmark::State& state) {
    kx::InputMap map;
    map.Update(nullptr, 1.0f / 60.0f);
    long calls = 0;
    const long before = gHeapAllocations;
    for (auto _ : state) {
        // The list is made and freed within each pass, so its storage is allocated anew every
        // time, unlike in Split.
        std::vector<kx::PromptSegment> segments = kx::SplitPrompt(kSixTokens, map.actions);
        benchmark::DoNotOptimize(segments.data());
        ++calls;
    }
    state.counters["allocations_per_call"] = static_cast<double>(gHeapAllocations - before) / static_cast<double>(calls);
}

BENCHMARK(Engine)->Name("engine")->Unit(benchmark::kMillisecond);
BENCHMARK(Peer)->Name("peer")->Unit(benchmark::kMillisecond);
BENCHMARK(Split)->Name("split");
BENCHMARK(SplitFresh)->Name("split_fresh");

} // namespace
