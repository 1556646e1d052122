// Models and templates entering a running level: scripts' spawns, network copies, data layers
// and streamed cells all get the same finishing (world transforms, bodies, vehicles, agents and
// the scripts of what was built), and the few most recently prepared models are kept for the
// next spawn of the same file.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/AppOptions.h"
#include "base/Log.h"
#include "physics/PhysicsWorld.h"
#include "scene/Components.h"
#include "scene/Gltf.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"
#include "scene/Scene.h"
#include "script/EntityTree.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/ScriptHost.h"
#include "script/SystemCalls.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// The list runs from the most recently used model to the least; each entry keeps its whole
// prepared model in memory until it is pushed out or found stale.
constexpr size_t kRecentModels = 4;
constexpr std::string_view kEnginePrefix = "engine:";
constexpr float kMinModelScale = 0.05f;
constexpr float kMaxModelScale = 20.0f;

// The error_code overload reports a missing or unreadable file as nullopt instead of throwing. The
// tick count is only compared for equality with an earlier one, so its epoch and unit don't
// matter.
std::optional<int64_t> FileWriteTime(const std::string& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(time.time_since_epoch().count());
}

// The file name without its folders and its last extension.
std::string FileStem(const std::string& path) { return fs::path(path).stem().string(); }

// A peer's text made fit for one log line.
std::string PrintableText(const std::string& text) {
    // Cuts by bytes, so the last UTF-8 character may be split. Newlines and other control bytes
    // become '?', which keeps the text on one line; the unsigned cast leaves bytes from 0x80 up
    // alone, where a signed char would compare as negative.
    std::string out = text.substr(0, 200);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// A relative path of plain names: no root or drive, no "." or ".." step, no empty text.
bool IsPlainRelativePath(const std::string& path) {
    // A zero byte is refused because file calls taking C strings would stop at it and see another
    // path than the one checked; a colon, because "C:x" names a drive without starting with a
    // slash.
    if (path.empty() || path.find('\0') != std::string::npos || path.find(':') != std::string::npos) return false;
    if (path.front() == '/' || path.front() == '\\') return false;
    size_t start = 0;
    // Whole steps are compared, split at either slash: "a/../b" is refused at its second step,
    // while "a..b/c" passes. The last step ends at size(), which puts `start` at size() + 1 and
    // ends the loop.
    while (start <= path.size()) {
        const size_t end = std::min(path.find_first_of("/\\", start), path.size());
        const std::string_view step(path.data() + start, end - start);
        if (step == "..") return false;
        start = end + 1;
    }
    return true;
}

} // namespace

// Zero and negative scales come out as 0.05 and 50 as 20. NaN and the infinities are caught first
// and become 1, since std::clamp would hand a NaN straight through.
float ClampModelScale(float scale) {
    if (!std::isfinite(scale)) return 1.0f;
    return std::clamp(scale, kMinModelScale, kMaxModelScale);
}

// ---- paths

std::string ScriptSystem::Impl::ScriptModelPath(const std::string& name) const {
    // An "engine:" name goes to ResolveModelPath without its prefix, an absolute path is returned
    // as given, and anything else is taken from the level's folder. With no level path known the
    // parent folder is empty, so the relative name comes back unchanged.
    if (name.size() >= kEnginePrefix.size() && name.compare(0, kEnginePrefix.size(), kEnginePrefix) == 0)
        return ResolveModelPath(name.substr(kEnginePrefix.size()));
    const fs::path path(name);
    if (path.is_absolute()) return name;
    std::string level = context ? context->level_path : std::string();
    if (level.empty() && scene()) level = scene()->level_path;
    return (fs::path(level).parent_path() / path).string();
}

// Expects a path already resolved, not the name a script gave. An empty `mod` is the game itself
// and may read anything; a mod gets the game folder, its own folder, the assets and the level's
// folder. Empty roots are skipped, so an unset folder grants nothing.
bool ScriptSystem::Impl::ModMayReadModel(const std::string& mod, const std::string& path) const {
    if (mod.empty()) return true;
    const std::string level = context ? context->level_path : std::string();
    const std::string roots[] = {context ? context->game_folder : std::string(), ModFolder(mod), AssetsFolder,
                                 level.empty() ? std::string() : fs::path(level).parent_path().string()};
    const fs::path file(path);
    return std::any_of(std::begin(roots), std::end(roots),
                       [&](const std::string& root) { return !root.empty() && IsPathInside(file, fs::path(root)); });
}

