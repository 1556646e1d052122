// World functions whose whole body is the call: the crowd queries, the anchor field, the
// checkpoint, an entity's buoyancy factor and the sound handle's
// stop and detach.
#include <cmath>

#include "base/Axes.h"
#include "gameplay/Crowds.h"
#include "physics/PhysicsWorld.h"
#include "scene/components/Transform.h"
#include "scene/components/Audio.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

bool LiveSound(ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) && host.scene()->registry.all_of<SoundSource>(e);
}

} // namespace

namespace api {

int CrowdsWalkable(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Crowds* crowds = host.context->crowds;
    const int group = static_cast<int>(args[0].integer) - 1;
    const bool asked = crowds && IsFiniteVector(args[1].vector);
    lua_pushinteger(L, asked ? crowds->Walkable(group, ZUpToYUp(args[1].vector)) : 0);
    return 1;
}

int CrowdsCentre(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Crowds* crowds = host.context->crowds;
    PushVec3(L, crowds ? ToScriptAxes(crowds->Centre(static_cast<int>(args[0].integer) - 1)) : glm::vec3(0.0f));
    return 1;
}

int DestructionAnchorField(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    const glm::vec3 centre = args[0].vector, half = args[1].vector;
    if (!IsFiniteVector(centre) || !IsFiniteVector(half)) return 0;
    const glm::vec3 c = ZUpToYUp(centre);
    const glm::vec3 h(std::abs(half.x), std::abs(half.z), std::abs(half.y));
    DestructionField field;
    field.kind = DestructionField::kAnchor;
    field.min = c - h;
    field.max = c + h;
    host.context->destruction_fields.push_back(field);
    return 0;
}

int SetCheckpoint(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    GameContext& context = *host.context;
    glm::vec3 point(0.0f);
    if (args[0].given) {
        if (!IsFiniteVector(args[0].vector)) return 0;
        point = ZUpToYUp(args[0].vector);
    } else {
        // Without a player there is no position to keep.
        if (!host.EntityAlive(context.player_entity)) return 0;
        point = host.scene()->registry.get<Transform>(context.player_entity).position;
    }
    context.checkpoint_set = true;
    context.checkpoint = point;
    return 0;
}

int EntityBuoyancy(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // Stored for the handle as it is; a gone entity's entry leaves with its destruction.
    if (host.context->physics && std::isfinite(args[0].number))
        host.context->physics->buoyancy[args.Self()] = args[0].number;
    return 0;
}

int SoundHandleStop(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (LiveSound(host, args.Self())) StopEntitySound(*host.context, args.Self());
    return 0;
}

int SoundHandleDetach(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (LiveSound(host, args.Self())) host.scene()->Unparent(args.Self());
    return 0;
}

} // namespace api

} // namespace kx
