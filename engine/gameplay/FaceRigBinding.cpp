// Faces found by name: the classifiers of bone and morph-target names, the face record's binding
// to a character, and the level's reset.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <unordered_set>

#include "gameplay/ArkitChannels.h"
#include "gameplay/FaceSpeech.h"
#include "gameplay/HumanoidBones.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

bool Contains(std::string_view n, std::string_view part) { return n.find(part) != std::string_view::npos; }
bool StartsWith(std::string_view n, std::string_view part) { return n.substr(0, part.size()) == part; }
bool EndsWith(std::string_view n, std::string_view part) {
    // The size check must come first: for a name shorter than the ending the unsigned subtraction
    // would wrap, and substr would throw.
    return n.size() >= part.size() && n.substr(n.size() - part.size()) == part;
}
bool OneOf(std::string_view n, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
}

// The names an eye bone is surely called by; any other eye name ranks lower.
bool IsPreferredEyeName(std::string_view n) {
    return OneOf(n, {"lefteye", "righteye", "eyel", "eyer", "eyeleft", "eyeright", "leye", "reye", "lefteyeball",
                     "righteyeball", "eyeballl", "eyeballr"});
}

// An initializer_list only points at its words. They live as long as the namespace-scope table
// below, so a group is to be used from there, not built as a temporary and copied.
struct TargetGroup {
    int channel;
    std::initializer_list<std::string_view> names;
};

// Words are compared whole with a normalised name, so they must be written in lower-case letters
// and digits without separators: "Eye_Blink_L" becomes "eyeblinkl" and gives channel 9, while
// "EyeBlink" gives 11. Should a word stand in two groups, the earlier group takes it.
const TargetGroup kTargetGroups[] = {
    {1, {"visemepp", "pp", "mbp", "visemembp", "m", "b", "p"}},
    {2, {"visemeff", "ff", "fv", "visemefv", "f", "v"}},
    {3, {"visemess", "ss", "s", "visemedd", "dd", "visemekk", "kk", "visemenn", "nn", "visemech", "ch", "visemeth", "th",
         "visemes"}},
    {4, {"visemeaa", "aa", "a", "ah", "visemeah"}},
    {5, {"visemee", "e", "ee", "visemei", "i", "ih", "visemeee"}},
    {6, {"visemeo", "o", "oh", "visemeoh", "visemerr", "rr"}},
    {7, {"visemeu", "u", "oo", "visemeoo", "w", "visemew"}},
    {8, {"jawopen", "mouthopen", "jaw", "open", "jawdown"}},
    {9, {"eyeblinkl", "blinkl", "eyeblinkleft", "eyeclosedl", "eyecloseleft", "lefteyeclosed", "eyeclosel", "blinkleft"}},
    {10, {"eyeblinkr", "blinkr", "eyeblinkright", "eyeclosedr", "eyecloseright", "righteyeclosed", "eyecloser",
          "blinkright"}},
    {11, {"blink", "eyesclosed", "eyeblink", "eyesclose", "closeeyes", "eyeclosed", "blinks"}},
    {12, {"mouthsmile", "mouthsmilel", "mouthsmiler", "smile", "happy", "smilel", "smiler"}},
    {13, {"mouthfrown", "mouthfrownl", "mouthfrownr", "frown", "sad", "frownl", "frownr"}},
    {14, {"browdown", "browdownl", "browdownr", "angry", "mad", "anger"}},
    {15, {"browinnerup", "browouterupl", "browouterupr", "surprised", "surprise", "browsup", "browup", "eyewidel",
          "eyewider"}},
};

// The entities below each parent, in the order a visit of the kx::Parent storage meets them.
std::unordered_map<entt::entity, std::vector<entt::entity>> ChildrenLists(const Scene& scene) {
    // One pass over all parent links serves the whole walk, instead of a search of the storage for
    // each entity visited.
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    for (const entt::entity child : scene.registry.view<Parent>()) {
        const entt::entity parent = scene.registry.get<Parent>(child).parent;
        if (parent != entt::null) children[parent].push_back(child);
    }
    return children;
}

