// The scene's index of children by parent, and the children list scripts read from it.
#include <algorithm>
#include <unordered_set>

#include "scene/Scene.h"

namespace kx {

// Files `e` under its parent's handle with its place in that list, so Remove needn't search. The
// parent isn't checked for validity here.
void ChildIndex::Add(Registry& registry, entt::entity e) {
    const Parent* link = registry.try_get<Parent>(e);
    if (!link) return;
    const std::uint32_t child = entt::to_integral(e);
    // Remove goes by the recorded parent, not the component, so a child whose link already names a
    // new parent still leaves its old list. Without this it would be listed twice.
    if (indexed_.count(child)) Remove(registry, e);
    const std::uint32_t parent = entt::to_integral(link->parent);
    std::vector<entt::entity>& list = lists_[parent];
    // The slot is the list's size before the push, so this must come before push_back.
    indexed_.emplace(child, Entry{parent, list.size()});
    list.push_back(e);
}

// Constant time, at the cost of order: taking A from {A, B, C} moves C into slot 0 and leaves {C,
// B}, with C's entry set to 0.
void ChildIndex::Remove(Registry&, entt::entity e) {
    const auto it = indexed_.find(entt::to_integral(e));
    if (it == indexed_.end()) return;
    const auto list = lists_.find(it->second.parent);
    if (list != lists_.end() && it->second.slot < list->second.size()) {
        // The last child takes the freed place and learns it.
        std::vector<entt::entity>& children = list->second;
        const size_t slot = it->second.slot;
        children[slot] = children.back();
        children.pop_back();
        // When `e` was the last child, `slot` equals the new size and no entry needs changing.
        if (slot < children.size()) indexed_[entt::to_integral(children[slot])].slot = slot;
        if (children.empty()) lists_.erase(list);
    }
    indexed_.erase(entt::to_integral(e));
}

void ChildIndex::Clear() {
    lists_.clear();
    indexed_.clear();
}

// The pointer reaches into the index. Removing a parent's last child erases its list, so don't
// keep the pointer across changes.
const std::vector<entt::entity>* ChildIndex::ChildrenOf(entt::entity parent) const {
    const auto it = lists_.find(entt::to_integral(parent));
    return it == lists_.end() ? nullptr : &it->second;
}

entt::entity Scene::ParentOf(entt::entity e) const {
    const Parent* link = registry.try_get<Parent>(e);
    if (!link || !registry.valid(link->parent)) return entt::null;
    return link->parent;
}

std::vector<entt::entity> Scene::Children(entt::entity e) const {
    std::vector<entt::entity> children;
    const Storage<Parent>* links = registry.find_storage<Parent>();
    if (!links || e == entt::null) return children;
    if (!child_index) {
        for (entt::entity child : *links)
            if (links->get(child).parent == e) children.push_back(child);
        return children;
    }
    const std::vector<entt::entity>* listed = child_index->ChildrenOf(e);
    if (!listed) return children;
    // A link written in place, past the storage's signals, is not taken on the index's word.
    for (entt::entity child : *listed) {
        const Parent* link = links->try_get(child);
        if (link && link->parent == e) children.push_back(child);
    }
    // Highest storage index first, so the order doesn't depend on how the index's removals
    // shuffled its lists.
    std::sort(children.begin(), children.end(),
              [links](entt::entity a, entt::entity b) { return links->index(a) > links->index(b); });
    return children;
}

std::vector<entt::entity> Scene::Descendants(entt::entity e) const {
    std::vector<entt::entity> out;
    if (e == entt::null || !registry.valid(e)) return out;
    // The result begins with `e` itself when it has a Parent, which is why DestroyTree passes over
    // `e` in its loop.
    if (registry.all_of<Parent>(e)) out.push_back(e);
    // Breadth first from the children; a link cycle can't make the walk go round.
    std::unordered_set<std::uint32_t> seen{entt::to_integral(e)};
    std::vector<entt::entity> frontier{e};
    while (!frontier.empty()) {
        std::vector<entt::entity> next;
        for (entt::entity at : frontier)
            for (entt::entity child : Children(at))
                if (seen.insert(entt::to_integral(child)).second) {
                    out.push_back(child);
                    next.push_back(child);
                }
        frontier.swap(next);
    }
    return out;
}

void Scene::DestroyTree(entt::entity e) {
    if (e == entt::null || !registry.valid(e)) return;
    // Gathered before anything is destroyed, since the walk needs the links. The reverse of
    // breadth first then destroys deeper entities before those above them, and `e` last.
    const std::vector<entt::entity> below = Descendants(e);
    for (auto it = below.rbegin(); it != below.rend(); ++it)
        if (*it != e && registry.valid(*it)) registry.destroy(*it);
    registry.destroy(e);
}

} // namespace kx
