// Edits kept for streamed cells: recorded by object name while the level streams, and made again,
// in the order they were first made, when a cell holding those objects streams in again.
#include <algorithm>
#include <map>

#include "base/Log.h"
#include "devtools/LiveEdits.h"
#include "devtools/LiveJson.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace {

using nlohmann::json;

std::string OpOfRecord(const LiveEdits::RecordedEdit& record) {
    const json* op = livejson::Find(record.message, "op");
    return op && op->is_string() ? op->get<std::string>() : std::string();
}

// The records of a cell's objects by seq: one edit naming two objects of the cell is made once.
std::map<int64_t, const LiveEdits::RecordedEdit*> RecordsOf(
    const Scene& scene, const std::vector<entt::entity>& cell,
    const std::map<std::string, std::vector<LiveEdits::RecordedEdit>>& recorded) {
    std::map<int64_t, const LiveEdits::RecordedEdit*> bySeq;
    for (entt::entity e : cell) {
        const auto it = recorded.find(NameOf(scene, e));
        if (it == recorded.end()) continue;
        for (const LiveEdits::RecordedEdit& record : it->second) bySeq.emplace(record.seq, &record);
    }
    return bySeq;
}

// Drops the record with the smallest seq among the names `pick` chooses, and the name's entry
// when it empties; false when there was none.
template <typename Pick>
bool DropOldestRecord(std::map<std::string, std::vector<LiveEdits::RecordedEdit>>& recorded, Pick pick) {
    auto oldestName = recorded.end();
    std::size_t oldestIndex = 0;
    for (auto it = recorded.begin(); it != recorded.end(); ++it) {
        if (!pick(it->first)) continue;
        for (std::size_t i = 0; i < it->second.size(); ++i)
            if (oldestName == recorded.end() || it->second[i].seq < oldestName->second[oldestIndex].seq) {
                oldestName = it;
                oldestIndex = i;
            }
    }
    if (oldestName == recorded.end()) return false;
    oldestName->second.erase(oldestName->second.begin() + static_cast<std::ptrdiff_t>(oldestIndex));
    if (oldestName->second.empty()) recorded.erase(oldestName);
    return true;
}

} // namespace

void SubtreeOf(const ChildrenMap& children, entt::entity e, std::vector<entt::entity>& out) {
    std::vector<entt::entity> stack{e};
    while (!stack.empty()) {
        const entt::entity next = stack.back();
        stack.pop_back();
        out.push_back(next);
        const auto it = children.find(next);
        if (it == children.end()) continue;
        for (entt::entity child : it->second) stack.push_back(child);
    }
}

void LiveEdits::RecordEdit(const std::string& name, RecordedEdit edit, bool replaceAll, const std::string& cell) {
    std::vector<RecordedEdit>& records = recorded[name];
    std::string& cellOf = record_cell_[name];
    if (!cell.empty() && cell != cellOf) {
        std::size_t& was = cell_record_count_[cellOf];
        was -= std::min(was, records.size());
        cellOf = cell;
        cell_record_count_[cellOf] += records.size();
    }
    std::size_t& count = cell_record_count_[cellOf];
    count -= std::min(count, records.size());
    if (replaceAll) {
        records.clear();
    } else {
        std::erase_if(records, [](const RecordedEdit& r) { return r.mesh != nullptr; });
    }
    records.push_back(std::move(edit));
    count += records.size();
    if (count > kMaxRecordedEdits) DropOldestRecordsOf(cellOf);
}

// A long session in a streamed level keeps each cell's most recent edits, not all of them.
void LiveEdits::DropOldestRecordsOf(const std::string& cell) {
    if (!record_cap_warned_) {
        record_cap_warned_ = true;
        Log(LogLevel::Warn, "Live link: more than %zu edits kept for streamed cell %s - the oldest are dropped",
            kMaxRecordedEdits, cell.c_str());
    }
    std::size_t& count = cell_record_count_[cell];
    while (count > kMaxRecordedEdits && DropOldestRecord(recorded, [&](const std::string& name) {
               const auto it = record_cell_.find(name);
               return it != record_cell_.end() && it->second == cell;
           }))
        --count;
}

std::string LiveEdits::CellOfName(const LiveEditContext& context, const std::string& name) {
    const Scene& scene = context.scene;
    const entt::entity root = CellRootOf(scene, scene.FindEntity(name));
    return root == entt::null ? std::string() : NameOf(scene, root);
}

void LiveEdits::ForgetGoneCellRoots(const Scene& scene) {
    std::erase_if(known_cell_roots, [&](entt::entity root) {
        return !scene.registry.valid(root) || !scene.registry.all_of<StreamCellRoot>(root);
    });
}

void LiveEdits::ReplayRecordedEdits(LiveEditContext& context) {
    if (!context.Streams()) return;
    Scene& scene = context.scene;
    ForgetGoneCellRoots(scene);
    std::vector<entt::entity> newcomers;
    if (const Storage<StreamCellRoot>* roots = scene.registry.find_storage<StreamCellRoot>())
        for (entt::entity root : *roots)  // from the storage's last entry to its first
            if (known_cell_roots.insert(root).second) newcomers.push_back(root);
    if (newcomers.empty() || (recorded.empty() && material_edits.empty())) return;
    for (entt::entity root : newcomers) ReplayCell(root, context);
    scene.UpdateWorldTransforms();
}

// The cell's recorded edits in seq order, each kept within the cell, then every material edit.
void LiveEdits::ReplayCell(entt::entity root, LiveEditContext& context) {
    Scene& scene = context.scene;
    if (!scene.registry.valid(root)) return;  // an earlier replay removed it
    EntityList cell;
    SubtreeOf(ChildrenByParent(scene), root, cell);
    // Copies: an edit made again may record nothing, but the records must outlive the calls.
    std::vector<RecordedEdit> records;
    for (const auto& [seq, record] : RecordsOf(scene, cell, recorded)) records.push_back(*record);
    for (const RecordedEdit& record : records) {
        const std::string op = OpOfRecord(record);
        json scratch = json::object();
        try {
            if (op == "mesh" && record.mesh) ApplyMesh(record.message, record.mesh, context, &cell, scratch);
            else if (op == "objects" && record.gltf) AddObjects(record.message, record.gltf, context, &cell, scratch);
            else if (op == "delete") DeleteObjects(record.message, context, &cell, scratch);
        } catch (const livejson::WrongKeyType&) {
            // It was answered when it came; made again, its failure changes nothing.
        }
        ++replayed;
        cell.clear();
        if (scene.registry.valid(root)) SubtreeOf(ChildrenByParent(scene), root, cell);
    }
    for (const auto& [material, message] : material_edits) {
        json scratch = json::object();
        try {
            EditMaterial(message, context, &cell, scratch);
        } catch (const livejson::WrongKeyType&) {
        }
    }
}

} // namespace kx
