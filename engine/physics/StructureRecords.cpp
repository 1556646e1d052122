// Structures: which structure an entity belongs to, the structure's record built from the scene
// on first use (its two levels of pieces, their boxes, the links between touching pieces and the
// anchored ones), and anchor boxes added while the level runs.
#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "physics/Breakables.h"
#include "scene/components/Physics.h"
#include "scene/components/Transform.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Bounds each walk up the parent chain, so even a chain that loops back on itself ends after this
// many steps.
constexpr int kMaxParentWalk = 64;
constexpr float kMinRecordVolume = 0.00001f;

bool BoxesOverlap(const glm::vec3& a_min, const glm::vec3& a_max, const glm::vec3& b_min, const glm::vec3& b_max) {
    return a_min.x <= b_max.x && b_min.x <= a_max.x && a_min.y <= b_max.y && b_min.y <= a_max.y &&
           a_min.z <= b_max.z && b_min.z <= a_max.z;
}

// Walks up from the entity's parent, so an entity does not count as its own ancestor. Gives false
// when the chain ends or the step limit runs out.
bool ChainHolds(const Scene& scene, entt::entity from, entt::entity wanted) {
    entt::entity at = scene.ParentOf(from);
    for (int i = 0; i < kMaxParentWalk && at != entt::null; ++i) {
        if (at == wanted) return true;
        at = scene.ParentOf(at);
    }
    return false;
}

// Appends the child pieces of one parent in ChildPieces order. With two level-1 pieces, the first
// having three children, the level-2 call for index 0 adds records 2, 3 and 4 and lists them as
// children of record 0.
void AppendRecords(const Scene& scene, StructureState& record, entt::entity parent_entity, std::int32_t level,
                   std::int32_t parent_index) {
    for (const entt::entity e : Breakables::ChildPieces(scene, parent_entity)) {
        PieceRecord piece;
        piece.entity = e;
        piece.level = level;
        piece.parent = parent_index;
        // Taken before the push, so it is the slot the new record lands in.
        const std::int32_t index = static_cast<std::int32_t>(record.pieces.size());
        record.pieces.push_back(std::move(piece));
        // The parent is reached by index because the push above may have moved the whole vector.
        // Level-1 pieces pass -1 and have no parent record.
        if (parent_index >= 0) record.pieces[parent_index].children.push_back(index);
    }
}

// Boxes from the meshes (a point at its position for a piece without one), centres and volumes.
void MeasureRecords(const Scene& scene, StructureState& record) {
    for (PieceRecord& piece : record.pieces) {
        if (!scene.MeshWorldBounds(piece.entity, piece.min, piece.max)) {
            piece.min = piece.max = glm::vec3(scene.WorldMatrix(piece.entity)[3]);
        }
        piece.centre = 0.5f * (piece.min + piece.max);
        const glm::vec3 extent = piece.max - piece.min;
        // A flat or meshless piece has zero extent on some axis, and the floor keeps its volume
        // above zero.
        piece.volume = std::max(kMinRecordVolume, extent.x * extent.y * extent.z);
    }
}

// Only level-1 pieces count. With none the result stays at 1e30, which is harmless because the
// anchoring loop then has nothing to visit.
float LowestBottom(const StructureState& record) {
    float lowest = 1e30f;
    for (std::int32_t i = 0; i < record.level1_count; ++i) lowest = std::min(lowest, record.pieces[i].min.y);
    return lowest;
}

