/*
 * Keeps triangle meshes in CPU vectors and, while GlRendererActive is set, also as ranges of two
 * large OpenGL buffers read through one vertex array. Making a mesh takes its bounds, allocates
 * both ranges, points the vertex array anew if a buffer was replaced, and uploads; draws then add
 * the range starts, and the destructor gives the ranges back. A generation number ties each range
 * to the pool it came from, so the pool can be replaced while meshes live. Tangents are worked out
 * on plain vectors, and the shape makers hand finished vectors to the Mesh constructor.
 */
#include "render_data/Mesh.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <atomic>
#include <cstring>
#include <map>

#include "render_data/GlLoader.h"
#include "render_data/RangeList.h"
#include "render_data/RenderFlags.h"

namespace kx {

// Each offset is the number of floats before the field times four: the tangent follows 3 + 3 + 2 =
// 8 floats and so lies at 32. Moving a field or letting padding in stops the build here.
static_assert(offsetof(Vertex, position) == 0);
static_assert(offsetof(Vertex, normal) == 12);
static_assert(offsetof(Vertex, uv) == 24);
static_assert(offsetof(Vertex, tangent) == 32);
static_assert(offsetof(Vertex, joints) == 48);
static_assert(offsetof(Vertex, weights) == 64);
static_assert(offsetof(Vertex, lightmap_uv) == 80);

namespace {

std::atomic<int64_t> g_liveMeshes{0};
std::atomic<uint64_t> g_meshIds{0};

constexpr float kPi = 3.14159265358979323846f;

// One shared OpenGL buffer handed out in element ranges.
struct GpuArena {
    uint32_t buffer = 0;
    uint64_t element_size = 0;
    RangeList ranges;
    // Counted in elements, like the ranges, not in bytes.
    uint64_t first_capacity = 0;   // a context's first buffer, and the room kept past a reservation

    uint64_t Capacity() const { return ranges.capacity; }
    void Free(uint64_t offset, uint64_t n) { ranges.Free(offset, n); }

    // Replaces the buffer by a larger one with the same contents, so offsets already handed out
    // stay valid but the buffer's name changes. A vertex array that points at the old name must be
    // pointed again, which is left to the caller. new_capacity must not be below the present
    // capacity, or the copy would not fit.
    void Grow(uint64_t new_capacity) {
        GLuint fresh = 0;
        glGenBuffers(1, &fresh);
        glBindBuffer(GL_COPY_WRITE_BUFFER, fresh);
        glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(new_capacity * element_size), nullptr,
                     GL_STATIC_DRAW);
        // A first buffer has nothing to copy. The copy's length is the old capacity, which is why
        // Extend may only run after it.
        if (buffer) {
            glBindBuffer(GL_COPY_READ_BUFFER, buffer);
            glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                                static_cast<GLsizeiptr>(ranges.capacity * element_size));
            glDeleteBuffers(1, &buffer);
        }
        buffer = fresh;
        ranges.Extend(new_capacity);
    }

    // The free elements at the buffer's end.
    uint64_t FreeTail() const {
        if (ranges.free_ranges.empty()) return 0;
        // Only the last free range can touch the end. With a capacity of 100, a last range of 10
        // elements at 90 gives 10, while one of 20 at 50 gives 0, as used elements follow it.
        const auto& [first, length] = *ranges.free_ranges.rbegin();
        return first + length == ranges.capacity ? length : 0;
    }

    // Grows the buffer once so that `n` more elements fit at its end: to twice its capacity, or
    // when that is less, to what they need with a first buffer's room past them for the meshes
    // a start makes after its level (the driver clears and the system faults in every byte
    // made, and doubling up to a level's need could make nearly twice it); false when they
    // already fit.
    bool Reserve(uint64_t n) {
        const uint64_t tail = FreeTail();
        if (n <= tail || ranges.capacity == 0) return false;
        // The free tail counts towards the need. With a capacity and first_capacity of 65536, a
        // tail of 1536 and n = 100000, needed is 164000; twice the capacity is 131072, so the
        // buffer grows to 164000 + 65536 = 229536.
        const uint64_t needed = ranges.capacity - tail + n;
        Grow(std::max(2 * ranges.capacity, needed + first_capacity));
        return true;
    }

