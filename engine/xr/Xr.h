#pragma once
// The OpenXR front end: instance, session, swapchains and controllers. No runtime starts in
// this build yet: there is never a session, so every query answers false.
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

    // A session exists; frames are drawn for the headset; the session has input focus.
    bool Active() const;
    bool Running() const;
    bool Focused() const;
    // The runtime's events of this frame (session state changes); nothing without a session.
    void PollEvents();
    // True when the runtime asked the game to leave VR.
    bool ExitRequested() const;
    // Ends the session and destroys its objects.
    void EndSession();
    // A haptic pulse on the hand's controller (strength clamped to 0..1 as the amplitude, the
    // seconds as the duration), only while the session has focus; otherwise nothing.
    void Pulse(bool right, float strength, float seconds);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
