/*
 * Loads glTF documents into a Scene, as a whole level or as a model under an existing entity, and
 * can do the costly part of a spawn ahead of time. LoadLevel, SpawnGltfFile and SpawnPreparedGltf
 * all lead to Loader::Build, which reads the settings (levels only), then meshes and images on the
 * job pool, then nodes, skins and animations. Nested models and forests are only collected during
 * Build and loaded after it returns. PrepareGltf fills a PreparedGltf, whose textures and meshes
 * the MakePrepared functions create under the keys the spawn looks up. The layer names, the
 * service hooks and the model depth are shared by the whole process.
 */
#include "scene/Loader.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/Files.h"
#include "base/JobPool.h"
#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"
#include "render_data/VirtualGeometry.h"
#include "scene/Extras.h"
#include "scene/Gltf.h"
#include "scene/GltfAnimations.h"
#include "scene/GltfDocument.h"
#include "scene/GltfPrimitives.h"
#include "scene/LevelExport.h"
#include "scene/LevelSettings.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"

namespace kx {
namespace fs = std::filesystem;

// When not empty, Build loads only the nodes of this layer and skips reading ahead. It is looked
// at on each Build, so it also applies to models spawned while it is set.
std::string LayerFilter;
// Layers listed here count as unloaded whatever the service hook answers.
std::set<std::string> UnloadedLayers;

// The set is asked first, then the hook; with no hook, a layer that isn't in the set counts as
// loaded.
bool LayerIsUnloaded(const std::string& layer) {
    if (UnloadedLayers.count(layer)) return true;
    const LoaderServices& services = GetLoaderServices();
    return services.is_layer_unloaded && services.is_layer_unloaded(layer);
}

// One set of hooks for the process, made on the first call. A hook may be unset, so the code here
// tests each one before calling it.
LoaderServices& GetLoaderServices() {
    static LoaderServices services;
    return services;
}

namespace {

// "models/cart.glb" gives "models", and a bare "cart.glb" gives the empty text; LevelFolderOf
// below replaces that empty result for levels.
std::string ParentFolder(const std::string& path) { return Utf8FromPath(PathFromUtf8(path).parent_path()); }

// A level named by its bare file name lies in the working folder: its folder is that folder made
// absolute, so the checks that a path lies inside the game have a folder to compare with.
std::string LevelFolderOf(const std::string& path) {
    const std::filesystem::path folder = PathFromUtf8(path).parent_path();
    if (!folder.empty()) return Utf8FromPath(folder);
    // The error_code form reports a missing working folder without throwing, and "." then stands
    // in.
    std::error_code ec;
    const std::filesystem::path working = std::filesystem::current_path(ec);
    return ec ? std::string(".") : Utf8FromPath(working);
}

// How deeply kx_model spawns may nest (a model that names itself stops here).
int gModelDepth = 0;
// Counts nested LoadModels calls, the level's own included: four may be active at once, and a
// fifth returns without loading anything.
constexpr int kMaxModelDepth = 4;

// One line of JSON. Bytes that aren't valid UTF-8 are replaced, where the default handler would
// throw out of the spawn.
std::string CompactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CookedMap ReadCooked(const std::string& path, const gltf::Model& data,
                     const std::function<bool(const std::string&, bool)>& loaded) {
    // Without the hook the map stays empty, and images are decoded from their source. `loaded`
    // answers whether a texture of that name and colour space already exists.
    CookedMap cooked;
    const LoaderServices& s = GetLoaderServices();
    if (s.read_cooked_cache) s.read_cooked_cache(path, data, cooked, loaded);
    return cooked;
}

void ReadForests(Scene& scene, const std::vector<ForestRequest>& requests) {
    const LoaderServices& s = GetLoaderServices();
    if (s.read_forests && !requests.empty()) s.read_forests(scene, requests);
}

} // namespace

std::string ResolveGameFile(const std::string& path) {
    // The one place the loader asks the game-path resolver; the mod manager sets the hook.
    const LoaderServices& s = GetLoaderServices();
    // An empty path never reaches a hook. The full resolver wins over the plain redirect, which is
    // asked only when no resolver is set.
    if (path.empty()) return path;
    if (s.resolve_game_path) return s.resolve_game_path(path);
    if (s.redirect) return s.redirect(path);
    return path;
}

std::string RedirectGameFile(const std::string& path) { return ResolveGameFile(path); }

// ------------------------------------------------------------------------------------------
// Loader

Loader::Loader(Scene& targetScene, const gltf::Model& document, std::string fileFolder,
               CookedMap cooked, const PreparedGltf* preparedRecord)
    : scene(&targetScene), data(&document), folder(std::move(fileFolder)), cooked_map(std::move(cooked)),
      prepared(preparedRecord), facts(preparedRecord ? &preparedRecord->facts : nullptr),
      visited_(document.nodes.size(), 0), node_tables_(document), accessors_(document, budget_),
      reader_{document, accessors_, budget_, problems_, facts} {
    // Room for one entry per node. The document and the prepared record are kept by address, so
    // both must outlive the loader.
    node_entities.reserve(document.nodes.size());
}

Loader::~Loader() = default;

// Built on first use and then kept. The folder, source name and facts are copied at that moment,
// so they must be set before the first call. The hooks capture `this`, so the loader has to stay
// at its address.
GltfMaterialReader& Loader::Materials() {
    if (!materials_) {
        GltfMaterialSource source;
        source.model = data;
        source.folder = folder;
        source.source_name = source_name;
        source.prepared_image = [this](int image) {
            GltfImagePixels pixels;
            // With nothing decoded ahead the result stays empty. Otherwise it points into the
            // stored image, which must stay in its map while the reader uses it.
            if (const DecodedImage* d = PreparedImage(image)) {
                pixels.pixels = &d->pixels;
                pixels.width = d->width;
                pixels.height = d->height;
                pixels.srgb_mips = &d->srgb_mips;
                pixels.linear_mips = &d->linear_mips;
                // What this load decoded ahead is its own; a prepared record's is shared.
                if (!prepared) pixels.given = &images_ahead_.at(image).pixels;
            }
            return pixels;
        };
        source.cooked = [this](int image, bool srgb) -> const CookedTexture* {
            // Keyed by image and colour space, since one picture may be cooked as sRGB and not as
            // linear. A prepared spawn passes an empty cooked_map to the constructor, so the
            // record's map is used.
            const CookedMap& map = prepared ? prepared->cooked : cooked_map;
            auto it = map.find({image, srgb});
            return it == map.end() ? nullptr : &it->second;
        };
        const LoaderServices& services = GetLoaderServices();
        source.cooked_in_use = static_cast<bool>(services.read_image_cache);
        source.read_image_cache = services.read_image_cache;
        source.budget = &budget_;
        source.problems = &problems_;
        source.facts = facts;
        source.keys = &key_check_;
        materials_ = std::make_unique<GltfMaterialReader>(std::move(source));
    }
    return *materials_;
}

std::shared_ptr<Material> Loader::LoadMaterial(int material) {
    // An index outside the document, such as -1 for a primitive without a material, gives null.
    if (material < 0 || static_cast<size_t>(material) >= data->materials.size()) return nullptr;
    return Materials().LoadMaterial(material);
}

const std::vector<MeshPart>& Loader::MeshParts(int mesh, int lightmapSet) {
    auto key = std::make_pair(mesh, lightmapSet);
    auto it = mesh_parts.find(key);
    if (it != mesh_parts.end()) return it->second;
    // The entry is made before the range check, so a bad index is remembered as an empty list and
    // isn't tried again.
    std::vector<MeshPart>& parts = mesh_parts[key];
    if (mesh < 0 || static_cast<size_t>(mesh) >= data->meshes.size()) return parts;
    // The entry points set `facts` after construction, so the reader's copy of the pointer is
    // refreshed before it is used.
    reader_.facts = facts;
    for (GltfPrimitiveMesh& built :
         BuildMeshPrimitives(reader_, mesh, lightmapSet, source_name, scene->uv2_offset, batch_.get())) {
        // A primitive that gave no mesh is dropped, so a position in the result isn't always the
        // glTF primitive's index.
        if (!built.mesh) continue;
        MeshPart part;
        part.mesh = std::move(built.mesh);
        part.material = LoadMaterial(built.material);
        parts.push_back(std::move(part));
    }
    return parts;
}

// Needs the entities of all nodes, because a skin may name joints that come later in the document;
// Build calls it after the node pass.
void Loader::AttachSkin(int node, entt::entity entity) {
    if (node < 0 || static_cast<size_t>(node) >= data->nodes.size()) return;
    int skinIndex = data->nodes[static_cast<size_t>(node)].skin;
    if (skinIndex < 0) return;
    GltfSkinData skinData;
    if (!ReadGltfSkin(reader_, skinIndex, data->nodes[static_cast<size_t>(node)].name, skinData)) return;
    Skin skin;
    for (size_t j = 0; j < skinData.joints.size(); ++j) {
        auto found = node_entities.find(skinData.joints[j]);
        // A joint without an entity still takes its place as null: joints and inverse bind
        // matrices are matched by index, and leaving one out would shift all that follow.
        skin.joints.push_back(found == node_entities.end() ? entt::entity(entt::null) : found->second);
    }
    skin.inverse_bind = std::move(skinData.inverse_bind);
    scene->registry.emplace_or_replace<Skin>(entity, std::move(skin));
}

// Light probes of a streaming cell count as well as lightmaps. The answer decides whether nodes
// ask for their own lightmap UV set, and whether meshes may be made ahead.
bool SceneUsesLightmaps(const Scene& scene) {
    const WorldSettings& w = scene.environment;
    if (!w.lightmap.empty()) return true;
    for (const StreamCell& cell : w.stream_cells)
        if (!cell.lightmap.empty() || !cell.probes.empty()) return true;
    return false;
}

bool Loader::UsesLightmaps() const { return SceneUsesLightmaps(*scene); }

bool Loader::HasJointAncestor(int node) const { return node_tables_.HasJointAncestor(node); }

void Loader::BuildVirtualGeometry(const std::shared_ptr<Mesh>& mesh) {
    // A mesh shared by several nodes (or already clustered) is built once.
    if (mesh) InstallVirtualGeometry(*mesh);
}

const DecodedImage* Loader::PreparedImage(int image) const {
    // A prepared record and this load's own read-ahead are never mixed: with a record, only its
    // images are searched. Null tells the material reader that nothing was decoded ahead.
    const std::unordered_map<int32_t, DecodedImage>& images = prepared ? prepared->images : images_ahead_;
    auto it = images.find(image);
    return it == images.end() ? nullptr : &it->second;
}

// The (glTF mesh, lightmap set) pairs the node pass will ask for, in the order it asks: the
// meshes of the nodes under the scene's roots that get a renderer or a level of detail.
std::vector<std::pair<int, int>> Loader::DrawnMeshSets(const std::vector<int>& roots) {
    std::vector<std::pair<int, int>> sets;
    std::vector<char> seen(data->nodes.size(), 0);
    const bool lightmapped = UsesLightmaps();
    std::vector<std::pair<int, int>> stack;  // node, depth
    // Pushed in reverse so they pop in document order: roots 3 and 7 give 3, all of its subtree,
    // then 7. Children are pushed the same way below.
    for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.emplace_back(*root, 0);
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        // `seen` ends cycles and stops a node reached by two paths from being walked twice; the
        // depth limit bounds very long chains.
        if (node < 0 || static_cast<size_t>(node) >= data->nodes.size() || seen[static_cast<size_t>(node)] ||
            depth > kMaxNodeDepth)
            continue;
        seen[static_cast<size_t>(node)] = 1;
        const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
        // A prepared record has every node's extras parsed already.
        const bool parsed = prepared && static_cast<size_t>(node) < prepared->nodes.size();
        // Only parsed here when the record has no entry for the node; `extras` then refers to this
        // local.
        const nlohmann::json own = parsed || n.extras_json_string.empty() ? nlohmann::json() : ReadExtras(n.extras_json_string);
        const nlohmann::json& extras = parsed ? prepared->nodes[static_cast<size_t>(node)].extras : own;
        const std::string layer = ReadString(extras, "kx_layer", "");
        // Skipping here comes before the children are pushed, so an unloaded layer takes its whole
        // subtree along.
        if (!layer.empty() && LayerIsUnloaded(layer)) continue;
        // Sprites and decals don't ask for their mesh, but their children are still walked.
        if (n.mesh >= 0 && static_cast<size_t>(n.mesh) < data->meshes.size() && !ReadBool(extras, "kx_sprite", false) &&
            !ReadBool(extras, "kx_decal", false)) {
            // Without lightmaps all nodes share set -1. If two nodes use mesh 2 with
            // kx_lightmap_uv 1 and 3, a lightmapped scene gets (2, 1) and (2, 3), and any other
            // scene gets only (2, -1).
            const std::pair<int, int> set{n.mesh, lightmapped ? ReadInt(extras, "kx_lightmap_uv", -1) : -1};
            if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
        }
        for (auto child = n.children.rbegin(); child != n.children.rend(); ++child) stack.emplace_back(*child, depth + 1);
    }
    return sets;
}

