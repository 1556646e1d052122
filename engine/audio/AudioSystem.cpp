#include "audio/AudioSystem.h"

namespace kx {

struct AudioSystem::Impl {
    bool device_open = false;
};

AudioSystem::AudioSystem() : impl_(std::make_unique<Impl>()) {}

AudioSystem::~AudioSystem() {
    Shutdown();
    impl_.reset();
}

void AudioSystem::Shutdown() {
    if (impl_) impl_->device_open = false;
}

bool AudioSystem::DeviceOpen() const { return impl_ && impl_->device_open; }

} // namespace kx
