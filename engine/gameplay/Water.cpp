/*
 * Turns flow-mapped meshes into height grids and answers water and river sound queries from them.
 * `Rivers::Sync` decides when to rebuild; a rebuild matches rivers to scene entities and calls
 * `River::Build`, which fills the heights and bounds first and picks the sound points from them
 * last. `River::Sample` then blends the four cells around a point, where a NaN height means no
 * water, and `Water::Sample` compares the river hits with the ocean. The grid methods use `flow`
 * unchecked, so it has to be set and usable before they run.
 */
#include "gameplay/Water.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "gameplay/Ocean.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/River.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kRebuildFrames = 20;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// An index range of cells [lo, hi] covered by [a, b], clamped into 0..count - 1 before any cast.
bool CellRange(float a, float b, int count, int& lo, int& hi) {
    // Rounds outwards, so the range may hold cells the triangle misses: with 10 cells, 2.3 to 4.1
    // gives 2..5. A span wholly past an end, such as 12 to 14, gives first 12 and last 9 and is
    // refused below.
    const float first = std::max(0.0f, std::floor(a)), last = std::min(static_cast<float>(count - 1), std::ceil(b));
    if (!(first <= last)) return false;
    lo = static_cast<int>(first);
    hi = static_cast<int>(last);
    return true;
}

float Channel(uint8_t v) { return static_cast<float>(v) / 255.0f; }

} // namespace

bool RiverFlowUsable(const RiverFlow& f) {
    const glm::vec4& r = f.rect;
    // The sizes are widened before they are multiplied, so a large map can't overflow int. Finite,
    // positive z and w matter because the cell sizes divide by them.
    return f.width >= 2 && f.height >= 2 &&
           f.pixels.size() >= static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 4 &&
           std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.w) && r.z > 0.0f &&
           r.w > 0.0f;
}

// `rect.z` and `rect.w` are reciprocals of the map's extent, not the extent itself: 50 texels with
// z = 0.02 span 50 m, so a cell is 1 m wide.
float River::CellWidth() const { return 1.0f / (static_cast<float>(flow->width) * flow->rect.z); }
float River::CellDepth() const { return 1.0f / (static_cast<float>(flow->height) * flow->rect.w); }

void River::ResetGrid() {
    heights.assign(static_cast<size_t>(flow->width) * static_cast<size_t>(flow->height), kNaN);
    // The bounds start inside out, so the first finite vertex sets them all; if there is none,
    // they stay that way and `Sample` turns down any finite point.
    min_x = min_z = 1e30f;
    max_x = max_z = -1e30f;
    max_y = -1e30f;
    min_y = 1e30f;
}

void River::Build(const MeshRenderer& renderer, const WorldTransform& world) {
    if (!flow || !RiverFlowUsable(*flow)) return;
    ResetGrid();
    for (const MeshPart& part : renderer.parts) {
        // A mesh may mix materials. Parts with this same flow map share one grid, the others add
        // nothing to the heights or the bounds.
        if (!part.mesh || !part.material || part.material->river_flow != flow) continue;
        std::vector<glm::vec3> placed;
        placed.reserve(part.mesh->vertices.size());
        for (const Vertex& v : part.mesh->vertices) {
            const glm::vec3 p = glm::vec3(world.world * glm::vec4(v.position, 1.0f));
            // Stored even when it isn't finite, because the indices count on one entry per vertex;
            // `RasteriseTriangle` drops the triangles that use such a corner.
            placed.push_back(p);
            if (!Finite(p)) continue;
            min_x = std::min(min_x, p.x);
            min_z = std::min(min_z, p.z);
            max_x = std::max(max_x, p.x);
            max_z = std::max(max_z, p.z);
            max_y = std::max(max_y, p.y);
            min_y = std::min(min_y, p.y);
        }
        const std::vector<uint32_t>& idx = part.mesh->indices;
        // Written as t + 2 < size so that an empty index list doesn't wrap round, and one or two
        // leftover indices are ignored.
        for (size_t t = 0; t + 2 < idx.size(); t += 3) {
            if (idx[t] >= placed.size() || idx[t + 1] >= placed.size() || idx[t + 2] >= placed.size()) continue;
            const glm::vec3 corners[3] = {placed[idx[t]], placed[idx[t + 1]], placed[idx[t + 2]]};
            RasteriseTriangle(corners);
        }
    }
    // Has to follow the last part, since it reads the finished heights.
    PickSoundPoints();
}

