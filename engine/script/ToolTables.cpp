// The smaller script tables: mods (the list, conflicts, the file a path resolves to and the
// player's choices), data layers (states, bindings, definitions and members), the script files
// that run, and the grapple's settings and state; with the option readers they share.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Files.h"
#include "dist/Mods.h"
#include "physics/Grapple.h"
#include "physics/PhysicsWorld.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"
#include "scene/DataLayers.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "script/ApiSurface.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptConversions.h"
#include "script/ScriptFiles.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// Limits for the numbers a script hands to GrappleEnable: a range of 0 becomes 1, and a width of 2
// becomes 0.5.
constexpr float kMinGrappleRange = 1.0f;
constexpr float kMinRopeWidth = 0.002f;
constexpr float kMaxRopeWidth = 0.5f;
// Shortest direction GrappleFire takes. A shorter one, such as the zero vector, points nowhere
// usable, so nothing is fired and the answer is false.
constexpr float kMinFireDirection = 1e-6f;

// The length is passed along, so a text with a zero byte inside reaches Lua whole.
void PushString(lua_State* L, const std::string& text) { lua_pushlstring(L, text.data(), text.size()); }

// Expects the table on top of the stack. Once the value is pushed the table sits at -2, and
// lua_setfield pops the value, so the stack ends as it began.
void SetStringField(lua_State* L, const char* key, const std::string& text) {
    PushString(L, text);
    lua_setfield(L, -2, key);
}

void SetBoolField(lua_State* L, const char* key, bool value) {
    lua_pushboolean(L, value);
    lua_setfield(L, -2, key);
}

// A sequence of the strings.
template <class Strings> void PushStrings(lua_State* L, const Strings& strings) {
    // Leaves the new table on top, which the callers then either return or store with
    // lua_setfield. The size is only a hint to Lua; an empty container gives an empty table, not
    // nil.
    lua_createtable(L, static_cast<int>(strings.size()), 0);
    lua_Integer n = 0;
    for (const std::string& s : strings) {
        PushString(L, s);
        lua_rawseti(L, -2, ++n);
    }
}

std::string LevelFolder(const ScriptSystem::Impl& host) {
    // Without a scene the folder is empty, and a relative path joined to it stays relative.
    // ModsResolve relies on that to refuse such a path.
    const Scene* s = host.scene();
    return s ? s->level_folder : std::string();
}

