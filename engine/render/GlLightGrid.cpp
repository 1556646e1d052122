/*
 * Cuts the view into a grid of screen tiles and depth slices and works out which lamps each cell
 * must consider. MakeDepthRange fixes the slice spacing, which ClusterBox turns into boxes and
 * FragmentCell inverts for a pixel, so those formulas must change together. On the GPU path,
 * UploadClusterLights stores the depth range, lamp count and spheres in the LightClusters record.
 * DispatchClusterGrid then reads that record, so the upload has to come first. The lit programs
 * see the result once BindLightClusters and SetClusterUniforms have run.
 */
#include "render/GlLightGrid.h"

#include <algorithm>
#include <cmath>

#include "render_data/GlLoader.h"
#include "render/Shader.h"

namespace kx {

namespace light_grid {

DepthRange MakeDepthRange(float nearDistance, float farDistance) {
    DepthRange r;
    // The two lower limits keep the ratio at 2 or more, so the logarithm is positive and the
    // division finite. Near 0.01 and far 0.05 become 0.05 and 0.1, with scale 24 / ln 2, about
    // 34.6.
    r.near_distance = std::max(0.05f, nearDistance);
    r.far_distance = std::max(2.0f * r.near_distance, farDistance);
    r.depth_scale = static_cast<float>(kSlices) / std::log(r.far_distance / r.near_distance);
    return r;
}

Box ClusterBox(int cluster, const DepthRange& range, glm::vec2 tanHalf, glm::vec2 orthoHalf) {
    // Undoes ClusterIndex: cluster 200 gives x = 8, y = 12 % 9 = 3 and k = 200 / 144 = 1, and (1 *
    // 9 + 3) * 16 + 8 is 200 again.
    const int x = cluster % kTilesX;
    const int y = (cluster / kTilesX) % kTilesY;
    const int k = cluster / (kTilesX * kTilesY);
    const float ratio = range.far_distance / range.near_distance;
    // Equal ratios per slice rather than equal lengths: with near 1 and far 16, slice 6 starts at
    // 16^(6/24) = 2 and slice 12 at 4.
    const float zn = range.near_distance * std::pow(ratio, static_cast<float>(k) / kSlices);
    const float zf = range.near_distance * std::pow(ratio, static_cast<float>(k + 1) / kSlices);
    const glm::vec2 a0(-1.0f + 2.0f * x / kTilesX, -1.0f + 2.0f * y / kTilesY);
    const glm::vec2 a1(-1.0f + 2.0f * (x + 1) / kTilesX, -1.0f + 2.0f * (y + 1) / kTilesY);
    // Half extents of the view at the slice's two ends. A perspective view has orthoHalf 0, so
    // they grow with depth; an orthographic one has tanHalf 0, so both ends are equal.
    const glm::vec2 en = zn * tanHalf + orthoHalf, ef = zf * tanHalf + orthoHalf;
    Box b;
    // Which end reaches furthest depends on the side of the axis: a tile left of the centre has
    // its minimum x at the far end but its maximum at the near end. Both ends therefore go into
    // the bounds.
    const glm::vec2 c[4] = {a0 * en, a1 * en, a0 * ef, a1 * ef};
    glm::vec2 lo = c[0], hi = c[0];
    for (const glm::vec2& v : c) {
        lo = glm::min(lo, v);
        hi = glm::max(hi, v);
    }
    // The view looks down negative z, so the far end is the smaller z.
    b.min = glm::vec3(lo, -zf);
    b.max = glm::vec3(hi, -zn);
    return b;
}

bool SphereTouchesBox(const glm::vec4& sphere, const Box& box) {
    const glm::vec3 c(sphere);
    // Vector from the centre to the nearest point of the box. It is zero for a centre inside,
    // which therefore touches with any radius.
    const glm::vec3 d = glm::clamp(c, box.min, box.max) - c;
    return glm::dot(d, d) <= sphere.w * sphere.w;
}

std::vector<glm::vec4> ViewSpheres(const std::vector<GpuLight>& lights, const glm::mat4& view) {
    std::vector<glm::vec4> out;
    out.reserve(std::max<size_t>(1, lights.size()));
    for (const GpuLight& l : lights) {
        // The range is carried over unscaled, so the view matrix may rotate and move but must not
        // scale.
        const glm::vec4 centre = view * glm::vec4(glm::vec3(l.pos_range), 1.0f);
        out.emplace_back(glm::vec3(centre), l.pos_range.w);
    }
    if (out.empty()) out.emplace_back(0.0f);
    return out;
}

std::vector<std::vector<uint32_t>> AssignLights(const std::vector<glm::vec4>& spheres, uint32_t lightCount,
                                                const DepthRange& range, glm::vec2 tanHalf,
                                                glm::vec2 orthoHalf) {
    std::vector<std::vector<uint32_t>> lists(kClusters);
    const uint32_t n = std::min<uint32_t>(lightCount, static_cast<uint32_t>(spheres.size()));
    for (int c = 0; c < kClusters; ++c) {
        const Box box = ClusterBox(c, range, tanHalf, orthoHalf);
        // A full list stops the search, so in a crowded cluster the lamps latest in light order
        // are the ones left out.
        for (uint32_t i = 0; i < n && lists[c].size() < static_cast<size_t>(kMaxPerCluster); ++i)
            if (SphereTouchesBox(spheres[i], box)) lists[c].push_back(i);
    }
    return lists;
}

bool LightsReachBox(const std::vector<GpuLight>& lights, const glm::vec3& lo, const glm::vec3& hi) {
    if (lights.empty() || lights.size() > static_cast<size_t>(kMaxPerCluster)) return false;
    for (const GpuLight& l : lights) {
        if (l.params.w > 1.5f) return false;   // area lights keep their lists
        const glm::vec3 c(l.pos_range);
        // The farthest corner from the centre, axis by axis.
        const glm::vec3 far = glm::max(glm::abs(lo - c), glm::abs(hi - c));
        // Written as a negated comparison so that a NaN distance also answers false.
        if (!(glm::dot(far, far) <= l.pos_range.w * l.pos_range.w)) return false;
    }
    return true;
}

bool EveryLightPlain(const std::vector<GpuLight>& lights) {
    // The type is rounded to the nearest integer, and type 2 is an area light. A negative params.z
    // means no shadow tile. No lights at all answers true, unlike LightsReachBox.
    for (const GpuLight& l : lights)
        if (static_cast<int>(l.params.w + 0.5f) == 2 || l.dir.w > 0.5f || !(l.params.z < 0.0f)) return false;
    return true;
}

glm::ivec3 FragmentCell(glm::vec2 fragment, glm::vec2 screenSize, float viewDepth, const DepthRange& range) {
    // The 0.9999 limit keeps the right and top edges in the last tile: 0.9999 * 16 truncates to
    // 15, where 1.0 would give 16.
    const glm::vec2 t = glm::clamp(fragment / screenSize, glm::vec2(0.0f), glm::vec2(0.9999f)) *
                        glm::vec2(kTilesX, kTilesY);
    // Inverse of the spacing in ClusterBox. With near 1 and far 16 the scale is about 8.66, so
    // depth 5 gives 1.609 * 8.66 = 13.9, slice 13. Depths before near fall in slice 0, those past
    // far in the last slice.
    const float s = std::clamp(std::log(std::max(viewDepth, range.near_distance) / range.near_distance) *
                                   range.depth_scale,
                               0.0f, static_cast<float>(kSlices - 1));
    return {static_cast<int>(t.x), static_cast<int>(t.y), static_cast<int>(s)};
}

} // namespace light_grid

namespace {

// The buffer's contents replaced in fresh storage: writing over storage that queued draws still
// read would wait for them where the rasterizer runs on the CPU (see UploadBuffer).
void FillFreshBuffer(uint32_t buffer, const void* data, size_t bytes) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_DRAW);
    if (bytes) glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
}

} // namespace

