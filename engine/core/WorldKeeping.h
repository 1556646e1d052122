/*
 * Adapts the physics world to the body interface that the data layers use, forwarding each call
 * unchanged. It holds only a reference, so the PhysicsWorld must outlive the adapter, and a copied
 * adapter acts on the same world.
 */
#pragma once
// The application's systems as the data layers and persistence see them.
#include "physics/PhysicsWorld.h"
#include "scene/DataLayers.h"

namespace kx {

class PhysicsBodies final : public BodyAccess {
public:
    explicit PhysicsBodies(PhysicsWorld& world) : world_(world) {}
    bool HasBody(entt::entity e) const override { return world_.HasBody(e); }
    bool GetBodyBounds(entt::entity e, glm::vec3& min, glm::vec3& max) const override {
        return world_.GetBodyBounds(e, min, max);
    }
    void SetBodyEnabled(entt::entity e, bool on) override { world_.SetBodyEnabled(e, on); }
    bool IsDynamic(entt::entity e) const override { return world_.IsDynamic(e); }
    void Teleport(entt::entity e, const glm::vec3& position, const glm::quat& rotation) override {
        world_.Teleport(e, position, rotation);
    }

private:
    PhysicsWorld& world_;
};

} // namespace kx
