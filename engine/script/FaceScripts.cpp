// The global `face`: the 52 face channels of a character's rig, pinning channels, blending named
// expressions in and out, the expression library, and face-capture takes played from scripts.
// The rigs and takes live in the face and speech system; these functions set their fields.
//
// Take and expressions files come from the game's folder and from mods: they are read through
// the mods' overrides and within the game's or the mod's folder, with a size cap.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <lauxlib.h>
#include <lua.h>
#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "gameplay/FaceCapture.h"
#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/LuaBinding.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

// FaceWarn trims the context's whole script_errors list to this length, whoever added the entries:
// with six held, a new line pushes the oldest one out.
constexpr std::size_t kKeptFaceErrors = 6;
// 4 × 1,048,576 = 4,194,304 bytes. The message in LoadExpressions spells the limit out as 4 MiB,
// so the two have to change together.
constexpr std::uint64_t kMaxExpressionsBytes = 4ull << 20;

// One instance serves the whole process. The context and the Lua state are borrowed pointers, set
// by BindFaceScripts and blanked by ResetFaceBindings, and nothing here frees them.
struct FaceBindingState {
    GameContext* context = nullptr;
    lua_State* state = nullptr;
    std::function<void(lua_State*, entt::entity)> entity_to_object;
    std::function<entt::entity(lua_State*, int)> object_to_entity;
    // StoreCaptureOptions adds an entry when a take starts with an on_done, and FireCaptureDone
    // takes it out. The entries refer to values inside the Lua state, so they must be released
    // while it is open or abandoned once it is gone.
    std::map<std::int32_t, lua::ProtectedFunction> capture_callbacks;  // by capture id
};

FaceBindingState& Bound() {
    static FaceBindingState state;
    return state;
}

// A bound state can still lack a scene or a speech system, so both are looked at on each call.
// Code that dereferences either one has to pass this test first, directly or through FindFaceRig.
bool IsBound() {
    const FaceBindingState& s = Bound();
    return s.context && s.state && s.context->scene && s.context->speech;
}

// The log gets the text even when no context is bound; the list the context keeps gets it with a
// "face: " prefix.
void FaceWarn(const std::string& text) {
    Log(LogLevel::Error, "Script face: %s", text.c_str());
    FaceBindingState& s = Bound();
    if (!s.context) return;
    std::vector<std::string>& errors = s.context->script_errors;
    errors.push_back("face: " + text);
    while (errors.size() > kKeptFaceErrors) errors.erase(errors.begin());
}

// Dereferences the context without a test, so callers check IsBound first or already hold a rig
// from FindFaceRig, which implies it.
std::string ResolveFacePath(const std::string& path) { return ResolveAssetPath(*Bound().context, path); }

// The resolving refuses a mod's path outside the game's and the mod's folders with an empty path;
// the read's "can't read" then gets a line of its own saying why.
bool RefusedOutsideFolders(const std::string& given, const std::string& file) { return !given.empty() && file.empty(); }
std::string OutsideFoldersLine(const std::string& given) {
    return "\n" + given + " is outside the game's and the mod's folders";
}
std::string CantReadTake(const std::string& given) { return "can't read " + given + OutsideFoldersLine(given); }

entt::entity EntityArg(lua_State* L, int index) {
    const FaceBindingState& s = Bound();
    return s.object_to_entity ? s.object_to_entity(L, index) : entt::entity{entt::null};
}

