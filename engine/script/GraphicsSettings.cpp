// The graphics settings scripts change and ask about: graphics{...} over the render settings,
// the quality tier in force, the HDR modes and upscalers this run offers, and the navigation
// mesh's debug view.
//
// graphics{} may be called every frame: only the keys present are read (one pass over the
// options table, then the keys in their fixed order), and a value equal to the one in force
// changes nothing the renderers would rebuild.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/Log.h"
#include "base/Window.h"
#include "render/Renderer.h"
#include "script/ApiSurface.h"
#include "script/GameContext.h"
#include "script/InputTable.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

constexpr double kFloatMost = std::numeric_limits<float>::max();   // a number with no upper limit stops here

// One key's value as the options table holds it. Plain data, so that a call's buffer of them
// costs nothing until a key is met (a call names a few keys of eighty).
struct OptionValue {
    int type;
    double number;
    bool boolean;
    const char* chars;
    size_t size;
    std::string_view Text() const { return {chars, size}; }
};

// What a key's effect reaches besides the settings record.
struct GraphicsTarget {
    Renderer& renderer;
    Window* window;
    lua_State* L;
    int options;   // the options table's stack index (gi_counts reads its entries)
};

// A key of graphics{}: a boolean or number writes the member the render settings' table gives
// the key (a number held to that table's range); a word, or any key with an effect of its own,
// runs `apply`.
struct GraphicsKey {
    const char* name;
    void (*apply)(GraphicsTarget&, const OptionValue&) = nullptr;
};

// A whole number from a finite double, saturated to 32 bits (the Lua value may be any size).
int32_t Rounded(double value) {
    const double r = std::nearbyint(value);
    if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(r);
}

void Warn(const char* key, std::string_view given, const char* allowed) {
    const std::string text(given);
    Log(LogLevel::Warn, "graphics{%s = \"%s\"}: %s", key, text.c_str(), allowed);
}

void ApplyOcclusion(GraphicsTarget& t, const OptionValue& v) {
    RenderSettings& s = t.renderer;
    if (v.type == LUA_TBOOLEAN) {
        s.occlusion = v.boolean;
        s.occlusion_auto = false;
    } else if (v.type == LUA_TSTRING) {
        if (v.Text() == "off") {
            s.occlusion = false;
        } else {
            s.occlusion = true;
            s.occlusion_auto = v.Text() == "auto";
        }
    }
}

// Switching virtual geometry drops the drawn scene so that it is gathered again; the same value
// again drops nothing.
void ApplyVirtualGeometry(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TBOOLEAN || t.renderer.virtual_geometry == v.boolean) return;
    t.renderer.virtual_geometry = v.boolean;
    t.renderer.InvalidateScene();
}

void ApplyUpscaler(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    int kind = 0;
    if (ParseUpscaler(std::string(v.Text()), kind)) t.renderer.upscaler = kind;
    else Warn("upscaler", v.Text(), "taa, fsr, xess or dlss");
}

void ApplyFrameGenerator(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    if (v.Text() == "auto") t.renderer.frame_generator = 0;
    else if (v.Text() == "fsr") t.renderer.frame_generator = 1;
    else if (v.Text() == "dlss") t.renderer.frame_generator = 2;
    else Warn("frame_generator", v.Text(), "auto, fsr or dlss");
}

void ApplyLowLatency(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    if (!ParseLowLatencyMode(std::string(v.Text()), t.renderer.low_latency)) Warn("low_latency", v.Text(), "off, on or boost");
}

void ApplyHdr(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    if (!ParseHdrMode(std::string(v.Text()), t.renderer.hdr)) Warn("hdr", v.Text(), "off, hdr10 or scrgb");
}

void ApplyUpscalerQuality(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    int mode = 0;
    if (ParseUpscaleMode(std::string(v.Text()), mode)) t.renderer.render_scale = UpscaleModeScale(mode);
    else Warn("upscaler_quality", v.Text(), "native, quality, balanced, performance or ultra_performance");
}

// Each entry of {x, y, z} that is a finite number sets its count, held to the table's range
// (4 .. 64); the others keep theirs.
void ApplyGiCounts(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TTABLE) return;
    const RenderSettingKey& range = *FindRenderSettingKey("gi_counts");
    int32_t* counts = range.as_int(t.renderer);
    lua_getfield(t.L, t.options, "gi_counts");
    for (int axis = 0; axis < 3; ++axis) {
        if (lua_geti(t.L, -1, axis + 1) == LUA_TNUMBER) {
            const double n = lua_tonumber(t.L, -1);
            if (std::isfinite(n))
                counts[axis] = static_cast<int32_t>(std::clamp<double>(Rounded(n), range.lo, range.hi));
        }
        lua_pop(t.L, 1);
    }
    lua_pop(t.L, 1);
}

