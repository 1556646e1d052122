// The VR hands: the built-in palms, finger segments and aim dots made at every level start in
// a headset or fake VR, and the hands model (the gloves) cut to each side and rigged from its
// bone names.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "base/Log.h"
#include "app/PlayerFrame.h"
#include "gameplay/VrHandTable.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Gltf.h"
#include "scene/Transforms.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// The meshes and materials every level's hands share, made on first use and kept.
struct VrHandResources {
    std::shared_ptr<Mesh> palms[2];
    // The slot is finger * 3 + joint, so joint 1 of finger 2 is slot 7. The scene's segment
    // entities and the rigged glove's bones, axes and rests use the same layout.
    std::shared_ptr<Mesh> segments[kFingerJoints];
    std::shared_ptr<Material> glove;
    std::shared_ptr<Mesh> dot;
    std::shared_ptr<Material> dot_material;
};

const VrHandResources& HandResources() {
    static VrHandResources r;
    // The glove material doubles as the built flag: it is null only before the first call has
    // filled the struct.
    if (r.glove) return r;
    for (int32_t hand = 0; hand < 2; ++hand) r.palms[hand] = MakePalmMesh(hand);
    for (int32_t f = 0; f < kFingerCount; ++f)
        for (int32_t j = 0; j < 3; ++j)
            r.segments[f * 3 + j] = MakeFingerSegmentMesh(FingerSegmentRadius(f, j), kFingerTable[f].lengths[j]);
    r.glove = std::make_shared<Material>();
    r.glove->name = "VR Glove";
    r.glove->base_color = glm::vec4(0.2f, 0.15f, 0.11f, 1.0f);
    r.glove->roughness = 0.65f;
    r.dot = MakeSphereMesh(1.0f, 12, 6);
    r.dot_material = std::make_shared<Material>();
    r.dot_material->name = "VR Aim Dot";
    r.dot_material->base_color = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    // The black base gives no diffuse colour, so the red comes from this emission, which goes well
    // above 1.
    r.dot_material->emissive = glm::vec3(6.0f, 0.6f, 0.4f);
    return r;
}

const char* SideWord(int32_t hand) { return hand == 1 ? "right" : "left"; }

struct SubtreeEntry {
    entt::entity entity;
    int32_t depth;
};

// The entity and its descendants breadth first through their parents, at most 4,096.
std::vector<SubtreeEntry> CollectSubtree(const Scene& scene, entt::entity root) {
    // Parent links only point upward, so one pass turns them around; the walk below then looks
    // children up instead of scanning the registry for each entity.
    std::unordered_multimap<entt::entity, entt::entity> children;
    for (entt::entity e : scene.registry.view<Parent>()) children.emplace(scene.registry.get<Parent>(e).parent, e);
    std::vector<SubtreeEntry> out{{root, 0}};
    // The output is also the queue: entries added at the back are expanded later, which gives
    // breadth-first order. Nothing records visited entities, so the cap is also what ends the walk
    // if parents form a loop.
    for (size_t i = 0; i < out.size() && out.size() < kHeldShapeEntityCap; ++i) {
        auto [from, to] = children.equal_range(out[i].entity);
        for (auto it = from; it != to && out.size() < kHeldShapeEntityCap; ++it) out.push_back({it->second, out[i].depth + 1});
    }
    return out;
}

