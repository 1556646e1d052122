// The host's end of clients' hit requests: read, checked against the object's owner or driver,
// and at most 60 a second from each player.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/DamageNetwork.h"
#include "net/Network.h"
#include "scene/components/World.h"
#include "scene/Scene.h"

namespace kx {
namespace {

TEST(NetworkDamage, RequestsAreTakenFromTheOwnerOrDriverWithinTheLimit) {
    Scene scene;
    Network network;
    const entt::entity car = scene.CreateEntity("Car");
    scene.registry.emplace<Replicated>(car).id = 17;
    NetworkDamage damage(network, scene);
    const nlohmann::json hit = DamageRequestMessage(17, glm::vec3(1, 2, 3), 900.0f, 0.0f);
    // Without a game the host (player 1) owns every object.
    EXPECT_FALSE(damage.ReceiveRequest(hit, 2, 0, 5.0));                     // neither owner nor driver
    EXPECT_TRUE(damage.ReceiveRequest(hit, 2, 2, 5.0));                      // at the wheel
    EXPECT_FALSE(damage.ReceiveRequest(DamageRequestMessage(18, glm::vec3(0), 1, 0), 1, 0, 5.0));  // no such object
    int taken = 0;
    for (int i = 0; i < 70; ++i) taken += damage.ReceiveRequest(hit, 1, 0, 6.0 + i * 0.001);
    EXPECT_EQ(taken, 60);
    EXPECT_TRUE(damage.ReceiveRequest(hit, 1, 0, 7.5));
    const std::vector<DamageRequest> queued = damage.TakeDamageRequests();
    ASSERT_EQ(queued.size(), 62u);
    EXPECT_EQ(queued[0].entity, car);
    EXPECT_EQ(queued[0].sender, 2);
    EXPECT_EQ(queued[0].point, glm::vec3(1, 2, 3));
    EXPECT_TRUE(damage.TakeDamageRequests().empty());
    EXPECT_EQ(damage.NetIdOf(car), 17u);
    EXPECT_FALSE(damage.IsConnected());
}

} // namespace
} // namespace kx
