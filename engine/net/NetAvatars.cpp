// The other players' bodies on the scene: made with their model, clips and capsule, moved,
// turned and animated from their samples, crouched, aimed, seated and taken away; and the
// replicated objects placed from theirs.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Gltf.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

namespace fs = std::filesystem;

constexpr glm::vec3 kUp{0.0f, 1.0f, 0.0f};
// Used on the way into and out of the jump clip, which needs a quicker change than the gaits.
constexpr float kJumpFade = 0.12f;
constexpr float kFade = 0.25f;
constexpr float kSeatedBodyHeight = 1.65f;

// The capsules and their material, made once a run and shared by every collider.
struct SharedCapsules {
    // Colliders hold these same objects, so altering a mesh or the material in place would change
    // every player's capsule.
    std::shared_ptr<Mesh> standing, crouching;
    std::shared_ptr<Material> material;
};

SharedCapsules& Capsules() {
    static SharedCapsules shared;
    return shared;
}

// Built at the first call, so a run without remote players makes no capsule.
const std::shared_ptr<Mesh>& StandingCapsule() {
    SharedCapsules& c = Capsules();
    if (!c.standing) c.standing = MakeCapsuleMesh(0.3f, 1.8f, 24, 12);
    return c.standing;
}

const std::shared_ptr<Mesh>& CrouchingCapsule() {
    SharedCapsules& c = Capsules();
    if (!c.crouching) c.crouching = MakeCapsuleMesh(0.3f, 1.2f, 24, 12);
    return c.crouching;
}

const std::shared_ptr<Material>& CapsuleMaterial() {
    SharedCapsules& c = Capsules();
    if (!c.material) {
        c.material = std::make_shared<Material>();
        c.material->base_color = {0.2f, 0.55f, 0.9f, 1.0f};
    }
    return c.material;
}

// Yaw 0 faces +x and 90 faces +z. The direction is level, so it can't run parallel to the up
// vector, which would leave the rotation undefined.
glm::quat FacingRotation(float yaw_degrees) {
    const float yaw = glm::radians(yaw_degrees);
    return glm::quatLookAt(glm::vec3(std::cos(yaw), 0.0f, std::sin(yaw)), kUp);
}

// The text must be longer than the tail, so a bare suffix doesn't match. The "#" keeps ids apart:
// "walk#net21" doesn't end with "#net1".
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The floor applies to the fallback too. With a floor of 0.3, a walk speed of 0.1 reads as 0.3,
// and one that isn't finite gives the fallback.
float SpeedOf(const nlohmann::json& extras, const char* key, float fallback, float floor) {
    const auto found = extras.find(key);
    const float value = found != extras.end() && found->is_number() ? found->get<float>() : fallback;
    return std::max(floor, std::isfinite(value) ? value : fallback);
}

// The model's own clips: those the spawn appended, renamed with the player's suffix.
std::set<std::string> TakeSpawnedClips(Scene& scene, size_t before, const std::string& suffix) {
    // Gives back the names from before the renaming, because a look's clips map uses those. The
    // suffix keeps two players' copies of "walk" apart in the scene's one list.
    std::set<std::string> own;
    for (size_t i = before; i < scene.clips.size(); ++i) {
        own.insert(scene.clips[i].name);
        scene.clips[i].name += suffix;
    }
    return own;
}

} // namespace

// ---- making and removing bodies

