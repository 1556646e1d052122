// The ground's marks: boot and hoof print decals with their drawn pictures, and the ruts wheels
// press between their contact points.
#include "gameplay/Ground.h"

#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "gameplay/Decals.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr int kSide = PrintPicture::kSide;

// Clamps first, so callers can pass a distance past an edge divided by the fade's width: (heel -
// 0.8) / 0.2 gives 0 up to 0.8 and 1 from 1.0 on.
float Smooth(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return (3.0f - 2.0f * t) * t * t;
}

// How deep a boot print is at (x across, y along; both -1..1, +1 at the toe): a sole and a heel
// with tread bands across the sole.
float BootShape(float x, float y) {
    // Both values are 1 on an ellipse's outline. The sole spans y -0.05 to 0.95 and widens toward
    // the toe, the heel spans -0.95 to -0.41, and the gap between them stays unpressed as the
    // arch.
    const float sole = std::sqrt(std::pow((y - 0.45f) * 2.0f, 2.0f) + std::pow(x / (0.06f * y + 0.36f), 2.0f));
    const float heel = std::sqrt(std::pow((y + 0.68f) / 0.27f, 2.0f) + std::pow(x / 0.3f, 2.0f));
    float l = std::max(1.0f - Smooth((heel - 0.8f) / 0.2f), 1.0f - Smooth((sole - 0.85f) / 0.15f));
    // Bands are 1/14 high in y, and odd ones keep three quarters of the depth. Adding 1 keeps the
    // product from going negative, so the cast rounds down throughout.
    if (sole < 0.85f && static_cast<int>((y + 1.0f) * 14.0f) % 2 == 1) l *= 0.75f;
    return l;
}

// A hoof print: a shallow middle inside a deeper wall, open at the heel.
float HoofShape(float x, float y) {
    // The middle is full to o = 0.35 and gone at 0.5; the wall is full from 0.73 to 0.83 and gone
    // at 0.58 and 0.98.
    const float o = std::sqrt(x * x + y * y) / 0.82f;
    const float inner = 0.55f * (1.0f - Smooth((o - 0.35f) / 0.15f));
    const float wall = 1.0f - Smooth((std::fabs(o - 0.78f) - 0.05f) / 0.15f);
    if (y < -0.35f && std::fabs(x) < 0.3f) return 0.0f;
    return std::max(inner, wall);
}

// A hash of the texel's indices, 0 to 1 inclusive. Unsigned wrap-around is well defined, so the
// same texel gets the same grain on each call.
float Grain(uint32_t i, uint32_t j) {
    const uint32_t h = i * 668265263u + j * 374761393u;
    return static_cast<float>(((h ^ (h >> 13)) * 40801u) % 65536u) / 65535.0f;
}

uint8_t Byte(float unit) { return static_cast<uint8_t>(std::lround(std::clamp(unit, 0.0f, 1.0f) * 255.0f)); }

// Needs the whole height array filled first, since each texel reads its neighbours; at the border
// the edge texel stands in for the missing one. The constant 0.35 (squared, 0.1225) keeps the
// length above zero, and flat ground encodes as 128, 128, 255.
void DrawNormals(PrintPicture& p) {
    const auto at = [&](int i, int j) {
        return p.height[std::clamp(i, 0, kSide - 1) * kSide + std::clamp(j, 0, kSide - 1)];
    };
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            const float dy = at(i - 1, j) - at(i + 1, j), dx = at(i, j - 1) - at(i, j + 1);
            const float l = std::sqrt(dx * dx + dy * dy + 0.1225f);
            uint8_t* texel = &p.normal[(i * kSide + j) * 4];
            texel[0] = Byte(dx / l * 0.5f + 0.5f);
            texel[1] = Byte(dy / l * 0.5f + 0.5f);
            texel[2] = Byte(0.35f / l * 0.5f + 0.5f);
            texel[3] = 255;
        }
}

