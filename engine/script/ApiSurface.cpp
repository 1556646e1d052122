#include "script/ApiSurface.h"

namespace kx {

int PushNeutral(lua_State* L, Neutral neutral) {
    switch (neutral) {
    case Neutral::Nothing:
        return 0;
    case Neutral::Nil:
        lua_pushnil(L);
        return 1;
    case Neutral::False:
    case Neutral::True:
        lua_pushboolean(L, neutral == Neutral::True);
        return 1;
    case Neutral::Zero:
        lua_pushnumber(L, 0.0);
        return 1;
    case Neutral::IntZero:
        lua_pushinteger(L, 0);
        return 1;
    case Neutral::EmptyString:
        lua_pushliteral(L, "");
        return 1;
    case Neutral::EmptyTable:
        lua_newtable(L);
        return 1;
    case Neutral::ZeroVector:
        PushVec3(L, glm::vec3(0.0f));
        return 1;
    case Neutral::NilNil:
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    case Neutral::NilNilNil:
        lua_pushnil(L);
        lua_pushnil(L);
        lua_pushnil(L);
        return 3;
    case Neutral::NilFalse:
        lua_pushnil(L);
        lua_pushboolean(L, 0);
        return 2;
    case Neutral::ZeroZero:
        lua_pushnumber(L, 0.0);
        lua_pushnumber(L, 0.0);
        return 2;
    case Neutral::ZeroZeroString:
        lua_pushnumber(L, 0.0);
        lua_pushnumber(L, 0.0);
        lua_pushliteral(L, "");
        return 3;
    case Neutral::IntInt:
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        return 2;
    case Neutral::IntIntFalse:
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        lua_pushboolean(L, 0);
        return 3;
    case Neutral::StringString:
        lua_pushliteral(L, "");
        lua_pushliteral(L, "");
        return 2;
    }
    return 0;
}

namespace {

// ---- global tables and functions

constexpr ApiFunction kScriptsRows[] = {
    {"reload", Neutral::IntZero, &Closure<api::ScriptsReload>},
    {"reloads", Neutral::IntZero, &Closure<api::ScriptsReloads>},
    {"files", Neutral::EmptyTable},
};

constexpr ApiFunction kConsoleRows[] = {
    {"run", Neutral::EmptyString},
    {"complete", Neutral::Nil},
};

constexpr ApiFunction kCrowdsRows[] = {
    {"bake", Neutral::Nil},
    {"figure", Neutral::Nil},
    {"spawn", Neutral::Nil},
    {"herd", Neutral::Nil},
    {"remove", Neutral::Nothing},
    {"clear", Neutral::Nothing},
    {"goal", Neutral::Nothing},
    {"formation", Neutral::Nothing},
    {"stampede", Neutral::Nothing},
    {"threat", Neutral::Nothing},
    {"players_scare", Neutral::Nothing},
    {"count_in", Neutral::IntZero},
    {"walkable", Neutral::IntZero},
    {"centre", Neutral::ZeroVector},
    {"agents", Neutral::EmptyTable},
    {"lod", Neutral::Nothing},
    {"stats", Neutral::EmptyTable},
};

constexpr ApiFunction kDestructionRows[] = {
    {"strain", Neutral::Nothing},
    {"weaken", Neutral::Nothing},
    {"blast", Neutral::Nothing},
    {"remove", Neutral::Nothing},
    {"anchor_field", Neutral::Nothing},
    {"kill_field", Neutral::Nothing},
    {"sleep_field", Neutral::Nothing},
    {"info", Neutral::Nil},
    {"pieces", Neutral::EmptyTable},
    {"stats", Neutral::EmptyTable},
    {"budget", Neutral::EmptyTable},
};

constexpr ApiFunction kTerrainRows[] = {
    {"height", Neutral::Nil},
    {"normal", Neutral::Nil},
    {"surface", Neutral::Nil},
    {"info", Neutral::Nil},
};

constexpr ApiFunction kInputRows[] = {
    {"down", Neutral::False},
    {"pressed", Neutral::False},
    {"move", Neutral::ZeroZero},
    {"pointer", Neutral::ZeroZeroString},
    {"gamepad", Neutral::False},
    {"simulate", Neutral::Nothing},
    {"label", Neutral::EmptyString},
    {"define_action", Neutral::False},
    {"define_context", Neutral::False},
    {"define", Neutral::False},
    {"load", Neutral::False},
    {"push", Neutral::False},
    {"pop", Neutral::False},
    {"is_active", Neutral::False},
    {"active", Neutral::EmptyTable},
    {"contexts", Neutral::EmptyTable},
    {"action", Neutral::Nil},
    {"value", Neutral::ZeroZero},
    {"triggered", Neutral::False},
    {"started", Neutral::False},
    {"completed", Neutral::False},
    {"ongoing", Neutral::False},
    {"held", Neutral::Zero},
    {"on_action", Neutral::IntZero},
    {"off", Neutral::Nothing},
    {"glyph", Neutral::EmptyString, &Closure<api::InputGlyph>},
    {"glyph_text", Neutral::EmptyString},
    {"glyph_id", Neutral::EmptyString},
    {"plain", Neutral::EmptyString},
    {"device", Neutral::EmptyString},
    {"set_device", Neutral::Nothing},
    {"bindings", Neutral::EmptyTable},
    {"rebind", Neutral::False},
    {"capture", Neutral::False},
    {"capturing", Neutral::False},
    {"has_action", Neutral::False},
    {"hold_to_toggle", Neutral::False},
    {"reset", Neutral::Nothing},
    {"conflicts", Neutral::EmptyTable},
    {"save", Neutral::False},
    {"load_bindings", Neutral::False},
    {"preset", Neutral::EmptyString},
};

constexpr ApiFunction kAccessRows[] = {
    {"get", Neutral::Nil},
    {"set", Neutral::False},
    {"names", Neutral::EmptyTable},
    {"timing", Neutral::Zero},
    {"caption", Neutral::False},
    {"captions", Neutral::EmptyTable},
    {"say", Neutral::False},
    {"spoken", Neutral::EmptyTable},
};

constexpr ApiFunction kUiRows[] = {
    {"message", Neutral::Nothing},
    {"set", Neutral::Nothing},
    {"title", Neutral::Nothing},
    {"fade", Neutral::Nothing},
    {"fading", Neutral::False},
    {"hud", Neutral::False},
    {"bar", Neutral::Nothing},
    {"cursor", Neutral::Nothing},
    {"controls", Neutral::Nothing},
    {"pause_buttons", Neutral::Nothing},
    {"theme", Neutral::Nothing},
    {"screen", Neutral::EmptyTable},
    {"menu", Neutral::Nothing},
    {"button", Neutral::False},
    {"input", Neutral::EmptyString},
    {"slider", Neutral::Zero},
    {"line", Neutral::Nothing},
    {"text_size", Neutral::ZeroZero},
    {"text", Neutral::Nil},
    {"glyph", Neutral::Nothing},
    {"space", Neutral::Nothing},
    {"center", Neutral::Nothing},
    {"back", Neutral::False},
    {"rect", Neutral::Nil},
    {"simulate", Neutral::Nothing},
    {"same_line", Neutral::Nothing},
    {"size", Neutral::ZeroZero},
    {"video", Neutral::IntIntFalse},
    {"image", Neutral::IntInt},
    {"image_forget", Neutral::Nothing},
    {"image_stats", Neutral::EmptyTable},
    {"image_settings", Neutral::Nothing},
};

constexpr ApiFunction kCameraRows[] = {
    {"position", Neutral::ZeroVector},
    {"forward", Neutral::ZeroVector},
    {"up", Neutral::ZeroVector},
    {"aim", Neutral::NilNil, &Closure<api::CameraAim>},
    {"set", Neutral::Nothing},
    {"mount", Neutral::Nothing},
    {"attach", Neutral::Nothing},
    {"player_moves", Neutral::False},
    {"release", Neutral::Nothing},
    {"view", Neutral::EmptyString},
    {"lock_view", Neutral::Nil},
    {"can_switch_view", Neutral::False},
    {"fov", Neutral::Zero},
    {"cut", Neutral::Nothing},
    {"kick", Neutral::Nothing},
    {"ortho", Neutral::Nil},
    {"view_size", Neutral::ZeroZero},
    {"perspective", Neutral::Zero},
    {"to_screen", Neutral::NilNilNil},
};

constexpr ApiFunction kCamerasRows[] = {
    {"add", Neutral::IntZero},
    {"set", Neutral::False},
    {"remove", Neutral::Nothing},
    {"clear", Neutral::Nothing},
    {"get", Neutral::Nil},
    {"list", Neutral::EmptyTable},
    {"live", Neutral::Nil},
    {"state", Neutral::EmptyString},
    {"blend", Neutral::Nothing},
    {"impulse", Neutral::Nothing},
    {"view", Neutral::Nil},
    {"to_screen", Neutral::NilNil},
};

constexpr ApiFunction kLayersRows[] = {
    {"set", Neutral::False},
    {"get", Neutral::Nil},
    {"list", Neutral::EmptyTable},
    {"objects", Neutral::Nil},
    {"reset", Neutral::False},
    {"bind", Neutral::False},
    {"define", Neutral::Nil},
    {"add", Neutral::False},
};

constexpr ApiFunction kModsRows[] = {
    {"list", Neutral::EmptyTable},
    {"enable", Neutral::False},
    {"move", Neutral::Nothing},
    {"apply", Neutral::Nothing},
    {"changed", Neutral::False, &Closure<api::ModsChangedFlag>},
    {"conflicts", Neutral::EmptyTable},
    {"resolve", Neutral::StringString},
    {"refused", Neutral::EmptyTable},
    {"status", Neutral::EmptyString},
    {"stopped", Neutral::IntZero},
};

constexpr ApiFunction kGrappleRows[] = {
    {"enable", Neutral::Nothing},
    {"enabled", Neutral::False},
    {"attach", Neutral::Nothing},
    {"fire", Neutral::False},
    {"release", Neutral::Nothing},
    {"holding", Neutral::False},
    {"point", Neutral::Nil},
    {"path", Neutral::EmptyTable},
    {"caught", Neutral::Nil},
    {"length", Neutral::Zero},
    {"reel", Neutral::Nothing},
};

constexpr ApiFunction kNetFirstRows[] = {
    {"host", Neutral::False, &Closure<api::NetHost>},
    {"max_players", Neutral::IntZero},
    {"set_name", Neutral::Nothing},
    {"name", Neutral::EmptyString},
    {"look", Neutral::EmptyString},
    {"advertise", Neutral::Nothing},
    {"lan_games", Neutral::Nil},
    {"report", Neutral::False},
    {"lobby", Neutral::EmptyString},
    {"list_online", Neutral::Nothing},
    {"online_games", Neutral::EmptyTable},
    {"online_status", Neutral::EmptyTable},
    {"join", Neutral::False},
    {"predict", Neutral::Zero},
    {"predicted", Neutral::False},
    {"leave", Neutral::Nothing},
    {"active", Neutral::False},
    {"is_host", Neutral::False},
    {"is_client", Neutral::False},
    {"connected", Neutral::False},
    {"id", Neutral::IntZero},
    {"dedicated", Neutral::False},
    {"bot", Neutral::False},
    {"uid", Neutral::EmptyString},
    {"budget", Neutral::IntZero},
    {"relevancy", Neutral::Zero},
    {"stats", Neutral::EmptyTable, &Closure<api::NetStats>},
};

constexpr ApiFunction kPersistRows[] = {
    {"on", Neutral::False},
    {"enable", Neutral::Nothing},
    {"dir", Neutral::EmptyString},
    {"player", Neutral::Nil},
    {"set_player", Neutral::Nothing},
    {"world", Neutral::Nil},
    {"set_world", Neutral::Nothing},
    {"save", Neutral::Nothing},
    {"info", Neutral::EmptyTable},
};

constexpr ApiFunction kNetLaterRows[] = {
    {"players", Neutral::EmptyTable},
    {"send", Neutral::Nothing},
    {"max_speed", Neutral::Zero},
    {"set", Neutral::Nothing},
    {"object", Neutral::Nil},
    {"give", Neutral::Nothing},
    {"owner", Neutral::IntZero},
    {"mine", Neutral::False},
    {"place", Neutral::False},
    {"tether", Neutral::Nil},
    {"on", Neutral::IntZero},
    {"off", Neutral::IntZero},
    {"time", Neutral::Zero},
    {"ping", Neutral::Nil},
    {"view_delay", Neutral::Zero},
    {"history", Neutral::Nil},
    {"avatar", Neutral::Nothing},
    {"get", Neutral::Nil},
};

constexpr ApiFunction kVrRows[] = {
    {"active", Neutral::False},
    {"head", Neutral::EmptyTable, &Closure<api::VrHead>},
    {"hand", Neutral::EmptyTable},
    {"hand_busy", Neutral::False},
    {"snap_hand", Neutral::Nothing},
    {"wrap_hand", Neutral::Nothing},
    {"hands", Neutral::Nothing},
    {"steering", Neutral::NilNil},
    {"fake", Neutral::Nothing},
    {"aim_hand", Neutral::EmptyString},
    {"pointer", Neutral::Nil},
    {"haptic", Neutral::Nothing},
};

constexpr ApiFunction kSliceStatsRows[] = {
    {"slice_stats", Neutral::Nil},
};

constexpr ApiFunction kDebrisRows[] = {
    {"debris_limit", Neutral::EmptyTable},
};

constexpr ApiFunction kPlayerMotionMatchRows[] = {
    {"player_motion_match", Neutral::False},
};

constexpr ApiFunction kWorldRows[] = {
    {"find", Neutral::Nil},
    {"joint", Neutral::Nil},
    {"rope", Neutral::Nil},
    {"spawn_decal", Neutral::Nil},
    {"decal_pool", Neutral::IntZero},
    {"decal_count", Neutral::IntZero},
    {"clear_decals", Neutral::Nothing},
    {"find_all", Neutral::EmptyTable},
    {"spawn", Neutral::Nil},
    {"spawn_model", Neutral::Nil},
    {"preload_model", Neutral::Nothing},
    {"spawn_model_async", Neutral::Nothing},
    {"draw_rope", Neutral::Nothing},
    {"raycast", Neutral::Nil},
    {"overlap_sphere", Neutral::EmptyTable},
};

constexpr ApiFunction kTimeRows[] = {
    {"set_time_scale", Neutral::Nothing, &Closure<api::SetTimeScale>},
    {"time_scale", Neutral::Zero, &Closure<api::TimeScale>},
    {"after", Neutral::Nothing, &Closure<api::After>},
    {"looking_at", Neutral::Nil},
    {"random", Neutral::Zero, &Closure<api::Random>},
    {"play_animation", Neutral::False},
    {"crossfade", Neutral::False, &Closure<api::Crossfade>},
    {"stop_animation", Neutral::Nothing, &Closure<api::StopAnimation>},
    {"is_playing", Neutral::False, &Closure<api::IsPlaying>},
    {"animations", Neutral::EmptyTable, &Closure<api::Animations>},
};

constexpr ApiFunction kFlowRows[] = {
    {"play_sound", Neutral::Nil},
    {"use", Neutral::False},
    {"capture_screen", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::capture_screen_request>>},
    {"record", Neutral::EmptyTable},
    {"screen_color", Neutral::Nil, &Closure<api::ScreenColor>},
    {"capture_scene", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::capture_scene_request>>},
    {"scene_sample", Neutral::NilNil, &Closure<api::SceneSample>},
    {"spacewarp_sample", Neutral::NilNil, &Closure<api::SpacewarpSample>},
    {"grab", Neutral::False},
    {"drop", Neutral::Nothing},
    {"teleport", Neutral::False},
    {"teleporter", Neutral::Nil},
    {"look", Neutral::Nothing, &Closure<api::Look>},
    {"respawn", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::respawn_request>>},
    {"flashlight", Neutral::EmptyTable},
    {"find_path", Neutral::Nil},
    {"random_point", Neutral::Nil},
    {"nearest_point", Neutral::Nil},
    {"restart", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::restart_request>>},
    {"quit", Neutral::Nothing, &Closure<api::SetRequest<&GameContext::quit_request>>},
    {"load_level", Neutral::Nothing},
    {"loading_screen", Neutral::EmptyTable},
};

constexpr ApiFunction kSaveRows[] = {
    {"save_slot", Neutral::EmptyString},
    {"save_slots", Neutral::EmptyTable},
    {"save", Neutral::Nothing},
    {"load", Neutral::Nil},
    {"delete_save", Neutral::Nothing},
    {"file_exists", Neutral::False},
    {"read_file", Neutral::Nil},
    {"user_folder", Neutral::EmptyString},
};

constexpr ApiFunction kSettingsRows[] = {
    {"graphics", Neutral::Nothing},
    {"physics_stats", Neutral::EmptyTable},
    {"graphics_quality", Neutral::EmptyString},
    {"graphics_hdr_modes", Neutral::EmptyTable},
    {"graphics_upscalers", Neutral::EmptyTable},
    {"set_sky", Neutral::Nothing},
    {"set_clouds", Neutral::Nothing},
    {"cloud_shadow", Neutral::Zero},
    {"cloud_cover", Neutral::Zero},
    {"cirrus_cover", Neutral::Zero},
    {"get_clouds", Neutral::EmptyTable},
    {"set_wind", Neutral::Nothing},
    {"set_ocean", Neutral::Nothing},
    {"water_height", Neutral::Nil},
    {"water_normal", Neutral::ZeroVector},
    {"water_flow", Neutral::Nil},
    {"water_info", Neutral::Nil},
    {"player_swimming", Neutral::False},
    {"set_fog", Neutral::Nil},
    {"get_fog", Neutral::EmptyTable},
    {"set_exposure", Neutral::Nil},
    {"set_dof", Neutral::Nothing},
    {"set_grading", Neutral::Nil},
    {"screen_glitch", Neutral::Nil},
    {"world_streaming", Neutral::Nil},
    {"perf_stats", Neutral::Nil},
    {"render_stats", Neutral::Nil},
    {"light_probe", Neutral::Nil},
    {"sky_light", Neutral::ZeroVector},
    {"debug_navmesh", Neutral::Nothing},
    {"pause_enabled", Neutral::Nothing},
    {"pause_game", Neutral::Nothing},
    {"player_controls", Neutral::Nothing},
    {"player_aim", Neutral::Nothing},
    {"player_aim_amount", Neutral::Zero},
    {"player_options", Neutral::EmptyTable},
    {"player_flying", Neutral::False},
    {"show_player_body", Neutral::Nothing},
    {"player_body", Neutral::False},
    {"player_animation", Neutral::Nil},
    {"player_hold", Neutral::False},
    {"player_held", Neutral::Nil},
    {"player_seated", Neutral::False},
    {"player_crouching", Neutral::False},
    {"player_crouch", Neutral::Nothing},
    {"move_player", Neutral::Nothing},
    {"set_checkpoint", Neutral::Nothing},
    {"level_name", Neutral::EmptyString},
};

constexpr ApiFunction kPopulationRows[] = {
    {"scenario_markers", Neutral::EmptyTable},
    {"trail_markers", Neutral::EmptyTable, &Closure<api::TrailMarkers>},
};

constexpr ApiFunction kPluginsRows[] = {
    {"plugins", Neutral::EmptyTable},
};

constexpr ApiMember kEntityRows[] = {
    {"valid", MemberKind::ReadOnly, Neutral::False},
    {"name", MemberKind::ReadWrite, Neutral::EmptyString},
    {"is_player", MemberKind::ReadOnly, Neutral::False},
    {"on_ground", MemberKind::ReadOnly, Neutral::False},
    {"held", MemberKind::ReadOnly, Neutral::False},
    {"play_animation", MemberKind::Method, Neutral::False},
    {"crossfade", MemberKind::Method, Neutral::False},
    {"animation_speed", MemberKind::Method, Neutral::Nil},
    {"stop_animation", MemberKind::Method, Neutral::Nothing},
    {"key", MemberKind::ReadOnly, Neutral::IntZero},
    {"net_id", MemberKind::ReadOnly, Neutral::IntZero},
    {"is_playing", MemberKind::Method, Neutral::False},
    {"animate_character", MemberKind::Method, Neutral::Nothing},
    {"auto_animate", MemberKind::ReadWrite, Neutral::False},
    {"animations", MemberKind::Method, Neutral::EmptyTable},
    {"position", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"rotation", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"local_rotation", MemberKind::ReadOnly, Neutral::Nil},
    {"scale", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"forward", MemberKind::ReadOnly, Neutral::ZeroVector},
    {"body_turn", MemberKind::ReadOnly, Neutral::Zero},
    {"right", MemberKind::ReadOnly, Neutral::ZeroVector},
    {"up", MemberKind::ReadOnly, Neutral::ZeroVector},
    {"visible", MemberKind::ReadWrite, Neutral::False},
    {"set_visible_tree", MemberKind::Method, Neutral::Nothing},
    {"hidden_from_camera", MemberKind::ReadWrite, Neutral::False},
    {"hide_bone_from_camera", MemberKind::Method, Neutral::False},
    {"cast_shadow", MemberKind::ReadWrite, Neutral::False},
    {"mass", MemberKind::ReadOnly, Neutral::Nil},
    {"velocity", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"spin", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"set_material", MemberKind::Method, Neutral::Nothing},
    {"material", MemberKind::Method, Neutral::Nil},
    {"reset_material", MemberKind::Method, Neutral::Nothing},
    {"children", MemberKind::Method, Neutral::EmptyTable},
    {"find_child", MemberKind::Method, Neutral::Nil},
    {"parent", MemberKind::ReadOnly, Neutral::Nil},
    {"props", MemberKind::ReadOnly, Neutral::Nil},
    {"move", MemberKind::Method, Neutral::Nothing},
    {"rotate", MemberKind::Method, Neutral::Nothing},
    {"sit_on", MemberKind::Method, Neutral::Nothing},
    {"look_at", MemberKind::Method, Neutral::False},
    {"distance_to", MemberKind::Method, Neutral::Zero},
    {"impulse", MemberKind::Method, Neutral::Nothing},
    {"destroy", MemberKind::Method, Neutral::Nothing},
    {"attach_script", MemberKind::Method, Neutral::False},
    {"clone", MemberKind::Method, Neutral::Nil},
    {"set_physics", MemberKind::Method, Neutral::Nothing},
    {"lock_2d", MemberKind::ReadWrite, Neutral::Nil},
    {"set_parent", MemberKind::Method, Neutral::Nothing},
    {"light_energy", MemberKind::ReadWrite, Neutral::Zero},
    {"light_color", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"light_spot_size", MemberKind::ReadWrite, Neutral::Zero},
    {"light_spot_blend", MemberKind::ReadWrite, Neutral::Zero},
    {"light_range", MemberKind::ReadWrite, Neutral::Zero},
    {"light_shadows", MemberKind::ReadWrite, Neutral::False},
    {"sun_angle", MemberKind::ReadWrite, Neutral::Zero},
    {"light_cookie", MemberKind::ReadWrite, Neutral::Nil},
    {"light_cookie_floor", MemberKind::ReadWrite, Neutral::Zero},
    {"sprite_frame", MemberKind::ReadWrite, Neutral::IntZero},
    {"sprite_playing", MemberKind::ReadOnly, Neutral::False},
    {"play_sprite", MemberKind::Method, Neutral::Nothing},
    {"stop_sprite", MemberKind::Method, Neutral::Nothing},
    {"sprite_flip_x", MemberKind::ReadWrite, Neutral::False},
    {"sprite_flip_y", MemberKind::ReadWrite, Neutral::False},
    {"sprite_color", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"sprite_alpha", MemberKind::ReadWrite, Neutral::Zero},
    {"sprite_layer", MemberKind::ReadWrite, Neutral::IntZero},
    {"sprite_order", MemberKind::ReadWrite, Neutral::IntZero},
    {"sprite_shadows", MemberKind::ReadWrite, Neutral::False},
    {"sprite_lit", MemberKind::ReadWrite, Neutral::False},
    {"sprite_pixelated", MemberKind::ReadWrite, Neutral::False},
    {"drive", MemberKind::Method, Neutral::Nothing},
    {"fly", MemberKind::Method, Neutral::Nothing},
    {"refuel", MemberKind::Method, Neutral::Nothing},
    {"leap", MemberKind::Method, Neutral::Nothing},
    {"set_lights", MemberKind::Method, Neutral::Nothing},
    {"set_gear", MemberKind::Method, Neutral::Nothing},
    {"vehicle", MemberKind::ReadOnly, Neutral::Nil},
    {"emitting", MemberKind::ReadWrite, Neutral::False},
    {"emit", MemberKind::Method, Neutral::Nothing},
    {"particle_count", MemberKind::ReadOnly, Neutral::IntZero},
    {"particle_rate", MemberKind::ReadWrite, Neutral::Zero},
    {"particle_scale", MemberKind::ReadWrite, Neutral::Zero},
    {"particle_tint", MemberKind::ReadWrite, Neutral::Nil},
    {"particle_settings", MemberKind::Method, Neutral::Nothing},
    {"get_particle_settings", MemberKind::Method, Neutral::Nil},
    {"add_agent", MemberKind::Method, Neutral::Nil},
    {"remove_agent", MemberKind::Method, Neutral::False},
    {"has_agent", MemberKind::ReadOnly, Neutral::False},
    {"move_to", MemberKind::Method, Neutral::False},
    {"stop", MemberKind::Method, Neutral::Nothing},
    {"arrived", MemberKind::ReadOnly, Neutral::True},
    {"moving", MemberKind::ReadOnly, Neutral::False},
    {"nav_speed", MemberKind::ReadWrite, Neutral::Zero},
    {"nav_acceleration", MemberKind::ReadWrite, Neutral::Zero},
    {"motion_blur", MemberKind::Method, Neutral::Zero},
    {"set_shape", MemberKind::Method, Neutral::False},
    {"get_shape", MemberKind::Method, Neutral::Zero},
    {"play_sound", MemberKind::Method, Neutral::Nothing},
    {"stop_sound", MemberKind::Method, Neutral::Nothing},
    {"add_sound", MemberKind::Method, Neutral::Nil},
    {"sound_volume", MemberKind::ReadWrite, Neutral::Zero},
    {"sound_pitch", MemberKind::ReadWrite, Neutral::Zero},
    {"sound_playing", MemberKind::ReadOnly, Neutral::False},
    {"sound_level", MemberKind::ReadOnly, Neutral::Zero},
    {"sound_doppler", MemberKind::ReadOnly, Neutral::Nil},
    {"aim_target", MemberKind::ReadWrite, Neutral::Nil},
    {"sound_occlusion", MemberKind::ReadOnly, Neutral::Nil},
    {"break_apart", MemberKind::Method, Neutral::False},
    {"broken", MemberKind::ReadOnly, Neutral::False},
    {"joint", MemberKind::ReadOnly, Neutral::Nil},
    {"rope", MemberKind::ReadOnly, Neutral::Nil},
    {"break_joint", MemberKind::Method, Neutral::False},
    {"set_joint", MemberKind::Method, Neutral::False},
    {"fluid", MemberKind::ReadOnly, Neutral::Nil},
    {"cloth", MemberKind::ReadOnly, Neutral::Nil},
    {"cloth_wind", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"hair", MemberKind::ReadOnly, Neutral::Nil},
    {"hair_lod", MemberKind::ReadWrite, Neutral::Nil},
    {"hair_gpu", MemberKind::ReadWrite, Neutral::Nil},
    {"layer", MemberKind::ReadOnly, Neutral::Nil},
    {"layer_active", MemberKind::ReadOnly, Neutral::False},
    {"script_paused", MemberKind::ReadWrite, Neutral::False},
    {"hair_visible", MemberKind::ReadWrite, Neutral::Nil},
    {"hair_points", MemberKind::Method, Neutral::Nil},
    {"call", MemberKind::Method, Neutral::Nil},
};

constexpr ApiMember kEntityCuttingRows[] = {
    {"slice", MemberKind::Method, Neutral::NilNil},
    {"volume", MemberKind::ReadOnly, Neutral::Nil},
    {"cut_area", MemberKind::ReadOnly, Neutral::Nil},
    {"cut_info", MemberKind::Method, Neutral::Nil},
};

constexpr ApiMember kEntityKnifeRows[] = {
    {"cut_begin", MemberKind::Method, Neutral::Nil},
    {"surface_depth", MemberKind::Method, Neutral::Nil},
};

constexpr ApiMember kEntityDestructionRows[] = {
    {"breakable", MemberKind::Method, Neutral::IntZero},
    {"unbreak", MemberKind::Method, Neutral::False},
    {"bounds", MemberKind::ReadOnly, Neutral::Nil},
    {"skinned_points", MemberKind::Method, Neutral::EmptyTable},
    {"blocks_light", MemberKind::ReadWrite, Neutral::True},
    {"damageable", MemberKind::Method, Neutral::Nothing},
    {"detachable", MemberKind::Method, Neutral::Nothing},
    {"damage", MemberKind::Method, Neutral::False},
    {"detach", MemberKind::Method, Neutral::False},
    {"repair", MemberKind::Method, Neutral::Nothing},
    {"damage_state", MemberKind::ReadOnly, Neutral::Nil},
};

constexpr ApiMember kEntityCharacterRows[] = {
    {"vehicle_tune", MemberKind::Method, Neutral::Nil},
    {"ragdoll", MemberKind::Method, Neutral::False},
    {"get_up", MemberKind::Method, Neutral::False},
    {"ragdolled", MemberKind::ReadOnly, Neutral::False},
    {"ragdoll_state", MemberKind::ReadOnly, Neutral::EmptyString},
    {"ragdoll_settled", MemberKind::ReadOnly, Neutral::False},
    {"face_up", MemberKind::ReadOnly, Neutral::False},
    {"ragdoll_bones", MemberKind::Method, Neutral::EmptyTable},
    {"buoyancy", MemberKind::Method, Neutral::Nothing},
    {"lod_info", MemberKind::Method, Neutral::EmptyTable},
    {"push", MemberKind::Method, Neutral::Nothing},
    {"surface", MemberKind::Method, Neutral::Nil},
    {"motion_match", MemberKind::Method, Neutral::False},
};

constexpr ApiMember kEntityMotionRows[] = {
    {"motion_desire", MemberKind::Method, Neutral::Nothing},
    {"motion_info", MemberKind::Method, Neutral::Nil},
    {"hit_react", MemberKind::Method, Neutral::Nil},
    {"staggering", MemberKind::ReadOnly, Neutral::False},
    {"active_ragdoll", MemberKind::Method, Neutral::False},
    {"play_montage", MemberKind::Method, Neutral::False},
    {"stop_montage", MemberKind::Method, Neutral::Nothing},
    {"montage", MemberKind::ReadOnly, Neutral::Nil},
    {"montage_time", MemberKind::ReadOnly, Neutral::Zero},
    {"anim_events", MemberKind::Method, Neutral::EmptyTable},
    {"foot_ik", MemberKind::Method, Neutral::Nothing},
    {"head_look", MemberKind::Method, Neutral::False},
    {"bone_offset", MemberKind::Method, Neutral::Nil},
    {"eye_position", MemberKind::Method, Neutral::NilFalse},
    {"look_at", MemberKind::Method, Neutral::False},
    {"hand_ik", MemberKind::Method, Neutral::False},
    {"torso_twist", MemberKind::Method, Neutral::False},
    {"ik_chain", MemberKind::Method, Neutral::False},
    {"full_body_ik", MemberKind::Method, Neutral::Nothing},
    {"anim_graph", MemberKind::ReadWrite, Neutral::False},
    {"anim_set", MemberKind::Method, Neutral::False},
    {"anim_get", MemberKind::Method, Neutral::Nil},
    {"anim_trigger", MemberKind::Method, Neutral::False},
    {"anim_state", MemberKind::Method, Neutral::EmptyString},
    {"anim_goto", MemberKind::Method, Neutral::False},
    {"anim_layer_weight", MemberKind::Method, Neutral::Zero},
    {"anim_info", MemberKind::Method, Neutral::Nil},
};

constexpr ApiMember kEntityTextureRows[] = {
    {"set_material_texture", MemberKind::Method, Neutral::IntZero},
    {"screen_texture", MemberKind::ReadWrite, Neutral::Nil},
};

constexpr ApiMember kEntitySpeechRows[] = {
    {"say", MemberKind::Method, Neutral::Nil, &Closure<api::EntitySay>},
    {"stop_speaking", MemberKind::Method, Neutral::Nothing, &Closure<api::EntityStopSpeaking>},
    {"speaking", MemberKind::Method, Neutral::Nil, &Closure<api::EntitySpeaking>},
    {"face", MemberKind::Method, Neutral::Nil, &Closure<api::EntityFace>},
};


constexpr ApiFunction kEntityMetamethodRows[] = {
    {"__eq", Neutral::False, &Closure<api::EntityEq>},
    {"__tostring", Neutral::EmptyString, &Closure<api::EntityToString>},
};

// ---- the other handle types and vec3

constexpr ApiMember kKnifeCutRows[] = {
    {"add", MemberKind::Method, Neutral::NilNil},
    {"finish", MemberKind::Method, Neutral::Nothing},
    {"object", MemberKind::ReadOnly, Neutral::Nil},
    {"active", MemberKind::ReadOnly, Neutral::False},
    {"pieces", MemberKind::ReadOnly, Neutral::Nil},
    {"stats", MemberKind::ReadOnly, Neutral::Nil},
};

constexpr ApiMember kSoundHandleRows[] = {
    {"stop", MemberKind::Method, Neutral::Nothing},
    {"play", MemberKind::Method, Neutral::Nothing},
    {"remove", MemberKind::Method, Neutral::Nothing},
    {"playing", MemberKind::ReadOnly, Neutral::False},
    {"volume", MemberKind::ReadWrite, Neutral::Zero},
    {"pitch", MemberKind::ReadWrite, Neutral::Zero},
    {"position", MemberKind::ReadWrite, Neutral::ZeroVector},
    {"attach", MemberKind::Method, Neutral::Nothing},
    {"detach", MemberKind::Method, Neutral::Nothing},
};

// x, y and z are fields of the value itself (the entry's tag names the component).
constexpr ApiMember kVec3FieldRows[] = {
    {"x", MemberKind::ReadWrite, Neutral::Zero, nullptr, &api::Vec3GetField, &api::Vec3SetField},
    {"y", MemberKind::ReadWrite, Neutral::Zero, nullptr, &api::Vec3GetField, &api::Vec3SetField, 1},
    {"z", MemberKind::ReadWrite, Neutral::Zero, nullptr, &api::Vec3GetField, &api::Vec3SetField, 2},
};

constexpr ApiMember kVec3MethodRows[] = {
    {"length", MemberKind::Method, Neutral::Zero},
    {"normalized", MemberKind::Method, Neutral::ZeroVector},
    {"dot", MemberKind::Method, Neutral::Zero},
    {"cross", MemberKind::Method, Neutral::ZeroVector},
    {"distance", MemberKind::Method, Neutral::Zero},
    {"lerp", MemberKind::Method, Neutral::ZeroVector},
};

constexpr ApiFunction kVec3MetamethodRows[] = {
    {"__add", Neutral::ZeroVector},
    {"__sub", Neutral::ZeroVector},
    {"__mul", Neutral::ZeroVector, &api::Vec3Mul},
    {"__div", Neutral::ZeroVector, &api::Vec3Div},
    {"__unm", Neutral::ZeroVector},
    {"__eq", Neutral::False},
    {"__tostring", Neutral::EmptyString},
};

} // namespace

const FunctionList kScriptsTable{kScriptsRows};
const FunctionList kConsoleTable{kConsoleRows};
const FunctionList kCrowdsTable{kCrowdsRows};
const FunctionList kDestructionTable{kDestructionRows};
const FunctionList kTerrainTable{kTerrainRows};
const FunctionList kInputTable{kInputRows};
const FunctionList kAccessTable{kAccessRows};
const FunctionList kUiTable{kUiRows};
const FunctionList kCameraTable{kCameraRows};
const FunctionList kCamerasTable{kCamerasRows};
const FunctionList kLayersTable{kLayersRows};
const FunctionList kModsTable{kModsRows};
const FunctionList kGrappleTable{kGrappleRows};
const FunctionList kNetFirstFunctions{kNetFirstRows};
const FunctionList kPersistTable{kPersistRows};
const FunctionList kNetLaterFunctions{kNetLaterRows};
const FunctionList kVrTable{kVrRows};

const FunctionList kSliceStatsFunction{kSliceStatsRows};
const FunctionList kDebrisFunction{kDebrisRows};
const FunctionList kPlayerMotionMatchFunction{kPlayerMotionMatchRows};
const FunctionList kWorldFunctions{kWorldRows};
const FunctionList kTimeFunctions{kTimeRows};
const FunctionList kFlowFunctions{kFlowRows};
const FunctionList kSaveFunctions{kSaveRows};
const FunctionList kSettingsFunctions{kSettingsRows};
const FunctionList kPopulationFunctions{kPopulationRows};
const FunctionList kPluginsFunction{kPluginsRows};

const MemberList kEntityMembers{kEntityRows};
const MemberList kEntityCuttingMembers{kEntityCuttingRows};
const MemberList kEntityKnifeMembers{kEntityKnifeRows};
const MemberList kEntityDestructionMembers{kEntityDestructionRows};
const MemberList kEntityCharacterMembers{kEntityCharacterRows};
const MemberList kEntityMotionMembers{kEntityMotionRows};
const MemberList kEntityTextureMembers{kEntityTextureRows};
const MemberList kEntitySpeechMembers{kEntitySpeechRows};

const FunctionList kEntityMetamethods{kEntityMetamethodRows};

const MemberList kKnifeCutMembers{kKnifeCutRows};
const MemberList kSoundHandleMembers{kSoundHandleRows};
const MemberList kVec3Fields{kVec3FieldRows};
const MemberList kVec3Methods{kVec3MethodRows};
const FunctionList kVec3Metamethods{kVec3MetamethodRows};

} // namespace kx
