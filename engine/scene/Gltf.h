#pragma once
// glTF levels and models: preparing a file off the main thread, loading a level, and spawning
// a file into the scene.
#include <memory>
#include <string>
#include <vector>

#include "scene/Entity.h"

namespace kx {

class Scene;
struct ModelRequest;
struct PreparedGltf;

// Parses a file with its buffers, decodes its images and reads its cooked data. Any thread;
// touches no scene. Null when the file can't be parsed or its buffers can't be loaded.
std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path);

// Makes the texture of the prepared file's image use `use` (of PreparedGltf::image_uses) from its
// decoded pixels and mip levels, ahead of the spawn that reads it: registered under the key the
// spawn looks for and kept alive by the record (main thread). False when there was nothing to
// make: no decoded pixels, cooked data, or a texture already alive.
bool MakePreparedTexture(PreparedGltf& prepared, size_t use);
// The same a band of at most `band_bytes` of one of its levels a call (0: a level), the texture
// registered only once whole: true once the use is done (made, or nothing to make); `made` tells
// whether this call uploaded anything.
bool MakePreparedTextureBand(PreparedGltf& prepared, size_t use, size_t band_bytes, bool& made);
// How many image uses the prepared file has.
size_t PreparedImageUses(const PreparedGltf& prepared);
// Makes the primitives of the prepared file's glTF mesh `mesh` ahead of a spawn into the scene:
// put in the mesh cache under the keys the spawn looks for and kept alive by the record (main
// thread). False when there was nothing to make: the scene's lightmaps give its meshes a
// lightmap set (the cache isn't used then), morph targets, or a mesh still alive.
bool MakePreparedMesh(const Scene& scene, PreparedGltf& prepared, size_t mesh);
// How many glTF meshes the prepared file has.
size_t PreparedMeshCount(const PreparedGltf& prepared);
// Whether the scene's meshes read a lightmap set: the level names a lightmap, or a streamed cell
// names a lightmap or probes.
bool SceneUsesLightmaps(const Scene& scene);

// Clears the scene and loads a level into it (main thread). On failure logs one error line
// ("Could not parse %s", "Could not load buffers for %s") and leaves the scene cleared.
bool LoadLevel(Scene& scene, const std::string& path);

// Spawns a prepared file under `parent` (null: as roots); returns the root entities made.
// The prepared record is left as it was. `extrasOut`, when given, receives the glTF scene's
// extras as compact JSON text.
std::vector<entt::entity> SpawnPreparedGltf(Scene& scene, const std::shared_ptr<PreparedGltf>& prepared,
                                            entt::entity parent, std::string* extrasOut = nullptr);

// The same from a file read on the spot; empty when the file can't be read (nothing logged).
std::vector<entt::entity> SpawnGltfFile(Scene& scene, const std::string& path, entt::entity parent,
                                        std::string* extrasOut = nullptr);

// Carries out kx_model requests: each model is spawned under its requesting entity.
void LoadModels(Scene& scene, const std::vector<ModelRequest>& requests);

} // namespace kx