// One image to decode ahead: its encoded bytes (in the file, or read into `storage`).
struct Loader::ImageAhead {
    int index = -1;
    // Points into the document's buffer or into `storage`. The struct has to be moved, not copied:
    // a moved vector keeps its allocation, while a copy would still point at the original's bytes.
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    std::vector<uint8_t> storage;
    // Width times height from the picture's header; it sets both the budget taken and the job's
    // cost.
    uint64_t pixels = 0;
    DecodedImage decoded;
    // Written by the job that decodes the image; ReadAhead publishes only images where it is true.
    bool ok = false;
};

// The images the file's textures name that a spawn would decode: not refused, not cooked, not
// alive as textures already, with bytes to read and pixels the budget has room for (the rest are
// left to the material reader, which reports them).
void Loader::OpenImagesAhead(std::vector<ImageAhead>& images) {
    // A prepared record brings its own decoded images, and a headless run skips this decoding
    // altogether.
    if (prepared || HeadlessRun.load()) return;
    std::vector<char> seen(data->images.size(), 0);
    for (const gltf::Texture& texture : data->textures) {
        const int index = texture.source;
        // Several textures may name the same image; it is considered once.
        if (index < 0 || static_cast<size_t>(index) >= data->images.size() || seen[static_cast<size_t>(index)]) continue;
        seen[static_cast<size_t>(index)] = 1;
        if (facts && facts->refused_images.count(index)) continue;
        // One cooked colour space is enough to leave the image out.
        if (cooked_map.count({index, true}) || cooked_map.count({index, false})) continue;
        const gltf::Image& image = data->images[static_cast<size_t>(index)];
        const std::string file = ImageFilePath(image, folder);
        std::string key = file;
        // An embedded image is known as "cart.glb#image3". LoadLevel leaves source_name empty, so
        // an embedded image of a level has no key and the registry isn't asked about it.
        if (key.empty() && !source_name.empty()) key = source_name + "#image" + std::to_string(index);
        if (!key.empty() && (IsTextureRegistered(key, true) || IsTextureRegistered(key, false))) continue;
        ImageAhead ahead;
        ahead.index = index;
        if (image.buffer_view >= 0) {
            const size_t view = static_cast<size_t>(image.buffer_view);
            std::string why;
            if (view >= data->buffer_views.size()) continue;
            ahead.size = data->buffer_views[view].byte_length;
            ahead.bytes = GltfViewBytes(*data, image.buffer_view, 0, ahead.size, why);
        } else if (!file.empty() && ReadWholeFile(PathFromUtf8(ResolveGameFile(file)), ahead.storage, kMaxGltfFileBytes)) {
            ahead.bytes = ahead.storage.data();
            ahead.size = ahead.storage.size();
        }
        int width = 0, height = 0;
        std::string why;
        if (!ahead.bytes || ahead.size == 0 || !EncodedImageSize(ahead.bytes, ahead.size, width, height)) continue;
        ahead.pixels = uint64_t(width) * uint64_t(height);
        // Four bytes a pixel, taken before decoding: a 2048 by 2048 picture takes 16,777,216
        // bytes. When the budget refuses one, the loop goes on, and a smaller one may still fit.
        if (!budget_.Take(ahead.pixels * 4, why)) continue;
        images.push_back(std::move(ahead));
    }
}

