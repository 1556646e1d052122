// Forests: the tree library built once per file version, the instances file read into tree
// entities, the scripts' settings and the shadow switch near the camera.
#include "gameplay/Forest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_map>

#include <glm/geometric.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTreePrefix = "KXForest_";
constexpr std::string_view kCellAnchor = "Forest cell_";
// One instance is a 4-byte tree index and ten 4-byte floats: position (3), rotation (4) and scale
// (3), so 4 + 40 = 44.
constexpr size_t kRecordBytes = 44;
constexpr float kShadowPassTravel = 2.0f;

// The libraries being built right now: a library whose own build reaches it again is refused.
std::set<std::string>& LibrariesInBuild() {
    static std::set<std::string> building;
    return building;
}

int64_t WriteTimeOf(const std::string& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    // An unreadable time becomes the lowest value, so a missing file matches its own cached entry
    // and is built again only once it shows a real time.
    if (ec) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(time.time_since_epoch().count());
}

std::string NameOf(const Registry& registry, entt::entity e) {
    const NameComponent* name = registry.try_get<NameComponent>(e);
    return name ? name->name : std::string();
}

// Copies every built renderer with its collision pieces (children with a body of a kind other
// than none and a renderer) into the library.
void CopyTrees(const Scene& scene, const std::vector<entt::entity>& built, TreeLibrary& library) {
    const Registry& registry = scene.registry;
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    for (entt::entity e : registry.view<Parent>()) children[registry.get<Parent>(e).parent].push_back(e);
    for (entt::entity e : built) {
        const MeshRenderer* renderer = registry.valid(e) ? registry.try_get<MeshRenderer>(e) : nullptr;
        if (!renderer) continue;
        LibraryTree tree;
        tree.renderer = *renderer;
        for (entt::entity c : children[e]) {
            const PhysicsBody* body = registry.try_get<PhysicsBody>(c);
            const MeshRenderer* piece = registry.try_get<MeshRenderer>(c);
            if (!body || !piece || body->motion == BodyMotion::None) continue;
            const Transform* local = registry.try_get<Transform>(c);
            tree.pieces.push_back({local ? *local : Transform{}, *piece, *body});
        }
        // The entity name is the key: when two built renderers share a name, the later one in the
        // list replaces the earlier.
        library.trees[NameOf(registry, e)] = std::move(tree);
    }
}

void DestroySubtree(Scene& scene, entt::entity root) {
    Registry& registry = scene.registry;
    std::vector<entt::entity> doomed{root};
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    for (entt::entity e : registry.view<Parent>()) children[registry.get<Parent>(e).parent].push_back(e);
    // The list grows while it is walked, so it goes by index; the push_back would invalidate a
    // range loop's iterators. Nothing is destroyed until the whole subtree is known.
    for (size_t k = 0; k < doomed.size(); ++k)
        for (entt::entity c : children[doomed[k]]) doomed.push_back(c);
    for (entt::entity e : doomed)
        if (registry.valid(e)) registry.destroy(e);
}

std::shared_ptr<TreeLibrary> BuildLibrary(Scene& scene, const std::string& path, int64_t modified) {
    auto library = std::make_shared<TreeLibrary>();
    library->modified = modified;
    // The path stays marked while the spawn runs, since loading the file can lead through
    // ReadForestInstances back to LoadForestLibrary with the same path, which would otherwise
    // recurse without end.
    LibrariesInBuild().insert(path);
    std::vector<entt::entity> made;
    std::vector<entt::entity>* outer = scene.created_entities;
    // New entities are listed in `made` during the spawn and the outer list is put back right
    // after, so an enclosing build doesn't list entities that are destroyed below.
    scene.created_entities = &made;
    const entt::entity root = scene.CreateEntity("Forest library", Transform{});
    SpawnGltfFile(scene, path, root);
    scene.created_entities = outer;
    LibrariesInBuild().erase(path);
    // The copy has to come before the destruction, which takes away the components it reads.
    CopyTrees(scene, made, *library);
    DestroySubtree(scene, root);
    if (library->trees.empty()) Log(LogLevel::Warn, "Forest: no trees in %s", path.c_str());
    return library;
}

