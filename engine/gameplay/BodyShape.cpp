// The character creator's body shapes: binding a body, reshaping its skins, and the per-frame
// bone offsets, height and morph weights.
#include "gameplay/BodyShape.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "base/Log.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

// NaN compares unequal to everything, itself included, so a reader has to find this mark with
// std::isnan and not with ==.
constexpr float kNotMine = std::numeric_limits<float>::quiet_NaN();   // the weight is someone else's
// Shared by JointScale, which stretches the clavicle, and BindBoneOffsets, which moves the upper
// arm; changing the factor for one alone would part the skin's shoulder from the bone.
constexpr float kShoulderSpread = 0.07f;   // of the torso length, per unit of "shoulders"
constexpr float kHipSpread = 0.045f;       // of the torso length, per unit of "hips"
// A height of 1 scales the entity by 1.08, and -1 by 0.92.
constexpr float kHeightPerUnit = 0.08f;
// Bounds on the cross-section factors in JointScale, applied after the sliders are summed, so
// stacked sliders can neither collapse a joint nor balloon it.
constexpr float kLeastScale = 0.6f, kMostScale = 1.6f;
constexpr float kLeastApart = 1e-6f;       // joints closer than this give a bone no axis

// Lowers ASCII letters without consulting the locale; other bytes, such as those of UTF-8
// sequences, pass unchanged.
std::string Lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// NaN and infinities become 0, the neutral slider value, because std::clamp would let a NaN
// through.
float Clamped(float v) { return std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f; }

bool Finite(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) return false;
    return true;
}

// Where a joint sat in the mesh's space when the skin was bound: the translation of its inverted
// inverse bind matrix. False for a matrix that can't be inverted.
bool BindPosition(const glm::mat4& inverse_bind, glm::vec3& out) {
    // Testing the determinant first keeps glm::inverse from dividing by zero. The threshold is
    // tiny because the determinant goes with the cube of a uniform scale: a scale of 0.001 gives
    // 1e-9 and passes, while 1e-7 gives 1e-21 and is refused.
    const float det = glm::determinant(inverse_bind);
    if (!std::isfinite(det) || std::fabs(det) < 1e-20f) return false;
    const glm::mat4 bind = glm::inverse(inverse_bind);
    if (!Finite(bind)) return false;
    out = glm::vec3(bind[3]);
    return true;
}

// The entity and everything below it, each once.
std::vector<entt::entity> Subtree(const Scene& scene, entt::entity root) {
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    // Child lists come from one pass over every Parent in the scene, so the cost follows the
    // scene's size and not the body's.
    for (entt::entity e : scene.registry.view<Parent>()) children[scene.registry.get<Parent>(e).parent].push_back(e);
    std::vector<entt::entity> out, stack{root};
    std::unordered_set<entt::entity> seen;
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        // The seen set ends the walk even if parent links form a loop; entities that are no longer
        // valid are dropped along with whatever hangs below them.
        if (!seen.insert(e).second || !scene.registry.valid(e)) continue;
        out.push_back(e);
        // Pushed in reverse so the stack pops children in their listed order, giving a
        // parent-first, depth-first result.
        if (const auto it = children.find(e); it != children.end())
            stack.insert(stack.end(), it->second.rbegin(), it->second.rend());
    }
    return out;
}

// A skin's joints by entity, with their bind positions where the matrices can be inverted.
struct SkinJoints {
    std::unordered_map<entt::entity, std::int32_t> index;
    std::vector<glm::vec3> positions;
    std::vector<bool> placed;

