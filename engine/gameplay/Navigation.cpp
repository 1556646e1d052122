#include "gameplay/Navigation.h"

namespace kx {

struct Navigation::Impl {
    // Holders of the mesh, its query, the crowd and the tile cache; empty until a level
    // builds its navigation mesh.
    std::shared_ptr<void> mesh;
    std::shared_ptr<void> query;
    std::shared_ptr<void> crowd;
    std::shared_ptr<void> tile_cache;
};

Navigation::Navigation() : impl_(std::make_unique<Impl>()) {}

Navigation::~Navigation() {
    agents.clear();
    impl_.reset();
}

bool Navigation::HasMesh() const { return impl_ && impl_->mesh != nullptr; }

void Navigation::Build(Scene&, const glm::vec3*, const glm::vec3*, const NavAreaFilter&) {}

void Navigation::RebuildArea(Scene&, const glm::vec3&, const glm::vec3&, const NavAreaFilter&) {}

void Navigation::RebuildAreaAsync(Scene&, const glm::vec3&, const glm::vec3&, const NavAreaFilter&) {}

void Navigation::FinishRebuilds(Scene&, bool) {}

int32_t Navigation::RebuildsInFlight() const { return 0; }

void Navigation::Update(Scene&, PhysicsWorld&, float) {}

void Navigation::Stop(Scene&, entt::entity) {}

void Navigation::RemoveAgent(Scene&, entt::entity) {}

bool Navigation::IsReady() const { return HasMesh(); }

int32_t Navigation::ObstacleCount() const { return 0; }

int32_t Navigation::ClosedObstacleCount() const { return 0; }

// Nothing builds a mesh yet: no polygons, no edges to show.
int32_t Navigation::PolygonCount() const { return 0; }

const std::vector<Navigation::DebugSegment>& Navigation::DebugSegments() const {
    static const std::vector<DebugSegment> none;
    return none;
}

bool Navigation::PolygonFlagged(uint64_t) const { return false; }

int32_t Navigation::CarvedBodyCount() const { return 0; }

} // namespace kx
