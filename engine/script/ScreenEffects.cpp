// The picture's look from scripts: fog, exposure, depth of field, colour grading and the
// screen glitch, kept in the level's environment block that both renderers read every frame,
// and the light of the baked probes at a point.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

#include <glm/geometric.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "dist/Mods.h"
#include "gameplay/CellLighting.h"
#include "gameplay/LightProbes.h"
#include "render/GlBakedLight.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptFiles.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

WorldSettings& Environment(ScriptSystem::Impl& host) { return host.scene()->environment; }

// A number of the options held to lo..hi after it is read; the field keeps its value when the
// key holds no finite number.
void ReadClamped(lua_State* L, int options, const char* key, float lo, float hi, float& field) {
    if (ReadFiniteNumberOption(L, options, key, field)) field = std::clamp(field, lo, hi);
}

int PushFog(lua_State* L, const WorldSettings& w) {
    lua_createtable(L, 0, 7);
    SetNumberField(L, "density", w.fog);
    SetBoolField(L, "volumetric", w.fog_volumetric);
    SetNumberField(L, "height", w.fog_height);
    SetNumberField(L, "falloff", w.fog_falloff);
    SetNumberField(L, "anisotropy", w.fog_anisotropy);
    SetNumberField(L, "lamps", w.fog_lamps);
    SetNumberField(L, "distance", w.fog_distance);
    return 1;
}

int PushGlitch(lua_State* L, const WorldSettings& w) {
    lua_createtable(L, 0, 6);
    SetNumberField(L, "amount", w.glitch_amount);
    SetNumberField(L, "split", w.glitch_split);
    SetNumberField(L, "bands", w.glitch_bands);
    SetNumberField(L, "tear", w.glitch_tear);
    SetNumberField(L, "scan", w.glitch_scan);
    SetNumberField(L, "rate", w.glitch_rate);
    return 1;
}

// The file a script's look-up table names: a relative path joins the level's folder, then the
// mods' files stand in; the file must lie where the running call may read. Empty, with the
// reason, when it can't be used: outside those folders, missing, or no 256 x 16 strip.
std::string GradingTableFile(const ScriptSystem::Impl& host, const std::string& given, std::string& why) {
    fs::path file = PathFromUtf8(given);
    if (file.is_relative()) file = PathFromUtf8(host.scene()->level_folder) / file;
    const fs::path resolved = ResolveGamePath(file.lexically_normal());
    std::error_code ec;
    const fs::path real = fs::canonical(resolved, ec);
    if (ec) {
        why = "there is no such file";
        return {};
    }
    if (!ScriptMayReadFile(host, real)) {
        why = "it is outside the game's folder";
        return {};
    }
    const std::string path = PathToUtf8(resolved);
    PictureFile picture;
    if (!ReadPictureFile(PathToUtf8(real), 4, false, picture, why)) return {};
    if (GradingBlockFromStrip(picture.Bytes(), picture.width, picture.height).empty()) {
        why = "it must be a " + std::to_string(kGradingSize * kGradingSize) + "x" + std::to_string(kGradingSize) +
              " strip";
        return {};
    }
    return path;
}

// A table that can't be used leaves the one in use; each refused name is said once.
void SetGradingTable(ScriptSystem::Impl& host, const std::string& given) {
    WorldSettings& w = Environment(host);
    if (given.empty()) {
        w.grade_lut.clear();
        return;
    }
    std::string why;
    const std::string path = GradingTableFile(host, given, why);
    if (!path.empty()) {
        w.grade_lut = path;
        return;
    }
    if (host.refused_grading_table == given) return;
    host.refused_grading_table = given;
    Log(LogLevel::Warn, "set_grading{lut = \"%s\"}: %s; the look-up table in use stays", given.c_str(), why.c_str());
}

} // namespace

