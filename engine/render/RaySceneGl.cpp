// The ray-tracing scene on OpenGL: seven storage buffers (bindings 1-7), one array texture of
// the materials' textures (unit 10) and the lamp buffer (binding 0, the caller's).
#include <algorithm>

#include "render_data/GlLoader.h"
#include "render/RayScene.h"
#include "render/Shader.h"
#include "render_data/Texture.h"

namespace kx {

namespace {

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
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max<size_t>(1, records.size()) * sizeof(T)),
                 records.empty() ? &zero : static_cast<const void*>(records.data()), GL_DYNAMIC_DRAW);
}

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
    if (records.size() <= from) return;
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(from * sizeof(T)),
                    static_cast<GLsizeiptr>((records.size() - from) * sizeof(T)), records.data() + from);
}

} // namespace

bool RayScene::UploadGl(Scene& scene) {
    const bool changed = BuildRayScene(*this, scene);
    const uint64_t N = nodes.size(), T = tris.size();
    if (geometryVersion == uploadedGeometryVersion && glBuffers[BlasNodes] && N <= glNodeCapacity &&
        T <= glTriCapacity) {
        if (T > staticTriCount) {
            SendTail(glBuffers[BlasNodes], nodes, staticNodeCount);
            SendTail(glBuffers[Tris], tris, staticTriCount);
            SendTail(glBuffers[Attrs], attrs, staticTriCount);
        }
    } else {
        glNodeCapacity = 2 * N - staticNodeCount;
        if (glNodeCapacity == 0) glNodeCapacity = 1;
        glTriCapacity = 2 * T - staticTriCount;
        if (glTriCapacity == 0) glTriCapacity = 1;
        Allocate(glBuffers[BlasNodes], glNodeCapacity, nodes);
        Allocate(glBuffers[Tris], glTriCapacity, tris);
        Allocate(glBuffers[Attrs], glTriCapacity, attrs);
        uploadedGeometryVersion = geometryVersion;
    }
    Replace(glBuffers[TopNodes], topNodes);
    Replace(glBuffers[TopIndex], topIndex);
    Replace(glBuffers[Instances], instances);
    Replace(glBuffers[Materials], materials);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    if (textureVersion != uploadedTextureVersion || !glTextureArray) BuildGlTextureArray();
    return changed;
}

void RayScene::BindGl(Shader& program) {
    for (uint32_t i = 0; i < 7; ++i) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, i + 1, glBuffers[i]);
    glActiveTexture(GL_TEXTURE10);
    glBindTexture(GL_TEXTURE_2D_ARRAY, glTextureArray);
    glActiveTexture(GL_TEXTURE0);
    program.SetInt("uRtInstanceCount", instanceCount);
}

void RayScene::BuildGlTextureArray() {
    uploadedTextureVersion = textureVersion;
    if (!texToLayer) texToLayer = std::make_unique<Shader>();
    if (!texToLayer->program && !LinkGlComputeProgram(*texToLayer, "tex_to_layer.comp")) {
        texToLayer->Release();
        return;
    }
    if (glTextureArray) glDeleteTextures(1, &glTextureArray);
    glLayerCount = std::max<int32_t>(1, static_cast<int32_t>(textures.size()));
    glGenTextures(1, &glTextureArray);
    glBindTexture(GL_TEXTURE_2D_ARRAY, glTextureArray);
    glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA16F, kTextureSize, kTextureSize, glLayerCount);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    texToLayer->Use();
    texToLayer->SetInt("uSize", kTextureSize);
    glBindImageTexture(0, glTextureArray, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA16F);
    glActiveTexture(GL_TEXTURE0);
    for (size_t i = 0; i < textures.size(); ++i) {
        texToLayer->SetInt("uLayer", static_cast<int>(i));
        glBindTexture(GL_TEXTURE_2D, textures[i] ? textures[i]->gl_name : 0);
        glDispatchCompute(kTextureSize / 8, kTextureSize / 8, 1);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
}

void RayScene::ReleaseGl() {
    // Nothing was made without a context; a scene that never uploaded makes no GL call.
    bool any = glTextureArray != 0;
    for (uint32_t b : glBuffers) any = any || b != 0;
    if (any) {
        glDeleteBuffers(7, glBuffers);
        if (glTextureArray) glDeleteTextures(1, &glTextureArray);
    }
    std::fill(std::begin(glBuffers), std::end(glBuffers), 0u);
    glTextureArray = 0;
    glLayerCount = 0;
    glNodeCapacity = glTriCapacity = 0;
    uploadedGeometryVersion = 0;
    uploadedTextureVersion = 0;
}

RayScene::~RayScene() {
    ReleaseGl();
    if (texToLayer) texToLayer->Release();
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
    return static_cast<int>(lamps.size());
}

} // namespace kx