namespace {

// A peer names a model by what its own script gave; here it may only lead to a regular file of
// this game's own folders, so no peer can make this machine open a device, a pipe or a file
// elsewhere on the disk.
std::string PeerModelPath(const ScriptSystem::Impl& host, const std::string& name) {
    const bool engine = name.compare(0, kEnginePrefix.size(), kEnginePrefix) == 0;
    // Only the part after the prefix is judged, because the prefix's own colon would fail the
    // check. An empty result from this function means the name was refused.
    const std::string relative = engine ? name.substr(kEnginePrefix.size()) : name;
    if (!IsPlainRelativePath(relative)) return {};
    const std::string path = host.ScriptModelPath(name);
    const fs::path file(path);
    std::vector<std::string> roots;
    if (engine) {
        roots.push_back(AssetsFolder);
    } else {
        const std::string level = host.context ? host.context->level_path : std::string();
        const std::string game = host.context ? host.context->game_folder : std::string();
        roots = {fs::path(level).parent_path().string(), game, AssetsFolder};
    }
    // The text was checked before resolving; this checks where the resolved path really leads.
    // Engine names must end up in the assets folder, others may also lie in the level's or the
    // game's folder.
    const bool inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
        return !root.empty() && IsPathInside(file, fs::path(root));
    });
    if (!inside) return {};
    std::error_code ec;
    // The file's kind is settled before its size is asked, and the size before anything opens it,
    // so a file over the glTF limit is turned down without being read.
    if (!fs::is_regular_file(file, ec) || ec) return {};
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxGltfFileBytes) return {};
    return path;
}

} // namespace

// ---- the prepared-model cache

std::shared_ptr<PreparedGltf> ScriptSystem::Impl::FindPreparedModel(const std::string& path) {
    const std::optional<int64_t> time = FileWriteTime(path);
    const auto found = std::find_if(recent_models.begin(), recent_models.end(),
                                    [&](const RecentModel& entry) { return entry.path == path; });
    if (found == recent_models.end()) return nullptr;
    // A file that can no longer be read has no time and counts as changed. Its entry is dropped,
    // and the caller gets null and prepares the model again.
    if (!time || *time != found->write_time) {
        recent_models.erase(found);  // the file changed or went
        return nullptr;
    }
    // Moves the hit to the front and keeps the others in order: with A B C D and a hit on C, the
    // list becomes C A B D. RememberModel then drops from the back what was used longest ago.
    std::rotate(recent_models.begin(), found, found + 1);
    return recent_models.front().model;
}

// A null model is not kept, so a load that failed is tried again at the next spawn. An older entry
// for the same path goes first, which keeps each path in the list once.
void ScriptSystem::Impl::RememberModel(const std::string& path, std::shared_ptr<PreparedGltf> model) {
    if (!model) return;
    const std::optional<int64_t> time = FileWriteTime(path);
    if (!time) return;
    std::erase_if(recent_models, [&](const RecentModel& entry) { return entry.path == path; });
    recent_models.insert(recent_models.begin(), RecentModel{path, *time, std::move(model)});
    if (recent_models.size() > kRecentModels) recent_models.resize(kRecentModels);
}

// ---- spawning and finishing

entt::entity ScriptSystem::Impl::SpawnModel(const std::string& name, const Transform& transform, bool network_copy,
                                            std::vector<entt::entity>* out, const std::string& owner) {
    Scene& s = *scene();
    const std::string path = ScriptModelPath(name);
    // The root is made before the model is known to load, since the parts are built under it; when
    // nothing comes of it, FinishSpawn destroys the root and returns null.
    const entt::entity root = s.CreateEntity(FileStem(path), transform);
    std::shared_ptr<PreparedGltf> model = FindPreparedModel(path);
    if (!model) {
        model = PrepareGltf(path);
        RememberModel(path, model);
    }
    std::vector<entt::entity> collected;
    const std::vector<entt::entity> built = CollectSpawned(collected, [&] {
        return model ? SpawnPreparedGltf(s, model, root) : std::vector<entt::entity>{};
    });
    if (out) *out = built;
    return FinishSpawn(root, built, network_copy, &collected, owner);
}