void UploadClusterLights(LightClusters& grid, const std::vector<GpuLight>& lights, const glm::mat4& view,
                         float nearDistance, float farDistance) {
    if (grid.lights_buffer == 0) {
        GLuint names[4] = {};
        glGenBuffers(4, names);
        grid.lights_buffer = names[0];
        grid.ranges_buffer = names[1];
        grid.indices_buffer = names[2];
        grid.spheres_buffer = names[3];
        // These two depend only on the fixed cluster count, so they get their storage once; the
        // lights and spheres buffers are refilled at each upload.
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, grid.ranges_buffer);
        glBufferData(GL_SHADER_STORAGE_BUFFER, light_grid::kRangesBytes, nullptr, GL_DYNAMIC_DRAW);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, grid.indices_buffer);
        glBufferData(GL_SHADER_STORAGE_BUFFER, light_grid::kIndicesBytes, nullptr, GL_DYNAMIC_DRAW);
    }
    if (grid.whole_lamps_buffer == 0) glGenBuffers(1, &grid.whole_lamps_buffer);
    const light_grid::DepthRange range = light_grid::MakeDepthRange(nearDistance, farDistance);
    grid.near_distance = range.near_distance;
    grid.far_distance = range.far_distance;
    grid.depth_scale = range.depth_scale;

    std::vector<GpuLight> copy = lights;
    if (copy.empty()) copy.emplace_back();
    grid.spheres = light_grid::ViewSpheres(lights, view);
    // Counted from the caller's list, since the copy and the spheres hold one filler record when
    // it is empty; the cluster program is then told 0.
    grid.light_count = static_cast<int32_t>(lights.size());

    FillFreshBuffer(grid.lights_buffer, copy.data(), copy.size() * sizeof(GpuLight));
    FillFreshBuffer(grid.spheres_buffer, grid.spheres.data(), grid.spheres.size() * sizeof(glm::vec4));
    // The block is always its declared size; the lit programs read only the lamps they count.
    const size_t whole = std::min(copy.size(), static_cast<size_t>(LightClusters::kWholeWalkLamps));
    glBindBuffer(GL_UNIFORM_BUFFER, grid.whole_lamps_buffer);
    glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(LightClusters::kWholeWalkLamps * sizeof(GpuLight)),
                 nullptr, GL_STREAM_DRAW);
    // The new storage is undefined beyond these records, so a reader must stay within the lamp
    // count.
    glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(whole * sizeof(GpuLight)), copy.data());
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