void Network::Impl::MakeAvatar(int32_t id, Remote& remote) {
    // A second call for a player who already has a body does nothing, so it can't leave an
    // orphaned one behind.
    if (!scene || remote.avatar != entt::null || !scene->environment.player) return;
    // The same choice as in AvatarModelPath, the player's own look before the default, so that the
    // clips map belongs to the model that gets loaded.
    const BodyClipMap& lookClips = !remote.look.empty() ? remote.look_clips : default_look_clips;
    Transform placed;
    // Until a position is known the body waits 1000 units below the origin.
    placed.position = remote.position_known ? remote.position : glm::vec3(0.0f, -1000.0f, 0.0f);
    placed.scale = glm::vec3(rig->LookScale(lookClips));
    const std::string name = "Player " + std::to_string(id);
    remote.avatar = scene->CreateEntity(name, placed);
    const std::string path = AvatarModelPath(remote);
    // Set again for each body, since a model made earlier may have brought its own speeds.
    remote.walk_speed = 1.4f;
    remote.run_speed = 2.6f;
    std::error_code error;
    // Passing an error code keeps exists from throwing on a path it can't query; such a path
    // counts as absent. Without a model the suffix stays empty, which the other methods read as a
    // body without clips.
    if (!headless && !path.empty() && fs::exists(fs::u8path(path), error)) LoadAvatarModel(id, remote, path, lookClips);
    // Comes after the model, because the capsule's visibility depends on whether the suffix was
    // set.
    MakeAvatarCollider(remote, name);
    if (headless) {
        // Headless, just these two entities get a world matrix, written directly instead of by a
        // pass over the scene. The collider is created without a placing of its own, so it takes
        // its parent's matrix.
        const glm::mat4 world = placed.Matrix();
        scene->registry.get_or_emplace<WorldTransform>(remote.avatar).world = world;
        scene->registry.get_or_emplace<WorldTransform>(remote.collider).world = world;
    } else {
        scene->UpdateWorldTransforms();
    }
    // Follows the world transforms, so that the physics body is made when the collider's place is
    // known.
    if (physics) physics->EnsureBody(*scene, remote.collider);
    FindRightArm(remote);
    Log(LogLevel::Info, "Multiplayer: player %d's body added", id);
}

std::string Network::Impl::AvatarModelPath(const Remote& remote) const {
    std::string look = !remote.look.empty() ? remote.look : default_look;
    if (look.empty()) return rig->BuiltInBody();
    const fs::path given = fs::u8path(look);
    // An absolute path, or a scene without a level folder, leaves the look as given. Otherwise
    // "bodies/guard.glb" in "levels/town" becomes "levels/town/bodies/guard.glb".
    if (given.is_absolute() || !scene || scene->level_folder.empty()) return look;
    const std::u8string joined = (fs::u8path(scene->level_folder) / given).u8string();
    // In C++20 u8string has its own character type, so the UTF-8 bytes are copied over into a
    // plain string.
    return std::string(joined.begin(), joined.end());
}

void Network::Impl::LoadAvatarModel(int32_t id, Remote& remote, const std::string& path,
                                    const BodyClipMap& look_clips) {
    // Marks where the model's clips will begin, so it has to be read before the spawn adds them.
    const size_t clipsBefore = scene->clips.size();
    std::string extrasText;
    // Leaving here keeps clip_suffix empty: the capsule is shown, PoseAvatar just moves the body,
    // and ApplyPlayerEvent turns its events away.
    if (SpawnGltfFile(*scene, path, remote.avatar, &extrasText).empty()) return;
    remote.clip_suffix = "#net" + std::to_string(id);
    if (!remote.morphs.empty()) rig->ApplyMorphs(*scene, remote.avatar, remote.morphs);
    const std::set<std::string> own = TakeSpawnedClips(*scene, clipsBefore, remote.clip_suffix);
    // With exceptions off, text that doesn't parse gives a discarded value, which isn't an object,
    // so the default speeds stand.
    const nlohmann::json extras = nlohmann::json::parse(extrasText, nullptr, false);
    float sprint = 0.0f;
    if (extras.is_object()) {
        remote.walk_speed = SpeedOf(extras, "kx_walk_speed", 1.4f, 0.3f);
        remote.run_speed = SpeedOf(extras, "kx_run_speed", 2.6f, 0.3f);
        sprint = SpeedOf(extras, "kx_sprint_speed", 0.0f, 0.0f);
    }
    std::vector<std::string> missing;
    const auto exists = [&own](const std::string& clip) { return own.count(clip) != 0; };
    // The clips found carry their names without the suffix; PoseAvatar appends it when it plays
    // them.
    remote.clips = rig->FindClips(look_clips, exists, remote.walk_speed, remote.run_speed, sprint, missing);
    for (const std::string& clip : missing)
        Log(LogLevel::Warn, "Player %d's body %s has no clip named \"%s\" (its clips map)", id, path.c_str(),
            clip.c_str());
    // Warns when the model brought clips but none serves as idle, which stops locomotion
    // altogether; a model with no clips gets no warning.
    if (!own.empty() && remote.clips.idle.empty())
        Log(LogLevel::Warn,
            "Player %d's body %s has none of the player's clips (player_idle, player_walk, player_run) and no clips "
            "map for its own: it stands in its rest pose (net.look(file, {clips = {...}}))",
            id, path.c_str());
}

