// Which way a character's body faces, found from the names of its skeleton's bones.
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Characters.h"

namespace kx {

namespace {

// Estimates a character's horizontal facing from where its named bones stand in the world.
// EstimateFront gathers the skin joints at or below an entity and tries the line from tail to head
// first, then the direction from the toes' parents to the toes. SkeletonForward returns that world
// direction, worked out anew on each call. FrontRotation turns it into a yaw in the entity's own
// axes and stores it as a BodyFront, which later calls return without another estimate.
constexpr int kMaxParentLinks = 64;

// A bone's key: its name without a namespace prefix (up to the first ':'), lower-cased (ASCII).
std::string BoneKey(const Registry& registry, entt::entity e) {
    const NameComponent* nc = registry.try_get<NameComponent>(e);
    if (!nc) return {};
    std::string key = nc->name;
    // Cuts at the first colon only: "rig:LeftToe" becomes "lefttoe", and "a:b:Head" becomes
    // "b:head".
    if (const auto colon = key.find(':'); colon != std::string::npos) key.erase(0, colon + 1);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

bool Has(const std::string& key, const char* text) { return key.find(text) != std::string::npos; }

// The joints of every Skin held by the entity or by one of its descendants (found by walking
// up from the skin's entity), each once, alive ones only.
std::vector<entt::entity> CollectBones(Registry& registry, entt::entity root) {
    std::vector<entt::entity> bones;
    std::unordered_set<std::uint32_t> seen;
    registry.view<Skin>().each([&](entt::entity holder, const Skin& skin) {
        bool under = holder == root;
        entt::entity cur = holder;
        // The limit bounds the walk if the links form a loop; a skin more than 64 links below the
        // root isn't found.
        for (int i = 0; i < kMaxParentLinks && !under; ++i) {
            const Parent* link = registry.try_get<Parent>(cur);
            if (!link) break;
            cur = link->parent;
            if (entt::to_integral(cur) == entt::to_integral(root)) under = true;
        }
        if (!under) return;
        for (entt::entity j : skin.joints) {
            if (!registry.valid(j)) continue;
            // Skins can share joints; counting a shared one twice would pull the averages toward
            // it.
            if (seen.insert(entt::to_integral(j)).second) bones.push_back(j);
        }
    });
    return bones;
}

} // namespace

// Reads world matrices as they are now, so the result follows the current pose. `valid` stays
// false when neither method finds a clear direction.
FrontEstimate Scene::EstimateFront(entt::entity e) const {
    FrontEstimate out;
    if (!registry.valid(e)) return out;
    // The view is not const-callable; the walk only reads.
    Registry& reg = const_cast<Registry&>(registry);
    const std::vector<entt::entity> bones = CollectBones(reg, e);

    auto parentOf = [&](entt::entity b) -> entt::entity {
        const Parent* link = registry.try_get<Parent>(b);
        if (!link || !registry.valid(link->parent)) return entt::null;
        return link->parent;
    };

    // Sums of world x and z; height is left out because only the horizontal facing matters.
    glm::vec2 head(0.0f), tail(0.0f);
    int heads = 0, tails = 0;
    for (entt::entity b : bones) {
        const std::string key = BoneKey(registry, b);
        // "end" and "top" rule out marker bones such as "HeadTop_End", which would shift the
        // average away from the head itself.
        if (Has(key, "head") && !Has(key, "end") && !Has(key, "top")) {
            const glm::vec3 p(WorldMatrix(b)[3]);
            head += glm::vec2(p.x, p.z);
            ++heads;
        } else if (Has(key, "tail") && !Has(key, "pony")) {
            const entt::entity p = parentOf(b);
            const std::string parentKey = p == entt::null ? std::string() : BoneKey(registry, p);
            // Counts only where a tail starts: "tail2" under "tail1" is skipped, so a long tail
            // doesn't weigh more with each bone.
            if (!Has(parentKey, "tail")) {
                const glm::vec3 w(WorldMatrix(b)[3]);
                tail += glm::vec2(w.x, w.z);
                ++tails;
            }
        }
    }
    if (heads > 0 && tails > 0) {
        const glm::vec2 d = head / static_cast<float>(heads) - tail / static_cast<float>(tails);
        const float len = glm::length(d);
        // Head and tail nearly above one another give no reliable direction, so the toes decide. A
        // head at (0, 1) and a tail at (0, -1) in x and z give a length of 2 and the direction (0,
        // 0, 1).
        if (len >= 0.05f) {
            out.direction = glm::vec3(d.x / len, 0.0f, d.y / len);
            out.valid = true;
            return out;
        }
    }

    glm::vec2 sum(0.0f);
    int toes = 0;
    for (entt::entity b : bones) {
        const std::string key = BoneKey(registry, b);
        if (!Has(key, "toe") || Has(key, "end")) continue;
        const entt::entity p = parentOf(b);
        if (p == entt::null) continue;
        const glm::vec3 bw(WorldMatrix(b)[3]);
        const glm::vec3 pw(WorldMatrix(p)[3]);
        // Each toe adds its offset from its parent, normally the foot. Feet turned outward by the
        // same angle cancel sideways and leave the middle direction.
        sum += glm::vec2(bw.x - pw.x, bw.z - pw.z);
        ++toes;
    }
    if (toes > 0) {
        const float len = glm::length(sum);
        // The limit grows with the count because the offsets are summed, not averaged: two toes
        // need a sum of at least 0.02.
        if (len >= 0.01f * static_cast<float>(toes)) {
            out.direction = glm::vec3(sum.x / len, 0.0f, sum.y / len);
            out.valid = true;
        }
    }
    return out;
}

std::optional<glm::vec3> Scene::SkeletonForward(entt::entity root) const {
    const FrontEstimate front = EstimateFront(root);
    if (!front.valid) return std::nullopt;
    return front.direction;
}

glm::quat Scene::FrontRotation(entt::entity e) {
    const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);
    if (!registry.valid(e)) return identity;
    // The stored rotation wins even if the skeleton or pose has changed; a new estimate needs the
    // BodyFront removed first.
    if (const BodyFront* stored = registry.try_get<BodyFront>(e)) return stored->rotation;

