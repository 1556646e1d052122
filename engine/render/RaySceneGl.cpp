// The ray-tracing scene on OpenGL: seven storage buffers (bindings 1-7), one array texture of
// the materials' textures (unit 10) and the lamp buffer (binding 0, the caller's).
#include <algorithm>

#include "render_data/GlLoader.h"
#include "render/RayScene.h"
#include "render/Shader.h"
#include "render_data/Texture.h"

namespace kx {

namespace {

// Copies the ray scene's CPU arrays into GL storage buffers and its textures into one array
// texture, then binds them for a tracing program. UploadGl rebuilds the scene first, since the
// sizes and versions it compares come from that build; BindGl then attaches the results. Node and
// triangle buffers keep their static front between frames and take only the deformed tail, while
// the small tables are replaced at every upload. The slot order is the binding order minus one, so
// reordering it breaks the shaders.
enum Slot { TopNodes = 0, TopIndex, Instances, BlasNodes, Tris, Attrs, Materials };

uint32_t& Named(uint32_t& name) {
    if (!name) glGenBuffers(1, &name);
    return name;
}

// Replaces a buffer's store with `count` records (one zeroed record when there are none).
template <class T>
void Replace(uint32_t& buffer, const std::vector<T>& records) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, Named(buffer));
    const T zero{};
    // At least one record is allocated, so an empty scene still has a real store behind each
    // binding.
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(1, records.size()) * sizeof(T)),
                 records.empty() ? &zero : static_cast<const void*>(records.data()), GL_DYNAMIC_DRAW);
}

// Reserves `capacity` records but fills only the front; the caller must ensure capacity is at
// least records.size(), or the copy is rejected by GL.
template <class T>
void Allocate(uint32_t& buffer, uint64_t capacity, const std::vector<T>& records) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, Named(buffer));
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(capacity * sizeof(T)), nullptr, GL_DYNAMIC_DRAW);
    if (!records.empty())
        glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(records.size() * sizeof(T)),
                        records.data());
}

template <class T>
void SendTail(uint32_t buffer, const std::vector<T>& records, uint64_t from) {
    // Besides skipping empty tails, this keeps the unsigned subtraction below from wrapping round.
    if (records.size() <= from) return;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(from * sizeof(T)),
                    static_cast<GLsizeiptr>((records.size() - from) * sizeof(T)), records.data() + from);
}

} // namespace

bool RayScene::UploadGl(Scene& scene) {
    const bool changed = BuildRayScene(*this, scene);
    const uint64_t N = nodes.size(), T = tris.size();
    // The static front is trusted to be on the GPU while the version matches, so a change to
    // static data must also change geometry_version. A missing buffer or outgrown capacity forces
    // the full upload too.
    if (geometry_version == uploaded_geometry_version && gl_buffers[BlasNodes] && N <= gl_node_capacity &&
        T <= gl_tri_capacity) {
        if (T > static_tri_count) {
            SendTail(gl_buffers[BlasNodes], nodes, static_node_count);
            SendTail(gl_buffers[Tris], tris, static_tri_count);
            SendTail(gl_buffers[Attrs], attrs, static_tri_count);
        }
    } else {
        // Room for the static part plus twice the deformed part: with 1500 nodes, 1000 of them
        // static, this gives 2000, so the deformed part can double from 500 to 1000 before a
        // reallocation.
        gl_node_capacity = 2 * N - static_node_count;
        if (gl_node_capacity == 0) gl_node_capacity = 1;
        gl_tri_capacity = 2 * T - static_tri_count;
        if (gl_tri_capacity == 0) gl_tri_capacity = 1;
        Allocate(gl_buffers[BlasNodes], gl_node_capacity, nodes);
        Allocate(gl_buffers[Tris], gl_tri_capacity, tris);
        Allocate(gl_buffers[Attrs], gl_tri_capacity, attrs);
        uploaded_geometry_version = geometry_version;
    }
    Replace(gl_buffers[TopNodes], top_nodes);
    Replace(gl_buffers[TopIndex], top_index);
    Replace(gl_buffers[Instances], instances);
    Replace(gl_buffers[Materials], materials);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    if (texture_version != uploaded_texture_version || !gl_texture_array) BuildGlTextureArray();
    return changed;
}

