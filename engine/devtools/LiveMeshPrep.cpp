// A mesh edit's raw blob turned into engine primitives off the main thread: the arrays decoded,
// one primitive per material slot, tangents, virtual geometry when asked, and the simplified
// levels of detail.
#include <cmath>
#include <cstring>
#include <limits>

#include <meshoptimizer.h>

#include "base/Axes.h"
#include "base/Log.h"
#include "devtools/LiveEdits.h"
#include "devtools/LiveJson.h"
#include "render_data/VirtualGeometry.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

using nlohmann::json;
using MeshData = LiveEdits::MeshData;
using Primitive = LiveEdits::Primitive;

// The blob holds whole arrays one after another: positions, normals, the first UVs and second UVs
// if flagged, then the indices. ReadLayout fills this from the message, and the decoders work out
// their offsets from it.
struct BlobLayout {
    uint64_t vertices = 0, triangles = 0;
    bool uv = false, uv1 = false;
    uint64_t needed = 0;  // saturated: a count no blob can hold reads as the largest size
};

BlobLayout ReadLayout(const json& message) {
    BlobLayout layout;
    layout.vertices = livejson::Unsigned(message, "verts");
    layout.triangles = livejson::Unsigned(message, "tris");
    layout.uv = livejson::Bool(message, "uv");
    layout.uv1 = livejson::Bool(message, "uv1");
    livejson::Bool(message, "virtual");  // read by the preparation's start; its type is answered here
    using Wide = unsigned __int128;
    // A vertex takes 24 bytes of position and normal plus 8 for each UV set, a triangle 12. Four
    // vertices with one UV set and two triangles need 32 * 4 + 24 = 152 bytes. The sum is 128 bits
    // wide so that huge counts from the message can't wrap round to a small size.
    const Wide perVertex = 24 + (layout.uv ? 8 : 0) + (layout.uv1 ? 8 : 0);
    const Wide needed = perVertex * layout.vertices + Wide{12} * layout.triangles;
    layout.needed = needed > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                  : static_cast<uint64_t>(needed);
    return layout;
}

// Little-endian 32-bit values at a byte offset of the blob.
float FloatAt(const uint8_t* bytes, uint64_t at) {
    // Copied with memcpy because a byte pointer needn't be aligned for a float. The bytes aren't
    // swapped, so the host must be little-endian too.
    float v;
    std::memcpy(&v, bytes + at, sizeof v);
    return v;
}

glm::vec3 Vec3At(const uint8_t* bytes, uint64_t at) {
    return {FloatAt(bytes, at), FloatAt(bytes, at + 4), FloatAt(bytes, at + 8)};
}

// The decoded vertices in engine axes, v flipped; the second UV (-1, -1) when the blob has none.
std::vector<Vertex> DecodeVertices(const uint8_t* bytes, const BlobLayout& layout) {
    // Offsets of the separate arrays. With four vertices and both UV sets, normals start at 48,
    // the first UVs at 96, the second at 128 and the indices at 160.
    const uint64_t v = layout.vertices;
    const uint64_t normals = 12 * v;
    const uint64_t uvs = 24 * v;
    const uint64_t uvs1 = uvs + (layout.uv ? 8 * v : 0);
    std::vector<Vertex> vertices(static_cast<std::size_t>(v));
    for (uint64_t i = 0; i < v; ++i) {
        Vertex& out = vertices[i];
        out = Vertex{};
        out.normal = glm::vec3(0.0f);
        // Tangents stay zero here; BuildPrimitives computes them once the slot's triangles are
        // known.
        out.tangent = glm::vec4(0.0f);
        out.position = ZUpToYUp(Vec3At(bytes, 12 * i));
        out.normal = ZUpToYUp(Vec3At(bytes, normals + 12 * i));
        if (layout.uv) out.uv = {FloatAt(bytes, uvs + 8 * i), 1.0f - FloatAt(bytes, uvs + 8 * i + 4)};
        if (layout.uv1)
            out.lightmap_uv = {FloatAt(bytes, uvs1 + 8 * i), 1.0f - FloatAt(bytes, uvs1 + 8 * i + 4)};
        else
            out.lightmap_uv = {-1.0f, -1.0f};
    }
    return vertices;
}

