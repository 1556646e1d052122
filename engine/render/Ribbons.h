#pragma once
// Ribbon strips: a ribbon emitter's trail turned into the points the ribbon vertex programs of
// both renderers read, three vec4 a point: (position, width), (colour x brightness, alpha),
// (distance to the ribbon's last point / texture length, 0, 0, 0). Main thread only.
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

struct ParticleEmitter;

// One strip: its emitter, the index of its first vec4 in the shared point array and its points.
struct RibbonStrip {
    const ParticleEmitter* emitter = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
};

// Appends the emitter's strips (trail and head point) to `points` and `strips`; returns the
// number of points written (0 for fewer than two points or a trail shorter than 1 mm).
uint32_t BuildRibbonPoints(const ParticleEmitter& emitter, std::vector<glm::vec4>& points,
                           std::vector<RibbonStrip>& strips);

// The listed points of one ribbon while it is built: position, t (0 head .. 1 oldest), break,
// remaining length to the last point.
struct RibbonWork {
    struct Point {
        glm::vec3 position{0.0f};
        float t = 0.0f;
        bool breaks = false;
        float remaining = 0.0f;
    };
    const ParticleEmitter* emitter = nullptr;
    std::vector<Point> list;
    float texture_length = 1.0f;
    size_t start = 0;
};

// Writes the points from the work's strip start up to `end` (not included) as one strip when it
// holds two or more; the strip start becomes `end` either way.
void AppendRibbonStrip(RibbonWork& work, size_t end, std::vector<glm::vec4>& points, std::vector<RibbonStrip>& strips);

// A colour or size curve sampled at t in 0..1: u = (stops - 1) t, linear between the stops
// floor(u) and the next, both clamped to the last.
glm::vec4 SampleCurve(const std::vector<glm::vec4>& stops, float t);
float SampleCurve(const std::vector<float>& stops, float t);

} // namespace kx
