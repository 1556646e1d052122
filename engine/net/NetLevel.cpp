// The level every machine plays: its start numbers the level's replicated objects by one rule
// everywhere and tells the players; and every update keeps the object registry true to the
// scene (cells streamed out and in, objects made and destroyed, a joining player's catch-up).
#include <algorithm>
#include <filesystem>

#include "base/Log.h"
#include "net/NetRead.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {

// Keeps one table, `objects`, from network id to scene entity, and everything here fills it,
// prunes it or reports from it. SetLevel rebuilds it for a new scene, and RegisterLevelObjects
// clears the old level's tables first. Afterwards UpdateRegistry follows streamed cells, while
// AnnounceNewAndGone gives ids to new objects and turns lost ones into destroy messages. What
// streamed out is parked and comes back under the same id; what was destroyed is remembered, so it
// is removed again if its cell returns. FillCatchUp copies the table's state into a remote's
// queues, which DrainCatchUp empties over several calls.
glm::mat4 PoseMatrix(const glm::vec3& position, const glm::quat& rotation, const glm::vec3& scale);

namespace {

// A budget for each remote and each call, shared by spawns and destroys.
constexpr int kCatchUpPerFrame = 48;

glm::vec3 WorldScaleOf(const Scene& scene, entt::entity e) {
    const glm::mat4 m = scene.WorldMatrix(e);
    return {glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))};
}

} // namespace

// ---- the level start

void Network::SetLevel(Scene* scene, const std::string& level_file) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    Impl& n = *impl_;
    n.scene = scene;
    n.level_file = std::filesystem::path(level_file).filename().string();
    // Raised even when the same file starts again, so two runs of one level differ; destroy
    // messages carry this number.
    ++n.level_seq;
    // Has to come before the copies into level_ids below, which read the object table and the
    // highest id it leaves.
    n.RegisterLevelObjects();
    level_ids.scene = scene;
    level_ids.level_file = n.level_file;
    level_ids.level_sequence = n.level_seq;
    level_ids.highest_level_id = n.highest_level_id;
    level_ids.level_objects.assign(n.objects.begin(), n.objects.end());
    std::sort(level_ids.level_objects.begin(), level_ids.level_objects.end());
    // Bodies belong to the old scene, so each remote gets a new one. The remake count restarts
    // because its cap is per level, and no look is left waiting because the new body already wears
    // the newest.
    for (auto& [id, remote] : n.remotes) {
        Impl::ForgetAvatar(remote);
        remote.samples = net::SampleBuffer{};
        remote.look_remakes = 0;
        remote.look_waiting = false;
        n.MakeAvatar(id, remote);
    }
    if ((n.host && n.hosting) || n.dedicated) {
        n.SendToAll({{"t", "level"}, {"file", n.level_file}, {"seq", n.level_seq}}, 0);
    } else if (n.host && n.connected) {
        n.FreezeReplicated();
        if (n.awaiting_level) n.ReleaseHeldForLevel();
    }
}

void Network::NumberLevelObjects(Scene& scene, const std::string& file) { SetLevel(&scene, file); }

std::vector<uint32_t> Network::GoneObjectIds() const {
    return {impl_->destroyed_level_objects.begin(), impl_->destroyed_level_objects.end()};
}

std::vector<uint32_t> Network::GoneIds() const {
    if (!IsHost()) return {};
    // Joins two sources: what GoneLevelIds finds from the record made at the level start, and the
    // destroys noted since. The search keeps an id found by both from appearing twice.
    std::vector<uint32_t> gone = GoneLevelIds(level_ids);
    for (const uint32_t id : impl_->destroyed_level_objects)
        if (std::find(gone.begin(), gone.end(), id) == gone.end()) gone.push_back(id);
    std::sort(gone.begin(), gone.end());
    return gone;
}

void Network::Impl::ClearLevelTables() {
    objects.clear();
    cell_roots.clear();
    destroyed_level_objects.clear();
    owners.clear();
    touch_grants.clear();
    held.clear();
    hand_over.clear();
    pending_takes.clear();
    touch_owned.clear();
    pending_destroys.clear();
    object_samples.clear();
    object_histories.clear();
    object_epochs.clear();
    parked.clear();
    first_seen.clear();
    last_written.clear();
    // The remotes themselves outlive the level; only their snapshot state starts over.
    for (auto& [id, remote] : remotes) remote.snapshots = net::SnapshotClient{};
}

