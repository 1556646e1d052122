// The Entity members that aim a character's head, hands, torso, feet, bone chains and whole body
// at targets, give one bone a fixed extra rotation, and tell where the eyes are. They fill the
// character's kx::CharacterIK and the bones' kx::BoneOffset, which the per-frame posing reads.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/Log.h"
#include "gameplay/CharacterIk.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// Stores what scripts ask of a character in its CharacterIK and in the BoneOffset of single bones.
// Most members get the component from CharacterIKForScript, read their own options and pass the
// target to SetIkTarget, whose result tells the script whether the slot is now active. When
// options are given, most of them go back to their defaults before being read, so a key left out
// doesn't keep its earlier value; without options those settings stay. Points are checked to be
// finite and turned into engine axes on the way in. The bone_offset and eye position members work
// apart from that component.
constexpr std::size_t kMaxChains = 32;        // ik_chain's chains a character
constexpr std::int32_t kMinChainBones = 2;
constexpr std::int32_t kMaxChainBones = 16;
constexpr std::int32_t kMinIterations = 1;
constexpr std::int32_t kMaxIterations = 64;
constexpr float kCloseOnPoint = 0.02f;        // close = true with a point target
// Bounds the walk up the parents, so it ends even if the links form a loop.
constexpr int kMaxParentSteps = 64;
constexpr std::size_t kMaxWarningsKept = 256; // distinct warnings said once each
// Compared with the absolute dot product of two unit quaternions, the cosine of half the angle
// between them: 0.999999 lets through about 0.16 degrees.
constexpr double kSameRotation = 0.999999;
// The order must match the slots of CharacterIK::effectors, which EntityFullBodyIk fills by the
// same index.
const char* const kEffectors[] = {"left_hand", "right_hand", "left_foot", "right_foot", "head"};
constexpr const char* kRotationWarning = "bone_offset: the rotation is a vec3 of degrees or a {w, x, y, z} quaternion";

bool Finite(const glm::quat& q) {
    return std::isfinite(q.w) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
}

// A finite vec3 option in engine axes.
bool ReadPoint(lua_State* L, int options, const char* key, glm::vec3& out) {
    glm::vec3 v(0.0f);
    // A non-finite vector is treated like a missing one, and `out` keeps its value.
    if (!ReadVec3Option(L, options, key, v) || !IsFiniteVector(v)) return false;
    out = ZUpToYUp(v);
    return true;
}

// Warnings a script could cause every frame are said once a run each.
void WarnOnce(ScriptSystem::Impl& host, const std::string& text) {
    // Once the set is full, new texts are dropped without being logged. That bounds both set and
    // log, as some texts contain names chosen by the script.
    if (host.character_warnings_said.size() >= kMaxWarningsKept) return;
    if (host.character_warnings_said.insert(text).second) Log(LogLevel::Warn, "%s", text.c_str());
}

int PushBool(lua_State* L, bool value) {
    lua_pushboolean(L, value);
    return 1;
}

// 0 can stand for "no options" because Lua's stack positions start at 1.
int OptionsAt(const CallArg& arg) { return arg.given ? arg.index : 0; }

