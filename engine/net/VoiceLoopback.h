#pragma once
// A stand-in for the multiplayer transport that voice chat can be heard through on one machine:
// a hosted game of two players, the local player 1 and an echo peer 2 standing at a fixed place.
// The peer acts as a client would: it sends its listener state (voice on, no channel, no mutes)
// once, takes the host's settings, and sends every voice payload it receives back 40 ms later as
// its own talk. It opens no socket.
#include <memory>
#include <optional>
#include <string>

#include <glm/vec3.hpp>

#include "net/Network.h"

namespace kx {

// `peer` is the echo peer's world position.
std::unique_ptr<VoiceTransport> MakeVoiceLoopback(const glm::vec3& peer);

// KX_VOICE_LOOPBACK's point "x,y,z" (script axes: z up) as a world position; none when the text
// isn't three numbers.
std::optional<glm::vec3> ParseLoopbackPoint(const std::string& text);

} // namespace kx
