/*
 * Poses one shared unit tube for each stretch of rope, so a moving rope needs new transforms but
 * no new geometry. Create stores the scene and makes the hook entity; Draw turns point pairs into
 * segment transforms, adding entities when the polyline needs more, and Hide and Destroy work on
 * the entities listed by those two. Draw and Hide do nothing until Create has supplied a scene.
 * The meshes and the hook material live in one static shared by all ropes, while each segment has
 * its own material for its colour.
 */
#include "physics/RopeLine.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265f;
constexpr float kShortestPair = 0.001f;


// Filled on first use and kept until the program exits, because the static holds its own reference
// to each asset. A change to hook_material shows on the hook of every rope.
struct SharedRopeAssets {
    std::shared_ptr<Mesh> segment;
    std::shared_ptr<Mesh> hook;
    std::shared_ptr<Material> hook_material;
};
SharedRopeAssets& Shared() {
    static SharedRopeAssets assets;
    return assets;
}

// The validity test must come first: EnTT's try_get expects a live entity, and a listed one may
// have been destroyed elsewhere.
MeshRenderer* RendererOf(Scene& scene, entt::entity e) {
    return scene.registry.valid(e) ? scene.registry.try_get<MeshRenderer>(e) : nullptr;
}

entt::entity MakePart(Scene& scene, const std::string& name, std::shared_ptr<Mesh> mesh,
                      std::shared_ptr<Material> material, bool visible) {
    const entt::entity e = scene.CreateEntity(name, Transform{});
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{std::move(mesh), std::move(material)});
    renderer.cast_shadows = true;
    renderer.visible = visible;
    scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    return e;
}

} // namespace