void Loader::ReadAhead(const std::vector<int>& roots) {
    // Kept as a member, because MeshParts hands it to BuildMeshPrimitives later, during the node
    // pass.
    batch_ = std::make_unique<GltfPrimitiveBatch>();
    // The scene settings must be in place by now: DrawnMeshSets asks whether the scene uses
    // lightmaps.
    batch_->Open(reader_, DrawnMeshSets(roots), source_name, scene->uv2_offset);
    std::vector<ImageAhead> images;
    OpenImagesAhead(images);

    // The meshes the node pass makes go into the shared buffers: room for all of them at once.
    // The driver clears every byte it reserves, on this thread, so the room is made here while
    // the pool reads the primitives and images from a thread of their own.
    uint64_t vertexCount = 0, indexCount = 0;
    batch_->ExpectedElements(vertexCount, indexCount);
    // The counts are captured by value, so the thread that reserves room touches nothing the pool
    // is writing.
    JobPool::RunBeside([this, &images] { ReadOnPool(images); },
                       [vertexCount, indexCount] { ReserveMeshStorage(vertexCount, indexCount); });
    // A read never holds more than it was opened with: this only grows the room if it did.
    batch_->CountElements(vertexCount, indexCount);
    ReserveMeshStorage(vertexCount, indexCount);
    // A picture that failed to decode isn't stored, so PreparedImage finds nothing and the
    // material reader takes over.
    for (ImageAhead& image : images)
        if (image.ok) images_ahead_.emplace(image.index, std::move(image.decoded));
}

