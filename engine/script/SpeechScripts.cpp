// The speech bindings: the one bound state's record, the line-finished callbacks, and the Entity
// members say, stop_speaking, speaking and face over the face and speech system; binding a state
// also makes the `speech` table (SpeechTable.cpp) and the `barks` table (BarkScripts.cpp).
#include <map>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>

#include "base/Log.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/ScriptHost.h"
#include "script/SpeechBinding.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

SpeechBindingState& Bound() { return SpeechBound(); }

// Forgets the Lua references held by the bark conditions and the line callbacks without releasing
// them. A ProtectedFunction holds two, the function and its error handler, and both must be
// abandoned: one left over would be released when the record is overwritten, in a state that is
// already gone. ResetSpeechBindings needs no such step, because it clears the lists while its
// state is still open.
void AbandonReferences(SpeechBindingState& s) {
    for (lua::ProtectedFunction& f : s.conditions) {
        f.function.Abandon();
        f.handler.Abandon();
    }
    for (auto& [id, f] : s.done_callbacks) {
        f.function.Abandon();
        f.handler.Abandon();
    }
}

bool Available(const GameContext& context) { return SpeechAvailable(context); }

// A line's on_done, taken out before it runs: it runs once, whatever it does.
void DeliverLineDone(std::int32_t id, bool interrupted) {
    SpeechBindingState& s = Bound();
    const auto it = s.done_callbacks.find(id);
    // A line said without on_done has no entry, and after ResetSpeechBindings the map is empty, so
    // both cases end here before Lua is touched.
    if (it == s.done_callbacks.end() || !s.state) return;
    // Moved into a local and erased before the call because the callback may itself say a new
    // line, which adds to this map, or lead to a reset, which clears it. The local keeps the
    // function referenced until the call is over.
    const lua::ProtectedFunction callback = std::move(it->second);
    s.done_callbacks.erase(it);
    lua_State* L = s.state;
    const int top = lua_gettop(L);
    lua_pushboolean(L, interrupted);
    // The error text is on top of the stack, so it has to be read before lua_settop cuts the stack
    // back. A failing callback ends as a report; the error does not travel on into the speech
    // system that announced the line's end.
    if (lua::CallProtected(L, callback, 1, 0) != LUA_OK) SpeechWarn(lua::ErrorText(L, -1));
    lua_settop(L, top);
}

// ---- say's request

std::string StringOption(lua_State* L, int options, const char* key, const std::string& fallback) {
    std::string value = fallback;
    ReadStringOption(L, options, key, value);
    return value;
}

float NumberOption(lua_State* L, int options, const char* key, float fallback) {
    float value = fallback;
    ReadNumberOption(L, options, key, value);
    return value;
}

bool BoolOption(lua_State* L, int options, const char* key, bool fallback) {
    bool value = fallback;
    ReadBoolOption(L, options, key, value);
    return value;
}

// A Lua integer only: a float such as 1.0 counts as absent.
std::int32_t IntegerOption(lua_State* L, int options, const char* key, std::int32_t fallback) {
    std::int32_t value = fallback;
    if (PushOption(L, options, key) == LUA_TNUMBER && lua_isinteger(L, -1))
        value = static_cast<std::int32_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return value;
}

// The request may already hold a text or file from SpeakLine's first argument: those two change
// only when their option is given, while the plain fields after them are set to the defaults
// written here. So "Hello" with {volume = 0.5} keeps the text "Hello" and gets volume 0.5,
// priority 0 and interrupt true. The options index must be absolute, since values are pushed while
// it is in use.
void ReadSayOptions(lua_State* L, const GameContext& context, int options, SayOptions& request) {
    request.text = StringOption(L, options, "text", request.text);
    std::string file;
    if (ReadStringOption(L, options, "file", file)) request.file = ResolveAssetPath(context, file);
    request.duration = NumberOption(L, options, "duration", 0.0f);
    request.volume = NumberOption(L, options, "volume", 1.0f);
    request.subtitle = BoolOption(L, options, "subtitle", true);
    request.bubble = BoolOption(L, options, "bubble", false);
    request.name = StringOption(L, options, "name", "");
    request.priority = IntegerOption(L, options, "priority", 0);
    request.interrupt = BoolOption(L, options, "interrupt", true);
    request.range = NumberOption(L, options, "range", 0.0f);
    request.mood = StringOption(L, options, "mood", "");
    request.mood_amount = NumberOption(L, options, "mood_amount", 1.0f);
    request.tag = StringOption(L, options, "tag", "");
    request.voice = StringOption(L, options, "voice", "");
    request.pitch = NumberOption(L, options, "pitch", 0.0f);
    // PushOption leaves one value on the stack even when the option is absent, so the pop below is
    // right on both paths. Without the host's adapter the addressee stays as SayOptions set it.
    if (PushOption(L, options, "to") != LUA_TNIL && Bound().object_to_entity)
        request.to = Bound().object_to_entity(L, lua_gettop(L));
    lua_pop(L, 1);
}

