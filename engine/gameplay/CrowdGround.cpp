// A crowd group's ground grid, sampled once from the navigation mesh and the physics world, and
// its flow field toward the group's goal.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <queue>

#include "base/Log.h"
#include "gameplay/Crowds.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"

namespace kx {

namespace {

// Lays a square grid around a crowd group, gives each cell a height and a walkable flag, and runs
// a shortest-path search outward from the goal so that a cell can point toward it. BuildGround
// comes first: it sizes the grid and drops any earlier flow, and BuildFlowField then reads the
// walkable flags it left. The arrays share one row-major index, column plus row times columns.
// Zero columns means no grid yet; the point queries then answer without touching the arrays,
// calling a point walkable and returning its own height.
constexpr int kMaxCells = 301;
constexpr float kHerdExtent = 140.0f;
constexpr float kOpenRay = 400.0f;
constexpr float kOnMeshDistance = 0.2f;
// Off-mesh cells closer to the mesh than this count as holes or obstacles and are blocked; cells
// farther out count as open ground beyond the mesh and stay walkable.
constexpr float kHoleDistance = 6.0f;
constexpr float kBodyAllowance = 0.35f;
constexpr float kFarAway = 1e9f;

// The eight neighbours: the straight steps first.
constexpr int kSteps[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

float Horizontal(const glm::vec3& a, const glm::vec3& b) { return std::hypot(a.x - b.x, a.z - b.z); }

} // namespace

int32_t CrowdGround::CellOf(float x, float z) const {
    if (columns <= 0) return -1;
    // Floor, not a plain cast, keeps a point just below the origin out of column 0: -0.5 becomes
    // -1 and is rejected, where a cast would give 0.
    const float cx = std::floor((x - origin.x) / cell), cz = std::floor((z - origin.z) / cell);
    // The range is tested in floats, before the casts, so huge coordinates never reach an integer
    // conversion, and the negated form also rejects NaN.
    if (!(cx >= 0.0f && cz >= 0.0f && cx < static_cast<float>(columns) && cz < static_cast<float>(rows))) return -1;
    return static_cast<int32_t>(cx) + static_cast<int32_t>(cz) * columns;
}

bool CrowdGround::IsWalkable(const glm::vec3& p) const {
    if (columns <= 0) return true;
    const int32_t c = CellOf(p.x, p.z);
    // With a grid present, a point outside it is blocked.
    return c >= 0 && walkable[static_cast<size_t>(c)] != 0;
}

float CrowdGround::Height(const glm::vec3& p) const {
    if (columns <= 0) return p.y;
    // Heights belong to cell centres, hence the half-cell shift. With origin 0 and 2 m cells, x =
    // 4 gives fx = 1.5, so the result lies halfway between cell 1 (centre 3) and cell 2 (centre
    // 5).
    const float fx = (p.x - origin.x) / cell - 0.5f, fz = (p.z - origin.z) / cell - 0.5f;
    const int i = std::clamp(static_cast<int>(std::floor(fx)), 0, columns - 1);
    const int j = std::clamp(static_cast<int>(std::floor(fz)), 0, rows - 1);
    // Clamping the weights as well as the indices gives a point outside the grid the height of its
    // nearest edge instead of an extrapolated one.
    const float tx = std::clamp(fx - static_cast<float>(i), 0.0f, 1.0f);
    const float tz = std::clamp(fz - static_cast<float>(j), 0.0f, 1.0f);
    const int i1 = std::min(i + 1, columns - 1), j1 = std::min(j + 1, rows - 1);
    auto h = [&](int c, int r) { return heights[static_cast<size_t>(c + r * columns)]; };
    const float a = h(i, j) + (h(i1, j) - h(i, j)) * tx;
    const float b = h(i, j1) + (h(i1, j1) - h(i, j1)) * tx;
    return a + (b - a) * tz;
}

void Crowds::BuildGround(Scene&, const Navigation* navigation, CrowdGroup& group) {
    CrowdNearestPoint nearest;
    // Without a ready navigation mesh the function stays empty, which the other overload takes as
    // the order to sample by physics rays alone.
    if (navigation && navigation->IsReady())
        nearest = [navigation](const glm::vec3& p) { return navigation->NearestPoint(p); };
    BuildGround(nearest, group);
}

void Crowds::BuildGround(const CrowdNearestPoint& nearest, CrowdGroup& group) {
    CrowdGround& g = group.ground;
    const float H = std::max(group.wander_radius, group.radius) + group.radius + 10.0f;
    glm::vec3 centre = group.centre;
    float F = H;
    if (group.behaviour == CrowdBehaviour::Goal) {
        // The grid is centred midway between start and goal, and half their distance plus a margin
        // makes it hold both ends.
        centre = (group.centre + group.goal) * 0.5f;
        F = glm::length(group.goal - group.centre) / 2.0f + 30.0f + H;
    } else if (group.behaviour == CrowdBehaviour::Herd) {
        F = std::max(F, kHerdExtent);
    }
    // About 300 cells span the grid until the cell size hits a bound. F = 40 would give 0.27 m, so
    // 0.5 m is used with 161 columns; F = 270 gives 1.8 m and 301 columns. The cap on columns
    // bounds memory and sampling time.
    g.cell = std::clamp(2.0f * F / 300.0f, 0.5f, 4.0f);
    g.columns = g.rows = std::min(static_cast<int32_t>(std::ceil(2.0f * F / g.cell)) + 1, kMaxCells);
    g.origin = glm::vec3(centre.x - static_cast<float>(g.columns) * g.cell / 2.0f, centre.y,
                         centre.z - static_cast<float>(g.rows) * g.cell / 2.0f);
    const size_t cells = static_cast<size_t>(g.columns) * static_cast<size_t>(g.rows);
    // These defaults stand wherever no sample replaces them: the group's own height, and walkable.
    g.heights.assign(cells, g.origin.y);
    g.walkable.assign(cells, 1);
    g.flow.clear();
    g.flow_ready = false;

    const bool nav = static_cast<bool>(nearest);
    const auto start = std::chrono::steady_clock::now();
    const glm::vec3 down(0.0f, -1.0f, 0.0f);
    // A miss, or a missing physics world, leaves the height passed in untouched, so callers set
    // their fallback first.
    auto cast = [&](const glm::vec3& from, float length, float& height) {
        if (!physics) return;
        if (const std::optional<RayHit> hit = physics->RayCastAny(from, down, length)) height = hit->point.y;
    };
    for (int32_t row = 0; row < g.rows; ++row) {
        for (int32_t col = 0; col < g.columns; ++col) {
            const size_t index = static_cast<size_t>(col + row * g.columns);
            const glm::vec3 p(g.origin.x + (static_cast<float>(col) + 0.5f) * g.cell, g.origin.y,
                              g.origin.z + (static_cast<float>(row) + 0.5f) * g.cell);
            float& height = g.heights[index];
            if (!nav) {
                // The ray starts 150 m above the group's height and is 400 m long, so it finds
                // ground down to 250 m below it.
                cast(glm::vec3(p.x, g.origin.y + 150.0f, p.z), kOpenRay, height);
                continue;
            }
            const std::optional<glm::vec3> q = nearest(p);
            const float w = q ? Horizontal(p, *q) : kFarAway;
            bool onMesh = w < std::min(kOnMeshDistance, 0.6f * g.cell);
            // A centre on the mesh is not enough: four points 0.3 cells out along both axes must
            // be on it too, or a cell straddling the mesh border would pass. The two bits of k
            // pick the signs.
            for (int k = 0; k < 4 && onMesh; ++k) {
                const float sx = (k & 1) ? 0.3f : -0.3f, sz = (k & 2) ? 0.3f : -0.3f;
                const std::optional<glm::vec3> c = nearest(p + glm::vec3(sx * g.cell, 0.0f, sz * g.cell));
                onMesh = c && Horizontal(p + glm::vec3(sx * g.cell, 0.0f, sz * g.cell), *c) < kOnMeshDistance;
            }
            if (onMesh) {
                height = q->y;
                // The mesh only approximates the surface, so a short ray from 0.5 m above it to
                // 0.5 m below refines the height without catching a roof overhead.
                cast(glm::vec3(p.x, q->y + 0.5f, p.z), 1.0f, height);
            } else if (w < kHoleDistance) {
                g.walkable[index] = 0;
                height = q->y;
            } else {
                cast(glm::vec3(p.x, g.origin.y + 150.0f, p.z), kOpenRay, height);
            }
        }
    }

    // Obstacles next to the mesh widen by what the bodies need beyond the mesh's own allowance.
    const float b = group.body > 0.0f ? group.body : (group.behaviour == CrowdBehaviour::Herd ? 0.9f : 0.0f);
    if (nav && b - kBodyAllowance > 0.0f) {
        const float r = (b - kBodyAllowance) / g.cell;
        const int reach = static_cast<int>(std::ceil(r));
        // The half cell added to the radius counts cells the circle partly covers. A body of 0.9
        // on 0.5 m cells gives r = 1.1 and a limit of 2.56: diagonal neighbours (2) are blocked,
        // cells two steps away (4) are not.
        const float limit = (r + 0.5f) * (r + 0.5f);
        // Widening reads this copy; reading the live flags would let freshly blocked cells spread
        // in turn.
        const std::vector<uint8_t> before = g.walkable;
        for (int32_t row = 0; row < g.rows; ++row)
            for (int32_t col = 0; col < g.columns; ++col) {
                if (before[static_cast<size_t>(col + row * g.columns)]) continue;
                for (int dz = -reach; dz <= reach; ++dz)
                    for (int dx = -reach; dx <= reach; ++dx) {
                        const int c = col + dx, rr = row + dz;
                        if (c < 0 || rr < 0 || c >= g.columns || rr >= g.rows) continue;
                        if (static_cast<float>(dx * dx + dz * dz) <= limit)
                            g.walkable[static_cast<size_t>(c + rr * g.columns)] = 0;
                    }
            }
    }
    const float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    Log(LogLevel::Info, "crowds: ground for a group of %zu: %dx%d cells of %.2f m in %.0f ms", group.agents.size(),
        g.columns, g.rows, g.cell, ms);
}

void Crowds::BuildFlowField(CrowdGroup& group) {
    CrowdGround& g = group.ground;
    if (g.columns <= 0) return;
    const int cols = g.columns, rows = g.rows;
    const size_t cells = static_cast<size_t>(cols) * static_cast<size_t>(rows);
    g.flow.assign(cells, glm::vec2(0.0f));
    std::vector<float> dist(cells, 1e30f);
    auto walk = [&](int c, int r) { return g.walkable[static_cast<size_t>(c + r * cols)] != 0; };
    const float gx = (group.goal.x - g.origin.x) / g.cell, gz = (group.goal.z - g.origin.z) / g.cell;
    // A goal off the grid is moved to the nearest edge cell. The inner clamp keeps the float
    // within integer range before the cast.
    const int goalCol = std::clamp(static_cast<int>(std::clamp(gx, -1.0f, static_cast<float>(cols))), 0, cols - 1);
    const int goalRow = std::clamp(static_cast<int>(std::clamp(gz, -1.0f, static_cast<float>(rows))), 0, rows - 1);
    using Entry = std::pair<float, int32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
    dist[static_cast<size_t>(goalCol + goalRow * cols)] = 0.0f;
    open.emplace(0.0f, goalCol + goalRow * cols);
    while (!open.empty()) {
        const auto [d, at] = open.top();
        open.pop();
        // A cell is queued again each time a shorter way is found, so older, longer entries are
        // skipped here.
        if (d > dist[static_cast<size_t>(at)]) continue;
        const int c = at % cols, r = at / cols;
        for (int k = 0; k < 8; ++k) {
            const int dx = kSteps[k][0], dz = kSteps[k][1];
            const int nc = c + dx, nr = r + dz;
            if (nc < 0 || nr < 0 || nc >= cols || nr >= rows || !walk(nc, nr)) continue;
            const bool diagonal = dx != 0 && dz != 0;
            // A diagonal step needs both cells beside it open, otherwise paths would cut across
            // the corner of an obstacle.
            if (diagonal && (!walk(c + dx, r) || !walk(c, r + dz))) continue;
            const float nd = d + (diagonal ? 1.4142f : 1.0f);
            const size_t ni = static_cast<size_t>(nc + nr * cols);
            if (nd < dist[ni]) {
                dist[ni] = nd;
                open.emplace(nd, static_cast<int32_t>(ni));
            }
        }
    }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Starting from the cell's own distance leaves the goal cell, and cells with no
            // reached neighbour, at (0, 0). A blocked cell beside a reached one still gets a
            // direction, which leads an agent out of it.
            float best = dist[static_cast<size_t>(c + r * cols)];
            glm::vec2 dir(0.0f);
            for (int k = 0; k < 8; ++k) {
                const int dx = kSteps[k][0], dz = kSteps[k][1];
                const int nc = c + dx, nr = r + dz;
                if (nc < 0 || nr < 0 || nc >= cols || nr >= rows) continue;
                // A diagonal past a blocked corner is no step the search took: pointing along it
                // would lead agents into the corner.
                if (dx != 0 && dz != 0 && (!walk(c + dx, r) || !walk(c, r + dz))) continue;
                const float nd = dist[static_cast<size_t>(nc + nr * cols)];
                if (nd < best) {
                    best = nd;
                    dir = glm::normalize(glm::vec2(static_cast<float>(kSteps[k][0]), static_cast<float>(kSteps[k][1])));
                }
            }
            g.flow[static_cast<size_t>(c + r * cols)] = dir;
        }
    g.flow_ready = true;
}

} // namespace kx