// `built` only decides whether the spawn succeeded; the entities finished are those in
// `collected`, or without it the root's whole subtree. `ahead` may be null.
entt::entity ScriptSystem::Impl::FinishSpawn(entt::entity root, const std::vector<entt::entity>& built,
                                             bool network_copy, const std::vector<entt::entity>* collected,
                                             const std::string& owner, const PreparedBodyShapes* ahead) {
    Scene& s = *scene();
    Registry& registry = s.registry;
    if (built.empty()) {
        if (registry.valid(root)) registry.destroy(root);
        return entt::null;
    }
    s.UpdateWorldTransforms();

    std::vector<entt::entity> spawned;
    if (collected) {
        // The gathered list can hold repeats, entities already gone and ones without a parent.
        // Sorting brings repeats together for std::unique and fixes the order the bodies are made
        // in.
        spawned = *collected;
        std::sort(spawned.begin(), spawned.end());
        spawned.erase(std::unique(spawned.begin(), spawned.end()), spawned.end());
        std::erase_if(spawned, [&](entt::entity e) {
            return e == root || !registry.valid(e) || !registry.all_of<Parent>(e);
        });
    } else {
        // Without a gathered list every parented entity of the scene is tested, so the cost grows
        // with the level and not with the model.
        for (entt::entity e : registry.view<Parent>())
            if (e != root && IsInSubtree(s, root, e)) spawned.push_back(e);
    }

    // The shapes of the new bodies are built side by side on the job pool first (a streamed
    // cell's triangle meshes one after the other were most of its add), then the bodies are
    // made one by one in order, each taking its prepared shape.
    PreparePhysicsShapes(*context, spawned, ahead);
    for (entt::entity e : spawned) {
        // A network copy loses its agent before the navigation check below, so it never joins this
        // machine's navigation. Removing a component the entity lacks does nothing.
        if (network_copy) registry.remove<NavAgent>(e);
        if (registry.all_of<PhysicsBody>(e)) EnsurePhysicsBody(*context, e);
        if (context->navigation && registry.all_of<NavAgent>(e)) AddNavAgent(*context, e);
    }
    DropPreparedPhysicsShapes(*context);
    // Vehicles get a pass of their own, once the bodies of the whole spawn exist.
    for (entt::entity e : spawned)
        if (registry.valid(e) && registry.all_of<Vehicle>(e)) CreatePhysicsVehicle(*context, e);
    // Network copies end here with bodies but no scripts of their own, and so does a cell streamed
    // in while no Lua state exists.
    if (network_copy || !L()) return root;
    for (entt::entity e : spawned) {
        // Checked anew for each entity, because the start of an earlier script may have destroyed
        // this one or already given it an instance.
        if (!registry.valid(e) || FindInstance(e)) continue;
        const Script* script = registry.try_get<Script>(e);
        if (!script) continue;
        // Copied because `script` points into the registry's storage, which code run by the new
        // instance could change.
        const Script copy = *script;
        if (!StartInstance(e, copy.name, copy.source, copy.file, owner.empty() ? "?" : owner)) continue;
        if (ScriptInstance* instance = FindInstance(e)) CallOnStart(*instance);
    }
    return root;
}

// Writes the text SpawnReplicatedModel reads back: scale 2 gives "model:<path>|2.000000", and
// scale 1 adds no suffix, as the reader's transform starts at 1. The root records the list of
// parts; each part is only flagged as one.
void ScriptSystem::Impl::MarkReplicatedModel(entt::entity root, const std::vector<entt::entity>& built,
                                             const std::string& path, float scale) {
    Registry& registry = scene()->registry;
    Replicated record;
    record.source = "model:" + path;
    if (scale != 1.0f) {
        char text[64];
        std::snprintf(text, sizeof(text), "%f", static_cast<double>(scale));
        record.source += "|";
        record.source += text;
    }
    record.parts = built;
    registry.emplace_or_replace<Replicated>(root, std::move(record));
    for (entt::entity e : built) {
        if (!registry.valid(e)) continue;
        Replicated part;
        part.part = true;
        registry.emplace_or_replace<Replicated>(e, std::move(part));
    }
}

// ---- the other systems' entry points