void Loader::ReadOnPool(std::vector<ImageAhead>& images) {
    // One list of jobs, cheapest first so the pool's caller measures a short one before it asks
    // for help, then the dearest and the cheapest taken in turns so that no two long jobs share
    // a chunk of the loop.
    struct Job {
        uint64_t cost;
        size_t what;  // primitives first, then images
    };
    std::vector<Job> byCost;
    for (size_t i = 0; i < batch_->Count(); ++i) byCost.push_back({batch_->Cost(i), i});
    // Images are numbered after the primitives: with 5 primitives, job 7 is image 2. Half the
    // pixel count is the cost, and the added 1 keeps it above zero.
    for (size_t i = 0; i < images.size(); ++i) byCost.push_back({images[i].pixels / 2 + 1, batch_->Count() + i});
    // Stable, so jobs of equal cost keep their order and the same file gives the same job list.
    std::stable_sort(byCost.begin(), byCost.end(), [](const Job& a, const Job& b) { return a.cost < b.cost; });
    std::vector<size_t> order;
    size_t low = 0, high = byCost.size();
    // Six jobs a to f, from cheap to dear, come out as a, b, f, c, e, d.
    for (; low < high && low < 2; ++low) order.push_back(byCost[low].what);
    while (low < high) {
        order.push_back(byCost[--high].what);
        // Tested again because the line above may have taken the last job; without it that job
        // would be listed twice.
        if (low < high) order.push_back(byCost[low++].what);
    }
    JobPool::ParallelFor(order.size(), 1, [&](uint64_t begin, uint64_t end) {
        for (uint64_t k = begin; k < end; ++k) {
            const size_t what = order[k];
            if (what < batch_->Count()) {
                batch_->ReadOne(what);
                continue;
            }
            // Each image job writes only to its own entry, so the loop needs no lock.
            ImageAhead& image = images[what - batch_->Count()];
            try {
                image.ok = DecodeImage(image.bytes, image.size, image.decoded.pixels, image.decoded.width,
                                       image.decoded.height);
            } catch (const std::exception&) {
                image.ok = false;  // the material reader tries again and says why
            }
        }
    });
    // The vertices of the large meshes, in runs side by side.
    JobPool::ParallelFor(batch_->PlanVertices(), 1, [this](uint64_t begin, uint64_t end) {
        for (uint64_t k = begin; k < end; ++k) batch_->ReadVerticesOne(k);
    });
    // The tangents of the large meshes, in pieces side by side.
    JobPool::ParallelFor(batch_->PlanTangents(), 1, [this](uint64_t begin, uint64_t end) {
        for (uint64_t k = begin; k < end; ++k) batch_->SumTangentsOne(k);
    });
    // Finishing comes last, once the vertices and tangents of the large meshes are done.
    JobPool::ParallelFor(batch_->PlanFinish(), 1, [this](uint64_t begin, uint64_t end) {
        for (uint64_t k = begin; k < end; ++k) batch_->FinishOne(k);
    });
}

std::string Loader::ResolveAssetPath(const std::string& text) const {
    // The folder is joined first, so the resolver sees the full path and not the text as the level
    // wrote it.
    return ResolveGameFile(JoinLevelPath(folder, text));
}

void Loader::Build(bool skipSceneSettings, entt::entity parent) {
    // Problems are reported under the file's path, or under the source name when no path was set.
    problems_.file = path.empty() ? source_name : path;
    // The reader took this pointer in the constructor, before the entry points set `facts`, so it
    // is brought up to date here.
    reader_.facts = facts;
    // The document's default scene, else the first one, else -1 for a document without scenes.
    int sceneIndex = data->default_scene >= 0 ? data->default_scene : (data->scenes.empty() ? -1 : 0);
    if (sceneIndex >= 0 && static_cast<size_t>(sceneIndex) >= data->scenes.size()) {
        problems_.Report("the default scene %d does not exist; the first scene is used", sceneIndex);
        sceneIndex = data->scenes.empty() ? -1 : 0;
    }
    // A document without scenes makes no entities and isn't reported here.
    if (sceneIndex < 0) return;
    const gltf::Scene& gltfScene = data->scenes[static_cast<size_t>(sceneIndex)];
    // Read for spawned models too: they skip the settings, but their caller can ask for the extras
    // as text.
    scene_extras = ReadExtras(gltfScene.extras_json_string);
    key_check_.SetFolder(folder);
    if (!skipSceneSettings) {
        const std::string owner = gltfScene.name.empty() ? std::string("Scene") : gltfScene.name;
        nlohmann::json clamped;
        // The address tells which object Clamp returned. Only when that is `clamped` does the copy
        // replace the extras, so the check and the settings below both see the clamped values.
        if (&key_check_.Clamp(KeyPlace::Scene, owner, scene_extras, clamped) == &clamped) scene_extras = std::move(clamped);
        key_check_.Check(KeyPlace::Scene, owner, scene_extras);
        // Must come before the nodes and the read-ahead, since the lightmap settings decide which
        // UV set each mesh is built with.
        ReadSceneSettings(*this, scene_extras);
    }

    if (LayerFilter.empty()) {
        ReadAhead(gltfScene.nodes);
        for (int root : gltfScene.nodes) {
            if (root < 0 || static_cast<size_t>(root) >= data->nodes.size()) {
                problems_.Report("scene %d names node %d, which does not exist", sceneIndex, root);
                continue;
            }
            LoadNode(root, parent);
            // A root that got no entity isn't listed among the roots.
            auto it = node_entities.find(root);
            if (it != node_entities.end()) root_entities.push_back(it->second);
        }
    } else {
        // A copy, so the whole loop keeps to one layer name even if the global changes while nodes
        // load.
        const std::string layer = LayerFilter;
        auto layerOf = [&](int n) {
            return ReadString(ReadExtras(data->nodes[static_cast<size_t>(n)].extras_json_string), "kx_layer", "");
        };
        const std::vector<int>& parents = node_tables_.parent;
        for (size_t n = 0; n < data->nodes.size(); ++n) {
            if (layerOf(static_cast<int>(n)) != layer) continue;
            // Only the topmost nodes of a layer start a load, because LoadNode brings the subtree
            // along. With A in the layer, B below it in none and C below B in the layer again, A
            // is loaded as a root and C comes with it; starting at C as well would make it twice.
            bool ancestorInLayer = false;
            int links = 0;
            // The limit on links ends the walk when parent links form a loop.
            for (int a = parents[n]; a >= 0 && links < kMaxNodeDepth; a = parents[static_cast<size_t>(a)], ++links)
                if (layerOf(a) == layer) {
                    ancestorInLayer = true;
                    break;
                }
            if (ancestorInLayer) continue;
            // Names the node whose load is running; it goes back to -1 once the loop is done.
            layer_root = static_cast<int>(n);
            LoadNode(static_cast<int>(n), parent);
            auto it = node_entities.find(static_cast<int>(n));
            if (it != node_entities.end()) root_entities.push_back(it->second);
        }
        layer_root = -1;
    }

    // Skins and animations refer to nodes by index, so they wait until the node pass has made its
    // entities.
    for (const auto& [node, entity] : node_entities) AttachSkin(node, entity);
    LoadAnimations(*this);
    // The reader's count is moved over and zeroed, so it can't be added twice.
    if (materials_) cooked_count += materials_->cooked_count, materials_->cooked_count = 0;
    // Skins and animations read accessors too, so asking which were unused makes sense only after
    // them.
    accessors_.ReportUnused(problems_);
    key_check_.ReportLamps();
}

