#pragma once
// The state of one glTF load (a level, a prepared file or a file read on the spot) and the
// records it shares with the rest of the engine. Everything here runs on the main thread except
// PrepareGltf (scene/Gltf.h), which fills a PreparedGltf on any thread.
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <nlohmann/json.hpp>

#include "render_data/Texture.h"
#include "scene/Components.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfMaterials.h"
#include "scene/GltfParse.h"
#include "scene/GltfPrimitives.h"
#include "scene/LevelKeyCheck.h"
#include "scene/NodeKeys.h"
#include "scene/Entity.h"

namespace kx {

class Scene;

// A kx_model request: the model is spawned as a child of `entity` after the node pass.
struct ModelRequest {
    entt::entity entity{entt::null};
    std::string path;  // resolved, UTF-8
};

// A kx_forest_library request, carried out by the forest reader after the node pass.
struct ForestRequest {
    entt::entity entity{entt::null};
    std::string library;  // resolved
    std::string forest;   // resolved; empty when none
    float shadow_distance = 0.0f;
    int32_t shadow_lod = -1;
};

// An image decoded ahead of a spawn: RGBA8, four bytes a pixel.
struct DecodedImage {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    // The levels below the first, made with the decoding for each colour space the file's
    // materials read the image in (MakeMipChain); empty when not made.
    std::vector<std::vector<uint8_t>> srgb_mips;
    std::vector<std::vector<uint8_t>> linear_mips;
};

// Cooked textures of one file by (image index, sRGB).
using CookedMap = std::map<std::pair<int32_t, bool>, CookedTexture>;

// Body shapes made ahead of a spawn of a prepared file by whoever makes bodies (physics), off the
// main thread; the spawn's bodies take those that fit them.
struct PreparedBodyShapes {
    virtual ~PreparedBodyShapes() = default;
};

// What the body of a prepared file's node would be built from, worked out before the spawn: the
// node's mesh parts as made ahead, its size (its world scale under a root at the origin) and the
// body its keys ask for.
struct BodyShapeRequest {
    std::vector<std::shared_ptr<Mesh>> parts;
    glm::vec3 size{1.0f};
    PhysicsBody body;
};

// A glTF file parsed, with its buffers, decoded pixels and cooked data, ready to be spawned on
// the main thread any number of times. Always held by shared pointer; read-only once made, but
// for `textures` and `meshes`, which MakePreparedTexture and MakePreparedMesh fill ahead of a
// spawn (main thread).
struct PreparedGltf {
    GltfModelPtr data;  // the parsed document with its buffers
    GltfFileFacts facts;  // what its JSON said beyond the model
    std::string path;   // the file's path after the mod overrides
    std::unordered_map<int32_t, DecodedImage> images;  // by image index
    CookedMap cooked;
    // Textures of this file's images that were alive at preparation (kept alive until spawned).
    std::map<std::pair<std::string, bool>, std::shared_ptr<Texture>> textures;
    // The (image index, sRGB) pairs the file's materials read, each once, in material order.
    std::vector<std::pair<int32_t, bool>> image_uses;
    // Meshes MakePreparedMesh made ahead of a spawn, kept alive for it (main thread).
    std::vector<std::shared_ptr<Mesh>> meshes;
    // The texture MakePreparedTexture is uploading in bands, of image use `upload_use` (main
    // thread); null between textures.
    std::shared_ptr<TextureUpload> upload;
    size_t upload_use = 0;
    // What each node's own data works out to, the same for every spawn.
    struct Node {
        Transform local;     // the identity where the file's numbers aren't finite
        bool finite = true;  // whether they are
        nlohmann::json extras;  // parsed; null when none or not an object
    };
    std::vector<Node> nodes;  // by node index
    // The shapes of its bodies, made ahead on a background task for a streamed cell's build
    // (invalid when none were asked for).
    std::shared_future<std::shared_ptr<const PreparedBodyShapes>> body_shapes;
};

// The bodies a spawn of the prepared file under a root at the origin would make of its nodes'
// meshes made ahead (MakePreparedMesh): one request a node whose every part was made (main thread).
std::vector<BodyShapeRequest> PreparedBodyRequests(const PreparedGltf& prepared);
// The body a node's keys ask for (its motion none where it can't have one), and whether the node
// gets it (a player model, wheel or cloth doesn't).
PhysicsBody ReadNodeBody(const gltf::Model& doc, const GltfNodeTables& tables, int node, bool hasMesh,
                         const nlohmann::json& extras);
bool NodeTakesBody(const PhysicsBody& body, const nlohmann::json& extras);

// Fills prepared.nodes from its document (any thread).
void PrepareNodes(PreparedGltf& prepared);

// The data layer a one-layer spawn makes; empty unless such a spawn runs (main thread only).
extern std::string LayerFilter;
// The data layers whose objects must not exist: every level or cell load skips their nodes (main
// thread only; the data layers fill it).
extern std::set<std::string> UnloadedLayers;
// Whether the layer is in UnloadedLayers or the loader's services call it unloaded.
bool LayerIsUnloaded(const std::string& layer);

// Services the loader asks of other systems. Each is empty until its system sets it; empty
// means: no mod overrides, no unloaded data layers, no engine models, no cooked caches.
struct LoaderServices {
    // The game-path resolver with the mod overrides: the file to open for a game path (the
    // level, its buffers, images, asset paths, light cookies, flow maps). Every file the loader
    // opens goes through ResolveGameFile (scene/GltfParse.h), which asks this, else `redirect`.
    std::function<std::string(const std::string& path)> resolve_game_path;
    // The file a mod puts in place of a game path, for a mod manager that only redirects.
    std::function<std::string(const std::string& path)> redirect;
    // Whether a data layer is currently unloaded (exact, case-sensitive).
    std::function<bool(const std::string& layer)> is_layer_unloaded;
    // The path of a model shipped with the engine ("engine:" values of kx_model).
    std::function<std::string(const std::string& name)> resolve_model_path;
    // Fills the cooked textures of a level or file; true when any was taken.
    std::function<bool(const std::string& path, const gltf::Model& data, CookedMap& cooked,
                       const std::function<bool(const std::string& name, bool srgb)>& loaded)>
        read_cooked_cache;
    // Whether the run's cooked caches are ASTC rather than BC7.
    bool cooked_astc = false;
    // The shared cooked cache of one external image file (its path as the level names it), for an
    // image the level's reading found none for; empty while no cooked format is in use.
    std::function<bool(const std::string& path, bool srgb, CookedTexture& out)> read_image_cache;
    // The forest reader for a load's forest requests.
    std::function<void(Scene& scene, const std::vector<ForestRequest>& requests)> read_forests;
    // Node keys of the families read by other readers (vehicles, sounds, particles, cloth,
    // sprites, destruction, agents, cameras, ...); called once for every node entity at the
    // place of the node pass given by `NodeHook` (Script runs after the node's kx_script keys,
    // for the built-in vehicle scripts). Empty: the engine's readers (scene/NodeKeysPass.h).
    enum class NodeHook { Sprite, Vehicle, Destruction, SoftBodies, Teleporter, Scenario, VirtualCamera,
                          AgentsAndAnimation, Script, SoundAndParticles };
    std::function<void(class Loader& loader, NodeHook hook, int node, entt::entity entity,
                       const nlohmann::json& extras)>
        node_families;
};
LoaderServices& GetLoaderServices();

// A level's or model's own path through the mod overrides (ResolveGameFile).
std::string RedirectGameFile(const std::string& path);

// Most entities one glTF load makes (nodes and GPU instances together).
constexpr size_t kMaxEntitiesPerLoad = size_t(1) << 18;

class Loader {
public:
    Loader(Scene& scene, const gltf::Model& data, std::string folder, CookedMap cooked_map,
           const PreparedGltf* prepared);
    ~Loader();
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // Reads the scene's extras (and, unless skipped, the level settings), makes the entities of
    // the node tree (or of the one data layer in LayerFilter) under `parent`, attaches skins and
    // reads animations.
    void Build(bool skipSceneSettings, entt::entity parent);
    // The kx_ keys the load met so far, known or not.
    int EngineKeyCount() const { return key_check_.EngineKeys(); }