    // First fit; grows the buffer when nothing fits (sets `grew`).
    uint64_t Allocate(uint64_t n, bool& grew) {
        // After growing, the range is asked for again from the extended list. `grew` is only ever
        // set, never cleared, so one flag can gather the outcome of several calls.
        for (;;) {
            const uint64_t at = ranges.Allocate(n);
            if (at != RangeList::kNone) return at;
            Grow(ranges.GrownCapacity(n));
            grew = true;
        }
    }
};

struct MeshGpuPool {
    // First capacities in elements: 65536 vertices of 88 bytes take 5.5 MiB, and 262144 indices of
    // 4 bytes take 1 MiB.
    GpuArena vertices{0, sizeof(Vertex), {}, 65536};
    GpuArena indices{0, sizeof(uint32_t), {}, 262144};
    uint32_t vertex_array = 0;
    // Starts at 1 because a mesh's generation fields start at 0: a mesh that never got a range
    // matches no pool and frees nothing.
    uint32_t generation = 1;

    // The first buffers of a context; true when the vertex array must be made (again).
    bool StartBuffers() {
        bool rebuild = vertex_array == 0;
        if (vertices.Capacity() == 0) {
            vertices.Grow(vertices.first_capacity);
            rebuild = true;
        }
        if (indices.Capacity() == 0) {
            indices.Grow(indices.first_capacity);
            rebuild = true;
        }
        return rebuild;
    }

    // Must follow any growth of either buffer, since a vertex array remembers buffer names and
    // Grow deletes the old one. The array itself is kept and only pointed anew, and the caller's
    // vertex array binding is put back.
    void RebuildVertexArray() {
        if (!vertex_array) glGenVertexArrays(1, &vertex_array);
        GLint previous = 0;
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
        PointAttributes(vertex_array, vertices.buffer, indices.buffer);
        glBindVertexArray(static_cast<GLuint>(previous));
    }

    // The order of binds matters: the array comes first because it records what follows, and the
    // vertex buffer must be bound when glVertexAttribPointer runs, as that call captures it.
    // Location 6 is left out; BindInstanceIds feeds it with one integer per instance.
    static void PointAttributes(uint32_t array, uint32_t vertex_buffer, uint32_t index_buffer) {
        glBindVertexArray(array);
        glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
        struct Attr { GLuint loc; GLint size; size_t offset; };
        const Attr attrs[] = {{0, 3, offsetof(Vertex, position)}, {1, 3, offsetof(Vertex, normal)},
                              {2, 2, offsetof(Vertex, uv)},       {3, 4, offsetof(Vertex, tangent)},
                              {4, 4, offsetof(Vertex, joints)},   {5, 4, offsetof(Vertex, weights)},
                              {7, 2, offsetof(Vertex, lightmap_uv)}};
        for (const Attr& a : attrs) {
            glVertexAttribPointer(a.loc, a.size, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                  reinterpret_cast<const void*>(a.offset));
            glEnableVertexAttribArray(a.loc);
        }
        // The index buffer binding belongs to the vertex array, so it has to be made while `array`
        // is bound.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer);
    }
};

// Returns the pointer by reference so that ForgetMeshGpuPool can swap the pool. It is on the heap
// and not deleted at program exit, so a mesh destroyed late, such as one in a static, still finds
// it.
MeshGpuPool*& PoolSlot() {
    static MeshGpuPool* pool = new MeshGpuPool();
    return pool;
}
MeshGpuPool& Pool() { return *PoolSlot(); }

void Upload(uint32_t buffer, uint64_t byte_offset, const void* data, uint64_t bytes) {
    if (bytes == 0) return;
    // The copy target is no part of vertex array state. Binding an index buffer to
    // GL_ELEMENT_ARRAY_BUFFER here would change whichever vertex array is bound.
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
    glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(byte_offset), static_cast<GLsizeiptr>(bytes), data);
}

float Manhattan(const glm::vec3& v) { return std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z); }