// ---- face options

void ReadMoodOption(lua_State* L, int options, FaceState& face) {
    // Without the option the face keeps its mood and amount. A string sets the mood, and another
    // value, such as false, clears it to the empty name. The amount is read only beside a mood and
    // falls back to 1: {mood = "sad"} after an amount of 0.4 gives 1.0, while {mood_amount = 0.4}
    // alone changes nothing.
    const int type = PushOption(L, options, "mood");
    if (type != LUA_TNIL) {
        face.mood = type == LUA_TSTRING ? std::string(lua_tostring(L, -1)) : std::string();
        face.mood_amount = NumberOption(L, options, "mood_amount", 1.0f);
    }
    lua_pop(L, 1);
}

// An absent option keeps the present target. Otherwise an entity valid in this scene is tried
// first, then a vector as a fixed point, and a value that is neither, such as false, ends the
// looking.
void ReadLookOption(lua_State* L, const Scene& scene, int options, FaceState& face) {
    if (PushOption(L, options, "look") == LUA_TNIL) {
        lua_pop(L, 1);
        return;
    }
    const int value = lua_gettop(L);
    const entt::entity target = Bound().object_to_entity ? Bound().object_to_entity(L, value) : entt::entity{entt::null};
    // Cleared before the cases are told apart, so that a new point does not leave the earlier
    // entity behind as the target.
    face.look_entity = entt::null;
    if (target != entt::null && scene.registry.valid(target)) {
        face.has_look_target = true;
        face.look_entity = target;
    } else if (const glm::vec3* v = TestVec3(L, value)) {
        face.has_look_target = true;
        // Script axes to engine axes: script z becomes engine y, and script y becomes engine z
        // with its sign turned. The script point (1, 2, 3) is stored as (1, 3, -2).
        face.look_point = glm::vec3(v->x, v->z, -v->y);
    } else {
        face.has_look_target = false;
    }
    lua_pop(L, 1);
}

void ReadFaceOptions(lua_State* L, const Scene& scene, int options, FaceState& face) {
    ReadBoolOption(L, options, "blink", face.blink);
    ReadBoolOption(L, options, "saccades", face.saccades);
    ReadBoolOption(L, options, "eye_contact", face.eye_contact);
    ReadNumberOption(L, options, "nod", face.nod);
    ReadNumberOption(L, options, "jaw_degrees", face.jaw_degrees);
    ReadNumberOption(L, options, "blink_every", face.blink_every);
    // The floor is applied on each call that passes options, given or not: 0.1 becomes 0.5, and 4
    // stays 4.
    face.blink_every = std::max(face.blink_every, 0.5f);
    ReadMoodOption(L, options, face);
    ReadLookOption(L, scene, options, face);
    bool blinkNow = false;
    // Only true resets the timer; {blink_now = false} leaves it running as it was.
    if (ReadBoolOption(L, options, "blink_now", blinkNow) && blinkNow) face.blink_timer = 0.0f;
}

void PushWeightsTable(lua_State* L, const std::map<std::string, float>& weights) {
    lua_createtable(L, 0, static_cast<int>(weights.size()));
    for (const auto& [name, weight] : weights) SetNumberField(L, name.c_str(), weight);
}