void Network::Impl::RegisterLevelObjects() {
    ClearLevelTables();
    highest_level_id = 0;
    next_dynamic_id = net::kFirstDynamicId;
    // Without a scene the tables stay empty and the highest level id stays 0, so no id can count
    // as a level object.
    if (!scene) return;
    // Clamped before the cast: a net_ids of -1 would otherwise become 4294967295 reserved ids.
    const uint32_t reserved = static_cast<uint32_t>(std::max(0, scene->environment.net_ids));
    for (const auto& [id, e] : kx::NumberLevelObjects(*scene, reserved, highest_level_id)) {
        // The first entity listed under an id keeps it.
        if (objects.count(id)) continue;
        Register(id, e);
        if (const entt::entity cell = CellRootOf(e); cell != entt::null) cell_roots[id] = cell;
    }
}

// The host's level as the welcome names it: the same one (or none) freezes what the host moves;
// another waits for the application to switch to it.
void Network::Impl::ClientWelcomeLevel(const std::string& level) {
    if (level.empty() || level == level_file)
        FreezeReplicated();
    else
        ClientTakeLevel(level);
}

// Climbs from the entity through its parents until it meets a cell root or a member that names its
// cell; null means the object belongs to no streamed cell. The step limit ends the walk even if
// parents form a loop. Needs a scene.
entt::entity Network::Impl::CellRootOf(entt::entity e) const {
    const Registry& reg = scene->registry;
    for (int step = 0; step < net::kParentWalkLimit && e != entt::null && reg.valid(e); ++step) {
        if (reg.all_of<StreamCellRoot>(e)) return e;
        if (const CellMember* member = reg.try_get<CellMember>(e)) return member->cell;
        const Parent* parent = reg.try_get<Parent>(e);
        if (!parent) break;
        e = parent->parent;
    }
    return entt::null;
}

// ---- the registry's upkeep

void Network::Impl::UpdateRegistry() {
    // Gone cells go first. If a cell left and returned between two updates, registering first
    // would overwrite its entry in cell_roots, and the old pose would never be parked.
    ForgetGoneCells();
    for (const auto& [id, e] : AppearedLevelObjects()) RegisterAppeared(id, e);
}

void Network::Impl::ForgetGoneCells() {
    // Collected first, so the table is not changed while it is being walked.
    std::vector<uint32_t> gone;
    for (const auto& [id, cell] : cell_roots)
        if (!scene->registry.valid(cell)) gone.push_back(id);
    for (const uint32_t id : gone) {
        // The last written pose and the owner are read before the id is forgotten. Ownership goes
        // back to 1, the id the hosting side uses for itself.
        if (hosting) {
            if (const auto written = last_written.find(id); written != last_written.end()) parked[id] = written->second;
            if (OwnerOfId(id) != 1) SendToAll({{"t", "owner"}, {"id", id}, {"owner", 1}}, 0);
        }
        ForgetObject(id);
    }
}

std::vector<std::pair<uint32_t, entt::entity>> Network::Impl::AppearedLevelObjects() const {
    std::vector<std::pair<uint32_t, entt::entity>> appeared;
    const Registry& reg = scene->registry;
    for (const entt::entity e : reg.view<Replicated>()) {
        const Replicated& r = reg.get<Replicated>(e);
        // Testing for less than 1 first makes the cast to unsigned sound. With a highest level id
        // of 40, ids 0 and 41 are both passed over.
        if (r.id < 1 || static_cast<uint32_t>(r.id) > highest_level_id || r.part || reg.all_of<Template>(e))
            continue;
        const auto known = objects.find(static_cast<uint32_t>(r.id));
        // An id is free when it is unknown or its entity has died; a second entity claiming a live
        // id is not reported.
        if (known == objects.end() || (known->second != e && !reg.valid(known->second)))
            appeared.emplace_back(static_cast<uint32_t>(r.id), e);
    }
    return appeared;
}

void Network::Impl::RegisterAppeared(uint32_t id, entt::entity e) {
    entt::entity current = entt::null;
    if (Registered(id, current)) return;   // a second claim on a live id
    // The returning cell brings back an object that was destroyed earlier, so it is destroyed
    // again instead of registered.
    if (destroyed_level_objects.count(id)) {
        if (maker)
            maker->DestroyEntity(e);
        else
            DestroyTree(e);
        return;
    }
    Register(id, e);
    if (const entt::entity cell = CellRootOf(e); cell != entt::null) cell_roots[id] = cell;
    if (hosting) {
        const auto kept = parked.find(id);
        if (kept == parked.end()) return;
        // A parked pose holds no scale that is used here, so the scale is read from the entity's
        // current matrix before that is replaced.
        scene->SetWorldMatrix(e, PoseMatrix(kept->second.position, kept->second.rotation, WorldScaleOf(*scene, e)));
        if (physics && physics->HasBody(e) && physics->IsDynamic(e))
            physics->Teleport(e, kept->second.position, kept->second.rotation);
        parked.erase(kept);
        return;
    }
    FreezeIfDynamic(e);
    PlaceFromHistory(id, e);
}

