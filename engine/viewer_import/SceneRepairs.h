#pragma once
// Repairs of an imported scene before its glTF export: texture files found beside the model and
// embedded, skinned-mesh nodes baked to the identity, and bind matrices remade from the rest pose
// where they disagree with it.
#include <filesystem>
#include <string>
#include <vector>

struct aiNode;
struct aiScene;

namespace kx {

// The texture files the materials name, found near the model and embedded into the scene; the
// slots then name their embedded texture ("*N").
void EmbedTextures(aiScene& scene, const std::filesystem::path& modelFolder);
// The image file a material's texture path stands for, near the model; empty when none. A path
// is used as written only when it lies under the model's folder or its parent; elsewhere only
// its file name is looked for.
std::filesystem::path FindTextureFile(const std::filesystem::path& modelFolder, const std::string& texturePath);
// Bakes the placement of `node`'s and its descendants' skinned meshes into the meshes and their
// bind matrices, leaving those nodes at the identity. `done` has one flag per mesh of the scene.
void BakeSkinnedMeshNodes(aiScene& scene, aiNode& node, std::vector<bool>& done);
// Remakes the bind matrices of the skinned meshes that disagree with their skeleton's rest pose;
// returns how many meshes were remade.
int RemakeBindMatrices(aiScene& scene);

}  // namespace kx
