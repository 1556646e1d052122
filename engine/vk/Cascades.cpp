/*
 * Fits up to four orthographic shadow boxes along the sun's direction to slices of the camera's
 * view, and sorts out what casts into each. The fitted set, or one that takes over stored
 * matrices, comes first. Masks with one bit per cascade are then made for the draws against that
 * set, and the sorting reads them by draw index, so set, masks and draw list must belong together.
 * Sorting splits casters into still ones, summed up in a hash that shows when they change, and
 * moving ones.
 */
#include "vk/Cascades.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/trigonometric.hpp>

#include "base/JobPool.h"
#include "render/GlDrawList.h"
#include "scene/Camera.h"
#include "vk/GpuCulling.h"
#include "vk/SceneGather.h"

namespace kx::vk {

namespace {

constexpr float kBlend = 0.8f;
// A plane with no normal and a huge negative distance: every centre gives -1e30, which is below
// minus any real radius, so the sphere test fails everywhere.
const glm::vec4 kRejectAll(0.0f, 0.0f, 0.0f, -1e30f);

// The corners of the view between two distances along the camera's axis.
void SliceCorners(const Camera& camera, float aspect, float nearD, float farD, glm::vec3 out[8]) {
    const glm::vec3 f = camera.Forward(), r = camera.Right(), u = camera.Up();
    int k = 0;
    for (float d : {nearD, farD}) {
        const glm::vec2 half = camera.HalfExtentAt(d, aspect);
        const float w = half.x, h = half.y;
        const glm::vec3 c = camera.position + f * d;
        for (float sx : {-1.0f, 1.0f})
            for (float sy : {-1.0f, 1.0f}) out[k++] = c + r * (sx * w) + u * (sy * h);
    }
}

} // namespace

CascadeSet FitCascades(const Camera& camera, const CascadeInputs& in) {
    CascadeSet s;
    s.count = std::clamp(in.count, 1, 4);
    s.sliceCulling = in.sliceCulling;
    // The lower limit keeps the division f / n below finite, and f is never less than n, so the
    // splits can't run backwards.
    const float n = std::max(0.05f, camera.near_plane);
    const float f = std::max(n, std::min(camera.far_plane, in.shadowDistance));
    s.splits[0] = n;
    for (int i = 1; i <= 4; ++i) s.splits[i] = f;
    for (int i = 1; i <= s.count; ++i) {
        const float t = float(i) / float(s.count);
        const float logarithmic = n * std::pow(f / n, t), linear = n + t * (f - n);
        // Mixes an even and a logarithmic division. With n = 0.1, f = 100 and four cascades, the
        // second split has 50.05 linear and 3.16 logarithmic, which gives about 12.5.
        s.splits[i] = linear + (logarithmic - linear) * kBlend;
    }
    const glm::vec3 L = glm::length(in.sunDirection) > 0.0f ? glm::normalize(in.sunDirection) : glm::vec3(0, -1, 0);
    const glm::vec3 F = camera.Forward();
    glm::vec4 sides[6];
    FrustumPlanes(camera.ProjectionMatrix(in.aspect) * camera.ViewMatrix(), sides);
    if (in.stored) {
        // Stored matrices were fitted for an earlier camera. Slice planes, sweep lengths and
        // margins aren't filled in here, and this flag makes CascadeMasks leave out the test that
        // needs them.
        s.reused = true;
        for (int c = 0; c < s.count; ++c) {
            s.matrix[c] = in.stored->matrix[c];
            s.farSplit[c] = in.stored->farSplit[c];
            s.size[c] = in.stored->size[c];
            FrustumPlanes(s.matrix[c], s.cullingPlanes[c]);
        }
    } else {
        for (int c = 0; c < s.count; ++c) {
            glm::vec3 corners[8];
            SliceCorners(camera, in.aspect, s.splits[c], s.splits[c + 1], corners);
            glm::vec3 centre(0.0f);
            for (const glm::vec3& p : corners) centre += p / 8.0f;
            float radius = 0.0f;
            for (const glm::vec3& p : corners) radius = std::max(radius, glm::length(p - centre));
            // A sphere around the slice keeps its size when the camera turns. Rounding up to
            // sixteenths hides small numeric changes: 10.01 becomes 10.0625.
            radius = std::ceil(radius * 16.0f) * 0.0625f;
            // lookAt needs an up vector that isn't parallel to the view, so a nearly vertical sun
            // takes the z axis.
            const glm::vec3 up = std::fabs(L.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
            glm::mat4 view = glm::lookAt(centre - L * radius, centre, up);
            const float texel = 2.0f * radius / float(std::max(1, in.resolution));
            // Moves the box in whole texels, so shadow edges don't shimmer as the camera moves.
            // With radius 16 and 2048 texels a texel is 0.015625, and an offset of 5.03 becomes
            // 5.015625.
            view[3].x -= std::fmod(view[3].x, texel);
            view[3].y -= std::fmod(view[3].y, texel);
            const glm::mat4 projection = glm::ortho(-radius, radius, -radius, radius, 0.0f, 2.0f * radius);
            s.matrix[c] = projection * view;
            s.farSplit[c] = s.splits[c + 1];
            s.size[c] = s.sweepLength[c] = 2.0f * radius;
            s.margin[c] = radius * 0.02f + 0.25f;
            FrustumPlanes(s.matrix[c], s.cullingPlanes[c]);
            for (int i = 0; i < 4; ++i) s.slicePlanes[c][i] = sides[i];
            const float len = s.splits[c + 1] - s.splits[c];
            const float along = glm::dot(F, camera.position);
            // The slice is widened along the view by a tenth of its length in front and a fifth
            // behind. For 10 to 30 the planes stand at 8 and 34; the near one never goes behind
            // the camera.
            s.slicePlanes[c][4] = glm::vec4(F, -(std::max(0.0f, s.splits[c] - 0.1f * len) + along));
            s.slicePlanes[c][5] = glm::vec4(-F, s.splits[c + 1] + 0.2f * len + along);
        }
    }
    // Unused cascades repeat the last matrix and size, so all four entries are defined, while
    // their planes reject every caster.
    for (int c = s.count; c < 4; ++c) {
        s.matrix[c] = s.matrix[c - 1];
        s.farSplit[c] = f;
        s.size[c] = s.size[c - 1];
        for (glm::vec4& p : s.cullingPlanes[c]) p = kRejectAll;
    }
    return s;
}

namespace {

bool StillDraw(const Draw& d, const std::function<bool(const Draw&)>& movesOnGpu) {
    // Still means the shadow can stay the same between frames: an identity to recognise it by, no
    // joints, morph or fade, and no movement on the GPU. An empty movesOnGpu counts as no
    // movement.
    return d.staticId != 0 && d.jointBase < 0 && d.morphSlot < 0 && d.fade == 0 && !(movesOnGpu && movesOnGpu(d));
}

// The texels of a cascade layer a sphere may cover, rows counted from the top: the shadow views
// turn y over, so the layer's first row is the matrix's y = 1.
glm::ivec4 LayerTexels(const glm::mat4& matrix, const glm::vec3& centre, float radius, int32_t resolution) {
    const glm::ivec4 t = CascadeTexels(matrix, centre, glm::vec3(radius), resolution);
    if (t.x >= t.z || t.y >= t.w) return glm::ivec4(0);
    // Turning the rows over also swaps the ends: rows 100 to 300 of 1024 become 724 to 924, so the
    // smaller one stays first.
    return glm::ivec4(t.x, resolution - t.w, t.z, resolution - t.y);
}

void SortOpaqueCasters(const CascadeSet& set, int c, int32_t res, const CascadeCasterSources& in, CascadeCasters& out) {
    if (!in.opaque || !in.masks) return;
    const std::vector<Draw>& opaque = *in.opaque;
    for (size_t i = 0; i < opaque.size() && i < in.masks->size(); ++i) {
        if (!((*in.masks)[i] & (1u << c))) continue;
        const Draw& d = opaque[i];
        if (!StillDraw(d, in.movesOnGpu)) {
            out.moving = true;
            out.movingDraws.push_back(uint32_t(i));
            out.texels = UniteTexels(out.texels, LayerTexels(set.matrix[c], d.centre, d.radius, res));
            continue;
        }
        const uint32_t shape =
            d.firstIndex ^ (d.indexCount << 7) ^ (uint32_t(d.vertexOffset) << 13) ^ (d.material << 21);
        // Added up, so the order of the draws doesn't matter, and two equal casters don't cancel
        // out as they would with XOR. The shape part changes the hash when an owner keeps its id
        // but gets another mesh range or material.
        out.hash += StaticCasterHash(d.owner, d.staticId) ^ StaticCasterHash(shape, 0u);
        ++out.still;
        out.stillDraws.push_back(uint32_t(i));
    }
}

void SortClusterCasters(const CascadeSet& set, int c, const CascadeCasterSources& in, CascadeCasters& out) {
    if (!in.clusters) return;
    for (const ClusterDraw& d : *in.clusters) {
        if (!d.castsShadow || !SphereInCascade(set, c, in.sunDirection, d.centre, d.radius)) continue;
        // Cluster draws without a static id only set the flags; they add neither an index nor
        // texels.
        if (d.staticId == 0) {
            out.moving = out.movingClusters = true;
            continue;
        }
        const uint32_t shape = d.clusterBase ^ (d.clusterCount << 9) ^ (d.vertexOffset << 15) ^ (d.material << 22);
        // The detail level is part of the hash, so a change of it counts as a change of the
        // casters. The added 2 keeps this value from ever being the 0 used for opaque draws.
        out.hash += StaticCasterHash(d.owner, d.staticId) ^ StaticCasterHash(shape, in.clusterDetail * 4u + 2u);
        ++out.still;
    }
}

} // namespace

void SortCascadeCasters(const CascadeSet& set, int c, int32_t res, const CascadeCasterSources& in,
                        CascadeCasters& out) {
    // Cleared before the range check, so a cascade outside the set gives an empty result and not
    // the previous one.
    out = CascadeCasters{};
    if (c < 0 || c >= std::min(set.count, 4)) return;
    // A sprite may fall anywhere in the layer.
    if (in.sprites) {
        out.moving = true;
        out.texels = glm::ivec4(0, 0, res, res);
    }
    SortOpaqueCasters(set, c, res, in, out);
    SortClusterCasters(set, c, in, out);
}

void CascadeMasks(const std::vector<Draw>& draws, const CascadeSet& set, const glm::vec3& sunDirection, bool sweep,
                  std::vector<uint8_t>& masks) {
    masks.assign(draws.size(), 0);
    const glm::vec3 L = glm::length(sunDirection) > 0.0f ? glm::normalize(sunDirection) : glm::vec3(0, -1, 0);
    const bool sliceTest = sweep && set.sliceCulling && !set.reused;
    // Ranges run in parallel without a lock: each index writes only its own byte in masks, and
    // everything else is read only.
    JobPool::ParallelFor(draws.size(), 512, [&](uint64_t first, uint64_t last) {
        for (uint64_t i = first; i < last; ++i) {
            const Draw& d = draws[i];
            if (!d.castsShadow) continue;
            uint8_t mask = 0;
            for (int c = 0; c < set.count; ++c) {
                bool inside = true;
                // Only the four side planes are tested. A caster between the sun and the box lies
                // outside its depth range, yet its shadow still falls inside.
                for (int k = 0; k < 4 && inside; ++k)
                    inside = glm::dot(glm::vec3(set.cullingPlanes[c][k]), d.centre) + set.cullingPlanes[c][k].w >= -d.radius;
                if (inside && sliceTest) {
                    // The caster's sphere moved the way the light goes: its shadow may reach the
                    // slice from outside it.
                    const glm::vec3 swept = d.centre + L * set.sweepLength[c];
                    const float r = d.radius + set.margin[c];
                    for (int k = 0; k < 6 && inside; ++k) {
                        const glm::vec4& p = set.slicePlanes[c][k];
                        const float a = glm::dot(glm::vec3(p), d.centre) + p.w, b = glm::dot(glm::vec3(p), swept) + p.w;
                        // Distance to a plane changes evenly along the sweep, so the larger of the
                        // two ends decides. A caster is dropped only if its whole path lies beyond
                        // one plane.
                        inside = std::max(a, b) >= -r;
                    }
                }
                // A draw that reaches cascades 0 and 2 ends up with mask 5.
                if (inside) mask |= uint8_t(1u << c);
            }
            masks[i] = mask;
        }
    });
}

} // namespace kx::vk
