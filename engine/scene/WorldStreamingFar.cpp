// Far versions of streamed cells: the authored far objects and the baked files beside the
// cells, attached once per level start, and the stand-in marks they get.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "scene/Components.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kFarParentSteps = 8;
constexpr auto kBakedSlack = std::chrono::seconds(2);

// The folder of the baked far files: KX_HLOD_DIR when set, else "hlod" beside the cell file.
fs::path BakedFolder(const std::string& cellPath) {
    const char* dir = std::getenv("KX_HLOD_DIR");
    if (dir && *dir) return fs::path(dir);
    return fs::path(cellPath).parent_path() / "hlod";
}

bool BakedFilesOff() {
    const char* off = std::getenv("KX_NO_HLOD");
    return off && off[0] == '1';
}

enum class BakedState { None, Current, Stale };

// A baked file counts when its write time plus 2 s is not earlier than the cell file's; an
// unreadable cell time takes the baked file, an unreadable baked time counts as the oldest.
BakedState BakedFileState(const fs::path& baked, const std::string& cellPath) {
    std::error_code ec;
    if (!fs::is_regular_file(baked, ec)) return BakedState::None;
    std::error_code cellError, bakedError;
    const auto cellTime = fs::last_write_time(cellPath, cellError);
    if (cellError) return BakedState::Current;
    const auto bakedTime = fs::last_write_time(baked, bakedError);
    if (bakedError) return BakedState::Stale;
    return bakedTime + kBakedSlack >= cellTime ? BakedState::Current : BakedState::Stale;
}

// Hides every renderer of a far version's subtree for good (a baked version replaces it).
void HideFarVersion(Registry& registry, entt::entity far) {
    for (entt::entity e : registry.view<MeshRenderer>()) {
        entt::entity at = e;
        for (int32_t step = 0; step <= kFarParentSteps && at != entt::null; ++step) {
            if (at == far) {
                registry.get<MeshRenderer>(e).visible = false;
                break;
            }
            const Parent* parent = registry.try_get<Parent>(at);
            at = parent ? parent->parent : entt::null;
        }
    }
}

bool WithinSteps(const Registry& registry, entt::entity e, entt::entity root) {
    entt::entity at = e;
    for (int32_t step = 0; step <= kFarParentSteps && at != entt::null; ++step) {
        if (at == root) return true;
        const Parent* parent = registry.try_get<Parent>(at);
        at = parent ? parent->parent : entt::null;
    }
    return false;
}

// The far version's entities get kx::StandIn, lose their bodies and cast no shadows; its meshes
// become the cell's far meshes.
void GatherFarVersion(Registry& registry, StreamedCell& cell) {
    std::vector<entt::entity> gathered;
    for (entt::entity e : registry.view<MeshRenderer>())
        if (WithinSteps(registry, e, cell.far_entity)) gathered.push_back(e);
    if (std::find(gathered.begin(), gathered.end(), cell.far_entity) == gathered.end())
        gathered.push_back(cell.far_entity);
    for (entt::entity e : gathered) {
        if (registry.all_of<StandIn>(e)) registry.patch<StandIn>(e);
        else registry.emplace<StandIn>(e);
        registry.remove<PhysicsBody>(e);
        if (MeshRenderer* r = registry.try_get<MeshRenderer>(e)) {
            cell.far_meshes.push_back(e);
            r->cast_shadows = false;
        }
    }
}

} // namespace

void WorldStreaming::AttachFarVersions(Scene& scene) {
    Registry& registry = scene.registry;
    for (entt::entity e : registry.view<StreamFar>()) {
        const std::string& stem = registry.get<StreamFar>(e).cell;
        for (size_t k = 0; k < cells.size(); ++k)
            if (fs::path(paths[k]).stem().string() == stem) cells[k].far_entity = e;
    }
    if (!BakedFilesOff()) {
        for (size_t k = 0; k < cells.size(); ++k) {
            const fs::path baked = BakedFolder(paths[k]) / fs::path(paths[k]).filename();
            const BakedState state = BakedFileState(baked, paths[k]);
            if (state == BakedState::None) continue;
            if (state == BakedState::Stale) {
                ++stale_far;
                continue;
            }
            const entt::entity root = scene.CreateEntity("HLOD " + fs::path(paths[k]).stem().string(), Transform{});
            if (SpawnGltfFile(scene, baked.string(), root).empty()) {
                registry.destroy(root);
                continue;
            }
            if (cells[k].far_entity != entt::null && registry.valid(cells[k].far_entity))
                HideFarVersion(registry, cells[k].far_entity);
            cells[k].far_entity = root;
            ++baked_far;
        }
    }
    for (StreamedCell& cell : cells)
        if (cell.far_entity != entt::null && registry.valid(cell.far_entity)) GatherFarVersion(registry, cell);
}

} // namespace kx
