#include "script/StripMeshes.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "base/Profiler.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/GameContext.h"

namespace kx {

namespace {

// A vertex with nothing in it but the "not lightmapped" second uv.
Vertex EmptyStripVertex() {
    Vertex v;
    v.normal = glm::vec3(0.0f);
    v.tangent = glm::vec4(0.0f);
    v.lightmap_uv = glm::vec2(-1.0f);
    return v;
}

struct LoopShape {
    bool loop = false;   // the ribbon closes on itself
    bool extra = false;  // with one more cross-section at the first point
};

// A last point within 0.0001 (world) of the first already closes the loop; otherwise `closed`
// asks for one more cross-section. A loop needs three points.
LoopShape DecideLoop(const StripData& record, const glm::mat3& M, std::size_t n) {
    if (n < 3) return {};
    const float gap = glm::length(M * (record.points[0] - record.points[n - 1]));
    if (gap < 0.0001f) return {true, false};
    return {record.closed, record.closed};
}

// One pass along the points, carrying the length so far, the tangent and the side vector from
// one cross-section to the next.
class StripWalk {
public:
    StripWalk(StripData& record, const glm::mat3& M, std::size_t n, std::size_t s, LoopShape shape)
        : record_(record), M_(M), n_(n), s_(s), shape_(shape), measured_(M != glm::mat3(1.0f)) {}

    void Section(std::size_t j) {
        const glm::vec3 centre = Point(j);
        std::size_t a = 0;
        if (j > 0) {
            length_ += WorldLength(centre - Point(j - 1));
            a = j - 1;
        } else if (shape_.loop) {
            a = s_ - 2;
        }
        const std::size_t b = j + 1 < s_ ? j + 1 : (shape_.loop ? 1 : s_ - 1);
        UpdateTangent(Point(b) - Point(a));
        const glm::vec3 side = SideFor(NormalAt(j));
        WriteSection(j, centre, side);
    }

    float Length() const { return length_; }

private:
    // Without a parent (or under an unscaled, unturned one) parent lengths are world lengths.
    float WorldLength(const glm::vec3& v) const { return glm::length(measured_ ? M_ * v : v); }

    // Index n or past it stands for the first point (the closing cross-section).
    const glm::vec3& Point(std::size_t k) const { return record_.points[k < n_ ? k : 0]; }

    // A segment too short to point anywhere keeps the previous tangent.
    void UpdateTangent(const glm::vec3& d) {
        if (glm::dot(d, d) >= 1e-14f) tangent_ = d;
        tangent_ = glm::normalize(tangent_);
    }

    // The ends of a loop share one normal so they share one side vector.
    glm::vec3 NormalAt(std::size_t j) const {
        const auto& normals = record_.normals;
        if (!shape_.loop || (j > 0 && j < s_ - 1)) return normals[std::min(j < n_ ? j : 0, n_ - 1)];
        if (shape_.extra) return normals[0];
        const glm::vec3 sum = normals[0] + normals[n_ - 1];
        return glm::length(sum) <= 1e-8f ? normals[0] : sum;
    }

    // The ribbon lies across the normal; a normal along the tangent takes the previous side
    // made perpendicular, and failing that any perpendicular.
    glm::vec3 SideFor(const glm::vec3& normal) {
        glm::vec3 side = glm::cross(normal, tangent_);
        if (glm::dot(side, side) < 1e-12f) {
            side = previous_side_ - glm::dot(previous_side_, tangent_) * tangent_;
            if (glm::dot(side, side) < 1e-12f)
                side = std::fabs(tangent_.y) < 0.9f ? glm::cross(tangent_, glm::vec3(0, 1, 0))
                                                    : glm::cross(tangent_, glm::vec3(1, 0, 0));
        }
        previous_side_ = glm::normalize(side);
        return previous_side_;
    }

    void WriteSection(std::size_t j, const glm::vec3& centre, const glm::vec3& side) {
        // Half the width in parent units, so the ribbon is `width` wide in the world.
        const float half = 0.5f * record_.width / std::max(WorldLength(side), 0.000001f);
        const float u = length_ / std::max(record_.uv_length, 0.0001f);
        const glm::vec3 normal = glm::normalize(glm::cross(tangent_, side));
        WriteVertex(record_.vertices[2 * j], centre - half * side, normal, {u, 0.0f});
        WriteVertex(record_.vertices[2 * j + 1], centre + half * side, normal, {u, 1.0f});
    }

