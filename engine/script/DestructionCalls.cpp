// The destruction table and debris_limit: the commands queued for the destruction step, the
// structure queries and the budgets; and the Entity members of breakables, damageable objects
// and their detachable parts.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/Axes.h"
#include "physics/Breakables.h"
#include "physics/Shatter.h"
#include "physics/Damage.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptSystem.h"

namespace kx {

namespace {

// The most bodies a frame's budget or the debris may hold, and the most pieces a shatter makes.
constexpr int32_t kMaxBudgetBodies = 10000;
// The radius EntityDamage gives a hit on a structure when the script passes none, or one that
// isn't finite.
constexpr float kDefaultStructureHitRadius = 0.8f;
constexpr float kDefaultDetachForce = 200.0f;
constexpr float kDetachDrop = 0.3f;  // a part is knocked from below its origin

// The box of a field from its centre and half size (script axes): the half size's signs don't
// count.
void FieldBox(const glm::vec3& centre, const glm::vec3& half, glm::vec3& min, glm::vec3& max) {
    // The centre is a point and is converted as one. The half size is an extent, so its y and z
    // are swapped by hand and made positive, which keeps min at or below max: a half size of (1,
    // 2, -3) becomes (1, 3, 2).
    const glm::vec3 c = ZUpToYUp(centre);
    const glm::vec3 h(std::abs(half.x), std::abs(half.z), std::abs(half.y));
    min = c - h;
    max = c + h;
}

// Strain and weaken: any target (a non-Entity is no particular one), then the point, the amount
// and the optional radius (1). An older form of the call put the radius before the amount; this
// one takes the amount first, so that the radius can be left out.
int QueueStrain(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args, DestructionRequest::Kind kind) {
    const glm::vec3 point = args[1].vector;
    const float amount = args[2].number;
    // A point or amount that isn't finite drops the call without an error, so NaN never reaches
    // the queue from here.
    if (!IsFiniteVector(point) || !std::isfinite(amount)) return 0;
    DestructionRequest r;
    r.kind = kind;
    entt::entity target = entt::null;
    if (ScriptSystem::Impl::ToEntity(L, args[0].index, target)) r.target = target;
    r.point = ZUpToYUp(point);
    r.amount = amount;
    // A radius that isn't finite counts as left out, so both cases give 1.
    r.radius = args[3].given && std::isfinite(args[3].number) ? args[3].number : 1.0f;
    host.context->destruction_requests.push_back(r);
    return 0;
}

// Shared by the kill and sleep fields: centre, half size and an optional duration. A centre or
// half size that isn't finite queues nothing.
int QueueField(ScriptSystem::Impl& host, const CallArgs& args, DestructionRequest::Kind kind) {
    if (!IsFiniteVector(args[0].vector) || !IsFiniteVector(args[1].vector)) return 0;
    DestructionRequest r;
    r.kind = kind;
    FieldBox(args[0].vector, args[1].vector, r.box_min, r.box_max);
    r.radius = 1.0f;
    // The request stores an end time, not a duration: 3 given at game time 12.5 expires at 15.5.
    // Without a finite duration the field keeps the request's own default for expires.
    if (args[2].given && std::isfinite(args[2].number)) r.expires = host.context->game_time + args[2].number;
    host.context->destruction_requests.push_back(r);
    return 0;
}

// Turns the one-letter piece state into the word scripts see; a letter not listed here reads as
// "gone".
const char* PieceStateWord(char state) {
    switch (state) {
    case '.': return "held";
    case 's': return "standing";
    case 'f': return "fallen";
    case 'r': return "released";
    default: return "gone";
    }
}

// Leaves one new table on the stack with the values now in force, so the caller can return it
// directly.
void PushBudget(lua_State* L, const Breakables& b) {
    lua_createtable(L, 0, 5);
    SetIntegerField(L, "bodies_per_frame", b.bodies_per_frame);
    SetIntegerField(L, "max_debris", b.max_debris);
    SetNumberField(L, "cull_distance", b.cull_distance);
    SetNumberField(L, "cull_volume", b.cull_volume);
    SetNumberField(L, "box_volume", b.box_volume);
}


// What the damage model tells scripts, through their callbacks.
class ScriptDamageEvents final : public DamageEvents {
public:
    explicit ScriptDamageEvents(ScriptSystem* scripts) : scripts_(scripts) {}
    void Damaged(entt::entity root, const nlohmann::json& state) override {
        if (scripts_) scripts_->FireEventWith(root, "on_damage", state);
    }
    void PartLost(entt::entity object, const nlohmann::json& info) override {
        if (scripts_) scripts_->FireEventWith(object, "on_part_lost", info);
    }

private:
    ScriptSystem* scripts_;
};

// Searches the breaks still waiting in the context, which lets EntityDamage keep one request per
// entity.
bool AlreadyQueuedToBreak(const GameContext& context, entt::entity e) {
    return std::any_of(context.pending_breaks.begin(), context.pending_breaks.end(),
                       [e](const BreakRequest& r) { return r.entity == e; });
}

} // namespace

namespace api {

// ---- the destruction table

int DestructionStrain(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    return QueueStrain(L, host, args, DestructionRequest::kStrain);
}

int DestructionWeaken(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    return QueueStrain(L, host, args, DestructionRequest::kWeaken);
}

int DestructionBlast(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!IsFiniteVector(args[0].vector) || !std::isfinite(args[1].number)) return 0;
    DestructionRequest r;
    r.kind = DestructionRequest::kBlast;
    r.point = ZUpToYUp(args[0].vector);
    // The defaults go in before the options are read, so a call without an options table blasts
    // with damage 400 and impulse 2000.
    r.amount = 400.0f;
    r.radius = args[1].number;
    r.impulse = 2000.0f;
    if (args[2].given) {
        ReadFiniteNumberOption(L, args[2].index, "damage", r.amount);
        ReadFiniteNumberOption(L, args[2].index, "impulse", r.impulse);
    }
    host.context->destruction_requests.push_back(r);
    return 0;
}

int DestructionRemove(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // Checked before rounding, because lround has no defined result for NaN or infinity.
    if (!std::isfinite(args[1].number)) return 0;
    DestructionRequest r;
    r.kind = DestructionRequest::kRemove;
    r.target = args[0].entity;
    r.radius = 1.0f;
    // Scripts count pieces from 1 and the request from 0. The number is rounded, so 3 gives index
    // 2, and so does 2.6.
    r.piece = static_cast<int32_t>(std::lround(static_cast<double>(args[1].number))) - 1;
    host.context->destruction_requests.push_back(r);
    return 0;
}

int DestructionKillField(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    return QueueField(host, args, DestructionRequest::kKillField);
}

int DestructionSleepField(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    return QueueField(host, args, DestructionRequest::kSleepField);
}

int DestructionInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Breakables* b = host.context->breakables;
    // The structure is looked up only when there is a Breakables and the entity is alive. No
    // Breakables, a dead entity and an entity without a structure all give nil.
    const entt::entity e = args[0].entity;
    const std::optional<StructureSummary> s =
        b && host.EntityAlive(e) ? std::optional(b->StructureInfo(*host.scene(), host.context->physics, e))
                                 : std::nullopt;
    if (!s || !s->found) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 10);
    SetBoolField(L, "intact", s->intact);
    SetNumberField(L, "strain", s->strain);
    SetIntegerField(L, "pieces", s->pieces);
    SetIntegerField(L, "chunks", s->chunks);
    SetIntegerField(L, "standing", s->standing);
    SetIntegerField(L, "fallen", s->fallen);
    SetIntegerField(L, "released", s->released);
    SetIntegerField(L, "rubble", s->rubble);
    SetIntegerField(L, "links", s->links);
    SetIntegerField(L, "links_broken", s->links_broken);
    return 1;
}

