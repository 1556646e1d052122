#pragma once
// Motion matching: a character's clips sampled into a pose database of 27 features a pose (feet,
// velocities, the next second's trajectory), searched every tenth of a second (or sooner when the
// wanted speed no longer fits the clip) for the pose that best fits the character's present pose
// and wanted motion; jumps are hidden by decaying offsets (inertialization), the playback rate
// follows the real speed, planted feet are locked while walking and a character turning on the
// spot takes small steps. The state lives in kx::MotionMatcher on the character's root, but for
// what the matching keeps beside each record in the scene: whether the record's database was
// tried, and how long ago its wanted velocity was set. Adding, replacing or removing a record
// starts those over.
//
// The database is built once, on the matcher's first update, on the main thread; its cost grows
// with the clips' length (30 poses a second), and the info line reports the pose count.
#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
struct MotionMatcher;
struct Transform;

// Builds the matcher's database from its requested clips; true when built. Marks the character's
// matcher as tried first, so a failed build is final for this matcher.
bool BuildMotionDatabase(Scene& scene, entt::entity character, MotionMatcher& matcher);
// Whether the database of the character's present matcher was tried (built or refused).
bool MotionDatabaseTried(const Scene& scene, entt::entity character);
// Sets the wanted world velocity (vertical part 0) of the character's matcher and starts its
// half-second lapse over; false, changing nothing, without a matcher.
bool SetMotionDesire(Scene& scene, entt::entity character, const glm::vec3& velocity);
// Seconds the matcher's updates counted since its wanted velocity was last set; 0 for a new one.
float MotionDesireAge(const Scene& scene, entt::entity character);
// The rest pose with the clip row's channels sampled at `time` written over it.
void SampleMotionPose(const Scene& scene, const MotionMatcher& matcher, std::int32_t row, float time,
                      std::vector<Transform>& out);
// Forward kinematics of a pose in the character root's space: each bone's position.
void MotionBonePositions(const MotionMatcher& matcher, const std::vector<Transform>& pose, std::vector<glm::vec3>& out);
// The number of parent links up to an entity without a live parent.
std::int32_t BoneDepth(const Scene& scene, entt::entity e);

// A critically damped spring pulling the offset to 0 with the given half-life.
void DecaySpringDamper(glm::vec3& offset, glm::vec3& velocity, float halflife, float dt);
// The pose of that clip row whose time is nearest; -1 when the row has none.
std::int32_t NearestMotionPose(const MotionMatcher& matcher, std::int32_t row, float time);
// Bends leg 0 (left) or 1 (right) toward the target, the knee toward `forward`, blended by weight
// from the leg's present rotations. Nothing for a leg without a shin or a weight of 0.001 or less.
void PlantLeg(MotionMatcher& matcher, Scene& scene, int leg, const glm::vec3& target, float weight,
              const glm::vec3& forward);
// The weighted squared distance of one pose's features to the query over [first, 27).
float MotionPoseCost(const float* features, const float* query, const float* weights, int first);
// Once per frame (nothing for dt of 0 or less): every enabled matcher, last to first.
void UpdateMotionMatching(Scene& scene, float dt);

} // namespace kx
