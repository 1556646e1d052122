/*
 * Keeps a scene's entities findable by name, resets the per-level data, and counts the particles
 * emitters are due to spawn. The constructor hooks two heap-held indexes to the registry's
 * construct, update and destroy signals, so entities that gain or lose a name or a parent link
 * reach them without a call from here. A rename writes the component directly and therefore has to
 * tell the name index itself. Lookups go through that index, with a scan of the name storage as
 * the fallback when a scene has none. Spawn counts gather in each emitter's pending total, capped
 * at its maximum.
 */
#include "scene/Scene.h"

#include <algorithm>
#include <cmath>

#include "scene/ClipBlend.h"
#include "scene/NodeExtras.h"
#include "scene/components/Effects.h"

namespace kx {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// The result views the caller's characters, so it must not outlive them. The length test comes
// first because n - 4 would wrap on a shorter name, and it leaves ".001" whole instead of giving
// it an empty base name.
std::string_view BaseName(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n > 4 && name[n - 4] == '.' && IsDigit(name[n - 3]) && IsDigit(name[n - 2]) && IsDigit(name[n - 1])) {
        return name.substr(0, n - 4);
    }
    return name;
}

// ---- NameIndex

void NameIndex::Add(Registry& registry, entt::entity e) {
    const NameComponent* nc = registry.try_get<NameComponent>(e);
    if (!nc) return;
    // An entity already indexed is taken out first; otherwise it would sit in the lists twice, and
    // the emplace at the end would keep its old entry.
    if (indexed.count(entt::to_integral(e))) Remove(registry, e);
    Entry entry;
    // The entry holds its own copy of the name because an update signal may arrive after the
    // component has changed, and Remove must still find the lists the entity was put in.
    entry.name = nc->name;
    // Both callers append to the returned list at once, so reusing an empty one lowers the count
    // here, and a newly made one is not counted as empty at all.
    auto listFor = [this](NameLists& map, std::string_view key) -> std::vector<entt::entity>& {
        auto found = map.find(key);
        if (found == map.end()) return map[std::string(key)];
        if (found->second.empty()) --empty_lists;
        return found->second;
    };
    std::vector<entt::entity>& exactList = listFor(exact, entry.name);
    entry.exact_slot = exactList.size();
    exactList.push_back(e);
    std::vector<entt::entity>& baseList = listFor(base, BaseName(entry.name));
    entry.base_slot = baseList.size();
    baseList.push_back(e);
    indexed.emplace(entt::to_integral(e), std::move(entry));
}

void NameIndex::Remove(Registry&, entt::entity e) {
    auto it = indexed.find(entt::to_integral(e));
    if (it == indexed.end()) return;
    // The last entity of each list takes the freed slot, and its entry learns its new place. A
    // list left empty stays (a name spawned again and again finds its list and its room in
    // place) until there are a few thousand more of them than lists in use could be.
    auto take = [this](NameLists& map, std::string_view key, std::size_t slot, std::size_t Entry::*place) {
        auto list = map.find(key);
        if (list == map.end() || slot >= list->second.size()) return;
        std::vector<entt::entity>& entities = list->second;
        const entt::entity moved = entities.back();
        entities[slot] = moved;
        entities.pop_back();
        // With [A, B, C], removing A puts C in slot 0 and its entry must say so; removing C from
        // slot 2 leaves two entities, so nothing moved and no entry changes.
        if (slot < entities.size())
            if (auto at = indexed.find(entt::to_integral(moved)); at != indexed.end()) at->second.*place = slot;
        if (entities.empty()) ++empty_lists;
    };
    const Entry& entry = it->second;
    take(exact, entry.name, entry.exact_slot, &Entry::exact_slot);
    take(base, BaseName(entry.name), entry.base_slot, &Entry::base_slot);
    // The entry goes last: the lookups above read its name and slots by reference.
    indexed.erase(it);
    // An indexed entity uses at most two lists, one per map. With 10 entities indexed, the sweep
    // waits for more than 2 * 10 + 4096 = 4116 empty lists, which spreads its cost over many
    // removals.
    if (empty_lists > 2 * indexed.size() + kSpareEmptyLists) DropEmptyLists();
}

// Dropping empty lists leaves every stored slot right, since no indexed entity sits in one.
void NameIndex::DropEmptyLists() {
    for (auto* map : {&exact, &base})
        std::erase_if(*map, [](const auto& list) { return list.second.empty(); });
    empty_lists = 0;
}

