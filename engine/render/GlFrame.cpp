#include "render/GlFrame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "base/JobPool.h"
#include "base/Log.h"
#include "gameplay/Clouds.h"
#include "gameplay/Ground.h"
#include "gameplay/Ocean.h"
#include "gameplay/Vegetation.h"
#include "gameplay/Weather.h"
#include "platform/Platform.h"
#include "render/GlAoBloom.h"
#include "render_data/GlLoader.h"
#include "render/GlScreenEffects.h"
#include "render/GlSky.h"
#include "render/GlTaa.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265358979323846f;

void DrawFullscreen(uint32_t vao) {
    glBindVertexArray(vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

constexpr size_t kEnvironmentBytes = 820000;
constexpr size_t kDecalRecordBytes = 144;

// Whether the scene holds any component of this kind.
template <typename T> bool SceneHasAny(const Registry& registry) {
    const auto* storage = registry.find_storage<T>();
    return storage && storage->size() > 0;
}

float MaxComponent(const glm::vec3& v) { return std::max(v.x, std::max(v.y, v.z)); }

bool SphereOutside(const glm::vec4 planes[6], const glm::vec3& c, float radius) {
    for (int i = 0; i < 6; ++i)
        if (glm::dot(glm::vec3(planes[i]), c) + planes[i].w < -radius) return true;
    return false;
}

void SetVec4Array(Shader& s, const char* name, const glm::vec4* v, int n) {
    const int loc = s.Location(name);
    if (loc >= 0) glUniform4fv(loc, n, glm::value_ptr(v[0]));
}

void SetVec3Array(Shader& s, const char* name, const glm::vec3* v, int n) {
    const int loc = s.Location(name);
    if (loc >= 0) glUniform3fv(loc, n, glm::value_ptr(v[0]));
}

void SetMat4Array(Shader& s, const char* name, const glm::mat4* m, int n) {
    const int loc = s.Location(name);
    if (loc >= 0) glUniformMatrix4fv(loc, n, GL_FALSE, glm::value_ptr(m[0]));
}

// Each upload takes fresh storage and then fills it. A write into storage that queued draws read
// waits for them on a renderer that draws on the CPU (llvmpipe finishes all the queued work first),
// and the frame's uploads come after its first passes are queued.
void UploadBuffer(GLenum target, uint32_t buffer, const void* data, size_t bytes, size_t atLeast, GLenum usage) {
    std::vector<uint8_t> padded;
    if (bytes < atLeast) {
        padded.assign(atLeast, 0);
        if (bytes) std::memcpy(padded.data(), data, bytes);
        data = padded.data();
        bytes = atLeast;
    }
    glBindBuffer(target, buffer);
    glBufferData(target, static_cast<GLsizeiptr>(bytes), nullptr, usage);
    glBufferSubData(target, 0, static_cast<GLsizeiptr>(bytes), data);
}

// The lamp count when every lamp reaches every item the camera draws, else 0: the lit programs
// then walk all the lamps in place of each pixel's cluster list (the same light, less work).
int32_t LampsReachingEverythingDrawn(const std::vector<GpuLight>& lights, const std::vector<DrawItem>& items) {
    glm::vec3 lo(1e30f), hi(-1e30f);
    bool any = false;
    for (const DrawItem& it : items) {
        if (!(it.view_mask & 1u)) continue;
        if (!it.bounds_valid) return 0;
        lo = glm::min(lo, it.centre - it.half);
        hi = glm::max(hi, it.centre + it.half);
        any = true;
    }
    return any && light_grid::LightsReachBox(lights, lo, hi) ? static_cast<int32_t>(lights.size()) : 0;
}

} // namespace

glm::vec4 PixelToSteadyNdc(glm::ivec2 size, glm::vec2 jitter_ndc) {
    const glm::vec2 scale = 2.0f / glm::vec2(glm::max(size, glm::ivec2(1)));
    return glm::vec4(scale, -1.0f - jitter_ndc);
}

float RadicalInverse(uint32_t index, uint32_t base) {
    float result = 0.0f;
    float f = 1.0f / static_cast<float>(base);
    while (index > 0) {
        result += f * static_cast<float>(index % base);
        index /= base;
        f /= static_cast<float>(base);
    }
    return result;
}

GlFrame::GlFrame() {
    for (int i = 0; i < kLampTiles; ++i) {
        tile_matrix[i] = glm::mat4(1.0f);
        tile_clip[i] = glm::vec4(0, 0, 0, 1);
        tile_sphere[i] = glm::vec4(0.0f);
    }
}

GlFrame::~GlFrame() = default;

void GlFrame::NewLevel() {
    gather.NewLevel();
    vg.Clear();
    for (LampFaceRecord& rec : face_records) rec = LampFaceRecord{};
    for (CascadeRecord& rec : cascade_records) rec = CascadeRecord{};
    tiles.Clear();
    history_valid = false;
    focus_valid = false;
    prev_joints_.clear();
    prev_positions_.clear();
    prev_changed_.clear();
    baked.ResetPaths();
}

void GlFrame::Release() {
    if (env_buffer_) glDeleteBuffers(1, &env_buffer_);
    env_buffer_ = 0;
    ocean_copy_ = vegetation_copy_ = weather_copy_ = ground_copy_ = EnvironmentCopy{};
    if (vg_whole_buffer_) glDeleteBuffers(1, &vg_whole_buffer_);
    vg_whole_buffer_ = 0;
    if (decal_records_buffer_) glDeleteBuffers(1, &decal_records_buffer_);
    if (decal_grid_buffer_) glDeleteBuffers(1, &decal_grid_buffer_);
    decal_records_buffer_ = decal_grid_buffer_ = 0;
    cloud_noise_.reset();
    cloud_noise_made_ = false;
    vg.Clear();
    skinning_.Release();
    for (GraphProgram& g : graph_programs) g.shader.Release();
    graph_programs.clear();
    baked.Release();
}

// ---------------------------------------------------------------------------------------------

void GlFrame::UploadInstances(Renderer& r) {
    const size_t n = gather.models.size();
    const bool partial = partial_ok_ && n == partial_models_ && n >= 1;
    auto upload = [&](uint32_t buffer, const std::vector<glm::mat4>& m, uint32_t binding) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
        if (partial) {
            if (gather.dirty_first < gather.dirty_end && gather.dirty_end <= n)
                glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(gather.dirty_first * 64),
                                static_cast<GLsizeiptr>((gather.dirty_end - gather.dirty_first) * 64),
                                &m[gather.dirty_first]);
        } else {
            UploadBuffer(GL_SHADER_STORAGE_BUFFER, buffer, m.data(), m.size() * 64, 64, GL_DYNAMIC_DRAW);
        }
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, buffer);
    };
    upload(r.model_matrix_buffer, gather.models, 5);
    upload(r.previous_model_buffer, gather.previous_models, 9);
    partial_models_ = n;
    partial_ok_ = true;
    UploadBuffer(GL_ARRAY_BUFFER, r.instance_index_buffer, gather.instance_indices.data(),
                 gather.instance_indices.size() * 4, 4, GL_STREAM_DRAW);
    BindInstanceIds(r.instance_index_buffer);
    UploadBuffer(GL_DRAW_INDIRECT_BUFFER, r.indirect_buffer, gather.indirect.data(),
                 gather.indirect.size() * sizeof(IndirectCommand), sizeof(IndirectCommand), GL_STREAM_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// ---------------------------------------------------------------------------------------------
// Lamp shadow faces

void GlFrame::BuildFaceJobs(Renderer& r) {
    face_jobs_.clear();
    const size_t itemCount = gather.items.size();
    lamp_casters_.assign(itemCount, 0);
    glm::vec4 lastSphere(std::nanf(""));
    for (size_t f = 0; f < face_tiles_.size(); ++f) {
        const int tile = face_tiles_[f];
        const glm::vec4 sphere = tile_sphere[tile];
        if (!(sphere == lastSphere)) {
            lamp_candidates_.clear();
            for (size_t i = 0; i < itemCount; ++i) {
                const DrawItem& it = gather.items[i];
                if (!it.casts_shadows) continue;
                if (it.bounds_valid) {
                    const float rr = glm::length(it.half) + sphere.w;
                    const glm::vec3 d = it.centre - glm::vec3(sphere);
                    if (glm::dot(d, d) > rr * rr) continue;
                }
                lamp_candidates_.push_back(static_cast<uint32_t>(i));
            }
            lastSphere = sphere;
        }
        glm::vec4 planes[6];
        FrustumPlanes(tile_matrix[tile], planes);
        caster_marks_.assign(itemCount, 0);
        uint64_t hash = 0;
        bool hasDynamic = false;
        for (uint32_t i : lamp_candidates_) {
            const DrawItem& it = gather.items[i];
            if (it.bounds_valid && !BoxInsidePlanes(planes, it.centre, it.half)) continue;
            const TransformSlot* h = gather.HistoryOf(it.entity);
            if (h && h->unchanged >= 30) {
                caster_marks_[i] = 1;
                hash += StaticCasterHash(h->entity, h->settle_serial);
            } else {
                caster_marks_[i] = 2;
                hasDynamic = true;
            }
        }
        LampFaceRecord& rec = face_records[tile];
        const bool matches = FaceRecordMatches(rec, face_keys_[f], tile_matrix[tile], tile_clip[tile], hash);
        const int mode = FaceMode(r.shadow_cache, r.static_atlas_fbo != 0, matches, rec, hasDynamic, false);
        if (mode < 0) continue;
        FaceJob job;
        job.tile = tile;
        job.hash = hash;
        job.has_dynamic = hasDynamic;
        job.mode = mode;
        if (mode == 0) {
            job.first = gather.MarkedDrawList(caster_marks_, 0);
        } else if (mode == 1) {
            job.first = gather.MarkedDrawList(caster_marks_, 1);
            job.second = gather.MarkedDrawList(caster_marks_, 2);
        } else {
            job.second = gather.MarkedDrawList(caster_marks_, 2);
        }
        if (mode != 2)
            for (size_t i = 0; i < itemCount; ++i)
                if (caster_marks_[i]) lamp_casters_[i] = 1;
        face_jobs_.push_back(job);
        rec.key = face_keys_[f];   // written fully when the job is drawn
    }
}

// ---------------------------------------------------------------------------------------------
// Sun cascades

// Splits cascade c's casters into still ones (mark 1: stood still for the settling frames and
// not skinned, morphed, deforming, fading or moved on the GPU, whose shape changes under a
// steady transform) and moving ones (mark 2), summing the still ones into the job's hash and
// the texels the moving ones cover into its rectangle.
void GlFrame::MarkCascadeCasters(int cascade, int32_t res, CascadeJob& job) {
    const uint32_t bit = 1u << (1 + cascade);
    caster_marks_.assign(gather.items.size(), 0);
    for (size_t i = 0; i < gather.items.size(); ++i) {
        const DrawItem& it = gather.items[i];
        if (!it.casts_shadows || !(it.view_mask & bit)) continue;
        const TransformSlot* h = gather.HistoryOf(it.entity);
        if (!h || h->unchanged < 30 || it.singly || HasGpuMotionPart(it)) {
            caster_marks_[i] = 2;
            job.has_dynamic = true;
            const glm::ivec4 texels = it.bounds_valid ? CascadeTexels(cascades.matrix[cascade], it.centre, it.half, res)
                                                      : glm::ivec4(0, 0, res, res);
            job.moving = UniteTexels(job.moving, texels);
            continue;
        }
        caster_marks_[i] = 1;
        job.hash += StaticCasterHash(h->entity, h->settle_serial) ^ (static_cast<uint64_t>(it.lod) << 56);
        ++job.casters;
    }
}

// Each cascade's job (after culling, before the draw data goes up): a cascade whose still
// casters, matrix, camera and resolution are those its quarter holds keeps it (moving casters,
// shadow-casting sprites among them, are drawn over a copy of its cached still layer); any
// other is drawn anew, its still casters into the still layer when it has moving ones too.
void GlFrame::PlanCascadeJobs(Renderer& r, Scene& scene, bool sunShadows) {
    for (CascadeJob& job : cascade_jobs_) job = CascadeJob{};
    if (!has_sun || !sunShadows) return;
    const int32_t res = std::max(1, r.shadow_resolution);
    const bool sprites = Renderer::SpritesCastShadows(scene);
    const bool layer = glCopyImageSubData != nullptr;
    // last_position is this frame's camera (noted when the view was planned).
    for (int c = 0; c < 4; ++c) {
        CascadeJob& job = cascade_jobs_[c];
        job.mode = 0;
        if (!r.shadow_cache) continue;   // drawn whole every frame: no casters to sort
        job.has_dynamic = sprites;
        if (sprites) job.moving = glm::ivec4(0, 0, res, res);
        MarkCascadeCasters(c, res, job);
        const CascadeRecord& rec = cascade_records[c];
        const bool fits = CascadeFitMatches(rec, cascades.matrix[c], last_position, res);
        const bool matches = CascadeRecordMatches(rec, cascades.matrix[c], last_position, res, job.hash, job.casters);
        const bool movingVg = job.has_dynamic && !gather.vg_draws.empty();
        job.mode = CascadeMode(r.shadow_cache, layer, fits, matches, rec, job.has_dynamic, movingVg, job.casters);
        if (job.mode == 1) job.still = gather.MarkedDrawList(caster_marks_, 1);
        if (job.mode >= 1) job.moving_list = gather.MarkedDrawList(caster_marks_, 2);
    }
}

void GlFrame::DrawLampTile(Renderer& r, uint32_t fbo, int tile, bool clear, const DrawList& list, int32_t vgSlot) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    const int x = (tile % kLampTilesPerRow) * kLampTileSize, y = (tile / kLampTilesPerRow) * kLampTileSize;
    glViewport(x, y, kLampTileSize, kLampTileSize);
    if (clear) {
        glEnable(GL_SCISSOR_TEST);
        glScissor(x, y, kLampTileSize, kLampTileSize);
        glClear(GL_DEPTH_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }
    r.depth_only.SetMat4("uLightViewProj", tile_matrix[tile]);
    r.depth_only.SetVec4("uClipPlane", tile_clip[tile]);
    glEnable(GL_CLIP_DISTANCE0);
    stats.lamp_shadow_casters += static_cast<int32_t>(gather.DrawListCount(list));
    SubmitDrawList(r, r.depth_only, list, false, false, true, vgSlot);
    glDisable(GL_CLIP_DISTANCE0);
}

// The shadow passes' GPU time of three frames ago, when its query has its answer.
void GlFrame::ReadShadowTime(uint32_t query, int slot) {
    if (!shadow_pending[slot] || !query) return;
    GLuint available = 0;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT_AVAILABLE, &available);
    if (!available) return;
    GLuint64 ns = 0;
    glGetQueryObjectui64v(query, GL_QUERY_RESULT, &ns);
    shadow_gpu_ms = static_cast<float>(static_cast<double>(ns) / 1e6);
    shadow_pending[slot] = false;
}