// ------------------------------------------------------------------------------------------
// Entry points

namespace {

// The encoded bytes of one image of a prepared file: its buffer view, else its file (through the
// game-path resolver); none for a "data:" URI or an image refused before parsing.
bool ImageBytes(const gltf::Model& doc, const GltfFileFacts& facts, int index, const std::string& file,
                std::vector<uint8_t>& storage, const uint8_t*& bytes, size_t& size) {
    const gltf::Image& image = doc.images[static_cast<size_t>(index)];
    // Cleared first, so a refused or unreadable image leaves null and zero. On success it points
    // into the document or into `storage`, and both must stay alive until the picture is decoded.
    bytes = nullptr;
    size = 0;
    if (facts.refused_images.count(index)) return false;
    if (image.buffer_view >= 0) {
        std::string why;
        const size_t view = static_cast<size_t>(image.buffer_view);
        if (view >= doc.buffer_views.size()) return false;
        bytes = GltfViewBytes(doc, image.buffer_view, 0, doc.buffer_views[view].byte_length, why);
        size = bytes ? doc.buffer_views[view].byte_length : 0;
    } else if (!file.empty() &&
               ReadWholeFile(PathFromUtf8(ResolveGameFile(file)), storage, kMaxGltfFileBytes)) {
        bytes = storage.data();
        size = storage.size();
    }
    return bytes && size > 0;
}

// The (image, sRGB) pairs the materials read: colours (base colour, emission) as sRGB, the rest
// linear; each pair once, in material order.
std::vector<std::pair<int32_t, bool>> ImageUses(const gltf::Model& doc) {
    std::vector<std::pair<int32_t, bool>> uses;
    auto note = [&](int texture, bool srgb) {
        // An empty texture slot has index -1 and is passed over here.
        if (texture < 0 || static_cast<size_t>(texture) >= doc.textures.size()) return;
        const int image = doc.textures[static_cast<size_t>(texture)].source;
        if (image < 0 || static_cast<size_t>(image) >= doc.images.size()) return;
        // A picture used as both colour and normal map gives two entries, such as (4, true) and
        // (4, false). The position in this list is the `use` number the MakePrepared functions
        // take.
        const std::pair<int32_t, bool> use{image, srgb};
        if (std::find(uses.begin(), uses.end(), use) == uses.end()) uses.push_back(use);
    };
    for (const gltf::Material& m : doc.materials) {
        note(m.pbr_metallic_roughness.base_color_texture.index, true);
        note(m.pbr_metallic_roughness.metallic_roughness_texture.index, false);
        note(m.normal_texture.index, false);
        note(m.occlusion_texture.index, false);
        note(m.emissive_texture.index, true);
    }
    return uses;
}

// The mip levels of a decoded image for each colour space it is read in.
void MakeMipChains(DecodedImage& image, int32_t index, const std::vector<std::pair<int32_t, bool>>& uses) {
    // An image read in both colour spaces gets both chains, and one that no material uses gets
    // neither.
    for (const auto& [used, srgb] : uses)
        if (used == index)
            (srgb ? image.srgb_mips : image.linear_mips) = MakeMipChain(image.pixels, image.width, image.height, srgb);
}

// The texture registry's key of a prepared file's image, as the spawn's material reader makes it.
std::string PreparedImageKey(const PreparedGltf& prepared, int32_t index) {
    // Must agree with the key the spawn builds. SpawnDocument sets source_name to the same path,
    // so both sides arrive at a form like "models/cart.glb#image2"; a difference would make the
    // spawn miss the texture.
    const gltf::Image& image = prepared.data->images[static_cast<size_t>(index)];
    const std::string file = ImageFilePath(image, ParentFolder(prepared.path));
    if (!file.empty()) return file;
    return prepared.path + "#image" + std::to_string(index);
}

} // namespace

size_t PreparedImageUses(const PreparedGltf& prepared) { return prepared.image_uses.size(); }

namespace {

// The upload of an image use's texture, begun; null when there is nothing to make.
std::shared_ptr<TextureUpload> StartPreparedTexture(const PreparedGltf& prepared, size_t use) {
    if (!prepared.data || use >= prepared.image_uses.size()) return nullptr;
    const auto [index, srgb] = prepared.image_uses[use];
    const auto found = prepared.images.find(index);
    // Nothing to upload when the picture wasn't decoded or a cooked version will be used.
    if (found == prepared.images.end() || prepared.cooked.count({index, srgb})) return nullptr;
    const std::string key = PreparedImageKey(prepared, index);
    // A texture the record already holds, or one alive in the registry, is used as it is.
    if (key.empty() || prepared.textures.count({key, srgb}) || IsTextureRegistered(key, srgb)) return nullptr;
    const DecodedImage& image = found->second;
    // The upload is given pointers into the record's own pixels and mip levels, so the image must
    // stay in the record while bands are still to go.
    return std::make_shared<TextureUpload>(image.pixels.data(), srgb ? &image.srgb_mips : &image.linear_mips,
                                           image.width, image.height, srgb);
}

// A whole texture goes where the spawn looks for it.
void RegisterPreparedTexture(PreparedGltf& prepared, size_t use, const std::shared_ptr<Texture>& texture) {
    const auto [index, srgb] = prepared.image_uses[use];
    const std::string key = PreparedImageKey(prepared, index);
    // Registered for the spawn to find; the record also keeps a shared_ptr, so the texture stays
    // alive while waiting to be spawned.
    RegisterTexture(key, srgb, texture, false);
    prepared.textures[{key, srgb}] = texture;
}

} // namespace