void NameIndex::Clear() {
    exact.clear();
    base.clear();
    indexed.clear();
    empty_lists = 0;
}

// ---- Scene

Scene::Scene() : name_index(std::make_unique<NameIndex>()), child_index(std::make_unique<ChildIndex>()) {
    // The signals are bound to the index objects on the heap, whose addresses stay the same when
    // the unique_ptrs move with the scene.
    NameIndex& index = *name_index;
    registry.on_construct<NameComponent>().connect<&NameIndex::Add>(index);
    registry.on_update<NameComponent>().connect<&NameIndex::OnUpdate>(index);
    registry.on_destroy<NameComponent>().connect<&NameIndex::Remove>(index);
    ChildIndex& children = *child_index;
    registry.on_construct<Parent>().connect<&ChildIndex::Add>(children);
    registry.on_update<Parent>().connect<&ChildIndex::OnUpdate>(children);
    registry.on_destroy<Parent>().connect<&ChildIndex::Remove>(children);
}

// Defaulted here because destroying clip_blend needs the full ClipBlend type, which the header
// only declares.
Scene::~Scene() = default;
Scene::Scene(Scene&&) noexcept = default;
Scene& Scene::operator=(Scene&&) noexcept = default;

entt::entity Scene::CreateEntity(const std::string& name, const Transform& transform) {
    const entt::entity e = registry.create();
    if (e == entt::null) return e;
    registry.emplace<NameComponent>(e, name);
    registry.emplace<Transform>(e, transform);
    WorldTransform wt;
    wt.world = transform.Matrix();
    registry.emplace<WorldTransform>(e, wt);
    if (created_entities) created_entities->push_back(e);
    return e;
}

entt::entity Scene::NewEntity() { return registry.create(); }

entt::entity Scene::FindEntity(std::string_view query) const {
    const Storage<NameComponent>* names = registry.find_storage<NameComponent>();
    if (!names) return entt::null;

    if (!name_index) {
        // No index: scan from the last slot to the first.
        entt::entity baseMatch = entt::null;
        // The first exact match met has the highest slot and ends the scan. A base match is only
        // remembered, as an exact one may still follow in a lower slot.
        for (std::size_t pos = names->size(); pos > 0; --pos) {
            const entt::entity e = names->data()[pos - 1];
            const std::string& name = names->get(e).name;
            if (name == query) return e;
            if (baseMatch == entt::null && BaseName(name) == query) baseMatch = e;
        }
        return baseMatch;
    }

    // Removals reorder the lists, so list order says nothing about storage slots and every
    // candidate is compared. The current name is tested again, which skips an entity whose
    // component no longer matches its entry.
    auto best = [&](const std::vector<entt::entity>& candidates, bool exactPass) {
        entt::entity found = entt::null;
        std::uint32_t foundSlot = 0;
        for (entt::entity e : candidates) {
            const NameComponent* nc = names->try_get(e);
            if (!nc) continue;
            const bool match = exactPass ? nc->name == query : BaseName(nc->name) == query;
            if (!match) continue;
            const std::uint32_t slot = names->index(e);
            if (found == entt::null || slot > foundSlot) {
                found = e;
                foundSlot = slot;
            }
        }
        return found;
    };

    if (auto it = name_index->exact.find(query); it != name_index->exact.end()) {
        const entt::entity e = best(it->second, true);
        if (!(e == entt::null)) return e;
    }
    // The query itself isn't stripped: "Crate" can find "Crate.001" here, while "Crate.001" finds
    // only an exact name or one such as "Crate.001.002".
    if (auto it = name_index->base.find(query); it != name_index->base.end()) {
        return best(it->second, false);
    }
    return entt::null;
}

void Scene::SetName(entt::entity e, const std::string& name) {
    if (!registry.valid(e)) return;
    NameComponent* nc = registry.try_get<NameComponent>(e);
    if (!nc) return;
    // Writing through the pointer raises no update signal, so the index is updated by hand around
    // it.
    if (name_index) name_index->Remove(registry, e);
    nc->name = name;
    if (name_index) name_index->Add(registry, e);
}

std::string Scene::NameOf(entt::entity e) const {
    // Validity is checked before the component is read, so a dead handle also gets the "entity N"
    // form.
    const NameComponent* nc = registry.valid(e) ? registry.try_get<NameComponent>(e) : nullptr;
    if (nc && !nc->name.empty()) return nc->name;
    return "entity " + std::to_string(entt::to_entity(e));
}

