// The VR fingers each frame: the trigger bends the index, the grip the other three, a thumb on a
// button the thumb; a carried item closes the hand into its holding pose, and a held or snapped
// object has the fingers wrapped round its mesh.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "base/FrameTiming.h"
#include "base/Profiler.h"
#include "gameplay/VrHandTable.h"

namespace kx {

namespace {

// Segments run along +Y, so a positive angle bends a finger from +Y towards +Z.
glm::quat AboutX(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(1.0f, 0.0f, 0.0f)); }

// The shortest arc between two rotations; a straight blend when they all but agree.
glm::quat ShortestSlerp(glm::quat from, const glm::quat& to, float t) {
    // A quaternion and its negative are the same rotation; flipping one keeps the blend from going
    // the long way round.
    if (glm::dot(from, to) < 0.0f) from = -from;
    if (glm::dot(from, to) > 0.9999999f)
        return glm::normalize(glm::quat(glm::mix(from.w, to.w, t), glm::mix(from.x, to.x, t), glm::mix(from.y, to.y, t),
                                        glm::mix(from.z, to.z, t)));
    return glm::normalize(glm::slerp(from, to, t));
}

bool Alive(const Registry& registry, entt::entity e) { return e != entt::null && registry.valid(e); }

// Step 4: the object the hand holds: its snap target, else the entity a script had it wrap.
entt::entity HoldOf(const Application& app, int32_t hand, bool& triggerFree) {
    // A snap target wins over a scripted wrap. An entity destroyed while held fails the Alive
    // test, so the hand falls through to the next choice or to none. The flag triggerFree is
    // written on each path, so callers needn't clear it.
    const GameContext& c = app.context;
    if (Alive(app.scene.registry, c.vr_snap[hand].entity)) {
        triggerFree = c.vr_snap[hand].trigger_only;
        return c.vr_snap[hand].entity;
    }
    if (Alive(app.scene.registry, c.vr_wrap[hand].entity)) {
        triggerFree = c.vr_wrap[hand].trigger_only;
        return c.vr_wrap[hand].entity;
    }
    triggerFree = false;
    return entt::null;
}

// Step 2: the body's own hands hold the controls of a vehicle it is shown in.
bool SeatHidesHands(const Application& app) {
    return app.xr_play.IsVrView() && app.player_play.player_body.rigged && app.player_play.player_body.visible && app.camera_modes.DrivenVehicle() != entt::null;
}

} // namespace

bool XrPlay::HandOpensFlat(int32_t hand) const {
    const VrClimbHand& h = vr_climb.hands[hand == 1 ? 1 : 0];
    return app.context.player_options.climb && app.xr.Running() && (h.holding || h.touching);
}

