// The knife's part labelling: the connected pieces of the edited mesh, closed shells joined with
// the pieces they enclose, and the decision whether a piece of the last labelling came apart.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vector_relational.hpp>

#include "base/Log.h"
#include "physics/knife/EditMesh.h"

namespace kx {

namespace {

using knife::EditMesh;

// Splits the live faces of an EditMesh into islands, joins islands that lie inside a closed one
// into parts, and asks whether two big parts still carry the same piece label. Run drives the
// steps in a fixed order, and members pass data from one to the next: face_island_ holds island
// numbers until MakeParts turns them into part numbers. With no label shared by two big parts, the
// part numbers are written back into the faces as labels for the next run; otherwise each part
// goes to a piece and the pieces are exported.
constexpr size_t kMostSamples = 32;
constexpr float kTinyVolume = 1e-5f;

// A connected set of live faces, or a part (islands joined by nesting).
struct Island {
    // Signed, so a shell wound inside out is negative; sizes are compared by std::fabs.
    double volume = 0.0;
    glm::dvec3 vertex_sum{0.0};
    glm::vec3 normal_sum{0.0f};
    // Three per face, so corners / 3 is the face count.
    int64_t corners = 0;
    std::vector<int32_t> labels;
    // Nesting facts.
    glm::vec3 lo{1e30f}, hi{-1e30f};
    bool closed = true;
    int32_t group = -3;  // -3 none seen yet, -2 several
    std::vector<glm::vec3> samples;
    int64_t faces_seen = 0;

