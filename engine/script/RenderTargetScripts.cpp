// The scripts' render targets: the global `render_target`, which makes an extra camera drawing
// the level into a texture of its own, `render_target_stats`, and the `RenderTarget` handle type,
// whose members place the camera, set its lens, look, hide list and material overrides, read its
// picture back through `capture` and remove it. The drawing is the application's render-target
// pass (app/RenderTargets.cpp); this file keeps the records it reads.
//
// Vectors scripts give and read are in the scripts' axes (Z up); the records keep the engine's
// (Y up). An option or a member value of the wrong type counts as absent, a number that isn't
// finite too (one NaN eye would blank the picture for good).
#include "script/RenderTargetScripts.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include <lauxlib.h>
#include <lua.h>

#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/Grading.h"
#include "script/LuaBinding.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/ScriptTexts.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// The metatable's name, by which HandleAt recognises a handle. Creation, registration and checks
// must all use this same name.
constexpr const char* kTargetType = "RenderTarget";
// The registry slot that holds the shared TargetState, and the key by which AddMethod names that
// state.
constexpr const char* kStateKey = "kx.render_targets";
constexpr const char* kRemovedError = "the render target was removed";

// One Lua value a handle remembers, shared by every copy of the handle.
using ValueHolder = std::shared_ptr<lua::Ref>;

// The Lua side of a target: copies share the target and the five values last given to it; a
// dropped handle never removes the target.
struct RtHandle {
    // Shared with the context's list. It stays set after the target is removed, so code tests
    // `removed` and not the pointer.
    std::shared_ptr<RenderTargetView> view;
    // Each holder is allocated once with the first handle. Copying the handle copies the pointers,
    // so a value set through one copy is read back through all of them.
    ValueHolder camera = std::make_shared<lua::Ref>();
    ValueHolder hide = std::make_shared<lua::Ref>();
    ValueHolder grading = std::make_shared<lua::Ref>();
    ValueHolder exposure = std::make_shared<lua::Ref>();
    ValueHolder override_set = std::make_shared<lua::Ref>();
};

// What the functions of one script state share.
struct TargetState {
    // Not owned: the context has to outlive the Lua state whose functions use it.
    GameContext* context = nullptr;
    // May be empty, as may `subtree`, so both are tested before a call. Without this one, entities
    // can only be given by name.
    std::function<entt::entity(lua_State*, int)> entity_of;
    std::function<std::vector<entt::entity>(entt::entity)> subtree;
};

// Works only in functions that carry the state as their first upvalue, as the closures made in
// BindRenderTargetScripts do. Property functions use EntryState instead.
TargetState& StateOf(lua_State* L) { return *static_cast<TargetState*>(lua_touserdata(L, lua_upvalueindex(1))); }
TargetState& EntryState(const lua::PropertyEntry& entry) { return *static_cast<TargetState*>(entry.context); }

RtHandle* HandleAt(lua_State* L, int index) { return static_cast<RtHandle*>(luaL_testudata(L, index, kTargetType)); }

RtHandle& SelfOf(lua_State* L) {
    RtHandle* handle = HandleAt(L, 1);
    // Reached when a script writes `rt.remove()` for `rt:remove()`, or passes something else as
    // the receiver.
    if (!handle) lua::Raise(L, texts::kNilSelfMethod);
    return *handle;
}

void PushHandle(lua_State* L, const RtHandle& handle) {
    auto* made = static_cast<RtHandle*>(lua_newuserdatauv(L, sizeof(RtHandle), 0));
    // The copy is built in place in Lua's memory before the metatable is attached, so the
    // collector can't run CollectHandle on bytes that hold no RtHandle yet.
    new (made) RtHandle(handle);
    luaL_setmetatable(L, kTargetType);
}

// Writes through the shared holder and doesn't replace it. Giving a handle a new holder would cut
// it off from its copies.
void Hold(lua_State* L, const ValueHolder& holder, int index) { *holder = lua::Ref(L, index); }
void Forget(const ValueHolder& holder) { holder->Reset(); }

// ---- reading option values without raising

int GetFieldOf(lua_State* L) {
    // Runs under the lua_pcall of PushField with the value at 1 and the key on top, so an
    // `__index` that raises can't escape to the caller.
    lua_gettable(L, 1);
    return 1;
}

// Pushes value[key] of a table or a userdata read through its own indexing (an indexing that
// raises gives nil); nil for any other value. Returns the pushed value's type.
int PushField(lua_State* L, int index, const char* key) {
    // The pushes below would shift a negative index, so it is made absolute first. The other
    // helpers here that take an index and then push do the same.
    index = lua_absindex(L, index);
    const int type = lua_type(L, index);
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) {
        lua_pushnil(L);
        return LUA_TNIL;
    }
    lua_pushcfunction(L, &GetFieldOf);
    lua_pushvalue(L, index);
    lua_pushstring(L, key);
    // The call replaces the function and its two arguments by one value, the result or the error.
    // Swapping the error for nil keeps the promise that exactly one value is pushed, which every
    // reader below pops.
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return lua_type(L, -1);
}

std::optional<glm::vec3> VectorField(lua_State* L, int index, const char* key) {
    PushField(L, index, key);
    std::optional<glm::vec3> out;
    // TestVec3 points into Lua's own value, so the vector is copied out before the pop lets go of
    // it.
    if (const glm::vec3* v = TestVec3(L, -1); v && IsFiniteVector(*v)) out = *v;
    lua_pop(L, 1);
    return out;
}

