#include "physics/PhysicsWorld.h"

#include <algorithm>
#include <thread>

namespace kx {

struct PhysicsWorld::Impl {
    size_t temp_allocator_bytes = kTempAllocatorBytes;
    int max_jobs = kMaxJobs;
    int max_barriers = kMaxBarriers;
    int worker_threads = 0;
};

int PhysicsWorld::WorkerThreadCount() {
    const int hw = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, hw - 1);
}

PhysicsWorld::PhysicsWorld() : impl_(std::make_unique<Impl>()) {
    // The job pool's workers start with the simulation; until it is built the world
    // only records the pool's size.
    impl_->worker_threads = WorkerThreadCount();
}

PhysicsWorld::~PhysicsWorld() {
    if (hook) hook();
    impl_.reset();
    body_of_entity.clear();
    entity_of_body.clear();
}

} // namespace kx
