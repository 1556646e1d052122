// The local player's state the frame hands the network: the tracked hands go out while the VR
// body runs, and stay at rest on the desktop and on a dedicated server.
#include <gtest/gtest.h>

#include <memory>

#include "app/Application.h"
#include "render_data/RenderFlags.h"

namespace kx {
namespace {

TEST(NetLocalState, TheTrackedHandsGoOutOnlyWhileTheVrBodyRuns) {
    struct Case {
        const char* name;
        bool vr;
        bool server;
        bool copied;
    };
    const Case cases[] = {
        {"fake VR", true, false, true},
        {"desktop", false, false, false},
        {"dedicated server in fake VR", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GlRendererActive = false;
        auto app = std::make_unique<Application>();
        app->window.InitHeadless(32, 32);
        app->scene.environment.player = true;
        app->context.player_entity = app->scene.CreateEntity("Player", Transform{});
        app->physics.CreatePlayer(glm::vec3(0.0f), app->context.player_entity);
        app->options.server = c.server;
        app->xr_play.fake_vr = c.vr;
        GameContext::VrHandState& left = app->context.vr_hands[0];
        left.active = true;
        left.position = {0.3f, 1.2f, -0.4f};
        left.forward = {0.0f, -1.0f, 0.0f};
        left.up = {1.0f, 0.0f, 0.0f};
        GameContext::VrHandState& right = app->context.vr_hands[1];
        right.active = false;   // lost tracking: sent as absent, where it was last seen
        right.position = {-0.3f, 1.1f, -0.2f};
        right.forward = {0.0f, 0.0f, 1.0f};
        right.up = {0.0f, 0.0f, -1.0f};

        const Network::LocalState state = LocalStateOfFrame(*app);
        EXPECT_EQ(state.present, !c.server);
        const Network::HandPose rest;
        for (int hand = 0; hand < 2; ++hand) {
            SCOPED_TRACE(hand);
            const GameContext::VrHandState& tracked = app->context.vr_hands[hand];
            const Network::HandPose& sent = state.hands[hand];
            EXPECT_EQ(sent.present, c.copied ? tracked.active : rest.present);
            EXPECT_EQ(sent.position, c.copied ? tracked.position : rest.position);
            EXPECT_EQ(sent.forward, c.copied ? tracked.forward : rest.forward);
            EXPECT_EQ(sent.up, c.copied ? tracked.up : rest.up);
        }
    }
}

} // namespace
} // namespace kx