// Eases the curls towards the controller's input, turns them into joint angles, mixes in the wrap
// round a held object, then writes the result to the segments and, if there is one, the glove. The
// segments are posed even under a glove, only hidden.
void XrPlay::PoseVrHand(int32_t hand, float trigger, float grip, bool thumbDown, bool tracked) {
    Registry& registry = app.scene.registry;
    const entt::entity palm = vr_state.hands[hand];
    if (!Alive(registry, palm)) return;
    MeshRenderer* palmRenderer = registry.try_get<MeshRenderer>(palm);
    const bool visible = tracked && !(palmRenderer && palmRenderer->hidden) && !SeatHidesHands(app);
    if (palmRenderer) palmRenderer->visible = visible;
    VrHandPose& pose = vr_poses[hand];
    const double now = SecondsNow();
    // The clamp keeps a long pause or a clock step backwards from giving an odd time step.
    const float dt = float(std::clamp(now - pose.last_time, 0.0, 0.1));
    pose.last_time = now;
    // The share of the remaining distance covered this frame: about 0.28 at 72 Hz, and the whole
    // of it from 50 ms up. The cap at 1 prevents overshooting.
    const float l = std::min(20.0f * dt, 1.0f);
    bool triggerFree = false;
    const entt::entity hold = HoldOf(app, hand, triggerFree);
    GameContext::VrHandState& record = app.context.vr_hands[hand];
    if (triggerFree) trigger = record.trigger;
    // Checked after the trigger may have been replaced, so both sources are covered. The curls
    // feed back into themselves, so an infinity let in here would never leave them.
    if (!std::isfinite(trigger)) trigger = 0.0f;
    if (!std::isfinite(grip)) grip = 0.0f;
    float targets[kFingerCount] = {trigger, grip, grip, grip, thumbDown ? 0.85f : 0.3f};
    float least = 0.15f;
    // A held object takes precedence over the flat climbing hand. For the flat hand the minimum
    // curl must drop to zero too, or the fingers would stay bent at 0.15.
    if (hold == entt::null && HandOpensFlat(hand)) {
        std::fill(std::begin(targets), std::end(targets), 0.0f);
        least = 0.0f;
    }
    pose.item_blend += ((HandCarriesVisibleItem(hand) ? 1.0f : 0.0f) - pose.item_blend) * l;
    for (int32_t f = 0; f < kFingerCount; ++f) pose.curls[f] += (std::max(least, targets[f]) - pose.curls[f]) * l;
    float angles[kFingerCount][3];
    FingerAngles(pose.curls, pose.item_blend, angles);
    pose.wrap_blend += ((hold != entt::null ? 1.0f : 0.0f) - pose.wrap_blend) * l;
    // A gap of -1 means there is no contact to report; it stands unless the wrap below fills it
    // in.
    std::fill(std::begin(record.gap), std::end(record.gap), -1.0f);
    if (hold != entt::null) {
        float gaps[kFingerCount];
        WrapVrFingers(hand, hold, triggerFree, pose.wrap_angles, gaps);
        // Gaps are published once the wrap outweighs the free pose. At 72 Hz the blend goes 0.28,
        // 0.48, 0.62, so that is the third frame of a new hold.
        if (pose.wrap_blend > 0.5f) std::copy(gaps, gaps + kFingerCount, record.gap);
        if (pose.wrap_blend > 0.001f)
            for (int32_t i = 0; i < kFingerJoints; ++i)
                angles[i / 3][i % 3] = pose.wrap_blend * pose.wrap_angles[i] + (1.0f - pose.wrap_blend) * angles[i / 3][i % 3];
    }
    // The published curl is the finger's total bend in degrees, not the input between 0 and 1.
    for (int32_t f = 0; f < kFingerCount; ++f) record.curl[f] = angles[f][0] + angles[f][1] + angles[f][2];
    PoseVrSegments(hand, angles, visible);
    if (registry.valid(vr_gloves[hand].root)) {
        // Undoes the visibility set above: the glove replaces the palm mesh, which must not show
        // through it.
        if (palmRenderer) palmRenderer->visible = false;
        PoseGloveModel(hand, &angles[0][0], visible);
    }
}

void XrPlay::PoseVrSegments(int32_t hand, const float angles[5][3], bool palmVisible) {
    Registry& registry = app.scene.registry;
    const VrHandPose& pose = vr_poses[hand];
    const bool gloved = registry.valid(vr_gloves[hand].root);
    for (int32_t f = 0; f < kFingerCount; ++f)
        for (int32_t j = 0; j < 3; ++j) {
            const entt::entity e = vr_state.segments[hand][f * 3 + j];
            if (!Alive(registry, e)) continue;
            Transform& t = registry.get<Transform>(e);
            const glm::quat r = AboutX(angles[f][j]);
            // The outer joints only bend; the first joint also needs its place on the palm and its
            // base rotation.
            if (j > 0) {
                t.rotation = r;
            } else {
                const FingerBasePose base = FingerBase(hand, f, false);
                t.position = base.position;
                t.rotation = base.rotation * r;
                // While an item is carried, the thumb's first joint moves across to its holding
                // base and ignores the computed angle. A wrap past one half takes it back, since
                // its solved angles are relative to the ordinary base.
                if (f == kThumb && pose.item_blend > 0.0f && pose.wrap_blend < 0.5f) {
                    const glm::quat around = FingerBase(hand, f, true).rotation * AboutX(25.0f);
                    t.rotation = ShortestSlerp(base.rotation * AboutX(15.0f * pose.curls[kThumb]), around, pose.item_blend);
                }
            }
            if (MeshRenderer* renderer = registry.try_get<MeshRenderer>(e)) renderer->visible = palmVisible && !gloved;
        }
}