void DispatchClusterGrid(LightClusters& grid, glm::vec2 tanHalf, glm::vec2 orthoHalf) {
    Shader& p = grid.program;
    p.Use();
    p.SetInt("uLightCount", grid.light_count);
    glUniform3i(p.Location("uDims"), light_grid::kTilesX, light_grid::kTilesY, light_grid::kSlices);
    p.SetFloat("uNear", grid.near_distance);
    p.SetFloat("uFar", grid.far_distance);
    p.SetVec2("uTan", tanHalf.x, tanHalf.y);
    p.SetVec2("uOrthoHalf", orthoHalf.x, orthoHalf.y);
    p.SetInt("uMax", light_grid::kMaxPerCluster);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, grid.ranges_buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, grid.indices_buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, grid.spheres_buffer);
    // One group per 64 clusters, 3456 / 64 = 54. The division is exact; a grid size that is no
    // multiple of 64 would leave its last clusters without a group.
    glDispatchCompute(light_grid::kGroups, 1, 1);
    // Makes the lists written here visible to later shader reads of the storage buffers.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

void BuildLightClusters(LightClusters& grid, const std::vector<GpuLight>& lights, const glm::mat4& view,
                        glm::vec2 tanHalf, glm::vec2 orthoHalf, float nearDistance, float farDistance) {
    UploadClusterLights(grid, lights, view, nearDistance, farDistance);
    DispatchClusterGrid(grid, tanHalf, orthoHalf);
}

void BindLightClusters(const LightClusters& grid) {
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, grid.lights_buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, grid.ranges_buffer);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, grid.indices_buffer);
    // Uniform and storage bindings are numbered separately, so this 0 does not displace the lights
    // buffer.
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, grid.whole_lamps_buffer);
}

void SetClusterUniforms(Shader& program, const LightClusters& grid) {
    program.SetVec3("uClusterDims", glm::vec3(light_grid::kTilesX, light_grid::kTilesY, light_grid::kSlices));
    // The far distance is not passed, as the scale already contains it.
    program.SetFloat("uClusterNear", grid.near_distance);
    program.SetFloat("uClusterScale", grid.depth_scale);
}

} // namespace kx