// Gives null for an unbound state, a null or dead entity, or, without `create`, an object that has
// no rig. The pointer leads into the scene's registry, so it is fetched anew for each script call
// and not kept.
FaceRig* FindFaceRig(lua_State* L, int index, bool create) {
    if (!IsBound()) return nullptr;
    const entt::entity e = EntityArg(L, index);
    Scene& scene = *Bound().context->scene;
    if (e == entt::null || !scene.registry.valid(e)) return nullptr;
    if (FaceRig* rig = scene.registry.try_get<FaceRig>(e)) {
        // A rig component can exist before its channels are bound. Binding it here means callers
        // can read its coverage and bindings straight away.
        if (!rig->bound) BindArkitChannels(scene, e, *rig);
        return rig;
    }
    if (!create) return nullptr;
    BindArkitChannels(scene, e, scene.registry.emplace<FaceRig>(e));
    Bound().context->speech->RebindForFaceRig(scene, e);
    // Looked up again because the two calls above are handed the scene; no reference from before
    // them is relied on.
    return scene.registry.try_get<FaceRig>(e);
}

void PushChannelWeights(lua_State* L, const float* weights, bool nonZeroOnly) {
    lua_newtable(L);
    for (int c = 0; c < kArkitChannelCount; ++c) {
        // Written as a negated "greater than" so that NaN is dropped as well, since every
        // comparison with NaN is false. 0.00005 is left out, while 0.02 and -0.02 are kept.
        if (nonZeroOnly && !(std::fabs(weights[c]) > 0.0001f)) continue;
        lua_pushnumber(L, weights[c]);
        lua_setfield(L, -2, ArkitChannelName(c));
    }
}

// Returns pairs because one key may name several channels, each of which gets the same weight.
// Values are passed on unclamped, NaN included, and callers decide what those mean. Lua visits
// keys in no set order, so scripts can't rely on which of two keys for the same channel comes
// last.
std::vector<std::pair<int, float>> ReadChannelWeights(lua_State* L, int table) {
    std::vector<std::pair<int, float>> pairs;
    // The pushes below would shift a negative index, so it is made absolute first.
    table = lua_absindex(L, table);
    lua_pushnil(L);
    while (lua_next(L, table)) {
        // The exact type tests come before lua_tostring, which would turn a number key into a
        // string in place and confuse lua_next. A numeric string such as "0.5" is not accepted as
        // a weight.
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER) {
            const std::string key = lua_tostring(L, -2);
            const auto channels = ArkitChannelIndex(key);
            if (channels.empty()) FaceWarn("no ARKit channel called \"" + key + "\"");
            for (const std::int32_t c : channels) pairs.emplace_back(c, static_cast<float>(lua_tonumber(L, -1)));
        }
        // Drops the value only; lua_next needs the key left on top to find the next entry.
        lua_pop(L, 1);
    }
    return pairs;
}

