// Entity members that measure and toggle what an object draws: its bounds, the skinned points a
// bone drives, its hair groom's flag and points, whether its body blocks light, its surface
// state and its levels of detail.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "gameplay/Ground.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/Components.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"

namespace kx {

namespace {

// A box grown by engine points, read in script axes: the axes only swap and turn, so the
// engine box's corners give the script box's.
struct ScriptBox {
    // The inverted start, lo at 1e30 and hi at -1e30, makes the first point replace both corners
    // on every axis. It also lets Empty() tell an untouched box from one grown by a single point,
    // where lo equals hi.
    glm::vec3 lo{1e30f};
    glm::vec3 hi{-1e30f};
    void Add(const glm::vec3& engine_point) {
        lo = glm::min(lo, engine_point);
        hi = glm::max(hi, engine_point);
    }
    // The x axis stands for all three, because Add moves every axis at once.
    bool Empty() const { return lo.x > hi.x; }
    // Engine (x, y, z) is script (x, -z, y).
    glm::vec3 Min() const { return glm::vec3(lo.x, -hi.z, lo.y); }
    // Script y is engine z negated, so its two ends trade places: engine z from 2 to 5 becomes
    // script y from -5 to -2. That is why Min takes hi.z and Max takes lo.z.
    glm::vec3 Max() const { return glm::vec3(hi.x, -lo.z, hi.y); }
};

// Each joint's world matrix times its inverse bind (the identity for a joint that is gone).
std::vector<glm::mat4> JointMatrices(const Scene& scene, const Skin& skin) {
    // Every joint keeps its slot, even a gone one, because a vertex's joint index addresses this
    // array directly and a dropped slot would shift the later ones.
    std::vector<glm::mat4> matrices(skin.joints.size(), glm::mat4(1.0f));
    for (std::size_t j = 0; j < skin.joints.size(); ++j) {
        if (!scene.registry.valid(skin.joints[j])) continue;
        // A skin may carry fewer inverse binds than joints; the joints past the end use the
        // identity.
        const glm::mat4 bind = j < skin.inverse_bind.size() ? skin.inverse_bind[j] : glm::mat4(1.0f);
        // The inverse bind takes a vertex into the joint's own space and the world matrix takes it
        // from there into the world. Skinned points are therefore in world space already and must
        // not go through the entity's matrix again.
        matrices[j] = scene.WorldMatrix(skin.joints[j]) * bind;
    }
    return matrices;
}

// The skinned position of a vertex and its weight sum (0: not skinned); with `Marked`, also the
// sum of the weights of the marked joints into `selected`.
template <bool Marked>
inline float SkinVertex(const Vertex& v, const glm::mat4* matrices, int count, glm::vec3& out,
                        const char* marked = nullptr, float* selected = nullptr) {
    glm::vec3 sum(0.0f);
    float total = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const float w = v.weights[k];
        const int j = static_cast<int>(v.joints[k]);
        // Written as !(w > 0) so that a NaN weight is skipped along with zero and negative ones.
        // The index test keeps a joint number outside the matrix array from being read.
        if (!(w > 0.0f) || j < 0 || j >= count) continue;
        const glm::mat4& m = matrices[j];
        // This is m * vec4(position, 1) written out by columns: three axes scaled by the position,
        // plus the translation.
        sum += w * (glm::vec3(m[0]) * v.position.x + glm::vec3(m[1]) * v.position.y + glm::vec3(m[2]) * v.position.z +
                    glm::vec3(m[3]));
        total += w;
        // Only the marked variant reads these pointers, so SkinVertex<true> needs a non-null
        // `selected` and a `marked` array of at least `count` entries.
        if constexpr (Marked)
            if (marked[j]) *selected += w;
    }
    // Dividing by the total makes up for weights that don't sum to 1 or were skipped: weights 0.5
    // and 0.25 are both divided by 0.75. With a total of 0, `out` keeps what the caller put there.
    if (total > 0.0f) out = sum / total;
    return total;
}

// A Skin without joints counts as unskinned, so such an entity is measured by its parts' boxes.
bool HasSkinJoints(const Scene& scene, entt::entity e) {
    const Skin* skin = scene.registry.try_get<Skin>(e);
    return skin && !skin->joints.empty();
}

// Adds what one entity draws: its skinned vertices, else its parts' boxes through its world
// matrix. False when it added nothing.
bool MeasureEntity(const Scene& scene, entt::entity e, ScriptBox& box) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e);
    if (!renderer) return false;
    bool added = false;
    if (HasSkinJoints(scene, e)) {
        // The matrices come from the joints' present world transforms, so the box follows the
        // current pose and not the bind pose.
        const std::vector<glm::mat4> matrices = JointMatrices(scene, scene.registry.get<Skin>(e));
        const int count = static_cast<int>(matrices.size());
        for (const MeshPart& part : renderer->parts) {
            if (!part.mesh) continue;
            for (const Vertex& v : part.mesh->vertices) {
                glm::vec3 p(0.0f);
                // A vertex without a usable weight has no skinned position. Its p is still the
                // world origin, and adding that would stretch the box to there.
                if (!(SkinVertex<false>(v, matrices.data(), count, p) > 0.0f)) continue;
                box.Add(p);
                added = true;
            }
        }
        // Going on would add the unposed mesh boxes on top of the posed points. The boxes are the
        // fallback only when no vertex could be skinned.
        if (added) return true;
    }
    const glm::mat4 world = scene.WorldMatrix(e);
    for (const MeshPart& part : renderer->parts) {
        // Bounds whose minimum lies above their maximum hold no box, so the part adds nothing.
        if (!part.mesh || part.mesh->bounds_min.x > part.mesh->bounds_max.x) continue;
        const glm::vec3 lo = part.mesh->bounds_min, hi = part.mesh->bounds_max;
        // The three bits of `corner` pick the high or low end of x, y and z: corner 5 (binary 101)
        // is hi.x, lo.y, hi.z. All eight are needed, since under a rotation any corner can become
        // an extreme of the world box.
        for (int corner = 0; corner < 8; ++corner) {
            const glm::vec3 c(corner & 1 ? hi.x : lo.x, corner & 2 ? hi.y : lo.y, corner & 4 ? hi.z : lo.z);
            box.Add(glm::vec3(world * glm::vec4(c, 1.0f)));
        }
        added = true;
    }
    return added;
}

