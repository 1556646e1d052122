// The terrain table: the ground's height and normal under a script point, what it is made of
// through its material's splat map, and the extent of the level's height grid. The grid answers
// where the level has one; elsewhere a ray straight down through the physics world does.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "base/Files.h"
#include "gameplay/HeightGrid.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/GltfAccessors.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

constexpr float kGroundRayTop = 20000.0f;
constexpr float kGroundRayLength = 40000.0f;
constexpr float kGroundRefineRise = 0.5f;
constexpr float kNormalSampleStep = 0.5f;   // the four extra rays of a normal estimate
constexpr float kShortestHitNormal = 0.5f;
constexpr int kSplatChannels = 4;

bool FinitePoint(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

// The first body straight below the script point, whatever it is (sensors aside).
std::optional<RayHit> GroundHit(const GameContext& context, float x, float y) {
    if (!context.physics) return std::nullopt;
    return context.physics->RayCastAny(glm::vec3(x, kGroundRayTop, -y), glm::vec3(0.0f, -1.0f, 0.0f), kGroundRayLength);
}

// The running level's grid, read the first time it is asked for after the level's path changed;
// null while it has none.
const HeightGrid* LevelGrid(ScriptSystem::Impl& host) {
    TerrainState& terrain = host.terrain;
    const Scene* scene = host.scene();
    const std::string& path = scene ? scene->level_path : terrain.grid_level;
    if (!terrain.grid_loaded || terrain.grid_level != path) {
        ReadHeights(terrain.grid, scene ? path : std::string());
        terrain.grid_level = scene ? path : std::string();
        terrain.grid_loaded = true;
    }
    return terrain.grid.width >= 1 ? &terrain.grid : nullptr;
}

// The splat map of a file, decoded the first time it is asked for (under the level loader's
// limits); one that can't be read is remembered so.
const SplatPixels& SplatMapOf(TerrainState& terrain, const std::string& path) {
    auto [entry, fresh] = terrain.splat_maps.try_emplace(path);
    SplatPixels& map = entry->second;
    if (!fresh) return map;
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
    if (!ReadWholeFile(PathFromUtf8(path), bytes, DecodeBudget::kBytesPerLoad) ||
        !EncodedImageSize(bytes.data(), bytes.size(), width, height) ||
        uint64_t(width) * uint64_t(height) * 4 > DecodeBudget::kBytesPerLoad)
        return map;
    std::vector<uint8_t> rgba;
    if (!DecodeImageData(bytes.data(), bytes.size(), rgba, width, height)) return map;
    map.width = width;
    map.height = height;
    map.rgba = std::move(rgba);
    return map;
}

// A coordinate across the map (0 at its first pixel, `size` past its last) as a pixel index.
int PixelOf(double t, int size) {
    if (!(t >= 0.0)) return 0;   // NaN too
    return static_cast<int>(std::min(std::trunc(t), static_cast<double>(size - 1)));
}

constexpr const char* kUnnamedLayers[kSplatChannels] = {"layer1", "layer2", "layer3", "layer4"};

// A channel's layer name: the material's, or "layer" and the channel's number when it has none.
void PushLayerName(lua_State* L, const Material& material, int channel) {
    const std::string& name = material.splat_layer_names[channel];
    if (name.empty())
        lua_pushstring(L, kUnnamedLayers[channel]);
    else
        lua_pushlstring(L, name.data(), name.size());
}

// Sets `weights` and `layer` of the table on top from the splat pixel under the point.
void SetSplatWeights(lua_State* L, const Material& material, const SplatPixels& map, float x, float y) {
    const glm::vec4& rect = material.splat_rect;   // origin x, origin z (engine), inverse sizes
    const int column = PixelOf((double(x) - rect.x) * rect.z * map.width, map.width);
    const int row = PixelOf((-double(y) - rect.y) * rect.w * map.height, map.height);
    const uint8_t* pixel = &map.rgba[(size_t(row) * size_t(map.width) + size_t(column)) * 4];

    bool used[kSplatChannels];
    bool any_named = false;
    for (int c = 0; c < kSplatChannels; ++c) any_named |= used[c] = !material.splat_layer_names[c].empty();
    if (!any_named) used[0] = used[1] = used[2] = true;   // an unnamed map paints red, green and blue

    int sum = 0, strongest = -1, count = 0;
    for (int c = 0; c < kSplatChannels; ++c) {
        if (!used[c]) continue;
        ++count;
        sum += pixel[c];
        if (strongest < 0 || pixel[c] > pixel[strongest]) strongest = c;
    }
    lua_createtable(L, 0, count);
    for (int c = 0; c < kSplatChannels; ++c) {
        if (!used[c]) continue;
        PushLayerName(L, material, c);
        lua_pushnumber(L, sum > 0 ? double(pixel[c]) / sum : 0.0);
        lua_rawset(L, -3);
    }
    lua_setfield(L, -2, "weights");
    PushLayerName(L, material, strongest);
    lua_setfield(L, -2, "layer");
}

// terrain.surface's table, or nil when nothing is below the point.
int PushSurface(lua_State* L, ScriptSystem::Impl& host, float x, float y) {
    const std::optional<RayHit> hit = FinitePoint(x, y) ? GroundHit(*host.context, x, y) : std::nullopt;
    if (!hit || hit->entity == entt::null || !host.scene()->registry.valid(hit->entity)) {
        lua_pushnil(L);
        return 1;
    }
    const std::shared_ptr<Material> material = host.FindFirstMaterial(hit->entity);
    lua_createtable(L, 0, material ? 3 : 0);
    if (!material) return 1;
    lua_pushlstring(L, material->name.data(), material->name.size());
    lua_pushvalue(L, -1);
    lua_setfield(L, -3, "material");
    lua_setfield(L, -2, "layer");   // the splat map's strongest layer replaces it
    if (!material->splat_path.empty()) {
        const SplatPixels& map = SplatMapOf(host.terrain, material->splat_path);
        if (map.width > 0 && map.height > 0) SetSplatWeights(L, *material, map, x, y);
    }
    return 1;
}

// The height a normal estimate's sample ray meets; the centre's where it meets nothing.
float SampleHeight(const GameContext& context, float x, float y, float centre) {
    const std::optional<RayHit> hit = GroundHit(context, x, y);
    return hit ? hit->point.y : centre;
}

} // namespace