std::string LowerName(const Scene& scene, entt::entity e) {
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    std::string s = name ? name->name : std::string();
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsDefBone(const Scene& scene, entt::entity e) {
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test:
    // "DEF-thumb" and "def_thumb" pass, "Def-thumb" doesn't.
    return name && (name->name.rfind("DEF", 0) == 0 || name->name.rfind("def", 0) == 0);
}

// A spawned glove's finger chains (depth, bone) and its grip point, read from the names.
struct GloveWalk {
    std::vector<std::pair<int32_t, entt::entity>> chains[kFingerCount];
    // In model space; it stays at the model's origin when no name contains "grip".
    glm::vec3 grip{0.0f};
};

// Step 5.5: the DEF bones when there are any, nearest the root first, three at most.
void TrimChain(const Scene& scene, std::vector<std::pair<int32_t, entt::entity>>& chain) {
    const bool anyDef = std::any_of(chain.begin(), chain.end(), [&](const auto& b) { return IsDefBone(scene, b.second); });
    // One DEF bone is enough to drop all the others. This comes before the cut to three, or other
    // bones could take the places: DEF bones at depths 4, 5 and 6 with a plain one at 3 must leave
    // 4, 5, 6.
    if (anyDef)
        chain.erase(std::remove_if(chain.begin(), chain.end(), [&](const auto& b) { return !IsDefBone(scene, b.second); }),
                    chain.end());
    std::stable_sort(chain.begin(), chain.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A finger has three slots, so a fourth bone would be written into the next finger's.
    if (chain.size() > 3) chain.resize(3);
}

// Step 5.6: what the fingers bend across, in model space; the thumb's leans with the hand's shape.
glm::vec3 BendReference(int32_t finger, float s, const glm::vec3 firsts[kFingerCount], const bool has[kFingerCount]) {
    if (finger != kThumb) return glm::vec3(0.0f, 0.0f, 1.0f);
    // The sideways part flips with the hand's sign, so the two thumbs mirror each other.
    const glm::vec3 fallback(-0.25f * s, 0.0f, 0.97f);
    if (!has[0] || !has[2] || !has[kThumb]) return fallback;
    const glm::vec3 I = firsts[0], R = firsts[2], T = firsts[kThumb];
    const float d = glm::length(I - R);
    // How far the thumb's first joint sits along Z from the midpoint of fingers 0 and 2, measured
    // in the distance between those two, so the model's scale drops out. If they coincide the
    // ratio is 0, which ends in the fallback.
    const float a = d > 0.0001f ? (T.z - (I.z + R.z) / 2.0f) / d : 0.0f;
    // Blends from the fallback at 0.25 to the full lean at 0.40. With the two fingers at Z 0 and
    // 0.04 apart, a thumb at Z 0.013 gives 0.325, so a blend of 0.5.
    const float p = std::clamp((a - 0.25f) / 0.15f, 0.0f, 1.0f);
    if (p <= 0.0f || glm::length(R - T) <= 0.0001f) return fallback;
    const glm::vec3 lean = glm::normalize(glm::normalize(R - T) + glm::vec3(0.0f, 0.0f, 0.6f));
    return glm::normalize(p * lean + (1.0f - p) * fallback);
}

glm::quat RotationOfMatrix(const glm::mat4& m) {
    glm::mat3 r(m);
    // The quaternion cast expects a pure rotation, so scale is taken out of each column; a zero
    // column is left alone because normalizing it would divide by zero.
    for (int i = 0; i < 3; ++i)
        if (glm::length(r[i]) > 0.0f) r[i] = glm::normalize(r[i]);
    return glm::normalize(glm::quat_cast(r));
}

// Step 5.8: the fingertip in the last bone's space.
glm::vec3 FingertipOf(const Scene& scene, entt::entity last, size_t chainLength) {
    // A child's local position is already in the last bone's space. The child may have any name,
    // so an end bone serves, and so does a fourth finger bone that TrimChain cut off.
    for (entt::entity e : scene.registry.view<Parent>())
        if (scene.registry.get<Parent>(e).parent == last)
            if (const Transform* t = scene.registry.try_get<Transform>(e)) return t->position;
    // A lone bone's position is its offset from the hand, not the length of a finger segment, so
    // it gets a fixed short tip instead.
    if (chainLength == 1) return glm::vec3(0.0f, 0.02f, 0.0f);
    const Transform* t = scene.registry.try_get<Transform>(last);
    // Takes the last segment as 0.8 of the one before it, whose length is this bone's offset from
    // its parent: an offset of 0.03 puts the tip 0.024 out.
    return 0.8f * (t ? t->position : glm::vec3(0.0f));
}

} // namespace

// A null parent leaves the entity without a Parent component, as a root. It always gets the shared
// glove material, so the aim dots have theirs swapped afterwards.
entt::entity XrPlay::MakeVrHandEntity(const std::string& name, const std::shared_ptr<Mesh>& mesh,
                                           entt::entity parent) {
    const entt::entity e = app.scene.CreateEntity(name, Transform{});
    if (parent != entt::null) app.scene.registry.emplace<Parent>(e, Parent{parent});
    MeshRenderer renderer;
    renderer.parts.push_back(MeshPart{mesh, HandResources().glove});
    renderer.visible = false;
    renderer.cast_shadows = false;
    app.scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
    return e;
}

// Only forgets the handles and destroys no entities. Call it once the glove trees are destroyed or
// their scene is gone.
void XrPlay::ResetVrGloves() {
    for (VrGlove& glove : vr_gloves) glove = VrGlove{};
}

void XrPlay::CreateVrHands() {
    // 1. The last level's hands went with its scene.
    for (int32_t hand = 0; hand < 2; ++hand) {
        // Entity numbers from the old scene could match unrelated entities in the new one.
        // Clearing them before the return below also leaves LoadVrHands with no valid palms when
        // there is no headset.
        vr_state.hands[hand] = vr_state.aim_dots[hand] = entt::null;
        for (entt::entity& e : vr_state.segments[hand]) e = entt::null;
    }
    vr_carried.clear();
    vr_carried_materials.clear();
    vr_carried_taken = false;
    ResetVrGloves();
    vr_loaded_hands.clear();
    // Makes the next LoadVrHands load again even if the path is the same as in the last level.
    vr_hands_loaded = false;
    // 2. The desktop headset: KX_FAKE_VR set while no session is active; its number aims the rays.
    const char* fake = std::getenv("KX_FAKE_VR");
    fake_vr = fake && !app.xr.Active();
    // "-20" gives -20; text that isn't a number gives 0 and still turns the fake headset on.
    fake_vr_pitch = fake ? float(std::atof(fake)) : 0.0f;
    // 3. No headset, no hands.
    if (!app.xr.Active() && !fake_vr) return;
    // 4. The game's own hands model.
    vr_default_hands.clear();
    if (!app.context.game_folder.empty()) {
        const fs::path model = fs::path(app.context.game_folder) / "vr_hands.glb";
        std::error_code error;
        // With the error code passed in, a path that can't be examined counts as no file rather
        // than throwing.
        if (fs::is_regular_file(model, error)) vr_default_hands = model.string();
    }
    // 5 and 6: the palms and their finger segments.
    const VrHandResources& r = HandResources();
    for (int32_t hand = 0; hand < 2; ++hand) {
        const std::string name = hand == 1 ? "VR Hand Right" : "VR Hand Left";
        const entt::entity palm = vr_state.hands[hand] = MakeVrHandEntity(name, r.palms[hand], entt::null);
        for (int32_t f = 0; f < kFingerCount; ++f)
            for (int32_t j = 0; j < 3; ++j) {
                // The first joint hangs from the palm and the others from the joint before, so
                // turning one carries those beyond it. That handle is read back from the state, so
                // each joint must be stored before the next is made.
                const entt::entity parent = j == 0 ? palm : vr_state.segments[hand][f * 3 + j - 1];
                const std::string segment = name + " " + kFingerNames[f] + " " + std::to_string(j + 1);
                const entt::entity e = MakeVrHandEntity(segment, r.segments[f * 3 + j], parent);
                // A joint starts where the previous segment ends, along that segment's Y: after a
                // segment 0.04 long it sits at (0, 0.04, 0).
                if (j > 0) app.scene.registry.get<Transform>(e).position = glm::vec3(0.0f, kFingerTable[f].lengths[j - 1], 0.0f);
                vr_state.segments[hand][f * 3 + j] = e;
            }
        VrHandPose& pose = vr_poses[hand];
        // The poses outlive the level, so each hand goes back to a slight curl and drops what it
        // had wrapped around.
        std::fill(std::begin(pose.curls), std::end(pose.curls), 0.15f);
        pose.wrap = VrWrapCache{};
        pose.wrap_blend = 0.0f;
    }
    // 7. The aim dots.
    for (int32_t hand = 0; hand < 2; ++hand) {
        const entt::entity dot = MakeVrHandEntity(hand == 1 ? "VR Aim Dot" : "VR Aim Dot Left", r.dot, entt::null);
        app.scene.registry.get<MeshRenderer>(dot).parts[0].material = r.dot_material;
        vr_state.aim_dots[hand] = dot;
    }
    app.scene.UpdateWorldTransforms();
}

void XrPlay::LoadVrHands() {
    const std::string& choice = app.context.vr_hands_model;
    // The word "gloves" forces the built-in hands even where the level names a model. Otherwise
    // the player's context setting beats the level's, and the level's beats the game's own file.
    const std::string& path = choice == "gloves" ? std::string()
                              : !choice.empty()  ? choice
                              : !app.scene.environment.vr_hands.empty() ? app.scene.environment.vr_hands
                                                                    : vr_default_hands;
    if (vr_hands_loaded && path == vr_loaded_hands) return;
    // Recorded before the load is tried, so a path that fails is not tried again on each call. The
    // flag is needed as well as the path because an empty path is a valid loaded state.
    vr_hands_loaded = true;
    vr_loaded_hands = path;
    for (VrGlove& glove : vr_gloves)
        if (app.scene.registry.valid(glove.root)) app.scene.DestroyTree(glove.root);
    ResetVrGloves();
    if (path.empty() || !app.scene.registry.valid(vr_state.hands[0]) || !app.scene.registry.valid(vr_state.hands[1])) return;
    if (!BodyPathAllowed(path, app.scene, app.context)) {
        Log(LogLevel::Warn, "VR hands: couldn't read %s; the gloves stay", path.c_str());
        return;
    }
    // False means the file couldn't be read, so the other hand isn't tried; a file that merely
    // lacks this side returns true and the loop goes on.
    for (int32_t hand = 0; hand < 2; ++hand)
        if (!LoadVrGlove(hand, path)) return;
}

namespace {

// Step 5.2: the parts named for the other side go; true when any part is named for this side.
bool CutToSide(Scene& scene, entt::entity model, int32_t hand) {
    bool mine = false;
    for (const SubtreeEntry& entry : CollectSubtree(scene, model)) {
        // The root's own name says "Right" or "Left" and would always count as a match, so it is
        // skipped. Destroying a part takes its descendants too, and those may still be in the
        // list, hence the validity test.
        if (entry.entity == model || !scene.registry.valid(entry.entity)) continue;
        const NameComponent* name = scene.registry.try_get<NameComponent>(entry.entity);
        const int32_t side = name ? SideOfName(name->name) : -1;
        // Names with no side give -1, which equals neither hand: such parts stay but don't prove
        // that the model has this hand.
        if (side == 1 - hand) scene.DestroyTree(entry.entity);
        else if (side == hand) mine = true;
    }
    return mine;
}

// Step 5.4: the grip point, the finger chains and the parts (hidden, shadow-less).
GloveWalk WalkGlove(Scene& scene, entt::entity model, const glm::mat4& toModel, std::vector<entt::entity>& parts) {
    GloveWalk walk;
    for (const SubtreeEntry& entry : CollectSubtree(scene, model)) {
        const entt::entity e = entry.entity;
        const std::string name = LowerName(scene, e);
        // Tested before the fingers, so a grip bone never joins a chain. If several names match,
        // the last one walked wins.
        if (name.size() >= 4 && name.find("grip") != std::string::npos)
            walk.grip = glm::vec3(toModel * scene.WorldMatrix(e)[3]);
        else if (const int32_t finger = FingerOfBoneName(name); finger >= 0)
            walk.chains[finger].push_back({entry.depth, e});
        if (MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e)) {
            renderer->visible = false;
            renderer->cast_shadows = false;
            parts.push_back(e);
        }
    }
    return walk;
}

} // namespace

