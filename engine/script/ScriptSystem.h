#pragma once
// The Lua script host. No Lua state exists until Start.
#include <memory>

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

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
