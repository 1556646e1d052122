// Occlusion culling of the OpenGL frame: after frustum culling, the items that fill most of the
// view are drawn into the software occlusion buffer and every item still in the main view is
// tested against it; the hidden ones leave the main view before anything is drawn.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <glm/geometric.hpp>

#include "base/JobPool.h"
#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxOccluders = 48;
constexpr size_t kMaxOccluderIndices = 12288;   // 4,096 triangles a part
constexpr float kMinOccluderScore = 0.15f;      // share of the view's height
constexpr uint32_t kProfileCalls = 240;

float Ms(Clock::time_point a, Clock::time_point b) {
    // A steady clock never runs back; should it, the span counts 0 ms.
    return std::max(0.0f, std::chrono::duration<float, std::milli>(b - a).count());
}

// The process-wide timings behind KX_PROFILE_OCCLUSION (render thread only).
struct OcclusionProfile {
    bool read = false, on = false;
    float pick = 0.0f, raster = 0.0f, levels = 0.0f, test = 0.0f;
    uint32_t calls = 0;
};
OcclusionProfile g_profile;

bool DrawsAsOccluder(const MeshPart& part) {
    if (!part.mesh || part.mesh->indices.size() > kMaxOccluderIndices) return false;
    return !part.material || (part.material->alpha_mode != 1 && part.material->alpha_mode != 2);
}

// Scores: the share of the view's height each candidate's bounding sphere spans. The best
// kMaxOccluders lead `occluder_order`; answers how many are chosen.
size_t PickOccluders(Renderer& r, const Camera& camera) {
    const std::vector<DrawItem>& items = r.frame.gather.items;
    const bool ortho = camera.orthographic;
    const float viewHeight = ortho ? camera.ortho_height : 2.0f * std::tan(glm::radians(camera.VerticalFov()) * 0.5f);
    r.occluder_scores.resize(items.size());
    const glm::vec3 eye = camera.position;
    std::vector<float>& scores = r.occluder_scores;
    JobPool::ParallelFor(items.size(), 1024, [&](uint64_t a, uint64_t e) {
        for (uint64_t i = a; i < e; ++i) {
            const DrawItem& it = items[i];
            float score = 0.0f;
            if ((it.view_mask & 1u) && it.bounds_valid && !it.singly && !it.has_blended && it.renderer) {
                const float radius = glm::length(it.half);
                score = ortho ? 2.0f * radius / viewHeight
                              : 2.0f * radius / (std::max(0.1f, glm::length(it.centre - eye) - radius) * viewHeight);
                if (!(score > kMinOccluderScore)) score = 0.0f;
            }
            scores[i] = score;
        }
    });
    std::vector<std::pair<float, uint32_t>>& order = r.occluder_order;
    order.clear();
    for (size_t i = 0; i < items.size(); ++i)
        if (scores[i] > 0.0f) order.emplace_back(scores[i], static_cast<uint32_t>(i));
    const size_t chosen = std::min(kMaxOccluders, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(chosen), order.end(),
                      [](const auto& x, const auto& y) { return x.first > y.first; });
    return chosen;
}

// The chosen occluders' coarsest level of detail, opaque parts of at most 4,096 triangles, into
// the buffer; answers how many drew.
int32_t RasterizeOccluders(Renderer& r, const glm::mat4& view_proj, size_t chosen) {
    const std::vector<DrawItem>& items = r.frame.gather.items;
    const std::vector<glm::mat4>& models = r.frame.gather.models;
    r.occlusion_buffer.Begin(view_proj);
    int32_t occluders = 0, triangles = 0;
    for (size_t c = 0; c < chosen; ++c) {
        const uint32_t index = r.occluder_order[c].second;
        const MeshRenderer& mr = *items[index].renderer;
        const std::vector<MeshPart>& parts = mr.lods.empty() ? mr.parts : mr.lods.back().parts;
        bool drawn = false;
        for (const MeshPart& part : parts) {
            if (!DrawsAsOccluder(part)) continue;
            triangles += r.occlusion_buffer.Rasterize(*part.mesh, models[index]);
            // A broken mesh (positions not finite, indices past its vertices) is refused; its
            // item is still tested and drawn like any other.
            drawn = drawn || !r.occlusion_buffer.Refused();
        }
        if (drawn) ++occluders;
    }
    r.frame.stats.occluders = occluders;
    r.frame.stats.occluder_triangles = triangles;
    return occluders;
}