void ApplyVsync(GraphicsTarget& t, const OptionValue& v) {
    if (v.type == LUA_TBOOLEAN && t.window) t.window->SetVsync(v.boolean);
}

// Any word that isn't a view switches the debug view off, without a warning.
void ApplyDebugView(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    const std::string_view views[] = {"ao", "albedo", "lighting", "normals"};
    int view = 0;
    for (int i = 0; i < 4; ++i)
        if (v.Text() == views[i]) view = i + 1;
    t.renderer.debug_view = view;
}

void ApplyAntiAliasing(GraphicsTarget& t, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    if (v.Text() == "taa") t.renderer.aa = 2;
    else if (v.Text() == "msaa") t.renderer.aa = 1;
    else if (v.Text() == "off") t.renderer.aa = 0;
    else Log(LogLevel::Warn, "graphics{aa=...}: use \"taa\", \"msaa\" or \"off\"");
}

#define KX_MEMBER(k) GraphicsKey{k}
#define KX_WORD(k, f) GraphicsKey{k, &f}

// The keys in the order they apply: where two write one setting the later wins (upscaler_quality
// over render_scale, physics_lods over cloth_lods).
const GraphicsKey kGraphicsKeys[] = {
    KX_MEMBER("ssao"),
    KX_MEMBER("bloom"),
    KX_MEMBER("shadows"),
    KX_MEMBER("fast_shadows"),
    KX_MEMBER("multiview"),
    KX_MEMBER("foveation"),
    KX_MEMBER("spacewarp"),
    KX_MEMBER("grade_in_pass"),
    KX_MEMBER("texture_streaming"),
    KX_MEMBER("texture_budget_mb"),
    KX_MEMBER("light_cutoff"),
    KX_MEMBER("sun_shadows"),
    KX_MEMBER("shadow_cache"),
    KX_MEMBER("shadow_slice_cull"),
    KX_MEMBER("ssr"),
    KX_MEMBER("volumetrics"),
    KX_MEMBER("motion_blur"),
    KX_MEMBER("dof"),
    KX_WORD("occlusion", ApplyOcclusion),
    KX_MEMBER("lods"),
    KX_MEMBER("skip_unseen"),
    KX_MEMBER("lamp_tiles"),
    KX_MEMBER("lod_bias"),
    KX_WORD("virtual_geometry", ApplyVirtualGeometry),
    KX_MEMBER("vg_error"),
    KX_MEMBER("mesh_shaders"),
    KX_MEMBER("vg_occlusion"),
    KX_MEMBER("light_probes"),
    KX_MEMBER("vrs"),
    KX_MEMBER("vrs_threshold"),
    KX_MEMBER("render_scale"),
    KX_WORD("upscaler", ApplyUpscaler),
    KX_MEMBER("frame_generation"),
    KX_WORD("frame_generator", ApplyFrameGenerator),
    KX_WORD("low_latency", ApplyLowLatency),
    KX_MEMBER("fps_limit"),
    KX_WORD("hdr", ApplyHdr),
    KX_MEMBER("hdr_paper_white"),
    KX_MEMBER("hdr_peak"),
    KX_MEMBER("hud_brightness"),
    KX_MEMBER("spatial_upscale"),
    KX_MEMBER("spatial_sharpness"),
    KX_WORD("upscaler_quality", ApplyUpscalerQuality),
    KX_MEMBER("contact_shadows"),
    KX_MEMBER("material_extras"),
    KX_MEMBER("decals"),
    KX_MEMBER("fluid_surfaces"),
    KX_MEMBER("cloth_lods"),
    KX_MEMBER("physics_lods"),
    KX_MEMBER("hair_lod_bias"),
    KX_MEMBER("sss"),
    KX_MEMBER("path_tracing"),
    KX_MEMBER("gi"),
    KX_MEMBER("gi_relocation"),
    KX_MEMBER("gi_cascades"),
    KX_MEMBER("gi_spacing"),
    KX_WORD("gi_counts", ApplyGiCounts),
    KX_MEMBER("gi_budget"),
    KX_MEMBER("gi_budget_ms"),
    KX_MEMBER("gi_classify"),
    KX_MEMBER("gi_cache"),
    KX_MEMBER("gi_moving_range"),
    KX_MEMBER("rt_shadows"),
    KX_MEMBER("rt_lamp_shadows"),
    KX_MEMBER("virtual_shadows"),
    KX_MEMBER("virtual_texture"),
    KX_MEMBER("vt_pages"),
    KX_MEMBER("vt_bake"),
    KX_MEMBER("vt_page_size"),
    KX_MEMBER("vt_debug"),
    KX_MEMBER("shadow_distance"),
    KX_MEMBER("rt_denoise"),
    KX_MEMBER("glossy_gi"),
    KX_MEMBER("rt_reflections"),
    KX_MEMBER("rt_hardware"),
    KX_MEMBER("path_bounces"),
    KX_WORD("vsync", ApplyVsync),
    KX_WORD("debug_view", ApplyDebugView),
    KX_WORD("aa", ApplyAntiAliasing),
};