// The sun's shadow map made anew at a changed resolution (four tiles of res x res); what the
// cascades kept is then stale.
void GlFrame::ResizeSunShadowMap(Renderer& r, int32_t res) {
    glDeleteTextures(1, &r.sun_shadow_texture);
    r.sun_shadow_texture = MakeShadowTexture(2 * res, false);
    glBindFramebuffer(GL_FRAMEBUFFER, r.sun_shadow_fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, r.sun_shadow_texture, 0);
    // The still layer follows at the new size when a frame next caches the cascades.
    glDeleteFramebuffers(1, &r.sun_static_fbo);
    glDeleteTextures(1, &r.sun_static_texture);
    r.sun_static_fbo = r.sun_static_texture = 0;
    NewLevel();
    r.shadow_resolution_in_use = res;
    stats.sun_shadow_size = res;
}

// The cascades' still layer at the size of the sun shadow texture, made when first needed.
bool GlFrame::MakeSunStaticLayer(Renderer& r, int32_t res) {
    if (r.sun_static_fbo) return true;
    if (!glCopyImageSubData) return false;
    r.sun_static_texture = MakeShadowTexture(2 * res, true);
    r.sun_static_fbo = MakeDepthFramebuffer(r.sun_static_texture);
    return true;
}

// Restores the still casters' depth in a rectangle of cascade c's quarter (the whole quarter
// after a redraw of its still layer; else where moving casters were or are).
void GlFrame::CopyStillTexels(Renderer& r, int c, int32_t res, const glm::ivec4& texels) {
    if (texels.x >= texels.z || texels.y >= texels.w) return;
    const int x = (c % 2) * res + texels.x, y = (c / 2) * res + texels.y;
    glCopyImageSubData(r.sun_static_texture, GL_TEXTURE_2D, 0, x, y, 0, r.sun_shadow_texture, GL_TEXTURE_2D, 0, x, y,
                       0, texels.z - texels.x, texels.w - texels.y, 1);
}

// Every cached cascade's still texels restored before any moving caster is drawn over them. A
// copy waits for the draws queued before it into the same texture (a software rasterizer copies
// on the CPU once they are done), so a copy between each cascade's draws would wait once a
// cascade; each copy and each draw stays inside its own cascade's quarter, so doing the copies
// first changes no texel.
void GlFrame::CopyStillLayers(Renderer& r, int32_t res) {
    for (int c = 0; c < 4; ++c) {
        const CascadeJob& job = cascade_jobs_[c];
        if (job.mode > 0)
            CopyStillTexels(r, c, res, job.mode == 1 ? glm::ivec4(0, 0, res, res)
                                                     : UniteTexels(job.moving, cascade_records[c].moving));
    }
}

// Draws one cascade's list (and the shadow-casting sprites) into its quarter of a framebuffer,
// clearing the quarter first when asked.
void GlFrame::DrawCascade(Renderer& r, Scene& scene, uint32_t fbo, int c, int32_t res, const DrawList& list,
                          int32_t vgSlot, bool clear, bool sprites) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport((c % 2) * res, (c / 2) * res, res, res);
    if (clear) {
        glEnable(GL_SCISSOR_TEST);
        glScissor((c % 2) * res, (c / 2) * res, res, res);
        glClear(GL_DEPTH_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }
    r.depth_only.Use();
    r.depth_only.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
    r.depth_only.SetMat4("uLightViewProj", cascades.matrix[c]);
    SubmitDrawList(r, r.depth_only, list, false, false, true, vgSlot);
    if (sprites) r.DrawSpriteShadows(scene, cascades.matrix[c]);
}

// The jobs' drawing: whole cascades and still layers first, then the cached cascades' still
// layers copied into the shadow texture with their moving casters drawn over, and every drawn
// cascade's record noted for the next frame.
void GlFrame::DrawCascadeLayers(Renderer& r, Scene& scene, int32_t res, bool sprites) {
    for (int c = 0; c < 4; ++c) {
        CascadeJob& job = cascade_jobs_[c];
        if (job.mode == 0) DrawCascade(r, scene, r.sun_shadow_fbo, c, res, cascade_lists_[c], c + 1, true, sprites);
        if (job.mode == 1) DrawCascade(r, scene, r.sun_static_fbo, c, res, job.still, c + 1, true, false);
    }
    CopyStillLayers(r, res);
    for (int c = 0; c < 4; ++c) {
        const CascadeJob& job = cascade_jobs_[c];
        if (job.mode > 0 && job.has_dynamic)
            DrawCascade(r, scene, r.sun_shadow_fbo, c, res, job.moving_list, -1, false, sprites);
    }
    for (int c = 0; c < 4; ++c) {
        const CascadeJob& job = cascade_jobs_[c];
        if (job.mode < 0) continue;
        CascadeRecord& rec = cascade_records[c];
        rec.matrix = cascades.matrix[c];
        rec.camera = last_position;
        rec.resolution = res;
        rec.static_hash = job.hash;
        rec.casters = job.casters;
        rec.has_dynamic = job.has_dynamic;
        rec.valid = r.shadow_cache;
        rec.static_cached = job.mode > 0;
        rec.moving = job.moving;
    }
}

// The sun's four cascades, each as its job says: kept, redrawn whole, or its cached still
// casters copied with the moving ones drawn over. Without cascade lists the texture is cleared
// (nothing shadows) and what the cascades held is forgotten.
void GlFrame::DrawSunCascades(Renderer& r, Scene& scene, bool drawCascades, int32_t res) {
    if (drawCascades)
        for (int c = 0; c < 4; ++c)
            stats.sun_shadow_casters += static_cast<int32_t>(gather.DrawListCount(cascade_lists_[c]));
    if (!has_sun) return;
    glDepthMask(GL_TRUE);
    if (!drawCascades) {
        for (CascadeRecord& rec : cascade_records) rec = CascadeRecord{};
        glBindFramebuffer(GL_FRAMEBUFFER, r.sun_shadow_fbo);
        glViewport(0, 0, 2 * res, 2 * res);
        glClear(GL_DEPTH_BUFFER_BIT);
        return;
    }
    bool layered = false;
    for (const CascadeJob& job : cascade_jobs_) layered = layered || job.mode > 0;
    if (layered && !MakeSunStaticLayer(r, res))
        for (CascadeJob& job : cascade_jobs_) job.mode = job.mode > 0 ? 0 : job.mode;
    glDisable(GL_CULL_FACE);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1.5f, 2.0f);
    DrawCascadeLayers(r, scene, res, Renderer::SpritesCastShadows(scene));
    glDisable(GL_POLYGON_OFFSET_FILL);
}

// The lamp tiles due this frame: each drawn whole (into the live or the static atlas), then the
// static ones copied into the live atlas with their moving casters drawn over, and every tile's
// record noted for the next frame's keep-or-redraw choice.
void GlFrame::DrawLampShadows(Renderer& r) {
    if (face_jobs_.empty()) return;
    glBindFramebuffer(GL_FRAMEBUFFER, r.lamp_atlas_fbo);
    glDisable(GL_CULL_FACE);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(2.0f, 4.0f);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    r.depth_only.Use();
    for (const FaceJob& job : face_jobs_) {
        if (job.mode == 2) continue;
        DrawLampTile(r, job.mode == 0 ? r.lamp_atlas_fbo : r.static_atlas_fbo, job.tile, true, job.first, kVgLampSet);
        ++stats.shadow_redraws;
    }
    for (const FaceJob& job : face_jobs_) {
        if (job.mode != 0) {
            const int x = (job.tile % kLampTilesPerRow) * kLampTileSize;
            const int y = (job.tile / kLampTilesPerRow) * kLampTileSize;
            glCopyImageSubData(r.static_atlas_texture, GL_TEXTURE_2D, 0, x, y, 0, r.lamp_atlas_texture,
                               GL_TEXTURE_2D, 0, x, y, 0, kLampTileSize, kLampTileSize, 1);
            ++stats.shadow_copies;
        }
        if (job.has_dynamic && job.mode != 0) DrawLampTile(r, r.lamp_atlas_fbo, job.tile, false, job.second, -1);
        LampFaceRecord& rec = face_records[job.tile];
        rec.matrix = tile_matrix[job.tile];
        rec.clip = tile_clip[job.tile];
        rec.static_hash = job.hash;
        rec.has_dynamic = job.has_dynamic;
        rec.valid = true;
        rec.static_cached = job.mode != 0;
    }
    glDisable(GL_POLYGON_OFFSET_FILL);
}

// The shadows' CPU time since the lists began, smoothed, and both times in the stats.
void GlFrame::NoteShadowTimes() {
    const float cpu = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - list_start_).count();
    shadow_cpu_ms = shadow_cpu_ms > 0.0f ? 0.05f * cpu + 0.95f * shadow_cpu_ms : cpu;
    stats.shadow_cpu_ms = shadow_cpu_ms;
    stats.shadow_ms = shadow_gpu_ms;
}

void GlFrame::ShadowPasses(Renderer& r, Scene& scene, bool sunShadows, bool haveCascadeLists) {
    const int slot = static_cast<int>(frame_counter % 3);
    const uint32_t query = r.shadow_queries[slot];
    ReadShadowTime(query, slot);
    r.gpu_profiler.Mark("shadow culling");
    const bool timing = query && !shadow_pending[slot];
    if (timing) glBeginQuery(GL_TIME_ELAPSED, query);

    const int32_t drawsBefore = stats.draws;
    const int32_t res = std::max(1, r.shadow_resolution);
    if (res != r.shadow_resolution_in_use) ResizeSunShadowMap(r, res);
    DrawSunCascades(r, scene, has_sun && sunShadows && haveCascadeLists, res);
    r.gpu_profiler.Mark("sun cascades");
    stats.sun_shadow_draws = stats.draws - drawsBefore;

    const int32_t lampBefore = stats.draws;
    DrawLampShadows(r);
    if (timing) {
        glEndQuery(GL_TIME_ELAPSED);
        shadow_pending[slot] = true;
    }
    r.gpu_profiler.Mark("lamp shadows");
    stats.lamp_shadow_draws = stats.draws - lampBefore;
    NoteShadowTimes();
    UploadBuffer(GL_SHADER_STORAGE_BUFFER, r.lamp_matrix_buffer, tile_matrix, sizeof(tile_matrix), 64, GL_STREAM_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, r.lamp_matrix_buffer);
}