std::optional<float> NumberField(lua_State* L, int index, const char* key) {
    std::optional<float> out;
    // Strings that look like numbers count as absent, because the type is compared and not
    // converted.
    if (PushField(L, index, key) == LUA_TNUMBER) {
        const float v = lua::NarrowToFloat(lua_tonumber(L, -1));
        if (std::isfinite(v)) out = v;
    }
    lua_pop(L, 1);
    return out;
}

std::optional<int64_t> IntegerField(lua_State* L, int index, const char* key) {
    std::optional<int64_t> out;
    PushField(L, index, key);
    // Lua's integer subtype is required: 800 is accepted, while 800.0 and "800" count as absent
    // and the caller's default applies.
    if (lua_isinteger(L, -1)) out = static_cast<int64_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return out;
}

std::optional<std::string> StringField(lua_State* L, int index, const char* key) {
    std::optional<std::string> out;
    if (PushField(L, index, key) == LUA_TSTRING) out = std::string(lua_tostring(L, -1));
    lua_pop(L, 1);
    return out;
}

// An optional keeps a given false apart from a missing key, which matters for `enabled`, whose
// default is true.
std::optional<bool> BooleanField(lua_State* L, int index, const char* key) {
    std::optional<bool> out;
    if (PushField(L, index, key) == LUA_TBOOLEAN) out = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return out;
}

// A NaN would pass through, since the comparison is false for it. The callers drop non-finite
// numbers before they come here.
float AtLeast(float value, float low) { return value < low ? low : value; }

// ---- entities

entt::entity ResolveTargetEntity(const TargetState& state, lua_State* L, int index) {
    const Scene* scene = state.context->scene;
    if (!scene) return entt::null;
    index = lua_absindex(L, index);
    entt::entity e = entt::null;
    if (lua_type(L, index) == LUA_TSTRING)
        e = scene->FindEntity(lua_tostring(L, index));
    else if (state.entity_of)
        e = state.entity_of(L, index);
    // The handle may name an entity that has since been destroyed, so it is checked against the
    // registry, and callers see either a live entity or null.
    return e != entt::null && scene->registry.valid(e) ? e : entt::null;
}

void AppendSubtree(const TargetState& state, entt::entity e, std::vector<entt::entity>& list) {
    if (e == entt::null) return;
    // Without a subtree converter the list gets the entity alone, without its children.
    if (!state.subtree) {
        list.push_back(e);
        return;
    }
    const std::vector<entt::entity> tree = state.subtree(e);
    list.insert(list.end(), tree.begin(), tree.end());
}

std::vector<entt::entity> BuildHideList(const TargetState& state, lua_State* L, int index) {
    index = lua_absindex(L, index);
    std::vector<entt::entity> list;
    if (lua_type(L, index) == LUA_TTABLE) {
        lua_pushnil(L);
        // lua_next needs the previous key on top of the stack, so the body pops the value and
        // leaves the key. The keys aren't used: only the table's values name entities.
        while (lua_next(L, index)) {
            AppendSubtree(state, ResolveTargetEntity(state, L, -1), list);
            lua_pop(L, 1);
        }
    } else if (!lua_isnoneornil(L, index)) {
        AppendSubtree(state, ResolveTargetEntity(state, L, index), list);
    }
    // std::unique drops only neighbouring repeats, so the list is sorted first. Hiding a parent 5
    // with child 6 and also 6 itself gives 5, 6, 6 and ends as 5, 6.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// ---- look

void ApplyTargetGrading(const TargetState& state, lua_State* L, int index, RenderTargetView& view) {
    // For nil only the flag is raised; whatever grading `look` already holds is left in place.
    // ApplyTargetExposure treats its own flag the same way.
    if (lua_isnoneornil(L, index))
        view.look.keep_grading = true;
    else
        ApplyGradingValue(L, index, *state.context, view.look);
}

void ApplyTargetExposure(const TargetState& state, lua_State* L, int index, RenderTargetView& view) {
    if (lua_isnoneornil(L, index))
        view.look.keep_exposure = true;
    else
        ApplyExposureValue(L, index, *state.context, view.look);
}

// ---- material overrides

// The six changes of one change table, each absent when not given.
struct OverrideChanges {
    // Optionals tell "not given" from zero: roughness 0 is a real change, a missing roughness
    // leaves the material's own.
    std::optional<glm::vec3> color, emission;
    std::optional<float> strength, alpha, metallic, roughness;
};

void ApplyOverrideChanges(const OverrideChanges& c, Material& m) {
    if (c.color) {
        // Negative channels are raised to 0 but there is no upper limit: (-1, 2, 0.5) becomes (0,
        // 2, 0.5). The material's alpha is carried over, and its texture is dropped so the plain
        // colour shows.
        const glm::vec3 rgb = glm::max(*c.color, glm::vec3(0.0f));
        m.base_color = glm::vec4(rgb, m.base_color.a);
        m.base_color_texture.reset();
    }
    if (c.emission || c.strength) {
        // Either value is enough, the other one counting as 1 or white. Strength 3 alone gives (3,
        // 3, 3), and emission (1, 0.5, 0) with strength 2 gives (2, 1, 0).
        const float s = std::max(c.strength.value_or(1.0f), 0.0f);
        const glm::vec3 e = glm::max(c.emission.value_or(glm::vec3(1.0f)), glm::vec3(0.0f));
        m.emissive = s * e;
        m.emissive_texture.reset();
    }
    // Changes of alpha, metallic or roughness alone leave the graph as it is.
    if (c.color || c.emission || c.strength) m.graph.clear();
    if (c.alpha) {
        // Comes after the colour, which wrote the old alpha back, so a change table with both ends
        // up with the new alpha.
        m.base_color.a = std::clamp(*c.alpha, 0.0f, 1.0f);
        // The mode is only ever switched here, never back: alpha 0.5 sets it, alpha 1 leaves the
        // material's own mode alone.
        if (*c.alpha < 0.999f) m.alpha_mode = 2;
    }
    if (c.metallic) m.metallic = std::clamp(*c.metallic, 0.0f, 1.0f);
    if (c.roughness) m.roughness = std::clamp(*c.roughness, 0.0f, 1.0f);
}

} // namespace