#undef KX_MEMBER
#undef KX_WORD

constexpr int kKeyCount = static_cast<int>(std::size(kGraphicsKeys));
constexpr int kPresetKey = kKeyCount;   // "preset" is read before every other key

// The keys by name, made once for each Lua state: a userdata of the keys' string objects
// hashed by address, with the table of their numbers (which keeps those strings alive) as its
// user value. A short string is one object in its state, so a key of the options is found by
// its address; a key it doesn't find is asked of the table (a name of a key, if any, that Lua
// didn't make one object). The registry holds the userdata; the state's record points to it.
const char kKeyIndexTag = 0;   // its address names the userdata in the registry

struct KeyIndex {
    static constexpr int kSlots = 256;   // a power of two, over twice the keys
    static constexpr uint16_t kEmpty = 0xFFFF;
    const void* names[kSlots];
    uint16_t keys[kSlots];

    static size_t SlotOf(const void* name) { return (reinterpret_cast<uintptr_t>(name) >> 4) & (kSlots - 1); }
    void Add(const void* name, int key) {
        size_t slot = SlotOf(name);
        while (keys[slot] != kEmpty) slot = (slot + 1) & (kSlots - 1);
        names[slot] = name;
        keys[slot] = static_cast<uint16_t>(key);
    }
    int Find(const void* name) const {
        for (size_t slot = SlotOf(name);; slot = (slot + 1) & (kSlots - 1)) {
            if (keys[slot] == kEmpty) return -1;
            if (names[slot] == name) return keys[slot];
        }
    }
};

// The state's key index, made on the first call.
const KeyIndex& KeyIndexOf(lua_State* L) {
    LuaState& state = LuaState::Of(L);
    if (state.graphics_keys) return *static_cast<const KeyIndex*>(state.graphics_keys);
    auto* index = static_cast<KeyIndex*>(lua_newuserdatauv(L, sizeof(KeyIndex), 1));
    std::fill(std::begin(index->keys), std::end(index->keys), KeyIndex::kEmpty);
    lua_createtable(L, 0, kKeyCount + 1);
    for (int i = 0; i <= kKeyCount; ++i) {
        const char* name = i == kPresetKey ? "preset" : kGraphicsKeys[i].name;
        lua_pushstring(L, name);
        index->Add(lua_tostring(L, -1), i);
        lua_pushinteger(L, i);
        lua_rawset(L, -3);
    }
    lua_setiuservalue(L, -2, 1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kKeyIndexTag);
    state.graphics_keys = index;
    return *index;
}

// The number of the string key at `key` (relative to the top), or -1.
int KeyNumber(lua_State* L, const KeyIndex& index, int key) {
    const int found = index.Find(lua_tostring(L, key));
    if (found >= 0) return found;
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kKeyIndexTag);
    lua_getiuservalue(L, -1, 1);
    lua_pushvalue(L, key - 2);
    const int number = lua_rawget(L, -2) == LUA_TNUMBER ? static_cast<int>(lua_tointeger(L, -1)) : -1;
    lua_pop(L, 3);
    return number;
}

void ReadValue(lua_State* L, int index, OptionValue& v) {
    v.type = lua_type(L, index);
    if (v.type == LUA_TNUMBER) v.number = lua_tonumber(L, index);
    else if (v.type == LUA_TBOOLEAN) v.boolean = lua_toboolean(L, index) != 0;
    else if (v.type == LUA_TSTRING) v.chars = lua_tolstring(L, index, &v.size);  // the options hold it for the call
}

// A key met in the options, with its value.
struct FoundKey {
    int key;
    OptionValue value;
};

// The render settings' row of each member key (null for a word), found once.
const RenderSettingKey* const* MemberRows() {
    static const auto rows = [] {
        std::array<const RenderSettingKey*, std::size(kGraphicsKeys)> out{};
        for (size_t i = 0; i < out.size(); ++i)
            if (!kGraphicsKeys[i].apply) out[i] = FindRenderSettingKey(kGraphicsKeys[i].name);
        return out;
    }();
    return rows.data();
}