// ---- the instances file

struct InstanceRecord {
    uint32_t tree = 0;
    Transform transform;
};

struct InstancesFile {
    std::vector<std::string> names;
    std::vector<InstanceRecord> records;
};

// NotForest covers a wrong header, a version other than 1 and an unreadable file, which arrives
// here as no bytes; CutShort means the header was good but names or records run past the end.
enum class FileState { Ok, NotForest, CutShort };

template <class T> bool Take(const std::vector<uint8_t>& bytes, size_t& at, T& out) {
    // The subtraction can't wrap because `at` moves only after a length check and so stays within
    // the file. The memcpy allows unaligned offsets, which occur after a name of odd length.
    if (bytes.size() - at < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    at += sizeof(T);
    return true;
}

bool FiniteTransform(const Transform& t) {
    const float v[10] = {t.position.x, t.position.y, t.position.z, t.rotation.x, t.rotation.y,
                         t.rotation.z, t.rotation.w, t.scale.x,    t.scale.y,    t.scale.z};
    return std::all_of(std::begin(v), std::end(v), [](float f) { return std::isfinite(f); });
}

// The names and records; counts are held to what the file's bytes can hold before anything is
// allocated, and a record whose transform isn't finite is left out.
FileState ParseInstances(const std::vector<uint8_t>& bytes, InstancesFile& out) {
    // Sixteen bytes cover the 8-byte mark, the version and the name count, so the next two reads
    // can't fail and go unchecked.
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "KXFOREST", 8) != 0) return FileState::NotForest;
    int32_t version = 0;
    uint32_t names = 0, count = 0;
    size_t at = 8;
    Take(bytes, at, version);
    if (version != 1) return FileState::NotForest;
    Take(bytes, at, names);
    // Each name takes at least its 2-byte length, so with 100 bytes left no more than 50 names can
    // fit.
    if (names > (bytes.size() - at) / 2) return FileState::CutShort;
    for (uint32_t n = 0; n < names; ++n) {
        uint16_t length = 0;
        if (!Take(bytes, at, length) || bytes.size() - at < length) return FileState::CutShort;
        out.names.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
    }
    // With 100 bytes left, 100 / 44 = 2 records fit. Dividing the bytes instead of multiplying the
    // count avoids an overflow, and the reads in the loop below then can't run short.
    if (!Take(bytes, at, count) || count > (bytes.size() - at) / kRecordBytes) return FileState::CutShort;
    out.records.reserve(count);
    for (uint32_t r = 0; r < count; ++r) {
        InstanceRecord record;
        float f[10];
        Take(bytes, at, record.tree);
        for (float& v : f) Take(bytes, at, v);
        record.transform.position = glm::vec3(f[0], f[1], f[2]);
        // The file stores the rotation as x, y, z, w, while this constructor takes w first.
        record.transform.rotation = glm::quat(f[6], f[3], f[4], f[5]);
        record.transform.scale = glm::vec3(f[7], f[8], f[9]);
        // The record stays in the list with an index past the names, which PlaceAnchor skips. Its
        // slot is kept so that later records keep their numbers, which become part of the entity
        // names.
        if (!FiniteTransform(record.transform)) record.tree = std::numeric_limits<uint32_t>::max();
        out.records.push_back(record);
    }
    return FileState::Ok;
}

std::string NameSuffix(const std::string& anchorName) {
    if (anchorName.compare(0, kCellAnchor.size(), kCellAnchor) != 0) return {};
    return anchorName.substr(kCellAnchor.size()) + ".";
}

std::string TreeDisplayName(const std::string& name) {
    if (name.compare(0, kTreePrefix.size(), kTreePrefix) == 0) return name.substr(kTreePrefix.size());
    return name;
}

entt::entity MakeFixed(Scene& scene, const std::string& name, const Transform& t, entt::entity parent) {
    const entt::entity e = scene.CreateEntity(name, t);
    scene.registry.emplace<Parent>(e, Parent{parent});
    scene.registry.emplace<FixedTransform>(e);
    scene.registry.emplace<FixedTransformDirty>(e);
    return e;
}