void PushFaceSnapshot(lua_State* L, const Scene& scene, entt::entity entity, const FaceState& face) {
    lua_createtable(L, 0, 16);
    SetBoolField(L, "humanoid", face.humanoid);
    SetBoolField(L, "head", face.head != entt::null);
    SetBoolField(L, "jaw", face.jaw != entt::null);
    // Adds two truth values, so the result is 0, 1 or 2 eyes found.
    SetIntegerField(L, "eyes", (face.eye_left != entt::null) + (face.eye_right != entt::null));
    lua_createtable(L, static_cast<int>(face.target_names.size()), 0);
    for (std::size_t i = 0; i < face.target_names.size(); ++i) {
        lua_pushlstring(L, face.target_names[i].data(), face.target_names[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setfield(L, -2, "shapes");
    std::size_t keys = 0;
    for (const auto& channel : face.channels) keys += channel.size();
    SetIntegerField(L, "keys", static_cast<long long>(keys));
    // These three keys exist only for an entity with a CharacterIK component; for others a script
    // reads nil, which differs from false or 0.
    if (const CharacterIK* ik = scene.registry.try_get<CharacterIK>(entity)) {
        SetBoolField(L, "ik_look", ik->look.active);
        SetNumberField(L, "ik_look_weight", ik->look.weight);
        SetBoolField(L, "ik_humanoid", ik->humanoid);
    }
    SetNumberField(L, "blinking", face.blink_weight);
    SetNumberField(L, "jaw_open", face.jaw_open);
    // The emphasis is doubled and capped at 1 before the face's nod setting scales it. With nod at
    // 4, an emphasis of 0.3 gives 2.4, and from 0.5 upwards the result stays at 4.
    SetNumberField(L, "nod", std::min(2.0f * face.emphasis, 1.0f) * face.nod);
    SetStringField(L, "mood", face.mood);
    PushWeightsTable(L, face.mood_weights);
    lua_setfield(L, -2, "moods");
    SetBoolField(L, "looking", face.has_look_target || face.look_ik_active);
    lua_createtable(L, 0, kVisemeCount);
    for (int v = 0; v < kVisemeCount; ++v) SetNumberField(L, VisemeName(v), face.visemes[v]);
    lua_setfield(L, -2, "visemes");
}

} // namespace

constexpr std::size_t kKeptScriptErrors = 6;

// A function-local static, created at the first call, so that all the speech bindings share one
// record and no start-up order matters.
SpeechBindingState& SpeechBound() {
    static SpeechBindingState state;
    return state;
}

bool SpeechAvailable(const GameContext& context) {
    // The address is compared as well: a context other than the bound one is refused even if it
    // has a speech system and a scene, because the record's state and adapters belong to the bound
    // one.
    return context.speech && context.scene && SpeechBound().state && SpeechBound().context == &context;
}

void SpeechWarn(const std::string& text) {
    Log(LogLevel::Error, "Script speech: %s", text.c_str());
    SpeechBindingState& s = SpeechBound();
    // Before a binding and after a reset there is no error list to write to, so the text goes to
    // the log alone.
    if (!s.context || !s.state) return;
    std::vector<std::string>& errors = s.context->script_errors;
    errors.push_back("speech: " + text);
    while (errors.size() > kKeptScriptErrors) errors.erase(errors.begin());
}

entt::entity SpeechEntityOf(lua_State* L, int index) {
    const SpeechBindingState& s = SpeechBound();
    return s.object_to_entity ? s.object_to_entity(L, index) : entt::entity{entt::null};
}

void PushSpeechEntity(lua_State* L, entt::entity entity) {
    const SpeechBindingState& s = SpeechBound();
    // An unset std::function throws when called, hence the test. One value is pushed either way,
    // which LinesFn relies on when it stores the result as a field.
    if (s.entity_to_object) s.entity_to_object(L, entity);
    else lua_pushnil(L);
}

bool IsAudioFileName(std::string_view text) {
    // The shortest accepted name has one character before a three-letter extension: "a.wav" passes
    // and ".wav" does not. The comparison ignores ASCII case, so "HORN.WAV" is a file too, and so
    // is a spoken sentence that happens to end in ".ogg".
    if (text.size() < 5) return false;
    const auto endsWith = [&](std::string_view end) {
        if (text.size() < end.size()) return false;
        for (std::size_t i = 0; i < end.size(); ++i) {
            char c = text[text.size() - end.size() + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != end[i]) return false;
        }
        return true;
    };
    return endsWith(".wav") || endsWith(".ogg") || endsWith(".mp3") || endsWith(".flac");
}

void BindSpeechScripts(lua_State* L, GameContext& context, const BindingConverters& converters) {
    SpeechBindingState& s = Bound();
    AbandonReferences(s);   // their state is gone: releasing them there would touch freed memory
    s = SpeechBindingState{};
    s.context = &context;
    s.state = L;
    s.entity_to_object = converters.push_entity;
    s.object_to_entity = converters.entity_of;
    if (context.speech) context.speech->on_line_ended = &DeliverLineDone;
    BindSpeechTable(L, context);
    BindBarksTable(L, context);
}

void ResetSpeechBindings(lua_State* L) {
    SpeechBindingState& s = Bound();
    // Closing an older state must not wipe the record of a newer one that has been bound since, so
    // another state's call returns here.
    if (!s.state || s.state != L) return;
    s.conditions.clear();
    s.done_callbacks.clear();
    s = SpeechBindingState{};
}

// Pushes one result, the line's id or false. The first argument is taken as a file or as a text by
// its ending, and the options can then add the other half: "horn.wav" with {text = "Honk"} gives
// both a sound and its words.
int SpeakLine(lua_State* L, GameContext& context, entt::entity entity, int what, int options) {
    if (!Available(context)) {
        lua_pushboolean(L, false);
        return 1;
    }
    SayOptions request;
    if (lua_type(L, what) == LUA_TSTRING) {
        const std::string line = lua_tostring(L, what);
        if (IsAudioFileName(line)) request.file = ResolveAssetPath(context, line);
        else request.text = line;
    }
    lua::ProtectedFunction on_done;
    if (lua_type(L, options) == LUA_TTABLE) {
        ReadSayOptions(L, context, options, request);
        if (PushOption(L, options, "on_done") == LUA_TFUNCTION) on_done = lua::MakeProtected(L, lua_gettop(L));
        lua_pop(L, 1);
    }
    const std::int32_t id = context.speech->Say(*context.scene, context.audio, entity, request);
    if (id == 0) {
        lua_pushboolean(L, false);
        return 1;
    }
    // The id is known only once Say has returned, so the callback is filed under it here. A line
    // refused with id 0 never gets an entry, and its on_done does not run.
    if (!on_done.Empty()) Bound().done_callbacks[id] = std::move(on_done);
    lua_pushinteger(L, id);
    return 1;
}

void StopSpeaking(GameContext& context, entt::entity entity) {
    if (Available(context)) context.speech->StopSpeaking(context.audio, entity);
}

void PushLineStatus(lua_State* L, const LineStatus& status) {
    lua_createtable(L, 0, 11);
    SetIntegerField(L, "id", status.id);
    SetStringField(L, "text", status.text);
    SetStringField(L, "file", status.file);
    SetStringField(L, "tag", status.tag);
    SetNumberField(L, "time", status.time);
    SetNumberField(L, "length", status.length);
    SetStringField(L, "viseme", status.viseme);
    SetNumberField(L, "jaw", status.open);
    SetNumberField(L, "loud", status.loud);
    SetBoolField(L, "audio", status.has_audio);
    SetStringField(L, "source", status.source);
}

int SpeechStatus(lua_State* L, GameContext& context, entt::entity entity) {
    LineStatus status;
    if (Available(context) && context.speech->LineStatus(entity, status)) PushLineStatus(L, status);
    else lua_pushnil(L);
    return 1;
}

int ConfigureFace(lua_State* L, GameContext& context, entt::entity entity, int options) {
    // Without options this only reads: the snapshot is pushed whether or not a table was passed.
    // It is taken after the options are applied, so the caller sees the mood and look target just
    // set.
    FaceState* face = Available(context) ? context.speech->GetOrCreateFace(*context.scene, entity, true) : nullptr;
    if (!face) {
        lua_pushnil(L);
        return 1;
    }
    if (lua_type(L, options) == LUA_TTABLE) ReadFaceOptions(L, *context.scene, options, *face);
    PushFaceSnapshot(L, *context.scene, entity, *face);
    return 1;
}

} // namespace kx
