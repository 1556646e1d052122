// Copies and removals of whole entity trees while scripts may be attached to them, the lookup of
// an entity's interaction prompt, and the groups of objects that belong with an object.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "physics/PhysicsWorld.h"
#include "render/Renderer.h"
#include "scene/Components.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

using ChildLists = std::unordered_map<entt::entity, std::vector<entt::entity>, EntityHash>;

// Every entity with a kx::Parent under its parent, in the order of the parent storage.
ChildLists ParentChildLists(const Registry& registry) {
    ChildLists children;
    for (entt::entity e : registry.view<Parent>()) children[registry.get<Parent>(e).parent].push_back(e);
    return children;
}

// The entity first, then breadth first what the lists hang under each entity reached, each
// entity once (so cycles end).
std::vector<entt::entity> BreadthFirst(entt::entity entity, const ChildLists& lists) {
    // Marked by entity index: the lists hold live entities only, and no two share an index.
    std::vector<bool> reached;
    auto firstReach = [&reached](entt::entity e) {
        const size_t index = entt::to_entity(e);
        if (index >= reached.size()) reached.resize(std::max<size_t>(index + 1, reached.size() * 2));
        if (reached[index]) return false;
        reached[index] = true;
        return true;
    };
    std::vector<entt::entity> order{entity};
    if (entity != entt::null) firstReach(entity);
    for (size_t i = 0; i < order.size(); ++i) {
        const auto found = lists.find(order[i]);
        if (found == lists.end()) continue;
        for (entt::entity e : found->second)
            if (firstReach(e)) order.push_back(e);
    }
    return order;
}

// What a copy's component is, by the copying rules: settings copied, run-time state at its
// defaults. A component without rules of its own is copied whole.
template <typename T>
T CopyOf(const T& source) {
    return source;
}
Breakable CopyOf(const Breakable& source) {
    Breakable b;
    b.strength = source.strength;
    b.lifetime = source.lifetime;
    return b;
}
BreakablePiece CopyOf(const BreakablePiece& source) {
    BreakablePiece p;
    p.level = source.level;
    return p;
}
PhysicsBody CopyOf(const PhysicsBody& source) {
    PhysicsBody b = source;
    b.body_id = -1;
    return b;
}
AnimGraph CopyOf(const AnimGraph& source) {
    AnimGraph g;
    g.text = source.text;  // the copy shares the definition and binds itself afresh
    g.def = source.def;
    g.tried = source.tried;
    return g;
}
Sprite CopyOf(const Sprite& source) {
    Sprite s = source;
    s.visible = true;
    return s;
}
Replicated CopyOf(const Replicated& source) {
    Replicated r;
    r.source = source.source;
    return r;
}
CharacterAnimation CopyOf(const CharacterAnimation& source) {
    CharacterAnimation a = source;
    const CharacterAnimation fresh;
    a.current.clear();
    a.last_position = fresh.last_position;
    a.has_position = fresh.has_position;
    a.speed = fresh.speed;
    a.air_time = fresh.air_time;
    return a;
}
ParticleEmitter CopyOf(const ParticleEmitter& source) {
    ParticleEmitter p = source;
    const ParticleEmitter fresh;
    p.bursts.clear();
    p.sim_key = fresh.sim_key, p.sim_index = fresh.sim_index, p.sim_flag = fresh.sim_flag;
    p.sim_count = fresh.sim_count, p.pending = fresh.pending, p.pending_time = fresh.pending_time;
    p.sim_word0 = fresh.sim_word0, p.sim_word1 = fresh.sim_word1, p.alive = fresh.alive;
    p.sim_ready = fresh.sim_ready;
    std::fill(std::begin(p.sim_values), std::end(p.sim_values), 0.0f);
    p.sim_resource.reset(), p.sim_resource2.reset();
    p.sim_handle0 = p.sim_handle1 = p.sim_handle2 = 0;
    p.sim_particles.clear(), p.sim_trail.clear(), p.ribbon_trail.clear();
    p.ribbon_head_present = false, p.ribbon_scroll_time = 0.0f;
    p.sim_time = fresh.sim_time, p.rate_carry = fresh.rate_carry, p.burst_done = fresh.burst_done;
    return p;
}
NavAgent CopyOf(const NavAgent& source) {
    NavAgent a;
    a.radius = source.radius, a.height = source.height, a.speed = source.speed, a.accel = source.accel;
    return a;
}
Vehicle CopyOf(const Vehicle& source) {
    Vehicle v = source;
    const Vehicle fresh;
    v.steering_part = fresh.steering_part;
    v.steering_rest = fresh.steering_rest;
    v.seat = fresh.seat;
    v.steering_ratio = fresh.steering_ratio;
    v.steering_searched = fresh.steering_searched;
    v.wheel_radius = fresh.wheel_radius;
    v.wheel_tube = fresh.wheel_tube;
    v.lamps.clear();  // the source's lamps; the copy finds its own
    v.lamp_state = fresh.lamp_state;
    v.body_id = fresh.body_id;
    return v;
}
GaitAnimation CopyOf(const GaitAnimation& source) {
    GaitAnimation g;
    g.gaits = source.gaits, g.speeds = source.speeds, g.speeds2 = source.speeds2, g.stand = source.stand;
    return g;
}
Cloth CopyOf(const Cloth& source) {
    Cloth c = source;
    c.built = false;
    return c;
}
Joint CopyOf(const Joint& source) {
    Joint j = source;
    const Joint fresh;
    j.made = fresh.made;
    j.broken = fresh.broken;
    j.impulse = fresh.impulse;
    j.wait_count = fresh.wait_count;
    j.warned_same_body = fresh.warned_same_body;
    return j;
}
HairGroom CopyOf(const HairGroom& source) {
    HairGroom h = source;
    h.slot = -1;
    h.buffers.reset();
    return h;
}

