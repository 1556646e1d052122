// Vehicles in the physics world: building them from the vehicle component and its wheel
// children, rebuilding, removing and parking them, and the driving state they report.
#include "physics/Vehicles.h"

#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>

#include "base/Log.h"
#include "physics/DrivenVehicle.h"
#include "physics/PhysicsImpl.h"
#include "render_data/Mesh.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Vehicles.h"

namespace kx {

using namespace physics;

namespace physics {

// Defaulted here rather than in the header, where DrivenVehicle is only declared: the unique_ptr's
// deleter needs the complete type.
WheeledVehicle::WheeledVehicle() = default;
WheeledVehicle::~WheeledVehicle() = default;
WheeledVehicle::WheeledVehicle(WheeledVehicle&&) noexcept = default;
WheeledVehicle& WheeledVehicle::operator=(WheeledVehicle&&) noexcept = default;

Vehicles::Vehicles() = default;
Vehicles::~Vehicles() = default;

// The world holds a bare pointer to each added action, and `active` records whether it has one.
// Horses and flying vehicles have no action, so parking leaves their records alone.
void Vehicles::SetActive(btDiscreteDynamicsWorld& world, entt::entity e, bool on) {
    for (WheeledVehicle& v : wheeled) {
        // Skipping a vehicle already in the wanted state keeps its action from being added twice,
        // which would step it twice per substep.
        if (v.entity != e || v.active == on) continue;
        if (on) world.addAction(v.constraint.get());
        else world.removeAction(v.constraint.get());
        v.active = on;
    }
}

void Vehicles::Remove(btDiscreteDynamicsWorld* world, entt::entity e) {
    const bool all = e == entt::null;
    // The action leaves the world before its record is erased, since erasing destroys the
    // constraint the world still points to. A parked vehicle has no action to take out.
    std::erase_if(wheeled, [&](WheeledVehicle& v) {
        if (!all && v.entity != e) return false;
        if (v.active && world) world->removeAction(v.constraint.get());
        return true;
    });
    std::erase_if(horses, [&](const HorseRecord& h) { return all || h.entity == e; });
    std::erase_if(flying, [&](const FlyingRecord& f) { return all || f.entity == e; });
}

} // namespace physics

namespace {

// The lengths of the matrix's first three columns are the scale along each local axis. They are
// never negative, so a mirrored wheel still gets a positive size.
glm::vec3 AxisLengths(const glm::mat4& m) {
    return glm::vec3(glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2])));
}

// The vehicle's wheel children with their centres in the vehicle's frame and their sizes from
// their meshes (a wheel rolls about its local X).
std::vector<WheelFound> GatherWheels(const Scene& scene, entt::entity vehicle) {
    const Registry& reg = scene.registry;
    const Transform& t = reg.get<Transform>(vehicle);
    // Built from position and rotation without the vehicle's scale, so wheel centres come out in
    // world-sized units, like the radii below.
    const Frame to_vehicle = Inverse(Frame{t.position, t.rotation});
    std::vector<WheelFound> wheels;
    for (const entt::entity w : reg.view<Wheel>()) {
        const Parent* parent = reg.try_get<Parent>(w);
        // Direct children only: a wheel parented to another part of the vehicle is not gathered.
        if (!parent || parent->parent != vehicle) continue;
        const glm::mat4 m = scene.WorldMatrix(w);
        WheelFound found;
        found.entity = w;
        found.scale = AxisLengths(m);
        found.centre = to_vehicle * glm::vec3(m[3]);
        if (const MeshRenderer* renderer = reg.try_get<MeshRenderer>(w)) {
            // Starts inverted so that the first usable part sets both corners. If no part has
            // valid bounds it stays inverted, the test below fails, and the wheel keeps its
            // default radius and width with its pivot as centre.
            glm::vec3 lo(1e30f), hi(-1e30f);
            for (const MeshPart& part : renderer->parts) {
                if (!part.mesh || part.mesh->bounds_min.x > part.mesh->bounds_max.x) continue;
                lo = glm::min(lo, part.mesh->bounds_min);
                hi = glm::max(hi, part.mesh->bounds_max);
            }
            if (lo.x <= hi.x) {
                const glm::vec3 extent = hi - lo;
                // The larger of height and depth counts as the diameter: scaled extents of 0.70
                // and 0.66 give a radius of 0.35.
                found.radius = 0.5f * std::max(extent.z * found.scale.z, extent.y * found.scale.y);
                found.width = extent.x * found.scale.x;
                // The middle of the bounds replaces the pivot, so a wheel modelled away from its
                // origin still turns about its real centre.
                found.centre = to_vehicle * glm::vec3(m * glm::vec4(0.5f * (lo + hi), 1.0f));
            }
        }
        wheels.push_back(found);
    }
    return wheels;
}

} // namespace