void PushNames(lua_State* L, const std::vector<std::string>& names) {
    lua_createtable(L, static_cast<int>(names.size()), 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        lua_pushlstring(L, names[i].data(), names[i].size());
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
}

// A required text argument: any other kind of value, numbers included, is an argument error.
std::string StringArg(lua_State* L, int index) {
    // luaL_typeerror does not return, so the conversion below only ever sees a real string.
    if (lua_type(L, index) != LUA_TSTRING) luaL_typeerror(L, index, "string");
    return lua_tostring(L, index);
}

// Clamps while still a double, so that a value beyond float range, such as 1e300, becomes 1 before
// it is narrowed.
float Clamp01(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// ---- names, rig, set, release, get

int Names(lua_State* L) {
    std::vector<std::string> names;
    for (int c = 0; c < kArkitChannelCount; ++c) names.emplace_back(ArkitChannelName(c));
    PushNames(L, names);
    return 1;
}

// Each option is applied only when it is present with the right type, so a call that gives just
// one leaves the other as it was.
void ApplyRigOptions(lua_State* L, FaceRig& rig) {
    if (lua_type(L, 2) != LUA_TTABLE) return;
    if (lua_getfield(L, 2, "remap") == LUA_TTABLE) {
        // A remap replaces the previous one whole and isn't merged with it; an empty table
        // therefore removes all earlier entries.
        rig.remap.clear();
        lua_pushnil(L);
        while (lua_next(L, -2)) {
            // Entries with non-string keys are skipped. A value of another type, such as false, is
            // stored as an empty string, so the key still has an entry.
            if (lua_type(L, -2) == LUA_TSTRING)
                rig.remap[lua_tostring(L, -2)] = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
            lua_pop(L, 1);
        }
        // The bindings were made with the old remap, so they are built again before Rig reports on
        // them.
        BindArkitChannels(*Bound().context->scene, EntityArg(L, 1), rig);
    }
    lua_pop(L, 1);
    if (lua_getfield(L, 2, "speech") == LUA_TBOOLEAN) rig.speech = lua_toboolean(L, -1);
    lua_pop(L, 1);
}

int Rig(lua_State* L) {
    FaceRig* rig = FindFaceRig(L, 1, true);
    if (!rig) return lua_pushnil(L), 1;
    ApplyRigOptions(L, *rig);
    std::vector<std::string> bound, missing;
    // Bit c of `covered` stands for channel c. If the lowest three bits are 101, channels 0 and 2
    // go to `bound` and channel 1 goes to `missing`.
    for (int c = 0; c < kArkitChannelCount; ++c) (rig->covered >> c & 1u ? bound : missing).emplace_back(ArkitChannelName(c));
    lua_newtable(L);
    SetIntegerField(L, "channels", BoundChannelCount(*rig));
    SetIntegerField(L, "keys", static_cast<long long>(rig->bindings.size()));
    PushNames(L, bound);
    lua_setfield(L, -2, "bound");
    PushNames(L, missing);
    lua_setfield(L, -2, "missing");
    SetBoolField(L, "speech", rig->speech);
    SetBoolField(L, "head", rig->head_bone != entt::null);
    return 1;
}

// Takes either a table of weights or one name with a number. NaN in an override means "not
// pinned", so a name without a number releases that channel. Channels that aren't named keep their
// overrides.
int Set(lua_State* L) {
    FaceRig* rig = FindFaceRig(L, 1, true);
    if (!rig) return 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (lua_type(L, 2) == LUA_TTABLE) {
        // NaN is tested before the clamp because it is the release mark, not a weight. Ordinary
        // numbers are limited, so 1.7 pins the channel at 1.
        for (const auto& [c, w] : ReadChannelWeights(L, 2)) rig->overrides[c] = std::isnan(w) ? nan : Clamp01(w);
    } else if (lua_type(L, 2) == LUA_TSTRING) {
        const std::string what = lua_tostring(L, 2);
        const auto channels = ArkitChannelIndex(what);
        if (channels.empty()) FaceWarn("no ARKit channel called \"" + what + "\"");
        const bool number = lua_type(L, 3) == LUA_TNUMBER;
        for (const std::int32_t c : channels) {
            const double v = number ? lua_tonumber(L, 3) : 0.0;
            rig->overrides[c] = number && !std::isnan(v) ? Clamp01(v) : nan;
        }
    }
    return 0;
}

// Looks the rig up without creating one: an object that has no rig has nothing pinned.
int Release(lua_State* L) {
    if (FaceRig* rig = FindFaceRig(L, 1, false))
        for (float& o : rig->overrides) o = std::numeric_limits<float>::quiet_NaN();
    return 0;
}

int Get(lua_State* L) {
    const FaceRig* rig = FindFaceRig(L, 1, false);
    if (!rig) return lua_pushnil(L), 1;
    if (lua_type(L, 2) != LUA_TSTRING) {
        PushChannelWeights(L, rig->arkit_weights, true);
        return 1;
    }
    // A name can stand for several channels, and the strongest is reported: 0.2 and 0.6 give 0.6.
    // Starting from 0 means that a name with no channels gives 0 and a negative weight is never
    // returned.
    float largest = 0.0f;
    for (const std::int32_t c : ArkitChannelIndex(lua_tostring(L, 2))) largest = std::max(largest, rig->arkit_weights[c]);
    lua_pushnumber(L, largest);
    return 1;
}

// ---- expression, expressions, speech_layer

int Expression(lua_State* L) {
    FaceRig* rig = FindFaceRig(L, 1, true);
    if (!rig) return 0;
    float time = lua_type(L, 4) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, 4)) : 0.3f;
    if (time < 0.0f) time = 0.0f;
    // Anything but a string counts as neutral, so calling with just the object blends every
    // expression out.
    const std::string name = lua_type(L, 2) == LUA_TSTRING ? EmotionFromWord(lua_tostring(L, 2)) : "neutral";
    if (name == "neutral") {
        // The layers are kept and retargeted to 0 rather than erased, because each has to fade
        // from its present value over `time`.
        for (auto& [key, layer] : rig->expressions) layer = ExpressionLayer{ExpressionLayerValue(layer), 0.0f, 0.0f, time};
        return 0;
    }
    // Checked before the rig's map is indexed below, since indexing would create a layer for an
    // unknown name.
    if (!ExpressionTable().count(name)) {
        FaceWarn("no expression called \"" + name + "\" (face.define makes one)");
        return 0;
    }
    const double amount = lua_type(L, 3) == LUA_TNUMBER ? lua_tonumber(L, 3) : 1.0;
    ExpressionLayer& layer = rig->expressions[name];
    // The new blend starts from the layer's present value, so a change midway doesn't jump: a
    // layer at 0.4 that is asked for 1 goes on from 0.4. Other expressions' layers are left alone,
    // so several can be active together.
    layer = ExpressionLayer{ExpressionLayerValue(layer), Clamp01(amount), 0.0f, time};
    return 0;
}