void ApplyMember(RenderSettings& s, const RenderSettingKey& row, const OptionValue& v) {
    switch (row.kind) {
    case RenderSettingKind::Bool:
        if (v.type == LUA_TBOOLEAN) *row.as_bool(s) = v.boolean;
        return;
    case RenderSettingKind::Int:
        if (v.type == LUA_TNUMBER && std::isfinite(v.number))
            *row.as_int(s) = static_cast<int32_t>(std::clamp<double>(Rounded(v.number), row.lo, row.hi));
        return;
    case RenderSettingKind::Float:
        if (v.type == LUA_TNUMBER && std::isfinite(v.number))
            *row.as_float(s) = static_cast<float>(std::clamp(v.number, row.lo, std::min(row.hi, kFloatMost)));
        return;
    default:   // words, occlusion and counts have their own apply
        return;
    }
}

void ApplyKey(GraphicsTarget& t, int key, const OptionValue& v) {
    const GraphicsKey& k = kGraphicsKeys[key];
    if (k.apply) k.apply(t, v);
    else if (const RenderSettingKey* row = MemberRows()[key]) ApplyMember(t.renderer, *row, v);
}

void ApplyPreset(RenderSettings& s, const OptionValue& v) {
    if (v.type != LUA_TSTRING) return;
    int tier = 0;
    if (ParseQuality(std::string(v.Text()), tier)) s.ApplyQuality(tier);
    else Log(LogLevel::Warn, "graphics{preset=...}: use \"low\", \"medium\", \"high\" or \"ultra\"");
}

} // namespace

namespace api {

int Graphics(lua_State* L, ScriptSystem::Impl& host) {
    constexpr int options = 1;
    const bool walk = lua_type(L, options) == LUA_TTABLE;
    if (!walk) lua::CheckTable(L, options);
    if (!host.context->renderer) return 0;
    GraphicsTarget target{*host.context->renderer, host.context->window, L, options};
    const KeyIndex& index = KeyIndexOf(L);

    // The keys present, with their values; a table is walked once, a userdata asked key by key
    // (each value it gives stays on the stack, so a string it made lives until the call ends).
    FoundKey found[kKeyCount + 1];
    int count = 0;
    if (walk) {
        lua_pushnil(L);
        while (lua_next(L, options)) {
            if (lua_type(L, -2) == LUA_TSTRING) {
                const int key = KeyNumber(L, index, -2);
                if (key >= 0 && count <= kKeyCount) {
                    found[count].key = key;
                    ReadValue(L, -1, found[count++].value);
                }
            }
            lua_pop(L, 1);
        }
    } else {
        lua_checkstack(L, kKeyCount + 8);
        for (int i = 0; i <= kKeyCount; ++i) {
            if (lua_getfield(L, options, i == kPresetKey ? "preset" : kGraphicsKeys[i].name) == LUA_TNIL) {
                lua_pop(L, 1);
                continue;
            }
            found[count].key = i;
            ReadValue(L, -1, found[count++].value);
        }
    }

    // The preset first, then the keys in their order.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && (found[j].key == kPresetKey ? -1 : found[j].key) <
                                    (found[j - 1].key == kPresetKey ? -1 : found[j - 1].key);
             --j)
            std::swap(found[j], found[j - 1]);
    for (int i = 0; i < count; ++i) {
        if (found[i].key == kPresetKey) ApplyPreset(target.renderer, found[i].value);
        else ApplyKey(target, found[i].key, found[i].value);
    }
    return 0;
}

int GraphicsQuality(lua_State* L, ScriptSystem::Impl& host) {
    if (!host.context->renderer) return PushNeutral(L, Neutral::EmptyString);
    lua_pushstring(L, QualityName(host.context->renderer->Quality()));
    return 1;
}

// "off", then what the display output supports, as the run's callback says.
int GraphicsHdrModes(lua_State* L, ScriptSystem::Impl& host) {
    const GameContext& context = *host.context;
    PushStringList(L, context.hdr_modes ? context.hdr_modes() : std::vector<std::string>{"off"});
    return 1;
}

int GraphicsUpscalers(lua_State* L, ScriptSystem::Impl& host) {
    PushStringList(L, host.context->upscalers);
    return 1;
}

int DebugNavmesh(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    host.context->navmesh_lines = args[0].boolean;
    return 0;
}

} // namespace api
} // namespace kx