    SkinJoints(const Skin& skin, const std::vector<glm::mat4>& inverse_bind) {
        positions.resize(skin.joints.size());
        placed.resize(skin.joints.size());
        for (std::size_t i = 0; i < skin.joints.size(); ++i) {
            // emplace keeps the first entry, so an entity listed twice among the joints resolves
            // to its lower index.
            index.emplace(skin.joints[i], static_cast<std::int32_t>(i));
            glm::vec3 p(0.0f);
            // A skin may hold fewer matrices than joints; the joints beyond them stay unplaced. A
            // placed joint therefore has an index inside inverse_bind, which ReshapeSkin relies on
            // when it indexes without a check.
            placed[i] = i < inverse_bind.size() && BindPosition(inverse_bind[i], p);
            positions[i] = p;
        }
    }
    // Gives -1 both for a null entity and for one that is not a joint of this skin.
    std::int32_t Of(entt::entity e) const {
        if (e == entt::null) return -1;
        const auto it = index.find(e);
        return it == index.end() ? -1 : it->second;
    }
    // The bind position of a joint of this skin that has one.
    bool Position(entt::entity e, glm::vec3& out) const {
        const std::int32_t i = Of(e);
        if (i < 0 || !placed[static_cast<std::size_t>(i)]) return false;
        out = positions[static_cast<std::size_t>(i)];
        return true;
    }
};

// The body's axes from the bind pose: side (left thigh to right thigh), up (hips to head across
// the side), front, and the torso length. False when the skin lacks the hips, the head or a
// thigh, or they give no axes.
bool BodyAxes(const SkinJoints& joints, const HumanoidBones& bones, BodyMorph::SkinRecord& record) {
    // The record is written after the last test, so a false return leaves it as it was.
    glm::vec3 hips, head, left, right;
    if (!joints.Position(bones.hips, hips) || !joints.Position(bones.head, head) ||
        !joints.Position(bones.legs[0].upper, left) || !joints.Position(bones.legs[1].upper, right))
        return false;
    const glm::vec3 across = right - left, rise = head - hips;
    if (glm::length(across) <= kLeastApart) return false;
    const glm::vec3 s = glm::normalize(across);
    // Removes the sideways part of the rise so that up is square to side. With across (0.2, 0, 0)
    // and rise (0.02, 0.6, 0), side is (1, 0, 0) and up comes from (0, 0.6, 0).
    const glm::vec3 up = rise - glm::dot(rise, s) * s;
    if (glm::length(up) <= kLeastApart) return false;
    record.side = s;
    record.up = glm::normalize(up);
    // The sign of front does not matter to JointScale, where it enters through an outer product
    // that is the same for front and -front. The sign of side does matter to BindBoneOffsets.
    record.front = glm::normalize(glm::cross(record.up, s));
    record.torso = glm::length(rise);
    return true;
}

// The joint records of a skin whose body axes are known: the hips, the spine and neck, the
// clavicles, arms and legs, each with the axis toward the next joint of its chain.
void PlanJoints(const Scene& scene, const SkinJoints& joints, const HumanoidBones& bones,
                BodyMorph::SkinRecord& record) {
    // Adds one record, or returns null when the bone is not a placed joint of this skin. The
    // returned pointer goes into record.joints and is good until the next add, which may
    // reallocate the vector. `toward` supplies the axis; when it is null, unplaced or at the same
    // spot, the axis is left at its default.
    auto add = [&](entt::entity bone, BodyJoint::Type type, entt::entity toward, float place = 0.0f) {
        const std::int32_t i = joints.Of(bone);
        if (i < 0 || !joints.placed[static_cast<std::size_t>(i)]) return static_cast<BodyJoint*>(nullptr);
        BodyJoint j;
        j.joint = i;
        j.type = type;
        j.place = place;
        j.position = joints.positions[static_cast<std::size_t>(i)];
        glm::vec3 next;
        if (joints.Position(toward, next) && glm::length(next - j.position) > kLeastApart)
            j.axis = glm::normalize(next - j.position);
        record.joints.push_back(j);
        return &record.joints.back();
    };
    add(bones.hips, BodyJoint::Hips, entt::null);
    const std::size_t n = bones.spine.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Place runs from 0 for the first spine bone to 1 for the last: four bones get 0, 1/3, 2/3
        // and 1. A lone bone gets 0.5, which also avoids dividing by zero. A neck in the list
        // counts towards n, though JointScale ignores its place.
        const float place = n == 1 ? 0.5f : static_cast<float>(i) / static_cast<float>(n - 1);
        add(bones.spine[i], bones.spine[i] == bones.neck ? BodyJoint::Neck : BodyJoint::Spine, entt::null, place);
    }
    for (const HumanoidLimb& arm : bones.arms) {
        if (arm.upper == entt::null) continue;
        const entt::entity parent = scene.ParentOf(arm.upper);
        const bool in_torso = parent == bones.hips ||
                              std::find(bones.spine.begin(), bones.spine.end(), parent) != bones.spine.end();
        // An arm hung straight from the hips or a spine bone gets no clavicle record. Otherwise
        // that torso joint would have two records, and in ReshapeSkin the later one would
        // overwrite the earlier.
        if (parent != entt::null && !in_torso && joints.Of(parent) >= 0)
            if (BodyJoint* clavicle = add(parent, BodyJoint::Clavicle, arm.upper)) {
                glm::vec3 to;
                if (joints.Position(arm.upper, to)) clavicle->clavicle_length = glm::length(to - clavicle->position);
                // The cosine of the angle between the clavicle and the side axis, without its sign
                // so the left and right bones get the same treatment.
                clavicle->clavicle_across = std::fabs(glm::dot(record.side, clavicle->axis));
            }
        add(arm.upper, BodyJoint::UpperArm, arm.lower);
        add(arm.lower, BodyJoint::ForeArm, arm.end);
    }
    for (const HumanoidLimb& leg : bones.legs) {
        add(leg.upper, BodyJoint::Thigh, leg.lower);
        add(leg.lower, BodyJoint::Shin, leg.end);
    }
}

