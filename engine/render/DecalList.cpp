// The decal records and their cluster lists, built on the CPU from each decal's bounding sphere.
#include "render/DecalList.h"

#include "render_data/Material.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace kx {

bool MakeDecalRecord(const Decal& decal, const glm::mat4& world, const DecalTextureResolver& resolve, bool normal_maps,
                     DecalRecord& out) {
    if (!decal.visible || !decal.material) return false;
    const Material& m = *decal.material;
    const float f = decal.lifetime > 0.0f
                        ? std::clamp((decal.lifetime - decal.age) / std::max(0.001f, decal.fade), 0.0f, 1.0f)
                        : 1.0f;
    const float opacity = m.base_color.a * decal.color.a * f;
    if (!(opacity > 0.0f)) return false;
    auto index = [&](const std::shared_ptr<Texture>& t) { return t && resolve ? resolve(t) : -1; };
    auto unit = [](const glm::vec4& column) {
        const glm::vec3 v(column);
        const float len = glm::length(v);
        return len > 0.0f ? v / len : glm::vec3(0.0f);
    };
    out = DecalRecord{};
    out.to_local = glm::inverse(world);
    out.color = glm::vec4(glm::vec3(m.base_color) * glm::vec3(decal.color), opacity);
    out.tangent = glm::vec4(unit(world[0]), m.normal_scale);
    out.bitangent = glm::vec4(-unit(world[2]), decal.surface ? m.roughness : -1.0f);
    out.tex = glm::ivec4(index(m.base_color_texture), normal_maps ? index(m.normal_texture) : -1,
                         decal.surface ? index(m.metallic_roughness_texture) : -1, 0);
    out.params = glm::vec4(decal.angle, decal.surface ? m.metallic : -1.0f, 0.0f, 0.0f);
    return true;
}

namespace {

int TileOf(float v, float r, float s, int tiles, float sign) {
    const float t = std::floor(((v + sign * r) / s * 0.5f + 0.5f) * static_cast<float>(tiles));
    return static_cast<int>(std::clamp(t, 0.0f, static_cast<float>(tiles - 1)));
}

} // namespace

void DecalList::Build(const Registry& registry, const glm::mat4& view, glm::vec2 half_factors,
                      glm::vec2 ortho_half, float near_plane, float far_plane, const DecalTextureResolver& resolve,
                      bool normal_maps, const DecalBakedTest& baked) {
    const float near = std::max(0.05f, near_plane);
    const float far = std::max(2.0f * near, far_plane);
    grid_near = near;
    slice_scale = static_cast<float>(kSlices) / std::log(far / near);
    records.clear();
    std::vector<std::pair<uint32_t, uint32_t>> pairs;   // (cluster, record)

    auto decals = registry.view<Decal, WorldTransform>();
    for (entt::entity e : decals) {
        if (records.size() >= static_cast<size_t>(kMaxRecords)) break;
        const glm::mat4& world = decals.get<WorldTransform>(e).world;
        DecalRecord rec;
        if (!MakeDecalRecord(decals.get<Decal>(e), world, resolve, normal_maps, rec)) continue;
        const float r = std::sqrt(glm::dot(glm::vec3(world[0]), glm::vec3(world[0])) +
                                  glm::dot(glm::vec3(world[1]), glm::vec3(world[1])) +
                                  glm::dot(glm::vec3(world[2]), glm::vec3(world[2])));
        const glm::vec4 c = view * world[3];
        const float z = -c.z;
        if (!(z + r >= near && z - r <= far && r > 0.0f)) continue;
        const float z0 = std::max(near, z - r), z1 = std::min(far, z + r);
        int x0 = kTilesX, x1 = -1, y0 = kTilesY, y1 = -1;
        for (float depth : {z0, z1}) {
            const float sx = std::max(half_factors.x * depth + ortho_half.x, 1e-6f);
            const float sy = std::max(half_factors.y * depth + ortho_half.y, 1e-6f);
            x0 = std::min(x0, TileOf(c.x, r, sx, kTilesX, -1.0f));
            x1 = std::max(x1, TileOf(c.x, r, sx, kTilesX, 1.0f));
            y0 = std::min(y0, TileOf(c.y, r, sy, kTilesY, -1.0f));
            y1 = std::max(y1, TileOf(c.y, r, sy, kTilesY, 1.0f));
        }
        auto sliceOf = [&](float depth) {
            const float k = std::floor(std::log(std::max(near, depth) / near) * slice_scale);
            return static_cast<int>(std::clamp(k, 0.0f, static_cast<float>(kSlices - 1)));
        };
        const int k0 = sliceOf(z0), k1 = sliceOf(z1);
        const auto index = static_cast<uint32_t>(records.size());
        for (int k = k0; k <= k1; ++k)
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x)
                    pairs.emplace_back(static_cast<uint32_t>(x + kTilesX * (y + kTilesY * k)), index);
        if (baked && baked(e)) rec.params.z = 1.0f;
        records.push_back(rec);
    }
    count = static_cast<int32_t>(records.size());
    if (records.empty()) records.push_back(DecalRecord{});

    const size_t tables = baked ? 2 : 1;
    const size_t clusters = static_cast<size_t>(kClusters) * tables;
    const size_t header = 2 * clusters;
    std::vector<uint32_t> counts(clusters, 0);
    auto unbaked = [&](uint32_t record) { return records[record].params.z < 0.5f; };
    for (const auto& [cluster, record] : pairs) {
        ++counts[cluster];
        if (tables == 2 && unbaked(record)) ++counts[cluster + kClusters];
    }
    table.assign(header, 0);
    uint32_t sum = static_cast<uint32_t>(header);
    for (size_t i = 0; i < clusters; ++i) {
        counts[i] = std::min(counts[i], kMaxPerCluster);
        table[2 * i] = sum;
        sum += counts[i];
    }
    table.resize(static_cast<size_t>(sum) + 1, 0);
    auto add = [&](size_t cluster, uint32_t record) {
        uint32_t& filled = table[2 * cluster + 1];
        if (filled >= counts[cluster]) return;   // the list is full: dropped
        table[table[2 * cluster] + filled] = record;
        ++filled;
    };
    for (const auto& [cluster, record] : pairs) {
        add(cluster, record);
        if (tables == 2 && unbaked(record)) add(cluster + kClusters, record);
    }
}

} // namespace kx