void RayScene::BindGl(Shader& program) {
    for (uint32_t i = 0; i < 7; ++i) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, i + 1, gl_buffers[i]);
    glActiveTexture(GL_TEXTURE10);
    glBindTexture(GL_TEXTURE_2D_ARRAY, gl_texture_array);
    // Unit 0 is made active again so that later texture binds don't displace the array on unit 10.
    glActiveTexture(GL_TEXTURE0);
    program.SetInt("uRtInstanceCount", instance_count);
}

void RayScene::BuildGlTextureArray() {
    uploaded_texture_version = texture_version;
    if (!tex_to_layer) tex_to_layer = std::make_unique<Shader>();
    if (!tex_to_layer->program && !LinkGlComputeProgram(*tex_to_layer, "tex_to_layer.comp")) {
        tex_to_layer->Release();
        return;
    }
    // glTexStorage3D makes immutable storage, so a different layer count needs a new texture
    // object.
    if (gl_texture_array) glDeleteTextures(1, &gl_texture_array);
    gl_layer_count = std::max<int32_t>(1, static_cast<int32_t>(textures.size()));
    glGenTextures(1, &gl_texture_array);
    glBindTexture(GL_TEXTURE_2D_ARRAY, gl_texture_array);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA16F, kTextureSize, kTextureSize, gl_layer_count);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    tex_to_layer->Use();
    tex_to_layer->SetInt("uSize", kTextureSize);
    glBindImageTexture(0, gl_texture_array, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    glActiveTexture(GL_TEXTURE0);
    for (size_t i = 0; i < textures.size(); ++i) {
        tex_to_layer->SetInt("uLayer", static_cast<int>(i));
        // A null texture still takes its layer, which keeps layer numbers equal to indices in
        // `textures`.
        glBindTexture(GL_TEXTURE_2D, textures[i] ? textures[i]->gl_name : 0);
        glDispatchCompute(kTextureSize / 8, kTextureSize / 8, 1);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    // Image writes aren't coherent with sampling, so without this barrier a tracer could read
    // stale texels.
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
}

void RayScene::ReleaseGl() {
    // Nothing was made without a context; a scene that never uploaded makes no GL call.
    bool any = gl_texture_array != 0;
    for (uint32_t b : gl_buffers) any = any || b != 0;
    if (any) {
        // GL ignores zero names here, so a partly filled set is fine.
        glDeleteBuffers(7, gl_buffers);
        if (gl_texture_array) glDeleteTextures(1, &gl_texture_array);
    }
    // The zeroed names make the next UploadGl allocate everything again, even if the versions
    // happen to match.
    std::fill(std::begin(gl_buffers), std::end(gl_buffers), 0u);
    gl_texture_array = 0;
    gl_layer_count = 0;
    gl_node_capacity = gl_tri_capacity = 0;
    uploaded_geometry_version = 0;
    uploaded_texture_version = 0;
}

RayScene::~RayScene() {
    // Needs the GL context current if anything was uploaded; the copy program is released here
    // because ReleaseGl keeps it.
    ReleaseGl();
    if (tex_to_layer) tex_to_layer->Release();
}

void UploadRtLampsGl(const std::vector<GpuLight>& lamps, uint32_t& buffer) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, Named(buffer));
    const GpuLight zero{};
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(1, lamps.size()) * sizeof(GpuLight)),
                 lamps.empty() ? &zero : static_cast<const void*>(lamps.data()), GL_DYNAMIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

int UploadRtLightsGl(Scene& scene, uint32_t& buffer) {
    const std::vector<GpuLight> lamps = BuildRtLights(scene);
    UploadRtLampsGl(lamps, buffer);
    // The count must reach the shader separately: with no lamps the buffer still holds one zeroed
    // record, but this returns 0.
    return static_cast<int>(lamps.size());
}

} // namespace kx
