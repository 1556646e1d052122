// The Entity members of particle emitters (switch, burst, rate, size, tint, confinement, spin and
// texture), shape keys, motion blur, aim targets and data layers, and the script view of cloth,
// fluids and hair. They change the components only; the particle system, the renderers' morph
// and motion-blur passes, aiming and the simulations read them on their next frame.
//
// A value that isn't a finite number changes nothing (std::clamp would let NaN through).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/Files.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/EntityTree.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// The burst size EntityEmit uses when the script gives no count; a given count, zero included,
// goes to the scene as it is.
constexpr int kDefaultBurst = 20;
// The floor SetEntityAimTarget puts under a radius read from a table, so a written 0 or -2 becomes
// 0.05.
constexpr float kMinAimRadius = 0.05f;
constexpr float kDefaultAimRadius = 0.5f;
constexpr float kDefaultAimHeight = 1.2f;
// Stands for a far distance that is never reached: SetEntityHairLod stores it in place of a far
// value that isn't above zero.
constexpr float kNeverFar = 1e9f;

// The entity's component, or null when the entity is gone or has no such component. EntityAlive
// comes first because the registry's try_get needs a valid entity. Use the pointer within the call
// only: removing components of that type can move or end what it points at.
template <class Component> Component* Live(const ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<Component>(e) : nullptr;
}

// Folds the infinities into NaN, so a setter has a single value to test for. Callers must make
// that test before they clamp or store the result.
float FiniteValue(lua_State* L, int index) {
    const float v = NumberValue(L, index);
    return std::isfinite(v) ? v : NAN;
}