// One tree with its renderer, record and collision pieces.
void PlaceTree(Scene& scene, const ForestRequest& anchor, const LibraryTree& tree, const std::string& name,
               const Transform& transform) {
    Registry& registry = scene.registry;
    const entt::entity e = MakeFixed(scene, name, transform, anchor.entity);
    // The entity gets its own copy of the renderer, so the changes below don't reach the library's
    // tree and the next instance starts from the same values.
    MeshRenderer& renderer = registry.emplace<MeshRenderer>(e, tree.renderer);
    ForestTree record;
    record.shadow_distance = anchor.shadow_distance;
    record.cast_shadows = tree.renderer.cast_shadows;
    record.lod_count = static_cast<uint8_t>(std::min<size_t>(renderer.lods.size(), 4));
    record.shadow_lod = static_cast<int8_t>(std::clamp(anchor.shadow_lod, -128, 127));
    for (uint8_t k = 0; k < record.lod_count; ++k) {
        // The record keeps the unscaled switch value so that SetForestSettings can rescale without
        // compounding: 0.4 at scale 0.5 gives 0.2, and a later scale of 2 gives 0.8, worked out
        // from 0.4 again.
        record.lod_switch[k] = renderer.lods[k].screen;
        renderer.lods[k].screen *= scene.forest_lod_scale;
    }
    // A scene value below -1 means no override, so the anchor's shadow level is used; -1 and above
    // replace it.
    renderer.shadow_lod = static_cast<int8_t>(scene.forest_shadow_lod < -1 ? record.shadow_lod : scene.forest_shadow_lod);
    // Where a shadow distance applies, the tree starts without shadows and ForestShadows::Update
    // turns them on if the camera is near enough.
    if (anchor.shadow_distance > 0.0f || scene.forest_shadow_distance >= 0.0f) renderer.cast_shadows = false;
    registry.emplace<ForestTree>(e, record);
    for (size_t k = 0; k < tree.pieces.size(); ++k) {
        const TreePiece& piece = tree.pieces[k];
        const std::string pieceName = name + "_trunk" + (k == 0 ? std::string() : std::to_string(k + 1));
        const entt::entity p = MakeFixed(scene, pieceName, piece.local, e);
        registry.emplace<MeshRenderer>(p, piece.renderer);
        registry.emplace<PhysicsBody>(p, piece.body);
    }
}

int32_t PlaceAnchor(Scene& scene, const ForestRequest& anchor, const TreeLibrary& library) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(anchor.forest, bytes)) bytes.clear();
    InstancesFile file;
    const FileState state = ParseInstances(bytes, file);
    if (state == FileState::NotForest) {
        Log(LogLevel::Warn, "Forest: %s isn't a forest's instances file", anchor.forest.c_str());
        return 0;
    }
    std::vector<const LibraryTree*> trees;
    for (const std::string& name : file.names) {
        const auto found = library.trees.find(name);
        if (found == library.trees.end())
            Log(LogLevel::Warn, "Forest: %s has no tree %s", anchor.forest.c_str(), name.c_str());
        // A name the library lacks still takes a slot, so the records' tree indices keep matching.
        // The pointers refer into the library, which ReadForestInstances holds during the
        // placement.
        trees.push_back(found == library.trees.end() ? nullptr : &found->second);
    }
    if (state == FileState::CutShort) {
        Log(LogLevel::Warn, "Forest: %s is cut short", anchor.forest.c_str());
        return 0;
    }
    const std::string suffix = NameSuffix(NameOf(scene.registry, anchor.entity));
    int32_t placed = 0;
    for (size_t i = 0; i < file.records.size(); ++i) {
        const InstanceRecord& r = file.records[i];
        if (r.tree >= trees.size() || !trees[r.tree]) continue;
        // Record 7 of tree "KXForest_Oak" becomes "Oak.3_4.7" under the anchor "Forest cell_3_4"
        // and "Oak.7" under an anchor without that prefix. Skipped records leave gaps in the
        // numbers.
        const std::string name = TreeDisplayName(file.names[r.tree]) + "." + suffix + std::to_string(i);
        PlaceTree(scene, anchor, *trees[r.tree], name, r.transform);
        ++placed;
    }
    return placed;
}

} // namespace

