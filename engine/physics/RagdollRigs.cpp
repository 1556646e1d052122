// Ragdoll definitions: found for a character's skeleton, read from the armature's kx_ragdoll or
// generated from its humanoid bones, and kept in the armature's kx::RagdollRig.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <glm/glm.hpp>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "physics/RagdollImpl.h"
#include "scene/HumanoidBones.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"

namespace kx {

namespace {

using nlohmann::json;

// The cap also ends a walk through Parent links that form a loop. A joint more than 64 links below
// the armature gets the product of its nearest 64 matrices only.
constexpr int kMaxChain = 64;   // links walked up a parent chain at most

// A kx_ragdoll value of the wrong kind: the whole definition is refused.
struct Refused {};

// False leaves `out` as it was, so a caller puts the default there first and can ignore the
// result. A missing key is fine; a key holding text, null or an object throws Refused, which
// ParseRagdollDef turns into a refusal of everything.
bool ReadNumber(const json& object, const char* key, float& out) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (!it->is_number()) throw Refused{};
    const double v = it->get<double>();
    if (!std::isfinite(v)) return false;   // counts as missing
    out = static_cast<float>(v);
    return true;
}

bool ReadString(const json& object, const char* key, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) return false;
    if (!it->is_string()) throw Refused{};
    out = it->get<std::string>();
    return true;
}

// Three finite numbers, else the default stays (text inside refuses the definition).
void ReadVec3(const json& object, const char* key, glm::vec3& out) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_array()) throw Refused{};
    for (const json& n : *it)
        if (!n.is_number()) throw Refused{};
    // A wrong count is forgiven where a wrong type is not: [0, 1] keeps the default, [0, 1, "x"]
    // has already thrown above.
    if (it->size() != 3) return;
    glm::vec3 v;
    for (int i = 0; i < 3; ++i) {
        const double d = (*it)[i].get<double>();
        if (!std::isfinite(d)) return;
        v[i] = static_cast<float>(d);
    }
    // Written only after all three components passed, so `out` never mixes old and new values.
    out = v;
}

// Makes a part with the defaults, the bone's name, the segment, radius and share; its index.
std::int32_t AddRagdollPart(const Scene& scene, RagdollDef& def, entt::entity bone, std::int32_t parent,
                            const glm::vec3& a, const glm::vec3& b, float radius, float share) {
    RagdollDef::Part part;
    // A bone without a name gives a part whose `bone` is empty. Shape, joint and limits keep the
    // Part defaults until SetCone, SetHinge or the caller changes them.
    if (const auto* name = scene.registry.try_get<NameComponent>(bone)) part.bone = name->name;
    part.parent = parent;
    part.a = a;
    part.b = b;
    part.radius = radius;
    // A relative share, not kilograms; NormaliseShares rescales it once all parts are in.
    part.mass = share;
    def.parts.push_back(std::move(part));
    // Callers hold on to this index rather than a reference, since the next push_back may move the
    // parts.
    return static_cast<std::int32_t>(def.parts.size() - 1);
}

// A vector of almost no length gives +Y instead of a division by zero, whose NaN would spread into
// every position built from it.
glm::vec3 SafeNormalise(const glm::vec3& v) {
    const float l = glm::length(v);
    return l > 1e-12f ? v / l : glm::vec3(0.0f, 1.0f, 0.0f);
}

// Needs rig.def to be set. The definition is shared, so a new mass goes into a copy and whoever
// holds the old pointer keeps the old total. Parts store shares of the total, so only `mass`
// changes: a definition of 70 with rig.mass 80 is copied, one with 70.0005 is returned as it is.
std::shared_ptr<RagdollDef> ApplyRigMass(RagdollRig& rig) {
    if (rig.mass > 0.0f && std::abs(rig.mass - rig.def->mass) >= 0.001f) {
        auto copy = std::make_shared<RagdollDef>(*rig.def);
        copy->mass = rig.mass;
        rig.def = copy;
    }
    return rig.def;
}

} // namespace