int32_t XrPlay::RigGloveFinger(int32_t hand, int32_t finger, const std::vector<entt::entity>& chain,
                                     const glm::mat4& toModel, const glm::vec3& reference) {
    VrGlove& glove = vr_gloves[hand];
    auto modelMatrix = [&](entt::entity e) { return toModel * app.scene.WorldMatrix(e); };
    glm::vec3 direction(0.0f, 1.0f, 0.0f);
    for (size_t k = 0; k < chain.size(); ++k) {
        const glm::mat4 m = modelMatrix(chain[k]);
        // Each bone points at the next. The last of a longer chain has no next and keeps the
        // previous direction; a lone bone uses its own Y axis.
        if (k + 1 < chain.size()) direction = glm::vec3(modelMatrix(chain[k + 1])[3]) - glm::vec3(m[3]);
        else if (chain.size() == 1) direction = glm::vec3(m[1]);
        if (glm::length(direction) < 0.000001f) direction = glm::vec3(0.0f, 1.0f, 0.0f);
        glm::vec3 axis = glm::cross(direction, reference);
        // A finger along +Y with the reference +Z bends about +X. A finger parallel to the
        // reference has no cross product to normalize, so it gets +X as well.
        axis = glm::length(axis) < 0.000001f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::normalize(axis);
        const int32_t slot = finger * 3 + int32_t(k);
        glove.bones[slot] = chain[k];
        // The axis was found in model space; the inverse rotation brings it into the bone's own
        // space, so it stays right however the parents turn.
        glove.axes[slot] = glm::inverse(RotationOfMatrix(m)) * axis;
        glove.rests[slot] = app.scene.registry.get<Transform>(chain[k]).rotation;
    }
    if (!chain.empty()) glove.tips[finger] = FingertipOf(app.scene, chain.back(), chain.size());
    return int32_t(chain.size());
}

