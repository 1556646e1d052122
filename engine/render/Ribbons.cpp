/*
 * Turns a particle emitter's trail into point data for drawing. BuildRibbonPoints lists the trail
 * and the head in a RibbonWork, sums the lengths from the last point back to the first and cuts
 * the list at its breaks; AppendRibbonStrip then writes each piece, with colour and size blended
 * from start to end or read through SampleCurve. The work's start carries the cut from one call to
 * the next, so the ends must be passed in rising order.
 */
#include "render/Ribbons.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "scene/components/Effects.h"

namespace kx {

namespace {

template <typename T> T Sample(const std::vector<T>& stops, float t) {
    const size_t n = stops.size();
    const float u = float(n - 1) * std::clamp(t, 0.0f, 1.0f);
    const size_t a = std::min(size_t(std::floor(u)), n - 1);
    const size_t b = std::min(a + 1, n - 1);
    const float f = u - float(a);
    return stops[a] * (1.0f - f) + stops[b] * f;
}

} // namespace

glm::vec4 SampleCurve(const std::vector<glm::vec4>& stops, float t) {
    return stops.empty() ? glm::vec4(0.0f) : Sample(stops, t);
}

float SampleCurve(const std::vector<float>& stops, float t) { return stops.empty() ? 0.0f : Sample(stops, t); }

void AppendRibbonStrip(RibbonWork& work, size_t end, std::vector<glm::vec4>& points, std::vector<RibbonStrip>& strips) {
    const ParticleEmitter& e = *work.emitter;
    if (end > work.start + 1) {
        // `first` counts vec4s and is read before this strip's are added; `count` counts points of
        // three vec4s.
        strips.push_back({work.emitter, uint32_t(points.size()), uint32_t(end - work.start)});
        for (size_t i = work.start; i < end; ++i) {
            const RibbonWork::Point& p = work.list[i];
            const glm::vec4 colour = e.color_curve.empty() ? e.color_start * (1.0f - p.t) + e.color_end * p.t
                                                           : SampleCurve(e.color_curve, p.t);
            const float size = e.size_curve.empty() ? e.size_start * (1.0f - p.t) + e.size_end * p.t
                                                    : SampleCurve(e.size_curve, p.t);
            points.emplace_back(p.position, std::max(0.0f, size));
            points.emplace_back(glm::vec3(colour) * e.brightness, colour.a);
            points.emplace_back(p.remaining / work.texture_length, 0.0f, 0.0f, 0.0f);
        }
    }
    work.start = end;
}

uint32_t BuildRibbonPoints(const ParticleEmitter& emitter, std::vector<glm::vec4>& points,
                           std::vector<RibbonStrip>& strips) {
    RibbonWork work;
    work.emitter = &emitter;
    work.list.reserve(emitter.ribbon_trail.size() + 1);
    for (const RibbonTrailPoint& p : emitter.ribbon_trail)
        work.list.push_back({p.position, std::clamp(p.age / std::max(p.lifetime, 1e-4f), 0.0f, 1.0f), p.breaks, 0.0f});
    if (emitter.ribbon_head_present) work.list.push_back({emitter.ribbon_head, 0.0f, false, 0.0f});
    const size_t n = work.list.size();
    if (n < 2) return 0;
    // Gaps across breaks are summed too, so the texture distance runs on through the whole ribbon.
    for (size_t i = n - 1; i-- > 0;)
        work.list[i].remaining = work.list[i + 1].remaining + glm::distance(work.list[i].position, work.list[i + 1].position);
    // Negated so that a NaN length is turned away as well.
    if (!(work.list[0].remaining >= 0.001f)) return 0;
    work.texture_length = std::max(0.001f, emitter.ribbon_uv_length);
    const size_t before = points.size();
    for (size_t i = 1; i < n; ++i)
        if (work.list[i].breaks) AppendRibbonStrip(work, i, points, strips);
    AppendRibbonStrip(work, n, points, strips);
    return uint32_t((points.size() - before) / 3);
}

} // namespace kx