// Each rotation is built from the stored rest pose rather than the current one, so bends don't add
// up from frame to frame. Bones that are gone are skipped one by one.
void XrPlay::PoseGloveModel(int32_t hand, const float angles[15], bool visible) {
    Registry& registry = app.scene.registry;
    const VrGlove& glove = vr_gloves[hand];
    for (int32_t i = 0; i < kFingerJoints; ++i)
        if (Alive(registry, glove.bones[i]))
            if (Transform* t = registry.try_get<Transform>(glove.bones[i]))
                t->rotation = glove.rests[i] * glm::angleAxis(glm::radians(angles[i]), glove.axes[i]);
    for (entt::entity e : glove.parts)
        if (Alive(registry, e))
            if (MeshRenderer* renderer = registry.try_get<MeshRenderer>(e)) renderer->visible = visible && !renderer->hidden;
}

namespace {

// The limits the wrap takes per joint: the full curl, the relaxed and the curled pose.
void FillLimits(FingerChain& chain, int32_t finger) {
    const bool thumb = finger == kThumb;
    for (int32_t j = 0; j < 3; ++j) {
        // For a table bend of 90 degrees, a finger may close to 99 and counts as curled at 90; a
        // thumb may close to 144 but counts as curled at 22.5.
        const float b = kFingerTable[finger].max_bend[j];
        chain.max_angle[j] = (thumb ? 1.6f : 1.1f) * b;
        chain.relaxed[j] = 0.25f * b;
        chain.curled[j] = (thumb ? 0.25f : 1.0f) * b;
    }
}

} // namespace

// Describes one finger in the held object's space, from the glove's bones when they form an
// unbroken chain, otherwise from the built-in finger table. The factor g is the hand's scale and
// sizes the thickness.
FingerChain XrPlay::VrFingerChain(int32_t hand, int32_t finger, const glm::mat4& objectSpace, float g) const {
    const Registry& registry = app.scene.registry;
    const VrGlove& glove = vr_gloves[hand];
    FingerChain chain;
    for (int32_t j = 0; j < 3; ++j) chain.thickness[j] = FingerSegmentRadius(finger, j) * g;
    FillLimits(chain, finger);
    const entt::entity* bones = &glove.bones[finger * 3];
    auto parentOf = [&](entt::entity e) {
        const Parent* p = Alive(registry, e) ? registry.try_get<Parent>(e) : nullptr;
        return p ? p->parent : entt::null;
    };
    // The solver treats each joint as the direct child of the one before, so an extra node between
    // bones, or a missing parent above the first, rules the glove's bones out.
    const bool rigged = Alive(registry, bones[0]) && Alive(registry, bones[1]) && Alive(registry, bones[2]) &&
                        parentOf(bones[1]) == bones[0] && parentOf(bones[2]) == bones[1] &&
                        Alive(registry, parentOf(bones[0]));
    if (rigged) {
        // The base is the first bone's parent, because positions[0] and rests[0] below already
        // carry that bone's own offset.
        chain.base = objectSpace * app.scene.WorldMatrix(parentOf(bones[0]));
        for (int32_t j = 0; j < 3; ++j) {
            const Transform& t = registry.get<Transform>(bones[j]);
            chain.positions[j] = t.position;
            chain.scales[j] = t.scale;
            chain.rests[j] = glove.rests[finger * 3 + j];
            chain.axes[j] = glove.axes[finger * 3 + j];
        }
        chain.tip = glove.tips[finger];
        return chain;
    }
    const FingerBasePose base = FingerBase(hand, finger, false);
    // Here the base pose is part of the base matrix, so joint 0 gets no offset and each later
    // joint sits one segment length along Y from the last.
    chain.base = objectSpace * app.scene.WorldMatrix(vr_state.hands[hand]) * glm::translate(glm::mat4(1.0f), base.position) *
                 glm::mat4_cast(base.rotation);
    chain.positions[1] = glm::vec3(0.0f, kFingerTable[finger].lengths[0], 0.0f);
    chain.positions[2] = glm::vec3(0.0f, kFingerTable[finger].lengths[1], 0.0f);
    chain.tip = glm::vec3(0.0f, kFingerTable[finger].lengths[2], 0.0f);
    return chain;
}