    // Every field, in place: the vertex array is rewritten every frame of a dynamic strip.
    void WriteVertex(Vertex& v, const glm::vec3& position, const glm::vec3& normal, const glm::vec2& uv) const {
        v.position = position;
        v.normal = normal;
        v.uv = uv;
        v.tangent = glm::vec4(tangent_, 1.0f);
        v.joints = glm::vec4(0.0f);
        v.weights = glm::vec4(0.0f);
        v.lightmap_uv = glm::vec2(-1.0f);
    }

    StripData& record_;
    const glm::mat3& M_;
    std::size_t n_;
    std::size_t s_;
    LoopShape shape_;
    bool measured_;
    float length_ = 0.0f;
    glm::vec3 tangent_{1.0f, 0.0f, 0.0f};
    glm::vec3 previous_side_{0.0f, 0.0f, 1.0f};
};

// The spare cross-sections repeat the last built one, so the index list never changes.
void FillSpareSections(std::vector<Vertex>& vertices, std::size_t built) {
    for (std::size_t j = built; 2 * j + 1 < vertices.size(); ++j) {
        vertices[2 * j] = vertices[2 * (built - 1)];
        vertices[2 * j + 1] = vertices[2 * (built - 1) + 1];
    }
}

std::shared_ptr<Mesh> MakeStripMesh(std::vector<Vertex> vertices, std::size_t sections, bool dynamic) {
    auto mesh = std::make_shared<Mesh>(std::move(vertices), MakeStripIndices(sections));
    mesh->dynamic = dynamic;
    return mesh;
}

// Rewrites the dynamic mesh's vertices in place, at its capacity. The build's array and the
// mesh's trade places rather than copy: every vertex is written again on the next build.
void RewriteDynamic(StripData& record, const glm::mat3& M) {
    record.sections = BuildStripVertices(record, M, record.capacity);
    if (record.mesh) record.mesh->SwapVertices(record.vertices);
    record.quiet_frames = 0;
}

// A new dynamic mesh of the smallest power-of-two capacity (32 or more) that holds `need`.
void MakeDynamic(Scene& scene, StripData& record, const glm::mat3& M, std::size_t need, Strips& strips,
                 const std::shared_ptr<StripData>& handle) {
    std::size_t capacity = kStripMinCapacity;
    while (capacity < need) capacity *= 2;
    record.sections = BuildStripVertices(record, M, capacity);
    std::shared_ptr<Mesh> mesh = MakeStripMesh(record.vertices, capacity, true);
    if (!record.dynamic && handle) strips.dynamic_strips.push_back(handle);
    record.dynamic = true;
    record.capacity = capacity;
    SetStripMesh(scene, record, std::move(mesh));
    record.quiet_frames = 0;
}

void MakeStatic(Scene& scene, StripData& record, const glm::mat3& M) {
    record.sections = BuildStripVertices(record, M, 0);
    record.capacity = static_cast<std::size_t>(std::max(record.sections, 2));
    SetStripMesh(scene, record, MakeStripMesh(record.vertices, record.capacity, false));
}

// A dynamic strip quiet long enough gets a tight static mesh of its built cross-sections.
void SettleStrip(Scene& scene, StripData& record) {
    record.dynamic = false;
    const std::size_t sections = static_cast<std::size_t>(std::max(record.sections, 2));
    std::vector<Vertex> vertices;
    if (record.mesh) {
        const std::size_t count = std::min(2 * sections, record.mesh->vertices.size());
        vertices.assign(record.mesh->vertices.begin(), record.mesh->vertices.begin() + static_cast<std::ptrdiff_t>(count));
    }
    SetStripMesh(scene, record, MakeStripMesh(std::move(vertices), sections, false));
    record.capacity = sections;
}

} // namespace

bool IsStripValid(const Scene* scene, const StripData* record) {
    if (!record || record->removed || !scene) return false;
    const entt::entity e = record->entity;
    return e != entt::null && scene->registry.valid(e) && scene->registry.all_of<StripTag, MeshRenderer>(e);
}

std::int32_t BuildStripVertices(StripData& record, const glm::mat3& M, std::size_t min_sections) {
    const std::size_t n = std::min(record.points.size(), record.normals.size());
    const LoopShape shape = DecideLoop(record, M, n);
    const std::size_t s = n + (shape.extra ? 1 : 0);
    const std::size_t h = std::max({s, std::size_t{2}, min_sections});
    record.vertices.resize(2 * h);
    if (n < 2) {
        std::fill(record.vertices.begin(), record.vertices.end(), EmptyStripVertex());
        record.length = 0.0f;
        return 0;
    }
    StripWalk walk(record, M, n, s, shape);
    for (std::size_t j = 0; j < s; ++j) walk.Section(j);
    FillSpareSections(record.vertices, s);
    record.length = walk.Length();
    return static_cast<std::int32_t>(s);
}

std::vector<std::uint32_t> MakeStripIndices(std::size_t count) {
    if (count < 2) return {0, 0, 0};
    std::vector<std::uint32_t> indices;
    indices.reserve(6 * (count - 1));
    for (std::uint32_t k = 0; k + 1 < count; ++k)
        indices.insert(indices.end(), {2 * k, 2 * k + 2, 2 * k + 1, 2 * k + 1, 2 * k + 2, 2 * k + 3});
    return indices;
}

glm::mat3 StripMeasure(const Scene& scene, const StripData& record) {
    if (record.parent == entt::null || !scene.registry.valid(record.parent)) return glm::mat3(1.0f);
    return glm::mat3(scene.WorldMatrix(record.parent));
}

void RebuildStripMesh(Scene& scene, StripData& record, bool points_changed, Strips& strips,
                      const std::shared_ptr<StripData>& handle) {
    const glm::mat3 M = StripMeasure(scene, record);
    if (points_changed) {
        // Room for the cross-sections a build can make: one more than the points only when the
        // closing one may be added, so an open strip of 64 points fits a capacity of 64.
        const std::size_t usable = std::min(record.points.size(), record.normals.size());
        const std::size_t need = std::max(usable + (record.closed ? 1 : 0), std::size_t{2});
        if (record.dynamic && need <= record.capacity)
            RewriteDynamic(record, M);
        else
            MakeDynamic(scene, record, M, need, strips, handle);
    } else if (record.dynamic) {
        RewriteDynamic(record, M);
    } else {
        MakeStatic(scene, record, M);
    }
    UpdateStripVisibility(scene, record);
}

void SetStripMesh(Scene& scene, StripData& record, std::shared_ptr<Mesh> mesh) {
    record.mesh = mesh;
    const entt::entity e = record.entity;
    if (e == entt::null || !scene.registry.valid(e)) return;
    if (auto* renderer = scene.registry.try_get<MeshRenderer>(e)) {
        if (renderer->parts.empty())
            renderer->parts.push_back({std::move(mesh), record.material});
        else
            renderer->parts[0].mesh = std::move(mesh);
    }
    if (record.dynamic)
        scene.registry.emplace_or_replace<Deforming>(e);
    else
        scene.registry.remove<Deforming>(e);
}

void UpdateStripVisibility(Scene& scene, const StripData& record) {
    const entt::entity e = record.entity;
    if (e == entt::null || !scene.registry.valid(e)) return;
    if (auto* renderer = scene.registry.try_get<MeshRenderer>(e)) {
        renderer->visible = record.visible && record.sections >= 2;
        renderer->hidden = !record.visible;
    }
}

void SettleDynamicStrips(GameContext& context, Strips& strips) {
    if (strips.dynamic_strips.empty()) return;
    ProfileScope zone("Strip");
    Scene* scene = context.scene;
    auto& list = strips.dynamic_strips;
    for (std::size_t i = 0; i < list.size();) {
        StripData& record = *list[i];
        if (!IsStripValid(scene, &record) || !record.dynamic) {
            record.dynamic = false;
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (++record.quiet_frames <= kStripQuietFrames) {
            ++i;
            continue;
        }
        SettleStrip(*scene, record);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

} // namespace kx
