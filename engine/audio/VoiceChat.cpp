#include "audio/VoiceChat.h"

namespace kx {

class AudioSystem;
class Network;

struct VoiceChat::Impl {
    Network* network = nullptr;
    AudioSystem* audio = nullptr;
    bool running = false;
    bool capturing = false;
    float level = 0.0f;
};

VoiceChat::VoiceChat() : impl_(std::make_unique<Impl>()) {}

VoiceChat::~VoiceChat() {
    Shutdown();
    impl_.reset();
}

void VoiceChat::Shutdown() {
    if (!impl_) return;
    impl_->running = false;
    impl_->capturing = false;
    impl_->network = nullptr;
    impl_->audio = nullptr;
}

bool VoiceChat::Running() const { return impl_ && impl_->running; }

} // namespace kx
