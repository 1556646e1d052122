// The script host's slice service: an object and everything connected to it gathered into world
// space, cut along a script's plane, and replaced by physical pieces with capped cut faces, one
// slice a frame; and the cap materials the cut faces are drawn with.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_inverse.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x3.hpp>

#include "base/Log.h"
#include "physics/ConvexParts.h"
#include "physics/CutParts.h"
#include "physics/PhysicsWorld.h"
#include "physics/PlaneSlice.h"
#include "platform/Platform.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render_data/Texture.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"

namespace kx {

namespace {

// The limit applies to the squared length, so vectors up to about 1e-10 long take the fallback. A
// NaN length fails the comparison and takes it too.
inline glm::vec3 UnitOr(const glm::vec3& v, const glm::vec3& fallback) {
    const float length2 = glm::dot(v, v);
    return length2 > 1e-20f ? v * (1.0f / std::sqrt(length2)) : fallback;
}

double Milliseconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Copies the cutter's own counters into the struct the script host keeps, which SliceStatsTable
// later reads as last_cut.
CutterCounts CountsOf(const kx::SliceStats& stats) {
    CutterCounts counts;
    counts.triangles = stats.triangles;
    counts.loops = stats.loops;
    counts.closed = stats.closed;
    counts.dropped = stats.dropped;
    counts.unfilled = stats.unfilled;
    return counts;
}

} // namespace

// ---- world-space gathering

void ScriptSystem::Impl::GatherWorldMeshes(const std::vector<entt::entity>& entities, std::vector<WorldMeshPart>& out,
                                           bool* cast_shadows) const {
    // Appends to out without clearing it. Each part is a copy with its vertices moved to world
    // space, so the source meshes, which other renderers may share, stay untouched.
    const Scene& s = *scene();
    const Registry& registry = s.registry;
    // Parts of different entities must not share a group, though each entity's stored groups may
    // start at 0. Stored groups 0, 0, 2 on the first entity and 0 on the second become 0, 0, 1 and
    // 2.
    std::map<std::pair<int32_t, int32_t>, int32_t> group_numbers;  // (entity ordinal, stored group)
    int32_t ordinal = 0;
    for (entt::entity e : entities) {
        const MeshRenderer* renderer = registry.try_get<MeshRenderer>(e);
        if (!renderer || !(renderer->visible || renderer->hidden)) continue;
        if (registry.all_of<BreakablePiece>(e) || registry.all_of<Template>(e)) continue;
        const Sliced* sliced = registry.try_get<Sliced>(e);
        // groups and caps are indexed by part number below, so lists of another length are
        // ignored: the parts then share one group and none is a cap.
        if (sliced && (sliced->groups.size() != renderer->parts.size() || sliced->caps.size() != renderer->parts.size()))
            sliced = nullptr;
        // The first renderer that gets this far decides the shadows for all pieces; if there is
        // none, the caller's value stands.
        if (cast_shadows && ordinal == 0) *cast_shadows = renderer->cast_shadows;
        ++ordinal;

        // Joint matrices are affine (world matrices times inverse binds), so their last row is
        // left out of the blend.
        std::vector<glm::mat4x3> joints;
        if (const Skin* skin = registry.try_get<Skin>(e); skin && !skin->joints.empty()) {
            joints.assign(skin->joints.size(), glm::mat4x3(1.0f));
            for (size_t j = 0; j < skin->joints.size(); ++j) {
                // A joint that no longer exists, or one without an inverse bind matrix, falls back
                // to the identity, so the joint numbers stored in the vertices still point at the
                // right entries.
                const glm::mat4 joint = registry.valid(skin->joints[j]) ? s.WorldMatrix(skin->joints[j]) : glm::mat4(1.0f);
                joints[j] = glm::mat4x3(joint * (j < skin->inverse_bind.size() ? skin->inverse_bind[j] : glm::mat4(1.0f)));
            }
        }
        const glm::mat4 world = s.WorldMatrix(e);
        // Normals need the inverse transpose to stay at right angles to the surface under uneven
        // scale; tangents lie in the surface and take the plain matrix.
        const glm::mat3 normal_matrix = glm::inverseTranspose(glm::mat3(world));
        // A negative determinant, as with a scale of (-1, 1, 1), turns triangles inside out.
        // Skinned meshes are left out, because their vertices follow the joints and not this
        // matrix.
        const bool mirrors = joints.empty() && glm::determinant(glm::mat3(world)) < 0.0f;
        const int joint_count = static_cast<int>(joints.size());

        for (size_t p = 0; p < renderer->parts.size(); ++p) {
            const MeshPart& source = renderer->parts[p];
            if (!source.mesh || source.mesh->indices.size() < 3) continue;
            const int32_t stored = sliced ? sliced->groups[p] : 0;
            // The map's size is read before the insertion, so a new pair gets the next free
            // number, starting at 0. Parts skipped above use none up.
            const auto [it, added] = group_numbers.try_emplace({ordinal, stored}, static_cast<int32_t>(group_numbers.size()));
            WorldMeshPart part;
            part.material = source.material;
            part.group = it->second;
            part.cap = sliced && sliced->caps[p] != 0;
            part.vertices = source.mesh->vertices;  // texture coordinates and handedness kept as they are
            // Joint matrices already lead to world space, so a skinned vertex doesn't go through
            // the entity's world matrix as well. A vertex without a usable weight does, like those
            // of an unskinned mesh.
            for (Vertex& w : part.vertices) {
                glm::mat4x3 blend(0.0f);
                float total = 0.0f;
                for (int k = 0; k < 4 && joint_count > 0; ++k) {
                    const int j = static_cast<int>(w.joints[k]);
                    if (w.weights[k] > 0.0f && j >= 0 && j < joint_count) {
                        blend += w.weights[k] * joints[j];
                        total += w.weights[k];
                    }
                }
                glm::vec3 normal, tangent;
                if (total > 0.0f) {
                    // Weights that don't add up to 1, or whose joint number is out of range, would
                    // shrink the vertex towards the origin. With 0.5 and 0.25 left, the blend is
                    // divided by 0.75.
                    if (total != 1.0f) blend *= 1.0f / total;
                    const glm::mat3 turn(blend);
                    w.position = blend * glm::vec4(w.position, 1.0f);
                    normal = turn * w.normal;
                    tangent = turn * glm::vec3(w.tangent);
                } else {
                    w.position = glm::vec3(world * glm::vec4(w.position, 1.0f));
                    normal = normal_matrix * w.normal;
                    tangent = glm::mat3(world) * glm::vec3(w.tangent);
                }
                w.normal = UnitOr(normal, glm::vec3(0.0f, 1.0f, 0.0f));
                w.tangent = glm::vec4(UnitOr(tangent, glm::vec3(1.0f, 0.0f, 0.0f)), w.tangent.w);
                // The pose is now baked into the position; weights left in place would let a later
                // gathering or draw apply joints to it again.
                w.joints = glm::vec4(0.0f);
                w.weights = glm::vec4(0.0f);
            }
            part.indices = source.mesh->indices;
            // Swapping two corners, (0, 1, 2) to (0, 2, 1), restores the outward winding, on which
            // signed volumes and face normals depend.
            if (mirrors)
                for (size_t t = 0; t + 2 < part.indices.size(); t += 3) std::swap(part.indices[t + 1], part.indices[t + 2]);
            out.push_back(std::move(part));
        }
    }
}

// ---- the slice

int ScriptSystem::Impl::FinishSlice(SliceRequest request) {
    // Runs the cut, calls on_done if there is one, and leaves front, back and extras on the stack
    // as three results. The callback therefore runs before a script that called slice directly
    // sees its return values.
    lua_State* L = this->L();
    const SliceOutcome outcome = SliceMesh(request);
    // The results are held as references and not as stack slots while the callback runs, since
    // they are pushed again only after it.
    EntityObject(L, outcome.front);
    lua::Ref front = lua::Ref::Pop(L);
    EntityObject(L, outcome.back);
    lua::Ref back = lua::Ref::Pop(L);
    lua::Ref extras;
    if (outcome.front != entt::null) {
        PiecesTable(L, outcome.extras);
        extras = lua::Ref::Pop(L);
    }
    if (!request.on_done.Empty()) {
        std::vector<lua::Ref> args;
        // The callback gets copies of the references, because the originals are still needed for
        // the return values.
        args.push_back(front.Copy());
        args.push_back(back.Copy());
        args.push_back(extras.Copy());
        // Not an instance's callback: a plain protected call, reported under its own name.
        CallWithArgs(request.on_done, args, "slice on_done");
    }
    front.Push(L);
    back.Push(L);
    extras.Push(L);
    return 3;
}

SliceOutcome ScriptSystem::Impl::SliceMesh(const SliceRequest& request) {
    SliceOutcome outcome;
    Scene& s = *scene();
    Registry& registry = s.registry;
    const entt::entity entity = request.entity;
    // These refusals come before the timer and the frame flag, so they neither use up the frame's
    // slice nor touch the statistics. The entity is checked again because a queued request can
    // outlive it or meet an object that has been cut since.
    if (entity == entt::null || !registry.valid(entity) || cut_pieces.count(entity) || registry.all_of<Template>(entity))
        return outcome;
    const SliceTimer timer;
    const auto start = timer.start;
    slice_done_this_frame = true;
    kx::SliceStats counts;  // zero until the cut runs
    // Every path from here on is timed and counted, whether it made pieces or not.
    const auto finish = [&] {
        // counts is captured by reference, so the numbers are those at the time of the exit: zeros
        // before the cut, the cutter's figures after it.
        timer.Finish(slice_stats, CountsOf(counts));
        return outcome;
    };

    const std::vector<entt::entity> connected = ConnectedParts(entity);
    PartList parts;
    bool cast_shadows = true;
    GatherWorldMeshes(connected, parts, &cast_shadows);
    if (parts.empty()) return finish();
    size_t triangles = 0;
    // Counted over all connected parts before any cutting, so the limit bounds the work of the
    // whole slice; exactly kMaxSliceTriangles still passes.
    for (const cut::MeshPart& part : parts) triangles += part.indices.size() / 3;
    if (triangles > kMaxSliceTriangles) {
        Log(LogLevel::Warn, "slice: %s has %zu triangles, more than a slice cuts (%zu)", s.NameOf(entity).c_str(), triangles,
            kMaxSliceTriangles);
        return finish();
    }

    kx::SliceResult sides;
    const kx::SliceCapSettings cap{request.cap_material, request.cap_uv_scale};
    // The plane is passed as a unit normal and its distance from the origin along it: normal (0,
    // 1, 0) through point (3, 2, 5) gives 2. The parts are in world space, like the request's
    // point.
    if (!kx::SliceMesh(parts, request.normal, glm::dot(request.normal, request.point), cap, sides, &counts))
        return finish();
    float volume_a = 0.0f, volume_b = 0.0f, area = 0.0f;
    MeasureParts(sides.front, true, volume_a, area);
    MeasureParts(sides.back, true, volume_b, area);
    // Nothing in the scene has changed yet, so a cut with too thin a side can still be dropped and
    // the object stays whole. The last test also keeps the mass division below from dividing by
    // zero.
    if (volume_a < request.min_volume || volume_b < request.min_volume || !(volume_a + volume_b > 0.0f))
        return finish();
    const auto measured = std::chrono::steady_clock::now();

    std::vector<PartList> pieces[2];
    for (int side = 0; side < 2; ++side) {
        PartList& whole = side == 0 ? sides.front : sides.back;
        // An empty result means the side stays in one piece, so each side has at least one entry
        // and both outcome.front and outcome.back get an entity.
        if (request.islands) pieces[side] = SeparateIslands(whole, request.min_volume);
        if (pieces[side].empty()) pieces[side].push_back(std::move(whole));
    }
    const auto split = std::chrono::steady_clock::now();
    if (SliceDebug())
        Log(LogLevel::Info, "slice debug: cut %.2f ms, islands %.2f ms (%zu + %zu parts)", Milliseconds(start, measured),
            Milliseconds(measured, split), pieces[0].size(), pieces[1].size());

    // Has to come before RetireCutSource, which removes the bodies that the mass and velocities
    // belong to.
    PiecesPhysics physics = PiecesPhysicsOf(entity, connected);
    // Without a usable mass the object is given 1000 per cubic unit: sides of 0.02 and 0.03 make
    // 50.
    if (!(physics.mass > 0.0f)) physics.mass = 1000.0f * (volume_a + volume_b);

    RetireCutSource(entity, connected);

    const std::string base = PieceBaseName(entity, "_slice");
    const float total_volume = volume_a + volume_b;
    for (uint32_t side = 0; side < 2; ++side) {
        for (size_t i = 0; i < pieces[side].size(); ++i) {
            float volume = 0.0f, cut_area = 0.0f;
            // Measured before the parts are moved into CreatePieceEntity, which leaves the list
            // empty or unspecified.
            MeasureParts(pieces[side][i], true, volume, cut_area);
            const std::string name = base + "_slice" + std::to_string(++slice_stats.piece_counter);
            // Mass is shared out by volume: a piece of 0.02 from a total of 0.05 and a mass of 10
            // weighs 4.
            const float mass = volume * physics.mass / total_volume;
            const entt::entity piece = CreatePieceEntity(std::move(pieces[side][i]), volume, cut_area, mass, physics.friction,
                                                         physics.restitution, physics.has_velocity, physics.velocity,
                                                         physics.angular_velocity, cast_shadows, name);
            // The first piece of each side becomes its front or back result; the others go to
            // extras with their side number, which PiecesTable turns into "a" or "b".
            entt::entity& first = side == 0 ? outcome.front : outcome.back;
            if (i == 0)
                first = piece;
            else
                outcome.extras.emplace_back(piece, side);
        }
    }
    slice_stats.last_pieces = static_cast<int32_t>(pieces[0].size() + pieces[1].size());
    ++slice_stats.count;
    return finish();
}

// The object goes from view and from the simulation; it stays in the scene until the drain.
void ScriptSystem::Impl::RetireCutSource(entt::entity entity, const std::vector<entt::entity>& connected) {
    Registry& registry = scene()->registry;
    for (entt::entity e : connected) {
        // Only a renderer that was visible is switched to hidden, so one that was already out of
        // view keeps its flags as they are.
        if (MeshRenderer* mesh = registry.try_get<MeshRenderer>(e); mesh && mesh->visible) {
            mesh->visible = false;
            mesh->hidden = true;
        }
        if (Sprite* sprite = registry.try_get<Sprite>(e)) sprite->visible = false;
        if (context->physics) context->physics->RemoveBody(e);
    }
    // The mark makes EntitySlice and SliceMesh refuse the object while it waits in
    // deferred_entities. Only the sliced entity itself is marked and queued, not the parts
    // connected to it.
    cut_pieces[entity] = true;
    deferred_entities.push_back(entity);
}

entt::entity ScriptSystem::Impl::CreatePieceEntity(std::vector<WorldMeshPart> parts, float volume, float cut_area,
                                                   float mass, float friction, float restitution, bool has_velocity,
                                                   const glm::vec3& velocity, const glm::vec3& angular_velocity,
                                                   bool cast_shadows, const std::string& name) {
    // Takes parts in world space and builds a dynamic entity around them. The order matters:
    // recentre, record the groups, derive the collision data, and only then move the vertices into
    // meshes.
    Scene& s = *scene();
    glm::vec3 lo, hi;
    PartsBounds(parts, lo, hi);
    const glm::vec3 centre = 0.5f * (lo + hi);
    // The vertices become relative to the centre of the bounds, and the transform puts that centre
    // back, so nothing moves on screen. With bounds from (0, 0, 0) to (2, 4, 2), the corner (2, 4,
    // 2) becomes (1, 2, 1).
    for (cut::MeshPart& part : parts)
        for (Vertex& v : part.vertices) v.position -= centre;

    Sliced sliced;
    sliced.volume = volume;
    sliced.cut_area = cut_area;
    // One entry per part, in the order of the renderer's parts. GatherWorldMeshes relies on this
    // when the piece is cut again, to keep its groups and to know older cut faces.
    for (const cut::MeshPart& part : parts) {
        sliced.groups.push_back(part.group);
        sliced.caps.push_back(part.cap ? 1 : 0);
    }
    // The body's collision data: the hull points, and convex parts when one hull is too coarse
    // (fewer than two parts: a single hull).
    auto hull = std::make_shared<const std::vector<glm::vec3>>(HullSamplePoints(parts, 8));
    std::vector<glm::vec3> positions;
    std::vector<uint32_t> indices;
    for (const cut::MeshPart& part : parts) {
        // Indices count from the start of their own part, so they are shifted by the vertices
        // already collected: index 2 of a part that follows 4 vertices becomes 6.
        const uint32_t base = static_cast<uint32_t>(positions.size());
        for (const Vertex& v : part.vertices) positions.push_back(v.position);
        for (uint32_t i : part.indices) indices.push_back(base + i);
    }
    std::vector<std::vector<glm::vec3>> convex = ConvexParts(positions, indices, *hull, volume, 5);

    MeshRenderer renderer;
    renderer.cast_shadows = cast_shadows;
    // Empties the parts' vertex and index lists, so everything that reads them has to stand above.
    for (cut::MeshPart& part : parts)
        renderer.parts.push_back(MeshPart{std::make_shared<Mesh>(std::move(part.vertices), std::move(part.indices)),
                                          part.material});
    Transform transform;
    transform.position = centre;
    const entt::entity piece = s.CreateEntity(name, transform);
    s.registry.emplace<MeshRenderer>(piece, std::move(renderer));
    s.registry.emplace<Sliced>(piece, std::move(sliced));
    PhysicsBody body;
    body.motion = BodyMotion::Dynamic;
    body.shape = BodyShape::Convex;
    // A sliver's share of the mass can come close to zero; the floor of 0.01 keeps the body's mass
    // positive.
    body.mass = std::max(mass, 0.01f);
    body.friction = friction;
    body.restitution = restitution;
    body.grabbable = true;
    body.hull_points = std::move(hull);
    if (convex.size() >= 2) body.convex_parts = std::make_shared<const std::vector<std::vector<glm::vec3>>>(std::move(convex));
    s.registry.emplace<PhysicsBody>(piece, std::move(body));
    // The world matrix is set before the body is made, and the velocities after it, since they are
    // given to the piece's body.
    s.SetWorldMatrix(piece, transform.Matrix());
    if (PhysicsWorld* physics = context->physics) {
        physics->EnsureBody(s, piece);
        if (has_velocity) {
            physics->SetVelocity(piece, velocity);
            physics->SetAngularVelocity(piece, angular_velocity);
        }
    }
    return piece;
}

// Strips an earlier slice number, so that cutting a piece again doesn't lengthen its name:
// "Crate_slice12" gives "Crate". "Crate_slicer" and a bare "Crate_slice" stay as they are, because
// only digits may follow the suffix, and at least one.
std::string ScriptSystem::Impl::PieceBaseName(entt::entity entity, const std::string& suffix) const {
    const NameComponent* name = scene()->registry.try_get<NameComponent>(entity);
    std::string base = name ? name->name : "Sliced";
    const size_t at = base.find(suffix);
    if (at == std::string::npos) return base;
    const size_t digits = at + suffix.size();
    if (digits >= base.size()) return base;
    for (size_t i = digits; i < base.size(); ++i)
        if (base[i] < '0' || base[i] > '9') return base;
    return base.substr(0, at);
}

// Leaves one table on the stack, a list counted from 1 of {piece, side} entries; with no extras it
// is an empty table and not nil.
void ScriptSystem::Impl::PiecesTable(lua_State* L, const std::vector<std::pair<entt::entity, uint32_t>>& extras) const {
    lua_createtable(L, static_cast<int>(extras.size()), 0);
    lua_Integer n = 0;
    for (const auto& [piece, side] : extras) {
        lua_createtable(L, 0, 2);
        EntityObject(L, piece);
        lua_setfield(L, -2, "piece");
        lua_pushstring(L, side == 0 ? "a" : "b");
        lua_setfield(L, -2, "side");
        lua_rawseti(L, -2, ++n);
    }
}

// ---- cap materials

namespace {

// The string at options[key]; "" for anything else.
std::string StringKey(lua_State* L, int options, const char* key) {
    std::string out;
    ReadStringOption(L, options, key, out);
    return out;
}

} // namespace

// srgb is true for colour images and false for data such as normals and heights, whose values must
// not go through the colour curve.
std::shared_ptr<Texture> CapTexture(const ScriptSystem::Impl& host, const std::string& name, bool srgb) {
    if (name.empty()) return nullptr;
    const std::vector<uint8_t> bytes = host.LoadCapImage(name);
    if (bytes.empty()) return nullptr;
    return Texture::FromEncoded(bytes.data(), bytes.size(), srgb);
}

// Packs two grey images into one texture, with roughness in green and metallic in blue, each read
// from its source's red channel. The roughness image sets the size if there is one, otherwise the
// metallic one does.
std::shared_ptr<Texture> CapMetallicRoughness(const CapImage& roughness, const CapImage& metallic, CapImage& combined) {
    const bool has_roughness = roughness.width >= 1 && roughness.height >= 1;
    const bool has_metallic = metallic.width >= 1 && metallic.height >= 1;
    // Cleared first, so that a caller's combined image has no size when there is nothing to pack.
    combined = CapImage{};
    if (!has_roughness && !has_metallic) return nullptr;
    const int width = has_roughness ? roughness.width : metallic.width;
    const int height = has_roughness ? roughness.height : metallic.height;
    combined.width = width;
    combined.height = height;
    combined.pixels.assign(static_cast<size_t>(width) * height * 4, 255);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            uint8_t* px = &combined.pixels[(static_cast<size_t>(row) * width + column) * 4];
            if (has_roughness) px[1] = roughness.pixels[(static_cast<size_t>(row) * width + column) * 4];
            px[2] = 0;
            if (has_metallic) {
                // The metallic image is fitted to the output size by nearest lower pixel: with 2
                // rows stretched over 8, row 5 reads row 5 * 2 / 8 = 1.
                const size_t mr = static_cast<size_t>(row) * metallic.height / height;
                const size_t mc = static_cast<size_t>(column) * metallic.width / width;
                px[2] = metallic.pixels[(mr * metallic.width + mc) * 4];
            }
        }
    return Texture::FromRgba8(combined.pixels.data(), width, height, false);
}