// Element `n` of the table at `table` when it is a finite number.
bool FiniteElement(lua_State* L, int table, int n, float& out) {
    // Reads without metamethods, so a table that computes its elements through __index counts as
    // lacking them. The type test also refuses numeric strings, which lua_tonumber alone would
    // convert.
    lua_rawgeti(L, table, n);
    const bool number = lua_type(L, -1) == LUA_TNUMBER && std::isfinite(lua_tonumber(L, -1));
    // `out` is written on success only. Callers rely on this by passing in the current or default
    // value, which then survives a missing or unusable element.
    if (number) out = lua::NarrowToFloat(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return number;
}

// Reads a two-element table such as {0, 90} into min and max. Each end stands alone: {nil, 90}
// changes max and leaves min. The two aren't put in order, so a reversed pair is stored as
// written.
void ReadRangeOption(lua_State* L, int options, const char* key, float& min, float& max) {
    if (PushOption(L, options, key) == LUA_TTABLE) {
        // The option's value is on top of the stack here; taking its position as an absolute index
        // keeps it valid while FiniteElement pushes elements above it.
        const int table = lua_gettop(L);
        FiniteElement(L, table, 1, min);
        FiniteElement(L, table, 2, max);
    }
    // Pops the option's value whatever its type was, so the stack is level again when the option
    // is missing or isn't a table.
    lua_pop(L, 1);
}

// Leaves a new table {first, second} on top of the stack, for the caller to return or to store
// with lua_setfield.
void PushPair(lua_State* L, float first, float second) {
    lua_createtable(L, 2, 0);
    lua_pushnumber(L, first);
    lua_rawseti(L, -2, 1);
    lua_pushnumber(L, second);
    lua_rawseti(L, -2, 2);
}

// The table to fill must be on top of the stack: the pushed vector moves it to -2, and
// lua_setfield pops the vector again, which leaves the table on top for the next field.
void SetVectorField(lua_State* L, const char* key, const glm::vec3& v) {
    PushVec3(L, v);
    lua_setfield(L, -2, key);
}

// An engine box in script axes, corner by corner, so min stays below max.
void SetBoxFields(lua_State* L, const glm::vec3& min, const glm::vec3& max) {
    // Script y is the engine's z negated, so the two z ends swap roles. An engine z from 2 to 5
    // becomes a script y from -5 to -2; converting each corner by itself would give a min of -2
    // and a max of -5.
    SetVectorField(L, "min", glm::vec3(min.x, -max.z, min.y));
    SetVectorField(L, "max", glm::vec3(max.x, -min.z, max.y));
}

// Replaces the emitter's picture with the file the script names; false when it can't be read
// or decoded (the emitter keeps its picture).
bool SetParticleTexture(ScriptSystem::Impl& host, ParticleEmitter& emitter, const std::string& given) {
    // An empty name takes the picture away and counts as success, so particle_settings reports no
    // error for it.
    if (given.empty()) {
        emitter.texture.reset();
        emitter.texture_name.clear();
        return true;
    }
    const std::string file = ScriptAssetPath(host, given);
    std::vector<uint8_t> bytes;
    // Nothing in the emitter has changed up to here or at the next test. Both failures return
    // before the first assignment, which is what lets the emitter keep its old picture.
    if (file.empty() || !ReadWholeFile(file, bytes, kMaxPictureFileBytes) || bytes.empty()) return false;
    std::shared_ptr<Texture> texture = Texture::FromEncoded(bytes.data(), bytes.size(), true);
    if (!texture) return false;
    emitter.texture = std::move(texture);
    // Keeps the name as the script wrote it, not the resolved path, so get_particle_settings hands
    // back a string that can be given again.
    emitter.texture_name = given;
    // Back to a single cell that doesn't advance, so a flip-book grid set for the former picture
    // isn't applied to the new one.
    emitter.flip_cols = 1;
    emitter.flip_rows = 1;
    emitter.flip_fps = 0.0f;
    return true;
}

// The shape target a call names: a 1-based index, or the first (or last) target of a name; -1
// when there is none.
int ShapeIndex(lua_State* L, int index, const MorphWeights& morph, bool last_of_name) {
    const int count = static_cast<int>(morph.weights.size());
    int found = -1;
    // lua_isinteger is false for a float, so 2.0 names no shape while 2 does. Index 1 becomes 0;
    // 0, negative numbers and anything above the count give -1.
    if (lua_isinteger(L, index)) {
        const lua_Integer n = lua_tointeger(L, index);
        found = n >= 1 && n <= count ? static_cast<int>(n - 1) : -1;
    } else if (lua_type(L, index) == LUA_TSTRING) {
        // The type is known to be a string here, so lua_tostring doesn't convert the caller's
        // value in place, as it would with a number.
        const std::string name = lua_tostring(L, index);
        for (int i = 0; i < static_cast<int>(morph.target_names.size()); ++i) {
            if (morph.target_names[i] != name) continue;
            found = i;
            if (!last_of_name) break;
        }
        // There may be more names than weights. A name beyond the weights counts as not found,
        // because callers use the result to index arrays of the weights' size.
        if (found >= count) found = -1;
    }
    return found;
}

} // namespace

namespace api {

// ---- particle emitters

int EntityEmitting(lua_State* L, const lua::PropertyEntry& entry) {
    const ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushboolean(L, emitter && emitter->emitting);
    return 1;
}

// Follows Lua's truth: only nil and false switch the emitter off, so writing 0 switches it on. A
// missing emitter is ignored.
void SetEntityEmitting(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    if (ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L)))
        emitter->emitting = lua_toboolean(L, value_index);
}

// The number of particles alive now, read from the component; 0 without an emitter.
int EntityParticleCount(lua_State* L, const lua::PropertyEntry& entry) {
    const ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L));
    lua_pushinteger(L, emitter ? emitter->alive : 0);
    return 1;
}

// rate (tag 0) and scale (tag 1): both floored at 0; a missing emitter's scale reads 1.
int EntityParticleAmount(lua_State* L, const lua::PropertyEntry& entry) {
    const ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L));
    if (!emitter)
        lua_pushnumber(L, entry.tag == 0 ? 0.0f : 1.0f);
    else
        lua_pushnumber(L, entry.tag == 0 ? emitter->rate : emitter->scale);
    return 1;
}