// The print's colour by the ground's kind: snow, mud, anything else sand.
glm::vec3 PrintColour(int32_t kind) {
    if (kind == kGroundSnow) return {0.55f, 0.6f, 0.7f};
    if (kind == kGroundMud) return {0.07f, 0.05f, 0.035f};
    return {0.42f, 0.35f, 0.26f};
}

// The wheel's radius and width from its meshes' local bounds and its scale; false without bounds.
bool MeasureWheel(const Scene& scene, entt::entity e, WheelTrack& track) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e);
    if (!renderer) return false;
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (const MeshPart& part : renderer->parts)
        if (part.mesh && part.mesh->bounds_min.x <= part.mesh->bounds_max.x) {
            lo = glm::min(lo, part.mesh->bounds_min);
            hi = glm::max(hi, part.mesh->bounds_max);
        }
    // Still inverted when no part had usable bounds; the track is then left as it was.
    if (lo.x > hi.x) return false;
    const glm::mat4 world = scene.WorldMatrix(e);
    const glm::vec3 scale(glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[1])),
                          glm::length(glm::vec3(world[2])));
    const glm::vec3 half = (hi - lo) * 0.5f * scale;
    // Works whichever local axis is the axle, as long as the wheel is thinner along it than
    // across: halves of 0.35, 0.35 and 0.1 give radius 0.35 and width 0.2.
    track.radius = std::max({half.x, half.y, half.z});
    track.width = std::max(0.05f, 2.0f * std::min({half.x, half.y, half.z}));
    return true;
}

} // namespace

PrintPicture DrawPrintPicture(bool boot) {
    PrintPicture p;
    p.colour.resize(kSide * kSide * 4);
    p.normal.resize(kSide * kSide * 4);
    p.height.resize(kSide * kSide);
    for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j) {
            // Texel centres mapped to -1..1; row 0 is the heel end and the last row the toe.
            const float y = (i + 0.5f) / kSide * 2.0f - 1.0f, x = (j + 0.5f) / kSide * 2.0f - 1.0f;
            const float l = boot ? BootShape(x, y) : HoofShape(x, y);
            const float o = (Grain(uint32_t(i), uint32_t(j)) * 0.15f + 0.85f) * l;
            p.height[i * kSide + j] = -o;
            // Gamma-encoded grey that darkens only slightly: full depth is 0.75 linear, stored as
            // 224. The depth itself goes into alpha, so texels outside the shape are fully
            // transparent.
            const uint8_t grey = Byte(std::pow(1.0f - 0.25f * o, 0.45454544f));
            uint8_t* texel = &p.colour[(i * kSide + j) * 4];
            texel[0] = texel[1] = texel[2] = grey;
            texel[3] = Byte(o);
        }
    DrawNormals(p);
    return p;
}

std::shared_ptr<Material> Ground::MakePrintMaterial(bool boot) {
    const PrintPicture picture = DrawPrintPicture(boot);
    auto m = std::make_shared<Material>();
    m->name = boot ? "Boot print" : "Hoof print";
    m->base_color_texture = Texture::FromRgba8(picture.colour.data(), kSide, kSide, true);
    m->normal_texture = Texture::FromRgba8(picture.normal.data(), kSide, kSide, false);
    m->roughness = 0.95f;
    m->alpha_mode = 2;
    return m;
}

// The ground's tint and the strength travel in the request's colour, so one boot and one hoof
// material serve every kind of ground. Scale changes the print's sides but not its 0.12 depth.
DecalRequest Ground::PrintRequest(const glm::vec3& p, const glm::vec3& n, float yaw, bool boot, float scale,
                                  float strength, int32_t kind) const {
    DecalRequest request;
    request.position = p;
    request.normal = n;
    const float size = (boot ? 0.3f : 0.16f) * scale;
    request.size = glm::vec3(size, size, 0.12f);
    request.rotation = yaw;
    request.material = boot ? boot_material : hoof_material;
    request.color = glm::vec4(PrintColour(kind), std::clamp(strength, 0.0f, 1.0f));
    request.lifetime = print_life;
    request.fade = print_fade;
    request.surface = false;
    return request;
}

