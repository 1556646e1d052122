// The scripts' strips: the global `spawn_strip`, which lays a ribbon mesh along a list of points
// from a table of options, the `Strip` handle type, whose members read and change the strip, and
// `strip_stats`. The ribbon itself and its mesh's life are the strip meshes' (StripMeshes.h);
// this file turns script values into strip records and back.
//
// Points, normals and bounds are in the scripts' axes (Z up); widths and lengths in metres. Every
// point and number a script gives must be finite, and a strip holds at most 65,536 points: past
// either a Lua error names the fault (one NaN point would spread through the whole ribbon).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include <lauxlib.h>
#include <lua.h>

#include "base/Axes.h"
#include "base/Files.h"
#include "base/Log.h"
#include "base/Profiler.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/ScriptSystem.h"
#include "script/ScriptTexts.h"
#include "script/StripMeshes.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// Key of the handles' metatable. PushHandle, HandleAt and the registration code must all use this
// one name, or luaL_testudata stops recognising the handles.
constexpr const char* kStripType = "Strip";
// A closed strip of this many points builds 65,537 cross-sections, 131,074 vertices, so its
// indices need more than 16 bits. Made dynamic, it rounds up to a capacity of 131,072
// cross-sections.
constexpr std::size_t kMaxStripPoints = 65536;

// The payload of a script's userdata. It shares the record, so a handle kept after the strip's
// entity is gone still points at live memory, and members have to ask IsStripValid before they
// touch the scene.
struct StripHandle {
    std::shared_ptr<StripData> data;
};

// What the functions of one script state share: the context, the state's registry and the
// entity conversion.
struct StripState {
    // The scene is looked up through this on each call and may be null, so nothing here stores a
    // Scene pointer.
    GameContext* context = nullptr;
    std::shared_ptr<Strips> strips;
    // May be empty; ResolveStripTarget checks before calling it.
    std::function<entt::entity(lua_State*, int)> entity_of;
};

// Works only inside a C closure whose first upvalue is the state userdata. Property getters and
// setters get the state from their entry instead, through EntryState.
StripState& StateOf(lua_State* L) { return *static_cast<StripState*>(lua_touserdata(L, lua_upvalueindex(1))); }
StripState& EntryState(const lua::PropertyEntry& entry) { return *static_cast<StripState*>(entry.context); }

StripHandle* HandleAt(lua_State* L, int index) { return static_cast<StripHandle*>(luaL_testudata(L, index, kStripType)); }

// Gives methods a checked self: a call such as strip.remove() with no strip as first argument ends
// in a Lua error here instead of a null dereference.
StripHandle& SelfOf(lua_State* L) {
    StripHandle* handle = HandleAt(L, 1);
    if (!handle) lua::Raise(L, texts::kNilSelfMethod);
    return *handle;
}

void PushHandle(lua_State* L, std::shared_ptr<StripData> data) {
    auto* handle = static_cast<StripHandle*>(lua_newuserdatauv(L, sizeof(StripHandle), 0));
    // Lua hands out raw memory, so the shared_ptr is constructed in place. The metatable goes on
    // afterwards, so that __gc can't destroy a handle that was never constructed.
    new (handle) StripHandle{std::move(data)};
    luaL_setmetatable(L, kStripType);
}

// Engine Y-up back to the scripts' Z-up: engine (1, 2, 3) becomes (1, -3, 2).
glm::vec3 EngineToScript(const glm::vec3& v) { return glm::vec3(v.x, -v.z, v.y); }

bool IsFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

[[noreturn]] void RefuseNonFinite(lua_State* L, const char* what) {
    // luaL_error is declared to return int, so the abort below is what makes [[noreturn]] hold for
    // the compiler. Callers rely on it and use the value straight after their check.
    luaL_error(L, "%s is not a finite number", what);
    std::abort();  // luaL_error does not return
}

float FiniteNumber(lua_State* L, int index, const char* what) {
    // The test is made on the narrowed float, the value that gets stored, not on Lua's double.
    // lua_tonumber reads a non-number as 0, so callers with optional values test the type first.
    const float v = lua::NarrowToFloat(lua_tonumber(L, index));
    if (!std::isfinite(v)) RefuseNonFinite(L, what);
    return v;
}