template <typename T>
void CopyComponent(Registry& registry, entt::entity source, entt::entity copy) {
    if (const T* component = registry.try_get<T>(source)) registry.emplace_or_replace<T>(copy, CopyOf(*component));
}

// A copy starts visible, also of an object a script hid; a breakable's pieces stay hidden until
// it breaks.
void CopyRenderer(Registry& registry, entt::entity source, entt::entity copy) {
    const MeshRenderer* mesh = registry.try_get<MeshRenderer>(source);
    if (!mesh) return;
    MeshRenderer m = *mesh;
    m.visible = !registry.all_of<BreakablePiece>(source);
    m.hidden = false;
    registry.emplace_or_replace<MeshRenderer>(copy, std::move(m));
}

// The components a copy takes, each as the copying rules want it.
void CopyComponents(Registry& registry, entt::entity source, entt::entity copy) {
    CopyRenderer(registry, source, copy);
    CopyComponent<Breakable>(registry, source, copy);
    CopyComponent<BreakablePiece>(registry, source, copy);
    CopyComponent<PhysicsBody>(registry, source, copy);
    CopyComponent<Light>(registry, source, copy);
    CopyComponent<Teleporter>(registry, source, copy);
    CopyComponent<ScenarioPoint>(registry, source, copy);
    CopyComponent<RagdollRig>(registry, source, copy);
    CopyComponent<AnimGraph>(registry, source, copy);
    CopyComponent<CustomProps>(registry, source, copy);
    CopyComponent<Sprite>(registry, source, copy);
    CopyComponent<Script>(registry, source, copy);
    CopyComponent<Replicated>(registry, source, copy);
    CopyComponent<CharacterAnimation>(registry, source, copy);
    CopyComponent<ParticleEmitter>(registry, source, copy);
    CopyComponent<NavAgent>(registry, source, copy);
    CopyComponent<Vehicle>(registry, source, copy);
    CopyComponent<GaitAnimation>(registry, source, copy);
    if (registry.all_of<Wheel>(source)) registry.emplace_or_replace<Wheel>(copy);
    CopyComponent<Cloth>(registry, source, copy);
    CopyComponent<Joint>(registry, source, copy);
    CopyComponent<HairGroom>(registry, source, copy);
}

// The joints among the copies name their bodies' objects: a name another copy bears points the
// reference at that copy (the last one made wins), so a copied door's leaves hang on the copied
// frame, not on the original.
void JoinCopiedJoints(Registry& registry, const std::vector<entt::entity>& created) {
    std::unordered_map<std::string, entt::entity> by_name;
    for (entt::entity e : created)
        if (const NameComponent* name = registry.try_get<NameComponent>(e)) by_name[name->name] = e;
    for (entt::entity e : created) {
        Joint* joint = registry.try_get<Joint>(e);
        if (!joint) continue;
        const auto link = [&](const std::string& name, entt::entity& body) {
            if (name.empty()) return;
            const auto found = by_name.find(name);
            if (found != by_name.end()) body = found->second;
        };
        link(joint->a, joint->body_a);
        link(joint->b, joint->body_b);
    }
}

} // namespace