void Network::Impl::MakeAvatarCollider(Remote& remote, const std::string& name) {
    remote.collider = scene->CreateEntity(name + " Collider");
    scene->registry.emplace_or_replace<Parent>(remote.collider, Parent{remote.avatar});
    MeshRenderer renderer;
    renderer.parts.push_back({StandingCapsule(), CapsuleMaterial()});
    // The capsule stands in for the body when no model was loaded.
    renderer.visible = remote.clip_suffix.empty();
    scene->registry.emplace_or_replace<MeshRenderer>(remote.collider, std::move(renderer));
    PhysicsBody body;
    // Kinematic, because the samples decide where the body goes and forces must not push it.
    body.motion = BodyMotion::Kinematic;
    body.shape = BodyShape::Capsule;
    body.mass = 1.0f;
    body.friction = 0.6f;
    body.restitution = 0.1f;
    body.grabbable = true;
    body.nav_ignore = true;
    scene->registry.emplace_or_replace<PhysicsBody>(remote.collider, body);
}

// Matches the bone names exactly; if a name occurs twice, the later one counts. A bone not found
// stays null, and AimAvatar then leaves the arm alone.
void Network::Impl::FindRightArm(Remote& remote) {
    for (const entt::entity e : scene->Descendants(remote.avatar)) {
        const auto* named = scene->registry.try_get<NameComponent>(e);
        if (!named) continue;
        if (named->name == "RightArm") remote.right_arm = e;
        if (named->name == "RightForeArm") remote.right_fore_arm = e;
        if (named->name == "RightHand") remote.right_hand = e;
    }
}

// Undoes MakeAvatar, also for the clips that the spawn added to the scene's list.
void Network::Impl::RemoveAvatar(Remote& remote) {
    if (!scene) return;
    if (!remote.clip_suffix.empty())
        for (Clip& clip : scene->clips) {
            // The clip is stopped while it still has its name. The entry stays in the list with an
            // empty name, so the other clips keep their indices.
            if (!EndsWith(clip.name, remote.clip_suffix)) continue;
            scene->StopAnimation(clip.name, 0.0f, entt::null);
            clip.name.clear();
        }
    // Has to run before ForgetAvatar, which clears the handle it needs.
    DestroyTree(remote.avatar);
    ForgetAvatar(remote);
}

void Network::Impl::ForgetAvatar(Remote& remote) {
    remote.avatar = remote.collider = entt::null;
    remote.right_arm = remote.right_fore_arm = remote.right_hand = entt::null;
    remote.clip_suffix.clear();
    remote.current_clip.clear();
    remote.clips = RemoteClips{};
    remote.collider_crouching = remote.chains_found = remote.seated = false;
    remote.seat_chains.reset();
}

// The physics bodies go first, while the tree can still be walked; once the entities are destroyed
// their descendants can't be listed.
void Network::Impl::DestroyTree(entt::entity entity) {
    if (!scene || entity == entt::null || !scene->registry.valid(entity)) return;
    if (physics)
        for (const entt::entity e : scene->Descendants(entity)) physics->RemoveBody(e);
    if (physics) physics->RemoveBody(entity);
    scene->DestroyTree(entity);
}

// ---- seats

void Network::Impl::SeatAvatars() {
    if (!scene) return;
    bool any = false;
    // Someone still marked seated counts as well, so that a player who has just stood up gets the
    // pass that restores the collider.
    for (const auto& [id, r] : remotes) any = any || r.seat != 0 || r.displayed_seat != 0 || r.seated;
    if (!any) return;
    scene->UpdateWorldTransforms();
    for (auto& [id, r] : remotes) SeatAvatar(r);
}

