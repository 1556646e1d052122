#pragma once
// The OpenXR front end: instance, session, swapchains and controllers.
#include <memory>

namespace kx {

class Xr {
public:
    struct Impl;

    // Allocates a zero-filled private state; no OpenXR call.
    Xr();
    // Ends the session when one is running, then destroys the private state.
    ~Xr();
    Xr(const Xr&) = delete;
    Xr& operator=(const Xr&) = delete;

    bool SessionRunning() const;
    void EndSession();

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
