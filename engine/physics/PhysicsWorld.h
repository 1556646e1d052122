#pragma once
// The physics world: bodies, characters, vehicles and joints of a level.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace kx {

class PhysicsWorld {
public:
    struct Impl;

    // Sizes of the private state's temporary allocator and job system.
    static constexpr size_t kTempAllocatorBytes = 32u * 1024u * 1024u;
    static constexpr int kMaxJobs = 2048;
    static constexpr int kMaxBarriers = 8;
    // One worker fewer than the hardware has, at least one.
    static int WorkerThreadCount();

    PhysicsWorld();
    // Calls the hook when one is set, destroys the private state, releases the tables.
    ~PhysicsWorld();
    PhysicsWorld(const PhysicsWorld&) = delete;
    PhysicsWorld& operator=(const PhysicsWorld&) = delete;

    float step_scale = 1.6f;
    // Called once as the world goes away (the ragdolls install and clear it).
    std::function<void()> hook;
    std::unordered_map<uint32_t, uint32_t> body_of_entity;
    std::unordered_map<uint32_t, uint32_t> entity_of_body;

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