// Meant for unit vectors. A positive turn about a x b carries a towards b, so the second argument
// picks the way a hinge bends.
glm::vec3 PerpendicularAxis(const glm::vec3& a, const glm::vec3& b) {
    const glm::vec3 c = glm::cross(a, b);
    // For unit vectors this length is the sine of the angle between them; below 0.0001 they are as
    // good as parallel and the cross product has no usable direction.
    if (glm::length(c) >= 0.0001f) return glm::normalize(c);
    // The helper axis must not be parallel to `a` either: Y serves unless `a` is itself near
    // vertical, then X. With a = b = (0, 1, 0) the result is (0, 0, -1).
    const glm::vec3 d = std::abs(a.y) < 0.9f ? glm::cross(a, glm::vec3(0, 1, 0)) : glm::cross(a, glm::vec3(1, 0, 0));
    return SafeNormalise(d);
}

glm::mat4 BoneToArmatureMatrix(const Scene& scene, entt::entity joint, entt::entity armature) {
    const Registry& reg = scene.registry;
    glm::mat4 m(1.0f);
    entt::entity e = joint;
    // With a null armature the walk goes on to the topmost parent, so the result is then relative
    // to the hierarchy's root.
    for (int i = 0; i < kMaxChain && e != entt::null && e != armature && reg.valid(e); ++i) {
        // The rest pose wins over the current Transform, so a rig measured in the middle of an
        // animation comes out the same as one measured at rest. An entity with neither counts as
        // identity.
        if (const auto* rest = reg.try_get<RestPose>(e)) {
            Transform t;
            t.position = rest->position;
            t.rotation = rest->rotation;
            t.scale = rest->scale;
            // The parent's matrix goes on the left: the walk climbs from the joint, and a point
            // must pass through the joint's own matrix first.
            m = t.Matrix() * m;
        } else if (const auto* t = reg.try_get<Transform>(e)) {
            m = t->Matrix() * m;
        }
        const auto* parent = reg.try_get<Parent>(e);
        e = parent ? parent->parent : entt::null;
    }
    return m;
}

RagdollPose MatrixPose(const glm::mat4& m) { return {glm::vec3(m[3]), MatrixRotation(m)}; }

// Parent links only point upwards, so they are inverted once here to let FindSkeleton walk down
// without searching the storage at each entity.
std::unordered_map<entt::entity, std::vector<entt::entity>> BuildChildrenMap(const Scene& scene) {
    std::unordered_map<entt::entity, std::vector<entt::entity>> map;
    const Storage<Parent>* links = scene.registry.find_storage<Parent>();
    if (!links) return map;
    // The storage's iteration runs from its last slot to its first.
    for (entt::entity child : *links) {
        // Children of a destroyed parent are left out; they can't be reached from above.
        const entt::entity parent = links->get(child).parent;
        if (scene.registry.valid(parent)) map[parent].push_back(child);
    }
    return map;
}

// Writes `out` only when it succeeds; on false the caller's skeleton is untouched.
bool FindSkeleton(const Scene& scene, entt::entity e, RagdollSkeleton& out) {
    const Registry& reg = scene.registry;
    if (!reg.valid(e)) return false;
    // 1. The first skin of a depth-first walk.
    const Skin* skin = nullptr;
    {
        const auto children = BuildChildrenMap(scene);
        std::vector<entt::entity> stack{e};
        while (!stack.empty()) {
            const entt::entity at = stack.back();
            stack.pop_back();
            if ((skin = reg.try_get<Skin>(at))) break;
            // The map lists children from the last storage slot to the first and the stack pops
            // from its back, so the child in the lowest slot is visited first. With A, B, C in
            // slot order the list is C, B, A and A's whole subtree is searched before B. This
            // order decides which skin wins when a character has several.
            if (const auto it = children.find(at); it != children.end())
                stack.insert(stack.end(), it->second.begin(), it->second.end());
        }
    }
    if (!skin) return false;
    // 2. The root joint: alive, and its parent (when alive) no joint of the skin.
    entt::entity root = entt::null;
    // The skin's own order decides between several candidates: the first live joint with no joint
    // above it is the root.
    for (entt::entity j : skin->joints) {
        if (!reg.valid(j)) continue;
        const entt::entity parent = scene.ParentOf(j);
        if (parent != entt::null && std::find(skin->joints.begin(), skin->joints.end(), parent) != skin->joints.end())
            continue;
        root = j;
        break;
    }
    if (root == entt::null) return false;
    // 3. and 4.
    out.armature = scene.ParentOf(root);
    out.joints = skin->joints;
    // The owner is the entity asked about when it is the root joint or stands above it. Otherwise,
    // as when `e` is a skinned mesh beside its armature, it is the armature, or `e` again if the
    // root joint has no parent.
    bool above = false;
    entt::entity at = root;
    for (int i = 0; i < kMaxChain && at != entt::null; ++i, at = scene.ParentOf(at))
        if (at == e) {
            above = true;
            break;
        }
    out.owner = above ? e : out.armature != entt::null ? out.armature : e;
    return true;
}