    // The node pass: one node and, depth-first, its children. A node is made at most once per
    // load, and chains deeper than kMaxNodeDepth links stop there (one warning a load).
    void LoadNode(int node, entt::entity parent);

    // A file named by a kx_ key: a relative path is joined to the glTF's folder (".." allowed),
    // an absolute one stands as it is; both through the game-path resolver. Empty for an empty
    // text.
    std::string ResolveAssetPath(const std::string& text) const;

    // The parts of a glTF mesh for one lightmap texture-coordinate set (-1: none), built once
    // per load. The list stays valid for the rest of the load.
    const std::vector<MeshPart>& MeshParts(int mesh, int lightmapSet);
    // The shared material of a glTF material index, or null.
    std::shared_ptr<Material> LoadMaterial(int material);
    // Gives the entity of a skinned node its kx::Skin.
    void AttachSkin(int node, entt::entity entity);
    bool UsesLightmaps() const;
    bool HasJointAncestor(int node) const;
    void BuildVirtualGeometry(const std::shared_ptr<Mesh>& mesh);
    // Pixels decoded beforehand for an image, or null.
    const DecodedImage* PreparedImage(int image) const;
    // What the load's readers of primitives, skins, animations and instances go through: the
    // checked accessors, the budget of decoded bytes and the error lines of refused parts.
    GltfReader& Reader() { return reader_; }

