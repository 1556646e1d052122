// Where a character's eyes are: an explicit eye spot, its eye bones, its head (and head top), or
// its navigation agent's height; the bones are found once by name and kept in a kx::EyeRig.
#include <algorithm>
#include <string>

#include "gameplay/CharacterIk.h"
#include "gameplay/IkDetail.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Characters.h"

namespace kx {

using namespace ik;

namespace {

// Scene::EyePosition tries its sources from the most exact to the roughest and returns at the
// first that gives a point. The bone search is done by DiscoverEyeRig, which stores entity handles
// in the character's EyeRig, while bone positions are read anew on each call so that they follow
// the animation. A search that finds nothing is remembered too, and it runs again once a stored
// handle goes stale.
constexpr std::size_t kMaxListing = 4096;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The entity and its descendants breadth first, children in the order of the parent-link storage.
std::vector<entt::entity> Listing(const Scene& scene, entt::entity root) {
    std::vector<entt::entity> list{root};
    // Indexed because the list grows while it is walked. The limit is tested before a parent is
    // expanded, so the last parent's children can take the list past it.
    for (std::size_t i = 0; i < list.size() && list.size() < kMaxListing; ++i)
        for (entt::entity child : scene.Children(list[i])) list.push_back(child);
    return list;
}

void DiscoverEyeRig(const Scene& scene, entt::entity root, EyeRig& rig) {
    rig = EyeRig{};
    // Set before anything is found, so a character without eye bones isn't searched again on each
    // call.
    rig.found = true;
    const std::vector<entt::entity> listed = Listing(scene, root);
    int eyes = 0;
    for (entt::entity e : listed) {
        if (eyes >= 2) break;
        // The root is skipped since a character's own name may contain "eye", and entities with a
        // mesh aren't taken as bones.
        if (e == root || scene.registry.all_of<MeshRenderer>(e)) continue;
        const NameComponent* name = scene.registry.try_get<NameComponent>(e);
        // The first match goes to left whichever side it is on; the midpoint comes out the same
        // either way.
        if (!name || !IsEyeBoneName(name->name)) continue;
        (eyes++ == 0 ? rig.left : rig.right) = e;
    }
    HumanoidBones bones;
    if (FindHumanoidBones(scene, root, bones) && bones.head != entt::null) {
        rig.head = bones.head;
        for (entt::entity e : listed) {
            const Parent* link = scene.registry.try_get<Parent>(e);
            const NameComponent* name = scene.registry.try_get<NameComponent>(e);
            // Takes direct children of the head alone; with several matches the last one stays.
            if (link && link->parent == rig.head && name && Lower(name->name).find("top") != std::string::npos)
                rig.head_top = e;
        }
    }
    // Copied at discovery, so a later change to the agent's height has no effect until the next
    // search.
    if (const NavAgent* agent = scene.registry.try_get<NavAgent>(root)) rig.height = agent->height;
}

// A null handle means the bone was never found, which isn't stale; otherwise its absence would
// restart the search each time.
bool Stale(const Scene& scene, entt::entity e) { return e != entt::null && !scene.registry.valid(e); }

} // namespace

// "LeftEye" passes, while "EyeBrow_L" and "eyelid" contain an excluded word and fail.
bool IsEyeBoneName(std::string_view name) {
    const std::string lower = Lower(name);
    if (lower.size() < 3 || lower.find("eye") == std::string::npos) return false;
    for (const char* word : {"brow", "lid", "lash", "lens", "blink", "look", "wide", "squint", "target"})
        if (lower.find(word) != std::string::npos) return false;
    return true;
}

// On false, out holds the entity's origin if the entity is valid and is untouched if it isn't. An
// EyeSpot's point is returned as stored, without applying the world matrix.
bool Scene::EyePosition(entt::entity e, glm::vec3& out) {
    if (e == entt::null || !registry.valid(e)) return false;
    const glm::mat4 world = WorldMatrix(e);
    out = glm::vec3(world[3]);
    if (const EyeSpot* spot = registry.try_get<EyeSpot>(e)) {
        out = spot->point;
        return true;
    }
    EyeRig& rig = registry.get_or_emplace<EyeRig>(e);
    if (!rig.found || Stale(*this, rig.head) || Stale(*this, rig.left) || Stale(*this, rig.right) ||
        Stale(*this, rig.head_top))
        DiscoverEyeRig(*this, e, rig);
    if (rig.left != entt::null) {
        const glm::vec3 left = Position(*this, rig.left);
        // right is filled after left, so a lone eye is in left and is used by itself.
        out = rig.right == entt::null ? left : (left + Position(*this, rig.right)) * 0.5f;
        return true;
    }
    if (rig.head != entt::null) {
        const glm::vec3 head = Position(*this, rig.head);
        if (rig.head_top != entt::null) {
            const glm::vec3 top = Position(*this, rig.head_top);
            if (glm::distance(head, top) > 0.02f) {
                // 45% of the way from head to top: heights of 1.60 and 1.80 give 1.69. A top
                // within 2 cm of the head is ignored.
                out = 0.55f * head + 0.45f * top;
                return true;
            }
        }
        // The length of the matrix's Y column is the character's vertical scale, so at a scale of
        // 2 the lift is 0.18. It goes along world up even when the character leans.
        out = head + glm::vec3(0.0f, 0.09f * std::max(0.01f, glm::length(glm::vec3(world[1]))), 0.0f);
        return true;
    }
    if (rig.height > 0.0f) {
        // A height of 1.8 puts the eyes 1.674 above the entity's origin.
        out = glm::vec3(world[3]) + glm::vec3(0.0f, 0.93f * rig.height, 0.0f);
        return true;
    }
    return false;
}

} // namespace kx
