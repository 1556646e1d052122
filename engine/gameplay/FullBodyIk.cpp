// Full-body IK: a multi-end FABRIK over the bones that join the hips to both hands, both feet
// and the head, pulling them toward up to five goals at once; feet without goals can stay put.
#include <algorithm>
#include <unordered_map>

#include "gameplay/CharacterIk.h"
#include "gameplay/IkDetail.h"
#include "scene/Entity.h"

namespace kx {

using namespace ik;

namespace {

// Weights at or below this count as zero, both for a single effector and for the whole solve.
constexpr float kIdle = 0.001f;
constexpr float kNudge = 1e-7f;

// The tiny offset gives two coinciding points a direction, where normalizing a zero vector would
// give NaN and spread it through the chain.
glm::vec3 Nudged(const glm::vec3& d) { return glm::normalize(d + glm::vec3(kNudge)); }

struct Node {
    entt::entity bone{entt::null};
    int parent = -1;
    glm::vec3 goal{0.0f};
    bool has_goal = false;
    std::vector<int> children;
};

// A parent is added before its children, so node 0 is the hips and a parent's index is lower than
// its child's. The solver relies on this: counting down visits children first, counting up visits
// parents first.
struct Tree {
    std::vector<Node> nodes;
    std::unordered_map<entt::entity, int> index;

