// The character IK's frame pass: the bone search, the undo of last frame's procedural rotations,
// the choice of characters near the camera, and the posing pass that runs the solvers in order
// and remembers what they wrote.
#include "gameplay/CharacterIk.h"

#include <algorithm>
#include <deque>

#include "gameplay/IkDetail.h"
#include "scene/Components.h"

namespace kx {

using namespace ik;

namespace {

// Upper bound on the entities FindLookBones collects, so the search under a huge or malformed
// hierarchy still ends.
constexpr std::size_t kMaxLookListing = 4096;
// A blend weight at or below this counts as off.
constexpr float kIdle = 0.001f;
// The absolute dot product of two unit quaternions is the cosine of half the angle between them,
// so this accepts about 0.16 degrees of difference. RestorePosedRotations uses it to decide that a
// bone still holds the solver's result.
constexpr double kStillPosed = 0.999999;
// Tighter than kStillPosed: a turn of roughly 0.05 degrees or more is already worth remembering.
constexpr double kChanged = 0.9999999;

// The side that the classifier reports is discarded, because the look search needs just the kind
// of bone. An unnamed entity never matches.
bool NameHas(const Scene& scene, entt::entity e, HumanoidPart part) {
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    if (!name) return false;
    std::int32_t side = 0;
    return ClassifyHumanoidBone(name->name, side) == part;
}

std::string Lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // plain char can give for non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool StrictlyBelow(const Scene& scene, entt::entity e, entt::entity root) {
    return e != root && AtOrBelow(scene, e, root);
}

bool NamedAs(const Scene& scene, entt::entity e, const std::string& name) {
    if (!Alive(scene, e)) return false;
    const NameComponent* n = scene.registry.try_get<NameComponent>(e);
    return n && n->name == name;
}

// The chain's end bone: the first entity of the name storage, from its last entry, with the
// chain's name strictly below the character. Kept in the chain while it still answers.
entt::entity ChainEndFromNames(const Scene& scene, IkChain& chain, entt::entity character) {
    // The cached bone is tested again on each call, since it may have been destroyed, renamed or
    // moved under another parent since it was found.
    if (NamedAs(scene, chain.cached_end, chain.name) && StrictlyBelow(scene, chain.cached_end, character))
        return chain.cached_end;
    chain.cached_end = entt::null;
    const Storage<NameComponent>* names = scene.registry.find_storage<NameComponent>();
    if (!names) return entt::null;
    if (scene.name_index) {
        // The index lists the entities of one name; the one latest in storage order wins.
        const auto list = scene.name_index->exact.find(chain.name);
        if (list == scene.name_index->exact.end()) return entt::null;
        // Holds the storage position plus one, so 0 means that nothing was found yet and the entry
        // at position 0 can still win.
        std::size_t best = 0;
        for (entt::entity e : list->second) {
            if (!names->contains(e) || !StrictlyBelow(scene, e, character)) continue;
            const std::size_t at = names->index(e) + 1;
            // The component's own name is compared as well, so an index entry that disagrees with
            // it is passed over.
            if (at > best && names->get(e).name == chain.name) {
                best = at;
                chain.cached_end = e;
            }
        }
        return chain.cached_end;
    }
    // Walking from the back makes the first match the latest in storage, the same winner that the
    // indexed search picks.
    for (std::size_t pos = names->size(); pos > 0; --pos) {
        const entt::entity e = names->data()[pos - 1];
        if (names->get(e).name == chain.name && StrictlyBelow(scene, e, character)) return chain.cached_end = e;
    }
    return entt::null;
}

// The bones the posing pass remembers. Besides the head, the spine and the chains, the limbs the
// hand, foot and full-body solvers turn and the fingers they curl are listed too: a bone that no
// clip rewrites would otherwise keep last frame's result and the next solve would start from it.
std::vector<entt::entity> PosableBones(Scene& scene, CharacterIK& ik, entt::entity character) {
    std::vector<entt::entity> bones;
    auto add = [&](entt::entity e) {
        // Nulls and repeats are dropped here, so callers can add optional bones unchecked and a
        // chain may overlap the humanoid's limbs.
        if (e != entt::null && std::find(bones.begin(), bones.end(), e) == bones.end()) bones.push_back(e);
    };
    add(ik.humanoid ? ik.bones.head : ik.look_head);
    if (ik.humanoid) {
        for (entt::entity e : ik.bones.spine) add(e);
    } else {
        for (entt::entity e : ik.look_neck) add(e);
    }
    for (IkChain& chain : ik.chains) {
        entt::entity at = ChainEndFromNames(scene, chain, character);
        // A chain of N bones has N + 1 joints: with `bones` = 2, the end and its two nearest
        // ancestors are listed. A shorter hierarchy ends the climb early.
        for (std::int32_t n = 0; n < chain.bones + 1 && at != entt::null; ++n) {
            add(at);
            at = scene.ParentOf(at);
        }
    }
    if (ik.humanoid) {
        add(ik.bones.hips);
        for (const HumanoidLimb& limb : ik.bones.legs) {
            add(limb.upper);
            add(limb.lower);
            add(limb.end);
        }
        for (int side = 0; side < 2; ++side) {
            const HumanoidLimb& arm = ik.bones.arms[side];
            add(arm.upper);
            add(arm.lower);
            add(arm.end);
            if (Alive(scene, arm.end))
                for (const auto& finger : FindFingerBones(scene, ik, side, arm.end).finger_chains)
                    for (entt::entity e : finger) add(e);
        }
    }
    return bones;
}

struct SavedPose {
    entt::entity bone;
    glm::quat rotation;
    glm::vec3 position;
};

// The result has one entry per listed bone, in the same order. A dead bone gets a placeholder
// pose, which RememberPosed then skips.
std::vector<SavedPose> SavePose(const Scene& scene, const std::vector<entt::entity>& bones) {
    std::vector<SavedPose> saved;
    saved.reserve(bones.size());
    for (entt::entity e : bones) {
        const Transform* t = Alive(scene, e) ? scene.registry.try_get<Transform>(e) : nullptr;
        saved.push_back({e, t ? t->rotation : kIdentity, t ? t->position : glm::vec3(0.0f)});
    }
    return saved;
}

// Rebuilds `posed` from the bones whose rotation (or, for the hips, position) the solvers changed.
void RememberPosed(const Scene& scene, CharacterIK& ik, const std::vector<SavedPose>& saved) {
    // The old entries can go, because RestorePosedRotations has already used them earlier in the
    // same turn. A turn that returns before posing doesn't get here and keeps its map.
    ik.posed.clear();
    for (const SavedPose& s : saved) {
        if (!Alive(scene, s.bone)) continue;
        const Transform* t = scene.registry.try_get<Transform>(s.bone);
        if (!t) continue;
        // The absolute value is needed because q and -q are the same rotation; a solver that
        // merely flips the sign hasn't turned the bone.
        const bool turned = std::abs(glm::dot(t->rotation, s.rotation)) < kChanged;
        // Positions are tracked for the hips alone. The comparison is exact, so even a tiny shift
        // is recorded.
        const bool moved = s.bone == ik.bones.hips && ik.humanoid && t->position != s.position;
        if (!turned && !moved) continue;
        PosedRotation& entry = ik.posed[s.bone];
        entry.posed = t->rotation;
        entry.before = s.rotation;
        entry.moved = moved;
        entry.posed_position = t->position;
        entry.before_position = s.position;
    }
}

// Hands that someone else placed this frame (or that the full-body solver moved) are put back
// after the upper body turned.
struct PinnedHand {
    bool pinned = false;
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// Must run before the torso twist and the head look, while the hands are still where they were
// placed. An arm with a dead or null joint stays unpinned, since it couldn't be solved back.
void SavePinnedHands(const Scene& scene, const CharacterIK& ik, PinnedHand (&pins)[2]) {
    for (int side = 0; side < 2; ++side) {
        const HumanoidLimb& arm = ik.bones.arms[side];
        pins[side] = PinnedHand{};
        if (!Alive(scene, arm.upper) || !Alive(scene, arm.lower) || !Alive(scene, arm.end)) continue;
        const bool pinned = scene.registry.all_of<HandPin>(arm.end) ||
                            (ik.full_body_current > kIdle && ik.effectors[side].current > kIdle);
        if (!pinned) continue;
        pins[side] = {true, Position(scene, arm.end), scene.WorldRotation(arm.end)};
    }
}

void RestorePinnedHands(Scene& scene, const CharacterIK& ik, const PinnedHand (&pins)[2]) {
    // With both weights idle there is no upper body turn to make up for, and solving the arms
    // would disturb them for nothing.
    if (ik.torso.current <= kIdle && ik.look.current <= kIdle) return;
    for (int side = 0; side < 2; ++side) {
        if (!pins[side].pinned) continue;
        const HumanoidLimb& arm = ik.bones.arms[side];
        SolveLimbIk(scene, arm.upper, arm.lower, arm.end, pins[side].position, Position(scene, arm.lower));
        // The hand's rotation is written after the limb solve, because turning the upper and lower
        // arm carries the hand along.
        scene.SetWorldRotation(arm.end, pins[side].rotation);
    }
}

// Accumulates the torso's remaining twist from frame to frame, leaving out the part that the head
// look caused. a0 and a1 are the twist angles before and after the look; if either couldn't be
// measured, the look's share counts as 0.
void CarryTorso(const Scene& scene, CharacterIK& ik, float dt, bool a0ok, float a0, bool a1ok, float a1) {
    // The remainder wraps the difference into -pi to pi: from 3.1 to -3.1 radians gives about
    // 0.083, not -6.2.
    const float h = a0ok && a1ok ? std::remainder(a1 - a0, glm::two_pi<float>()) : 0.0f;
    float a = 0.0f;
    if (ik.torso.current > kIdle && ik.bones.arms[0].upper != entt::null && ik.bones.arms[1].upper != entt::null &&
        TorsoTwistAngle(scene, ik, a)) {
        // Adds a share of 8 * dt, at most the whole, to the carry. With a = 0.3, h = 0.1 and dt =
        // 0.02, the 0.2 left over adds 0.032 radians.
        const float carry = std::remainder(a - h, glm::two_pi<float>()) * std::min(8.0f * dt, 1.0f) + ik.torso_carry;
        // The limit is pi / 6, or 30 degrees, to either side.
        ik.torso_carry = std::clamp(carry, -0.5235988f, 0.5235988f);
        // std::clamp lets NaN through, so without this test one bad angle would stay in the carry
        // on later frames.
        if (!std::isfinite(ik.torso_carry)) ik.torso_carry = 0.0f;
    } else {
        ik.torso_carry = 0.0f;
    }
}

// The order matters. Hands are recorded before anything turns the torso and put back after the
// look; hand goals come next, so they have the last word over a pin. The chains then start from
// the finished upper body, and the carry is measured at the very end.
void SolveHumanoidIk(Scene& scene, CharacterIK& ik, entt::entity character, float dt) {
    PinnedHand pins[2];
    SavePinnedHands(scene, ik, pins);
    ApplyTorsoTwist(scene, ik, dt);
    // The facing change the look causes matters only to a twist in use (the carry is 0 otherwise).
    const bool twisting = ik.torso.current > kIdle;
    float a0 = 0.0f, a1 = 0.0f;
    // `twisting` is tested first, so the angle isn't measured at all when no twist is in use.
    const bool a0ok = twisting && TorsoTwistAngle(scene, ik, a0);
    SolveHeadLook(scene, ik, character, dt);
    const bool a1ok = twisting && TorsoTwistAngle(scene, ik, a1);
    RestorePinnedHands(scene, ik, pins);
    SolveHandGoals(scene, ik, dt);
    SolveIkChains(scene, ik, character, dt);
    CarryTorso(scene, ik, dt, a0ok, a0, a1ok, a1);
}

// The highest ancestor of E (E included) whose parent is not a streamed cell's root.
entt::entity CharacterRoot(const Scene& scene, entt::entity e) {
    entt::entity root = e;
    // The step limit ends the climb even if the parent links are very deep or form a loop.
    for (int step = 0; step < 256; ++step) {
        const entt::entity parent = scene.ParentOf(root);
        if (parent == entt::null || scene.registry.all_of<StreamCellRoot>(parent)) break;
        root = parent;
    }
    return root;
}

bool WithinReach(const Scene& scene, entt::entity e, const glm::vec3& view, float max_distance) {
    return glm::distance(view, Position(scene, e)) <= max_distance;
}

// Hips, head and both legs are required. Arms, spine and fingers aren't checked, so a character
// missing an arm still counts as humanoid.
bool HumanoidBonesAlive(const Scene& scene, const HumanoidBones& bones) {
    if (!Alive(scene, bones.hips) || !Alive(scene, bones.head)) return false;
    for (const HumanoidLimb& leg : bones.legs)
        if (!Alive(scene, leg.upper) || !Alive(scene, leg.lower) || !Alive(scene, leg.end)) return false;
    return true;
}

// One character's turn of the frame pass; true when it was posed.
// `restored` is set when last frame's rotations were put back.
bool UpdateOneCharacter(Scene& scene, PhysicsWorld* physics, entt::entity e, const glm::vec3& view, float dt,
                        float max_distance, bool& restored) {
    CharacterIK& ik = scene.registry.get<CharacterIK>(e);
    // Hips that died or were moved out from under this character make the stored bones useless, so
    // the search below runs again.
    if (ik.initialised && ik.humanoid && !(Alive(scene, ik.bones.hips) && AtOrBelow(scene, ik.bones.hips, e)))
        ik.initialised = false;
    // A lost look head is just dropped. `initialised` stays true, so no new search happens until
    // ForgetCharacterBones resets it.
    if (!ik.humanoid && ik.look_head != entt::null && !Alive(scene, ik.look_head)) ik.look_head = entt::null;
    if (!ik.initialised) {
        // Set whatever the search finds, so a character without usable bones isn't searched again
        // each frame.
        ik.initialised = true;
        ik.humanoid = FindHumanoidBones(scene, e, ik.bones);
        ik.look_captured = false;
        if (!ik.humanoid) FindLookBones(scene, ik, e);
    }
    // Every solver reads world poses through Scene::WorldMatrix, which composes the local
    // transforms as they are now, so the stored world transforms are refreshed once at the end
    // of the pass instead of once per restored character.
    restored |= RestorePosedRotations(scene, ik);

    // The early exits from here on come after the restore, so a character that goes out of reach
    // or turns into a ragdoll doesn't keep last frame's solved rotations.
    if (!ik.humanoid) {
        if (ik.look_head != entt::null && OnSelfOrAncestor<Ragdolled>(scene, ik.look_head)) return false;
        // The current weight is tested besides `active`, so a look that was switched off is still
        // solved while it fades out.
        const bool wanted = !ik.chains.empty() || ik.look.active || ik.look.current > kIdle;
        if (!wanted || !WithinReach(scene, e, view, max_distance)) return false;
        const std::vector<SavedPose> saved = SavePose(scene, PosableBones(scene, ik, e));
        // Here the chains run before the look, the reverse of the humanoid order in
        // SolveHumanoidIk.
        SolveIkChains(scene, ik, e, dt);
        SolveHeadLook(scene, ik, e, dt);
        RememberPosed(scene, ik, saved);
        return true;
    }

    const entt::entity root = CharacterRoot(scene, e);
    if (OnSelfOrAncestor<Ragdolled>(scene, ik.bones.hips)) return false;
    if (!HumanoidBonesAlive(scene, ik.bones)) {
        ik.humanoid = false;  // for good: the record keeps only its chains
        return false;
    }
    // Distance is measured from the body root found above the hips, not from the entity that holds
    // the component.
    const entt::entity body = BodyRootOf<NavAgent>(scene, ik.bones.hips, root);
    if (!WithinReach(scene, body, view, max_distance)) return false;
    // The pose is saved before the full-body solver and the feet, which turn the same bones.
    const std::vector<SavedPose> saved = SavePose(scene, PosableBones(scene, ik, e));
    // The full-body solver goes first because SolveHumanoidIk pins the hands where that solver
    // left them.
    SolveFullBodyIk(scene, ik, dt);
    PlaceFeet(scene, physics, ik, root, dt);
    SolveHumanoidIk(scene, ik, e, dt);
    RememberPosed(scene, ik, saved);
    return true;
}

} // namespace

// Moves the weight in a straight line at 5 per second, so a full fade takes 0.2 seconds: with dt =
// 0.02 the step is 0.1 and 0 reaches 1 in ten calls. Non-finite weights are reset to 0, or they
// would never recover.
void IkTarget::UpdateWeight(float dt) {
    float goal = active ? std::clamp(weight, 0.0f, 1.0f) : 0.0f;
    if (!std::isfinite(goal)) goal = 0.0f;
    if (!std::isfinite(current)) current = 0.0f;
    // Never negative, which keeps the clamp's lower bound below its upper one; a negative dt
    // leaves the weight unchanged.
    const float step = std::max(0.0f, 5.0f * dt);
    current += std::clamp(goal - current, -step, step);
}

// A living target entity takes precedence over the fixed point, which also serves as the fallback
// once the entity is gone. The local point goes through the entity's full world matrix, so it
// follows its scale and rotation too.
glm::vec3 IkTargetPosition(const Scene& scene, const IkTarget& target) {
    if (Alive(scene, target.entity)) {
        const glm::mat4 world = scene.WorldMatrix(target.entity);
        if (target.has_local_point) return glm::vec3(world * glm::vec4(target.local_point, 1.0f));
        return glm::vec3(world[3]);
    }
    return target.point;
}

void FollowTargetRotation(Scene& scene, IkTarget& target, entt::entity bone) {
    if (!target.rotate || !Alive(scene, target.entity) || !Alive(scene, bone)) return;
    const glm::quat t = scene.WorldRotation(target.entity);
    // The first call stores the bone's rotation relative to the target and so leaves the bone as
    // it is. Afterwards the bone follows the target's turns: if the target turns 90 degrees about
    // a world axis, so does the bone. Clearing `offset_captured` makes the next call capture
    // again.
    if (!target.offset_captured) {
        target.rotation_offset = glm::inverse(t) * scene.WorldRotation(bone);
        target.offset_captured = true;
    }
    scene.SetWorldRotation(bone, t * target.rotation_offset);
}

void PoseSnapshot::Add(const Scene& scene, entt::entity bone) {
    if (!Alive(scene, bone)) return;
    // The first pose saved for a bone wins, so adding it again after a solver has turned it
    // doesn't overwrite the original.
    for (const Saved& s : saved_)
        if (s.bone == bone) return;
    const Transform* t = scene.registry.try_get<Transform>(bone);
    if (!t) return;
    saved_.push_back({bone, t->position, t->rotation});
}

// A weight of 1 keeps the solved pose and 0 returns to the saved one. At w = 0.25, a saved
// coordinate of 2 and a solved one of 4 give 2 * 0.75 + 4 * 0.25 = 2.5.
void PoseSnapshot::BlendBack(Scene& scene, float w) const {
    if (w >= 1.0f) return;
    for (const Saved& s : saved_) {
        if (!Alive(scene, s.bone)) continue;
        Transform* t = scene.registry.try_get<Transform>(s.bone);
        if (!t) continue;
        glm::quat r = t->rotation;
        // Flipping the sign keeps the same rotation but makes the blend take the shorter arc.
        if (glm::dot(s.rotation, r) < 0.0f) r = -r;
        t->rotation = NormalizedOrIdentity(glm::slerp(s.rotation, r, w));
        t->position = s.position * (1.0f - w) + t->position * w;
    }
}

// Resets what was found or captured, so the next turn searches again; weights, targets and the
// chains themselves stay. Clearing `posed` writes nothing back to the bones, so a caller that
// wants last frame's pose undone has to run RestorePosedRotations first.
void ForgetCharacterBones(CharacterIK& ik) {
    ik.initialised = false;
    ik.humanoid = false;
    ik.bones = HumanoidBones{};
    ik.look_head = ik.look_body = ik.look_chest = entt::null;
    ik.look_neck.clear();
    ik.posed.clear();
    ik.look_captured = false;
    ik.foot_primed = false;
    for (FingerSet& set : ik.fingers) set = FingerSet{};
    for (IkChain& chain : ik.chains) chain.cached_end = chain.cached_walk_end = entt::null;
}

// Undoes last frame's solve on bones that nothing has rewritten since. A bone that a clip has
// posed in the meantime no longer matches the remembered result and keeps its new value. Returns
// whether any transform was written, in which case the stored world transforms are out of date.
bool RestorePosedRotations(Scene& scene, CharacterIK& ik) {
    bool wrote = false;
    for (auto it = ik.posed.begin(); it != ik.posed.end();) {
        if (!Alive(scene, it->first)) {
            it = ik.posed.erase(it);
            continue;
        }
        if (Transform* t = scene.registry.try_get<Transform>(it->first)) {
            if (std::abs(glm::dot(t->rotation, it->second.posed)) > kStillPosed) {
                t->rotation = it->second.before;
                wrote = true;
            }
            // Exact equality works because the remembered position is a plain copy of what the
            // bone held after the solve.
            if (it->second.moved && t->position == it->second.posed_position) {
                t->position = it->second.before_position;
                wrote = true;
            }
        }
        ++it;
    }
    return wrote;
}

// Finds the head, neck and body bones by name for a character that isn't a full humanoid. Without
// a head, the neck list stays empty and the body null.
void FindLookBones(Scene& scene, CharacterIK& ik, entt::entity character) {
    ik.look_head = entt::null;
    ik.look_body = entt::null;
    ik.look_neck.clear();
    struct Listed {
        entt::entity e;
        int depth;
    };
    std::vector<Listed> listing{{character, 0}};
    // Breadth-first: children are appended to the list being walked. It goes by index because
    // push_back may move the elements.
    for (std::size_t i = 0; i < listing.size() && listing.size() < kMaxLookListing; ++i)
        for (entt::entity child : scene.Children(listing[i].e)) {
            if (listing.size() >= kMaxLookListing) break;
            listing.push_back({child, listing[i].depth + 1});
        }
    int best_depth = 1 << 30;
    for (const Listed& l : listing) {
        // The head nearest the character wins, and at equal depth the one listed first.
        if (l.e == character || l.depth >= best_depth) continue;
        if (scene.registry.all_of<MeshRenderer>(l.e) || !NameHas(scene, l.e, HumanoidPart::Head)) continue;
        const std::string lower = Lower(scene.registry.get<NameComponent>(l.e).name);
        // Skips tip markers, such as a bone named "Head_End", which would otherwise pass as the
        // head.
        if (lower.find("top") != std::string::npos || lower.find("end") != std::string::npos) continue;
        ik.look_head = l.e;
        best_depth = l.depth;
    }
    if (ik.look_head == entt::null) return;
    for (entt::entity at = scene.ParentOf(ik.look_head); at != entt::null && at != character && ik.look_neck.size() < 64;
         at = scene.ParentOf(at)) {
        if (!NameHas(scene, at, HumanoidPart::Neck)) break;
        // Inserting at the front orders the list from the body up, with the bone next to the head
        // last.
        ik.look_neck.insert(ik.look_neck.begin(), at);
    }
    // With no bone named as a neck, up to two parents stand in whatever their names: a head under
    // B under A gives {A, B}. The character itself is never taken.
    if (ik.look_neck.empty()) {
        entt::entity at = scene.ParentOf(ik.look_head);
        for (int n = 0; n < 2 && at != entt::null && at != character; ++n, at = scene.ParentOf(at))
            ik.look_neck.insert(ik.look_neck.begin(), at);
    }
    // The body is the parent of the lowest neck bone, or null when that parent is the character
    // itself.
    const entt::entity above = scene.ParentOf(ik.look_neck.empty() ? ik.look_head : ik.look_neck.front());
    ik.look_body = above == character ? entt::null : above;
}

bool UpdateCharacterIk(Scene& scene, PhysicsWorld* physics, const glm::vec3& view, float dt, float max_distance) {
    bool posed = false, restored = false;
    if (const Storage<CharacterIK>* storage = scene.registry.find_storage<CharacterIK>()) {
        // A copy of the list: the solvers may add components (eye rigs) while it is walked.
        const std::vector<entt::entity> characters(storage->begin(), storage->end());
        // Membership is checked again for each entity, because the copied list may name one that
        // was destroyed or lost its component during the pass.
        for (entt::entity e : characters)
            if (scene.registry.valid(e) && scene.registry.all_of<CharacterIK>(e))
                posed |= UpdateOneCharacter(scene, physics, e, view, dt, max_distance, restored);
    }
    if (restored && !posed) scene.UpdateWorldTransforms();  // a posed pass is refreshed by the caller
    // Hand pins last for a single pass, so whatever places a hand has to add its pin again before
    // the next one. They are cleared even when there are no characters.
    scene.registry.clear<HandPin>();
    return posed;
}

} // namespace kx