// All fields are read now and the returned function holds plain copies. It can run later, and on
// many materials, without touching the Lua state or noticing edits to the script's table.
std::function<void(Material&)> OverrideEdit(lua_State* L, int table) {
    OverrideChanges c;
    c.color = VectorField(L, table, "color");
    c.emission = VectorField(L, table, "emission");
    c.strength = NumberField(L, table, "strength");
    c.alpha = NumberField(L, table, "alpha");
    c.metallic = NumberField(L, table, "metallic");
    c.roughness = NumberField(L, table, "roughness");
    return [c](Material& m) { ApplyOverrideChanges(c, m); };
}

namespace {

void AddOverride(const TargetState& state, lua_State* L, RenderTargetView& view, int who, int edit) {
    const Scene* scene = state.context->scene;
    if (!scene) return;
    who = lua_absindex(L, who);
    edit = lua_absindex(L, edit);
    // Resolved by hand and not through ResolveTargetEntity, which would turn a destroyed entity
    // into null. Here its old override must still be found and erased.
    entt::entity e = entt::null;
    if (lua_type(L, who) == LUA_TSTRING)
        e = scene->FindEntity(lua_tostring(L, who));
    else if (state.entity_of)
        e = state.entity_of(L, who);
    if (e == entt::null) return;
    // Erased before the new value is looked at, so an entity has at most one entry, and passing
    // nil or any other value that isn't a table or userdata just takes the override away.
    std::erase_if(view.overrides, [e](const RenderTargetView::Override& o) { return o.entity == e; });
    const int type = lua_type(L, edit);
    if ((type != LUA_TTABLE && type != LUA_TUSERDATA) || !scene->registry.valid(e)) return;
    RenderTargetView::Override entry;
    entry.entity = e;
    // The children are collected at this moment; ones attached to the entity later aren't in this
    // list.
    AppendSubtree(state, e, entry.entities);
    entry.edit = OverrideEdit(L, edit);
    view.overrides.push_back(std::move(entry));
}

void AssignOverrides(const TargetState& state, lua_State* L, RtHandle& handle, int value) {
    RenderTargetView& view = *handle.view;
    // Tested here because the property setter hands its handle over without checking whether the
    // target is live.
    if (view.removed) return;
    value = lua_absindex(L, value);
    // The new value replaces the whole set. Anything but a table therefore leaves the target with
    // no overrides.
    view.overrides.clear();
    Hold(L, handle.override_set, value);
    if (lua_type(L, value) != LUA_TTABLE) return;
    lua_pushnil(L);
    while (lua_next(L, value)) {
        // The key names the entity and the value holds its changes. AddOverride calls lua_tostring
        // only on keys that are strings already: converting a numeric key in place would confuse
        // lua_next.
        AddOverride(state, L, view, -2, -1);
        lua_pop(L, 1);
    }
}

// ---- placement and lens

glm::vec3 Unit(const glm::vec3& v) { return v / glm::length(v); }

// The up vector, unless it lies along the view: then the scripts' +Y.
glm::vec3 GuardUp(const glm::vec3& forward, const glm::vec3& up) {
    // The tiny offset keeps a zero direction from being divided by a zero length, which would give
    // NaN.
    const glm::vec3 f = Unit(forward + glm::vec3(1e-9f));
    // The cross product's length is near 0 when the two are parallel, and also when `up` itself
    // has no length. Looking straight down with up (0, 1, 0) gives 0, so the engine's (0, 0, -1)
    // is used.
    return glm::length(glm::cross(f, up)) < 0.001f ? glm::vec3(0.0f, 0.0f, -1.0f) : up;
}

void TurnByAngles(RenderTargetView& view, const glm::vec3& degrees) {
    const glm::quat q = QuatFromEulerDegrees(degrees.x, degrees.y, degrees.z);
    // With no turn the camera looks along the engine's -Z with +Y up, which is the scripts' +Y
    // with +Z up.
    view.forward = Unit(q * glm::vec3(0.0f, 0.0f, -1.0f));
    view.up = Unit(q * glm::vec3(0.0f, 1.0f, 0.0f));
}

} // namespace