// For a unit vector this is the projection onto it, the building block of the scales in
// JointScale.
glm::mat3 Outer(const glm::vec3& a) { return glm::outerProduct(a, a); }

// The scale of one joint for the body's values: across the body's side and front axes for the
// torso, across the bone (and along it by the length factor) for the limbs.
glm::mat3 JointScale(const BodyJoint& j, const BodyMorph::SkinRecord& r, float build, float weight, float muscle,
                     float shoulders, float hips) {
    // For the torso, a is the factor along side and b along front; for the limbs, c is the factor
    // across the bone and g along it. With all sliders at 0 every factor is 1 and the result is
    // the identity.
    const glm::mat3 I(1.0f);
    float a = 1.0f, b = 1.0f, c = 1.0f;
    switch (j.type) {
    case BodyJoint::Hips:
        a = 1.0f + 0.06f * build + 0.12f * weight + 0.1f * hips;
        b = 1.0f + 0.06f * build + 0.14f * weight;
        break;
    case BodyJoint::Spine: {
        const float h = j.place;
        // Weight gathers at the belly while muscle and shoulders grow towards the chest. With
        // weight 1 alone, a falls from 1.12 at the bottom (h = 0) to 1.048 at the top, and b from
        // 1.22 to 1.06.
        a = (1.0f - 0.6f * h) * 0.12f * weight + 1.0f + 0.06f * build + 0.08f * muscle * h + 0.08f * shoulders * h;
        b = (1.0f - h) * 0.22f * weight + 1.0f + 0.06f * build + 0.06f * weight * h + 0.1f * muscle * h;
        break;
    }
    case BodyJoint::Neck:
        a = b = 1.0f + 0.04f * build + 0.05f * weight + 0.08f * muscle;
        break;
    case BodyJoint::Clavicle: c = 1.0f + 0.05f * build + 0.03f * weight + 0.08f * muscle; break;
    case BodyJoint::UpperArm: c = 1.0f + 0.07f * build + 0.08f * weight + 0.18f * muscle; break;
    case BodyJoint::ForeArm: c = 1.0f + 0.05f * build + 0.05f * weight + 0.12f * muscle; break;
    case BodyJoint::Thigh: c = 1.0f + 0.07f * build + 0.15f * weight + 0.1f * muscle; break;
    case BodyJoint::Shin: c = 1.0f + 0.05f * build + 0.07f * weight + 0.08f * muscle; break;
    case BodyJoint::None: return I;
    }
    if (j.type == BodyJoint::Hips || j.type == BodyJoint::Spine || j.type == BodyJoint::Neck) {
        a = std::clamp(a, kLeastScale, kMostScale);
        b = std::clamp(b, kLeastScale, kMostScale);
        // Side and front are unit vectors at right angles, so each factor acts on its own axis and
        // the up direction keeps its length.
        return I + (a - 1.0f) * Outer(r.side) + (b - 1.0f) * Outer(r.front);
    }
    c = std::clamp(c, kLeastScale, kMostScale);
    float g = 1.0f;
    // Lengthens the clavicle by the part of the upper arm's shift that lies along it, so the skin
    // follows the moved bone. With torso 0.6, shoulders 1, across 0.9 and length 0.14, the stretch
    // is 0.07 * 0.6 * 0.9 / 0.14 = 0.27, so g is 1.27. The floor of 0.5 stops negative values from
    // folding a short clavicle, and the length test avoids a division by nearly zero.
    if (j.type == BodyJoint::Clavicle && j.clavicle_length > 1e-5f)
        g = std::max(0.5f, 1.0f + kShoulderSpread * r.torso * shoulders * j.clavicle_across / j.clavicle_length);
    // A bone without an axis is treated as running along the body's up direction.
    const glm::vec3 d = glm::length(j.axis) > 0.0f ? j.axis : r.up;
    const glm::mat3 along = Outer(d);
    return I + (c - 1.0f) * (I - along) + (g - 1.0f) * along;
}