// Starts over from inverted limits and doesn't extend the old box. An empty list therefore leaves
// lo at 1e30 and hi at -1e30, with lo above hi.
void GrowBounds(const std::vector<Vertex>& vertices, glm::vec3& lo, glm::vec3& hi) {
    lo = glm::vec3(1e30f);
    hi = glm::vec3(-1e30f);
    for (const Vertex& v : vertices) {
        lo = glm::min(lo, v.position);
        hi = glm::max(hi, v.position);
    }
}

Vertex ShapeVertex() {
    Vertex v;
    v.tangent.w = 1.0f;
    v.joints = glm::vec4(0.0f);
    v.weights = glm::vec4(0.0f);
    v.lightmap_uv = glm::vec2(-1.0f);
    return v;
}

} // namespace

// ---------------------------------------------------------------------------------------------

Mesh::Mesh(std::vector<Vertex> in_vertices, std::vector<uint32_t> in_indices)
    : vertices(std::move(in_vertices)), indices(std::move(in_indices)) {
    g_liveMeshes.fetch_add(1);
    // fetch_add returns the value before the addition, so ids start at 1 and 0 is never given out.
    id = g_meshIds.fetch_add(1) + 1;
    GrowBounds(vertices, bounds_min, bounds_max);
    if (!GlRendererActive.load()) return;
    MeshGpuPool& pool = Pool();
    bool rebuild = pool.StartBuffers();
    // Both ranges are allocated before anything is uploaded, because either call may replace its
    // buffer; the uploads below then read the current names. `rebuild` gathers StartBuffers'
    // answer and both growths, so the vertex array is pointed at most once.
    vertex_start = pool.vertices.Allocate(vertices.size(), rebuild);
    index_start = pool.indices.Allocate(indices.size(), rebuild);
    pool_generation = pool.generation;
    if (rebuild) pool.RebuildVertexArray();
    Upload(pool.vertices.buffer, vertex_start * sizeof(Vertex), vertices.data(), vertices.size() * sizeof(Vertex));
    Upload(pool.indices.buffer, index_start * sizeof(uint32_t), indices.data(), indices.size() * sizeof(uint32_t));
}

Mesh::~Mesh() {
    g_liveMeshes.fetch_sub(1);
    if (!GlRendererActive.load()) return;
    MeshGpuPool& pool = Pool();
    // Offsets mean something only in the pool they came from. After ForgetMeshGpuPool, freeing
    // them would hand out space in the new buffers that may belong to other meshes. The cluster
    // range has its own generation because SetVirtualGeometry may run after the pool was replaced.
    if (pool_generation == pool.generation) {
        pool.vertices.Free(vertex_start, vertices.size());
        pool.indices.Free(index_start, indices.size());
    }
    if (vg_pool_generation == pool.generation) pool.indices.Free(vg_index_start, vg_index_count);
    if (morph_buffer) glDeleteBuffers(1, &morph_buffer);
    if (previous_buffer) glDeleteBuffers(1, &previous_buffer);
}

int64_t Mesh::LiveCount() { return g_liveMeshes.load(); }

void Mesh::UpdateVertices(const std::vector<Vertex>& new_vertices) {
    // The count is fixed for the mesh's life, since its range in the shared buffer was sized when
    // it was made and its neighbours lie right after it.
    if (new_vertices.size() != vertices.size()) return;
    // Has to come before the copy, while `vertices` still holds the old positions.
    KeepPreviousPositions();
    std::copy(new_vertices.begin(), new_vertices.end(), vertices.begin());
    FinishVertexUpdate();
}

void Mesh::SwapVertices(std::vector<Vertex>& new_vertices) {
    if (new_vertices.size() != vertices.size()) return;
    KeepPreviousPositions();
    vertices.swap(new_vertices);
    FinishVertexUpdate();
}