// Userdata counts because lua_geti, lua_getfield and luaL_len honour metamethods, so a container
// object can stand in for a plain table.
bool IsTableLike(lua_State* L, int index) {
    const int type = lua_type(L, index);
    return type == LUA_TTABLE || type == LUA_TUSERDATA;
}

// ---- reading points and normals

// Element on top of the stack as an engine point: a vec3, or a table's fields 1..3 (missing or
// non-number fields 0). False for anything else.
bool PointOnTop(lua_State* L, glm::vec3& out) {
    // Comes before the table case, since a vec3 is a userdata too and would pass IsTableLike.
    if (const glm::vec3* v = TestVec3(L, -1)) {
        if (!IsFinite(*v)) RefuseNonFinite(L, "a strip point");
        out = ZUpToYUp(*v);
        return true;
    }
    if (!IsTableLike(L, -1)) return false;
    glm::vec3 e(0.0f);
    for (int k = 0; k < 3; ++k) {
        // The type test is strict: {1, 2} reads as (1, 2, 0), and a field holding the string "3"
        // stays 0. The pop below brings the element back to the top for the next field.
        if (lua_geti(L, -1, k + 1) == LUA_TNUMBER) e[k] = FiniteNumber(L, -1, "a strip point");
        lua_pop(L, 1);
    }
    out = ZUpToYUp(e);
    return true;
}

// Reads elements 1..# into `out` until the first bad one; true when all were read.
bool ReadPointList(lua_State* L, int index, std::vector<glm::vec3>& out) {
    // Callers pass -1, which would mean another value as soon as an element is pushed, so the
    // index is made absolute first.
    index = lua_absindex(L, index);
    if (!IsTableLike(L, index)) return false;
    const lua_Integer n = luaL_len(L, index);
    // Checked before the first element is read, so an oversized list costs no reading or memory.
    if (n > static_cast<lua_Integer>(kMaxStripPoints))
        luaL_error(L, "a strip holds at most %d points, not %d", static_cast<int>(kMaxStripPoints), static_cast<int>(n));
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_geti(L, index, i);
        glm::vec3 p;
        const bool read = PointOnTop(L, p);
        // Popped before the result is looked at, so the stack is level on the failing path as
        // well.
        lua_pop(L, 1);
        if (!read) return false;
        out.push_back(p);
    }
    return true;
}

// A list that can't be read leaves no points at all.
bool ReadStripPoints(lua_State* L, int index, std::vector<glm::vec3>& out) {
    out.clear();
    // ReadPointList leaves the points before a bad element in `out`; they are dropped here. The
    // strip then has no points, builds 0 cross-sections, and UpdateStripVisibility keeps it from
    // being drawn.
    if (ReadPointList(L, index, out)) return true;
    out.clear();
    return false;
}

// The limit is on the squared length, so a normal of length 1e-6 or less becomes the engine's up,
// (0, 1, 0).
glm::vec3 UnitOrUp(const glm::vec3& n) { return glm::dot(n, n) > 1e-12f ? glm::normalize(n) : glm::vec3(0, 1, 0); }

// One vec3 for all points (kept as given), or a list whose last element stands for the rest.
void ReadStripNormals(lua_State* L, int index, std::size_t count, std::vector<glm::vec3>& out) {
    // `count` has to be the number of points: BuildStripVertices uses the shorter of the two
    // lists, so a missing normal would cut the ribbon short.
    out.clear();
    if (const glm::vec3* v = TestVec3(L, index)) {
        if (!IsFinite(*v)) RefuseNonFinite(L, "a strip normal");
        // No unit length is needed, because SideFor normalises the cross product it takes from the
        // normal. A zero normal gives no cross product, and SideFor falls back on the previous
        // side.
        out.assign(count, ZUpToYUp(*v));
        return;
    }
    std::vector<glm::vec3> list;
    // The result is ignored on purpose of the rule above: normals read before a bad element still
    // count, and the last of them serves the remaining points.
    if (!lua_isnoneornil(L, index)) ReadPointList(L, index, list);
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // With two normals and four points, the points take normals 0, 1, 1 and 1. An empty list
        // gives up for each point.
        const glm::vec3 n = list.empty() ? glm::vec3(0, 1, 0) : list[std::min(i, list.size() - 1)];
        out.push_back(UnitOrUp(n));
    }
}