// Strict about types, lenient about content: one value of the wrong kind refuses the definition,
// while a part that is unnamed, repeated or has no known parent is merely dropped. On false `def`
// is back at its defaults.
bool ParseRagdollDef(const json& value, RagdollDef& def) {
    def = RagdollDef{};
    if (!value.is_object()) return false;
    const auto parts = value.find("parts");
    if (parts == value.end() || !parts->is_array()) return false;
    try {
        ReadNumber(value, "mass", def.mass);
        ReadVec3(value, "forward", def.forward);
        for (const json& p : *parts) {
            if (!p.is_object()) throw Refused{};
            RagdollDef::Part part;
            ReadString(p, "bone", part.bone);
            std::string parent, shape = "capsule", joint = "cone";
            ReadString(p, "parent", parent);
            ReadString(p, "shape", shape);
            ReadString(p, "joint", joint);
            // An unknown word is not an error: anything but "sphere" is a capsule, and anything
            // but "hinge" is a cone.
            part.shape = shape == "sphere" ? RagdollDef::Shape::Sphere : RagdollDef::Shape::Capsule;
            part.joint = joint == "hinge" ? RagdollDef::Link::Hinge : RagdollDef::Link::Cone;
            ReadVec3(p, "a", part.a);
            ReadVec3(p, "b", part.b);
            ReadNumber(p, "radius", part.radius);
            part.radius = std::max(0.0001f, part.radius);
            ReadNumber(p, "mass", part.mass);
            // The floor keeps each share positive, so the sum divided by below can't be zero while
            // there are parts.
            part.mass = std::max(0.001f, part.mass);
            ReadNumber(p, "swing", part.swing);
            ReadNumber(p, "twist", part.twist);
            ReadVec3(p, "axis", part.axis);
            ReadNumber(p, "min", part.min);
            ReadNumber(p, "max", part.max);
            // Tested after all the fields are read, so a wrong type refuses the definition even in
            // a part that would be dropped.
            if (part.bone.empty()) continue;
            const auto same_bone = [&](const std::string& name) {
                return std::find_if(def.parts.begin(), def.parts.end(),
                                    [&](const RagdollDef::Part& k) { return k.bone == name; });
            };
            // Parents are found by bone name, so names must be unique; the first part of a name
            // stays.
            if (same_bone(part.bone) != def.parts.end()) continue;
            // Only parts already kept are searched. A parent must therefore come before its
            // children in the list, which also guarantees that a part's parent index is lower than
            // its own.
            const auto up = parent.empty() ? def.parts.end() : same_bone(parent);
            if (up != def.parts.end()) {
                // The index is taken before the push_back below, which may invalidate the
                // iterator.
                part.parent = static_cast<std::int32_t>(up - def.parts.begin());
            } else if (def.parts.empty()) {
                // The first kept part becomes the root even if it names a parent that isn't there.
                part.parent = -1;
            } else {
                // Only one root can exist. A later part with an empty or unknown parent is
                // dropped, and parts naming it as their parent are then dropped in turn.
                continue;
            }
            def.parts.push_back(std::move(part));
        }
    } catch (const Refused&) {
        def = RagdollDef{};
        return false;
    }
    float sum = 0.0f;
    // Masses in the text need no particular unit, only their ratio counts: 2, 1, 1 becomes 0.5,
    // 0.25, 0.25. The total is def.mass.
    for (const RagdollDef::Part& p : def.parts) sum += p.mass;
    sum = std::max(sum, 0.000001f);
    for (RagdollDef::Part& p : def.parts) p.mass /= sum;
    // A definition left without parts counts as unreadable, which makes GetRagdollDef generate one
    // instead.
    return !def.parts.empty();
}

