#pragma once
// Pictures the engine saved, read back for the tests that look at them: where a strong colour
// shows (how many pixels, their mean position and their rows), how much near-black a region
// holds, and how far two pictures of one size differ.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "StbImage.h"

namespace e2e {

struct Blob {
    int pixels = 0;
    float x = 0.0f, y = 0.0f;
    int top = 1 << 30, bottom = -1;
    int left = 1 << 30, right = -1;
    int Width() const { return right >= left ? right - left + 1 : 0; }
};

struct Picture {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;

    // Pixels whose `channel` is well above the other two (a cube of that colour), in the columns
    // from_x to to_x.
    Blob Find(int channel, int from_x = 0, int to_x = 1 << 30) const {
        Blob b;
        for (int y = 0; y < h; ++y)
            for (int x = std::max(0, from_x); x < std::min(w, to_x); ++x) {
                const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                const int c = p[channel], o1 = p[(channel + 1) % 3], o2 = p[(channel + 2) % 3];
                if (c < 110 || c < o1 + 50 || c < o2 + 50) continue;
                ++b.pixels;
                b.x += static_cast<float>(x);
                b.y += static_cast<float>(y);
                b.top = std::min(b.top, y);
                b.bottom = std::max(b.bottom, y);
                b.left = std::min(b.left, x);
                b.right = std::max(b.right, x);
            }
        if (b.pixels) {
            b.x /= static_cast<float>(b.pixels);
            b.y /= static_cast<float>(b.pixels);
        }
        return b;
    }
    // Pixels in the columns x0..x1 and rows y0..y1 that `match` (r, g, b) accepts.
    template <class Match> int Count(int x0, int x1, int y0, int y1, Match match) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
                const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                n += match(int(p[0]), int(p[1]), int(p[2])) ? 1 : 0;
            }
        return n;
    }
    // Near-black pixels in the columns x0..x1 and rows y0..y1.
    int Dark(int x0, int x1, int y0, int y1) const {
        int n = 0;
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
                const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
                n += std::max({p[0], p[1], p[2]}) < 90 ? 1 : 0;
            }
        return n;
    }
};

// The picture at `path` as RGB; empty when it can't be read.
inline Picture LoadPicture(const std::string& path) {
    Picture p;
    int n = 0;
    stbi_uc* px = stbi_load(path.c_str(), &p.w, &p.h, &n, 3);
    if (!px) return p;
    p.rgb.assign(px, px + static_cast<size_t>(p.w) * p.h * 3);
    stbi_image_free(px);
    return p;
}

// The mean difference of two pictures of one size, per channel.
inline double MeanDifference(const Picture& a, const Picture& b) {
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    return sum / double(std::max<size_t>(a.rgb.size(), 1));
}

// The same over the columns x0..x1 and rows y0..y1 only.
inline double MeanDifference(const Picture& a, const Picture& b, int x0, int x1, int y0, int y1) {
    double sum = 0;
    size_t n = 0;
    for (int y = std::max(0, y0); y < std::min(a.h, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(a.w, x1); ++x)
            for (int c = 0; c < 3; ++c, ++n) {
                const size_t i = (static_cast<size_t>(y) * a.w + x) * 3 + c;
                sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
            }
    return sum / double(std::max<size_t>(n, 1));
}

// The two numbers of the log line "lua: screen  <name>  x  y" (empty when it has none).
inline std::vector<double> ScreenPoint(const std::string& log, const std::string& name) {
    const std::string key = "lua: screen  " + name + "  ";
    const size_t at = log.find(key);
    if (at == std::string::npos) return {};
    std::istringstream line(log.substr(at + key.size(), log.find('\n', at) - at - key.size()));
    double x = 0, y = 0;
    if (!(line >> x >> y)) return {};
    return {x, y};
}

} // namespace e2e