// ---- targets, images, material

entt::entity ResolveStripTarget(lua_State* L, int index, const StripState& state) {
    Scene* scene = state.context->scene;
    if (!scene || lua_isnoneornil(L, index)) return entt::null;
    entt::entity e = entt::null;
    if (lua_type(L, index) == LUA_TSTRING)
        e = scene->FindEntity(lua_tostring(L, index));
    else if (state.entity_of)
        e = state.entity_of(L, index);
    // No target, a name that finds nothing and an entity that no longer exists all come out as
    // null, which callers take as world space.
    return e != entt::null && scene->registry.valid(e) ? e : entt::null;
}

// The image file a strip names, through the script host's rule for every script path: relative
// to the level's folder, and for a mod's call only inside the game's, the level's and its own
// folders. Empty (with one warning) when refused.
std::string ResolveStripPath(const StripState& state, const std::string& name) {
    const GameContext& context = *state.context;
    std::string path;
    // When there is a script host its answer is final, and an empty path from it means refusal.
    // The branch below can't give an empty path for the non-empty names callers pass.
    if (context.scripts && context.scripts->impl()) {
        path = ScriptAssetPath(*context.scripts->impl(), name);
    } else {
        const std::filesystem::path file(name);
        // The conditional yields a temporary string; binding it to a const reference keeps it
        // alive to the end of this block. A level folder "levels/one" and the name "a.png" give
        // "levels/one/a.png", while an absolute name is kept as it is.
        const std::string& folder = context.scene ? context.scene->level_folder : std::string();
        path = file.is_relative() && !folder.empty() ? (std::filesystem::path(folder) / file).string() : name;
    }
    if (path.empty()) Log(LogLevel::Warn, "spawn_strip: image outside the game's folders: %s", name.c_str());
    return path;
}

std::shared_ptr<Texture> LoadStripTexture(const std::string& path, bool srgb) {
    // Weak pointers let strips share an image without the cache keeping it loaded: it goes with
    // the last material using it, and the stale entry is overwritten on the next load. The map is
    // static, so all script states share it.
    static std::map<std::string, std::weak_ptr<Texture>> cache;
    // The same file read as sRGB and as linear gives two different textures, so "a.png|s" and
    // "a.png|l" are separate entries.
    const std::string key = path + (srgb ? "|s" : "|l");
    auto found = cache.find(key);
    if (found != cache.end())
        if (std::shared_ptr<Texture> live = found->second.lock()) return live;
    std::vector<uint8_t> bytes;
    // A failure is not cached, so the next strip naming this file tries the disk again and warns
    // again.
    if (!ReadWholeFile(path, bytes) || bytes.empty()) {
        Log(LogLevel::Warn, "spawn_strip: image not found: %s", path.c_str());
        return nullptr;
    }
    std::shared_ptr<Texture> texture = Texture::FromEncoded(bytes.data(), bytes.size(), srgb);
    cache[key] = texture;
    return texture;
}

// Needs base_color_texture to be set already, as the unlit case reuses it for the glow. Unlit
// means a black base, with colour and image moved to the emissive side. Both branches write the
// same three fields, so it can be run again after a colour change.
void ApplyStripMaterial(StripData& record) {
    Material& m = *record.material;
    if (record.lit) {
        m.base_color = glm::vec4(record.color, 1.0f);
        m.emissive = glm::vec3(0.0f);
        m.emissive_texture = nullptr;
    } else {
        m.base_color = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
        m.emissive = record.color;
        m.emissive_texture = m.base_color_texture;
    }
}

// ---- spawn_strip

// options[key] on top of the stack (nil for options that are no table).
int PushOption(lua_State* L, const char* key) {
    // Exactly one value is pushed whichever way this goes, so callers pop one without looking at
    // the result. The options must be at stack index 1.
    if (!IsTableLike(L, 1)) {
        lua_pushnil(L);
        return LUA_TNIL;
    }
    return lua_getfield(L, 1, key);
}