// The triangles' indices; false when one names a vertex past the end.
bool DecodeIndices(const uint8_t* bytes, const BlobLayout& layout, std::vector<uint32_t>& indices) {
    // The indices start where the vertex arrays end, so this sum must match perVertex in
    // ReadLayout. PrepareMesh has already compared the blob's size with the whole layout, so
    // neither the product nor the copy can run past it.
    const uint64_t at = (24 + (layout.uv ? 8 : 0) + (layout.uv1 ? 8 : 0)) * layout.vertices;
    indices.resize(static_cast<std::size_t>(3 * layout.triangles));
    std::memcpy(indices.data(), bytes + at, indices.size() * sizeof(uint32_t));
    // BuildSlotPrimitive uses these values to index both the vertices and its remap table without
    // a test of its own, so a bad one has to stop the edit here.
    for (uint32_t index : indices)
        if (index >= layout.vertices) return false;
    return true;
}

// A range of the mesh's triangles, not of its indices, that shares one material.
struct Slot {
    uint64_t first = 0, count = 0;
    int32_t slot = 0;
    std::string material;
};

// With no slots, or an empty list, one slot covers the whole mesh. Ranges are taken as the message
// gives them; BuildPrimitives checks them against the triangle count.
std::vector<Slot> ReadSlots(const json& message, uint64_t triangles) {
    std::vector<Slot> slots;
    const json* given = livejson::Find(message, "slots");
    if (given && !given->is_array()) throw livejson::WrongKeyType{"slots"};
    if (!given || given->empty()) {
        slots.push_back(Slot{0, triangles, 0, ""});
        return slots;
    }
    for (std::size_t k = 0; k < given->size(); ++k) {
        const json& element = (*given)[k];
        if (!element.is_object()) throw livejson::WrongKeyType{"slots"};
        Slot s;
        s.first = livejson::Unsigned(element, "first");
        s.count = livejson::Unsigned(element, "count");
        s.slot = static_cast<int32_t>(livejson::Integer(element, "slot", static_cast<int64_t>(k)));
        s.material = livejson::String(element, "material");
        slots.push_back(std::move(s));
    }
    return slots;
}

// One slot's triangles with only the vertices they use, numbered in first-use order.
Primitive BuildSlotPrimitive(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices,
                             const Slot& slot, std::vector<int32_t>& remap) {
    Primitive p;
    p.material = slot.material;
    p.slot = slot.slot;
    // The table is shared by all slots to save an allocation for each, so the previous slot's
    // numbers must be wiped first.
    std::fill(remap.begin(), remap.end(), -1);
    const std::size_t begin = static_cast<std::size_t>(3 * slot.first);
    const std::size_t end = static_cast<std::size_t>(3 * (slot.first + slot.count));
    p.indices.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const uint32_t v = indices[i];
        if (remap[v] < 0) {
            // The size before the push is the new vertex's number. Triangles 7 2 5 and 5 2 9
            // become 0 1 2 and 2 1 3, with vertices 7, 2, 5 and 9 kept in that order.
            remap[v] = static_cast<int32_t>(p.vertices.size());
            p.vertices.push_back(vertices[v]);
        }
        p.indices.push_back(static_cast<uint32_t>(remap[v]));
    }
    return p;
}

void BuildPrimitives(MeshData& data, const json& message, const std::vector<Vertex>& vertices,
                     const std::vector<uint32_t>& indices, bool virtualGeometry) {
    std::vector<int32_t> remap(vertices.size(), -1);
    for (const Slot& slot : ReadSlots(message, data.triangle_count)) {
        // Subtracting rather than adding first and count keeps large values from overflowing. Of
        // 10 triangles, first 8 with count 2 passes and count 3 is skipped. A skipped slot leaves
        // no gap in the list, so a primitive's position may differ from its slot number.
        if (slot.count == 0 || slot.first > data.triangle_count || slot.count > data.triangle_count - slot.first)
            continue;
        Primitive p = BuildSlotPrimitive(vertices, indices, slot, remap);
        ComputeTangents(p.vertices, p.indices);
        if (virtualGeometry) p.hierarchy = std::make_shared<VgHierarchy>(BuildVgHierarchy(p.vertices, p.indices));
        data.primitives.push_back(std::move(p));
    }
}

