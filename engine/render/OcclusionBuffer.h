#pragma once
// The software occlusion buffer both renderers share: a small CPU depth buffer into which a
// handful of large opaque meshes (the occluders) are drawn each frame, reduced to a pyramid of
// coarser levels, against which the world box of every drawn item is tested. Beside it, the
// governor that rests the culling while it costs more than it saves.
//
// Order within a frame: Begin; any number of Rasterize; BuildLevels; then TestBox any number of
// times, from several threads at once (the buffer must not change while tests run). Everything
// but TestBox runs on the render thread.
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

class Mesh;

class OcclusionBuffer {
public:
    // Level 0's size, whatever the window's size or aspect.
    static constexpr int32_t kWidth = 256, kHeight = 144;
    // 256x144 down to 2x1: each level halves both sides; the last is the first with a side of 1.
    static constexpr int32_t kLevels = 8;

    // Stores the frame's view-projection (clip depth -1..1, y up); makes the levels on the first
    // call; clears level 0 to 1.0 (the far end). Coarser levels are left for BuildLevels.
    void Begin(const glm::mat4& view_proj);
    // Draws every triangle of the mesh placed by `model`; returns index count / 3 (the triangles
    // submitted, whether or not a pixel was written). A mesh whose positions aren't all finite,
    // or whose indices reach past its vertices, draws nothing and returns 0: such bounds would
    // give the rasteriser loops without an end.
    int32_t Rasterize(const Mesh& mesh, const glm::mat4& model);
    // Whether the last Rasterize refused its mesh.
    bool Refused() const { return refused_; }
    // One triangle of clip-space vertices, cut at the near plane (w = 0.001) and projected.
    void DrawTriangle(const glm::vec4& a, const glm::vec4& b, const glm::vec4& c);
    // One triangle of points (x pixels 0..256, y pixels 0..144, depth 0..1) into level 0, the
    // nearest depth winning; either winding.
    void FillTriangle(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2);
    // Levels 1 to 7 from level 0, each texel the farthest of the four below it.
    void BuildLevels();
    // True when the world-space box (centre, half size) may be visible, false when it is
    // certainly hidden behind what was drawn. Reads the buffer only.
    bool TestBox(const glm::vec3& centre, const glm::vec3& half) const;

    // ---- inspection (tests, the debug views)
    int32_t LevelCount() const { return static_cast<int32_t>(levels_.size()); }
    glm::ivec2 LevelSize(int32_t level) const { return sizes_[static_cast<size_t>(level)]; }
    float Depth(int32_t level, int32_t x, int32_t y) const {
        return levels_[static_cast<size_t>(level)][static_cast<size_t>(y * sizes_[static_cast<size_t>(level)].x + x)];
    }

private:
    glm::mat4 view_proj_{1.0f};
    std::vector<glm::vec4> clip_;                // the mesh being drawn, in clip space
    std::vector<std::vector<float>> levels_;      // row-major, row 0 at clip y = -1
    std::vector<glm::ivec2> sizes_;
    bool refused_ = false;
};

// Decides per frame whether occlusion culling runs: it rests the culling after 30 frames in a
// row in which it cost more than it saved, then tries again after 30, 60, 120, then every 240
// frames until a trial pays. Render thread only; all fields start at zero.
class OcclusionGovernor {
public:
    // Not resting: true. Resting: counts down and allows a trial run when the count runs out.
    bool ShouldRun();
    // Feeds one run's measurements: the culling's milliseconds, the triangles and items it culled.
    // A cost below zero or not finite (a clock that went backwards) counts as 0 ms.
    void Update(float costMs, int64_t culledTriangles, int32_t culledItems);

    bool Resting() const { return resting_; }
    bool HasSample() const { return has_sample_; }
    int32_t Countdown() const { return countdown_; }
    int32_t RetryInterval() const { return retry_interval_; }
    int32_t LosingStreak() const { return losing_streak_; }
    float Cost() const { return cost_; }
    float Saving() const { return saving_; }

private:
    bool resting_ = false;
    bool has_sample_ = false;
    int32_t countdown_ = 0;
    int32_t retry_interval_ = 0;   // 0, 30, 60, 120 or 240 frames
    int32_t losing_streak_ = 0;
    float cost_ = 0.0f;            // milliseconds, smoothed
    float saving_ = 0.0f;
};

} // namespace kx