entt::entity Ground::AddPrint(Scene& scene, const glm::vec3& p, const glm::vec3& n, float yaw, bool boot, float scale,
                              float strength, int32_t kind) {
    // Checked before anything changes, so a rejected print doesn't push out an old one. A single
    // NaN or infinity among the components makes their sum non-finite too.
    if (!std::isfinite(p.x + p.y + p.z) || !std::isfinite(n.x + n.y + n.z) || !std::isfinite(yaw) ||
        !std::isfinite(scale) || !std::isfinite(strength)) {
        Log(LogLevel::Warn, "Ground print: a number of its place, yaw, scale or strength is not finite (dropped)");
        return entt::null;
    }
    if (!boot_material || !hoof_material) {
        boot_material = MakePrintMaterial(true);
        hoof_material = MakePrintMaterial(false);
    }
    // The oldest prints go first, down to one below the limit (and stale entries with them).
    while (!print_list.empty()) {
        // With a limit of 200 and 200 live prints, one goes and the new one makes 200 again. A
        // limit of zero or less acts as 1. Entries whose entity has gone still count until they
        // reach the front.
        if (static_cast<int32_t>(print_list.size()) < std::max(1, print_limit) && scene.registry.valid(print_list.front()))
            break;
        if (scene.registry.valid(print_list.front())) scene.registry.destroy(print_list.front());
        print_list.pop_front();
    }
    const entt::entity e = AddDecal(scene, PrintRequest(p, n, yaw, boot, scale, strength, kind));
    print_list.push_back(e);
    ++made;
    ++(boot ? boot_prints : hoof_prints);
    return e;
}

void Ground::UpdateWheels(Scene& scene, PhysicsWorld* physics, const glm::vec3& camera) {
    if (!physics || !deform) return;
    for (entt::entity e : scene.registry.view<Wheel>()) {
        const WorldTransform* world = scene.registry.try_get<WorldTransform>(e);
        const glm::vec3 q(world && world->changed_pass != 0 ? world->world[3] : scene.WorldMatrix(e)[3]);
        // The last contact is kept while a wheel is out of range; the gap test below decides
        // whether it is still joined on return.
        if (glm::length(q - camera) > range) continue;
        WheelTrack& track = scene.registry.get_or_emplace<WheelTrack>(e);
        // A radius above zero marks a wheel as measured, so the fallback also stops the meshes
        // being searched again each update.
        if (track.radius <= 0.0f && !MeasureWheel(scene, e, track)) track.radius = 0.35f;
        // The ray starts 0.3 above the wheel's centre and its length adds that back, so it ends
        // 0.12 below the wheel's lowest point: 0.77 long for radius 0.35.
        const GroundHit hit = CastDown(scene, physics, q + glm::vec3(0.0f, 0.3f, 0.0f), track.radius + 0.12f + 0.3f);
        const Material* material = hit.hit ? DeformableMaterialOf(scene, hit.entity) : nullptr;
        if (!material || q.y - hit.point.y > track.radius + 0.1f) {
            // Forgetting the contact keeps a rut from being drawn across a hop or a stretch of
            // ground that doesn't deform.
            track.has_last = false;
            continue;
        }
        if (track.has_last) {
            const glm::vec3 last = track.last_contact;
            const float gap = std::hypot(hit.point.x - last.x, hit.point.z - last.z);
            if (gap < 0.04f) continue;   // the last point stays until the gap is worth a press
            // A jump of 3 or more, such as a teleport, presses nothing, but the contact still
            // moves on so the next rut starts here.
            if (gap < 3.0f) {
                // Centred between the contacts and longer by one width, so it reaches half a width
                // past both ends and successive presses overlap. A gap of 0.5 with width 0.2
                // presses 0.7.
                Press(scene, physics, (hit.point + last) * 0.5f, std::atan2(hit.point.x - last.x, hit.point.z - last.z),
                      gap + track.width, track.width, 0.85f * material->deform.x, false);
                ++ruts;
            }
        }
        track.last_contact = hit.point;
        track.has_last = true;
    }
}

} // namespace kx