    glm::quat rotation = identity;
    if (registry.any_of<NavAgent, CharacterAnimation>(e)) {
        const FrontEstimate est = EstimateFront(e);
        if (est.valid) {
            const glm::mat4 w = WorldMatrix(e);
            const glm::vec3 d = est.direction;
            // The parts of the direction along the entity's world x and z axes; normalising the
            // axes takes out the scale.
            const float u = glm::dot(d, glm::normalize(glm::vec3(w[0])));
            const float h = glm::dot(d, glm::normalize(glm::vec3(w[2])));
            const float c = std::sqrt(u * u + h * h);
            if (c > 0.001f) {  // also false for NaN from a degenerate matrix
                // The yaw about y that turns local -z to the body's front. A body facing -z gives
                // 0, and one facing +x (u = 1, h = 0) gives minus a quarter turn.
                const float theta = std::atan2(-u / c, -h / c);
                const float quarter = 1.57079637f;
                const float snapped = std::round(theta / quarter) * quarter;
                // Within about 20 degrees of a quarter turn the angle is taken as exact, which
                // absorbs a slightly turned pose: 75 degrees becomes 90, while 60 stays 60.
                const float angle = std::fabs(theta - snapped) < 0.34906584f ? snapped : theta;
                if (std::fabs(angle) > 1e-4f) {
                    rotation = glm::quat(std::cos(angle * 0.5f), 0.0f, std::sin(angle * 0.5f), 0.0f);
                }
            }
        }
    }
    // Also stores the identity for entities that aren't characters or gave no estimate, so they
    // aren't examined again. The early return above ensures there is no BodyFront yet, as emplace
    // requires.
    registry.emplace<BodyFront>(e, BodyFront{rotation});
    return rotation;
}

} // namespace kx
