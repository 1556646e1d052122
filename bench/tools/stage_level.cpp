// Saves one benchmark stage's built scene as a level the ordinary frame loop plays, for
// bench/runner_frames.py: the stage's own entities (meshes, materials, bodies, lights, the player
// start and the environment keys the stages set) as a .gltf with its .bin, and the camera the
// stage's frame places, frame by frame, as JSON in the scripts' axes. The engine's own .glb
// writers copy a model with new clips (the clip export) or describe one object to the modelling
// tool (the live link); neither writes a scene, so the document is written here, in the bench.
//
//   bench_stage_level instancing 360 /tmp/out/instancing
//     -> instancing.gltf, instancing.bin, instancing_camera.json, instancing_counts.json
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <nlohmann/json.hpp>

#include "devtools/bench/BenchStages.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

using nlohmann::json;

namespace {

constexpr int kFloat = 5126;
constexpr int kUnsignedInt = 5125;

json Vec(glm::vec3 v) { return {v.x, v.y, v.z}; }
// The engine's Y-up axes as the scripts' Z-up ones: (x, -z, y).
json ScriptAxes(glm::vec3 v) { return {v.x, -v.z, v.y}; }

// The document and its binary buffer as they grow.
class LevelWriter {
public:
    explicit LevelWriter(const kx::Scene& scene) : scene_(scene) {}
    void WriteEntities();
    void WriteEnvironment();
    void Save(const std::string& stem);

private:
    int MeshIndex(const kx::MeshPart& part);
    json Geometry(const kx::Mesh& mesh);
    int MaterialIndex(const kx::Material& m);
    int LightIndex(const kx::Light& l);
    int Accessor(const void* data, size_t bytes, size_t count, int component, const char* type, json minmax = {});
    json NodeOf(entt::entity e);
    json BodyKeys(entt::entity e) const;

    const kx::Scene& scene_;
    json doc_ = {{"asset", {{"version", "2.0"}, {"generator", "bench_stage_level"}}},
                 {"extensionsUsed", {"KHR_lights_punctual"}},
                 {"extensions", {{"KHR_lights_punctual", {{"lights", json::array()}}}}},
                 {"buffers", json::array()},  {"bufferViews", json::array()}, {"accessors", json::array()},
                 {"materials", json::array()}, {"meshes", json::array()},      {"nodes", json::array()}};
    json sceneExtras_ = json::object();
    std::string bin_;
    std::map<std::pair<const kx::Mesh*, const kx::Material*>, int> meshes_;
    std::map<const kx::Material*, int> materials_;
    std::map<const kx::Mesh*, json> geometry_;
};

int LevelWriter::Accessor(const void* data, size_t bytes, size_t count, int component, const char* type, json minmax) {
    while (bin_.size() % 4) bin_.push_back('\0');
    doc_["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", bin_.size()}, {"byteLength", bytes}});
    bin_.append(static_cast<const char*>(data), bytes);
    json accessor = {{"bufferView", doc_["bufferViews"].size() - 1}, {"componentType", component},
                     {"count", count}, {"type", type}};
    if (!minmax.is_null()) {
        accessor["min"] = minmax[0];
        accessor["max"] = minmax[1];
    }
    doc_["accessors"].push_back(std::move(accessor));
    return static_cast<int>(doc_["accessors"].size() - 1);
}

int LevelWriter::MaterialIndex(const kx::Material& m) {
    const auto found = materials_.find(&m);
    if (found != materials_.end()) return found->second;
    json material = {{"name", m.name.empty() ? "Material " + std::to_string(materials_.size()) : m.name},
                     {"pbrMetallicRoughness",
                      {{"baseColorFactor", {m.base_color.r, m.base_color.g, m.base_color.b, m.base_color.a}},
                       {"metallicFactor", m.metallic},
                       {"roughnessFactor", m.roughness}}}};
    if (m.emissive != glm::vec3(0.0f)) material["emissiveFactor"] = Vec(m.emissive);
    doc_["materials"].push_back(std::move(material));
    return materials_[&m] = static_cast<int>(doc_["materials"].size() - 1);
}

