/*
 * Draws occluder meshes into a small CPU depth buffer and tests boxes against it. Vertices go to
 * clip space, triangles are cut at the near plane and filled into level 0 with the nearest depth
 * kept, and the coarser levels are then reduced from it by farthest depth. A box test picks a
 * level coarse enough for a few reads and compares the box's nearest depth with the texels there.
 * When a test can't be decided, the box counts as visible. A separate governor weighs smoothed
 * cost against estimated saving and rests the culling when it doesn't pay.
 */
#include "render/OcclusionBuffer.h"

#include <algorithm>
#include <cmath>

#include "render_data/Mesh.h"

namespace kx {

namespace {

// The smallest w that is projected. DrawTriangle cuts triangles here, and TestBox calls a box
// visible when a corner reaches it.
constexpr float kNearW = 0.001f;

// The x interval of one row in which a weight a + b x is non-negative, intersected into [lo, hi].
void NonNegative(double a, double b, double& lo, double& hi) {
    // With almost no slope the weight is constant along the row: a negative one empties the
    // interval, any other leaves it alone.
    if (std::fabs(b) < 1e-12) {
        if (a < 0.0) { lo = 1e30; hi = -1e30; }
        return;
    }
    // The weight changes sign here. For a = -2 and b = 0.5 the root is 4, and the rising weight
    // raises lo to 4.
    const double root = -a / b;
    if (b > 0.0) lo = std::max(lo, root);
    else hi = std::min(hi, root);
}

} // namespace

void OcclusionBuffer::Begin(const glm::mat4& view_proj) {
    view_proj_ = view_proj;
    // The levels are allocated once and kept. Later frames clear only level 0, so the coarser ones
    // hold the previous frame's depths until BuildLevels runs.
    if (levels_.empty()) {
        glm::ivec2 size(kWidth, kHeight);
        for (;;) {
            sizes_.push_back(size);
            levels_.emplace_back(static_cast<size_t>(size.x) * static_cast<size_t>(size.y), 1.0f);
            if (size.x == 1 || size.y == 1) break;
            size = glm::ivec2(std::max(1, size.x / 2), std::max(1, size.y / 2));
        }
    }
    std::fill(levels_[0].begin(), levels_[0].end(), 1.0f);
}

int32_t OcclusionBuffer::Rasterize(const Mesh& mesh, const glm::mat4& model) {
    refused_ = false;
    const glm::mat4 m = view_proj_ * model;
    const size_t vertexCount = mesh.vertices.size();
    // A member, so its memory is reused from mesh to mesh.
    clip_.resize(vertexCount);
    for (size_t i = 0; i < vertexCount; ++i) {
        const glm::vec3& p = mesh.vertices[i].position;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            refused_ = true;
            return 0;
        }
        clip_[i] = m * glm::vec4(p, 1.0f);
    }
    const std::vector<uint32_t>& idx = mesh.indices;
    // All indices are checked before the first triangle is drawn, so a refused mesh leaves the
    // depths untouched.
    for (uint32_t i : idx)
        if (i >= vertexCount) {
            refused_ = true;
            return 0;
        }
    // One or two leftover indices at the end are ignored.
    for (size_t i = 0; i + 2 < idx.size(); i += 3) DrawTriangle(clip_[idx[i]], clip_[idx[i + 1]], clip_[idx[i + 2]]);
    return static_cast<int32_t>(idx.size() / 3);
}