// The entity and its descendants, depth first.
std::vector<entt::entity> Subtree(const Scene& scene, entt::entity root) {
    // The root is always the first entry of the result, and callers that want only the descendants
    // start at index 1.
    std::vector<entt::entity> out, stack{root};
    while (!stack.empty()) {
        const entt::entity e = stack.back();
        stack.pop_back();
        out.push_back(e);
        const std::vector<entt::entity> children = scene.Children(e);
        // Children go onto the stack in reverse so that the first child is popped, and so listed,
        // first.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return out;
}

// Gives null for an entity without a Parent. The stored handle is returned as it is, without a
// check that it is still valid.
entt::entity ParentOf(const Scene& scene, entt::entity e) {
    const Parent* parent = scene.registry.try_get<Parent>(e);
    return parent ? parent->parent : entt::entity{entt::null};
}

// The skin's joints that belong to the bone: the joint of that name and, with `children`, every
// joint below it short of the entity asked about.
std::vector<char> MarkBoneJoints(const Scene& scene, const Skin& skin, const std::string& bone, bool children,
                                 entt::entity asked, bool& any) {
    // The marks are chars and not bools because SkinVertex reads them through a plain const char*,
    // which std::vector<bool> cannot provide.
    std::vector<char> marked(skin.joints.size(), 0);
    for (std::size_t j = 0; j < skin.joints.size(); ++j) {
        const entt::entity joint = skin.joints[j];
        if (!scene.registry.valid(joint)) continue;
        bool mark = scene.NameOf(joint) == bone;
        // Climbs from the joint until an ancestor bears the bone's name: with upperarm > forearm >
        // hand and bone "upperarm", the hand is marked on the second step. Stopping at `asked`
        // keeps an entity that happens to share the bone's name from marking every joint beneath
        // it.
        for (entt::entity up = ParentOf(scene, joint); children && !mark && up != entt::null && up != asked;
             up = ParentOf(scene, up))
            mark = scene.registry.valid(up) && scene.NameOf(up) == bone;
        marked[j] = mark;
        // `any` is only ever raised here, so the caller has to start it at false.
        any = any || mark;
    }
    return marked;
}

// Expects the table on top of the stack and leaves it there, so calls can follow one another.
void SetVec3Field(lua_State* L, const char* key, const glm::vec3& v) {
    PushVec3(L, v);
    lua_setfield(L, -2, key);
}

// Leaves one array on the stack, numbered from 1 as Lua expects. No points gives an empty table,
// not nil.
void PushPoints(lua_State* L, const std::vector<glm::vec3>& points) {
    lua_createtable(L, static_cast<int>(points.size()), 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        PushVec3(L, ToScriptAxes(points[i]));
        lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
}

// The alive test comes first because the scene is dereferenced behind it. Null covers both a dead
// entity and one without a groom, so callers need a single check.
HairGroom* GroomOf(ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<HairGroom>(e) : nullptr;
}

PhysicsBody* BodyRecordOf(ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<PhysicsBody>(e) : nullptr;
}

// The entity's own surface state, else the first one in its subtree (depth first), else a new
// one on the entity itself when `create` is set.
SurfaceState* SurfaceStateOf(Scene& scene, entt::entity e, bool create) {
    Registry& registry = scene.registry;
    if (SurfaceState* own = registry.try_get<SurfaceState>(e)) return own;
    const std::vector<entt::entity> tree = Subtree(scene, e);
    // Index 0 is the entity itself, which was looked up above.
    for (std::size_t i = 1; i < tree.size(); ++i)
        if (SurfaceState* found = registry.try_get<SurfaceState>(tree[i])) return found;
    // With `create` set the result is never null, and EntitySurface dereferences it on that
    // ground. The pointer leads into the registry's storage, so use it at once and don't keep it.
    return create ? &registry.emplace<SurfaceState>(e) : nullptr;
}

void ReadUnitNumber(lua_State* L, int options, const char* key, float& out) {
    float value = 0.0f;
    // The finite test has to precede the clamp, because std::clamp lets a NaN through. A value of
    // 1.7 is stored as 1; an absent or non-finite one leaves `out` as it was.
    if (ReadNumberOption(L, options, key, value) && std::isfinite(value)) out = std::clamp(value, 0.0f, 1.0f);
}

} // namespace

namespace api {

int EntityBounds(lua_State* L, const lua::PropertyEntry& entry) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    const Scene& scene = *host.scene();
    ScriptBox box;
    // Descendants count only when the entity draws nothing itself, so an object with its own mesh
    // reports that mesh alone.
    if (!MeasureEntity(scene, e, box)) {
        const std::vector<entt::entity> tree = Subtree(scene, e);
        // An entity marked BreakablePiece is left out of the box, but its own descendants are
        // still in the list and are tested one by one.
        for (std::size_t i = 1; i < tree.size(); ++i)
            if (!scene.registry.all_of<BreakablePiece>(tree[i])) MeasureEntity(scene, tree[i], box);
    }
    // Nothing measurable gives nil; the inverted starting corners must not reach the script.
    if (box.Empty()) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    const glm::vec3 lo = box.Min(), hi = box.Max();
    SetVec3Field(L, "min", lo);
    SetVec3Field(L, "max", hi);
    SetVec3Field(L, "center", 0.5f * (lo + hi));
    SetVec3Field(L, "size", hi - lo);
    return 1;
}

int EntitySkinnedPoints(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // The result table is pushed before any test, so a dead entity or an unknown bone yields an
    // empty list and a script can loop over the result without a nil check.
    lua_newtable(L);
    const entt::entity asked = args.Self();
    if (!host.EntityAlive(asked)) return 1;
    const Scene& scene = *host.scene();
    const std::string bone(args[0].text);
    float min_weight = 0.5f;
    bool children = true;
    std::string mesh;
    if (args[1].given) {
        const int options = args[1].index;
        float value = 0.0f;
        // Any finite value is taken, without clamping. At 0 or below every skinned vertex of a
        // mesh that has a marked joint passes; well above 1 none does.
        if (ReadNumberOption(L, options, "min_weight", value) && std::isfinite(value)) min_weight = value;
        ReadBoolOption(L, options, "children", children);
        ReadStringOption(L, options, "mesh", mesh);
    }
    lua_Integer n = 0;
    for (entt::entity e : Subtree(scene, asked)) {
        const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e);
        if (!renderer || !HasSkinJoints(scene, e)) continue;
        // The mesh name may be that of the entity or of its direct parent. An empty name takes
        // every skinned mesh in the subtree.
        if (!mesh.empty() && scene.NameOf(e) != mesh) {
            const entt::entity parent = ParentOf(scene, e);
            if (parent == entt::null || !scene.registry.valid(parent) || scene.NameOf(parent) != mesh) continue;
        }
        const Skin& skin = scene.registry.get<Skin>(e);
        bool any = false;
        const std::vector<char> marked = MarkBoneJoints(scene, skin, bone, children, asked, any);
        // A skin without the bone is dropped before its matrices are computed and its vertices are
        // walked.
        if (!any) continue;
        const std::vector<glm::mat4> matrices = JointMatrices(scene, skin);
        for (const MeshPart& part : renderer->parts) {
            if (!part.mesh) continue;
            for (const Vertex& v : part.mesh->vertices) {
                glm::vec3 p(0.0f);
                float selected = 0.0f;
                const float total = SkinVertex<true>(v, matrices.data(), static_cast<int>(matrices.size()), p,
                                                     marked.data(), &selected);
                // The threshold is a share of the vertex's own total: with weights summing to 0.8
                // and min_weight 0.5, the marked joints need 0.4.
                if (!(total > 0.0f) || selected < total * min_weight) continue;
                PushVec3(L, ToScriptAxes(p));
                // n runs on across parts and entities, so all meshes end up in one list without
                // gaps.
                lua_rawseti(L, -2, ++n);
            }
        }
    }
    return 1;
}

