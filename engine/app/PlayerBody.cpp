// The player's visible body: the level's own player model or the default body (else a capsule)
// made at every level start, a body a script dresses the player in, the rig found on a body
// (arms, neck, eye height, its own materials) and the clips it plays.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Application.h"
#include "app/PlayerFrame.h"
#include "base/Files.h"
#include "base/Log.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Gltf.h"
#include "scene/GltfParse.h"
#include "scene/NodeExtras.h"
#include "scene/Utf8Path.h"
#include "script/EntityTree.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr int kMostBodyDepth = 64;       // parent links a body's walks follow
constexpr float kEyeOverHead = 1.04f;    // the eyes sit this much above the head bone's height
constexpr float kLowestHead = 0.3f;      // a head outside 0.3..5 m measures nothing
constexpr float kHighestHead = 5.0f;

// A body model's scene-wide properties (an empty text counts as none).
class BodyProperties {
public:
    explicit BodyProperties(const std::string& extras)
        : props_(ParseJsonText(extras.empty() ? std::string_view("{}") : std::string_view(extras), false)) {}
    // A finite number of the key, else the fallback.
    float Number(const char* key, float fallback) const {
        if (!props_.is_object()) return fallback;
        const auto it = props_.find(key);
        if (it == props_.end() || !it->is_number()) return fallback;
        const double v = it->get<double>();
        return std::isfinite(v) ? static_cast<float>(v) : fallback;
    }
    float Walk(float fallback) const { return std::max(0.3f, Number("kx_walk_speed", fallback)); }
    float Run(float fallback) const { return std::max(0.3f, Number("kx_run_speed", fallback)); }
    float Sprint(float fallback) const { return std::max(0.0f, Number("kx_sprint_speed", fallback)); }

private:
    nlohmann::json props_;
};

// The text after the first ":" of a bone name (a prefixed "mixamorig:LeftHand" is "LeftHand").
std::string IndexName(const std::string& name) {
    const size_t colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// The body's entities by index name (the first one reached keeps a name), walked depth first
// from the body at most 64 links down, and every entity of the walk that has a mesh.
struct BodyIndex {
    std::unordered_map<std::string, entt::entity> names;
    std::vector<entt::entity> meshes;
    entt::entity Find(const std::string& name) const {
        const auto it = names.find(name);
        return it == names.end() ? entt::entity{entt::null} : it->second;
    }
};
BodyIndex IndexBody(const Scene& scene, entt::entity body) {
    std::unordered_map<entt::entity, std::vector<entt::entity>> children;
    for (entt::entity e : scene.registry.view<Parent>()) children[scene.registry.get<Parent>(e).parent].push_back(e);
    BodyIndex index;
    std::vector<std::pair<entt::entity, int>> stack{{body, 0}};
    std::unordered_set<entt::entity> seen;
    while (!stack.empty()) {
        const auto [e, depth] = stack.back();
        stack.pop_back();
        if (!seen.insert(e).second || !scene.registry.valid(e)) continue;
        if (const NameComponent* name = scene.registry.try_get<NameComponent>(e))
            index.names.emplace(IndexName(name->name), e);
        if (scene.registry.all_of<MeshRenderer>(e)) index.meshes.push_back(e);
        if (depth >= kMostBodyDepth) continue;
        if (const auto it = children.find(e); it != children.end())
            for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) stack.push_back({*c, depth + 1});
    }
    return index;
}

// The head's height above the body: its rest position carried up the parent chain to the body
// (at most 64 links), times the body's own height scale.
float HeadHeight(const Scene& scene, entt::entity body, entt::entity head) {
    glm::vec4 p(0.0f, 0.0f, 0.0f, 1.0f);
    entt::entity e = head;
    for (int step = 0; step < kMostBodyDepth && e != body && scene.registry.valid(e); ++step) {
        if (const RestPose* rest = scene.registry.try_get<RestPose>(e)) {
            Transform t;
            t.position = rest->position;
            t.rotation = rest->rotation;
            t.scale = rest->scale;
            p = t.Matrix() * p;
        } else if (const Transform* t = scene.registry.try_get<Transform>(e)) {
            p = t->Matrix() * p;
        }
        const Parent* parent = scene.registry.try_get<Parent>(e);
        if (!parent || !scene.registry.valid(parent->parent)) break;
        e = parent->parent;
    }
    const Transform* own = scene.registry.try_get<Transform>(body);
    return p.y * (own ? own->scale.y : 1.0f);
}