// A link joins two level-1 pieces whose boxes come within a tolerance of each other and overlap
// broadly on two axes (a face, not an edge); vertical when the y overlap is the smallest.
void LinkPair(StructureState& record, std::int32_t i, std::int32_t j) {
    const PieceRecord& a = record.pieces[i];
    const PieceRecord& b = record.pieces[j];
    // The tolerance grows with the smaller box: a diagonal of 2 gives 0.02 + 0.04 = 0.06.
    const float tol = 0.02f + 0.02f * std::min(glm::length(a.max - a.min), glm::length(b.max - b.min));
    for (int axis = 0; axis < 3; ++axis)
        if (a.min[axis] > b.max[axis] + tol || b.min[axis] > a.max[axis] + tol) return;
    glm::vec3 overlap;
    int broad = 0;
    for (int axis = 0; axis < 3; ++axis) {
        // The overlap is widened by two tolerances, so the broad test below asks for a true
        // overlap above one tolerance. With 0.06, flush faces measure 0.12 on the contact axis and
        // miss the 0.18 limit, while an axis truly sharing 0.5 measures 0.62 and passes.
        overlap[axis] =
            std::max(0.0f, std::min(a.max[axis], b.max[axis]) - std::max(a.min[axis], b.min[axis]) + 2.0f * tol);
        broad += overlap[axis] > 3.0f * tol;
    }
    if (broad < 2) return;
    StructureLink link;
    link.a = i;
    link.b = j;
    // Strictly smallest, so a tie with x or z makes the link sideways, and sideways links carry no
    // support in SupportedPieces.
    link.vertical = overlap.y < overlap.x && overlap.y < overlap.z;
    const std::int32_t index = static_cast<std::int32_t>(record.links.size());
    record.links.push_back(link);
    // Both ends hold the link's index, so breaking it through one piece is seen from the other.
    record.pieces[i].links.push_back(index);
    record.pieces[j].links.push_back(index);
}

// Visits each unordered pair once (j starts after i), so two pieces share at most one link. The
// cost grows with the square of the level-1 count.
void FindLinks(StructureState& record) {
    for (std::int32_t i = 0; i < record.level1_count; ++i)
        for (std::int32_t j = i + 1; j < record.level1_count; ++j) LinkPair(record, i, j);
}

void AnchorRecords(StructureState& record, const Structure& settings, const std::vector<AnchorBox>& boxes) {
    const float lowest = LowestBottom(record);
    for (std::int32_t i = 0; i < record.level1_count; ++i) {
        PieceRecord& piece = record.pieces[i];
        const float height = piece.max.y - piece.min.y;
        // The slack follows the piece's height: with the lowest bottom at 0, a piece 2 high is
        // anchored if its own bottom is at 0.15 or below.
        if (settings.anchored && piece.min.y <= lowest + 0.05f + 0.05f * height) piece.anchored = true;
        for (const AnchorBox& box : boxes)
            if (BoxesOverlap(piece.min, piece.max, box.min, box.max)) piece.anchored = true;
    }
}

} // namespace

// On each axis at most one of the two differences is positive, and a point inside the box gets 0.
// A point 3 past the box in x and 4 in y is 5 away.
float DistanceToBox(const glm::vec3& point, const glm::vec3& min, const glm::vec3& max) {
    const glm::vec3 outside = glm::max(glm::max(min - point, point - max), glm::vec3(0.0f));
    return glm::length(outside);
}

// Tries the entity itself, then the piece index, then its ancestors, and last any structure below
// it. Gives null for an invalid entity or when nothing matches.
entt::entity Breakables::FindRoot(const Scene& scene, entt::entity entity) const {
    const Registry& registry = scene.registry;
    if (entity == entt::null || !registry.valid(entity)) return entt::null;
    if (scene.HasStructure(entity)) return entity;
    // Needed once a structure has broken: SpawnPieceBody unparents the pieces, so their parent
    // chain no longer leads to the root.
    if (const auto known = piece_index.find(entity); known != piece_index.end()) return known->second.first;
    entt::entity at = scene.ParentOf(entity);
    for (int i = 0; i < kMaxParentWalk && at != entt::null; ++i) {
        if (registry.all_of<Structure>(at)) return at;
        at = scene.ParentOf(at);
    }
    // A group that holds a structure: views walk the storage from its last element to its first.
    for (const entt::entity root : registry.view<Structure>())
        if (ChainHolds(scene, root, entity)) return root;
    return entt::null;
}

