#include "scene/Loader.h"

#include <filesystem>

#include "core/Log.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/VirtualGeometry.h"
#include "scene/Extras.h"
#include "scene/Gltf.h"
#include "scene/GltfPrimitives.h"
#include "scene/GltfAnimations.h"
#include "scene/GltfTiny.h"
#include "scene/LevelSettings.h"
#include "scene/Scene.h"

namespace kx {
namespace fs = std::filesystem;

std::string LayerFilter;

LoaderServices& GetLoaderServices() {
    static LoaderServices services;
    return services;
}

namespace {

fs::path PathFromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string Utf8FromPath(const fs::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}
std::string ParentFolder(const std::string& path) { return Utf8FromPath(PathFromUtf8(path).parent_path()); }

// How deeply kx_model spawns may nest (a model that names itself stops here).
int gModelDepth = 0;
constexpr int kMaxModelDepth = 4;

std::string CompactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CookedMap ReadCooked(const std::string& path, const tinygltf::Model& data,
                     const std::function<bool(const std::string&, bool)>& loaded) {
    CookedMap cooked;
    const LoaderServices& s = GetLoaderServices();
    if (s.readCookedCache) s.readCookedCache(path, data, cooked, loaded);
    return cooked;
}

void ReadForests(Scene& scene, const std::vector<ForestRequest>& requests) {
    const LoaderServices& s = GetLoaderServices();
    if (s.readForests && !requests.empty()) s.readForests(scene, requests);
}

} // namespace

std::string RedirectGameFile(const std::string& path) {
    const LoaderServices& s = GetLoaderServices();
    if (!s.redirect) return path;
    return s.redirect(path);
}

// ------------------------------------------------------------------------------------------
// Loader

Loader::Loader(Scene& targetScene, const tinygltf::Model& document, std::string fileFolder,
               CookedMap cooked, const PreparedGltf* preparedRecord)
    : scene(&targetScene), data(&document), folder(std::move(fileFolder)), cookedMap(std::move(cooked)),
      prepared(preparedRecord) {
    parents_.assign(document.nodes.size(), -1);
    for (size_t i = 0; i < document.nodes.size(); ++i)
        for (int child : document.nodes[i].children)
            if (child >= 0 && static_cast<size_t>(child) < parents_.size() && parents_[static_cast<size_t>(child)] < 0 &&
                child != static_cast<int>(i))
                parents_[static_cast<size_t>(child)] = static_cast<int>(i);
}

Loader::~Loader() = default;

GltfMaterialReader& Loader::Materials() {
    if (!materials_) {
        GltfMaterialSource source;
        source.model = data;
        source.folder = folder;
        source.sourceName = sourceName;
        source.preparedImage = [this](int image) {
            GltfImagePixels pixels;
            if (const DecodedImage* d = PreparedImage(image)) {
                pixels.pixels = &d->pixels;
                pixels.width = d->width;
                pixels.height = d->height;
            }
            return pixels;
        };
        source.cooked = [this](int image, bool srgb) -> const CookedTexture* {
            const CookedMap& map = prepared ? prepared->cooked : cookedMap;
            auto it = map.find({image, srgb});
            return it == map.end() ? nullptr : &it->second;
        };
        const LoaderServices& s = GetLoaderServices();
        if (s.resolveGamePath) source.resolveGamePath = s.resolveGamePath;
        if (s.redirect) source.redirect = s.redirect;
        materials_ = std::make_unique<GltfMaterialReader>(std::move(source));
    }
    return *materials_;
}

std::shared_ptr<Material> Loader::LoadMaterial(int material) {
    if (material < 0 || static_cast<size_t>(material) >= data->materials.size()) return nullptr;
    return Materials().LoadMaterial(material);
}

const std::vector<MeshPart>& Loader::MeshParts(int mesh, int lightmapSet) {
    auto key = std::make_pair(mesh, lightmapSet);
    auto it = meshParts.find(key);
    if (it != meshParts.end()) return it->second;
    std::vector<MeshPart>& parts = meshParts[key];
    if (mesh < 0 || static_cast<size_t>(mesh) >= data->meshes.size()) return parts;
    for (GltfPrimitiveMesh& built : BuildMeshPrimitives(*data, mesh, lightmapSet, sourceName, scene->uv2Offset)) {
        if (!built.mesh) continue;
        MeshPart part;
        part.mesh = std::move(built.mesh);
        part.material = LoadMaterial(built.material);
        parts.push_back(std::move(part));
    }
    return parts;
}

void Loader::AttachSkin(int node, entt::entity entity) {
    if (node < 0 || static_cast<size_t>(node) >= data->nodes.size()) return;
    int skinIndex = data->nodes[static_cast<size_t>(node)].skin;
    if (skinIndex < 0) return;
    GltfSkinData skinData;
    if (!ReadGltfSkin(*data, skinIndex, data->nodes[static_cast<size_t>(node)].name, skinData)) return;
    Skin skin;
    for (size_t j = 0; j < skinData.joints.size(); ++j) {
        auto found = nodeEntities.find(skinData.joints[j]);
        skin.joints.push_back(found == nodeEntities.end() ? entt::entity(entt::null) : found->second);
    }
    skin.inverse_bind = std::move(skinData.inverse_bind);
    scene->registry.emplace_or_replace<Skin>(entity, std::move(skin));
}

bool Loader::UsesLightmaps() const {
    // Baked lighting (the level lightmap and streaming cells' lightmaps) is read by the world
    // management code, which has no lightmap for the scene yet.
    return false;
}

bool Loader::HasJointAncestor(int node) const { return GltfNodeHasJointAncestor(*data, node); }

void Loader::BuildVirtualGeometry(const std::shared_ptr<Mesh>& mesh) {
    // A mesh shared by several nodes (or already clustered) is built once.
    if (mesh) InstallVirtualGeometry(*mesh);
}

const DecodedImage* Loader::PreparedImage(int image) const {
    if (!prepared) return nullptr;
    auto it = prepared->images.find(image);
    return it == prepared->images.end() ? nullptr : &it->second;
}

std::string Loader::ResolveAssetPath(const std::string& text) const {
    if (text.empty()) return {};
    fs::path p = PathFromUtf8(text);
    fs::path resolved = p.is_absolute() ? p : PathFromUtf8(folder) / p;
    std::string out = Utf8FromPath(resolved.lexically_normal());
    // The level names files inside its own and the game's folders; a mod may then put its
    // own file in place of one.
    if (!IsAllowedLevelFile(out, folder)) return {};
    const LoaderServices& s = GetLoaderServices();
    if (s.redirect) out = s.redirect(out);
    return out;
}

void Loader::Build(bool skipSceneSettings, entt::entity parent) {
    int sceneIndex = data->defaultScene >= 0 ? data->defaultScene : (data->scenes.empty() ? -1 : 0);
    if (sceneIndex < 0 || static_cast<size_t>(sceneIndex) >= data->scenes.size()) return;
    const tinygltf::Scene& gltfScene = data->scenes[static_cast<size_t>(sceneIndex)];
    sceneExtras = ReadExtras(gltfScene.extras_json_string);
    if (!skipSceneSettings) ReadSceneSettings(*this, sceneExtras);

    if (LayerFilter.empty()) {
        for (int root : gltfScene.nodes) {
            LoadNode(root, parent);
            auto it = nodeEntities.find(root);
            if (it != nodeEntities.end()) rootEntities.push_back(it->second);
        }
    } else {
        const std::string layer = LayerFilter;
        auto layerOf = [&](int n) {
            return ReadString(ReadExtras(data->nodes[static_cast<size_t>(n)].extras_json_string), "kx_layer", "");
        };
        for (size_t n = 0; n < data->nodes.size(); ++n) {
            if (layerOf(static_cast<int>(n)) != layer) continue;
            bool ancestorInLayer = false;
            int links = 0;
            for (int a = parents_[n]; a >= 0 && links < kMaxNodeDepth; a = parents_[static_cast<size_t>(a)], ++links)
                if (layerOf(a) == layer) {
                    ancestorInLayer = true;
                    break;
                }
            if (ancestorInLayer) continue;
            layerRoot = static_cast<int>(n);
            LoadNode(static_cast<int>(n), parent);
            auto it = nodeEntities.find(static_cast<int>(n));
            if (it != nodeEntities.end()) rootEntities.push_back(it->second);
        }
        layerRoot = -1;
    }

    for (const auto& [node, entity] : nodeEntities) AttachSkin(node, entity);
    LoadAnimations(*this);
    if (materials_) cookedCount += materials_->cookedCount, materials_->cookedCount = 0;
}

// ------------------------------------------------------------------------------------------
// Entry points

std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path) {
    try {
        auto prepared = std::make_shared<PreparedGltf>();
        prepared->path = RedirectGameFile(path);
        GltfParseResult parsed = ParseGltf(prepared->path);
        if (!parsed.model) return nullptr;
        prepared->data = std::move(parsed.model);
        const tinygltf::Model& doc = *prepared->data;
        const std::string folder = ParentFolder(prepared->path);

        for (const tinygltf::Image& image : doc.images) {
            std::string f = ImageFilePath(image, folder);
            if (f.empty()) continue;
            for (bool srgb : {true, false})
                if (auto tex = FindRegisteredTexture(f, srgb)) prepared->textures[{f, srgb}] = tex;
        }
        prepared->cooked = ReadCooked(prepared->path, doc, [&](const std::string& name, bool srgb) {
            return prepared->textures.count({name, srgb}) > 0;
        });
        for (size_t i = 0; i < doc.images.size(); ++i) {
            const int index = static_cast<int>(i);
            const tinygltf::Image& image = doc.images[i];
            if (prepared->cooked.count({index, true}) || prepared->cooked.count({index, false})) continue;
            std::string f = ImageFilePath(image, folder);
            if (!f.empty() && (prepared->textures.count({f, true}) || prepared->textures.count({f, false}))) continue;
            std::vector<uint8_t> fileBytes;
            const uint8_t* bytes = nullptr;
            size_t size = 0;
            if (image.bufferView >= 0) {
                const tinygltf::BufferView& view = doc.bufferViews[static_cast<size_t>(image.bufferView)];
                const tinygltf::Buffer& buffer = doc.buffers[static_cast<size_t>(view.buffer)];
                bytes = buffer.data.data() + view.byteOffset;
                size = view.byteLength;
            } else if (!f.empty()) {
                // f is inside the level's or game's folders; a mod may put its own file there.
                const LoaderServices& s = GetLoaderServices();
                std::string open = s.resolveGamePath ? s.resolveGamePath(f) : f;
                if (ReadFileCapped(open, fileBytes)) {
                    bytes = fileBytes.data();
                    size = fileBytes.size();
                }
            }
            if (!bytes || size == 0) continue;
            DecodedImage decoded;
            if (DecodeImage(bytes, size, decoded.pixels, decoded.width, decoded.height))
                prepared->images.emplace(index, std::move(decoded));
        }
        return prepared;
    } catch (...) {
        return nullptr;
    }
}