void ReadNumberOption(lua_State* L, const char* key, float& out) {
    // A missing or wrongly typed option leaves `out` alone, which is how the defaults in StripData
    // and in the callers survive.
    if (PushOption(L, key) == LUA_TNUMBER) out = FiniteNumber(L, -1, key);
    lua_pop(L, 1);
}

void ReadBoolOption(lua_State* L, const char* key, bool& out) {
    if (PushOption(L, key) == LUA_TBOOLEAN) out = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
}

std::string ReadStringOption(lua_State* L, const char* key) {
    std::string out;
    // Copied into a std::string before the pop, because the pointer belongs to the Lua string on
    // the stack.
    if (PushOption(L, key) == LUA_TSTRING) out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return out;
}

// Only the lower end is clamped, so an unlit strip can glow brighter than 1: (-0.5, 0.2, 3)
// becomes (0, 0.2, 3).
glm::vec3 ClampColor(const glm::vec3& c) { return glm::max(c, glm::vec3(0.0f)); }

void ReadStripShape(lua_State* L, StripData& record) {
    PushOption(L, "points");
    // Points come first because the normals are filled out to their number.
    ReadStripPoints(L, -1, record.points);
    lua_pop(L, 1);
    PushOption(L, "normals");
    ReadStripNormals(L, -1, record.points.size(), record.normals);
    lua_pop(L, 1);
    ReadNumberOption(L, "width", record.width);
    record.width = std::max(record.width, 0.0f);
    ReadNumberOption(L, "uv_length", record.uv_length);
    // The length along the ribbon is divided by this to give u, so it must stay above zero. At
    // 0.1, a strip 2 m long runs u from 0 to 20.
    record.uv_length = std::max(record.uv_length, 0.0001f);
    ReadBoolOption(L, "closed", record.closed);
    ReadBoolOption(L, "lit", record.lit);
    PushOption(L, "color");
    if (const glm::vec3* c = TestVec3(L, -1)) {
        if (!IsFinite(*c)) RefuseNonFinite(L, "color");
        record.color = ClampColor(*c);
    }
    lua_pop(L, 1);
}

std::shared_ptr<Material> MakeStripMaterial(lua_State* L, const StripState& state) {
    // Each strip has a material of its own, so changing one strip's colour leaves the others
    // alone; the textures are what strips share.
    auto material = std::make_shared<Material>();
    const std::string texture = ReadStringOption(L, "texture");
    const std::string normal_map = ReadStringOption(L, "normal_map");
    material->name = texture.empty() ? "strip" : texture;
    if (!texture.empty()) {
        const std::string path = ResolveStripPath(state, texture);
        if (!path.empty()) material->base_color_texture = LoadStripTexture(path, true);
    }
    if (!normal_map.empty()) {
        const std::string path = ResolveStripPath(state, normal_map);
        // Loaded as linear, since a normal map holds directions, not colours; the base image above
        // is loaded as sRGB.
        if (!path.empty()) material->normal_texture = LoadStripTexture(path, false);
    }
    float roughness = 0.6f, metallic = 0.0f;
    bool double_sided = true;
    ReadNumberOption(L, "roughness", roughness);
    ReadNumberOption(L, "metallic", metallic);
    ReadBoolOption(L, "double_sided", double_sided);
    material->roughness = std::clamp(roughness, 0.0f, 1.0f);
    material->metallic = std::clamp(metallic, 0.0f, 1.0f);
    material->double_sided = double_sided;
    return material;
}