// A new "PlayerAvatar" under the player entity, at the player's place.
entt::entity NewAvatarEntity(Scene& scene, entt::entity player, float scale) {
    Transform t;
    t.scale = glm::vec3(scale);
    const entt::entity avatar = scene.CreateEntity("PlayerAvatar", t);
    if (scene.registry.valid(player)) scene.registry.emplace_or_replace<Parent>(avatar, Parent{player});
    return avatar;
}

// The shared capsule that stands in for a body: one mesh and one material for the process.
const MeshPart& CapsulePart() {
    static const MeshPart part = [] {
        auto material = std::make_shared<Material>();
        material->name = "Player";
        material->base_color = glm::vec4(0.85f, 0.45f, 0.15f, 1.0f);
        material->roughness = 0.6f;
        return MeshPart{MakeCapsuleMesh(0.3f, 1.8f, 24, 12), material};
    }();
    return part;
}

// Every physics body of the subtree goes, with its component.
void RemoveBodiesUnder(Scene& scene, PhysicsWorld& physics, entt::entity root) {
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        if (!scene.registry.valid(e) || !scene.registry.all_of<PhysicsBody>(e)) return;
        physics.RemoveBody(e);
        scene.registry.remove<PhysicsBody>(e);
    });
}

// Destroys the entity and its subtree (their bodies first) and the clips nothing plays on now.
void DestroyBody(Scene& scene, PhysicsWorld& physics, entt::entity root) {
    std::vector<entt::entity> tree;
    ForEachInSubtree(scene, root, [&](entt::entity e) { tree.push_back(e); });
    for (entt::entity e : tree) {
        if (!scene.registry.valid(e)) continue;
        if (scene.registry.all_of<PhysicsBody>(e)) physics.RemoveBody(e);
        scene.registry.destroy(e);
    }
    scene.ForgetRemovedEntities();
    scene.PruneDeadClips();
}

void SetSubtreeMeshesVisible(Scene& scene, entt::entity root, bool visible) {
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        if (MeshRenderer* r = scene.registry.try_get<MeshRenderer>(e)) r->visible = visible;
    });
}

std::string JoinNames(const std::vector<std::string>& names, bool quoted) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += quoted ? "\"" + name + "\"" : name;
    }
    return out;
}

} // namespace

// Whether a body model's file lies inside the folders a game may read: the engine's assets, the
// level's folder and the game's folder.
bool BodyPathAllowed(const std::string& path, const Scene& scene, const GameContext& context) {
    const fs::path file = PathFromUtf8(path);
    for (const std::string& root : {AssetsFolder, scene.level_folder, context.game_folder})
        if (!root.empty() && IsPathInside(file, PathFromUtf8(root))) return true;
    return false;
}

BodyClips PlayerPlay::BodyClipsOf(entt::entity entity, const BodyClipMap& map, float walk_speed, float run_speed,
                                   float sprint_speed, bool all_clips, std::vector<std::string>* missing,
                                   std::vector<std::string>* available) {
    std::set<std::string> names;
    for (const Clip& clip : app.scene.clips)
        if (all_clips || app.scene.ClipAffects(clip, entity)) names.insert(clip.name);
    if (available) available->assign(names.begin(), names.end());
    return FindPlayerClips(
        map, [&](const std::string& name) { return names.count(name) != 0; }, walk_speed, run_speed, sprint_speed,
        missing);
}

