// Motion matching: the pose database and its per-frame search, playback, inertialization and
// foot planting (see MotionMatching.h).
#include "gameplay/MotionMatching.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <numbers>
#include <unordered_map>

#include <glm/gtc/quaternion.hpp>

#include "base/Log.h"
#include "gameplay/CharacterIk.h"
#include "gameplay/HumanoidBones.h"
#include "scene/AnimationClip.h"
#include "scene/components/Transform.h"
#include "scene/components/Physics.h"
#include "scene/components/Animation.h"
#include "scene/Scene.h"

namespace kx {
namespace {

constexpr float kStep = 1.0f / 30.0f;   // the database's sample spacing, seconds
// First feature of each group that shares a weight, with the total as the end: foot positions 0-5,
// foot velocities 6-11, hips velocity 12-14, path points 15-20, path directions 21-26. SamplePoses
// and Search fill by these same indices, so a change of layout touches all three.
constexpr int kGroupStart[6] = {0, 6, 12, 15, 21, 27};
// Seconds ahead at which the path is compared.
constexpr float kTrajectoryTimes[3] = {0.33f, 0.66f, 1.0f};

bool Valid(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }

// What the matching keeps beside each matcher record, by character: whether the record's
// database was tried, and the seconds its updates counted since its desire was set.
class MatcherRuns {
public:
    struct Run {
        bool build_tried = false;
        float desire_age = 0.0f;
    };
    // Makes a fresh run on first use; Find never adds one, so it suits const callers.
    Run& Of(entt::entity character) { return runs_[character]; }
    const Run* Find(entt::entity character) const {
        const auto it = runs_.find(character);
        return it == runs_.end() ? nullptr : &it->second;
    }
    void Forget(entt::entity character) { runs_.erase(character); }

private:
    std::unordered_map<entt::entity, Run> runs_;
};

constexpr const char* kRunsKey = "motion matching";

// The scene's runs, made on first use. A matcher record that is added, replaced or removed drops
// its character's run, so a new matcher starts over.
MatcherRuns& RunsOf(Scene& scene) {
    std::shared_ptr<void>& slot = scene.system_caches[kRunsKey];
    if (!slot) {
        const auto runs = std::make_shared<MatcherRuns>();
        // The listeners hold the runs weakly, so they neither keep them alive after the scene
        // drops its cache nor touch them once gone. Plain writes through a reference to the record
        // fire no signal and leave the run in place.
        const auto forget = [weak = std::weak_ptr<MatcherRuns>(runs)](Registry&, entt::entity e) {
            if (const auto held = weak.lock()) held->Forget(e);
        };
        scene.registry.on_construct<MotionMatcher>().connect(forget);
        scene.registry.on_update<MotionMatcher>().connect(forget);
        scene.registry.on_destroy<MotionMatcher>().connect(forget);
        slot = runs;
    }
    return *static_cast<MatcherRuns*>(slot.get());
}

const MatcherRuns::Run* FindRun(const Scene& scene, entt::entity character) {
    const auto it = scene.system_caches.find(kRunsKey);
    if (it == scene.system_caches.end() || !it->second) return nullptr;
    return static_cast<const MatcherRuns*>(it->second.get())->Find(character);
}

glm::vec3 Project(const MotionMatcher& m, const glm::vec3& v) {
    return {glm::dot(v, m.right), glm::dot(v, m.up), glm::dot(v, m.forward)};
}

// A quaternion normalised, the identity when its length is 0 or less (or not a number).
glm::quat NormalisedOrIdentity(const glm::quat& q) {
    const float l = glm::length(q);
    return l > 0.0f ? q / l : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// Axis times angle in radians, a form that can be decayed towards zero like a position. Both q and
// -q are the same turn, so flipping a negative w picks the one of at most 180 degrees. A quarter
// turn about y has w = s = 0.707 and gives (0, 1.571, 0).
glm::vec3 RotationVector(glm::quat q) {
    if (q.w < 0.0f) q = glm::quat(q.w, -q.x, -q.y, -q.z);
    const glm::vec3 v(q.x, q.y, q.z);
    const float s = glm::length(v);
    if (s < 1e-6f) return glm::vec3(0.0f);
    return v / s * 2.0f * std::atan2(s, std::abs(q.w));
}

// The inverse of RotationVector; a tiny angle returns the identity, since its axis can't be found
// by division.
glm::quat QuatOfRotationVector(const glm::vec3& r) {
    const float angle = glm::length(r);
    if (angle < 1e-6f) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    const glm::vec3 axis = r / angle * std::sin(angle * 0.5f);
    return glm::quat(std::cos(angle * 0.5f), axis.x, axis.y, axis.z);
}

// The clip rows' sampling times 0, 1/30, ... while below max(1/30, duration).
template <typename F> void ForEachSampleTime(float duration, F&& f) {
    // The lower bound gives even a clip of zero length its one sample at time 0. A duration of
    // 0.09 is sampled at 0, 0.033 and 0.067; times come from the index, so rounding doesn't add
    // up.
    const float end = std::max(kStep, duration);
    for (int i = 0;; ++i) {
        const float t = static_cast<float>(i) * kStep;
        if (!(t < end)) break;
        f(t);
    }
}

// Working lists of the build and the frame, kept to spare allocations.
struct Scratch {
    std::vector<Transform> pose, next;
    std::vector<glm::vec3> at, at_next;
    std::vector<glm::mat4> matrices;
};
// One set of lists shared by all callers, so a caller must be done with a list before it calls
// something that refills it. MotionBonePositions overwrites matrices, Search uses pose and
// PlayAndWrite uses next.
Scratch& ScratchLists() {
    static Scratch scratch;
    return scratch;
}

void SampleRowPositions(const Scene& scene, const MotionMatcher& m, std::int32_t row, float t, std::vector<Transform>& pose,
                        std::vector<glm::vec3>& at) {
    SampleMotionPose(scene, m, row, t, pose);
    MotionBonePositions(m, pose, at);
}

// The requested clips found on the character, with the bones their channels drive (first met
// first). False when none was found.
bool GatherClips(Scene& scene, entt::entity character, MotionMatcher& m, std::vector<entt::entity>& bones) {
    std::unordered_map<std::uint32_t, std::int32_t> seen;
    for (const MotionClipRequest& request : m.clips) {
        std::int32_t chosen = -1;
        // The search runs on after a match, so of several clips with this name that affect the
        // character the last is used.
        for (std::size_t i = 0; i < scene.clips.size(); ++i)
            if (scene.clips[i].name == request.name && scene.ClipAffects(scene.clips[i], character))
                chosen = static_cast<std::int32_t>(i);
        if (chosen < 0) {
            Log(LogLevel::Warn, "Motion matching on '%s': no clip '%s'", scene.NameOf(character).c_str(), request.name.c_str());
            continue;
        }
        const Clip& clip = scene.clips[static_cast<std::size_t>(chosen)];
        m.db_clips.push_back({chosen, {}, request.speed, clip.duration, request.loop});
        for (const Clip::Channel& c : clip.channels) {
            // Morph weights move no bone, so their channels add none.
            if (c.path == Clip::Path::Weights || !Valid(scene, c.target)) continue;
            if (seen.emplace(entt::to_integral(c.target), static_cast<std::int32_t>(bones.size())).second)
                bones.push_back(c.target);
        }
    }
    return !m.db_clips.empty();
}

// The lower foot's height and its backward travel speed in each step of the clip, then the
// median of the planted samples, and the hips' forward travel over the clip.
float MeasureClipSpeed(const Scene& scene, const MotionMatcher& m, std::int32_t row, float hips_rest) {
    const MotionClip& c = m.db_clips[static_cast<std::size_t>(row)];
    Scratch& s = ScratchLists();
    struct Sample {
        float height, speed;
    };
    std::vector<Sample> samples;
    float lowest = 1e30f;
    if (c.duration >= kStep) {
        for (int i = 0;; ++i) {
            const float t = static_cast<float>(i) * kStep;
            // Both ends of a step must lie inside the clip, so a loop's seam is never measured.
            if (t + kStep > c.duration) break;
            SampleRowPositions(scene, m, row, t, s.pose, s.at);
            SampleRowPositions(scene, m, row, t + kStep, s.next, s.at_next);
            const float hl = glm::dot(s.at[static_cast<std::size_t>(m.left_foot)], m.up);
            const float hr = glm::dot(s.at[static_cast<std::size_t>(m.right_foot)], m.up);
            const std::size_t foot = static_cast<std::size_t>(hl < hr ? m.left_foot : m.right_foot);
            const float height = std::min(hl, hr);
            samples.push_back({height, -glm::dot(s.at_next[foot] - s.at[foot], m.forward) / kStep});
            lowest = std::min(lowest, height);
        }
    }
    std::vector<float> speeds;
    // Only samples within 4% of the hips' height above the lowest one count as planted; with hips
    // at 0.95 that is 0.038.
    for (const Sample& sample : samples)
        if (sample.height < lowest + 0.04f * hips_rest) speeds.push_back(sample.speed);
    std::sort(speeds.begin(), speeds.end());
    // The median shrugs off a few odd samples. With an even count the upper middle is taken: 1.0,
    // 1.2, 1.3, 9.0 gives 1.3. Feet that slide forward count as 0.
    const float median = speeds.empty() ? 0.0f : std::max(speeds[speeds.size() / 2], 0.0f);

    const std::size_t hips = static_cast<std::size_t>(m.hips);
    SampleRowPositions(scene, m, row, 0.0f, s.pose, s.at);
    SampleRowPositions(scene, m, row, c.duration, s.next, s.at_next);
    const float travel = glm::dot(s.at_next[hips] - s.at[hips], m.forward) / std::max(c.duration, 0.001f);
    // A clip whose hips really travel gives its speed directly, so that wins over the estimate
    // from the feet. If both are too small the clip counts as standing.
    if (travel > 0.3f) return travel;
    if (median > 0.25f) return median;
    return 0.0f;
}

bool FeaturesFinite(const float* f) {
    for (std::size_t j = 0; j < kMotionFeatures; ++j)
        if (!std::isfinite(f[j])) return false;
    return true;
}

// Samples every clip row into poses, features and contacts. A pose with a feature that isn't a
// number (a clip with broken keys) is left out: it would make every cost against it and its
// groups' spread not a number.
void SamplePoses(const Scene& scene, MotionMatcher& m, float hips_rest) {
    Scratch& s = ScratchLists();
    m.poses.clear();
    m.features.clear();
    m.contacts.clear();
    // The lowest height of each foot over all clips is found in a pass of its own, because the
    // contact test below compares each sample with it.
    float lowest[2] = {1e30f, 1e30f};
    for (std::size_t row = 0; row < m.db_clips.size(); ++row)
        ForEachSampleTime(m.db_clips[row].duration, [&](float t) {
            SampleRowPositions(scene, m, static_cast<std::int32_t>(row), t, s.pose, s.at);
            lowest[0] = std::min(lowest[0], glm::dot(s.at[static_cast<std::size_t>(m.left_foot)], m.up));
            lowest[1] = std::min(lowest[1], glm::dot(s.at[static_cast<std::size_t>(m.right_foot)], m.up));
        });
    // The contact margin grows with the character: 0.035 for hips at 0.95, 0.07 for hips at 1.9.
    const float margin = hips_rest * 0.035f / 0.95f;

    for (std::size_t row = 0; row < m.db_clips.size(); ++row) {
        const MotionClip& c = m.db_clips[row];
        ForEachSampleTime(c.duration, [&](float t) {
            float next = t + kStep;
            // The velocity at the end of a loop looks across the seam: in a clip of 0.95 s, the
            // sample at 0.933 takes its next pose at 0.017. A clip that doesn't loop holds its
            // last pose.
            if (next > c.duration) next = c.loop ? next - c.duration : c.duration;
            SampleRowPositions(scene, m, static_cast<std::int32_t>(row), t, s.pose, s.at);
            SampleRowPositions(scene, m, static_cast<std::int32_t>(row), next, s.next, s.at_next);
            const glm::vec3 hips = s.at[static_cast<std::size_t>(m.hips)];
            const glm::vec3 hips_next = s.at_next[static_cast<std::size_t>(m.hips)];
            // Feet are taken relative to the hips on the ground plane only, so their height stays
            // measured from the character's origin and can be compared with lowest.
            auto relative = [&](const std::vector<glm::vec3>& at, std::int32_t foot, const glm::vec3& h) {
                return at[static_cast<std::size_t>(foot)] - glm::vec3(h.x, 0.0f, h.z);
            };
            float f[kMotionFeatures] = {};
            const std::int32_t feet[2] = {m.left_foot, m.right_foot};
            for (int side = 0; side < 2; ++side) {
                const glm::vec3 p = relative(s.at, feet[side], hips);
                const glm::vec3 v = (relative(s.at_next, feet[side], hips_next) - p) / kStep;
                const glm::vec3 pp = Project(m, p), pv = Project(m, v);
                for (int k = 0; k < 3; ++k) {
                    f[side * 3 + k] = pp[k];
                    f[6 + side * 3 + k] = pv[k];
                }
                // The clip's speed turns the foot's motion against the hips into motion over the
                // ground. In a clip of speed 1.4 a planted foot slides back at -1.4 and ends near
                // 0, which is what the contact test looks for.
                f[6 + side * 3 + 2] += c.speed;
            }
            const glm::vec3 hv = Project(m, (hips_next - hips) / kStep);
            f[12] = hv.x;
            f[13] = hv.y;
            f[14] = hv.z + c.speed;
            for (int k = 0; k < 3; ++k) {
                // Each pose is taken to go straight ahead at its clip's speed: at 1.5 the points
                // lie 0.495, 0.99 and 1.5 ahead, facing (0, 1). Search puts the character's
                // expected path in the same slots.
                f[15 + 2 * k] = 0.0f;
                f[16 + 2 * k] = c.speed * kTrajectoryTimes[k];
                f[21 + 2 * k] = 0.0f;
                f[22 + 2 * k] = 1.0f;
            }
            // Leaves only this sample; the return ends the lambda, not the build.
            if (!FeaturesFinite(f)) return;
            std::uint8_t contact[2];
            for (int side = 0; side < 2; ++side) {
                const float height = f[side * 3 + 1];
                const float vx = f[6 + side * 3], vz = f[8 + side * 3];
                // Planted means both low and slow over the ground, so a foot that swings past
                // close to the floor doesn't count.
                contact[side] = height < lowest[side] + margin && std::sqrt(vx * vx + vz * vz) < 0.6f ? 1 : 0;
            }
            // The three lists stay parallel: pose i owns kMotionFeatures features from i *
            // kMotionFeatures and two contacts from 2 * i, left then right. Rows and times are
            // added in rising order, which NearestMotionPose needs for its halving.
            m.poses.push_back({static_cast<std::int32_t>(row), t});
            m.features.insert(m.features.end(), f, f + kMotionFeatures);
            m.contacts.push_back(contact[0]);
            m.contacts.push_back(contact[1]);
        });
    }
}

// Each group's weight over its spread across the database (population deviation, in double).
void WeighFeatures(MotionMatcher& m) {
    m.feature_weights.assign(kMotionFeatures, 0.0f);
    const std::size_t count = m.poses.size();
    for (int g = 0; g < 5; ++g) {
        double sum = 0.0, squares = 0.0;
        for (std::size_t i = 0; i < count; ++i)
            for (int j = kGroupStart[g]; j < kGroupStart[g + 1]; ++j) {
                const double v = m.features[i * kMotionFeatures + static_cast<std::size_t>(j)];
                sum += v;
                squares += v * v;
            }
        const double n = static_cast<double>(count) * (kGroupStart[g + 1] - kGroupStart[g]);
        double sigma = 0.0;
        if (count > 0) {
            const double mean = sum / n;
            // Rounding can push the variance of near-equal values just below zero, which the
            // square root must not see.
            sigma = std::sqrt(std::max(squares / n - mean * mean, 0.0));
        }
        // The floor of 0.05 keeps a group that hardly varies from dominating: its weight is raised
        // at most 20 times.
        const float w = m.weights[g] / std::max(static_cast<float>(sigma), 0.05f);
        for (int j = kGroupStart[g]; j < kGroupStart[g + 1]; ++j) m.feature_weights[static_cast<std::size_t>(j)] = w;
    }
}

} // namespace

// The number of ancestors, 0 for a root. The limit ends the walk even if the parents form a ring.
std::int32_t BoneDepth(const Scene& scene, entt::entity e) {
    std::int32_t depth = 0;
    for (entt::entity at = scene.ParentOf(e); at != entt::null && depth < 1024; at = scene.ParentOf(at)) ++depth;
    return depth;
}

void SampleMotionPose(const Scene& scene, const MotionMatcher& m, std::int32_t row, float time,
                      std::vector<Transform>& out) {
    // Starting from the rest pose gives a defined value to each bone the clip doesn't drive; a row
    // or clip out of range returns the rest pose itself.
    out = m.rest_pose;
    if (row < 0 || static_cast<std::size_t>(row) >= m.db_clips.size()) return;
    const MotionClip& c = m.db_clips[static_cast<std::size_t>(row)];
    if (c.clip < 0 || static_cast<std::size_t>(c.clip) >= scene.clips.size()) return;
    const Clip& clip = scene.clips[static_cast<std::size_t>(c.clip)];
    // channel_bones was filled channel by channel at build time; taking the shorter count keeps
    // the loop inside both lists if the clip's channels changed since.
    const std::size_t channels = std::min(clip.channels.size(), c.channel_bones.size());
    for (std::size_t i = 0; i < channels; ++i) {
        const std::int32_t bone = c.channel_bones[i];
        if (bone < 0 || static_cast<std::size_t>(bone) >= out.size()) continue;
        const Clip::Channel& channel = clip.channels[i];
        Transform& t = out[static_cast<std::size_t>(bone)];
        switch (channel.path) {
            case Clip::Path::Translation: t.position = glm::vec3(channel.Sample(time)); break;
            case Clip::Path::Rotation: {
                const glm::vec4 q = channel.Sample(time);
                // The key stores w last, while the quaternion's constructor takes it first.
                t.rotation = glm::quat(q.w, q.x, q.y, q.z);
                break;
            }
            case Clip::Path::Scale: t.scale = glm::vec3(channel.Sample(time)); break;
            case Clip::Path::Weights: break;
        }
    }
}

// Bone positions in the character's own space, by chaining local transforms. It relies on parents
// standing before their children in the list, as the build sorts them: the parent's matrix must
// already be this call's, not one left from an earlier use.
void MotionBonePositions(const MotionMatcher& m, const std::vector<Transform>& pose, std::vector<glm::vec3>& out) {
    std::vector<glm::mat4>& world = ScratchLists().matrices;
    const std::size_t n = std::min(pose.size(), m.parents.size());
    world.resize(n);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t parent = m.parents[i];
        world[i] = (parent >= 0 ? world[static_cast<std::size_t>(parent)] : m.base) * pose[i].Matrix();
        out[i] = glm::vec3(world[i][3]);
    }
}

// Builds in a fixed order: clips and bones, bone indices, rest pose and base, body axes, measured
// speeds, samples, weights. Each step reads what the ones before it stored. On false, built isn't
// set, though the record may be partly filled.
bool BuildMotionDatabase(Scene& scene, entt::entity character, MotionMatcher& m) {
    // Marked before anything can fail, so UpdateMatcher doesn't repeat a failing build, and its
    // warnings, each frame.
    RunsOf(scene).Of(character).build_tried = true;
    m.db_clips.clear();
    m.bones.clear();
    std::vector<entt::entity> bones;
    HumanoidBones humanoid;
    if (!GatherClips(scene, character, m, bones) || !FindHumanoidBones(scene, character, humanoid)) return false;

    std::vector<std::int32_t> depth(bones.size());
    for (std::size_t i = 0; i < bones.size(); ++i) depth[i] = BoneDepth(scene, bones[i]);
    std::vector<std::size_t> order(bones.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorting by depth puts parents before children for MotionBonePositions; the stable sort keeps
    // bones of equal depth in the order they were met.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
    std::unordered_map<std::uint32_t, std::int32_t> index;
    for (std::size_t i = 0; i < order.size(); ++i) {
        m.bones.push_back(bones[order[i]]);
        index[entt::to_integral(m.bones.back())] = static_cast<std::int32_t>(i);
    }
    auto find = [&](entt::entity e) {
        const auto it = e == entt::null ? index.end() : index.find(entt::to_integral(e));
        return it == index.end() ? -1 : it->second;
    };

    m.parents.clear();
    entt::entity outside = entt::null;
    for (entt::entity bone : m.bones) {
        const entt::entity parent = scene.ParentOf(bone);
        const std::int32_t p = find(parent);
        m.parents.push_back(p);
        // The first parent outside the list, which belongs to one of the shallowest bones. Its
        // matrix becomes the base for each bone without a listed parent.
        if (p < 0 && parent != entt::null && outside == entt::null) outside = parent;
    }
    for (MotionClip& c : m.db_clips) {
        const Clip& clip = scene.clips[static_cast<std::size_t>(c.clip)];
        c.channel_bones.clear();
        // One entry per channel, with -1 where there is nothing to drive, so that indices match
        // the clip's own channels.
        for (const Clip::Channel& channel : clip.channels)
            c.channel_bones.push_back(channel.path == Clip::Path::Weights ? -1 : find(channel.target));
    }

    m.left_foot = find(humanoid.legs[0].end);
    m.right_foot = find(humanoid.legs[1].end);
    m.hips = find(humanoid.hips);
    m.left_thigh = find(humanoid.legs[0].upper);
    m.right_thigh = find(humanoid.legs[1].upper);
    m.left_shin = find(humanoid.legs[0].lower);
    m.right_shin = find(humanoid.legs[1].lower);
    // The shins may be absent: PlantLeg then leaves that leg as animated. Without the other five
    // the features or the axes can't be computed.
    if (m.left_foot < 0 || m.right_foot < 0 || m.hips < 0 || m.left_thigh < 0 || m.right_thigh < 0) return false;

    m.rest_pose.clear();
    for (entt::entity bone : m.bones) {
        Transform t;
        if (const RestPose* rest = scene.registry.try_get<RestPose>(bone)) {
            t.position = rest->position;
            t.rotation = rest->rotation;
            t.scale = rest->scale;
        } else if (const Transform* now = scene.registry.try_get<Transform>(bone)) {
            t = *now;
        }
        m.rest_pose.push_back(t);
        scene.registry.emplace_or_replace<GraphPosed>(bone);
    }
    // Takes the outside parent's space to the character's, so the features don't depend on where
    // the character stood during the build.
    m.base = glm::inverse(scene.WorldMatrix(character)) *
             (outside != entt::null ? scene.WorldMatrix(outside) : glm::mat4(1.0f));

    std::vector<glm::vec3> rest;
    MotionBonePositions(m, m.rest_pose, rest);
    glm::vec3 across = rest[static_cast<std::size_t>(m.right_thigh)] - rest[static_cast<std::size_t>(m.left_thigh)];
    across.y = 0.0f;
    // With the thighs above one another there is no sideways direction, and normalising would give
    // values that aren't numbers.
    if (glm::length(across) < 1e-5f) return false;
    m.right = glm::normalize(across);
    m.up = glm::vec3(0.0f, 1.0f, 0.0f);
    // Up x right: a right axis of (1, 0, 0) gives a forward of (0, 0, -1).
    m.forward = glm::normalize(glm::cross(m.up, m.right));
    const float hips_rest = glm::length(rest[static_cast<std::size_t>(m.hips)]);

    for (std::size_t row = 0; row < m.db_clips.size(); ++row)
        if (m.db_clips[row].speed < 0.0f)
            m.db_clips[row].speed = MeasureClipSpeed(scene, m, static_cast<std::int32_t>(row), hips_rest);

    SamplePoses(scene, m, hips_rest);
    WeighFeatures(m);

    const glm::vec3 zero(0.0f);
    m.pos_offset.assign(m.bones.size(), zero);
    m.pos_offset_vel.assign(m.bones.size(), zero);
    m.rot_offset.assign(m.bones.size(), zero);
    m.rot_offset_vel.assign(m.bones.size(), zero);
    // No pose is chosen yet, so the next update searches at once.
    m.current = -1;

    // Ordinary playback of the clips in the database is dropped, because the matcher now writes
    // the bones they drive.
    std::erase_if(scene.playing, [&](const PlayingClip& p) {
        return std::any_of(m.db_clips.begin(), m.db_clips.end(), [&](const MotionClip& c) { return c.clip == p.clip; });
    });
    m.built = true;
    Log(LogLevel::Info, "Motion matching on '%s': %zu poses from %zu clips", scene.NameOf(character).c_str(), m.poses.size(),
        m.db_clips.size());
    return true;
}

// ---- the search and playback

void DecaySpringDamper(glm::vec3& offset, glm::vec3& velocity, float halflife, float dt) {
    const float y = 2.7725887f / (halflife + 1e-5f) / 2.0f;
    const glm::vec3 j = velocity + offset * y;
    const float e = std::exp(-y * dt);
    offset = e * (offset + j * dt);
    velocity = e * (velocity - j * y * dt);
}

std::int32_t NearestMotionPose(const MotionMatcher& m, std::int32_t row, float time) {
    // The database holds its poses row after row, each row in rising time: the row's poses are
    // found by halving, then the nearest time among the two around `time`.
    const auto first = std::lower_bound(m.poses.begin(), m.poses.end(), row,
                                        [](const MotionPose& p, std::int32_t r) { return p.clip < r; });
    const auto last = std::upper_bound(first, m.poses.end(), row,
                                       [](std::int32_t r, const MotionPose& p) { return r < p.clip; });
    // A row can be empty when all its samples were left out as broken.
    if (first == last) return -1;
    auto after = std::lower_bound(first, last, time, [](const MotionPose& p, float t) { return p.time < t; });
    // Past the row's last sample the last one is the only candidate left on this side.
    if (after == last) --after;
    auto best = after;
    // For samples at 0.033 and 0.067 and a time of 0.045 the distances are 0.012 and 0.022, so the
    // earlier one wins; it also wins a tie.
    if (after != first && std::abs(std::prev(after)->time - time) <= std::abs(after->time - time)) best = std::prev(after);
    return static_cast<std::int32_t>(best - m.poses.begin());
}

// Solves the leg so that the foot reaches the target, then turns the three joints only part of the
// way there by weight. The rotations from before the solve are kept because the solver writes its
// result into the same transforms.
void PlantLeg(MotionMatcher& m, Scene& scene, int leg, const glm::vec3& target, float weight, const glm::vec3& forward) {
    const std::int32_t shin = leg == 0 ? m.left_shin : m.right_shin;
    if (shin < 0 || !(weight > 0.001f)) return;
    const std::int32_t thigh = leg == 0 ? m.left_thigh : m.right_thigh;
    const std::int32_t foot = leg == 0 ? m.left_foot : m.right_foot;
    const entt::entity joints[3] = {m.bones[static_cast<std::size_t>(thigh)], m.bones[static_cast<std::size_t>(shin)],
                                    m.bones[static_cast<std::size_t>(foot)]};
    glm::quat kept[3];
    for (int i = 0; i < 3; ++i) {
        const Transform* t = scene.registry.try_get<Transform>(joints[i]);
        kept[i] = t ? t->rotation : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    // The bend hint lies half a unit in front of the knee, so the knee folds forwards.
    SolveLimbIk(scene, joints[0], joints[1], joints[2], target,
                glm::vec3(scene.WorldMatrix(joints[1])[3]) + 0.5f * forward);
    for (int i = 0; i < 3; ++i) {
        Transform* t = scene.registry.try_get<Transform>(joints[i]);
        if (!t) continue;
        glm::quat solved = t->rotation;
        float d = glm::dot(kept[i], solved);
        // Of the two signs of the same rotation the nearer one is taken, or the blend would go the
        // long way round.
        if (d < 0.0f) {
            solved = -solved;
            d = -d;
        }
        // Nearly equal rotations are mixed linearly, as slerp would divide by a sine close to
        // zero; the result is normalised either way.
        const glm::quat blended = d > 0.9999999f ? kept[i] + (solved - kept[i]) * weight : glm::slerp(kept[i], solved, weight);
        t->rotation = NormalisedOrIdentity(blended);
    }
}

// Weighted squared distance from feature first on. Search passes 15 to compare the path alone when
// there is no current pose.
float MotionPoseCost(const float* features, const float* query, const float* weights, int first) {
    float cost = 0.0f;
    for (int j = first; j < static_cast<int>(kMotionFeatures); ++j) {
        const float d = (features[j] - query[j]) * weights[j];
        cost += d * d;
    }
    return cost;
}

namespace {

// The cost, or some value of at least `bound` as soon as the running sum reaches it: such a pose
// can't be the strictly lowest, and the sum of the others is the same as MotionPoseCost's.
float MotionPoseCostBelow(const float* features, const float* query, const float* weights, int first, float bound) {
    float cost = 0.0f;
    int j = first;
    // The bound is tested once per nine features, which keeps the inner loop free of branches.
    // From 0 that makes three blocks; from 15 one block and three single features.
    for (; j + 9 <= static_cast<int>(kMotionFeatures); j += 9) {
        for (int k = j; k < j + 9; ++k) {
            const float d = (features[k] - query[k]) * weights[k];
            cost += d * d;
        }
        if (cost >= bound) return cost;
    }
    for (; j < static_cast<int>(kMotionFeatures); ++j) {
        const float d = (features[j] - query[j]) * weights[j];
        cost += d * d;
    }
    return cost;
}

} // namespace

namespace {

// The flat body axes in world space, and the motion along them.
struct BodyMotion {
    glm::vec3 right, forward;
    float ahead, across;             // the measured motion in body terms
    float want_ahead, want_across;   // the wanted one
};

// Builds a query from the pose playing and the expected path, finds the cheapest pose and jumps to
// it if it is clearly better. Besides the counters, it changes only the clip row, time and
// offsets; PlayAndWrite then shows the result.
void Search(const Scene& scene, MotionMatcher& m, const BodyMotion& b) {
    m.since_search = 0.0f;
    ++m.searches;
    float query[kMotionFeatures] = {};
    const std::int32_t q = m.current != -1 ? NearestMotionPose(m, m.clip_row, m.time) : -1;
    if (q != -1) {
        const float* f = &m.features[static_cast<std::size_t>(q) * kMotionFeatures];
        std::copy(f, f + 15, query);
        const float own = m.db_clips[static_cast<std::size_t>(m.poses[static_cast<std::size_t>(q)].clip)].speed;
        // The stored velocities contain the clip's own speed, which is swapped for the measured
        // one: at 2.0 in a clip of 1.5, 0.5 is added to the forward velocity of both feet and the
        // hips.
        for (int j : {8, 11, 14}) query[j] += b.ahead - own;
        for (int j : {6, 9, 12}) query[j] += b.across;
    }
    const float h = std::max(m.responsiveness, 0.02f);
    for (int k = 0; k < 3; ++k) {
        const float t = kTrajectoryTimes[k];
        // The velocity is expected to close in on the wanted one exponentially, and position is
        // the integral of that. From rest to a wanted 2 ahead with h = 0.33, at t = 0.33 u is
        // 0.37, the velocity 1.26 and the position 0.24.
        const float u = std::exp(-t / h);
        const glm::vec2 now(b.across, b.ahead), want(b.want_across, b.want_ahead);
        const glm::vec2 position = (1.0f - u) * (now - want) * h + want * t;
        const glm::vec2 velocity = (now - want) * u + want;
        const float speed = glm::length(velocity);
        // Below 0.2 the direction of travel means little, so straight ahead is asked for, the same
        // value the poses store.
        const glm::vec2 direction = speed > 0.2f ? velocity / speed : glm::vec2(0.0f, 1.0f);
        query[15 + 2 * k] = position.x;
        query[16 + 2 * k] = position.y;
        query[21 + 2 * k] = direction.x;
        query[22 + 2 * k] = direction.y;
    }

    // Without a current pose the first 15 query values are just zeros, so they are left out of the
    // cost.
    const int first = q != -1 ? 0 : 15;
    const float* weights = m.feature_weights.data();
    std::int32_t best = -1;
    float best_cost = 0.0f;
    for (std::size_t i = 0; i < m.poses.size(); ++i) {
        const float c = best < 0 ? MotionPoseCost(&m.features[i * kMotionFeatures], query, weights, first)
                                 : MotionPoseCostBelow(&m.features[i * kMotionFeatures], query, weights, first, best_cost);
        // Strictly lower, so the earliest of equal poses wins and the early exit in
        // MotionPoseCostBelow can't change the choice.
        if (best < 0 || c < best_cost) {
            best = static_cast<std::int32_t>(i);
            best_cost = c;
        }
    }
    if (best < 0) return;
    const float current_cost =
        q != -1 ? MotionPoseCost(&m.features[static_cast<std::size_t>(q) * kMotionFeatures], query, weights, first) : 1e30f;
    const MotionPose& pick = m.poses[static_cast<std::size_t>(best)];
    const bool playing = q != -1 && pick.clip == m.clip_row && std::abs(pick.time - m.time) <= 0.2f;
    // A jump must cut the cost by more than 15%: against a current cost of 10 the pick has to come
    // in under 8.5. A pick within 0.2 s in the same clip is as good as what plays already. Both
    // keep the motion from flickering between similar poses.
    if (!(q == -1 || (!playing && best_cost < 0.85f * current_cost))) return;

    // The gap between the pose last shown and the new one is stored as offsets, which PlayAndWrite
    // adds back while they fade, so the body doesn't snap. Without a last pose there is nothing to
    // blend from.
    if (!m.last_pose.empty()) {
        std::vector<Transform>& fresh = ScratchLists().pose;
        SampleMotionPose(scene, m, pick.clip, pick.time, fresh);
        const std::size_t n = std::min({fresh.size(), m.last_pose.size(), m.pos_offset.size()});
        for (std::size_t i = 0; i < n; ++i) {
            m.pos_offset[i] = m.last_pose[i].position - fresh[i].position;
            m.rot_offset[i] = RotationVector(m.last_pose[i].rotation * glm::inverse(fresh[i].rotation));
            m.pos_offset_vel[i] = m.rot_offset_vel[i] = glm::vec3(0.0f);
        }
        ++m.jumps;
    }
    m.current = best;
    m.clip_row = pick.clip;
    m.time = pick.time;
    m.clip_name = scene.clips[static_cast<std::size_t>(m.db_clips[static_cast<std::size_t>(pick.clip)].clip)].name;
}

void PlayAndWrite(Scene& scene, MotionMatcher& m, float dt) {
    const MotionClip& c = m.db_clips[static_cast<std::size_t>(m.clip_row)];
    const float speed = glm::length(m.velocity);
    // Playback follows the real speed within limits: moving at 1.8 in a clip of 1.5 gives 1.2.
    // Slow clips play at their own rate, since the ratio would grow out of hand.
    m.rate = c.speed > 0.3f ? std::clamp(speed / c.speed, 0.7f, 1.4f) : 1.0f;
    m.time += m.rate * dt;
    if (m.time > c.duration) m.time = c.loop ? std::fmod(m.time, std::max(c.duration, 0.001f)) : c.duration;

    std::vector<Transform>& pose = ScratchLists().next;
    SampleMotionPose(scene, m, m.clip_row, m.time, pose);
    for (std::size_t i = 0; i < pose.size() && i < m.pos_offset.size(); ++i) {
        DecaySpringDamper(m.pos_offset[i], m.pos_offset_vel[i], m.blend, dt);
        DecaySpringDamper(m.rot_offset[i], m.rot_offset_vel[i], m.blend, dt);
        pose[i].position += m.pos_offset[i];
        // The offset goes on the left, matching how Search formed it as last * inverse(fresh).
        pose[i].rotation = NormalisedOrIdentity(QuatOfRotationVector(m.rot_offset[i]) * pose[i].rotation);
        if (Transform* t = scene.registry.try_get<Transform>(m.bones[i])) *t = pose[i];
    }
    // Stored before the feet are planted, so the leg corrections don't leak into the offsets of
    // the next jump.
    m.last_pose = pose;
}

// Moves a value towards its target by at most one step and stops exactly on it.
float Toward(float value, float target, float up, float down) {
    return value < target ? std::min(value + up, target) : std::max(value - down, target);
}

glm::vec3 FootAt(const Scene& scene, const MotionMatcher& m, std::int32_t foot) {
    return glm::vec3(scene.WorldMatrix(m.bones[static_cast<std::size_t>(foot)])[3]);
}

// Walking: feet planted in the pose playing are locked where they landed until they drift 0.25 m.
void LockFeet(Scene& scene, MotionMatcher& m, const glm::vec3& forward, float dt) {
    // Makes the next stand take new plants from where the feet are then.
    m.plants_set = false;
    const std::int32_t c = NearestMotionPose(m, m.clip_row, m.time);
    for (int leg = 0; leg < 2; ++leg) {
        bool& locked = leg == 0 ? m.left_locked : m.right_locked;
        glm::vec3& lock = leg == 0 ? m.left_lock : m.right_lock;
        float& weight = leg == 0 ? m.left_lock_weight : m.right_lock_weight;
        const glm::vec3 f = FootAt(scene, m, leg == 0 ? m.left_foot : m.right_foot);
        if (c != -1 && m.contacts[static_cast<std::size_t>(c) * 2 + static_cast<std::size_t>(leg)]) {
            // A foot that drifted too far lets go this frame, and if the pose still has it planted
            // it locks at its new place on the next.
            if (!locked) {
                locked = true;
                lock = f;
            }
            if (glm::length(lock - f) > 0.25f) locked = false;
        } else {
            locked = false;
        }
        // The lock takes hold in 0.05 s and lets go in 0.1 s.
        weight = Toward(weight, locked ? 1.0f : 0.0f, 20.0f * dt, 10.0f * dt);
        // The blend sits in the target, not in the solver's weight: at weight 0 the foot is asked
        // to stay where the animation put it.
        PlantLeg(m, scene, leg, f + (lock - f) * weight, 1.0f, forward);
    }
}

// Standing: the feet stay on their plants, and one that drifted 0.1 m steps back under the body.
void StepOnTheSpot(Scene& scene, MotionMatcher& m, const glm::vec3& forward, float dt) {
    m.left_locked = m.right_locked = false;
    m.left_lock_weight = m.right_lock_weight = 0.0f;
    // Both feet are read before either leg is solved, so they are the animated positions.
    const glm::vec3 feet[2] = {FootAt(scene, m, m.left_foot), FootAt(scene, m, m.right_foot)};
    if (!m.plants_set) {
        m.left_plant = feet[0];
        m.right_plant = feet[1];
        // A negative step means that no step is under way; from 0 to 1 it is the step's progress.
        m.left_step = m.right_step = -1.0f;
        m.plants_set = true;
    }
    glm::vec3* plant[2] = {&m.left_plant, &m.right_plant};
    glm::vec3* from[2] = {&m.left_step_from, &m.right_step_from};
    glm::vec3* to[2] = {&m.left_step_to, &m.right_step_to};
    float* step[2] = {&m.left_step, &m.right_step};
    // A new step waits until both feet are down, so one foot always carries the body. The foot
    // that drifted further goes first, the left one on a tie.
    if (m.left_step < 0.0f && m.right_step < 0.0f) {
        const float dl = glm::length(feet[0] - m.left_plant), dr = glm::length(feet[1] - m.right_plant);
        if (std::max(dl, dr) > 0.1f) {
            const int leg = dl >= dr ? 0 : 1;
            *from[leg] = *plant[leg];
            *to[leg] = feet[leg];
            *step[leg] = 0.0f;
        }
    }
    glm::vec3 point[2];
    for (int leg = 0; leg < 2; ++leg) {
        if (*step[leg] < 0.0f) {
            point[leg] = *plant[leg];
            continue;
        }
        // A step takes a quarter of a second. Halfway, p = 0.5 gives s = 0.5 and the full lift of
        // 0.08; s starts and ends slowly.
        const float p = *step[leg] = std::min(*step[leg] + 4.0f * dt, 1.0f);
        const float s = (3.0f - 2.0f * p) * p * p;
        point[leg] = *from[leg] + (*to[leg] - *from[leg]) * s;
        point[leg].y += std::sin(p * std::numbers::pi_v<float>) * 0.08f;
        if (p >= 1.0f) {
            *plant[leg] = *to[leg];
            *step[leg] = -1.0f;
        }
    }
    // stand_weight scales both the target and the solve, so the planting fades in and out with
    // standing.
    for (int leg = 0; leg < 2; ++leg)
        PlantLeg(m, scene, leg, feet[leg] + (point[leg] - feet[leg]) * m.stand_weight, m.stand_weight, forward);
}

// An axis of the character in the world, laid flat; one that points straight up or down has no
// flat direction and gives the fallback.
glm::vec3 FlatAxis(const glm::mat4& world, const glm::vec3& axis, const glm::vec3& fallback) {
    glm::vec3 v = glm::mat3(world) * axis;
    v.y = 0.0f;
    const float l = glm::length(v);
    return l > 1e-5f ? v / l : fallback;
}

// The order matters: velocity is measured first, the search uses it, playback writes the bones,
// and only then are the feet read and planted. dt must be above zero, which UpdateMotionMatching
// ensures.
void UpdateMatcher(Scene& scene, MatcherRuns& runs, entt::entity e, MotionMatcher& m, float dt) {
    if (!m.enabled) return;
    if (!m.built && (runs.Of(e).build_tried || !BuildMotionDatabase(scene, e, m))) return;
    // While suspended the bones are left alone; the flag makes the first update afterwards start
    // from whatever pose they then have.
    if (m.suspended) {
        m.plants_set = false;
        m.refresh_pose = true;
        m.stand_weight = 0.0f;
        return;
    }
    // Reading the bones as the last pose lets the search below blend out of it. The list keeps one
    // entry per bone, even for one that is gone, because it is read by index.
    if (m.refresh_pose) {
        m.refresh_pose = false;
        m.last_pose.clear();
        for (entt::entity bone : m.bones) {
            const Transform* t = Valid(scene, bone) ? scene.registry.try_get<Transform>(bone) : nullptr;
            m.last_pose.push_back(t ? *t : Transform{});
        }
        m.current = -1;
    }
    for (entt::entity bone : m.bones)
        if (!Valid(scene, bone)) {
            // With a bone missing the indices no longer describe the skeleton, so the matcher
            // switches itself off.
            m.enabled = false;
            return;
        }
    if (m.poses.empty()) return;   // every sample of the clips was broken: nothing to play

    const glm::mat4 world = scene.WorldMatrix(e);
    BodyMotion b;
    b.right = FlatAxis(world, m.right, glm::vec3(1.0f, 0.0f, 0.0f));
    b.forward = FlatAxis(world, m.forward, glm::vec3(0.0f, 0.0f, -1.0f));
    const glm::vec3 p(world[3]);
    if (m.has_prev) {
        const glm::vec3 instant = (p - m.prev_position) / dt;
        // Smooths the measured velocity: at 1/60 s a sixth of the difference is taken over. The
        // vertical part only fades to zero, so stairs don't count as speed.
        const float k = std::min(10.0f * dt, 1.0f);
        // A faster move is taken as a teleport and left out; prev_position is still updated, so it
        // affects one frame only.
        if (glm::length(instant) < 50.0f) {
            m.velocity.x += (instant.x - m.velocity.x) * k;
            m.velocity.z += (instant.z - m.velocity.z) * k;
            m.velocity.y += (0.0f - m.velocity.y) * k;
        }
    }
    m.prev_position = p;
    m.has_prev = true;
    float& desire_age = runs.Of(e).desire_age;
    desire_age += dt;
    // A desire must be renewed within half a second; after that the measured motion stands in for
    // it.
    if (desire_age > 0.5f) m.desire_active = false;

    b.ahead = glm::dot(m.velocity, b.forward);
    b.across = glm::dot(m.velocity, b.right);
    b.want_ahead = m.desire_active ? glm::dot(m.desire, b.forward) : b.ahead;
    b.want_across = m.desire_active ? glm::dot(m.desire, b.right) : b.across;
    m.since_search += dt;

    bool search = m.current == -1;
    if (!search) {
        const float wanted = std::sqrt(b.want_ahead * b.want_ahead + b.want_across * b.want_across);
        const bool mismatch = std::abs(wanted - m.db_clips[static_cast<std::size_t>(m.clip_row)].speed) > 0.6f;
        // Besides the regular interval, a wanted speed far from the clip's brings the search
        // forward, but at least 0.05 s apart so that it doesn't run each frame.
        search = m.since_search >= m.search || (mismatch && m.since_search > 0.05f);
    }
    if (search) Search(scene, m, b);
    if (m.current == -1) return;

    PlayAndWrite(scene, m, dt);
    const float speed = glm::length(m.velocity);
    const bool standing =
        speed < 0.15f && m.db_clips[static_cast<std::size_t>(m.clip_row)].speed < 0.3f && m.turn_in_place;
    // Fades over a sixth of a second. On setting off, StepOnTheSpot goes on with a falling weight
    // until it is spent, and only then does LockFeet take over.
    m.stand_weight = Toward(m.stand_weight, standing ? 1.0f : 0.0f, 6.0f * dt, 6.0f * dt);
    if (m.stand_weight <= 0.001f) LockFeet(scene, m, b.forward, dt);
    else StepOnTheSpot(scene, m, b.forward, dt);
}

} // namespace

// Together with the record's built flag this tells a failed build from one not tried yet.
bool MotionDatabaseTried(const Scene& scene, entt::entity character) {
    const MatcherRuns::Run* run = FindRun(scene, character);
    return run && run->build_tried;
}

// Sets the wanted velocity in world space and restarts its age; false when the entity has no
// matcher.
bool SetMotionDesire(Scene& scene, entt::entity character, const glm::vec3& velocity) {
    MotionMatcher* m = Valid(scene, character) ? scene.registry.try_get<MotionMatcher>(character) : nullptr;
    if (!m) return false;
    m->desire = velocity;
    m->desire_active = true;
    RunsOf(scene).Of(character).desire_age = 0.0f;
    return true;
}

// Counts on after the desire has lapsed, and is 0 for a character without a run.
float MotionDesireAge(const Scene& scene, entt::entity character) {
    const MatcherRuns::Run* run = FindRun(scene, character);
    return run ? run->desire_age : 0.0f;
}

void UpdateMotionMatching(Scene& scene, float dt) {
    if (!(dt > 0.0f)) return;
    std::vector<entt::entity> matchers;
    // The entities are collected first and looked up again one by one, because an update changes
    // components and could upset a view being walked.
    for (entt::entity e : scene.registry.view<MotionMatcher>()) matchers.push_back(e);
    if (matchers.empty()) return;
    MatcherRuns& runs = RunsOf(scene);
    for (entt::entity e : matchers)
        if (MotionMatcher* m = scene.registry.try_get<MotionMatcher>(e)) UpdateMatcher(scene, runs, e, *m, dt);
}

} // namespace kx