// Uploads a piece of one texture per call. False means bands are left and the same `use` should be
// passed again; true means this use is finished, also when there was nothing to make. `made` tells
// whether a texture exists.
bool MakePreparedTextureBand(PreparedGltf& prepared, size_t use, size_t band_bytes, bool& made) {
    made = false;
    // Only one upload is held at a time. Asking for another use drops an unfinished one, so a use
    // should be carried to its end first.
    if (!prepared.upload || prepared.upload_use != use) {
        prepared.upload = StartPreparedTexture(prepared, use);
        prepared.upload_use = use;
        if (!prepared.upload) return true;
    }
    const bool whole = prepared.upload->Step(band_bytes);
    made = prepared.upload->texture() != nullptr;
    // A step that produced no texture doesn't return here: it falls through, registers nothing,
    // and ends with true and `made` false.
    if (made && !whole) return false;  // bands to go
    if (made) RegisterPreparedTexture(prepared, use, prepared.upload->texture());
    prepared.upload.reset();
    return true;
}

bool MakePreparedTexture(PreparedGltf& prepared, size_t use) {
    // Drives the same upload to its end in one call. The band call returns false only when a
    // texture exists, so `any` may be set on it.
    bool made = false, any = false;
    while (!MakePreparedTextureBand(prepared, use, 0, made)) any = true;
    return any || made;
}

// Zero without a document, so MakePreparedMesh then refuses every index.
size_t PreparedMeshCount(const PreparedGltf& prepared) { return prepared.data ? prepared.data->meshes.size() : 0; }

bool MakePreparedMesh(const Scene& scene, PreparedGltf& prepared, size_t mesh) {
    // In a lightmapped scene the UV set depends on the node that draws the mesh, which isn't known
    // here, so such meshes are left to the spawn.
    if (mesh >= PreparedMeshCount(prepared) || prepared.path.empty() || SceneUsesLightmaps(scene)) return false;
    const gltf::Mesh& m = prepared.data->meshes[mesh];
    // All or nothing: a single primitive with morph targets, or one already cached, leaves the
    // whole mesh alone. Primitive 1 of mesh 0 is looked up as "cart.glb#0#1".
    for (size_t p = 0; p < m.primitives.size(); ++p)
        if (!m.primitives[p].targets.empty() ||
            FindCachedMesh(prepared.path + "#" + std::to_string(mesh) + "#" + std::to_string(p)))
            return false;
    bool made = false;
    for (GltfPrimitiveMesh& built :
         BuildMeshPrimitives(*prepared.data, static_cast<int>(mesh), -1, prepared.path, glm::vec2(0.0f))) {
        if (!built.mesh) continue;
        // The record owns a reference, which keeps the mesh alive until the spawn and lets
        // MadeMeshParts recognise it as made ahead.
        prepared.meshes.push_back(std::move(built.mesh));
        made = true;
    }
    return made;
}

namespace {

constexpr int kMaxParentLinks = 64;  // as the scene's pose walks

bool UnitRotation(const glm::quat& q) { return std::fabs(glm::dot(q, q) - 1.0f) < 1e-6f; }

// The node's world scale under a root at the origin, composed as the scene composes a pose: the
// node's own scale times each ancestor's uniform one; false where the scene would decompose a
// matrix instead (a rotation or a scale it can't carry).
bool NodeWorldScale(const PreparedGltf& prepared, const GltfNodeTables& tables, int node, glm::vec3& scale) {
    const Transform& own = prepared.nodes[static_cast<size_t>(node)].local;
    // Written as a negated test so that NaN is refused along with zero and negative scales.
    if (!(own.scale.x > 0.0f && own.scale.y > 0.0f && own.scale.z > 0.0f) || !UnitRotation(own.rotation)) return false;
    scale = own.scale;
    int at = tables.parent[static_cast<size_t>(node)];
    for (int links = 0; at >= 0; ++links, at = tables.parent[static_cast<size_t>(at)]) {
        const Transform& up = prepared.nodes[static_cast<size_t>(at)].local;
        const float s = up.scale.x;
        // An ancestor must scale x, y and z by exactly the same amount. An own scale of (1, 2, 1)
        // under parents of 2 and 3 gives (6, 12, 6); a parent of (1, 2, 1) gives false. On false
        // `scale` may hold a partial product.
        if (links >= kMaxParentLinks || !(s > 0.0f) || up.scale.y != s || up.scale.z != s || !UnitRotation(up.rotation))
            return false;
        scale *= s;
    }
    return true;
}

// The meshes made ahead for every primitive of the glTF mesh, in the order the spawn's renderer
// takes them; false when one of them wasn't made ahead.
bool MadeMeshParts(const PreparedGltf& prepared, int mesh, std::vector<std::shared_ptr<Mesh>>& parts) {
    const gltf::Mesh& m = prepared.data->meshes[static_cast<size_t>(mesh)];
    for (size_t p = 0; p < m.primitives.size(); ++p) {
        std::shared_ptr<Mesh> made =
            FindCachedMesh(prepared.path + "#" + std::to_string(mesh) + "#" + std::to_string(p));
        // Being in the cache isn't enough: the mesh must also be one the record holds. On false
        // `parts` may be partly filled, so the caller has to drop it.
        if (!made || std::find(prepared.meshes.begin(), prepared.meshes.end(), made) == prepared.meshes.end())
            return false;
        parts.push_back(std::move(made));
    }
    // A mesh without primitives has nothing to build a shape from and counts as not made.
    return !parts.empty();
}

} // namespace

std::vector<BodyShapeRequest> PreparedBodyRequests(const PreparedGltf& prepared) {
    std::vector<BodyShapeRequest> requests;
    // Document nodes and prepared nodes are read with the same index below, so their counts must
    // match.
    if (!prepared.data || prepared.nodes.size() != prepared.data->nodes.size()) return requests;
    const gltf::Model& doc = *prepared.data;
    const GltfNodeTables tables(doc);
    for (size_t k = 0; k < doc.nodes.size(); ++k) {
        const int node = static_cast<int>(k), mesh = doc.nodes[k].mesh;
        const nlohmann::json& extras = prepared.nodes[k].extras;
        // The same kinds of node that DrawnMeshSets leaves out: no valid mesh, a sprite or a
        // decal.
        if (mesh < 0 || static_cast<size_t>(mesh) >= doc.meshes.size() || ReadBool(extras, "kx_sprite", false) ||
            ReadBool(extras, "kx_decal", false))
            continue;
        BodyShapeRequest request;
        request.body = ReadNodeBody(doc, tables, node, true, extras);
        // The tests run in order, and the last two fill the request's size and parts. If any
        // fails, the request is dropped with whatever it held.
        if (!NodeTakesBody(request.body, extras) || !NodeWorldScale(prepared, tables, node, request.size) ||
            !MadeMeshParts(prepared, mesh, request.parts))
            continue;
        requests.push_back(std::move(request));
    }
    return requests;
}