// ---------------------------------------------------------------------------------------------
// The frame

namespace {

const GLenum kFirstTarget[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_NONE};
const GLenum kColourAndMotion[4] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_NONE, GL_COLOR_ATTACHMENT3};
const GLenum kAllTargets[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};

} // namespace

// What the steps of one frame share: its sizes, its matrices and what the early steps chose.
struct GlFrame::FrameView {
    glm::ivec2 output{1};
    glm::ivec2 render{1};
    float render_scale = 1.0f;
    bool taa = false;
    bool gbuffer = false;
    bool upscaling = false;
    float aspect = 1.0f;
    glm::vec3 forward{0.0f, 0.0f, -1.0f};
    glm::mat4 projection{1.0f};       // jittered under TAA
    glm::mat4 view{1.0f};
    glm::mat4 view_proj_steady{1.0f}; // without the jitter
    glm::mat4 view_proj{1.0f};        // with it
    glm::mat4 prev_view_proj{1.0f};   // last frame's steady one, or this frame's without history
    glm::vec2 jitter{0.0f};
    glm::vec2 jitter_ndc{0.0f};       // the jitter as the projection moves the picture
    glm::vec4 frustum[6];
    // Lights.
    std::vector<ShadowCandidate> shadow_candidates;
    bool sun_casts = false;
    float sun_size = 0.0f;
    bool area_lights = false;
    glm::vec4 clouds[6] = {};
    // Light clusters.
    glm::vec2 tan_half{0.0f};
    glm::vec2 ortho_half{0.0f};
    float cluster_far = 400.0f;
    // Passes.
    bool sun_shadows = false;
    bool fog_on = false;
    bool depth_of_field = false;   // "dof", the level's depth of field, a perspective camera
    bool reflections = false;      // "ssr" with TAA
    bool screen_subsurface = false;
    bool extras = false;           // a visible part's material uses extras ("material_extras" on)
    bool prepass_holds_opaque = false;   // the pre-pass depth is the opaque pass's own (see DepthPrepass)
    glm::mat4 sky_inverse{1.0f};
    EnvironmentOn environment_on;   // which of the environment data's blocks the lit programs read
    // The G-buffer attachments the surfaces write: the specular and reflection-weight ones only
    // in frames whose screen passes read them.
    const GLenum* scene_attachments = kColourAndMotion;
    // The mirror of this frame.
    bool have_mirror = false;
    glm::mat4 reflect{1.0f};
    glm::vec4 mirror_plane{0.0f};
    DrawList mirror_list;
};

void GlFrame::Render(Renderer& r, Scene& scene, const Camera& cam, glm::ivec2 output, float dt) {
    // Statistics start afresh; an empty output draws nothing.
    stats.Reset();
    stats.sun_shadow_size = r.shadow_resolution_in_use;
    stats.lean = r.lean;
    if (output.x < 1 || output.y < 1) return;
    current_registry_ = &scene.registry;
    const WorldSettings& env = scene.environment;
    TuneDefaultTextures(r);

    StartCloudNoise();
    FrameView f;
    // First of the frame's GPU work: a copy into a buffer that queued work may read waits for that
    // work (llvmpipe finishes everything queued before it writes), and nothing is queued yet.
    f.environment_on = UploadEnvironmentData(r);
    PlanView(r, cam, output, f);
    GatherLights(r, scene, cam, f);
    LightSky(r, env, f);
    UpdateProbeLight(r, scene, cam, f);
    if (TracePaths(r, scene, cam, env, f, dt)) {
        glActiveTexture(GL_TEXTURE0);
        current_registry_ = nullptr;
        return;
    }
    AssignLampTiles(f);
    BuildClusters(r, cam, f);
    CullAndList(r, scene, cam, f);
    ChooseLampWalk(r, env, f);
    PrepareDecals(r, scene, cam, f);
    BuildFaceJobs(r);
    PlanCascadeJobs(r, scene, f.sun_shadows);
    ChooseMirror(r, scene, cam, f);
    PrepareGpuData(r, cam, f);
    ShadowPasses(r, scene, f.sun_shadows, f.sun_shadows);

    // Scene and screen passes.
    ChooseScreenPasses(r, env, cam, f);
    DepthPrepass(r, f);
    ChooseShadingRates(r, env, f);
    BindSceneTarget(r, f);
    Shader& pbr = PrepareLitProgram(r, env, cam, f, dt);
    if (f.have_mirror) DrawMirror(r, env, cam, f, pbr);
    DrawOpaque(r, pbr);
    DrawSkyBehindOpaque(r, env, cam, f, pbr);
    DrawTransparent(r, pbr, f);
    DrawSprites(r, scene, cam, f, pbr);
    DrawParticles(r, scene, cam, f);
    ReadBackMotionAndDepth(r, f);
    r.gpu_profiler.Mark("transparent + particles");
    uint32_t current = ResolveFogAndTaa(r, env, cam, f);
    current = MotionBlur(r, f, current);
    current = DepthOfField(r, env, cam, f, current, dt);
    last_view_proj = f.view_proj_steady;
    r.gpu_profiler.Mark("motion blur + DOF");

    // The post chain.
    const float sharpen = f.taa ? std::min(0.6f, (1.0f - f.render_scale) * 0.6f + r.taa_sharpen) : 0.0f;
    const TonemapResult toned = Tonemap(r, exposure, baked, current, output, env, dt, sharpen);
    stats.graded = toned.graded;
    glBindVertexArray(0);
    glBindSampler(12, 0);
    glBindSampler(13, 0);
    glActiveTexture(GL_TEXTURE0);
    glDepthMask(GL_TRUE);
    // Draws outside the frame skin in their vertex stages: the plan's meshes may not outlive it.
    skinning_.Begin();
    current_registry_ = nullptr;
}

void GlFrame::TuneDefaultTextures(Renderer& r) {
    if (defaults_tuned_) return;
    // One-texel defaults gain nothing from anisotropic filtering, and some drivers (llvmpipe)
    // return black when a 1 x 1 texture is sampled anisotropically under strong minification.
    for (const std::shared_ptr<Texture>* t : {&r.white_srgb, &r.white, &r.flat_normal, &r.black})
        if (*t && (*t)->gl_name) {
            glBindTexture(GL_TEXTURE_2D, (*t)->gl_name);
            glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, 1.0f);
        }
    glBindTexture(GL_TEXTURE_2D, 0);
    defaults_tuned_ = true;
}

void GlFrame::PlanView(Renderer& r, const Camera& cam, glm::ivec2 output, FrameView& f) {
    f.output = output;
    f.taa = r.aa == 2;
    f.gbuffer = r.aa != 1;

    f.render_scale = r.RenderScale();
    glm::ivec2 render = r.RenderSize(output);
    f.upscaling = render != output;
    r.EnsureTargets(output, render);
    render = r.targets.render_size;
    f.render = render;
    if (!r.taa_history_valid) history_valid = false;

    // Temporal history.
    const glm::vec3 fwd = cam.Forward();
    f.forward = fwd;
    if (cam.orthographic != last_ortho || cam.cut ||
        (have_last_camera && (glm::length(cam.position - last_position) > 4.0f || glm::dot(fwd, last_forward) < 0.766f)))
        history_valid = false;
    last_ortho = cam.orthographic;
    last_position = cam.position;
    last_forward = fwd;
    have_last_camera = true;
    stats.render_width = render.x;
    stats.render_height = render.y;
    stats.upscaler = f.taa ? "taa" : "off";

    // GPU timers and the matrices (jittered under TAA).
    r.gpu_profiler.BeginFrame();
    f.aspect = static_cast<float>(output.x) / static_cast<float>(output.y);
    f.projection = cam.ProjectionMatrix(f.aspect);
    f.view = cam.ViewMatrix();
    f.view_proj_steady = f.projection * f.view;
    if (f.taa) {
        const uint32_t i = static_cast<uint32_t>(frame_counter % 8) + 1;
        f.jitter = glm::vec2(RadicalInverse(i, 2) - 0.5f, RadicalInverse(i, 3) - 0.5f);
        f.jitter_ndc = -2.0f * f.jitter / glm::vec2(render);
        f.projection = glm::translate(glm::mat4(1.0f), glm::vec3(f.jitter_ndc, 0.0f)) * f.projection;
    }
    f.view_proj = f.projection * f.view;
    f.prev_view_proj = history_valid ? last_view_proj : f.view_proj_steady;
    FrustumPlanes(f.view_proj, f.frustum);
}

void GlFrame::GatherLights(Renderer& r, Scene& scene, const Camera& cam, FrameView& f) {
    lights.clear();
    has_sun = false;
    auto lightView = scene.registry.view<Light, WorldTransform>();
    std::vector<entt::entity> lightEntities(lightView.begin(), lightView.end());
    std::reverse(lightEntities.begin(), lightEntities.end());   // creation order
    for (entt::entity e : lightEntities) {
        Light& L = lightView.get<Light>(e);
        const glm::mat4& W = lightView.get<WorldTransform>(e).world;
        const glm::vec3 pos(W[3]);
        glm::vec3 facing = -glm::vec3(W[2]);
        facing = glm::length(facing) > 0.0f ? glm::normalize(facing) : glm::vec3(0, 0, -1);
        glm::vec3 xAxis = glm::vec3(W[0]);
        xAxis = glm::length(xAxis) > 0.0f ? glm::normalize(xAxis) : glm::vec3(1, 0, 0);
        if (L.kind == LightKind::Sun) {
            if (has_sun) continue;
            has_sun = true;
            sun_direction = facing;
            sun_color = L.color * L.intensity;
            f.sun_size = L.sun_angle;
            f.sun_casts = L.cast_shadows;
            continue;
        }
        const float k = L.kind == LightKind::Area ? 1.0f : 4.0f;
        const glm::vec3 radiant = L.color * L.intensity / (k * kPi);
        float range = L.range;
        if (range <= 0.0f)
            range = std::clamp(std::sqrt(std::max(MaxComponent(radiant), 0.0f) / std::max(r.light_cutoff, 1e-9f)), 1.0f, 150.0f);
        if (SphereOutside(f.frustum, pos, range)) continue;
        GpuLight g;
        g.pos_range = glm::vec4(pos, range);
        g.color = glm::vec4(radiant, 0.0f);
        g.dir = glm::vec4(facing, 0.0f);
        if (L.kind == LightKind::Area) {
            g.params = glm::vec4(std::max(L.area_size.x * 0.5f, 0.001f), std::max(L.area_size.y * 0.5f, 0.001f), -1.0f, 2.0f);
            g.axis = glm::vec4(xAxis, L.disk ? 1.0f : 0.0f);
            f.area_lights = true;
        } else {
            g.params = glm::vec4(std::cos(L.outer_cone), std::cos(L.inner_cone), -1.0f,
                                 L.kind == LightKind::Spot ? 1.0f : 0.0f);
            if (L.kind == LightKind::Spot && !L.cookie_path.empty()) {
                if (!L.cookie_loaded) {
                    L.cookie_loaded = true;
                    L.cookie_texture = LoadTexture(L.cookie_path, true);
                }
                if (L.cookie_texture) {
                    const int32_t layer = r.DecalLayer(L.cookie_texture);
                    if (layer >= 0) {
                        g.dir.w = static_cast<float>(layer + 1);
                        g.color.w = std::clamp(L.cookie_floor, 0.0f, 1.0f);
                        g.axis = glm::vec4(xAxis, 0.0f);
                    }
                }
            }
        }
        if (L.cast_shadows && r.shadows) {
            ShadowCandidate c;
            c.entity = e;
            c.light = static_cast<uint32_t>(lights.size());
            c.spot = L.kind == LightKind::Spot;
            c.score = glm::length(pos - cam.position) - range;
            c.outer_angle = L.outer_cone;
            f.shadow_candidates.push_back(c);
        }
        lights.push_back(g);
    }
    stats.lights = static_cast<int32_t>(lights.size()) + (has_sun ? 1 : 0);
}

// The first frame's noise pixels are worked out on the job pool while this thread makes the
// render targets, which the driver clears; LightSky waits for them.
void GlFrame::StartCloudNoise() {
    if (cloud_noise_made_ || cloud_noise_image_.valid()) return;
    cloud_noise_image_ = std::async(std::launch::async, [] { Clouds::NoiseImage(); });
}