bool LoadLevel(Scene& scene, const std::string& path) {
    const std::string p = RedirectGameFile(path);
    scene.Clear();
    try {
        GltfParseResult parsed = ParseGltf(p);
        if (!parsed.model) {
            if (parsed.error == GltfParseError::Buffers)
                Log("error", "Could not load buffers for %s", p.c_str());
            else if (parsed.reason.empty())
                Log("error", "Could not parse %s", p.c_str());
            else
                Log("error", "Could not parse %s: %s", p.c_str(), parsed.reason.c_str());
            return false;
        }
        const tinygltf::Model& doc = *parsed.model;
        const std::string folder = ParentFolder(p);
        scene.levelFolder = folder;
        scene.levelPath = p;
        CookedMap cooked = ReadCooked(p, doc, [](const std::string& name, bool srgb) {
            return IsTextureRegistered(name, srgb);
        });
        {
            Loader loader(scene, doc, folder, std::move(cooked), nullptr);
            loader.path = p;
            loader.Build(false, entt::null);
            scene.cookedTextures = loader.cookedCount;
            LoadModels(scene, loader.modelRequests);
            ReadForests(scene, loader.forestRequests);
            if (loader.cookedCount > 0)
                Log("info ", "Using %d cooked (%s) textures", loader.cookedCount,
                    GetLoaderServices().cookedAstc ? "ASTC" : "BC7");
        }
        parsed.model.reset();
        scene.title = Utf8FromPath(PathFromUtf8(p).stem());
        scene.UpdateWorldTransforms();
        if (scene.environment.autoplay) {
            // Every clip loops on its first living target (null when all are gone).
            AnimationOptions looping;
            looping.loop = true;
            for (size_t i = 0; i < scene.clips.size(); ++i) {
                entt::entity target = entt::null;
                for (const Clip::Channel& channel : scene.clips[i].channels)
                    if (scene.registry.valid(channel.target)) {
                        target = channel.target;
                        break;
                    }
                scene.PlayAnimation(scene.clips[i].name, looping, target);
            }
        }
        Log("info ", "Loaded %s: %zu meshes, %zu lights, %zu animations, %zu scripts", p.c_str(),
            scene.registry.storage<MeshRenderer>().size(), scene.registry.storage<Light>().size(),
            scene.clips.size(), scene.registry.storage<Script>().size());
        return true;
    } catch (const std::exception& e) {
        scene.Clear();
        Log("error", "Could not parse %s: %s", p.c_str(), e.what());
        return false;
    }
}