// The triangle's surface onto the cell centres it covers; the highest surface wins.
void River::RasteriseTriangle(const glm::vec3 corners[3]) {
    if (!Finite(corners[0]) || !Finite(corners[1]) || !Finite(corners[2])) return;
    const float tx = CellWidth(), tz = CellDepth();
    float gx[3], gz[3];
    for (int k = 0; k < 3; ++k) {
        // The half cell puts cell centres on whole numbers: with the rect starting at 10 and cells
        // 2 m wide, x = 13 gives 3 / 2 - 0.5 = 1, the centre of cell 1.
        gx[k] = (corners[k].x - flow->rect.x) / tx - 0.5f;
        gz[k] = (corners[k].z - flow->rect.y) / tz - 0.5f;
    }
    // Twice the triangle's signed area seen from above, in cells. The winding only changes its
    // sign, which cancels out when the weights are divided by it.
    const float den = (gz[0] - gz[2]) * (gx[2] - gx[1]) + (gx[0] - gx[2]) * (gz[1] - gz[2]);
    // Drops triangles that are upright or have no area, which would divide by about zero; the
    // negated test drops a NaN area too.
    if (!(std::abs(den) >= 1e-9f)) return;
    int c_lo, c_hi, r_lo, r_hi;
    if (!CellRange(std::min({gx[0], gx[1], gx[2]}), std::max({gx[0], gx[1], gx[2]}), flow->width, c_lo, c_hi) ||
        !CellRange(std::min({gz[0], gz[1], gz[2]}), std::max({gz[0], gz[1], gz[2]}), flow->height, r_lo, r_hi))
        return;
    for (int r = r_lo; r <= r_hi; ++r)
        for (int c = c_lo; c <= c_hi; ++c) {
            const float fc = static_cast<float>(c), fr = static_cast<float>(r);
            const float w0 = ((gz[1] - gz[2]) * (fc - gx[2]) + (gx[2] - gx[1]) * (fr - gz[2])) / den;
            const float w1 = ((gz[2] - gz[0]) * (fc - gx[2]) + (gx[0] - gx[2]) * (fr - gz[2])) / den;
            const float w2 = 1.0f - w0 - w1;
            // The small tolerance keeps a centre lying on the edge between two triangles from
            // being missed by both through rounding, which would leave a hole in the water.
            if (w0 < -1e-4f || w1 < -1e-4f || w2 < -1e-4f) continue;
            const float y = w0 * corners[0].y + w1 * corners[1].y + w2 * corners[2].y;
            float& cell = heights[static_cast<size_t>(r) * flow->width + c];
            // The NaN test is needed because `cell < y` is false for an empty cell, which would
            // then never be filled.
            if (std::isnan(cell) || cell < y) cell = y;
        }
}

// Points about every 4 m where the river is at least 0.05 deep; the score's thousands are the
// flowing water's loudness, the rest the white water's.
void River::PickSoundPoints() {
    sound_points.clear();
    const float tx = CellWidth(), tz = CellDepth();
    // The step in cells: 0.5 m cells give 8, while 10 m cells round to 0 and are raised to 1,
    // without which the loops wouldn't advance.
    const int s = std::max(1, static_cast<int>(std::lround(4.0f / std::max(0.001f, tx))));
    for (int r = s / 2; r < flow->height; r += s)
        for (int c = s / 2; c < flow->width; c += s) {
            const float h = heights[static_cast<size_t>(r) * flow->width + c];
            const uint8_t* px = &flow->pixels[(static_cast<size_t>(r) * flow->width + c) * 4];
            if (std::isnan(h) || Channel(px[3]) < 0.05f) continue;
            const float ax = Channel(px[0]) * 2.0f - 1.0f, az = Channel(px[1]) * 2.0f - 1.0f;
            const float t = std::sqrt(ax * ax + az * az);
            // Floored before it is multiplied, so that no fraction spills into the white water's
            // part. Still water gives 0.25 * 999 = 249.75, stored as 249000; a speed of 1 or more
            // gives 999000.
            const float flowing = std::floor(std::clamp(0.75f * t + 0.25f, 0.0f, 1.0f) * 999.0f) * 1000.0f;
            // At most 999, so it can't carry into the thousands. The largest sum, 999999, is well
            // within the whole numbers a float holds exactly.
            const float white =
                std::clamp(1.3f * Channel(px[2]) - 0.15f, 0.0f, 1.0f) * std::clamp(2.0f * t, 0.3f, 1.0f) * 999.0f;
            sound_points.emplace_back(flow->rect.x + (static_cast<float>(c) + 0.5f) * tx, h,
                                      flow->rect.y + (static_cast<float>(r) + 0.5f) * tz, flowing + white);
        }
}