// The root's subtree depth first, parents before children, the root first; each entity once.
std::vector<entt::entity> SubtreeInWalkOrder(const Scene& scene, entt::entity root) {
    const auto children = ChildrenLists(scene);
    std::vector<entt::entity> order;
    std::unordered_set<entt::entity> seen;
    std::vector<entt::entity> stack{root};
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        // An entity met twice is dropped here; without this, a loop in the parent links would keep
        // the walk running forever.
        if (!seen.insert(e).second) continue;
        order.push_back(e);
        const auto it = children.find(e);
        if (it == children.end()) continue;
        // Children are pushed last to first because the stack hands back the newest entry, so the
        // first child is visited first. That order decides which bone wins a tie.
        for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back(*c);
    }
    return order;
}

// The best bones so far of the walk.
struct BoneSearch {
    // Zero stands for nothing found yet. A bone must beat the stored value, so a jaw score of 0 is
    // never taken and the first of several equal bones stays.
    int jawScore = 0;
    int eyeRank[2] = {0, 0};
};

void ConsiderBone(const std::string& n, entt::entity e, FaceState& face, BoneSearch& best) {
    const int score = JawBoneScore(n);
    if (score > best.jawScore) {
        best.jawScore = score;
        face.jaw = e;
    }
    const int side = EyeSideOfBone(n);
    if (side < 0) return;
    // Rank 2 replaces rank 1 wherever it comes in the walk: "L_Eye_Jnt" is taken as a left eye at
    // rank 1, then gives way to a later "Eye_L".
    const int rank = IsPreferredEyeName(NormalizeRigName(n)) ? 2 : 1;
    if (rank <= best.eyeRank[side]) return;
    best.eyeRank[side] = rank;
    (side == 0 ? face.eye_left : face.eye_right) = e;
}

void CollectMorphTargets(const MorphWeights& morphs, entt::entity e, FaceState& face) {
    for (std::size_t i = 0; i < morphs.target_names.size(); ++i) {
        const int channel = FaceChannelOfTarget(morphs.target_names[i]);
        // Skips both "no channel" (-1) and the rest channel 0, which is never filled.
        if (channel < 1) continue;
        // The position in target_names serves as the weight index. The list's push_back inserts
        // inside the face's shared block, so target_names, kept in the order found, does not run
        // parallel to that block.
        face.channels[static_cast<std::size_t>(channel)].push_back({e, static_cast<std::int32_t>(i), 0.0f, -1.0f});
        face.target_names.push_back(morphs.target_names[i]);
    }
}

void FindHumanoidParts(const Scene& scene, entt::entity entity, FaceState& face) {
    HumanoidBones bones;
    face.humanoid = FindHumanoidBones(scene, entity, bones);
    // Without a humanoid skeleton the head is left for the search by name in SearchSubtree.
    if (!face.humanoid) return;
    face.head = bones.head;
    face.thigh_left = bones.legs[0].upper;
    face.thigh_right = bones.legs[1].upper;
}

void SearchSubtree(const Scene& scene, entt::entity entity, FaceState& face) {
    BoneSearch best;
    const auto& reg = scene.registry;
    for (const entt::entity e : SubtreeInWalkOrder(scene, entity)) {
        if (!reg.valid(e)) continue;
        const MorphWeights* morphs = reg.try_get<MorphWeights>(e);
        if (const NameComponent* name = reg.try_get<NameComponent>(e)) {
            // Jaw and eyes must be plain bones below the character: an eyeball that is itself a
            // drawn or morphing mesh is not picked, whatever its name.
            const bool candidate = e != entity && reg.all_of<Transform>(e) && !reg.all_of<MeshRenderer>(e) && !morphs;
            if (candidate) ConsiderBone(name->name, e, face, best);
            // Only a fallback: a head from the humanoid skeleton is kept, otherwise the first
            // match in walk order wins. Unlike the jaw and eyes, the character's own entity may
            // match.
            if (face.head == entt::null && NormalizeRigName(name->name) == "head" && reg.all_of<Transform>(e))
                face.head = e;
        }
        if (morphs) CollectMorphTargets(*morphs, e, face);
    }
}