namespace {

// The frame a generated rig is laid out in: every bone's position in the armature's space, the
// body's up (hips to head), side (left thigh to right) and forward, and its height along up.
struct RigFrame {
    std::unordered_map<entt::entity, glm::vec3> positions;
    glm::vec3 up{0.0f}, side{0.0f}, forward{0.0f};
    float height = 0.0f;

    // A bone that wasn't measured, null included, reads as the armature's origin instead of
    // failing.
    glm::vec3 At(entt::entity j) const {
        const auto it = positions.find(j);
        return it == positions.end() ? glm::vec3(0.0f) : it->second;
    }
};

std::unordered_map<entt::entity, glm::vec3> BonePositions(const Scene& scene, entt::entity armature,
                                                          const std::vector<entt::entity>& joints) {
    std::unordered_map<entt::entity, glm::vec3> positions;
    for (entt::entity j : joints)
        if (j != entt::null && scene.registry.valid(j) && !positions.count(j))
            positions[j] = glm::vec3(BoneToArmatureMatrix(scene, j, armature)[3]);
    return positions;
}

// The body's axes and height; false when the thighs stand on the up axis (no side to read).
bool MeasureRigFrame(const HumanoidBones& map, RigFrame& frame) {
    // Up comes from the skeleton itself, not from a world axis, so rigs built Y-up or Z-up are
    // measured alike.
    frame.up = SafeNormalise(frame.At(map.head) - frame.At(map.hips));
    float lo = 1e30f, hi = -1e30f;
    // The extent covers every joint, not just hips to head, so feet, raised hands or extra bones
    // count towards the height too.
    for (const auto& [j, p] : frame.positions) {
        lo = std::min(lo, glm::dot(frame.up, p));
        hi = std::max(hi, glm::dot(frame.up, p));
    }
    frame.height = std::max(0.001f, hi - lo);
    glm::vec3 s = frame.At(map.legs[1].upper) - frame.At(map.legs[0].upper);
    // Takes out the part of the thigh-to-thigh vector that runs along up, so side is square to up
    // even if one thigh sits higher: with up (0, 1, 0), (0.2, 0.05, 0) becomes (0.2, 0, 0).
    s -= frame.up * glm::dot(s, frame.up);
    if (glm::length(s) < 0.000001f) return false;
    frame.side = glm::normalize(s);
    // The order of the cross product sets front from back. With up (0, 1, 0) and the left thigh at
    // +X, side is (-1, 0, 0) and forward is (0, 0, 1).
    frame.forward = SafeNormalise(glm::cross(frame.up, frame.side));
    return true;
}

// The spine's parts: its bones but the necks, only the first and last of three or more.
std::vector<entt::entity> TorsoBones(const Scene& scene, const HumanoidBones& map) {
    std::vector<entt::entity> spine;
    for (entt::entity b : map.spine) {
        const auto* name = scene.registry.try_get<NameComponent>(b);
        std::int32_t side = 0;
        // Necks get no part of their own; the last spine part's segment runs on to the head bone
        // and covers them.
        if (name && ClassifyHumanoidBone(name->name, side) == HumanoidPart::Neck) continue;
        spine.push_back(b);
    }
    // Of four bones s1 to s4 only s1 and s4 remain, and AddTorso stretches the part of s1 up to
    // s4, so the dropped bones leave no gap.
    if (spine.size() >= 3) spine = {spine.front(), spine.back()};
    return spine;
}

// A body far from a person's height (its world height outside 1.15 to 1.95 m) weighs as a
// person of 70 kg at 1.55 m scaled by volume.
void MassFromHeight(const Scene& scene, entt::entity armature, const RigFrame& frame, RagdollDef& def) {
    float height = frame.height;
    // frame.height is in the armature's units; the world matrix brings in its scale along up. A
    // rig 170 units tall under a scale of 0.01 counts as 1.7.
    if (armature != entt::null) height = glm::length(glm::mat3(scene.WorldMatrix(armature)) * frame.up) * frame.height;
    // Within the band def.mass keeps its default. Mass grows with the cube of height: 3.1 m is
    // twice 1.55 m and gives 8 x 70 = 560 kg, half the height gives 8.75 kg. The clamp holds tiny
    // and giant bodies between 2 and 3000 kg.
    if (height > 1.95f || height < 1.15f) def.mass = std::clamp(70.0f * std::pow(height / 1.55f, 3.0f), 2.0f, 3000.0f);
}

void SetCone(RagdollDef& def, std::int32_t part, float swing, float twist) {
    def.parts[part].swing = swing;
    def.parts[part].twist = twist;
}

// The range is lopsided, with little room backwards and much forwards, so the sign of `axis`
// decides which way the limb can fold.
void SetHinge(RagdollDef& def, std::int32_t part, const glm::vec3& axis) {
    def.parts[part].joint = RagdollDef::Link::Hinge;
    def.parts[part].axis = axis;
    def.parts[part].min = -5.0f;
    def.parts[part].max = 140.0f;
}

glm::vec3 Towards(const glm::vec3& a, const glm::vec3& b) { return SafeNormalise(b - a); }

// The pelvis across the hips (between the hips bone and the thighs), the spine's parts and the
// head's sphere. Answers the pelvis and the last spine part (where the arms hang).
std::pair<std::int32_t, std::int32_t> AddTorso(const Scene& scene, const HumanoidBones& map,
                                               const std::vector<entt::entity>& spine, const RigFrame& frame,
                                               RagdollDef& def) {
    const float h = frame.height;
    const glm::vec3 lt = frame.At(map.legs[0].upper), rt = frame.At(map.legs[1].upper);
    // The centre is halfway between the hips bone and the middle of the thighs: hips at height 1.0
    // and thighs at 0.9 put it at 0.95. The segment is as long as the thighs are apart.
    const glm::vec3 c = (frame.At(map.hips) + (lt + rt) * 0.5f) * 0.5f;
    const float w = glm::length(rt - lt) * 0.5f;
    const std::int32_t pelvis =
        AddRagdollPart(scene, def, map.hips, -1, c - w * frame.side, c + w * frame.side, 0.06f * h, 0.14f);
    // With no spine bones this stays the pelvis, and the head and arms then hang from it directly.
    std::int32_t last = pelvis;
    for (std::size_t k = 0; k < spine.size(); ++k) {
        const bool final_part = k + 1 == spine.size();
        const glm::vec3 b = final_part ? frame.At(map.head) : frame.At(spine[k + 1]);
        // One spine bone carries 0.28, the same as two together (0.13 + 0.15), so the torso's
        // share doesn't depend on how the spine is split.
        const float share = spine.size() == 1 ? 0.28f : k == 0 ? 0.13f : 0.15f;
        last = AddRagdollPart(scene, def, spine[k], last, frame.At(spine[k]), b, (final_part ? 0.07f : 0.065f) * h,
                              share);
        SetCone(def, last, 25.0f, 15.0f);
    }
    const glm::vec3 head_at = frame.At(map.head);
    const std::int32_t head =
        AddRagdollPart(scene, def, map.head, last, head_at, head_at + 0.12f * h * frame.up, 0.06f * h, 0.08f);
    def.parts[head].shape = RagdollDef::Shape::Sphere;
    SetCone(def, head, 40.0f, 40.0f);
    return {pelvis, last};
}

// Arms, row by row of the table (upper arms, forearms, hands), left before right.
void AddArms(const Scene& scene, const HumanoidBones& map, const RigFrame& frame, std::int32_t chest,
             RagdollDef& def) {
    const float h = frame.height;
    // -1 marks a part that wasn't made, so the next row skips that side. Each row needs the
    // indices of the row before it.
    std::int32_t upper[2] = {-1, -1}, fore[2] = {-1, -1};
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& arm = map.arms[side];
        // Arms are optional, side by side: one that lacks its upper or lower bone is left out
        // whole, and the other is still built.
        if (arm.upper == entt::null || arm.lower == entt::null) continue;
        upper[side] =
            AddRagdollPart(scene, def, arm.upper, chest, frame.At(arm.upper), frame.At(arm.lower), 0.027f * h, 0.028f);
        SetCone(def, upper[side], 80.0f, 45.0f);
    }
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& arm = map.arms[side];
        // The forearm's segment ends at the hand bone; without one the arm stops at the upper arm.
        if (upper[side] < 0 || arm.end == entt::null) continue;
        fore[side] = AddRagdollPart(scene, def, arm.lower, upper[side], frame.At(arm.lower), frame.At(arm.end),
                                    0.023f * h, 0.016f);
        // The axis comes from forearm x forward, so a positive turn brings the forearm to the
        // front of the body. AddLegs passes -forward, which folds the shin back.
        SetHinge(def, fore[side], PerpendicularAxis(Towards(frame.At(arm.lower), frame.At(arm.end)), frame.forward));
    }
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& arm = map.arms[side];
        if (fore[side] < 0) continue;
        // The hand has no further bone to aim at, so it continues the forearm's line by 0.09 of
        // the height.
        const glm::vec3 d = Towards(frame.At(arm.lower), frame.At(arm.end));
        const glm::vec3 wrist = frame.At(arm.end);
        const std::int32_t hand =
            AddRagdollPart(scene, def, arm.end, fore[side], wrist, wrist + 0.09f * h * d, 0.022f * h, 0.006f);
        SetCone(def, hand, 50.0f, 30.0f);
    }
}