void ApplyPlacement(RenderTargetView& view, lua_State* L, int table) {
    // Kept in script axes because `look` is given in them too. Without `pos` the current eye is
    // converted back, so a table may change the direction alone.
    const glm::vec3 p = VectorField(L, table, "pos").value_or(ToScriptAxes(view.eye));
    glm::vec3 f = view.forward, u = view.up;
    if (const std::optional<glm::vec3> look = VectorField(L, table, "look")) {
        // `look` wins over `dir`. From pos (0, 0, 2) to look (0, 5, 2) the difference is (0, 5,
        // 0), which becomes (0, 0, -5) in engine axes and is stored as (0, 0, -1).
        f = ZUpToYUp(*look - p);
        // A new direction starts from the upright vector and not from the view's old roll. An
        // explicit `up` below still replaces it.
        u = glm::vec3(0.0f, 1.0f, 0.0f);
    } else if (const std::optional<glm::vec3> dir = VectorField(L, table, "dir")) {
        f = ZUpToYUp(*dir);
        u = glm::vec3(0.0f, 1.0f, 0.0f);
    }
    if (const std::optional<glm::vec3> up = VectorField(L, table, "up")) u = ZUpToYUp(*up);
    u = GuardUp(f, u);
    // Any placement ends the following of an entity, even one from an empty table.
    view.camera_entity = entt::null;
    view.eye = ZUpToYUp(p);
    // When `look` equals `pos` the direction has no length. The old one is kept, as Unit would
    // divide by zero.
    if (glm::length(f) > 1e-6f) view.forward = Unit(f);
    view.up = glm::length(u) > 1e-6f ? Unit(u) : glm::vec3(0.0f, 1.0f, 0.0f);
    // Applied last, so angles override the direction and up vector taken from `look`, `dir` or
    // `up`.
    if (const std::optional<glm::vec3> rot = VectorField(L, table, "rot")) TurnByAngles(view, *rot);
    if (const std::optional<float> fov = NumberField(L, table, "fov")) view.fov = std::clamp(*fov, 1.0f, 170.0f);
}

void RemoveRenderTarget(GameContext& context, RenderTargetView& view) {
    // Makes removal repeatable: a second call, perhaps through another copy of the handle, does
    // nothing and reports no capture twice.
    if (view.removed) return;
    view.removed = true;
    // A reference to the view's own pointer, not a copy. Every material has to be unbound before
    // `view.texture` is reset below, or the comparisons would have nothing left to match.
    const std::shared_ptr<Texture>& texture = view.texture;
    const auto unbind = [&texture](Material* m) {
        if (!m || !texture) return;
        if (m->emissive_texture == texture) {
            m->emissive_texture.reset();
            // Without its texture the emissive factor would light the surface in a plain colour,
            // so it goes to black. The base colour is left as it is.
            m->emissive = glm::vec3(0.0f);
        }
        if (m->base_color_texture == texture) m->base_color_texture.reset();
    };
    for (const std::shared_ptr<Material>& m : view.display_materials) unbind(m.get());
    view.display_materials.clear();
    // Materials in the scene may show the picture without being listed in `display_materials`, so
    // every mesh part is visited, those of the detail levels included.
    if (context.scene)
        context.scene->registry.view<MeshRenderer>().each([&](MeshRenderer& r) {
            for (MeshPart& part : r.parts) unbind(part.material.get());
            for (MeshLod& lod : r.lods)
                for (MeshPart& part : lod.parts) unbind(part.material.get());
        });
    view.texture.reset();
    view.shot_texture.reset();
    // Each capture still waiting gets a picture with an error in place of an image, so that its
    // request is answered.
    const auto fail = [&context](int64_t id) {
        CapturePicture picture;
        picture.id = static_cast<uint64_t>(id);
        picture.error = kRemovedError;
        context.captured_pictures.push_back(std::move(picture));
    };
    for (int64_t id : view.capture_ids) fail(id);
    for (const RenderTargetView::SizedShot& shot : view.sized_shots) fail(shot.id);
    view.capture_ids.clear();
    view.sized_shots.clear();
    view.overrides.clear();
    // Must stay the last step: the list may hold the last other reference to the record. Callers
    // keep a shared pointer of their own during the call, as `view` would otherwise dangle.
    std::erase_if(context.render_targets, [&view](const std::shared_ptr<RenderTargetView>& t) { return t.get() == &view; });
}

std::shared_ptr<RenderTargetView> RenderTargetFromLua(lua_State* L, int index) {
    if (lua_isnoneornil(L, index)) return nullptr;
    const RtHandle* handle = HandleAt(L, index);
    // A removed target gives null just like a value that isn't a handle, so callers never get a
    // record whose texture is gone.
    if (!handle || !handle->view || handle->view->removed) return nullptr;
    return handle->view;
}