// The entry's tag picks the field, as in the getter. A negative number is stored as 0, and there
// is no upper limit.
void SetEntityParticleAmount(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L));
    const float value = FiniteValue(L, value_index);
    if (!emitter || std::isnan(value)) return;
    (entry.tag == 0 ? emitter->rate : emitter->scale) = std::max(0.0f, value);
}

// Returns a fresh table of four channels, so changing an element in the script doesn't touch the
// emitter until the table is written back. Without an emitter it reads opaque white.
int EntityParticleTint(lua_State* L, const lua::PropertyEntry& entry) {
    const ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L));
    const glm::vec4 tint = emitter ? emitter->tint : glm::vec4(1.0f);
    lua_createtable(L, 4, 0);
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, tint[i]);
        lua_rawseti(L, -2, i + 1);
    }
    return 1;
}

// Takes three forms. A vector sets the colour and a number sets an equal grey, both keeping the
// present alpha; a table sets all four channels, alpha included. Negative channels become 0, and
// values above 1 are kept. Other types change nothing.
void SetEntityParticleTint(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L));
    if (!emitter) return;
    // An absolute index still names the value while FiniteElement pushes table elements above it.
    const int value = lua_absindex(L, value_index);
    if (const glm::vec3* v = TestVec3(L, value)) {
        if (IsFiniteVector(*v)) emitter->tint = glm::vec4(glm::max(*v, glm::vec3(0.0f)), emitter->tint.a);
    } else if (lua_type(L, value) == LUA_TTABLE) {
        glm::vec4 tint(1.0f);
        for (int i = 0; i < 4; ++i) {
            // Starts at 1, so a channel the table leaves out is full: {0.5, 0.2} gives 0.5, 0.2,
            // 1, 1. The old tint doesn't show through.
            float channel = 1.0f;
            FiniteElement(L, value, i + 1, channel);
            tint[i] = std::max(0.0f, channel);
        }
        emitter->tint = tint;
    } else if (lua_type(L, value) == LUA_TNUMBER) {
        const float grey = FiniteValue(L, value);
        if (!std::isnan(grey)) emitter->tint = glm::vec4(glm::vec3(std::max(0.0f, grey)), emitter->tint.a);
    }
}

// The emitter is checked here, and the emission itself is left to the scene. Without an emitter
// the call does nothing and returns nothing.
int EntityEmit(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Live<ParticleEmitter>(host, args.Self()))
        host.scene()->EmitParticles(args.Self(), args[0].given ? int64_t(args[0].integer) : kDefaultBurst);
    return 0;
}

// Applies the options one at a time straight to the emitter, and an option that isn't given leaves
// its field alone. There is no rollback: when the texture can't be read, the settings before it
// have already been changed.
int EntityParticleSettings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    ParticleEmitter* emitter = Live<ParticleEmitter>(host, args.Self());
    if (!emitter) return 0;
    const int options = args[0].index;
    // Any word other than "kill" or "keep" switches the confinement off, misspelled ones included.
    if (std::string word; ReadStringOption(L, options, "confine", word))
        emitter->confine = word == "kill" ? ParticleConfine::Kill : word == "keep" ? ParticleConfine::Keep
                                                                                  : ParticleConfine::None;
    // The box is an extent, not a position, so y and z only swap and no sign changes: script (4,
    // 2, 1) is stored as (4, 1, 2). Negative sides become 0. The centre below is a position and
    // goes through the full axis conversion.
    if (glm::vec3 box; ReadVec3Option(L, options, "confine_box", box) && IsFiniteVector(box))
        emitter->confine_box = glm::max(glm::vec3(box.x, box.z, box.y), glm::vec3(0.0f));
    if (glm::vec3 centre; ReadVec3Option(L, options, "confine_center", centre) && IsFiniteVector(centre))
        emitter->confine_center = ZUpToYUp(centre);
    ReadRangeOption(L, options, "rotation", emitter->rot_min, emitter->rot_max);
    ReadRangeOption(L, options, "spin", emitter->spin_min, emitter->spin_max);
    if (std::string texture; ReadStringOption(L, options, "texture", texture) &&
                             !SetParticleTexture(host, *emitter, texture))
        host.ReportError("particle_settings", "can't read " + texture);
    return 0;
}

