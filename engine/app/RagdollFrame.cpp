// The ragdolls after the physics step: their tick, the characters that stood up again, and the
// get-up starts and limp poses a host shares with the players.
#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "script/SystemCalls.h"
#include "scene/components/Characters.h"
#include "scene/components/World.h"

namespace kx {

namespace {

constexpr float kPoseInterval = 0.1f;

} // namespace

void Application::UpdateGetUp(float dt) {
    if (ragdolls.Tick(scene, physics, dt)) scene.UpdateWorldTransforms();
    Registry& reg = scene.registry;
    for (entt::entity e : ragdolls.TakeGotUp()) {
        if (!reg.valid(e)) continue;
        // Its agents (anywhere below it) leave the crowd, which takes them back fresh.
        std::vector<entt::entity> stack{e};
        while (!stack.empty()) {
            const entt::entity at = stack.back();
            stack.pop_back();
            if (reg.all_of<NavAgent>(at)) navigation.RemoveAgent(scene, at);
            for (entt::entity child : scene.Children(at)) stack.push_back(child);
        }
        scripts.FireEvent(e, "on_got_up");
    }
    const bool hosting = network.IsConnected() && network.IsHost();
    for (const GetUpEvent& start : ragdolls.TakeGetUpEvents())
        if (hosting && reg.valid(start.entity) && reg.all_of<Replicated>(start.entity))
            SendObjectEvent(context, start.entity, nlohmann::json{{"get_up", start.clip}, {"blend", start.blend}});

    net_play.ragdoll_pose_timer += dt;
    if (net_play.ragdoll_pose_timer < kPoseInterval) return;
    net_play.ragdoll_pose_timer = 0.0f;
    if (!hosting) return;
    reg.view<Replicated>().each([&](entt::entity e, const Replicated&) {
        if (ragdolls.State(e) != kRagdollLimp) return;
        const bool settled = ragdolls.IsSettled(e);
        if (settled && net_play.ragdoll_settled_sent.count(e)) return;
        nlohmann::json pose;
        if (!ragdolls.NetPose(scene, e, pose)) return;
        if (settled) net_play.ragdoll_settled_sent.insert(e);
        else net_play.ragdoll_settled_sent.erase(e);
        SendObjectEvent(context, e, nlohmann::json{{"ragdoll_pose", std::move(pose)}});
    });
}

} // namespace kx
