// Bodies seated on vehicles, on a small humanoid built in code: the two-bone solvers, the seat
// rig and its hand operations, a vehicle's grip parts, and whole bodies posed in cars, on
// motorbikes, planes and tanks.
#include "gameplay/SeatedBodies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "gameplay/TwoBoneIk.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace {

using namespace kx;

// Column 3 of the world matrix holds the translation, so this gives the node's world position, not
// its offset from the parent.
glm::vec3 At(const Scene& s, entt::entity e) { return glm::vec3(s.WorldMatrix(e)[3]); }
// inverse(a) * b is the turn that leads from a to b, so the result is the angle between the two
// rotations whatever axis they turn about. The product is normalized first so that rounding
// doesn't distort the angle.
float Degrees(const glm::quat& a, const glm::quat& b) {
    return glm::degrees(QuatAngle(NormalizedOrIdentity(glm::inverse(a) * b)));
}
// Adds a named node at `offset` from its parent, or from the world origin when the parent is null.
// It doesn't refresh world transforms, so callers run UpdateWorldTransforms after the last node
// and before they read positions.
entt::entity Node(Scene& scene, const std::string& name, entt::entity parent, glm::vec3 offset) {
    Transform t;
    t.position = offset;
    const entt::entity e = scene.CreateEntity(name, t);
    if (parent != entt::null) scene.registry.emplace<Parent>(e, Parent{parent});
    return e;
}

// ---- the two-bone solvers

// A straight limb along +X from the origin: L1 0.3, L2 0.25, the upper bone under `parent` when
// one is given.
struct Limb {
    Scene scene;
    entt::entity parent{entt::null}, upper{}, middle{}, end{}, tip{};
    // `parentTurn` only counts together with `withParent`; without a parent the upper joint is a
    // root at the origin and the limb's local and world axes are the same.
    explicit Limb(bool withParent = false, glm::quat parentTurn = glm::quat(1, 0, 0, 0)) {
        if (withParent) {
            parent = Node(scene, "Chest", entt::null, {0, 0, 0});
            // The turn is set before the world update below, so the limb starts already swung away
            // from +X in world space while its own local rotations stay identity.
            scene.registry.get<Transform>(parent).rotation = parentTurn;
        }
        upper = Node(scene, "Upper", parent, {0, 0, 0});
        middle = Node(scene, "Middle", upper, {0.3f, 0, 0});
        end = Node(scene, "End", middle, {0.25f, 0, 0});
        tip = Node(scene, "Tip", end, {0.05f, 0, 0});
        scene.UpdateWorldTransforms();
    }
    glm::quat Local(entt::entity e) { return scene.registry.get<Transform>(e).rotation; }
};