// Builds a table with the same keys and script axes that particle_settings reads, so a script can
// save the settings and give them back later. Returns nil without an emitter.
int EntityGetParticleSettings(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const ParticleEmitter* emitter = Live<ParticleEmitter>(host, args.Self());
    if (!emitter) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 6);
    const char* confine = emitter->confine == ParticleConfine::Kill   ? "kill"
                          : emitter->confine == ParticleConfine::Keep ? "keep"
                                                                      : "none";
    lua_pushstring(L, confine);
    lua_setfield(L, -2, "confine");
    const glm::vec3& box = emitter->confine_box;
    // Swapping y and z a second time undoes the swap made when the box was stored.
    SetVectorField(L, "confine_box", glm::vec3(box.x, box.z, box.y));
    SetVectorField(L, "confine_center", ToScriptAxes(emitter->confine_center));
    PushPair(L, emitter->rot_min, emitter->rot_max);
    lua_setfield(L, -2, "rotation");
    PushPair(L, emitter->spin_min, emitter->spin_max);
    lua_setfield(L, -2, "spin");
    lua_pushlstring(L, emitter->texture_name.data(), emitter->texture_name.size());
    lua_setfield(L, -2, "texture");
    return 1;
}

// ---- shape keys, motion blur, aim targets and layers

int EntitySetShape(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    MorphWeights* morph = Live<MorphWeights>(host, args.Self());
    const int index = morph ? ShapeIndex(L, args[0].index, *morph, true) : -1;
    if (index < 0) {
        lua_pushboolean(L, false);
        return 1;
    }
    // Both arrays must have the same length before the index is used. New entries are NaN, which
    // means "no override"; a 0 would force the other shapes to zero.
    morph->extra_weights.resize(morph->weights.size(), std::numeric_limits<float>::quiet_NaN());
    // A missing or non-finite weight lifts the override. With weights {0, 0.3}, setting shape 2 to
    // 0.7 makes it read 0.7, and setting it without a number makes it read 0.3 again.
    const bool weighted = args[1].given && std::isfinite(args[1].number);
    morph->extra_weights[index] = weighted ? args[1].number : std::numeric_limits<float>::quiet_NaN();
    lua_pushboolean(L, true);
    return 1;
}

// The override wins where there is one, and the mesh's own weight is the fallback. The size is
// tested first because extra_weights stays shorter than weights, or empty, until an override has
// been set. An unknown shape reads 0.
int EntityGetShape(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const MorphWeights* morph = Live<MorphWeights>(host, args.Self());
    const int index = morph ? ShapeIndex(L, args[0].index, *morph, false) : -1;
    float weight = 0.0f;
    if (index >= 0) {
        const size_t i = static_cast<size_t>(index);
        if (i < morph->extra_weights.size() && !std::isnan(morph->extra_weights[i]))
            weight = morph->extra_weights[i];
        else if (i < morph->weights.size())
            weight = morph->weights[i];
    }
    lua_pushnumber(L, weight);
    return 1;
}

// Reads and writes through one call: a null pointer tells SubtreeMotionBlur that no value was
// given. A non-finite argument counts as not given, so the call still returns a number. A dead
// entity returns 0.
int EntityMotionBlur(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) {
        lua_pushnumber(L, 0.0);
        return 1;
    }
    const bool given = args[0].given && std::isfinite(args[0].number);
    const float value = args[0].number;
    lua_pushnumber(L, SubtreeMotionBlur(*host.scene(), args.Self(), given ? &value : nullptr, 1.0f));
    return 1;
}