void GlFrame::LightSky(Renderer& r, const WorldSettings& env, FrameView& f) {
    glm::vec3 toSky, skyColor;
    if (has_sun) {
        toSky = -sun_direction;
        skyColor = sun_color;
    } else {
        toSky = glm::length(env.sky_sun_dir) > 0.0f ? glm::normalize(env.sky_sun_dir)
                                                     : glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f));
        skyColor = glm::vec3(3.0f);
    }
    UpdateSky(r.sky, env, toSky, skyColor);
    if (r.sky.physical_ready && has_sun) sun_color *= SunTransmittance(env, -sun_direction);
    const float b = std::clamp(env.sky_boost, 0.0f, 1.0f);   // the weather's storm light
    const float A = env.ambient, S = env.sky_strength;
    if (r.sky.from_file || r.sky.physical_ready) {
        sky_intensity = (6.0f * b + 1.0f) * S;
        ambient_strength = A * S / 0.6f;
    } else {
        sky_intensity = std::max(0.2f, A) * 1.2f * (6.0f * b + 1.0f);
        ambient_strength = A;
    }
    ambient_strength *= 4.0f * b + 1.0f;
    stats.sun_direction = has_sun ? sun_direction : glm::vec3(0.0f);

    // Clouds, and their noise on unit 22 (made on first use; black should it fail).
    const std::array<glm::vec4, 6> clouds = Clouds::Evaluate(env, r.lean, frame_counter, 0);
    std::copy(clouds.begin(), clouds.end(), f.clouds);
    stats.clouds = static_cast<int32_t>(f.clouds[1].z);
    if (!cloud_noise_made_) {
        cloud_noise_made_ = true;
        if (cloud_noise_image_.valid()) cloud_noise_image_.get();
        cloud_noise_ = Clouds::NoiseTexture();
    }
    const uint32_t noise = cloud_noise_ && cloud_noise_->gl_name ? cloud_noise_->gl_name : (r.black ? r.black->gl_name : 0);
    BindTexture2D(22, noise);
}

namespace {

// Profiling: KX_GI_ZONES=1 splits the probes' zone into its steps, KX_GI_FLOORS=1 traces the
// frame's rays again bare after it and relocates and blends its probes again with bare programs
// into spare atlases (outside the probes' zones).
bool GiSteps() {
    static const bool on = platform::EnvFlag("KX_GI_ZONES");
    return on;
}

bool GiFloors() {
    static const bool on = platform::EnvFlag("KX_GI_FLOORS");
    return on;
}

} // namespace

// The GI probes: traced a budget at a time through the ray scene round the camera, before the
// scene is drawn; offscreen views reuse the main view's probes.
void GlFrame::UpdateProbeLight(Renderer& r, Scene& scene, const Camera& cam, const FrameView& f) {
    GlDdgi& gi = r.ddgi;
    probe_light_ = r.gi && !r.path_tracing && !cam.orthographic && !gi.unavailable;
    if (probe_light_ && !no_history) {
        const bool split = GiSteps(), floors = GiFloors();
        // A driver that draws in deferred batches (a CPU one) takes a timestamp when it next
        // flushes: flushing where the probes' zone begins and ends keeps their work in it and the
        // rest of the frame out of it (the budget adapts to this time).
        const auto mark = [&r](const char* label) {
            r.gpu_profiler.Mark(label);
            glFlush();
        };
        glFlush();
        if (split) mark("GI before");
        r.ray_scene.centre = cam.position;
        r.ray_scene.reach = gi.volume.Reach();
        r.ray_scene.deformed_reach = gi.volume.MovingRange();
        r.ray_scene.UploadGl(scene);
        GlDdgiInputs in;
        if (split) {
            mark("GI ray scene");
            in.steps = &r.gpu_profiler;
        }
        in.lamp_count = UploadRtLightsGl(scene, r.rt_lamp_buffer);
        in.lamp_buffer = r.rt_lamp_buffer;
        gi.settings = r.gi_settings;
        gi.settings.relocation = r.gi_relocation;
        // The budget adapts to the whole of the probes' time, split into steps or not, as the
        // last read frame measured it: the smoothed time lags some twenty frames, and a budget
        // following it swings round its target instead of settling.
        for (const GpuZone& z : r.gpu_profiler.zones)
            if (IsGiTimeZone(z.name, split)) in.measured_ms += z.LastMs();
        in.to_sun = has_sun ? -sun_direction : glm::vec3(0.0f, 1.0f, 0.0f);
        in.sun_color = has_sun ? sun_color : glm::vec3(0.0f);
        in.sun_angle = f.sun_size;
        in.environment = r.sky.texture;
        in.sky_light = ambient_strength;
        in.camera = cam.position;
        in.has_cascades = gi.volume.Reach() > 0.0f;
        gi.Update(r.ray_scene, in);
        mark("GI probes");
        if (floors && gi.TraceFloor(r.ray_scene, in)) mark("GI floor: bare trace");
        if (floors && gi.UpdateFloor()) mark("GI floor: bare update");
        ReportRayStats(r.ray_scene, stats);
    }
    probe_light_ = probe_light_ && !gi.unavailable && gi.volume.layout.probes > 0;
    if (!probe_light_) return;
    const DdgiVolume& v = gi.volume;
    stats.gi_probes = v.layout.probes;
    stats.gi_probes_moved = static_cast<int32_t>(gi.counts[0]);
    stats.gi_probes_off = static_cast<int32_t>(gi.counts[1]);
    stats.gi_asleep = static_cast<int32_t>(gi.counts[2]);
    stats.gi_cache_hits = static_cast<int32_t>(gi.counts[3]);
    stats.gi_cache_misses = static_cast<int32_t>(gi.counts[4]);
    stats.gi_skipped = static_cast<int32_t>(gi.counts[5]);
    stats.gi_cascades = v.layout.cascades;
    stats.gi_fitted = v.layout.fitted;
    stats.gi_traced = v.traced;
    stats.gi_budget = v.effective_budget;
    stats.gi_cleared = v.cleared;
    stats.gi_pending = v.still_pending;
    stats.gi_most_traced = v.most_traced;
    stats.gi_scrolled = static_cast<double>(v.scrolled);
    for (int k = 0; k < 4; ++k) stats.gi_cascade_boxes[k] = v.CascadeBox(k);
}

bool GlFrame::TracePaths(Renderer& r, Scene& scene, const Camera& cam, const WorldSettings& env, const FrameView& f,
                         float dt) {
    if (!r.path_tracing || cam.orthographic) return false;
    PathTracer& tracer = r.path_tracer;
    tracer.bounces = PathBounces(r.path_bounces);
    r.ray_scene.centre = glm::vec3(0.0f);
    r.ray_scene.reach = r.ray_scene.deformed_reach = 0.0f;
    PathTraceSky sky;
    sky.to_sun = has_sun ? -sun_direction
                        : (glm::length(env.sky_sun_dir) > 0.0f ? glm::normalize(env.sky_sun_dir)
                                                                : glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f)));
    sky.sun_color = has_sun ? sun_color : glm::vec3(0.0f);
    sky.sun_angle = f.sun_size;
    sky.environment = r.sky.texture;
    sky.sky_intensity = sky_intensity;
    sky.sky_light = ambient_strength;
    tracer.Trace(scene, r.ray_scene, cam, f.output.x, f.output.y, sky);
    stats.path_samples = tracer.accumulation.samples;
    ReportRayStats(r.ray_scene, stats);
    r.gpu_profiler.Mark("path tracing");
    history_valid = false;
    if (!tracer.output_image) return false;
    const TonemapResult toned = Tonemap(r, exposure, baked, tracer.output_image, f.output, env, dt, 0.0f);
    stats.graded = toned.graded;
    glBindVertexArray(0);
    return true;
}

void GlFrame::AssignLampTiles(FrameView& f) {
    const std::vector<ShadowCandidate> taken = ChooseShadowLamps(std::move(f.shadow_candidates));
    ++frame_counter;
    face_tiles_.clear();
    face_keys_.clear();
    std::vector<int32_t> firstTile(taken.size(), -1);
    for (size_t i = 0; i < taken.size(); ++i) {
        const int32_t count = taken[i].spot ? 1 : 6;
        const uint64_t key = static_cast<uint64_t>(entt::to_integral(taken[i].entity)) * 8ull;
        firstTile[i] = tiles.Find(key, count, frame_counter);
    }
    bool failed = false;
    for (size_t i = 0; i < taken.size() && !failed; ++i) {
        if (firstTile[i] >= 0) continue;
        const uint64_t key = static_cast<uint64_t>(entt::to_integral(taken[i].entity)) * 8ull;
        firstTile[i] = tiles.Allocate(key, taken[i].spot ? 1 : 6, frame_counter, face_records);
        failed = firstTile[i] < 0;
    }
    if (failed) {
        tiles.Clear();
        for (LampFaceRecord& rec : face_records) rec.valid = false;
        for (size_t i = 0; i < taken.size(); ++i) {
            const uint64_t key = static_cast<uint64_t>(entt::to_integral(taken[i].entity)) * 8ull;
            firstTile[i] = tiles.Allocate(key, taken[i].spot ? 1 : 6, frame_counter, face_records);
        }
    }
    for (int t = 0; t < kLampTiles; ++t) {
        tile_matrix[t] = glm::mat4(1.0f);
        tile_clip[t] = glm::vec4(0, 0, 0, 1);
        tile_sphere[t] = glm::vec4(0.0f);
    }
    for (size_t i = 0; i < taken.size(); ++i) {
        const int32_t t = firstTile[i];
        if (t < 0) continue;
        GpuLight& g = lights[taken[i].light];
        g.params.z = static_cast<float>(t);
        const glm::vec3 pos(g.pos_range);
        const float range = g.pos_range.w;
        const glm::vec3 facing(g.dir);
        const int faces = taken[i].spot ? 1 : 6;
        const bool area = g.params.w == 2.0f;
        for (int face = 0; face < faces; ++face) {
            tile_matrix[t + face] = LampFaceMatrix(pos, range, taken[i].spot, facing, taken[i].outer_angle, face);
            tile_clip[t + face] = area ? glm::vec4(facing, -glm::dot(facing, pos)) : glm::vec4(0, 0, 0, 1);
            tile_sphere[t + face] = glm::vec4(pos, range);
            face_tiles_.push_back(t + face);
            face_keys_.push_back(static_cast<uint64_t>(entt::to_integral(taken[i].entity)) * 8ull +
                                 static_cast<uint64_t>(face));
        }
    }
    stats.shadow_faces = static_cast<int32_t>(face_tiles_.size());
}

void GlFrame::BuildClusters(Renderer& r, const Camera& cam, FrameView& f) {
    f.cluster_far = std::min(cam.far_plane, 400.0f);
    const float tanHalf = cam.orthographic ? 0.0f : std::tan(glm::radians(cam.VerticalFov()) * 0.5f);
    f.tan_half = cam.orthographic ? glm::vec2(0.0f) : glm::vec2(tanHalf * f.aspect, tanHalf);
    f.ortho_half = cam.orthographic ? glm::vec2(cam.ortho_height * 0.5f * f.aspect, cam.ortho_height * 0.5f)
                                    : glm::vec2(0.0f);
    UploadClusterLights(r.clusters, lights, f.view, cam.near_plane, f.cluster_far);
}

// How the lit programs walk the lamps (each pixel's cluster list, or every lamp when every lamp
// reaches everything drawn), known once the items are culled; the cluster lists are computed
// only for a frame that reads them (that walk, or the fog's lamp halos).
void GlFrame::ChooseLampWalk(Renderer& r, const WorldSettings& env, FrameView& f) {
    // The whole walk reads the lamps from their uniform block, which holds kWholeWalkLamps.
    const bool blockHoldsAll = lights.size() <= static_cast<size_t>(LightClusters::kWholeWalkLamps);
    lamps_walked_whole = !blockHoldsAll || lamp_walk == LampWalk::ClusterLists ? 0
                         : lamp_walk == LampWalk::EveryLamp ? static_cast<int32_t>(lights.size())
                                                            : LampsReachingEverythingDrawn(lights, gather.items);
    f.fog_on = VolumetricFogOn(r.volumetrics, env);
    if (lamps_walked_whole == 0 || f.fog_on) DispatchClusterGrid(r.clusters, f.tan_half, f.ortho_half);
}