namespace {

void SetCameraEntity(const TargetState& state, lua_State* L, int index, RenderTargetView& view) {
    // Cleared first, so nil, an unknown name or a context without a scene all end the following
    // and don't leave the old entity in place.
    view.camera_entity = entt::null;
    if (state.context->scene && !lua_isnoneornil(L, index)) view.camera_entity = ResolveTargetEntity(state, L, index);
}

// ---- render_target

int OptionsAt(lua_State* L) {
    // Called without a table, `render_target` works from an empty one and so uses the defaults.
    // Either way the options end up alone at index 1.
    if (lua_type(L, 1) != LUA_TTABLE) {
        lua_settop(L, 0);
        lua_newtable(L);
    }
    lua_settop(L, 1);
    return 1;
}

void ReadSize(lua_State* L, int options, RenderTargetView& view) {
    // Clamped as a 64-bit value before it is narrowed, so a huge width becomes 2048 and doesn't
    // wrap. A width of 4 becomes 16.
    view.width = static_cast<int32_t>(std::clamp<int64_t>(IntegerField(L, options, "width").value_or(640), 16, 2048));
    view.height = static_cast<int32_t>(std::clamp<int64_t>(IntegerField(L, options, "height").value_or(360), 16, 2048));
    // The texture is made once, from the clamped size. `width` and `height` have no setters, so
    // the record and the texture keep agreeing.
    view.texture = Texture::MakeRenderTarget(view.width, view.height);
}

void ReadLensAndRate(lua_State* L, int options, RenderTargetView& view) {
    view.rate = AtLeast(NumberField(L, options, "fps").value_or(0.0f), 0.0f);
    view.zoom = AtLeast(NumberField(L, options, "zoom").value_or(1.0f), 0.01f);
    view.near = AtLeast(NumberField(L, options, "near").value_or(0.05f), 0.001f);
    // Uses the near plane just stored, so it has to follow that line. Near 1 with far 1.5 gives
    // far 2.
    view.far = AtLeast(NumberField(L, options, "far").value_or(1000.0f), 2.0f * view.near);
    // Only the exact word "high" selects high quality; any other string counts as low.
    view.low_quality = StringField(L, options, "quality").value_or("low") != "high";
    view.brightness = AtLeast(NumberField(L, options, "brightness").value_or(0.8f), 0.0f);
    view.enabled = BooleanField(L, options, "enabled").value_or(true);
}

void ReadLook(const TargetState& state, lua_State* L, int options, RtHandle& handle) {
    PushField(L, options, "grading");
    PushField(L, options, "exposure");
    // Both values are on the stack together, grading at -2 and exposure at -1. They are remembered
    // even when nil, and nil then makes the target keep the grading or exposure it would have
    // without a change.
    Hold(L, handle.grading, -2);
    Hold(L, handle.exposure, -1);
    ApplyTargetGrading(state, L, -2, *handle.view);
    ApplyTargetExposure(state, L, -1, *handle.view);
    lua_pop(L, 2);
}

void ReadFollowing(const TargetState& state, lua_State* L, int options, RtHandle& handle) {
    RenderTargetView& view = *handle.view;
    if (PushField(L, options, "camera") != LUA_TNIL) {
        SetCameraEntity(state, L, -1, view);
        Hold(L, handle.camera, -1);
    }
    lua_pop(L, 1);
    if (const std::optional<glm::vec3> offset = VectorField(L, options, "offset")) view.offset = ZUpToYUp(*offset);
}

void ReadHidingAndOverrides(const TargetState& state, lua_State* L, int options, RtHandle& handle) {
    // A missing key leaves the new record's empty list and holder untouched.
    if (PushField(L, options, "hide") != LUA_TNIL) {
        handle.view->hidden = BuildHideList(state, L, -1);
        Hold(L, handle.hide, -1);
    }
    lua_pop(L, 1);
    // AssignOverrides remembers the value itself, so there is no Hold here as there is for `hide`.
    if (PushField(L, options, "override") != LUA_TNIL) AssignOverrides(state, L, handle, -1);
    lua_pop(L, 1);
}

int MakeRenderTarget(lua_State* L) {
    TargetState& state = StateOf(L);
    const int options = OptionsAt(L);
    RtHandle handle;
    handle.view = std::make_shared<RenderTargetView>();
    ReadSize(L, options, *handle.view);
    ReadLensAndRate(L, options, *handle.view);
    // Has to come before ReadFollowing: a placement clears the followed entity, so the reverse
    // order would lose the `camera` option.
    ApplyPlacement(*handle.view, L, options);
    ReadLook(state, L, options, handle);
    ReadFollowing(state, L, options, handle);
    ReadHidingAndOverrides(state, L, options, handle);
    // The list's share keeps the target alive when the script drops its handle. It is added only
    // once all options have been read.
    state.context->render_targets.push_back(handle.view);
    PushHandle(L, handle);
    return 1;
}

int RenderTargetStats(lua_State* L) {
    const GameContext& context = *StateOf(L).context;
    lua_createtable(L, 0, 5);
    // Counts the context's records, while `textures` comes from Texture's own count, so the two
    // needn't be equal.
    lua_pushinteger(L, static_cast<lua_Integer>(context.render_targets.size()));
    lua_setfield(L, -2, "count");
    lua_pushinteger(L, static_cast<lua_Integer>(Texture::RenderTargetCount()));
    lua_setfield(L, -2, "textures");
    lua_pushinteger(L, static_cast<lua_Integer>(context.render_target_renders));
    lua_setfield(L, -2, "renders");
    lua_pushnumber(L, context.render_target_ms);
    lua_setfield(L, -2, "ms");
    lua_pushnumber(L, context.render_target_gpu_ms);
    lua_setfield(L, -2, "gpu_ms");
    return 1;
}

// ---- methods

// A placement table from a position: the angles and the field of view when given, else the
// current direction and up, so the view turns only when asked.
void PushPositionPlacement(lua_State* L, const RenderTargetView& view, int where, int rot, int fov) {
    lua_createtable(L, 0, 4);
    lua_pushvalue(L, where);
    lua_setfield(L, -2, "pos");
    if (!lua_isnoneornil(L, rot)) {
        lua_pushvalue(L, rot);
        lua_setfield(L, -2, "rot");
    } else {
        PushVec3(L, ToScriptAxes(view.forward));
        lua_setfield(L, -2, "dir");
        PushVec3(L, ToScriptAxes(view.up));
        lua_setfield(L, -2, "up");
    }
    if (!lua_isnoneornil(L, fov)) {
        lua_pushvalue(L, fov);
        lua_setfield(L, -2, "fov");
    }
}

int SetCamera(lua_State* L) {
    RtHandle& self = SelfOf(L);
    RenderTargetView& view = *self.view;
    if (view.removed) return 0;
    const int type = lua_type(L, 2);
    const bool vector = TestVec3(L, 2) != nullptr;
    // Vectors are userdata as well, so they are sorted out first. Other userdata is read by field
    // like a table; a vector starts the form with position, angles and field of view as separate
    // arguments.
    if (type == LUA_TTABLE || (type == LUA_TUSERDATA && !vector)) {
        ApplyPlacement(view, L, 2);
    } else if (vector) {
        PushPositionPlacement(L, view, 2, 3, 4);
        ApplyPlacement(view, L, -1);
        lua_pop(L, 1);
    }
    Forget(self.camera);
    return 0;
}

int SetOverride(lua_State* L) {
    RtHandle& self = SelfOf(L);
    if (self.view->removed) return 0;
    // Pads a missing third argument with nil, so `rt:set_override(e)` removes the entity's
    // override.
    lua_settop(L, 3);
    AddOverride(StateOf(L), L, *self.view, 2, 3);
    // The table last assigned to `override` no longer describes the set after a single change, so
    // it isn't offered for reading back.
    Forget(self.override_set);
    return 0;
}

int CaptureTarget(lua_State* L) {
    // A copy of the handle, which holds its own share of the target while the script's `capture`
    // function runs.
    const RtHandle self = SelfOf(L);
    if (lua_type(L, 2) != LUA_TTABLE) {
        lua_settop(L, 1);
        lua_newtable(L);
    }
    lua_settop(L, 2);
    PushHandle(L, self);
    // Written into the table the script passed, which therefore still has its `target` field after
    // the call.
    lua_setfield(L, 2, "target");
    // With no global `capture` the nil just pushed is the result.
    if (lua_getglobal(L, "capture") == LUA_TNIL) return 1;
    lua_pushvalue(L, 2);
    // An error inside `capture` is logged and becomes a nil result, so it doesn't stop the calling
    // script.
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
        Log(LogLevel::Error, "rt:capture: %s", lua::ErrorText(L, -1).c_str());
        lua_pushnil(L);
    }
    return 1;
}

