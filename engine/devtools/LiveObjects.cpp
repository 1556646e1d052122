// The "objects" edit: a prepared .glb spawned as fresh entities, each edited name either moving
// its fresh components onto the level's objects of that name (which keep their identity) or
// staying as a new object under its parent; the fresh entities not used go again.
#include <chrono>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "devtools/LiveEdits.h"
#include "devtools/LiveJson.h"
#include "gameplay/Navigation.h"
#include "physics/PhysicsWorld.h"
#include "scene/Components.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace {

using nlohmann::json;
using EntitySet = std::unordered_set<entt::entity, EntityHash>;

// The milliseconds since it was made or last asked.
class StepClock {
public:
    double Lap() {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
        return ms;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// One objects edit's working state, from reading the message to the reply.
class ObjectsEdit {
public:
    ObjectsEdit(LiveEdits& edits, LiveEditContext& context, const LiveEdits::EntityList* within)
        : edits_(edits), context_(context), scene_(context.scene), within_(within) {}

    std::string Run(const json& message, const std::shared_ptr<PreparedGltf>& gltf, json& reply);

private:
    void ReadMessage(const json& message);
    bool FindExisting();
    void CollectFresh(const std::vector<entt::entity>& roots);
    void UseFresh(const std::string& name, entt::entity w);
    void Replace(const std::string& name, entt::entity w, const std::vector<entt::entity>& targets);
    void DropReplacedChildren(entt::entity g, const std::string& name, const std::set<std::string>& incoming);
    void Create(const std::string& name, entt::entity w);
    void PlaceUnderParent(entt::entity w, const std::string& parentName);
    void Keep(entt::entity e);
    void Destroy(entt::entity e);
    void RemoveUnused();
    void FinishChanged();

    LiveEdits& edits_;
    LiveEditContext& context_;
    Scene& scene_;
    const LiveEdits::EntityList* within_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::string> parentOf_;
    std::set<std::string> markedNew_;
    std::set<std::string> edited_;
    bool keepMaterials_ = false;
    LiveEdits::ObjectsByName existing_;
    ChildrenMap children_;
    std::vector<entt::entity> fresh_;
    EntitySet freshSet_;
    std::unordered_map<std::string, entt::entity> freshByName_;
    EntitySet kept_;
    std::vector<entt::entity> changed_;
    std::vector<entt::entity> replaced_;  // the level's objects that took a fresh one's components
    std::vector<entt::entity> colliders_;
    std::unique_ptr<FirstMeshIndex> instances_;  // made at the first replace
    int32_t updated_ = 0;
    int32_t created_ = 0;
};

void ObjectsEdit::ReadMessage(const json& message) {
    names_ = LiveEdits::ObjectNames(message, "objects");
    edited_.insert(names_.begin(), names_.end());
    if (const json* list = livejson::Find(message, "objects"); list && list->is_array())
        for (const json& element : *list) {
            if (!element.is_object()) continue;
            const std::string name = livejson::String(element, "name");
            parentOf_[name] = livejson::String(element, "parent");
            if (livejson::Bool(element, "new")) markedNew_.insert(name);
        }
    keepMaterials_ = livejson::Bool(message, "keep_materials");
}

// The level's objects of each edited name, found before anything is spawned; whether any was.
bool ObjectsEdit::FindExisting() {
    existing_ = LiveEdits::FindObjectsOfNames(context_, edited_, within_);
    return !existing_.empty();
}

void ObjectsEdit::CollectFresh(const std::vector<entt::entity>& roots) {
    children_ = ChildrenByParent(scene_);
    for (entt::entity root : roots) SubtreeOf(children_, root, fresh_);
    for (entt::entity e : fresh_) {
        freshSet_.insert(e);
        freshByName_.emplace(NameOf(scene_, e), e);  // the first of a name wins
    }
}

void ObjectsEdit::UseFresh(const std::string& name, entt::entity w) {
    const std::vector<entt::entity>& targets = existing_[name];
    if (!targets.empty()) {
        Replace(name, w, targets);
    } else if (!within_ && (markedNew_.count(name) || !context_.Streams())) {
        Create(name, w);
    }
    // Otherwise the object isn't loaded in a streamed level: the edit is recorded for its cell.
}

void ObjectsEdit::Replace(const std::string& name, entt::entity w, const std::vector<entt::entity>& targets) {
    for (entt::entity target : targets) {
        if (!scene_.registry.valid(target)) continue;
        if (!instances_) instances_ = std::make_unique<FirstMeshIndex>(scene_);
        edits_.TransferComponents(w, target, context_, colliders_, keepMaterials_, instances_.get());
        replaced_.push_back(target);
        ++updated_;
    }
    const entt::entity g = targets.front();
    if (!scene_.registry.valid(g)) return;
    std::vector<entt::entity> incoming;
    std::set<std::string> incomingNames;
    if (const auto it = children_.find(w); it != children_.end())
        for (entt::entity child : it->second)
            if (!edited_.count(NameOf(scene_, child))) {
                incoming.push_back(child);
                incomingNames.insert(NameOf(scene_, child));
            }
    DropReplacedChildren(g, name, incomingNames);
    for (entt::entity child : incoming) {
        scene_.registry.emplace_or_replace<Parent>(child, Parent{g});
        Keep(child);
    }
}

// The old children the file brings again go, with the numbered copies and breakable pieces.
void ObjectsEdit::DropReplacedChildren(entt::entity g, const std::string& name, const std::set<std::string>& incoming) {
    const auto it = children_.find(g);
    if (it == children_.end()) return;
    for (entt::entity child : it->second) {
        if (!scene_.registry.valid(child)) continue;
        const std::string& childName = NameOf(scene_, child);
        if (scene_.registry.all_of<BreakablePiece>(child) || incoming.count(childName) || IsNumberedCopy(childName, name))
            Destroy(child);
    }
}

void ObjectsEdit::Create(const std::string& name, entt::entity w) {
    Keep(w);
    const auto parent = parentOf_.find(name);
    if (parent != parentOf_.end() && !parent->second.empty()) PlaceUnderParent(w, parent->second);
    ++created_;
}

// Under the level's first object of that name that isn't fresh, keeping its place in the world;
// at the root when the level has none. A parent that is itself an edited object counts as the
// level's object it updates.
void ObjectsEdit::PlaceUnderParent(entt::entity w, const std::string& parentName) {
    entt::entity parent = entt::null;
    for (entt::entity e : LiveEdits::FindObjects(context_, parentName))
        if (!freshSet_.count(e)) {
            parent = e;
            break;
        }
    if (parent == entt::null) return;
    scene_.UpdateWorldTransforms();
    const glm::mat4 world = scene_.WorldMatrix(w);
    scene_.registry.emplace_or_replace<Parent>(w, Parent{parent});
    scene_.UpdateWorldTransforms();
    scene_.SetWorldMatrix(w, world);
}

void ObjectsEdit::Keep(entt::entity e) {
    std::vector<entt::entity> subtree;
    SubtreeOf(children_, e, subtree);
    for (entt::entity kept : subtree)
        if (kept_.insert(kept).second) changed_.push_back(kept);
}

// Through the script host, so a script holding the object reads it as gone; without a running
// script state no script can hold it, and the scene removes it.
void ObjectsEdit::Destroy(entt::entity e) {
    if (context_.scripts) context_.scripts->DestroyEntity(e);
    if (scene_.registry.valid(e)) scene_.DestroyTree(e);
}

void ObjectsEdit::RemoveUnused() {
    // A kept object under a fresh one that goes stays where it is in the world.
    for (entt::entity e : changed_) {
        const entt::entity parent = scene_.ParentOf(e);
        if (parent != entt::null && freshSet_.count(parent) && !kept_.count(parent)) scene_.Unparent(e);
    }
    for (entt::entity e : fresh_)
        if (!kept_.count(e) && scene_.registry.valid(e)) scene_.registry.destroy(e);
    scene_.ForgetRemovedEntities();
}

// The kept objects' bodies, agents, vehicles and scripts, made as a level start makes them. A
// replaced object's body was made again, which took its vehicle along: the vehicle is made again
// on the new body. Its agent stays as the game has it (in the crowd, or taken out of it).
void ObjectsEdit::FinishChanged() {
    scene_.UpdateWorldTransforms();
    for (entt::entity e : changed_) {
        if (!scene_.registry.valid(e)) continue;
        if (scene_.registry.all_of<PhysicsBody>(e)) colliders_.push_back(e);
        if (scene_.registry.all_of<NavAgent>(e)) context_.navigation.AddAgent(scene_, e);
    }
    edits_.RebuildColliders(colliders_, context_);
    for (entt::entity e : changed_) {
        if (!scene_.registry.valid(e)) continue;
        if (scene_.registry.all_of<Vehicle>(e)) context_.physics.CreateVehicle(scene_, e);
        if (scene_.registry.all_of<Script>(e) && context_.scripts) context_.scripts->AttachScriptFile(e);
    }
    for (entt::entity e : replaced_) {
        if (!scene_.registry.valid(e)) continue;
        if (scene_.registry.all_of<Vehicle>(e)) context_.physics.RebuildVehicle(scene_, e);
    }
}

std::string ObjectsEdit::Run(const json& message, const std::shared_ptr<PreparedGltf>& gltf, json& reply) {
    StepClock clock;
    ReadMessage(message);
    if (!FindExisting() && within_) return {};  // nothing of this edit is in the cell
    const std::vector<entt::entity> roots = gltf ? SpawnPreparedGltf(scene_, gltf, entt::null) : std::vector<entt::entity>{};
    // Blender's glTF exporter leaves lamps out unless asked: a lamp sent alone comes as nothing.
    if (roots.empty())
        return "the .glb had no objects (Blender's glTF export leaves lamps out unless its \"Punctual Lights\" option is on)";
    edits_.objects_steps.spawn = clock.Lap();
    CollectFresh(roots);
    for (const std::string& name : names_) {
        const auto w = freshByName_.find(name);
        if (w != freshByName_.end()) UseFresh(name, w->second);
    }
    RemoveUnused();
    edits_.objects_steps.move = clock.Lap();
    FinishChanged();
    edits_.objects_steps.finish = clock.Lap();
    if (context_.scene_changed) context_.scene_changed();
    edits_.objects += updated_;
    edits_.created += created_;
    reply["changed"] = updated_;
    reply["created"] = created_;
    return {};
}

} // namespace

std::string LiveEdits::AddObjects(const json& message, const std::shared_ptr<PreparedGltf>& gltf,
                                  LiveEditContext& context, const EntityList* within, json& reply) {
    return ObjectsEdit(*this, context, within).Run(message, gltf, reply);
}

} // namespace kx
