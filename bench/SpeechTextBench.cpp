// The speech text of a busy frame, drawn 1,000 times in a headless interface: 3 subtitle rows
// (named speakers, coloured names) and 20 speech bubbles of speakers spread in front of the
// camera. `quillmoor` is FaceSpeech::DrawSubtitlesAndBubbles onto the interface's foreground
// canvas; `peer` writes the same Dear ImGui draw-list calls out by hand over flat arrays of the
// speakers' points and texts (the projection, the fades, the measures, boxes, pointers and texts).
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_SpeechTextBench quillmoor peer
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "gameplay/FaceSpeech.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "ui/Captions.h"
#include "ui/Interface.h"
#include "ui/TextCanvas.h"
#include "SameWork.h"

namespace {

// Times the same speech text drawn two ways, each iteration covering a block of whole interface
// frames. One side builds a scene of speaking entities and lets the engine find, project and draw
// them; the other keeps only points and strings and issues the draw calls itself. Both take their
// speakers from the same small index functions, so positions and wording agree. Each starts its
// own interface, begins and finishes every frame around the drawing, and shuts the interface down
// before handing its first frame's counts to SameWork under a shared key.
constexpr int kFrames = 1000, kRows = 3, kBubbles = 20;
constexpr int kW = 1920, kH = 1080;

// Five speakers to a rank, 2 units apart, each rank 3 units farther off: index 7 stands at x = 2 *
// 2 - 4 = 0, z = -6 - 3 = -9.
glm::vec3 SpeakerPoint(int i) { return glm::vec3(float(i % 5) * 2.0f - 4.0f, 0.0f, -6.0f - float(i / 5) * 3.0f); }
std::string BubbleText(int i) { return "Over here, number " + std::to_string(i) + "!"; }
std::string RowText(int i) { return "Hold the gate until the bells ring " + std::to_string(i); }
std::string RowName(int i) { return "Guard " + std::to_string(i); }

// What a frame drew: the foreground list's vertex and index counts, read before it is finished.
std::string Drawn() {
    const ImDrawList* l = ImGui::GetForegroundDrawList();
    return std::to_string(l->VtxBuffer.Size) + " vertices, " + std::to_string(l->IdxBuffer.Size) + " indices";
}

struct SpeechLevel {
    kx::Scene scene;
    kx::FaceSpeech speech;
    kx::Camera camera;

    SpeechLevel() {
        camera.position = glm::vec3(0.0f, 1.7f, 0.0f);
        for (int i = 0; i < kRows + kBubbles; ++i) {
            kx::Transform t;
            t.position = SpeakerPoint(i);
            const entt::entity e = scene.CreateEntity("Speaker", t);
            kx::SpokenLine& line = speech.lines[e];
            line.id = i + 1;
            line.elapsed = 1.0f;
            // The first kRows speakers get only a subtitle and the rest only a bubble, so indices
            // 3 to 22 are the bubbles.
            line.subtitle = i < kRows;
            line.bubble = i >= kRows;
            line.text = i < kRows ? RowText(i) : BubbleText(i);
            line.name = i < kRows ? RowName(i) : "";
        }
        // Once is enough: the speakers aren't moved after this.
        scene.UpdateWorldTransforms();
    }
};

void Engine(benchmark::State& state) {
    kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr);
    SpeechLevel level;
    std::string drawn;
    for (auto _ : state) {
        for (int f = 0; f < kFrames; ++f) {
            kx::ui::BeginInterfaceFrame(1.0f / 60.0f, kW, kH);
            kx::ForegroundCanvas canvas;
            level.speech.DrawSubtitlesAndBubbles(level.scene, level.camera, kW, kH, canvas);
            // The counts must be taken between the drawing and FinishInterfaceFrame; one frame in
            // each block keeps the string building out of nearly all the timed work.
            if (f == 0) drawn = Drawn();
            kx::ui::FinishInterfaceFrame(false);
        }
    }
    kx::ui::ShutdownInterface();
    bench::SameWork(state, "SpeechText", drawn);
}
BENCHMARK(Engine)->Name("SpeechText/quillmoor")->Unit(benchmark::kMillisecond);