namespace {

// What the vehicle is built from, within what the simulation can hold: an infinite torque or
// spring would turn the chassis' pose into NaN or throw it a kilometre up. (Below their least
// values the plan's own clamps hold them.)
template <class Name>
void KeepInRange(Vehicle& v, Name&& name) {
    v.torque = InRange(name, "torque", v.torque, -1e5f, 1e5f, 500.0f);
    v.max_rpm = InRange(name, "max rpm", v.max_rpm, -1e5f, 1e5f, 6000.0f);
    v.gearing = InRange(name, "gearing", v.gearing, -100.0f, 100.0f, 1.0f);
    v.suspension = InRange(name, "suspension", v.suspension, -10.0f, 10.0f, 0.3f);
    v.stiffness = InRange(name, "stiffness", v.stiffness, -10.0f, 10.0f, 1.5f);   // Hz: stiffer outruns the substep
    v.damping = InRange(name, "damping", v.damping, -3.0f, 3.0f, 0.5f);
    v.grip = InRange(name, "grip", v.grip, -100.0f, 100.0f, 1.0f);
}

} // namespace

// Needs the entity's Dynamic body to exist already. A missing world, entity or component ends it
// silently, an unsuitable body with a warning. Horses and flying vehicles get just a record, while
// the other kinds are planned from their wheels and get a Bullet action.
void PhysicsWorld::CreateVehicle(Scene& scene, entt::entity e) {
    Impl& m = *impl_;
    Registry& reg = scene.registry;
    if (!m.world || !reg.valid(e)) return;
    const Vehicle* component = reg.try_get<Vehicle>(e);
    if (!component) return;
    const BodyRecord* record = m.FindBody(e);
    const BodySlot* slot = record ? m.Slot(*record) : nullptr;
    // The Transform is checked here because GatherWheels fetches it without a test of its own.
    if (!record || record->kind != BodyMotion::Dynamic || !slot || !slot->body || !reg.all_of<Transform>(e)) {
        Log(LogLevel::Warn, "Vehicle '%s' needs a Dynamic body", scene.NameOf(e).c_str());
        return;
    }
    // A copy, so bringing values into range leaves the component as it was set.
    Vehicle v = *component;
    KeepInRange(v, [&] { return scene.NameOf(e); });
    Vehicles& vehicles = m.vehicles;
    if (v.kind == VehicleKind::Horse) {
        // A horse that already has a record keeps it, with its speed, steering and jump under way.
        if (std::none_of(vehicles.horses.begin(), vehicles.horses.end(), [&](const HorseRecord& h) { return h.entity == e; }))
            vehicles.horses.push_back(HorseRecord{e, 0.0f, 0.0f, 0.0f, 0.0f});
        return;
    }
    // Zero fuel means different things on the two sides: on the component, 0 or less becomes -1 in
    // the record, no limit, while a record that reaches 0 is an empty tank.
    if (v.kind == VehicleKind::Plane || v.kind == VehicleKind::Rocket) {
        if (std::none_of(vehicles.flying.begin(), vehicles.flying.end(), [&](const FlyingRecord& f) { return f.entity == e; }))
            vehicles.flying.push_back(FlyingRecord{e, 0.0f, v.fuel > 0.0f ? v.fuel : -1.0f, false, false});
        return;
    }

    VehiclePlan plan = PlanVehicle(v, GatherWheels(scene, e), scene.NameOf(e));
    // Logged before `built` is tested, because a plan can carry a warning and still be built.
    if (!plan.warning.empty()) Log(LogLevel::Warn, "%s", plan.warning.c_str());
    // Leaving here, before the replacement further down, means a plan that can't be built doesn't
    // disturb a vehicle made earlier for this entity.
    if (!plan.built) return;

    btRigidBody& chassis = *slot->body;
    const btTransform to_body = Bt(slot->shape->shape_in_body);   // the entity's frame in the body's
    auto caster = std::make_unique<WheelRayCaster>(*m.world, &chassis);
    WheeledVehicle made;
    made.entity = e;
    made.kind = plan.kind;
    // The two lists run in parallel in the plan's wheel order, so one index finds a wheel's entity
    // and its scale.
    for (const WheelFound& w : plan.wheels) {
        made.wheels.push_back(w.entity);
        made.wheel_scales.push_back(w.scale);
    }
    made.max_steer = plan.bike_max_steer;
    made.steer_scale = plan.bike_steer_scale;
    made.constraint = std::make_unique<DrivenVehicle>(plan, chassis, std::move(caster), to_body);
    // A body outside the simulation gets its vehicle parked: the action is not added below, and
    // SetActive can add it later.
    made.active = record->in_simulation;
    // A second vehicle on the same chassis would drive it twice: the new one replaces the old.
    std::erase_if(vehicles.wheeled, [&](WheeledVehicle& old) {
        if (old.entity != e) return false;
        if (old.active) m.world->removeAction(old.constraint.get());
        return true;
    });
    // The world may take the pointer before the record moves into the list: the constraint lives
    // on the heap, so neither this move nor a later growth of the vector changes its address.
    if (made.active) m.world->addAction(made.constraint.get());
    vehicles.wheeled.push_back(std::move(made));
}

