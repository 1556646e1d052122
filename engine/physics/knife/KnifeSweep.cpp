// The knife's blade step and sweep: the band a blade swept covered by two triangles, and each
// triangle cut through the mesh: its chords found through the face grid, their ends made mesh
// vertices, the vertex pairs per surface group, then the outline and the separation.
#include "physics/knife/KnifeSweep.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include "base/Log.h"
#include "base/Triangles.h"

namespace kx::knife {

namespace {

bool Finite(const glm::vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

float Cross2(const glm::vec2& a, const glm::vec2& b) { return a.x * b.y - a.y * b.x; }

// A vector too short or not finite becomes zero rather than NaN. In ResumableFront a zero blade
// then has a dot product of 0 with every front, fails the 0.9 test, and nothing is resumed.
glm::vec3 UnitOrZero(const glm::vec3& v) {
    const float length = glm::length(v);
    return length > 1e-20f && std::isfinite(length) ? v / length : glm::vec3(0.0f);
}

// With an epsilon of 1e-6 the scaled term is 1e-5, so the floor of 2e-5 decides; the mesh term
// takes over once epsilon passes 2e-6.
float DegenerateTolerance(const EditMesh& mesh) { return std::max(10.0f * mesh.epsilon, 2e-5f); }

bool Degenerate(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, float tolerance) {
    const float longest = std::max({glm::length(b - a), glm::length(c - b), glm::length(a - c)});
    // Written as a negated comparison so that a NaN length also counts as degenerate; it also
    // keeps the division below away from zero.
    if (!(longest > tolerance)) return true;
    // The cross product's length is twice the area, so dividing by the longest side gives the
    // height over it, the triangle's smallest width. A long sliver is thus rejected as well as a
    // tiny triangle.
    return glm::length(glm::cross(b - a, c - a)) / longest < tolerance;
}

// The history front the stroke's first blade continues: parallel within |cos| 0.9, every point
// within 0.02 of the blade's line, the nearest winning.
int32_t ResumableFront(const EditMesh& mesh, const glm::vec3& a0, const glm::vec3& b0) {
    const glm::vec3 blade = UnitOrZero(b0 - a0);
    int32_t best = -1;
    float bestDistance = 0.02f;
    for (size_t i = 0; i < mesh.stroke_history.size(); ++i) {
        const Front& front = mesh.stroke_history[i];
        // The absolute value accepts a front stored in the opposite direction; ResumeFromHistory
        // sorts out the direction afterwards.
        if (std::fabs(glm::dot(UnitOrZero(front.b - front.a), blade)) < 0.9f || front.points.empty()) continue;
        float distance = 0.0f;
        for (const auto& [group, vertex] : front.points) {
            if (vertex >= mesh.positions.size()) continue;
            const glm::vec3 off = mesh.positions[vertex] - a0;
            // Subtracting the part along the blade leaves the distance to its infinite line, so a
            // front shifted along the blade still qualifies. The largest distance counts: one far
            // point rules the whole front out.
            distance = std::max(distance, glm::length(off - blade * glm::dot(off, blade)));
        }
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int32_t>(i);
        }
    }
    return best;
}

// Takes the matching front out of the history, so no later stroke can resume it again, and
// replaces the caller's a0 and b0 with that front's blade. The first sweep triangle then starts
// exactly on the old front, where MatchFront can find its vertices, instead of up to 0.02 beside
// it.
void ResumeFromHistory(EditMesh& mesh, Stroke& stroke, glm::vec3& a0, glm::vec3& b0) {
    const int32_t found = ResumableFront(mesh, a0, b0);
    if (found < 0) return;
    Front front = std::move(mesh.stroke_history[found]);
    mesh.stroke_history.erase(mesh.stroke_history.begin() + found);
    const glm::vec3 dir = b0 - a0;
    // Keeps the new blade's sense: if the filed front runs against it, its ends are swapped, since
    // a reversed start edge would twist the band between the two blades.
    if (glm::dot(front.b - front.a, dir) >= 0.0f) {
        a0 = front.a;
        b0 = front.b;
    } else {
        a0 = front.b;
        b0 = front.a;
    }
    stroke.last_normal = front.normal;
    // A usable normal has a squared length near 1 and an unset one has 0, so 0.5 tells them apart.
    // With a usable one, the sweep isn't treated as the stroke's first and can be found to have
    // turned back.
    stroke.has_last_normal = glm::dot(front.normal, front.normal) > 0.5f;
    stroke.front = std::move(front);
    stroke.resumed = true;
}

// Runs once per stroke. The double cross product removes the motion's part along the blade: with
// the blade along x and a motion of (1, 2, 0), w is (0, 0, 1) and sweep_dir is (0, 1, 0).
void FixStrokeAxes(Stroke& stroke, const glm::vec3& a0, const glm::vec3& b0, const glm::vec3& a1, const glm::vec3& b1) {
    stroke.blade_dir = NormalizeOr(b0 - a0, {1.0f, 0.0f, 0.0f});
    const glm::vec3 m = (b1 - b0) + (a1 - a0);
    const glm::vec3 w = NormalizeOr(glm::cross(stroke.blade_dir, m), {0.0f, 0.0f, 1.0f});
    stroke.sweep_dir = NormalizeOr(glm::cross(w, stroke.blade_dir), {0.0f, 0.0f, 1.0f});
    stroke.axes_ready = true;
}

// One sweep triangle cut through the mesh, a function per stage.
class Sweep {
public:
    // Holds the mesh, stroke, settings and counts by reference, so they must outlive it. Its own
    // lists and state start empty and serve a single triangle, so each triangle needs a new Sweep.
    Sweep(EditMesh& mesh, Stroke& stroke, const CutSettings& settings, SweepStats& stats)
        : mesh_(mesh), stroke_(stroke), settings_(settings), stats_(stats) {}