// The decal records and their grid (a picture new to the array gets its layer and the layer's
// mip levels as it's listed). Under lean shading the decals' normal maps are left out.
void GlFrame::PrepareDecals(Renderer& r, Scene& scene, const Camera& cam, FrameView& f) {
    if (r.decals) {
        decal_list_.Build(scene.registry, f.view, f.tan_half, f.ortho_half, cam.near_plane, f.cluster_far,
                          [&r](const std::shared_ptr<Texture>& t) { return r.DecalLayer(t); }, !r.lean);
    } else {
        decal_list_.Build(Registry{}, f.view, f.tan_half, f.ortho_half, cam.near_plane, f.cluster_far, {}, false);
    }
    stats.decals = decal_list_.count;
    if (!decal_records_buffer_) {
        glGenBuffers(1, &decal_records_buffer_);
        glGenBuffers(1, &decal_grid_buffer_);
    }
    UploadBuffer(GL_SHADER_STORAGE_BUFFER, decal_records_buffer_, decal_list_.records.data(),
                 decal_list_.records.size() * sizeof(DecalRecord), kDecalRecordBytes, GL_STREAM_DRAW);
    UploadBuffer(GL_SHADER_STORAGE_BUFFER, decal_grid_buffer_, decal_list_.table.data(),
                 decal_list_.table.size() * sizeof(uint32_t), 4, GL_STREAM_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    r.gpu_profiler.Mark("light clusters");
}

void GlFrame::CullAndList(Renderer& r, Scene& scene, const Camera& cam, FrameView& f) {
    hide_bones_ = r.hide_camera_bones && r.primary_view && SceneHasAny<CameraHiddenBone>(scene.registry);
    f.sun_shadows = has_sun && r.sun_shadows && f.sun_casts;
    SunCascades(cascades, has_sun ? sun_direction : glm::vec3(0, -1, 0), cam, f.aspect, r.shadow_distance,
                std::max(1, r.shadow_resolution));
    gather.lod_bias = r.lod_bias;
    gather.lods = r.lods;
    // Objects hidden from the camera follow the hidden-objects switch alone, as on Vulkan; the
    // first-person bones need the first-person switch as well.
    gather.hide_camera_bones = r.hide_camera_bones;
    // Which parts are drawn as clusters is settled when the lists are rebuilt; the cluster table
    // lets go of its meshes and is made again as they are drawn.
    if (gather.virtual_geometry != r.virtual_geometry) {
        gather.Invalidate();
        vg.Clear();
    }
    gather.virtual_geometry = r.virtual_geometry;
    gather.no_history = no_history;
    gather.frame = frame_counter;
    gather.Gather(scene, cam);
    stats.lod_reduced = gather.lod_reduced;
    CullSetup setup;
    setup.rooms = Rooms::Update(scene, cam, f.aspect);
    setup.room_members = scene.registry.find_storage<RoomMember>();
    std::copy(f.frustum, f.frustum + 6, setup.camera_planes);
    setup.sun_shadows = f.sun_shadows;
    setup.sun_direction = has_sun ? sun_direction : glm::vec3(0, -1, 0);
    for (int c = 0; c < 4; ++c) FrustumPlanes(cascades.matrix[c], setup.cascade_planes[c]);
    // Sweeping keeps only casters whose shadow can reach what the camera sees; a mirror shows
    // more than that, so a frame that may reflect one keeps every caster.
    setup.sweep = r.shadow_slice_cull && !cam.orthographic &&
                  !((r.ssr || r.mirrors) && SceneHasAny<Mirror>(scene.registry));
    if (setup.sweep) {
        const glm::vec3 fwd = f.forward;
        glm::vec4 side[6];
        FrustumPlanes(f.view_proj_steady, side);
        for (int c = 0; c < 4; ++c) {
            const float nearC = c == 0 ? cam.near_plane : cascades.splits[c - 1];
            const float farC = cascades.splits[c];
            const float L = farC - nearC;
            for (int p = 0; p < 4; ++p) setup.receiver_planes[c][p] = side[p];
            setup.receiver_planes[c][4] = glm::vec4(fwd, -(std::max(0.0f, nearC - 0.1f * L) + glm::dot(fwd, cam.position)));
            setup.receiver_planes[c][5] = glm::vec4(-fwd, glm::dot(fwd, cam.position) + farC + 0.2f * L);
            setup.sweep_length[c] = cascades.depth[c];
            setup.margin[c] = static_cast<float>(r.shadow_resolution) * cascades.texel[c] * 0.01f + 0.25f;
        }
    }
    std::atomic<int32_t> culled{0};
    JobPool::ParallelFor(gather.items.size(), 512, [&](uint64_t a, uint64_t e) {
        culled.fetch_add(gather.CullItemsRange(static_cast<size_t>(a), static_cast<size_t>(e), setup));
    });
    stats.culled = culled.load();
    // Occlusion; in "auto" the governor rests it while it costs more than it saves.
    if (r.occlusion && (!r.occlusion_auto || r.occlusion_governor.ShouldRun())) {
        r.CullOcclusion(f.view_proj_steady, cam);
        if (r.occlusion_auto) r.occlusion_governor.Update(stats.occlusion_ms, stats.occluded_triangles, stats.occluded);
    }
    stats.occlusion_resting = r.occlusion && r.occlusion_auto && r.occlusion_governor.Resting();
    for (const DrawItem& it : gather.items) {
        if (!(it.view_mask & 1u)) continue;
        ++stats.camera_objects;
        if (it.parts)
            for (const MeshPart& p : *it.parts)
                if (p.mesh) stats.camera_triangles += p.mesh->indices.size() / 3;
    }
    r.StreamTextures(cam, f.render.y);
    list_start_ = std::chrono::steady_clock::now();
    gather.ClearViewArrays();
    for (int c = 0; c < 4; ++c) cascade_lists_[c] = f.sun_shadows ? gather.CascadeDrawList(c) : DrawList{};
    main_list_ = gather.MainDrawList();
    prepass_list_ = gather.NeedsOwnPrepass() ? gather.PrepassDrawList() : main_list_;
}

// The nearest visible mirror gets a reflection this frame.
void GlFrame::ChooseMirror(Renderer& r, Scene& scene, const Camera& cam, FrameView& f) {
    mirror_materials_.clear();
    if (!(r.ssr || r.mirrors) || cam.orthographic) return;
    float best = 1e30f;
    entt::entity chosen{entt::null};
    auto view = scene.registry.view<Mirror, WorldTransform, MeshRenderer>();
    for (entt::entity e : view) {
        const MeshRenderer& mr = view.get<MeshRenderer>(e);
        if (!mr.visible || mr.hidden || mr.parts.empty()) continue;
        const glm::mat4& W = view.get<WorldTransform>(e).world;
        glm::vec3 lo(1e30f), hi(-1e30f);
        for (const MeshPart& p : mr.parts)
            if (p.mesh) {
                lo = glm::min(lo, p.mesh->bounds_min);
                hi = glm::max(hi, p.mesh->bounds_max);
            }
        if (!(lo.x <= hi.x)) continue;
        const glm::vec3 lc = (lo + hi) * 0.5f, lh = (hi - lo) * 0.5f;
        const glm::vec3 centre(W * glm::vec4(lc, 1.0f));
        glm::vec3 half(0.0f);
        for (int row = 0; row < 3; ++row)
            half[row] = std::fabs(W[0][row]) * lh.x + std::fabs(W[1][row]) * lh.y + std::fabs(W[2][row]) * lh.z;
        if (!BoxInsidePlanes(f.frustum, centre, half)) continue;
        const float dist = glm::length(centre - cam.position);
        if (dist >= best) continue;
        const Mirror& m = view.get<Mirror>(e);
        glm::vec3 n = glm::normalize(glm::inverseTranspose(glm::mat3(W)) * m.normal);
        const glm::vec3 point(W * glm::vec4(m.point, 1.0f));
        if (glm::dot(n, cam.position - point) < 0.0f) n = -n;
        best = dist;
        chosen = e;
        f.mirror_plane = glm::vec4(n, -glm::dot(n, point));
    }
    if (chosen == entt::null) return;
    f.have_mirror = true;
    for (const MeshPart& p : scene.registry.get<MeshRenderer>(chosen).parts)
        if (p.material) mirror_materials_.push_back(p.material.get());
    const glm::vec3 n(f.mirror_plane);
    const glm::mat3 R3 = glm::mat3(1.0f) - 2.0f * glm::outerProduct(n, n);
    f.reflect = glm::mat4(R3);
    f.reflect[3] = glm::vec4(-2.0f * f.mirror_plane.w * n, 1.0f);
    glm::vec4 mirrorFrustum[6];
    FrustumPlanes(f.view_proj_steady * f.reflect, mirrorFrustum);
    f.mirror_list = gather.MirrorDrawList(chosen, mirrorFrustum, f.mirror_plane);
}

// The frame's GPU data: the virtual-geometry jobs (their instances extend the instance-index
// array), the instance matrices and draw commands; then the state the scene passes start from.
void GlFrame::PrepareGpuData(Renderer& r, const Camera& cam, const FrameView& f) {
    vg.Prepare(gather.vg_draws, gather.items, f.sun_shadows ? 4 : 0, lamp_casters_, GlFeatures.indirect_count,
               gather.instance_indices);
    stats.vg_instances = vg.camera_instances;
    UploadInstances(r);
    SkinItems(r);
    // The clusters' cut, frustum and cone culling into indirect commands; the jobs the command
    // buffer has no room for get whole draws of their meshes.
    r.CullVirtualGeometry(cam, f.view_proj_steady, f.render.y, cascades.matrix);
    vg.PrepareWhole(r.vg_buffers.whole_from_job);
    if (!vg.whole.empty()) {
        if (!vg_whole_buffer_) glGenBuffers(1, &vg_whole_buffer_);
        UploadBuffer(GL_DRAW_INDIRECT_BUFFER, vg_whole_buffer_, vg.whole.data(), vg.whole.size() * sizeof(IndirectCommand),
                     sizeof(IndirectCommand), GL_STREAM_DRAW);
    }
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
}

// Which screen passes run, and whether the lit program needs its extras variant (a visible part
// whose material uses extras). Reflections need TAA's G-buffer (and its history hides their
// noise); the subsurface blur needs a visible material with extras that scatters under its surface.
void GlFrame::ChooseScreenPasses(Renderer& r, const WorldSettings& env, const Camera& cam, FrameView& f) {
    f.depth_of_field = r.dof && env.dof && !cam.orthographic;
    f.reflections = r.ssr && f.taa;
    bool extras = false, scatters = false;
    if (r.material_extras)
        for (const DrawItem& it : gather.items) {
            if (!(it.view_mask & 1u) || !it.parts) continue;
            for (const MeshPart& p : *it.parts)
                if (p.material && MaterialHasExtras(*p.material)) {
                    extras = true;
                    if (p.material->subsurface > 0.0f) scatters = true;
                }
            if (scatters) break;
        }
    f.extras = extras;
    f.screen_subsurface = scatters && r.sss && f.gbuffer && !r.lean;
    if (f.gbuffer && (f.reflections || f.screen_subsurface)) f.scene_attachments = kAllTargets;
}

// The depth pre-pass and ambient occlusion.
void GlFrame::DepthPrepass(Renderer& r, FrameView& f) {
    if (r.ssao || ((f.fog_on || f.depth_of_field) && !f.gbuffer)) {
        glBindFramebuffer(GL_FRAMEBUFFER, r.targets.prepass_fbo);
        glViewport(0, 0, f.render.x, f.render.y);
        glDepthMask(GL_TRUE);
        glClear(GL_DEPTH_BUFFER_BIT);
        glEnable(GL_CULL_FACE);
        glCullFace(GL_BACK);
        r.depth_only.Use();
        r.depth_only.SetMat4("uLightViewProj", f.view_proj);
        r.depth_only.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
        main_list_active_ = true;
        SubmitDrawList(r, r.depth_only, prepass_list_, false, true, false, 0, true);
        main_list_active_ = false;
        if (r.ssao) AmbientOcclusion(r, f.projection);
        glEnable(GL_DEPTH_TEST);
        r.gpu_profiler.Mark("depth pre-pass + AO");
        f.prepass_holds_opaque = f.gbuffer && glCopyImageSubData && PrepassIsOpaqueDepth();
    }
}

// Whether the pre-pass drew every opaque surface of the main list exactly where the lit program
// puts it (both vertex stages place a vertex by the same invariant steps): then the G-buffer
// starts from a copy of the pre-pass depth instead of a cleared one, and the lit program shades
// only the surface each pixel ends up showing, where from a cleared depth it also shades every
// surface drawn before a nearer one covers it. Cut-outs are the exception: the pre-pass writes
// the whole of an alpha-tested part, where the lit program discards its holes.
bool GlFrame::PrepassIsOpaqueDepth() const {
    const bool sameList = prepass_list_.first_command == main_list_.first_command &&
                          prepass_list_.end_command == main_list_.end_command &&
                          prepass_list_.first_single == main_list_.first_single &&
                          prepass_list_.end_single == main_list_.end_single;
    if (!sameList) return false;
    for (const DrawItem& it : gather.items) {
        if (!(it.view_mask & 1u) || !it.parts) continue;
        for (const MeshPart& p : *it.parts)
            if (p.material && p.material->alpha_mode == 1) return false;
    }
    return true;
}

// Variable rate shading for this frame's main pass: only on GPUs with a shading-rate image, with
// TAA at full size and a valid history (the choice reads last frame's picture).
void GlFrame::ChooseShadingRates(Renderer& r, const WorldSettings& env, const FrameView& f) {
    vrs_active_ = false;
    stats.vrs_supported = GlFeatures.variable_rate_shading;
    if (r.vrs && GlFeatures.variable_rate_shading && f.taa && !f.upscaling && history_valid) {
        vrs_active_ = r.BuildShadingRates(f.render, env.exposure);
        if (vrs_active_) {
            stats.vrs_saved = r.shading_rate.saved;
            r.gpu_profiler.Mark("shading rates");
        }
    }
    stats.vrs = vrs_active_;
}

// Shading at the image's rates on or off (the palette: 1 x 1, 1 x 2, 2 x 1, 2 x 2 pixels).
void GlFrame::SetShadingRates(bool on) {
    if (!GlFeatures.variable_rate_shading) return;
    if (!on) {
        glDisable(GL_SHADING_RATE_IMAGE_NV);
        return;
    }
    static const GLenum kPalette[4] = {GL_SHADING_RATE_1_INVOCATION_PER_PIXEL_NV,
                                       GL_SHADING_RATE_1_INVOCATION_PER_1X2_PIXELS_NV,
                                       GL_SHADING_RATE_1_INVOCATION_PER_2X1_PIXELS_NV,
                                       GL_SHADING_RATE_1_INVOCATION_PER_2X2_PIXELS_NV};
    glShadingRateImagePaletteNV(0, 0, 4, kPalette);
    glEnable(GL_SHADING_RATE_IMAGE_NV);
}

// The G-buffer, or the multisampled target without one, cleared. The G-buffer's colour needs no
// clear: the lit pass writes the colour and the normal-and-motion attachments, and the sky (drawn
// on the far plane after it) writes both wherever no surface was drawn, so each frame replaces
// every pixel of them; the specular and reflection-weight attachments are written and read only
// in frames with reflections or the subsurface blur.
void GlFrame::BindSceneTarget(Renderer& r, const FrameView& f) {
    const Renderer::ScreenTargets& t = r.targets;
    if (f.gbuffer) {
        glBindFramebuffer(GL_FRAMEBUFFER, t.gbuffer_fbo);
        glViewport(0, 0, f.render.x, f.render.y);
        glDepthMask(GL_TRUE);
        if (f.prepass_holds_opaque)
            glCopyImageSubData(t.prepass_depth, GL_TEXTURE_2D, 0, 0, 0, 0, t.gbuffer_depth, GL_TEXTURE_2D, 0, 0, 0, 0,
                               f.render.x, f.render.y, 1);
        else
            glClear(GL_DEPTH_BUFFER_BIT);
        // The colour and normal-and-motion attachments are rewritten whole (above): last frame's
        // contents are dropped rather than loaded, and the scene still writes every pixel.
        if (glInvalidateSubFramebuffer) {
            const GLenum rewritten[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT3};
            glInvalidateSubFramebuffer(GL_FRAMEBUFFER, 2, rewritten, 0, 0, f.render.x, f.render.y);
        }
        // The sky writes neither of them, so they start at zero there: no specular light to take
        // out, nothing to reflect.
        if (f.scene_attachments == kAllTargets) {
            const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            glDrawBuffers(4, kAllTargets);
            glClearBufferfv(GL_COLOR, 1, zero);
            glClearBufferfv(GL_COLOR, 2, zero);
        }
        glDrawBuffers(4, f.scene_attachments);
    } else {
        glBindFramebuffer(GL_FRAMEBUFFER, t.msaa_fbo);
        glViewport(0, 0, f.render.x, f.render.y);
        glClearColor(0, 0, 0, 0);
        glDepthMask(GL_TRUE);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    BindTexture2D(6, r.sky.texture);
    if (vrs_active_) {
        glBindShadingRateImageNV(r.shading_rate.texture);
        SetShadingRates(true);
    }
}

void GlFrame::DrawSky(Renderer& r, const WorldSettings& env, const Camera& cam, FrameView& f) {
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    Shader& sky = r.sky_program;
    sky.Use();
    sky.SetMat4("uCurViewProj", f.view_proj_steady);
    sky.SetMat4("uPrevViewProj", f.prev_view_proj);
    f.sky_inverse = glm::inverse(f.view_proj);
    if (cam.orthographic)
        f.sky_inverse = glm::inverse(glm::perspective(glm::radians(cam.VerticalFov()), f.aspect, 0.1f, 100.0f) *
                                     glm::lookAt(cam.position, cam.position + f.forward, cam.Up()));
    sky.SetMat4("uInvViewProj", f.sky_inverse);
    sky.SetVec3("uCameraPos", cam.position);
    sky.SetFloat("uSkyIntensity", sky_intensity);
    sky.SetInt("uHasSun", has_sun ? 1 : 0);
    sky.SetVec3("uSunDir", has_sun ? sun_direction : glm::vec3(0, -1, 0));
    sky.SetVec3("uSunColor", sun_color);
    sky.SetInt("uPhysical", r.sky.physical_ready ? 1 : 0);
    sky.SetVec3("uStars", glm::vec3(env.night, env.day_angle, static_cast<float>(std::fmod(clock, 3600.0))));
    SetVec4Array(sky, "uClouds[0]", f.clouds, 6);
    sky.SetFloat("uEnvMaxLod", r.sky.max_mip);
    if (f.gbuffer) glDrawBuffers(4, kColourAndMotion);
    DrawFullscreen(r.fullscreen_vao);
    glDepthMask(GL_TRUE);
    if (f.gbuffer) glDrawBuffers(4, f.scene_attachments);
}

GlFrame::EnvironmentOn GlFrame::UploadEnvironmentData(const Renderer& r) {
    if (!env_buffer_) {
        glGenBuffers(1, &env_buffer_);
        std::vector<uint8_t> zero(kEnvironmentBytes, 0);
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, env_buffer_);
        glBufferData(GL_SHADER_STORAGE_BUFFER, kEnvironmentBytes, zero.data(), GL_DYNAMIC_DRAW);
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, env_buffer_);
    EnvironmentOn on;
    const auto copy = [](EnvironmentBlock block, std::span<const glm::vec4> data) {
        const EnvironmentSpan span = EnvironmentBlockSpan(block);
        const size_t n = std::min<size_t>(data.size(), span.count);
        glBufferSubData(GL_SHADER_STORAGE_BUFFER, static_cast<GLintptr>(span.first) * 16, static_cast<GLsizeiptr>(n * 16),
                        data.data());
    };
    const Ocean* ocean = r.ocean;
    on.ocean = ocean && ocean->on && ocean->GpuData.size() == static_cast<size_t>(Ocean::kGpuEntries);
    if (on.ocean && ocean_copy_.Stale(ocean->version)) copy(EnvironmentBlock::Ocean, ocean->GpuData);
    const Vegetation* vegetation = r.vegetation;
    if (vegetation && vegetation->gpu.size() == static_cast<size_t>(Vegetation::kGpuEntries)) {
        if (vegetation_copy_.Stale(vegetation->version)) copy(EnvironmentBlock::Vegetation, vegetation->gpu);
        on.trample = vegetation->gpu[1].x > 0.5f;
    }
    const Weather* weather = r.weather;
    if (weather && weather_copy_.Stale(weather->GpuVersion())) {
        copy(EnvironmentBlock::Weather, weather->Gpu());
    }
    // The ground's header every frame; its depths only while it is on and they changed.
    const Ground* ground = r.tracks;
    if (ground && ground->Gpu().size() == static_cast<size_t>(Ground::kGpuFloats)) {
        const auto* block = reinterpret_cast<const glm::vec4*>(ground->Gpu().data());
        copy(EnvironmentBlock::GroundHeader, std::span<const glm::vec4>(block, 2));
        if (block[1].x > 0.5f && ground_copy_.Stale(ground->GpuVersion()))
            copy(EnvironmentBlock::GroundCells, std::span<const glm::vec4>(block + 2, Ground::kDepthVec4s));
    }
    return on;
}

// The lit program's variant (material extras and area lamps are compiled only into the variants
// the frame needs) with this frame's uniforms and textures.
Shader& GlFrame::PrepareLitProgram(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f,
                                   float dt) {
    const Renderer::ScreenTargets& t = r.targets;
    Shader& pbr = f.extras ? (f.area_lights ? r.pbr_area_extras : r.pbr_extras) : (f.area_lights ? r.pbr_area : r.pbr);
    main_program_ = pbr.program;

    pbr.Use();
    pbr.SetMat4("uViewProj", f.view_proj);
    pbr.SetMat4("uCurViewProj", f.view_proj_steady);
    pbr.SetVec4("uPixelToSteady", PixelToSteadyNdc(f.render, f.jitter_ndc));
    pbr.SetMat4("uPrevViewProj", f.prev_view_proj);
    pbr.SetMat4("uPrevModel", glm::mat4(1.0f));
    pbr.SetVec3("uCameraPos", cam.position);
    pbr.SetVec3("uCameraForward", f.forward);
    pbr.SetInt("uOrtho", cam.orthographic ? 1 : 0);
    pbr.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
    pbr.SetVec4("uUVClamp", glm::vec4(-1e6f, -1e6f, 1e6f, 1e6f));
    pbr.SetFloat("uUnlit", 0.0f);
    pbr.SetVec2("uScreenSize", static_cast<float>(f.render.x), static_cast<float>(f.render.y));
    pbr.SetFloat("uIBL", ambient_strength);
    pbr.SetFloat("uEnvMaxLod", r.sky.max_mip);
    SetVec3Array(pbr, "uSH[0]", r.sky.irradiance, 9);
    pbr.SetFloat("uFogDensity", f.fog_on ? 0.0f : env.fog);
    baked.LoadLightmap(env.lightmap);
    pbr.SetInt("uHasLightmap", baked.lightmap ? 1 : 0);
    BindTexture2D(10, baked.lightmap ? baked.lightmap : (r.black ? r.black->gl_name : 0));
    baked.LoadLightProbes(env.light_probes);
    baked.UpdateCellLighting(r.cell_lighting);
    baked.SetProbeGrid(pbr, r.light_probes);
    baked.SetCellLighting(pbr, r.light_probes);
    pbr.SetFloat("uFogIntensity", sky_intensity);
    pbr.SetInt("uExtrasOn", r.material_extras ? 1 : 0);
    clock += static_cast<double>(dt);
    pbr.SetFloat("uTime", static_cast<float>(std::fmod(clock, 3600.0)));
    pbr.SetInt("uSssScreen", f.screen_subsurface ? 1 : 0);
    pbr.SetMat4("uDecalViewProj", f.view_proj_steady);
    pbr.SetVec3("uDecalGrid", glm::vec3(16.0f, 9.0f, static_cast<float>(stats.decals)));
    pbr.SetVec2("uDecalSlices", decal_list_.grid_near, decal_list_.slice_scale);
    pbr.SetVec3("uDecalEye", cam.position);
    pbr.SetVec3("uDecalForward", f.forward);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, decal_records_buffer_);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, decal_grid_buffer_);
    glActiveTexture(GL_TEXTURE20);
    glBindTexture(GL_TEXTURE_2D_ARRAY, r.decal_array);
    glActiveTexture(GL_TEXTURE0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, env_buffer_);
    const EnvironmentOn environment_on = f.environment_on;
    const glm::vec4 ocean[2] = {glm::vec4(500, 97, 19, environment_on.ocean ? env.ocean_level : 0.0f),
                                glm::vec4(environment_on.ocean ? env.ocean_foam : 0.0f, environment_on.ocean ? 1 : 0, 0, 0)};
    SetVec4Array(pbr, "uOcean[0]", ocean, 2);
    const float now = static_cast<float>(std::fmod(clock, 3600.0));
    const glm::vec4 wind[2] = {glm::vec4(env.wind_direction.x, env.wind_direction.y, FiniteWind(env.wind_strength), now),
                               glm::vec4(last_wind_time < 0.0f ? now : last_wind_time, environment_on.trample ? 1 : 0, 0, 0)};
    SetVec4Array(pbr, "uWind[0]", wind, 2);
    last_wind_time = now;
    pbr.SetInt("uUseSSAO", r.ssao ? 1 : 0);
    contact_shadows_ = r.contact_shadows && has_sun && r.ssao;
    pbr.SetInt("uContactShadows", contact_shadows_ ? 1 : 0);
    pbr.SetVec2("uNearFar", cam.near_plane, cam.far_plane);
    BindTexture2D(14, t.prepass_depth);
    pbr.SetInt("uDebugView", r.debug_view);
    pbr.SetInt("uHasSun", has_sun ? 1 : 0);
    pbr.SetVec3("uSunDir", has_sun ? sun_direction : glm::vec3(0, -1, 0));
    pbr.SetVec3("uSunColor", has_sun ? sun_color : glm::vec3(0.0f));
    SetVec4Array(pbr, "uClouds[0]", f.clouds, 6);
    SetMat4Array(pbr, "uCascadeMatrix[0]", cascades.matrix, 4);
    pbr.SetVec4("uCascadeSplits", cascades.splits);
    pbr.SetVec4("uCascadeTexel", cascades.texel);
    pbr.SetVec4("uCascadeDepth", cascades.depth);
    pbr.SetFloat("uShadowTexel", 1.0f / static_cast<float>(std::max(1, r.shadow_resolution_in_use)));
    pbr.SetFloat("uSunTanHalf", std::tan(std::clamp(f.sun_size, 0.0f, 0.5236f) * 0.5f));
    pbr.SetInt("uFastShadows", r.fast_shadows ? 1 : 0);
    pbr.SetInt("uSunShadows", f.sun_shadows ? 1 : 0);
    BindTexture2D(5, r.sun_shadow_texture);
    BindTexture2D(13, r.sun_shadow_texture);
    glBindSampler(13, r.raw_depth_sampler);
    BindLightClusters(r.clusters);
    SetClusterUniforms(pbr, r.clusters);
    // A frame without lamps tells its pixels so (-1): they look up no cluster.
    pbr.SetInt("uAllLamps", lights.empty() ? -1 : lamps_walked_whole);
    lamps_short = short_lamp_body && light_grid::EveryLightPlain(lights);
    pbr.SetInt("uPlainLamps", lamps_short ? 1 : 0);
    pbr.SetFloat("uLocalShadowTexel", 1.0f / static_cast<float>(kLampAtlasSize));
    pbr.SetFloat("uLocalShadowPerRow", static_cast<float>(kLampTilesPerRow));
    BindTexture2D(8, r.lamp_atlas_texture);
    BindTexture2D(12, r.lamp_atlas_texture);
    glBindSampler(12, r.raw_depth_sampler);
    BindTexture2D(7, r.ssao ? t.ao_texture[1] : (r.white ? r.white->gl_name : 0));
    pbr.SetInt("uMirror", 0);
    pbr.SetFloat("uTransmission", 0.0f);
    pbr.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
    r.ddgi.BindForShading(pbr, probe_light_);
    return pbr;
}