namespace api {

// set_fog and get_fog: one table of the fog in force after the options (when any) are read.
int SetFog(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    if (args[0].given) {
        const int o = args[0].index;
        ReadFiniteNumberOption(L, o, "density", w.fog);
        ReadBoolOption(L, o, "volumetric", w.fog_volumetric);
        ReadFiniteNumberOption(L, o, "height", w.fog_height);
        ReadFiniteNumberOption(L, o, "falloff", w.fog_falloff);
        ReadFiniteNumberOption(L, o, "anisotropy", w.fog_anisotropy);
        ReadFiniteNumberOption(L, o, "lamps", w.fog_lamps);
        ReadFiniteNumberOption(L, o, "distance", w.fog_distance);
    }
    return PushFog(L, w);
}

int GetFog(lua_State* L, ScriptSystem::Impl& host) { return PushFog(L, Environment(host)); }

int SetExposure(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    if (args[0].given) {
        const int o = args[0].index;
        ReadBoolOption(L, o, "auto", w.auto_exposure);
        ReadFiniteNumberOption(L, o, "exposure", w.exposure);
        ReadFiniteNumberOption(L, o, "bias", w.exposure_bias);
        ReadFiniteNumberOption(L, o, "range", w.exposure_range);
    }
    lua_createtable(L, 0, 4);
    SetBoolField(L, "auto", w.auto_exposure);
    SetNumberField(L, "exposure", w.exposure);
    SetNumberField(L, "bias", w.exposure_bias);
    SetNumberField(L, "range", w.exposure_range);
    return 1;
}

int SetDof(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    const int o = args[0].index;
    ReadBoolOption(L, o, "enabled", w.dof);
    ReadFiniteNumberOption(L, o, "focus", w.dof_focus);
    ReadFiniteNumberOption(L, o, "fstop", w.dof_fstop);
    return 0;
}

// Tone mapping is standard for exactly "standard", filmic for any other word.
int SetGrading(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    if (args[0].given) {
        const int o = args[0].index;
        ReadFiniteNumberOption(L, o, "saturation", w.saturation);
        ReadFiniteNumberOption(L, o, "contrast", w.contrast);
        ReadFiniteNumberOption(L, o, "temperature", w.temperature);
        ReadFiniteNumberOption(L, o, "tint", w.tint);
        ReadFiniteNumberOption(L, o, "vignette", w.vignette);
        std::string word;
        if (ReadStringOption(L, o, "tonemap", word)) w.filmic = word != "standard";
        if (ReadStringOption(L, o, "lut", word)) SetGradingTable(host, word);
    }
    lua_createtable(L, 0, 7);
    SetNumberField(L, "saturation", w.saturation);
    SetNumberField(L, "contrast", w.contrast);
    SetNumberField(L, "temperature", w.temperature);
    SetNumberField(L, "tint", w.tint);
    SetNumberField(L, "vignette", w.vignette);
    SetStringField(L, "tonemap", w.filmic ? "filmic" : "standard");
    SetStringField(L, "lut", w.grade_lut);
    return 1;
}

// A number sets the amount alone; a table any of the six, each held to its range.
int ScreenGlitch(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    WorldSettings& w = Environment(host);
    const int value = args[0].index;
    if (lua_type(L, value) == LUA_TNUMBER) {
        const double amount = lua_tonumber(L, value);
        if (std::isfinite(amount)) w.glitch_amount = static_cast<float>(std::clamp(amount, 0.0, 1.0));
    } else if (lua_type(L, value) == LUA_TTABLE) {
        ReadClamped(L, value, "amount", 0.0f, 1.0f, w.glitch_amount);
        ReadClamped(L, value, "split", 0.0f, INFINITY, w.glitch_split);
        ReadClamped(L, value, "bands", 0.0f, 1.0f, w.glitch_bands);
        ReadClamped(L, value, "tear", 0.0f, 1.0f, w.glitch_tear);
        ReadClamped(L, value, "scan", 0.0f, 1.0f, w.glitch_scan);
        ReadClamped(L, value, "rate", 0.1f, 60.0f, w.glitch_rate);
    }
    return PushGlitch(L, w);
}

// The baked light at a point: the grid of the streamed cell holding it, else the level's; with a
// direction the irradiance arriving from around it, else the average over all directions.
int LightProbe(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3 point = ZUpToYUp(args[0].vector);
    const GameContext& context = *host.context;
    const LightProbeGrid* cellGrid = nullptr;
    const ProbeGridData* levelGrid = nullptr;
    if (IsFiniteVector(point)) {   // a point that isn't finite has no cell and no light
        if (context.cell_lighting) cellGrid = context.cell_lighting->ProbeGridAt(point);
        if (cellGrid && cellGrid->Empty()) cellGrid = nullptr;
        if (!cellGrid && context.renderer) levelGrid = &context.renderer->ActiveProbeGrid();
    }
    if (!cellGrid && (!levelGrid || levelGrid->Empty())) {
        lua_pushnil(L);
        return 1;
    }
    const ShCoefficients light = cellGrid ? cellGrid->Sample(point) : LightProbes::Sample(*levelGrid, point);
    const glm::vec3 direction = args[1].given ? ZUpToYUp(args[1].vector) : glm::vec3(0.0f);
    const float length = std::sqrt(glm::dot(direction, direction));
    // A direction without a length (or not finite) is taken as none.
    if (length > 0.0f && std::isfinite(length))
        PushVec3(L, EvaluateSh9(light, direction / length));
    else
        PushVec3(L, light[0] * 0.282095f);
    return 1;
}

} // namespace api
} // namespace kx