// Legs, row by row (thighs, shins, feet). A side without a shin keeps its thigh alone, reaching
// down to the foot.
void AddLegs(const Scene& scene, const HumanoidBones& map, const RigFrame& frame, std::int32_t pelvis,
             RagdollDef& def) {
    const float h = frame.height;
    // Thighs need no -1: GenerateRagdollDef refuses a skeleton without both upper leg bones.
    std::int32_t thigh[2], shin[2] = {-1, -1};
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& leg = map.legs[side];
        const entt::entity below = leg.lower != entt::null ? leg.lower : leg.end;
        thigh[side] = AddRagdollPart(scene, def, leg.upper, pelvis, frame.At(leg.upper), frame.At(below), 0.045f * h, 0.1f);
        SetCone(def, thigh[side], 60.0f, 20.0f);
    }
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& leg = map.legs[side];
        if (leg.lower == entt::null || leg.end == entt::null) continue;
        shin[side] = AddRagdollPart(scene, def, leg.lower, thigh[side], frame.At(leg.lower), frame.At(leg.end),
                                    0.035f * h, 0.045f);
        SetHinge(def, shin[side], PerpendicularAxis(Towards(frame.At(leg.lower), frame.At(leg.end)), -frame.forward));
    }
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& leg = map.legs[side];
        if (shin[side] < 0) continue;
        const glm::vec3 foot = frame.At(leg.end);
        // A toe bone nearer than 0.03 of the height (0.051 at 1.7) gives too short a foot or an
        // unclear direction; the foot then points forward for 0.1 of the height.
        const bool toe = leg.tip != entt::null && glm::length(frame.At(leg.tip) - foot) >= 0.03f * h;
        const glm::vec3 tip = toe ? frame.At(leg.tip) : foot + 0.1f * h * frame.forward;
        const std::int32_t part = AddRagdollPart(scene, def, leg.end, shin[side], foot, tip, 0.028f * h, 0.015f);
        SetCone(def, part, 25.0f, 10.0f);
    }
}