void MakeStripEntity(lua_State* L, Scene& scene, StripData& record) {
    std::string name = ReadStringOption(L, "name");
    if (name.empty()) name = "Strip";
    // The entity's own transform is the identity because the points are already in the parent's
    // space.
    const entt::entity e = scene.CreateEntity(name, Transform{});
    record.entity = e;
    scene.registry.emplace<StripTag>(e);
    if (record.parent != entt::null) scene.registry.emplace_or_replace<Parent>(e, Parent{record.parent});
    WorldTransform world;
    // Set here so that the entity has its right world matrix at once, without waiting for a
    // transform update.
    world.world = record.parent != entt::null ? scene.WorldMatrix(record.parent) : glm::mat4(1.0f);
    scene.registry.emplace_or_replace<WorldTransform>(e, world);
    bool shadows = true;
    ReadBoolOption(L, "shadows", shadows);
    MeshRenderer renderer;
    renderer.cast_shadows = shadows;
    // The renderer starts without parts; SetStripMesh adds the first. Both this component and
    // StripTag must be present before the strip counts as valid.
    scene.registry.emplace_or_replace<MeshRenderer>(e, std::move(renderer));
}

int SpawnStrip(lua_State* L) {
    StripState& state = StateOf(L);
    ProfileScope zone("Strip");
    Scene* scene = state.context->scene;
    if (!scene) {
        lua_pushnil(L);
        return 1;
    }
    // Pads a call without arguments with nil and drops extra ones, so the options are at index 1
    // for PushOption.
    lua_settop(L, 1);
    auto record = std::make_shared<StripData>();
    ReadStripShape(L, *record);
    PushOption(L, "on");
    // The points are not converted here: they are taken as already lying in this entity's space.
    // Only a later set_parent moves them.
    record->parent = ResolveStripTarget(L, -1, state);
    lua_pop(L, 1);
    // The material must exist before the mesh is built, because SetStripMesh stores it in the
    // renderer only when it creates the first part.
    record->material = MakeStripMaterial(L, state);
    ApplyStripMaterial(*record);
    MakeStripEntity(L, *scene, *record);
    // With points_changed false a new strip gets a static mesh. It turns dynamic when set_points
    // is first called.
    RebuildStripMesh(*scene, *record, false, *state.strips, record);
    state.strips->all.push_back(record);
    PushHandle(L, record);
    return 1;
}

// ---- strip_stats and the settle job

int StripStats(lua_State* L) {
    StripState& state = StateOf(L);
    const Scene* scene = state.context->scene;
    auto& all = state.strips->all;
    // Records of strips that are gone stay in `all` until this prune, so the totals are taken
    // after it.
    std::erase_if(all, [&](const std::shared_ptr<StripData>& s) { return !IsStripValid(scene, s.get()); });
    lua_Integer dynamic = 0, points = 0, vertices = 0;
    for (const auto& s : all) {
        dynamic += s->dynamic ? 1 : 0;
        // Counts built cross-sections, not script points: a closed strip of 4 separate points adds
        // 5. Vertices follow the mesh's capacity, so while dynamic at the smallest capacity the
        // same strip adds 64 of them.
        points += s->sections;
        vertices += s->mesh ? static_cast<lua_Integer>(s->mesh->vertices.size()) : 0;
    }
    lua_newtable(L);
    const std::pair<const char*, lua_Integer> fields[] = {
        {"count", static_cast<lua_Integer>(all.size())}, {"dynamic", dynamic}, {"points", points}, {"vertices", vertices}};
    for (const auto& [key, value] : fields) {
        lua_pushinteger(L, value);
        lua_setfield(L, -2, key);
    }
    return 1;
}

int CollectState(lua_State* L) {
    // Lua frees the memory itself but knows nothing of C++ members, so the destructor is called by
    // hand.
    static_cast<StripState*>(lua_touserdata(L, 1))->~StripState();
    return 0;
}

int CollectHandle(lua_State* L) {
    // Gives up this handle's share of the record only. The strip stays in the scene, as its entity
    // is not touched and `all` still holds the record.
    if (StripHandle* handle = HandleAt(L, 1)) handle->~StripHandle();
    return 0;
}

// ---- members

// The world matrix of the strip's parent; the identity without a valid one.
glm::mat4 ParentWorld(const Scene* scene, entt::entity parent) {
    if (!scene || parent == entt::null || !scene->registry.valid(parent)) return glm::mat4(1.0f);
    return scene->WorldMatrix(parent);
}