// The table is a copy, so changing its radius or height has no effect until it is assigned to the
// property again.
int EntityAimTarget(lua_State* L, const lua::PropertyEntry& entry) {
    const AimTarget* aim = Live<AimTarget>(PropertyHost(entry), PropertyReceiver(L));
    if (!aim) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 2);
    SetNumberField(L, "radius", aim->radius);
    SetNumberField(L, "height", aim->height);
    return 1;
}

void SetEntityAimTarget(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) return;
    Registry& registry = host.scene()->registry;
    // Nil and false both remove the target. EnTT's remove accepts an entity without the component,
    // so clearing twice does no harm.
    if (lua_isnil(L, value_index) || (lua_isboolean(L, value_index) && !lua_toboolean(L, value_index))) {
        registry.remove<AimTarget>(e);
        return;
    }
    // Starts from the defaults, not from the present target, so a partial table resets what it
    // leaves out: {radius = 1} gives height 1.2 even if the old height was 2. A value such as true
    // gives both defaults.
    AimTarget aim{kDefaultAimRadius, kDefaultAimHeight};
    if (lua_type(L, value_index) == LUA_TTABLE) {
        if (float radius = 0.0f; ReadNumberOption(L, value_index, "radius", radius) && std::isfinite(radius))
            aim.radius = radius;
        aim.radius = std::max(kMinAimRadius, aim.radius);
        if (float height = 0.0f; ReadNumberOption(L, value_index, "height", height) && std::isfinite(height))
            aim.height = height;
    }
    // Creates the component or overwrites the one there, so the script needn't clear an old target
    // first.
    registry.emplace_or_replace<AimTarget>(e, aim);
}

int EntityLayer(lua_State* L, const lua::PropertyEntry& entry) {
    const DataLayer* layer = Live<DataLayer>(PropertyHost(entry), PropertyReceiver(L));
    if (layer)
        lua_pushlstring(L, layer->layer.data(), layer->layer.size());
    else
        lua_pushnil(L);
    return 1;
}

// The marker component means "switched off", so its absence reads as active, also for an entity
// that belongs to no layer.
int EntityLayerActive(lua_State* L, const lua::PropertyEntry& entry) {
    lua_pushboolean(L, Live<LayerInactive>(PropertyHost(entry), PropertyReceiver(L)) == nullptr);
    return 1;
}

// ---- cloth, fluid and hair

// The fluid's state is what its last statistics read-back said; until the first one arrives the
// table reports an empty fluid. The colliders and rebakes are the coupling's.
int EntityFluid(lua_State* L, const lua::PropertyEntry& entry) {
    const ParticleEmitter* emitter = Live<ParticleEmitter>(PropertyHost(entry), PropertyReceiver(L));
    if (!emitter || !emitter->fluid) {
        lua_pushnil(L);
        return 1;
    }
    // Guards each field taken from the read-back. Without it a fluid that has just started would
    // show values no read-back has filled in yet.
    const bool running = emitter->stats_valid;
    lua_createtable(L, 0, 10);
    SetIntegerField(L, "particles", running ? emitter->particle_count : 0);
    SetBoxFields(L, running ? emitter->fluid_min : glm::vec3(0.0f), running ? emitter->fluid_max : glm::vec3(0.0f));
    SetNumberField(L, "height", running ? emitter->mean_height : 0.0);
    SetIntegerField(L, "outside", running ? emitter->outside : 0);
    SetIntegerField(L, "bad", running ? emitter->non_finite : 0);
    SetIntegerField(L, "above", running ? emitter->above_top : 0);
    SetIntegerField(L, "touching", running ? emitter->touching : 0);
    // These two don't wait for the read-back and are reported even while the other fields are
    // still zero.
    SetIntegerField(L, "colliders", int64_t(emitter->colliders.size()));
    SetIntegerField(L, "rebakes", emitter->field_version);
    return 1;
}