// The shoulders' and hips' bone offsets of the first skin that holds the hips, the head and both
// thighs: each upper arm and thigh moves along the side axis in its parent's bind frame.
void BindBoneOffsets(const Scene& scene, BodyMorph& morph) {
    const HumanoidBones& bones = morph.humanoid;
    for (const BodyMorph::SkinRecord& record : morph.skins) {
        const Skin* skin = scene.registry.try_get<Skin>(record.skin);
        if (!skin) continue;
        const SkinJoints joints(*skin, record.inverse_bind);
        if (joints.Of(bones.hips) < 0 || joints.Of(bones.head) < 0 || joints.Of(bones.legs[0].upper) < 0 ||
            joints.Of(bones.legs[1].upper) < 0)
            continue;
        BodyMorph::SkinRecord axes;
        // Computed afresh into a scratch record, since the skin's own is const here; side and
        // torso are what the offsets need. A failure ends the search, and later skins are not
        // tried.
        if (!BodyAxes(joints, bones, axes)) return;
        for (int i = 0; i < 2; ++i) {
            // Side points from the left thigh to the right, so limb 0 moves against it and limb 1
            // along it; positive values widen the body on both sides.
            const float k = i == 0 ? -1.0f : 1.0f;
            const struct {
                const char* key;
                float factor;
                entt::entity bone;
            } pairs[] = {{"shoulders", kShoulderSpread, bones.arms[i].upper}, {"hips", kHipSpread, bones.legs[i].upper}};
            for (const auto& pair : pairs) {
                if (pair.bone == entt::null) continue;
                const std::int32_t parent = joints.Of(scene.ParentOf(pair.bone));
                if (parent < 0 || static_cast<std::size_t>(parent) >= record.inverse_bind.size()) continue;
                // A bone's position is relative to its parent, so the mesh-space shift is turned
                // by the rotation of the parent's inverse bind matrix.
                const glm::quat turn = MatrixRotation(record.inverse_bind[static_cast<std::size_t>(parent)]);
                BodyMorph::BoneOffset offset;
                offset.bone = pair.bone;
                offset.key = pair.key;
                // The shift for a slider value of 1; ApplyBodyShapes multiplies it by the current
                // value. With a torso of 0.6, each shoulder moves 0.042 and each hip 0.027.
                offset.direction = turn * (k * pair.factor * axes.torso * axes.side);
                morph.bone_offsets.push_back(std::move(offset));
            }
        }
        // One skin is enough: clothing skinned to the same bones would add the same offsets again.
        return;
    }
}