void HandBubble(ImDrawList* l, ImFont* font, float base, const glm::mat4& vp, const glm::vec3& eye, const glm::vec3& at,
                const std::string& text) {
    const float d = glm::distance(eye, at);
    const glm::vec4 c = vp * glm::vec4(at + glm::vec3(0.0f, 2.1f, 0.0f), 1.0f);
    // The w test comes first, so a point behind or almost at the eye never reaches the division.
    // The 1.2 limit keeps bubbles whose tip is slightly off screen.
    if (c.w <= 0.05f || std::abs(c.x / c.w) > 1.2f || std::abs(c.y / c.w) > 1.2f) return;
    // Full strength up to 18 units, gone at 30. A speaker 24 away gets 0.5 * 235 = 117.
    const int alpha = int(std::clamp(1.0f - (d - 18.0f) / 12.0f, 0.0f, 1.0f) * 235.0f);
    if (alpha <= 4) return;
    const float size = base * std::clamp(1.15f - d / 30.0f * 0.35f, 0.8f, 1.15f);
    const ImVec2 t = font->CalcTextSizeA(size, FLT_MAX, 280.0f, text.data(), text.data() + text.size());
    // Clip space runs from -1 to 1 with y up, pixels from the top down, hence the flip: a y of 0.5
    // lands at 0.25 * 1080 = 270.
    const float sx = (c.x / c.w * 0.5f + 0.5f) * kW, sy = (1.0f - (c.y / c.w * 0.5f + 0.5f)) * kH;
    const ImU32 fill = IM_COL32(250, 246, 236, alpha);
    // The box ends 10 pixels above the projected point, leaving room for the pointer, and pads the
    // text by 10 at the sides and 6 above and below.
    l->AddRectFilled(ImVec2(sx - t.x / 2 - 10, sy - t.y - 22), ImVec2(sx + t.x / 2 + 10, sy - 10), fill, 9.0f);
    l->AddTriangleFilled(ImVec2(sx - 7, sy - 10), ImVec2(sx + 7, sy - 10), ImVec2(sx, sy), fill);
    l->AddText(font, size, ImVec2(sx - t.x / 2, sy - t.y - 16), IM_COL32(30, 24, 18, alpha), text.data(),
               text.data() + text.size(), 280.0f);
}

void HandRows(ImDrawList* l, ImFont* font, float base, const std::vector<std::string>& names,
              const std::vector<std::string>& texts) {
    const float size = base * 1.1f;
    float y = 0.86f * kH;
    // Rows stack upwards from 86% of the height, so the last one is placed first and sits lowest.
    for (int i = kRows - 1; i >= 0; --i) {
        const std::string prefix = names[i] + ": ";
        const float pw = font->CalcTextSizeA(size, FLT_MAX, 0.0f, prefix.data(), prefix.data() + prefix.size()).x;
        // Name and text share one width limit, here 900 since 0.7 * 1920 is 1344; a prefix 80 wide
        // leaves 820 for wrapping.
        const float wrap = std::min(900.0f, 0.7f * kW) - pw;
        const ImVec2 t = font->CalcTextSizeA(size, FLT_MAX, wrap, texts[i].data(), texts[i].data() + texts[i].size());
        const float x = 0.5f * kW - (pw + t.x) / 2;
        y -= t.y;
        l->AddRectFilled(ImVec2(x - 10, y - 5), ImVec2(x + pw + t.x + 10, y + t.y + 5), IM_COL32(0, 0, 0, 153), 5.0f);
        const kx::Rgba c = kx::Captions::SpeakerColor(names[i]);
        l->AddText(font, size, ImVec2(x, y), ImGui::ColorConvertFloat4ToU32(ImVec4(c[0], c[1], c[2], 1.0f)),
                   prefix.data(), prefix.data() + prefix.size());
        l->AddText(font, size, ImVec2(x + pw, y), IM_COL32(255, 255, 255, 255), texts[i].data(),
                   texts[i].data() + texts[i].size(), wrap);
        // Less the 5 pixels of padding on each box, this leaves 4 between neighbours.
        y -= 14.0f;
    }
}

void Peer(benchmark::State& state) {
    kx::ui::StartInterface(kx::ui::InterfaceBackend::Headless, nullptr);
    kx::Camera camera;
    camera.position = glm::vec3(0.0f, 1.7f, 0.0f);
    std::vector<glm::vec3> points;
    std::vector<std::string> bubbles, names, texts;
    for (int i = 0; i < kRows; ++i) names.push_back(RowName(i)), texts.push_back(RowText(i));
    // Starting at kRows gives these bubbles the same speakers as the engine's level.
    for (int i = kRows; i < kRows + kBubbles; ++i) points.push_back(SpeakerPoint(i)), bubbles.push_back(BubbleText(i));
    std::string drawn;
    for (auto _ : state) {
        for (int f = 0; f < kFrames; ++f) {
            kx::ui::BeginInterfaceFrame(1.0f / 60.0f, kW, kH);
            ImDrawList* l = ImGui::GetForegroundDrawList();
            ImFont* font = ImGui::GetFont();
            const float base = ImGui::GetFontSize();
            const glm::mat4 vp = camera.ProjectionMatrix(float(kW) / kH) * camera.ViewMatrix();
            for (int i = 0; i < kBubbles; ++i) HandBubble(l, font, base, vp, camera.position, points[i], bubbles[i]);
            HandRows(l, font, base, names, texts);
            if (f == 0) drawn = Drawn();
            kx::ui::FinishInterfaceFrame(false);
        }
    }
    kx::ui::ShutdownInterface();
    bench::SameWork(state, "SpeechText", drawn);
}
BENCHMARK(Peer)->Name("SpeechText/peer")->Unit(benchmark::kMillisecond);

} // namespace
