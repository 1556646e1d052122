#pragma once
// A physics scene with the breakables system, the events it tells the scripts, and builders of
// breakable objects and structures out of box pieces.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "PhysicsScene.h"
#include "physics/Breakables.h"

namespace physics_test {

// What the breakables told the scripts, in order; destroys entities as the script host does.
class RecordedEvents final : public kx::BreakableEvents {
public:
    explicit RecordedEvents(kx::Scene& scene, kx::PhysicsWorld& physics) : scene_(scene), physics_(physics) {}
    void FireEvent(entt::entity entity, const std::string& name) override { fired.push_back({entity, name, {}}); }
    void FireEventWith(entt::entity entity, const std::string& name, const nlohmann::json& value) override {
        fired.push_back({entity, name, value});
    }
    void DestroyEntity(entt::entity entity) override {
        for (const entt::entity e : scene_.Descendants(entity)) {
            physics_.RemoveBody(e);
            physics_.DropKeptShape(e);
        }
        physics_.RemoveBody(entity);
        physics_.DropKeptShape(entity);
        scene_.DestroyTree(entity);
        ++destroyed;
    }
    int Count(const std::string& name) const {
        int n = 0;
        for (const Fired& f : fired) n += f.name == name;
        return n;
    }

    struct Fired {
        entt::entity entity;
        std::string name;
        nlohmann::json value;
    };
    std::vector<Fired> fired;
    int destroyed = 0;

private:
    kx::Scene& scene_;
    kx::PhysicsWorld& physics_;
};

class BreakablesScene : public PhysicsScene {
public:
    // An empty world to begin with: the tests that add bodies build it again.
    void SetUp() override {
        PhysicsScene::SetUp();
        physics.BuildLevel(scene);
    }
    // A piece: a box mesh under `parent` (local position) with a kx::BreakablePiece, no body.
    entt::entity Piece(const std::string& name, entt::entity parent, glm::vec3 position, glm::vec3 half) {
        return kx::test::AddBreakablePiece(scene, name, parent, position, half);
    }
    // A breakable box with a body of its own and `pieces` pieces of half size `piece_half` in a
    // row along x, centred on it.
    entt::entity Crate(const std::string& name, glm::vec3 position, BodyMotion motion, float mass, float strength,
                       int pieces, glm::vec3 piece_half = glm::vec3(0.25f)) {
        const glm::vec3 half(piece_half.x * pieces, piece_half.y, piece_half.z);
        const entt::entity crate = Box(name, position, half, motion, BodyShape::Box, mass);
        kx::Breakable& b = scene.registry.emplace<kx::Breakable>(crate);
        b.strength = strength;
        for (int i = 0; i < pieces; ++i) {
            const float x = -half.x + piece_half.x * (2 * i + 1);
            Piece(name + ".piece" + std::to_string(i), crate, glm::vec3(x, 0.0f, 0.0f), piece_half);
        }
        return crate;
    }
    // A structure root at the origin, without a body or mesh of its own.
    entt::entity StructureRoot(const std::string& name, kx::Structure settings = {}) {
        const entt::entity root = scene.CreateEntity(name);
        scene.registry.emplace<kx::Structure>(root, settings);
        return root;
    }
    kx::StructureState& Record(entt::entity root) {
        kx::StructureState* record = breakables.GetStructure(scene, root);
        EXPECT_NE(record, nullptr);
        return *record;
    }
    // The structure gives way, as a strain past its strength would make it.
    kx::StructureState& GiveWay(entt::entity root) {
        kx::StructureState& record = Record(root);
        breakables.BreakStructure(scene, physics, &events, root, record, 1.0f);
        return record;
    }
    std::string States(entt::entity root) { return breakables.StructureStateString(root); }
    glm::vec3 WorldPosition(entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }
    bool Visible(entt::entity e) { return scene.registry.get<kx::MeshRenderer>(e).visible; }

    kx::Breakables breakables;
    RecordedEvents events{scene, physics};
};

} // namespace physics_test