int RemoveTarget(lua_State* L) {
    RtHandle& self = SelfOf(L);
    RemoveRenderTarget(*StateOf(L).context, *self.view);
    return 0;
}

int CollectHandle(lua_State* L) {
    // Lua frees the memory but runs no C++ destructor, so the shared pointers are released here.
    // The target stays, since the context's list has its own share.
    if (RtHandle* handle = HandleAt(L, 1)) handle->~RtHandle();
    return 0;
}

int CollectState(lua_State* L) {
    // Needed for the two std::function members, whose storage Lua knows nothing about.
    static_cast<TargetState*>(lua_touserdata(L, 1))->~TargetState();
    return 0;
}

// ---- properties

RtHandle& HandleOf(lua_State* L) { return *HandleAt(L, 1); }
// Getters work on a removed target too. The handle keeps the record alive, so `width` still
// answers after `remove`.
const RenderTargetView& ViewOf(lua_State* L) { return *HandleOf(L).view; }
// A setter's target while it is live, else null (the write does nothing).
RenderTargetView* LiveView(lua_State* L) {
    RenderTargetView& view = *HandleOf(L).view;
    return view.removed ? nullptr : &view;
}
// A setter's finite number; a number that isn't finite changes nothing.
std::optional<float> FiniteValue(lua_State* L, int index) {
    const float v = lua::NarrowToFloat(lua_tonumber(L, index));
    return std::isfinite(v) ? std::optional<float>(v) : std::nullopt;
}

int PushNumber(lua_State* L, double v) {
    lua_pushnumber(L, v);
    return 1;
}
int PushInteger(lua_State* L, int64_t v) {
    lua_pushinteger(L, static_cast<lua_Integer>(v));
    return 1;
}
int PushBoolean(lua_State* L, bool v) {
    lua_pushboolean(L, v);
    return 1;
}
int PushVector(lua_State* L, const glm::vec3& engine) {
    // + 0 turns the -0 the axis swap makes of a zero into 0, as scripts print it.
    PushVec3(L, ToScriptAxes(engine) + glm::vec3(0.0f));
    return 1;
}
int PushHeld(lua_State* L, const ValueHolder& holder) {
    // Gives back the value the script assigned and not one rebuilt from the record, so a hide list
    // reads as the script wrote it, without the children added to it.
    holder->Push(L);
    return 1;
}

