#pragma once
// A live link with one connected peer, the live-edit state and the context the application
// builds each frame; small scene builders for the edits' tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../scene/BoxEntity.h"
#include "LivePeer.h"
#include "devtools/LiveEdits.h"
#include "render_data/Material.h"
#include "scene/Components.h"
#include "scene/WorldStreaming.h"

namespace kx::test {

// The script host's part in a delete: the entity and its tree go.
class TreeRemover final : public CellHost {
public:
    explicit TreeRemover(Scene& scene) : scene_(scene) {}
    entt::entity SpawnPreparedModel(const std::shared_ptr<PreparedGltf>&, const std::string&, bool) override {
        return entt::null;
    }
    void DestroyEntity(entt::entity e) override {
        if (scene_.registry.valid(e)) scene_.DestroyTree(e);
    }

private:
    Scene& scene_;
};

struct LiveEditRig : LiveLinkRig {
    LiveEditRig() : peer(port), remover(scene) {
        Poll();
        peer.Lines();  // the greeting
        context.scripts = &remover;
        context.streaming_cells = &cells;
    }
    // Sends the lines, then one poll and one edit phase; the answers that came.
    std::vector<nlohmann::json> Frame(const std::vector<nlohmann::json>& lines = {}, float dt = 1.0f / 60.0f) {
        for (const nlohmann::json& line : lines) peer.SendLine(line);
        Poll();
        edits.Update(server, context, dt);
        return Answers();
    }
    // Frames until something is answered (a preparation runs on its own task), at most a few seconds.
    std::vector<nlohmann::json> FrameUntilAnswered(const std::vector<nlohmann::json>& lines) {
        std::vector<nlohmann::json> answers = Frame(lines);
        for (int i = 0; i < 5000 && answers.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            answers = Frame();
        }
        return answers;
    }
    std::vector<nlohmann::json> Answers() {
        std::vector<nlohmann::json> answers;
        for (const std::string& line : peer.Lines()) answers.push_back(nlohmann::json::parse(line));
        return answers;
    }
    // A streamed level: the cell list is no longer empty.
    void Stream() { cells.emplace_back(); }

    entt::entity Box(const std::string& name, glm::vec3 at, BodyMotion motion = BodyMotion::Static) {
        return AddBoxEntity(scene, name, at, glm::vec3(0.5f), motion);
    }
    std::shared_ptr<Material> NamedMaterial(const std::string& name) {
        auto m = std::make_shared<Material>();
        m->name = name;
        return m;
    }
    // An entity showing `mesh` with `material`.
    entt::entity Shown(const std::string& name, std::shared_ptr<Mesh> mesh, std::shared_ptr<Material> material) {
        const entt::entity e = scene.CreateEntity(name);
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{std::move(mesh), std::move(material)});
        scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        return e;
    }

    LivePeer peer;
    TreeRemover remover;
    std::vector<StreamedCell> cells;
    LiveEdits edits;
    LiveEditContext context{scene, physics, navigation, nullptr, nullptr, {}, {}, {}, {}};
};

} // namespace kx::test
