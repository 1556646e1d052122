// A level that stood still for a few frames: a node moved by a script, by physics, by an
// animation or by the live link has its world (and its child's) current at the end of the very
// frame that moved it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/Application.h"
#include "render_data/RenderFlags.h"
#include "scene/components/Physics.h"
#include "scene/components/World.h"
#include "../devtools/LivePeer.h"
#include "../scene/BoxEntity.h"

namespace kx {
namespace {

// A headless application; with a level path, started on it by its first frame, else on the
// built-in test level.
std::unique_ptr<Application> HeadlessApp(const std::string& level, bool server = true) {
    auto app = std::make_unique<Application>();
    app->options.server = server;
    app->options.tick_rate = 1000.0f;
    app->run.headless = true;
    GlRendererActive = false;
    app->window.InitHeadless(64, 64);
    app->context.scene = &app->scene;
    app->context.camera = &app->camera;
    app->context.requested_level = level.empty() ? "no_such_level.glb" : level;
    app->Frame();
    return app;
}

// Still empties, 200 of them under four parents, beside whatever the case moves.
void AddStillTree(Scene& scene) {
    for (int p = 0; p < 4; ++p) {
        Transform at;
        at.position = {float(p) * 20.0f, 0.0f, -50.0f};
        const entt::entity parent = scene.CreateEntity("Group", at);
        for (int i = 0; i < 50; ++i) {
            at.position = {float(i % 10), float(i / 10), 0.0f};
            const entt::entity e = scene.CreateEntity("Node", at);
            scene.registry.emplace<Parent>(e, Parent{parent});
        }
    }
}

entt::entity AddChild(Scene& scene, entt::entity parent) {
    Transform at;
    at.position = {0.0f, 1.0f, 0.0f};
    const entt::entity e = scene.CreateEntity("Rider", at);
    scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

glm::vec3 CachedPosition(Scene& scene, entt::entity e) {
    return glm::vec3(scene.registry.get<WorldTransform>(e).world[3]);
}

// Where the node's locals put it now.
glm::vec3 ComposedPosition(Scene& scene, entt::entity e) { return glm::vec3(scene.WorldMatrix(e)[3]); }

void ExpectCurrent(Scene& scene, entt::entity e) {
    const glm::mat4 cached = scene.registry.get<WorldTransform>(e).world;
    const glm::mat4 composed = scene.WorldMatrix(e);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(cached[c][r], composed[c][r], 1e-4f) << c << "," << r;
}

struct Mover {
    entt::entity node = entt::null;
    std::function<void()> before_frame = [] {};   // what happens between frames (the tool's edit)
};

struct Case {
    const char* name;
    std::string level;
    bool server;
    std::function<Mover(Application&)> make;
};

TEST(StillFrame, ANodeMovedInAFrameIsCurrentAtItsEnd) {
    std::unique_ptr<test::LivePeer> tool;
    const std::vector<Case> cases = {
        {"moved by its script", "", true, [](Application& app) {
             const entt::entity e = app.scene.CreateEntity("Walker", Transform{});
             app.scene.registry.emplace<Script>(e, Script{"walker.lua", "function on_update(self) self:move(0.5, 0, 0) end", ""});
             app.scripts.AttachScriptFile(e);
             return Mover{e};
         }},
        {"falling under physics", "", true, [](Application& app) {
             const entt::entity e = test::AddBoxEntity(app.scene, "Faller", {300.0f, 80.0f, 300.0f}, glm::vec3(0.5f),
                                                       BodyMotion::Dynamic, {PhysicsBody{}.shape});
             app.scene.UpdateWorldTransforms();
             EXPECT_TRUE(app.physics.EnsureBody(app.scene, e));
             return Mover{e};
         }},
        {"played by its clip", std::string(KX_TEST_DATA_DIR) + "/anim/anim_autoplay.glb", true, [](Application& app) {
             return Mover{app.scene.FindEntity("Slider")};
         }},
        {"edited over the live link", "", false, [&tool](Application& app) {
             const entt::entity e = app.scene.CreateEntity("Edited", Transform{});
             tool = std::make_unique<test::LivePeer>(app.live_link.Port());
             auto step = std::make_shared<float>(0.0f);
             return Mover{e, [&tool, step] {
                              *step += 1.0f;
                              tool->SendLine(nlohmann::json{{"op", "transform"}, {"name", "Edited"},
                                                            {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, *step, 0, 0, 1}}});
                          }};
         }},
    };
    const int port = test::FreeTcpPort();
    ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = HeadlessApp(c.level, c.server);
        if (!c.server) {
            app->options.level = "yard.glb";
            app->StartLiveLink();
            ASSERT_TRUE(app->live_link.Listening());
        }
        AddStillTree(app->scene);
        const Mover mover = c.make(*app);
        ASSERT_NE(mover.node, entt::null);
        const entt::entity rider = AddChild(app->scene, mover.node);
        for (int frame = 0; frame < 4; ++frame) app->Frame();   // the tree stands still around it
        for (int frame = 0; frame < 3; ++frame) {
            mover.before_frame();
            const glm::vec3 before = ComposedPosition(app->scene, mover.node);
            // Frames until the mover has moved the node (a physics step or the tool's line may
            // take a few on a loaded machine); the frame that moved it has its world current.
            for (int wait = 0; wait < 2000 && ComposedPosition(app->scene, mover.node) == before; ++wait) app->Frame();
            EXPECT_NE(CachedPosition(app->scene, mover.node), before);
            ExpectCurrent(app->scene, mover.node);
            ExpectCurrent(app->scene, rider);
        }
        tool.reset();
    }
    ::unsetenv("KX_LIVE_LINK_PORT");
}

} // namespace
} // namespace kx