int GetValid(lua_State* L, const lua::PropertyEntry&) { return PushBoolean(L, !ViewOf(L).removed); }
int GetWidth(lua_State* L, const lua::PropertyEntry&) { return PushInteger(L, ViewOf(L).width); }
int GetHeight(lua_State* L, const lua::PropertyEntry&) { return PushInteger(L, ViewOf(L).height); }
int GetRenders(lua_State* L, const lua::PropertyEntry&) { return PushInteger(L, ViewOf(L).renders); }
int GetMs(lua_State* L, const lua::PropertyEntry&) { return PushNumber(L, ViewOf(L).last_ms); }
int GetCamera(lua_State* L, const lua::PropertyEntry&) { return PushHeld(L, HandleOf(L).camera); }
int GetOffset(lua_State* L, const lua::PropertyEntry&) { return PushVector(L, ViewOf(L).offset); }
int GetPosition(lua_State* L, const lua::PropertyEntry&) { return PushVector(L, ViewOf(L).eye); }
int GetForward(lua_State* L, const lua::PropertyEntry&) { return PushVector(L, ViewOf(L).forward); }
int GetFov(lua_State* L, const lua::PropertyEntry&) { return PushNumber(L, ViewOf(L).fov); }
int GetZoom(lua_State* L, const lua::PropertyEntry&) { return PushNumber(L, ViewOf(L).zoom); }
int GetNear(lua_State* L, const lua::PropertyEntry&) { return PushNumber(L, ViewOf(L).near); }
int GetFar(lua_State* L, const lua::PropertyEntry&) { return PushNumber(L, ViewOf(L).far); }
int GetFps(lua_State* L, const lua::PropertyEntry&) { return PushNumber(L, ViewOf(L).rate); }
int GetEnabled(lua_State* L, const lua::PropertyEntry&) {
    // Removal doesn't change the stored flag, so it is combined with `removed` to read false
    // afterwards.
    return PushBoolean(L, ViewOf(L).enabled && !ViewOf(L).removed);
}
int GetQuality(lua_State* L, const lua::PropertyEntry&) {
    lua_pushstring(L, ViewOf(L).low_quality ? "low" : "high");
    return 1;
}
int GetBrightness(lua_State* L, const lua::PropertyEntry&) { return PushNumber(L, ViewOf(L).brightness); }
int GetHide(lua_State* L, const lua::PropertyEntry&) { return PushHeld(L, HandleOf(L).hide); }
int GetGrading(lua_State* L, const lua::PropertyEntry&) { return PushHeld(L, HandleOf(L).grading); }
int GetExposure(lua_State* L, const lua::PropertyEntry&) { return PushHeld(L, HandleOf(L).exposure); }
int GetOverride(lua_State* L, const lua::PropertyEntry&) { return PushHeld(L, HandleOf(L).override_set); }

void SetCameraValue(lua_State* L, const lua::PropertyEntry& entry, int value) {
    RenderTargetView* view = LiveView(L);
    if (!view) return;
    SetCameraEntity(EntryState(entry), L, value, *view);
    // The value is remembered only if it named a live entity, so `camera` never reads back a name
    // that wasn't found.
    if (view->camera_entity != entt::null)
        Hold(L, HandleOf(L).camera, value);
    else
        Forget(HandleOf(L).camera);
}
void SetOffset(lua_State* L, const lua::PropertyEntry&, int value) {
    const glm::vec3 v = *TestVec3(L, value);
    if (RenderTargetView* view = LiveView(L); view && IsFiniteVector(v)) view->offset = ZUpToYUp(v);
}
void SetFov(lua_State* L, const lua::PropertyEntry&, int value) {
    const std::optional<float> v = FiniteValue(L, value);
    if (RenderTargetView* view = LiveView(L); view && v) view->fov = std::clamp(*v, 1.0f, 170.0f);
}
void SetZoom(lua_State* L, const lua::PropertyEntry&, int value) {
    const std::optional<float> v = FiniteValue(L, value);
    if (RenderTargetView* view = LiveView(L); view && v) view->zoom = AtLeast(*v, 0.01f);
}
void SetNear(lua_State* L, const lua::PropertyEntry&, int value) {
    const std::optional<float> v = FiniteValue(L, value);
    if (RenderTargetView* view = LiveView(L); view && v) {
        view->near = AtLeast(*v, 0.001f);
        // Raising near pushes far along to keep it at least twice as distant: near 600 with far
        // 1000 moves far to 1200. Lowering near again doesn't bring far back.
        view->far = AtLeast(view->far, 2.0f * view->near);
    }
}
void SetFar(lua_State* L, const lua::PropertyEntry&, int value) {
    const std::optional<float> v = FiniteValue(L, value);
    // Limited by the current near plane, so when a script sets both, the order of its assignments
    // can matter.
    if (RenderTargetView* view = LiveView(L); view && v) view->far = AtLeast(*v, 2.0f * view->near);
}
void SetFps(lua_State* L, const lua::PropertyEntry&, int value) {
    const std::optional<float> v = FiniteValue(L, value);
    if (RenderTargetView* view = LiveView(L); view && v) view->rate = AtLeast(*v, 0.0f);
}
void SetEnabled(lua_State* L, const lua::PropertyEntry&, int value) {
    if (RenderTargetView* view = LiveView(L)) view->enabled = lua_toboolean(L, value) != 0;
}
void SetQuality(lua_State* L, const lua::PropertyEntry&, int value) {
    if (RenderTargetView* view = LiveView(L)) view->low_quality = std::string(lua_tostring(L, value)) != "high";
}
void SetBrightness(lua_State* L, const lua::PropertyEntry&, int value) {
    const std::optional<float> v = FiniteValue(L, value);
    if (RenderTargetView* view = LiveView(L); view && v) view->brightness = AtLeast(*v, 0.0f);
}
void SetHide(lua_State* L, const lua::PropertyEntry& entry, int value) {
    RenderTargetView* view = LiveView(L);
    if (!view) return;
    // nil builds an empty list, which is how a script clears its hide list.
    view->hidden = BuildHideList(EntryState(entry), L, value);
    Hold(L, HandleOf(L).hide, value);
}
void SetGrading(lua_State* L, const lua::PropertyEntry& entry, int value) {
    RenderTargetView* view = LiveView(L);
    if (!view) return;
    Hold(L, HandleOf(L).grading, value);
    ApplyTargetGrading(EntryState(entry), L, value, *view);
}
void SetExposure(lua_State* L, const lua::PropertyEntry& entry, int value) {
    RenderTargetView* view = LiveView(L);
    if (!view) return;
    Hold(L, HandleOf(L).exposure, value);
    ApplyTargetExposure(EntryState(entry), L, value, *view);
}
void SetOverrideSet(lua_State* L, const lua::PropertyEntry& entry, int value) {
    AssignOverrides(EntryState(entry), L, HandleOf(L), value);
}

