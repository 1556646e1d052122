// Run-time decals: placement, the per-scene pool that ages them and gives way to newer ones, and
// their materials (pictures cached per scene, the procedural bullet hole shared for the process).
#include "gameplay/Decals.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/GltfAccessors.h"
#include "scene/GltfParse.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

// The pool sits in the scene's cache map under this key as an untyped pointer that FindPool casts
// back to DecalPool, so nothing else may be stored under the same key.
constexpr const char* kPoolKey = "decal pool";

DecalPool* FindPool(Scene& scene) {
    const auto it = scene.system_caches.find(kPoolKey);
    return it == scene.system_caches.end() ? nullptr : static_cast<DecalPool*>(it->second.get());
}

// A decal the pool removes itself, which leaves the pool's list as it is.
void DestroyPooled(Scene& scene, DecalPool& pool, entt::entity e) {
    // Destroying the entity runs the pool's on_destroy listener before destroy returns, so the
    // flag has to be up around exactly this call. Callers take the handle out of the list
    // themselves, and UpdateDecals is in the middle of walking that list.
    pool.removing = true;
    if (scene.registry.valid(e)) scene.registry.destroy(e);
    pool.removing = false;
}

// AddDecal appends at the back, so the front is the oldest. Calling this on an empty pool is
// invalid; EvictDownTo checks first.
void DestroyOldest(Scene& scene, DecalPool& pool) {
    const entt::entity e = pool.decals.front();
    pool.decals.pop_front();
    DestroyPooled(scene, pool, e);
}

void EvictDownTo(Scene& scene, DecalPool& pool, std::size_t most) {
    while (!pool.decals.empty() && pool.decals.size() > most) DestroyOldest(scene, pool);
}

// The shortest rotation taking +Y onto the unit normal, half a turn about X when it points down.
glm::quat AlignUpTo(const glm::vec3& n) {
    if (n.y >= 0.9999999f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // Near straight down, s below approaches zero and the divisions would blow up, so this case is
    // answered before it.
    if (n.y < -0.9999999f) return glm::quat(0.0f, 1.0f, 0.0f, 0.0f);
    const float s = std::sqrt(2.0f * (1.0f + n.y));
    // The axis is the cross product of +Y and n, which is (n.z, 0, -n.x). For n = (1, 0, 0), s is
    // 1.414 and the result is w = 0.707, z = -0.707: a quarter turn about Z that takes +Y to +X.
    return glm::quat(s * 0.5f, n.z / s, 0.0f, -n.x / s);
}

glm::vec3 DecalNormal(const glm::vec3& normal) {
    const float length = glm::length(normal);
    // Written as a negated comparison so that a NaN length also falls back to straight up, as a
    // zero normal does.
    if (!(length > 1e-6f)) return glm::vec3(0.0f, 1.0f, 0.0f);
    return normal / length;
}

// The box spans -1..1 on each local axis: +Y along the normal, X and Z across the picture. The
// placement is kept as its parts, which are what its matrix decomposes into.
Transform DecalPlacement(const DecalRequest& request) {
    const glm::vec3 n = DecalNormal(request.normal);
    const glm::quat twist = glm::angleAxis(request.rotation, glm::vec3(0.0f, 1.0f, 0.0f));
    Transform t;
    t.position = request.position;
    // The twist is on the right, so it turns the picture about its own +Y before the box is tilted
    // onto the normal.
    t.rotation = glm::normalize(AlignUpTo(n) * twist);
    // Halved because the box is two units wide, and with y and z swapped because the depth,
    // size.z, runs along local Y. A size of (2, 1, 0.5) gives a scale of (1, 0.25, 0.5).
    t.scale = glm::vec3(request.size.x * 0.5f, request.size.z * 0.5f, request.size.y * 0.5f);
    return t;
}

Decal MakeDecal(const DecalRequest& request) {
    Decal decal;
    decal.material = request.material ? request.material : BulletHoleMaterial();
    decal.color = request.color;
    // A negative or NaN lifetime becomes 0, which UpdateDecals treats as never expiring.
    decal.lifetime = std::max(0.0f, request.lifetime);
    decal.fade = std::max(0.0f, request.fade);
    decal.surface = request.surface;
    decal.spawned = true;
    return decal;
}

} // namespace