// Returns a list in the order PieceInfo gives. Unlike the info query it never answers nil: without
// a Breakables or a live entity the list is empty.
int DestructionPieces(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Breakables* b = host.context->breakables;
    const entt::entity e = args[0].entity;
    std::vector<StructurePiece> pieces;
    if (b && host.EntityAlive(e)) pieces = b->PieceInfo(*host.scene(), host.context->physics, e);
    const Scene& scene = *host.scene();
    lua_createtable(L, static_cast<int>(pieces.size()), 0);
    lua_Integer n = 0;
    for (const StructurePiece& p : pieces) {
        // A piece's entity may be gone while its record remains. The entry then lacks obj and
        // position but keeps its place, so the list has no holes and the positions of later pieces
        // don't shift.
        const bool exists = scene.registry.valid(p.entity);
        lua_createtable(L, 0, 7);
        if (exists) {
            ScriptSystem::Impl::EntityObject(L, p.entity);
            lua_setfield(L, -2, "obj");
        }
        SetIntegerField(L, "level", p.level);
        // Shifted by one like the list itself, so a parent of 0 comes out as 1, matching the first
        // entry, and -1 comes out as 0, which is no entry.
        SetIntegerField(L, "parent", p.parent + 1);
        SetStringField(L, "state", PieceStateWord(p.state));
        SetNumberField(L, "strain", p.damage);
        SetBoolField(L, "anchored", p.anchored);
        if (exists) {
            // The fourth column of the world matrix is the translation; it is turned back into
            // script axes before it is handed out.
            PushVec3(L, ToScriptAxes(glm::vec3(scene.WorldMatrix(p.entity)[3])));
            lua_setfield(L, -2, "position");
        }
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int DestructionStats(lua_State* L, ScriptSystem::Impl& host, const CallArgs&) {
    const Breakables* b = host.context->breakables;
    // With no Breakables the answer is an empty table, so a script can still index it and gets nil
    // for each field.
    if (!b) {
        lua_newtable(L);
        return 1;
    }
    lua_createtable(L, 0, 11);
    SetIntegerField(L, "bodies_this_frame", b->bodies_this_frame);
    SetIntegerField(L, "most_bodies_in_a_frame", b->most_bodies_in_a_frame);
    SetIntegerField(L, "queued", b->queued);
    SetIntegerField(L, "loose", b->loose);
    SetIntegerField(L, "asleep", b->asleep);
    SetIntegerField(L, "culled", b->culled);
    SetIntegerField(L, "killed", b->killed);
    SetIntegerField(L, "fell", b->fell);
    SetIntegerField(L, "released", b->released);
    SetIntegerField(L, "links_broken", b->links_broken);
    SetIntegerField(L, "structures", b->structures);
    return 1;
}

// Sets the options given and then returns the whole budget, so a script sees the values after the
// limits below were applied. Called without options it only reads.
int DestructionBudget(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Breakables* b = host.context->breakables;
    if (!b) {
        lua_newtable(L);
        return 1;
    }
    if (args[0].given) {
        const int options = args[0].index;
        int32_t n = 0;
        // The lower bounds are handled here and the upper one is passed to CapCount.
        // bodies_per_frame never goes below 1, so 0 or -4 becomes 1; max_debris may reach 0, so -4
        // becomes 0.
        if (ReadIntegerOption(L, options, "bodies_per_frame", n))
            b->bodies_per_frame = n < 2 ? 1 : CapCount(host, "destruction.budget: bodies_per_frame", n, kMaxBudgetBodies);
        if (ReadIntegerOption(L, options, "max_debris", n))
            b->max_debris = n <= 0 ? 0 : CapCount(host, "destruction.budget: max_debris", n, kMaxBudgetBodies);
        ReadFiniteNumberOption(L, options, "cull_distance", b->cull_distance);
        ReadFiniteNumberOption(L, options, "cull_volume", b->cull_volume);
        ReadFiniteNumberOption(L, options, "box_volume", b->box_volume);
    }
    PushBudget(L, *b);
    return 1;
}

int DebrisLimit(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Breakables* b = host.context->breakables;
    if (!b) {
        lua_newtable(L);
        return 1;
    }
    // A negative limit becomes 0. Without an argument the limit is left alone, and the table below
    // reports what is in force either way.
    if (args[0].given) b->debris_limit = std::max<int32_t>(0, Integer32(args[0].integer));
    lua_createtable(L, 0, 2);
    SetIntegerField(L, "limit", b->debris_limit);
    SetIntegerField(L, "loose", b->loose_breakable_pieces);
    return 1;
}

// ---- breakables

uint32_t ShatterSeed(lua_State* L, int options, const std::string& name) {
    // The seed comes from the name unless the options hold a number, so the same name starts from
    // the same seed on each run. Passing 0 for options means there is no table to look in.
    uint32_t seed = ShatterSeedOf(name);
    if (options && PushOption(L, options, "seed") == LUA_TNUMBER) {
        if (lua_isinteger(L, -1)) {
            // The integer keeps its low 32 bits, so -1 becomes 4294967295. Integers are taken
            // apart from floats because going through a double would lose digits of large ones.
            seed = static_cast<uint32_t>(lua_tointeger(L, -1));
        } else if (const double value = lua_tonumber(L, -1); std::isfinite(value)) {
            // A float is rounded to the nearest whole number, so 2.7 gives seed 3; NaN and
            // infinity leave the name's seed.
            seed = static_cast<uint32_t>(static_cast<int64_t>(std::llround(value)));
        }
    }
    // PushOption leaves a value on the stack whatever its type, so the pop depends only on whether
    // there was a table to ask.
    if (options) lua_pop(L, 1);
    return seed;
}

// Returns the number of pieces, or 0 for an entity that is dead or has no mesh to cut. It may be
// called again: strength and lifetime are then updated, but the object isn't cut a second time.
int EntityBreakable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    Scene& scene = *host.scene();
    if (!host.EntityAlive(e) || !scene.registry.all_of<MeshRenderer>(e)) {
        lua_pushinteger(L, 0);
        return 1;
    }
    // An existing component is kept, with the damage it has taken and its broken flag; a fresh one
    // is made only the first time.
    Breakable& breakable = scene.registry.get_or_emplace<Breakable>(e);
    const int options = args[0].given ? args[0].index : 0;
    if (options) {
        ReadFiniteNumberOption(L, options, "strength", breakable.strength);
        ReadFiniteNumberOption(L, options, "lifetime", breakable.lifetime);
    }
    // Made before (by an earlier call or the level): the pieces there are the answer.
    lua_Integer made = 0;
    scene.registry.view<BreakablePiece, Parent>().each([&](entt::entity, BreakablePiece&, Parent& parent) {
        if (parent.parent == e) ++made;
    });
    // If the first call made 12 pieces and a later one asks for 50, the answer is still 12 and the
    // new count and seed are ignored. The broken flag is tested too, so that a broken object with
    // no pieces left isn't cut anew.
    if (made > 0 || breakable.broken) {
        lua_pushinteger(L, made);
        return 1;
    }
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    const uint32_t seed = ShatterSeed(L, options, name ? name->name : std::string());
    int32_t pieces = kDefaultShatterPieces;
    if (options) {
        ReadIntegerOption(L, options, "pieces", pieces);
        // The cap is applied to what the options ask for; a call without options uses the default
        // count as it is.
        pieces = CapCount(host, "breakable: pieces", pieces, kMaxShatterPieces);
    }
    lua_pushinteger(L, ShatterObject(scene, e, pieces, seed));
    return 1;
}

int EntityUnbreak(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    const Breakable* breakable = host.EntityAlive(e) ? host.scene()->registry.try_get<Breakable>(e) : nullptr;
    // The result says whether the object is broken and its repair is queued, not that it is whole
    // again. Asking twice before the queue is handled returns true both times but adds the entity
    // once.
    const bool asked = breakable && breakable->broken;
    std::vector<entt::entity>& list = host.context->unbreak_requests;
    if (asked && std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
    lua_pushboolean(L, asked);
    return 1;
}

// ---- damage

int EntityDamageable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Damage* damage = host.context->damage;
    if (!damage || !host.EntityAlive(args.Self())) return 0;
    // Settings start from the struct's defaults, so a call without options makes the object
    // damageable with those. Nothing happens without a damage model or a live entity.
    DamageableSettings s;
    if (args[0].given) {
        const int options = args[0].index;
        ReadFiniteNumberOption(L, options, "strength", s.strength);
        ReadFiniteNumberOption(L, options, "toughness", s.toughness);
        ReadFiniteNumberOption(L, options, "max_depth", s.max_depth);
        ReadFiniteNumberOption(L, options, "radius", s.radius);
    }
    damage->MakeDamageable(*host.scene(), args.Self(), s);
    return 0;
}

int EntityDetachable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Damage* damage = host.context->damage;
    if (!damage || !host.EntityAlive(args.Self())) return 0;
    DetachableSettings s;
    if (args[0].given) {
        const int options = args[0].index;
        ReadFiniteNumberOption(L, options, "strength", s.strength);
        float hinge = 0.0f;
        // The hinge option is a strength and a switch in one: a positive number turns the hinge on
        // and sets how much it holds, while 0 or a negative number leaves the hinge settings at
        // their defaults.
        if (ReadFiniteNumberOption(L, options, "hinge", hinge) && hinge > 0.0f) {
            s.hinge = true;
            s.hinge_strength = hinge;
        }
        ReadFiniteNumberOption(L, options, "lifetime", s.lifetime);
    }
    damage->MakeDetachable(*host.scene(), args.Self(), s);
    return 0;
}