// Decides whether cached finger angles still fit. Chains are compared with those of the last
// rebuild, not of the last frame, so a slow slide adds up until it passes the tolerance.
bool XrPlay::VrWrapNeedsRebuild(int32_t hand, entt::entity hold, bool triggerFree, bool shapeChanged,
                                     const std::vector<FingerChain>& chains) const {
    const VrWrapCache& cache = vr_poses[hand].wrap;
    if (shapeChanged || !cache.valid || cache.hold != hold || cache.glove_root != vr_gloves[hand].root ||
        cache.requests != app.context.vr_hand_requests[hand] || cache.trigger_free != triggerFree ||
        cache.chains.size() != chains.size())
        return true;
    // With the trigger free the index finger isn't solved, so its movement must not force a
    // rebuild.
    for (size_t f = triggerFree ? 1 : 0; f < chains.size(); ++f)
        if (!FingerChain::SameAs(cache.chains[f], chains[f], 0.001f, 0.5f)) return true;
    return false;
}

void XrPlay::WrapVrFingers(int32_t hand, entt::entity hold, bool triggerFree, float angles[15], float gaps[5]) {
    ProfileScope zone("FingerWrap");
    VrHandPose& pose = vr_poses[hand];
    VrWrapCache& cache = pose.wrap;
    const glm::mat4 handWorld = app.scene.WorldMatrix(vr_state.hands[hand]);
    const float g = glm::length(glm::vec3(handWorld[0]));
    // In the object's own space the chains stay the same while hand and object move together, so
    // carrying something around costs no new solve.
    const glm::mat4 objectSpace = glm::inverse(RigidFrame(app.scene.WorldMatrix(hold)));
    std::vector<FingerChain> chains;
    for (int32_t f = 0; f < kFingerCount; ++f) chains.push_back(VrFingerChain(hand, f, objectSpace, g));
    // Must run before the check below, which needs to know whether the object's shape has changed.
    const bool shapeChanged = pose.held.Refresh(app.scene, hold, objectSpace, SecondsNow());
    if (VrWrapNeedsRebuild(hand, hold, triggerFree, shapeChanged, chains)) {
        ++app.context.vr_hands[hand].wrap_recomputes;
        // Centred on the hand's origin in object space, with a reach that follows the hand's
        // scale: 0.17 at scale 1, 0.34 at scale 2.
        pose.held.Rebuild(glm::vec3(objectSpace * handWorld[3]), 0.17f * g);
        cache.chains = chains;
        // One bit per finger: 0x1F marks all five, 0x1E leaves out bit 0, the index. Until a
        // marked finger is solved, its earlier angles remain in use.
        cache.dirty = triggerFree ? 0x1Eu : 0x1Fu;
        if (triggerFree) cache.gaps[0] = -1.0f;
        cache.valid = true;
        cache.hold = hold;
        cache.glove_root = vr_gloves[hand].root;
        cache.requests = app.context.vr_hand_requests[hand];
        cache.trigger_free = triggerFree;
    }
    SolveDirtyFingers(cache, pose.held.bvh);
    std::copy(cache.angles, cache.angles + kFingerJoints, angles);
    std::copy(cache.gaps, cache.gaps + kFingerCount, gaps);
    // The free index rests along the trigger and follows the eased curl: 0, 70 and 26 degrees at
    // curl 0, and 4, 80 and 34 at curl 1. Only the output is overwritten, not the cache.
    if (triggerFree) {
        const float c = pose.curls[0];
        angles[0] = 0.0f + 4.0f * c, angles[1] = 70.0f + 10.0f * c, angles[2] = 26.0f + 8.0f * c;
    }
}

// Spreads the costly solves over several frames. The cursor outlives the call, so the next one
// resumes with the finger after the last visited and none is starved.
void XrPlay::SolveDirtyFingers(VrWrapCache& cache, const TriangleBvh& bvh) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // The 0.33 ms budget is checked between fingers, so a solve once begun is finished and may run
    // past it. Only bits 0 to 4 may be set: the cursor never reaches a higher one, and the loop
    // would spin until time ran out.
    while (cache.dirty != 0 && Clock::now() - start < std::chrono::nanoseconds(330000)) {
        const int32_t f = cache.cursor;
        cache.cursor = (cache.cursor + 1) % kFingerCount;
        if (!(cache.dirty & (1u << f))) continue;
        // With dirty at 0x1E and the cursor at 0, the first pass skips the index; the second
        // solves finger 1 and leaves 0x1C.
        cache.dirty &= ~(1u << f);
        const FingerResult result = WrapFinger(cache.chains[f], bvh);
        std::copy(result.angles, result.angles + 3, cache.angles + f * 3);
        cache.gaps[f] = result.contact ? result.clearance : -1.0f;
    }
}

} // namespace kx