// Takes a material's name or a table of images and returns null for other types or an unknown
// name. Finished materials are kept in slice_groups, so later cuts share them without loading the
// images again.
std::shared_ptr<Material> ScriptSystem::Impl::ReadCapMaterial(lua_State* L, int index) {
    const int type = lua_type(L, index);
    const auto cache = [&](const std::string& key, std::shared_ptr<Material> material) {
        // Keys come from scripts: a level that names ever new ones still gets its materials,
        // just without keeping them.
        if (slice_groups.size() < kMaxCapMaterials) slice_groups.emplace(key, material);
        return material;
    };
    if (type == LUA_TSTRING) {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        const std::string name(text, length);
        // The "name:" and "images:" prefixes keep the two kinds of key apart in the one map.
        const std::string key = "name:" + name;
        if (auto hit = slice_groups.find(key); hit != slice_groups.end()) return hit->second;
        // The first renderer (in the registry's order) with such a part gives it, the last
        // such part of that renderer.
        std::shared_ptr<Material> found;
        scene()->registry.view<MeshRenderer>().each([&](const MeshRenderer& renderer) {
            // each() can't be left early, so the remaining renderers are passed over once a
            // material is found.
            if (found) return;
            for (const MeshPart& part : renderer.parts)
                if (part.material && part.material->name == name) found = part.material;
        });
        // A miss isn't cached: the name is looked up again at the next request, and a material
        // added by then is found.
        if (!found) {
            Log(LogLevel::Warn, "slice: no material called '%s' in the level (the cut's faces get the mesh's own)", name.c_str());
            return nullptr;
        }
        return cache(key, found);
    }
    if (type != LUA_TTABLE && type != LUA_TUSERDATA) return nullptr;
    const std::string base_color = StringKey(L, index, "base_color"), normal = StringKey(L, index, "normal"),
                      roughness = StringKey(L, index, "roughness"), metallic = StringKey(L, index, "metallic"),
                      height = StringKey(L, index, "height");
    const std::string key = "images:" + base_color + "|" + normal + "|" + roughness + "|" + metallic + "|" + height;
    if (auto hit = slice_groups.find(key); hit != slice_groups.end()) return hit->second;
    auto material = std::make_shared<Material>();
    material->name = "slice cap";
    ReadStringOption(L, index, "name", material->name);
    // These values serve when there is no image. A decoded roughness or metallic image raises its
    // own factor to 1 further down, so the image's values aren't scaled down.
    material->metallic = 0.0f;
    material->roughness = 0.6f;
    material->base_color_texture = CapTexture(*this, base_color, true);
    material->normal_texture = CapTexture(*this, normal, false);
    if (!roughness.empty() || !metallic.empty()) {
        const auto decode = [&](const std::string& path, CapImage& image) {
            if (path.empty()) return;
            const std::vector<uint8_t> bytes = LoadCapImage(path);
            if (bytes.empty()) return;
            if (!DecodeImage(bytes.data(), bytes.size(), image.pixels, image.width, image.height)) {
                Log(LogLevel::Warn, "Could not decode image: %s", DecodeFailureReason());
                // Drops whatever a failed decode left behind; without a size the image counts as
                // absent, and the factor above stays in force.
                image = CapImage{};
            }
        };
        CapImage rough, metal, combined;
        decode(roughness, rough);
        decode(metallic, metal);
        material->metallic_roughness_texture = CapMetallicRoughness(rough, metal, combined);
        if (rough.width >= 1 && rough.height >= 1) material->roughness = 1.0f;
        if (metal.width >= 1 && metal.height >= 1) material->metallic = 1.0f;
    }
    if (!height.empty()) {
        material->height_texture = CapTexture(*this, height, false);
        float scale = 0.01f;
        ReadNumberOption(L, index, "height_scale", scale);
        // Infinite or NaN scales go back to 0.01 and negative ones become 0.
        material->height_scale = std::isfinite(scale) ? std::max(scale, 0.0f) : 0.01f;
    }
    glm::vec3 color;
    if (ReadVec3Option(L, index, "color", color)) material->base_color = glm::vec4(color, 1.0f);
    return cache(key, material);
}

} // namespace kx