void PlayerPlay::RigPlayerBody(entt::entity body) {
    PlayerBody& b = player_body;
    b.rigged = false;
    for (auto& arm : b.arms) std::fill(std::begin(arm), std::end(arm), entt::entity{entt::null});
    b.neck = entt::null;
    b.eye_height = 0.0f;
    b.meshes.clear();

    const BodyIndex index = IndexBody(app.scene, body);
    const char* const sides[2] = {"Left", "Right"};
    for (int side = 0; side < 2; ++side) {
        b.arms[side][0] = index.Find(std::string(sides[side]) + "Arm");
        b.arms[side][1] = index.Find(std::string(sides[side]) + "ForeArm");
        b.arms[side][2] = index.Find(std::string(sides[side]) + "Hand");
    }
    // The seated bodies' arm and leg chains come with the seated bodies.
    for (const char* name : {"neck", "Neck", "Head"})
        if ((b.neck = index.Find(name)) != entt::null) break;

    entt::entity head = index.Find("Head");
    if (head == entt::null) head = index.Find("head");
    if (head != entt::null) {
        const float height = HeadHeight(app.scene, body, head);
        if (height > kLowestHead && height < kHighestHead) b.eye_height = height * kEyeOverHead;
    }

    for (entt::entity e : app.scene.registry.view<Skin>())
        if (const NameComponent* name = app.scene.registry.try_get<NameComponent>(e); name && index.names.count(name->name)) {
            b.rigged = true;
            break;
        }

    b.materials.clear();
    b.material_double_sided.clear();
    for (const auto& [name, e] : index.names) {
        MeshRenderer* renderer = app.scene.registry.try_get<MeshRenderer>(e);
        if (!renderer) continue;
        for (MeshPart& part : renderer->parts) {
            if (!part.material) continue;
            part.material = std::make_shared<Material>(*part.material);
            b.materials.push_back(part.material);
            b.material_double_sided.push_back(part.material->double_sided);
        }
    }
    b.meshes = index.meshes;
    Log(LogLevel::Info, "Player body: %zu parts, rigged %d, arms %d %d, head %d, eyes %.2f m", index.names.size(),
        b.rigged ? 1 : 0, b.arms[0][2] != entt::null ? 1 : 0, b.arms[1][2] != entt::null ? 1 : 0,
        b.neck != entt::null ? 1 : 0, static_cast<double>(b.eye_height));
}

void PlayerPlay::SpawnPlayerAvatar() {
    PlayerBody& b = player_body;
    b.avatar = entt::null;
    b.rigged = false;
    b.sprint_speed = b.saved_sprint_speed = 0.0f;
    b.clips = BodyClipsOf(entt::null, {}, b.walk_speed, b.run_speed, 0.0f, true);
    for (auto& arm : b.arms) std::fill(std::begin(arm), std::end(arm), entt::entity{entt::null});
    b.neck = entt::null;
    b.eye_height = 0.0f;
    b.meshes.clear();
    b.materials.clear();
    b.material_double_sided.clear();
    b.head_hidden = false;
    b.playing = nullptr;
    b.facing_yaw = app.camera.yaw;
    if (!app.scene.environment.player || app.options.benchmark || app.options.rtx_benchmark) return;
    const entt::entity player = app.context.player_entity;

    // The level's own player model: the one added last.
    for (entt::entity model : app.scene.registry.view<PlayerModel>()) {
        const entt::entity avatar = NewAvatarEntity(app.scene, player, 1.0f);
        app.scene.registry.emplace_or_replace<Parent>(model, Parent{avatar});
        if (Transform* t = app.scene.registry.try_get<Transform>(model)) {
            t->position = glm::vec3(0.0f);
            t->rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        }
        b.avatar = avatar;
        RigPlayerBody(avatar);
        return;
    }

    // The game's default body from the engine's assets.
    const fs::path file = PathFromUtf8(AssetsFolder) / DefaultBody;
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) {
        const entt::entity avatar = NewAvatarEntity(app.scene, player, 1.0f);
        std::string extras;
        if (!SpawnGltfFile(app.scene, PathToUtf8(file), avatar, &extras).empty()) {
            RemoveBodiesUnder(app.scene, app.physics, avatar);
            const BodyProperties props(extras);
            b.walk_speed = b.saved_walk_speed = props.Walk(b.walk_speed);
            b.run_speed = b.saved_run_speed = props.Run(b.run_speed);
            b.sprint_speed = b.saved_sprint_speed = props.Sprint(0.0f);
            b.avatar = avatar;
            RigPlayerBody(avatar);
            b.clips = BodyClipsOf(avatar, {}, b.walk_speed, b.run_speed, b.sprint_speed, true);
            return;
        }
        app.scene.registry.destroy(avatar);
    }

    // The capsule on the player entity itself.
    if (!app.scene.registry.valid(player)) return;
    MeshRenderer capsule;
    capsule.parts.push_back(CapsulePart());
    app.scene.registry.emplace_or_replace<MeshRenderer>(player, std::move(capsule));
    b.avatar = player;
    b.meshes = {player};
}

