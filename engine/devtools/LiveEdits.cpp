/*
 * Takes edits from the live link server, has their data prepared ahead, and applies them to the
 * running level in the order they arrived. Update drives it all: TakeEdits fills the `pending`
 * queue, ApplyReadyEdits empties it from the front, and each edit goes through ApplyEdit, which
 * times it, runs it by its op and answers its client. Recorded edits are then replayed. Edits that
 * change walkable ground only grow one shared box, and SettleNavigation asks for a single rebuild
 * once edits have paused. Failures travel as error texts, an empty one meaning success.
 */
#include "devtools/LiveEdits.h"

#include "base/Log.h"
#include "devtools/LiveJson.h"
#include "gameplay/Navigation.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "scene/WorldStreaming.h"

namespace kx {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Polls without blocking. A future that was never set isn't running, so an edit that needs no
// preparation is ready at once. The task must really run elsewhere: a deferred one would never
// read as ready here.
template <typename T> bool StillRunning(const std::future<T>& f) {
    return f.valid() && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool PreparationRunning(const LiveEdits::PendingEdit& edit) {
    return StillRunning(edit.mesh_future) || StillRunning(edit.gltf_future);
}

// A missing op or one that isn't a string becomes an empty string, which matches no branch of
// RunEdit.
std::string OpOf(const json& message) {
    const json* op = livejson::Find(message, "op");
    return op && op->is_string() ? op->get<std::string>() : std::string();
}

} // namespace

bool LiveEditContext::Streams() const { return streaming_cells && !streaming_cells->empty(); }

// Returns a reference in every case, which is why the empty name is static. A reference to a real
// name lasts no longer than the entity's component, so copy it before anything that may destroy
// the entity.
const std::string& NameOf(const Scene& scene, entt::entity e) {
    static const std::string kNone;
    if (!scene.registry.valid(e)) return kNone;
    const NameComponent* name = scene.registry.try_get<NameComponent>(e);
    return name ? name->name : kNone;
}

LiveEdits::~LiveEdits() { DropPending(); }

// Accepts names as plain strings or as objects with a "name" and skips other elements: ["A",
// {"name": "B"}, 3] gives A and B. Order and duplicates are kept, and a missing list gives no
// names.
std::vector<std::string> LiveEdits::ObjectNames(const json& message, const char* key) {
    std::vector<std::string> names;
    const json* list = livejson::Find(message, key);
    if (!list || !list->is_array()) return names;
    for (const json& element : *list) {
        if (element.is_string()) names.push_back(element.get<std::string>());
        else if (element.is_object()) {
            const json* name = livejson::Find(element, "name");
            if (name && name->is_string()) names.push_back(name->get<std::string>());
        }
    }
    return names;
}

namespace {

// Calls `visit` with each object an edit may name and its name, in the order the lookups give:
// the entities of `within` in their order, or the named entities from the storage's last entry to
// its first. Stand-ins never count: an edit reaches the object, not its far version.
template <typename Visit>
void VisitNamedObjects(const Registry& registry, const LiveEdits::EntityList* within, Visit&& visit) {
    const auto named = [&](entt::entity e) {
        const NameComponent* n = registry.try_get<NameComponent>(e);
        if (n && !registry.all_of<StandIn>(e)) visit(e, n->name);
    };
    // With a list given, only its entities are looked at, and since a list may hold entities
    // destroyed meanwhile, each is checked first. The storage walk below needs no such check.
    if (within) {
        for (entt::entity e : *within)
            if (registry.valid(e)) named(e);
        return;
    }
    if (const Storage<NameComponent>* names = registry.find_storage<NameComponent>())
        for (entt::entity e : *names) named(e);
}

} // namespace

// Names need not be unique: every object of that name is returned, and callers edit them all. The
// result is a copy, so callers may destroy entities while going through it.
std::vector<entt::entity> LiveEdits::FindObjects(const LiveEditContext& context, const std::string& name,
                                                 const EntityList* within) {
    std::vector<entt::entity> found;
    VisitNamedObjects(context.scene.registry, within, [&](entt::entity e, const std::string& n) {
        if (n == name) found.push_back(e);
    });
    return found;
}

// Finds the objects of many names in one walk instead of one per name. Each name's list has the
// order FindObjects would give; a name without objects has no entry.
LiveEdits::ObjectsByName LiveEdits::FindObjectsOfNames(const LiveEditContext& context,
                                                       const std::set<std::string>& names, const EntityList* within) {
    ObjectsByName found;
    if (names.empty()) return found;
    VisitNamedObjects(context.scene.registry, within, [&](entt::entity e, const std::string& n) {
        if (names.count(n)) found[n].push_back(e);
    });
    return found;
}

// The order matters: new edits are taken before the ready ones are applied, so an edit without
// preparation can take effect in the same call, and navigation settles last, with this call's idle
// time known.
void LiveEdits::Update(LiveLinkServer& server, LiveEditContext& context, float dt) {
    clients = static_cast<uint32_t>(server.ClientCount());
    blob_bytes = server.BlobBytes();
    TakeEdits(server, context);
    bool appliedAny = false;
    if (!pending.empty()) appliedAny = ApplyReadyEdits(server, context);
    if (appliedAny) {
        // Applied edits may have moved objects, so the world transforms are brought up to date
        // before the replay works on the scene.
        context.scene.UpdateWorldTransforms();
        ReplayRecordedEdits(context);
        // Only freshly applied edits restart the quiet period; a replay alone lets it run on.
        idle_time = 0.0f;
    } else {
        ReplayRecordedEdits(context);
        idle_time += dt;
    }
    SettleNavigation(context, dt);
}

void LiveEdits::TakeEdits(LiveLinkServer& server, LiveEditContext& context) {
    for (LiveLinkServer::Edit& taken : server.TakeEdits()) {
        PendingEdit edit;
        edit.message = std::move(taken.message);
        edit.blob = std::move(taken.blob);
        edit.client = taken.client;
        edit.taken_at = Clock::now();
        // A ping jumps the work only when nothing waits. Behind a mesh edit it is queued instead,
        // so its statistics include that edit's result.
        if (OpOf(edit.message) == "ping" && pending.empty()) {
            AnswerPingAtOnce(server, edit, context.scene, context.physics);
            continue;
        }
        StartPreparation(edit, context);
        pending.push_back(std::move(edit));
    }
}

// Applies the oldest edits whose preparation is done, the first whatever it costs and the next
// ones while 6 ms have not passed. True when any was applied.
bool LiveEdits::ApplyReadyEdits(LiveLinkServer& server, LiveEditContext& context) {
    constexpr double kBudgetMs = 6.0;
    const Clock::time_point start = Clock::now();
    bool applied = false;
    while (!pending.empty()) {
        // Later edits wait behind an unfinished one even if they are ready, because they may build
        // on what it changes.
        if (PreparationRunning(pending.front())) break;
        // The time is checked between edits, not within one. With edits of 4, 5 and 3 ms, the
        // second starts at 4 and ends at 9, and the third waits for the next update.
        if (applied && MillisecondsSince(start) > kBudgetMs) break;
        // Taken off the queue before it runs, so the "pending" count in a queued ping's statistics
        // leaves out the ping itself.
        PendingEdit edit = std::move(pending.front());
        pending.pop_front();
        ApplyEdit(server, edit, context);
        applied = true;
    }
    return applied;
}

void LiveEdits::SettleNavigation(LiveEditContext& context, float) {
    // Waits for more than half a second without applied edits, so dragging an object about causes
    // one rebuild at the end rather than one per step.
    if (!nav_out_of_date || idle_time <= 0.5f) return;
    nav_out_of_date = false;
    if (context.navigation.IsReady() && context.rebuild_nav_area) {
        // The area is widened by one unit on each side: a box from 0 to 4 is rebuilt from -1 to 5.
        context.rebuild_nav_area(nav_min - glm::vec3(1.0f), nav_max + glm::vec3(1.0f));
        ++nav_rebuilds;
    }
    // Inverted again, so the next GrowNavBox takes its box as it is instead of joining it to the
    // area already handled.
    nav_min = glm::vec3(1e30f);
    nav_max = glm::vec3(-1e30f);
}

// Joins boxes into one that encloses them, including the ground between two distant edits.
// `nav_dirty` counts the boxes and `nav_rebuilds` the rebuilds, so three boxes may lead to one
// rebuild.
void LiveEdits::GrowNavBox(const glm::vec3& min, const glm::vec3& max) {
    nav_min = glm::min(nav_min, min);
    nav_max = glm::max(nav_max, max);
    ++nav_dirty;
    nav_out_of_date = true;
}

void LiveEdits::AnswerPingAtOnce(LiveLinkServer& server, const PendingEdit& edit, const Scene& scene,
                                 const PhysicsWorld& physics) {
    json reply = {{"op", "ack"}, {"what", "ping"}, {"ok", true}, {"pending", pending.size()}};
    try {
        ++pings;
        TakeNote(edit.message);
        if (livejson::Find(edit.message, "name"))
            reply["info"] = DescribeObject(scene, physics, livejson::String(edit.message, "name"));
    } catch (const livejson::WrongKeyType& wrong) {
        reply["ok"] = false;
        reply["error"] = livejson::WrongTypeText(wrong);
    }
    // Filled in after the try block, so a ping with a wrongly typed key still gets its statistics,
    // and a note just taken is already in them.
    reply["stats"] = StatsJson();
    if (const json* seq = livejson::Echoable(edit.message, "seq")) reply["seq"] = *seq;
    server.SendTo(edit.client, livejson::Dump(reply));
}

// The ping's note, reported back by every later statistics: kept only when it is a short text.
void LiveEdits::TakeNote(const json& message) {
    // A ping without a note, or with one over the limit, leaves the earlier note standing.
    if (!livejson::Find(message, "note")) return;
    std::string given = livejson::String(message, "note");
    if (given.size() <= livejson::kMaxEchoedText) note = std::move(given);
}

// Returns the error text, empty on success. The nullptr given to the edit methods is their
// `within`: a client's edit searches the whole level, not a list of entities.
std::string LiveEdits::RunEdit(const std::string& op, PendingEdit& edit, LiveEditContext& context, json& reply) {
    if (op == "mesh") {
        // get() empties the future, so the data can be fetched once. It doesn't block here,
        // because ApplyReadyEdits lets an edit through only when its preparation is done.
        const std::shared_ptr<MeshData> data = edit.mesh_future.valid() ? edit.mesh_future.get() : nullptr;
        if (!data) return "nothing prepared";
        if (!data->error.empty()) return data->error;
        std::string error = ApplyMesh(edit.message, data, context, nullptr, reply);
        if (error.empty()) ++meshes;
        return error;
    }
    if (op == "objects") {
        const std::shared_ptr<PreparedGltf> gltf = edit.gltf_future.valid() ? edit.gltf_future.get() : nullptr;
        if (!gltf) return "the .glb couldn't be read";
        std::string error = AddObjects(edit.message, gltf, context, nullptr, reply);
        // Recorded only after it succeeded, so a failed edit doesn't replace a record that worked.
        if (error.empty()) RecordObjectsEdit(edit, gltf, context);
        return error;
    }
    if (op == "material") return EditMaterial(edit.message, context, nullptr, reply);
    if (op == "delete") return DeleteObjects(edit.message, context, nullptr, reply);
    if (op == "camera") {
        if (context.apply_camera) context.apply_camera(edit.message);
        return {};
    }
    if (op == "ping") {
        ++pings;
        TakeNote(edit.message);
        if (livejson::Find(edit.message, "name"))
            reply["info"] = DescribeObject(context.scene, context.physics, livejson::String(edit.message, "name"));
        reply["stats"] = StatsJson();
        // ApplyEdit adds one after this returns, and the two cancel out: with 5 edits made the
        // ping reports 5, the count drops to 4 and is back at 5.
        --edits;  // a queued ping is no edit: the count it reports holds the edits before it
    }
    return {};
}

void LiveEdits::ApplyEdit(LiveLinkServer& server, PendingEdit& edit, LiveEditContext& context) {
    const std::string op = OpOf(edit.message);
    json reply = {{"op", "ack"}, {"what", op}};
    if (const json* seq = livejson::Echoable(edit.message, "seq")) reply["seq"] = *seq;
    const Clock::time_point t0 = Clock::now();
    std::string error;
    // A wrongly typed or non-finite value becomes an ordinary error text, so the client still gets
    // its answer and the queue goes on.
    try {
        error = RunEdit(op, edit, context, reply);
    } catch (const livejson::WrongKeyType& wrong) {
        error = livejson::WrongTypeText(wrong);
    } catch (const livejson::NotFinite& bad) {
        error = "the " + op + "'s " + bad.key + " isn't a finite number";
    }
    last_ms = MillisecondsSince(t0);
    max_ms = std::max(max_ms, last_ms);
    // Counted from when the edit was taken, so it includes preparation and waiting in the queue,
    // while `last_ms` is the applying alone.
    latency_ms = MillisecondsSince(edit.taken_at);
    ++edits;
    if (!error.empty()) {
        const json* fallback = livejson::Find(reply, "fallback");
        reply["error"] = error;
        // The edit's own method marks in the reply that the client should export again. That is an
        // expected outcome, so it counts apart from failures and is logged as information.
        if (fallback && fallback->is_boolean() && fallback->get<bool>()) {
            ++fallbacks;
            Log(LogLevel::Info, "Live link: %s edit sent back for a re-export: %s", op.c_str(), error.c_str());
        } else {
            ++failed;
            Log(LogLevel::Warn, "Live link: %s edit not made: %s", op.c_str(), error.c_str());
        }
    }
    reply["ok"] = error.empty();
    reply["ms"] = last_ms;
    reply["latency_ms"] = latency_ms;
    server.SendTo(edit.client, livejson::Dump(reply));
    // Noted after the reply has gone out, because the answer step includes sending it.
    if (op == "objects" && error.empty()) NoteObjectsSteps(edit, t0);
}

// The objects edit's task-side steps from its clock, and the answer as what the apply's own
// steps (noted as they ran) leave of the time from the apply's start to the reply sent.
void LiveEdits::NoteObjectsSteps(const PendingEdit& edit, Clock::time_point applied) {
    if (!edit.preparation_clock) return;
    const PreparationClock& clock = *edit.preparation_clock;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    // The steps follow one another without gaps, each starting where the last ended. If 10 ms
    // passed since the apply began and spawn, move and finish took 4, 1 and 2, the answer gets the
    // remaining 3.
    ObjectsEditSteps& steps = objects_steps;
    steps.start = ms(edit.taken_at, clock.started);
    steps.write = ms(clock.started, clock.written);
    steps.prepare = ms(clock.written, clock.prepared);
    steps.notice = ms(clock.prepared, applied);
    steps.answer = MillisecondsSince(applied) - steps.spawn - steps.move - steps.finish;
}

// In a streamed level the objects edit is kept under each of its names, replacing what was kept.
void LiveEdits::RecordObjectsEdit(const PendingEdit& edit, const std::shared_ptr<PreparedGltf>& gltf,
                                  const LiveEditContext& context) {
    if (!context.Streams()) return;
    // Each name gets its own sequence number and a copy of the whole message, while the prepared
    // data is shared. With `next_seq` at 7, an edit of A and B is recorded as 8 and 9.
    for (const std::string& name : ObjectNames(edit.message, "objects"))
        RecordEdit(name, RecordedEdit{++next_seq, nullptr, gltf, edit.message}, true, CellOfName(context, name));
}

// Forgets the queue and the records kept for the level, while the counters and the note stay.
// Dropped edits are neither applied nor answered. Running preparations are waited for first, so
// this can block until the slowest is done.
void LiveEdits::DropPending() {
    for (PendingEdit& edit : pending) {
        if (edit.mesh_future.valid()) edit.mesh_future.wait();
        if (edit.gltf_future.valid()) edit.gltf_future.wait();
    }
    pending.clear();
    retired.clear();
    recorded.clear();
    material_edits.clear();
    known_cell_roots.clear();
    stale_stand_ins.clear();
    nav_out_of_date = false;
    record_cell_.clear();
    cell_record_count_.clear();
    record_cap_warned_ = false;
}

} // namespace kx