// Copies the positions about to be replaced into a buffer of one vec4 per vertex. That buffer is
// made at the first update of a dynamic mesh; until then previous_buffer is 0 and BindPrevious
// binds nothing. Later updates refill it in place, as the vertex count can't change.
void Mesh::KeepPreviousPositions() {
    if (!GlRendererActive.load() || !dynamic || vertices.empty()) return;
    std::vector<glm::vec4> previous(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) previous[i] = glm::vec4(vertices[i].position, 1.0f);
    const auto bytes = static_cast<GLsizeiptr>(previous.size() * sizeof(glm::vec4));
    if (!previous_buffer) {
        glGenBuffers(1, &previous_buffer);
        glBindBuffer(GL_COPY_WRITE_BUFFER, previous_buffer);
        glBufferData(GL_COPY_WRITE_BUFFER, bytes, previous.data(), GL_DYNAMIC_DRAW);
    } else {
        Upload(previous_buffer, 0, previous.data(), static_cast<uint64_t>(bytes));
    }
}

void Mesh::FinishVertexUpdate() {
    GrowBounds(vertices, bounds_min, bounds_max);
    ++revision;
    if (GlRendererActive.load() && !vertices.empty())
        Upload(Pool().vertices.buffer, vertex_start * sizeof(Vertex), vertices.data(),
               vertices.size() * sizeof(Vertex));
}

// Packs the shape keys into one array of vec4: a header with the number of moved vertices and of
// slot entries, then a slot per vertex, four to a vec4, then a position and a normal delta per key
// and moved vertex. Vertices that no key moves get slot -1 and take no delta space. The number of
// keys comes from position_deltas alone.
void Mesh::SetMorphTargets(const std::vector<std::vector<glm::vec3>>& position_deltas,
                           const std::vector<std::vector<glm::vec3>>& normal_deltas) {
    morph_target_count = static_cast<int32_t>(position_deltas.size());
    morph_slot.clear();
    morphed_count = 0;
    if (position_deltas.empty()) return;
    const size_t V = vertices.size();
    const size_t K = position_deltas.size();
    // Missing lists and lists shorter than the vertex list read as zero, so normal deltas may be
    // left out.
    auto delta = [](const std::vector<std::vector<glm::vec3>>& lists, size_t k, size_t v) {
        if (k >= lists.size() || v >= lists[k].size()) return glm::vec3(0.0f);
        return lists[k][v];
    };
    morph_slot.assign(V, -1);
    for (size_t v = 0; v < V; ++v) {
        for (size_t k = 0; k < K; ++k) {
            if (Manhattan(delta(position_deltas, k, v)) > 1e-9f || Manhattan(delta(normal_deltas, k, v)) > 1e-9f) {
                // Slots are numbered in vertex order. The break keeps a vertex moved by several
                // keys from taking more than one.
                morph_slot[v] = morphed_count++;
                break;
            }
        }
    }
    const size_t M = static_cast<size_t>(morphed_count);
    const size_t slotEntries = (V + 3) / 4;
    std::vector<glm::vec4> packed(1 + slotEntries + 2 * M * K, glm::vec4(0.0f));
    // Stores an integer's bit pattern in a float unchanged; a reader must take the bits back as an
    // integer, not convert the float.
    auto bits = [](int32_t i) {
        float f;
        std::memcpy(&f, &i, sizeof f);
        return f;
    };
    packed[0].x = bits(static_cast<int32_t>(M));
    packed[0].y = bits(static_cast<int32_t>(slotEntries));
    for (size_t v = 0; v < V; ++v) packed[1 + v / 4][static_cast<int>(v % 4)] = bits(morph_slot[v]);
    for (size_t k = 0; k < K; ++k) {
        for (size_t v = 0; v < V; ++v) {
            const int32_t s = morph_slot[v];
            if (s < 0) continue;
            // Deltas are grouped by key, two vec4 per moved vertex. With 10 vertices, 3 of them
            // moved, there are 3 slot entries; slot 1 of key 1 lies at 1 + 3 + (3 * 1 + 1) * 2 =
            // 12, its normal delta at 13.
            const size_t at = 1 + slotEntries + (M * k + static_cast<size_t>(s)) * 2;
            packed[at] = glm::vec4(delta(position_deltas, k, v), 0.0f);
            packed[at + 1] = glm::vec4(delta(normal_deltas, k, v), 0.0f);
        }
    }
    if (GlRendererActive.load()) {
        morph_data = packed;
        if (!morph_buffer) glGenBuffers(1, &morph_buffer);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, morph_buffer);
        glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(morph_data.size() * sizeof(glm::vec4)),
                     morph_data.data(), GL_STATIC_DRAW);
    } else {
        morph_data = std::move(packed);
    }
}