bool XrPlay::LoadVrGlove(int32_t hand, const std::string& path) {
    VrGlove& glove = vr_gloves[hand];
    const float s = SideSign(hand);
    const entt::entity model = app.scene.CreateEntity(hand == 1 ? "VR Hand Model Right" : "VR Hand Model Left", Transform{});
    if (SpawnGltfFile(app.scene, path, model).empty()) {
        Log(LogLevel::Warn, "VR hands: couldn't read %s; the gloves stay", path.c_str());
        app.scene.DestroyTree(model);
        ResetVrGloves();
        return false;
    }
    // The built-in glove stays for a hand the model lacks, and the root is only recorded after
    // this test.
    if (!CutToSide(app.scene, model, hand)) {
        Log(LogLevel::Warn,
            "VR hands: %s has no %s hand (its parts' names say which: \"hand.L\", \"index_01_r\", "
            "\"LeftHandIndex1\"); its glove stays",
            path.c_str(), SideWord(hand));
        app.scene.DestroyTree(model);
        return true;
    }
    glove.root = model;
    // Everything measured below reads world matrices, so they must first include the newly spawned
    // bones.
    app.scene.UpdateWorldTransforms();
    const glm::mat4 toModel = glm::inverse(app.scene.WorldMatrix(model));
    GloveWalk walk = WalkGlove(app.scene, model, toModel, glove.parts);
    glm::vec3 firsts[kFingerCount];
    bool has[kFingerCount];
    // All first joints are gathered before any finger is rigged, because the thumb's bend
    // reference needs those of fingers 0 and 2.
    for (int32_t f = 0; f < kFingerCount; ++f) {
        TrimChain(app.scene, walk.chains[f]);
        has[f] = !walk.chains[f].empty();
        firsts[f] = has[f] ? glm::vec3(toModel * app.scene.WorldMatrix(walk.chains[f][0].second)[3]) : glm::vec3(0.0f);
    }
    int32_t bones = 0;
    for (int32_t f = 0; f < kFingerCount; ++f) {
        std::vector<entt::entity> chain;
        for (const auto& bone : walk.chains[f]) chain.push_back(bone.second);
        bones += RigGloveFinger(hand, f, chain, toModel, BendReference(f, s, firsts, has));
    }
    // Step 5.9: the grip point on the controller's.
    Transform& placed = app.scene.registry.get<Transform>(model);
    placed.rotation = glm::normalize(glm::quat_cast(HandFrameRotation(s)));
    // Puts the rotated grip point on the palm's origin: with no rotation, a grip at (0, 0.05, 0)
    // moves the model to (0, -0.05, 0).
    placed.position = -(placed.rotation * walk.grip);
    app.scene.registry.emplace_or_replace<Parent>(model, Parent{vr_state.hands[hand]});
    app.scene.UpdateWorldTransforms();
    Log(LogLevel::Info, "VR hands: %s's %s hand, %d finger bones, %zu parts", path.c_str(), SideWord(hand), bones,
        glove.parts.size());
    return true;
}

} // namespace kx
