#pragma once
// The level's cinematics.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

struct Cinematic {
    std::string name;
    float duration = 0.0f;
};

struct Cinematics {
    std::vector<Cinematic> list;
    int32_t frame = 0;
    int32_t playing = -1;
    int32_t queued = -1;
    float time = 0.0f;
    std::vector<uint32_t> hidden;
    float speed = 0.0f;
    float blend = 0.0f;
    bool letterbox = false;
    bool skippable = true;
    float fov = 70.0f;
    float elapsed = 0.0f;
    std::vector<std::string> events;
};

} // namespace kx