float River::HeightAtCell(int c, int r) const {
    // Outside the map reads the same as a cell without water, so callers need just one NaN test.
    if (c < 0 || r < 0 || c >= flow->width || r >= flow->height) return kNaN;
    return heights[static_cast<size_t>(r) * flow->width + c];
}

glm::vec4 River::Texel(int c, int r) const {
    // Unlike the heights, texels repeat at the border, so a blend there still gets four values
    // whose weights add up to 1.
    c = std::clamp(c, 0, flow->width - 1);
    r = std::clamp(r, 0, flow->height - 1);
    const uint8_t* px = &flow->pixels[(static_cast<size_t>(r) * flow->width + c) * 4];
    return glm::vec4(Channel(px[0]), Channel(px[1]), Channel(px[2]), Channel(px[3]));
}

// The normal from the nearest cell's neighbours (a missing one takes the sampled height).
glm::vec3 River::SurfaceNormal(float gx, float gz, float height, float& dhdx, float& dhdz) const {
    const int c = std::clamp(static_cast<int>(std::round(gx)), 0, flow->width - 1);
    const int r = std::clamp(static_cast<int>(std::round(gz)), 0, flow->height - 1);
    auto at = [&](int cc, int rr) {
        const float h = HeightAtCell(cc, rr);
        return std::isnan(h) ? height : h;
    };
    // Slope across two cells: neighbours at 5.2 and 5.0 with 1 m cells give 0.1. With both
    // neighbours missing the slope is 0 and the normal stays upright on that axis.
    dhdx = (at(c + 1, r) - at(c - 1, r)) / (2.0f * CellWidth());
    dhdz = (at(c, r + 1) - at(c, r - 1)) / (2.0f * CellDepth());
    return glm::normalize(glm::vec3(-dhdx, 1.0f, -dhdz));
}

// In the shallows the current gains a push down the depth's slope, back into deeper water.
glm::vec2 River::ShallowsPush(float gx, float gz, float depth01) const {
    if (depth01 >= 0.45f) return glm::vec2(0.0f);
    const int c = std::clamp(static_cast<int>(std::round(gx)), 0, flow->width - 1);
    const int r = std::clamp(static_cast<int>(std::round(gz)), 0, flow->height - 1);
    // The gradient of the alpha channel, which holds the depth as a share, so it points towards
    // deeper water.
    const glm::vec2 g((Texel(c + 1, r).a - Texel(c - 1, r).a) / (2.0f * CellWidth()),
                      (Texel(c, r + 1).a - Texel(c, r - 1).a) / (2.0f * CellDepth()));
    // On a level bed there is no direction to push in, and normalising a zero vector would give
    // NaN.
    if (glm::dot(g, g) <= 1e-6f) return glm::vec2(0.0f);
    // Grows from nothing at a depth share of 0.45 to full at 0: with a speed of 2 the full push is
    // 0.7, and at 0.225 it is half of that, 0.35.
    return glm::normalize(g) * std::max(0.35f * flow->speed, 0.6f) * (0.45f - depth01) / 0.45f;
}