// Measures the cloth by walking each vertex of each part on every read, so the cost grows with the
// mesh. Returns nil without cloth, and a table without min, max and middle when there is nothing
// to measure.
int EntityCloth(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Cloth* cloth = Live<Cloth>(host, e);
    if (!cloth) {
        lua_pushnil(L);
        return 1;
    }
    const Scene& scene = *host.scene();
    lua_createtable(L, 0, 5);
    // Needs both the cloth's own flag and the Deforming component on the same entity; either one
    // alone reads as not built.
    SetBoolField(L, "built", cloth->built && scene.registry.all_of<Deforming>(e));
    const MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(e);
    if (!mesh) {
        SetIntegerField(L, "vertices", 0);
        return 1;
    }
    const glm::mat4 world = scene.WorldMatrix(e);
    // The box starts inside out, with the largest number as min and the lowest as max, so the
    // first vertex sets both ends.
    glm::vec3 min(std::numeric_limits<float>::max()), max(-std::numeric_limits<float>::max()), sum(0.0f);
    long long count = 0;
    for (const MeshPart& part : mesh->parts) {
        if (!part.mesh) continue;
        for (const Vertex& v : part.mesh->vertices) {
            // Converts before taking the minimum and maximum. The box is therefore already right
            // in script axes and needs no swap of corners, unlike the fluid's in SetBoxFields.
            const glm::vec3 p = ToScriptAxes(glm::vec3(world * glm::vec4(v.position, 1.0f)));
            min = glm::min(min, p);
            max = glm::max(max, p);
            sum += p;
            ++count;
        }
    }
    SetIntegerField(L, "vertices", count);
    // Without vertices the box would still be inside out and the average would divide by zero, so
    // the three fields are left out.
    if (count > 0) {
        SetVectorField(L, "min", min);
        SetVectorField(L, "max", max);
        // The average of the vertices, not the centre of the box: it leans towards the denser
        // parts of the mesh.
        SetVectorField(L, "middle", sum / float(count));
    }
    return 1;
}

int EntityClothWind(lua_State* L, const lua::PropertyEntry& entry) {
    const Cloth* cloth = Live<Cloth>(PropertyHost(entry), PropertyReceiver(L));
    PushVec3(L, cloth ? ToScriptAxes(cloth->wind) : glm::vec3(0.0f));
    return 1;
}

void SetEntityClothWind(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Cloth* cloth = Live<Cloth>(PropertyHost(entry), PropertyReceiver(L));
    const glm::vec3 wind = *TestVec3(L, value_index);
    if (cloth && IsFiniteVector(wind)) cloth->wind = ZUpToYUp(wind);
}