    // Negative labels mean none and are left out; repeats are dropped, so DecideApart lists a part
    // once per label.
    void AddLabel(int32_t label) {
        if (label >= 0 && std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
};

// Holds the state of one labelling. The lists of big islands and parts are appended to and not
// cleared, so an object serves for one Run.
class KnifePartLabelling {
public:
    KnifePartLabelling(EditMesh& mesh, float min_volume) : mesh_(mesh), min_volume_(min_volume) {}

    bool Run(std::vector<std::vector<cut::MeshPart>>& pieces);

private:
    void FindIslands();
    void NumberIslands();
    void SumIslands();
    void VolumesAboutCentroids();
    void FindBigIslands();
    void FlagClosedGroups();
    void GatherIslandFacts();
    void NestIslands();
    void MakeParts();
    bool DecideApart();
    void LabelNotApart();
    void ExportPieces(std::vector<std::vector<cut::MeshPart>>& pieces);
    std::vector<int32_t> PieceOfEveryPart(size_t& piece_count) const;

    glm::vec3 Position(uint32_t face, int k) const { return mesh_.positions[mesh_.faces[face].v[k]]; }

    EditMesh& mesh_;
    float min_volume_;
    glm::vec3 centre_{0.0f};
    std::vector<int32_t> face_island_;  // then face -> part; -1 for dead faces
    std::vector<Island> islands_;
    std::vector<uint32_t> root_;         // island -> its nesting root (empty: every island its own)
    std::vector<int32_t> island_part_;
    std::vector<uint32_t> big_;
    std::vector<Island> parts_;
    std::vector<int32_t> result_;  // the winning label's big parts
};

void KnifePartLabelling::FindIslands() {
    NumberIslands();
    SumIslands();
}

// Each live face's island: the faces joined through their shared positions.
void KnifePartLabelling::NumberIslands() {
    knife::UnionFind sets(mesh_.positions.size());
    for (const EditMesh::Face& f : mesh_.faces)
        if (f.alive) {
            // Two joins tie all three positions together. Faces (0,1,2) and (2,3,4) become one
            // island through position 2, although they share no edge.
            sets.Join(f.v[0], f.v[1]);
            sets.Join(f.v[0], f.v[2]);
        }
    std::vector<int32_t> island_of_root(mesh_.positions.size(), -1);
    face_island_.assign(mesh_.faces.size(), -1);
    int32_t islands = 0;
    for (uint32_t id = 0; id < mesh_.faces.size(); ++id) {
        const EditMesh::Face& f = mesh_.faces[id];
        if (!f.alive) continue;
        int32_t& island = island_of_root[sets.Find(f.v[0])];
        if (island < 0) island = islands++;
        face_island_[id] = island;
    }
    islands_.resize(static_cast<size_t>(islands));
}

// Each island's volume about the mesh's centre, its corners' sum and count, and its faces'
// labels. Faces of one island mostly follow each other, so a run of them is summed apart and
// added to its island when the run ends.
void KnifePartLabelling::SumIslands() {
    // Summing about the centre keeps the products small for a mesh far from the origin, where
    // float differences would be lost.
    centre_ = 0.5f * (mesh_.bounds_min + mesh_.bounds_max);
    struct Run {
        int32_t island = -1;
        double volume = 0.0;   // six times the volume
        glm::dvec3 vertex_sum{0.0};
        int64_t corners = 0;
    } run;
    const auto end_run = [&] {
        if (run.island < 0) return;
        Island& record = islands_[static_cast<size_t>(run.island)];
        record.volume += run.volume / 6.0;
        record.vertex_sum += run.vertex_sum;
        record.corners += run.corners;
    };
    int32_t last_piece = -1, last_island = -1;
    for (uint32_t id = 0; id < mesh_.faces.size(); ++id) {
        const int32_t island = face_island_[id];
        if (island < 0) continue;
        if (island != run.island) {
            end_run();
            run = Run{island};
        }
        const glm::vec3 p0 = Position(id, 0) - centre_, p1 = Position(id, 1) - centre_, p2 = Position(id, 2) - centre_;
        // The triple product is six times the signed volume of the tetrahedron from the centre to
        // the face: (1,0,0), (0,1,0), (0,0,1) give 1, hence 1/6 after end_run.
        run.volume += static_cast<double>(glm::dot(p0, glm::cross(p1, p2)));
        run.vertex_sum += glm::dvec3(p0) + glm::dvec3(p1) + glm::dvec3(p2);
        run.corners += 3;
        const int32_t piece = mesh_.faces[id].piece;
        if (piece != last_piece || island != last_island) islands_[static_cast<size_t>(island)].AddLabel(piece);
        last_piece = piece;
        last_island = island;
    }
    end_run();
}

// Moves each island's volume from the mesh's centre to its own centroid c by subtracting dot(c,
// normal_sum) / 6. A closed island has a normal_sum of zero and keeps its volume, but an open
// sheet would otherwise count the cone down to the centre: a triangle 6 above it with normal_sum
// (0,0,1) has volume 1 before and 0 after. A lone island is left as it is, since one island cannot
// come apart.
void KnifePartLabelling::VolumesAboutCentroids() {
    if (islands_.size() < 2) return;
    for (uint32_t id = 0; id < mesh_.faces.size(); ++id) {
        if (face_island_[id] < 0) continue;
        const glm::vec3 p0 = Position(id, 0);
        islands_[face_island_[id]].normal_sum += glm::cross(Position(id, 1) - p0, Position(id, 2) - p0);
    }
    for (Island& island : islands_) {
        if (island.corners == 0) continue;
        const glm::dvec3 c = island.vertex_sum / static_cast<double>(island.corners);
        island.volume -= glm::dot(c, glm::dvec3(island.normal_sum)) / 6.0;
    }
}

void KnifePartLabelling::FindBigIslands() {
    for (uint32_t i = 0; i < islands_.size(); ++i)
        if (std::fabs(islands_[i].volume) >= min_volume_) big_.push_back(i);
}

// A group is closed when every edge of its faces is shared by another face: the face edges
// sorted by key, an edge standing alone opens its face's group.
void KnifePartLabelling::FlagClosedGroups() {
    // The flags stay on the mesh and are not worked out again while group_closed_ready is set.
    if (mesh_.group_closed_ready) return;
    mesh_.group_closed_ready = true;
    struct FaceEdge {
        uint64_t key;
        int32_t group;
    };
    std::vector<FaceEdge> edges;
    edges.reserve(3 * mesh_.faces.size());
    for (const EditMesh::Face& f : mesh_.faces)
        if (f.alive) {
            const int32_t group = mesh_.surfaces[f.surface].group;
            for (int k = 0; k < 3; ++k) edges.push_back({knife::EdgeKey(f.v[k], f.v[(k + 1) % 3]), group});
        }
    std::sort(edges.begin(), edges.end(), [](const FaceEdge& a, const FaceEdge& b) { return a.key < b.key; });
    for (const EditMesh::Surface& s : mesh_.surfaces)
        if (s.group >= 0 && static_cast<size_t>(s.group) >= mesh_.group_closed.size()) mesh_.group_closed.resize(s.group + 1, 1);
    for (size_t i = 0; i < edges.size();) {
        size_t end = i + 1;
        while (end < edges.size() && edges[end].key == edges[i].key) ++end;
        // After the sort, equal keys are neighbours. Keys 5, 5, 8 give runs of two and one, and
        // the lone 8 marks its face's group as open.
        if (end - i == 1 && edges[i].group >= 0) mesh_.group_closed[static_cast<size_t>(edges[i].group)] = 0;
        i = end;
    }
}

void KnifePartLabelling::GatherIslandFacts() {
    for (uint32_t id = 0; id < mesh_.faces.size(); ++id) {
        if (face_island_[id] < 0) continue;
        Island& island = islands_[face_island_[id]];
        const glm::vec3 p0 = Position(id, 0), p1 = Position(id, 1), p2 = Position(id, 2);
        island.lo = glm::min(island.lo, glm::min(p0, glm::min(p1, p2)));
        island.hi = glm::max(island.hi, glm::max(p0, glm::max(p1, p2)));
        const int32_t group = mesh_.surfaces[mesh_.faces[id].surface].group;
        // A face without a group, or with one outside the flags, makes its island open.
        const bool closed = group >= 0 && static_cast<size_t>(group) < mesh_.group_closed.size() && mesh_.group_closed[group];
        if (!closed) island.closed = false;
        // Groups 4, 4, 7, 4 leave 4, 4, -2, -2: once mixed, an island stays mixed.
        island.group = island.group == -3 || island.group == group ? group : -2;
        const int64_t n = island.corners / 3;
        // Spreads the samples over the island: 240 faces take one in ten and give 24. Below 48
        // faces the step is 1 and kMostSamples caps the list.
        const int64_t every = std::max<int64_t>(1, n / 24);
        if (island.faces_seen % every == 0 && island.samples.size() < kMostSamples)
            island.samples.push_back((p0 + p1 + p2) / 3.0f);
        ++island.faces_seen;
    }
}

void KnifePartLabelling::NestIslands() {
    knife::UnionFind sets(islands_.size());
    // These must still be island numbers, as b is one, so nesting has to run before MakeParts
    // renumbers face_island_.
    const std::vector<int32_t>& labels = face_island_;
    for (uint32_t a : big_)
        for (uint32_t b : big_) {
            const Island &A = islands_[a], &B = islands_[b];
            // B must be closed to enclose anything. Islands of one group are not tested against
            // each other, so the halves of a cut shell are not taken for nested.
            if (a == b || !B.closed || (A.group == B.group && A.group >= 0) || sets.Find(a) == sets.Find(b)) continue;
            if (A.samples.empty()) continue;
            // The box is widened by 2 percent and 4 epsilon so that an island touching B's skin
            // still gets the sample test.
            const glm::vec3 grow = 0.02f * (B.hi - B.lo) + 4.0f * mesh_.epsilon;
            const glm::vec3 lo = B.lo - grow, hi = B.hi + grow;
            if (glm::any(glm::lessThan(A.lo, lo)) || glm::any(glm::greaterThan(A.hi, hi))) continue;
            size_t inside = 0;
            for (const glm::vec3& p : A.samples)
                if (mesh_.IsInsideLabelled(p, labels, static_cast<int32_t>(b))) ++inside;
            // Three quarters of the samples must lie inside, in whole numbers: 18 of 24 pass as 72
            // >= 72, 17 do not.
            if (4 * inside >= 3 * A.samples.size()) sets.Join(a, b);
        }
    root_.resize(islands_.size());
    for (uint32_t i = 0; i < islands_.size(); ++i) root_[i] = sets.Find(i);
}

void KnifePartLabelling::MakeParts() {
    // Each island's part is its root's, numbered in order of first appearance.
    std::vector<int32_t> number(islands_.size(), -1);
    std::vector<double> largest;
    for (uint32_t i = 0; i < islands_.size(); ++i) {
        const uint32_t root = root_.empty() ? i : root_[i];
        if (number[root] < 0) {
            number[root] = static_cast<int32_t>(parts_.size());
            parts_.emplace_back();
            largest.push_back(-1.0);
        }
        const int32_t p = number[root];
        Island& part = parts_[p];
        const Island& island = islands_[i];
        // A part takes the volume of its largest island rather than a sum, so an enclosed piece is
        // not counted on top of its shell: 5 around 2 gives 5. The -1 start lets an island of
        // volume 0 set it too.
        if (std::fabs(island.volume) > largest[p]) {
            largest[p] = std::fabs(island.volume);
            part.volume = island.volume;
        }
        part.vertex_sum += island.vertex_sum;
        part.corners += island.corners;
        for (int32_t label : island.labels) part.AddLabel(label);
        island_part_.push_back(p);
    }
    if (parts_.size() < islands_.size())
        for (int32_t& f : face_island_)
            if (f >= 0) f = island_part_[f];
}

// A piece of the last labelling came apart when two or more big parts carry its label. Among such
// labels the one whose carriers have the largest summed volume wins, small carriers included in
// the sum: parts of 5, 4 and 0.01 make 9.01. On a tie the lowest label stays, as the map runs
// upward and the test is strict.
bool KnifePartLabelling::DecideApart() {
    std::map<int32_t, std::vector<int32_t>> carriers;
    for (uint32_t p = 0; p < parts_.size(); ++p)
        for (int32_t label : parts_[p].labels) carriers[label].push_back(static_cast<int32_t>(p));
    double best = -1.0;
    for (const auto& [label, list] : carriers) {
        if (list.size() < 2) continue;
        std::vector<int32_t> big;
        double sum = 0.0;
        for (int32_t p : list) {
            if (std::fabs(parts_[p].volume) >= min_volume_) big.push_back(p);
            sum += std::fabs(parts_[p].volume);
        }
        if (big.size() >= 2 && sum > best) {
            best = sum;
            result_ = std::move(big);
        }
    }
    return !result_.empty();
}

void KnifePartLabelling::LabelNotApart() {
    if (std::getenv("KX_KNIFE_DEBUG")) {
        std::string text;
        size_t tiny = 0;
        for (const Island& part : parts_) {
            if (std::fabs(part.volume) < kTinyVolume) {
                ++tiny;
                continue;
            }
            char line[96];
            std::snprintf(line, sizeof(line), " [vol %.5f, %zu labels, first %d]", part.volume, part.labels.size(),
                          part.labels.empty() ? -9 : part.labels[0]);
            text += line;
        }
        Log(LogLevel::Info, "knife debug: not apart: %zu parts (%zu tiny):%s", parts_.size(), tiny, text.c_str());
    }
    // Each part now becomes a label of its own, so a later cut through it shows up as two parts
    // with one label.
    for (uint32_t id = 0; id < mesh_.faces.size(); ++id)
        if (face_island_[id] >= 0) mesh_.faces[id].piece = face_island_[id];
}

std::vector<int32_t> KnifePartLabelling::PieceOfEveryPart(size_t& piece_count) const {
    std::vector<int32_t> order = result_;
    // Largest first, so piece 0 is the biggest.
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return std::fabs(parts_[a].volume) > std::fabs(parts_[b].volume); });
    piece_count = order.size();
    std::vector<int32_t> piece(parts_.size(), -1);
    for (size_t i = 0; i < order.size(); ++i) piece[order[i]] = static_cast<int32_t>(i);
    // Sample points of the pieces, then every other part joins the piece nearest its centroid.
    std::vector<std::pair<glm::vec3, int32_t>> samples;
    for (uint32_t id = 0; id < mesh_.faces.size(); id += 4)
        if (face_island_[id] >= 0 && piece[face_island_[id]] >= 0)
            samples.emplace_back(Position(id, 0), piece[face_island_[id]]);
    for (uint32_t p = 0; p < parts_.size(); ++p) {
        if (piece[p] >= 0) continue;
        const Island& part = parts_[p];
        // vertex_sum was taken relative to centre_, which is added back to compare with mesh
        // positions.
        const glm::vec3 c = glm::vec3(part.vertex_sum / static_cast<double>(std::max<int64_t>(1, part.corners))) + centre_;
        int32_t nearest = 0;
        float best = 1e38f;
        for (const auto& [point, owner] : samples) {
            const float d = glm::dot(point - c, point - c);
            // Equal distances go to the lower piece number, so the result does not hang on the
            // order of the samples.
            if (d < best || (d == best && owner < nearest)) {
                best = d;
                nearest = owner;
            }
        }
        piece[p] = nearest;
    }
    return piece;
}

void KnifePartLabelling::ExportPieces(std::vector<std::vector<cut::MeshPart>>& pieces) {
    size_t count = 0;
    const std::vector<int32_t> piece_of_part = PieceOfEveryPart(count);
    pieces.assign(count, {});
    std::vector<std::map<uint32_t, size_t>> part_of_surface(count);
    // The mesh part a corner was emitted into in this export: a corner that reaches a second
    // part gets its own copy there, so no index points into another part's vertices.
    std::vector<uint64_t> owner(mesh_.corners.size(), ~0ull);
    const int32_t mark = ++mesh_.export_mark;
    for (uint32_t id = 0; id < mesh_.faces.size(); ++id) {
        if (face_island_[id] < 0) continue;
        const EditMesh::Face& f = mesh_.faces[id];
        const size_t piece = static_cast<size_t>(piece_of_part[face_island_[id]]);
        const auto [at, added] = part_of_surface[piece].try_emplace(f.surface, pieces[piece].size());
        if (added) {
            const EditMesh::Surface& s = mesh_.surfaces[f.surface];
            cut::MeshPart& part = pieces[piece].emplace_back();
            part.material = s.material;
            part.group = s.group;
            part.cap = s.cap;
        }
        cut::MeshPart& part = pieces[piece][at->second];
        // Names the output part in one number: piece in the high half, its index within the piece
        // in the low half.
        const uint64_t here = (static_cast<uint64_t>(piece) << 32) | at->second;
        for (int k = 0; k < 3; ++k) {
            const uint32_t c = mesh_.ReserveCornerSlots(f.corner[k]);
            if (mesh_.corner_mark[c] == mark && owner[c] == here) {
                part.indices.push_back(static_cast<uint32_t>(mesh_.corner_slot[c]));
                continue;
            }
            Vertex vertex = mesh_.corners[c];
            vertex.position = mesh_.positions[f.v[k]];
            const uint32_t slot = static_cast<uint32_t>(part.vertices.size());
            part.vertices.push_back(vertex);
            part.indices.push_back(slot);
            // The part that takes a corner first keeps the slot. In another part the corner is
            // appended anew for each face that uses it.
            if (mesh_.corner_mark[c] != mark) {
                mesh_.corner_mark[c] = mark;
                mesh_.corner_slot[c] = static_cast<int32_t>(slot);
                owner[c] = here;
            }
        }
    }
}

bool KnifePartLabelling::Run(std::vector<std::vector<cut::MeshPart>>& pieces) {
    FindIslands();
    VolumesAboutCentroids();
    FindBigIslands();
    // Fewer than two big islands leave nothing to nest; root_ stays empty and MakeParts takes each
    // island as its own part.
    if (big_.size() >= 2) {
        FlagClosedGroups();
        GatherIslandFacts();
        NestIslands();
    }
    MakeParts();
    if (!DecideApart()) {
        LabelNotApart();
        return false;
    }
    ExportPieces(pieces);
    return true;
}

} // namespace

// Returns false and leaves pieces alone when nothing came apart; the faces then carry new labels.
// A negative minVolume counts as 0.
bool LabelKnifeParts(knife::EditMesh& mesh, float minVolume, std::vector<std::vector<cut::MeshPart>>& pieces) {
    KnifePartLabelling labelling(mesh, std::max(0.0f, minVolume));
    return labelling.Run(pieces);
}

} // namespace kx