bool River::Sample(float x, float z, WaterSample& out) const {
    // x and z must be finite, which `Water::Sample` checks first. `out` isn't written until the
    // point is accepted, so a false result leaves it as it was.
    if (!flow || heights.empty() || x < min_x || x > max_x || z < min_z || z > max_z) return false;
    const float gx = (x - flow->rect.x) / CellWidth() - 0.5f, gz = (z - flow->rect.y) / CellDepth() - 0.5f;
    const float c0f = std::floor(gx), r0f = std::floor(gz);
    const float fx = gx - c0f, fz = gz - r0f;
    // Limited before the cast so that a far coordinate fits an int. The limits lie far enough out
    // that both columns of the blend, c0 and c0 + 1, still count as outside.
    const int c0 = static_cast<int>(std::clamp(c0f, -2.0f, static_cast<float>(flow->width + 1)));
    const int r0 = static_cast<int>(std::clamp(r0f, -2.0f, static_cast<float>(flow->height + 1)));
    const int dc[4] = {0, 1, 0, 1}, dr[4] = {0, 0, 1, 1};
    const float w[4] = {(1 - fx) * (1 - fz), fx * (1 - fz), (1 - fx) * fz, fx * fz};
    float sum = 0.0f, weight = 0.0f;
    glm::vec4 texel(0.0f);
    for (int k = 0; k < 4; ++k) {
        const float h = HeightAtCell(c0 + dc[k], r0 + dr[k]);
        if (!std::isnan(h)) {
            sum += h * w[k];
            weight += w[k];
        }
        texel += Texel(c0 + dc[k], r0 + dr[k]) * w[k];
    }
    // Near the bank some corners are empty. In the middle of four cells one covered corner weighs
    // 0.25 and is enough; at fx = fz = 0.6 with only the first covered it is 0.16, and the point
    // is dry.
    if (weight < 0.2f) return false;
    // Dividing by the covered weight averages the corners that have water; otherwise the empty
    // ones would pull the surface towards 0.
    const float height = sum / weight;
    // Red runs along x and green against z, so full green flows towards -z. The midpoint of a
    // channel means no current.
    glm::vec3 current((2.0f * texel.r - 1.0f) * flow->max_speed, 0.0f, -(2.0f * texel.g - 1.0f) * flow->max_speed);
    float dhdx = 0.0f, dhdz = 0.0f;
    out.normal = SurfaceNormal(gx, gz, height, dhdx, dhdz);
    // Keeps the current in the tilted surface: 2 m/s along x on a slope of 0.1 rises at 0.2 m/s.
    // It needs the slopes `SurfaceNormal` has just written.
    current.y = dhdx * current.x + dhdz * current.z;
    const glm::vec2 push = ShallowsPush(gx, gz, texel.a);
    current.x += push.x;
    current.z += push.y;
    out.height = height;
    out.flow = current;
    out.depth = texel.a * flow->depth;
    out.foam = texel.b;
    out.river = true;
    return true;
}

bool Rivers::UsableFlow(const RiverFlow& flow, const std::string& material) {
    if (RiverFlowUsable(flow)) return true;
    // Rebuilds come round again and again, so the set limits the warning to one per flow map. Its
    // pointers serve as keys and are not followed.
    if (warned_.insert(&flow).second)
        Log(LogLevel::Warn, "River %s: its flow map of %dx%d texels over its rect can't hold water; it is no river",
            material.c_str(), flow.width, flow.height);
    return false;
}

void Rivers::Sync(Scene& scene) {
    const uint64_t n = scene.registry.view<MeshRenderer>().size_hint();
    // A changed count rebuilds at once, otherwise the 20th call does. The count alone would miss a
    // renderer swapped for another or a material that gained a flow map.
    if (n == renderers && ++frames < kRebuildFrames) return;
    renderers = n;
    frames = 0;
    Rebuild(scene);
}

