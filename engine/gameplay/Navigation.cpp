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

} // namespace kx