// Runs each target through the solver and checks that both bone lengths survive, that the end
// lands where it can, and that the bend faces the pole.
TEST(TwoBoneIk, ReachesWhatItCanAndFoldsNoCloserThanTheBonesAllow) {
    // The two limits of the distance between the upper joint and the end. Folded: |0.3 - 0.25|
    // plus a 1 mm margin, 0.051 m. Stretched: 0.999 of 0.3 + 0.25, about 0.549 m, so the limb
    // never becomes quite straight.
    const float fold = 0.05f + 0.001f, full = 0.55f * 0.999f;
    const struct {
        const char* what;
        // The first and last targets lie sqrt(0.14), about 0.374 m, from the upper joint, between
        // the two limits. (2, 1, 0) is 2.24 m away and is cut to `full`; (0, 0.02, 0) is pushed
        // out to `fold`. A target on the joint itself has no direction, and the end is then
        // expected along +X.
        glm::vec3 target;
        float reach;        // the end's distance from the upper joint; -1: on the target
        glm::vec3 along;    // the end's direction from the upper joint
        bool parent;
    } cases[] = {
        {"within reach", {0.3f, 0.2f, 0.1f}, -1.0f, {}, false},
        {"beyond reach", {2.0f, 1.0f, 0.0f}, full, glm::normalize(glm::vec3(2, 1, 0)), false},
        {"closer than |L1 - L2|", {0.0f, 0.02f, 0.0f}, fold, {0, 1, 0}, false},
        {"on the upper joint", {0.0f, 0.0f, 0.0f}, fold, {1, 0, 0}, false},
        {"under a turned parent", {0.2f, -0.3f, 0.1f}, -1.0f, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Limb l(c.parent, glm::angleAxis(0.7f, glm::normalize(glm::vec3(0.3f, 1, 0.2f))));
        // The limb starts perfectly straight and so has no bend of its own; the pole at -Z decides
        // which way the middle joint goes, and that's why m.z is checked for every case.
        SolveTwoBoneIk(l.scene, l.upper, l.middle, l.end, c.target, {0.1f, 0.0f, -1.0f});
        l.scene.UpdateWorldTransforms();
        const glm::vec3 a = At(l.scene, l.upper), e = At(l.scene, l.end), m = At(l.scene, l.middle);
        EXPECT_NEAR(glm::length(m - a), 0.3f, 1e-4f);
        EXPECT_NEAR(glm::length(e - m), 0.25f, 1e-4f);
        if (c.reach < 0.0f) {
            EXPECT_LT(glm::length(e - c.target), 1e-3f);
        } else {
            // Distance and direction are checked apart: an end at the right distance could still
            // point away from the target.
            EXPECT_NEAR(glm::length(e - a), c.reach, 1e-3f);
            EXPECT_GT(glm::dot(glm::normalize(e - a), c.along), 0.999f);
        }
        EXPECT_LT(m.z, 0.0f) << "the middle joint bends toward the pole";
    }
}

// In both cases the solver can't form a usable triangle, and the rotations must stay exactly as
// they were, hence EXPECT_EQ rather than a tolerance.
TEST(TwoBoneIk, APoleOnTheReachLineOrAShortBoneLeavesThePose) {
    Limb l;
    // The pole (0.6, 0.4, 0) is twice the target, so upper joint, target and pole lie on one line
    // and define no plane to bend in.
    SolveTwoBoneIk(l.scene, l.upper, l.middle, l.end, {0.3f, 0.2f, 0.0f}, {0.6f, 0.4f, 0.0f});
    EXPECT_EQ(l.Local(l.upper), glm::quat(1, 0, 0, 0));
    EXPECT_EQ(l.Local(l.middle), glm::quat(1, 0, 0, 0));
    // A lower bone of 0.05 mm. The pole is now well off the reach line, so the bone's length alone
    // decides. The pose is still identity here because the first call left it alone.
    l.scene.registry.get<Transform>(l.end).position = {0.00005f, 0, 0};
    l.scene.UpdateWorldTransforms();
    SolveTwoBoneIk(l.scene, l.upper, l.middle, l.end, {0.3f, 0.2f, 0.0f}, {0, 0, -1});
    EXPECT_EQ(l.Local(l.upper), glm::quat(1, 0, 0, 0));
}

TEST(TwoBoneIk, ThePointingSolverBlendsAlignsTheTipAndKeepsWhatItNeedNotTouch) {
    // The target is sqrt(0.42), about 0.648 m, away, past the limb's 0.55 m. This solver points at
    // it instead of touching it, so the checks below are on direction and on a fixed length of
    // 0.96 * 0.55 = 0.528 m.
    const glm::vec3 target(0.1f, 0.5f, -0.4f), pole(0, 0, -1);
    Limb full;
    SolveTwoBoneIkWeighted(full.scene, full.upper, full.middle, full.end, full.tip, target, pole, 1.0f);
    // The arm points along the target at 96 % of its length, the tip's +X along the reach and its
    // +Y as near world up as that allows.
    const glm::vec3 n = glm::normalize(target);
    // The upper joint sits at the world origin, so the end's position is also its offset from that
    // joint. It's read straight after the solve, without a world update in between.
    EXPECT_NEAR(glm::length(At(full.scene, full.end)), 0.55f * 0.96f, 1e-3f);
    EXPECT_GT(glm::dot(glm::normalize(At(full.scene, full.end)), n), 0.999f);
    const glm::quat rt = full.scene.WorldRotation(full.tip);
    EXPECT_GT(glm::dot(rt * glm::vec3(1, 0, 0), n), 0.999f);
    // Taking the part of world up that runs along n out of it leaves the direction square to the
    // reach that is closest to up. It needs a reach that isn't vertical; here n.y is about 0.77.
    const glm::vec3 up = glm::normalize(glm::vec3(0, 1, 0) - n * n.y);
    EXPECT_GT(glm::dot(rt * glm::vec3(0, 1, 0), up), 0.999f);

    // Solved again from there, nothing moves: the tip already lies along the reach, up.
    const glm::quat solved[3] = {full.Local(full.upper), full.Local(full.middle), full.Local(full.end)};
    // `solved` keeps the full-weight pose from the first call. It's the reference for this repeat
    // and also the far end of the blend in the half-weight check.
    SolveTwoBoneIkWeighted(full.scene, full.upper, full.middle, full.end, full.tip, target, pole, 1.0f);
    EXPECT_LT(Degrees(solved[0], full.Local(full.upper)), 0.05f);
    EXPECT_LT(Degrees(solved[2], full.Local(full.end)), 0.05f);

    // Half the weight lands halfway along each arc.
    Limb half;
    SolveTwoBoneIkWeighted(half.scene, half.upper, half.middle, half.end, half.tip, target, pole, 0.5f);
    const entt::entity hb[3] = {half.upper, half.middle, half.end};
    for (int i = 0; i < 3; ++i) {
        // The limb starts at identity, so half weight must equal a slerp from identity to the full
        // solution, bone by bone in local space. A blend of end positions would give different
        // angles.
        const glm::quat want = glm::slerp(glm::quat(1, 0, 0, 0), solved[i], 0.5f);
        EXPECT_LT(Degrees(want, half.Local(hb[i])), 0.05f) << i;
    }

    // Weight 0 changes nothing, not even the world transforms.
    Limb none;
    // The tip is moved locally without a world update, which leaves a stale world transform on
    // purpose. Its old x is 0.3 + 0.25 + 0.05 = 0.6; a refresh inside the solver would make it
    // 0.75 and fail the check.
    none.scene.registry.get<Transform>(none.tip).position = {0.2f, 0, 0};
    SolveTwoBoneIkWeighted(none.scene, none.upper, none.middle, none.end, none.tip, target, pole, 0.0f);
    EXPECT_EQ(none.Local(none.upper), glm::quat(1, 0, 0, 0));
    EXPECT_NEAR(none.scene.registry.get<WorldTransform>(none.tip).world[3].x, 0.6f, 1e-5f);

    // A null tip solves the arm and leaves the end bone's own rotation.
    Limb plain;
    // A rotation other than identity on the end bone, so that the exact comparison below would
    // notice if the solver reset it or wrote to it.
    plain.scene.registry.get<Transform>(plain.end).rotation = glm::angleAxis(0.3f, glm::vec3(0, 0, 1));
    plain.scene.UpdateWorldTransforms();
    SolveTwoBoneIkWeighted(plain.scene, plain.upper, plain.middle, plain.end, entt::null, target, pole, 1.0f);
    EXPECT_EQ(plain.Local(plain.end), glm::angleAxis(0.3f, glm::vec3(0, 0, 1)));
    EXPECT_GT(glm::dot(glm::normalize(At(plain.scene, plain.end)), n), 0.999f);
}

// ---- a humanoid and vehicles

// A humanoid standing at the origin facing -Z, arms out to the sides, head at 1.6 m, five
// fingers on each hand (unless asked for none), skinned with its bind pose.
struct Body {
    Scene scene;
    // Joint heights add up along the chain: hips 1.0, chest 1.4, neck 1.55, head 1.6 and ankles
    // 0.08 m. Tests compare against these sums, so a changed offset here shifts expected values
    // further down.
    entt::entity root{}, hips{}, chest{}, head{};
    entt::entity thigh[2]{}, shin[2]{}, foot[2]{}, upper[2]{}, fore[2]{}, hand[2]{};
    // Index order matches `digits` in the constructor; the rig tests rely on 1 being the index
    // finger, 2 the middle and 4 the pinky.
    entt::entity finger[2][5]{};  // thumb, index, middle, ring, pinky roots
    std::vector<entt::entity> joints;

    // Makes a node and also records it as a skin joint. Bones go through here rather than through
    // Node, or they'd have no entry in the joint list and no bind matrix.
    entt::entity Bone(const std::string& name, entt::entity parent, glm::vec3 offset) {
        const entt::entity e = Node(scene, name, parent, offset);
        joints.push_back(e);
        return e;
    }
    // Each flag takes away one source the rig search can use: finger bones, a bone named "Head",
    // or real inverse bind matrices.
    explicit Body(bool fingers = true, bool withHead = true, bool bindPose = true) {
        root = scene.CreateEntity("Driver");
        hips = Bone("Hips", root, {0, 1.0f, 0});
        const entt::entity spine = Bone("Spine", hips, {0, 0.2f, 0});
        chest = Bone("Chest", spine, {0, 0.2f, 0});
        const entt::entity neck = Bone("Neck", chest, {0, 0.15f, 0});
        // The bone is still there under another name, so the skeleton keeps its shape and only the
        // lookup by name fails.
        head = Bone(withHead ? "Head" : "Skull", neck, {0, 0.05f, 0});
        for (int i = 0; i < 2; ++i) {
            // The body faces -Z with +Y up, so its left is -X. Side 0 is left and side 1 right
            // throughout.
            const float x = i == 0 ? -1.0f : 1.0f;
            const std::string side = i == 0 ? "Left" : "Right";
            thigh[i] = Bone(side + "UpLeg", hips, {0.1f * x, -0.05f, 0});
            // The knee lies 1 cm behind the line from hip to ankle, and the elbow 1 cm behind the
            // line from shoulder to wrist, so neither limb starts perfectly straight.
            shin[i] = Bone(side + "Leg", thigh[i], {0, -0.45f, 0.01f});
            foot[i] = Bone(side + "Foot", shin[i], {0, -0.42f, -0.01f});
            upper[i] = Bone(side + "Arm", chest, {0.2f * x, 0.1f, 0});
            fore[i] = Bone(side + "ForeArm", upper[i], {0.28f * x, 0, 0.01f});
            hand[i] = Bone(side + "Hand", fore[i], {0.25f * x, 0, -0.01f});
            if (!fingers) continue;
            const struct {
                const char* name;
                glm::vec3 base;
            } digits[] = {{"Thumb", {0.02f, 0, -0.04f}}, {"Index", {0.09f, 0, -0.025f}}, {"Middle", {0.095f, 0, 0}},
                          {"Ring", {0.09f, 0, 0.02f}}, {"Pinky", {0.08f, 0, 0.04f}}};
            // Each finger is three joints in a row, which makes two segments. Multiplying the base
            // by (x, 1, 1) mirrors the left hand from the right, with the thumb toward -Z on both.
            for (int d = 0; d < 5; ++d) {
                const std::string name = side + "Hand" + digits[d].name;
                entt::entity at = finger[i][d] = Bone(name + "1", hand[i], digits[d].base * glm::vec3(x, 1, 1));
                at = Bone(name + "2", at, {0.035f * x, 0, 0});
                Bone(name + "3", at, {0.028f * x, 0, 0});
            }
        }
        // World matrices have to be current before the bind matrices are taken from them; the
        // second update at the end covers the mesh node added in between.
        scene.UpdateWorldTransforms();
        const entt::entity skin = Node(scene, "DriverMesh", root, {0, 0, 0});
        std::vector<glm::mat4> binds;
        // One matrix per joint, in the same order as `joints`. Identity matrices stand for a skin
        // whose bind pose says nothing about where the bones were.
        for (entt::entity j : joints) binds.push_back(bindPose ? glm::inverse(scene.WorldMatrix(j)) : glm::mat4(1.0f));
        scene.registry.emplace<Skin>(skin, Skin{joints, binds});
        scene.UpdateWorldTransforms();
    }
    // A vehicle of `kind` at `at`, its eye point at the default (0, 0, 1.2).
    entt::entity Vehicle(kx::VehicleKind kind, glm::vec3 at = {0, 0, -3}, const char* name = "Car") {
        const entt::entity v = Node(scene, name, entt::null, at);
        // The kx:: prefix is needed because inside Body the name Vehicle means this method.
        kx::Vehicle data;
        data.kind = kind;
        scene.registry.emplace<kx::Vehicle>(v, data);
        scene.UpdateWorldTransforms();
        return v;
    }
    // Replaces any earlier SeatedOn with a new one, so the chains found for the last seat are
    // dropped and the next frame has to search again.
    SeatedOn& SitOn(entt::entity vehicle) {
        SeatedOn seated;
        seated.vehicle = vehicle;
        return scene.registry.emplace_or_replace<SeatedOn>(root, std::move(seated));
    }
    // Valid only while the body is seated, since the chains live inside its SeatedOn component.
    SeatedBodyChains& Chains() { return scene.registry.get<SeatedOn>(root).chains; }
    void Frame() { PoseSeatedBodies(scene, nullptr); }
};

// A car's seat point, seen from the vehicle's origin: the eye point.
glm::vec3 SeatOf(Body& b, entt::entity vehicle) { return VehicleSeatPoint(b.scene, vehicle); }

TEST(SeatedBodies, ADriverSitsLeanedBackHandsOnTheDefaultWheelFeetOnThePedals) {
    Body b;
    const entt::entity car = b.Vehicle(kx::VehicleKind::Car);
    b.SitOn(car);
    b.Frame();
    const glm::vec3 s = SeatOf(b, car);
    EXPECT_LT(glm::length(At(b.scene, b.head) - s), 0.4f);
    // The body's rotation seen from the vehicle, so the angle measures the lean alone, whichever
    // way the vehicle faces.
    const glm::quat lean = glm::inverse(b.scene.WorldRotation(car)) * b.scene.WorldRotation(b.root);
    EXPECT_NEAR(Degrees(glm::quat(1, 0, 0, 0), lean), 8.0f, 0.1f);
    // The default wheel as the test expects it: 0.46 m below and 0.42 m ahead of the eye point,
    // its axis tilted up toward the driver by about 25 degrees from level, since atan(0.42 / 0.9)
    // is 25.
    GripShape rim;
    rim.kind = GripKind::Ring;
    rim.center = s + glm::vec3(0, -0.46f, -0.42f);
    rim.axis = glm::normalize(glm::vec3(0, 0.42f, 0.9f));
    rim.radius = 0.17f;  // the rim's tube: the default 0.017
    for (int side = 0; side < 2; ++side) {
        const glm::vec3 h = At(b.scene, b.hand[side]);
        // The wrist joint isn't on the rim, the palm is, so the wrist may be up to 6 cm from the
        // rim's surface.
        EXPECT_LT(std::fabs(GripShapeDistance(rim, h)), 0.06f) << side;
        // Compares two booleans: the left hand must be left of the wheel's centre and the right
        // hand right of it, so crossed arms fail.
        EXPECT_EQ(h.x > rim.center.x, side == 1) << side;
        EXPECT_TRUE(b.scene.registry.all_of<HandPin>(b.hand[side]));
    }
    // The pedals aren't symmetric about the seat: the left foot goes 0.2 m out, the right one only
    // 0.14 m.
    EXPECT_LT(glm::length(At(b.scene, b.foot[0]) - (s + glm::vec3(-0.2f, -0.75f, -0.6f))), 0.05f);
    EXPECT_LT(glm::length(At(b.scene, b.foot[1]) - (s + glm::vec3(0.14f, -0.75f, -0.6f))), 0.05f);
    // The fingers closed on the rim: the index bends toward the palm.
    EXPECT_GT(Degrees(glm::quat(1, 0, 0, 0), b.scene.registry.get<Transform>(b.finger[0][1]).rotation), 2.0f);

    // Off the seat, the body keeps its last pose.
    const glm::vec3 left = At(b.scene, b.hand[0]);
    // Without the component the next frame has no seat to pose this body for. The world update
    // after it makes any changed local rotation show up in the hand's position.
    b.scene.registry.remove<SeatedOn>(b.root);
    b.Frame();
    b.scene.UpdateWorldTransforms();
    EXPECT_LT(glm::length(At(b.scene, b.hand[0]) - left), 1e-5f);
}

// Steering the other way flips the sign: steer -0.5 at ratio 4 asks for a turn of +2, which is
// held at 1.22. The hands rest at -1.05 and 1.05; the right follows to 1.05 + 1.22 = 2.27, while
// the left would reach 0.17 and stops at 0, the top, so it doesn't cross over.
TEST(SeatedBodies, TheWheelTurnsWithTheSteeringWithinItsLimits) {
    const struct {
        float steer, ratio, turn, left, right;
    } cases[] = {
        {0.0f, 4.0f, 0.0f, -1.05f, 1.05f},
        {-0.5f, 4.0f, 1.22f, 0.0f, 2.27f},   // turned fully: the left hand stays at the top
        {0.5f, 4.0f, -1.22f, -2.27f, 0.0f},
        {NAN, 4.0f, 0.0f, -1.05f, 1.05f},    // a steer angle that isn't finite counts as 0
        {INFINITY, 1.0f, 0.0f, -1.05f, 1.05f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.steer);
        const float turn = SteeringWheelTurn(c.steer, c.ratio);
        EXPECT_NEAR(turn, c.turn, 1e-5f);
        float left = 0, right = 0;
        WheelHandAngles(turn, left, right);
        EXPECT_NEAR(left, c.left, 1e-5f);
        EXPECT_NEAR(right, c.right, 1e-5f);
    }
}

// A steering part with a ring mesh of the given radius in its XZ plane, under the vehicle.
entt::entity SteeringWheel(Body& b, entt::entity vehicle, glm::vec3 at, float radius) {
    // Has to be set before the Mesh below is constructed.
    GlRendererActive = false;  // a mesh without OpenGL objects
    const entt::entity wheel = Node(b.scene, "SteeringWheel", vehicle, at);
    std::vector<Vertex> vertices;
    for (int i = 0; i < 16; ++i) {
        Vertex v;
        // Vertices 0, 4, 8 and 12 fall on the X and Z axes, so the mesh extends `radius` along
        // both. The ring is flat in XZ, which makes local +Y the wheel's axis.
        const float a = 6.2831853f * static_cast<float>(i) / 16.0f;
        v.position = {radius * std::cos(a), 0.0f, radius * std::sin(a)};
        vertices.push_back(v);
    }
    MeshRenderer renderer;
    renderer.parts.push_back({std::make_shared<Mesh>(vertices, std::vector<uint32_t>{0, 1, 2}), nullptr});
    b.scene.registry.emplace<MeshRenderer>(wheel, std::move(renderer));
    b.scene.registry.emplace_or_replace<Transform>(wheel).position = at;
    // The vehicle must point at the part before the body is posed; the node's name alone isn't
    // what these tests rely on.
    b.scene.registry.get<kx::Vehicle>(vehicle).steering_part = wheel;
    b.scene.UpdateWorldTransforms();
    return wheel;
}

TEST(SeatedBodies, OnlyACarsWellSizedSteeringPartReplacesTheDefaultWheel) {
    const struct {
        const char* what;
        kx::VehicleKind kind;
        // The rim is taken at 0.93 of the mesh's radius, so dividing by 0.93 gives a grip radius
        // of exactly 0.2 or 0.05 m.
        float radius;      // the steering part's mesh radius
        bool ownWheel;     // its rim holds the hands
    } cases[] = {
        {"a car's 0.2 m wheel", kx::VehicleKind::Car, 0.2f / 0.93f, true},
        {"a car's 0.05 m rim", kx::VehicleKind::Car, 0.05f / 0.93f, false},
        {"a plane's wheel", kx::VehicleKind::Plane, 0.2f / 0.93f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Body b;
        const entt::entity car = b.Vehicle(c.kind);
        const glm::vec3 s = SeatOf(b, car);
        // The steering part lies 0.5 m ahead of the seat and 0.35 m below it, facing the driver.
        SteeringWheel(b, car, glm::vec3(0, 1.2f - 0.35f, -0.5f), c.radius);
        b.SitOn(car);
        b.Frame();
        // The radius is measured in all three cases, even where the wheel is then turned down for
        // being too small or for belonging to a plane.
        EXPECT_NEAR(b.Chains().rim_radius, c.radius * 0.93f, 1e-4f);
        const glm::vec3 centre = c.ownWheel ? s + glm::vec3(0, -0.35f, -0.5f) : s + glm::vec3(0, -0.46f, -0.42f);
        const float radius = c.ownWheel ? 0.2f : 0.17f;
        GripShape rim;
        rim.kind = GripKind::Ring;
        rim.center = centre;
        // An unrotated part keeps the ring mesh flat, so its axis is world up; the default wheel
        // has its own tilt.
        rim.axis = c.ownWheel ? glm::vec3(0, 1, 0) : glm::normalize(glm::vec3(0, 0.42f, 0.9f));
        rim.radius = radius;
        for (int side = 0; side < 2; ++side)
            EXPECT_LT(std::fabs(GripShapeDistance(rim, At(b.scene, b.hand[side]))), 0.07f) << side;
    }
}

TEST(SeatedBodies, RidersLeanByKindWithHandsAndFeetWhereTheVehicleWants) {
    // A motorbike without grip parts or handlebars: the default grips, the feet 0.21 m to each
    // side and 1.2 m below, the body leaning forward.
    Body bike;
    const entt::entity v = bike.Vehicle(kx::VehicleKind::Motorbike, {0, 0, -3}, "Bike");
    bike.SitOn(v);
    bike.Frame();
    const glm::vec3 s = SeatOf(bike, v);
    const glm::quat lean = glm::inverse(bike.scene.WorldRotation(v)) * bike.scene.WorldRotation(bike.root);
    // A forward lean tips the body's up vector toward -Z: at 30 degrees its z is -sin(30) = -0.5,
    // just past the limit.
    EXPECT_LT((lean * glm::vec3(0, 1, 0)).z, -0.45f) << "leans forward 30 degrees";
    for (int side = 0; side < 2; ++side) {
        const float x = side == 0 ? -0.3f : 0.3f;
        GripShape bar;
        bar.kind = GripKind::Bar;
        bar.center = s + glm::vec3(x, -0.4f, -0.42f);
        bar.axis = {1, 0, 0};
        // With no thickness the distance runs to the bar's centre line. GripShapeDistance ignores
        // the position along the axis, so the length check is what keeps each hand at its own end
        // of the bar.
        bar.thickness = 0.0f;
        EXPECT_LT(glm::length(At(bike.scene, bike.hand[side]) - bar.center), 0.12f) << side;
        EXPECT_LT(GripShapeDistance(bar, At(bike.scene, bike.hand[side])), 0.1f) << side;
        // x * 0.7 turns the 0.3 m hand offset into the feet's 0.21 m.
        EXPECT_LT(glm::length(At(bike.scene, bike.foot[side]) - (s + glm::vec3(x * 0.7f, -1.2f, 0.05f))), 0.05f);
    }

    // A tank: hands on the levers; without foot parts the legs keep their pose, with them the
    // feet go there.
    Body tank;
    const entt::entity t = tank.Vehicle(kx::VehicleKind::Tracked, {0, 0, -3}, "Tank");
    tank.SitOn(t);
    tank.Frame();
    // Compared exactly, because a leg without a target mustn't be written at all.
    EXPECT_EQ(tank.scene.registry.get<Transform>(tank.thigh[0]).rotation, glm::quat(1, 0, 0, 0));
    const glm::vec3 ts = SeatOf(tank, t);
    EXPECT_LT(glm::length(At(tank.scene, tank.hand[0]) - (ts + glm::vec3(-0.32f, -0.42f, -0.38f))), 0.02f);
    const entt::entity pedal[2] = {Node(tank.scene, "Foot.L", t, {-0.15f, 0.45f, -0.5f}),
                                   Node(tank.scene, "Foot.R", t, {0.15f, 0.45f, -0.5f})};
    tank.scene.UpdateWorldTransforms();
    tank.SitOn(t);  // a new seat: the rig and the vehicle's parts are found again
    tank.Frame();
    for (int side = 0; side < 2; ++side)
        EXPECT_LT(glm::length(At(tank.scene, tank.foot[side]) - At(tank.scene, pedal[side])), 0.02f) << side;
}

TEST(SeatedBodies, ABodyFarFromTheWheelSlidesAtMostThirtyFiveCentimetres) {
    Body b;
    const entt::entity car = b.Vehicle(kx::VehicleKind::Car, {0, 0, -3});
    // The chains are passed in directly, with no SeatedOn on the body, so the test sees one posing
    // call on its own.
    SeatedBodyChains chains;
    ASSERT_TRUE(FindSeatedBodyChains(chains, b.scene, b.root));
    std::vector<glm::vec3> moves;
    // The callback only records the offset and doesn't move the body. One entry in `moves` means
    // the slide is asked for once, as a single capped step toward the car at z = -3.
    const SeatMove record = [&](const glm::vec3& offset) { moves.push_back(offset); };
    PoseOneSeatedBody(b.scene, nullptr, car, chains, record, true);  // the body stands 3 m away
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NEAR(glm::length(moves[0]), 0.35f, 1e-4f);
    EXPECT_LT(moves[0].z, 0.0f);
}

TEST(SeatedBodies, TheRigIsFoundOnceAndAgainOnlyAfterABoneDies) {
    Body noHead(true, false);
    noHead.SitOn(noHead.Vehicle(kx::VehicleKind::Car));
    noHead.Frame();
    // With no bone named "Head" the height falls back to 1.65 m. With one, as below, it's the
    // joint's height of 1.6 m plus 0.08 m.
    EXPECT_FLOAT_EQ(noHead.scene.registry.get<SeatedOn>(noHead.root).head_height, 1.65f);

    Body b;
    b.SitOn(b.Vehicle(kx::VehicleKind::Car));
    b.Frame();
    EXPECT_NEAR(b.scene.registry.get<SeatedOn>(b.root).head_height, 1.6f + 0.08f, 1e-4f);
    const std::size_t segments = b.Chains().finger_segments[0].size();
    // Five fingers with two segments each.
    ASSERT_EQ(segments, 10u);
    // A finger bone dies: the next frame searches the rig again, once.
    const entt::entity tipJoint = b.Chains().finger_segments[0][1].child;
    b.scene.registry.destroy(tipJoint);
    b.Frame();
    EXPECT_EQ(b.Chains().finger_segments[0].size(), segments - 1);
    // Two more bones under the same hand, but none has died since the last search, so the stored
    // list stays at 9.
    Node(b.scene, "LeftHandExtra1", b.hand[0], {0.05f, 0, 0});
    Node(b.scene, "LeftHandExtra2", b.scene.FindEntity("LeftHandExtra1"), {0.02f, 0, 0});
    b.Frame();
    EXPECT_EQ(b.Chains().finger_segments[0].size(), segments - 1) << "no search without a dead bone";
}

// ---- the seat rig and the hands

TEST(SeatRig, FindsLimbsAndFingersByWholeNamesTheFirstMetWinning) {
    Body b;
    SeatedBodyChains c;
    ASSERT_TRUE(FindSeatedBodyChains(c, b.scene, b.root));
    for (int side = 0; side < 2; ++side) {
        EXPECT_EQ(c.arms[side].upper, b.upper[side]);
        EXPECT_EQ(c.arms[side].end, b.hand[side]);
        EXPECT_EQ(c.legs[side].end, b.foot[side]);
        EXPECT_EQ(c.index_root[side], b.finger[side][1]);
        EXPECT_EQ(c.middle_root[side], b.finger[side][2]);
        EXPECT_EQ(c.pinky_root[side], b.finger[side][4]);
        EXPECT_EQ(FingerChains(b.scene, c, side).size(), 5u);
        int thumbs = 0;
        // `thumb` is a flag added up as 0 or 1; the thumb's three joints give two segments.
        for (const FingerSegment& s : c.finger_segments[side]) thumbs += s.thumb;
        EXPECT_EQ(thumbs, 2);
    }
    // A second "LeftHand" deeper down doesn't replace the first.
    Node(b.scene, "LeftHand", b.finger[0][2], {0.01f, 0, 0});
    ASSERT_TRUE(FindSeatedBodyChains(c, b.scene, b.root));
    EXPECT_EQ(c.arms[0].end, b.hand[0]);

    // Prefixed names are other names.
    Scene prefixed;
    const entt::entity root = prefixed.CreateEntity("Rig");
    const entt::entity arm = Node(prefixed, "mixamorig:LeftArm", root, {});
    Node(prefixed, "mixamorig:LeftHand", arm, {});
    EXPECT_FALSE(FindSeatedBodyChains(c, prefixed, root));
    // `c` still held the first body's bones, so a failed search has to clear old results too;
    // entity handles from one scene mean nothing in another.
    EXPECT_EQ(c.arms[0].upper, entt::null);
}

TEST(SeatRig, GripDistancesForRingsAndBars) {
    GripShape ring;
    ring.kind = GripKind::Ring;
    ring.center = {1, 2, 3};
    ring.axis = {0, 0, 1};
    ring.radius = 0.17f;
    ring.thickness = 0.017f;
    // The point is 0.187 m from the centre: 0.017 m outside the circle of radius 0.17, which the
    // tube's thickness cancels to 0. From the centre the circle is 0.17 m away, leaving 0.153.
    EXPECT_NEAR(GripShapeDistance(ring, {1.0f + 0.17f + 0.017f, 2, 3}), 0.0f, 1e-6f);
    EXPECT_NEAR(GripShapeDistance(ring, {1, 2, 3}), 0.17f - 0.017f, 1e-6f);
    GripShape bar = ring;
    bar.kind = GripKind::Bar;
    // The bar's axis is Z, so being 6 m further along it doesn't count and only the 0.1 m sideways
    // does. A shape of kind None is measured the same way as a bar.
    EXPECT_NEAR(GripShapeDistance(bar, {1.1f, 2, 9}), 0.1f - 0.017f, 1e-6f);
    bar.kind = GripKind::None;
    EXPECT_NEAR(GripShapeDistance(bar, {1.1f, 2, 9}), 0.1f - 0.017f, 1e-6f);
}

TEST(SeatRig, HandAxesComeFromFingersBindPoseOrTheOtherHand) {
    const struct {
        const char* what;
        bool fingers, bindPose;
        glm::vec3 forward, palm;  // the left hand's
    } cases[] = {
        {"finger roots", true, true, {-1, 0, 0}, {0, -1, 0}},
        {"bind pose", false, true, {-1, 0, 0}, {0, -1, 0}},
        {"toward the other hand", false, false, {-1, 0, 0}, {0, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Body b(c.fingers, true, c.bindPose);
        SeatedBodyChains chains;
        ASSERT_TRUE(FindSeatedBodyChains(chains, b.scene, b.root));
        // Fills hand_axes from the chains, so it must come after the rig has been found for the
        // same scene.
        FindHandAxes(b.scene, chains);
        ASSERT_TRUE(chains.hand_axes[0].valid);
        EXPECT_GT(glm::dot(chains.hand_axes[0].forward, c.forward), 0.99f);
        // In the last case the arms point away from each other, so the way to the other hand runs
        // almost wholly against forward. With forward along the forearm, (-0.25, 0, -0.01), the
        // part left square to it is about (0.04, 0, -1), which gives the -Z palm.
        EXPECT_GT(glm::dot(chains.hand_axes[0].palm, c.palm), 0.99f);
        EXPECT_TRUE(chains.hand_axes[1].valid);
    }
}

TEST(SeatRig, FingersCloseOnAGripAndOnlyThumbsBendBackward) {
    Body b;
    SeatedBodyChains c;
    ASSERT_TRUE(FindSeatedBodyChains(c, b.scene, b.root));
    FindHandAxes(b.scene, c);
    // A bar above the left thumb's tip: the thumb bends backward toward it; the other fingers
    // would only move away and stay straight.
    const glm::vec3 thumbTip = At(b.scene, b.scene.FindEntity("LeftHandThumb3"));
    GripShape bar;
    bar.kind = GripKind::Bar;
    bar.center = thumbTip + glm::vec3(0.0f, 0.03f, -0.01f);
    bar.axis = {1, 0, 0};
    bar.thickness = 0.01f;
    CurlFingersOnGrip(b.scene, c, 0, {0, -1, 0}, bar, {1, 0, 0});
    b.scene.UpdateWorldTransforms();
    EXPECT_GT(At(b.scene, b.scene.FindEntity("LeftHandThumb3")).y, thumbTip.y + 0.005f);
    EXPECT_LT(Degrees(glm::quat(1, 0, 0, 0), b.scene.registry.get<Transform>(b.finger[0][1]).rotation), 0.5f);

    // A bar under the fingers: they curl down onto it.
    Body under;
    // The second body lives in its own scene, so the chains and then the hand axes are found anew
    // before any finger is curled.
    ASSERT_TRUE(FindSeatedBodyChains(c, under.scene, under.root));
    FindHandAxes(under.scene, c);
    const glm::vec3 middleTip = At(under.scene, under.scene.FindEntity("LeftHandMiddle3"));
    // The bar runs along X, so only its 3 cm drop matters to the distance. The joint starts 0.03 -
    // 0.01 = 0.02 m from the surface, and the 0.01 limit can't be met unless the finger curls.
    bar.center = middleTip + glm::vec3(0.03f, -0.03f, 0);
    CurlFingersOnGrip(under.scene, c, 0, {0, -1, 0}, bar, {1, 0, 0});
    under.scene.UpdateWorldTransforms();
    EXPECT_LT(std::fabs(GripShapeDistance(bar, At(under.scene, under.scene.FindEntity("LeftHandMiddle3")))), 0.01f);
}

TEST(SeatRig, APalmAlreadyOnTheRimLeavesTheArm) {
    Body b;
    SeatedBodyChains c;
    ASSERT_TRUE(FindSeatedBodyChains(c, b.scene, b.root));
    FindHandAxes(b.scene, c);
    // The grip point: 55 % of the way from the wrist to the middle finger's root.
    const glm::vec3 wrist = At(b.scene, b.hand[0]);
    const glm::vec3 grip = wrist + 0.55f * (At(b.scene, b.finger[0][2]) - wrist);
    const glm::quat upper = b.scene.registry.get<Transform>(b.upper[0]).rotation;
    // The rim is 2 mm from the grip point, inside the 4 mm that counts as arrived, so the upper
    // arm's rotation must be exactly the old one.
    PlaceHandOnRim(b.scene, c, 0, grip + glm::vec3(0, 0.002f, 0), {0, -1, 0}, At(b.scene, b.upper[0]) + glm::vec3(0, -1, 0),
                   {1, 0, 0});
    EXPECT_EQ(b.scene.registry.get<Transform>(b.upper[0]).rotation, upper);
    // Off by 5 cm, the arm moves until the grip point is within 4 mm.
    const glm::vec3 rim = grip + glm::vec3(0.0f, -0.05f, -0.02f);
    PlaceHandOnRim(b.scene, c, 0, rim, {0, -1, 0}, At(b.scene, b.upper[0]) + glm::vec3(0, -1, 0), {1, 0, 0});
    // Wrist and finger root have both moved, so the grip point is worked out again from their new
    // positions.
    const glm::vec3 w = At(b.scene, b.hand[0]);
    EXPECT_LT(glm::length(w + 0.55f * (At(b.scene, b.finger[0][2]) - w) - rim), 0.004f);
}

// ---- a vehicle's grip parts

TEST(VehicleGrips, PartsAreTheVehiclesOwnFoundOnceAndAgainAfterAClear) {
    Body b;
    const entt::entity bike = b.Vehicle(kx::VehicleKind::Motorbike, {0, 0, -3}, "Bike");
    const entt::entity other = b.Vehicle(kx::VehicleKind::Motorbike, {5, 0, -3}, "OtherBike");
    Node(b.scene, "Hand.L", other, {-0.3f, 0.8f, -0.4f});  // another vehicle's grip
    // A grip part is recognised with a word before "Hand.L" and a number after it, unlike the
    // body's bones, which need the whole name.
    const entt::entity left = Node(b.scene, "Grip Hand.L.001", bike, {-0.25f, 0.8f, -0.4f});
    const entt::entity right = Node(b.scene, "Hand.R", bike, {0.25f, 0.8f, -0.4f});
    const entt::entity seats[2] = {Node(b.scene, "Seat", bike, {0, 0.9f, 0.1f}), Node(b.scene, "Seat.001", bike, {0, 0.5f, 0.5f})};
    b.scene.UpdateWorldTransforms();
    glm::vec3 l, r;
    ASSERT_TRUE(VehicleGripPoints(b.scene, bike, l, r));
    EXPECT_LT(glm::length(l - At(b.scene, left)), 1e-5f);
    EXPECT_LT(glm::length(r - At(b.scene, right)), 1e-5f);
    // One seat fills the vehicle's seat, and the other never replaces it.
    const entt::entity seat = b.scene.registry.get<kx::Vehicle>(bike).seat;
    EXPECT_TRUE(seat == seats[0] || seat == seats[1]);
    EXPECT_LT(glm::length(VehicleSeatPoint(b.scene, bike) - At(b.scene, seat)), 1e-5f);
    // The cache holds until a clear; then a new grip is found.
    const entt::entity fresh = Node(b.scene, "Hand.L.002", bike, {-0.2f, 0.8f, -0.45f});
    b.scene.registry.destroy(left);
    b.scene.UpdateWorldTransforms();
    ASSERT_TRUE(VehicleGripPoints(b.scene, bike, l, r));
    // The new grip is about 0.07 m from the destroyed one and 0.10 m from the default left grip,
    // so 0.05 m shows that it isn't in use yet, whichever of the two is returned.
    EXPECT_GT(glm::length(l - At(b.scene, fresh)), 0.05f);
    ClearVehicleGripCache(b.scene);
    ASSERT_TRUE(VehicleGripPoints(b.scene, bike, l, r));
    EXPECT_LT(glm::length(l - At(b.scene, fresh)), 1e-5f);
    // The search after the clear meets both seat parts again and still keeps the one chosen first.
    EXPECT_EQ(b.scene.registry.get<kx::Vehicle>(bike).seat, seat);
    // A car without both parts has no grip points.
    EXPECT_FALSE(VehicleGripPoints(b.scene, b.Vehicle(kx::VehicleKind::Car, {9, 0, 0}), l, r));
}

TEST(VehicleGrips, AMotorbikesDefaultGripsTurnWithItsHandlebars) {
    Body b;
    const entt::entity bike = b.Vehicle(kx::VehicleKind::Motorbike, {0, 0, -3}, "Bike");
    const glm::vec3 s = VehicleSeatPoint(b.scene, bike);
    glm::vec3 l, r;
    // A motorbike gets default grips where a car without grip parts gets none.
    ASSERT_TRUE(VehicleGripPoints(b.scene, bike, l, r));
    EXPECT_LT(glm::length(l - (s + glm::vec3(-0.3f, -0.4f, -0.42f))), 1e-5f);
    EXPECT_LT(glm::length(r - (s + glm::vec3(0.3f, -0.4f, -0.42f))), 1e-5f);
    // Handlebars turned 20 degrees about their upright axis from rest.
    const entt::entity bars = Node(b.scene, "Handlebar", bike, {0, 0.9f, -0.6f});
    kx::Vehicle& v = b.scene.registry.get<kx::Vehicle>(bike);
    v.steering_part = bars;
    b.scene.registry.get<Transform>(bars).rotation = glm::angleAxis(glm::radians(20.0f), glm::vec3(0, 1, 0));
    b.scene.UpdateWorldTransforms();
    ASSERT_TRUE(VehicleGripPoints(b.scene, bike, l, r));
    const glm::vec3 pivot = At(b.scene, bars);
    const glm::quat turn = glm::angleAxis(glm::radians(20.0f), glm::vec3(0, 1, 0));
    // The default grips swing about the handlebar's position. From the pivot the left grip is at
    // (-0.3, -0.1, 0.18); turned 20 degrees it's at about (-0.22, -0.1, 0.27), so the left hand
    // comes some 9 cm back toward the rider.
    EXPECT_LT(glm::length(l - (pivot + turn * (s + glm::vec3(-0.3f, -0.4f, -0.42f) - pivot))), 1e-4f);
    // Asked from 5 cm above the left grip, the shape is a bar centred on that grip, its axis
    // turned along with the handlebars.
    const GripShape shape = VehicleGripShape(b.scene, bike, l + glm::vec3(0, 0.05f, 0));
    EXPECT_EQ(shape.kind, GripKind::Bar);
    EXPECT_LT(glm::length(shape.center - l), 1e-5f);
    EXPECT_GT(glm::dot(shape.axis, turn * glm::vec3(1, 0, 0)), 0.999f);
}

TEST(VehicleGrips, ACarsRingIsTheDefaultUnlessItsSteeringPartHasARadius) {
    const struct {
        const char* what;
        float wheelRadius;
        // The second case lifts the hand 0.217 m straight up from the rim's top. That top is still
        // the nearest point of the circle, so after the 0.017 m tube the distance is 0.2 m, and
        // the shape is None.
        glm::vec3 offset;  // the hand from the default rim's top
        GripKind kind;
        float radius;
    } cases[] = {
        {"no radius", 0.0f, {0, 0, 0}, GripKind::Ring, 0.17f},
        {"a hand 0.2 m off the rim", 0.0f, {0, 0.2f + 0.017f, 0}, GripKind::None, 0.17f},
        {"the part's own wheel", 0.2f, {0, 0, 0}, GripKind::Ring, 0.2f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Body b;
        const entt::entity car = b.Vehicle(kx::VehicleKind::Car);
        const glm::vec3 s = VehicleSeatPoint(b.scene, car);
        kx::Vehicle& v = b.scene.registry.get<kx::Vehicle>(car);
        // The part is there in every case and has no mesh; only wheel_radius decides whether it
        // replaces the default ring. The seat point is 1.2 m up, so a part at 0.8 is 0.4 m below
        // it.
        v.steering_part = Node(b.scene, "SteeringWheel", car, {0, 0.8f, -0.5f});
        v.wheel_radius = c.wheelRadius;
        b.scene.UpdateWorldTransforms();
        const glm::vec3 centre = c.wheelRadius > 0.0f ? s + glm::vec3(0, -0.4f, -0.5f) : s + glm::vec3(0, -0.46f, -0.42f);
        const glm::vec3 axis = c.wheelRadius > 0.0f ? glm::vec3(0, 1, 0) : glm::normalize(glm::vec3(0, 0.42f, 0.9f));
        // The cross product is square to the axis and so lies in the wheel's plane. For the tilted
        // default wheel it points to the top of the rim, for the flat one to the far side, toward
        // -Z.
        const glm::vec3 onRim = centre + glm::normalize(glm::cross(axis, glm::vec3(1, 0, 0))) * c.radius;
        const GripShape shape = VehicleGripShape(b.scene, car, onRim + c.offset);
        EXPECT_EQ(shape.kind, c.kind);
        // With kind None there's nothing to hold, so centre, axis and radius aren't checked.
        if (c.kind == GripKind::None) continue;
        EXPECT_LT(glm::length(shape.center - centre), 1e-5f);
        EXPECT_GT(glm::dot(shape.axis, axis), 0.999f);
        EXPECT_FLOAT_EQ(shape.radius, c.radius);
    }
}

} // namespace
