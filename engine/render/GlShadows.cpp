/*
 * Does the arithmetic behind the shadow maps on the CPU, without an OpenGL call: it fits four
 * cascades to the camera, picks the lamps that get tiles, hands out those tiles and builds each
 * lamp face's matrix. Records of what was drawn before are then compared exactly with this frame's
 * values. The result feeds a mode from -1 to 2 that says how much of a face or cascade can be
 * kept. The tile table carries state from frame to frame, so a lamp is looked up there before it
 * is given new tiles.
 */
#include "render/GlShadows.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/vec2.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include "scene/Camera.h"

namespace kx {

// The near plane must be above zero, since the splits divide by it.
void SunCascades(CascadeSet& out, const glm::vec3& sun_dir, const Camera& camera, float aspect,
                 float shadowDistance, int32_t resolution) {
    out = CascadeSet{};
    const float nearD = camera.near_plane;
    const float farD = std::min(camera.far_plane, shadowDistance);
    const float w = 1.0f - 0.8f;
    float split[4];
    for (int i = 1; i <= 4; ++i) {
        const float t = static_cast<float>(i) * 0.25f;
        // Blends 80% logarithmic with 20% even spacing. For 0.1 to 100 the first split is 0.45 +
        // 5.02, about 5.47; at t = 1 both parts meet at farD.
        split[i - 1] = std::pow(farD / nearD, t) * nearD * 0.8f + (nearD + (farD - nearD) * t) * w;
    }
    out.splits = glm::vec4(split[0], split[1], split[2], split[3]);
    // lookAt needs an up vector that isn't parallel to the view, so a nearly vertical sun switches
    // to z.
    const glm::vec3 up = std::fabs(sun_dir.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
    const glm::mat4 lightView = glm::lookAt(glm::vec3(0.0f), sun_dir, up);
    const glm::vec3 fwd = camera.Forward(), right = camera.Right();
    const glm::vec3 upc = glm::cross(right, fwd);
    const float res = static_cast<float>(std::max(1, resolution));
    for (int c = 0; c < 4; ++c) {
        const float d0 = c == 0 ? nearD : split[c - 1], d1 = split[c];
        glm::vec3 corners[8];
        int k = 0;
        for (float d : {d0, d1}) {
            const float hh = camera.orthographic ? camera.ortho_height * 0.5f
                                                 : std::tan(glm::radians(camera.VerticalFov()) * 0.5f) * d;
            const float hw = hh * aspect;
            for (float sx : {-1.0f, 1.0f})
                for (float sy : {-1.0f, 1.0f}) corners[k++] = camera.position + fwd * d + right * (sx * hw) + upc * (sy * hh);
        }
        glm::vec3 centre(0.0f);
        for (const glm::vec3& p : corners) centre += p;
        centre /= 8.0f;
        float r = 0.0f;
        for (const glm::vec3& p : corners) r = std::max(r, glm::length(p - centre));
        // A sphere round the slice keeps its radius when the camera turns; rounding up to 1/16
        // hides float noise, so the texel size holds still as well.
        r = std::ceil(r * 16.0f) / 16.0f;
        const float t = 2.0f * r / res;
        glm::vec3 lc(lightView * glm::vec4(centre, 1.0f));
        // Moves the centre in whole texels, so shadow edges don't crawl as the camera moves. With
        // r = 8 and 2048 texels a step is 0.0078125.
        lc.x = std::floor(lc.x / t) * t;
        lc.y = std::floor(lc.y / t) * t;
        // The near side reaches 150 units further towards the light, so casters outside the sphere
        // still throw shadows into it; `depth` below is this same range.
        const glm::mat4 proj = glm::ortho(lc.x - r, lc.x + r, lc.y - r, lc.y + r, -lc.z - r - 150.0f, r - lc.z);
        out.matrix[c] = proj * lightView;
        out.texel[c] = t;
        out.depth[c] = 2.0f * r + 150.0f;
    }
}

// The lowest score goes first, and equal scores keep their order.
std::vector<ShadowCandidate> ChooseShadowLamps(std::vector<ShadowCandidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ShadowCandidate& a, const ShadowCandidate& b) { return a.score < b.score; });
    std::vector<ShadowCandidate> taken;
    int faces = 0;
    for (const ShadowCandidate& c : candidates) {
        const int n = c.spot ? 1 : 6;
        // Skips rather than stops: with three tiles left a six-face lamp is passed over, but a
        // later spot still fits.
        if (faces + n > kLampTiles) continue;
        faces += n;
        taken.push_back(c);
    }
    return taken;
}

