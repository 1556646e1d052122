#include "script/ScriptCallbacks.h"

namespace kx {

namespace {

// An object's script gets its Entity as `self` in front of the other arguments; the scene
// script and --script files get no self.
constexpr ScriptCallback kCallbacks[] = {
    {"on_start", "self", "once, when the level's scripts start (or when a script is attached to an object)"},
    {"on_update", "self, dt", "every frame; dt is the frame's time in seconds"},
    {"on_trigger_enter", "self, other", "a body enters the object's trigger (kx_body \"trigger\")"},
    {"on_trigger_exit", "self, other", "a body leaves it"},
    {"on_interact", "self, player", "the player uses the object"},
    {"on_collision", "self, other, impulse, point, speed",
     "the object's body hits another at least as fast as its script's collision_speed says"},
    {"on_reload", "self", "after its file was reloaded (saved during a developer's run, or scripts.reload())"},
    {"on_anim_event", "self, event, clip", "a clip reaches one of its kx_anim_events (the nearest scripted parent hears it)"},
    {"on_anim_state", "self, state, layer", "an animation graph enters a state", "animation graphs aren't built yet"},
    {"on_montage_end", "self, clip, interrupted", "a montage ends", "nothing starts a montage yet"},
    {"on_joint_break", "self, joint", "a joint breaks; every script hears it"},
    {"on_got_up", "self", "the object's character has stood up again after lying limp (its ragdoll)"},
    {"on_damage", "self, state", "a damageable object takes a hit; state has health, level, impulse, point, dents and parts_lost", "damageable objects take no dents yet"},
    {"on_part_lost", "self, info", "a detachable part comes off; info has part (its name)", "parts don't come off yet"},
    {"on_teleport", "self, who, from, to", "a teleporter moves someone; every script hears it", "teleporters don't tell scripts yet"},
    {"on_bot_shot", "self, player, info", "a bot fires; info has entity, point, normal, distance and dir, or is nil for a miss", "bots don't tell scripts of their shots yet"},
    {"on_access_changed", "self, key, value", "an accessibility setting changes"},
    {"on_cinematic_event", "self, cinematic, event, skipped", "a cinematic reaches one of its events"},
    {"on_cinematic_end", "self, cinematic, skipped", "a cinematic ends"},
    {"on_connected", "self, player", "this game joined a host", "multiplayer isn't built yet"},
    {"on_disconnected", "self, reason", "it lost its host", "multiplayer isn't built yet"},
    {"on_player_joined", "self, player", "a player joined this host", "multiplayer isn't built yet"},
    {"on_player_left", "self, player", "a player left", "multiplayer isn't built yet"},
    {"on_net_message", "self, name, payload, player", "a game message arrives (net.send)", "multiplayer isn't built yet"},
    {"on_player_speeding", "self, player, payload", "the host reports a player moving too fast", "multiplayer isn't built yet"},
};

} // namespace

std::span<const ScriptCallback> ScriptCallbacks() { return kCallbacks; }

} // namespace kx
