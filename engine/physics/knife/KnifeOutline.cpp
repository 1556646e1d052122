// The cut outline of one surface group in one knife sweep: the vertex pairs chained, the chains
// closed along the sweep triangle's rim into polygons (per sheet of the surface where it folds
// back through the triangle), loops sorted into polygons and holes, the polygons triangulated
// into cap triangles, and the in-edge's mesh edges stitched into the cut.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "physics/CapFill.h"
#include "physics/knife/KnifeSweep.h"

namespace kx::knife {

namespace {

// Turns the vertex pairs of one group into cap triangles. Pairs become open chains and loops;
// chains with both ends on the rim of the sweep triangle P are walked into polygons, going along
// the rim from the end of one to the start of the next. Loops turn into further polygons or holes
// by the sign of their area, and P's whole rim stands in when nothing else fills. CutGroupOutline
// fixes the order of the steps, which read members filled by earlier ones, and the results land in
// SweepState as caps, polygons and cut edges.
constexpr size_t kPartSearchLimit = 4000;
// Both limits count visited vertices. Past them a search reports -1 and its caller settles for no
// part.
constexpr size_t kFrontSearchLimit = 1500;

struct Chain {
    std::vector<uint32_t> v;
    // Places along P's rim, from 0 to 3: corner k lies at k, and the fraction tells how far along
    // the edge after it.
    float startParam = 0.0f, endParam = 0.0f;
    bool startOn = false, endOn = false;
};

struct RimPoint {
    float param = 0.0f;
    uint32_t vertex = kNone;
    int32_t corner = -1;  // 0, 1, 2 for P's corners; -1 a front point
};

class CutOutline {
public:
    CutOutline(EditMesh& mesh, SweepState& state, const CutSettings& settings, int32_t group)
        : mesh_(mesh), state_(state), f_(state.frame), gap_(settings.gap), group_(group), pairs_(state.pairs[group]) {
        for (const FrontEntry& entry : state.matched)
            if (entry.group == group) entries_.push_back(entry);
        // Other groups may have left caps in the state already; this marks where ours begin, for
        // the area in LogSummary.
        capStart_ = state.caps.size();
    }

    void BuildChains();
    void MeasureChainEnds();
    void FindParts();
    void GatherRimPoints();
    void WalkPolygons();
    void SortLoops();
    void AddRimPolygon();
    void EmitPolygons();
    void LogSummary() const;

private:
    uint32_t WalkFrom(size_t pair, std::vector<uint8_t>& visited);
    bool Alternates(const std::vector<size_t>& chains) const;
    std::vector<int32_t> SurfaceSearch(const std::vector<uint32_t>& seeds, const glm::vec3& centre, float radius,
                                       size_t limit) const;
    void GroupReachingChains(std::vector<size_t>& root, bool& overflow) const;
    void AssignFrontParts();
    int32_t NextChain(size_t current, size_t first, float& distance) const;
    void AppendRimPoints(std::vector<uint32_t>& polygon, float from, float distance, int32_t part, uint32_t next);
    uint32_t CornerVertex(int32_t part, int32_t corner);
    void EmitPolygon(const std::vector<uint32_t>& polygon, std::vector<uint8_t>& holeUsed);
    void StitchInEdge(const std::vector<uint32_t>& polygon);