int EntityHairVisible(lua_State* L, const lua::PropertyEntry& entry) {
    const HairGroom* groom = GroomOf(PropertyHost(entry), PropertyReceiver(L));
    // Nil means there is no groom, which a script can tell from false, a groom that is hidden.
    if (groom)
        lua_pushboolean(L, groom->visible);
    else
        lua_pushnil(L);
    return 1;
}

void SetEntityHairVisible(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    // Lua's own truth rule applies: nil and false hide the hair, while any other value, 0
    // included, shows it. Without a groom the write is dropped.
    if (HairGroom* groom = GroomOf(PropertyHost(entry), PropertyReceiver(L)))
        groom->visible = lua_toboolean(L, value_index) != 0;
}

int EntityHairPoints(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const HairGroom* groom = GroomOf(host, args.Self());
    if (!groom) {
        lua_pushnil(L);
        return 1;
    }
    // The second list is used only when the argument is given and true. PushPoints turns either
    // one into script axes.
    PushPoints(L, args[0].given && args[0].boolean ? groom->hair_points : groom->world_points);
    return 1;
}

int EntityBlocksLight(lua_State* L, const lua::PropertyEntry& entry) {
    const PhysicsBody* body = BodyRecordOf(PropertyHost(entry), PropertyReceiver(L));
    // An entity without a body record reads as true, and the setter does not create a record for
    // it.
    lua_pushboolean(L, !body || body->blocks_light);
    return 1;
}