void Mesh::SetVirtualGeometry(std::vector<VgCluster>& clusters, const std::vector<uint32_t>& cluster_indices) {
    if (GlRendererActive.load()) {
        MeshGpuPool& pool = Pool();
        // The old range goes back first so that the new one can reuse its space. On a mesh's first
        // call vg_pool_generation is still 0 and nothing is freed.
        if (vg_pool_generation == pool.generation) pool.indices.Free(vg_index_start, vg_index_count);
        bool grew = false;
        vg_index_start = cluster_indices.empty() ? 0 : pool.indices.Allocate(cluster_indices.size(), grew);
        vg_index_count = cluster_indices.size();
        vg_pool_generation = pool.generation;
        // Comes before the upload only in order of writing, but must come before the next draw:
        // growth has deleted the index buffer the vertex array knew.
        if (grew) pool.RebuildVertexArray();
        Upload(pool.indices.buffer, vg_index_start * sizeof(uint32_t), cluster_indices.data(),
               cluster_indices.size() * sizeof(uint32_t));
        vg_clusters = std::move(clusters);
    } else {
        vg_clusters = std::move(clusters);
        // Without the OpenGL renderer the cluster indices stay in CPU memory; with it they are
        // kept only in the shared buffer.
        vg_indices = cluster_indices;
    }
    // A moved-from vector has no promised contents, so the promise to leave it empty needs this
    // call.
    clusters.clear();
}

void Mesh::Draw() const {
    if (!GlRendererActive.load()) return;
    glBindVertexArray(Pool().vertex_array);
    // Indices count from the mesh's own first vertex, and the base vertex shifts them: with
    // vertex_start 1000, index 5 reads record 1005. index_start counts elements while OpenGL wants
    // bytes, hence the factor 4. The shared vertex array stays bound.
    glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>(index_start * 4), static_cast<GLint>(vertex_start));
}

void Mesh::DrawInstanced(int instance_count) const {
    if (!GlRendererActive.load()) return;
    glBindVertexArray(Pool().vertex_array);
    // With the array off, attribute 6 takes the constant 0 for every instance instead of reading
    // the instance buffer. It is switched on again afterwards because the shared vertex array
    // keeps that setting for later draws.
    glDisableVertexAttribArray(6);
    glVertexAttribI1ui(6, 0);
    glDrawElementsInstancedBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_INT,
                                      reinterpret_cast<const void*>(index_start * 4), instance_count,
                                      static_cast<GLint>(vertex_start));
    glEnableVertexAttribArray(6);
}

void Mesh::BindMorphs(uint32_t binding) const {
    if (GlRendererActive.load() && morph_buffer) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, morph_buffer);
}

void Mesh::BindPrevious(uint32_t binding) const {
    if (GlRendererActive.load() && previous_buffer)
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, previous_buffer);
}

void BindSharedVertexArray() {
    if (GlRendererActive.load()) glBindVertexArray(Pool().vertex_array);
}

// The name changes whenever the shared buffer grows, so a stored copy goes stale once more meshes
// are made.
uint32_t SharedVertexBuffer() { return GlRendererActive.load() ? Pool().vertices.buffer : 0; }

void PointVertexArrayAt(uint32_t vertex_array, uint32_t vertex_buffer) {
    // Captures the index buffer's present name; after that buffer grows, the given array must be
    // pointed again.
    if (GlRendererActive.load()) MeshGpuPool::PointAttributes(vertex_array, vertex_buffer, Pool().indices.buffer);
}