int Expressions(lua_State* L) {
    // The table is made before the rig is looked up, so an object without a rig gives an empty
    // table and not nil. Layers are listed without a threshold, those at 0 included.
    lua_newtable(L);
    if (const FaceRig* rig = FindFaceRig(L, 1, false))
        for (const auto& [name, layer] : rig->expressions) {
            lua_pushnumber(L, ExpressionLayerValue(layer));
            lua_setfield(L, -2, name.c_str());
        }
    return 1;
}

int SpeechLayer(lua_State* L) {
    const FaceRig* rig = FindFaceRig(L, 1, false);
    if (!rig) return lua_pushnil(L), 1;
    // Reads `arkit_target`, where Get reads `arkit_weights`. The "talking" figure shares the table
    // with the channel names, so a script looping over it meets that key too.
    PushChannelWeights(L, rig->arkit_target, true);
    SetNumberField(L, "talking", rig->mouth_busy);
    return 1;
}

// ---- define, defined, load_expressions

std::string ExpressionKey(const std::string& name) {
    // Lowercases ASCII letters, keeps digits and drops everything else, so "Big Smile_2" and
    // "big-smile 2" both become "bigsmile2". Define and ReadExpressionsJson both store under this
    // form.
    std::string key;
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
    }
    return key;
}

// With a table it stores the expression and then reads it back; without one it only reads. The row
// is replaced whole, so channels the table doesn't name become 0, and the weights are stored
// unclamped.
int Define(lua_State* L) {
    const std::string key = ExpressionKey(StringArg(L, 1));
    if (lua_type(L, 2) == LUA_TTABLE) {
        ArkitWeights weights{};
        for (const auto& [c, w] : ReadChannelWeights(L, 2)) weights[static_cast<std::size_t>(c)] = w;
        ExpressionTable()[key] = weights;
    }
    const auto row = ExpressionTable().find(EmotionFromWord(key));
    // An unknown expression gives an empty table, so scripts can index the result without a nil
    // test.
    if (row == ExpressionTable().end()) return lua_newtable(L), 1;
    PushChannelWeights(L, row->second.data(), true);
    return 1;
}

int Defined(lua_State* L) {
    std::vector<std::string> names;
    for (const auto& [name, weights] : ExpressionTable()) names.push_back(name);
    PushNames(L, names);
    return 1;
}

