#pragma once
// The Lua script host. No Lua state exists until Start.
#include <memory>

#include "scene/Entity.h"

namespace kx {

struct SensorEvent;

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

    // The scripts' callbacks of a trigger entered or left, and of a joint that broke (no script
    // hears them yet).
    void FireTrigger(const SensorEvent& event);
    void FireJointBreak(entt::entity joint);

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