namespace {

// The level's body on the player again, with its speeds and its clips.
void GiveLevelBodyBack(Application& app) {
    PlayerPlay::PlayerBody& b = app.player_play.player_body;
    if (!app.scene.registry.valid(b.level_avatar)) return;
    if (b.level_avatar != app.context.player_entity) {
        app.scene.registry.emplace_or_replace<Parent>(b.level_avatar, Parent{app.context.player_entity});
        app.player_play.RigPlayerBody(b.level_avatar);
    } else {
        b.meshes = {b.level_avatar};
    }
    b.avatar = b.level_avatar;
    b.walk_speed = b.saved_walk_speed;
    b.run_speed = b.saved_run_speed;
    b.sprint_speed = b.saved_sprint_speed;
    b.clips = app.player_play.BodyClipsOf(b.level_avatar, {}, b.walk_speed, b.run_speed, b.sprint_speed, true);
}

// Why a body's clips can't be worn, or "" when they can.
std::string ClipsRefusal(const BodyClips& clips, const std::vector<std::string>& missing,
                         const std::vector<std::string>& available) {
    const std::string listed = available.empty() ? std::string("none") : JoinNames(available, false);
    if (!missing.empty()) return "it has no clip named " + JoinNames(missing, true) + " (its clips: " + listed + ")";
    if (!available.empty() && clips.idle.empty())
        return "none of its clips are the player's (player_idle, player_walk, player_run): say which to play with "
               "clips = {idle = , walk = , run = } (its clips: " +
               listed + ")";
    return {};
}

} // namespace

bool PlayerPlay::LoadPlayerBody(const std::string& path) {
    PlayerBody& b = player_body;
    app.context.body_model = path;
    if (!app.scene.environment.player || app.options.benchmark || app.options.rtx_benchmark ||
        !app.scene.registry.valid(b.level_avatar))
        return false;
    if (path == b.worn_path) return true;
    if (b.head_hidden) {
        if (Transform* neck = app.scene.registry.try_get<Transform>(b.neck)) neck->scale = b.neck_scale;
        b.head_hidden = false;
    }

    // Off with what is on: a worn body goes; the level's body hides and leaves the player.
    if (!b.worn_path.empty() && app.scene.registry.valid(b.avatar)) {
        DestroyBody(app.scene, app.physics, b.avatar);
    } else {
        SetSubtreeMeshesVisible(app.scene, b.level_avatar, false);
        if (b.level_avatar != app.context.player_entity) app.scene.registry.remove<Parent>(b.level_avatar);
    }
    b.worn_path.clear();
    for (auto& arm : b.arms) std::fill(std::begin(arm), std::end(arm), entt::entity{entt::null});
    b.neck = entt::null;
    b.eye_height = 0.0f;
    b.rigged = false;
    b.meshes.clear();
    b.materials.clear();
    b.material_double_sided.clear();
    b.playing = nullptr;
    app.context.body_error.clear();
    b.avatar = entt::null;
    if (path.empty()) {
        GiveLevelBodyBack(app);
        return true;
    }

    const float scale = app.context.body_scale;
    const entt::entity body = NewAvatarEntity(app.scene, app.context.player_entity, scale);
    std::string extras;
    // A body model is read only from the game's and the engine's own folders.
    if (!BodyPathAllowed(path, app.scene, app.context) || SpawnGltfFile(app.scene, path, body, &extras).empty()) {
        Log(LogLevel::Warn, "player_body: couldn't read %s; the level's body stays", path.c_str());
        app.context.body_error = "couldn't read " + path;
        DestroyBody(app.scene, app.physics, body);
        app.context.body_model.clear();
        GiveLevelBodyBack(app);
        return false;
    }
    RemoveBodiesUnder(app.scene, app.physics, body);
    const BodyProperties props(extras);
    std::vector<std::string> missing, available;
    const BodyClips clips = BodyClipsOf(body, app.context.body_clips, props.Walk(1.5f) * scale,
                                        props.Run(5.0f) * scale, props.Sprint(0.0f) * scale, false, &missing,
                                        &available);
    if (const std::string reason = ClipsRefusal(clips, missing, available); !reason.empty()) {
        Log(LogLevel::Warn, "player_body: %s can't be worn: %s; the level's body stays", path.c_str(), reason.c_str());
        DestroyBody(app.scene, app.physics, body);
        app.context.body_error = reason;
        app.context.body_model.clear();
        GiveLevelBodyBack(app);
        return false;
    }

    b.clips = clips;
    b.sprint_speed = props.Sprint(0.0f) * scale;
    ForEachInSubtree(app.scene, body, [&](entt::entity e) {
        if (MeshRenderer* r = app.scene.registry.try_get<MeshRenderer>(e); r && !r->visible) r->keep_hidden = true;
    });
    b.avatar = body;
    b.worn_path = path;
    RigPlayerBody(body);
    b.walk_speed = std::max(0.3f, props.Number("kx_walk_speed", 1.5f) * scale);
    b.run_speed = std::max(0.3f, props.Number("kx_run_speed", 5.0f) * scale);
    return true;
}

} // namespace kx
