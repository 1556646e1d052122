// The character systems as the network's remote-player bodies use them: the built-in body, the
// clip sets and locomotion picks of the player avatar, the body-shape morphs, the arm's two-bone
// reach and the seated poses.
#include "core/NetAvatarRig.h"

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

// A missing key, a value that isn't a number, or one that isn't finite as a float gives the
// fallback.
float NumberOr(const nlohmann::json& object, const char* key, float fallback) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return fallback;
    const float value = found->get<float>();
    return std::isfinite(value) ? value : fallback;
}

// The values are matched by position, so they must stand in the order in which RemoteClips
// declares its fields.
RemoteClips RemoteClipsOf(const BodyClips& c) {
    return {c.idle, c.walk, c.run, c.sprint, c.crouch, c.crouch_walk, c.jump, c.fly,
            c.walk_speed, c.run_speed, c.sprint_speed, c.sprint_from};
}

// The way back from RemoteClipsOf: a field added to one of the two must be added to the other, or
// it is lost on the round trip from FindClips to PickClip.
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

// An adapter without state of its own: each call turns the network side's types into the gameplay
// ones, hands the work to a gameplay function and turns the result back where one is returned.
class CharacterAvatarRig : public AvatarRig {
public:
    std::string BuiltInBody() const override { return ResolveModelPath("player.glb"); }

    float LookScale(const nlohmann::json& look_clips) const override { return ClipMapOf(look_clips).scale; }

    void ApplyMorphs(Scene& scene, entt::entity body, const std::map<std::string, float>& weights) const override {
        SetBodyMorphs(scene, body, weights, true);
    }

    // The look's JSON is parsed anew on each call. Names that aren't found are reported through
    // `missing`.
    RemoteClips FindClips(const nlohmann::json& look_clips, const std::function<bool(const std::string&)>& exists,
                          float walk, float run, float sprint, std::vector<std::string>& missing) const override {
        return RemoteClipsOf(FindPlayerClips(ClipMapOf(look_clips), exists, walk, run, sprint, &missing));
    }

    std::pair<std::string, float> PickClip(float speed, bool airborne, const RemoteClips& clips, bool crouched,
                                           float walk, float run) const override {
        const LocomotionChoice choice = PickLocomotionClip(speed, airborne, BodyClipsOf(clips), crouched, walk, run);
        return {choice.clip, choice.rate};
    }

    void Aim(Scene& scene, const RemoteAim& aim) const override {
        SolveTwoBoneIkWeighted(scene, aim.arm, aim.forearm, aim.hand, aim.held, aim.target, aim.pole, aim.weight);
    }

    // The shared_ptr<void> hides the type from the caller but still destroys a SeatedBodyChains
    // correctly, because make_shared fixed the deleter.
    std::shared_ptr<void> FindSeatChains(Scene& scene, entt::entity body) const override {
        auto chains = std::make_shared<SeatedBodyChains>();
        FindSeatedBodyChains(*chains, scene, body);
        return chains;
    }

    // SeatPose gets the body's own position and rotation to write to; a body without a Transform
    // is left alone.
    void SeatRoot(Scene& scene, entt::entity seat, entt::entity body, float height) const override {
        Transform* t = scene.registry.try_get<Transform>(body);
        if (t) SeatPose(scene, seat, height, t->position, t->rotation);
    }

    void PoseSeated(Scene& scene, PhysicsWorld* physics, entt::entity seat, void* chains,
                    const std::function<void(const glm::vec3&)>& offset) const override {
        // The cast is unchecked: `chains` must be the pointer FindSeatChains returned. Null poses
        // nothing.
        if (chains) PoseOneSeatedBody(scene, physics, seat, *static_cast<SeatedBodyChains*>(chains), offset, true);
    }

private:
    // A look's clips map as it travels: {"clips": {role: clip}, "speeds": {role: m/s},
    // "sprint_from": m/s, "scale": s}; a flat {role: clip} reads as its clips.
    static BodyClipMap ClipMapOf(const nlohmann::json& json) {
        BodyClipMap map;
        if (!json.is_object()) return map;
        const auto clips = json.find("clips");
        // Without a "clips" object the whole map is read as role names, and the string test below
        // drops the rest: {"idle": "Stand", "scale": 2} gives one clip, idle = Stand, and the
        // scale is still picked up further down.
        const nlohmann::json& names = clips != json.end() && clips->is_object() ? *clips : json;
        for (const auto& [role, clip] : names.items())
            if (clip.is_string()) map.clips[role] = clip.get<std::string>();
        // A speed that isn't a finite number is left out of the map rather than stored as 0.
        if (const auto speeds = json.find("speeds"); speeds != json.end() && speeds->is_object())
            for (const auto& [role, speed] : speeds->items())
                if (speed.is_number() && std::isfinite(speed.get<float>())) map.speeds[role] = speed.get<float>();
        map.sprint_from = NumberOr(json, "sprint_from", 0.0f);
        map.scale = NumberOr(json, "scale", 1.0f);
        // Zero and negative scales become 1, so LookScale returns a positive number: -2 gives 1,
        // 0.5 stays 0.5.
        if (!(map.scale > 0.0f)) map.scale = 1.0f;
        return map;
    }
};

} // namespace

std::unique_ptr<AvatarRig> MakeCharacterAvatarRig() { return std::make_unique<CharacterAvatarRig>(); }

} // namespace kx