// ---- copies

entt::entity ScriptSystem::Impl::CopyEntityTree(entt::entity source, const Transform& transform, entt::entity parent,
                                                std::vector<entt::entity>& created) {
    Scene& s = *scene();
    Registry& registry = s.registry;
    if (!registry.valid(source)) return entt::null;
    const ChildLists children = ParentChildLists(registry);
    // Depth first without recursion, so a deep chain can't exhaust the stack; each source once,
    // so parents that form a cycle end the walk.
    struct Step {
        entt::entity source;
        entt::entity parent;
        bool root;
    };
    std::vector<Step> steps{{source, parent, true}};
    std::unordered_set<entt::entity, EntityHash> copied;
    entt::entity root_copy = entt::null;
    while (!steps.empty()) {
        const Step step = steps.back();
        steps.pop_back();
        if (!registry.valid(step.source) || !copied.insert(step.source).second) continue;
        const NameComponent* name = registry.try_get<NameComponent>(step.source);
        const Transform* local = registry.try_get<Transform>(step.source);
        const Transform placement = step.root ? transform : (local ? *local : Transform{});
        const entt::entity copy = s.CreateEntity(name ? name->name : std::string(), placement);
        created.push_back(copy);
        if (step.parent != entt::null) registry.emplace_or_replace<Parent>(copy, Parent{step.parent});
        CopyComponents(registry, step.source, copy);
        if (step.root) root_copy = copy;
        // The children are copied in the reverse of their parent links' order: the last pushed
        // is the first taken.
        const auto found = children.find(step.source);
        if (found == children.end()) continue;
        for (entt::entity child : found->second) steps.push_back({child, copy, false});
    }
    return root_copy;
}

entt::entity ScriptSystem::Impl::CloneEntity(entt::entity source, const glm::vec3* script_position,
                                             const std::string& owner) {
    Scene& s = *scene();
    Registry& registry = s.registry;
    if (source == entt::null || !registry.valid(source)) return entt::null;
    Transform transform = Transform::FromMatrix(s.WorldMatrix(source));
    if (script_position) transform.position = ZUpToYUp(*script_position);
    std::vector<entt::entity> created;
    const entt::entity root = CopyEntityTree(source, transform, entt::null, created);
    if (root == entt::null) return entt::null;

    for (entt::entity e : created) {
        if (WorldTransform* world = registry.try_get<WorldTransform>(e)) world->world = s.WorldMatrix(e);
        EnsurePhysicsBody(*context, e);
    }
    JoinCopiedJoints(registry, created);
    for (entt::entity e : created) {
        if (registry.all_of<Vehicle>(e)) CreatePhysicsVehicle(*context, e);
        if (context->navigation && registry.all_of<NavAgent>(e)) AddNavAgent(*context, e);
    }
    for (entt::entity e : created) {
        if (!L() || !registry.valid(e) || FindInstance(e)) continue;
        const Script* script = registry.try_get<Script>(e);
        if (!script) continue;
        const Script copy = *script;  // a started chunk may change the registry
        if (!StartInstance(e, copy.name, copy.source, copy.file, owner.empty() ? "?" : owner)) continue;
        if (ScriptInstance* instance = FindInstance(e)) CallOnStart(*instance);
    }
    return root;
}

// ---- removals