// Each level is simplified from the full primitives, not from the level before, so errors don't
// add up. Primitives and levels that come out empty are left out, so there may be fewer levels
// than asked for.
void BuildLods(MeshData& data, const LiveEdits::LodList& lods) {
    for (const auto& [ratio, screen] : lods) {
        LiveEdits::LodLevel level;
        level.screen = screen;
        for (const Primitive& full : data.primitives) {
            Primitive simplified = LiveEdits::SimplifyPrimitive(full, ratio);
            if (!simplified.indices.empty()) level.primitives.push_back(std::move(simplified));
        }
        if (!level.primitives.empty()) data.lods.push_back(std::move(level));
    }
}

std::string ShortArrays(uint64_t have, uint64_t needed) {
    return "the mesh's arrays are short (" + std::to_string(have) + " of " + std::to_string(needed) + " bytes)";
}

} // namespace

LiveEdits::Primitive LiveEdits::SimplifyPrimitive(const Primitive& full, float ratio) {
    constexpr std::size_t kStride = sizeof(Vertex);
    const float r = std::clamp(ratio, 0.0f, 1.0f);
    const std::size_t n = full.indices.size();
    // Rounded down to whole triangles, but at least one: 999 indices at ratio 0.5 give 499, then
    // 498.
    const std::size_t target = std::max<std::size_t>(3, 3 * (static_cast<std::size_t>(std::floor(r * n)) / 3));
    std::vector<uint32_t> shadow(n);
    // Vertices are compared by their first 12 bytes, so position must stay the first member of
    // Vertex. Those split only by a normal or UV then share an index, and such seams don't hold
    // the simplifier back.
    meshopt_generateShadowIndexBuffer(shadow.data(), full.indices.data(), n, full.vertices.data(),
                                      full.vertices.size(), sizeof(glm::vec3), kStride);
    const float* positions = &full.vertices.data()->position.x;
    std::vector<uint32_t> result(n);
    // This pass keeps the topology and stops at its error limit of 0.02, so it may end well above
    // the target.
    result.resize(meshopt_simplify(result.data(), shadow.data(), n, positions, full.vertices.size(), kStride, target,
                                   0.02f, 0, nullptr));
    // More than a quarter over the target, the sloppy pass is tried, which ignores topology and
    // allows more error. For a target of 498 that starts at 623 indices. Its result is taken only
    // if it is smaller and not empty.
    if (result.size() > target + target / 4) {
        std::vector<uint32_t> sloppy(n);
        sloppy.resize(meshopt_simplifySloppy(sloppy.data(), shadow.data(), n, positions, full.vertices.size(),
                                             kStride, target, 0.2f, nullptr));
        if (!sloppy.empty() && sloppy.size() < result.size()) result.swap(sloppy);
    }
    Primitive p;
    p.material = full.material;
    p.slot = full.slot;
    if (result.empty()) return p;
    // The call needs room for every vertex. It copies the used ones in fetch order, renumbers the
    // indices in place and returns how many it kept.
    p.vertices.resize(full.vertices.size());
    const std::size_t used = meshopt_optimizeVertexFetch(p.vertices.data(), result.data(), result.size(),
                                                         full.vertices.data(), full.vertices.size(), kStride);
    p.vertices.resize(used);
    p.indices = std::move(result);
    return p;
}

