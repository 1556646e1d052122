#pragma once
// The Lua script host. No Lua state exists until Start.
#include <memory>
#include <string>

#include "scene/Entity.h"

namespace kx {

class ScriptSystem {
public:
    struct Impl;

    ScriptSystem();
    // Runs the stop step, then destroys the private state.
    ~ScriptSystem();
    ScriptSystem(const ScriptSystem&) = delete;
    ScriptSystem& operator=(const ScriptSystem&) = delete;

    void Stop();
    bool Running() const;

    // Calls on_anim_event(entity, event, clip) of the script instance that owns the entity.
    void FireAnimEvent(entt::entity entity, const std::string& event, const std::string& clip);
    // Calls on_montage_end(entity, clip, interrupted) of the script instance that owns the entity.
    void FireMontageEnd(entt::entity entity, const std::string& clip, bool interrupted);

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