// The mirror's reflection, drawn at half the render size before the opaque pass; the lit program
// and the clusters are then set back for the camera.
void GlFrame::DrawMirror(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f, Shader& pbr) {
    const Renderer::ScreenTargets& t = r.targets;
    const glm::vec3 n(f.mirror_plane);
    const glm::mat4 Vm = f.view * f.reflect;
    const glm::vec3 pm = cam.position - 2.0f * (glm::dot(n, cam.position) + f.mirror_plane.w) * n;
    const glm::vec3 fm = f.forward - 2.0f * glm::dot(n, f.forward) * n;
    const glm::ivec2 msize = glm::max(f.render / 2, glm::ivec2(1));
    SetShadingRates(false);
    BuildLightClusters(r.clusters, lights, Vm, f.tan_half, f.ortho_half, cam.near_plane, f.cluster_far);
    glBindFramebuffer(GL_FRAMEBUFFER, t.mirror_fbo);
    glViewport(0, 0, msize.x, msize.y);
    glClearColor(0, 0, 0, 0);
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    Shader& sky = r.sky_program;
    sky.Use();
    sky.SetMat4("uInvViewProj", glm::inverse(f.projection * Vm));
    sky.SetVec3("uCameraPos", pm);
    DrawFullscreen(r.fullscreen_vao);
    sky.SetMat4("uInvViewProj", f.sky_inverse);
    sky.SetVec3("uCameraPos", cam.position);
    glDepthMask(GL_TRUE);
    pbr.Use();
    pbr.SetMat4("uViewProj", f.projection * Vm);
    pbr.SetVec3("uCameraPos", pm);
    pbr.SetVec3("uCameraForward", fm);
    pbr.SetInt("uUseSSAO", 0);
    pbr.SetInt("uContactShadows", 0);
    pbr.SetVec2("uScreenSize", static_cast<float>(msize.x), static_cast<float>(msize.y));
    pbr.SetVec4("uPixelToSteady", PixelToSteadyNdc(msize, f.jitter_ndc));
    pbr.SetFloat("uFogDensity", env.fog);
    pbr.SetVec4("uClipPlane", glm::vec4(n, f.mirror_plane.w - 0.002f));
    pbr.SetVec3("uDecalGrid", glm::vec3(0.0f));
    BindLightClusters(r.clusters);
    SetClusterUniforms(pbr, r.clusters);
    glEnable(GL_CLIP_DISTANCE0);
    glCullFace(GL_FRONT);
    SubmitDrawList(r, pbr, f.mirror_list, true, true);
    glCullFace(GL_BACK);
    glDisable(GL_CLIP_DISTANCE0);
    BuildLightClusters(r.clusters, lights, f.view, f.tan_half, f.ortho_half, cam.near_plane, f.cluster_far);
    BindLightClusters(r.clusters);
    SetClusterUniforms(pbr, r.clusters);
    pbr.Use();
    pbr.SetMat4("uViewProj", f.view_proj);
    pbr.SetVec3("uCameraPos", cam.position);
    pbr.SetVec3("uCameraForward", f.forward);
    pbr.SetInt("uUseSSAO", r.ssao ? 1 : 0);
    pbr.SetInt("uContactShadows", contact_shadows_ ? 1 : 0);
    pbr.SetVec2("uScreenSize", static_cast<float>(f.render.x), static_cast<float>(f.render.y));
    pbr.SetVec4("uPixelToSteady", PixelToSteadyNdc(f.render, f.jitter_ndc));
    pbr.SetFloat("uFogDensity", f.fog_on ? 0.0f : env.fog);
    pbr.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
    glBindFramebuffer(GL_FRAMEBUFFER, f.gbuffer ? t.gbuffer_fbo : t.msaa_fbo);
    if (f.gbuffer) glDrawBuffers(4, f.scene_attachments);
    glViewport(0, 0, f.render.x, f.render.y);
    SetShadingRates(vrs_active_);
    r.gpu_profiler.Mark("mirror");
}

