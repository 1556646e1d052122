#pragma once
// The VR tests of the application: the headset's records written by hand, no runtime behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "scene/components/Vehicles.h"
#include "ui/Interface.h"
#include "xr/XrState.h"

namespace kx {
namespace vrtest {

inline void SetPose(Xr::Pose& pose, const glm::vec3& p, const glm::quat& q = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
    pose.position[0] = p.x, pose.position[1] = p.y, pose.position[2] = p.z;
    pose.orientation[0] = q.x, pose.orientation[1] = q.y, pose.orientation[2] = q.z, pose.orientation[3] = q.w;
    pose.valid = true;
}

// Seats a physics player in the given car, so the car is the driven vehicle.
inline void SeatThePlayerIn(Application& app, entt::entity car) {
    app.context.player_seat = car;
    app.context.player_entity = app.scene.CreateEntity("Player", Transform{});
    app.physics.BuildLevel(app.scene);
    app.physics.CreatePlayer(glm::vec3(0.0f), app.context.player_entity);
    app.physics.SetPlayerCollisionOff(true);
}

// An application whose headset session runs, as the records say, with the head and the hands
// as the test writes them (no runtime behind it).
class VrSteps : public testing::Test {
protected:
    void SetUp() override {
        Xr::Impl& s = app.xr.State();
        s.running = true;
        s.session_state = XR_SESSION_STATE_FOCUSED;
        s.room_scale = true;
        SetPose(s.head, {0.0f, 1.7f, 0.0f});
        app.scene.environment.player = false;  // the free anchor, no physics player
    }
    void TearDown() override { app.xr.State().running = false; }
    Xr::HandState& Hand(bool right) { return app.xr.State().hands[right ? 1 : 0]; }

    Application app;
};

} // namespace vrtest
} // namespace kx