void ScriptSystem::Impl::DestroyEntityTree(entt::entity entity) {
    Scene& s = *scene();
    Registry& registry = s.registry;
    if (entity == entt::null || !registry.valid(entity)) return;
    // The child lists are made once for the call: a piece detached from an object counts as its
    // child while it has no parent of its own.
    ChildLists children = ParentChildLists(registry);
    for (entt::entity e : registry.view<DetachedFrom>())
        if (!registry.all_of<Parent>(e)) children[registry.get<DetachedFrom>(e).from].push_back(e);

    const std::vector<entt::entity> tree = BreadthFirst(entity, children);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        const entt::entity e = *it;
        if (!registry.valid(e)) continue;
        RemovePhysicsBody(*context, e);
        // A factor kept for a gone handle would be read by whatever entity reuses its slot's version.
        if (context->physics) {
            context->physics->buoyancy.erase(e);
            context->physics->DropKeptShape(e);
        }
        if (context->navigation) RemoveNavAgent(*context, e);
        if (registry.all_of<SoundSource>(e)) StopEntitySound(*context, e);
        if (ScriptInstance* instance = FindInstance(e)) {
            // Kept in the queue until the level's scripts stop; nothing calls it again.
            instance->stopped = true;
            instance->removed = true;
            instance->entity = entt::null;
            RefreshUpdateSlot(*instance);
        }
        instance_index.Erase(e);
        if (const auto held = mod_entities.find(e); held != mod_entities.end()) {
            if (lua) ReleaseEngineMemory(lua->budget, held->second.owner, held->second.bytes);
            mod_entities.erase(held);
        }
        registry.destroy(e);
    }
    s.ForgetRemovedEntities();
}

void ScriptSystem::Impl::FinishDeferredEntity(entt::entity entity) { DestroyEntityTree(entity); }

void ScriptSystem::DestroyEntity(entt::entity entity) {
    if (impl_->L()) impl_->DestroyEntityTree(entity);
}

// ---- instances and groups

bool ScriptSystem::InteractPrompt(entt::entity entity, std::string* prompt) {
    Impl& host = *impl_;
    lua_State* L = host.L();
    if (!L) return false;
    const ScriptInstance* instance = host.FindInstance(entity);
    if (!instance || instance->stopped || instance->on_interact.Empty()) return false;
    if (!prompt) return true;
    *prompt = "Use";
    // The environment reads through to the globals; a raising __index is no prompt.
    lua::RunProtected(L, [&](lua_State* S) {
        instance->env.Push(S);
        const int type = lua_type(S, -1);
        if (type != LUA_TTABLE && type != LUA_TUSERDATA) return;
        lua_getfield(S, -1, "prompt");
        if (lua_type(S, -1) != LUA_TSTRING) return;
        size_t length = 0;
        const char* text = lua_tolstring(S, -1, &length);
        prompt->assign(text, length);
    });
    return true;
}

std::vector<entt::entity> ScriptSystem::Impl::ConnectedParts(entt::entity entity) const {
    const Registry& registry = scene()->registry;
    // A piece broken off an object belongs with it whether or not it hangs under another parent
    // since; each object is visited once either way.
    ChildLists attached = ParentChildLists(registry);
    for (entt::entity e : registry.view<DetachedFrom>()) attached[registry.get<DetachedFrom>(e).from].push_back(e);
    return BreadthFirst(entity, attached);
}

// The ragdoll service keeps no record of which ragdoll an object belongs to yet, so the pieces'
// ragdolls are neither weighed nor taken apart here.
PiecesPhysics ScriptSystem::Impl::PiecesPhysicsOf(entt::entity, const std::vector<entt::entity>& pieces) {
    PiecesPhysics summary;
    const PhysicsWorld* physics = context->physics;
    if (!physics) return summary;
    const Registry& registry = scene()->registry;
    for (entt::entity e : pieces) {
        if (!physics->IsDynamic(e)) continue;
        summary.mass += physics->GetMass(e);
        if (!summary.has_velocity) {
            summary.velocity = physics->GetVelocity(e);
            summary.angular_velocity = physics->GetAngularVelocity(e);
            summary.has_velocity = true;
        }
        if (const PhysicsBody* body = registry.try_get<PhysicsBody>(e)) {
            summary.friction = body->friction;
            summary.restitution = body->restitution;
        }
    }
    return summary;
}

// The renderer keeps no override settings object yet (nothing sets one), so its own settings
// are always the ones in force.
const RenderSettings& RendererSettingsInForce(const Renderer& renderer) { return renderer.settings(); }

float VehicleSteeringLock(const Vehicle& vehicle) {
    if (vehicle.steering_part == entt::null) return vehicle.steer * (vehicle.kind == VehicleKind::Motorbike ? 1.0f : 4.0f);
    return vehicle.steer * vehicle.steering_ratio;
}

} // namespace kx
