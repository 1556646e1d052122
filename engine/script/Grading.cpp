/*
 * Builds a view's look in layers: the level's settings form the base and script values override
 * single fields on top. ReadGradingTable starts a look afresh and hands one option each to
 * ApplyGradingValue and ApplyExposureValue, which also work alone on an existing look. Each of
 * those two first puts its own half back to the level's values, so nothing from an earlier call
 * lingers and the other half stays untouched.
 */
#include "script/Grading.h"

#include <algorithm>
#include <cmath>

#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "scene/WorldSettings.h"
#include "script/BindingHelpers.h"
#include "script/LuaBinding.h"

namespace kx {

namespace {

// With no scene the look starts from LevelGrading's own defaults.
LevelGrading CurrentGrading(const GameContext& context) {
    return context.scene ? GradingOf(context.scene->environment) : LevelGrading{};
}

// Callers check for LUA_TSTRING first: lua_tolstring gives null for a nil or table and would
// convert a number in place. Passing the size keeps text with embedded zeros whole.
std::string StringAt(lua_State* L, int index) {
    size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return std::string(text, size);
}

} // namespace

LevelGrading GradingOf(const WorldSettings& level) {
    LevelGrading g;
    g.saturation = level.saturation;
    g.contrast = level.contrast;
    g.temperature = level.temperature;
    g.tint = level.tint;
    g.vignette = level.vignette;
    g.filmic = level.filmic;
    g.lut = level.grade_lut;
    g.auto_exposure = level.auto_exposure;
    g.exposure = level.exposure;
    g.exposure_bias = level.exposure_bias;
    g.exposure_range = level.exposure_range;
    return g;
}

void ReadGradingTable(lua_State* L, int options, const GameContext& context, ShotLook& look) {
    // Made absolute because the pushes below would shift a relative index.
    options = lua_absindex(L, options);
    look = ShotLook{};
    // Assigns just the base part, so ShotLook's own fields keep the defaults set above.
    static_cast<LevelGrading&>(look) = CurrentGrading(context);
    PushOption(L, options, "grading");
    ApplyGradingValue(L, -1, context, look);
    lua_pop(L, 1);
    PushOption(L, options, "exposure");
    ApplyExposureValue(L, -1, context, look);
    lua_pop(L, 1);
}

void ApplyGradingValue(lua_State* L, int value, const GameContext& context, ShotLook& look) {
    value = lua_absindex(L, value);
    const LevelGrading level = CurrentGrading(context);
    look.saturation = level.saturation;
    look.contrast = level.contrast;
    look.temperature = level.temperature;
    look.tint = level.tint;
    look.vignette = level.vignette;
    look.filmic = level.filmic;
    look.lut = level.lut;
    look.saturation_given = false;
    look.keep_grading = false;
    const int type = lua_type(L, value);
    if (type == LUA_TSTRING) {
        const std::string text = StringAt(L, value);
        // The level's values stay in the fields beneath the flag; "level" needs no branch, as they
        // are already loaded.
        if (text == "view")
            look.keep_grading = true;
        else if (text != "level")
            look.lut = ResolveLutPath(context, text);
    } else if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
        look.saturation_given = ReadNumberOption(L, value, "saturation", look.saturation);
        ReadNumberOption(L, value, "contrast", look.contrast);
        ReadNumberOption(L, value, "temperature", look.temperature);
        ReadNumberOption(L, value, "tint", look.tint);
        ReadNumberOption(L, value, "vignette", look.vignette);
        std::string text;
        // Any word but "standard" selects filmic, a misspelt one included.
        if (ReadStringOption(L, value, "tonemap", text)) look.filmic = text != "standard";
        if (ReadStringOption(L, value, "lut", text)) look.lut = ResolveLutPath(context, text);
    }
}

void ApplyExposureValue(lua_State* L, int value, const GameContext& context, ShotLook& look) {
    value = lua_absindex(L, value);
    const LevelGrading level = CurrentGrading(context);
    look.auto_exposure = level.auto_exposure;
    look.exposure = level.exposure;
    look.exposure_bias = level.exposure_bias;
    look.exposure_range = level.exposure_range;
    look.keep_exposure = false;
    const int type = lua_type(L, value);
    if (type == LUA_TSTRING) {
        // Any other text, "level" included, leaves the level's exposure in force.
        look.keep_exposure = StringAt(L, value) == "view";
    } else if (type == LUA_TNUMBER) {
        const float exposure = lua::NarrowToFloat(lua_tonumber(L, value));
        look.auto_exposure = false;
        look.exposure = exposure > 0.0f ? exposure : 0.0f;   // NaN gives 0 too
    } else if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
        // Unlike a bare number, {exposure = 2} doesn't itself switch auto_exposure off; that takes
        // "auto".
        ReadBoolOption(L, value, "auto", look.auto_exposure);
        ReadNumberOption(L, value, "exposure", look.exposure);
        ReadNumberOption(L, value, "bias", look.exposure_bias);
        ReadNumberOption(L, value, "range", look.exposure_range);
    }
}

std::string ResolveLutPath(const GameContext& context, const std::string& text) {
    // Joined to the folder, an empty name would turn into the folder's own path.
    if (text.empty()) return text;
    const std::filesystem::path path = PathFromUtf8(text);
    if (path.is_absolute() || !context.scene) return text;
    // With level_folder "levels/cave", "warm.png" becomes "levels/cave/warm.png".
    return Utf8FromPath(PathFromUtf8(context.scene->level_folder) / path);
}

} // namespace kx