    EditMesh& mesh_;
    SweepState& state_;
    const SweepFrame& f_;
    float gap_;
    int32_t group_;
    const std::vector<VertexPair>& pairs_;
    std::vector<FrontEntry> entries_;
    size_t capStart_ = 0;
    std::unordered_map<uint32_t, std::vector<size_t>> byStart_;  // pair indices by start vertex
    std::vector<Chain> open_;
    std::vector<uint8_t> chainUsed_;
    std::vector<std::vector<uint32_t>> loops_;
    std::vector<size_t> reaching_;     // indices into open_
    std::vector<int32_t> chainPart_;   // per open chain, its part in parts mode
    // Set by an open chain with an end off the rim; it keeps AddRimPolygon from filling all of P.
    bool dangling_ = false;
    bool partsMode_ = false;
    size_t partCount_ = 0;
    std::unordered_map<uint32_t, int32_t> vertexPart_;
    std::vector<RimPoint> rim_;
    // Keyed by part and corner of P; part -1 holds the shared vertex.
    std::map<std::pair<int32_t, int32_t>, uint32_t> cornerVertex_;
    bool walked_ = false;
    std::vector<std::vector<uint32_t>> polygons_, holes_;
};

// ---- chains

// Follows pairs from `pair`; returns 1 for a loop, 0 for an open chain.
uint32_t CutOutline::WalkFrom(size_t pair, std::vector<uint8_t>& visited) {
    std::vector<uint32_t> chain{pairs_[pair].first};
    size_t current = pair;
    for (size_t step = 0; step < pairs_.size(); ++step) {
        visited[current] = 1;
        const uint32_t v = pairs_[current].second;
        // Back at the start: pairs (1,2), (2,3), (3,1) give the loop 1, 2, 3 with the first vertex
        // not repeated.
        if (v == chain.front()) {
            loops_.push_back(std::move(chain));
            return 1;
        }
        chain.push_back(v);
        const auto next = byStart_.find(v);
        size_t found = pairs_.size();
        if (next != byStart_.end())
            for (size_t candidate : next->second)
                if (!visited[candidate]) {
                    found = candidate;
                    break;
                }
        if (found == pairs_.size()) break;
        current = found;
    }
    open_.push_back(Chain{std::move(chain)});
    return 0;
}

void CutOutline::BuildChains() {
    std::unordered_map<uint32_t, int32_t> endCount;
    for (size_t i = 0; i < pairs_.size(); ++i) {
        byStart_[pairs_[i].first].push_back(i);
        ++endCount[pairs_[i].second];
    }
    std::vector<uint8_t> visited(pairs_.size(), 0);
    // Starts that no pair ends in go first. Given (2,3), (1,2), a walk from the first pair would
    // make two chains, while starting at 1 gives 1, 2, 3. Loops have no such start and are left to
    // the second pass.
    for (size_t i = 0; i < pairs_.size(); ++i)
        if (!visited[i] && !endCount.count(pairs_[i].first)) WalkFrom(i, visited);
    for (size_t i = 0; i < pairs_.size(); ++i)
        if (!visited[i]) WalkFrom(i, visited);
}

void CutOutline::MeasureChainEnds() {
    for (size_t c = 0; c < open_.size(); ++c) {
        Chain& chain = open_[c];
        float distance = 0.0f;
        chain.startParam = f_.PerimeterParameter(mesh_.positions[chain.v.front()], distance);
        chain.startOn = distance <= f_.edge_tol;
        chain.endParam = f_.PerimeterParameter(mesh_.positions[chain.v.back()], distance);
        chain.endOn = distance <= f_.edge_tol;
        // Chains with both ends on the rim can bound a polygon; a single other one makes the
        // outline dangling.
        if (chain.v.size() >= 2 && chain.startOn && chain.endOn) reaching_.push_back(c);
        else dangling_ = true;
    }
    chainPart_.assign(open_.size(), -1);
}

// ---- parts of a surface lying in itself

bool CutOutline::Alternates(const std::vector<size_t>& chains) const {
    // Tells whether starts and ends take turns around the rim: starts at 0.2 and 1.5 with ends at
    // 0.9 and 2.4 pass, while start, start, end, end fails. The last entry is compared with the
    // first, as the rim is closed.
    std::vector<std::pair<float, int>> ends;
    for (size_t c : chains) {
        ends.emplace_back(open_[c].startParam, 0);
        ends.emplace_back(open_[c].endParam, 1);
    }
    std::stable_sort(ends.begin(), ends.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < ends.size(); ++i)
        if (ends[i].second == ends[(i + 1) % ends.size()].second) return false;
    return true;
}

// Breadth first over the group's surface within the radius; the reaching chains (indices into
// reaching_) whose vertices it meets, in order, -1 for an overflow.
std::vector<int32_t> CutOutline::SurfaceSearch(const std::vector<uint32_t>& seeds, const glm::vec3& centre, float radius,
                                               size_t limit) const {
    std::unordered_map<uint32_t, int32_t> chainOf;
    // Runs backwards so that a vertex lying on two chains ends up with the lower index.
    for (size_t r = reaching_.size(); r-- > 0;)
        for (uint32_t v : open_[reaching_[r]].v) chainOf[v] = static_cast<int32_t>(r);
    std::vector<int32_t> reports;
    std::unordered_set<uint32_t> visited(seeds.begin(), seeds.end());
    std::deque<uint32_t> queue(seeds.begin(), seeds.end());
    while (!queue.empty()) {
        if (visited.size() > limit) {
            reports.push_back(-1);
            break;
        }
        const uint32_t v = queue.front();
        queue.pop_front();
        // A chain is reported once for each of its vertices met, so repeats are normal, and seeds
        // on a chain report that chain itself.
        if (const auto chain = chainOf.find(v); chain != chainOf.end()) reports.push_back(chain->second);
        for (uint32_t face : mesh_.vertex_faces[v]) {
            const EditMesh::Face& fc = mesh_.faces[face];
            if (!fc.alive || mesh_.surfaces[fc.surface].group != group_) continue;
            // The radius is tested first, so a vertex outside is not entered and the search cannot
            // go around through far surface. Seeds are exempt.
            for (uint32_t w : fc.v)
                if (glm::length(mesh_.positions[w] - centre) <= radius && visited.insert(w).second) queue.push_back(w);
        }
    }
    return reports;
}

void CutOutline::GroupReachingChains(std::vector<size_t>& root, bool& overflow) const {
    const size_t r = reaching_.size();
    std::vector<glm::vec3> centroid(r, glm::vec3(0.0f));
    std::vector<float> radius(r, 0.0f);
    for (size_t i = 0; i < r; ++i) {
        const std::vector<uint32_t>& v = open_[reaching_[i]].v;
        for (uint32_t id : v) centroid[i] += mesh_.positions[id];
        centroid[i] /= static_cast<float>(v.size());
        for (uint32_t id : v) radius[i] = std::max(radius[i], glm::length(mesh_.positions[id] - centroid[i]));
    }
    UnionFind sets(r);
    for (size_t i = 0; i < r && !overflow; ++i)
        for (size_t j = i + 1; j < r && !overflow; ++j) {
            if (sets.Find(i) == sets.Find(j)) continue;
            const glm::vec3 centre = 0.5f * (centroid[i] + centroid[j]);
            // Measured from the midpoint, so half the distance would just reach both centroids;
            // the rest leaves room to pass around. Centroids 10 apart, radii 1 and 2 and a gap of
            // 0.5 give 8 + 2 + 2 = 12.
            const float reach = 0.8f * glm::length(centroid[i] - centroid[j]) + std::max(radius[i], radius[j]) + 4.0f * gap_;
            for (int32_t report : SurfaceSearch(open_[reaching_[i]].v, centre, reach, kPartSearchLimit)) {
                if (report < 0) {
                    overflow = true;
                    break;
                }
                sets.Join(i, static_cast<size_t>(report));
            }
        }
    root.resize(r);
    for (size_t i = 0; i < r; ++i) root[i] = sets.Find(i);
}

void CutOutline::FindParts() {
    const size_t r = reaching_.size();
    // Ends that already alternate can be walked as one surface, so the search is spared. The
    // environment variable switches parts off.
    if (std::getenv("KX_KNIFE_ONE_PART") || r < 3 || r > 12 || Alternates(reaching_)) return;
    std::vector<size_t> root;
    bool overflow = false;
    GroupReachingChains(root, overflow);
    if (overflow) return;
    std::map<size_t, int32_t> number;
    for (size_t i = 0; i < r; ++i) number.try_emplace(root[i], static_cast<int32_t>(number.size()));
    if (number.size() < 2) return;
    std::vector<std::vector<size_t>> members(number.size());
    for (size_t i = 0; i < r; ++i) members[number[root[i]]].push_back(reaching_[i]);
    // The grouping is kept only if each part alternates by itself; up to here no member has
    // changed, so returning leaves the outline in one-part mode.
    for (const std::vector<size_t>& part : members)
        if (!Alternates(part)) return;
    partsMode_ = true;
    partCount_ = number.size();
    for (size_t i = 0; i < r; ++i) chainPart_[reaching_[i]] = number[root[i]];
    AssignFrontParts();
    if (KnifeDebug())
        Log(LogLevel::Info, "knife debug: sweep %d group %d: the surface lies in itself here: %zu chains in %zu parts",
            mesh_.sweep_serial, group_, r, partCount_);
}

void CutOutline::AssignFrontParts() {
    for (size_t c : reaching_) {
        // Chain ends know their part already; front entries on them skip the search below.
        vertexPart_[open_[c].v.front()] = chainPart_[c];
        vertexPart_[open_[c].v.back()] = chainPart_[c];
    }
    for (const FrontEntry& entry : entries_) {
        if (vertexPart_.count(entry.vertex)) continue;
        const glm::vec3 at = mesh_.positions[entry.vertex];
        // m is the distance to the nearest chain vertex; twice that plus the gap lets the search
        // go some way around and still end near the entry.
        float m = 1e30f;
        for (size_t c : reaching_)
            for (uint32_t v : open_[c].v) m = std::min(m, glm::length(mesh_.positions[v] - at));
        const std::vector<int32_t> reports = SurfaceSearch({entry.vertex}, at, 2.0f * m + 4.0f * gap_, kFrontSearchLimit);
        // -2 stands for no report read yet and -1 for undecided. Reports from parts 1, 1 give 1;
        // 1, 0 or an overflow give -1, and AppendRimPoints then admits the vertex to any part.
        int32_t part = reports.empty() ? -1 : -2;
        for (int32_t report : reports) {
            const int32_t p = report < 0 ? -1 : chainPart_[reaching_[report]];
            if (p < 0 || (part >= 0 && part != p)) {
                part = -1;
                break;
            }
            part = p;
        }
        vertexPart_[entry.vertex] = part;
    }
}

// ---- rim points and polygon walks

void CutOutline::GatherRimPoints() {
    for (const FrontEntry& entry : entries_) {
        int32_t corner = -1;
        // A front vertex at a corner of P becomes that corner's vertex, so CornerVertex does not
        // add a second one in the same place.
        for (int32_t k = 2; k >= 0 && corner < 0; --k)
            if (glm::length(mesh_.positions[entry.vertex] - f_.P[k]) <= f_.front_tol) corner = k;
        if (corner >= 0) {
            const auto part = vertexPart_.find(entry.vertex);
            const int32_t p = partsMode_ && part != vertexPart_.end() ? part->second : -1;
            cornerVertex_[{p, corner}] = entry.vertex;
            continue;
        }
        // Parameters from 3 on are the first edge again: 3.2 is stored as 0.2.
        rim_.push_back({entry.parameter >= 3.0f ? entry.parameter - 3.0f : entry.parameter, entry.vertex, -1});
    }
    for (int32_t k = 0; k < 3; ++k) rim_.push_back({static_cast<float>(k), kNone, k});
}

// Prefers the part's own vertex, then the shared one under -1, and makes one otherwise. The new
// vertex is kept under the part, so two sheets passing the same corner get separate vertices and
// are not welded there.
uint32_t CutOutline::CornerVertex(int32_t part, int32_t corner) {
    if (const auto own = cornerVertex_.find({part, corner}); own != cornerVertex_.end()) return own->second;
    if (const auto shared = cornerVertex_.find({-1, corner}); shared != cornerVertex_.end()) return shared->second;
    const uint32_t v = mesh_.AddVertex(f_.P[corner]);
    cornerVertex_[{part, corner}] = v;
    return v;
}

// The chain that continues the polygon after `current`, or -1; `distance` gets its forward distance.
int32_t CutOutline::NextChain(size_t current, size_t first, float& distance) const {
    const Chain& from = open_[current];
    int32_t best = -1;
    distance = 4.0f;
    for (size_t c : reaching_) {
        // first stays a candidate though used, since reaching it is how a walk closes.
        if (chainUsed_[c] && c != first) continue;
        if (partsMode_ && chainPart_[c] != chainPart_[first]) continue;
        // Chains meeting in a vertex have no rim between them, so their distance is 0 without a
        // look at the parameters.
        const float j = open_[c].v.front() == from.v.back() ? 0.0f : ForwardDistance(from.endParam, open_[c].startParam);
        if (j < distance) {
            distance = j;
            best = static_cast<int32_t>(c);
        }
    }
    return best;
}

// Adds the rim points met on the way from one chain's end to the next one's start. With a single
// chain from 0.3 to 1.4, the way is 1.9 long and passes corner 2 after 0.6 and corner 0 after 1.6,
// so the polygon is the chain followed by those two corners.
void CutOutline::AppendRimPoints(std::vector<uint32_t>& polygon, float from, float distance, int32_t part, uint32_t next) {
    std::vector<std::pair<float, size_t>> met;
    for (size_t i = 0; i < rim_.size(); ++i) {
        const float j = ForwardDistance(from, rim_[i].param);
        if (!(j > 1e-6f && j < distance - 1e-6f)) continue;
        // A front point of another known part belongs to a different sheet; one with no part or -1
        // is let in.
        if (rim_[i].corner < 0 && partsMode_) {
            const auto p = vertexPart_.find(rim_[i].vertex);
            if (p != vertexPart_.end() && p->second >= 0 && p->second != part) continue;
        }
        met.emplace_back(j, i);
    }
    std::stable_sort(met.begin(), met.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [j, i] : met) {
        const RimPoint& point = rim_[i];
        const uint32_t v = point.corner < 0 ? point.vertex : CornerVertex(partsMode_ ? part : -1, point.corner);
        // next is the first vertex of the chain that follows, which adds it itself.
        if ((!polygon.empty() && v == polygon.back()) || v == next) continue;
        polygon.push_back(v);
    }
}

void CutOutline::WalkPolygons() {
    chainUsed_.assign(open_.size(), 0);
    for (size_t first : reaching_) {
        if (chainUsed_[first]) continue;
        walked_ = true;
        std::vector<uint32_t> polygon;
        const int32_t part = partsMode_ ? chainPart_[first] : -1;
        size_t current = first;
        // The bound ends a walk that does not get back to first; otherwise it stops on reaching
        // first or finding no chain.
        for (size_t step = 0; step <= open_.size(); ++step) {
            chainUsed_[current] = 1;
            for (uint32_t v : open_[current].v)
                if (polygon.empty() || polygon.back() != v) polygon.push_back(v);
            float distance = 0.0f;
            const int32_t next = NextChain(current, first, distance);
            if (next < 0) break;
            AppendRimPoints(polygon, open_[current].endParam, distance, part, open_[next].v.front());
            if (static_cast<size_t>(next) == first) break;
            current = static_cast<size_t>(next);
        }
        while (polygon.size() > 1 && polygon.back() == polygon.front()) polygon.pop_back();
        if (polygon.size() >= 3) polygons_.push_back(std::move(polygon));
    }
}

// Shoelace sum in P's plane: the square (0,0), (1,0), (1,1), (0,1) adds up to 2 and gives 1.
// Walked the other way it gives -1.
double LoopArea2D(const SweepFrame& f, const EditMesh& mesh, const std::vector<uint32_t>& loop) {
    double sum = 0.0;
    for (size_t i = 0; i < loop.size(); ++i) {
        const glm::vec2 a = f.To2D(mesh.positions[loop[i]]), b = f.To2D(mesh.positions[loop[(i + 1) % loop.size()]]);
        sum += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    return 0.5 * sum;
}

void CutOutline::SortLoops() {
    for (std::vector<uint32_t>& loop : loops_) {
        // Loops of positive area fill; the rest, zero area included, cut holes. A hole that lies
        // in no polygon has no effect, as EmitPolygon does not pick it up.
        if (LoopArea2D(f_, mesh_, loop) > 0.0) polygons_.push_back(loop);
        else holes_.push_back(loop);
    }
}

void CutOutline::AddRimPolygon() {
    // Fills the whole of P, less any holes, and so runs only when no chain was walked, no loop
    // fills and no chain dangles. WalkPolygons and SortLoops settle these facts and must come
    // first.
    if (walked_ || !polygons_.empty() || dangling_) return;
    std::vector<RimPoint> sorted = rim_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const RimPoint& a, const RimPoint& b) { return a.param < b.param; });
    std::vector<uint32_t> polygon;
    for (const RimPoint& point : sorted) {
        const uint32_t v = point.corner < 0 ? point.vertex : CornerVertex(-1, point.corner);
        if (polygon.empty() || polygon.back() != v) polygon.push_back(v);
    }
    while (polygon.size() > 1 && polygon.back() == polygon.front()) polygon.pop_back();
    if (polygon.size() >= 3) polygons_.push_back(std::move(polygon));
}

// ---- triangulation, stitching, the summary

void CutOutline::EmitPolygons() {
    // Shared by the polygons, so a hole goes to the first one that contains it and is not cut
    // twice.
    std::vector<uint8_t> holeUsed(holes_.size(), 0);
    for (const std::vector<uint32_t>& polygon : polygons_) EmitPolygon(polygon, holeUsed);
}

void CutOutline::EmitPolygon(const std::vector<uint32_t>& polygon, std::vector<uint8_t>& holeUsed) {
    std::vector<glm::vec2> points;
    std::vector<uint32_t> ids;
    std::unordered_map<uint32_t, int32_t> index;
    const auto project = [&](uint32_t v) {
        const auto [it, added] = index.try_emplace(v, static_cast<int32_t>(points.size()));
        if (added) {
            points.push_back(f_.To2D(mesh_.positions[v]));
            ids.push_back(v);
        }
        return it->second;
    };
    Loop outer;
    for (uint32_t v : polygon) outer.push_back(project(v));
    if (!(LoopArea(outer, points) > 0.0f)) return;
    std::vector<Loop> holes;
    for (size_t h = 0; h < holes_.size(); ++h) {
        if (holeUsed[h] || holes_[h].empty()) continue;
        // One vertex stands for the whole hole, which is taken not to cross the outline.
        if (WindingNumber(outer, points, f_.To2D(mesh_.positions[holes_[h].front()])) == 0) continue;
        holeUsed[h] = 1;
        Loop& hole = holes.emplace_back();
        for (uint32_t v : holes_[h]) hole.push_back(project(v));
    }
    std::vector<int32_t> triangles;
    TriangulatePolygon(points, outer, holes, triangles, 2.0f * f_.e);
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const uint32_t a = ids[triangles[t]], b = ids[triangles[t + 1]], c = ids[triangles[t + 2]];
        if (a == b || b == c || a == c) continue;
        state_.caps.push_back({group_, {a, b, c}});
    }
    StitchInEdge(polygon);
    state_.polygons.push_back({group_, polygon});
}

