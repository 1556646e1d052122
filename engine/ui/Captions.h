#pragma once
// The queue of subtitles and sound captions shown by the interface.
#include <deque>
#include <string>

namespace kx {

struct Caption {
    std::string speaker;
    std::string text;
    float time_left = 0.0f;
    bool is_sound = false;
};

struct Captions {
    std::deque<Caption> items;
};

} // namespace kx