// A client places a level object that came after its reports at the newest one.
void Network::Impl::PlaceFromHistory(uint32_t id, entt::entity e) {
    const ObjectStateQ* newest = kept_objects.Newest(id);
    if (!newest) return;
    // Positions arrive in hundredths of a unit: an x of 1250 becomes 12.5.
    const glm::vec3 position = glm::vec3(newest->x, newest->y, newest->z) * 0.01f;
    const glm::quat rotation = net::UnpackRotation(newest->rotation);
    scene->SetWorldMatrix(e, PoseMatrix(position, rotation, WorldScaleOf(*scene, e)));
    if (physics && physics->HasBody(e)) physics->Teleport(e, position, rotation);
    BodyState s;
    s.position = position;
    s.rotation = rotation;
    s.time = clock;
    s.epoch = net::EpochOf(newest->flags);
    hand_over[id] = s;
}

void Network::Impl::AnnounceNewAndGone() {
    Registry& reg = scene->registry;
    std::vector<entt::entity> fresh;
    for (const entt::entity e : reg.view<Replicated>()) {
        const Replicated& r = reg.get<Replicated>(e);
        if (r.id == 0 && !r.part && !reg.all_of<Template>(e)) fresh.push_back(e);
    }
    // Checked again because numbering one entity may already have affected another on the list.
    for (const entt::entity e : fresh)
        if (reg.valid(e) && reg.get<Replicated>(e).id == 0) AssignIds(e);
    std::vector<uint32_t> gone;
    // An entity that lives on but has lost its Replicated component counts as gone too.
    for (const auto& [id, e] : objects)
        if (!reg.valid(e) || !reg.all_of<Replicated>(e)) gone.push_back(id);
    std::sort(gone.begin(), gone.end());
    for (const uint32_t id : gone) {
        const auto cell = cell_roots.find(id);
        // The object left with its cell, which is streaming and not destruction; ForgetGoneCells
        // deals with it.
        if (cell != cell_roots.end() && !reg.valid(cell->second)) continue;
        // Only level ids are remembered, since loading the level would create those objects again;
        // a destroyed dynamic object is simply missing from the spawn queue.
        if (id <= highest_level_id) destroyed_level_objects.insert(id);
        if (OwnerOfId(id) != 1) SendToAll({{"t", "owner"}, {"id", id}, {"owner", 1}}, 0);
        SendToAll({{"t", "destroy"}, {"id", id}, {"level", level_seq}}, 0);
        ForgetObject(id);
    }
}

// Every remote is fed what it missed, spawns before destroys, 48 a frame.
void Network::Impl::DrainCatchUp() {
    for (auto& [player, remote] : remotes) {
        // Without a peer the queues stay as they are.
        if (!remote.peer) continue;
        int count = kCatchUpPerFrame;
        while (!remote.spawn_queue.empty() && count > 0) {
            const uint32_t id = remote.spawn_queue.front();
            remote.spawn_queue.pop_front();
            entt::entity e = entt::null;
            // The object went away after it was queued; dropping it costs none of the budget.
            if (!Registered(id, e) || !scene->registry.all_of<Replicated>(e)) continue;
            SendTo(remote.peer, SpawnJson(id, e));
            --count;
        }
        // Destroys use what the spawns left over: 10 spawns leave room for 38 destroys in the same
        // call.
        while (remote.spawn_queue.empty() && !remote.destroy_queue.empty() && count > 0) {
            SendTo(remote.peer, {{"t", "destroy"}, {"id", remote.destroy_queue.front()}, {"level", level_seq}});
            remote.destroy_queue.pop_front();
            --count;
        }
    }
}

void Network::Impl::FillCatchUp(Remote& remote) const {
    std::vector<uint32_t> spawned;
    for (const auto& [id, e] : objects) {
        // Level objects are left out because the joining machine gets them from its own copy of
        // the level.
        if (id < net::kFirstDynamicId || !scene || !scene->registry.valid(e)) continue;
        const Replicated* r = scene->registry.try_get<Replicated>(e);
        if (r && !r->part) spawned.push_back(id);
    }
    std::sort(spawned.begin(), spawned.end());
    remote.spawn_queue.assign(spawned.begin(), spawned.end());
    std::vector<uint32_t> destroyed(destroyed_level_objects.begin(), destroyed_level_objects.end());
    std::sort(destroyed.begin(), destroyed.end());
    remote.destroy_queue.assign(destroyed.begin(), destroyed.end());
}

} // namespace kx