void SetEntityBlocksLight(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    if (PhysicsBody* body = BodyRecordOf(PropertyHost(entry), PropertyReceiver(L)))
        body->blocks_light = lua_toboolean(L, value_index) != 0;
}

int EntitySurface(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    if (!host.EntityAlive(e)) {
        lua_pushnil(L);
        return 1;
    }
    // Because `create` is set, even a call without options adds a state when the subtree has none.
    // When a descendant holds the state, that one is read and written.
    SurfaceState& state = *SurfaceStateOf(*host.scene(), e, true);
    if (args[0].given && lua_type(L, args[0].index) == LUA_TTABLE) {
        const int options = args[0].index;
        // Only the presence of the option is noted here; ReadUnitNumber doesn't report whether it
        // found a value.
        const bool wet_given = PushOption(L, options, "wet") != LUA_TNIL;
        lua_pop(L, 1);
        ReadUnitNumber(L, options, "wet", state.wet);
        ReadUnitNumber(L, options, "dust", state.dust);
        ReadUnitNumber(L, options, "mud", state.mud);
        const bool line_given = PushOption(L, options, "wet_line") != LUA_TNIL;
        lua_pop(L, 1);
        // Wetting without naming a line puts the line at its top value: {wet = 0.5} gives wet_line
        // 1, {wet = 0.5, wet_line = 0.2} gives 0.2, and {wet = 0} leaves the line alone.
        if (wet_given && state.wet > 0.0f && !line_given) state.wet_line = 1.0f;
        ReadUnitNumber(L, options, "wet_line", state.wet_line);
        ReadBoolOption(L, options, "auto", state.automatic);
        // The timer is zeroed by every call that passes a table, even if no value in it changed.
        if (host.context->ground) host.context->ground->rebuild_timer = 0.0f;
    }
    // The table is filled after the writes, so the caller gets the values as stored: wet = 3 comes
    // back as 1.
    lua_createtable(L, 0, 8);
    SetNumberField(L, "wet", state.wet);
    SetNumberField(L, "dust", state.dust);
    SetNumberField(L, "mud", state.mud);
    SetNumberField(L, "wet_line", state.wet_line);
    SetBoolField(L, "auto", state.automatic);
    SetNumberField(L, "height", state.height);
    SetNumberField(L, "feet", state.feet);
    // A ground kind without a name leaves the field out, so the script reads nil there.
    if (const char* ground = GroundKindName(state.ground_kind)) SetStringField(L, "ground", ground);
    return 1;
}

int EntityLodInfo(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const entt::entity e = args.Self();
    const MeshRenderer* renderer = host.EntityAlive(e) ? host.scene()->registry.try_get<MeshRenderer>(e) : nullptr;
    bool impostor = false;
    // The emptiness test is needed because back() on an empty vector is undefined. Only the last
    // level is searched for an impostor.
    if (renderer && !renderer->lods.empty())
        for (const MeshPart& part : renderer->lods.back().parts) {
            // The motion kind is kept as a float in motion.x, hence the cast; a part without a
            // material counts as kind 0.
            const int kind = part.material ? static_cast<int>(part.material->motion.x) : 0;
            impostor = impostor || kind == MotionImpostor || kind == MotionImpostorOct;
        }
    lua_createtable(L, 0, 2);
    // A dead entity, or one that draws nothing, reports 0 levels and no impostor instead of nil.
    SetIntegerField(L, "levels", renderer ? static_cast<long long>(renderer->lods.size()) : 0);
    SetBoolField(L, "impostor", impostor);
    return 1;
}

} // namespace api

} // namespace kx
