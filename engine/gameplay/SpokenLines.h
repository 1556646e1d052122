#pragma once
// Spoken lines, the subtitles' speech state, face rigs and lip sync.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx {

struct SpokenLine {
    std::string id;
    std::string speaker;
    std::string text;
    std::string sound;
    float duration = 0.0f;
};

struct SpokenLines {
    std::unordered_map<std::string, SpokenLine> lines;   // by id
    std::map<std::string, std::string> speaker_colors;
    std::vector<uint32_t> face_rigs;
    std::vector<std::string> playing;
    std::string subtitle;   // the subtitle now shown, which the narrator reads
    // Copied from the accessibility settings by the application's accessibility step.
    bool subtitles = true;
    float subtitle_size = 1.0f;
    float subtitle_background = 0.6f;
    bool speaker_names = true;
    bool speaker_colours = true;
    bool high_contrast = false;
};

} // namespace kx