// Runs on its own task and works only on its arguments. Failures come back as text in error, never
// as a null result; the counts may already be set when a bad slots key is found.
std::shared_ptr<LiveEdits::MeshData> LiveEdits::PrepareMesh(json message, std::shared_ptr<BlobBytes> blob,
                                                            LodList lods, bool virtualGeometry) {
    auto data = std::make_shared<MeshData>();
    try {
        const BlobLayout layout = ReadLayout(message);
        const uint64_t have = blob ? blob->size() : 0;
        // This must come before any decoding, since the decoders read the blob without bounds
        // tests.
        if (!blob || have < layout.needed || layout.vertices == 0 || layout.triangles == 0) {
            data->error = ShortArrays(have, layout.needed);
            return data;
        }
        const std::vector<Vertex> vertices = DecodeVertices(blob->data(), layout);
        std::vector<uint32_t> indices;
        if (!DecodeIndices(blob->data(), layout, indices)) {
            data->error = "a triangle names a vertex past the end";
            return data;
        }
        data->vertex_count = layout.vertices;
        data->triangle_count = layout.triangles;
        BuildPrimitives(*data, message, vertices, indices, virtualGeometry);
        // Tells that levels were asked for, even if all of them came out empty.
        data->has_lods = !lods.empty();
        BuildLods(*data, lods);
    } catch (const livejson::WrongKeyType& wrong) {
        data->error = livejson::WrongTypeText(wrong);
    }
    return data;
}

// The message's own list wins, even when nothing in it is usable. An edit with lod_of gets no
// levels. Otherwise the ratios come from the level's present objects, which is why this reads the
// registry before the task starts. virtualGeometry is only ever switched on here, when a present
// mesh has clusters.
LiveEdits::LodList LiveEdits::ChooseLods(const json& message, const LiveEditContext& context, bool& virtualGeometry) {
    LodList list;
    if (const json* given = livejson::Find(message, "lods"); given && given->is_array()) {
        std::size_t usable = 0;
        for (const json& element : *given) {
            if (!element.is_array() || element.size() < 2 || !element[0].is_number() || !element[1].is_number()) continue;
            // Each level is a simplified copy of the whole mesh: a few are what a mesh needs.
            if (++usable <= kMaxLiveLods) list.emplace_back(element[0].get<float>(), element[1].get<float>());
        }
        if (usable > kMaxLiveLods)
            Log(LogLevel::Warn, "Live link: a mesh edit asks for %zu levels of detail - the first %zu are built", usable,
                kMaxLiveLods);
        return list;
    }
    if (livejson::Find(message, "lod_of")) return list;
    const Registry& registry = context.scene.registry;
    for (const std::string& name : ObjectNames(message, "objects")) {
        for (entt::entity e : FindObjects(context, name)) {
            const MeshRenderer* renderer = registry.try_get<MeshRenderer>(e);
            // The first object that yielded levels decides; later ones are not looked at.
            if (!list.empty()) return list;
            if (!renderer) continue;
            uint64_t full = 0;
            for (const MeshPart& part : renderer->parts)
                if (part.mesh) {
                    full += part.mesh->indices.size();
                    if (!part.mesh->vg_clusters.empty()) virtualGeometry = true;
                }
            for (const MeshLod& lod : renderer->lods) {
                uint64_t level = 0;
                for (const MeshPart& part : lod.parts)
                    if (part.mesh) level += part.mesh->indices.size();
                // The ratio is the level's share of the full index count: 750 of 3000 gives 0.25.
                // Empty meshes are skipped, which also avoids dividing by zero.
                if (full > 0 && level > 0)
                    list.emplace_back(static_cast<float>(static_cast<double>(level) / static_cast<double>(full)),
                                      lod.screen);
            }
        }
    }
    return list;
}

void LiveEdits::StartPreparation(PendingEdit& edit, LiveEditContext& context) {
    const json* op = livejson::Find(edit.message, "op");
    if (op && *op == "objects") StartObjectsPreparation(edit, context);
    if (!op || *op != "mesh") return;
    bool virtualGeometry = false;
    LodList lods;
    try {
        virtualGeometry = livejson::Bool(edit.message, "virtual");
        lods = ChooseLods(edit.message, context, virtualGeometry);
    } catch (const livejson::WrongKeyType&) {
        // The task reads the same key and answers with its type.
    }
    // The task gets its own copy of the message and shares the blob, so it doesn't depend on the
    // edit staying alive.
    edit.mesh_future = std::async(std::launch::async, &LiveEdits::PrepareMesh, edit.message, edit.blob,
                                 std::move(lods), virtualGeometry);
}

} // namespace kx