void ReserveMeshStorage(uint64_t vertices, uint64_t indices) {
    // Nothing to make room for (a prepared model's meshes are made already): the buffers are left
    // as they are, unmade if no mesh made them yet.
    if (!GlRendererActive.load() || (vertices == 0 && indices == 0)) return;
    MeshGpuPool& pool = Pool();
    // Reserve does nothing on a buffer of capacity 0, so the first buffers have to exist before it
    // is called.
    bool rebuild = pool.StartBuffers();
    // Reserve stands left of || on purpose: the other way round, a rebuild already due would skip
    // the call and no room would be made.
    rebuild = pool.vertices.Reserve(vertices) || rebuild;
    rebuild = pool.indices.Reserve(indices) || rebuild;
    if (rebuild) pool.RebuildVertexArray();
}

void ForgetMeshGpuPool() {
    MeshGpuPool*& pool = PoolSlot();
    // The count has to carry on into the new pool. A fresh pool's 1 could equal the generation of
    // living meshes, whose destructors would then free ranges in buffers they have no part in.
    const uint32_t next = pool->generation + 1;
    delete pool;
    pool = new MeshGpuPool();
    pool->generation = next;
}

void BindInstanceIds(uint32_t buffer) {
    if (!GlRendererActive.load()) return;
    MeshGpuPool& pool = Pool();
    if (!pool.vertex_array) return;
    glBindVertexArray(pool.vertex_array);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glEnableVertexAttribArray(6);
    // The integer form of the call hands the ids to the shader unconverted, and the divisor of 1
    // moves on by one id per instance rather than per vertex.
    glVertexAttribIPointer(6, 1, GL_UNSIGNED_INT, 4, nullptr);
    glVertexAttribDivisor(6, 1);
}

// ---------------------------------------------------------------------------------------------

void SumTangentPiece(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices, TangentPiece& piece) {
    const size_t V = vertices.size();
    const uint32_t first = piece.first_vertex;
    const size_t window = piece.end_vertex > first ? piece.end_vertex - first : 0;
    piece.s.assign(window, glm::vec3(0.0f));
    piece.t.assign(window, glm::vec3(0.0f));
    const size_t end = std::min(piece.end_triangle, indices.size() / 3);
    for (size_t tri = piece.first_triangle; tri < end; ++tri) {
        const size_t i = tri * 3;
        const uint32_t i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
        if (i0 >= V || i1 >= V || i2 >= V) continue;
        if (i0 < first || i1 < first || i2 < first || i0 - first >= window || i1 - first >= window ||
            i2 - first >= window)
            continue;  // outside the window the plan gave (never, for a plan of these indices)
        const Vertex &v0 = vertices[i0], &v1 = vertices[i1], &v2 = vertices[i2];
        const glm::vec3 e1 = v1.position - v0.position, e2 = v2.position - v0.position;
        const float du1 = v1.uv.x - v0.uv.x, dv1 = v1.uv.y - v0.uv.y;
        const float du2 = v2.uv.x - v0.uv.x, dv2 = v2.uv.y - v0.uv.y;
        const float d = du1 * dv2 - du2 * dv1;
        // The determinant is twice the triangle's signed area in uv. Near zero the texture has no
        // direction to give, and the division would blow up.
        if (std::fabs(d) < 1e-12f) continue;
        const float r = 1.0f / d;
        // For edges (2,0,0) and (0,2,0) with uv steps (1,0) and (0,1), d is 1 and the directions
        // are (2,0,0) and (0,2,0): position change per unit of uv, not normalised.
        const glm::vec3 sdir = (e1 * dv2 - e2 * dv1) * r;
        const glm::vec3 tdir = (e2 * du1 - e1 * du2) * r;
        for (uint32_t k : {i0, i1, i2}) {
            piece.s[k - first] += sdir;
            piece.t[k - first] += tdir;
        }
    }
}

