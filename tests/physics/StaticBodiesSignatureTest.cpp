// The signature of the static bodies in a box: it changes when a static, solid body there is
// added, removed, moved, turned or reshaped, and not for moving bodies, sensors or bodies outside.
#include <functional>

#include "PhysicsScene.h"
#include "scene/components/Physics.h"

namespace physics_test {
namespace {

// A floor, a wall and a crate, built.
struct Level {
    // Bodies are built last, once the three entities exist and their world transforms are up to
    // date.
    Level() {
        kx::GlRendererActive = false;
        kx::test::AddBoxEntity(scene, "Floor", {0, -0.5f, 0}, {20, 0.5f, 20}, BodyMotion::Static);
        wall = kx::test::AddBoxEntity(scene, "Wall", {-3, 1, 0}, {0.1f, 1, 1}, BodyMotion::Static);
        crate = kx::test::AddBoxEntity(scene, "Crate", {0, 1, 3}, glm::vec3(0.2f), BodyMotion::Dynamic);
        scene.environment.gravity = glm::vec3(0.0f);
        scene.UpdateWorldTransforms();
        physics.BuildLevel(scene);
    }
    // Adds a body to a level already built, with EnsureBody for the one entity instead of a second
    // BuildLevel. The half size is 0.5, so "Far" at x = 40 starts at 39.5, well past the box's 5.
    void Add(const char* name, glm::vec3 at, BodyMotion motion) {
        const entt::entity e = kx::test::AddBoxEntity(scene, name, at, glm::vec3(0.5f), motion);
        scene.UpdateWorldTransforms();
        physics.EnsureBody(scene, e);
    }
    // Declared before physics, so it is destroyed after it.
    kx::Scene scene;
    kx::PhysicsWorld physics;
    entt::entity wall = entt::null, crate = entt::null;
};

TEST(StaticBodiesSignature, ChangesWithTheStaticBodiesInTheBoxAlone) {
    // Wall and crate lie wholly inside, while the floor, 20 m to each side, only reaches through.
    const glm::vec3 lo(-5, -1, -5), hi(5, 5, 5);
    // glm takes w first: no rotation.
    const glm::quat still(1, 0, 0, 0);
    struct Case {
        const char* what;
        std::function<void(Level&)> change;
        bool changes;
    };
    const Case cases[] = {
        {"nothing", [](Level&) {}, false},
        {"a dynamic body moved", [&](Level& l) { l.physics.Teleport(l.crate, {1, 2, 1}, still); }, false},
        {"a sensor added", [](Level& l) { l.Add("Zone", {0, 1, 0}, BodyMotion::Trigger); }, false},
        {"a static body added outside", [](Level& l) { l.Add("Far", {40, 1, 0}, BodyMotion::Static); }, false},
        {"a static body added", [](Level& l) { l.Add("Post", {2, 1, 2}, BodyMotion::Static); }, true},
        {"a static body removed", [](Level& l) { l.physics.RemoveBody(l.wall); }, true},
        {"a static body moved", [&](Level& l) { l.physics.Teleport(l.wall, {-3, 1.5f, 0}, still); }, true},
        {"a static body turned",
         [](Level& l) { l.physics.Teleport(l.wall, {-3, 1, 0}, glm::angleAxis(0.3f, glm::vec3(0, 1, 0))); }, true},
        {"a static body reshaped",
         [](Level& l) {
             l.physics.RemoveBody(l.wall);
             // Needs the component to outlive RemoveBody, since get requires it to be there.
             // Entity and place stay the same, so only the shape differs.
             l.scene.registry.get<kx::PhysicsBody>(l.wall).shape = BodyShape::Sphere;
             l.physics.EnsureBody(l.scene, l.wall);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh level for each case: otherwise the wall removed in one would be missing in the
        // next, which moves it.
        Level level;
        const std::uint64_t before = level.physics.StaticBodiesSignature(lo, hi);
        // Asking twice with nothing changed shows that a difference found below comes from the
        // change, not from the call.
        EXPECT_EQ(level.physics.StaticBodiesSignature(lo, hi), before) << "the same bodies, the same signature";
        c.change(level);
        EXPECT_EQ(level.physics.StaticBodiesSignature(lo, hi) != before, c.changes);
    }
}

} // namespace
} // namespace physics_test