    bool SetPlane(const glm::vec3 P[3], int32_t inEdge, int32_t outEdge);
    void StartBookkeeping();
    void CheckTurnedBack();
    void MatchFront();
    void FindCandidates();
    void FindChords();
    void ResolveEnds();
    void MakePairs();
    void AddGroupsWithoutChords();
    void CutOutlines();
    void Separate() { SeparateCut(mesh_, stroke_, state_, settings_, stats_); }

private:
    bool ChordOf(uint32_t face, Chord& chord) const;
    bool EdgeChordOf(uint32_t face, const int side[3], Chord& chord) const;
    bool ClipChord(Chord& chord) const;
    void VisitCell(int32_t x, int32_t y, int32_t z, float reach);
    void ResolveEdgeEnd(ChordEnd& end);

    EditMesh& mesh_;
    Stroke& stroke_;
    const CutSettings& settings_;
    SweepStats& stats_;
    SweepState state_;
    std::vector<uint32_t> candidates_;
    std::vector<Chord> chords_;
    // Edge key to the vertex that this sweep settled on for it, so that the faces sharing an edge
    // end their chords at one common vertex.
    std::unordered_map<uint64_t, int32_t> edgeVertex_;
};

bool Sweep::SetPlane(const glm::vec3 P[3], int32_t inEdge, int32_t outEdge) {
    return state_.frame.Set(P, inEdge, outEdge, mesh_.epsilon, settings_.gap);
}

void Sweep::StartBookkeeping() {
    ++mesh_.sweep_serial;
    // Taken before any stage splits a face, so it marks the face count as the sweep found it.
    mesh_.sweep_face_base = static_cast<uint32_t>(mesh_.faces.size());
    mesh_.sweep_children.clear();
    // Must be read before CheckTurnedBack, which sets has_last_normal for good.
    state_.first_sweep = !stroke_.has_last_normal;
}

void Sweep::CheckTurnedBack() {
    // A dot product below -0.2 means the plane's normal swung by more than about 101 degrees. The
    // two triangles of a flat band wind the same way and share a normal, so the second doesn't
    // count as a turn.
    state_.turned_back = stroke_.has_last_normal && glm::dot(state_.frame.n, stroke_.last_normal) < -0.2f;
    stroke_.last_normal = state_.frame.n;
    stroke_.has_last_normal = true;
}

void Sweep::MatchFront() {
    const SweepFrame& f = state_.frame;
    float farthest = 0.0f;
    for (const auto& [group, vertex] : stroke_.front.points) {
        if (vertex >= mesh_.positions.size()) continue;
        float t = 0.0f;
        const float distance = PointSegmentDistance(mesh_.positions[vertex], f.InA(), f.InB(), t);
        farthest = std::max(farthest, distance);
        // After a turn no point is matched, however close it lies; the loop still runs on to
        // measure the farthest distance for the debug line.
        if (state_.turned_back || distance > f.front_tol) continue;
        // The in-edge's index plus the fraction along it, the same scale as PerimeterParameter: a
        // point a quarter along edge 0 gets 0.25.
        state_.matched.push_back({group, vertex, static_cast<float>(f.in_edge) + t});
        state_.matched_vertices.insert(vertex);
    }
    if (KnifeDebug() && state_.matched.size() < stroke_.front.points.size())
        Log(LogLevel::Info,
            "knife debug: sweep %d: %zu of the front's %zu points on its in-edge (turned back %d; farthest %.6f, tol %.6f)",
            mesh_.sweep_serial, state_.matched.size(), stroke_.front.points.size(), state_.turned_back ? 1 : 0, farthest,
            f.front_tol);
}

void Sweep::FindCandidates() {
    const SweepFrame& f = state_.frame;
    const float g = f.margin;
    const glm::vec3 lo = glm::min(f.P[0], glm::min(f.P[1], f.P[2])) - g;
    const glm::vec3 hi = glm::max(f.P[0], glm::max(f.P[1], f.P[2])) + g;
    // The box test against the mesh's bounds ends the search early when they are apart on any
    // axis; the candidates then stay empty and the later stages still run.
    for (int axis = 0; axis < 3; ++axis)
        if (!(lo[axis] <= mesh_.bounds_max[axis] + g && hi[axis] >= mesh_.bounds_min[axis] - g)) return;
    const glm::ivec3 from = glm::max(mesh_.CellOf(lo), mesh_.grid_min);
    const glm::ivec3 to = glm::min(mesh_.CellOf(hi), mesh_.grid_max);
    // A new mark makes the marks of earlier queries stale at once, so face_mark needs no clearing.
    ++mesh_.query_mark;
    // Half the diagonal of a unit cube times the cell size is the radius of the sphere around a
    // cell, so a cell touching the triangle can't be passed over. Cells of 0.1 give about 0.0866
    // plus the margin.
    const float reach = 0.8660254f * mesh_.cell_size + g;
    for (int32_t z = from.z; z <= to.z; ++z)
        for (int32_t y = from.y; y <= to.y; ++y)
            for (int32_t x = from.x; x <= to.x; ++x) VisitCell(x, y, z, reach);
}

void Sweep::VisitCell(int32_t x, int32_t y, int32_t z, float reach) {
    const SweepFrame& f = state_.frame;
    const glm::vec3 c = (glm::vec3(x, y, z) + 0.5f) * mesh_.cell_size;
    // The cheap plane test comes first and discards most cells of a slanted triangle's box before
    // the closest-point search and the grid lookup.
    if (std::fabs(f.SignedDistance(c)) > reach) return;
    if (glm::length(ClosestPointOnTriangle(c, f.P[0], f.P[1], f.P[2]) - c) > reach) return;
    const auto cell = mesh_.grid.find(EditMesh::CellKey(x, y, z));
    if (cell == mesh_.grid.end()) return;
    std::vector<uint32_t>& list = cell->second;
    size_t kept = 0;
    for (uint32_t face : list) {
        if (!mesh_.faces[face].alive) continue;
        // Compacts the list in place, dropping dead faces on the way. The face is kept before the
        // mark is checked, because a face already collected from another cell still belongs in
        // this one.
        list[kept++] = face;
        if (mesh_.face_mark[face] == mesh_.query_mark) continue;
        mesh_.face_mark[face] = mesh_.query_mark;
        candidates_.push_back(face);
    }
    list.resize(kept);
}

// The chord of a face crossing the plane, before clipping; false when the face doesn't cross.
bool Sweep::ChordOf(uint32_t face, Chord& chord) const {
    const EditMesh::Face& fc = mesh_.faces[face];
    const SweepFrame& f = state_.frame;
    float dist[3];
    int side[3];
    bool plus = false, minus = false;
    for (int k = 0; k < 3; ++k) {
        dist[k] = f.SignedDistance(mesh_.positions[fc.v[k]]);
        // Distances within e count as on the plane, so a cut that grazes a vertex uses that vertex
        // instead of splitting an edge right beside it.
        side[k] = dist[k] > f.e ? 1 : dist[k] < -f.e ? -1 : 0;
        plus |= side[k] > 0;
        minus |= side[k] < 0;
    }
    // Only faces on the + side may supply an in-plane edge, so an edge between a + and a − face
    // gives one chord and not two.
    if (!plus || !minus) return plus && EdgeChordOf(face, side, chord);
    bool hasStart = false, hasEnd = false;
    for (int k = 0; k < 3; ++k) {
        const int prev = (k + 2) % 3, next = (k + 1) % 3;
        if (side[k] == 0) {
            ChordEnd end;
            end.kind = ChordEnd::kVertex;
            end.vertex = fc.v[k];
            end.point = mesh_.positions[fc.v[k]];
            // Going round the winding, the chord starts where the face passes from + to − and ends
            // where it returns. It therefore follows the winding of the + part, and chords of
            // neighbouring faces join end to start.
            if (side[prev] > 0 && side[next] < 0) chord.start = end, hasStart = true;
            if (side[prev] < 0 && side[next] > 0) chord.end = end, hasEnd = true;
        } else if (side[next] == -side[k]) {
            // Interpolating from the lower vertex index to the higher makes both faces on an edge
            // compute the identical point, whichever way each one runs along it. Distances of 3
            // and -1 give t = 0.75.
            const bool kLow = fc.v[k] < fc.v[next];
            ChordEnd end;
            end.kind = ChordEnd::kEdge;
            end.edge_lo = kLow ? fc.v[k] : fc.v[next];
            end.edge_hi = kLow ? fc.v[next] : fc.v[k];
            const float dlo = kLow ? dist[k] : dist[next], dhi = kLow ? dist[next] : dist[k];
            const float t = glm::clamp(dlo / (dlo - dhi), 0.0f, 1.0f);
            const glm::vec3 plo = mesh_.positions[end.edge_lo], phi = mesh_.positions[end.edge_hi];
            end.point = plo + (phi - plo) * t;
            if (side[k] > 0) chord.start = end, hasStart = true;
            else chord.end = end, hasEnd = true;
        }
    }
    return hasStart && hasEnd;
}

// A face on the + side whose edge lies in the plane, where the face across that edge lies on the
// − side: the surface crosses the plane along the edge, which is the chord (first to second
// vertex in the face's winding, the direction its neighbours' chords take).
bool Sweep::EdgeChordOf(uint32_t face, const int side[3], Chord& chord) const {
    const EditMesh::Face& fc = mesh_.faces[face];
    int k = 0;
    while (k < 3 && !(side[k] == 0 && side[(k + 1) % 3] == 0)) ++k;
    if (k == 3 || side[(k + 2) % 3] <= 0) return false;
    const uint32_t u = fc.v[k], w = fc.v[(k + 1) % 3];
    bool crosses = false;
    for (uint32_t other : mesh_.vertex_faces[u]) {
        const EditMesh::Face& o = mesh_.faces[other];
        if (other == face || (o.v[0] != w && o.v[1] != w && o.v[2] != w)) continue;
        for (uint32_t x : o.v)
            if (x != u && x != w) crosses |= state_.frame.SignedDistance(mesh_.positions[x]) < -state_.frame.e;
    }
    // When the neighbour is also on the + side or lies in the plane, the surface only touches the
    // plane here, and no chord results.
    if (!crosses) return false;
    chord.start = ChordEnd{ChordEnd::kVertex, u, kNone, kNone, mesh_.positions[u], -1};
    chord.end = ChordEnd{ChordEnd::kVertex, w, kNone, kNone, mesh_.positions[w], -1};
    return true;
}

// Clips the chord to P in 2D; false when it is dropped or ends up no longer than e.
bool Sweep::ClipChord(Chord& chord) const {
    const SweepFrame& f = state_.frame;
    const glm::vec2 s = f.To2D(chord.start.point), t = f.To2D(chord.end.point);
    float entry = 0.0f, exit = 1.0f;
    bool startClipped = false, endClipped = false;
    for (int k = 0; k < 3; ++k) {
        const glm::vec2 w = f.corner2d[(k + 1) % 3] - f.corner2d[k];
        const float length = glm::length(w);
        if (!(length > 0.0f)) continue;
        // Signed distances to the edge's line, positive inside, which relies on the corners
        // running counter-clockwise in the 2D frame.
        const float ds = Cross2(w, s - f.corner2d[k]) / length, de = Cross2(w, t - f.corner2d[k]) / length;
        if (ds < -f.e && de < -f.e) return false;
        if (ds < -f.e) {
            // With ds = -1 and de = 3 the chord enters at 0.25. The cap at 1 is needed when the
            // other end is itself slightly outside but within e: -2e and -0.5e would give 1.33.
            const float tin = std::min(1.0f, ds / (ds - de));
            if (tin > entry) entry = tin, startClipped = true;
        } else if (de < -f.e) {
            // Mirrors the entry case: a start within e outside the edge would give a negative
            // exit, so it is held at 0.
            const float tout = std::max(0.0f, ds / (ds - de));
            if (tout < exit) exit = tout, endClipped = true;
        }
    }
    if (!(glm::length(t - s) * (exit - entry) > f.e)) return false;
    // Both points are copied first, because replacing chord.start would otherwise shift the line
    // from which the clipped end is computed.
    const glm::vec3 a = chord.start.point, b = chord.end.point;
    // A clipped end no longer lies on a mesh edge or vertex, so it becomes an inner point, for
    // which ResolveEnds inserts a vertex in the face. An end that wasn't clipped keeps its kind.
    if (startClipped) chord.start = ChordEnd{ChordEnd::kInner, kNone, kNone, kNone, a + (b - a) * entry, -1};
    if (endClipped) chord.end = ChordEnd{ChordEnd::kInner, kNone, kNone, kNone, a + (b - a) * exit, -1};
    return true;
}

// Collects all chords while the mesh is still unchanged, since the splits in ResolveEnds would
// alter the faces that the candidates name. The count is added to, as one step may sweep two
// triangles.
void Sweep::FindChords() {
    for (uint32_t face : candidates_) {
        Chord chord;
        if (!ChordOf(face, chord) || !ClipChord(chord)) continue;
        chord.face = face;
        chord.group = mesh_.surfaces[mesh_.faces[face].surface].group;
        chords_.push_back(chord);
    }
    stats_.chords += static_cast<int32_t>(chords_.size());
}

void Sweep::ResolveEdgeEnd(ChordEnd& end) {
    const uint64_t key = EdgeKey(end.edge_lo, end.edge_hi);
    // The first chord to reach an edge may have split it, after which the edge between these two
    // vertices is gone; later chords must take the stored vertex.
    if (const auto found = edgeVertex_.find(key); found != edgeVertex_.end()) {
        end.resolved = found->second;
        return;
    }
    const float e = state_.frame.e;
    // A crossing within e of an edge's end reuses that vertex, which avoids creating an edge
    // shorter than the tolerance.
    if (glm::length(end.point - mesh_.positions[end.edge_lo]) <= e) end.resolved = static_cast<int32_t>(end.edge_lo);
    else if (glm::length(end.point - mesh_.positions[end.edge_hi]) <= e) end.resolved = static_cast<int32_t>(end.edge_hi);
    else end.resolved = static_cast<int32_t>(mesh_.SplitEdge(end.edge_lo, end.edge_hi, end.point));
    edgeVertex_[key] = end.resolved;
}

void Sweep::ResolveEnds() {
    for (Chord& chord : chords_)
        for (ChordEnd* end : {&chord.start, &chord.end}) {
            if (end->kind == ChordEnd::kVertex) end->resolved = static_cast<int32_t>(end->vertex);
            else if (end->kind == ChordEnd::kEdge) ResolveEdgeEnd(*end);
        }
    // Inner points wait until every edge end is settled, so the splits above work on the edges
    // that ChordOf recorded. chord.face is still the index from before those splits.
    for (Chord& chord : chords_)
        for (ChordEnd* end : {&chord.start, &chord.end})
            if (end->kind == ChordEnd::kInner) end->resolved = static_cast<int32_t>(mesh_.InsertInner(chord.face, end->point));
}

void Sweep::MakePairs() {
    const bool debug = KnifeDebug();
    for (const Chord& chord : chords_) {
        const int32_t p = chord.start.resolved, q = chord.end.resolved;
        if (p < 0 || q < 0) {
            ++stats_.missed_chords;
            if (debug)
                Log(LogLevel::Info, "knife debug: chord in tri %u lost an end: kinds %d %d, points %u %u, edges %u-%u %u-%u",
                    chord.face, chord.start.kind, chord.end.kind, static_cast<uint32_t>(p), static_cast<uint32_t>(q),
                    chord.start.edge_lo, chord.start.edge_hi, chord.end.edge_lo, chord.end.edge_hi);
            continue;
        }
        // Both ends settled on one vertex, so the chord has shrunk to a point and adds nothing to
        // the outline; it isn't counted as missed.
        if (p == q) continue;
        const uint32_t a = static_cast<uint32_t>(p), b = static_cast<uint32_t>(q);
        if (mesh_.HasEdge(a, b)) {
            state_.cut_edges.insert(EdgeKey(a, b));
        } else {
            ++stats_.missed_chords;
            if (debug)
                Log(LogLevel::Info,
                    "knife debug: missed chord in tri %u (alive %d): kinds %d %d, points %u %u, apart %.6f, around %zu %zu",
                    chord.face, mesh_.faces[chord.face].alive, chord.start.kind, chord.end.kind, a, b,
                    glm::length(mesh_.positions[a] - mesh_.positions[b]), mesh_.vertex_faces[a].size(),
                    mesh_.vertex_faces[b].size());
        }
        // The pair is kept even when the mesh has no such edge, so the outline doesn't lose a
        // link; only cut_edges goes without it. The order from start to end is kept too.
        state_.pairs[chord.group].emplace_back(a, b);
    }
}

void Sweep::AddGroupsWithoutChords() {
    // Indexing the map creates an empty list where the group has none and leaves existing pairs
    // alone, so a group that continues the front gets its outline even without chords.
    for (const FrontEntry& entry : state_.matched) state_.pairs[entry.group];
    const SweepFrame& f = state_.frame;
    const glm::vec3 centroid = (f.P[0] + f.P[1] + f.P[2]) / 3.0f;
    std::unordered_set<int32_t> tried;
    for (const EditMesh::Surface& surface : mesh_.surfaces) {
        if (state_.pairs.count(surface.group) || !tried.insert(surface.group).second) continue;
        // Without chords the group's surface wasn't found to cross the triangle, so one point can
        // stand for all of it: a centroid inside means the blade is passing through the interior.
        // The tried set spares repeated tests for surfaces that share a group.
        if (mesh_.IsInside(centroid, surface.group)) state_.pairs[surface.group];
    }
}

void Sweep::CutOutlines() {
    for (const auto& entry : state_.pairs) CutGroupOutline(mesh_, state_, settings_, entry.first);
}

} // namespace

// ---- the sweep frame

bool SweepFrame::Set(const glm::vec3 points[3], int32_t in, int32_t out, float epsilon, float gap) {
    for (int k = 0; k < 3; ++k) P[k] = points[k];
    in_edge = in;
    out_edge = out;
    // Computed in double precision, because the cross product of a slender triangle loses much of
    // its accuracy in float.
    const glm::dvec3 cross = glm::cross(glm::dvec3(P[1]) - glm::dvec3(P[0]), glm::dvec3(P[2]) - glm::dvec3(P[0]));
    const double length = glm::length(cross);
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    n = glm::vec3(cross / length);
    d = glm::dot(n, P[0]);
    U = NormalizeOr(P[1] - P[0], {1.0f, 0.0f, 0.0f});
    // With U along the first edge and V = n × U, the corners always run counter-clockwise. Points
    // (0,0,0), (2,0,0), (0,3,0) map to (0,0), (2,0), (0,3).
    V = glm::cross(n, U);
    for (int k = 0; k < 3; ++k) corner2d[k] = To2D(P[k]);
    e = epsilon;
    edge_tol = 4.0f * epsilon;
    // An epsilon of 1e-6 gives a front_tol of 5e-5 and an edge_tol of 4e-6; with a gap of 0.0015,
    // the margin is 0.003004.
    front_tol = std::max(4e-5f, 50.0f * epsilon);
    margin = 2.0f * gap + 4.0f * epsilon;
    return true;
}

float SweepFrame::SignedDistance(const glm::vec3& x) const { return glm::dot(n, x) - d; }

glm::vec2 SweepFrame::To2D(const glm::vec3& x) const {
    const glm::vec3 r = x - P[0];
    return {glm::dot(r, U), glm::dot(r, V)};
}

// Returns the edge index plus the fraction along that edge, so the middle of edge 2 is 2.5. The
// distance is measured within the plane and ignores how far x lies off it.
float SweepFrame::PerimeterParameter(const glm::vec3& x, float& distance) const {
    const glm::vec2 p = To2D(x);
    float parameter = 0.0f;
    distance = 1e30f;
    for (int k = 0; k < 3; ++k) {
        const glm::vec2 a = corner2d[k], ab = corner2d[(k + 1) % 3] - a;
        const float length2 = glm::dot(ab, ab);
        const float t = length2 > 0.0f ? glm::clamp(glm::dot(p - a, ab) / length2, 0.0f, 1.0f) : 0.0f;
        const float dist = glm::length(a + ab * t - p);
        if (dist < distance) {
            distance = dist;
            parameter = static_cast<float>(k) + t;
        }
    }
    // The end of edge 2 is corner 0, so 3.0 folds back to 0 and each corner has a single value.
    return parameter >= 3.0f ? parameter - 3.0f : parameter;
}

float ForwardDistance(float s, float e) {
    float d = std::fmod(e - s, 3.0f);
    if (d < 0.0f) d += 3.0f;
    // From 2.75 to 0.25 the difference of -2.5 wraps to 0.5. A tiny negative difference can round
    // to exactly 3 after the addition, and this returns it to 0 to keep the range half open.
    return d >= 3.0f ? 0.0f : d;
}

// Only the variable's presence counts, so even an empty value turns the debug lines on.
bool KnifeDebug() { return std::getenv("KX_KNIFE_DEBUG") != nullptr; }

// ---- the blade step

bool EditMesh::KnifeStep(Stroke& stroke, const glm::vec3& a0_in, const glm::vec3& b0_in, const glm::vec3& a1,
                         const glm::vec3& b1, const CutSettings& settings, SweepStats* stats) {
    SweepStats local;
    if (stats) *stats = SweepStats{};
    if (faces.empty()) return false;
    // Rejected before the stroke is touched, so a bad blade position neither uses up the stroke's
    // one attempt to resume nor fixes its axes.
    if (!Finite(a0_in) || !Finite(b0_in) || !Finite(a1) || !Finite(b1)) return false;
    glm::vec3 a0 = a0_in, b0 = b0_in;
    if (!stroke.started) {
        stroke.started = true;
        ResumeFromHistory(*this, stroke, a0, b0);
    }
    // Comes after the resume, since that may have replaced a0 and b0.
    if (!stroke.axes_ready) FixStrokeAxes(stroke, a0, b0, a1, b1);
    const float tolerance = DegenerateTolerance(*this);
    // The two triangles share the diagonal a0–b1: it is the out-edge (2) of the first and the
    // in-edge (0) of the second, so the front passes from one to the other. The second's out-edge
    // (1) is the new blade, where the next step begins.
    const glm::vec3 t1[3] = {a0, b0, b1}, t2[3] = {a0, b1, a1};
    if (!Degenerate(t1[0], t1[1], t1[2], tolerance)) kx::KnifeSweep(*this, stroke, t1, 0, 2, settings, local);
    if (!Degenerate(t2[0], t2[1], t2[2], tolerance)) kx::KnifeSweep(*this, stroke, t2, 0, 1, settings, local);
    if (stats) *stats = local;
    // Cap faces count on their own because a blade moving wholly inside a body cuts no surface and
    // so has no chords.
    return local.chords > 0 || local.cap_faces > 0;
}

} // namespace kx::knife

namespace kx {

// The stages depend on this order: the front is matched before the mesh changes, all chords are
// found before any end is resolved, and the separation needs every group's outline. A triangle
// without a usable normal returns before the serial or the stroke's last normal changes.
void KnifeSweep(knife::EditMesh& mesh, knife::Stroke& stroke, const glm::vec3 P[3], int32_t inEdge, int32_t outEdge,
                const knife::CutSettings& settings, knife::SweepStats& stats) {
    knife::Sweep sweep(mesh, stroke, settings, stats);
    if (!sweep.SetPlane(P, inEdge, outEdge)) return;
    sweep.StartBookkeeping();
    sweep.CheckTurnedBack();
    sweep.MatchFront();
    sweep.FindCandidates();
    sweep.FindChords();
    sweep.ResolveEnds();
    sweep.MakePairs();
    sweep.AddGroupsWithoutChords();
    sweep.CutOutlines();
    sweep.Separate();
}

} // namespace kx