// Sends a hit to the first model that claims the entity: structure, then breakable, then the
// damage model. Returns true if one took it. The order matters, because an entity that belongs to
// a structure never has its own Breakable charged.
int EntityDamage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    const entt::entity e = args.Self();
    const glm::vec3 script_point = args[0].vector;
    const float strength = args[1].number;
    const bool radius_given = args[2].given && std::isfinite(args[2].number);
    bool taken = false;
    if (host.EntityAlive(e) && IsFiniteVector(script_point) && std::isfinite(strength)) {
        Scene& scene = *host.scene();
        const glm::vec3 point = ZUpToYUp(script_point);
        if (context.breakables && context.breakables->FindRoot(scene, e) != entt::null) {
            // Structure hits are only queued, so the structure's state doesn't change during this
            // call.
            context.structure_hits.push_back(
                {e, point, strength, radius_given ? args[2].number : kDefaultStructureHitRadius});
            taken = true;
        } else if (Breakable* breakable = scene.registry.try_get<Breakable>(e)) {
            // A broken object takes no more damage and the result is false; the hit doesn't pass
            // on to the damage model either.
            if (!breakable->broken) {
                breakable->damage_taken += strength;
                // Two hits past its strength in one frame break it once.
                if (breakable->damage_taken >= breakable->strength && !AlreadyQueuedToBreak(context, e))
                    context.pending_breaks.push_back({e, point, std::max(breakable->strength, strength)});
                taken = true;
            }
        } else if (context.damage) {
            const entt::entity root = context.damage->RootOf(scene, e);
            if (root != entt::null) {
                ScriptDamageEvents events(context.scripts);
                // This path acts at once, unlike the two above: on_damage and on_part_lost
                // handlers can be fired before the call returns. A radius of 0 stands for one that
                // wasn't given.
                context.damage->ApplyHit(scene, context.physics, &events, root, point, strength,
                                         radius_given ? args[2].number : 0.0f, context.game_time);
                taken = true;
            }
        }
    }
    lua_pushboolean(L, taken);
    return 1;
}

