#pragma once
// Sound sources and reverb zones.

#include <cstdint>
#include <string>

#include <glm/glm.hpp>

namespace kx {

struct SoundSource {
    std::string sound;  // resolved file path
    float volume = 1.0f;
    float radius = 10.0f;
    bool loop = false;
    bool autoplay = false;
    bool spatial = true;
    float pitch = 1.0f;
    std::string bus = "effects";
    bool occlude = true;
    std::string cue;
    float doppler = 1.0f;
    std::int32_t voice = -1;
};

struct ReverbZone {
    std::string preset = "room";
    glm::vec3 min{-1.0f, -1.0f, -1.0f};  // node-local box
    glm::vec3 max{1.0f, 1.0f, 1.0f};
    float blend = 2.0f;
};

} // namespace kx