// Characters whose targets follow the ARKit names get a 52-channel rig, which then drives the jaw,
// the blinks and the expressions.
void JoinArkitRig(Scene& scene, entt::entity entity, FaceState& face) {
    auto& reg = scene.registry;
    if (!reg.all_of<FaceRig>(entity) && ArkitCoverage(scene, entity) >= 10) reg.emplace<FaceRig>(entity);
    FaceRig* rig = reg.try_get<FaceRig>(entity);
    if (!rig) return;
    if (!rig->bound) BindArkitChannels(scene, entity, *rig);
    face.uses_face_rig = true;
    // Empties channels 8 to 15 so that the face and the rig do not both drive them; the visemes, 1
    // to 7, stay. This has to follow SearchSubtree, which fills them.
    for (int c = kChannelJawOpen; c < kFaceChannels; ++c) face.channels[static_cast<std::size_t>(c)].clear();
}

glm::quat LocalRotationOf(const Scene& scene, entt::entity e) {
    const Transform* t = scene.registry.try_get<Transform>(e);
    return t ? t->rotation : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

// Whatever pose the bones hold at this moment becomes the rest pose, so anything the face wrote
// earlier should be undone before binding again.
void StoreRests(const Scene& scene, entt::entity entity, FaceState& face) {
    if (face.jaw != entt::null) face.jaw_rest = LocalRotationOf(scene, face.jaw);
    if (face.head != entt::null) {
        glm::vec3 forward = QuatFromBasis(scene.WorldMatrix(entity)) * glm::vec3(0.0f, 0.0f, 1.0f);
        if (face.thigh_left != entt::null && face.thigh_right != entt::null) {
            // The line from left to right thigh, turned a quarter about the vertical, is the way
            // the body faces. With the left thigh at x = 0.1 and the right at x = -0.1, d is
            // (-0.2, 0, 0) and forward becomes (0, 0, 1). Thighs with no horizontal distance keep
            // the entity's own +Z, since normalising a zero vector gives no direction.
            const glm::vec3 d = glm::vec3(scene.WorldMatrix(face.thigh_right)[3]) - glm::vec3(scene.WorldMatrix(face.thigh_left)[3]);
            if (std::sqrt(d.x * d.x + d.z * d.z) > 0.00001f) forward = glm::normalize(glm::vec3(d.z, 0.0f, -d.x));
        }
        // Stored in the head's own space: turning it by the head's world rotation later gives the
        // direction the face points then.
        face.head_forward = glm::inverse(QuatFromBasis(scene.WorldMatrix(face.head))) * forward;
    }
    if (face.eye_left != entt::null) face.eye_left_rest = LocalRotationOf(scene, face.eye_left);
    if (face.eye_right != entt::null) face.eye_right_rest = LocalRotationOf(scene, face.eye_right);
}

} // namespace

std::string NormalizeRigName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return LowerLettersAndDigits(name);
}

int EyeSideOfBone(std::string_view name) {
    const std::string n = NormalizeRigName(name);
    if (!Contains(n, "eye")) return -1;
    // Rejects helpers around the eye, such as "LeftEyelid" or "LeftEyebrow", which would otherwise
    // pass as eyes.
    for (const std::string_view word : {"end", "brow", "lid", "lash", "target", "socket"})
        if (Contains(n, word)) return -1;
    const bool left = Contains(n, "left") || EndsWith(n, "l") || StartsWith(n, "l");
    const bool right = Contains(n, "right") || EndsWith(n, "r") || StartsWith(n, "r");
    // A name marked for neither side ("Eye") or for both ("Left_Eye_R") is refused rather than
    // guessed.
    if (left == right) return -1;
    return left ? 0 : 1;
}