int LoadExpressions(lua_State* L) {
    const std::string path = StringArg(L, 1);
    std::string text, error;
    const std::string file = IsBound() ? ResolveFacePath(path) : std::string();
    // An empty path is treated as missing without being handed to the reader.
    const FileReadError status = file.empty() ? FileReadError::Missing : ReadWholeFileChecked(file, text, kMaxExpressionsBytes);
    if (status == FileReadError::Ok) {
        // Exceptions are turned off here: malformed text gives a discarded value, which is tested
        // below, instead of a throw.
        const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_discarded() && ReadExpressionsJson(doc, error)) return lua_pushboolean(L, true), 1;
    } else if (status == FileReadError::TooBig) {
        error = "too large (over 4 MiB)";
    }
    // A more precise message set above is kept. The general one covers a file that is missing or
    // refused and also text that isn't valid JSON.
    if (error.empty()) error = RefusedOutsideFolders(path, file) ? "can't read it" + OutsideFoldersLine(path) : "can't read it";
    FaceWarn("load_expressions(" + path + "): " + error);
    lua_pushboolean(L, false);
    return 1;
}

// ---- capture, stop_capture, capturing, read_capture

void PushTakeFacts(lua_State* L, const FaceCapture& take) {
    // Expects the result table on top of the stack and leaves it there. Capture and ReadCapture
    // share this, so both report a take with the same fields.
    SetNumberField(L, "length", take.length);
    SetIntegerField(L, "frames", static_cast<long long>(take.frames.size()));
    SetNumberField(L, "fps", take.rate);
    SetStringField(L, "source", take.source);
    SetBoolField(L, "head", !take.head.empty());
    PushNames(L, take.unknown);
    lua_setfield(L, -2, "unknown");
}

// Runs once the take has started, because the callback is filed under the take's id.
void StoreCaptureOptions(lua_State* L, FaceRig& rig, std::int32_t id) {
    // The defaults are written before any option is read, so settings from the rig's previous take
    // don't carry over into this one.
    rig.capture_loop = false;
    rig.capture_speed = rig.capture_weight = rig.capture_head_scale = 1.0f;
    rig.capture_head = true;
    if (lua_type(L, 3) != LUA_TTABLE) return;
    ReadBoolOption(L, 3, "loop", rig.capture_loop);
    ReadNumberOption(L, 3, "speed", rig.capture_speed);
    ReadNumberOption(L, 3, "weight", rig.capture_weight);
    ReadBoolOption(L, 3, "head", rig.capture_head);
    ReadNumberOption(L, 3, "head_scale", rig.capture_head_scale);
    PushOption(L, 3, "on_done");
    bool callable = lua_isfunction(L, -1);
    // A table or userdata with a __call metamethod is accepted like a function. luaL_getmetafield
    // pushes nothing when it finds none, so the extra pop belongs only inside this branch.
    if (!callable && luaL_getmetafield(L, -1, "__call") != LUA_TNIL) {
        lua_pop(L, 1);  // the metafield
        callable = true;
    }
    if (callable) Bound().capture_callbacks[id] = lua::MakeProtected(L, lua_gettop(L));
    lua_pop(L, 1);
}

// A take file's reader may raise the JSON library's type error for a non-number rate or head
// angle: it comes back here as the message.
std::shared_ptr<FaceCapture> StartTake(FaceRig&, entt::entity e, const std::string& file, std::int32_t& id,
                                       std::string& error) {
    GameContext& context = *Bound().context;
    try {
        id = StartFaceCapture(context.speech->face_captures, *context.scene, e, file, &error);
    } catch (const std::exception& ex) {
        // An id of 0 marks failure, which the return below tests together with the rig.
        id = 0;
        error = ex.what();
    }
    FaceRig* rig = context.scene->registry.try_get<FaceRig>(e);
    // The shared pointer keeps the take alive while Capture reports its facts, even if the rig
    // lets go of it.
    return id != 0 && rig ? rig->capture : nullptr;
}