// Removing first matters most for horses and flying vehicles, whose existing record CreateVehicle
// would otherwise leave untouched.
void PhysicsWorld::RebuildVehicle(Scene& scene, entt::entity e) {
    RemoveVehicle(e);
    CreateVehicle(scene, e);
}

// Looks through horses, then flying, then wheeled vehicles and reports the first match. Without
// one the default state comes back.
VehicleState PhysicsWorld::GetVehicleState(entt::entity e) const {
    const Impl& m = *impl_;
    VehicleState state;
    const BodyRecord* record = m.FindBody(e);
    const btRigidBody* body = record ? m.RigidBody(*record) : nullptr;
    const Vehicles& vehicles = m.vehicles;
    // Signed speed along the body's local -Z: facing -Z with velocity (3, 0, -10) gives 10, and
    // reversing gives a negative value. It dereferences the body, so callers check that first.
    auto forward_speed = [&]() {
        const glm::vec3 f = Glm(body->getWorldTransform().getBasis() * btVector3(0, 0, -1));
        return glm::dot(Glm(body->getLinearVelocity()), f);
    };
    for (const HorseRecord& h : vehicles.horses) {
        if (h.entity != e || !body) continue;
        state.found = true;
        state.wheels = 4;
        state.speed = forward_speed();
        state.airborne = h.jump_timer > 0.0f;
        // A horse has no wheel contacts to count, so its vertical speed decides: falling at 3 m/s
        // reports 0 even with no jump running, while a gentle 1 m/s on a slope still reports 4.
        state.wheels_on_ground = !state.airborne && std::fabs(body->getLinearVelocity().y()) < 2.0f ? 4 : 0;
        state.steer_angle = -0.5f * h.steer;
        return state;
    }
    for (const FlyingRecord& f : vehicles.flying) {
        if (f.entity != e || !body) continue;
        state.found = true;
        // On the ground the speed is signed along the nose, so rolling back shows as negative. In
        // the air it is the length of the whole velocity, climb and drift included.
        if (f.on_ground) {
            state.speed = forward_speed();
            // Marks ground contact and is not a count of wheels.
            state.wheels_on_ground = 1;
        } else {
            state.speed = glm::length(Glm(body->getLinearVelocity()));
            state.airborne = true;
        }
        state.throttle = f.throttle;
        state.fuel = f.fuel;
        state.stalled = f.stalled;
        return state;
    }
    for (const WheeledVehicle& w : vehicles.wheeled) {
        if (w.entity != e) continue;
        const DrivenVehicle& d = *w.constraint;
        state.found = true;
        const btRigidBody* chassis = d.getRigidBody();
        // With no chassis, or one of infinite mass (inverse mass 0), the speed keeps its default.
        if (chassis && chassis->getInvMass() > 0.0f) {
            const glm::vec3 f = Glm(chassis->getWorldTransform().getBasis() * btVector3(0, 0, -1));
            state.speed = glm::dot(Glm(chassis->getLinearVelocity()), f);
        }
        state.rpm = d.drivetrain.rpm;
        state.gear = d.drivetrain.gear;
        // Tracked vehicles report rpm and gear but leave the gear count and manual flag at their
        // defaults.
        if (w.kind != VehicleKind::Tracked) {
            state.gears = static_cast<std::int32_t>(d.Plan().transmission.forward.size());
            state.manual = d.drivetrain.manual;
        }
        state.wheels = d.getNumWheels();
        state.wheels_on_ground = d.WheelsOnGround();
        state.steer_angle = d.SteerAngle();
        return state;
    }
    return state;
}

} // namespace kx