// The opaque pass: the lit program, then each material graph program the visible parts use.
void GlFrame::DrawOpaque(Renderer& r, Shader& pbr) {
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    main_pass_ = true;
    graph_filter = -2;
    std::vector<int> graphs;
    if (r.material_extras) {
        for (const DrawItem& it : gather.items) {
            if (!(it.view_mask & 1u) || !it.parts) continue;
            for (const MeshPart& p : *it.parts) {
                const Material* m = p.material.get();
                if (!m || m->graph.empty() || m->alpha_mode == 2 || m->transmission > 0.0f) continue;
                const int g = GraphProgramFor(r, m);
                if (g >= 0 && std::find(graphs.begin(), graphs.end(), g) == graphs.end()) graphs.push_back(g);
            }
        }
    }
    graph_filter = graphs.empty() ? -2 : -1;
    main_list_active_ = true;
    SubmitDrawList(r, pbr, main_list_, true, true, false, 0);
    for (int g : graphs) {
        Shader& gs = graph_programs[static_cast<size_t>(g)].shader;
        Shader::CopyUniformsFrom(gs.program, pbr.program);
        gs.SetFloat("uTime", static_cast<float>(std::fmod(clock, 3600.0)));
        graph_filter = g;
        SubmitDrawList(r, gs, main_list_, true, true);
    }
    if (!graphs.empty()) pbr.Use();
    graph_filter = -2;
    main_list_active_ = false;
    SetShadingRates(false);
}

// The sky after the opaque surfaces, on the far plane under the depth test: it shades only the
// pixels nothing covers, where drawn first it would shade every pixel and be painted over (the
// sky program never discards, so a software rasterizer skips covered pixels before shading).
// The transparent pass then finds the lit program and back-face culling as the opaque pass
// left them.
void GlFrame::DrawSkyBehindOpaque(Renderer& r, const WorldSettings& env, const Camera& cam, FrameView& f,
                                  Shader& pbr) {
    DrawSky(r, env, cam, f);
    pbr.Use();
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    r.gpu_profiler.Mark("sky + opaque");
}

// Blended and transmissive parts, back to front. Glass reads the scene drawn so far: the copy
// is taken once, before the first transparent part, when any visible part transmits.
void GlFrame::DrawTransparent(Renderer& r, Shader& pbr, const FrameView& f) {
    std::vector<uint32_t> blended;
    bool transmits = false;
    for (uint32_t i = 0; i < gather.items.size(); ++i) {
        const DrawItem& it = gather.items[i];
        if (!it.has_blended || !(it.view_mask & 1u)) continue;
        blended.push_back(i);
        for (const MeshPart& p : *it.parts)
            if (p.mesh && p.material && p.material->transmission > 0.0f) transmits = true;
    }
    if (!blended.empty()) {
        std::sort(blended.begin(), blended.end(), [&](uint32_t a, uint32_t b2) {
            return gather.SortDistance(gather.items[a]) > gather.SortDistance(gather.items[b2]);
        });
        if (transmits) CopySceneForGlass(r, f);
        if (f.gbuffer) glDrawBuffers(4, kFirstTarget);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glDepthMask(GL_FALSE);
        main_list_active_ = true;   // a camera view: the camera's own bones stay hidden
        for (uint32_t idx : blended) {
            const DrawItem& it = gather.items[idx];
            const glm::mat4 M = SetDrawTransform(r, pbr, it.entity, it.world->world, gather.previous_models[idx]);
            pbr.SetMat4("uNormalMatrix", glm::transpose(glm::inverse(M)));
            pbr.SetFloat("uFade", it.fade);
            for (const MeshPart& p : *it.parts) {
                if (!p.mesh || !BlendsOrTransmits(p.material.get())) continue;
                SetMaterial(r, pbr, p.material.get());
                glDepthMask(p.material->transmission > 0.0f ? GL_TRUE : GL_FALSE);
                SetMirrored(it.mirrored);
                DrawMeshPart(r, pbr, it.entity, *p.mesh);
            }
        }
        SetMirrored(false);
        main_list_active_ = false;
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
        pbr.SetFloat("uFade", 1.0f);
        pbr.SetInt("uSkinned", 0);
    }
    pbr.SetVec4("uSurface[0]", glm::vec4(0.0f));
    pbr.SetVec4("uSurface[1]", glm::vec4(0.0f));
    BindTexture2D(14, r.targets.prepass_depth);
    pbr.SetInt("uContactShadows", contact_shadows_ ? 1 : 0);
    pbr.SetInt("uMirror", 0);
    pbr.SetFloat("uTransmission", 0.0f);
    main_pass_ = false;
}

// The level's sprites after the transparent parts. Blended sprites write colour alone; cutout
// ones write colour and motion as the opaque surfaces do.
void GlFrame::DrawSprites(Renderer& r, const Scene& scene, const Camera& cam, const FrameView& f, Shader& pbr) {
    const bool gbuffer = f.gbuffer;
    const GLenum* surfaces = f.scene_attachments;
    r.DrawSprites(pbr, scene, cam, f.view_proj, [gbuffer, surfaces](bool colourOnly) {
        if (gbuffer) glDrawBuffers(4, colourOnly ? kFirstTarget : surfaces);
    });
    if (gbuffer) glDrawBuffers(4, surfaces);
}