namespace api {

int TerrainHeight(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const float x = args[0].number, y = args[1].number;
    if (!FinitePoint(x, y)) {
        lua_pushnil(L);
        return 1;
    }
    if (const HeightGrid* grid = LevelGrid(host)) {
        float height = 0.0f;
        if (grid->Sample(x, y, height))
            lua_pushnumber(L, height);
        else
            lua_pushnil(L);
        return 1;
    }
    std::optional<RayHit> hit = GroundHit(*host.context, x, y);
    // A ray 40 km long places its hit to within a centimetre; a short one from just above it
    // gives the height to the float's precision there.
    if (hit) {
        const glm::vec3 above = hit->point + glm::vec3(0.0f, kGroundRefineRise, 0.0f);
        const glm::vec3 down(0.0f, -1.0f, 0.0f);
        if (const std::optional<RayHit> near = host.context->physics->RayCastAny(above, down, 2.0f * kGroundRefineRise))
            hit = near;
    }
    if (hit)
        lua_pushnumber(L, hit->point.y);
    else
        lua_pushnil(L);
    return 1;
}

int TerrainNormal(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const float x = args[0].number, y = args[1].number;
    if (!FinitePoint(x, y)) {
        lua_pushnil(L);
        return 1;
    }
    if (const HeightGrid* grid = LevelGrid(host)) {
        glm::vec3 normal(0.0f);
        if (grid->NormalAt(x, y, normal))
            PushVec3(L, normal);
        else
            lua_pushnil(L);
        return 1;
    }
    const GameContext& context = *host.context;
    const std::optional<RayHit> hit = GroundHit(context, x, y);
    if (!hit) {
        lua_pushnil(L);
        return 1;
    }
    const float length = glm::length(hit->normal);
    if (length > kShortestHitNormal) {
        PushVec3(L, ToScriptAxes(hit->normal / length));
        return 1;
    }
    // The body gave no normal: the slope between four more rays half a metre away.
    const float h = hit->point.y, d = kNormalSampleStep;
    const float dx = SampleHeight(context, x - d, y, h) - SampleHeight(context, x + d, y, h);
    const float dy = SampleHeight(context, x, y - d, h) - SampleHeight(context, x, y + d, h);
    PushVec3(L, glm::normalize(glm::vec3(dx, dy, 1.0f)));
    return 1;
}

int TerrainSurface(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    return PushSurface(L, host, args[0].number, args[1].number);
}

int TerrainInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (args[0].given && args[1].given) return PushSurface(L, host, args[0].number, args[1].number);
    const HeightGrid* grid = LevelGrid(host);
    if (!grid) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    PushVec3(L, glm::vec3(grid->origin_x, grid->origin_y, 0.0f));
    lua_setfield(L, -2, "min");
    PushVec3(L, glm::vec3(grid->origin_x + float(grid->width - 1) * grid->spacing,
                          grid->origin_y + float(grid->depth - 1) * grid->spacing, 0.0f));
    lua_setfield(L, -2, "max");
    SetNumberField(L, "cell", grid->spacing);
    SetStringField(L, "file", grid->path);
    return 1;
}

} // namespace api
} // namespace kx