// Returns two values: a table and nil on success, nil and a message on failure. The path is
// checked before the rig is looked up, so a wrong argument raises its error without adding a rig
// to the object.
int Capture(lua_State* L) {
    const std::string path = StringArg(L, 2);
    FaceRig* rig = FindFaceRig(L, 1, true);
    if (!rig) return lua_pushnil(L), lua_pushliteral(L, "not an object"), 2;
    std::int32_t id = 0;
    std::string error;
    const std::string file = ResolveFacePath(path);
    const auto take = StartTake(*rig, EntityArg(L, 1), file, id, error);
    if (!take) {
        // For a path that resolved to nothing, the loader's message is replaced by one that names
        // the folders rule.
        if (RefusedOutsideFolders(path, file)) error = CantReadTake(path);
        FaceWarn("capture(" + path + "): " + error);
        lua_pushnil(L);
        lua_pushlstring(L, error.data(), error.size());
        return 2;
    }
    StoreCaptureOptions(L, *rig, id);
    lua_newtable(L);
    SetIntegerField(L, "id", id);
    PushTakeFacts(L, *take);
    lua_pushnil(L);
    return 2;
}

int StopCapture(lua_State* L) {
    if (!IsBound()) return 0;
    GameContext& context = *Bound().context;
    StopFaceCapture(context.speech->face_captures, *context.scene, EntityArg(L, 1));
    return 0;
}

// Gives nil both for an object without a rig and for a rig with no take, so a script can use the
// result as a plain condition.
int Capturing(lua_State* L) {
    const FaceRig* rig = FindFaceRig(L, 1, false);
    if (!rig || !rig->capture) return lua_pushnil(L), 1;
    lua_newtable(L);
    SetIntegerField(L, "id", rig->capture_id);
    SetNumberField(L, "time", rig->capture_time);
    SetNumberField(L, "length", rig->capture->length);
    SetStringField(L, "file", rig->capture_file);
    return 1;
}

// Loads the take into a local to inspect it; it needs no object and starts no playback. Results
// follow Capture's pattern of a table and nil, or nil and a message.
int ReadCapture(lua_State* L) {
    const std::string path = StringArg(L, 1);
    FaceCapture take;
    // This text stands only if nothing is bound; the refusal, the loader or a caught exception
    // puts its own in its place.
    std::string error = "not bound";
    bool ok = false;
    try {
        const std::string file = IsBound() ? ResolveFacePath(path) : std::string();
        if (IsBound() && RefusedOutsideFolders(path, file)) error = CantReadTake(path);
        else ok = IsBound() && LoadFaceCapture(file, take, &error);
    } catch (const std::exception& ex) {
        error = ex.what();
    }
    if (!ok) return lua_pushnil(L), lua_pushlstring(L, error.data(), error.size()), 2;
    // Peaks start from 0, so frames of 0.1, 0.7 and 0.3 give 0.7, and a channel that never rises
    // above 0 is left out of the `peak` table.
    float peak[kArkitChannelCount] = {};
    for (const ArkitWeights& frame : take.frames)
        for (int c = 0; c < kArkitChannelCount; ++c) peak[c] = std::max(peak[c], frame[static_cast<std::size_t>(c)]);
    lua_newtable(L);
    PushTakeFacts(L, take);
    PushChannelWeights(L, peak, true);
    lua_setfield(L, -2, "peak");
    lua_pushnil(L);
    return 2;
}