void FinishTangents(std::vector<Vertex>& vertices, const std::vector<TangentPiece>& pieces, size_t first, size_t end) {
    end = std::min(end, vertices.size());
    for (size_t i = first; i < end; ++i) {
        glm::vec3 s(0.0f), t(0.0f);
        // A vertex on the border between runs lies in several windows, so its sums come from each
        // piece that covers it. All pieces must be summed before this starts.
        for (const TangentPiece& piece : pieces)
            if (i >= piece.first_vertex && i < piece.end_vertex) {
                s += piece.s[i - piece.first_vertex];
                t += piece.t[i - piece.first_vertex];
            }
        const glm::vec3 n = vertices[i].normal;
        // Takes out the part along the normal, leaving the tangent in the surface plane for a unit
        // normal.
        glm::vec3 tp = s - n * glm::dot(n, s);
        // Without a usable direction, as with no uv, any perpendicular will do. The y axis serves
        // unless the normal nearly lies along it, where the cross product would vanish, and then x
        // is used.
        if (glm::dot(tp, tp) < 1e-12f)
            tp = std::fabs(n.y) < 0.99f ? glm::cross(glm::vec3(0, 1, 0), n) : glm::cross(glm::vec3(1, 0, 0), n);
        const float len = glm::length(tp);
        // A zero normal can leave tp at zero length; it then stays zero instead of becoming NaN.
        const glm::vec3 dir = len > 0.0f ? tp / len : tp;
        // Handedness: -1 where the texture is mirrored, so that cross(n, tangent) * w points the
        // way v grows.
        const float w = glm::dot(glm::cross(n, tp), t) < 0.0f ? -1.0f : 1.0f;
        vertices[i].tangent = glm::vec4(dir, w);
    }
}

