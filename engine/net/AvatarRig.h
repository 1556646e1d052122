#pragma once
// What the network's remote-player bodies need of the character systems that sit above it (clip
// sets, locomotion picks, morphs, arm aiming, seated poses). The application installs the real
// one; the network's own answers are those of a body without clips, which stands as it is.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <nlohmann/json_fwd.hpp>

#include "net/LookClips.h"
#include "scene/Entity.h"

namespace kx {

class Scene;
class PhysicsWorld;

// A body's locomotion clips (empty: none) and the speeds at which they play at rate 1.
struct RemoteClips {
    std::string idle, walk, run, sprint, crouch, crouch_walk, jump, fly;
    float walk_speed = 1.5f;
    float run_speed = 5.0f;
    float sprint_speed = 8.0f;
    float sprint_from = 0.0f;
};

// One arm to aim: the three bones, what the hand holds (may be null), the target, the pole and
// the weight.
struct RemoteAim {
    entt::entity arm{entt::null}, forearm{entt::null}, hand{entt::null}, held{entt::null};
    glm::vec3 target{0.0f};
    glm::vec3 pole{0.0f};
    float weight = 0.0f;
};

class AvatarRig {
public:
    virtual ~AvatarRig() = default;
    // The built-in body's file (empty: none).
    virtual std::string BuiltInBody() const { return {}; }
    // The scale a look's clips map gives its body.
    virtual float LookScale(const BodyClipMap& look_clips) const { return look_clips.scale; }
    virtual void ApplyMorphs(Scene& /*scene*/, entt::entity /*body*/,
                             const std::map<std::string, float>& /*weights*/) const {}
    // The clip set from the look's clips map; the names the map gives that the body lacks go to
    // `missing`.
    virtual RemoteClips FindClips(const BodyClipMap& /*look_clips*/,
                                  const std::function<bool(const std::string&)>& /*exists*/, float walk, float run,
                                  float /*sprint*/, std::vector<std::string>& /*missing*/) const {
        RemoteClips none;
        none.walk_speed = walk;
        none.run_speed = run;
        return none;
    }
    // The clip and rate for a body moving at `speed`.
    virtual std::pair<std::string, float> PickClip(float /*speed*/, bool /*airborne*/, const RemoteClips& /*clips*/,
                                                   bool /*crouched*/, float /*walk*/, float /*run*/) const {
        return {std::string(), 1.0f};
    }
    virtual void Aim(Scene& /*scene*/, const RemoteAim& /*aim*/) const {}
    // The body's seat chains (null: none found); found once per avatar.
    virtual std::shared_ptr<void> FindSeatChains(Scene& /*scene*/, entt::entity /*body*/) const { return nullptr; }
    // Puts the body on the seat (its root, for a body of that height) and poses its limbs; the
    // callback moves the body by an offset.
    virtual void SeatRoot(Scene& /*scene*/, entt::entity /*seat*/, entt::entity /*body*/, float /*height*/) const {}
    virtual void PoseSeated(Scene& /*scene*/, PhysicsWorld* /*physics*/, entt::entity /*seat*/, void* /*chains*/,
                            const std::function<void(const glm::vec3&)>& /*offset*/) const {}
};

} // namespace kx