entt::entity ScriptSystem::SpawnReplicatedModel(const std::string& source, const glm::vec3& position,
                                                const glm::quat& rotation, std::vector<entt::entity>* out) {
    Impl& host = *impl_;
    if (!host.L()) return entt::null;
    Transform transform;
    transform.position = position;
    transform.rotation = rotation;
    std::string name = source;
    // The last bar splits the scale off: "a.glb|2.000000" gives "a.glb" at 2. Text that is no
    // number reads as 0 and is clamped to 0.05.
    const size_t bar = source.rfind('|');
    if (bar != std::string::npos) {
        const float scale = ClampModelScale(std::strtof(source.c_str() + bar + 1, nullptr));
        transform.scale = glm::vec3(scale);
        name = source.substr(0, bar);
    }
    const std::string path = PeerModelPath(host, name);
    if (path.empty()) {
        Log(LogLevel::Warn, "Network: a peer's model \"%s\" is no file of this game's folders; nothing spawned",
            PrintableText(name).c_str());
        return entt::null;
    }
    return host.SpawnModel(path, transform, true, out);
}

entt::entity ScriptSystem::SpawnTemplate(const std::string& name, const glm::vec3& position, const glm::quat& rotation) {
    Impl& host = *impl_;
    if (!host.L()) return entt::null;
    Scene& s = *host.scene();
    const entt::entity source = s.FindEntity(name);
    if (source == entt::null) return entt::null;
    // CloneEntity takes its position in script axes, while the teleport below uses the engine's,
    // so both forms are needed.
    const glm::vec3 script_position = ToScriptAxes(position);
    const entt::entity clone = host.CloneEntity(source, &script_position);
    if (clone == entt::null || !s.registry.valid(clone)) return entt::null;
    if (Transform* transform = s.registry.try_get<Transform>(clone)) transform->rotation = rotation;
    if (IsDynamicBody(*host.context, clone)) TeleportBody(*host.context, clone, position, rotation);
    return clone;
}

entt::entity ScriptSystem::InstantiateLayer(const std::shared_ptr<PreparedGltf>& model, const std::string& layer,
                                            const std::string& root_name) {
    Impl& host = *impl_;
    if (!host.L()) return entt::null;
    Scene& s = *host.scene();
    const entt::entity root = s.CreateEntity(root_name, Transform{});
    std::vector<entt::entity> collected;
    const std::vector<entt::entity> built = host.CollectSpawned(collected, [&] {
        // The filter is set only around this spawn; left in place it would carry over to the next
        // one. A layer with nothing in the model builds nothing, and the result is null.
        LayerFilter = layer;
        std::vector<entt::entity> roots = model ? SpawnPreparedGltf(s, model, root) : std::vector<entt::entity>{};
        LayerFilter.clear();
        return roots;
    });
    return host.FinishSpawn(root, built, false, &collected);
}

// The requests are drawn from the model here and moved into the task, so the worker never touches
// the model. With no physics or no bodies `body_shapes` stays invalid, and InstantiateCell goes on
// without shapes. The future is shared because each cell made from the model calls get() on it.
void ScriptSystem::PrepareBodyShapes(const std::shared_ptr<PreparedGltf>& model) {
    if (!model || !impl_->context || !impl_->context->physics) return;
    std::vector<BodyShapeRequest> requests = PreparedBodyRequests(*model);
    if (requests.empty()) return;
    model->body_shapes = std::async(std::launch::async, [requests = std::move(requests)] {
                             return PhysicsWorld::MakeShapesAhead(requests);
                         }).share();
}

entt::entity ScriptSystem::InstantiateCell(const std::shared_ptr<PreparedGltf>& model, const std::string& cell,
                                           bool mark_root) {
    Impl& host = *impl_;
    // Unlike the other spawns this one needs no Lua state, only a context and a scene.
    if (!host.context || !host.scene()) return entt::null;
    Scene& s = *host.scene();
    const entt::entity root = s.CreateEntity(cell, Transform{});
    if (mark_root) s.registry.emplace_or_replace<StreamCellRoot>(root);
    std::vector<entt::entity> collected;
    const std::vector<entt::entity> built = host.CollectSpawned(
        collected, [&] { return model ? SpawnPreparedGltf(s, model, root) : std::vector<entt::entity>{}; });
    // The shapes made ahead (WorldStreaming builds once they're ready; a point over the cell waits).
    const std::shared_ptr<const PreparedBodyShapes> ahead =
        model && model->body_shapes.valid() ? model->body_shapes.get() : nullptr;
    const entt::entity result = host.FinishSpawn(root, built, false, &collected, {}, ahead.get());
    // Set even when the spawn failed and `result` is null. The list is the one gathered, not
    // FinishSpawn's filtered copy, so its users must expect repeats and entities that are gone.
    s.last_spawn_entities = collected;
    s.last_spawn_root = result;
    return result;
}

} // namespace kx
