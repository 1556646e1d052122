#include "xr/Xr.h"

#include <cstdint>

namespace kx {

struct Xr::Impl {
    uint64_t instance = 0;
    uint64_t session = 0;
    uint64_t space = 0;
    bool session_running = false;
    bool focused = false;
    bool exit_requested = false;
};

Xr::Xr() : impl_(std::make_unique<Impl>()) {}

Xr::~Xr() {
    if (Active()) EndSession();
    impl_.reset();
}

bool Xr::Active() const { return impl_ && impl_->session != 0; }

bool Xr::Running() const { return impl_ && impl_->session_running; }

bool Xr::Focused() const { return Running() && impl_->focused; }

void Xr::PollEvents() {}

// Without a session there is no controller to vibrate; a session would apply the pulse on the
// hand's haptic action here.
void Xr::Pulse(bool, float, float) {
    if (!Focused()) return;
}

bool Xr::ExitRequested() const { return impl_ && impl_->exit_requested; }

void Xr::EndSession() {
    if (!impl_) return;
    impl_->session = 0;
    impl_->session_running = false;
    impl_->focused = false;
    impl_->exit_requested = false;
}

} // namespace kx
