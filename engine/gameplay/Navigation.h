#pragma once
// The navigation mesh, agents and path queries.
#include <cstdint>
#include <memory>
#include <vector>

namespace kx {

class Navigation {
public:
    struct Impl;

    // Allocates the private state: empty mesh, query, crowd and tile-cache holders.
    Navigation();
    // Releases the list and destroys the private state.
    ~Navigation();
    Navigation(const Navigation&) = delete;
    Navigation& operator=(const Navigation&) = delete;

    bool HasMesh() const;

    std::vector<uint32_t> agents;

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
