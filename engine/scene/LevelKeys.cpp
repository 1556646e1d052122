/*
 * Describes the engine's "kx_" level keys as constant tables and answers questions about them:
 * which key a name means in a given place, what numbers it may hold, which words it takes and how
 * to name its type. Each table lists keys with type, default, note and, for keys with fixed words,
 * those words and usually what a wrong word gives. The tables are joined in kGroups, which ties
 * each one to a place; FindLevelKey builds its per-place index from that list. A found entry can
 * then be passed to KeyNumberRange or IsKeyChoice. The tables are never changed, and both look-up
 * maps are built once, on first use.
 */
#include "scene/LevelKeys.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render_data/Material.h"
#include "scene/Components.h"
#include "scene/River.h"
#include "scene/WorldSettings.h"

namespace kx {

namespace {

// A record field's default as the reference shows values: numbers in their shortest form,
// texts quoted, vectors as the arrays a level writes.
std::string Show(float v) {
    // The longest text "%g" makes of a finite float is around a dozen characters, such as
    // -1.17549e-38, so 32 leaves ample room for it and the closing zero.
    char text[32];
    // "%g" keeps six significant digits and drops trailing zeros, which hides the noise of a float
    // widened to double: 0.6f is about 0.60000002 but shows as 0.6, and 1 shows as 1, not
    // 1.000000. From a million on it turns to the exponent form, 1e+06.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(v));
    return text;
}
// FIELD picks among these overloads by the record field's own type, so each type used with FIELD
// needs its own overload here. A double field would not compile, being equally close to float,
// int32_t and bool; a char pointer field would compile but go to the bool overload, since that
// conversion ranks above making a std::string.
std::string ShowDefault(float v) { return Show(v); }
std::string ShowDefault(std::int32_t v) { return std::to_string(v); }
// Without this overload a bool would be promoted to int and show as 1 or 0, which is not how a
// true/false key is written.
std::string ShowDefault(bool v) { return v ? "true" : "false"; }
// The quotes tell a text apart from a bare word such as none. An empty text shows as two quotes,
// the same spelling the tables use where they write such a default by hand.
std::string ShowDefault(const std::string& v) { return "\"" + v + "\""; }
std::string ShowDefault(const glm::vec2& v) { return "[" + Show(v.x) + ", " + Show(v.y) + "]"; }
std::string ShowDefault(const glm::vec3& v) { return "[" + Show(v.x) + ", " + Show(v.y) + ", " + Show(v.z) + "]"; }
// Four components in the order x, y, z, w; for a colour key such as kx_sprite_color the last one
// is the opacity.
std::string ShowDefault(const glm::vec4& v) {
    return "[" + Show(v.x) + ", " + Show(v.y) + ", " + Show(v.z) + ", " + Show(v.w) + "]";
}

} // namespace

// The default of `Record::field`, read off a default-made record when the reference is written.
#define FIELD(Record, field) KeyDefault(+[]() -> std::string { return ShowDefault(Record{}.field); })

namespace {

using enum KeyType;

// ---- the glTF scene's keys (Blender's Scene Properties)

const LevelKey kLayersAndGraphs[] = {
    {"kx_layers", Json, "none", "the level's data layers, as written by the add-on"},
    {"kx_behaviour_graphs", Json, "none", "named behaviour graphs: name -> graph"},
};

// A FIELD default is a small function without captures, turned into a plain function pointer by
// the leading plus, so it follows the record when the engine's default changes; a default written
// as text must be changed by hand. kx_gravity needs its own function because the key speaks of a
// strength while the record holds a vector: a y of -9.81 would show as 9.81. kx_tonemap shows the
// last two columns: the accepted words parted by bars, then the word used in place of any other.
const LevelKey kSkyAndLight[] = {
    {"kx_sky_zenith", Vec3, FIELD(WorldSettings, sky_zenith), "sky colour overhead (linear RGB)"},
    {"kx_sky_horizon", Vec3, FIELD(WorldSettings, sky_horizon), "sky colour at the horizon"},
    {"kx_ground", Vec3, FIELD(WorldSettings, ground), "colour of the ground below the horizon"},
    {"kx_ambient", Number, FIELD(WorldSettings, ambient), "strength of the ambient light"},
    {"kx_exposure", Number, FIELD(WorldSettings, exposure), "camera exposure"},
    {"kx_gravity", Number, KeyDefault(+[]() -> std::string { return Show(std::fabs(WorldSettings{}.gravity.y)); }), "gravity's strength in m/s² (the sign is ignored: it pulls down)"},
    {"kx_bloom", Number, FIELD(WorldSettings, bloom), "bloom strength"},
    {"kx_fog", Number, FIELD(WorldSettings, fog), "fog density"},
    {"kx_autoplay", Flag, FIELD(WorldSettings, autoplay), "play the level's animations from the start"},
    {"kx_sky_texture", File, "\"\"", "a sky picture (equirectangular) instead of the sky colours"},
    {"kx_lightmap", File, "\"\"", "the baked lightmap"},
    {"kx_light_probes", File, "\"\"", "the baked light-probe file"},
    {"kx_dof", Flag, FIELD(WorldSettings, dof), "depth of field"},
    {"kx_dof_focus", Number, FIELD(WorldSettings, dof_focus), "focus distance in metres (0: automatic)"},
    {"kx_dof_fstop", Number, FIELD(WorldSettings, dof_fstop), "aperture of the depth of field"},
    {"kx_saturation", Number, FIELD(WorldSettings, saturation), "colour saturation"},
    {"kx_contrast", Number, FIELD(WorldSettings, contrast), "contrast"},
    {"kx_temperature", Number, FIELD(WorldSettings, temperature), "white balance in kelvin"},
    {"kx_tint", Number, FIELD(WorldSettings, tint), "green-magenta tint of the white balance"},
    {"kx_vignette", Number, FIELD(WorldSettings, vignette), "darkening at the picture's edges"},
    {"kx_grade_lut", File, "\"\"", "a colour-grading look-up picture"},
    {"kx_vr_hands", File, "\"\"", "a model for the VR hands (left out: the engine's own)"},
    {"kx_tonemap", Text, "\"filmic\"", "tone mapping", "filmic|standard", "filmic"},
    {"kx_sky_strength", Number, FIELD(WorldSettings, sky_strength), "brightness of the sky"},
    {"kx_sky_air", Number, FIELD(WorldSettings, sky_air), "air density of the physical sky"},
    {"kx_sky_dust", Number, FIELD(WorldSettings, sky_dust), "dust density of the physical sky"},
    {"kx_sky_ozone", Number, FIELD(WorldSettings, sky_ozone), "ozone density of the physical sky"},
    {"kx_sky_altitude", Number, FIELD(WorldSettings, sky_altitude), "viewer's altitude for the physical sky, metres"},
    {"kx_sky_physical", Flag, FIELD(WorldSettings, sky_physical), "a physically based sky instead of the colours"},
    {"kx_sky_sun_dir", Vec3, "none", "direction to the sun, Blender axes"},
};

// kx_occlusion tells two cases apart: left out, the settings decide, while a word other than off
// or on gives the renderer's own choice. Its last column is therefore a phrase for people, not a
// word the key accepts, and must not be read back as a value. The limits in the notes of
// kx_flashlight_angle (2 to 170) and kx_draw_distance (10 to 100000) are repeated in kRanges, and
// the two must be changed together.
const LevelKey kFogAndFlashlight[] = {
    {"kx_fog_volumetric", Flag, FIELD(WorldSettings, fog_volumetric), "volumetric fog lit by the lamps"},
    {"kx_fog_height", Number, FIELD(WorldSettings, fog_height), "height of the fog's base, metres"},
    {"kx_fog_falloff", Number, FIELD(WorldSettings, fog_falloff), "how fast the fog thins with height"},
    {"kx_fog_anisotropy", Number, FIELD(WorldSettings, fog_anisotropy), "forward scattering of the volumetric fog"},
    {"kx_fog_lamps", Number, FIELD(WorldSettings, fog_lamps), "how much the lamps light the fog"},
    {"kx_flashlight", Flag, FIELD(WorldSettings, flashlight), "the player starts with a flashlight"},
    {"kx_flashlight_intensity", Number, FIELD(WorldSettings, flashlight_intensity), "its strength"},
    {"kx_flashlight_angle", Number, FIELD(WorldSettings, flashlight_angle), "its full cone, degrees (2 to 170)"},
    {"kx_flashlight_range", Number, FIELD(WorldSettings, flashlight_range), "its reach, metres"},
    {"kx_flashlight_battery", Number, FIELD(WorldSettings, flashlight_battery),
     "seconds of battery (0: never runs down)"},
    {"kx_fog_distance", Number, FIELD(WorldSettings, fog_distance), "distance of the distance fog, metres"},
    {"kx_draw_distance", Number, FIELD(WorldSettings, draw_distance), "farthest drawn distance, 10 to 100000 m"},
    {"kx_occlusion", Text, "the settings' choice", "occlusion culling", "off|on", "the renderer's own choice"},
};

// The "0 to 1" of the two cover keys is held by their rows in kRanges, not by the type: both are
// plain numbers, and without those rows they would get the wide general range. kx_wind_direction
// names where the wind goes, not where it comes from, so 0 blows toward +X and 90 toward +Y.
const LevelKey kCloudsAndWind[] = {
    {"kx_clouds", Text, "\"none\"", "cloud kind", "none|volumetric|layer", "none"},
    {"kx_cloud_cover", Number, FIELD(WorldSettings, cloud_cover), "share of the sky covered, 0 to 1"},
    {"kx_cloud_altitude", Number, FIELD(WorldSettings, cloud_altitude), "height of the cloud base, metres"},
    {"kx_cloud_thickness", Number, FIELD(WorldSettings, cloud_thickness), "cloud thickness, metres"},
    {"kx_cloud_density", Number, FIELD(WorldSettings, cloud_density), "cloud density"},
    {"kx_cloud_scale", Number, FIELD(WorldSettings, cloud_scale), "size of the cloud shapes"},
    {"kx_cloud_shadows", Number, FIELD(WorldSettings, cloud_shadows), "strength of the clouds' shadows"},
    {"kx_cloud_detail", Number, FIELD(WorldSettings, cloud_detail), "fine detail of the clouds"},
    {"kx_cloud_type", Text, "\"auto\"", "cloud type", "auto|cumulus|stratus|cumulonimbus|altocumulus", "auto"},
    {"kx_cirrus_cover", Number, FIELD(WorldSettings, cirrus_cover), "share of high cirrus, 0 to 1"},
    {"kx_cirrus_altitude", Number, FIELD(WorldSettings, cirrus_altitude), "height of the cirrus, metres"},
    {"kx_cirrus_scale", Number, FIELD(WorldSettings, cirrus_scale), "size of the cirrus shapes"},
    {"kx_cirrus_shadows", Number, FIELD(WorldSettings, cirrus_shadows), "strength of the cirrus' shadows"},
    {"kx_wind_strength", Number, FIELD(WorldSettings, wind_strength), "wind strength"},
    {"kx_wind_direction", Number, "0", "where the wind blows to, degrees counterclockwise from +X"},
};

// kx_cloud_wind stands among the ocean's keys without harm to its look-up, since FindLevelKey
// indexes by place and ignores the group. Its default is written by hand in Blender axes, and its
// row in kRanges is one pair of limits, -100 to 100, meant for each of its three numbers.
const LevelKey kOcean[] = {
    {"kx_ocean", Flag, FIELD(WorldSettings, ocean), "an endless ocean"},
    {"kx_ocean_level", Number, FIELD(WorldSettings, ocean_level), "its height, metres"},
    {"kx_ocean_wind", Number, FIELD(WorldSettings, ocean_wind), "wind speed that raises its waves, m/s"},
    {"kx_ocean_waves", Number, FIELD(WorldSettings, ocean_waves), "wave height factor"},
    {"kx_ocean_choppy", Number, FIELD(WorldSettings, ocean_choppy), "how sharp the waves are"},
    {"kx_ocean_foam", Number, FIELD(WorldSettings, ocean_foam), "amount of foam"},
    {"kx_ocean_direction", Number, "0", "direction the waves travel, degrees"},
    {"kx_ocean_color", Vec3, FIELD(WorldSettings, ocean_color), "water colour"},
    {"kx_cloud_wind", Vec3, "[6, -2, 0]", "how the clouds drift, Blender axes (the height is ignored)"},
};

// kx_weather_preset and kx_climate hold names but have no list of words, so IsKeyChoice accepts
// whatever they say. kx_day_of_year is an Integer without a row in kRanges, and KeyNumberRange
// reports no range for it. The two colour keys hold arrays inside an array, as in [[1, 0, 0], [0,
// 0, 1]] for red and blue, but are still typed Numbers and so count as numeric.
const LevelKey kTimeAndWeather[] = {
    {"kx_time_of_day", Flag, "false", "the sun moves through the day"},
    {"kx_time_hour", Number, FIELD(WorldSettings, time_hour), "hour the level starts at"},
    {"kx_day_minutes", Number, FIELD(WorldSettings, day_minutes), "real minutes of one game day"},
    {"kx_latitude", Number, FIELD(WorldSettings, latitude), "latitude for the sun's path, degrees"},
    {"kx_north", Number, FIELD(WorldSettings, north), "direction of north, degrees from +Y"},
    {"kx_day_of_year", Integer, FIELD(WorldSettings, day_of_year), "day of the year for the sun's path"},
    {"kx_weather", Flag, "false", "the weather changes by itself"},
    {"kx_weather_preset", Text, FIELD(WorldSettings, weather_preset), "the weather the level starts with"},
    {"kx_climate", Text, FIELD(WorldSettings, climate), "climate the changing weather follows"},
    {"kx_weather_blend", Number, FIELD(WorldSettings, weather_blend), "seconds a change of weather takes"},
    {"kx_weather_change", Number, FIELD(WorldSettings, weather_change), "how often the weather changes"},
    {"kx_precipitation", Flag, FIELD(WorldSettings, precipitation), "rain or snow fall when the weather says so"},
    {"kx_rain_style", Text, "\"\"", "look of the rain drops"},
    {"kx_rain_palette", Text, "\"\"", "named colour set of the rain"},
    {"kx_dust_style", Text, "\"\"", "look of the dust motes"},
    {"kx_dust_palette", Text, "\"\"", "named colour set of the dust"},
    {"kx_rain_colors", Numbers, "[]", "rain colours: an array of [r, g, b] arrays"},
    {"kx_dust_colors", Numbers, "[]", "dust colours: an array of [r, g, b] arrays"},
    {"kx_rain_size", Number, "1", "size factor of the drops"},
    {"kx_dust_size", Number, "1", "size factor of the motes"},
    {"kx_rain_glow", Number, "0.6", "how much the drops glow"},
    {"kx_dust_glow", Number, "0", "how much the motes glow"},
};

// The fields inside a cue are described in the note alone; no table lists them, so a change to
// them has to be written there. The note is several literals that the compiler joins: each piece
// needs its own space at the break, and a comma between them would push the rest into the column
// of accepted words.
const LevelKey kSceneSound[] = {
    {"kx_reverb_default", Text, "\"none\"", "reverb preset outside every reverb zone"},
    {"kx_sound_cues", Object, "none",
     "named sound cues: name -> {clips: [{file, layer, weight}], pick, volume, volume_variance, pitch, "
     "pitch_variance, cooldown, max_instances, bus, radius}; a cue without clips is left out"},
};

// The bias and the range are counted in stops, and a stop is a factor of two in light: 2 stops are
// a factor of 4, 3 stops a factor of 8.
const LevelKey kAutoExposure[] = {
    {"kx_auto_exposure", Flag, FIELD(WorldSettings, auto_exposure), "exposure follows the picture's brightness"},
    {"kx_exposure_bias", Number, FIELD(WorldSettings, exposure_bias), "its bias, in stops"},
    {"kx_exposure_range", Number, FIELD(WorldSettings, exposure_range), "how far it may go, in stops"},
};

// The keys that carry JSON here are typed Text, not Json: their value is one string with the JSON
// inside it, and a group in its place is the wrong type. kx_behaviour_graphs above differs,
// because its type Json admits both forms.
const LevelKey kLevelTexts[] = {
    {"kx_net_ids", Integer, "0", "network ids the level's replicated objects use"},
    {"kx_scene_script", Text, "\"\"", "the level's own Lua script (its text)"},
    {"kx_strings", Text, "\"\"", "the level's string table (JSON text)"},
    {"kx_input_actions", Text, "\"\"", "the level's input actions (JSON text)"},
    {"kx_cinematics", Text, "\"\"", "the level's cinematics (JSON text)"},
    {"kx_scene_script_name", Text, "\"\"", "the scene script's file, a name such as level.lua"},
};

// The default column is written as the reference shows it, with quotes around a word, while the
// last column holds the bare word; kx_player has "first_person" in both, spelled each way.
// kx_default_body has no fixed word to fall back on, so both columns hold a phrase. The least
// speed and boost of kx_player_flight stand in the note only: an Object key is not numeric, so
// KeyNumberRange has no limits for what is inside it.
const LevelKey kPlayer[] = {
    {"kx_player", Text, "\"first_person\"", "whether the level has a player", "first_person|none", "first_person"},
    {"kx_player_view", Text, "\"first\"", "the player's view", "first|third", "first"},
    {"kx_default_body", Text, "the game's", "the player's body model", "male|female", "the game's default body"},
    {"kx_view_switch", Flag, "true", "the player may switch between first and third person"},
    {"kx_player_flight", Object, "none", "the player may fly: {speed (10, at least 0.5), boost (2.5, at least 1)}"},
    {"kx_player_climb", Flag, "false",
     "the player may climb (in a headset a hand takes hold of a steep surface while the controller's grip is squeezed "
     "there, and lets go with it)"},
    {"kx_player_glide", Flag, "false", "the player may glide"},
};

// Both keys are groups whose inner fields, defaults and limits live in the notes, with the default
// of a field in brackets after its name: a kx_stream without a cell field uses 64. Nothing ties
// those numbers to the code that reads the groups, so a new default there must be copied here. The
// words of mode and vr_button are likewise plain text in the note, out of reach of IsKeyChoice.
const LevelKey kGrappleAndStreaming[] = {
    {"kx_grapple", Object, "none",
     "the grapple hook: {mode (swing|pull), range (40), speed (15), pull_mass (40), width (0.02), color, hook "
     "(true), vr_button (trigger|grip), fire_sound, catch_sound}"},
    {"kx_stream", Object, "none",
     "world streaming: {distance (150), cell (64), hlod (0), fade (0.6), cells: [{file, min, max, load, "
     "lightmap, probes}]}, corners in Blender axes; at most 16,384 cells (the rest are left out with a warning); "
     "the start builds the cells around the start point, nearest first, for up to 2 s, and the others stream in "
     "after the first frame behind the loading screen's progress bar; a cell that comes into range is read and "
     "prepared in the background, its textures (a large one in bands of rows) and meshes are made a few a frame "
     "(about 4 ms of each), its bodies' shapes in the background again, and then it is built, counted loading "
     "until then (a cell the player stands on is built whole in one frame)"},
};

// The default "none" of kx_camera_position means that leaving it out gives no start camera, which
// is different from one at [0, 0, 0]. kx_camera_target has a default of its own but matters only
// together with the position.
const LevelKey kStartCamera[] = {
    {"kx_camera_position", Vec3, "none", "a start camera at this point, Blender axes"},
    {"kx_camera_target", Vec3, "[0, 1, 0]", "the point it looks at, Blender axes (with kx_camera_position)"},
    {"kx_camera_ortho", Number, "0", "orthographic view of that height (0: perspective)"},
};

// An example value is {"walk": [[0.4, "step"], [0.9, "step"]]}, two events of one clip. Being
// Json, it may be given as a group or as the same thing in a string, and its times are not covered
// by KeyNumberRange.
const LevelKey kAnimationEvents[] = {
    {"kx_anim_events", Json, "none", "events of the clips: clip name -> [[time, \"event\"], ...]"},
};

// ---- a node's keys (Blender's Object Properties)

const LevelKey kLayerAndDetail[] = {
    {"kx_layer", Text, "\"\"",
     "the data layer the object and its children belong to; agents walk on its static objects while the layer "
     "is shown (visible or active), and a change of the layer rebuilds the navigation mesh under them"},
    {"kx_lod", Integer, "0", "1 or more: this mesh is a coarser level of detail of its parent's"},
    {"kx_lod_screen", Number, "0.25", "screen share below which that level is drawn"},
    {"kx_lightmap_uv", Integer, "-1", "UV map of the lightmap, in a lightmapped level"},
};

// kx_sprite and kx_decal mark what the object is, and the other keys of that kind add to it; the
// sprite's own keys are in kSprites, whose group title the note refers to, so a renamed title
// needs a new note. The default of kx_visible is the usual case, with the exception for triggers
// told in the note, because the column can't depend on another key.
const LevelKey kRendering[] = {
    {"kx_sprite", Flag, "false", "the object is a flat sprite (see Sprites)"},
    {"kx_decal", Flag, "false", "the mesh is a decal projected on what it touches"},
    {"kx_decal_angle", Number, FIELD(Decal, angle), "the steepest surface a decal still covers"},
    {"kx_decal_surface", Flag, FIELD(Decal, surface), "a decal only on the surfaces it touches"},
    {"kx_visible", Flag, "true", "drawn (a trigger is hidden unless it says true)"},
    {"kx_cast_shadows", Flag, "true", "the mesh or lamp casts shadows"},
    {"kx_virtual", Flag, "false", "draw the mesh as clustered virtual geometry"},
    {"kx_mirror", Flag, "false", "the mesh is a mirror"},
};

// The defaults of kx_body and kx_shape depend on the object, so they are phrases with the quotes
// typed by hand rather than FIELD. Leaving a key out and misspelling its word are different cases:
// a skinned mesh without kx_body gets none, but with kx_body set to "dinamic" the last column
// gives static. In the same way a dynamic body without kx_shape is convex, while an unknown shape
// gives mesh.
const LevelKey kPhysics[] = {
    {"kx_body", Text, "\"static\" (a skinned mesh or an empty: \"none\")",
     "the physics body: static stands still, dynamic falls and collides, kinematic follows its animation or "
     "script, trigger reports on_trigger_enter and on_trigger_exit",
     "static|dynamic|kinematic|trigger|none", "static"},
    {"kx_shape", Text, "\"mesh\" (a dynamic body: \"convex\")", "the body's collision shape",
     "mesh|convex|box|sphere|capsule", "mesh"},
    {"kx_mass", Number, "1", "mass, kilograms"},
    {"kx_friction", Number, "0.6", "friction"},
    {"kx_restitution", Number, "0.1", "bounciness, 0 to 1"},
    {"kx_grabbable", Flag, "true", "the player can pick it up (dynamic bodies)"},
    {"kx_nav_ignore", Flag, "false", "left out of the navigation mesh"},
    {"kx_lock_2d", Text, "\"\"", "keeps the body on a plane (empty: free)", "none|plane|fixed|top|top_fixed", "none"},
    {"kx_light_block", Flag, "true", "the body blocks light for the lighting bake"},
};

// kx_light_cookie and kx_light_cookie_floor are listed again in kLightData because the same name
// is accepted in two places, and FindLevelKey searches one place at a time; dropping either entry
// would make the key unknown there. The two notes differ on purpose, as the one on the object
// wins. kx_area_size is typed Numbers, so that it needs exactly two is told by the note and not by
// the type.
const LevelKey kLights[] = {
    {"kx_sun_angle", Number, "0", "a sun's size in the sky, degrees (soft shadows)"},
    {"kx_light_cookie", File, "\"\"", "a picture the spot lamp projects (also on the light's own data)"},
    {"kx_light_cookie_floor", Number, "0", "light kept outside the cookie's picture, 0 to 1"},
    {"kx_area_power", Number, "10", "makes the object an area lamp of that power (an object without a lamp)"},
    {"kx_area_color", Vec3, "[1, 1, 1]", "the area lamp's colour"},
    {"kx_area_size", Numbers, "[0, 0]", "its width and height: exactly 2 numbers"},
    {"kx_area_shape", Text, "\"rectangle\"", "its shape", "rectangle|disk", "rectangle"},
    {"kx_area_range", Number, "0", "its reach, metres (0: the lamp's own)"},
};

// kx_model is a Text and not a File because its value can also be a name after "engine:", which is
// no path. kx_forest_shadow_lod uses -1 as a value with a meaning of its own; as an Integer
// without a row in kRanges it gets no range.
const LevelKey kPlayerAndModels[] = {
    {"kx_player_start", Flag, "false", "the player starts here"},
    {"kx_model", Text, "\"\"", "a model file to spawn as a child (\"engine:\" before a name: the engine's own)"},
    {"kx_forest_library", File, "\"\"", "a tree library: the object becomes a forest"},
    {"kx_forest", File, "\"\"", "the forest's instance file"},
    {"kx_forest_shadow_distance", Number, "0", "distance up to which the trees cast shadows"},
    {"kx_forest_shadow_lod", Integer, "-1", "the coarsest level of detail that casts shadows"},
    {"kx_player_model", Flag, "false", "the object is the player's own model"},
};

// FIELD reads one default-made Vehicle, so it can show a single default for each key; where a
// rocket starts from another number (thrust 2, turn rate 60) the note has to say so. Lower limits
// such as the 10 km/h of kx_vehicle_top_speed are told in the notes and have no row in kRanges.
// kx_vehicle_route is one flat list with three numbers a point, so a route of 4 points is 12
// numbers.
const LevelKey kVehicles[] = {
    {"kx_wheel", Flag, "false", "the object is a wheel of the vehicle above it"},
    {"kx_vehicle", Flag, "false", "the object is a vehicle"},
    {"kx_vehicle_kind", Text, "\"car\"", "the kind of vehicle", "car|motorbike|tracked|horse|plane|rocket", "car"},
    {"kx_vehicle_thrust", Number, FIELD(Vehicle, thrust), "engine thrust of a plane or rocket (rocket: 2)"},
    {"kx_vehicle_top_speed", Number, FIELD(Vehicle, top_speed), "top speed, km/h (at least 10)"},
    {"kx_vehicle_takeoff_speed", Number, FIELD(Vehicle, takeoff_speed), "a plane's take-off speed, km/h"},
    {"kx_vehicle_turn_rate", Number, FIELD(Vehicle, turn_rate), "turn rate, degrees a second (rocket: 60)"},
    {"kx_vehicle_fuel", Number, FIELD(Vehicle, fuel), "fuel capacity (0: no fuel needed)"},
    {"kx_vehicle_torque", Number, FIELD(Vehicle, torque), "engine torque"},
    {"kx_vehicle_max_rpm", Number, FIELD(Vehicle, max_rpm), "engine's top revolutions a minute"},
    {"kx_vehicle_gearing", Number, FIELD(Vehicle, gearing), "gear ratio factor (at least 0.1)"},
    {"kx_vehicle_steer", Number, FIELD(Vehicle, steer), "largest steering angle, degrees"},
    {"kx_vehicle_4wd", Flag, FIELD(Vehicle, four_wd), "all wheels drive"},
    {"kx_vehicle_suspension", Number, FIELD(Vehicle, suspension), "suspension travel, metres"},
    {"kx_vehicle_stiffness", Number, FIELD(Vehicle, stiffness), "suspension stiffness"},
    {"kx_vehicle_damping", Number, FIELD(Vehicle, damping), "suspension damping"},
    {"kx_vehicle_grip", Number, FIELD(Vehicle, grip), "tyre grip"},
    {"kx_vehicle_drivable", Flag, FIELD(Vehicle, drivable), "a player can drive it"},
    {"kx_vehicle_eye", Vec3, FIELD(Vehicle, eye), "the driver's eye, Blender axes"},
    {"kx_vehicle_ai", Flag, FIELD(Vehicle, ai), "the AI drives it"},
    {"kx_vehicle_ai_speed", Number, FIELD(Vehicle, ai_speed), "the AI's speed"},
    {"kx_vehicle_route_loop", Flag, FIELD(Vehicle, route_loop), "the AI's route starts again at its end"},
    {"kx_vehicle_lights_on", Flag, FIELD(Vehicle, lights_on), "the lamps are on from the start"},
    {"kx_vehicle_route", Numbers, "[]", "the AI's route: x, y, z of each point, Blender axes"},
    {"kx_vehicle_gaits", Object, "none", "a horse's gaits: name -> speed, or [speed, second speed]"},
    {"kx_vehicle_stand", Text, "\"\"", "a horse's standing clip"},
};

const LevelKey kTemplatesAndStreaming[] = {
    {"kx_template", Flag, "false", "the object and its children are a template for scripts to copy"},
    {"kx_cell_far", Text, "\"\"", "the streaming cell whose far version this object is"},
};

// The defaults come from three records, Breakable, BreakablePiece and Structure, and each FIELD
// must name the one that holds the field. The names of key and field are not tied together:
// kx_break_strength reads strength, while kx_piece_strength reads piece_strength of Structure. The
// whole numbers here have no row in kRanges, so KeyNumberRange gives them no range.
const LevelKey kDestruction[] = {
    {"kx_breakable", Flag, "false", "the object breaks into pieces when hit hard: its kx_piece children, else 12 cut from it at run time"},
    {"kx_break_strength", Number, FIELD(Breakable, strength), "impact it takes to break"},
    {"kx_break_lifetime", Number, FIELD(Breakable, lifetime), "seconds the pieces stay"},
    {"kx_piece", Flag, "false", "the object is a piece of the breakable above it"},
    {"kx_level", Integer, FIELD(BreakablePiece, level), "the piece's level: deeper levels break later"},
    {"kx_structure", Flag, "false", "the object is a structure of linked pieces"},
    {"kx_piece_strength", Number, FIELD(Structure, piece_strength), "strength of one piece"},
    {"kx_link_strength", Number, FIELD(Structure, link_strength), "strength of the links between pieces"},
    {"kx_overhang", Integer, FIELD(Structure, overhang), "pieces that may hang over without support"},
    {"kx_span", Integer, FIELD(Structure, span), "pieces a span may bridge"},
    {"kx_anchored", Flag, FIELD(Structure, anchored), "the structure stands on the ground"},
    {"kx_anchor_field", Flag, "false", "a box that holds the structure's pieces in place"},
    {"kx_field_size", Number, "1", "the anchoring box's size"},
};

// kx_cloth_pins is one flat list with four numbers a pin, so two pins are 8 numbers: x, y, z,
// radius, then the same again. kx_cloth_iterations is a whole number that does get limits, through
// its row in kRanges (1 to 50, as its note says). The row of kx_cloth_density starts at 0.01 and
// not at 0, which keeps the weight above nothing.
const LevelKey kCloth[] = {
    {"kx_cloth", Flag, "false", "the mesh is cloth"},
    {"kx_cloth_stiffness", Number, FIELD(Cloth, stiffness), "0 to 1"},
    {"kx_cloth_bend", Number, FIELD(Cloth, bend), "bending stiffness, 0 to 1"},
    {"kx_cloth_damping", Number, FIELD(Cloth, damping), "damping"},
    {"kx_cloth_friction", Number, FIELD(Cloth, friction), "friction"},
    {"kx_cloth_gravity", Number, FIELD(Cloth, gravity), "gravity factor"},
    {"kx_cloth_thickness", Number, FIELD(Cloth, thickness), "thickness, metres"},
    {"kx_cloth_pin_reach", Number, FIELD(Cloth, pin_reach), "reach of the pins, metres"},
    {"kx_cloth_density", Number, FIELD(Cloth, density), "weight, kilograms a square metre"},
    {"kx_cloth_iterations", Integer, FIELD(Cloth, iterations), "solver iterations, 1 to 50"},
    {"kx_cloth_wind", Vec3, "[0, 0, 0]", "wind on the cloth, Blender axes"},
    {"kx_cloth_gusts", Number, FIELD(Cloth, gusts), "gustiness, 0 to 1"},
    {"kx_cloth_pins", Numbers, "[]", "pinned points: x, y, z, radius of each, Blender axes"},
};

// kx_hair_points and kx_hair_counts belong together: the first packs the points of all strands
// into one text, the second tells how many belong to each strand, so counts of [3, 2] describe 5
// points in 2 strands. The width is in metres, and its range of 0.00001 to 0.05 runs from a
// hundredth of a millimetre to 5 cm. kx_hair_lod takes the near distance before the far one.
const LevelKey kHair[] = {
    {"kx_hair", Flag, "false", "the mesh grows hair"},
    {"kx_hair_points", Text, "\"\"", "the strands' points, as the add-on writes them (base64)"},
    {"kx_hair_counts", Numbers, "[]", "points in each strand"},
    {"kx_hair_bone", Text, "\"\"", "the bone the hair follows"},
    {"kx_hair_width", Number, FIELD(HairGroom, width), "strand width, metres"},
    {"kx_hair_tip", Number, FIELD(HairGroom, tip), "width at the tip, 0 to 1"},
    {"kx_hair_color", Vec3, FIELD(HairGroom, color), "colour"},
    {"kx_hair_roughness", Number, FIELD(HairGroom, roughness), "roughness, 0 to 1"},
    {"kx_hair_stiffness", Number, FIELD(HairGroom, stiffness), "stiffness, 0 to 1"},
    {"kx_hair_damping", Number, FIELD(HairGroom, damping), "damping"},
    {"kx_hair_gravity", Number, FIELD(HairGroom, gravity), "gravity factor"},
    {"kx_hair_simulated", Number, FIELD(HairGroom, simulated), "share of strands simulated, 0.01 to 1"},
    {"kx_hair_collide", Flag, FIELD(HairGroom, collide), "collides with the body"},
    {"kx_hair_skinned", Flag, FIELD(HairGroom, skinned), "follows the skinned mesh"},
    {"kx_hair_textured", Flag, FIELD(HairGroom, textured), "coloured by the mesh's texture"},
    {"kx_hair_wind", Number, FIELD(HairGroom, wind), "how much the wind moves it"},
    {"kx_hair_cpu_strands", Integer, FIELD(HairGroom, cpu_strands), "strands simulated without the GPU"},
    {"kx_hair_skin_follow", Number, FIELD(HairGroom, skin_follow), "how closely it follows the skin, 0 to 1"},
    {"kx_hair_hold", Number, FIELD(HairGroom, hold), "how firmly it holds its shape, 0 to 1"},
    {"kx_hair_lod", Numbers, "none", "near and far distance of its detail: exactly 2 numbers"},
};

// kx_joint has a list of words but no last column, because an unknown type makes no joint at all;
// left out of that list, a new type would count as a wrong word. For a generic joint, a lower
// limit above the upper one has a meaning, a free axis, so such a pair must not be sorted or
// rejected as a mistake. kx_joint_ang and kx_joint_lin hold a pair in one key, while the _lo and
// _hi keys hold one number an axis.
const LevelKey kJoints[] = {
    {"kx_joint", Text, "\"point\"", "the object is a joint between two bodies (an unknown type: no joint)",
     "fixed|point|hinge|slider|piston|cone|generic|motor|distance"},
    {"kx_joint_a", Text, "\"\"", "the first body's object"},
    {"kx_joint_b", Text, "\"\"", "the second body's object (empty: the world)"},
    {"kx_joint_ang", Numbers, "none", "angle limits: exactly [min, max], degrees"},
    {"kx_joint_lin", Numbers, "none", "distance limits: exactly [min, max], metres"},
    {"kx_joint_lin_lo", Vec3, FIELD(Joint, lin_lo), "a generic joint's lower distance limits"},
    {"kx_joint_lin_hi", Vec3, FIELD(Joint, lin_hi), "its upper distance limits (lower above upper: free)"},
    {"kx_joint_ang_lo", Vec3, FIELD(Joint, ang_lo), "its lower angle limits"},
    {"kx_joint_ang_hi", Vec3, FIELD(Joint, ang_hi), "its upper angle limits"},
    {"kx_joint_spring_k", Vec3, FIELD(Joint, spring_k), "its spring stiffness on each axis"},
    {"kx_joint_spring_d", Vec3, FIELD(Joint, spring_d), "its spring damping on each axis"},
    {"kx_joint_swing", Number, FIELD(Joint, swing), "a cone joint's swing, degrees"},
    {"kx_joint_twist", Number, FIELD(Joint, twist), "a cone joint's twist, degrees"},
    {"kx_joint_motor", Number, FIELD(Joint, motor), "motor speed, degrees or metres a second"},
    {"kx_joint_motor_max", Number, FIELD(Joint, motor_max), "motor's torque or force limit (0: none)"},
    {"kx_joint_break", Number, FIELD(Joint, break_force), "impulse that breaks it (0: never)"},
    {"kx_joint_collide", Flag, FIELD(Joint, collide), "the two bodies collide with each other"},
    {"kx_joint_enabled", Flag, FIELD(Joint, enabled), "the joint holds from the start"},
};

// kx_rope_points is a flat list of x, y, z, so a rope through 3 points is 9 numbers. The row of
// kx_rope_segment in kRanges starts at 0.01 m, so the length of a piece can't be brought down to
// zero, and the 1 to 170 degrees of kx_rope_bend stand both there and in the note.
const LevelKey kRopes[] = {
    {"kx_rope", Flag, "false", "the object is a rope or chain"},
    {"kx_rope_points", Numbers, "[]", "its path: x, y, z of each point, Blender axes"},
    {"kx_rope_style", Text, "\"rope\"", "what it is", "rope|chain", "rope"},
    {"kx_rope_radius", Number, FIELD(RopeDesc, radius), "thickness, metres"},
    {"kx_rope_segment", Number, FIELD(RopeDesc, segment), "length of one piece, metres"},
    {"kx_rope_mass", Number, FIELD(RopeDesc, mass), "kilograms a metre"},
    {"kx_rope_bend", Number, FIELD(RopeDesc, bend), "how far a link may bend, 1 to 170 degrees"},
    {"kx_rope_start", Text, "\"\"", "the object its start hangs on"},
    {"kx_rope_end", Text, "\"\"", "the object its end hangs on"},
    {"kx_rope_pin_start", Flag, FIELD(RopeDesc, pin_start), "its start is pinned"},
    {"kx_rope_pin_end", Flag, FIELD(RopeDesc, pin_end), "its end is pinned"},
    {"kx_rope_break", Number, FIELD(RopeDesc, break_force), "impulse that breaks it (0: never)"},
    {"kx_rope_color", Vec3, FIELD(RopeDesc, color), "colour"},
};

// Two ways of arriving are described side by side: kx_teleport_target names an object in this
// level, and kx_teleport_spawn a point in the level that kx_teleport_level names. kx_teleport_rot
// is a quaternion with w first, so no turn is [1, 0, 0, 0]; written with w last, the same four
// numbers would mean another rotation.
const LevelKey kTeleporters[] = {
    {"kx_teleport", Flag, "false", "the object is a teleporter"},
    {"kx_teleport_level", Text, "\"\"", "another level to travel to (empty: this one)"},
    {"kx_teleport_target", Text, "\"\"", "the object to arrive at, in this level"},
    {"kx_teleport_spawn", Text, "\"\"", "the arrival point in the other level"},
    {"kx_teleport_pos", Numbers, "none", "the arrival point: exactly 3 numbers, Blender axes"},
    {"kx_teleport_rot", Numbers, "none", "the arrival rotation: exactly 4 numbers (w, x, y, z)"},
    {"kx_teleport_keep", Flag, FIELD(Teleporter, keep), "keeps the traveller's speed"},
    {"kx_teleport_objects", Flag, FIELD(Teleporter, objects), "objects travel too, not only the player"},
    {"kx_teleport_cooldown", Number, FIELD(Teleporter, cooldown), "seconds before it takes someone again"},
};

// kx_sprite_grid gives columns before rows: [4, 2] is a picture of 8 frames. Its row in kRanges
// starts at 1, since a picture can't be cut into zero columns or rows. kx_sprite_first counts from
// 1, so the first frame is 1 and not 0. The speed of 0 is a still picture, which is why the range
// of kx_sprite_fps includes it.
const LevelKey kSprites[] = {
    {"kx_sprite_image", File, "\"\"", "the sprite's picture"},
    {"kx_sprite_size", Vec2, FIELD(Sprite, size), "width and height, metres"},
    {"kx_sprite_center", Vec3, "[0, 0, 0]", "offset of its centre, Blender axes"},
    {"kx_sprite_axis", Text, "\"y\"", "the axis it faces along", "x|y|z", "y"},
    {"kx_sprite_color", Vec4, FIELD(Sprite, color), "tint and opacity"},
    {"kx_sprite_brightness", Number, FIELD(Sprite, brightness), "brightness"},
    {"kx_sprite_grid", Vec2, "[1, 1]", "columns and rows of a flip-book picture"},
    {"kx_sprite_first", Integer, "1", "first frame, counted from 1"},
    {"kx_sprite_count", Integer, "1", "frames of the animation"},
    {"kx_sprite_fps", Number, "0", "frames a second (0: still)"},
    {"kx_sprite_loop", Flag, "true", "the animation loops"},
    {"kx_sprite_play", Flag, "true", "the animation plays from the start"},
    {"kx_sprite_layer", Integer, "0", "drawing layer"},
    {"kx_sprite_order", Integer, "0", "order within the layer"},
    {"kx_sprite_pixelated", Flag, "false", "sharp pixels, no filtering"},
    {"kx_sprite_lit", Flag, "false", "the lamps light it"},
    {"kx_sprite_cutout", Flag, "false", "see-through parts are cut out, not blended"},
    {"kx_sprite_shadows", Flag, "false", "it casts shadows"},
    {"kx_sprite_flip_x", Flag, "false", "mirrored left to right"},
    {"kx_sprite_flip_y", Flag, "false", "mirrored top to bottom"},
};

// kx_scenario_axis takes y or z but not x, unlike kx_sprite_axis: an "x" here is outside the list,
// and the last column gives y for it. The pairs are ordered, from before to and least before most,
// so [8, 18] opens at 8 and closes at 18. A trail needs 2 points or more, which makes at least 6
// numbers in kx_trail_points.
const LevelKey kScenarioAndTrails[] = {
    {"kx_scenario", Text, "\"\"", "a place where crowd people do something: its type"},
    {"kx_scenario_radius", Number, FIELD(ScenarioPoint, radius), "its size, metres"},
    {"kx_scenario_hours", Numbers, "[0, 24]", "opening hours: exactly [from, to]"},
    {"kx_scenario_who", Text, "\"\"", "who uses it"},
    {"kx_scenario_capacity", Integer, "0", "people at once (0: no limit)"},
    {"kx_scenario_stay", Numbers, "[30, 90]", "seconds they stay: exactly [least, most]"},
    {"kx_scenario_clips", Texts, "none", "enter, loop and exit clips: exactly 3 texts"},
    {"kx_scenario_place", Text, "\"\"", "the object they stand at"},
    {"kx_scenario_axis", Text, "\"y\"", "the axis they face along", "y|z", "y"},
    {"kx_trail", Text, "\"\"", "a path crowd people walk: its kind"},
    {"kx_trail_points", Numbers, "[]", "its points: x, y, z of each (at least 2 points), Blender axes"},
    {"kx_trail_width", Number, FIELD(TrailPath, width), "width, metres (at least 0.5)"},
    {"kx_trail_speed", Number, FIELD(TrailPath, speed), "walking speed on it"},
};

// Several keys pack unlike settings into one array, where a number is known by its position alone.
// For kx_vcam_orbit, [4, 0.5, 1.6, 1] is a distance of 4, a shoulder offset of 0.5, a pivot height
// of 1.6 and collide on. The on/off parts are written as numbers because the type is Numbers. How
// many numbers an array needs is told in the note and not by the type, so a longer array needs a
// new note.
const LevelKey kVirtualCameras[] = {
    {"kx_vcam", Text, "\"orbit\"", "the object is a virtual camera of this kind",
     "orbit|fixed|framing|dolly|first_person|group", "orbit"},
    {"kx_vcam_aim", Text, "\"composer\"", "how it aims", "composer|keep|look_at|pov", "composer"},
    {"kx_vcam_name", Text, "\"\"", "its name for scripts"},
    {"kx_vcam_priority", Integer, FIELD(VirtualCamera, priority), "the live camera is the one of highest priority"},
    {"kx_vcam_state", Text, "\"\"", "the state it belongs to"},
    {"kx_vcam_follow", Text, "\"\"", "the object it follows"},
    {"kx_vcam_look_at", Text, "\"\"", "the object it looks at"},
    {"kx_vcam_group", Texts, "[]", "the objects a group camera frames"},
    {"kx_vcam_pos", Numbers, "the object's", "its position: exactly 3 numbers, Blender axes"},
    {"kx_vcam_dir", Numbers, "the object's", "its direction: exactly 3 numbers, Blender axes"},
    {"kx_vcam_fov", Number, "0", "field of view, degrees (0: the camera rig's)"},
    {"kx_vcam_orbit", Numbers, "none", "exactly [distance, shoulder, pivot height, collide]"},
    {"kx_vcam_offset", Numbers, "none", "offset from the target: exactly 3 numbers"},
    {"kx_vcam_zones", Numbers, "none", "exactly 7: screen x, y, dead zone w, h, soft zone w, h, damping"},
    {"kx_vcam_path", Numbers, "none", "a dolly's path: x, y, z of each point (at least 2), Blender axes"},
    {"kx_vcam_dolly", Numbers, "none", "exactly [loop, auto dolly, speed]"},
    {"kx_vcam_extra", Numbers, "none", "exactly [padding, look ahead, speed fov, noise]"},
    {"kx_vcam_confine", Numbers, "none", "a box it stays in: exactly 6 numbers (two corners), Blender axes"},
};

// kx_behaviour_blackboard is a Text that holds JSON, while kx_anim_bands, kx_anim_graph and
// kx_ragdoll are Json and may be groups as well. kx_net_id has no row in kRanges, so as an Integer
// it has no range and a large id is not held to the general limit.
const LevelKey kAgentsAndAnimation[] = {
    {"kx_behaviour", Text, "\"\"", "the behaviour graph the object follows"},
    {"kx_behaviour_team", Text, "\"\"", "its team"},
    {"kx_behaviour_blackboard", Text, "\"\"", "its starting blackboard (JSON text)"},
    {"kx_anim_idle", Text, "\"\"", "idle clip: with kx_anim_walk, the object animates as it moves"},
    {"kx_anim_walk", Text, "\"\"", "walking clip"},
    {"kx_anim_run", Text, "\"\"", "running clip"},
    {"kx_anim_jump", Text, "\"\"", "jumping clip"},
    {"kx_anim_walk_speed", Number, FIELD(CharacterAnimation, walk_speed), "speed of the walking clip, m/s"},
    {"kx_anim_bands", Json, "none", "speed bands: [[clip, speed], ...]"},
    {"kx_anim_run_speed", Number, FIELD(CharacterAnimation, run_speed), "speed of the running clip, m/s"},
    {"kx_replicate", Flag, "false", "the object's state is shared over the network"},
    {"kx_net_id", Integer, "0", "its network id"},
    {"kx_anim_graph", Json, "none", "an animation graph"},
    {"kx_ragdoll", Json, "none", "a ragdoll description"},
    {"kx_ai_agent", Flag, "false", "the object walks the navigation mesh"},
    {"kx_ai_speed", Number, FIELD(NavAgent, speed), "its speed, m/s"},
    {"kx_ai_radius", Number, FIELD(NavAgent, radius), "its radius, metres"},
    {"kx_ai_height", Number, FIELD(NavAgent, height), "its height, metres"},
};

// kx_script holds the Lua source itself; the link to a file goes through the name instead. A
// kx_script_name of "Door (door.lua)" links scripts/door.lua beside the level.
const LevelKey kScripts[] = {
    {"kx_script", Text, "\"\"", "the object's Lua script: its text, not a file's name"},
    {"kx_script_name", Text, "the object's name",
     "the script's name; \"Name (file.lua)\" links the file scripts/file.lua beside the level"},
};

// The mixer buses are listed in the note and not as accepted words, so IsKeyChoice takes any text
// for kx_sound_bus. Its default depends on two other settings: a sound that loops and isn't
// spatial goes to ambience, others to effects. For kx_reverb the values in brackets are the
// defaults of the group's fields.
const LevelKey kSoundAndReverb[] = {
    {"kx_sound", File, "\"\"", "a sound the object plays"},
    {"kx_sound_cue", Text, "\"\"", "a sound cue of the level (kx_sound_cues) instead of a file"},
    {"kx_sound_volume", Number, FIELD(SoundSource, volume), "volume"},
    {"kx_sound_radius", Number, FIELD(SoundSource, radius), "distance it is heard at, metres"},
    {"kx_sound_loop", Flag, FIELD(SoundSource, loop), "it loops"},
    {"kx_sound_autoplay", Flag, FIELD(SoundSource, autoplay), "it plays from the start"},
    {"kx_sound_spatial", Flag, FIELD(SoundSource, spatial), "it sounds from the object's place"},
    {"kx_sound_bus", Text, "\"effects\" (a loop that isn't spatial: \"ambience\")",
     "mixer bus: master, music, effects, voice or ambience"},
    {"kx_sound_occlude", Flag, FIELD(SoundSource, occlude), "walls muffle it"},
    {"kx_sound_doppler", Number, FIELD(SoundSource, doppler), "doppler effect factor"},
    {"kx_reverb", Object, "none",
     "a reverb zone: {preset (\"room\"), blend (2), min ([-1, -1, -1]), max ([1, 1, 1])}, corners in Blender "
     "axes"},
};

// Keys and fields often differ in name, as with kx_p_max and max_particles, so each FIELD has to
// be matched by hand. kx_p_color_curve is a flat list of four numbers a step, 12 for three steps,
// while kx_p_size_curve has one number a step. The whole numbers that cost work or cut a picture,
// such as kx_p_fluid_iterations and kx_p_flip_rows, have rows in kRanges; the burst counts don't
// and get no range.
const LevelKey kParticles[] = {
    {"kx_particles", Flag, "false", "the object emits particles"},
    {"kx_p_rate", Number, FIELD(ParticleEmitter, rate), "particles a second"},
    {"kx_p_burst", Integer, FIELD(ParticleEmitter, burst), "particles at once at the start"},
    {"kx_p_life", Number, FIELD(ParticleEmitter, life), "seconds a particle lives"},
    {"kx_p_life_rand", Number, FIELD(ParticleEmitter, life_rand), "random share of the life"},
    {"kx_p_speed", Number, FIELD(ParticleEmitter, speed), "start speed, m/s"},
    {"kx_p_speed_rand", Number, FIELD(ParticleEmitter, speed_rand), "random share of the speed"},
    {"kx_p_spread", Number, FIELD(ParticleEmitter, spread), "cone of directions, degrees"},
    {"kx_p_box", Vec3, "[0, 0, 0]", "size of the box they start in"},
    {"kx_p_gravity", Number, FIELD(ParticleEmitter, gravity), "gravity factor"},
    {"kx_p_drag", Number, FIELD(ParticleEmitter, drag), "air drag"},
    {"kx_p_color_start", Vec4, FIELD(ParticleEmitter, color_start), "colour and opacity at birth"},
    {"kx_p_color_end", Vec4, FIELD(ParticleEmitter, color_end), "colour and opacity at death"},
    {"kx_p_size_start", Number, FIELD(ParticleEmitter, size_start), "size at birth, metres"},
    {"kx_p_size_end", Number, FIELD(ParticleEmitter, size_end), "size at death"},
    {"kx_p_additive", Flag, FIELD(ParticleEmitter, additive), "they add light (fire, sparks)"},
    {"kx_p_lit", Flag, "the renderer's choice", "the lamps light them"},
    {"kx_p_brightness", Number, FIELD(ParticleEmitter, brightness), "brightness"},
    {"kx_p_emitting", Flag, "true", "it emits from the start"},
    {"kx_p_max", Integer, FIELD(ParticleEmitter, max_particles), "most particles alive at once"},
    {"kx_p_texture", File, "\"\"", "a particle picture"},
    {"kx_p_shape", Text, "\"box\"", "the shape they start in", "box|sphere|ring", "box"},
    {"kx_p_radius", Number, FIELD(ParticleEmitter, radius), "radius of a sphere or ring"},
    {"kx_p_color_curve", Numbers, "[]", "colours over life: r, g, b, a of each step"},
    {"kx_p_size_curve", Numbers, "[]", "sizes over life"},
    {"kx_p_noise", Number, FIELD(ParticleEmitter, noise), "turbulence"},
    {"kx_p_noise_scale", Number, FIELD(ParticleEmitter, noise_scale), "size of the turbulence"},
    {"kx_p_vortex", Number, FIELD(ParticleEmitter, vortex), "swirl around the emitter"},
    {"kx_p_attract", Number, FIELD(ParticleEmitter, attract), "pull toward the emitter"},
    {"kx_p_collide", Text, "\"none\"", "what they do at the floor", "none|bounce|die", "none"},
    {"kx_p_floor", Number, FIELD(ParticleEmitter, floor), "height of that floor"},
    {"kx_p_bounce", Number, FIELD(ParticleEmitter, bounce), "bounciness"},
    {"kx_p_friction", Number, FIELD(ParticleEmitter, friction), "friction at the floor"},
    {"kx_p_confine", Text, "\"none\"", "what a box around them does", "none|kill|keep", "none"},
    {"kx_p_confine_box", Vec3, "[1, 1, 1]", "that box's size"},
    {"kx_p_confine_center", Vec3, "[0, 0, 0]", "its centre, Blender axes"},
    {"kx_p_rot_min", Number, FIELD(ParticleEmitter, rot_min), "least start rotation, degrees"},
    {"kx_p_rot_max", Number, FIELD(ParticleEmitter, rot_max), "most start rotation"},
    {"kx_p_spin_min", Number, FIELD(ParticleEmitter, spin_min), "least spin, degrees a second"},
    {"kx_p_spin_max", Number, FIELD(ParticleEmitter, spin_max), "most spin"},
    {"kx_p_flip_rows", Integer, "1", "rows of a flip-book picture"},
    {"kx_p_flip_cols", Integer, "1", "its columns"},
    {"kx_p_flip_fps", Number, FIELD(ParticleEmitter, flip_fps), "its frames a second"},
    {"kx_p_stretch", Number, FIELD(ParticleEmitter, stretch), "stretch along the motion"},
    {"kx_p_burst_from", Text, "\"\"", "another emitter whose particles burst into these"},
    {"kx_p_burst_count", Integer, FIELD(ParticleEmitter, burst_count), "particles of such a burst"},
    {"kx_p_burst_on", Text, "\"death\"", "when that burst comes", "death|hit", "death"},
    {"kx_p_render", Text, "\"sprites\"", "how they are drawn", "sprites|ribbon|mesh", "sprites"},
    {"kx_p_ribbon_spacing", Number, FIELD(ParticleEmitter, ribbon_spacing), "a ribbon's spacing, metres"},
    {"kx_p_ribbon_uv_length", Number, FIELD(ParticleEmitter, ribbon_uv_length), "length of its picture"},
    {"kx_p_ribbon_uv_scroll", Number, FIELD(ParticleEmitter, ribbon_uv_scroll), "how fast its picture scrolls"},
    {"kx_p_ribbon_flat", Flag, "false", "a flat ribbon, not facing the camera"},
    {"kx_p_mesh", Text, "\"\"", "the mesh drawn for each particle"},
    {"kx_p_mesh_scale", Number, FIELD(ParticleEmitter, mesh_scale), "its size"},
    {"kx_p_mesh_spin", Number, FIELD(ParticleEmitter, mesh_spin), "its spin"},
    {"kx_p_hit_emitter", Text, "\"\"", "an emitter that bursts where these hit"},
    {"kx_p_hit_count", Integer, FIELD(ParticleEmitter, hit_count), "particles of that burst"},
    {"kx_p_fluid", Flag, "false", "the particles are a fluid"},
    {"kx_p_fluid_spacing", Number, FIELD(ParticleEmitter, fluid_spacing), "distance between fluid particles"},
    {"kx_p_fluid_viscosity", Number, FIELD(ParticleEmitter, fluid_viscosity), "viscosity"},
    {"kx_p_fluid_tension", Number, FIELD(ParticleEmitter, fluid_tension), "surface tension"},
    {"kx_p_fluid_iterations", Integer, FIELD(ParticleEmitter, fluid_iterations), "solver iterations, 1 to 10"},
    {"kx_p_fluid_max_substeps", Integer, FIELD(ParticleEmitter, fluid_max_substeps), "most substeps, 1 to 12"},
    {"kx_p_container", Vec3, "[0, 0, 0]", "size of the box that holds the fluid"},
    {"kx_p_container_open", Flag, "true", "the box has no lid"},
    {"kx_p_fluid_collide", Flag, "false", "the fluid collides with the level"},
    {"kx_p_fluid_density", Number, FIELD(ParticleEmitter, fluid_density), "density, kg/m³"},
    {"kx_p_fluid_surface", Flag, "true", "drawn as a surface, not as drops"},
};

// ---- a material's keys (Blender's Material Properties)

const LevelKey kMaterials[] = {
    {"kx_subsurface", Number, "0", "subsurface scattering (skin, wax)"},
    {"kx_subsurface_radius", Number, FIELD(Material, subsurface_radius), "how far light travels under the surface"},
    {"kx_thin", Number, FIELD(Material, thin), "light through a thin surface (leaves, paper)"},
    {"kx_wind", Numbers, "none", "the wind sways it: exactly 3 numbers"},
    {"kx_hair_wind", Numbers, "none", "the wind moves it as hair: exactly 3 numbers"},
    {"kx_bend", Flag, "false", "it bends where the player walks (grass)"},
    {"kx_impostor", Number, "0", "above 0: a flat picture standing in for a far tree"},
    {"kx_impostor_oct", Numbers, "none", "an octahedral impostor: exactly 2 numbers"},
    {"kx_deform", Numbers, "none", "it takes hollows: [depth, refill seconds] or [depth, refill, kind 0 snow, 1 mud, 2 sand]"},
    {"kx_thin_color", Numbers, "none", "colour of the light through it: exactly 3 numbers"},
    {"kx_height", File, "\"\"", "a height map (parallax)"},
    {"kx_height_scale", Number, FIELD(Material, height_scale), "its depth"},
    {"kx_height_mid", Number, FIELD(Material, height_mid), "its middle level"},
    {"kx_splat", File, "\"\"", "a terrain's splat map: four blended layers"},
    {"kx_splat_colors", Texts, "[]", "the four layers' colour pictures"},
    {"kx_splat_normals", Texts, "[]", "their normal maps"},
    {"kx_splat_scales", Numbers, "[]", "their tiling"},
    {"kx_splat_rect", Numbers, "none", "the terrain's area: exactly [x, y, size]"},
    {"kx_splat_side_height", Number, FIELD(Material, splat_side_height), "height of the steep-side blend"},
    {"kx_splat_sharpness", Number, FIELD(Material, splat_sharpness), "sharpness of the blend"},
    {"kx_splat_macro", Numbers, "none", "large-scale variation: at least 2 numbers"},
    {"kx_splat_roughness", Numbers, "none", "the layers' roughness: exactly 4 numbers"},
    {"kx_virtual_texture", Flag, FIELD(Material, virtual_texture), "the terrain streams as a virtual texture"},
    {"kx_river", Object, "none", "a river: {flow (a flow map), rect ([4 numbers]), max_speed, depth, speed, foam}"},
    {"kx_graph", Text, FIELD(Material, graph), "a material graph"},
    {"kx_bake_base_color", File, "\"\"", "a baked colour picture"},
    {"kx_bake_roughness_metallic", File, "\"\"", "a baked roughness and metallic picture"},
    {"kx_bake_emission", File, "\"\"", "a baked emission picture"},
    {"kx_bake_emission_strength", Number, "1", "its strength"},
};

// ---- a light's own data (Blender's Object Data Properties of the lamp)

const LevelKey kLightData[] = {
    {"kx_light_cookie", File, "\"\"", "a picture the spot lamp projects (the object's key wins)"},
    {"kx_light_cookie_floor", Number, "0", "light kept outside the cookie's picture, 0 to 1"},
};

#undef FIELD

using enum KeyPlace;

// A table takes effect by being listed here: the keys of one left out would not be found by
// FindLevelKey and would count as unknown. One table belongs to one place, and a place may have
// many. The place names are brought in only at this point, after the tables, because from here on
// a bare Material means the place, while the defaults of kMaterials need the record of that name.
const LevelKeyGroup kGroups[] = {
    {Scene, "Layers and behaviour graphs", kLayersAndGraphs},
    {Scene, "Sky, light and the picture", kSkyAndLight},
    {Scene, "Fog, flashlight and distance", kFogAndFlashlight},
    {Scene, "Clouds and wind", kCloudsAndWind},
    {Scene, "Ocean", kOcean},
    {Scene, "Time of day, weather and precipitation", kTimeAndWeather},
    {Scene, "Sound", kSceneSound},
    {Scene, "Automatic exposure", kAutoExposure},
    {Scene, "Network ids, the scene script and the level's texts", kLevelTexts},
    {Scene, "Player", kPlayer},
    {Scene, "Grapple and world streaming", kGrappleAndStreaming},
    {Scene, "Start camera", kStartCamera},
    {Scene, "Animation events", kAnimationEvents},
    {Node, "Data layer and level of detail", kLayerAndDetail},
    {Node, "Sprites, decals and drawing", kRendering},
    {Node, "Physics", kPhysics},
    {Node, "Lamps", kLights},
    {Node, "Player start, models and forests", kPlayerAndModels},
    {Node, "Vehicles", kVehicles},
    {Node, "Templates and streaming", kTemplatesAndStreaming},
    {Node, "Destruction", kDestruction},
    {Node, "Cloth", kCloth},
    {Node, "Hair", kHair},
    {Node, "Joints", kJoints},
    {Node, "Ropes", kRopes},
    {Node, "Teleporters", kTeleporters},
    {Node, "Sprites", kSprites},
    {Node, "Crowd places and trails", kScenarioAndTrails},
    {Node, "Virtual cameras", kVirtualCameras},
    {Node, "Agents and animation", kAgentsAndAnimation},
    {Node, "Scripts", kScripts},
    {Node, "Sound and reverb", kSoundAndReverb},
    {Node, "Particles and fluids", kParticles},
    {Material, "Materials", kMaterials},
    {Light, "Lamp data", kLightData},
};

// The ranges of the numbers a game can use, where plus or minus kLevelNumberLimit is not
// already what a system takes: widths, sizes and lengths a few times the largest a game shows,
// speeds and winds past a hurricane's, rates and counts the budgets allow, and the "0 to 1"
// and "1 to 50" the notes above give. A key of either place reads the same range.
struct KeyRange {
    // Must be spelled exactly as in the key tables. Nothing compares the two, so a name that
    // matches no key has no effect, and the key that was meant keeps the general range. It points
    // to a literal, which lets the map in KeyNumberRange refer to it without a copy.
    const char* name;
    // Least value first, then the greatest. A key of several numbers has one range for all of
    // them: [500, 2, 3] for kx_cloud_wind is measured three times against -100 to 100, and just
    // the first lies outside.
    NumberRange range;
};
// A row does more for a whole number than for the other numeric types: an Integer key without one
// has no range at all, the others fall back to plus or minus kLevelNumberLimit. The order of the
// rows doesn't matter, but a name should appear once, as the first row of a name is the one kept.
// A row for a key that isn't numeric would never be read.
const KeyRange kRanges[] = {
    // the scene: light, wind and gravity
    {"kx_gravity", {-100.0f, 100.0f}},   // (its sign is ignored)
    {"kx_wind_strength", {0.0f, 100.0f}},
    {"kx_ocean_wind", {0.0f, 100.0f}},
    {"kx_cloud_wind", {-100.0f, 100.0f}},
    {"kx_draw_distance", {10.0f, 100000.0f}},
    {"kx_flashlight_angle", {2.0f, 170.0f}},
    {"kx_flashlight_range", {0.0f, 10000.0f}},
    {"kx_flashlight_intensity", {0.0f, 100000.0f}},
    {"kx_cloud_cover", {0.0f, 1.0f}},
    {"kx_cirrus_cover", {0.0f, 1.0f}},
    {"kx_rain_size", {0.0f, 100.0f}},
    {"kx_dust_size", {0.0f, 100.0f}},
    // lamps
    {"kx_sun_angle", {0.0f, 90.0f}},
    {"kx_light_cookie_floor", {0.0f, 1.0f}},
    {"kx_area_power", {0.0f, 1000000.0f}},
    {"kx_area_size", {0.0f, 1000.0f}},
    {"kx_area_range", {0.0f, 10000.0f}},
    // physics
    {"kx_friction", {0.0f, 100.0f}},
    {"kx_restitution", {0.0f, 1.0f}},
    // cloth
    {"kx_cloth_stiffness", {0.0f, 1.0f}},
    {"kx_cloth_bend", {0.0f, 1.0f}},
    {"kx_cloth_damping", {0.0f, 100.0f}},
    {"kx_cloth_friction", {0.0f, 100.0f}},
    {"kx_cloth_gravity", {-10.0f, 10.0f}},
    {"kx_cloth_thickness", {0.0f, 1.0f}},
    {"kx_cloth_pin_reach", {0.0f, 100.0f}},
    {"kx_cloth_density", {0.01f, 100.0f}},
    {"kx_cloth_iterations", {1.0f, 50.0f}},
    {"kx_cloth_wind", {-100.0f, 100.0f}},
    {"kx_cloth_gusts", {0.0f, 1.0f}},
    // hair
    {"kx_hair_width", {0.00001f, 0.05f}},
    {"kx_hair_tip", {0.0f, 1.0f}},
    {"kx_hair_color", {0.0f, 100.0f}},
    {"kx_hair_roughness", {0.0f, 1.0f}},
    {"kx_hair_stiffness", {0.0f, 1.0f}},
    {"kx_hair_damping", {0.0f, 100.0f}},
    {"kx_hair_gravity", {-10.0f, 10.0f}},
    {"kx_hair_simulated", {0.01f, 1.0f}},
    {"kx_hair_wind", {-100.0f, 100.0f}},
    {"kx_hair_skin_follow", {0.0f, 1.0f}},
    {"kx_hair_hold", {0.0f, 1.0f}},
    {"kx_hair_lod", {0.0f, 100000.0f}},
    // ropes
    {"kx_rope_radius", {0.002f, 1.0f}},
    {"kx_rope_segment", {0.01f, 100.0f}},
    {"kx_rope_mass", {0.001f, 1000.0f}},
    {"kx_rope_bend", {1.0f, 170.0f}},
    // sprites, places and trails
    {"kx_sprite_size", {0.0f, 1000.0f}},
    {"kx_sprite_grid", {1.0f, 256.0f}},
    {"kx_sprite_fps", {0.0f, 240.0f}},
    {"kx_scenario_radius", {0.0f, 1000.0f}},
    {"kx_trail_width", {0.5f, 100.0f}},
    {"kx_trail_speed", {0.0f, 100.0f}},
    // agents and sound
    {"kx_ai_speed", {0.0f, 100.0f}},
    {"kx_ai_radius", {0.0f, 10.0f}},
    {"kx_ai_height", {0.0f, 20.0f}},
    {"kx_anim_walk_speed", {0.0f, 100.0f}},
    {"kx_anim_run_speed", {0.0f, 100.0f}},
    {"kx_sound_radius", {0.0f, 10000.0f}},
    // particles
    {"kx_p_rate", {0.0f, 100000.0f}},
    {"kx_p_life", {0.0f, 3600.0f}},
    {"kx_p_life_rand", {0.0f, 1.0f}},
    {"kx_p_speed", {-1000.0f, 1000.0f}},
    {"kx_p_speed_rand", {0.0f, 1.0f}},
    {"kx_p_spread", {0.0f, 360.0f}},
    {"kx_p_box", {0.0f, 1000.0f}},
    {"kx_p_gravity", {-10.0f, 10.0f}},
    {"kx_p_drag", {0.0f, 100.0f}},
    {"kx_p_size_start", {0.0f, 10.0f}},
    {"kx_p_size_end", {0.0f, 10.0f}},
    {"kx_p_size_curve", {0.0f, 10.0f}},
    {"kx_p_radius", {0.0f, 1000.0f}},
    {"kx_p_noise", {-1000.0f, 1000.0f}},
    {"kx_p_noise_scale", {0.0f, 1000.0f}},
    {"kx_p_vortex", {-1000.0f, 1000.0f}},
    {"kx_p_attract", {-1000.0f, 1000.0f}},
    {"kx_p_confine_box", {0.0f, 1000.0f}},
    {"kx_p_flip_rows", {1.0f, 256.0f}},
    {"kx_p_flip_cols", {1.0f, 256.0f}},
    {"kx_p_flip_fps", {0.0f, 240.0f}},
    {"kx_p_stretch", {0.0f, 100.0f}},
    {"kx_p_ribbon_spacing", {0.0f, 100.0f}},
    {"kx_p_mesh_scale", {0.0f, 100.0f}},
    // fluids
    {"kx_p_fluid_spacing", {0.0f, 10.0f}},
    {"kx_p_fluid_viscosity", {0.0f, 100.0f}},
    {"kx_p_fluid_tension", {0.0f, 100.0f}},
    {"kx_p_fluid_iterations", {1.0f, 10.0f}},
    {"kx_p_fluid_max_substeps", {1.0f, 12.0f}},
    {"kx_p_fluid_density", {0.0f, 100000.0f}},
    {"kx_p_container", {0.0f, 1000.0f}},
    // materials
    {"kx_subsurface_radius", {0.0f, 10.0f}},
};

} // namespace

// Decides by the type alone. Groups and JSON can have numbers inside, such as the distance in
// kx_stream, but they are not numeric keys, so KeyNumberRange gives no limits for them.
bool IsNumericKey(const LevelKey& key) {
    switch (key.type) {
    case Integer:
    case Number:
    case Vec2:
    case Vec3:
    case Vec4:
    case Numbers: return true;
    // Takes in the texts, flags, files and groups, and also any type added later: a new type that
    // holds numbers has to be listed above, or its values would get no range and no compiler
    // warning would tell.
    default: return false;
    }
}

// The result tells whether the key has limits, and the caller must go by it rather than by
// `range`. For a key that isn't numeric `range` is left as it was; for a whole number without a
// row it is written although the result is false.
bool KeyNumberRange(const LevelKey& key, NumberRange& range) {
    // Filled on the first call and only read afterwards; the language makes sure that the filling
    // happens once. The map's keys are views of the literals in kRanges, which live as long as the
    // program, and they compare by their characters, so the name of a key finds its row although
    // the two are separate literals.
    static const std::unordered_map<std::string_view, NumberRange> ranges = [] {
        std::unordered_map<std::string_view, NumberRange> made;
        // emplace leaves an entry that is already there alone, so of two rows with one name the
        // first would count.
        for (const KeyRange& r : kRanges) made.emplace(r.name, r.range);
        return made;
    }();
    // Comes before the search, so a row can't give limits to a text or a flag.
    if (!IsNumericKey(key)) return false;
    // Comes before the rule for whole numbers below: kx_p_flip_rows is an Integer, but its row is
    // found here and gives 1 to 256 and true.
    if (const auto it = ranges.find(key.name); it != ranges.end()) {
        range = it->second;
        return true;
    }
    // The general range for keys without a row, the same distance on both sides of zero:
    // kx_fog_height, for one, may be negative.
    range = {-kLevelNumberLimit, kLevelNumberLimit};
    // Whole numbers without a row are left free, because some are ids or have special values:
    // kx_net_id is not cut to the general limit. A Number such as kx_mass gets here too and
    // returns true.
    return key.type != Integer;
}

// Hands out a view of the table itself, without a copy; it stays valid for the whole run, and the
// groups come in the order they are listed above.
std::span<const LevelKeyGroup> LevelKeyGroups() { return kGroups; }

// Gives nullptr for a name that place doesn't have, even when another place has it: kx_friction is
// found for Node and not for Scene. The result points at a constant entry that lives as long as
// the program, so it may be kept and must not be freed. The name has to match exactly, capital
// letters included.
const LevelKey* FindLevelKey(KeyPlace place, std::string_view name) {
    // Asked for every engine key of every node a level has: looked up by name, per place.
    using Index = std::unordered_map<std::string_view, const LevelKey*>;
    // One map for each of the four places. The place's number is used as the index, so the places
    // must count from 0 to 3, and a fifth one needs a larger array here.
    static const std::array<Index, 4> index = [] {
        // The entries are walked by reference, so the maps hold the addresses of the lasting
        // entries and not of a loop variable. A name listed twice for one place would keep its
        // first entry, while kx_light_cookie, listed for Node and for Light, gets one entry in
        // each map.
        std::array<Index, 4> made;
        for (const LevelKeyGroup& group : kGroups)
            for (const LevelKey& key : group.keys) made[static_cast<size_t>(group.place)].emplace(key.name, &key);
        return made;
    }();
    // The index is not checked, so `place` has to be one of the four listed places.
    const Index& keys = index[static_cast<size_t>(place)];
    // The search needs no std::string of its own, so it allocates nothing, and `name` has to live
    // only as long as the call.
    const auto it = keys.find(name);
    return it == keys.end() ? nullptr : it->second;
}

// Answers whether `word` is one of the words parted by bars in the key's list. The match is of
// whole words and exact: for "first|third", "third" is accepted, "thir" and "Third" are not. It
// changes nothing and doesn't pick the replacement for a wrong word; that stands in the key's last
// column.
bool IsKeyChoice(const LevelKey& key, std::string_view word) {
    // A key without a list takes any text, so a free text such as kx_vcam_name is never a wrong
    // word. This also keeps the null pointer from being made into a view, which is not allowed.
    if (!key.choices) return true;
    std::string_view rest = key.choices;
    while (true) {
        // For "first|third" and the word "third", the first round finds the bar at 5 and compares
        // "first"; the second round has "third" left, finds no bar and compares the whole of it.
        const size_t bar = rest.find('|');
        // Must come before the test for the end: the last word has no bar after it, and `substr`
        // with npos takes all that is left, so that word is compared too.
        if (rest.substr(0, bar) == word) return true;
        if (bar == std::string_view::npos) return false;
        // Drops the word and its bar, 6 characters of "first|third". There is a bar at this point,
        // so the cut can't go past the end, and as the rest gets shorter each round the loop ends.
        rest.remove_prefix(bar + 1);
    }
}

// Gives the short name of a type for people to read. The switch has no default, so a compiler that
// warns about missed enum values can point out a new type that has no name yet. The texts are
// literals and need no freeing.
const char* KeyTypeName(KeyType type) {
    switch (type) {
    case Flag: return "true/false";
    case Integer: return "whole number";
    case Number: return "number";
    case Text: return "text";
    case File: return "file";
    case Vec2: return "2 numbers";
    case Vec3: return "3 numbers";
    case Vec4: return "4 numbers";
    case Numbers: return "numbers";
    case Texts: return "texts";
    // Object and Json must keep different names, as they accept different things: a Json key may
    // also be given as a string with the JSON in it, an Object key is described as a group alone.
    case Object: return "group";
    case Json: return "group or JSON text";
    case Present: return "any";
    }
    // Reached when the value is none of the types above, so that the function returns a text and
    // never a null pointer.
    return "?";
}

// Names the place by the Blender panel where its keys are typed in, so a reader knows where to
// look for them.
const char* KeyPlaceName(KeyPlace place) {
    // The places are written with KeyPlace in front because a bare Material could also mean the
    // record of that name here, outside the unnamed namespace. As above, there is no default, so
    // that a missed place can be warned about.
    switch (place) {
    case KeyPlace::Scene: return "the scene's custom properties (Scene Properties)";
    case KeyPlace::Node: return "an object's custom properties (Object Properties)";
    case KeyPlace::Material: return "a material's custom properties (Material Properties)";
    // Lamps have two places for keys, the object and the lamp's own data, and the words have to
    // tell them apart: the area lamp keys belong to the object, and kx_light_cookie is accepted in
    // both.
    case KeyPlace::Light: return "a lamp's own custom properties (the lamp's Object Data Properties)";
    }
    return "?";
}

} // namespace kx
