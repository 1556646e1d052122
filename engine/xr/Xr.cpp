#include "xr/Xr.h"

#include <cstdint>

namespace kx {

struct Xr::Impl {
    uint64_t instance = 0;
    uint64_t session = 0;
    uint64_t space = 0;
    bool session_running = false;
};

Xr::Xr() : impl_(std::make_unique<Impl>()) {}

Xr::~Xr() {
    if (SessionRunning()) EndSession();
    impl_.reset();
}

bool Xr::SessionRunning() const { return impl_ && impl_->session_running; }

void Xr::EndSession() {
    if (impl_) impl_->session_running = false;
}

} // namespace kx