namespace {

std::vector<entt::entity> SpawnDocument(Scene& scene, const tinygltf::Model& doc, const std::string& p,
                                        CookedMap cooked, const PreparedGltf* prepared, entt::entity parent,
                                        std::string* extrasOut) {
    std::vector<entt::entity> roots;
    std::vector<ModelRequest> models;
    std::vector<ForestRequest> forests;
    {
        Loader loader(scene, doc, ParentFolder(p), std::move(cooked), prepared);
        loader.sourceName = p;
        loader.path = p;
        loader.Build(true, parent);
        scene.cookedTextures += loader.cookedCount;
        if (extrasOut) *extrasOut = loader.sceneExtras.is_null() ? std::string("null") : CompactJson(loader.sceneExtras);
        roots = loader.rootEntities;
        models = std::move(loader.modelRequests);
        forests = std::move(loader.forestRequests);
    }
    LoadModels(scene, models);
    ReadForests(scene, forests);
    scene.UpdateWorldTransforms();
    return roots;
}

} // namespace

std::vector<entt::entity> SpawnPreparedGltf(Scene& scene, const std::shared_ptr<PreparedGltf>& prepared,
                                            entt::entity parent, std::string* extrasOut) {
    if (!prepared || !prepared->data) return {};
    try {
        return SpawnDocument(scene, *prepared->data, prepared->path, CookedMap(), prepared.get(), parent, extrasOut);
    } catch (const std::exception& e) {
        Log("error", "Could not spawn %s: %s", prepared->path.c_str(), e.what());
        return {};
    }
}