void CutOutline::StitchInEdge(const std::vector<uint32_t>& polygon) {
    // Stay crossed when the group has no front entries; then only matched vertices are stitched.
    float lo = 1e30f, hi = -1e30f;
    std::unordered_set<uint32_t> stitch;
    for (const FrontEntry& entry : entries_) {
        lo = std::min(lo, entry.parameter);
        hi = std::max(hi, entry.parameter);
        stitch.insert(entry.vertex);
    }
    for (uint32_t v : polygon) {
        if (state_.matched_vertices.count(v)) {
            stitch.insert(v);
            continue;
        }
        if (lo > hi) continue;
        float t = 0.0f;
        if (PointSegmentDistance(mesh_.positions[v], f_.InA(), f_.InB(), t) > f_.front_tol) continue;
        // Same scale as the entries: in_edge 1 and t 0.25 give 1.25. Points outside the stretch
        // covered by the entries are left alone.
        const float parameter = static_cast<float>(f_.in_edge) + t;
        if (parameter >= lo - 1e-4f && parameter <= hi + 1e-4f) stitch.insert(v);
    }
    // A mesh edge is marked cut when a face joins two stitched vertices, whatever the group of
    // that face.
    for (uint32_t x : stitch)
        for (uint32_t face : mesh_.vertex_faces[x])
            for (uint32_t y : mesh_.faces[face].v)
                if (y != x && stitch.count(y)) state_.cut_edges.insert(EdgeKey(x, y));
}

