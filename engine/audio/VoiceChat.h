#pragma once
// Voice chat: capture, encoding and playback of the players' voices.
#include <memory>

namespace kx {

class VoiceChat {
public:
    struct Impl;

    // Allocates a zeroed private state, bound to no network or audio system.
    VoiceChat();
    // The same teardown as Shutdown, then frees the state.
    ~VoiceChat();
    VoiceChat(const VoiceChat&) = delete;
    VoiceChat& operator=(const VoiceChat&) = delete;

    void Shutdown();
    bool Running() const;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