void Rivers::Rebuild(Scene& scene) {
    // Marks all rivers as gone; those found again below are kept and the rest are erased at the
    // end.
    for (River& r : list) r.keep = false;
    auto view = scene.registry.view<MeshRenderer, WorldTransform>();
    for (entt::entity e : view) {
        const MeshRenderer& renderer = view.get<MeshRenderer>(e);
        const MeshPart* found = nullptr;
        for (const MeshPart& part : renderer.parts)
            if (part.mesh && part.material && part.material->river_flow) {
                found = &part;
                break;
            }
        if (!found || !UsableFlow(*found->material->river_flow, found->material->name)) continue;
        const std::shared_ptr<RiverFlow>& flow = found->material->river_flow;
        auto it = std::find_if(list.begin(), list.end(), [e](const River& r) { return r.entity == e; });
        // The same entity with the same flow map keeps its grid, so moving the mesh later doesn't
        // change the surface that was built.
        if (it != list.end() && it->flow == flow) {
            it->keep = true;
            continue;
        }
        // The reference may dangle once the list grows, so it is used within this turn of the loop
        // only.
        River& river = it != list.end() ? *it : list.emplace_back();
        river.entity = e;
        river.flow = flow;
        river.keep = true;
        river.Build(renderer, view.get<WorldTransform>(e));
    }
    std::erase_if(list, [](const River& r) { return !r.keep; });
}

RiverSound Rivers::SoundAt(const glm::vec3& p, float radius) const {
    RiverSound s;
    const float r2 = radius * radius;
    for (const River& river : list) {
        // The box is widened by the radius, as sound points just outside the listener's range
        // can't be ruled out any tighter without visiting them.
        if (p.x < river.min_x - radius || p.x > river.max_x + radius || p.z < river.min_z - radius ||
            p.z > river.max_z + radius)
            continue;
        for (const glm::vec4& q : river.sound_points) {
            const glm::vec3 d = glm::vec3(q) - p;
            const float d2 = glm::dot(d, d);
            if (d2 > r2) continue;
            // Falls to 0 at the radius, so points fade in without a jump, and the second factor
            // halves it at 6 m: with a radius of 30, 0.96 / 2 = 0.48. The radius has to be above
            // 0.
            const float w = (1.0f - d2 / r2) / (1.0f + d2 / 36.0f);
            // Unpacks the score from `PickSoundPoints`: 249500 gives 249 / 999 for the flowing
            // water and 500 / 999 for the white water.
            const float a = std::floor(q.w / 1000.0f) / 999.0f;
            const float b = std::fmod(q.w, 1000.0f) / 999.0f;
            s.river += a * w * 0.25f;
            s.rapids += b * w * 0.35f;
            const float h = std::sqrt(d.x * d.x + d.z * d.z);
            // Points almost straight above or below have no steady bearing and are left out. White
            // water counts double, so the sound leans towards the rapids.
            if (h > 0.5f) s.direction += glm::vec3(d.x / h, 0.0f, d.z / h) * (2.0f * b + a) * w;
        }
    }
    s.river = std::min(s.river, 1.0f);
    s.rapids = std::min(s.rapids, 1.0f);
    // Water evenly around the listener cancels out; zero then means no direction.
    s.direction = glm::dot(s.direction, s.direction) > 1e-6f ? glm::normalize(s.direction) : glm::vec3(0.0f);
    return s;
}

bool Water::Any() const { return (ocean && ocean->on) || (rivers && !rivers->list.empty()); }

bool Water::Sample(float x, float z, WaterSample& out) const {
    // A NaN would pass the rivers' bounds test, as its comparisons are all false, and reach a cast
    // to int.
    if (!std::isfinite(x) || !std::isfinite(z)) return false;
    WaterSample best, hit;
    bool found = false;
    if (rivers)
        for (const River& river : rivers->list)
            if (river.Sample(x, z, hit) && (!found || hit.height > best.height)) {
                best = hit;
                found = true;
            }
    if (ocean && ocean->on) {
        const float g = ocean->HeightAt(x, z);
        // On equal heights the river stays, and an ocean height that isn't finite is passed over.
        if (std::isfinite(g) && (!found || g > best.height)) {
            // Cleared first, so that the fields not set here hold their defaults and nothing from
            // the caller's earlier sample.
            out = WaterSample{};
            out.height = g;
            out.normal = ocean->NormalAt(x, z);
            out.flow = ocean->SurfaceVelocity(x, z);
            out.river = false;
            return true;
        }
    }
    if (found) out = best;
    return found;
}

} // namespace kx