    int32_t cooked_count = 0;
    nlohmann::json scene_extras;
    std::vector<entt::entity> root_entities;
    std::vector<ModelRequest> model_requests;
    std::vector<ForestRequest> forest_requests;
    Scene* scene = nullptr;
    const gltf::Model* data = nullptr;
    std::string source_name;
    std::string path;
    std::string folder;
    std::map<std::pair<int, int>, std::vector<MeshPart>> mesh_parts;
    std::unordered_map<int, entt::entity> node_entities;
    SpriteImageTable sprite_images;  // pictures the load's sprites named, read once each
    int layer_root = -1;
    CookedMap cooked_map;
    const PreparedGltf* prepared = nullptr;
    const GltfFileFacts* facts = nullptr;  // what the file's JSON said; null: nothing known

private:
    void LoadNodeAt(int node, entt::entity parent, int depth);
    // LoadNodeAt's steps. A node that exists, isn't nested too deep and wasn't made yet: true.
    bool EnterNode(int node, int depth);
    // The node's keys: all of them, the engine's (checked and clamped), its name and layer, and
    // whether the key families read it.
    struct NodeKeys {
        nlohmann::json parsed, clamped;            // what `all` and `engine` may point into
        const nlohmann::json* all = nullptr;
        const nlohmann::json* engine = nullptr;
        std::string name, layer;
        bool families = false;
        NodeKeys() = default;
        NodeKeys(const NodeKeys&) = delete;
        NodeKeys& operator=(const NodeKeys&) = delete;
    };
    void ReadNodeKeys(int node, NodeKeys& keys);
    // A layer root's world placement, through all of its file parents.
    Transform LayerRootTransform(int node);
    // A kx_lod node adds its mesh to the parent's renderer as a coarser level of detail: true.
    bool AddCoarserDetail(int mesh, entt::entity parent, const nlohmann::json& extras);
    void MarkDataLayer(entt::entity entity, entt::entity parent, const std::string& layer);
    void RequestModel(entt::entity entity, const nlohmann::json& extras);
    void RequestForest(entt::entity entity, const nlohmann::json& extras);
    // Templates (inherited), the far version of a streaming cell, and light blocking.
    void MarkTemplateAndCell(entt::entity entity, entt::entity parent, const nlohmann::json& extras);
    // The key families with hooks of their own, each at its place in the order.
    void ReadKeyFamilies(int node, entt::entity entity, const NodeKeys& keys);
    // Every key that isn't the engine's, for scripts.
    void KeepCustomProps(entt::entity entity, const nlohmann::json& allExtras);
    // Counts one more entity of this load; false (with one warning per load) once the load
    // has made kMaxEntitiesPerLoad.
    bool MayMakeEntity();
    // The node's mesh index, or -1 when it has none or names one that doesn't exist (reported).
    int NodeMesh(int node);
    // The node's local matrix; the identity (with a warning) when it isn't made of finite numbers.
    glm::mat4 NodeMatrix(int node);
    // The same as a transform, from the prepared record when there is one.
    Transform NodeTransform(int node);
    GltfMaterialReader& Materials();
    // Sprite, decal, renderer, body, morph weights, trigger rule, instancing, light.
    void RenderPhysicsLight(int node, int mesh, entt::entity entity, const nlohmann::json& extras);
    void AddDecal(int mesh, entt::entity entity, const nlohmann::json& extras);
    // The mesh's renderer, with its virtual geometry and a mirror's plane.
    void AddMeshRenderer(int node, int mesh, entt::entity entity, const nlohmann::json& extras);
    // The body the keys ask for (its motion none where it can't have one), with the mesh's morph
    // weights and a trigger's rule for its renderer.
    void AddBody(int node, int mesh, bool sprite, entt::entity entity, const nlohmann::json& extras);
    PhysicsBody ReadBody(int node, bool hasMesh, const nlohmann::json& extras);
    void AddMorphWeights(int node, int mesh, entt::entity entity);
    void ReadLight(int node, entt::entity entity, const nlohmann::json& extras);
    void Instancing(int node, entt::entity entity);
    // Reads ahead of the node pass, side by side on the job pool: the primitives of the meshes
    // the node tree draws and the file's images (decoded unless the prepared record has them).
    void ReadAhead(const std::vector<int>& roots);
    std::vector<std::pair<int, int>> DrawnMeshSets(const std::vector<int>& roots);
    struct ImageAhead;
    void OpenImagesAhead(std::vector<ImageAhead>& images);
    // The primitives' reads and the images' decoding, side by side on the job pool.
    void ReadOnPool(std::vector<ImageAhead>& images);

    std::unique_ptr<GltfMaterialReader> materials_;
    std::unique_ptr<GltfPrimitiveBatch> batch_;
    std::unordered_map<int32_t, DecodedImage> images_ahead_;  // decoded by ReadAhead, by image index
    size_t entities_made_ = 0;
    bool entity_cap_warned_ = false;
    bool depth_warned_ = false;
    std::vector<char> visited_;   // by node: made (or skipped) once a load
    GltfNodeTables node_tables_;   // parents and joints, built once a load
    DecodeBudget budget_;
    GltfProblems problems_;
    LevelKeyCheck key_check_;  // what the load says about the kx_ keys it doesn't understand
    GltfAccessors accessors_;
    GltfReader reader_;
};

} // namespace kx