// Writes `to` into `v` when it differs; true when it did.
bool Write(glm::vec3& v, const glm::vec3& to) {
    // An exact comparison, so a body at rest does not report a change every frame.
    if (v == to) return false;
    v = to;
    return true;
}

} // namespace

// Built on the first call and kept, so the reference stays good. The entries marked true have no
// bone or joint effect below; they act through morph targets whose names give the same key.
const std::vector<CreatorSlider>& CreatorSliders() {
    static const std::vector<CreatorSlider> sliders = {
        {"height", "Height", false},       {"build", "Build", false},   {"weight", "Weight", false},
        {"muscle", "Muscle", false},       {"shoulders", "Shoulders", false}, {"hips", "Hips", false},
        {"jaw_width", "Jaw width", true},  {"nose", "Nose", true},      {"brows", "Brows", true},
        {"cheeks", "Cheeks", true},        {"eye_spacing", "Eye spacing", true},
    };
    return sliders;
}

// Takes the part after the last dot, in lower case, and strips a creator prefix:
// "Body.CR_Jaw_Width" gives "jaw_width". An empty result means the target is not the creator's,
// and so does a bare "cr_" with nothing behind it.
std::string CreatorKeyOf(std::string_view name) {
    std::string n = Lowered(name);
    if (const std::size_t dot = n.rfind('.'); dot != std::string::npos && dot + 1 < n.size()) n.erase(0, dot + 1);
    for (std::string_view prefix : {"cr_", "creator_", "cr.", "creator."})
        if (n.size() > prefix.size() && n.starts_with(prefix)) return n.substr(prefix.size());
    return {};
}

// An absent key reads as 0, which is why clearing the values returns a body to its neutral shape.
float ValueOf(const BodyMorph& morph, std::string_view key) {
    const auto it = morph.values.find(key);
    return it == morph.values.end() ? 0.0f : it->second;
}

// Merges the values into the stored ones, or starts from none when `replace` is set. Nothing is
// reshaped here: the dirty flag leaves that to the next ApplyBodyShapes, so several calls in one
// frame cost one reshape.
void SetBodyMorphs(Scene& scene, entt::entity entity, const std::map<std::string, float>& values, bool replace) {
    Registry& registry = scene.registry;
    if (!registry.valid(entity)) return;
    BodyMorph* morph = registry.try_get<BodyMorph>(entity);
    if (!morph) morph = &registry.emplace<BodyMorph>(entity);
    if (replace) morph->values.clear();
    std::size_t ignored = 0;
    for (const auto& [name, value] : values) {
        std::string key = Lowered(name);
        // Names that differ in case share one entry. The incoming map is sorted with capitals
        // first, so of "Nose" and "nose" the latter is written last and wins.
        auto it = morph->values.find(key);
        if (it == morph->values.end()) {
            // The limit stops new names; ones already stored can still be updated when the set is
            // full.
            if (morph->values.size() >= kMostBodyMorphNames) {
                ++ignored;
                continue;
            }
            it = morph->values.emplace(std::move(key), 0.0f).first;
        }
        it->second = Clamped(value);
    }
    morph->dirty = true;
    if (ignored > 0)
        Log(LogLevel::Warn, "Body shape: %s keeps %zu morph names; %zu more were ignored", scene.NameOf(entity).c_str(),
            kMostBodyMorphNames, ignored);
}

