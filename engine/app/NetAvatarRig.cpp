// The character systems as the network's remote-player bodies use them: the built-in body, the
// clip sets and locomotion picks of the player avatar, the body-shape morphs, the arm's two-bone
// reach and the seated poses.
#include "app/NetAvatarRig.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "gameplay/BodyShape.h"
#include "gameplay/PlayerAvatar.h"
#include "gameplay/SeatedBodies.h"
#include "gameplay/TwoBoneIk.h"
#include "scene/Scene.h"
#include "scene/components/Characters.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// Fills the result by position, so the order must match the members of RemoteClips. A field added
// to the clips has to go in here and in the reverse conversion below, or it is lost on the way
// back in PickClip.
RemoteClips RemoteClipsOf(const BodyClips& c) {
    return {c.idle, c.walk, c.run, c.sprint, c.crouch, c.crouch_walk, c.jump, c.fly,
            c.walk_speed, c.run_speed, c.sprint_speed, c.sprint_from};
}

BodyClips BodyClipsOf(const RemoteClips& c) {
    BodyClips b;
    b.idle = c.idle;
    b.walk = c.walk;
    b.run = c.run;
    b.sprint = c.sprint;
    b.crouch = c.crouch;
    b.crouch_walk = c.crouch_walk;
    b.jump = c.jump;
    b.fly = c.fly;
    b.walk_speed = c.walk_speed;
    b.run_speed = c.run_speed;
    b.sprint_speed = c.sprint_speed;
    b.sprint_from = c.sprint_from;
    return b;
}

// Holds no state: what belongs to one body, its clips and seat chains, is returned to the caller
// and passed in again on later calls.
class CharacterAvatarRig : public AvatarRig {
public:
    std::string BuiltInBody() const override { return ResolveModelPath("player.glb"); }

    float LookScale(const BodyClipMap& look_clips) const override { return look_clips.scale; }

    void ApplyMorphs(Scene& scene, entt::entity body, const std::map<std::string, float>& weights) const override {
        SetBodyMorphs(scene, body, weights, true);
    }

    RemoteClips FindClips(const BodyClipMap& look_clips, const std::function<bool(const std::string&)>& exists,
                          float walk, float run, float sprint, std::vector<std::string>& missing) const override {
        return RemoteClipsOf(FindPlayerClips(look_clips, exists, walk, run, sprint, &missing));
    }

    // Returns the clip's name and its playback rate. The clips are converted back on each call, so
    // the same picking code serves local and remote bodies.
    std::pair<std::string, float> PickClip(float speed, bool airborne, const RemoteClips& clips, bool crouched,
                                           float walk, float run) const override {
        const LocomotionChoice choice = PickLocomotionClip(speed, airborne, BodyClipsOf(clips), crouched, walk, run);
        return {choice.clip, choice.rate};
    }

    void Aim(Scene& scene, const RemoteAim& aim) const override {
        SolveTwoBoneIkWeighted(scene, aim.arm, aim.forearm, aim.hand, aim.held, aim.target, aim.pole, aim.weight);
    }

    // The void pointer hides the chain type from the network code. The shared pointer was made
    // with the real type, so it still destroys the chains correctly.
    std::shared_ptr<void> FindSeatChains(Scene& scene, entt::entity body) const override {
        auto chains = std::make_shared<SeatedBodyChains>();
        FindSeatedBodyChains(*chains, scene, body);
        return chains;
    }

    // Writes the seat's pose straight into the body's transform; a body without one is left alone.
    void SeatRoot(Scene& scene, entt::entity seat, entt::entity body, float height) const override {
        Transform* t = scene.registry.try_get<Transform>(body);
        if (t) SeatPose(scene, seat, height, t->position, t->rotation);
    }

    void PoseSeated(Scene& scene, PhysicsWorld* physics, entt::entity seat, void* chains,
                    const std::function<void(const glm::vec3&)>& offset) const override {
        // The cast isn't checked, so chains must come from FindSeatChains. Null leaves the body's
        // pose untouched.
        if (chains) PoseOneSeatedBody(scene, physics, seat, *static_cast<SeatedBodyChains*>(chains), offset, true);
    }

};

} // namespace

// The caller owns the rig.
std::unique_ptr<AvatarRig> MakeCharacterAvatarRig() { return std::make_unique<CharacterAvatarRig>(); }

} // namespace kx