// The parts' mass shares scaled to sum to one.
void NormaliseShares(RagdollDef& def) {
    // The shares of a full body with a spine add up to 0.92, and less when limbs are missing.
    // Dividing by the sum keeps their ratios: the pelvis goes from 0.14 to about 0.152.
    float sum = 0.0f;
    for (const RagdollDef::Part& p : def.parts) sum += p.mass;
    for (RagdollDef::Part& p : def.parts) p.mass /= std::max(sum, 0.000001f);
}

} // namespace

bool GenerateRagdollDef(const Scene& scene, entt::entity armature, const std::vector<entt::entity>& joints,
                        RagdollDef& def) {
    def = RagdollDef{};
    HumanoidBones map;
    if (!HumanoidBonesFromSkin(scene, joints, map)) return false;
    // The least a rig can be laid out from: head and hips give up, the two thighs give side. Spine
    // and arms may be missing.
    if (map.head == entt::null || map.hips == entt::null || map.legs[0].upper == entt::null ||
        map.legs[1].upper == entt::null)
        return false;
    RigFrame frame;
    frame.positions = BonePositions(scene, armature, joints);
    const std::vector<entt::entity> spine = TorsoBones(scene, map);
    // Measured before any part is added, so a false here leaves `def` without parts.
    if (!MeasureRigFrame(map, frame)) return false;
    def.forward = frame.forward;
    MassFromHeight(scene, armature, frame, def);
    // The torso goes first because arms and legs hang from the indices it answers; parents thus
    // come before children, as in a parsed definition.
    const auto [pelvis, chest] = AddTorso(scene, map, spine, frame, def);
    AddArms(scene, map, frame, chest, def);
    AddLegs(scene, map, frame, pelvis, def);
    NormaliseShares(def);
    return true;
}