void OcclusionBuffer::DrawTriangle(const glm::vec4& a, const glm::vec4& b, const glm::vec4& c) {
    // Cut at the near plane: the polygon keeps 0, 3 or 4 vertices.
    const glm::vec4 in[3] = {a, b, c};
    // Cutting a triangle by one plane leaves at most four corners, which is all this holds.
    glm::vec4 poly[4];
    int n = 0;
    for (int e = 0; e < 3; ++e) {
        const glm::vec4& s = in[e];
        const glm::vec4& t = in[(e + 1) % 3];
        const bool sIn = s.w > kNearW, tIn = t.w > kNearW;
        if (sIn) poly[n++] = s;
        if (sIn != tIn) {
            // The point on the edge where w equals kNearW. From w 1.001 to w -0.999, k is 0.5.
            // Without the cut, the division below would meet a zero or negative w and mirror
            // points from behind the eye.
            const float k = (kNearW - s.w) / (t.w - s.w);
            poly[n++] = s + (t - s) * k;
        }
    }
    if (n < 3) return;
    glm::vec3 p[4];
    for (int i = 0; i < n; ++i) {
        const glm::vec4& v = poly[i];
        // Maps -1..1 to pixels and to depth 0..1: the clip centre lands at x 128, y 72. Y isn't
        // flipped, so row 0 is the bottom of the view.
        p[i] = glm::vec3((v.x / v.w * 0.5f + 0.5f) * static_cast<float>(kWidth),
                         (v.y / v.w * 0.5f + 0.5f) * static_cast<float>(kHeight), v.z / v.w * 0.5f + 0.5f);
    }
    FillTriangle(p[0], p[1], p[2]);
    if (n == 4) FillTriangle(p[0], p[2], p[3]);
}

void OcclusionBuffer::FillTriangle(const glm::vec3& p0, const glm::vec3& p1, const glm::vec3& p2) {
    // Twice the signed area, its sign giving the winding. Slivers close to zero are dropped, as
    // the weights divide by it.
    const float area = (p2.y - p0.y) * (p1.x - p0.x) - (p2.x - p0.x) * (p1.y - p0.y);
    // A point that isn't finite makes the area NaN, which this refuses too.
    if (!(std::fabs(area) >= 1e-6f)) return;
    const float minX = std::min({p0.x, p1.x, p2.x}), maxX = std::max({p0.x, p1.x, p2.x});
    const float minY = std::min({p0.y, p1.y, p2.y}), maxY = std::max({p0.y, p1.y, p2.y});
    if (!std::isfinite(minX) || !std::isfinite(maxX) || !std::isfinite(minY) || !std::isfinite(maxY)) return;
    // Clamped in float before the conversion, so a far-off point can't overflow an int.
    const auto clampPixel = [](float v, int32_t top) {
        return static_cast<int32_t>(std::clamp(v, -1.0f, static_cast<float>(top) + 1.0f));
    };
    // Only pixels whose centres lie within the bounds count. For x from 10.2 to 13.4 these are
    // columns 10 to 12, with centres 10.5 to 12.5.
    const int32_t col0 = std::max(0, clampPixel(std::ceil(minX - 0.5f), kWidth));
    const int32_t col1 = std::min(kWidth - 1, clampPixel(std::floor(maxX - 0.5f), kWidth));
    const int32_t row0 = std::max(0, clampPixel(std::ceil(minY - 0.5f), kHeight));
    const int32_t row1 = std::min(kHeight - 1, clampPixel(std::floor(maxY - 0.5f), kHeight));
    // Off the buffer, or so thin that it falls between pixel centres.
    if (col1 < col0 || row1 < row0) return;

    // Weight of p0 is the edge function of p1 -> p2 over the area, of p1 that of p2 -> p0; each is
    // a + b x along a row: E(s, t, p) = (py - sy)(tx - sx) - (px - sx)(ty - sy).
    const float inv = 1.0f / area;
    const double invD = 1.0 / static_cast<double>(area);
    std::vector<float>& depth = levels_[0];
    for (int32_t row = row0; row <= row1; ++row) {
        const float py = static_cast<float>(row) + 0.5f;
        const double pyD = py;
        // The span in which all three weights are non-negative bounds the work only.
        const double b0 = -(static_cast<double>(p2.y) - p1.y) * invD;
        const double a0 = ((pyD - p1.y) * (static_cast<double>(p2.x) - p1.x) + p1.x * (static_cast<double>(p2.y) - p1.y)) * invD;
        const double b1 = -(static_cast<double>(p0.y) - p2.y) * invD;
        const double a1 = ((pyD - p2.y) * (static_cast<double>(p0.x) - p2.x) + p2.x * (static_cast<double>(p0.y) - p2.y)) * invD;
        double lo = -1e30, hi = 1e30;
        NonNegative(a0, b0, lo, hi);
        NonNegative(a1, b1, lo, hi);
        // The third weight is 1 minus the other two, so its line follows from theirs.
        NonNegative(1.0 - a0 - a1, -b0 - b1, lo, hi);
        // Widened by a pixel on each side so that rounding can't lose a pixel the exact test below
        // would accept: lo = 4.2 starts at column 2.
        const double start = std::max(static_cast<double>(col0), std::floor(lo - 0.5) - 1.0);
        const double end = std::min(static_cast<double>(col1), std::ceil(hi - 0.5) + 1.0);
        if (!(start <= end)) continue;
        float* line = depth.data() + static_cast<size_t>(row) * kWidth;
        for (int32_t col = static_cast<int32_t>(start); col <= static_cast<int32_t>(end); ++col) {
            const float px = static_cast<float>(col) + 0.5f;
            const float w0 = ((py - p1.y) * (p2.x - p1.x) - (px - p1.x) * (p2.y - p1.y)) * inv;
            const float w1 = ((py - p2.y) * (p0.x - p2.x) - (px - p2.x) * (p0.y - p2.y)) * inv;
            const float w2 = 1.0f - w0 - w1;
            // A centre exactly on an edge is kept, so both triangles sharing the edge may write
            // it, and the nearer depth stays.
            if (w0 < 0.0f || w1 < 0.0f || w2 < 0.0f) continue;
            // Depth after the divide by w is linear across the screen, so plain weights are
            // enough.
            const float z = w0 * p0.z + w1 * p1.z + w2 * p2.z;
            // A NaN depth fails these comparisons and is never written, nor is one in front of the
            // near end.
            if (z >= 0.0f && z < line[col]) line[col] = z;
        }
    }
}

