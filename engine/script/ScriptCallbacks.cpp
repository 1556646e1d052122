/*
 * Holds a constant table of script callbacks and hands it out whole as a read-only view. A row is
 * plain text: the function's name, its argument list as a script would write it, the moment it is
 * called and, in four rows, the reason the engine doesn't call it yet. Nothing here calls a script
 * or looks up a name, so a row describes a callback but doesn't make it fire, and its wording has
 * to be kept in step with the calling code by hand. Rows keep their written order, which puts
 * related events such as on_hour, on_dawn and on_dusk together and isn't alphabetical.
 */
#include "script/ScriptCallbacks.h"

namespace kx {

namespace {

// An object's script gets its Entity as `self` in front of the other arguments; the scene
// script and --script files get no self.
constexpr ScriptCallback kCallbacks[] = {
    {"on_start", "self: Entity", "once, when the level's scripts start (or when a script is attached to an object)"},
    {"on_update", "self: Entity, dt: number", "every frame; dt is the frame's time in seconds"},
    {"on_trigger_enter", "self: Entity, other: Entity", "a body enters the object's trigger (kx_body \"trigger\")"},
    {"on_trigger_exit", "self: Entity, other: Entity", "a body leaves it"},
    {"on_interact", "self: Entity, player: Entity", "the player uses the object"},
    {"on_collision", "self: Entity, other: Entity, impulse: number, point: vec3, speed: number",
     "the object's body hits another at least as fast as its script's collision_speed says"},
    {"on_reload", "self: Entity", "after its file was reloaded (saved during a developer's run, or scripts.reload())"},
    {"on_anim_event", "self: Entity, event: string, clip: string",
     "a clip reaches one of its kx_anim_events (the nearest scripted parent hears it)"},
    {"on_anim_state", "self: Entity, state: string, layer: string",
     "an animation graph enters a state", "animation graphs aren't built yet"},
    {"on_montage_end", "self: Entity, clip: string, interrupted: boolean",
     "a montage ends", "nothing starts a montage yet"},
    {"on_joint_break", "self: Entity, joint: Entity", "a joint breaks; every script hears it"},
    {"on_got_up", "self: Entity", "the object's character has stood up again after lying limp (its ragdoll)"},
    {"on_break", "self: Entity", "a breakable object breaks into its pieces, or a structure gives way as a whole"},
    {"on_unbreak", "self: Entity", "a broken object is put back together"},
    {"on_collapse", "self: Entity, info: table",
     "pieces of a structure fall for want of support; info has fell (how many)"},
    {"on_damage", "self: Entity, state: table",
     "a damageable object takes a hit; state has health, level, impulse, point, dents and parts_lost",
     "damageable objects take no dents yet"},
    {"on_part_lost", "self: Entity, info: table",
     "a detachable part comes off; info has part (its name)", "parts don't come off yet"},
    {"on_teleport", "self: Entity, who: Entity, from: Entity, to: Entity",
     "a teleporter moves someone; every script hears it"},
    {"on_bot_shot", "self: Entity, player: integer, info: table or nil",
     "a bot fires; info has entity, point, normal, distance and dir, or is nil for a miss"},
    {"on_access_changed", "self: Entity, key: string, value: any", "an accessibility setting changes"},
    {"on_cinematic_event", "self: Entity, cinematic: string, event: string, skipped: boolean",
     "a cinematic reaches one of its events"},
    {"on_cinematic_end", "self: Entity, cinematic: string, skipped: boolean", "a cinematic ends"},
    {"on_lightning", "self: Entity", "lightning strikes (the caption \"[Thunder]\" shows); every script hears it"},
    {"on_hour", "self: Entity, hour: integer, day: integer", "the level's clock reaches a new hour"},
    {"on_dawn", "self: Entity, day: integer", "the level's clock brings the sun above the horizon"},
    {"on_dusk", "self: Entity, day: integer", "the level's clock takes the sun below the horizon"},
    {"on_layer_changed", "self: Entity, layer: string, from: string, to: string",
     "a data layer's objects went from one state to another; every script hears it"},
    {"on_world_restored", "self: Entity, data: any",
     "at level start, the server's kept world file was applied (persist); data is the world value"},
    {"on_save_world", "self: Entity", "just before the kept world is saved, while persist.set_world still counts"},
    {"on_save_player", "self: Entity, player: integer", "just before a kept player's file is saved"},
    {"on_player_restored", "self: Entity, player: integer, data: any",
     "a player's kept data was read at his first frame with a uid (nil when he had no file)"},
    {"on_connected", "self: Entity, player: integer", "this game joined a host"},
    {"on_disconnected", "self: Entity, reason: string", "it lost its host"},
    {"on_player_joined", "self: Entity, player: integer", "a player joined this host"},
    {"on_player_left", "self: Entity, player: integer", "a player left"},
    {"on_net_message", "self: Entity, name: string, payload: any, player: integer",
     "a game message arrives (net.send)"},
    {"on_player_speeding", "self: Entity, player: integer, payload: any",
     "the host reports a player moving too fast (payload: the speed measured, m/s)"},
    {"on_placed", "self: Entity, position: table, why: string",
     "the host put this player at a position (why is \"speed\" after moving too fast, else what the host gave)"},
    {"on_mods_refused", "self: Entity, reasons: table",
     "joining a host failed over its mods: one text per difference this game couldn't fix (mods.refused)"},
};

} // namespace

// The array converts to a span that takes its length from the row count, so a new row needs no
// other edit here. The view and its strings are constants with static storage: they stay valid for
// the whole run, nothing has to be freed, and threads may read them together. A row without a
// fourth text gets a null not_yet from the struct's default, so test that pointer before printing
// it: on_start carries null, while on_montage_end carries "nothing starts a montage yet". Dropping
// that text is what marks a callback as one the engine calls.
std::span<const ScriptCallback> ScriptCallbacks() { return kCallbacks; }

} // namespace kx