void BindBodyMorph(Scene& scene, entt::entity entity, BodyMorph& morph) {
    Registry& registry = scene.registry;
    // The original matrices go back before the skins are read again below. Otherwise a rebind
    // would record the reshaped matrices as the base and the next reshape would compound them. A
    // skin whose joint count has changed since is left alone.
    for (const BodyMorph::SkinRecord& record : morph.skins)
        if (Skin* skin = registry.try_get<Skin>(record.skin); skin && skin->joints.size() == record.inverse_bind.size())
            skin->inverse_bind = record.inverse_bind;
    morph.skins.clear();
    // This drops the saved base positions too, so RestoreBodyShapeTransforms has to run before a
    // rebind while offsets are applied; otherwise the shifted positions become the new bases.
    morph.bone_offsets.clear();
    morph.morph_bindings.clear();
    morph.keys.clear();
    morph.dirty = true;
    // Set before the early return below, so a body without humanoid bones is not searched again
    // every frame.
    morph.bound = true;

    const std::vector<entt::entity> body = Subtree(scene, entity);
    // Each record holds its own copy of the untouched matrices, the base for every later reshape;
    // its joint list is filled further down.
    for (entt::entity e : body)
        if (const Skin* skin = registry.try_get<Skin>(e)) morph.skins.push_back({e, skin->inverse_bind, {}});
    for (entt::entity e : body) {
        const MorphWeights* weights = registry.try_get<MorphWeights>(e);
        if (!weights) continue;
        for (std::size_t i = 0; i < weights->target_names.size(); ++i) {
            std::string key = CreatorKeyOf(weights->target_names[i]);
            if (key.empty()) continue;
            if (std::find(morph.keys.begin(), morph.keys.end(), key) == morph.keys.end()) morph.keys.push_back(key);
            // One binding per target, while `keys` holds each name once. The key is moved here, so
            // it must be copied into `keys` first.
            morph.morph_bindings.push_back({e, static_cast<std::int32_t>(i), std::move(key)});
        }
    }

    morph.humanoid_found = FindHumanoidBones(scene, entity, morph.humanoid);
    // Without humanoid bones the morph bindings and height still work; the skins have no joint
    // records, so reshaping just rewrites their base matrices.
    if (!morph.humanoid_found) {
        morph.humanoid = HumanoidBones{};
        return;
    }
    for (BodyMorph::SkinRecord& record : morph.skins) {
        const Skin& skin = registry.get<Skin>(record.skin);
        const SkinJoints joints(skin, record.inverse_bind);
        // A skin that lacks the hips, head or a thigh, such as one for gloves, gets no joint
        // records and keeps its bind shape.
        if (BodyAxes(joints, morph.humanoid, record)) PlanJoints(scene, joints, morph.humanoid, record);
    }
    BindBoneOffsets(scene, morph);
}

// Rebuilds each skin from its recorded matrices and not from the current ones, so repeated calls
// do not add up and zero sliders give the original back.
void ReshapeSkin(Scene& scene, entt::entity, BodyMorph& morph) {
    const float build = ValueOf(morph, "build"), weight = ValueOf(morph, "weight"), muscle = ValueOf(morph, "muscle"),
                shoulders = ValueOf(morph, "shoulders"), hips = ValueOf(morph, "hips");
    for (const BodyMorph::SkinRecord& record : morph.skins) {
        Skin* skin = scene.registry.try_get<Skin>(record.skin);
        // A skin whose joints were changed after binding no longer matches the recorded indices,
        // so it is skipped until the body is bound again.
        if (!skin || skin->joints.size() != record.inverse_bind.size()) continue;
        skin->inverse_bind.resize(record.inverse_bind.size());
        std::copy(record.inverse_bind.begin(), record.inverse_bind.end(), skin->inverse_bind.begin());
        for (const BodyJoint& j : record.joints) {
            const glm::mat3 m = JointScale(j, record, build, weight, muscle, shoulders, hips);
            // Scaled about the joint in the mesh's space: translate(P) x M x translate(-P).
            glm::mat4 about(m);
            // This translation holds the joint still. Along one axis, with the joint at 0.2 and a
            // scale of 1.5, it is 0.2 - 0.3 = -0.1, and the joint maps to 0.3 - 0.1 = 0.2.
            about[3] = glm::vec4(j.position - m * j.position, 1.0f);
            // The scale stands on the right, so a vertex is reshaped in mesh space before it
            // enters the joint's space. It lives in this joint's matrix alone, so child joints do
            // not inherit it.
            const glm::mat4 reshaped = record.inverse_bind[static_cast<std::size_t>(j.joint)] * about;
            // If the product overflows, the joint keeps the original matrix copied in above.
            if (Finite(reshaped)) skin->inverse_bind[static_cast<std::size_t>(j.joint)] = reshaped;
        }
    }
    // ApplyBodyShapes writes the morph weights under the same flag, so calling this function by
    // itself on a dirty body leaves those weights out of date.
    morph.dirty = false;
}