// One glTF mesh a mesh and material pair, every entity drawing the pair sharing it; the pairs of
// one mesh share its vertex and index data.
int LevelWriter::MeshIndex(const kx::MeshPart& part) {
    const auto key = std::make_pair(part.mesh.get(), part.material.get());
    const auto found = meshes_.find(key);
    if (found != meshes_.end()) return found->second;
    json& geometry = geometry_[part.mesh.get()];
    if (geometry.is_null()) geometry = Geometry(*part.mesh);
    const int material = MaterialIndex(*part.material);
    doc_["meshes"].push_back({{"primitives",
                               {{{"attributes", geometry["attributes"]},
                                 {"indices", geometry["indices"]},
                                 {"material", material}}}}});
    return meshes_[key] = static_cast<int>(doc_["meshes"].size() - 1);
}

// A mesh's vertices and indices, once however many materials draw it.
json LevelWriter::Geometry(const kx::Mesh& mesh) {
    std::vector<glm::vec3> positions, normals;
    std::vector<glm::vec2> uvs;
    std::vector<glm::vec4> tangents;
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const kx::Vertex& v : mesh.vertices) {
        positions.push_back(v.position);
        normals.push_back(v.normal);
        uvs.push_back(v.uv);
        tangents.push_back(v.tangent);
        lo = glm::min(lo, v.position);
        hi = glm::max(hi, v.position);
    }
    const size_t n = positions.size();
    json attributes = {
        {"POSITION", Accessor(positions.data(), n * 12, n, kFloat, "VEC3", {Vec(lo), Vec(hi)})},
        {"NORMAL", Accessor(normals.data(), n * 12, n, kFloat, "VEC3")},
        {"TEXCOORD_0", Accessor(uvs.data(), n * 8, n, kFloat, "VEC2")},
        {"TANGENT", Accessor(tangents.data(), n * 16, n, kFloat, "VEC4")},
    };
    const int indices = Accessor(mesh.indices.data(), mesh.indices.size() * 4, mesh.indices.size(), kUnsignedInt,
                                 "SCALAR");
    return {{"attributes", std::move(attributes)}, {"indices", indices}};
}

int LevelWriter::LightIndex(const kx::Light& l) {
    const char* type = l.kind == kx::LightKind::Sun ? "directional" : l.kind == kx::LightKind::Spot ? "spot" : "point";
    json light = {{"type", type}, {"color", Vec(l.color)}, {"intensity", l.intensity}};
    if (l.range > 0.0f) light["range"] = l.range;
    if (l.kind == kx::LightKind::Spot)
        light["spot"] = {{"innerConeAngle", l.inner_cone}, {"outerConeAngle", l.outer_cone}};
    json& lights = doc_["extensions"]["KHR_lights_punctual"]["lights"];
    lights.push_back(std::move(light));
    return static_cast<int>(lights.size() - 1);
}

// A body as the stage made it; a mesh entity without one gets none (a level's mesh would
// otherwise be a static collider).
json LevelWriter::BodyKeys(entt::entity e) const {
    static const char* const motions[] = {"static", "dynamic", "kinematic", "trigger", "none"};
    static const char* const shapes[] = {"mesh", "convex", "box", "sphere", "capsule"};
    const kx::PhysicsBody* body = scene_.registry.try_get<kx::PhysicsBody>(e);
    if (!body) return {{"kx_body", "none"}};
    json keys = {{"kx_body", motions[static_cast<int>(body->motion)]},
                 {"kx_shape", shapes[static_cast<int>(body->shape)]},
                 {"kx_friction", body->friction},
                 {"kx_restitution", body->restitution}};
    // A body that doesn't move has no mass to speak of (the stage's slabs weigh more than a
    // level's mass key takes).
    if (body->motion == kx::BodyMotion::Dynamic) keys["kx_mass"] = body->mass;
    return keys;
}

json LevelWriter::NodeOf(entt::entity e) {
    const kx::Transform& t = scene_.registry.get<kx::Transform>(e);
    json node = {{"name", scene_.NameOf(e)},
                 {"translation", Vec(t.position)},
                 {"rotation", {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}},
                 {"scale", Vec(t.scale)}};
    json extras = json::object();
    if (const kx::MeshRenderer* r = scene_.registry.try_get<kx::MeshRenderer>(e); r && !r->parts.empty()) {
        node["mesh"] = MeshIndex(r->parts.front());
        extras = BodyKeys(e);
        if (!r->cast_shadows) extras["kx_cast_shadows"] = false;
    }
    if (const kx::Light* l = scene_.registry.try_get<kx::Light>(e)) {
        node["extensions"] = {{"KHR_lights_punctual", {{"light", LightIndex(*l)}}}};
        extras["kx_cast_shadows"] = l->cast_shadows;
        if (l->sun_angle > 0.0f) extras["kx_sun_angle"] = l->sun_angle;
    }
    if (scene_.registry.all_of<kx::PlayerStart>(e)) extras["kx_player_start"] = true;
    if (!extras.empty()) node["extras"] = std::move(extras);
    return node;
}