void Scene::Clear() {
    registry.clear();
    if (name_index) name_index->Clear();
    if (child_index) child_index->Clear();
    forest_libraries.clear();
    last_spawn_entities.clear();
    last_spawn_root = entt::null;
    trees_placed = 0;
    forest_lod_scale = 1.0f;
    forest_shadow_distance = -1.0f;
    forest_shadow_lod = -2;
    // Counts on instead of restarting, so the value differs from the one before the clear.
    ++forest_revision;
    environment = WorldSettings{};
    title = "Untitled";
    level_folder.clear();
    scene_script.clear();
    clips.clear();
    playing.clear();
    montages.clear();
    anim_events.clear();
    montage_ends.clear();
    anim_state_changes.clear();
    montage_counter = 0;
    // Rooms and portals, the script-made ones too, belong to the level that is going.
    system_caches.erase("rooms");
}

void Scene::ForgetRemovedEntities() {
    std::erase_if(last_spawn_entities, [&](entt::entity e) { return !registry.valid(e); });
    if (last_spawn_root != entt::null && !registry.valid(last_spawn_root)) last_spawn_root = entt::null;
}

// Dead clips are emptied in place, not erased, because playing entries and montages refer to clips
// by index. One live target is enough to keep a clip whole, and clips without channels are passed
// over.
void Scene::PruneDeadClips() {
    std::vector<std::int32_t> dead;  // ascending
    for (std::size_t i = 0; i < clips.size(); ++i) {
        Clip& clip = clips[i];
        if (clip.channels.empty()) continue;
        const bool anyAlive = std::any_of(clip.channels.begin(), clip.channels.end(),
                                          [&](const Clip::Channel& c) { return registry.valid(c.target); });
        if (anyAlive) continue;
        clip.channels.clear();
        clip.events.clear();
        clip.root_channel = -1;
        dead.push_back(static_cast<std::int32_t>(i));
    }
    if (dead.empty()) return;
    // The loop above adds indices in rising order, which the binary search depends on.
    auto isDead = [&](std::int32_t index) { return std::binary_search(dead.begin(), dead.end(), index); };
    std::erase_if(playing, [&](const PlayingClip& p) { return isDead(p.clip); });
    // Montages dropped here leave no MontageEnd record.
    std::erase_if(montages, [&](const Montage& m) { return isDead(m.clip); });
}

void Scene::AccumulateEmitterSpawns(float dt) {
    registry.view<ParticleEmitter>().each([&](entt::entity e, ParticleEmitter& emitter) {
        if (registry.all_of<Template>(e)) return;
        std::int64_t add = 0;
        if (!emitter.burst_done) {
            add = std::max<std::int64_t>(0, emitter.burst);
            emitter.burst_done = true;
        }
        if (emitter.emitting && emitter.rate > 0.0f) {
            // At a rate of 100 and a dt of 0.016, x is 1.6: one particle is added and 0.6 carried.
            // The next frame has 2.2, adding two and carrying 0.2.
            const float x = emitter.rate * dt + emitter.rate_carry;
            // A rate that would overflow the count can't add more than the maximum anyway.
            const float whole = std::trunc(std::min(x, 1.0e9f));
            add += static_cast<std::int64_t>(whole);
            emitter.rate_carry = x - whole;
            // An infinite x leaves an infinite remainder, which would otherwise stay in the carry
            // for every later frame.
            if (!std::isfinite(emitter.rate_carry) || emitter.rate_carry < 0.0f) emitter.rate_carry = 0.0f;
        }
        const std::int64_t most = std::max(0, emitter.max_particles);
        // The sum is made in 64 bits and capped before it is narrowed. With a maximum of 100, 90
        // pending and 25 to add, the total is 100, and the other 15 are dropped, not carried over.
        emitter.pending = static_cast<std::int32_t>(std::min(most, std::int64_t(emitter.pending) + add));
        emitter.pending_time += dt;
    });
}

// The count is held to the maximum first, so a huge one can't wrap the sum.
void Scene::EmitParticles(entt::entity e, std::int64_t count) {
    ParticleEmitter* emitter = registry.valid(e) ? registry.try_get<ParticleEmitter>(e) : nullptr;
    if (!emitter) return;
    // A negative maximum counts as 0, which also keeps the clamp's upper bound from falling below
    // its lower one.
    const std::int64_t most = std::max(0, emitter->max_particles);
    const std::int64_t sum = std::int64_t(emitter->pending) + std::clamp<std::int64_t>(count, 0, most);
    emitter->pending = static_cast<std::int32_t>(std::min(most, sum));
}

} // namespace kx