// Takes the offsets and the height scale back out, leaving the transforms as they were before
// ApplyBodyShapes, which can then add them again from a clean base.
void RestoreBodyShapeTransforms(Scene& scene) {
    Registry& registry = scene.registry;
    for (entt::entity e : registry.view<BodyMorph>()) {
        BodyMorph& morph = registry.get<BodyMorph>(e);
        for (BodyMorph::BoneOffset& offset : morph.bone_offsets) {
            if (!offset.applied) continue;
            // The base goes back if the bone still holds exactly what was written; a bone moved
            // since by something else keeps its new place.
            if (Transform* t = registry.try_get<Transform>(offset.bone); t && t->position == offset.written)
                t->position = offset.base;
            offset.applied = false;
        }
        if (morph.height.applied) {
            if (Transform* t = registry.try_get<Transform>(e); t && t->scale == morph.height.written)
                t->scale = morph.height.base;
            morph.height.applied = false;
        }
    }
}

// Binds new bodies, reshapes dirty ones, then adds the bone offsets and height on every call,
// since animation may have rewritten the transforms. The result tells whether a transform changed;
// new skin matrices or morph weights do not count.
bool ApplyBodyShapes(Scene& scene) {
    Registry& registry = scene.registry;
    bool changed = false;
    for (entt::entity e : registry.view<BodyMorph>()) {
        BodyMorph& morph = registry.get<BodyMorph>(e);
        if (!morph.bound) BindBodyMorph(scene, e, morph);
        if (morph.dirty) {
            ReshapeSkin(scene, e, morph);
            for (const BodyMorph::MorphBinding& binding : morph.morph_bindings) {
                MorphWeights* weights = registry.try_get<MorphWeights>(binding.mesh);
                if (!weights) continue;
                const std::size_t at = static_cast<std::size_t>(binding.target);
                // Slots added to reach the target are marked as unclaimed, so growing the list
                // does not force the targets before it to 0.
                if (weights->weights.size() <= at) weights->weights.resize(at + 1, kNotMine);
                const float v = ValueOf(morph, binding.key);
                // A slider at 0 gives the weight up instead of holding it at 0, leaving the target
                // free for other users.
                weights->weights[at] = v != 0.0f ? v : kNotMine;
            }
        }
        for (BodyMorph::BoneOffset& offset : morph.bone_offsets) {
            const float w = ValueOf(morph, offset.key);
            // A value of 0 skips the bone without undoing an earlier write; `applied` stays set,
            // so RestoreBodyShapeTransforms still puts the base back.
            Transform* t = w != 0.0f ? registry.try_get<Transform>(offset.bone) : nullptr;
            if (!t) continue;
            // A bone something else moved since the last write takes its new place as the base.
            if (!offset.applied || t->position != offset.written) offset.base = t->position;
            // Counted from the base and not from the current position, so repeated frames do not
            // drift: base 0.20, direction 0.042 and value 0.5 give 0.221 each time.
            offset.written = offset.base + w * offset.direction;
            // |= evaluates Write even when `changed` is already true; a short-circuiting || would
            // leave later bones unmoved.
            changed |= Write(t->position, offset.written);
            offset.applied = true;
        }
        const float h = ValueOf(morph, "height");
        Transform* own = h != 0.0f ? registry.try_get<Transform>(e) : nullptr;
        // Skips the rest of this body's pass, so a step added below the height would not run for
        // bodies whose height is 0.
        if (!own) continue;
        BodyMorph::HeightState& height = morph.height;
        // As with the bones, a scale changed from outside since the last write becomes the new
        // base.
        if (!height.applied || own->scale != height.written) height.base = own->scale;
        height.written = height.base * (1.0f + kHeightPerUnit * h);
        changed |= Write(own->scale, height.written);
        height.applied = true;
    }
    return changed;
}

} // namespace kx
