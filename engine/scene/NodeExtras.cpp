// The node extras pass: every glTF node becomes an entity whose components come from the node's
// geometry, its punctual light and its kx_ custom properties, in one fixed order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <glm/gtc/quaternion.hpp>

#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Extras.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfDocument.h"
#include "scene/GltfParse.h"
#include "scene/GltfPrimitives.h"
#include "scene/LevelScripts.h"
#include "scene/Loader.h"
#include "scene/NodeExtras.h"
#include "scene/NodeKeysPass.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"
#include "scene/components/World.h"

namespace kx {
namespace {

using json = nlohmann::json;
using Hook = LoaderServices::NodeHook;

bool Valid(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }

// An empty list counts as finite, so a node that leaves out its matrix or scale passes.
bool Finite(const std::vector<double>& values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// A matrix of 16 numbers wins over translation, rotation and scale. glTF stores it column by
// column, so number 13 lands in m[3][1], the y of the translation. A list of any other length is
// passed over and leaves its part at the default.
glm::mat4 LocalMatrix(const gltf::Node& n) {
    if (n.matrix.size() == 16) {
        glm::mat4 m(1.0f);
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) m[c][r] = static_cast<float>(n.matrix[static_cast<size_t>(c * 4 + r)]);
        return m;
    }
    Transform t;
    if (n.translation.size() == 3)
        t.position = glm::vec3(float(n.translation[0]), float(n.translation[1]), float(n.translation[2]));
    if (n.rotation.size() == 4) {
        // glTF writes a quaternion as x, y, z, w, while this constructor takes w first.
        glm::quat q(float(n.rotation[3]), float(n.rotation[0]), float(n.rotation[1]), float(n.rotation[2]));
        float len = glm::length(q);
        // Normalized because a rotation must have unit length: (0, 0, 0, 2) becomes the identity.
        // A zero or infinite length can't be divided out and gives the identity too.
        t.rotation = len > 0.0f && std::isfinite(len) ? q / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    if (n.scale.size() == 3) t.scale = glm::vec3(float(n.scale[0]), float(n.scale[1]), float(n.scale[2]));
    return t.Matrix();
}

// The match is exact, and any other word, misspelled or in capitals, gives a static body.
BodyMotion MotionFrom(std::string_view s) {
    if (s == "dynamic") return BodyMotion::Dynamic;
    if (s == "kinematic") return BodyMotion::Kinematic;
    if (s == "trigger") return BodyMotion::Trigger;
    if (s == "none") return BodyMotion::None;
    return BodyMotion::Static;
}
// An unknown word falls back to the mesh's own triangles as the shape.
BodyShape ShapeFrom(std::string_view s) {
    if (s == "convex") return BodyShape::Convex;
    if (s == "box") return BodyShape::Box;
    if (s == "sphere") return BodyShape::Sphere;
    if (s == "capsule") return BodyShape::Capsule;
    return BodyShape::Mesh;
}
Lock2d LockFrom(std::string_view s) {
    if (s == "plane") return Lock2d::Plane;
    if (s == "fixed") return Lock2d::Fixed;
    if (s == "top") return Lock2d::Top;
    if (s == "top_fixed") return Lock2d::TopFixed;
    return Lock2d::None;
}


// A registered node_families service takes over the hooks completely; the built-in reader runs
// when there is none. ReadNodeKeys here is the free function that takes a hook, not the Loader
// method of the same name.
void CallHook(Loader& loader, Hook hook, int node, entt::entity e, const json& extras) {
    const LoaderServices& s = GetLoaderServices();
    if (s.node_families) s.node_families(loader, hook, node, e, extras);
    else ReadNodeKeys(loader, loader.sprite_images, hook, node, e, extras);
}

// An indent of -1 writes everything on one line. The replace handler swaps bytes that aren't valid
// UTF-8 for the replacement character, where the default handler would throw in the middle of a
// load.
std::string CompactJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whether the node's extras hold any of the engine's own ("kx_") keys. Every key the node pass
// reads is one, so a node without them is read against an empty object: each lookup answers at
// once, and the key families, which only ever act on their keys, are passed over.
bool HasEngineKeys(const json& extras) {
    if (!extras.is_object()) return false;
    // On a key shorter than three characters compare takes what is there, so "kx" doesn't match.
    for (auto it = extras.begin(); it != extras.end(); ++it)
        if (it.key().compare(0, 3, "kx_") == 0) return true;
    return false;
}

// Static, so that the pointer ReadNodeKeys stores in keys.engine stays good after the call.
const json& NoKeys() {
    static const json none;
    return none;
}

} // namespace

void Loader::LoadNode(int node, entt::entity parent) { LoadNodeAt(node, parent, 0); }

// Counts an entity before it is made, so a caller asks once for each one and makes it right after
// a true. LoadNodeAt and Instancing draw on the same count, which makes the cap cover nodes and
// instances together. The warning comes once per loader, however many are refused.
bool Loader::MayMakeEntity() {
    if (entities_made_ < kMaxEntitiesPerLoad) {
        ++entities_made_;
        return true;
    }
    if (!entity_cap_warned_) {
        entity_cap_warned_ = true;
        Log(LogLevel::Warn, "glTF: %s makes more than %zu entities; the rest are left out",
            path.empty() ? source_name.c_str() : path.c_str(), kMaxEntitiesPerLoad);
    }
    return false;
}

// Returns -1 both for a node without a mesh and for one that names a missing mesh, so a result of
// 0 or more can index data->meshes unchecked. Just the second case is reported.
int Loader::NodeMesh(int node) {
    const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
    if (n.mesh < 0) return -1;
    if (static_cast<size_t>(n.mesh) < data->meshes.size()) return n.mesh;
    problems_.Report("node '%s' names mesh %d, which does not exist; it has no mesh", n.name.c_str(), n.mesh);
    return -1;
}

namespace {

// JSON numbers are finite, but a double beyond the range of float is not once it is one.
bool FiniteLocalMatrix(const gltf::Node& n, glm::mat4& local) {
    local = LocalMatrix(n);
    // The lists are checked as well as the matrix, since LocalMatrix hides some bad input: a NaN
    // rotation comes out of it as the identity. A list that the matrix overrides still counts, so
    // a NaN translation beside a good matrix resets the node.
    bool finite = Finite(n.matrix) && Finite(n.translation) && Finite(n.rotation) && Finite(n.scale);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) finite = finite && std::isfinite(local[c][r]);
    if (!finite) local = glm::mat4(1.0f);
    return finite;
}

void WarnNotFinite(const gltf::Node& n) {
    Log(LogLevel::Warn, "glTF: node '%s' has a transform that isn't made of finite numbers; it stands at its parent's origin",
        n.name.c_str());
}

} // namespace

// Does the per-node work that needs no scene: the transform and the parsed extras. Entry i belongs
// to node i of the document, an order NodeTransform and ReadNodeKeys index by. Nothing is logged
// here; a bad transform is remembered in finite, and NodeTransform warns when the node is loaded.
// Without a document the old entries stay as they are.
void PrepareNodes(PreparedGltf& prepared) {
    if (!prepared.data) return;
    prepared.nodes.clear();
    prepared.nodes.reserve(prepared.data->nodes.size());
    for (const gltf::Node& n : prepared.data->nodes) {
        PreparedGltf::Node& node = prepared.nodes.emplace_back();
        glm::mat4 local;
        node.finite = FiniteLocalMatrix(n, local);
        node.local = Transform::FromMatrix(local);
        node.extras = ReadExtras(n.extras_json_string);
    }
}

// Reads the node's matrix afresh and warns on each call for a bad one.
glm::mat4 Loader::NodeMatrix(int node) {
    const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
    glm::mat4 local;
    if (!FiniteLocalMatrix(n, local)) WarnNotFinite(n);
    return local;
}

// Takes the prepared transform when there is one and works it out otherwise; both ways go through
// FiniteLocalMatrix and FromMatrix, so they agree. The prepared nodes count only if they were made
// from the very document being loaded, which the pointer comparison checks, as the same index in
// another document is another node.
Transform Loader::NodeTransform(int node) {
    const size_t index = static_cast<size_t>(node);
    if (!prepared || index >= prepared->nodes.size() || prepared->data.get() != data)
        return Transform::FromMatrix(NodeMatrix(node));
    const PreparedGltf::Node& made = prepared->nodes[index];
    if (!made.finite) WarnNotFinite(data->nodes[index]);
    return made.local;
}

// Decides whether the walk may make this node, and marks it as taken if so. The index is checked
// first because visited_ is indexed by it. A node refused for its depth isn't marked, so a shorter
// path that reaches it later can still make it.
bool Loader::EnterNode(int node, int depth) {
    if (node < 0 || static_cast<size_t>(node) >= data->nodes.size()) {
        problems_.Report("a node names child node %d, which does not exist", node);
        return false;
    }
    if (depth > kMaxNodeDepth) {  // a chain deeper than a walk may follow
        if (!depth_warned_)
            Log(LogLevel::Warn, "glTF: %s nests nodes more than %d deep; the deeper ones are left out",
                path.empty() ? source_name.c_str() : path.c_str(), kMaxNodeDepth);
        depth_warned_ = true;
        return false;
    }
    if (visited_[static_cast<size_t>(node)]) return false;  // a node is made once (cycles, shared children)
    visited_[static_cast<size_t>(node)] = 1;
    return true;
}

// Fills keys for one node. keys.all points either into the prepared nodes or at keys.parsed inside
// the same object, so a filled NodeKeys must stay where it is: a copy's pointer would still lead
// to the old one.
void Loader::ReadNodeKeys(int node, NodeKeys& keys) {
    const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
    const bool preparedNode = prepared && prepared->data.get() == data && size_t(node) < prepared->nodes.size();
    if (!preparedNode) keys.parsed = ReadExtras(n.extras_json_string);
    keys.all = preparedNode ? &prepared->nodes[static_cast<size_t>(node)].extras : &keys.parsed;
    const bool engineKeys = HasEngineKeys(*keys.all);
    keys.name = n.name.empty() ? std::string("Node") : n.name;
    // The limits are applied before the check and before any reader, so all of them see the same
    // clamped values. keys.clamped is handed in as storage that lives as long as keys does.
    keys.engine = engineKeys ? &key_check_.Clamp(KeyPlace::Node, keys.name, *keys.all, keys.clamped) : &NoKeys();
    if (engineKeys) key_check_.Check(KeyPlace::Node, keys.name, *keys.engine);
    // A system that reads key families of its own sees every node.
    keys.families = engineKeys || GetLoaderServices().node_families;
    keys.layer = ReadString(*keys.engine, "kx_layer", "");
}

// Multiplies the matrices of the node and its ancestors, each parent on the left: a node 5 under 3
// under 1 gives M1 * M3 * M5. It reads the file's nodes and not entities, so it works when the
// ancestors were not made.
Transform Loader::LayerRootTransform(int node) {
    glm::mat4 world = NodeMatrix(node);
    // Bounds the climb, so a cycle in the parent table can't loop forever.
    int links = 0;
    const std::vector<int>& parents = node_tables_.parent;
    for (int a = parents[static_cast<size_t>(node)]; a >= 0 && links < kMaxNodeDepth;
         a = parents[static_cast<size_t>(a)], ++links)
        world = NodeMatrix(a) * world;
    return Transform::FromMatrix(world);
}

// Hangs a node marked with kx_lod of 1 or more on its parent as a coarser mesh. True means the
// node is used up: LoadNodeAt then makes no entity for it and doesn't go on to its children. False
// leaves it an ordinary node, as when the parent has no MeshRenderer, which includes a parent
// whose renderer Instancing moved to its instances.
bool Loader::AddCoarserDetail(int mesh, entt::entity parent, const json& extras) {
    Scene& s = *scene;
    if (mesh < 0 || !Valid(s, parent) || ReadInt(extras, "kx_lod", 0) < 1) return false;
    if (!s.registry.all_of<MeshRenderer>(parent)) return false;
    const int set = UsesLightmaps() ? ReadInt(extras, "kx_lightmap_uv", -1) : -1;
    MeshLod lod;
    lod.parts = MeshParts(mesh, set);
    lod.screen = ReadFloat(extras, "kx_lod_screen", 0.25f);
    // MeshParts may add components, so the renderer is looked up again.
    if (MeshRenderer* renderer = s.registry.try_get<MeshRenderer>(parent)) {
        renderer->lods.push_back(std::move(lod));
        // Largest screen value first, whatever the file's order: 0.1, 0.5, 0.25 becomes 0.5, 0.25,
        // 0.1. Levels with equal values keep the order they were added in.
        std::stable_sort(renderer->lods.begin(), renderer->lods.end(),
                         [](const MeshLod& a, const MeshLod& b) { return a.screen > b.screen; });
    }
    return true;
}

// The node's own layer wins over the one its parent has. Looking one level up is enough, because a
// parent is marked before its children are loaded and so hands the name down the whole subtree.
void Loader::MarkDataLayer(entt::entity e, entt::entity parent, const std::string& layer) {
    Scene& s = *scene;
    const DataLayer* up = layer.empty() && Valid(s, parent) ? s.registry.try_get<DataLayer>(parent) : nullptr;
    if (layer.empty() && !up) return;
    DataLayer d;
    d.layer = layer.empty() ? up->layer : layer;
    // The name is in d by now; adding a component may move the storage that up points into.
    s.registry.emplace<DataLayer>(e, std::move(d));
}

void Loader::RequestModel(entt::entity e, const json& extras) {
    // The pass says nothing: LoadModels names the path when it doesn't load (an engine model no
    // resolver knows keeps its "engine:" name for that).
    const std::string model = ReadString(extras, "kx_model", "");
    if (model.empty()) return;
    std::string resolved;
    if (model.rfind("engine:", 0) == 0) {
        const LoaderServices& services = GetLoaderServices();
        // The seven characters of "engine:" are cut off, so "engine:tree" asks the resolver for
        // "tree".
        if (services.resolve_model_path) resolved = services.resolve_model_path(model.substr(7));
        if (resolved.empty()) resolved = model;
    } else {
        resolved = ResolveAssetPath(model);
    }
    // The model is only queued here, with the entity it belongs to.
    model_requests.push_back({e, resolved});
}

// The library decides: without one, kx_forest alone requests nothing.
void Loader::RequestForest(entt::entity e, const json& extras) {
    const std::string library = ReadString(extras, "kx_forest_library", "");
    const std::string instances = ReadString(extras, "kx_forest", "");
    if (library.empty()) return;
    // Both paths are tested as the level wrote them, before ResolveAssetPath turns them into
    // others. One path outside the folder drops the whole request, and the warning names the
    // library first if both are.
    if (LeavesLevelFolder(library) || LeavesLevelFolder(instances)) {
        Log(LogLevel::Warn, "Forest: %s lies outside the level's folder (left out)",
            (LeavesLevelFolder(library) ? library : instances).c_str());
        return;
    }
    ForestRequest request;
    request.entity = e;
    request.library = ResolveAssetPath(library);
    request.forest = ResolveAssetPath(instances);
    request.shadow_distance = ReadFloat(extras, "kx_forest_shadow_distance", 0.0f);
    request.shadow_lod = ReadInt(extras, "kx_forest_shadow_lod", -1);
    forest_requests.push_back(std::move(request));
}

// Must run after RenderPhysicsLight, since the kx_light_block key changes a body that has to exist
// by then. The template mark spreads like a layer: each child looks at its parent, which was
// marked before it.
void Loader::MarkTemplateAndCell(entt::entity e, entt::entity parent, const json& extras) {
    Scene& s = *scene;
    // Templates: every descendant of a template node is part of the template.
    if (ReadBool(extras, "kx_template", false) || (Valid(s, parent) && s.registry.all_of<Template>(parent)))
        s.registry.emplace<Template>(e);
    const std::string cellFar = ReadString(extras, "kx_cell_far", "");
    if (!cellFar.empty()) s.registry.emplace<StreamFar>(e, StreamFar{cellFar});
    if (!ReadBool(extras, "kx_light_block", true))
        if (PhysicsBody* body = s.registry.try_get<PhysicsBody>(e)) body->blocks_light = false;
}

// Runs the key families in a fixed order, with ReadNodeScript between the agents and the script
// hook. The Scenario and VirtualCamera hooks are called just for nodes that hold their keys, and
// that goes for a registered node_families service too.
void Loader::ReadKeyFamilies(int node, entt::entity e, const NodeKeys& keys) {
    const json& extras = *keys.engine;
    CallHook(*this, Hook::Destruction, node, e, extras);
    CallHook(*this, Hook::SoftBodies, node, e, extras);
    CallHook(*this, Hook::Teleporter, node, e, extras);
    if (HasKey(extras, "kx_scenario") || HasKey(extras, "kx_trail")) CallHook(*this, Hook::Scenario, node, e, extras);
    if (HasKey(extras, "kx_vcam")) CallHook(*this, Hook::VirtualCamera, node, e, extras);
    CallHook(*this, Hook::AgentsAndAnimation, node, e, extras);
    ReadNodeScript(*this, e, keys.name, extras);
    CallHook(*this, Hook::Script, node, e, extras);
    CallHook(*this, Hook::SoundAndParticles, node, e, extras);
}

// Takes the node's full extras, not the engine's view of them, and keeps what doesn't start with
// "kx_" as JSON text: {"kx_mass": 2, "door": "red"} is stored as {"door":"red"}. A node with
// nothing left over gets no component.
void Loader::KeepCustomProps(entt::entity e, const json& allExtras) {
    if (!allExtras.is_object()) return;
    json custom = json::object();
    for (auto it = allExtras.begin(); it != allExtras.end(); ++it)
        if (it.key().compare(0, 3, "kx_") != 0) custom[it.key()] = it.value();
    if (!custom.empty()) scene->registry.emplace<CustomProps>(e, CustomProps{CompactJson(custom)});
}

// Makes one node and then its subtree. Each early return drops the children along with the node:
// for a refused node, an unloaded layer, a coarser detail, a reached cap or a failed entity. The
// node was marked by EnterNode before that, so another parent that names it won't bring it back in
// this walk.
void Loader::LoadNodeAt(int node, entt::entity parent, int depth) {
    if (!EnterNode(node, depth)) return;
    Transform transform = NodeTransform(node);
    NodeKeys keys;
    ReadNodeKeys(node, keys);
    const json& extras = *keys.engine;
    if (!keys.layer.empty() && LayerIsUnloaded(keys.layer)) return;
    // A layer root stands where the file puts it in the world.
    if (node == layer_root) transform = LayerRootTransform(node);
    const int mesh = NodeMesh(node);
    // Comes before MayMakeEntity, so a detail level doesn't use up one of the allowed entities.
    if (AddCoarserDetail(mesh, parent, extras)) return;

    if (!MayMakeEntity()) return;
    Scene& s = *scene;
    const entt::entity e = s.CreateEntity(keys.name, transform);
    if (e == entt::null) return;
    // The link goes on before the steps below.
    if (Valid(s, parent)) s.registry.emplace<Parent>(e, Parent{parent});
    node_entities[node] = e;
    MarkDataLayer(e, parent, keys.layer);  // a layer marks its node's whole subtree
    RenderPhysicsLight(node, mesh, e, extras);
    if (ReadBool(extras, "kx_player_start", false)) s.registry.emplace<PlayerStart>(e);
    RequestModel(e, extras);
    RequestForest(e, extras);
    if (ReadBool(extras, "kx_player_model", false)) s.registry.emplace<PlayerModel>(e);
    if (keys.families) CallHook(*this, Hook::Vehicle, node, e, extras);
    MarkTemplateAndCell(e, parent, extras);
    if (keys.families) ReadKeyFamilies(node, e, keys);
    // Looked up after the hooks have run, so a Replicated that one of them added gets its node
    // index too.
    if (Replicated* replicated = s.registry.try_get<Replicated>(e)) replicated->node_order = node;
    KeepCustomProps(e, *keys.all);

    // Children, depth-first in the file's order.
    for (int child : data->nodes[static_cast<size_t>(node)].children) LoadNodeAt(child, e, depth + 1);
}

// Uses the first of the mesh's primitives whose material loads, or a plain material if none does,
// so a decal's material isn't null. The mesh's geometry isn't drawn for it.
void Loader::AddDecal(int mesh, entt::entity e, const json& extras) {
    Decal d;
    for (const gltf::Primitive& prim : data->meshes[static_cast<size_t>(mesh)].primitives)
        if ((d.material = LoadMaterial(prim.material))) break;
    if (!d.material) d.material = std::make_shared<Material>();
    // The decal's own default is passed in, so a missing key leaves the value unchanged.
    d.angle = ReadFloat(extras, "kx_decal_angle", d.angle);
    d.surface = ReadBool(extras, "kx_decal_surface", d.surface);
    d.visible = ReadBool(extras, "kx_visible", true);
    scene->registry.emplace<Decal>(e, std::move(d));
}

namespace {

// A mirror's parts get mirroring copies of their materials; the mirror's plane goes through the
// vertices' mean along their mean normal.
Mirror MakeMirror(std::vector<MeshPart>& parts) {
    // Summed in double, since a large mesh adds up many floats and would lose the small ones.
    glm::dvec3 positionSum(0.0), normalSum(0.0);
    size_t count = 0;
    for (MeshPart& part : parts) {
        // A copy, because the flag set on a shared material would turn its other users into
        // mirrors as well.
        auto copy = std::make_shared<Material>(part.material ? *part.material : Material());
        copy->mirror = true;
        part.material = std::move(copy);
        if (!part.mesh) continue;
        for (const Vertex& v : part.mesh->vertices) {
            positionSum += glm::dvec3(v.position);
            normalSum += glm::dvec3(v.normal);
            ++count;
        }
    }
    Mirror mirror;
    // Normals that cancel out, as on a closed box, leave no direction to normalize, so the Mirror
    // keeps its defaults. Four vertices with normal (0, 1, 0) sum to (0, 4, 0) and give the normal
    // (0, 1, 0) through their mean position.
    if (count != 0 && glm::length(normalSum) > 1e-6) {
        mirror.normal = glm::vec3(glm::normalize(normalSum));
        mirror.point = glm::vec3(positionSum / double(count));
    }
    return mirror;
}

} // namespace

// Builds the renderer locally and adds it to the entity last, once its parts are final.
void Loader::AddMeshRenderer(int node, int mesh, entt::entity e, const json& extras) {
    const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
    const int set = UsesLightmaps() ? ReadInt(extras, "kx_lightmap_uv", -1) : -1;
    MeshRenderer renderer;
    renderer.parts = MeshParts(mesh, set);
    renderer.cast_shadows = ReadBool(extras, "kx_cast_shadows", true);
    renderer.visible = ReadBool(extras, "kx_visible", true);
    // The key asks for virtual geometry whatever the size or skin. Without it, a mesh qualifies by
    // its triangle count: 3000 indices are 1000 triangles. A threshold of 0 turns the automatic
    // choice off, and skinned nodes are left out of it.
    if (ReadBool(extras, "kx_virtual", false)) {
        for (const MeshPart& part : renderer.parts) BuildVirtualGeometry(part.mesh);
    } else if (AutoVirtualGeometryTriangles != 0 && n.skin < 0) {
        for (const MeshPart& part : renderer.parts)
            if (part.mesh && part.mesh->indices.size() / 3 >= AutoVirtualGeometryTriangles)
                BuildVirtualGeometry(part.mesh);
    }
    // Has to come before the renderer is moved into the registry, because MakeMirror replaces the
    // materials in its parts.
    if (ReadBool(extras, "kx_mirror", false) && !renderer.parts.empty())
        scene->registry.emplace<Mirror>(e, MakeMirror(renderer.parts));
    scene->registry.emplace<MeshRenderer>(e, std::move(renderer));
}

// Works from the document, the tables and the keys alone and touches no scene. The result may have
// the motion None; whether it becomes a component is up to NodeTakesBody.
PhysicsBody ReadNodeBody(const gltf::Model& doc, const GltfNodeTables& tables, int node, bool hasMesh,
                         const json& extras) {
    const gltf::Node& n = doc.nodes[static_cast<size_t>(node)];
    // A plain mesh is static unless kx_body says otherwise; a skinned mesh or a node without a
    // mesh has no body by default.
    const std::string_view bodyDefault = n.skin >= 0 ? "none" : (hasMesh ? "static" : "none");
    const std::string bodyText = ReadString(extras, "kx_body", bodyDefault);
    // A dynamic body defaults to a convex shape, the others to the mesh itself. The default
    // follows the word in the file, before the motion is changed below.
    const std::string shapeText =
        ReadString(extras, "kx_shape", std::string_view(bodyText) == "dynamic" ? "convex" : "mesh");
    PhysicsBody body;
    body.motion = MotionFrom(bodyText);
    const bool underJoint = tables.HasJointAncestor(node);
    // Under a joint a static body is dropped, since the bone would move it, and a kinematic one is
    // marked as riding on the bone. A coarser detail or a node with kx_cell_far loses its body
    // whatever kx_body says.
    if (body.motion == BodyMotion::Static && underJoint) body.motion = BodyMotion::None;
    if (ReadInt(extras, "kx_lod", 0) >= 1 || HasKey(extras, "kx_cell_far")) body.motion = BodyMotion::None;
    else if (body.motion == BodyMotion::Kinematic && underJoint) body.on_bone = true;
    body.shape = ShapeFrom(shapeText);
    body.mass = ReadFloat(extras, "kx_mass", 1.0f);
    body.friction = ReadFloat(extras, "kx_friction", 0.6f);
    body.restitution = ReadFloat(extras, "kx_restitution", 0.1f);
    body.grabbable = ReadBool(extras, "kx_grabbable", true);
    body.nav_ignore = ReadBool(extras, "kx_nav_ignore", false);
    body.lock_2d = LockFrom(ReadString(extras, "kx_lock_2d", ""));
    return body;
}

// Player models, wheels and cloth take no plain body, even when kx_body names a motion for them.
bool NodeTakesBody(const PhysicsBody& body, const json& extras) {
    return body.motion != BodyMotion::None && !ReadBool(extras, "kx_player_model", false) &&
           !ReadBool(extras, "kx_wheel", false) && !ReadBool(extras, "kx_cloth", false);
}

PhysicsBody Loader::ReadBody(int node, bool hasMesh, const json& extras) {
    return ReadNodeBody(*data, node_tables_, node, hasMesh, extras);
}

// The first primitive's targets set the number of weights. The node's list replaces the mesh's as
// a whole. Weights that are missing or not finite become 0 and surplus ones are ignored: three
// targets with [0.5] give 0.5, 0, 0.
void Loader::AddMorphWeights(int node, int mesh, entt::entity e) {
    const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
    const gltf::Mesh& gm = data->meshes[static_cast<size_t>(mesh)];
    if (gm.primitives.empty() || gm.primitives[0].targets.empty()) return;
    MorphWeights morph;
    const size_t targets = gm.primitives[0].targets.size();
    morph.weights.assign(targets, 0.0f);
    const std::vector<double>& given = n.weights.empty() ? gm.weights : n.weights;
    for (size_t i = 0; i < std::min(targets, given.size()); ++i)
        morph.weights[i] = std::isfinite(given[i]) ? static_cast<float>(given[i]) : 0.0f;
    const json meshExtras = ReadExtras(gm.extras_json_string);
    if (meshExtras.is_object()) {
        auto names = meshExtras.find("targetNames");
        // A name that isn't a string is kept as an empty one, so the names after it still line up
        // with their weights.
        if (names != meshExtras.end() && names->is_array())
            for (const json& name : *names)
                morph.target_names.push_back(name.is_string() ? name.get<std::string>() : std::string());
    }
    scene->registry.emplace<MorphWeights>(e, std::move(morph));
}

// Needs the renderer in place already, as a trigger changes it. That change follows the motion
// alone, so it also holds for a node that NodeTakesBody then refuses.
void Loader::AddBody(int node, int mesh, bool sprite, entt::entity e, const json& extras) {
    Scene& s = *scene;
    const bool hasMesh = mesh >= 0;
    PhysicsBody body = ReadBody(node, hasMesh, extras);
    if (hasMesh && !sprite) AddMorphWeights(node, mesh, e);
    // A trigger's mesh casts no shadow and, unless the level says, isn't seen.
    if (MeshRenderer* renderer = s.registry.try_get<MeshRenderer>(e); renderer && body.motion == BodyMotion::Trigger) {
        renderer->cast_shadows = false;
        // Testing for the key is enough, as AddMeshRenderer has already applied its value.
        if (!HasKey(extras, "kx_visible")) renderer->visible = false;
    }
    if (NodeTakesBody(body, extras)) s.registry.emplace<PhysicsBody>(e, std::move(body));
}

// Chooses how a node is shown: kx_sprite wins over drawing the mesh, and a decal replaces the
// mesh. The order matters: AddBody adjusts the renderer, and Instancing then copies both renderer
// and body.
void Loader::RenderPhysicsLight(int node, int mesh, entt::entity e, const json& extras) {
    const bool hasMesh = mesh >= 0;
    const bool sprite = ReadBool(extras, "kx_sprite", false);
    const bool decal = hasMesh && ReadBool(extras, "kx_decal", false);
    if (decal) AddDecal(mesh, e, extras);
    if (sprite)
        CallHook(*this, Hook::Sprite, node, e, extras);
    else if (hasMesh && !decal)
        AddMeshRenderer(node, mesh, e, extras);
    // A node with neither a drawn mesh nor a sprite gets no body here, even with kx_body set.
    if ((hasMesh && !decal) || sprite) AddBody(node, mesh, sprite, e, extras);
    if (hasMesh && scene->registry.all_of<MeshRenderer>(e)) Instancing(node, e);  // GPU instancing
    ReadLight(node, e, extras);
}

// Replaces the node's own mesh with one child entity per instance of EXT_mesh_gpu_instancing. The
// node stays as their parent, so the instances stand in its space and its children and light are
// untouched.
void Loader::Instancing(int node, entt::entity e) {
    const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
    if (!n.extensions.is_object()) return;
    auto ext = n.extensions.find("EXT_mesh_gpu_instancing");
    if (ext == n.extensions.end() || !ext->is_object() || !ext->contains("attributes")) return;
    const json& attrs = ext->at("attributes");
    if (!attrs.is_object()) return;
    // The block is read whole before anything changes: one that can't be read (an accessor
    // that isn't there or reaches outside its data, a translation that isn't finite) is refused
    // and the node stays as it is, without instances.
    const GltfAccessorView* views[3] = {nullptr, nullptr, nullptr};
    const char* names[3] = {"TRANSLATION", "ROTATION", "SCALE"};
    for (int k = 0; k < 3; ++k) {
        auto v = attrs.find(names[k]);
        if (v == attrs.end()) continue;
        // This reason stands when the value isn't an integer and Open isn't called.
        std::string why = std::string(names[k]) + " is not an accessor index";
        views[k] = v->is_number_integer() ? accessors_.Open(gltf::IndexOf(*v), why) : nullptr;
        if (!views[k]) {
            problems_.Report("the instancing of node '%s' is left out: %s", n.name.c_str(), why.c_str());
            return;
        }
    }
    // The number of instances comes from the first attribute present, in the order translation,
    // rotation, scale. With none of the three there is nothing to place, and the node keeps its
    // mesh.
    const GltfAccessorView* counted = views[0] ? views[0] : views[1] ? views[1] : views[2];
    if (!counted) return;
    const size_t count = counted->count;
    if (views[0]) {
        // Translations are tested up front because they have no fallback; a rotation without a
        // usable length becomes the identity further down.
        for (size_t i = 0; i < views[0]->count; ++i) {
            float f[4] = {0, 0, 0, 0};
            views[0]->ReadFloats(i, f, 3);
            if (!std::isfinite(f[0]) || !std::isfinite(f[1]) || !std::isfinite(f[2])) {
                problems_.Report("the instancing of node '%s' is left out: translation %zu is not a finite number",
                                 n.name.c_str(), i);
                return;
            }
        }
    }

    Scene& s = *scene;
    // Held by value: the component is removed from the node below, and adding one to each instance
    // may move the registry's storage.
    MeshRenderer renderer = s.registry.get<MeshRenderer>(e);
    const PhysicsBody* bodyPtr = s.registry.try_get<PhysicsBody>(e);
    const bool hasBody = bodyPtr != nullptr;
    PhysicsBody body = hasBody ? *bodyPtr : PhysicsBody();
    s.registry.remove<MeshRenderer>(e);
    if (hasBody) s.registry.remove<PhysicsBody>(e);
    const std::string base = n.name.empty() ? std::string("Node") : n.name;
    // The count is tested first, so MayMakeEntity is charged just for instances that are wanted.
    // Once the cap is reached, the instances made so far stay.
    for (size_t i = 0; i < count && MayMakeEntity(); ++i) {
        Transform t;
        float f[4] = {0, 0, 0, 1};
        if (views[0] && views[0]->ReadFloats(i, f, 3) == 3) t.position = glm::vec3(f[0], f[1], f[2]);
        f[3] = 1.0f;
        // A read that doesn't yield all four numbers leaves the identity, and short translations
        // and scales keep their defaults in the same way.
        if (views[1] && views[1]->ReadFloats(i, f, 4) == 4) {
            glm::quat q(f[3], f[0], f[1], f[2]);
            float len = glm::length(q);
            t.rotation = (std::isfinite(len) && len > 0.0f) ? q / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        }
        if (views[2] && views[2]->ReadFloats(i, f, 3) == 3) t.scale = glm::vec3(f[0], f[1], f[2]);
        // The instances are named after the node and their index: "Tree_0", "Tree_1".
        entt::entity instance = s.CreateEntity(base + "_" + std::to_string(i), t);
        if (instance == entt::null) break;
        s.registry.emplace<Parent>(instance, Parent{e});
        s.registry.emplace<MeshRenderer>(instance, renderer);
        if (hasBody) s.registry.emplace<PhysicsBody>(instance, body);
    }
}

// Gives the node one light at most: the glTF light if it names a valid one, otherwise an area
// light if kx_area_power is there.
void Loader::ReadLight(int node, entt::entity e, const json& extras) {
    const gltf::Node& n = data->nodes[static_cast<size_t>(node)];
    Scene& s = *scene;
    int lightIndex = -1;
    if (n.extensions.is_object()) {
        auto ext = n.extensions.find("KHR_lights_punctual");
        if (ext != n.extensions.end() && ext->is_object()) {
            auto light = ext->find("light");
            if (light != ext->end() && light->is_number_integer()) lightIndex = gltf::IndexOf(*light);
        }
    }
    if (lightIndex >= 0 && static_cast<size_t>(lightIndex) >= data->lights.size()) {
        problems_.Report("node '%s' names light %d, which does not exist; it has no light", n.name.c_str(), lightIndex);
        // Back to -1, so a node with a bad index can still become an area light below.
        lightIndex = -1;
    }
    if (lightIndex >= 0) {
        const gltf::Light& gl = data->lights[static_cast<size_t>(lightIndex)];
        Light light;
        // A type other than "directional" or "spot" makes a point light.
        light.kind = gl.type == "directional" ? LightKind::Sun : (gl.type == "spot" ? LightKind::Spot : LightKind::Point);
        if (gl.color.size() >= 3)
            light.color = glm::vec3(float(gl.color[0]), float(gl.color[1]), float(gl.color[2]));
        light.intensity = static_cast<float>(gl.intensity);
        light.range = static_cast<float>(gl.range);
        if (light.kind == LightKind::Spot) {
            light.inner_cone = static_cast<float>(gl.spot.inner_cone_angle);
            light.outer_cone = static_cast<float>(gl.spot.outer_cone_angle);
        }
        key_check_.Lamp(n.name, light.kind == LightKind::Sun    ? LevelKeyCheck::LampKind::Sun
                               : light.kind == LightKind::Spot ? LevelKeyCheck::LampKind::Spot
                                                               : LevelKeyCheck::LampKind::Point,
                       gl.intensity);
        const std::string lampName = gl.name.empty() ? n.name : gl.name;
        // Declared outside the call because lampKeys is a reference that may lead into it and is
        // read further down.
        json clampedLampKeys;
        const json parsedLampKeys = ReadExtras(gl.extras_json_string);
        const json& lampKeys = key_check_.Clamp(KeyPlace::Light, lampName, parsedLampKeys, clampedLampKeys);
        key_check_.Check(KeyPlace::Light, lampName, lampKeys);
        // Shadows and sun angle come from the node's keys, not the lamp's.
        light.cast_shadows = ReadBool(extras, "kx_cast_shadows", true);
        light.sun_angle = ReadFloat(extras, "kx_sun_angle", 0.0f);
        // The cookie and its floor are read from the same place. If the node names a cookie but no
        // floor, the floor is 0, even if the lamp's own keys say 0.3.
        const json& cookieKeys = HasKey(extras, "kx_light_cookie") ? extras : lampKeys;
        light.cookie = ReadString(cookieKeys, "kx_light_cookie", "");
        light.cookie_floor = std::clamp(ReadFloat(cookieKeys, "kx_light_cookie_floor", 0.0f), 0.0f, 1.0f);
        // std::clamp hands a NaN back, as its comparisons with it are false; the negated test
        // catches it for the same reason.
        if (!(light.cookie_floor >= 0.0f)) light.cookie_floor = 0.0f;  // NaN
        // Cleared before the path is resolved, so a lamp of another kind looks up no file.
        if (!light.cookie.empty() && light.kind != LightKind::Spot) {
            Log(LogLevel::Warn, "kx_light_cookie on %s: only spot lamps take a cookie", n.name.c_str());
            light.cookie.clear();
        }
        // Joined to the file's folder when relative, through the game-path resolver.
        if (!light.cookie.empty()) light.cookie_path = ResolveGameFile(JoinLevelPath(folder, light.cookie));
        s.registry.emplace<Light>(e, std::move(light));
    } else if (HasKey(extras, "kx_area_power")) {
        Light light;
        light.kind = LightKind::Area;
        light.color = ReadVec3(extras, "kx_area_color", glm::vec3(1.0f));
        light.intensity = ReadFloat(extras, "kx_area_power", 10.0f);
        // Needs exactly two numbers; anything else leaves the light's default size.
        auto size = extras.find("kx_area_size");
        if (size != extras.end() && size->is_array() && size->size() == 2 && (*size)[0].is_number() &&
            (*size)[1].is_number())
            light.area_size = glm::vec2((*size)[0].get<float>(), (*size)[1].get<float>());
        light.disk = ReadString(extras, "kx_area_shape", "rectangle") == "disk";
        // A negative range becomes 0, and so does a NaN, because std::max returns its first
        // argument when the comparison is false.
        light.range = std::max(0.0f, ReadFloat(extras, "kx_area_range", 0.0f));
        light.cast_shadows = ReadBool(extras, "kx_cast_shadows", true);
        s.registry.emplace<Light>(e, std::move(light));
    }
}

} // namespace kx
