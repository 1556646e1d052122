#include "script/ScriptSystem.h"

#include <random>

namespace kx {

struct ScriptSystem::Impl {
    std::mt19937 random{std::random_device{}()};
    bool running = false;
};

ScriptSystem::ScriptSystem() : impl_(std::make_unique<Impl>()) {}

ScriptSystem::~ScriptSystem() {
    Stop();
    impl_.reset();
}

void ScriptSystem::Stop() {
    if (impl_) impl_->running = false;
}

bool ScriptSystem::Running() const { return impl_ && impl_->running; }

void ScriptSystem::FireTrigger(const SensorEvent&) {}

void ScriptSystem::FireJointBreak(entt::entity) {}

} // namespace kx