int JawBoneScore(std::string_view name) {
    // Trailing digits are dropped before comparing: "Jaw_01" becomes "jaw" and scores 2,
    // "Lower_Jaw" scores 1 and "Jaw_End" 0.
    std::string n = NormalizeRigName(name);
    while (!n.empty() && n.back() >= '0' && n.back() <= '9') n.pop_back();
    if (n == "jaw") return 2;
    for (const std::string_view end : {"jaw", "jawbone", "jawroot", "jawlower", "jawl", "jawm"})
        if (EndsWith(n, end)) return 1;
    return 0;
}

int ExpressionChannelOfWord(std::string_view word) {
    // Called for every mood of every face each frame: short words are normalised on the stack.
    char buffer[32];
    std::size_t length = 0;
    const std::size_t colon = word.rfind(':');
    const std::string_view tail = colon == std::string_view::npos ? word : word.substr(colon + 1);
    // Keeps the same characters as NormalizeRigName, so a mood word and a rig name are read alike.
    // The buffer is not terminated; only its first `length` characters count.
    for (const char c : tail) {
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (!((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9'))) continue;
        if (length == sizeof buffer) return -1;   // longer than every expression word
        buffer[length++] = lower;
    }
    const std::string_view n(buffer, length);
    if (OneOf(n, {"smile", "happy", "pleased", "friendly"})) return 12;
    if (OneOf(n, {"frown", "sad", "worried", "unhappy"})) return 13;
    if (OneOf(n, {"angry", "mad", "anger", "hostile"})) return 14;
    if (OneOf(n, {"surprised", "surprise", "scared", "afraid", "shocked"})) return 15;
    return -1;
}

int FaceChannelOfTarget(std::string_view name) {
    const std::string n = NormalizeRigName(name);
    for (const TargetGroup& group : kTargetGroups)
        if (OneOf(n, group.names)) return group.channel;
    return -1;
}

float FaceSpeech::NextRandom() {
    // The unsigned product wraps modulo 2^32, which the generator relies on. Every draw advances
    // the one state all faces share, so an added draw changes all later ones.
    random = random * 1664525u + 1013904223u;
    // Uses the upper 24 bits, as the low bits of such a generator repeat quickly. The divisor is
    // 2^24 - 1, so both 0 and 1 can come out.
    return static_cast<float>(static_cast<double>(random >> 8) / 16777215.0);
}

FaceState* FaceSpeech::GetOrCreateFace(Scene& scene, entt::entity entity, bool create) {
    if (entity == entt::null || !scene.registry.valid(entity)) return nullptr;
    auto it = faces.find(entity);
    if (it == faces.end()) {
        if (!create) return nullptr;
        it = faces.emplace(entity, FaceState{}).first;
        // The first blink comes 0.5 to 3.5 seconds after creation, so faces made together do not
        // blink in step.
        it->second.blink_timer = 0.5f + 3.0f * NextRandom();
    }
    // Clearing `bound` is enough to have a face searched again at its next request, even one
    // without `create`. The returned pointer survives other faces being added, but not the removal
    // of this one.
    if (!it->second.bound) BindFace(scene, entity, it->second);
    return &it->second;
}

void FaceSpeech::BindFace(Scene& scene, entt::entity entity, FaceState& face) {
    // Set even if nothing is found below, so a character without face parts is not searched again
    // at each request.
    face.bound = true;
    face.channels.Clear();
    face.morph_plan = FaceMorphPlan{};
    face.target_names.clear();
    face.uses_face_rig = false;
    // The order matters: the skeleton's head takes precedence over the name search, the rig clears
    // channels that search filled, and the rests need the final bones.
    FindHumanoidParts(scene, entity, face);
    SearchSubtree(scene, entity, face);
    JoinArkitRig(scene, entity, face);
    StoreRests(scene, entity, face);
}

void FaceSpeech::ResetForScene() {
    ResetFaceCaptureState(face_captures);
    // Ends every pointer handed out by GetOrCreateFace.
    faces.clear();
    lines.clear();
    voices.clear();
    ended_lines.clear();
    last_subtitle.clear();
    bubble_count = 0;
}

} // namespace kx