int EntityDetach(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    const entt::entity e = args.Self();
    bool off = false;
    if (context.damage && host.EntityAlive(e)) {
        Scene& scene = *host.scene();
        // The force is at least 1, so 0 or -5 becomes 1, while a missing or non-finite force
        // becomes 200.
        const float force = std::max(1.0f, args[0].given && std::isfinite(args[0].number) ? args[0].number
                                                                                           : kDefaultDetachForce);
        // The engine's y axis points up, so the point lies 0.3 below the part's world position.
        const glm::vec3 point = glm::vec3(scene.WorldMatrix(e)[3]) - glm::vec3(0.0f, kDetachDrop, 0.0f);
        ScriptDamageEvents events(context.scripts);
        // Detaching happens within this call, and on_part_lost can be fired before it returns. The
        // result is whether DetachPart took the part off.
        off = context.damage->DetachPart(scene, context.physics, &events, e, point, force, context.game_time);
    }
    lua_pushboolean(L, off);
    return 1;
}

int EntityRepair(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // Applied at once and without a result, whereas EntityUnbreak queues its request; without a
    // damage model or a live entity the call does nothing.
    if (host.context->damage && host.EntityAlive(args.Self()))
        host.context->damage->Repair(*host.scene(), host.context->physics, args.Self());
    return 0;
}

