#pragma once
// Forests: a library glTF file holds the tree models once, an instances file ("KXFOREST") says
// which tree stands where; the anchors the loader collects place them as kx::ForestTree entities.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include "scene/Components.h"

namespace kx {

class Scene;
struct ForestRequest;

// One collision piece of a tree: the child's local transform, renderer and body settings.
struct TreePiece {
    Transform local;
    MeshRenderer renderer;
    PhysicsBody body;
};

struct LibraryTree {
    MeshRenderer renderer;
    std::vector<TreePiece> pieces;
};

// A forest library: its trees by name and the file's last-write time.
struct TreeLibrary {
    std::unordered_map<std::string, LibraryTree> trees;
    int64_t modified = 0;
};

// The library of a file, built once per file version and cached in the scene. A library that
// names itself, directly or through its trees' files, is refused with one warning.
std::shared_ptr<TreeLibrary> LoadForestLibrary(Scene& scene, const std::string& path);
// Places the instances of every anchor whose entity still exists (the loader calls it at the end
// of every level, cell and model build).
void ReadForestInstances(Scene& scene, const std::vector<ForestRequest>& anchors);
// The scripts' forest settings, applied to every tree at once.
void SetForestSettings(Scene& scene, float lodScale, float shadowDistance, int32_t shadowLod);

// Switches tree shadows on near the camera; a full pass only after 2 m of camera travel or a
// change of the tree count or the settings.
class ForestShadows {
public:
    void Update(Scene& scene, const glm::vec3& camera);
    void Reset() { passed_ = false; }

private:
    bool passed_ = false;
    glm::vec3 last_{0.0f};
    size_t count_ = 0;
    int32_t generation_ = 0;
};

} // namespace kx