int32_t ShadowTileTable::Find(uint64_t key, int32_t count, uint64_t frame) {
    for (Assignment& a : assignments)
        if (a.key == key && a.count == count) {
            // The stamp protects these tiles from Allocate for the rest of the frame, so look up
            // lamps that should keep their tiles before allocating for others.
            a.frame = frame;
            return a.first;
        }
    return -1;
}

// Call it only after Find has missed: it doesn't look for tiles the key already holds, and would
// add a second assignment.
int32_t ShadowTileTable::Allocate(uint64_t key, int32_t count, uint64_t frame, LampFaceRecord records[kLampTiles]) {
    if (count < 1 || count > kLampTiles) return -1;
    uint8_t state[kLampTiles] = {};   // 0 free, 1 held, 2 taken this frame
    for (const Assignment& a : assignments)
        for (int32_t t = a.first; t < a.first + a.count && t < kLampTiles; ++t)
            state[t] = std::max<uint8_t>(state[t], a.frame == frame ? 2 : 1);
    auto runFits = [&](int32_t i, uint8_t limit) {
        for (int32_t t = i; t < i + count; ++t)
            if (state[t] > limit) return false;
        return true;
    };
    int32_t found = -1;
    for (int32_t i = 0; i + count <= kLampTiles && found < 0; ++i)
        if (runFits(i, 0)) found = i;
    // With no free run left, takes tiles from lamps not stamped this frame.
    for (int32_t i = 0; i + count <= kLampTiles && found < 0; ++i)
        if (runFits(i, 1)) found = i;
    if (found < 0) return -1;
    assignments.erase(std::remove_if(assignments.begin(), assignments.end(),
                                     [&](const Assignment& a) {
                                         // Any overlap drops the whole assignment, so its tiles
                                         // outside the run become free. A lamp on tiles 0 to 5
                                         // goes if the run starts at 5 and stays if it starts at
                                         // 6.
                                         return a.first < found + count && found < a.first + a.count;
                                     }),
                      assignments.end());
    // The tiles still hold the former owner's depth, so their records must not match.
    for (int32_t t = found; t < found + count; ++t) records[t].valid = false;
    assignments.push_back(Assignment{key, found, count, frame});
    return found;
}

glm::mat4 LampFaceMatrix(const glm::vec3& p, float range, bool spot, const glm::vec3& facing, float outer, int face,
                         float spotMargin) {
    if (spot) {
        const glm::vec3 up = std::fabs(facing.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
        // `outer` is the half angle in radians; the cap keeps the projection well short of 180
        // degrees, where it breaks down.
        const float fov = std::min(glm::radians(170.0f), 2.0f * outer + spotMargin);
        return glm::perspective(fov, 1.0f, 0.05f, range) * glm::lookAt(p, p + facing, up);
    }
    static const glm::vec3 dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    static const glm::vec3 ups[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
    const int f = std::clamp(face, 0, 5);
    // About 90.7 degrees instead of 90, so neighbouring cube faces overlap by a thin border.
    const float fov = 2.0f * std::atan(1.01171875f);
    return glm::perspective(fov, 1.0f, 0.05f, range) * glm::lookAt(p, p + dirs[f], ups[f]);
}

bool FaceRecordMatches(const LampFaceRecord& r, uint64_t key, const glm::mat4& m, const glm::vec4& clip,
                       uint64_t hash) {
    if (!r.valid || r.key != key || r.static_hash != hash) return false;
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < 4; ++k)
            if (!(r.matrix[c][k] == m[c][k])) return false;
        if (!(r.clip[c] == clip[c])) return false;
    }
    return true;
}

uint64_t StaticCasterHash(uint32_t handle, uint32_t serial) {
    // Multiplying by an odd number and the shift-xor can both be undone, so different handle and
    // serial pairs give different hashes.
    const uint64_t x = ((static_cast<uint64_t>(handle) << 32) | serial) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 29);
}

