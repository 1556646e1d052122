// Deformed geometry for the ray tracers: skinned, shape-key and cloth parts put into world space
// on the CPU, and hair strands turned into two crossed ribbons a segment.
#include <algorithm>
#include <cmath>

#include "render_data/Mesh.h"
#include "render/RayScene.h"
#include "render/RenderSettings.h"
#include "scene/components/Physics.h"

namespace kx {

namespace {

inline void Mix(uint64_t& hash, int64_t value) { hash = (hash ^ static_cast<uint64_t>(value)) * kChangeHashPrime; }

// Keeps four decimals: 1.23456 becomes 12346, and values that round to the same step hash alike.
inline int64_t Quantised(float v) { return std::llround(static_cast<double>(v) * 10000.0); }

} // namespace

// Leaves the part's vertices in the scratch arrays in world space, by one of three ways: the
// shape-key transform, the cloth transform or the joints.
BlasRecord RayScene::DeformPart(const DynamicPart& part, const RayCandidate& c) {
    const Mesh& m = *part.mesh;
    if (c.groom) return HairRibbons(*c.groom, m, part.key);
    const size_t n = m.vertices.size();
    scratch_positions.resize(n);
    scratch_normals.resize(n);
    int keys[kMaxMorphKeys];
    float weights[kMaxMorphKeys];
    int k = 0;
    if (c.weights && m.morph_target_count > 0 && !m.morph_data.empty()) {
        k = StrongestMorphWeights(*c.weights, m.morph_target_count, keys, weights);
        // The chosen keys and weights go into the hash for skinned parts too, because their
        // deformed vertices aren't hashed and joints alone wouldn't show a change of shape.
        for (int j = 0; j < k; ++j) {
            Mix(morph_hash, keys[j]);
            Mix(morph_hash, std::llround(static_cast<double>(weights[j]) * 10000.0));
        }
    }
    // Shape-key deltas: pairs of vec4 (position, normal) at (key x slots + slot) x 2 of the delta
    // area, which follows the header vec4 and the slot list packed four to a vec4.
    const size_t slots = m.morph_slot.empty() ? 0 : static_cast<size_t>(m.morphed_count);
    // For 10 vertices the slot list takes 3 vec4, so the deltas start at 4. With 6 slots, key 2
    // and slot 3 are at 4 + (2 x 6 + 3) x 2 = 34, and the normal is at 35.
    const size_t deltaBase = 1 + (n + 3) / 4;
    const bool morphOnly = c.has_morph_transform;
    const bool cloth = c.has_cloth && !morphOnly;
    const glm::mat4 M = morphOnly ? c.morph_transform : c.cloth_transform;
    // The inverse transpose keeps normals perpendicular to the surface under uneven scaling.
    const glm::mat3 normalM = glm::transpose(glm::inverse(glm::mat3(M)));
    for (size_t v = 0; v < n; ++v) {
        glm::vec3 p = m.vertices[v].position, nrm = m.vertices[v].normal;
        if (k > 0 && !cloth) {
            // A vertex without a valid slot has no deltas and keeps its base shape.
            const int s = v < m.morph_slot.size() ? m.morph_slot[v] : -1;
            if (s >= 0 && static_cast<size_t>(s) < slots) {
                for (int j = 0; j < k; ++j) {
                    const size_t at = deltaBase + (static_cast<size_t>(keys[j]) * slots + static_cast<size_t>(s)) * 2;
                    if (at + 1 >= m.morph_data.size()) continue;
                    p += weights[j] * glm::vec3(m.morph_data[at]);
                    nrm += weights[j] * glm::vec3(m.morph_data[at + 1]);
                }
            }
        }
        if (morphOnly || cloth) {
            scratch_positions[v] = glm::vec3(M * glm::vec4(p, 1.0f));
            scratch_normals[v] = normalM * nrm;
            // Cloth has no joints or weights in the signature, so its positions stand for it.
            if (cloth)
                for (int a = 0; a < 3; ++a) Mix(cloth_hash, Quantised(scratch_positions[v][a]));
        } else {
            const Vertex& vx = m.vertices[v];
            glm::mat4 S(0.0f);
            float sum = 0.0f;
            for (int i = 0; i < 4; ++i) {
                const float w = vx.weights[i];
                const int joint = static_cast<int>(vx.joints[i]);
                if (w > 0.0f && joint >= 0 && static_cast<size_t>(joint) < c.joints.size()) {
                    S += w * c.joints[joint];
                    sum += w;
                }
            }
            // sum only tells whether some joint applied; the weights aren't rescaled by it. A
            // vertex with none follows the first joint, since a zero matrix would collapse it to
            // the origin.
            if (!(sum > 0.0f)) S = c.joints.empty() ? glm::mat4(1.0f) : c.joints[0];
            // The joint matrices already lead to world space, so the renderer's own transform
            // isn't applied.
            scratch_positions[v] = glm::vec3(S * glm::vec4(p, 1.0f));
            scratch_normals[v] = glm::mat3(S) * nrm;
        }
    }
    int32_t* total = &skinned_built;
    if (morphOnly) {
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row) Mix(morph_hash, Quantised(M[col][row]));
        total = &morph_built;
    } else if (cloth) {
        total = &cloth_built;
    }
    // The deformed arrays are the scratch ones; AppendDeformedBlas reads them before anything else
    // writes there.
    return AppendDeformedBlas(part.key, &m, m.indices, scratch_positions, scratch_normals, &m, *total);
}