DecalPool& DecalPoolOf(Scene& scene) {
    if (DecalPool* pool = FindPool(scene)) return *pool;
    auto made = std::make_shared<DecalPool>();
    // The reference is taken before the pointer is moved into the map; the pool itself stays at
    // the same address, which the listener connected below relies on. Connecting only on creation
    // keeps it to one listener per pool.
    DecalPool& pool = *made;
    scene.system_caches[kPoolKey] = std::move(made);
    // The pool lives as long as the scene's registry (no signals fire when that goes).
    scene.registry.on_destroy<Decal>().connect<&DecalPool::OnDecalGone>(pool);
    return pool;
}

// Drops handles whose entity is gone or has lost its Decal, and costs nothing unless the pool was
// marked stale. Run it before counting, evicting or reading components through the list.
void PruneDecals(Scene& scene, DecalPool& pool) {
    if (!pool.stale) return;
    pool.stale = false;
    std::erase_if(pool.decals, [&](entt::entity e) {
        return !scene.registry.valid(e) || !scene.registry.all_of<Decal>(e);
    });
}

entt::entity AddDecal(Scene& scene, const DecalRequest& request) {
    DecalPool& pool = DecalPoolOf(scene);
    PruneDecals(scene, pool);
    // Makes room for the newcomer first: with a limit of 3 and 3 decals alive, the oldest goes and
    // 2 remain. The floor of 1 keeps the subtraction from wrapping around to a huge size.
    EvictDownTo(scene, pool, static_cast<std::size_t>(std::max(1, pool.limit)) - 1);
    const Transform placement = DecalPlacement(request);
    const entt::entity e = scene.CreateEntity("Decal", placement);
    if (request.parent != entt::null && scene.registry.valid(request.parent)) {
        scene.registry.emplace_or_replace<Parent>(e, Parent{request.parent});
        // The request is in world space, so the world matrix is set again once the parent link
        // exists; otherwise the placement would be taken as relative to the parent.
        scene.SetWorldMatrix(e, placement.Matrix());
    }
    scene.registry.emplace_or_replace<Decal>(e, MakeDecal(request));
    pool.decals.push_back(e);
    return e;
}

// Looks the pool up without creating one, so a scene that never used decals does no work here.
void UpdateDecals(Scene& scene, float dt) {
    DecalPool* pool = FindPool(scene);
    if (!pool) return;
    PruneDecals(scene, *pool);
    std::erase_if(pool->decals, [&](entt::entity e) {
        // Fetching the component unchecked is valid only because of the prune just above.
        Decal& decal = scene.registry.get<Decal>(e);
        decal.age += dt;
        // With a lifetime of 2 and steps of 0.5 from age 0, the decal survives at 1.5 and goes at
        // 2.0.
        if (!(decal.lifetime > 0.0f) || decal.lifetime > decal.age) return false;
        DestroyPooled(scene, *pool, e);
        return true;
    });
}

// The pool itself stays, with its limit and cached materials.
void ClearDecals(Scene& scene) {
    DecalPool& pool = DecalPoolOf(scene);
    PruneDecals(scene, pool);
    EvictDownTo(scene, pool, 0);
}

void SetDecalLimit(Scene& scene, std::int32_t limit) {
    DecalPool& pool = DecalPoolOf(scene);
    // Zero and negative limits count as 1. Lowering the limit takes effect at once: going from 5
    // decals to a limit of 3 removes the two oldest.
    pool.limit = std::max(1, limit);
    PruneDecals(scene, pool);
    EvictDownTo(scene, pool, static_cast<std::size_t>(pool.limit));
}

std::int32_t DecalLimit(Scene& scene) { return DecalPoolOf(scene).limit; }

std::int32_t DecalCount(Scene& scene) {
    DecalPool& pool = DecalPoolOf(scene);
    PruneDecals(scene, pool);
    return static_cast<std::int32_t>(pool.decals.size());
}

// ---- materials