void LevelWriter::WriteEntities() {
    // Creation order, so that the level's registry holds them in the stage's order.
    std::vector<entt::entity> order;
    for (const entt::entity e : scene_.registry.view<kx::Transform>()) order.push_back(e);
    std::sort(order.begin(), order.end(), [](entt::entity a, entt::entity b) {
        return entt::to_entity(a) < entt::to_entity(b);
    });
    for (const entt::entity e : order) doc_["nodes"].push_back(NodeOf(e));
}

// The environment values the stages set (the rest are the defaults either way).
void LevelWriter::WriteEnvironment() {
    const kx::WorldSettings& w = scene_.environment;
    sceneExtras_ = {{"kx_sky_zenith", Vec(w.sky_zenith)}, {"kx_sky_horizon", Vec(w.sky_horizon)},
                    {"kx_ground", Vec(w.ground)},         {"kx_ambient", w.ambient},
                    {"kx_exposure", w.exposure},          {"kx_bloom", w.bloom},
                    {"kx_fog", w.fog}};
    // The runner's level start gives the player no body (and so no animated avatar of twenty
    // entities); a level without a player is the frame loop's way to the same scene.
    sceneExtras_["kx_player"] = "none";
}

void LevelWriter::Save(const std::string& stem) {
    const std::string binName = stem.substr(stem.find_last_of('/') + 1) + ".bin";
    doc_["buffers"].push_back({{"byteLength", bin_.size()}, {"uri", binName}});
    json nodes = json::array();
    for (size_t i = 0; i < doc_["nodes"].size(); ++i) nodes.push_back(i);
    doc_["scenes"] = {{{"name", scene_.title}, {"nodes", nodes}, {"extras", sceneExtras_}}};
    doc_["scene"] = 0;
    std::ofstream(stem + ".bin", std::ios::binary).write(bin_.data(), static_cast<std::streamsize>(bin_.size()));
    std::ofstream(stem + ".gltf") << doc_.dump();
}

// The camera the stage's frame places on each of `frames` frames, as the runner steps it.
json CameraPath(const kx::bench::Stage& stage, kx::Scene& scene, int frames) {
    kx::Camera camera;
    json path = json::array();
    for (int frame = 0; frame < frames; ++frame) {
        kx::bench::StageContext context{&scene, nullptr, &camera, frame, frame * 0.016666668f};
        if (stage.frame) stage.frame(context);
        path.push_back({ScriptAxes(camera.position), ScriptAxes(camera.position + camera.Forward())});
    }
    return path;
}

json Counts(const kx::Scene& scene) {
    size_t meshes = 0, lights = 0, bodies = 0;
    for (const entt::entity e : scene.registry.view<kx::Transform>()) {
        meshes += scene.registry.all_of<kx::MeshRenderer>(e);
        lights += scene.registry.all_of<kx::Light>(e);
        bodies += scene.registry.all_of<kx::PhysicsBody>(e);
    }
    return {{"entities", scene.registry.view<kx::Transform>().size_hint()}, {"meshes", meshes}, {"lights", lights},
            {"bodies", bodies}};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s STAGE FRAMES OUT_STEM\n", argv[0]);
        return 2;
    }
    kx::GlRendererActive = false;  // the meshes keep their vertices here; no window, no upload
    for (const kx::bench::Stage& stage : kx::bench::Stages()) {
        if (stage.id != argv[1]) continue;
        kx::Scene scene;
        scene.title = "Benchmark: " + stage.title;
        stage.build(scene);
        LevelWriter writer(scene);
        writer.WriteEntities();
        writer.WriteEnvironment();
        const std::string stem = argv[3];
        writer.Save(stem);
        std::ofstream(stem + "_camera.json") << CameraPath(stage, scene, std::atoi(argv[2])).dump();
        std::ofstream(stem + "_counts.json") << Counts(scene).dump();
        return 0;
    }
    std::fprintf(stderr, "no stage called '%s'\n", argv[1]);
    return 1;
}