// ---- registration

void AddMethod(lua_State* L, const char* key, lua_CFunction fn) { AddStateMethod(L, kTargetType, kStateKey, key, fn); }

// Without a setter argument the property is registered with a null one, as `valid` and `width`
// are.
void AddProperty(lua_State* L, TargetState& state, const char* key, lua::Getter get, lua::Setter set = nullptr,
                 lua::ValueType value = lua::ValueType::Any) {
    AddStateProperty(L, kTargetType, key, &state, get, set, value);
}

void RegisterTargetType(lua_State* L, TargetState& state) {
    using lua::ValueType;
    lua::NewUsertype(L, kTargetType);
    lua_pushcfunction(L, &CollectHandle);
    // Has to be in place before the first handle is made: Lua marks an object for finalizing when
    // its metatable is set, and only if `__gc` is there by then.
    lua::SetMetamethod(L, kTargetType, "__gc");
    AddProperty(L, state, "valid", &GetValid);
    AddProperty(L, state, "width", &GetWidth);
    AddProperty(L, state, "height", &GetHeight);
    AddProperty(L, state, "renders", &GetRenders);
    AddProperty(L, state, "ms", &GetMs);
    AddMethod(L, "set_camera", &SetCamera);
    // No value type is asked for, because a name, an entity and nil are all accepted and sorted
    // out by the setter.
    AddProperty(L, state, "camera", &GetCamera, &SetCameraValue);
    AddProperty(L, state, "offset", &GetOffset, &SetOffset, ValueType::Userdata);
    AddProperty(L, state, "position", &GetPosition);
    AddProperty(L, state, "forward", &GetForward);
    AddProperty(L, state, "fov", &GetFov, &SetFov, ValueType::Number);
    AddProperty(L, state, "zoom", &GetZoom, &SetZoom, ValueType::Number);
    AddProperty(L, state, "near", &GetNear, &SetNear, ValueType::Number);
    AddProperty(L, state, "far", &GetFar, &SetFar, ValueType::Number);
    AddProperty(L, state, "fps", &GetFps, &SetFps, ValueType::Number);
    AddProperty(L, state, "enabled", &GetEnabled, &SetEnabled, ValueType::Boolean);
    AddProperty(L, state, "quality", &GetQuality, &SetQuality, ValueType::String);
    AddProperty(L, state, "brightness", &GetBrightness, &SetBrightness, ValueType::Number);
    AddProperty(L, state, "hide", &GetHide, &SetHide);
    AddProperty(L, state, "grading", &GetGrading, &SetGrading);
    AddProperty(L, state, "exposure", &GetExposure, &SetExposure);
    AddProperty(L, state, "override", &GetOverride, &SetOverrideSet);
    AddMethod(L, "set_override", &SetOverride);
    AddMethod(L, "capture", &CaptureTarget);
    AddMethod(L, "remove", &RemoveTarget);
}

// Every target of the last level goes with its scripts. Their waiting captures belong to the
// old level's requests, whose ids the new level hands out again: their failures are dropped.
void RemoveEveryTarget(GameContext& context) {
    // The mark between real answers and the failures added below. With 2 pictures waiting and 3
    // captures failed, the list grows to 5 and is cut back to 2.
    const size_t answered = context.captured_pictures.size();
    // A copy, because each removal erases from the original list while this loop runs. It also
    // keeps every record alive until its removal is done.
    const std::vector<std::shared_ptr<RenderTargetView>> targets = context.render_targets;
    for (const std::shared_ptr<RenderTargetView>& t : targets)
        if (t) RemoveRenderTarget(context, *t);
    context.render_targets.clear();
    context.render_target_renders = 0;
    context.captured_pictures.resize(std::min(answered, context.captured_pictures.size()));
}

} // namespace

void BindRenderTargetScripts(lua_State* L, GameContext& context, const BindingConverters& converters) {
    // Comes first, so a new script state starts with no targets, and no scene material still shows
    // a picture of the old ones.
    RemoveEveryTarget(context);
    auto* state = static_cast<TargetState*>(lua_newuserdatauv(L, sizeof(TargetState), 0));
    new (state) TargetState{&context, converters.entity_of, converters.subtree};
    lua_newtable(L);
    lua_pushcfunction(L, &CollectState);
    lua_setfield(L, -2, "__gc");
    // Attached after the state was constructed and with `__gc` already in the table, so
    // CollectState runs, and only on a finished object.
    lua_setmetatable(L, -2);
    // Each closure takes one copy of the state as its upvalue. The original stays on the stack
    // until the registry takes it.
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, &MakeRenderTarget, 1);
    lua_setglobal(L, "render_target");
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, &RenderTargetStats, 1);
    lua_setglobal(L, "render_target_stats");
    // The members hold the state by pointer: the registry keeps it as long as the Lua state.
    lua_setfield(L, LUA_REGISTRYINDEX, kStateKey);
    // `state` remains valid although the userdata has left the stack, because the registry now
    // refers to it and Lua doesn't move userdata.
    RegisterTargetType(L, *state);
}

} // namespace kx