// The option's number when it is a finite number.
bool ReadNumberOption(lua_State* L, int table, const char* key, float& out) {
    lua_getfield(L, table, key);
    // lua_type is used because lua_isnumber would also accept a string such as "12". When the test
    // fails `out` keeps its value, so callers can preload a default or skip the assignment.
    const bool number = lua_type(L, -1) == LUA_TNUMBER && std::isfinite(lua_tonumber(L, -1));
    if (number) out = lua::NarrowToFloat(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return number;
}

bool ReadStringOption(lua_State* L, int table, const char* key, std::string& out) {
    lua_getfield(L, table, key);
    // Only a real string counts. lua_tostring would also accept a number, converting it on the
    // stack.
    const bool text = lua_type(L, -1) == LUA_TSTRING;
    // Copied before the pop, because the pointer is only sure to hold while the string is on the
    // stack.
    if (text) out = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

// A state name option: true with the state set for a name ParseLayerState takes.
bool ReadStateOption(lua_State* L, int table, const char* key, LayerState& out) {
    std::string word;
    return ReadStringOption(L, table, key, word) && ParseLayerState(word, out);
}

// Can be null, so each table function below tests the result before it reads or changes a layer.
DataLayers* Layers(const ScriptSystem::Impl& host) { return host.context->data_layers; }

// A layer's binding: a function, or a key of the global game table; anything else none.
void BindLayer(lua_State* L, ScriptSystem::Impl& host, DataLayerInfo& layer, int source) {
    // A function is held in the host's map under the layer's name, a key in layer.bind. Dropping
    // the old function first, and clearing `bind` in the other branches, keeps a layer from having
    // both at once.
    host.layer_bind_functions.erase(layer.name);
    if (lua_type(L, source) == LUA_TFUNCTION) {
        host.layer_bind_functions[layer.name] = lua::Ref(L, source);
        layer.bind.clear();
    } else if (lua_type(L, source) == LUA_TSTRING) {
        layer.bind = lua_tostring(L, source);
    } else {
        layer.bind.clear();
    }
    host.layer_values[layer.name] = "?";  // differs from any value: the next update applies it
}

// Can be null; the functions below then do nothing or answer with their empty value.
Grapple* GrappleOf(const ScriptSystem::Impl& host) { return host.context->grapple; }

// A null grapple counts as not attached, so a caller that gets true may dereference the pointer
// without another test.
bool Attached(const Grapple* grapple) { return grapple && grapple->state == Grapple::kAttached; }

} // namespace

// ---- shared option readers

void ScriptSystem::Impl::ReadFileOption(lua_State* L, int table, const char* key, std::string& target) const {
    std::string name;
    // A missing option, or one that isn't a string, leaves the target as it was, so a script can
    // change one sound and keep the other.
    if (!ReadStringOption(L, table, key, name)) return;
    fs::path path = PathFromUtf8(name);
    // "sounds/hook.wav" with the level folder "levels/a" becomes "levels/a/sounds/hook.wav"; an
    // absolute path is kept as given.
    if (path.is_relative()) path = PathFromUtf8(LevelFolder(*this)) / path;
    target = PathToUtf8(path);
}

void ScriptSystem::Impl::ReadPairOption(lua_State* L, int table, const char* key, float& first, float& second) {
    lua_getfield(L, table, key);
    // One number sets both values. A table sets each from its own entry, so {0.5} changes `first`
    // and leaves `second` alone, and any other type changes neither.
    if (lua_type(L, -1) == LUA_TNUMBER) {
        first = second = lua::NarrowToFloat(lua_tonumber(L, -1));
    } else if (lua_istable(L, -1)) {
        lua_rawgeti(L, -1, 1);
        if (lua_type(L, -1) == LUA_TNUMBER) first = lua::NarrowToFloat(lua_tonumber(L, -1));
        // The first entry now lies on top of the option's table, which has moved to -2. Both
        // entries are popped together, and the table itself by the last pop.
        lua_rawgeti(L, -2, 2);
        if (lua_type(L, -1) == LUA_TNUMBER) second = lua::NarrowToFloat(lua_tonumber(L, -1));
        lua_pop(L, 2);
    }
    lua_pop(L, 1);
}

namespace api {

// ---- mods

int ModsList(lua_State* L, ScriptSystem::Impl&) {
    const Mods* mods = ActiveMods();
    // Without active mods the answer is an empty table, so a script can loop over it without a nil
    // test.
    if (!mods) {
        lua_newtable(L);
        return 1;
    }
    lua_createtable(L, static_cast<int>(mods->records.size()), 0);
    lua_Integer n = 0;
    for (const ModRecord& mod : mods->records) {
        // Sized for the fourteen named fields set below. The count is only a hint, but keep it in
        // step when a field is added.
        lua_createtable(L, 0, 14);
        SetStringField(L, "id", mod.id);
        SetStringField(L, "name", mod.name);
        SetStringField(L, "version", mod.version);
        SetStringField(L, "author", mod.author);
        SetStringField(L, "description", mod.description);
        SetBoolField(L, "enabled", mod.enabled);
        SetBoolField(L, "active", mod.active);
        SetBoolField(L, "pack", mod.pack);
        SetBoolField(L, "official", mod.official);
        SetBoolField(L, "known", mod.known);
        lua_pushinteger(L, mod.files);
        lua_setfield(L, -2, "files");
        // PushStrings leaves its list on top of the mod's table, which is where lua_setfield
        // expects the value.
        PushStrings(L, mod.errors);
        lua_setfield(L, -2, "errors");
        PushStrings(L, mod.warnings);
        lua_setfield(L, -2, "warnings");
        PushStrings(L, mod.permissions);  // a sorted set
        lua_setfield(L, -2, "permissions");
        // Numbered in the sequence of `records`. ModsMove counts its places in `order`, a separate
        // list, so an index from here is not a place to pass there.
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int ModsConflicts(lua_State* L, ScriptSystem::Impl&) {
    const Mods* mods = ActiveMods();
    // Created before the null test, so both returns hand back a table, empty when there are no
    // mods.
    lua_createtable(L, mods ? static_cast<int>(mods->conflicts.size()) : 0, 0);
    if (!mods) return 1;
    lua_Integer n = 0;
    for (const FileConflict& conflict : mods->conflicts) {
        lua_createtable(L, 0, 2);
        SetStringField(L, "path", conflict.path);
        PushStrings(L, conflict.mods);
        lua_setfield(L, -2, "mods");
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// A path from a script names a file inside the game's folders; anything else resolves to nothing.
int ModsResolve(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string given(args[0].text);
    fs::path path = PathFromUtf8(given);
    if (path.is_relative()) path = PathFromUtf8(LevelFolder(host)) / path;
    // Normalised before the permission test, so the test sees where the path leads:
    // "levels/a/../b/x.png" is judged as "levels/b/x.png".
    path = path.lexically_normal();
    std::string file, owner;
    // A relative path can get this far when the level's folder is empty or itself relative. It is
    // refused here like a path the script may not read.
    if (path.is_absolute() && ScriptMayReadFile(host, path)) {
        // The owner is looked up by the file the path resolves to, not by the path the script
        // gave, since the two can differ.
        const fs::path resolved = ResolveGamePath(path).lexically_normal();
        file = PortablePathText(resolved);
        if (const Mods* mods = ActiveMods()) owner = mods->OwnerOf(resolved);
    } else {
        host.ReportError("mods.resolve", given + " is outside the game's folder");
    }
    // Two strings are returned in every case. Both are empty for a refused path, and the owner
    // alone is empty when no mods are active.
    PushString(L, file);
    PushString(L, owner);
    return 2;
}

int ModsEnable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Mods* mods = ActiveMods();
    const std::string id(args[0].text);
    const bool known = mods && mods->Find(id);
    // An unknown id changes nothing and does not mark the settings as changed.
    if (known) {
        mods->SetEnabled(id, args[1].boolean);
        host.context->settings_changed = true;
    }
    // True says that the mod exists, not that its state differs from before.
    lua_pushboolean(L, known);
    return 1;
}

// The mod changes places with the one at that place of the load order (1 is the first).
int ModsMove(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    Mods* mods = ActiveMods();
    if (!mods) return 0;
    const std::string id(args[0].text);
    const auto at = std::find(mods->order.begin(), mods->order.end(), id);
    // An id that isn't in the load order is ignored without a report.
    if (at == mods->order.end()) return 0;
    // MoveInOrder takes a distance, not a place. A mod at index 2 asked to go to place 1 gives (1
    // - 1) - 2 = -2, two places towards the front.
    const int64_t delta = (args[1].integer - 1) - (at - mods->order.begin());
    // The clamp comes before the cast to int, so a very large place keeps its sign instead of
    // losing its high bits.
    mods->MoveInOrder(id, static_cast<int>(std::clamp<int64_t>(delta, -(1 << 30), 1 << 30)));
    host.context->settings_changed = true;
    return 0;
}

int ModsApply(lua_State*, ScriptSystem::Impl& host) {
    // Only a request is stored. ModsEnable and ModsMove do not set it, so a script can make
    // several changes and then ask once.
    host.context->apply_mods_request = true;
    return 0;
}

int ModsRefused(lua_State* L, ScriptSystem::Impl& host) {
    PushStrings(L, host.context->refused_mods);
    return 1;
}

int ModsStatus(lua_State* L, ScriptSystem::Impl& host) {
    PushString(L, host.context->mod_status);
    return 1;
}

// ---- data layers

int LayersSet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    DataLayers* layers = Layers(host);
    bool done = false;
    if (layers) {
        const std::string name(args[0].text), word(args[1].text);
        LayerState state;
        // The word is checked before the binding flag, so a misspelt state is reported on a client
        // too. Both refusals leave `done` false, as does having no layers at all.
        if (!ParseLayerState(word, state))
            host.ReportError("layers.set", "no state \"" + word + "\" (active, visible, loaded, unloaded)");
        else if (!host.context->data_layers_bound)
            host.ReportError("layers.set", "a client follows the host's layers");
        else
            done = layers->SetState(name, state);
    }
    lua_pushboolean(L, done);
    return 1;
}

int LayersGet(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const DataLayers* layers = Layers(host);
    // Missing layers and an unknown name end the same way, as nil for the script.
    const DataLayerInfo* layer = layers ? layers->Find(std::string(args[0].text)) : nullptr;
    if (layer)
        lua_pushstring(L, LayerStateName(layer->state));
    else
        lua_pushnil(L);
    return 1;
}

int LayersList(lua_State* L, ScriptSystem::Impl& host) {
    const DataLayers* layers = Layers(host);
    lua_createtable(L, layers ? static_cast<int>(layers->layers.size()) : 0, 0);
    if (!layers) return 1;
    lua_Integer n = 0;
    for (const DataLayerInfo& layer : layers->layers) {
        lua_createtable(L, 0, 5);
        SetStringField(L, "name", layer.name);
        SetStringField(L, "state", LayerStateName(layer.state));
        SetStringField(L, "applied", LayerStateName(layer.applied));
        SetStringField(L, "initial", LayerStateName(layer.initial));
        // A layer bound to a function has an empty `bind`, so the field is absent for it just as
        // for an unbound layer.
        if (!layer.bind.empty()) SetStringField(L, "bind", layer.bind);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// Each object tree of the layer once, by its top entity.
int LayersObjects(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    lua_newtable(L);
    const Scene* s = host.scene();
    if (!Layers(host) || !s) return 1;
    const std::string name(args[0].text);
    const Registry& registry = s->registry;
    lua_Integer n = 0;
    for (entt::entity e : registry.view<DataLayer>()) {
        if (registry.get<DataLayer>(e).layer != name) continue;
        // An entity is skipped when its direct parent is in the same layer. With a door and its
        // handle both in "night" only the door is listed; if the door isn't in the layer, the
        // handle is listed itself.
        const Parent* link = registry.try_get<Parent>(e);
        // A link to a parent that no longer exists counts as no parent, so the child is still
        // listed.
        const DataLayer* up = link && registry.valid(link->parent) ? registry.try_get<DataLayer>(link->parent) : nullptr;
        if (up && up->layer == name) continue;
        ScriptSystem::Impl::EntityObject(L, e);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

// Back to the layer's initial state; a client that follows the host stores nothing, and the answer
// is still whether the layer exists.
int LayersReset(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    DataLayers* layers = Layers(host);
    const DataLayerInfo* layer = layers ? layers->Find(std::string(args[0].text)) : nullptr;
    // The state goes through SetState, as in LayersSet, rather than being written into the record
    // directly.
    if (layer && host.context->data_layers_bound) layers->SetState(layer->name, layer->initial);
    lua_pushboolean(L, layer != nullptr);
    return 1;
}

int LayersBind(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    DataLayers* layers = Layers(host);
    DataLayerInfo* layer = layers ? layers->Find(std::string(args[0].text)) : nullptr;
    if (!layer) {
        lua_pushboolean(L, 0);
        return 1;
    }
    LayerState state;
    // A word that is left out or not recognised keeps the layer's earlier choice, without a
    // report.
    if (args[2].given && ParseLayerState(std::string(args[2].text), state)) layer->when_true = state;
    if (args[3].given && ParseLayerState(std::string(args[3].text), state)) layer->when_false = state;
    // Whatever lies in the second place decides the binding; a value that is neither function nor
    // string, such as false, removes it.
    BindLayer(L, host, *layer, args[1].index);
    // Zero leaves no waiting time on the poll, so the new binding need not wait out the current
    // interval.
    host.layer_poll_countdown = 0.0f;
    lua_pushboolean(L, 1);
    return 1;
}

int LayersDefine(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    DataLayers* layers = Layers(host);
    const std::string name(args[0].text);
    // 0 is not a valid stack index, so it stands for "no options" in the tests below.
    const int options = args[1].given ? args[1].index : 0;
    LayerState initial = LayerState::Active;
    bool save = true;
    bool spawn = false;
    if (options) {
        ReadStateOption(L, options, "initial", initial);
        lua_getfield(L, options, "save");
        // Only a real boolean is read, as lua_toboolean would turn a missing option into false and
        // lose the default of true.
        if (lua_isboolean(L, -1)) save = lua_toboolean(L, -1);
        lua_getfield(L, options, "spawn");
        // Declare is only told whether there is a spawn function. The function itself is stored
        // further down, once the layer is known to exist.
        spawn = lua_type(L, -1) == LUA_TFUNCTION;
        lua_pop(L, 2);
    }
    DataLayerInfo* layer = layers ? layers->Declare(name, initial, save, spawn) : nullptr;
    // Nil when there are no layers or Declare gives none. At this point no spawner, state or
    // binding has been stored, so there is nothing to undo.
    if (!layer) {
        lua_pushnil(L);
        return 1;
    }
    if (options) {
        lua_getfield(L, options, "spawn");
        if (lua_type(L, -1) == LUA_TFUNCTION) host.layer_spawners[name] = lua::Ref(L, -1);
        lua_pop(L, 1);
        LayerState state;
        if (ReadStateOption(L, options, "when_true", state)) layer->when_true = state;
        if (ReadStateOption(L, options, "when_false", state)) layer->when_false = state;
        lua_getfield(L, options, "bind");
        // Leaving out `bind` keeps the present binding, while `bind = false` clears it. The index
        // is absolute, so it stays right if something is pushed on top.
        if (!lua_isnil(L, -1)) BindLayer(L, host, *layer, lua_gettop(L));
        lua_pop(L, 1);
    }
    host.layer_poll_countdown = 0.0f;
    // The record's own state is returned, which need not be the `initial` option just read.
    lua_pushstring(L, LayerStateName(layer->state));
    return 1;
}

int LayersAdd(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const DataLayers* layers = Layers(host);
    const std::string name(args[0].text);
    // The layer must already exist, since adding an entity does not define one. An unknown name or
    // a dead entity gives false and changes nothing.
    const bool added = layers && layers->Find(name) && host.EntityAlive(args[1].entity);
    if (added) host.AddToLayer(args[1].entity, name);
    lua_pushboolean(L, added);
    return 1;
}

// ---- script files

int ScriptsFiles(lua_State* L, ScriptSystem::Impl& host) {
    lua_newtable(L);
    lua_Integer n = 0;
    // The counter is captured by reference, so instances and modules share one unbroken numbering,
    // instances first.
    const auto add = [&](const std::string& name, const std::string& file, bool module) {
        lua_createtable(L, 0, 3);
        SetStringField(L, "name", name);
        SetStringField(L, "file", file);
        SetBoolField(L, "module", module);
        lua_rawseti(L, -2, ++n);
    };
    // Removed instances and those without a file are left out.
    for (const ScriptInstance& instance : host.instances)
        if (!instance.path.empty() && !instance.removed) add(instance.name, instance.path, false);
    for (const ScriptModule& module : host.modules) add(module.name, module.path, true);
    return 1;
}

// ---- the grapple

int GrappleEnable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Grapple* grapple = GrappleOf(host);
    if (!grapple) return 0;
    const int value = args[0].index;
    // Only the boolean false disables. True, nothing at all or an options table all enable, so
    // enable{range = 30} also switches the grapple on.
    if (lua_isboolean(L, value)) {
        grapple->enabled = lua_toboolean(L, value) ? 1 : 0;
    } else {
        grapple->enabled = 1;
    }
    // Options that are absent or of the wrong type keep their present values, so settings can be
    // changed one at a time over several calls.
    if (lua_istable(L, value)) {
        std::string word;
        if (ReadStringOption(L, value, "mode", word)) {
            if (word == "swing" || word == "pull")
                grapple->mode = word;
            else
                host.ReportError("grapple.enable", "mode is \"swing\" or \"pull\", not \"" + word + "\"");
        }
        float number = 0.0f;
        if (ReadNumberOption(L, value, "range", number)) grapple->range = std::max(number, kMinGrappleRange);
        if (ReadNumberOption(L, value, "speed", number)) grapple->speed = std::max(number, 0.0f);
        if (ReadNumberOption(L, value, "pull_mass", number)) grapple->pull_mass = std::max(number, 0.0f);
        if (ReadNumberOption(L, value, "width", number))
            grapple->width = std::clamp(number, kMinRopeWidth, kMaxRopeWidth);
        // Unlike its neighbours the hop has no lower bound; a negative number is stored as it is.
        if (ReadNumberOption(L, value, "hop", number)) grapple->hop = number;
        if (ReadNumberOption(L, value, "volume", number)) grapple->volume = std::max(number, 0.0f);
        lua_getfield(L, value, "color");
        if (const glm::vec3* color = TestVec3(L, lua_gettop(L)); color && IsFiniteVector(*color)) grapple->color = *color;
        // Read while `color` is still on the stack; the one pop of two below removes both.
        lua_getfield(L, value, "hook");
        if (lua_isboolean(L, -1)) grapple->hook = lua_toboolean(L, -1);
        lua_pop(L, 2);
        if (ReadStringOption(L, value, "vr_button", word)) {
            if (word == "trigger" || word == "grip")
                grapple->vr_button = word;
            else
                host.ReportError("grapple.enable", "vr_button is \"trigger\" or \"grip\", not \"" + word + "\"");
        }
        host.ReadFileOption(L, value, "fire_sound", grapple->fire_sound);
        host.ReadFileOption(L, value, "catch_sound", grapple->catch_sound);
    }
    // Comes after the options, and lets go of a rope still held when the grapple is switched off,
    // without the hop.
    if (!grapple->enabled) grapple->Release(false);
    return 0;
}

int GrappleEnabled(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const Grapple* grapple = GrappleOf(host);
    lua_pushboolean(L, grapple && grapple->enabled);
    return 1;
}

int GrappleAttach(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    Grapple* grapple = GrappleOf(host);
    // A point that is not finite is ignored quietly here, whereas GrappleFire raises an error for
    // its direction.
    if (!grapple || !IsFiniteVector(args[0].vector)) return 0;
    // An entity that no longer lives is treated as if none had been given, so the rope attaches to
    // the bare point.
    const entt::entity target =
        args[1].given && host.EntityAlive(args[1].entity) ? args[1].entity : entt::entity{entt::null};
    grapple->AttachAt(ZUpToYUp(args[0].vector), target, -1);
    return 0;
}

// A direction that is not finite is the script's fault and says so; a camera that lost its
// place (not finite) fires nothing.
int GrappleFire(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // Checked before anything else, so a bad direction raises even when there is no grapple or
    // camera.
    if (args[0].given && !IsFiniteVector(args[0].vector))
        lua::RaiseArgument(L, args[0].index, kVec3Type, "a vector holding a number that is not finite");
    Grapple* grapple = GrappleOf(host);
    const Camera* camera = host.context->camera;
    bool fired = false;
    if (grapple && camera && host.context->physics && IsFiniteVector(camera->position)) {
        // A script's vector is converted from its Z-up axes, while the camera's forward vector is
        // used without conversion.
        const glm::vec3 direction = args[0].given ? ZUpToYUp(args[0].vector) : camera->Forward();
        if (glm::length(direction) >= kMinFireDirection) fired = grapple->Fire(camera->position, direction, -1);
    }
    lua_pushboolean(L, fired);
    return 1;
}

// Only the boolean true adds the upward hop.
int GrappleRelease(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (Grapple* grapple = GrappleOf(host)) grapple->Release(args[0].given && args[0].boolean);
    return 0;
}

int GrappleHolding(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    lua_pushboolean(L, Attached(GrappleOf(host)));
    return 1;
}

int GrapplePoint(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const Grapple* grapple = GrappleOf(host);
    // The target is converted back to the script's axes, the reverse of what GrappleAttach does
    // with its point. Nil tells "not attached" apart from a point at the origin.
    if (Attached(grapple))
        PushVec3(L, ToScriptAxes(grapple->target));
    else
        lua_pushnil(L);
    return 1;
}

int GrapplePath(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const Grapple* grapple = GrappleOf(host);
    lua_createtable(L, grapple ? static_cast<int>(grapple->path.size()) : 0, 0);
    if (!grapple) return 1;
    for (size_t i = 0; i < grapple->path.size(); ++i) {
        PushVec3(L, ToScriptAxes(grapple->path[i]));
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    return 1;
}

int GrappleCaught(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const Grapple* grapple = GrappleOf(host);
    const Scene* s = host.scene();
    // The entity may have been destroyed while the rope still holds, so it is checked against the
    // registry; the null entity is passed on instead.
    const bool caught = Attached(grapple) && grapple->hit_entity != entt::null && s &&
                        s->registry.valid(grapple->hit_entity);
    ScriptSystem::Impl::EntityObject(L, caught ? grapple->hit_entity : entt::entity{entt::null});
    return 1;
}

int GrappleLength(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    PhysicsWorld* physics = host.context->physics;
    float length = 0.0f;
    if (Attached(GrappleOf(host)) && physics) {
        // Set before it is read, so the answer is the length the physics world holds after the
        // change. Without an attached rope nothing is set and the answer is 0.
        if (args[0].given && std::isfinite(args[0].number)) physics->SetPlayerRopeLength(args[0].number);
        length = physics->PlayerRopeLength();
    }
    lua_pushnumber(L, length);
    return 1;
}

int GrappleReel(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // A speed that is not finite is dropped and the earlier reel setting stays.
    if (Grapple* grapple = GrappleOf(host); grapple && std::isfinite(args[0].number)) grapple->SetReel(args[0].number);
    return 0;
}

} // namespace api
} // namespace kx