// Answers the cached definition, else reads the armature's text, else generates from the bones;
// null when neither works. A `mass` above zero is stored in the rig and stays in force for later
// calls, while zero leaves the stored one alone.
std::shared_ptr<RagdollDef> GetRagdollDef(Scene& scene, const RagdollSkeleton& skeleton, float mass) {
    // A skeleton without an armature keeps its rig on the first joint instead.
    const entt::entity rig_entity =
        skeleton.armature != entt::null ? skeleton.armature : skeleton.joints.empty() ? entt::null : skeleton.joints[0];
    if (rig_entity == entt::null || !scene.registry.valid(rig_entity)) return nullptr;
    RagdollRig& rig = scene.registry.get_or_emplace<RagdollRig>(rig_entity);
    if (mass > 0.0f && std::isfinite(mass)) rig.mass = mass;
    if (rig.def) return ApplyRigMass(rig);
    if (rig.tried) return nullptr;
    // Set before the attempt, so a skeleton that can't be done is tried and logged once and later
    // calls return null at once. Changed text is not read again while `def` or `tried` is set.
    rig.tried = true;
    auto def = std::make_shared<RagdollDef>();
    bool made = false;
    if (!rig.text.empty()) {
        // Parsing with exceptions off: malformed text gives a discarded value, which is tested
        // before the value is used.
        const json value = json::parse(rig.text, nullptr, false, false);
        made = !value.is_discarded() && ParseRagdollDef(value, *def);
        if (!made) Log(LogLevel::Warn, "Ragdoll: the armature's kx_ragdoll can't be read; making one from its bones");
    }
    if (!made) made = GenerateRagdollDef(scene, skeleton.armature, skeleton.joints, *def);
    if (!made) {
        Log(LogLevel::Warn, "Ragdoll: no ragdoll for this skeleton (give its armature one in Blender: Generate Ragdoll)");
        return nullptr;
    }
    rig.def = std::move(def);
    // The mass stored above, perhaps by an earlier call that found no definition, is applied to
    // the new one here.
    return ApplyRigMass(rig);
}

// The names come in part order, so a name's position is its part index. Empty when there is no
// skeleton or no definition. The scene can't be const, as asking may create and cache the rig.
std::vector<std::string> RagdollBoneNames(Scene& scene, entt::entity e) {
    RagdollSkeleton skeleton;
    if (!FindSkeleton(scene, e, skeleton)) return {};
    const auto def = GetRagdollDef(scene, skeleton, 0.0f);
    std::vector<std::string> names;
    if (def)
        for (const RagdollDef::Part& p : def->parts) names.push_back(p.bone);
    return names;
}

float Ragdolls::DefinitionMass(Scene& scene, entt::entity e) {
    RagdollSkeleton skeleton;
    if (!FindSkeleton(scene, e, skeleton)) return 0.0f;
    // Zero asks for no change of mass, so the answer includes one set by an earlier call.
    const auto def = GetRagdollDef(scene, skeleton, 0.0f);
    return def ? def->mass : 0.0f;
}

} // namespace kx