// Gives the direct children that carry BreakablePiece, sorted by name. Record indices follow this
// order, so it must not depend on how the scene happens to list children.
std::vector<entt::entity> Breakables::ChildPieces(const Scene& scene, entt::entity entity) {
    std::vector<std::pair<std::string, entt::entity>> named;
    for (const entt::entity child : scene.Children(entity)) {
        if (!scene.registry.all_of<BreakablePiece>(child)) continue;
        const NameComponent* name = scene.registry.try_get<NameComponent>(child);
        named.emplace_back(name ? name->name : std::string(), child);
    }
    std::sort(named.begin(), named.end(), [](const auto& x, const auto& y) {
        // Equal names fall back to the entity number, which keeps the order strict and repeatable.
        if (const int order = x.first.compare(y.first); order != 0) return order < 0;
        return entt::to_integral(x.second) < entt::to_integral(y.second);
    });
    std::vector<entt::entity> pieces;
    pieces.reserve(named.size());
    for (const auto& [name, e] : named) pieces.push_back(e);
    return pieces;
}

StructureState* Breakables::GetStructure(Scene& scene, entt::entity root) {
    if (!scene.HasStructure(root)) return nullptr;
    StructureState& record = structure_records[root];
    if (!record.built) {
        // Set before building, so a structure that turns out to have no pieces is not built again
        // on each call.
        record.built = true;
        BuildRecord(scene, root, record);
    }
    return &record;
}

// The steps depend on each other: transforms before boxes, and boxes before links and anchors.
void Breakables::BuildRecord(Scene& scene, entt::entity root, StructureState& record) {
    scene.UpdateWorldTransforms();
    AppendRecords(scene, record, root, 1, -1);
    // Taken before any sub-piece is added, so indices below this count are exactly the level-1
    // pieces. The loops over level 1 in both files rely on that.
    record.level1_count = static_cast<std::int32_t>(record.pieces.size());
    for (std::int32_t i = 0; i < record.level1_count; ++i)
        AppendRecords(scene, record, record.pieces[i].entity, 2, i);
    MeasureRecords(scene, record);
    // Both levels are entered, so a sub-piece also resolves to its structure and its record index.
    for (std::size_t i = 0; i < record.pieces.size(); ++i)
        piece_index[record.pieces[i].entity] = {root, static_cast<std::int32_t>(i)};
    FindLinks(record);
    AnchorRecords(record, scene.registry.get<Structure>(root), AllAnchorBoxes(scene));
    // The insert succeeds only the first time for a root, so the warning is not repeated.
    if (record.pieces.empty() && warned_empty_structures_.insert(root).second)
        Log(LogLevel::Warn, "'%s' is a structure without pieces (exported with Breakable and Structural on?)",
            scene.NameOf(root).c_str());
}

// The system's anchor boxes and one box per anchor field, axis-aligned about its position.
std::vector<AnchorBox> Breakables::AllAnchorBoxes(const Scene& scene) const {
    std::vector<AnchorBox> boxes = anchor_boxes;
    scene.registry.view<AnchorField>().each([&](entt::entity e, const AnchorField& field) {
        const glm::mat4 world = scene.WorldMatrix(e);
        const glm::vec3 centre(world[3]);
        const glm::vec3 half = field.half_size * MatrixScale(world);
        boxes.push_back({centre - half, centre + half});
    });
    return boxes;
}

// The box is stored for structures built later and also applied to those already built, using the
// piece boxes measured at build time. Anchoring is only ever added here, never cleared.
void Breakables::AddAnchorField(Scene& scene, const glm::vec3& min, const glm::vec3& max) {
    anchor_boxes.push_back({min, max});
    for (auto& [root, record] : structure_records) {
        if (!record.built || !scene.registry.valid(root)) continue;
        for (std::int32_t i = 0; i < record.level1_count; ++i) {
            PieceRecord& piece = record.pieces[i];
            if (BoxesOverlap(piece.min, piece.max, min, max)) piece.anchored = true;
        }
    }
}

} // namespace kx