int StripBounds(lua_State* L) {
    const StripHandle& self = SelfOf(L);
    const Scene* scene = StateOf(L).context->scene;
    const StripData& r = *self.data;
    if (!IsStripValid(scene, &r) || !r.mesh || r.sections < 2) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    const glm::mat4 M = ParentWorld(scene, r.parent);
    // Read from the mesh, because after a dynamic rewrite record.vertices holds the build before.
    // Spare cross-sections only repeat the last one and are left out: 5 built at capacity 32 means
    // 10 of 64 vertices.
    const std::size_t count = std::min(2 * static_cast<std::size_t>(r.sections), r.mesh->vertices.size());
    glm::vec3 lo(1e30f), hi(-1e30f);
    for (std::size_t i = 0; i < count; ++i) {
        const glm::vec3 p(M * glm::vec4(r.mesh->vertices[i].position, 1.0f));
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    // Back in the scripts' axes the engine's z flips, so the corners swap their y.
    const glm::vec3 a = EngineToScript(lo), b = EngineToScript(hi);
    // An engine z from 2 to 5 becomes a script y from -2 to -5, so the smaller and larger corner
    // are sorted out again per axis.
    PushVec3(L, glm::min(a, b));
    PushVec3(L, glm::max(a, b));
    return 2;
}

void RemoveStripRecord(Scene* scene, StripData& r) {
    // Makes a second remove harmless. The dynamic list is not touched here: the next settle run
    // sees `removed` through IsStripValid and drops the entry.
    if (r.removed) return;
    r.removed = true;
    // The tag is checked because the entity may have been destroyed elsewhere and its id given to
    // something that is no strip.
    if (scene && r.entity != entt::null && scene->registry.valid(r.entity) && scene->registry.all_of<StripTag>(r.entity))
        scene->registry.destroy(r.entity);
    // Handles may keep the record alive long after this, so its large data is let go now.
    r.mesh.reset();
    r.points.clear();
    r.normals.clear();
    r.vertices.clear();
}

int RemoveStrip(lua_State* L) {
    StripHandle& self = SelfOf(L);
    RemoveStripRecord(StateOf(L).context->scene, *self.data);
    return 0;
}

// The points keep their place in the world while the space they are kept in changes.
void MoveIntoParentSpace(StripData& r, const glm::mat4& old_world, const glm::mat4& new_world) {
    // Old parent space to world, then world to new parent space. With unturned parents at x = 10
    // and x = 4, a point at x = 1 lies at 11 in the world and becomes 7.
    const glm::mat4 M = glm::inverse(new_world) * old_world;
    // Normals take the inverse transpose, which keeps them perpendicular to the surface when the
    // scale differs between axes. One that comes out almost zero keeps its old value.
    const glm::mat3 R = glm::transpose(glm::inverse(glm::mat3(M)));
    for (glm::vec3& p : r.points) p = glm::vec3(M * glm::vec4(p, 1.0f));
    for (glm::vec3& n : r.normals) {
        const glm::vec3 turned = R * n;
        if (glm::dot(turned, turned) > 1e-14f) n = glm::normalize(turned);
    }
}

int SetStripParent(lua_State* L) {
    StripHandle& self = SelfOf(L);
    StripState& state = StateOf(L);
    ProfileScope zone("Strip");
    Scene* scene = state.context->scene;
    StripData& r = *self.data;
    if (!IsStripValid(scene, &r)) return 0;
    const entt::entity e = ResolveStripTarget(L, 2, state);
    // A strip can't be its own parent.
    if (e == r.entity) return 0;
    const glm::mat4 new_world = ParentWorld(scene, e);
    // Must run before r.parent changes, since it needs the old parent's matrix. A parent that no
    // longer exists counts as the identity.
    MoveIntoParentSpace(r, ParentWorld(scene, r.parent), new_world);
    r.parent = e;
    if (e == entt::null)
        scene->registry.remove<Parent>(r.entity);
    else
        scene->registry.emplace_or_replace<Parent>(r.entity, Parent{e});
    // The points are now relative to the new parent itself, so any transform of the strip's own is
    // reset.
    scene->registry.emplace_or_replace<Transform>(r.entity, Transform{});
    scene->registry.get_or_emplace<WorldTransform>(r.entity).world = new_world;
    // Width and length are measured in the world, so a parent with another scale needs new
    // vertices. Passing false keeps a static strip static.
    RebuildStripMesh(*scene, r, false, *state.strips, self.data);
    return 0;
}

int SetStripPoints(lua_State* L) {
    StripHandle& self = SelfOf(L);
    StripState& state = StateOf(L);
    ProfileScope zone("Strip");
    Scene* scene = state.context->scene;
    StripData& r = *self.data;
    if (!IsStripValid(scene, &r)) return 0;
    const bool keep_normals = lua_isnoneornil(L, 3);
    std::vector<glm::vec3> kept;
    if (keep_normals) kept = r.normals;
    ReadStripPoints(L, 2, r.points);
    if (!keep_normals)
        ReadStripNormals(L, 3, r.points.size(), r.normals);
    else if (kept.size() == r.points.size())
        r.normals = std::move(kept);
    else
        r.normals.assign(r.points.size(), glm::vec3(0, 1, 0));
    // Passing true makes the strip dynamic or keeps it so. An open strip of 40 points gets room
    // for 64 cross-sections; it can grow to 64 points in the same mesh, and the 65th brings a new
    // one with room for 128.
    RebuildStripMesh(*scene, r, true, *state.strips, self.data);
    return 0;
}

// ---- properties

StripData& RecordOf(lua_State* L) { return *HandleAt(L, 1)->data; }

int GetDynamic(lua_State* L, const lua::PropertyEntry&) { lua_pushboolean(L, RecordOf(L).dynamic); return 1; }
int GetClosed(lua_State* L, const lua::PropertyEntry&) { lua_pushboolean(L, RecordOf(L).closed); return 1; }
int GetCount(lua_State* L, const lua::PropertyEntry&) {
    // The script's own points, without the cross-section that closes a loop; 0 after remove.
    lua_pushinteger(L, static_cast<lua_Integer>(RecordOf(L).points.size()));
    return 1;
}
// World length as of the last build: rescaling the parent does not show here until something
// rebuilds the strip.
int GetLength(lua_State* L, const lua::PropertyEntry&) { lua_pushnumber(L, RecordOf(L).length); return 1; }
int GetUvLength(lua_State* L, const lua::PropertyEntry&) { lua_pushnumber(L, RecordOf(L).uv_length); return 1; }
int GetWidth(lua_State* L, const lua::PropertyEntry&) { lua_pushnumber(L, RecordOf(L).width); return 1; }
int GetColor(lua_State* L, const lua::PropertyEntry&) { PushVec3(L, RecordOf(L).color); return 1; }

int GetVisible(lua_State* L, const lua::PropertyEntry& entry) {
    const StripData& r = RecordOf(L);
    // Reports what the script asked for, so a valid strip with too few points to draw still reads
    // true.
    lua_pushboolean(L, IsStripValid(EntryState(entry).context->scene, &r) && r.visible);
    return 1;
}

int GetValid(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, IsStripValid(EntryState(entry).context->scene, &RecordOf(L)));
    return 1;
}