// Every item in the main view whose box the buffer hides leaves it, counted with its triangles.
void CullHiddenItems(Renderer& r) {
    std::vector<DrawItem>& items = r.frame.gather.items;
    std::atomic<int32_t> culled{0};
    std::atomic<int64_t> culledTriangles{0};
    const OcclusionBuffer& buffer = r.occlusion_buffer;
    JobPool::ParallelFor(items.size(), 256, [&](uint64_t a, uint64_t e) {
        int32_t n = 0;
        int64_t tris = 0;
        for (uint64_t i = a; i < e; ++i) {
            DrawItem& it = items[i];
            if (!(it.view_mask & 1u) || !it.bounds_valid || buffer.TestBox(it.centre, it.half)) continue;
            it.view_mask &= ~1u;
            ++n;
            if (it.parts)
                for (const MeshPart& p : *it.parts)
                    if (p.mesh) tris += static_cast<int64_t>(p.mesh->indices.size() / 3);
        }
        culled.fetch_add(n, std::memory_order_relaxed);
        culledTriangles.fetch_add(tris, std::memory_order_relaxed);
    });
    r.frame.stats.occluded = culled.load();
    r.frame.stats.occluded_triangles = culledTriangles.load();
}

} // namespace

void Renderer::CullOcclusion(const glm::mat4& view_proj, const Camera& camera) {
    const Clock::time_point start = Clock::now();
    if (!g_profile.read) {
        g_profile.read = true;
        g_profile.on = std::getenv("KX_PROFILE_OCCLUSION") != nullptr;
    }
    RenderStats& stats = frame.stats;
    Clock::time_point picked = start, rastered = start, levelled = start;
    bool built = false;
    // The whole call's time and the profile are noted however the call is left.
    struct Finish {
        Renderer& r;
        const Clock::time_point& start;
        const Clock::time_point &picked, &rastered, &levelled;
        const bool& built;
        size_t items;
        ~Finish() {
            const Clock::time_point end = Clock::now();
            r.frame.stats.occlusion_ms = Ms(start, end);
            if (!g_profile.on) return;
            g_profile.pick += Ms(start, picked);
            g_profile.raster += Ms(picked, rastered);
            g_profile.levels += built ? Ms(rastered, levelled) : 0.0f;
            g_profile.test += Ms(built ? levelled : rastered, end);
            if (++g_profile.calls < kProfileCalls) return;
            const float n = static_cast<float>(kProfileCalls);
            const float pick = g_profile.pick / n, raster = g_profile.raster / n, levels = g_profile.levels / n,
                        test = g_profile.test / n;
            Log(LogLevel::Info, "occlusion: %.3f ms (pick %.3f, raster %.3f, levels %.3f, test %.3f), %d items",
                pick + raster + levels + test, pick, raster, levels, test, static_cast<int>(items));
            g_profile = OcclusionProfile{true, true};
        }
    } finish{*this, start, picked, rastered, levelled, built, frame.gather.items.size()};

    const size_t chosen = PickOccluders(*this, camera);
    picked = Clock::now();
    const int32_t occluders = RasterizeOccluders(*this, view_proj, chosen);
    rastered = Clock::now();
    stats.occlusion_raster_ms = Ms(start, rastered);
    stats.occluded_triangles = 0;
    if (occluders == 0) return;
    occlusion_buffer.BuildLevels();
    built = true;
    levelled = Clock::now();
    CullHiddenItems(*this);
}

} // namespace kx