// Called when a take finishes. Finding no entry is normal, as on_done is optional.
void FireCaptureDone(std::int32_t id) {
    FaceBindingState& s = Bound();
    const auto it = s.capture_callbacks.find(id);
    if (it == s.capture_callbacks.end() || !s.state) return;
    // The callback is moved out and its entry erased before the call, so it runs once at most, and
    // a callback that starts another take can add to the map without disturbing this one.
    lua::ProtectedFunction callback = std::move(it->second);
    s.capture_callbacks.erase(it);
    lua_State* L = s.state;
    const int top = lua_gettop(L);
    if (lua::CallProtected(L, callback, 0, 0) != LUA_OK) {
        const std::string message = lua::ErrorText(L, -1);
        FaceWarn(message.empty() ? "Unknown exception" : message);
    }
    // Restores the stack to its height before the call, removing the error value if there was one.
    lua_settop(L, top);
}

void AbandonCallbacks(FaceBindingState& s) {
    for (auto& [id, f] : s.capture_callbacks) {
        f.function.Abandon();
        f.handler.Abandon();
    }
}

} // namespace

// Accepts the expressions either under an "expressions" object or directly at the top level. Rows
// go into the shared table as they are read, replacing those with the same key and keeping the
// rest. It returns false only when nothing was stored, so a failure leaves the table as it was.
bool ReadExpressionsJson(const nlohmann::json& value, std::string& error) {
    const nlohmann::json* root = &value;
    if (value.is_object())
        if (const auto it = value.find("expressions"); it != value.end() && it->is_object()) root = &*it;
    if (!root->is_object()) {
        error = "expressions should be an object of objects";
        return false;
    }
    int stored = 0;
    for (const auto& [name, inner] : root->items()) {
        // Entries that aren't objects, such as a number beside the expressions, are skipped
        // without failing the file.
        if (!inner.is_object()) continue;
        // Channels the file doesn't name stay at 0. An empty object is therefore stored as an
        // all-zero expression, and it counts towards success.
        ArkitWeights weights{};
        for (const auto& [channel, number] : inner.items())
            if (number.is_number())
                for (const std::int32_t c : ArkitChannelIndex(channel)) weights[static_cast<std::size_t>(c)] = number.get<float>();
        ExpressionTable()[ExpressionKey(name)] = weights;
        ++stored;
    }
    if (stored > 0) return true;
    error = "no expressions in it";
    return false;
}

// Can be called again for a new Lua state. The old callbacks are abandoned first, since
// overwriting the binding state destroys them.
void BindFaceScripts(lua_State* L, GameContext& context, const BindingConverters& converters) {
    FaceBindingState& s = Bound();
    AbandonCallbacks(s);  // their state is gone: releasing them there would touch freed memory
    s = FaceBindingState{};
    s.context = &context;
    s.state = L;
    s.entity_to_object = converters.push_entity;
    s.object_to_entity = converters.entity_of;
    // The hook goes on the speech system the context holds at this moment. It captures nothing and
    // looks the binding state up when it fires, so after a reset it finds no callback and does
    // nothing.
    if (context.speech) context.speech->face_captures.finished = [](entt::entity, std::int32_t id) { FireCaptureDone(id); };
    static const luaL_Reg kFunctions[] = {
        {"names", Names},           {"rig", Rig},
        {"set", Set},               {"release", Release},
        {"get", Get},               {"expression", Expression},
        {"expressions", Expressions}, {"define", Define},
        {"defined", Defined},       {"load_expressions", LoadExpressions},
        {"capture", Capture},       {"stop_capture", StopCapture},
        {"capturing", Capturing},   {"read_capture", ReadCapture},
        {"speech_layer", SpeechLayer}, {nullptr, nullptr}};
    lua_newtable(L);
    for (const luaL_Reg* f = kFunctions; f->name; ++f) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
    lua_setglobal(L, "face");
}

void ResetFaceBindings(lua_State* L) {
    FaceBindingState& s = Bound();
    // A state that is no longer the bound one is ignored, so shutting down an old state can't wipe
    // the bindings of its successor.
    if (!s.state || s.state != L) return;
    // Here the callbacks are released, not abandoned as in BindFaceScripts, so this has to run
    // while L is still open.
    s.capture_callbacks.clear();
    s = FaceBindingState{};
}

} // namespace kx