// A setter's strip when it is valid, else null (the write does nothing).
StripData* ValidRecord(lua_State* L, const lua::PropertyEntry& entry) {
    StripData& r = RecordOf(L);
    return IsStripValid(EntryState(entry).context->scene, &r) ? &r : nullptr;
}

void Rebuild(lua_State* L, const lua::PropertyEntry& entry, StripData& r) {
    StripState& state = EntryState(entry);
    // Call only with a record from ValidRecord, which also proves the scene is not null. A dynamic
    // strip is rewritten in place and its quiet count starts again; a static one gets a new static
    // mesh.
    RebuildStripMesh(*state.context->scene, r, false, *state.strips, HandleAt(L, 1)->data);
}

void SetUvLength(lua_State* L, const lua::PropertyEntry& entry, int value) {
    // Checked before validity, so a non-finite number is an error even on a removed strip.
    const float v = FiniteNumber(L, value, "uv_length");
    if (StripData* r = ValidRecord(L, entry)) {
        r->uv_length = std::max(v, 0.0001f);
        Rebuild(L, entry, *r);
    }
}

void SetWidth(lua_State* L, const lua::PropertyEntry& entry, int value) {
    const float v = FiniteNumber(L, value, "width");
    if (StripData* r = ValidRecord(L, entry)) {
        // Width is baked into the vertex positions, so a change needs a rebuild; at 0 both edges
        // fall on the centre line.
        r->width = std::max(v, 0.0f);
        Rebuild(L, entry, *r);
    }
}