std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path) {
    try {
        auto prepared = std::make_shared<PreparedGltf>();
        prepared->path = RedirectGameFile(path);
        GltfParseResult parsed = ParseGltf(prepared->path);
        // Failure is told only by the null result; the parser's reason isn't logged here.
        if (!parsed.model) return nullptr;
        prepared->data = std::move(parsed.model);
        prepared->facts = std::move(parsed.facts);
        const gltf::Model& doc = *prepared->data;
        const std::string folder = ParentFolder(prepared->path);
        PrepareNodes(*prepared);
        // Needed before the decoding below, where each job looks up which mip chains its picture
        // needs.
        prepared->image_uses = ImageUses(doc);

        for (const gltf::Image& image : doc.images) {
            std::string f = ImageFilePath(image, folder);
            if (f.empty()) continue;
            // Textures already alive are held by the record from here on, so they can't vanish
            // between the preparation and the spawn.
            for (bool srgb : {true, false})
                if (auto tex = FindRegisteredTexture(f, srgb)) prepared->textures[{f, srgb}] = tex;
        }
        // Comes after the loop above, because the callback answers from the textures it collected.
        // The other entry points ask the registry directly.
        prepared->cooked = ReadCooked(prepared->path, doc, [&](const std::string& name, bool srgb) {
            return prepared->textures.count({name, srgb}) > 0;
        });
        // Decoded pixels count against a budget of their own, from each picture's header, before
        // anything is decoded (the spawn that uses them has its own for the rest).
        DecodeBudget pixels;
        struct Decode {
            int index;
            std::vector<uint8_t> file_bytes;
            // May point into this entry's own file_bytes, so entries are moved into the list; a
            // moved vector keeps its allocation.
            const uint8_t* bytes = nullptr;
            size_t size = 0;
            DecodedImage decoded;
            bool ok = false;
        };
        std::vector<Decode> decodes;
        for (size_t i = 0; i < doc.images.size(); ++i) {
            const int index = static_cast<int>(i);
            if (prepared->cooked.count({index, true}) || prepared->cooked.count({index, false})) continue;
            std::string f = ImageFilePath(doc.images[i], folder);
            if (!f.empty() && (prepared->textures.count({f, true}) || prepared->textures.count({f, false}))) continue;
            Decode d{index, {}, nullptr, 0, {}, false};
            if (!ImageBytes(doc, prepared->facts, index, f, d.file_bytes, d.bytes, d.size)) continue;
            // A picture over the budget is left to the spawn, which reports it; bytes that are no
            // picture at all go to the decoder, which says so.
            int width = 0, height = 0;
            std::string why;
            if (EncodedImageSize(d.bytes, d.size, width, height) && !pixels.Take(uint64_t(width) * uint64_t(height) * 4, why))
                continue;
            decodes.push_back(std::move(d));
        }
        // The pictures decode side by side on the job pool.
        JobPool::ParallelFor(decodes.size(), 1, [&](uint64_t begin, uint64_t end) {
            for (uint64_t k = begin; k < end; ++k) {
                Decode& d = decodes[k];
                d.ok = DecodeImage(d.bytes, d.size, d.decoded.pixels, d.decoded.width, d.decoded.height);
                // The mip levels are made in the same job, and the uploads later take them ready
                // made. The list of uses is only read, so the jobs can share it.
                if (d.ok) MakeMipChains(d.decoded, d.index, prepared->image_uses);
            }
        });
        // The map is filled after the loop, by one thread, since inserting from several jobs at
        // once would need a lock.
        for (Decode& d : decodes)
            if (d.ok) prepared->images.emplace(d.index, std::move(d.decoded));
        return prepared;
    } catch (...) {
        // Whatever was thrown, the caller gets null, the same as for a file that doesn't parse.
        return nullptr;
    }
}

bool LoadLevel(Scene& scene, const std::string& path) {
    const std::string p = RedirectGameFile(path);
    // Happens before parsing, so a level that fails to load leaves an empty scene and not the
    // earlier one.
    scene.Clear();
    try {
        GltfParseResult parsed = ParseGltf(p);
        if (!parsed.model) {
            const char* what = parsed.error == GltfParseError::Buffers ? "Could not load buffers for " : "Could not parse ";
            LogWithReason(LogLevel::Error, what + p, parsed.reason);
            return false;
        }
        const gltf::Model& doc = *parsed.model;
        const std::string folder = LevelFolderOf(p);
        // Set before the loader runs, so the level's folder and path are known to the scene while
        // nodes are made.
        scene.level_folder = folder;
        scene.level_path = p;
        CookedMap cooked = ReadCooked(p, doc, [](const std::string& name, bool srgb) {
            return IsTextureRegistered(name, srgb);
        });
        int engineKeys = 0;
        {
            // The inner scope matters: the loader refers to the document, so it has to be gone
            // before the document is released below.
            Loader loader(scene, doc, folder, std::move(cooked), nullptr);
            loader.path = p;
            loader.facts = &parsed.facts;
            loader.Build(false, entt::null);
            engineKeys = loader.EngineKeyCount();
            // Assigned, not added, and before LoadModels: each spawned model then adds its own
            // count to the level's.
            scene.cooked_textures = loader.cooked_count;
            LoadModels(scene, loader.model_requests);
            ReadForests(scene, loader.forest_requests);
            if (loader.cooked_count > 0)
                Log(LogLevel::Info, "Using %d cooked (%s) textures", loader.cooked_count,
                    GetLoaderServices().cooked_astc ? "ASTC" : "BC7");
        }
        // Releases the document; `doc` must not be used after this.
        parsed.model.reset();
        // The file name without folder and extension: "levels/harbor.glb" gives "harbor".
        scene.title = Utf8FromPath(PathFromUtf8(p).stem());
        scene.UpdateWorldTransforms();
        if (parsed.facts.from_blender) WarnOfExportSettings(scene, p, engineKeys);
        if (scene.environment.autoplay) {
            // Every clip loops on its first living target (null when all are gone).
            AnimationOptions looping;
            looping.loop = true;
            for (size_t i = 0; i < scene.clips.size(); ++i) {
                // Stays null when none of the clip's targets is alive; otherwise the first living
                // one in channel order is taken.
                entt::entity target = entt::null;
                for (const Clip::Channel& channel : scene.clips[i].channels)
                    if (scene.registry.valid(channel.target)) {
                        target = channel.target;
                        break;
                    }
                scene.PlayAnimation(scene.clips[i].name, looping, target);
            }
        }
        Log(LogLevel::Info, "Loaded %s: %zu meshes, %zu lights, %zu animations, %zu scripts", p.c_str(),
            scene.registry.storage<MeshRenderer>().size(), scene.registry.storage<Light>().size(),
            scene.clips.size(), scene.registry.storage<Script>().size());
        return true;
    } catch (const std::exception& e) {
        // The exception may come halfway through the load, so the half-built level is removed.
        scene.Clear();
        LogWithReason(LogLevel::Error, "Could not parse " + p, e.what());
        return false;
    }
}