std::vector<entt::entity> SpawnGltfFile(Scene& scene, const std::string& path, entt::entity parent,
                                        std::string* extrasOut) {
    const std::string p = RedirectGameFile(path);
    try {
        GltfParseResult parsed = ParseGltf(p);
        if (!parsed.model) return {};
        CookedMap cooked = ReadCooked(p, *parsed.model, [](const std::string& name, bool srgb) {
            return IsTextureRegistered(name, srgb);
        });
        return SpawnDocument(scene, *parsed.model, p, std::move(cooked), nullptr, parent, extrasOut);
    } catch (const std::exception& e) {
        Log("error", "Could not spawn %s: %s", p.c_str(), e.what());
        return {};
    }
}

void LoadModels(Scene& scene, const std::vector<ModelRequest>& requests) {
    if (requests.empty()) return;
    if (gModelDepth >= kMaxModelDepth) return;
    ++gModelDepth;
    struct DepthGuard {
        ~DepthGuard() { --gModelDepth; }
    } guard;
    for (const ModelRequest& request : requests) {
        if (!scene.registry.valid(request.entity)) continue;
        std::vector<entt::entity> roots = SpawnGltfFile(scene, request.path, request.entity);
        if (roots.empty()) {
            Log("warn ", "Model %s didn't load", request.path.c_str());
            continue;
        }
        if (roots.size() == 1) {
            const NameComponent* name = scene.registry.try_get<NameComponent>(request.entity);
            std::string placement = name ? name->name : std::string();
            scene.SetName(roots[0], placement);
            scene.SetName(request.entity, placement + ".model");
        }
        // Replicated objects inside a model take their identity from the level's placement:
        // that step belongs with the network keys of a node, which are not read yet.
    }
}

} // namespace kx