void CutOutline::LogSummary() const {
    const char* debug = std::getenv("KX_KNIFE_DEBUG");
    if (!debug) return;
    double area = 0.0;
    for (size_t i = capStart_; i < state_.caps.size(); ++i) {
        const CapTriangle& t = state_.caps[i];
        const glm::vec3 &a = mesh_.positions[t.v[0]], &b = mesh_.positions[t.v[1]], &c = mesh_.positions[t.v[2]];
        area += 0.5 * glm::length(glm::cross(b - a, c - a));
    }
    const double twiceP = glm::length(glm::cross(f_.P[1] - f_.P[0], f_.P[2] - f_.P[0]));
    // twiceP is twice P's area, so this reports caps covering more than 1.02 times P, a sign of
    // overlap; a setting starting with 2 reports the other groups too.
    if (!(area > 0.51 * twiceP) && debug[0] != '2') return;
    const size_t polygons = polygons_.size();
    Log(LogLevel::Info,
        "knife debug: sweep %d group %d: %zu chords, %zu open (%zu reach P's edge), %zu loops, %zu holes, rim %d, "
        "%zu polygons, front %zu; wound %.5f of P %.5f",
        mesh_.sweep_serial, group_, pairs_.size(), open_.size(), reaching_.size(), loops_.size(), holes_.size(),
        dangling_ ? 1 : 0, polygons, state_.matched.size(), area, 0.5 * twiceP);
}

} // namespace

// MeasureChainEnds must precede FindParts, which groups the chains that reach the rim, and
// FindParts must precede GatherRimPoints, which files corner vertices by part. SortLoops comes
// before AddRimPolygon so that a filling loop holds it back, and EmitPolygons needs both the
// polygons and the holes complete.
void CutGroupOutline(EditMesh& mesh, SweepState& state, const CutSettings& settings, int32_t group) {
    CutOutline outline(mesh, state, settings, group);
    outline.BuildChains();
    outline.MeasureChainEnds();
    outline.FindParts();
    outline.GatherRimPoints();
    outline.WalkPolygons();
    outline.SortLoops();
    outline.AddRimPolygon();
    outline.EmitPolygons();
    outline.LogSummary();
}

} // namespace kx::knife