std::shared_ptr<Material> DecalMaterialFor(Scene& scene, const std::string& image, const std::string& normal_map) {
    DecalPool& pool = DecalPoolOf(scene);
    const std::string key = image + "|" + normal_map;
    // Callers with the same pair of pictures share one material object, so editing it changes
    // every decal that uses it.
    if (const auto it = pool.materials.find(key); it != pool.materials.end()) return it->second;
    auto material = std::make_shared<Material>();
    material->name = image;
    // Colour pictures are read as sRGB, normal maps as linear data. A failed load leaves the
    // texture null, and the material is still cached, so the file isn't tried again while the
    // entry lasts.
    if (!image.empty()) material->base_color_texture = LoadDecalImage(ResolveLevelPath(scene, image), true);
    if (!normal_map.empty()) material->normal_texture = LoadDecalImage(ResolveLevelPath(scene, normal_map), false);
    material->roughness = 0.8f;
    material->alpha_mode = 2;
    // Once the cache is full nothing is evicted; further pairs get a fresh material on every call.
    if (pool.materials.size() < DecalPool::kMaxCachedMaterials) pool.materials.emplace(key, material);
    return material;
}

// Decoded under the level loader's caps: the file's size, then the pixels its header promises.
std::shared_ptr<Texture> LoadDecalImage(const std::string& path, bool srgb) {
    std::vector<std::uint8_t> bytes;
    if (!ReadWholeFile(PathFromUtf8(path), bytes, kMaxPictureFileBytes) || bytes.empty()) {
        Log(LogLevel::Warn, "Decal image not found: %s", path.c_str());
        return nullptr;
    }
    int width = 0, height = 0;
    if (EncodedImageSize(bytes.data(), bytes.size(), width, height)) {
        DecodeBudget budget(kMaxDecodedPictureBytes);
        std::string why;
        // Four bytes per pixel, widened to 64 bits before multiplying so that large header values
        // can't overflow an int. A 4096 by 4096 picture asks for 67,108,864 bytes.
        if (!budget.Take(std::uint64_t(width) * std::uint64_t(height) * 4, why)) {
            Log(LogLevel::Warn, "Decal image %s can't be decoded: %s", path.c_str(), why.c_str());
            return nullptr;
        }
    }
    return Texture::FromEncoded(bytes.data(), bytes.size(), srgb);
}

