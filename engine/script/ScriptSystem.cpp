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

// No script instance owns an entity until the Lua host runs scripts: nobody hears these yet.
void ScriptSystem::FireAnimEvent(entt::entity, const std::string&, const std::string&) {}
void ScriptSystem::FireMontageEnd(entt::entity, const std::string&, bool) {}

} // namespace kx