// The hair as its drawn ribbons show it: each segment's two triangles start at its first point
// and end at the next, so roots start a segment and end none, tips the other way round.
int EntityHair(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const HairGroom* groom = Live<HairGroom>(host, PropertyReceiver(L));
    if (!groom) {
        lua_pushnil(L);
        return 1;
    }
    const Scene& scene = *host.scene();
    // The ribbons belong to a separate entity that may not exist yet or may be gone, so the handle
    // is checked before the registry looks it up.
    const MeshRenderer* drawn =
        scene.registry.valid(groom->drawn) ? scene.registry.try_get<MeshRenderer>(groom->drawn) : nullptr;
    const bool built = drawn != nullptr;
    lua_createtable(L, 0, 10);
    SetBoolField(L, "built", built);
    // on_gpu is a different field from the gpu setting that EntityHairGpu reads and writes, so the
    // two can differ.
    SetBoolField(L, "gpu", built && groom->on_gpu);
    SetBoolField(L, "skinned", groom->skinned);
    SetBoolField(L, "shown", built && !groom->hidden_by_range);
    // Without drawn ribbons there is nothing to measure, and the script gets just the four flags.
    if (!drawn || drawn->parts.empty() || !drawn->parts[0].mesh) return 1;
    const Mesh& mesh = *drawn->parts[0].mesh;
    // Each hair point is drawn as two neighbouring vertices, so halving a vertex index gives its
    // point: vertices 6 and 7 are both point 3.
    const size_t count = mesh.vertices.size() / 2;
    std::vector<std::uint8_t> role(count, 0);   // 1 starts a segment, 2 ends one
    // Six indices make one segment, and only the first two are needed to find its ends. A strand
    // of points 0, 1, 2 has segments 0-1 and 1-2, which gives the roles 1, 3, 2: point 0 is the
    // root, point 2 the tip, and the middle one is neither.
    for (size_t i = 0; i + 5 < mesh.indices.size(); i += 6) {
        const size_t a = mesh.indices[i] / 2, b = mesh.indices[i + 1] / 2;
        if (a < count) role[a] |= 1;
        if (b < count) role[b] |= 2;
    }
    glm::vec3 min(std::numeric_limits<float>::max()), max(-std::numeric_limits<float>::max());
    glm::vec3 roots(0.0f), tips(0.0f);
    long long strands = 0;
    for (size_t i = 0; i < count; ++i) {
        // Prefers the groom's world-space point and falls back to the middle of the ribbon's two
        // vertices where the list is too short.
        const glm::vec3 engine = i < groom->world_points.size()
                                     ? groom->world_points[i]
                                     : 0.5f * (mesh.vertices[2 * i].position + mesh.vertices[2 * i + 1].position);
        const glm::vec3 p = ToScriptAxes(engine);
        min = glm::min(min, p);
        max = glm::max(max, p);
        if (role[i] == 1) roots += p, ++strands;
        if (role[i] == 2) tips += p;
    }
    SetIntegerField(L, "strands", strands);
    SetIntegerField(L, "points", static_cast<long long>(count));
    SetNumberField(L, "swing", groom->swing);
    // Both averages divide by the number of roots, which fits because an unbroken strand has one
    // root and one tip. With no strands the four vectors are left out.
    if (strands > 0) {
        SetVectorField(L, "roots", roots / float(strands));
        SetVectorField(L, "tips", tips / float(strands));
        SetVectorField(L, "min", min);
        SetVectorField(L, "max", max);
    }
    return 1;
}

int EntityHairLod(lua_State* L, const lua::PropertyEntry& entry) {
    const HairGroom* groom = Live<HairGroom>(PropertyHost(entry), PropertyReceiver(L));
    if (groom)
        PushPair(L, groom->lod_near, groom->lod_far);
    else
        lua_pushnil(L);
    return 1;
}

// Takes {near, far}; other types are ignored, and an element left out keeps its present value. A
// negative near becomes 0.
void SetEntityHairLod(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    HairGroom* groom = Live<HairGroom>(PropertyHost(entry), PropertyReceiver(L));
    if (!groom || lua_type(L, value_index) != LUA_TTABLE) return;
    const int table = lua_absindex(L, value_index);
    if (float near = 0.0f; FiniteElement(L, table, 1, near)) groom->lod_near = std::max(0.0f, near);
    FiniteElement(L, table, 2, groom->lod_far);
    // Zero or less means "no far limit": {5, 0} stores 5 and 1e9. The negated test also catches a
    // NaN, which `<= 0` would let pass.
    if (!(groom->lod_far > 0.0f)) groom->lod_far = kNeverFar;
}

int EntityHairGpu(lua_State* L, const lua::PropertyEntry& entry) {
    const HairGroom* groom = Live<HairGroom>(PropertyHost(entry), PropertyReceiver(L));
    if (groom)
        lua_pushboolean(L, groom->gpu);
    else
        lua_pushnil(L);
    return 1;
}

// Records the wish only; whether the hair runs there is what the `gpu` field of EntityHair's table
// tells.
void SetEntityHairGpu(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    if (HairGroom* groom = Live<HairGroom>(PropertyHost(entry), PropertyReceiver(L)))
        groom->gpu = lua_toboolean(L, value_index);
}

} // namespace api
} // namespace kx
