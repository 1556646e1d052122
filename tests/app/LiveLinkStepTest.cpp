// The live link in the application: which runs listen, and the modelling tool's camera edit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Application.h"
#include "devtools/LiveJson.h"
#include "platform/Sockets.h"
#include "../devtools/LivePeer.h"

namespace kx {
namespace {

TEST(LiveLinkStep, OnlyADevelopersRunOfALevelListens) {
    const struct {
        const char* what;
        std::function<void(Application&)> set;
        bool listens;
    } cases[] = {
        {"a level", [](Application&) {}, true},
        {"no level", [](Application& a) { a.options.level.clear(); }, false},
        {"a packaged game", [](Application& a) { a.run.packaged = true; }, false},
        {"a game folder's manifest", [](Application& a) { a.options.game_folder = "/games/x"; }, false},
        {"a screenshot", [](Application& a) { a.run.screenshot_mode = true; }, false},
        {"the viewer", [](Application& a) { a.options.viewer = true; }, false},
        {"a dedicated server", [](Application& a) { a.options.server = true; }, false},
    };
    const platform::SocketHandle probe = platform::ListenOnLoopback(0, 1, nullptr);
    const int port = platform::LocalPort(probe);
    platform::CloseSocket(probe);
    ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto app = std::make_unique<Application>();
        app->options.level = "yard.glb";
        c.set(*app);
        app->StartLiveLink();
        EXPECT_EQ(app->live_link.Listening(), c.listens);
    }
    ::unsetenv("KX_LIVE_LINK_PORT");
}

// A tool that connects while the level's first frame is still being prepared is greeted with that
// level, once: not with an empty one that the real level line then follows.
TEST(LiveLinkStep, AToolConnectingBeforeTheFirstFrameIsGreetedWithTheLevel) {
    const int port = test::FreeTcpPort();
    ::setenv("KX_LIVE_LINK_PORT", std::to_string(port).c_str(), 1);
    auto app = std::make_unique<Application>();
    app->options.level = "yard.glb";
    app->scene.title = "Yard";
    app->run.level_sequence = 1;
    app->StartLiveLink();
    ASSERT_TRUE(app->live_link.Listening());
    test::LivePeer tool(port);
    // The first frame's input step: the server accepts the tool, then the level is told again.
    std::vector<std::string> lines;
    for (int wait = 0; wait < 200 && lines.empty(); ++wait) {
        app->live_link.Poll(app->scene, app->physics);
        app->UpdateLiveEdits(0.016f);
        lines = tool.Lines();
        if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"loads":1,"name":"Yard","op":"level"})");
    ::unsetenv("KX_LIVE_LINK_PORT");
}

TEST(LiveLinkStep, TheCameraEditPlacesTheCameraInTheEnginesAxes) {
    auto app = std::make_unique<Application>();
    // The tool's camera turned 90 degrees about X (looking along the tool's +Y) at (1, 2, 3).
    const nlohmann::json edit = {{"op", "camera"},
                                 {"matrix", {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 1, 2, 3, 1}},
                                 {"fov", 1.0},
                                 {"ortho", true},
                                 {"dof", true},
                                 {"dof_focus", 4.5},
                                 {"dof_fstop", 1.8}};
    app->ApplyCameraEdit(edit);
    const Camera& camera = app->camera;
    EXPECT_NEAR(camera.position.x, 1.0f, 1e-5f);
    EXPECT_NEAR(camera.position.y, 3.0f, 1e-5f);
    EXPECT_NEAR(camera.position.z, -2.0f, 1e-5f);
    EXPECT_NEAR(camera.yaw, -90.0f, 1e-3f);
    EXPECT_NEAR(camera.pitch, 0.0f, 1e-3f);
    EXPECT_NEAR(camera.fov, 57.2958f, 1e-3f);
    EXPECT_TRUE(camera.orthographic);
    EXPECT_TRUE(app->scene.environment.dof);
    EXPECT_FLOAT_EQ(app->scene.environment.dof_focus, 4.5f);
    EXPECT_FLOAT_EQ(app->scene.environment.dof_fstop, 1.8f);

    // A matrix of another length moves nothing; the rest still applies.
    app->ApplyCameraEdit({{"matrix", {1, 0, 0}}, {"ortho", false}});
    EXPECT_NEAR(camera.position.y, 3.0f, 1e-5f);
    EXPECT_FALSE(camera.orthographic);

    // A number that isn't finite as a float drops the whole edit, the rest of it too.
    for (const char* key : {"fov", "dof_focus", "dof_fstop"}) {
        SCOPED_TRACE(key);
        nlohmann::json bad = edit;
        bad["ortho"] = true;
        bad["matrix"][12] = 9;
        bad[key] = 1e308;
        EXPECT_THROW(app->ApplyCameraEdit(bad), livejson::NotFinite);
        EXPECT_NEAR(camera.position.x, 1.0f, 1e-5f);
        EXPECT_FALSE(camera.orthographic);
        EXPECT_FLOAT_EQ(app->scene.environment.dof_focus, 4.5f);
    }
    nlohmann::json far = edit;
    far["matrix"][12] = 1e308;
    EXPECT_THROW(app->ApplyCameraEdit(far), livejson::NotFinite);
    EXPECT_NEAR(camera.position.x, 1.0f, 1e-5f);
}

} // namespace
} // namespace kx