    int Add(entt::entity bone, int parent) {
        const auto found = index.find(bone);
        // Paths that share bones, such as the spine for both arms and the head, meet in one node
        // here, and that node then gets several children.
        if (found != index.end()) return found->second;
        const int at = static_cast<int>(nodes.size());
        Node node;
        node.bone = bone;
        node.parent = parent;
        nodes.push_back(std::move(node));
        if (parent >= 0) nodes[parent].children.push_back(at);
        index.emplace(bone, at);
        return at;
    }
};

// The bones from the hips down to `end` become nodes; the end's node index.
int AddEffectorPath(const Scene& scene, Tree& tree, entt::entity hips, entt::entity end) {
    std::vector<entt::entity> walked;
    for (entt::entity at = end; at != entt::null && at != hips && walked.size() < 64; at = scene.ParentOf(at))
        walked.push_back(at);
    // The walk went upward from the end, so it is replayed in reverse to add each parent before
    // its child.
    int parent = 0;
    for (auto it = walked.rbegin(); it != walked.rend(); ++it) parent = tree.Add(*it, parent);
    return parent;
}

// The rotation carrying a node's first two children from their start offsets to working ones.
glm::quat CarryRotation(const std::vector<glm::vec3>& start, const std::vector<glm::vec3>& work,
                        const std::vector<float>& length, int node, int c0, int c1) {
    const glm::quat from = BasisFromTwoVectors(start[c0] - start[node], start[c1] - start[node]);
    const glm::quat to = BasisFromTwoVectors(Nudged(work[c0] - work[node]) * length[c0],
                                             Nudged(work[c1] - work[node]) * length[c1]);
    return NormalizedOrIdentity(to * glm::inverse(from));
}

} // namespace

// Builds a frame with x along `a` and y normal to the plane of both vectors: a = (1,0,0) and b =
// (0,1,0) give y = (0,0,1) and z = (0,-1,0). Parallel vectors span no plane, so a fixed slanted
// direction stands in for `b`.
glm::quat BasisFromTwoVectors(const glm::vec3& a, const glm::vec3& b) {
    if (!(glm::length(a) > 0.0f)) return kIdentity;
    const glm::vec3 x = glm::normalize(a);
    glm::vec3 y = glm::cross(a, b);
    if (!(glm::length(y) > 1e-6f)) y = glm::cross(a, glm::vec3(0.3f, 1.0f, 0.1f));
    if (!(glm::length(y) > 0.0f)) return kIdentity;
    y = glm::normalize(y);
    return NormalizedOrIdentity(glm::quat_cast(glm::mat3(x, y, glm::cross(x, y))));
}

void SolveFullBodyIk(Scene& scene, CharacterIK& ik, float dt) {
    for (IkTarget& effector : ik.effectors) effector.UpdateWeight(dt);
    const float goal = ik.full_body ? std::clamp(ik.full_body_weight, 0.0f, 1.0f) : 0.0f;
    const float step = std::max(0.0f, 5.0f * dt);
    // The weight moves by at most 5 per second, so a full fade takes 0.2 s. A NaN weight is
    // treated as 0, as it would otherwise stay in the current value for good.
    ik.full_body_current += std::clamp((std::isfinite(goal) ? goal : 0.0f) - ik.full_body_current, -step, step);
    if (ik.full_body_current <= kIdle || !Alive(scene, ik.bones.hips)) return;

    const entt::entity ends[5] = {ik.bones.arms[0].end, ik.bones.arms[1].end, ik.bones.legs[0].end,
                                  ik.bones.legs[1].end, ik.bones.head};
    Tree tree;
    tree.Add(ik.bones.hips, -1);
    bool is_goal[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (!Alive(scene, ends[i])) continue;
        const IkTarget& effector = ik.effectors[i];
        const bool foot = i == 2 || i == 3;
        // A pinned foot uses its present position as goal, which holds it in place while the hips
        // move. It isn't marked in is_goal, so it takes no target rotation at the end.
        const bool pinned = foot && effector.current <= kIdle && ik.pin_feet;
        is_goal[i] = effector.current > kIdle;
        if (!pinned && !is_goal[i]) continue;
        const glm::vec3 present = Position(scene, ends[i]);
        const glm::vec3 point = pinned ? present
                                       : present * (1.0f - effector.current) +
                                             IkTargetPosition(scene, effector) * effector.current;
        if (!Finite(point)) {  // a goal that isn't finite is left out this frame
            is_goal[i] = false;
            continue;
        }
        Node& node = tree.nodes[AddEffectorPath(scene, tree, ik.bones.hips, ends[i])];
        node.goal = point;
        node.has_goal = true;
    }
    const std::size_t count = tree.nodes.size();
    if (count < 2) return;

    std::vector<glm::vec3> work(count), start(count);
    std::vector<glm::quat> rotation(count);
    std::vector<float> length(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        start[i] = work[i] = Position(scene, tree.nodes[i].bone);
        rotation[i] = scene.WorldRotation(tree.nodes[i].bone);
        if (tree.nodes[i].parent >= 0) length[i] = glm::length(start[i] - start[tree.nodes[i].parent]);
    }
    std::vector<glm::vec3> pull(count);
    std::vector<int> pulls(count);
    for (std::int32_t round = 0; round < ik.iterations; ++round) {
        std::fill(pull.begin(), pull.end(), glm::vec3(0.0f));
        std::fill(pulls.begin(), pulls.end(), 0);
        // Leaves to hips: each child proposes a spot for its parent at bone length from itself,
        // and a joint takes the average. Proposals at heights 1.0 and 1.2 put it at 1.1. The hips
        // aren't fixed, so they move too.
        for (std::size_t i = count; i-- > 0;) {
            const Node& node = tree.nodes[i];
            if (node.has_goal && node.children.empty())
                work[i] = node.goal;
            else if (pulls[i] > 0)
                work[i] = pull[i] / static_cast<float>(pulls[i]);
            if (node.parent >= 0) {
                pull[node.parent] += work[i] + length[i] * Nudged(work[node.parent] - work[i]);
                ++pulls[node.parent];
            }
        }
        // Hips to leaves: children go back to their bone lengths. At a branch they turn as one
        // rigid group led by the first two, so shoulders and neck keep their spacing.
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<int>& children = tree.nodes[i].children;
            if (children.size() >= 2) {
                const glm::quat carry = CarryRotation(start, work, length, static_cast<int>(i), children[0], children[1]);
                for (int c : children) work[c] = work[i] + carry * (start[c] - start[i]);
            } else if (children.size() == 1) {
                const int c = children[0];
                work[c] = work[i] + length[c] * Nudged(work[c] - work[i]);
            }
        }
    }

    PoseSnapshot snapshot;
    // The snapshot has to be taken before the first write below, as BlendBack needs the pose from
    // before the solve.
    for (const Node& node : tree.nodes) snapshot.Add(scene, node.bone);
    std::vector<glm::quat> posed(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<int>& children = tree.nodes[i].children;
        if (children.size() >= 2)
            posed[i] = CarryRotation(start, work, length, static_cast<int>(i), children[0], children[1]) * rotation[i];
        else if (children.size() == 1)
            posed[i] = RotationBetweenDirections(start[children[0]] - start[i], work[children[0]] - work[i]) * rotation[i];
        else
            posed[i] = rotation[i];
    }
    // Position first, then rotations from the hips outward, so that turning a parent doesn't
    // disturb a child that was already set.
    scene.SetWorldPosition(ik.bones.hips, work[0]);
    for (std::size_t i = 0; i < count; ++i) scene.SetWorldRotation(tree.nodes[i].bone, posed[i]);
    for (int i = 0; i < 5; ++i)
        if (is_goal[i] && tree.index.count(ends[i])) FollowTargetRotation(scene, ik.effectors[i], ends[i]);
    snapshot.BlendBack(scene, ik.full_body_current);
}

} // namespace kx