namespace {

// A hash of a texel's coordinates to [0, 1].
float HashUnit(std::uint32_t h) {
    // Unsigned arithmetic wraps by definition, so the pattern is repeatable. For h = 1 the shift
    // gives 0, the product is 40801 and the result is about 0.623.
    const std::uint32_t mixed = ((h ^ (h >> 13)) * 40801u) & 0xFFFFu;
    return static_cast<float>(mixed) / 65535.0f;
}

std::uint32_t TexelHash(std::uint32_t i, std::uint32_t j) { return i * 668265263u + j * 374761393u; }

std::uint8_t ColourByte(float c) {
    // Gamma-encodes a linear value, since the colour texture is created as sRGB: 0.015 becomes 38.
    // Clamping first keeps pow away from negative input.
    return static_cast<std::uint8_t>(std::round(std::pow(std::clamp(c, 0.0f, 1.0f), 0.45454544f) * 255.0f));
}

std::uint8_t UnitByte(float v) { return static_cast<std::uint8_t>(std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

struct HoleTexel {
    glm::vec3 colour;
    float opacity;
    float height;
};

// The hole, its torn rim and the soot about it, by the seven-lobed radius m.
HoleTexel HoleAt(int i, int j) {
    // Texel centres map to -1..1, row 0 to -0.984. The literal 64 isn't tied to
    // BulletHolePixels::kSide, so a change of either must be matched in the other.
    const float y = (static_cast<float>(i) + 0.5f) / 64.0f * 2.0f - 1.0f;
    const float x = (static_cast<float>(j) + 0.5f) / 64.0f * 2.0f - 1.0f;
    const auto ui = static_cast<std::uint32_t>(i), uj = static_cast<std::uint32_t>(j);
    const float noise = HashUnit(TexelHash(ui, uj));
    // The lobes vary the radius by 8 percent and the noise by up to 2.5, which makes the bands
    // below uneven.
    const float m = (std::sin(7.0f * std::atan2(y, x)) * 0.08f + 1.0f + (noise - 0.5f) * 0.05f) * std::sqrt(x * x + y * y);
    if (m < 0.26f) return {glm::vec3(0.015f), 1.0f, -1.0f};
    if (m < 0.42f) {
        const float k = HashUnit(TexelHash(ui, uj + 7u)) * 0.6f + 0.7f;
        // The rim's height is half a sine wave across its band: 0 at both edges and 0.35 at m =
        // 0.34.
        return {glm::vec3(0.22f * k, 0.2f * k, 0.18f * k), 1.0f, 0.35f * std::sin((m - 0.26f) / 0.16f * 3.14159f)};
    }
    const float t = std::clamp((m - 0.42f) / 0.53f, 0.0f, 1.0f);
    // Soot fades by a smoothstep that reaches zero at m = 0.95. At m = 0.685, t is 0.5 and the
    // opacity lies between 0.275 and 0.5, depending on the hash; the shifted coordinates make that
    // draw differ from the noise above.
    const float opacity = (1.0f - (3.0f - 2.0f * t) * t * t) * (HashUnit(TexelHash(ui + 3u, uj)) * 0.45f + 0.55f);
    return {glm::vec3(0.06f, 0.055f, 0.05f), opacity, 0.0f};
}

void FillHoleNormals(const std::vector<float>& height, std::vector<std::uint8_t>& normal) {
    constexpr int n = BulletHolePixels::kSide;
    // Neighbours past the border repeat the edge texel.
    auto at = [&](int i, int j) { return height[static_cast<std::size_t>(std::clamp(i, 0, n - 1) * n + std::clamp(j, 0, n - 1))]; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const float dy = at(i - 1, j) - at(i + 1, j);
            const float dx = at(i, j - 1) - at(i, j + 1);
            // 0.0625 is the square of the fixed z of 0.25, so the length is never zero. Flat
            // ground encodes as (128, 128, 255); a dx of 0.25 alone gives (218, 128, 218).
            const float l = std::sqrt(dx * dx + dy * dy + 0.0625f);
            std::uint8_t* texel = &normal[static_cast<std::size_t>(i * n + j) * 4];
            texel[0] = UnitByte(dx / l * 0.5f + 0.5f);
            texel[1] = UnitByte(dy / l * 0.5f + 0.5f);
            texel[2] = UnitByte(0.25f / l * 0.5f + 0.5f);
            texel[3] = 255;
        }
}

} // namespace

BulletHolePixels MakeBulletHolePixels() {
    constexpr int n = BulletHolePixels::kSide;
    BulletHolePixels out;
    out.color.assign(static_cast<std::size_t>(n * n) * 4, 0);
    out.normal.assign(static_cast<std::size_t>(n * n) * 4, 0);
    std::vector<float> height(static_cast<std::size_t>(n * n), 0.0f);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const HoleTexel t = HoleAt(i, j);
            std::uint8_t* texel = &out.color[static_cast<std::size_t>(i * n + j) * 4];
            texel[0] = ColourByte(t.colour.r);
            texel[1] = ColourByte(t.colour.g);
            texel[2] = ColourByte(t.colour.b);
            texel[3] = UnitByte(t.opacity);
            height[static_cast<std::size_t>(i * n + j)] = t.height;
        }
    // Normals need the neighbours' heights, so they wait until the whole grid is filled.
    FillHoleNormals(height, out.normal);
    return out;
}

std::shared_ptr<Material> BulletHoleMaterial() {
    static std::mutex guard;
    // Held weakly: the material goes when its last user does, and the next call builds an
    // identical one. The lock covers the building too, so two threads can't each make their own.
    static std::weak_ptr<Material> shared;
    std::lock_guard<std::mutex> lock(guard);
    if (auto alive = shared.lock()) return alive;
    BulletHolePixels pixels = MakeBulletHolePixels();
    auto material = std::make_shared<Material>();
    material->name = "Bullet hole";
    material->base_color_texture = Texture::FromRgba8(std::move(pixels.color), BulletHolePixels::kSide, BulletHolePixels::kSide, true);
    material->normal_texture = Texture::FromRgba8(std::move(pixels.normal), BulletHolePixels::kSide, BulletHolePixels::kSide, false);
    material->roughness = 0.9f;
    material->alpha_mode = 2;
    shared = material;
    return material;
}

} // namespace kx