namespace {

std::vector<entt::entity> SpawnDocument(Scene& scene, const gltf::Model& doc, const GltfFileFacts& facts,
                                        const std::string& p, CookedMap cooked, const PreparedGltf* prepared,
                                        entt::entity parent, std::string* extrasOut) {
    std::vector<entt::entity> roots;
    std::vector<ModelRequest> models;
    std::vector<ForestRequest> forests;
    {
        // The loader lives only inside this scope. Its model and forest requests are moved out, so
        // its decoded images are freed before nested models load their own.
        Loader loader(scene, doc, ParentFolder(p), std::move(cooked), prepared);
        // Unlike a level, a spawned file sets a source name, which gives its embedded images a key
        // in the texture registry.
        loader.source_name = p;
        loader.path = p;
        loader.facts = &facts;
        loader.Build(true, parent);
        scene.cooked_textures += loader.cooked_count;
        // A scene without extras gives the text "null", so the result is valid JSON either way.
        if (extrasOut) *extrasOut = loader.scene_extras.is_null() ? std::string("null") : CompactJson(loader.scene_extras);
        roots = loader.root_entities;
        models = std::move(loader.model_requests);
        forests = std::move(loader.forest_requests);
    }
    LoadModels(scene, models);
    ReadForests(scene, forests);
    scene.UpdateWorldTransforms();
    return roots;
}

} // namespace

std::vector<entt::entity> SpawnPreparedGltf(Scene& scene, const std::shared_ptr<PreparedGltf>& prepared,
                                            entt::entity parent, std::string* extrasOut) {
    // A missing record gives an empty list, the same result as a failed spawn.
    if (!prepared || !prepared->data) return {};
    try {
        // The cooked map is empty on purpose: with a record, the loader reads the record's own
        // map.
        return SpawnDocument(scene, *prepared->data, prepared->facts, prepared->path, CookedMap(), prepared.get(),
                             parent, extrasOut);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Could not spawn %s: %s", prepared->path.c_str(), e.what());
        return {};
    }
}

std::vector<entt::entity> SpawnGltfFile(Scene& scene, const std::string& path, entt::entity parent,
                                        std::string* extrasOut) {
    const std::string p = RedirectGameFile(path);
    try {
        GltfParseResult parsed = ParseGltf(p);
        // A file that doesn't parse gives an empty list without a message here; LoadModels warns
        // when it gets one.
        if (!parsed.model) return {};
        CookedMap cooked = ReadCooked(p, *parsed.model, [](const std::string& name, bool srgb) {
            return IsTextureRegistered(name, srgb);
        });
        return SpawnDocument(scene, *parsed.model, parsed.facts, p, std::move(cooked), nullptr, parent, extrasOut);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Could not spawn %s: %s", p.c_str(), e.what());
        return {};
    }
}

void LoadModels(Scene& scene, const std::vector<ModelRequest>& requests) {
    if (requests.empty()) return;
    // This is what ends a model that places itself: the requests beyond the limit are dropped
    // without a message.
    if (gModelDepth >= kMaxModelDepth) return;
    ++gModelDepth;
    struct DepthGuard {
        // A destructor does the counting down, so the depth is also right after an exception;
        // otherwise later loads would start too deep.
        ~DepthGuard() { --gModelDepth; }
    } guard;
    for (const ModelRequest& request : requests) {
        // The placement may have been destroyed since the request was collected.
        if (!scene.registry.valid(request.entity)) continue;
        // The entities the spawn makes (the model's whole subtrees, nested models included),
        // still handed on to whoever collects this load's entities.
        std::vector<entt::entity>* outer = scene.created_entities;
        std::vector<entt::entity> made;
        scene.created_entities = &made;
        std::vector<entt::entity> roots;
        try {
            roots = SpawnGltfFile(scene, request.path, request.entity);
        } catch (...) {
            // `made` is a local, so the scene must stop pointing at it before the exception leaves
            // this block.
            scene.created_entities = outer;
            throw;
        }
        scene.created_entities = outer;
        if (outer) outer->insert(outer->end(), made.begin(), made.end());
        if (roots.empty()) {
            Log(LogLevel::Warn, "Model %s didn't load", request.path.c_str());
            continue;
        }
        // A lone root takes over the placement's name: for a placement called "Crate" the root
        // becomes "Crate" and the placement "Crate.model". With several roots the names stay as
        // they are.
        if (roots.size() == 1) {
            const NameComponent* name = scene.registry.try_get<NameComponent>(request.entity);
            // Copied, because the renames below change the component this text comes from.
            std::string placement = name ? name->name : std::string();
            scene.SetName(roots[0], placement);
            scene.SetName(request.entity, placement + ".model");
        }
        // A replicated object inside a model takes its identity from the level's placement.
        for (entt::entity e : made) {
            Replicated* replicated = scene.registry.valid(e) ? scene.registry.try_get<Replicated>(e) : nullptr;
            if (!replicated) continue;
            const NameComponent* name = scene.registry.try_get<NameComponent>(e);
            // Runs after the renaming above, so a lone replicated root has the placement's name as
            // its source. The id from the spawn is cleared to 0.
            replicated->id = 0;
            replicated->source = name ? name->name : std::string();
        }
    }
}

} // namespace kx