std::vector<TangentPiece> PlanTangentPieces(const std::vector<uint32_t>& indices, size_t vertexCount, size_t count) {
    std::vector<TangentPiece> pieces;
    const size_t triangles = indices.size() / 3;
    if (count == 0 || vertexCount == 0 || vertexCount > UINT32_MAX) return pieces;
    count = std::min(count, std::max<size_t>(triangles, 1));
    uint64_t spanned = 0;
    for (size_t p = 0; p < count; ++p) {
        TangentPiece piece;
        // Multiplying before dividing spreads the remainder: 10 triangles in 4 pieces split at 0,
        // 2, 5, 7 and 10, with no gap or overlap.
        piece.first_triangle = triangles * p / count;
        piece.end_triangle = triangles * (p + 1) / count;
        uint32_t low = UINT32_MAX, high = 0;
        for (size_t i = piece.first_triangle * 3; i < piece.end_triangle * 3; ++i) {
            const uint32_t v = indices[i];
            if (v >= vertexCount) continue;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        // A run without a valid index leaves low above high and keeps the empty window 0 to 0.
        // Otherwise high + 1 can't overflow, as vertexCount is at most UINT32_MAX.
        if (low <= high) {
            piece.first_vertex = low;
            piece.end_vertex = high + 1;
            spanned += piece.end_vertex - piece.first_vertex;
        }
        pieces.push_back(std::move(piece));
    }
    if (spanned > 2 * uint64_t(vertexCount)) pieces.clear();
    return pieces;
}

void ComputeTangents(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
    std::vector<TangentPiece> whole(1);
    whole[0].end_triangle = indices.size() / 3;
    whole[0].end_vertex = static_cast<uint32_t>(std::min<size_t>(vertices.size(), UINT32_MAX));
    SumTangentPiece(vertices, indices, whole[0]);
    FinishTangents(vertices, whole);
}

std::shared_ptr<Mesh> MakeBoxMesh(glm::vec3 H, float s) {
    const glm::vec3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    vertices.reserve(24);
    indices.reserve(36);
    for (const glm::vec3& n : normals) {
        const glm::vec3 u = std::fabs(n.y) > 0.5f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
        // With t = u x n, t x u gives n again, so the corners run counterclockwise seen from
        // outside. Each face needs its own four vertices because normals and uv differ at shared
        // corners.
        const glm::vec3 t = glm::cross(u, n);
        const float tl = glm::length(t * H), ul = glm::length(u * H);
        const uint32_t first = static_cast<uint32_t>(vertices.size());
        for (const auto& c : corners) {
            Vertex v = ShapeVertex();
            v.position = (n + c[0] * t + c[1] * u) * H;
            v.normal = n;
            v.tangent = glm::vec4(t, 1.0f);
            // The uv follows the size, so texture density is equal on all faces: a half extent of
            // 2 with s = 0.5 runs from -1 to 1, two repeats over a width of 4.
            v.uv = glm::vec2(c[0] * tl * s, c[1] * ul * s);
            vertices.push_back(v);
        }
        for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(first + k);
    }
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

namespace {

void JoinRows(int rows, int S, std::vector<uint32_t>& indices) {
    for (int q = 0; q + 1 < rows; ++q) {
        for (int k = 0; k < S; ++k) {
            // Rows hold S + 1 vertices, the last closing the seam. With S = 4, q = 1 and k = 2, a
            // is 7 and c is 12, giving triangles 7, 8, 12 and 12, 8, 13. Fewer than two rows, or S
            // = 0, adds none.
            const uint32_t a = static_cast<uint32_t>(q * (S + 1) + k), c = a + static_cast<uint32_t>(S) + 1;
            for (uint32_t i : {a, a + 1, c, c, a + 1, c + 1}) indices.push_back(i);
        }
    }
}

} // namespace

std::shared_ptr<Mesh> MakeSphereMesh(float r, int S, int R) {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    if (S >= 0 && R >= 0) {
        for (int i = 0; i <= R; ++i) {
            const float theta = R > 0 ? static_cast<float>(i) * kPi / static_cast<float>(R) : 0.0f;
            // Runs to S inclusive: the first and last vertex of a row share a place but carry u =
            // 0 and u = 1, so the texture doesn't run backwards across the seam.
            for (int j = 0; j <= S; ++j) {
                const float phi = S > 0 ? 2.0f * kPi * static_cast<float>(j) / static_cast<float>(S) : 0.0f;
                Vertex v = ShapeVertex();
                v.normal = glm::vec3(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
                v.position = r * v.normal;
                v.uv = glm::vec2(S > 0 ? static_cast<float>(j) / S : 0.0f, R > 0 ? static_cast<float>(i) / R : 0.0f);
                v.tangent = glm::vec4(-std::sin(phi), 0.0f, std::cos(phi), 1.0f);
                vertices.push_back(v);
            }
        }
        JoinRows(R + 1, S, indices);
    }
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

std::shared_ptr<Mesh> MakeCapsuleMesh(float r, float h, int S, int R) {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    if (S >= 0 && R >= 0) {
        // An even ring count puts a ring exactly at the equator, where the two halves part.
        R += R % 2;
        const float half = h / 2.0f;
        const float c = std::max(0.0f, half - r);
        int row = 0;
        const int total_rows = R + 2;
        auto emit = [&](float theta, bool upper) {
            // The capsule stands on y = 0. With r = 0.5 and h = 2, half is 1 and c is 0.5, so the
            // cap centres lie at 1.5 and 0.5 and the shape spans 0 to 2. A height below 2r makes c
            // 0, giving a sphere around half.
            const float y = (upper ? half + c : half - c) + r * std::cos(theta);
            for (int k = 0; k <= S; ++k) {
                const float phi = S > 0 ? 2.0f * kPi * static_cast<float>(k) / static_cast<float>(S) : 0.0f;
                Vertex v = ShapeVertex();
                v.position = glm::vec3(r * std::sin(theta) * std::cos(phi), y, r * std::sin(theta) * std::sin(phi));
                v.normal = glm::vec3(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
                v.tangent = glm::vec4(-std::sin(phi), 0.0f, std::cos(phi), 1.0f);
                v.uv = glm::vec2(S > 0 ? static_cast<float>(k) / S : 0.0f,
                                 static_cast<float>(row) / static_cast<float>(total_rows - 1));
                vertices.push_back(v);
            }
            ++row;
        };
        for (int j = 0; j <= R; ++j) {
            const float theta = R > 0 ? static_cast<float>(j) * kPi / static_cast<float>(R) : 0.0f;
            if (j < R / 2) emit(theta, true);
            else if (j == R / 2) {
                // The equator is emitted once per cap, and the strip JoinRows puts between the two
                // rows is the cylinder's side. This makes R + 2 rows, so v ends at exactly 1.
                emit(theta, true);
                emit(theta, false);
            } else emit(theta, false);
        }
        JoinRows(row, S, indices);
    }
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

} // namespace kx
