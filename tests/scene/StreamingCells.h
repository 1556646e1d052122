/*
 * Lets a test drive world streaming step by step, with real files on disk but no real time
 * passing. A test adds cells through the fixture, which writes their documents and lists them in
 * the scene's environment, then calls Step with the points to stream around. Step waits for loads
 * already started, moves the shared clock and runs Update, which builds and removes cells through
 * the host. The host writes into the same scene and counts the calls, so a test can check both.
 */
#pragma once
// Small streamed worlds for the streaming tests: one-triangle cell files in a temporary folder,
// the level's cell list filled by hand, a hand-turned clock and a cell host that builds into the
// scene as the script host does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base64Text.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Gltf.h"
#include "scene/Loader.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace streamtest {

namespace fs = std::filesystem;

// In nanoseconds. An inline variable is one object for the whole program, so SetUp has to set it
// again for each test.
inline int64_t gNow = 0;
inline int64_t TestClock() { return gNow; }
// Advance(0.1) adds 100,000,000; a fraction below one nanosecond is cut off.
inline void Advance(double seconds) { gNow += static_cast<int64_t>(seconds * 1e9); }

// A one-triangle glTF document; `children` named nodes below the mesh node when given.
inline std::string TriangleDocument(const std::string& node, const std::vector<std::string>& children = {}) {
    const std::vector<float> positions{0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Nine floats of 4 bytes make 36 bytes, the length that the buffer and its view both state.
    std::vector<uint8_t> bin(positions.size() * 4);
    std::memcpy(bin.data(), positions.data(), bin.size());
    nlohmann::json doc;
    doc["asset"] = {{"version", "2.0"}};
    doc["buffers"] = nlohmann::json::array(
        {{{"byteLength", bin.size()}, {"uri", "data:application/octet-stream;base64," + scenetest::Base64(bin)}}});
    doc["bufferViews"] = nlohmann::json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", bin.size()}}});
    doc["accessors"] = nlohmann::json::array({{{"bufferView", 0}, {"componentType", 5126}, {"count", 3},
                                               {"type", "VEC3"}, {"min", {0, 0, 0}}, {"max", {1, 1, 0}}}});
    doc["meshes"] = nlohmann::json::array({{{"primitives", nlohmann::json::array({{{"attributes", {{"POSITION", 0}}}}})}}});
    nlohmann::json nodes = nlohmann::json::array({{{"name", node}, {"mesh", 0}}});
    nlohmann::json kids = nlohmann::json::array();
    for (size_t k = 0; k < children.size(); ++k) {
        nodes.push_back({{"name", children[k]}, {"mesh", 0}});
        // Node 0 is the mesh node, so child k is node k + 1.
        kids.push_back(k + 1);
    }
    // glTF doesn't allow an empty children array, so the key is left out when there are none.
    if (!children.empty()) nodes[0]["children"] = kids;
    doc["nodes"] = nodes;
    doc["scenes"] = nlohmann::json::array({{{"nodes", {0}}}});
    doc["scene"] = 0;
    return doc.dump();
}

// Builds into the scene the way the script host does, without scripts.
struct SceneCellHost : kx::CellHost {
    explicit SceneCellHost(kx::Scene& s) : scene(s) {}
    entt::entity SpawnPreparedModel(const std::shared_ptr<kx::PreparedGltf>& model, const std::string& name,
                                    bool cellRoot) override {
        ++spawns;
        const entt::entity root = scene.CreateEntity(name, kx::Transform{});
        if (cellRoot) scene.registry.emplace<kx::StreamCellRoot>(root);
        std::vector<entt::entity> made;
        // Points at a local vector, so it must be null again before this method returns. The root
        // was made earlier and isn't collected.
        scene.created_entities = &made;
        const std::vector<entt::entity> built = kx::SpawnPreparedGltf(scene, model, root);
        scene.created_entities = nullptr;
        // A model that builds nothing leaves no root behind and keeps the last_spawn fields as
        // they were, though spawns has already counted the call.
        if (built.empty()) {
            scene.registry.destroy(root);
            return entt::null;
        }
        scene.last_spawn_root = root;
        scene.last_spawn_entities = made;
        return root;
    }
    // The bodies' shapes: ready at once, unless held until the test lets them be.
    void PrepareBodyShapes(const std::shared_ptr<kx::PreparedGltf>& model) override {
        ++shapes_asked;
        // A promise can be fulfilled only once, so each request gets a new one.
        shapes_done = {};
        model->body_shapes = shapes_done.get_future().share();
        if (!hold_shapes) LetShapesBe();
    }
    // Call once per request: a second set_value on the same promise throws std::future_error.
    void LetShapesBe() { shapes_done.set_value(std::make_shared<kx::PreparedBodyShapes>()); }
    void DestroyEntity(entt::entity e) override {
        std::vector<entt::entity> doomed{e};
        // The list grows while it is walked, so children of children are found too. It goes by
        // index because push_back may move the elements, and nothing is destroyed until the parent
        // links have been read.
        for (size_t k = 0; k < doomed.size(); ++k)
            for (entt::entity c : scene.registry.view<kx::Parent>())
                if (scene.registry.get<kx::Parent>(c).parent == doomed[k]) doomed.push_back(c);
        for (entt::entity d : doomed)
            if (scene.registry.valid(d)) scene.registry.destroy(d);
    }
    kx::Scene& scene;
    int spawns = 0;
    int shapes_asked = 0;
    bool hold_shapes = false;
    std::promise<std::shared_ptr<const kx::PreparedBodyShapes>> shapes_done;
};

class StreamingWorld : public ::testing::Test {
protected:
    void SetUp() override {
        kx::GlRendererActive = false;
        gNow = 1'000'000'000'000;
        dir = fs::temp_directory_path() /
              ("kx_stream_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an earlier run of the same test may have left.
        fs::remove_all(dir);
        fs::create_directories(dir);
        streaming.clock = &TestClock;
    }
    void TearDown() override {
        streaming.Reset();
        fs::remove_all(dir);
    }

    std::string WriteFile(const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    // A cell of the grid (i, j) with its file written and its bounds the grid square.
    kx::StreamCell& AddGridCell(int i, int j, float load = 0.0f, bool write = true) {
        const std::string stem = "cell_" + std::to_string(i) + "_" + std::to_string(j);
        kx::StreamCell cell;
        cell.file = (dir / (stem + ".gltf")).string();
        // With write false the cell still names its path, but no file is put there.
        if (write) WriteFile(stem + ".gltf", TriangleDocument("Mesh " + stem));
        const float s = scene.environment.stream_cell;
        // Rows run towards -Z: with 100 m cells, cell (1, 2) covers x 100..200 and z -300..-200.
        cell.bounds_min = glm::vec3(i * s, 0.0f, -(j + 1) * s);
        cell.bounds_max = glm::vec3((i + 1) * s, 10.0f, -j * s);
        cell.cell_x = i;
        cell.cell_z = j;
        cell.load = load;
        scene.environment.stream_cells.push_back(cell);
        // Refers to the entry in the level's own list, so a test can still change the cell; adding
        // another cell may move it.
        return scene.environment.stream_cells.back();
    }

    // An authored far object for a cell stem: a renderer-carrying node in the level.
    entt::entity AddAuthoredFar(const std::string& stem, bool withRenderer = true) {
        const entt::entity e = scene.CreateEntity("Far " + stem);
        scene.registry.emplace<kx::StreamFar>(e, kx::StreamFar{stem});
        if (withRenderer) scene.registry.emplace<kx::MeshRenderer>(e);
        scene.registry.emplace<kx::PhysicsBody>(e);
        return e;
    }

    void WaitForLoads() {
        for (kx::StreamedCell& c : streaming.cells)
            if (c.load.valid()) c.load.wait();
    }

    // Updates around the points, first letting every started load finish.
    bool Step(const std::vector<glm::vec3>& points, double seconds = 0.1) {
        // A load started by this Update is waited for at the beginning of the next Step, so a cell
        // takes more than one Step to arrive.
        WaitForLoads();
        Advance(seconds);
        return streaming.Update(scene, host, points);
    }

    fs::path dir;
    kx::Scene scene;
    kx::WorldStreaming streaming;
    // Holds a reference to the scene, so it is declared after it.
    SceneCellHost host{scene};
};

} // namespace streamtest