BlasRecord RayScene::HairRibbons(const HairGroom& g, const Mesh& r, uint64_t key) {
    const std::vector<glm::vec3>& pts = g.world_points;
    struct Strand {
        uint32_t first, count;
    };
    std::vector<Strand> strands;
    size_t segments = 0;
    // Each segment takes six indices and each point two vertices, so half of the first index is
    // the segment's first point.
    for (size_t i = 0; i + 5 < r.indices.size(); i += 6) {
        const uint32_t b = r.indices[i] / 2;
        if (static_cast<size_t>(b) + 1 >= pts.size()) continue;
        ++segments;
        // A segment starting at the strand's last point extends it: segments 0, 1 and 2 give
        // points 0 to 3, and a segment at 5 then opens a new strand.
        if (!strands.empty() && strands.back().first + strands.back().count == b + 1) ++strands.back().count;
        else strands.push_back({b, 2});
    }
    // Above 4000 segments strands are thinned out: 10000 give a stride of 3, so one strand in
    // three stays, about 1.73 times as wide, which makes up part of the lost coverage.
    const size_t stride = std::max<size_t>(1, (segments + 3999) / 4000);
    const float widthScale = std::sqrt(static_cast<float>(stride));
    glm::vec3 centre(0.0f);
    for (const glm::vec3& p : pts) centre += p;
    centre /= static_cast<float>(std::max<size_t>(1, pts.size()));

    scratch_positions.clear();
    scratch_normals.clear();
    scratch_indices.clear();
    for (size_t s = 0; s < strands.size(); s += stride) {
        const uint32_t f = strands[s].first, n = strands[s].count;
        const uint32_t base = static_cast<uint32_t>(scratch_positions.size());
        glm::vec3 side(0.0f);
        auto P = [&](int x) { return pts[f + static_cast<uint32_t>(x)]; };
        for (int j = 0; j < static_cast<int>(n); ++j) {
            glm::vec3 tangent = P(std::min(j + 1, static_cast<int>(n) - 1)) - P(std::max(j - 1, 0));
            const float tl = glm::length(tangent);
            tangent = tl > 1e-9f ? tangent / tl : glm::vec3(0.0f, -1.0f, 0.0f);
            // Carries the last side vector along, made perpendicular to the new tangent, so the
            // ribbon doesn't spin from point to point. At the strand's start or a sharp turn
            // almost nothing is left of it, and an axis well away from the tangent gives a new
            // one.
            side = side - glm::dot(side, tangent) * tangent;
            if (glm::dot(side, side) < 1e-8f) {
                const glm::vec3 ref = std::fabs(tangent.y) < 0.9f ? glm::vec3(0, 1, 0) : glm::vec3(1, 0, 0);
                side = glm::cross(tangent, ref);
            }
            side = glm::normalize(side);
            const glm::vec3 second = glm::normalize(glm::cross(tangent, side));
            const float q = n >= 2 ? static_cast<float>(j) / static_cast<float>(n - 1) : 0.0f;
            // Narrows from root to tip: with a width of 0.002, a tip of 0.25 and a stride of 4,
            // the half width goes from 0.002 to 0.0005.
            const float h = (q * g.tip + (1.0f - q)) * (g.width * 0.5f) * widthScale;
            const glm::vec3 d = P(j) - centre;
            glm::vec3 A = second, B = side;
            if (glm::dot(d, d) > 1e-12f) {
                const glm::vec3 dn = d / glm::length(d);
                const glm::vec3 a = glm::dot(second, d) < 0.0f ? -second : second;
                const glm::vec3 b = glm::dot(side, d) < 0.0f ? -side : side;
                // Normals lean away from the middle of the groom, so it shades more like a rounded
                // mass than flat strips. A goes to the ribbon spread along side, which faces along
                // second, and B to the other.
                A = glm::normalize(0.6f * dn + 0.4f * a);
                B = glm::normalize(0.6f * dn + 0.4f * b);
            }
            const glm::vec3 p = P(j);
            scratch_positions.insert(scratch_positions.end(), {p - h * side, p + h * side, p - h * second, p + h * second});
            scratch_normals.insert(scratch_normals.end(), {A, A, B, B});
        }
        // Four vertices a point give four triangles a segment, two for each ribbon.
        for (uint32_t j = 0; j + 1 < n; ++j) {
            const uint32_t b = base + 4 * j;
            scratch_indices.insert(scratch_indices.end(),
                                  {b, b + 4, b + 1, b + 1, b + 4, b + 5, b + 2, b + 6, b + 3, b + 3, b + 6, b + 7});
        }
    }
    // The groom serves as the identity, so its tree is refitted while the triangle count stays the
    // same.
    return AppendDeformedBlas(key, &g, scratch_indices, scratch_positions, scratch_normals, nullptr, hair_built);
}

} // namespace kx