// The GPU particles and ribbons after the sprites; in the G-buffer they scale the motion under
// them down by their coverage, and fluids with a surface are drawn as liquid instead.
void GlFrame::DrawParticles(Renderer& r, Scene& scene, const Camera& cam, const FrameView& f) {
    Renderer::ParticlePassView view;
    view.render_size = f.render;
    view.motion = f.gbuffer;
    view.soft = r.ssao;
    view.scene_depth = r.targets.prepass_depth;
    view.forward = f.forward;
    view.sky_sh = r.sky.irradiance;
    view.ibl = ambient_strength;
    view.all_lamps = lamps_walked_whole;
    view.probe_grid = [this, &r](Shader& s) { baked.SetProbeGrid(s, r.light_probes); };
    view.fluid_surfaces = f.gbuffer && r.fluid_surfaces;
    const glm::vec3 sun_dir = has_sun ? sun_direction : glm::vec3(0, -1, 0);
    r.DrawParticles(scene, cam, f.view_proj, has_sun, sun_dir, sun_color, view);
    r.DrawFluidSurfaces(cam, f.view, f.projection, f.view_proj_steady, f.prev_view_proj, has_sun, sun_dir, sun_color,
                        view);
    if (f.gbuffer) glDrawBuffers(4, f.scene_attachments);
}

// The scene behind glass: colour attachment 0 of the main framebuffer, copied at the render
// size, with mip maps for rough glass (which reads a blurrier level).
void GlFrame::CopySceneForGlass(Renderer& r, const FrameView& f) {
    const Renderer::ScreenTargets& t = r.targets;
    const uint32_t main = f.gbuffer ? t.gbuffer_fbo : t.msaa_fbo;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, main);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.scene_copy_fbo);
    glBlitFramebuffer(0, 0, f.render.x, f.render.y, 0, 0, f.render.x, f.render.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, t.scene_copy_texture);
    glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, main);
}

// A one-shot read-back of motion and depth the renderer asked for.
void GlFrame::ReadBackMotionAndDepth(Renderer& r, const FrameView& f) {
    if (!r.readback_request || !f.gbuffer) return;
    r.readback_request = false;
    const glm::ivec2 render = f.render;
    const size_t n = static_cast<size_t>(render.x) * static_cast<size_t>(render.y);
    std::vector<glm::vec4> motion(n);
    std::vector<float> depth(n);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadBuffer(GL_COLOR_ATTACHMENT3);
    glReadPixels(0, 0, render.x, render.y, GL_RGBA, GL_FLOAT, motion.data());
    glReadPixels(0, 0, render.x, render.y, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    r.readback.resize(n);
    for (size_t i = 0; i < n; ++i) r.readback[i] = glm::vec4(motion[i].z, -motion[i].w, 0.0f, depth[i]);
    r.readback_width = render.x;
    r.readback_height = render.y;
}

void GlFrame::DrawFog(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f, uint32_t target,
                      uint32_t depth) {
    const Renderer::ScreenTargets& t = r.targets;
    FogPassInputs fog;
    fog.march = &r.volumetric;
    fog.apply = &r.volumetric_apply;
    fog.fullscreen_vao = r.fullscreen_vao;
    fog.fog_fbo = t.fog_fbo;
    fog.fog_texture = t.fog_texture;
    fog.target_fbo = target;
    fog.render_size = f.render;
    fog.depth_texture = depth;
    fog.view_proj = f.view_proj;
    fog.camera_position = cam.position;
    fog.camera_forward = f.forward;
    fog.orthographic = cam.orthographic;
    fog.frame = frame_counter;
    fog.taa = f.taa;
    fog.has_sun = has_sun;
    fog.sun_direction = has_sun ? sun_direction : glm::vec3(0, -1, 0);
    fog.sun_color = sun_color;
    for (int c = 0; c < 4; ++c) fog.cascade_matrix[c] = cascades.matrix[c];
    fog.cascade_splits = cascades.splits;
    fog.sun_shadow_texture = r.sun_shadow_texture;
    fog.decal_array = r.decal_array;
    fog.sky_sh0 = r.sky.irradiance[0];
    fog.ibl_strength = ambient_strength;
    fog.level = &env;
    fog.clusters = &r.clusters;
    fog.baked = &baked;
    fog.light_probes = r.light_probes;
    DrawVolumetricFog(fog);
    glDisable(GL_BLEND);
    r.gpu_profiler.Mark("volumetric fog");
}

// The subsurface blur of skin (across into the subsurface target, down back into the G-buffer's
// colour) and the screen-space reflections (composited into the subsurface target); returns the
// colour the next passes read.
uint32_t GlFrame::SubsurfaceAndReflections(Renderer& r, const Camera& cam, const FrameView& f) {
    const Renderer::ScreenTargets& t = r.targets;
    uint32_t current = t.gbuffer_color;
    if (f.screen_subsurface) {
        SubsurfacePassInputs sss;
        sss.sss = &r.sss_program;
        sss.fullscreen_vao = r.fullscreen_vao;
        sss.render_size = f.render;
        sss.across_fbo = t.sss_fbo;
        sss.across_texture = t.sss_texture;
        sss.down_fbo = t.color_only_fbo;
        sss.colour = t.gbuffer_color;
        sss.specular = t.gbuffer_specular;
        sss.depth = t.gbuffer_depth;
        sss.near_plane = cam.near_plane;
        sss.far_plane = cam.far_plane;
        sss.pixels_per_metre = static_cast<float>(f.render.y) * f.projection[1][1] * 0.5f;
        sss.orthographic = cam.orthographic;
        RunSubsurface(sss);
        stats.sss = 1;
        r.gpu_profiler.Mark("subsurface");
    }
    if (f.reflections) {
        ReflectionPassInputs ssr;
        ssr.trace = &r.ssr_program;
        ssr.blur = &r.ssr_blur;
        ssr.composite = &r.ssr_composite;
        ssr.fullscreen_vao = r.fullscreen_vao;
        ssr.render_size = f.render;
        ssr.trace_fbo = t.ssr_fbo;
        ssr.trace_texture = t.ssr_texture;
        ssr.blur_fbo = t.ssr_blur_fbo;
        ssr.blur_texture = t.ssr_blur_texture;
        ssr.target_fbo = t.sss_fbo;
        ssr.colour = t.gbuffer_color;
        ssr.depth = t.gbuffer_depth;
        ssr.normal_motion = t.gbuffer_normal;
        ssr.specular = t.gbuffer_specular;
        ssr.reflection_weight = t.gbuffer_reflection;
        ssr.view_proj = f.view_proj;
        ssr.camera_position = cam.position;
        ssr.camera_forward = f.forward;
        ssr.orthographic = cam.orthographic;
        ssr.frame = frame_counter;
        RunReflections(ssr);
        current = t.sss_texture;
        r.gpu_profiler.Mark("reflections");
    }
    return current;
}

// The multisample resolve (or the G-buffer's colour), the subsurface and reflection passes,
// volumetric fog and the temporal pass; returns the texture the post chain reads.
uint32_t GlFrame::ResolveFogAndTaa(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f) {
    const Renderer::ScreenTargets& t = r.targets;
    const glm::ivec2 render = f.render;
    ScreenPassState();
    uint32_t current = f.gbuffer ? t.gbuffer_color : t.resolve_texture;
    if (!f.gbuffer) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, t.msaa_fbo);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.resolve_fbo);
        glBlitFramebuffer(0, 0, render.x, render.y, 0, 0, render.x, render.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        // Fog and depth of field read the scene's depth from the pre-pass target.
        if (f.fog_on || f.depth_of_field) {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.prepass_fbo);
            glBlitFramebuffer(0, 0, render.x, render.y, 0, 0, render.x, render.y, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
        }
        if (f.fog_on) DrawFog(r, env, cam, f, t.resolve_fbo, t.prepass_depth);
        return current;
    }
    glDrawBuffers(4, kFirstTarget);
    current = SubsurfaceAndReflections(r, cam, f);
    if (f.fog_on) {
        const bool reflected = current == t.sss_texture;
        DrawFog(r, env, cam, f, reflected ? t.sss_fbo : t.gbuffer_fbo, t.gbuffer_depth);
        glBindFramebuffer(GL_FRAMEBUFFER, t.gbuffer_fbo);
        glDrawBuffers(4, kFirstTarget);
    }
    if (f.taa) {
        const int w = 1 - history_index;
        TaaPassInputs in;
        in.taa = &r.taa;
        in.fullscreen_vao = r.fullscreen_vao;
        in.target_fbo = t.history_fbo[w];
        in.output_size = f.output;
        in.render_size = render;
        in.current = current;
        in.history = t.history_texture[history_index];
        in.normal_motion = t.gbuffer_normal;
        in.depth = t.gbuffer_depth;
        in.jitter_pixels = f.upscaling ? f.jitter : glm::vec2(0.0f);
        in.inv_cur_view_proj = glm::inverse(f.view_proj_steady);
        in.prev_view_proj = f.prev_view_proj;
        in.reset = !history_valid;
        in.blend = 0.1f;
        RunTaa(in);
        history_index = w;
        current = t.history_texture[w];
        history_valid = true;
        r.taa_history_valid = true;
        r.gpu_profiler.Mark("TAA");
    }
    return current;
}

// Motion blur along each pixel's motion, with TAA (its motion vectors are steady then).
uint32_t GlFrame::MotionBlur(Renderer& r, const FrameView& f, uint32_t current) {
    if (!(f.gbuffer && f.taa && r.motion_blur && r.motion_blur_shutter > 0.0f)) return current;
    const Renderer::ScreenTargets& t = r.targets;
    MotionBlurPassInputs mb;
    mb.blur = &r.motion_blur_program;
    mb.fullscreen_vao = r.fullscreen_vao;
    mb.target_fbo = t.post_fbo[post_index_];
    mb.output_size = f.output;
    mb.colour = current;
    mb.normal_motion = t.gbuffer_normal;
    mb.depth = t.gbuffer_depth;
    mb.inv_cur_view_proj = glm::inverse(f.view_proj_steady);
    mb.prev_view_proj = f.prev_view_proj;
    mb.shutter = r.motion_blur_shutter;
    mb.frame = frame_counter;
    mb.sky_motion = true;
    RunMotionBlur(mb);
    current = t.post_texture[post_index_];
    post_index_ = 1 - post_index_;
    return current;
}

// Depth of field: the focus eases in its 1 x 1 ping-pong, then the half-size blur and the
// composite through the post ping-pong. A frame without it forgets the focus, so the next one
// that has it starts from its own.
uint32_t GlFrame::DepthOfField(Renderer& r, const WorldSettings& env, const Camera& cam, const FrameView& f,
                               uint32_t current, float dt) {
    if (!f.depth_of_field) {
        focus_valid = false;
        return current;
    }
    const Renderer::ScreenTargets& t = r.targets;
    const uint32_t depth = f.gbuffer ? t.gbuffer_depth : t.prepass_depth;
    const int next = 1 - r.focus_current;
    FocusPassInputs focus;
    focus.focus = &r.focus;
    focus.fullscreen_vao = r.fullscreen_vao;
    focus.target_fbo = r.focus_fbo[next];
    focus.depth = depth;
    focus.previous_focus = r.focus_texture[r.focus_current];
    focus.near_plane = cam.near_plane;
    focus.far_plane = cam.far_plane;
    focus.fixed_distance = env.dof_focus;
    focus.dt = dt;
    focus.reset = !focus_valid;
    RunFocus(focus);
    r.focus_current = next;
    focus_valid = true;

    DepthOfFieldPassInputs dof;
    dof.blur = &r.dof_program;
    dof.composite = &r.dof_composite;
    dof.fullscreen_vao = r.fullscreen_vao;
    dof.output_size = f.output;
    dof.half_fbo = t.half_fbo;
    dof.half_texture = t.half_texture;
    dof.target_fbo = t.post_fbo[post_index_];
    dof.colour = current;
    dof.depth = depth;
    dof.focus = r.focus_texture[next];
    dof.near_plane = cam.near_plane;
    dof.far_plane = cam.far_plane;
    dof.lens = DofLensOf(cam.VerticalFov(), env.dof_fstop);
    RunDepthOfField(dof);
    current = t.post_texture[post_index_];
    post_index_ = 1 - post_index_;
    return current;
}

} // namespace kx