void Network::Impl::SeatAvatar(Remote& remote) {
    // The seat from the sample on show goes before the one held in seat; 0 stands for no seat.
    const uint32_t seatId = remote.displayed_seat != 0 ? remote.displayed_seat : remote.seat;
    entt::entity seat = entt::null;
    // A seat that isn't registered here, or has no world transform yet, counts as not seated, and
    // the test is made again at each call.
    const bool seated = seatId != 0 && Registered(seatId, seat) && scene->registry.all_of<WorldTransform>(seat) &&
                        scene->registry.valid(remote.avatar);
    // Runs at a change alone: sitting down removes the collider's physics body, and standing up
    // makes it again from fresh world transforms.
    if (seated != remote.seated && scene->registry.valid(remote.collider)) {
        remote.seated = seated;
        if (!seated) {
            scene->UpdateWorldTransforms();
            if (physics) physics->EnsureBody(*scene, remote.collider);
            return;
        }
        if (physics) physics->RemoveBody(remote.collider);
    }
    if (!seated) return;
    // A flag of its own, since null is a valid answer and testing the pointer would repeat the
    // search each time.
    if (!remote.chains_found) {
        remote.seat_chains = rig->FindSeatChains(*scene, remote.avatar);
        remote.chains_found = true;
    }
    rig->SeatRoot(*scene, seat, remote.avatar, kSeatedBodyHeight);
    // Brings the world transforms up to date with the root's move before the limbs are posed.
    scene->UpdateWorldTransforms();
    const entt::entity body = remote.avatar;
    // Captures the entity and not its Transform, which is looked up at each call, so no pointer
    // into the registry is held across the posing.
    rig->PoseSeated(*scene, physics, seat, remote.seat_chains.get(), [this, body](const glm::vec3& offset) {
        if (auto* t = scene->registry.try_get<Transform>(body)) t->position += offset;
    });
}

// ---- the remote players each frame

void Network::Impl::UpdateRemotePlayers(float dt) {
    if (!scene) return;
    ShowWaitingLooks();
    bool aiming = false;
    for (auto& [id, r] : remotes) {
        net::StateSample s;
        // With no sample to show, the body keeps its last pose, seat and aim.
        if (!r.samples.Sample(dt, s)) continue;
        SetAvatarCrouch(r, s.flag_b);
        PoseAvatar(r, s.position, s.yaw, s.speed, s.flag_a, dt, s.flag_b);
        r.displayed_seat = s.seat;
        r.look_weight = s.level;
        r.look_pitch = s.pitch;
        aiming = aiming || r.look_weight > 0.01f;
    }
    if (!aiming) return;
    // Aiming waits until every body is posed, so one update of the world transforms serves all the
    // arms.
    scene->UpdateWorldTransforms();
    for (auto& [id, r] : remotes) AimAvatar(r);
}

void Network::Impl::SetAvatarCrouch(Remote& remote, bool crouching) {
    // A change while seated isn't recorded, so the first sample after standing up still finds the
    // difference and applies it.
    if (crouching == remote.collider_crouching || remote.seated || !scene->registry.valid(remote.collider)) return;
    remote.collider_crouching = crouching;
    // The physics body is removed before the mesh is swapped and made again afterwards, so that it
    // isn't left over from the old posture.
    if (physics) physics->RemoveBody(remote.collider);
    if (auto* renderer = scene->registry.try_get<MeshRenderer>(remote.collider); renderer && !renderer->parts.empty())
        renderer->parts[0].mesh = crouching ? CrouchingCapsule() : StandingCapsule();
    scene->UpdateWorldTransforms();
    if (physics) physics->EnsureBody(*scene, remote.collider);
}

void Network::Impl::PoseAvatar(Remote& remote, const glm::vec3& position, float yaw, float speed, bool on_ground,
                               float dt, bool crouching) {
    if (!scene->registry.valid(remote.avatar)) return;
    if (auto* t = scene->registry.try_get<Transform>(remote.avatar)) {
        t->position = position;
        t->rotation = FacingRotation(yaw);
    }
    // A body without a model is moved and turned but has nothing to play.
    if (remote.clip_suffix.empty()) return;
    remote.air_time = on_ground ? 0.0f : remote.air_time + dt;
    if (remote.clips.idle.empty()) return;
    if (!remote.command_clip.empty()) {
        // A clip commanded by the player goes first: locomotion returns here each frame until it
        // ends or ApplyPlayerEvent forgets it.
        if (scene->IsAnimationPlaying(remote.command_clip, remote.avatar)) return;
        remote.command_clip.clear();
        remote.current_clip.clear();   // the locomotion clip starts again
    }
    // A body counts as airborne after more than 0.12 seconds off the ground, so a 0.1 second drop
    // from a step doesn't start the jump clip.
    const auto [clip, rate] =
        rig->PickClip(speed, remote.air_time > 0.12f, remote.clips, crouching, remote.walk_speed, remote.run_speed);
    std::string name = clip.empty() ? std::string() : clip + remote.clip_suffix;
    // When the rig picks nothing, the current clip goes on, or idle starts if there is none.
    if (name.empty()) name = !remote.current_clip.empty() ? remote.current_clip : remote.clips.idle + remote.clip_suffix;
    // The placeholder keeps a body without a jump clip from matching an empty current_clip below,
    // which would give its first clip the jump's fade.
    const std::string jump = remote.clips.jump.empty() ? "(none)" : remote.clips.jump + remote.clip_suffix;
    // The clip that plays on only follows the rate: starting it again every frame would pile up
    // fading entries and never let it run.
    if (name == remote.current_clip && scene->IsAnimationPlaying(name, remote.avatar)) {
        if (scene->AnimationSpeed(name, remote.avatar) != rate) scene->SetAnimationSpeed(name, rate, remote.avatar);
        return;
    }
    const bool jumping = name != remote.current_clip && (name == jump || remote.current_clip == jump);
    AnimationOptions play;
    play.loop = true;
    play.speed = rate;
    play.fade = jumping ? kJumpFade : kFade;
    scene->PlayAnimation(name, play, remote.avatar);
    remote.current_clip = name;
}