// A quaternion {w, x, y, z} by array position (missing or non-number entries: w 1, the rest 0).
glm::quat QuaternionFromTable(lua_State* L, int table) {
    float parts[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 4; ++i) {
        lua_rawgeti(L, table, i + 1);
        // Only real numbers count; a numeric string such as "1" is passed over like a missing
        // entry.
        if (lua_type(L, -1) == LUA_TNUMBER) parts[i] = lua::NarrowToFloat(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    return glm::quat(parts[0], parts[1], parts[2], parts[3]);
}

// Normalised, or false for a zero or non-finite quaternion.
bool Normalised(glm::quat q, glm::quat& out) {
    const float length = glm::length(q);
    // Very large finite components can overflow the length to infinity, so the length is tested as
    // well as the parts.
    if (!std::isfinite(length) || length <= 0.0f || !Finite(q)) return false;
    out = q / length;
    return true;
}

// Euler degrees about the bone's own axes: x pitch, y yaw, z roll.
glm::vec3 EulerDegrees(const glm::quat& q) { return glm::degrees(glm::eulerAngles(q)); }

// qZ * qY * qX from degrees about the bone's own axes.
glm::quat FromDegrees(const glm::vec3& degrees) {
    const glm::quat qx = glm::angleAxis(glm::radians(degrees.x), glm::vec3(1.0f, 0.0f, 0.0f));
    const glm::quat qy = glm::angleAxis(glm::radians(degrees.y), glm::vec3(0.0f, 1.0f, 0.0f));
    const glm::quat qz = glm::angleAxis(glm::radians(degrees.z), glm::vec3(0.0f, 0.0f, 1.0f));
    // The x turn is applied first, then y, then z, the order EulerDegrees takes apart again.
    return glm::normalize(qz * qy * qx);
}

// Whether `e`'s chain of parents reaches `root` (a strict descendant), within 64 steps.
bool StrictlyBelow(const Registry& registry, entt::entity e, entt::entity root) {
    entt::entity at = e;
    for (int step = 0; step < kMaxParentSteps; ++step) {
        const Parent* link = registry.try_get<Parent>(at);
        // A parent that has been destroyed ends the chain, and the entity counts as not below the
        // root.
        if (!link || !registry.valid(link->parent)) return false;
        if (link->parent == root) return true;
        at = link->parent;
    }
    return false;
}

// The bone of that name under `root`: the entities of the name from the last name slot to the
// first, the first that lies below it.
entt::entity FindBoneBelow(const Scene& scene, entt::entity root, const std::string& name) {
    // Both routes must pick the same bone, whether or not the scene has a name index. With two
    // matching bones at name slots 3 and 9, each returns the one at 9.
    const Storage<NameComponent>* names = scene.registry.find_storage<NameComponent>();
    if (!names) return entt::null;
    if (scene.name_index) {
        const auto list = scene.name_index->exact.find(name);
        if (list == scene.name_index->exact.end()) return entt::null;
        std::vector<entt::entity> candidates;
        // Index entries without a name component are dropped first, because the sort below asks
        // the storage for each candidate's position.
        for (entt::entity e : list->second)
            if (names->try_get(e)) candidates.push_back(e);
        // Highest slot first, to match the backward scan used when there's no index.
        std::sort(candidates.begin(), candidates.end(),
                  [&](entt::entity a, entt::entity b) { return names->index(a) > names->index(b); });
        for (entt::entity e : candidates)
            if (StrictlyBelow(scene.registry, e, root)) return e;
        return entt::null;
    }
    for (std::size_t pos = names->size(); pos > 0; --pos) {
        const entt::entity e = names->data()[pos - 1];
        if (names->get(e).name == name && StrictlyBelow(scene.registry, e, root)) return e;
    }
    return entt::null;
}

int PushOffset(lua_State* L, const BoneOffset* offset) {
    if (offset)
        PushVec3(L, EulerDegrees(offset->offset));
    else
        lua_pushnil(L);
    return 1;
}

} // namespace

namespace api {

CharacterIK* CharacterIKForScript(ScriptSystem::Impl& host, entt::entity e) {
    if (!host.EntityAlive(e)) return nullptr;
    Registry& registry = host.scene()->registry;
    entt::entity character = e;
    // A script holding the player entity means the body it currently controls, so the component
    // goes there if that body is valid; otherwise it stays on the entity itself.
    if (e == host.context->player_entity && host.context->player_entity_of) {
        const entt::entity body = host.context->player_entity_of();
        if (body != entt::null && registry.valid(body)) character = body;
    }
    // Created on first use, even by a call that only turns something off. The reference points
    // into registry storage, so use it within the call and don't keep it.
    return &registry.get_or_emplace<CharacterIK>(character);
}

// `target` and `options` are stack positions, with 0 for not given. An entity needs a Transform to
// count; failing that a finite point is tried, and anything else switches the slot off.
bool SetIkTarget(lua_State* L, ScriptSystem::Impl& host, IkTarget& slot, int target, int options) {
    const Registry& registry = host.scene()->registry;
    entt::entity entity = entt::null;
    const glm::vec3* point = target ? TestVec3(L, target) : nullptr;
    if (target && ScriptSystem::Impl::ToEntity(L, target, entity) && registry.valid(entity) &&
        registry.all_of<Transform>(entity)) {
        // The captured offset belongs to one entity. Naming the same entity again, as a script may
        // do every frame, keeps it; a different one forces a new capture.
        if (entity != slot.entity) slot.offset_captured = false;
        slot.entity = entity;
        slot.active = true;
    } else if (point && IsFiniteVector(*point)) {
        slot.entity = entt::null;
        slot.point = ZUpToYUp(*point);
        slot.active = true;
    } else {
        // Entity and point stay as they were, so aiming at the same entity later still finds its
        // captured offset.
        slot.active = false;
    }
    if (options) {
        // Weight and rotate return to their defaults whenever options are given, while a pole
        // stays until another one replaces it.
        slot.weight = 1.0f;
        ReadFiniteNumberOption(L, options, "weight", slot.weight);
        slot.rotate = false;
        ReadBoolOption(L, options, "rotate", slot.rotate);
        glm::vec3 pole(0.0f);
        if (ReadPoint(L, options, "pole", pole)) {
            slot.has_pole = true;
            slot.pole = pole;
        }
        bool instant = false;
        // Puts the current weight straight at its end value: with weight 0.8 that's 0.8 for an
        // active slot and 0 for one just switched off. It has to follow the reading of weight.
        if (ReadBoolOption(L, options, "instant", instant) && instant)
            slot.current = slot.active ? slot.weight : 0.0f;
    }
    return slot.active;
}

int EntityFootIk(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CharacterIK* ik = CharacterIKForScript(host, args.Self());
    if (!ik) return 0;
    const int setting = args[0].index;
    const int type = lua_type(L, setting);
    // Only nothing, nil and false turn it off; a number, even 0, turns it on as in Lua's own truth
    // rule.
    ik->foot_enabled = !(type == LUA_TNONE || type == LUA_TNIL || (type == LUA_TBOOLEAN && !lua_toboolean(L, setting)));
    // Just a table resets weight and step. A plain true switches the feet on with the values they
    // last had.
    if (type == LUA_TTABLE) {
        ik->foot_weight = 1.0f;
        ReadFiniteNumberOption(L, setting, "weight", ik->foot_weight);
        ik->max_step = 0.5f;
        ReadFiniteNumberOption(L, setting, "max_step", ik->max_step);
    }
    return 0;
}

int EntityHeadLook(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CharacterIK* ik = CharacterIKForScript(host, args.Self());
    if (!ik) return PushBool(L, false);
    const int options = OptionsAt(args[1]);
    if (options) {
        ik->max_angle = 70.0f;
        ReadFiniteNumberOption(L, options, "max_angle", ik->max_angle);
        ik->max_pitch = -1.0f;
        ReadFiniteNumberOption(L, options, "max_pitch", ik->max_pitch);
        float chest = 1.0f;
        ReadFiniteNumberOption(L, options, "chest", chest);
        // Clamped after reading, so chest = 1.5 is stored as 1. A non-finite entry is left to
        // ReadFiniteNumberOption.
        ik->chest = std::clamp(chest, 0.0f, 1.0f);
        std::string relative_to = "body";
        ReadStringOption(L, options, "relative_to", relative_to);
        ik->relative_to_chest = relative_to == "chest";
        // An unknown word is reported but doesn't end the call: the line above has already treated
        // it as "body".
        if (relative_to != "chest" && relative_to != "body")
            host.ReportError("head_look", "relative_to is \"body\" or \"chest\", not \"" + relative_to + "\"");
    }
    return PushBool(L, SetIkTarget(L, host, ik->look, args[0].index, options));
}

int EntityHandIk(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CharacterIK* ik = CharacterIKForScript(host, args.Self());
    if (!ik) return PushBool(L, false);
    // Any text other than "right" selects the left hand.
    IkTarget& hand = ik->hands[args[0].text == "right" ? 1 : 0];
    // Cleared on every call, with or without options, so a grip's rotation, frame, palm aim and
    // closing last only until the next call for that hand.
    hand.has_rotation = false;
    hand.has_frame = false;
    hand.aim_palm = false;
    hand.close = -1.0f;
    const int target = args[1].index;
    const int options = OptionsAt(args[2]);
    if (options) {
        const int type = PushOption(L, options, "rotation");
        const glm::vec3* degrees = TestVec3(L, -1);
        glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
        // A vec3 is read as degrees, a table as a quaternion in script axes. A zero or non-finite
        // one leaves has_rotation false and the hand without a set rotation.
        if (degrees && IsFiniteVector(*degrees)) {
            hand.rotation = QuatFromEulerDegrees(degrees->x, degrees->y, degrees->z);
            hand.has_rotation = true;
        } else if (type == LUA_TTABLE && Normalised(ZUpToYUpRotation(QuaternionFromTable(L, lua_gettop(L))), rotation)) {
            hand.rotation = rotation;
            hand.has_rotation = true;
        }
        lua_pop(L, 1);
        glm::vec3 fingers(0.0f), palm(0.0f);
        // The frame needs both directions; if either is missing or not finite, neither is stored.
        if (ReadPoint(L, options, "fingers", fingers) && ReadPoint(L, options, "palm", palm)) {
            hand.has_frame = true;
            hand.fingers = fingers;
            hand.palm = palm;
        }
        std::string at = "wrist";
        ReadStringOption(L, options, "at", at);
        hand.aim_palm = at == "palm";
        const int close = PushOption(L, options, "close");
        if (close == LUA_TBOOLEAN) {
            entt::entity held = entt::null;
            // False gives 0. True gives 0.02 for a point, but -1 for an entity, the same value as
            // when close isn't set. `target` is an absolute position, so the value pushed on top
            // doesn't shift it.
            hand.close = !lua_toboolean(L, -1) ? 0.0f : ScriptSystem::Impl::ToEntity(L, target, held) ? -1.0f : kCloseOnPoint;
        } else if (close == LUA_TNUMBER) {
            const float value = lua::NarrowToFloat(lua_tonumber(L, -1));
            // Negative numbers become 0, which keeps them apart from the -1 of an unset value; a
            // non-finite number leaves that -1 in place.
            if (std::isfinite(value)) hand.close = std::max(0.0f, value);
        }
        lua_pop(L, 1);
    }
    return PushBool(L, SetIkTarget(L, host, hand, target, options));
}

int EntityTorsoTwist(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CharacterIK* ik = CharacterIKForScript(host, args.Self());
    if (!ik) return PushBool(L, false);
    // An explicit call takes the twist over from the aim, even when its target is nil.
    ik->torso_from_aim = false;
    const int options = OptionsAt(args[1]);
    if (options) {
        ik->torso_max_angle = 60.0f;
        ReadFiniteNumberOption(L, options, "max_angle", ik->torso_max_angle);
    }
    return PushBool(L, SetIkTarget(L, host, ik->torso, args[0].index, options));
}

int EntityIkChain(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CharacterIK* ik = CharacterIKForScript(host, args.Self());
    if (!ik) return PushBool(L, false);
    const std::string tip(args[0].text);
    // The tip's name identifies a chain, so a second call for the same tip changes that chain and
    // adds none.
    auto chain = std::find_if(ik->chains.begin(), ik->chains.end(), [&](const IkChain& c) { return c.name == tip; });
    if (chain == ik->chains.end()) {
        // The limit is met only by new tips; the 32 chains already there can still be aimed.
        // Switching a chain off doesn't remove it here, so it goes on counting.
        if (ik->chains.size() >= kMaxChains) {
            WarnOnce(host, "ik_chain: a character has at most 32 chains; a new tip bone isn't added");
            return PushBool(L, false);
        }
        IkChain added;
        added.name = tip;
        ik->chains.push_back(std::move(added));
        // push_back may move the vector's storage, so the iterator is taken again after it.
        chain = ik->chains.end() - 1;
    }
    const int options = OptionsAt(args[2]);
    if (options) {
        std::int32_t bones = kMinChainBones;
        ReadIntegerOption(L, options, "bones", bones);
        // bones = 1 becomes 2 and bones = 40 becomes 16. A call without options leaves the chain's
        // count alone.
        chain->bones = std::clamp(bones, kMinChainBones, kMaxChainBones);
    }
    return PushBool(L, SetIkTarget(L, host, chain->target, args[1].index, options));
}

int EntityFullBodyIk(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    CharacterIK* ik = CharacterIKForScript(host, args.Self());
    if (!ik) return 0;
    const int options = args[0].index;
    ik->full_body = lua_type(L, options) == LUA_TTABLE;
    if (!ik->full_body) {
        // Without this the five slots would still be marked active the next time something reads
        // them.
        for (IkTarget& effector : ik->effectors) effector.active = false;
        return 0;
    }
    for (int i = 0; i < 5; ++i) {
        lua_getfield(L, options, kEffectors[i]);
        // Each effector gets the whole table as its options, so weight, rotate, pole and instant
        // are shared by all five. A name missing from the table pushes nil, which switches its
        // slot off.
        SetIkTarget(L, host, ik->effectors[i], lua_gettop(L), options);
        lua_pop(L, 1);
    }
    ik->pin_feet = true;
    ReadBoolOption(L, options, "pin_feet", ik->pin_feet);
    ik->full_body_weight = 1.0f;
    ReadFiniteNumberOption(L, options, "weight", ik->full_body_weight);
    std::int32_t iterations = 12;
    ReadIntegerOption(L, options, "iterations", iterations);
    // An iterations value of 0 becomes 1 and 100 becomes 64; left out, it's 12.
    ik->iterations = std::clamp(iterations, kMinIterations, kMaxIterations);
    bool instant = false;
    // Must come after the weight has been read, since that's the value it jumps to.
    if (ReadBoolOption(L, options, "instant", instant) && instant) ik->full_body_current = ik->full_body_weight;
    return 0;
}

int EntityBoneOffset(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    Scene& s = *host.scene();
    const int first = args.rest;
    const int count = args.RestCount();
    entt::entity bone = e;
    // 0 means no rotation was passed, which makes the call a plain query. A leading string names a
    // bone and moves the rotation one place on; without it the entity itself is the bone.
    int rotation = count >= 1 ? first : 0;
    if (count >= 1 && lua_type(L, first) == LUA_TSTRING) {
        const std::string name = lua_tostring(L, first);
        bone = FindBoneBelow(s, e, name);
        if (bone == entt::null) {
            // The name is cut to 256 bytes so that a very long one can't fill the log or the set
            // of warnings said.
            WarnOnce(host, "bone_offset: no bone named \"" + name.substr(0, 256) + "\" under it");
            lua_pushnil(L);
            return 1;
        }
        rotation = count >= 2 ? first + 1 : 0;
    }
    if (rotation == 0) return PushOffset(L, s.registry.try_get<BoneOffset>(bone));

    const int type = lua_type(L, rotation);
    // An explicit nil or false removes the offset, unlike leaving the argument out, which was
    // answered above.
    if (type == LUA_TNIL || (type == LUA_TBOOLEAN && !lua_toboolean(L, rotation))) {
        if (const BoneOffset* offset = s.registry.try_get<BoneOffset>(bone)) {
            Transform* t = s.registry.try_get<Transform>(bone);
            // The offset is taken out only if the bone still holds the rotation last written with
            // it; if something else has turned the bone since, that stays. About one axis, 40
            // degrees written with 30 applied goes back to 10. The absolute value is needed
            // because q and -q are the same rotation.
            if (offset->has_applied && t && std::abs(glm::dot(t->rotation, offset->written)) > kSameRotation)
                t->rotation = glm::normalize(offset->written * glm::inverse(offset->applied));
            // Comes last because `offset` points into the component being removed.
            s.registry.remove<BoneOffset>(bone);
        }
        lua_pushnil(L);
        return 1;
    }
    glm::quat q(1.0f, 0.0f, 0.0f, 0.0f);
    const glm::vec3* degrees = TestVec3(L, rotation);
    bool usable = false;
    if (degrees) {
        usable = IsFiniteVector(*degrees);
        // No axis change here, unlike hand_ik: the angles are about the bone's own axes.
        if (usable) q = FromDegrees(*degrees);
    } else if (type == LUA_TTABLE) {
        usable = Normalised(QuaternionFromTable(L, rotation), q);
    }
    if (!usable) {
        WarnOnce(host, kRotationWarning);
        lua_pushnil(L);
        return 1;
    }
    BoneOffset& offset = s.registry.get_or_emplace<BoneOffset>(bone);
    // Only the wanted offset is replaced. The record of what was last applied and written stays,
    // since removal needs it to undo the turn.
    offset.offset = q;
    return PushOffset(L, &offset);
}

int EntityEyePosition(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    glm::vec3 eyes(0.0f);
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        lua_pushboolean(L, 0);
        return 2;
    }
    // A living entity gets a position even when `found` is false, so scripts must look at the
    // second result; only a dead one gives nil.
    const bool found = host.scene()->EyePosition(e, eyes);
    PushVec3(L, ToScriptAxes(eyes));
    lua_pushboolean(L, found);
    return 2;
}

} // namespace api

} // namespace kx
