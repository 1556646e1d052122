#pragma once
// A picture file read back as RGB for the capture tests; empty when it can't be read.
#include <cstdint>
#include <string>
#include <vector>

#include <stb_image.h>

namespace scripttest {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

inline Picture LoadPicture(const std::string& path) {
    Picture p;
    int channels = 0;
    unsigned char* data = stbi_load(path.c_str(), &p.width, &p.height, &channels, 3);
    if (data) p.rgb.assign(data, data + static_cast<size_t>(p.width) * p.height * 3);
    stbi_image_free(data);
    return p;
}

} // namespace scripttest