void SetColor(lua_State* L, const lua::PropertyEntry& entry, int value) {
    const glm::vec3 c = *TestVec3(L, value);
    if (!IsFinite(c)) RefuseNonFinite(L, "color");
    if (StripData* r = ValidRecord(L, entry)) {
        r->color = ClampColor(c);
        // No rebuild is needed: the renderer's part points to this same material.
        ApplyStripMaterial(*r);
    }
}

void SetVisible(lua_State* L, const lua::PropertyEntry& entry, int value) {
    if (StripData* r = ValidRecord(L, entry)) {
        r->visible = lua_toboolean(L, value) != 0;
        UpdateStripVisibility(*EntryState(entry).context->scene, *r);
    }
}

// The key must match the registry field in which BindStripScripts stores the state.
void AddMethod(lua_State* L, const char* key, lua_CFunction fn) { AddStateMethod(L, kStripType, "kx.strips", key, fn); }

void AddProperty(lua_State* L, StripState& state, const char* key, lua::Getter get, lua::Setter set = nullptr,
                 lua::ValueType value = lua::ValueType::Any) {
    AddStateProperty(L, kStripType, key, &state, get, set, value);
}

void RegisterStripType(lua_State* L, StripState& state) {
    using lua::ValueType;
    lua::NewUsertype(L, kStripType);
    lua_pushcfunction(L, &CollectHandle);
    lua::SetMetamethod(L, kStripType, "__gc");
    AddMethod(L, "bounds", &StripBounds);
    AddProperty(L, state, "dynamic", &GetDynamic);
    AddProperty(L, state, "closed", &GetClosed);
    AddProperty(L, state, "count", &GetCount);
    AddProperty(L, state, "length", &GetLength);
    AddProperty(L, state, "uv_length", &GetUvLength, &SetUvLength, ValueType::Number);
    AddProperty(L, state, "width", &GetWidth, &SetWidth, ValueType::Number);
    AddProperty(L, state, "color", &GetColor, &SetColor, ValueType::Userdata);
    AddProperty(L, state, "visible", &GetVisible, &SetVisible, ValueType::Boolean);
    AddMethod(L, "remove", &RemoveStrip);
    AddMethod(L, "set_parent", &SetStripParent);
    AddMethod(L, "set_points", &SetStripPoints);
    AddProperty(L, state, "valid", &GetValid);
}

} // namespace

void BindStripScripts(lua_State* L, GameContext& context, const BindingConverters& converters, FrameHooks& hooks) {
    auto* state = static_cast<StripState*>(lua_newuserdatauv(L, sizeof(StripState), 0));
    // Constructed before its metatable is attached below, so __gc never meets raw memory.
    new (state) StripState{&context, std::make_shared<Strips>(), converters.entity_of};
    lua_newtable(L);
    lua_pushcfunction(L, &CollectState);
    // Set before lua_setmetatable, because Lua marks an object for finalising only if __gc is
    // already in the metatable at that moment.
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    // Each closure consumes a copy of the userdata as its upvalue, and the original stays on the
    // stack until the registry takes it.
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, &SpawnStrip, 1);
    lua_setglobal(L, "spawn_strip");
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, &StripStats, 1);
    lua_setglobal(L, "strip_stats");
    // The members hold the state by pointer: the registry keeps it as long as the Lua state.
    lua_setfield(L, LUA_REGISTRYINDEX, "kx.strips");
    // The hook holds the context and a share of the strip lists, not the state, so it doesn't
    // depend on the Lua state being open. The context must outlive the hook.
    hooks.push_back([context = &context, strips = state->strips] { SettleDynamicStrips(*context, *strips); });
    RegisterStripType(L, *state);
}

} // namespace kx