// -1 keeps the face as it is, 0 does without the static layer, 1 needs that layer made afresh and
// 2 reuses it. `hadDynamic` blocks -1 because a moving caster that has left is still in the old
// depth: that frame gets 2 if the layer is cached.
int KeepMode(bool cacheOn, bool hasStaticLayer, bool matches, bool hadDynamic, bool staticCached, bool hasDynamic,
             bool dynamicVg) {
    const bool match = cacheOn && matches;
    if (match && !hasDynamic && !hadDynamic) return -1;
    if (!cacheOn || !hasStaticLayer || dynamicVg) return 0;
    if (match && staticCached) return 2;
    return 1;
}

int FaceMode(bool cacheOn, bool hasStaticAtlas, bool matches, const LampFaceRecord& record, bool hasDynamic,
             bool dynamicVg) {
    return KeepMode(cacheOn, hasStaticAtlas, matches, record.has_dynamic, record.static_cached, hasDynamic, dynamicVg);
}

int CascadeMode(bool cacheOn, bool hasStaticLayer, bool fitMatches, bool matches, const CascadeRecord& record,
                bool hasDynamic, bool dynamicVg, uint32_t stillCasters) {
    const int mode =
        KeepMode(cacheOn, hasStaticLayer, matches, record.has_dynamic, record.static_cached, hasDynamic, dynamicVg);
    // With no still casters a static layer would be empty.
    if (mode > 0 && stillCasters == 0) return 0;
    // A fit that has just changed, as under a moving camera, isn't worth a new static layer.
    return mode == 1 && !fitMatches ? 0 : mode;
}

glm::ivec4 CascadeTexels(const glm::mat4& m, const glm::vec3& centre, const glm::vec3& half, int32_t res) {
    glm::vec2 lo(1e30f), hi(-1e30f);
    for (int k = 0; k < 8; ++k) {
        const glm::vec3 corner = centre + half * glm::vec3(k & 1 ? 1 : -1, k & 2 ? 1 : -1, k & 4 ? 1 : -1);
        const glm::vec4 clip = m * glm::vec4(corner, 1.0f);
        const glm::vec2 texel = (glm::vec2(clip) / clip.w * 0.5f + 0.5f) * static_cast<float>(res);
        lo = glm::min(lo, texel);
        hi = glm::max(hi, texel);
    }
    const float top = static_cast<float>(res);
    // One texel of margin each way, as a half-open rectangle: 10.3 to 20.6 becomes 9 to 22. A box
    // off the map clamps to one edge and comes out empty.
    const glm::vec2 a = glm::clamp(glm::floor(lo) - 1.0f, glm::vec2(0.0f), glm::vec2(top));
    const glm::vec2 b = glm::clamp(glm::ceil(hi) + 1.0f, glm::vec2(0.0f), glm::vec2(top));
    if (!(a.x < b.x && a.y < b.y)) return glm::ivec4(0);
    return glm::ivec4(static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x), static_cast<int>(b.y));
}

glm::ivec4 UniteTexels(const glm::ivec4& a, const glm::ivec4& b) {
    const bool emptyA = a.x >= a.z || a.y >= a.w, emptyB = b.x >= b.z || b.y >= b.w;
    // Empty rectangles are sorted out first, or an all-zero one would drag the union's corner to
    // 0, 0.
    if (emptyA) return emptyB ? glm::ivec4(0) : b;
    if (emptyB) return a;
    return glm::ivec4(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.z, b.z), std::max(a.w, b.w));
}

bool CascadeRecordMatches(const CascadeRecord& r, const glm::mat4& matrix, const glm::vec3& camera,
                          int32_t resolution, uint64_t staticHash, uint32_t casters) {
    return r.static_hash == staticHash && r.casters == casters && CascadeFitMatches(r, matrix, camera, resolution);
}

bool CascadeFitMatches(const CascadeRecord& r, const glm::mat4& matrix, const glm::vec3& camera, int32_t resolution) {
    if (!r.valid || r.resolution != resolution) return false;
    // Snapping can leave the matrix unchanged after a small camera move, so the position is
    // compared too.
    for (int k = 0; k < 3; ++k)
        if (!(r.camera[k] == camera[k])) return false;
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row)
            if (!(r.matrix[col][row] == matrix[col][row])) return false;
    return true;
}

} // namespace kx