std::shared_ptr<TreeLibrary> LoadForestLibrary(Scene& scene, const std::string& path) {
    if (LibrariesInBuild().count(path)) {
        Log(LogLevel::Warn, "Forest: the library %s names itself", path.c_str());
        // This empty library isn't cached, so the entry for the path comes from the outer build
        // when it finishes.
        return std::make_shared<TreeLibrary>();
    }
    // The time is read before the build: if the file changes meanwhile, the entry carries the
    // older time and the next request builds it again.
    const int64_t modified = WriteTimeOf(path);
    const auto cached = scene.forest_libraries.find(path);
    if (cached != scene.forest_libraries.end() && cached->second.modified == modified && cached->second.library)
        return cached->second.library;
    std::shared_ptr<TreeLibrary> library = BuildLibrary(scene, path, modified);
    scene.forest_libraries[path] = ForestLibrary{library, modified};
    return library;
}

void ReadForestInstances(Scene& scene, const std::vector<ForestRequest>& anchors) {
    int32_t placed = 0;
    for (const ForestRequest& anchor : anchors) {
        if (!scene.registry.valid(anchor.entity) || anchor.library.empty()) continue;
        const std::shared_ptr<TreeLibrary> library = LoadForestLibrary(scene, anchor.library);
        // An anchor with a library but no instances file still gets the library loaded into the
        // cache; it just places nothing.
        if (anchor.forest.empty()) continue;
        placed += PlaceAnchor(scene, anchor, *library);
    }
    scene.trees_placed += placed;
}

void SetForestSettings(Scene& scene, float lodScale, float shadowDistance, int32_t shadowLod) {
    scene.forest_shadow_distance = shadowDistance;
    scene.forest_lod_scale = std::max(lodScale, 0.01f);
    // The new revision makes the next ForestShadows::Update do a full pass, which is how a changed
    // shadow distance reaches the renderers; the loop below handles only the lods.
    ++scene.forest_revision;
    scene.forest_shadow_lod = std::clamp(shadowLod, -2, 3);
    Registry& registry = scene.registry;
    for (entt::entity e : registry.view<ForestTree, MeshRenderer>()) {
        const ForestTree& tree = registry.get<ForestTree>(e);
        MeshRenderer& renderer = registry.get<MeshRenderer>(e);
        for (uint8_t k = 0; k < tree.lod_count && k < renderer.lods.size(); ++k)
            renderer.lods[k].screen = tree.lod_switch[k] * scene.forest_lod_scale;
        renderer.shadow_lod = static_cast<int8_t>(scene.forest_shadow_lod < -1 ? tree.shadow_lod : scene.forest_shadow_lod);
    }
}

void ForestShadows::Update(Scene& scene, const glm::vec3& camera) {
    Registry& registry = scene.registry;
    const size_t count = registry.storage<ForestTree>().size();
    // Travel is measured from the last full pass, not the last frame, so slow movement still adds
    // up to the limit.
    if (passed_ && glm::distance(camera, last_) < kShadowPassTravel && count == count_ &&
        generation_ == scene.forest_revision)
        return;
    passed_ = true;
    last_ = camera;
    count_ = count;
    generation_ = scene.forest_revision;
    const float sceneDistance = scene.forest_shadow_distance;
    for (entt::entity e : registry.view<ForestTree, MeshRenderer, WorldTransform>()) {
        const ForestTree& tree = registry.get<ForestTree>(e);
        MeshRenderer& renderer = registry.get<MeshRenderer>(e);
        if (sceneDistance < 0.0f && tree.shadow_distance <= 0.0f) {
            renderer.cast_shadows = tree.cast_shadows;
            continue;
        }
        // A scene distance of 0 or more overrides the anchor's. At 0 the strict comparison below
        // fails for each tree, which turns these shadows off everywhere.
        const float d = sceneDistance >= 0.0f ? sceneDistance : tree.shadow_distance;
        const glm::vec3 at(registry.get<WorldTransform>(e).world[3]);
        renderer.cast_shadows = tree.cast_shadows && glm::distance(at, camera) < d;
    }
}

} // namespace kx