glm::quat TurnUpOnto(const glm::vec3& d) {
    const glm::vec3 y(0.0f, 1.0f, 0.0f);
    const float cosine = glm::dot(y, d);
    // Close to -Y the cross product and 1 + cosine both approach zero, which would leave the
    // quaternion below without a usable axis.
    if (cosine < -0.9999f) return glm::angleAxis(kPi, glm::vec3(1.0f, 0.0f, 0.0f));
    const glm::vec3 axis = glm::cross(y, d);
    // This quaternion is proportional to the half-angle one, so normalising it gives the turn. For
    // d = +X the cosine is 0 and the cross product (0, 0, -1): a turn of -90 degrees about Z.
    const glm::quat q(1.0f + cosine, axis.x, axis.y, axis.z);
    const float length = glm::length(q);
    return length > 0.0f ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

void AppendTube(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const glm::mat4& m) {
    // Taken before any push, so the new indices stay right when the buffers already hold other
    // tubes, as they do for the hook.
    const uint32_t b = static_cast<uint32_t>(vertices.size());
    // Width and length scale differently, and the inverse transpose keeps the normals
    // perpendicular to the stretched wall. It needs a matrix without a zero scale.
    const glm::mat3 normal_matrix = glm::inverseTranspose(glm::mat3(m));
    const glm::vec3 along = glm::normalize(glm::vec3(m[1]));
    // Nine columns for eight sides: the last repeats the first one's place but has u = 1 instead
    // of 0, so the texture doesn't run backwards across the seam.
    for (int k = 0; k <= 8; ++k) {
        const float a = static_cast<float>(k) * 2.0f * kPi / 8.0f;
        const glm::vec3 radial(std::cos(a), 0.0f, std::sin(a));
        for (int h = 0; h <= 1; ++h) {
            Vertex v;
            v.position = glm::vec3(m * glm::vec4(0.5f * radial.x, static_cast<float>(h), 0.5f * radial.z, 1.0f));
            v.normal = glm::normalize(normal_matrix * radial);
            v.uv = glm::vec2(static_cast<float>(k) / 8.0f, static_cast<float>(h));
            v.tangent = glm::vec4(along, 1.0f);
            v.joints = glm::vec4(0.0f);
            v.weights = glm::vec4(0.0f);
            v.lightmap_uv = glm::vec2(-1.0f, -1.0f);
            vertices.push_back(v);
        }
    }
    for (uint32_t k = 0; k < 8; ++k)
        indices.insert(indices.end(), {b + 2 * k, b + 2 * k + 1, b + 2 * k + 2, b + 2 * k + 2, b + 2 * k + 1, b + 2 * k + 3});
}

void AppendTubeBetween(std::vector<Vertex>& vertices, std::vector<uint32_t>& indices, const glm::vec3& s,
                       const glm::vec3& e, float w) {
    const float length = glm::length(e - s);
    // Read right to left: the unit tube is stretched to w by length, turned, then moved so that
    // its y = 0 end sits on s.
    const glm::mat4 m = glm::translate(glm::mat4(1.0f), s) * glm::mat4_cast(TurnUpOnto((e - s) / length)) *
                        glm::scale(glm::mat4(1.0f), glm::vec3(w, length, w));
    AppendTube(vertices, indices, m);
}

std::shared_ptr<Mesh> MakeRopeSegmentMesh() {
    SharedRopeAssets& shared = Shared();
    if (!shared.segment) {
        std::vector<Vertex> vertices;
        std::vector<uint32_t> indices;
        AppendTube(vertices, indices, glm::mat4(1.0f));
        shared.segment = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
    }
    return shared.segment;
}

std::shared_ptr<Mesh> MakeHookMesh() {
    SharedRopeAssets& shared = Shared();
    if (!shared.hook) {
        std::vector<Vertex> vertices;
        std::vector<uint32_t> indices;
        AppendTubeBetween(vertices, indices, {0.0f, -0.15f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0.018f);
        // Three prongs 120 degrees apart, each of two tubes meeting at the knee. For i = 0 the
        // knee is (0.04, -0.025, 0) and the tip (0.05, -0.06, 0), bent back down beside the shaft.
        for (int i = 0; i < 3; ++i) {
            const float a = static_cast<float>(i) * 2.0f * kPi / 3.0f;
            const glm::vec3 knee(0.04f * std::cos(a), -0.025f, 0.04f * std::sin(a));
            AppendTubeBetween(vertices, indices, {0.0f, -0.01f, 0.0f}, knee, 0.012f);
            AppendTubeBetween(vertices, indices, knee, {0.05f * std::cos(a), -0.06f, 0.05f * std::sin(a)}, 0.01f);
        }
        shared.hook = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
    }
    return shared.hook;
}

void RopeLine::Create(Scene& target, const std::string& rope_name) {
    scene = &target;
    name = rope_name;
    segments.clear();
    SharedRopeAssets& shared = Shared();
    // Called for its side effect: it fills shared.hook, which MakePart receives below.
    MakeHookMesh();
    if (!shared.hook_material) {
        shared.hook_material = std::make_shared<Material>();
        shared.hook_material->base_color = glm::vec4(0.35f, 0.35f, 0.37f, 1.0f);
        shared.hook_material->metallic = 1.0f;
        shared.hook_material->roughness = 0.35f;
    }
    hook = MakePart(target, name + " Hook", shared.hook, shared.hook_material, false);
}

void RopeLine::Draw(std::span<const glm::vec3> points, const RopeStyle& style) {
    if (!scene) return;
    const std::shared_ptr<Mesh> unit = MakeRopeSegmentMesh();
    size_t i = 0;
    for (size_t j = 0; j + 1 < points.size(); ++j) {
        const glm::vec3 span = points[j] - points[j + 1];
        const float length = glm::length(span);
        // Written as a negated >= so that a NaN length is skipped too. Only j advances here, which
        // keeps the used segments packed at the front of the list.
        if (!(length >= kShortestPair)) continue;
        if (segments.size() == i) {
            const std::string part_name = i == 0 ? name : name + " " + std::to_string(i + 1);
            segments.push_back(MakePart(*scene, part_name, unit, std::make_shared<Material>(), true));
        }
        if (MeshRenderer* renderer = RendererOf(*scene, segments[i])) {
            renderer->visible = true;
            for (MeshPart& part : renderer->parts) {
                if (!part.material) continue;
                part.material->base_color = glm::vec4(style.color, 1.0f);
                part.material->roughness = 0.8f;
            }
            Transform& t = scene->registry.get<Transform>(segments[i]);
            // The tube's base goes on the later point and its +Y runs back to the earlier one,
            // matching the sign of span.
            t.position = points[j + 1];
            t.rotation = TurnUpOnto(span / length);
            t.scale = glm::vec3(style.width, length, style.width);
        }
        ++i;
    }
    for (; i < segments.size(); ++i)
        if (MeshRenderer* renderer = RendererOf(*scene, segments[i])) renderer->visible = false;

    if (MeshRenderer* renderer = RendererOf(*scene, hook)) {
        const glm::vec3 lead = points.size() >= 2 ? points[0] - points[1] : glm::vec3(0.0f);
        const float length = glm::length(lead);
        // The first pair alone gives the hook its direction, so the hook is hidden when those two
        // points nearly coincide, even if the rest of the rope is drawn.
        renderer->visible = style.hook && points.size() >= 2 && length > kShortestPair;
        if (renderer->visible) {
            Transform& t = scene->registry.get<Transform>(hook);
            t.position = points[0];
            t.rotation = TurnUpOnto(lead / length);
        }
    }
}

void RopeLine::Hide() {
    if (!scene) return;
    for (entt::entity e : segments)
        if (MeshRenderer* renderer = RendererOf(*scene, e)) renderer->visible = false;
    if (MeshRenderer* renderer = RendererOf(*scene, hook)) renderer->visible = false;
}

// The scene pointer is kept, so a later Draw makes new segments, but the hook comes back only
// through Create.
void RopeLine::Destroy() {
    if (scene) {
        for (entt::entity e : segments)
            if (scene->registry.valid(e)) scene->registry.destroy(e);
        if (scene->registry.valid(hook)) scene->registry.destroy(hook);
    }
    segments.clear();
    hook = entt::null;
}

} // namespace kx