void Network::Impl::AimAvatar(Remote& remote) {
    if (remote.look_weight <= 0.01f) return;
    const auto& reg = scene->registry;
    if (!reg.valid(remote.right_arm) || !reg.valid(remote.right_fore_arm) || !reg.valid(remote.right_hand)) return;
    RemoteAim aim;
    aim.arm = remote.right_arm;
    aim.forearm = remote.right_fore_arm;
    aim.hand = remote.right_hand;
    for (const entt::entity e : scene->Descendants(remote.right_hand)) {
        const auto* mesh = reg.try_get<MeshRenderer>(e);
        // Descendants reach deeper than the hand's own children, so the parent is checked: the
        // first visible mesh directly under the hand is what it holds.
        if (e != remote.right_hand && scene->ParentOf(e) == remote.right_hand && mesh && mesh->visible) {
            aim.held = e;
            break;
        }
    }
    const float yaw = glm::radians(remote.yaw), pitch = glm::radians(remote.look_pitch);
    // The last column of a world matrix is its translation, here the place of the upper arm.
    const glm::vec3 shoulder(scene->WorldMatrix(remote.right_arm)[3]);
    // A point 30 units along the look: yaw 0 and pitch 0 give (30, 0, 0) from the shoulder, and
    // pitch 90 points straight up.
    aim.target = shoulder + 30.0f * glm::vec3(std::cos(pitch) * std::cos(yaw), std::sin(pitch),
                                              std::cos(pitch) * std::sin(yaw));
    // Level and at right angles to the heading: yaw 0 gives (0, 0, 1).
    aim.pole = {-std::sin(yaw), 0.0f, std::cos(yaw)};
    aim.weight = remote.look_weight;
    rig->Aim(*scene, aim);
}

// ---- the remote objects each frame

void Network::Impl::UpdateRemoteObjects(float dt) {
    if (!scene) return;
    for (auto& [id, buffer] : object_samples) {
        entt::entity e = entt::null;
        // An object with a pending take, or one not registered here, is passed over before its
        // buffer is sampled.
        if (pending_takes.count(id) || !Registered(id, e)) continue;
        net::StateSample s;
        if (!buffer.Sample(dt, s)) continue;
        if (scene->ParentOf(e) != entt::null) {
            // Samples are in world space, so a child is placed through its world matrix. They
            // carry no scale, so the present one is recovered from the lengths of the first three
            // columns and put back.
            const glm::mat4 now = scene->WorldMatrix(e);
            const glm::vec3 scale(glm::length(glm::vec3(now[0])), glm::length(glm::vec3(now[1])),
                                  glm::length(glm::vec3(now[2])));
            scene->SetWorldMatrix(e, glm::translate(glm::mat4(1.0f), s.position) * glm::mat4_cast(s.rotation) *
                                         glm::scale(glm::mat4(1.0f), scale));
        } else if (auto* t = scene->registry.try_get<Transform>(e)) {
            // Without a parent, local and world space agree, so position and rotation go in
            // directly and the scale stays untouched.
            t->position = s.position;
            t->rotation = s.rotation;
        }
        // For objects flag_a carries visibility, whereas for players it says whether they are on
        // the ground.
        if (auto* mesh = scene->registry.try_get<MeshRenderer>(e)) mesh->visible = s.flag_a;
    }
}

} // namespace kx