// Reads the damage state as a property: nil for an entity that is neither a part nor under a
// damageable root, otherwise a new table. The table is a snapshot, so writing to it changes
// nothing in the game.
int EntityDamageState(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const Damage* damage = host.context->damage;
    if (!damage || !host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    const Registry& registry = host.scene()->registry;
    const DamagePart* part = registry.try_get<DamagePart>(e);
    const entt::entity root = damage->RootOf(*host.scene(), e);
    if (!part && root == entt::null) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 5);
    // A part that has a root gets both halves: its own numbers under "part", and beside them those
    // of the object it belongs to. A part without a root has just the "part" table.
    if (part) {
        lua_createtable(L, 0, 4);
        SetNumberField(L, "taken", part->damage_taken);
        SetNumberField(L, "strength", part->strength);
        SetBoolField(L, "hinged", part->hinged);
        SetBoolField(L, "lost", part->lost);
        lua_setfield(L, -2, "part");
    }
    if (root != entt::null) {
        // The root may be another entity than the one asked, so health, level, dents and
        // parts_lost describe the whole object. registry.get requires the component, so this
        // relies on RootOf returning null or an entity with a Damageable.
        const Damageable& d = registry.get<Damageable>(root);
        SetNumberField(L, "health", d.health);
        SetIntegerField(L, "level", d.level);
        SetIntegerField(L, "dents", static_cast<lua_Integer>(d.dents.size()));
        SetIntegerField(L, "parts_lost", d.parts_lost);
    }
    return 1;
}

} // namespace api

} // namespace kx
