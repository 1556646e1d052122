#include "scene/LevelExport.h"

#include <algorithm>
#include <array>

#include <glm/glm.hpp>

#include "base/Log.h"
#include "render_data/Mesh.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Thinner than this share of its middle extent, a mesh is flat (a floor, a wall, a plane).
constexpr float kFlatShare = 0.05f;
constexpr float kFloorMetres = 1.0f;

struct Box {
    glm::vec3 min{1e30f};
    glm::vec3 max{-1e30f};
    bool Empty() const { return min.x > max.x; }
};

// The world box of a mesh's local bounds under `world`.
void AddMesh(Box& box, const Mesh& mesh, const glm::mat4& world) {
    if (mesh.bounds_min.x > mesh.bounds_max.x) return;
    for (int corner = 0; corner < 8; ++corner) {
        const glm::vec3 local((corner & 1) ? mesh.bounds_max.x : mesh.bounds_min.x,
                              (corner & 2) ? mesh.bounds_max.y : mesh.bounds_min.y,
                              (corner & 4) ? mesh.bounds_max.z : mesh.bounds_min.z);
        const glm::vec3 p = glm::vec3(world * glm::vec4(local, 1.0f));
        box.min = glm::min(box.min, p);
        box.max = glm::max(box.max, p);
    }
}

// The flat mesh (at least a metre across) with the largest face, and the axis it is thin along.
struct Floor {
    std::string name;
    Box box;
    int thin = -1;
    bool flatAcrossY = false;  // some flat mesh of the level lies as a Y-up floor does
};

Floor LargestFlatMesh(const Scene& scene) {
    Floor floor;
    float floorArea = 0.0f;
    for (entt::entity entity : scene.registry.view<MeshRenderer, WorldTransform>()) {
        const MeshRenderer& renderer = scene.registry.get<MeshRenderer>(entity);
        const WorldTransform& transform = scene.registry.get<WorldTransform>(entity);
        Box box;
        for (const MeshPart& part : renderer.parts)
            if (part.mesh) AddMesh(box, *part.mesh, transform.world);
        if (box.Empty()) continue;
        const glm::vec3 size = box.max - box.min;
        std::array<int, 3> axes{0, 1, 2};
        std::sort(axes.begin(), axes.end(), [&](int a, int b) { return size[a] < size[b]; });
        const float thin = size[axes[0]], middle = size[axes[1]];
        if (middle < kFloorMetres || thin > kFlatShare * middle) continue;
        if (axes[0] == 1) floor.flatAcrossY = true;
        const float area = middle * size[axes[2]];
        if (area <= floorArea) continue;
        floorArea = area;
        floor.thin = axes[0];
        floor.box = box;
        const NameComponent* name = scene.registry.try_get<NameComponent>(entity);
        floor.name = name && !name->name.empty() ? name->name : "(unnamed)";
    }
    return floor;
}

// A player start over the floor's face along Z, as one stands on a floor in Blender's axes.
bool PlayerStartAboveAlongZ(const Scene& scene, const Box& floor) {
    for (entt::entity entity : scene.registry.view<PlayerStart, WorldTransform>()) {
        const glm::vec3 at(scene.registry.get<WorldTransform>(entity).world[3]);
        if (at.x >= floor.min.x && at.x <= floor.max.x && at.y >= floor.min.y && at.y <= floor.max.y &&
            at.z >= floor.max.z)
            return true;
    }
    return false;
}

} // namespace

// A backdrop wall of a Y-up level is as flat across Z as a Z-up floor: a floor it is only when
// nothing lies flat as a Y-up floor would and the player starts on it along Z.
std::string FloorAcrossZ(const Scene& scene) {
    const Floor floor = LargestFlatMesh(scene);
    if (floor.thin != 2 || floor.flatAcrossY || !PlayerStartAboveAlongZ(scene, floor.box)) return {};
    return floor.name;
}

void WarnOfExportSettings(const Scene& scene, const std::string& path, int engineKeys) {
    if (engineKeys == 0)
        Log(LogLevel::Warn, "%s has no kx_ key at all: if it should, it may have been exported without Custom Properties "
            "(Include > Data > Custom Properties)", path.c_str());
    if (const std::string floor = FloorAcrossZ(scene); !floor.empty())
        Log(LogLevel::Warn, "%s: its floor %s stands on its side, as in Blender's Z-up axes: export with Transform > +Y Up on",
            path.c_str(), floor.c_str());
}

} // namespace kx