// Each level reads the one before it, so they are built in rising order. Triangles drawn after
// this call reach level 0 only.
void OcclusionBuffer::BuildLevels() {
    for (size_t l = 1; l < levels_.size(); ++l) {
        const glm::ivec2 s = sizes_[l - 1], d = sizes_[l];
        const std::vector<float>& src = levels_[l - 1];
        std::vector<float>& dst = levels_[l];
        for (int32_t y = 0; y < d.y; ++y) {
            const float* r0 = src.data() + static_cast<size_t>(2 * y) * s.x;
            const float* r1 = src.data() + static_cast<size_t>(std::min(2 * y + 1, s.y - 1)) * s.x;
            for (int32_t x = 0; x < d.x; ++x) {
                const int32_t x0 = 2 * x, x1 = std::min(2 * x + 1, s.x - 1);
                dst[static_cast<size_t>(y) * d.x + x] = std::max(std::max(r0[x0], r0[x1]), std::max(r1[x0], r1[x1]));
            }
        }
    }
}

bool OcclusionBuffer::TestBox(const glm::vec3& centre, const glm::vec3& half) const {
    // Before the first Begin there is nothing to hide behind.
    if (levels_.empty()) return true;
    // zmin starts at the far end and can't go beyond it, so a texel still at the cleared 1.0
    // always makes the box visible.
    float zmin = 1.0f, minX = 1e30f, maxX = -1e30f, minY = 1e30f, maxY = -1e30f;
    for (int k = 0; k < 8; ++k) {
        const glm::vec3 corner = centre + glm::vec3((k & 1) ? half.x : -half.x, (k & 2) ? half.y : -half.y,
                                                    (k & 4) ? half.z : -half.z);
        const glm::vec4 c = view_proj_ * glm::vec4(corner, 1.0f);
        // A NaN w fails this test too: such a box is never hidden.
        if (!(c.w > kNearW)) return true;
        const float x = c.x / c.w, y = c.y / c.w;
        zmin = std::min(zmin, c.z / c.w * 0.5f + 0.5f);
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
    if (!std::isfinite(zmin) || !std::isfinite(minX) || !std::isfinite(maxX) || !std::isfinite(minY) ||
        !std::isfinite(maxY))
        return true;
    const auto pixel = [](float v, int32_t side) {
        return static_cast<int32_t>(std::clamp(v, -2.0f, static_cast<float>(side) + 2.0f));
    };
    // Padded by a pixel on each side so that rounding can't shrink the footprint.
    const int32_t x0 = std::max(0, pixel(std::floor((minX * 0.5f + 0.5f) * kWidth), kWidth) - 1);
    const int32_t x1 = std::min(kWidth - 1, pixel(std::ceil((maxX * 0.5f + 0.5f) * kWidth), kWidth) + 1);
    const int32_t y0 = std::max(0, pixel(std::floor((minY * 0.5f + 0.5f) * kHeight), kHeight) - 1);
    const int32_t y1 = std::min(kHeight - 1, pixel(std::ceil((maxY * 0.5f + 0.5f) * kHeight), kHeight) + 1);
    // A box outside the buffer has no depths to compare with and is reported visible, so this test
    // doesn't replace view culling.
    if (x1 < x0 || y1 < y0) return true;

    // The first level at which the footprint spans at most 8 texels: about 10 x 10 reads at most.
    const int32_t e = std::max(x1 - x0, y1 - y0);
    // For pixels x 100 to 140 and y 50 to 60, e is 40 and shrinks to 20, 10 and 5, so level 3 is
    // read at x 12 to 17 and y 6 to 7, 12 texels.
    int32_t k = 0;
    while (k + 1 < LevelCount() && (e >> k) > 8) ++k;
    const glm::ivec2 size = sizes_[static_cast<size_t>(k)];
    const std::vector<float>& level = levels_[static_cast<size_t>(k)];
    const int32_t ty1 = std::min(size.y - 1, y1 >> k), tx1 = std::min(size.x - 1, x1 >> k);
    for (int32_t y = y0 >> k; y <= ty1; ++y) {
        const float* line = level.data() + static_cast<size_t>(y) * size.x;
        for (int32_t x = x0 >> k; x <= tx1; ++x)
            if (line[x] >= zmin) return true;
    }
    return false;
}

// While resting, each call uses up one frame. Once the count runs out it keeps returning true
// until Update reports the trial, so each run needs its Update.
bool OcclusionGovernor::ShouldRun() {
    if (!resting_) return true;
    --countdown_;
    return countdown_ <= 0;
}

void OcclusionGovernor::Update(float costMs, int64_t culledTriangles, int32_t culledItems) {
    if (!(costMs >= 0.0f) || !std::isfinite(costMs)) costMs = 0.0f;
    // A trial run, or the first one, sets the averages outright.
    const float a = (!has_sample_ || resting_) ? 1.0f : 0.1f;
    // With a weight of 1 a trial is judged on its own run, not on averages from before the rest.
    cost_ += (costMs - cost_) * a;
    // 3 ns a culled triangle, 0.1 microseconds a culled item.
    const float saving = static_cast<float>(static_cast<double>(culledTriangles) * 3e-6 + culledItems * 1e-4);
    saving_ += (saving - saving_) * a;
    has_sample_ = true;
    if (!resting_) {
        // Compares the smoothed values, and one run that breaks even or better restarts the count
        // of 30.
        if (cost_ > saving_) {
            if (++losing_streak_ >= 30) {
                resting_ = true;
                countdown_ = 30;
                retry_interval_ = 30;
                losing_streak_ = 0;
            }
        } else {
            losing_streak_ = 0;
        }
        return;
    }
    if (cost_ <= saving_) {
        resting_ = false;
        losing_streak_ = 0;
        retry_interval_ = 0;
    } else {
        // A failed trial doubles the wait: 30, 60, 120, then 240 at most.
        retry_interval_ = retry_interval_ == 0 ? 30 : std::min(2 * retry_interval_, 240);
        countdown_ = retry_interval_;
    }
}

} // namespace kx
