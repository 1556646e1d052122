/*
 * Turns a loose set of directed segments into cap triangles. FillCapOutline drives it: segments
 * are cancelled and walked into loops, projected to (u, v), thinned, turned counter-clockwise as a
 * whole, classed as outer or hole, and each outer is then triangulated with its holes. Loops hold
 * point ids throughout, and one id indexes both the 3D positions and the projected points, so the
 * result refers to the caller's points. Thinning has to come before the areas are taken, and the
 * winding fix before classification, because the later steps read orientation from the sign of the
 * area. Whatever cannot be used is counted in the shared SliceStats.
 */
#include "physics/CapFill.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <unordered_map>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "platform/Platform.h"

namespace kx {

namespace {

// (b - a) × (c - b): positive when a, b, c turn counter-clockwise.
inline float Turn(const glm::vec2& a, const glm::vec2& b, const glm::vec2& c) {
    return (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
}

// Twice the signed area of triangle a, b, q: positive when q lies left of the line from a to b,
// zero on it. For a = (0,0), b = (1,0), q = (0,1) it gives 1.
inline float Side(const glm::vec2& a, const glm::vec2& b, const glm::vec2& q) {
    return (b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x);
}

float HoleMaxX(const std::vector<glm::vec2>& points, const Loop& hole) {
    float best = -1e30f;
    for (int32_t id : hole) best = std::max(best, points[id].x);
    return best;
}

// Whether a segment crosses any edge of a closed loop.
bool CrossesLoop(const std::vector<glm::vec2>& points, const Loop& loop, const glm::vec2& a, const glm::vec2& b) {
    // An edge that merely shares an end point with the segment gives a zero in SegmentsCross and
    // does not count, so a bridge may start and end on corners of the loop it is tested against.
    for (size_t i = 0; i < loop.size(); ++i) {
        const glm::vec2& p = points[loop[i]];
        const glm::vec2& q = points[loop[(i + 1) % loop.size()]];
        if (SegmentsCross(a, b, p, q)) return true;
    }
    return false;
}

} // namespace

bool SegmentsCross(const glm::vec2& p1, const glm::vec2& p2, const glm::vec2& q1, const glm::vec2& q2) {
    const float d1 = Side(q1, q2, p1), d2 = Side(q1, q2, p2);
    const float d3 = Side(p1, p2, q1), d4 = Side(p1, p2, q2);
    // All four comparisons are strict, so touching ends, a corner lying on the other segment and
    // collinear overlap are reported as not crossing.
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

bool HoleMaxXGreater(const std::vector<glm::vec2>& points, const Loop& a, const Loop& b) {
    return HoleMaxX(points, a) > HoleMaxX(points, b);
}

// The loop is taken by value because corners are erased from it as they are clipped. Ids may
// repeat, as they do along the bridges made by TriangulatePolygon.
void EarClip(const std::vector<glm::vec2>& points, Loop loop, std::vector<int32_t>& result, float epsilon) {
    const auto emit = [&](int32_t a, int32_t b, int32_t c) {
        result.push_back(a);
        result.push_back(b);
        result.push_back(c);
    };
    if (loop.size() > 3) {
        const size_t n = loop.size();
        // Each pass below removes exactly one corner, so n - 3 passes are enough: 2 for a loop of
        // 5, against a budget of 41. The budget is only an upper bound on the work.
        size_t budget = n * n + 16;
        size_t position = 0;
        while (budget > 0 && loop.size() > 3) {
            --budget;
            const size_t m = loop.size();
            const size_t start = position < m ? position : 0;
            bool removed = false;
            for (size_t k = 0; k < m && !removed; ++k) {
                const size_t at = (start + k) % m;
                const int32_t prev = loop[(at + m - 1) % m], cur = loop[at], next = loop[(at + 1) % m];
                const glm::vec2 &P = points[prev], &C = points[cur], &N = points[next];
                const float turn = Turn(P, C, N);
                // The turn is twice the area of P, C, N, so dividing it by the length of PN gives
                // the distance of C from that line. The next test therefore asks whether C lies
                // within epsilon of PN. With P = (0,0), C = (5,0.00005), N = (10,0) and epsilon
                // 0.0001, 0.0005 <= 0.001 holds. The dot product excludes spikes, where the path
                // doubles back on itself.
                const float span = glm::distance(P, N);
                bool clip = false;
                if (std::fabs(turn) <= span * epsilon && glm::dot(C - P, N - C) > 0.0f) {
                    clip = true;  // a point on a straight run: a sliver keeps it a corner of the cap
                } else if (turn > 0.0f) {
                    clip = true;
                    for (int32_t id : loop) {
                        // Corners are skipped by id, not by index, so the second copy of a bridge
                        // point does not block an ear that uses the first copy.
                        if (id == prev || id == cur || id == next) continue;
                        const glm::vec2& q = points[id];
                        // The border counts as inside: a point lying exactly on an edge of the
                        // candidate triangle also blocks the ear.
                        if (Side(P, C, q) >= 0.0f && Side(C, N, q) >= 0.0f && Side(N, P, q) >= 0.0f) {
                            clip = false;
                            break;
                        }
                    }
                }
                if (!clip) continue;
                emit(prev, cur, next);
                loop.erase(loop.begin() + static_cast<std::ptrdiff_t>(at));
                // The next scan begins at the corner before the removed one, whose angle has just
                // changed. Removing index 3 resumes at 2; removing index 0 of 6 resumes at 4, the
                // last of the remaining five.
                position = at > 0 ? at - 1 : loop.size() - 1;
                if (position >= loop.size()) position = 0;
                removed = true;
            }
            if (removed) continue;
            // Nothing clipped in a whole scan: take the corner where it started all the same, so
            // the loop always shrinks.
            const int32_t prev = loop[(start + m - 1) % m], cur = loop[start], next = loop[(start + 1) % m];
            // A corner that turns clockwise is removed without a triangle, so the emitted
            // triangles then add up to more than the loop's area. FillOuterLoop compares those two
            // areas.
            if (Turn(points[prev], points[cur], points[next]) > 0.0f) emit(prev, cur, next);
            loop.erase(loop.begin() + static_cast<std::ptrdiff_t>(start));
            position = start < loop.size() ? start : 0;
        }
    }
    // The last three corners are emitted only when they turn counter-clockwise; a loop that
    // arrives with fewer than three points yields nothing.
    if (loop.size() == 3 && Turn(points[loop[0]], points[loop[1]], points[loop[2]]) > 0.0f)
        emit(loop[0], loop[1], loop[2]);
}

void TriangulatePolygon(const std::vector<glm::vec2>& points, Loop outer, const std::vector<Loop>& holes,
                        std::vector<int32_t>& result, float epsilon) {
    std::vector<size_t> order(holes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Sorting indices leaves `holes` untouched, and the stable sort keeps holes with equal
    // greatest x in their given order, so the same input gives the same bridges.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return HoleMaxXGreater(points, holes[a], holes[b]); });
    for (size_t o = 0; o < order.size(); ++o) {
        const Loop& hole = holes[order[o]];
        if (hole.empty() || outer.empty()) continue;
        size_t e = 0;
        // The bridge leaves the hole at its rightmost corner; on a tie the first such corner in
        // the loop is used.
        for (size_t i = 1; i < hole.size(); ++i)
            if (points[hole[i]].x > points[hole[e]].x) e = i;
        const glm::vec2 M = points[hole[e]];
        std::vector<size_t> nearest(outer.size());
        std::iota(nearest.begin(), nearest.end(), size_t{0});
        std::stable_sort(nearest.begin(), nearest.end(), [&](size_t a, size_t b) {
            return glm::distance(points[outer[a]], M) < glm::distance(points[outer[b]], M);
        });
        // Fallback: if each corner tried below is blocked, the bridge goes to the nearest one
        // anyway, so the hole is still joined.
        size_t f = nearest[0];
        const size_t tries = std::min<size_t>(24, outer.size());
        for (size_t t = 0; t < tries; ++t) {
            const glm::vec2& P = points[outer[nearest[t]]];
            bool crosses = CrossesLoop(points, outer, M, P);
            // Starting at `o` tests this hole's own edges and those of the holes still waiting.
            // Holes joined earlier are already part of `outer` and were covered by the test above.
            for (size_t later = o; later < order.size() && !crosses; ++later)
                crosses = CrossesLoop(points, holes[order[later]], M, P);
            if (!crosses) {
                f = nearest[t];
                break;
            }
        }
        // Both bridge ends appear twice, so the path goes in along the bridge, round the hole and
        // back out. With outer 0,1,2,3, hole 4,5,6, f = 1 and e = 2 the result is
        // 0,1,6,4,5,6,1,2,3. The two bridge passes cancel in the area, which becomes outer plus
        // hole.
        Loop joined(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(f) + 1);
        for (size_t k = 0; k <= hole.size(); ++k) joined.push_back(hole[(e + k) % hole.size()]);
        joined.insert(joined.end(), outer.begin() + static_cast<std::ptrdiff_t>(f), outer.end());
        outer = std::move(joined);
    }
    EarClip(points, std::move(outer), result, epsilon);
}

float LoopArea(const Loop& loop, const std::vector<glm::vec2>& points) {
    // Summed in double because the cross terms of points far from the origin are large and nearly
    // cancel; the product of two floats is exact in double.
    double sum = 0.0;
    for (size_t i = 0; i < loop.size(); ++i) {
        const glm::vec2& a = points[loop[i]];
        const glm::vec2& b = points[loop[(i + 1) % loop.size()]];
        sum += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    return static_cast<float>(0.5 * sum);
}

int32_t WindingNumber(const Loop& loop, const std::vector<glm::vec2>& points, const glm::vec2& q) {
    int32_t winding = 0;
    for (size_t i = 0; i < loop.size(); ++i) {
        const glm::vec2& a = points[loop[i]];
        const glm::vec2& b = points[loop[(i + 1) % loop.size()]];
        const float cross = (b.x - a.x) * (q.y - a.y) - (q.x - a.x) * (b.y - a.y);
        // Counts edges crossing the ray from q towards +x, upward as +1 and downward as -1. Each
        // edge includes its lower end and excludes its upper one, so a corner level with q is not
        // counted twice and horizontal edges are ignored. For (0.5,0.5) in the counter-clockwise
        // unit square only the right edge counts, giving 1.
        if (a.y <= q.y && b.y > q.y && cross > 0) ++winding;
        if (a.y > q.y && b.y <= q.y && cross < 0) --winding;
    }
    return winding;
}

namespace {

inline int32_t Start(uint64_t s) { return static_cast<int32_t>(s & 0xFFFFFFFFu); }
inline int32_t End(uint64_t s) { return static_cast<int32_t>(s >> 32); }

// The kept segments numbered in order, indexed by their start point, and the walks over them.
struct OutlineGraph {
    // The other members refer to segments by index into this array, so it must be sorted before
    // they are filled and not reordered afterwards.
    std::vector<uint64_t> segments;                              // sorted by start, then end
    std::unordered_map<int32_t, std::vector<size_t>> outgoing;  // in segment order
    // How many segments end at each point. Only the presence of an entry is used, to tell where
    // open chains begin.
    std::unordered_map<int32_t, int32_t> incoming;
    std::vector<char> visited;
};

} // namespace

// One walk from segment `s`: loops are cut off where the path meets itself; what is left of the
// path, when at least two points, is an open chain.
static void TraceOutline(OutlineGraph& graph, size_t s, std::vector<Loop>& loops, std::vector<Loop>& chains) {
    Loop path{Start(graph.segments[s])};
    // Maps each point on the path to its index there. It must change together with `path`, or a
    // loop would be cut at the wrong place.
    std::unordered_map<int32_t, size_t> at{{path[0], 0}};
    size_t current = s;
    while (true) {
        // Marking before moving on means a segment is walked once, which is what ends the walk.
        graph.visited[current] = 1;
        const int32_t p = End(graph.segments[current]);
        auto found = at.find(p);
        if (found != at.end()) {
            const size_t k = found->second;
            if (path.size() - k >= 3) loops.emplace_back(path.begin() + static_cast<std::ptrdiff_t>(k), path.end());
            // The cut-off points leave both `path` and `at`, and p is then added again as the new
            // tip. With path 1,2,3,4 and p = 2, the loop 2,3,4 is taken, 1 remains and the walk
            // goes on from 1,2.
            for (size_t i = k; i < path.size(); ++i) at.erase(path[i]);
            path.resize(k);
            // The walk has come back to its first point, so no open part remains. Other unvisited
            // segments leaving that point are picked up by a later walk.
            if (path.empty()) return;
        }
        at[p] = path.size();
        path.push_back(p);
        size_t next = SIZE_MAX;
        if (auto out = graph.outgoing.find(p); out != graph.outgoing.end())
            for (size_t candidate : out->second)
                if (!graph.visited[candidate]) {
                    next = candidate;
                    break;
                }
        if (next == SIZE_MAX) break;
        current = next;
    }
    if (path.size() >= 2) chains.push_back(std::move(path));
}

std::vector<Loop> BuildOutlineLoops(const std::vector<uint64_t>& segments, const std::vector<glm::vec3>& positions,
                                    float tolerance, SliceStats& stats) {
    // Segments that start and end at the same point are skipped, as they bound nothing.
    std::map<uint64_t, int32_t> counts;
    for (uint64_t s : segments)
        if (Start(s) != End(s)) ++counts[s];
    OutlineGraph graph;
    for (const auto& [s, count] : counts) {
        const auto reverse = counts.find(OutlineSegment(End(s), Start(s)));
        // Seen twice as 3→7 and once as 7→3, the segment 3→7 has a surplus of 1 and is kept, while
        // 7→3 has -1 and is not. A surplus above 1 still adds the segment only once.
        const int32_t surplus = count - (reverse == counts.end() ? 0 : reverse->second);
        if (surplus >= 1) graph.segments.push_back(s);
    }
    // The map's key order compares end points first, since they sit in the high bits, so the
    // segments are sorted again by start.
    std::sort(graph.segments.begin(), graph.segments.end(), [](uint64_t a, uint64_t b) {
        return Start(a) != Start(b) ? Start(a) < Start(b) : End(a) < End(b);
    });
    for (size_t i = 0; i < graph.segments.size(); ++i) {
        graph.outgoing[Start(graph.segments[i])].push_back(i);
        ++graph.incoming[End(graph.segments[i])];
    }
    graph.visited.assign(graph.segments.size(), 0);
    std::vector<Loop> loops, chains;
    // Walks from points that no segment enters come first, so an open chain is followed from its
    // beginning instead of being split by a walk starting in its middle. The second pass takes
    // what is left, such as closed rings.
    for (size_t i = 0; i < graph.segments.size(); ++i)
        if (!graph.visited[i] && !graph.incoming.count(Start(graph.segments[i]))) TraceOutline(graph, i, loops, chains);
    for (size_t i = 0; i < graph.segments.size(); ++i)
        if (!graph.visited[i]) TraceOutline(graph, i, loops, chains);

    std::vector<char> used(chains.size(), 0);
    for (size_t c = 0; c < chains.size(); ++c) {
        if (used[c]) continue;
        Loop& chain = chains[c];
        while (true) {
            const glm::vec3& end = positions[chain.back()];
            // The search starts from the chain's own closing gap, so another chain is joined only
            // if its start is nearer than that. With a tolerance of 0.3 and an own gap of 0.5, a
            // start 0.2 away is joined and one 0.4 away is not; with an own gap of 0.1 neither is.
            float best = glm::distance(positions[chain.front()], end);
            size_t pick = SIZE_MAX;
            for (size_t o = 0; o < chains.size(); ++o) {
                if (o == c || used[o]) continue;
                const float d = glm::distance(positions[chains[o].front()], end);
                if (d < best && d <= tolerance) {
                    best = d;
                    pick = o;
                }
            }
            if (pick == SIZE_MAX) break;
            chain.insert(chain.end(), chains[pick].begin(), chains[pick].end());
            used[pick] = 1;
        }
        used[c] = 1;
        if (chain.size() < 3) {
            ++stats.dropped;
            continue;
        }
        // The chain becomes a loop however wide its gap is; the counter only records that the gap
        // exceeded the tolerance.
        if (glm::distance(positions[chain.front()], positions[chain.back()]) > tolerance) ++stats.closed;
        loops.push_back(chain);
    }
    return loops;
}

bool SliceDebug() { return platform::GetEnv("KX_SLICE_DEBUG").has_value(); }

namespace {

enum class LoopKind { Dropped, Outer, Hole };

// Every point of the loops and segments in the cap's plane (u, v).
std::vector<glm::vec2> ProjectOutline(const std::vector<uint64_t>& segments, const std::vector<Loop>& loops,
                                      const std::vector<glm::vec3>& positions, const glm::vec3& u, const glm::vec3& v) {
    // Sized like `positions` so that ids index both arrays; points outside the outline keep (0,0).
    std::vector<glm::vec2> projected(positions.size(), glm::vec2(0.0f));
    const auto project = [&](int32_t id) { projected[id] = glm::vec2(glm::dot(positions[id], u), glm::dot(positions[id], v)); };
    for (const Loop& loop : loops)
        for (int32_t id : loop) project(id);
    for (uint64_t s : segments) {
        project(Start(s));
        project(End(s));
    }
    return projected;
}

// Points closer than a millionth of the outline (`size`) to the last one kept are left out; a
// loop that would keep fewer than three stays as it was.
void DropClosePoints(std::vector<Loop>& loops, const std::vector<glm::vec2>& projected, float size) {
    for (Loop& loop : loops) {
        Loop kept;
        for (size_t i = 0; i < loop.size(); ++i) {
            // Until a point has been kept, the comparison is with the one before it in the loop,
            // wrapping round, so a first point that coincides with the last is left out too.
            const int32_t reference = kept.empty() ? loop[(i + loop.size() - 1) % loop.size()] : kept.back();
            if (glm::distance(projected[loop[i]], projected[reference]) > size * 1e-6f) kept.push_back(loop[i]);
        }
        if (kept.size() >= 3) loop = std::move(kept);
    }
}

// With KX_SLICE_DEBUG set: the outline's own area beside the loops'.
void LogOutlineAreas(const std::vector<uint64_t>& segments, const std::vector<Loop>& loops,
                     const std::vector<glm::vec2>& projected, double total) {
    size_t loop_points = 0;
    for (const Loop& loop : loops) loop_points += loop.size();
    // Opposite segments cancel in this sum, so a difference from the loops' area points to chains
    // dropped, gaps closed or duplicates merged on the way.
    double own = 0.0;
    for (uint64_t s : segments) {
        const glm::vec2 &a = projected[Start(s)], &b = projected[End(s)];
        own += 0.5 * (static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y);
    }
    Log(LogLevel::Info, "slice debug: outline %zu segments, area %.5f; %zu loops (%zu points), area %.5f", segments.size(),
        own, loops.size(), loop_points, total);
}

// Each loop's kind by the winding of the others around a point just left of its longest edge:
// counter-clockwise and inside none an outer, clockwise inside exactly one a hole; the rest (and
// loops of no area) are dropped.
std::vector<LoopKind> ClassifyLoops(const std::vector<Loop>& loops, const std::vector<float>& areas,
                                    const std::vector<glm::vec2>& projected, float size, SliceStats& stats) {
    std::vector<LoopKind> kinds(loops.size(), LoopKind::Dropped);
    // Scales with the square of the outline, as an area does: a size of 2 gives 4e-10.
    const float tiny = 1e-10f * size * size;
    for (size_t i = 0; i < loops.size(); ++i) {
        const Loop& loop = loops[i];
        if (loop.size() < 3 || std::fabs(areas[i]) <= tiny) {
            ++stats.dropped;
            continue;
        }
        size_t longest = 0;
        float length = -1.0f;
        for (size_t k = 0; k < loop.size(); ++k) {
            const float l = glm::distance(projected[loop[k]], projected[loop[(k + 1) % loop.size()]]);
            if (l > length) {
                length = l;
                longest = k;
            }
        }
        const glm::vec2 a = projected[loop[longest]], b = projected[loop[(longest + 1) % loop.size()]];
        const glm::vec2 left = glm::vec2(-(b.y - a.y), b.x - a.x) / std::max(1e-12f, length);
        // The longest edge gives the steadiest direction, and the step is kept small so the point
        // stays beside it: an edge of 4 in an outline of 10 moves it by min(1, 0.01) = 0.01. Left
        // is the inside of a counter-clockwise loop and the outside of a clockwise one.
        const glm::vec2 test = 0.5f * (a + b) + left * std::min(0.25f * length, 0.001f * size);
        int32_t sum = 0;
        for (size_t o = 0; o < loops.size(); ++o)
            if (o != i && loops[o].size() >= 3) sum += WindingNumber(loops[o], projected, test);
        // A hole in a single outer sees +1 and qualifies. An island inside that hole sees +1 - 1 =
        // 0 and is an outer again. A counter-clockwise loop directly inside another outer sees 1
        // and is dropped.
        if (areas[i] > 0.0f ? sum <= 0 : sum == 1)
            kinds[i] = areas[i] > 0.0f ? LoopKind::Outer : LoopKind::Hole;
        else
            ++stats.dropped;
    }
    return kinds;
}

// Each hole goes to the smallest outer loop around it; a hole inside none is dropped.
std::vector<std::vector<Loop>> HolesOfOuters(const std::vector<Loop>& loops, const std::vector<LoopKind>& kinds,
                                             const std::vector<float>& areas, const std::vector<glm::vec2>& projected,
                                             SliceStats& stats) {
    std::vector<std::vector<Loop>> holes_of(loops.size());
    for (size_t h = 0; h < loops.size(); ++h) {
        if (kinds[h] != LoopKind::Hole) continue;
        size_t owner = SIZE_MAX;
        for (size_t o = 0; o < loops.size(); ++o) {
            // The hole's first point stands for the whole hole.
            if (kinds[o] != LoopKind::Outer || WindingNumber(loops[o], projected, projected[loops[h][0]]) == 0) continue;
            // With nested outers of area 100 and 4 both around the hole, the one of area 4 gets
            // it.
            if (owner == SIZE_MAX || areas[o] < areas[owner]) owner = o;
        }
        if (owner == SIZE_MAX) {
            ++stats.dropped;
            continue;
        }
        holes_of[owner].push_back(loops[h]);
    }
    return holes_of;
}

// Triangulates an outer loop with its holes into `triangles`; a fill whose area is off by more
// than 1 % is counted and told.
void FillOuterLoop(const Loop& outer, float area, const std::vector<Loop>& holes, const std::vector<glm::vec2>& projected,
                   float size, std::vector<int32_t>& triangles, SliceStats& stats) {
    // `triangles` collects the caps of several outers, so the area check below must start at this
    // loop's own first index.
    const size_t first = triangles.size();
    TriangulatePolygon(projected, outer, holes, triangles, size * 1e-5f);
    ++stats.loops;
    double expected = area;
    // Holes run clockwise and have negative area, so adding them subtracts: 100 and -9 leave 91,
    // and a miss of more than 0.91 is reported. The triangles are kept either way.
    for (const Loop& hole : holes) expected += LoopArea(hole, projected);
    double filled = 0.0;
    for (size_t t = first; t + 2 < triangles.size(); t += 3) {
        const glm::vec2 &a = projected[triangles[t]], &b = projected[triangles[t + 1]], &c = projected[triangles[t + 2]];
        filled += ((c.y - a.y) * (b.x - a.x) - (b.y - a.y) * (c.x - a.x)) * 0.5;
    }
    if (std::fabs(filled - expected) > 0.01 * std::fabs(expected)) {
        ++stats.unfilled;
        Log(LogLevel::Info, "slice: an outline of %zu points (%zu holes) filled %.5f of %.5f", outer.size(),
            holes.size(), filled, expected);
    }
}

} // namespace

std::vector<int32_t> FillCapOutline(const std::vector<uint64_t>& segments, const std::vector<glm::vec3>& positions,
                                    const glm::vec3& u, const glm::vec3& v, SliceStats& stats) {
    std::vector<int32_t> triangles;
    if (segments.size() < 3) return triangles;
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (uint64_t s : segments) {
        lo = glm::min(lo, positions[Start(s)]);
        hi = glm::max(hi, positions[Start(s)]);
    }
    // The diagonal of the outline's bounding box, from which the later tolerances are scaled; the
    // floor keeps them above zero when the points coincide. It is measured in 3D but applied to
    // projected points, so u and v need to be perpendicular unit vectors.
    const float T = std::max(1e-6f, glm::length(hi - lo));
    // Gaps of up to 5 % of the diagonal may be joined: 0.1 for a diagonal of 2.
    std::vector<Loop> loops = BuildOutlineLoops(segments, positions, 0.05f * T, stats);
    const std::vector<glm::vec2> projected = ProjectOutline(segments, loops, positions, u, v);
    DropClosePoints(loops, projected, T);
    std::vector<float> areas(loops.size());
    double total = 0.0;
    for (size_t i = 0; i < loops.size(); ++i) {
        areas[i] = LoopArea(loops[i], projected);
        total += areas[i];
    }
    if (SliceDebug()) LogOutlineAreas(segments, loops, projected, total);
    // The outline's winding is made counter-clockwise as a whole.
    if (total < 0.0) {
        // All loops are flipped together, so holes stay opposite to their outers. Reversing a loop
        // only changes the sign of its area, so the areas are negated rather than computed again.
        for (size_t i = 0; i < loops.size(); ++i) {
            std::reverse(loops[i].begin(), loops[i].end());
            areas[i] = -areas[i];
        }
    }
    const std::vector<LoopKind> kinds = ClassifyLoops(loops, areas, projected, T, stats);
    const std::vector<std::vector<Loop>> holes_of = HolesOfOuters(loops, kinds, areas, projected, stats);
    for (size_t o = 0; o < loops.size(); ++o)
        if (kinds[o] == LoopKind::Outer) FillOuterLoop(loops[o], areas[o], holes_of[o], projected, T, triangles, stats);
    return triangles;
}

} // namespace kx
