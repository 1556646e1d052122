// Drawing a draw list: per-draw transforms, skins and morph targets, materials, and the
// material graph programs.
#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_inverse.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "base/Log.h"
#include "render/GlFrame.h"
#include "render_data/GlLoader.h"
#include "render/GlVgCull.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/components/Characters.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/Registry.h"

namespace kx {

namespace {

// Size of the joint block in matrices. FrameJoints cuts each skin to this many, and UploadJoints
// relies on that, since it writes whatever count it is handed into storage of exactly this size. A
// skin with 140 joints has its last 12 left out.
constexpr int kMaxJoints = 128;
// Length of the index and weight arrays DrawMeshPart fills on its stack, and so the most morph
// targets one draw can blend.
constexpr int kMaxMorphs = 23;

// Falls back both for a missing texture and for one that has no GL name yet, so the unit never
// keeps the picture of the draw before. It leaves this unit active: code that binds a texture
// afterwards has to select its own unit first.
void BindTex(int unit, const std::shared_ptr<Texture>& t, const std::shared_ptr<Texture>& fallback) {
    const Texture* use = t && t->gl_name ? t.get() : fallback.get();
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, use ? use->gl_name : 0);
}

} // namespace

// Finds or builds the program for a material's graph and returns its place in graph_programs, or
// -1 when the material is to be drawn by the plain program. Programs are shared by equal graph
// text, not by material. An index is returned because a later push_back may move the elements.
int GlFrame::GraphProgramFor(Renderer& r, const Material* m) {
    if (!m || m->graph.empty() || !r.material_extras) return -1;
    for (size_t i = 0; i < graph_programs.size(); ++i)
        if (graph_programs[i].text == m->graph) return graph_programs[i].failed ? -1 : static_cast<int>(i);
    // Tested after the search, so graphs that already have an entry keep their programs once the
    // table is full. Failed entries take up room in it too.
    if (graph_programs.size() >= kMaxGraphs) {
        if (!graph_cap_warned) {
            graph_cap_warned = true;
            Log(LogLevel::Warn, "More than %zu material graphs: the further ones are drawn without their graph", kMaxGraphs);
        }
        return -1;
    }
    GraphProgram g;
    g.text = m->graph;
    // The text becomes the body of a one-line #define further down. A line break inside it would
    // end the macro early and leave the rest as loose shader source.
    if (!GraphTextIsSafe(g.text)) {
        Log(LogLevel::Warn, "A material graph's text was refused (it must be one line of at most %zu characters of "
                     "shading expressions): it's drawn without it",
            kMaxGraphText);
        // The failed entry is still stored below. The next draw with the same text then finds it
        // and gets -1 at once, without another build or another line in the log.
        g.failed = true;
    } else {
        std::string defines = r.lean ? "#define KX_LEAN 1\n" : "";
        defines += "#define KX_AREA_LIGHTS 1\n#define KX_EXTRAS 1\n#define KX_GRAPH 1\n#define KX_GRAPH_FUNCTION ";
        defines += g.text;
        defines += "\n";
        if (!LinkGlProgram(g.shader, "pbr.vert", "pbr.frag", defines)) {
            Log(LogLevel::Warn, "A material graph's shaders failed to build: it's drawn without it");
            g.shader.Release();
            g.failed = true;
        }
    }
    graph_programs.push_back(std::move(g));
    return graph_programs.back().failed ? -1 : static_cast<int>(graph_programs.size() - 1);
}

namespace {

// A character's mesh carries its surface tint; every other draw none.
void SetSurfaceTint(Shader& program, const SurfaceTint* tint) {
    // Both vectors are written even without a tint, because uniforms keep their values: the draw
    // after a muddy character would otherwise be muddy as well.
    const bool on = tint && tint->on > 0.5f;
    program.SetVec4("uSurface[0]", on ? glm::vec4(tint->on, tint->feet, tint->height, 0.0f) : glm::vec4(0.0f));
    program.SetVec4("uSurface[1]",
                    on ? glm::vec4(tint->wet, tint->dust, tint->mud, tint->wet_line) : glm::vec4(0.0f));
}

} // namespace

// Shrinks the hidden bones in the given joints and returns whether any changed. Without a registry
// or a Skin on the entity the joints stay as they are and the result is false.
bool GlFrame::HideCameraBones(entt::entity skinned, std::vector<glm::mat4>& joints) const {
    const Registry* reg = current_registry_;
    const Skin* skin = reg ? reg->try_get<Skin>(skinned) : nullptr;
    return skin && HideCameraBoneJoints(*reg, *skin, joints);
}

// One skinned draw's joints, into fresh storage of the joint block: the draws queued before it
// still read theirs. Kept out of the programs' loose uniforms, which a driver sends whole with
// every draw that changes one of them.
void GlFrame::UploadJoints(Renderer& r, const std::vector<glm::mat4>& joints) {
    // The whole block of 128 matrices is allocated anew for each draw, however few joints are
    // written. Only the first joints.size() matrices have defined contents, so vertices must not
    // refer to joints past them.
    if (!r.joint_block) return;
    glBindBuffer(GL_UNIFORM_BUFFER, r.joint_block);
    glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(kMaxJoints * sizeof(glm::mat4)), nullptr, GL_STREAM_DRAW);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(joints.size() * sizeof(glm::mat4)), joints.data());
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, r.joint_block);
}

// Returns a skin's joint matrices for this frame and the last, worked out once a frame for each
// entity. The skinning dispatch and every draw of the entity share the result, so a caller that
// wants to alter the joints must copy them first.
const GlFrame::PrevJoints& GlFrame::FrameJoints(entt::entity e, const Skin& skin) {
    PrevJoints& pj = prev_joints_[static_cast<uint32_t>(entt::to_integral(e))];
    // A second call in a frame has to stop here. Further down, pj.frame + 1 would no longer equal
    // the frame counter, and last frame's joints would be replaced by this frame's, losing the
    // motion.
    if (pj.frame == frame_counter) return pj;
    const Registry* reg = current_registry_;
    const size_t n = std::min<size_t>(kMaxJoints, skin.joints.size());
    // Identity stands in for a joint whose entity is gone or has no world transform, so the array
    // keeps its length and the vertices' joint indices still match.
    std::vector<glm::mat4> joints(n, glm::mat4(1.0f));
    for (size_t k = 0; k < n; ++k) {
        glm::mat4 J(1.0f);
        const entt::entity je = skin.joints[k];
        if (reg && reg->valid(je))
            if (const WorldTransform* w = reg->try_get<WorldTransform>(je)) J = w->world;
        if (k < skin.inverse_bind.size()) J = J * skin.inverse_bind[k];
        joints[k] = J;
    }
    // Last frame's joints count only if they were stored exactly one frame ago and in the same
    // number. Stored in frame 41 they serve frame 42; in frame 43 they are too old, and the
    // current joints are used as the previous ones, which gives no motion instead of a long smear.
    const bool drawnLastFrame = pj.frame + 1 == frame_counter && pj.current.size() == n;
    // The old joints must be moved out before the next line overwrites them. In the other case the
    // new ones are copied, not moved, because they are still needed as the current set.
    pj.previous = drawnLastFrame ? std::move(pj.current) : joints;
    pj.current = std::move(joints);
    pj.frame = frame_counter;
    return pj;
}

namespace {

// Tells whether a part can be skinned ahead of the draws. Meshes that rewrite their vertices,
// active morphs, and materials with motion or a graph are left to the vertex shader path. A part
// without a mesh refuses nothing, as there is nothing to skin.
bool PartSkinsOnGpu(const MeshPart& part, bool morphed) {
    if (!part.mesh) return true;
    if (part.mesh->dynamic || (morphed && part.mesh->morph_target_count > 0)) return false;
    const Material* m = part.material.get();
    return !m || (m->motion.x <= 0.5f && m->graph.empty());
}

// One refusing part refuses the list. A null list passes, since an item need not have shadow
// parts.
bool PartsSkinOnGpu(const std::vector<MeshPart>* parts, bool morphed) {
    if (!parts) return true;
    for (const MeshPart& part : *parts)
        if (!PartSkinsOnGpu(part, morphed)) return false;
    return true;
}

void AddSkinnedParts(GlSkinning& skinning, entt::entity e, const std::vector<MeshPart>* parts, uint32_t jointFirst,
                     uint32_t jointCount) {
    if (!parts) return;
    for (const MeshPart& part : *parts)
        if (part.mesh) skinning.AddMesh(e, *part.mesh, jointFirst, jointCount);
}

} // namespace

// Decides for the whole entity, not part by part: SetDrawTransform asks only whether the entity is
// held, and then gives all of its parts the identity matrix. It reads current_registry_ without a
// check, so the caller must have made sure there is one.
bool GlFrame::SkinsOnGpu(const DrawItem& item, const Skin& skin) const {
    const Registry& reg = *current_registry_;
    const MorphWeights* mw = reg.try_get<MorphWeights>(item.entity);
    bool morphed = false;
    // NaN marks a weight nobody set and counts as zero here, as it does in DrawMeshPart.
    if (mw)
        for (float w : mw->weights) morphed = morphed || (w != 0.0f && !std::isnan(w));
    if (!PartsSkinOnGpu(item.parts, morphed) || !PartsSkinOnGpu(item.shadow_parts, morphed)) return false;
    if (!hide_bones_) return true;
    // Hidden bones are shrunk only in the camera's views, while one skinned result would serve the
    // shadow views too, so such a skin stays on the per-draw path. Only the return value matters
    // here, hence the throwaway identity matrices.
    std::vector<glm::mat4> scratch(std::min<size_t>(kMaxJoints, skin.joints.size()), glm::mat4(1.0f));
    return !HideCameraBoneJoints(reg, skin, scratch);
}

// Records every skin that qualifies for the skinning dispatch. It has to run after the gathering,
// whose items it walks, and before the draws, which ask skinning_ whether it holds their entity.
void GlFrame::SkinItems(Renderer& r) {
    skinning_.Begin();
    const Registry* reg = current_registry_;
    if (!reg || !r.gpu_skinning) return;
    // Items of one entity share a single range of joints: the first adds it and later ones look it
    // up here, so the same matrices aren't added twice.
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> jointsOf;   // entity -> first joint, count
    std::unordered_map<uint32_t, bool> refused;
    for (const DrawItem& item : gather.items) {
        const Skin* skin = reg->try_get<Skin>(item.entity);
        if (!skin || skin->joints.empty()) continue;
        const uint32_t key = static_cast<uint32_t>(entt::to_integral(item.entity));
        auto known = jointsOf.find(key);
        if (known == jointsOf.end()) {
            // A refusal is remembered as well, which spares further items of the entity the walk
            // over their parts and bones.
            if (refused.count(key) || !SkinsOnGpu(item, *skin)) {
                refused[key] = true;
                continue;
            }
            const PrevJoints& pj = FrameJoints(item.entity, *skin);
            const uint32_t first = skinning_.AddJoints(pj.current, pj.previous);
            known = jointsOf.emplace(key, std::make_pair(first, static_cast<uint32_t>(pj.current.size()))).first;
        }
        // Both the parts seen by the camera and the shadow parts are added, since a draw of either
        // looks up its own mesh under this entity.
        AddSkinnedParts(skinning_, item.entity, item.parts, known->second.first, known->second.second);
        AddSkinnedParts(skinning_, item.entity, item.shadow_parts, known->second.first, known->second.second);
    }
    if (!skinning_.Record()) skinning_.Begin();
    stats.gpu_skinned_vertices = static_cast<int32_t>(skinning_.skinned_vertices());
}

// Sets the transform uniforms for one entity and returns the matrix the caller should build its
// normal matrix from. Skinned entities get the identity on both skinned paths, because their
// joints already carry the vertices into the world; applying the model matrix as well would place
// them twice.
glm::mat4 GlFrame::SetDrawTransform(Renderer& r, Shader& program, entt::entity e, const glm::mat4& model,
                                    const glm::mat4& previous) {
    program.SetInt("uInstanced", 0);
    const Registry* reg = current_registry_;
    SetSurfaceTint(program, reg ? reg->try_get<SurfaceTint>(e) : nullptr);
    const Skin* skin = reg ? reg->try_get<Skin>(e) : nullptr;
    if (skin && !skin->joints.empty() && !skinning_.Holds(e)) {
        const PrevJoints& pj = FrameJoints(e, *skin);
        // Last frame's joints go to the shader so it can work out motion. They are taken from the
        // cache before any bone is hidden.
        if (r.joint_buffer) {
            glBindBuffer(GL_SHADER_STORAGE_BUFFER, r.joint_buffer);
            glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(pj.previous.size() * sizeof(glm::mat4)),
                         pj.previous.data(), GL_STREAM_DRAW);
            glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, r.joint_buffer);
        }
        // A copy, because the cached joints are shared by every view of the frame: shrinking the
        // head in place would take it out of the shadows drawn afterwards.
        std::vector<glm::mat4> joints = pj.current;
        // The camera's own head: shrunk to a point in the camera's views only.
        if (hide_bones_ && main_list_active_) HideCameraBones(e, joints);
        program.SetInt("uSkinned", 1);
        program.SetMat4("uModel", glm::mat4(1.0f));
        UploadJoints(r, joints);
        return glm::mat4(1.0f);
    }
    program.SetInt("uSkinned", 0);
    if (skin && !skin->joints.empty()) {
        // Placed in the world by the skinning dispatch, this frame and the last.
        program.SetMat4("uModel", glm::mat4(1.0f));
        program.SetMat4("uPrevModel", glm::mat4(1.0f));
        return glm::mat4(1.0f);
    }
    // The rigid path. Only the main program is given last frame's matrix here.
    program.SetMat4("uModel", model);
    if (program.program == main_program_) program.SetMat4("uPrevModel", previous);
    return model;
}

// Draws one mesh in one of three ways: from vertices already skinned, with morph targets, or
// plain, with last frame's positions if a dynamic mesh has changed. Each way sets both uMorphCount
// and uPrevPositions, since a value left from the draw before would make the shader read the wrong
// buffer. The two are never both on.
void GlFrame::DrawMeshPart(Renderer& r, Shader& program, entt::entity e, const Mesh& mesh) {
    (void)r;
    // Negative when the skinning dispatch holds nothing for this entity and mesh.
    const int64_t skinned = skinning_.FirstVertexOf(e, mesh);
    if (skinned >= 0) {
        // Last frame's positions are the skinned ones, read by the vertex's own index.
        program.SetInt("uMorphCount", 0);
        program.SetInt("uBaseVertex", 0);
        program.SetInt("uPrevPositions", 1);
        skinning_.Draw(mesh, skinned, 4);
        ++stats.draws;
        return;
    }
    const Registry* reg = current_registry_;
    const MorphWeights* mw = reg && mesh.morph_target_count > 0 ? reg->try_get<MorphWeights>(e) : nullptr;
    int k = 0;
    if (mw && mesh.morph_buffer) {
        // The strongest weights, at most 23.
        std::vector<std::pair<float, int>> order;
        // The weights and the mesh's targets may differ in number; an index past either end is
        // never used.
        const size_t n = std::min<size_t>(mw->weights.size(), static_cast<size_t>(mesh.morph_target_count));
        // NaN is a weight nobody set (a body's creator value left to others): no weight.
        for (size_t i = 0; i < n; ++i)
            if (mw->weights[i] != 0.0f && !std::isnan(mw->weights[i]))
                order.emplace_back(std::fabs(mw->weights[i]), static_cast<int>(i));
        // Sorted by size without the sign, so a strong negative weight outranks a weak positive
        // one. The stable sort keeps equal weights in target order, so the choice at the cut of 23
        // doesn't flicker between frames.
        std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
        k = std::min<int>(kMaxMorphs, static_cast<int>(order.size()));
        if (k > 0) {
            int idx[kMaxMorphs];
            float wt[kMaxMorphs];
            // The signed weight is fetched again by index, as the sorted list holds only absolute
            // values. Weights {0.2, NaN, -0.9, 0} give k = 2, idx {2, 0} and wt {-0.9, 0.2}.
            for (int i = 0; i < k; ++i) {
                idx[i] = order[static_cast<size_t>(i)].second;
                wt[i] = mw->weights[static_cast<size_t>(idx[i])];
            }
            mesh.BindMorphs(4);
            program.SetInt("uVertexCount", static_cast<int>(mesh.vertices.size()));
            program.SetInt("uBaseVertex", static_cast<int>(mesh.vertex_start));
            // Both arrays are sent in one call from their first element. A location of -1 means
            // the program has no such uniform, and the upload is skipped.
            const int li = program.Location("uMorphIndex[0]"), lw = program.Location("uMorphWeight[0]");
            if (li >= 0) glUniform1iv(li, k, idx);
            if (lw >= 0) glUniform1fv(lw, k, wt);
            program.SetInt("uMorphCount", k);
            program.SetInt("uPrevPositions", 0);
        }
    }
    // Reached too when the entity has morph weights but all of them are zero or unset.
    if (k == 0) {
        program.SetInt("uMorphCount", 0);
        bool changed = false;
        if (mesh.dynamic && mesh.previous_buffer) {
            auto& entry = prev_positions_[&mesh];   // {version + 1, frame}
            // The first draw of a frame compares revisions, and the other lists of that frame
            // reuse its answer. Comparing again would find the revision just stored and call the
            // mesh unchanged.
            if (entry[1] != frame_counter) {
                // The revision is stored plus one, so that a new entry's zero can't pass for
                // revision 0. With revision 7 last frame the entry holds 8: still 7 gives 8 == 8,
                // unchanged, while 8 gives 9, changed.
                changed = entry[0] != static_cast<uint64_t>(mesh.revision) + 1;
                entry[0] = static_cast<uint64_t>(mesh.revision) + 1;
                entry[1] = frame_counter;
                prev_changed_[&mesh] = changed;
            } else {
                changed = prev_changed_[&mesh];
            }
        }
        if (changed) {
            mesh.BindPrevious(4);
            program.SetInt("uBaseVertex", static_cast<int>(mesh.vertex_start));
            program.SetInt("uPrevPositions", 1);
        } else {
            program.SetInt("uPrevPositions", 0);
        }
    }
    mesh.Draw();
    ++stats.draws;
}

// Drops the joints of skins not used in this frame or the last. At frame 50 an entry from 49
// stays, since FrameJoints may still need it as the previous set, and one from 48 goes.
void GlFrame::ForgetStaleJoints() {
    for (auto it = prev_joints_.begin(); it != prev_joints_.end();)
        it = it->second.frame + 1 >= frame_counter ? std::next(it) : prev_joints_.erase(it);
}

// Writes a material's uniforms, textures and culling. Features the material lacks are switched off
// explicitly, because the program still holds the last material's values. It changes GL_CULL_FACE
// without telling tracked_cull_, so submission code must set that to -1 after each call.
void GlFrame::SetMaterial(Renderer& r, Shader& program, const Material* mat) {
    static const Material kDefault{};
    const Material& m = mat ? *mat : kDefault;
    program.SetVec4("uBaseColor", m.base_color);
    program.SetFloat("uMetallic", m.metallic);
    program.SetFloat("uRoughness", m.roughness);
    program.SetVec3("uEmissive", m.emissive);
    program.SetFloat("uNormalScale", m.normal_scale);
    program.SetInt("uAlphaMode", m.alpha_mode);
    program.SetFloat("uAlphaCutoff", m.alpha_cutoff);
    program.SetFloat("uCameraCutout", m.camera_cutout);
    program.SetInt("uHasNormalTex", m.normal_texture && m.normal_texture->gl_name ? 1 : 0);
    auto has = [](const std::shared_ptr<Texture>& t) { return t && t->gl_name ? 1 : 0; };
    glUniform4i(program.Location("uHasMaps"), has(m.base_color_texture), has(m.metallic_roughness_texture),
                has(m.emissive_texture), has(m.occlusion_texture));
    // The four packed vectors are sent as one array, read from the address of the first.
    const std::array<glm::vec4, 4> packed = PackExtras(m);
    const int extrasAt = program.Location("uExtras[0]");
    if (extrasAt >= 0) glUniform4fv(extrasAt, 4, glm::value_ptr(packed[0]));
    // The first component is 0 with a height map and -1 without one. Unit 21 is left alone in the
    // second case.
    if (m.height_texture && m.height_scale > 0.0f) {
        program.SetVec4("uHeight", glm::vec4(0.0f, m.height_scale, m.height_mid, 0.0f));
        BindTex(21, m.height_texture, r.white);
    } else {
        program.SetVec4("uHeight", glm::vec4(-1.0f));
    }
    program.SetVec4("uMotion", m.motion);
    program.SetVec4("uDeform", m.deform);
    SetSurfaceLayers(r, program, m);
    if (m.transmission > 0.0f) {
        program.SetFloat("uTransmission", m.transmission);
        program.SetFloat("uDistort", std::clamp(m.distort, 0.0f, 1.0f));
    } else {
        program.SetFloat("uTransmission", 0.0f);
        program.SetFloat("uDistort", 0.0f);
    }
    program.SetFloat("uIOR", m.ior);
    // Unit 14 holds one of three textures, depending on the material: the scene copy, the mirror's
    // picture or the pre-pass depth. Contact shadows are therefore possible only in the last case.
    // Transmission is tested first and wins over a mirror.
    if (main_pass_) {
        if (m.transmission > 0.0f) {
            program.SetInt("uMirror", 0);
            program.SetInt("uContactShadows", 0);
            glActiveTexture(GL_TEXTURE14);
            glBindTexture(GL_TEXTURE_2D, r.targets.scene_copy_texture);
        } else if (m.mirror && mat &&
                   std::find(mirror_materials_.begin(), mirror_materials_.end(), mat) != mirror_materials_.end()) {
            program.SetInt("uMirror", 1);
            program.SetInt("uContactShadows", 0);
            glActiveTexture(GL_TEXTURE14);
            glBindTexture(GL_TEXTURE_2D, r.targets.mirror_color);
        } else {
            program.SetInt("uMirror", 0);
            program.SetInt("uContactShadows", contact_shadows_ ? 1 : 0);
            glActiveTexture(GL_TEXTURE14);
            glBindTexture(GL_TEXTURE_2D, r.targets.prepass_depth);
        }
    }
    // Maps that are missing read white, which leaves a factor multiplied by them unchanged, or a
    // flat normal. Colour maps use the sRGB white, the others the linear one.
    BindTex(0, m.base_color_texture, r.white_srgb);
    BindTex(1, m.metallic_roughness_texture, r.white);
    BindTex(2, m.normal_texture, r.flat_normal);
    BindTex(3, m.emissive_texture, r.white_srgb);
    BindTex(4, m.occlusion_texture, r.white);
    if (m.double_sided) glDisable(GL_CULL_FACE);
    else glEnable(GL_CULL_FACE);
}

// Blended terrain's splat map and layers, or a river's flow map, on units 23 to 27. A missing
// layer picture reads the white default; a terrain without its splat map stays plain.
void GlFrame::SetSurfaceLayers(Renderer& r, Shader& program, const Material& m) {
    // A splat map wins over a river: the return keeps the flow map from taking over unit 23 and
    // uSplatRect, which both use.
    if (m.splat_map && m.splat_map->gl_name) {
        program.SetVec4("uSplatParams", glm::vec4(0.0f, m.splat_side_height, m.splat_sharpness, 0.0f));
        program.SetVec4("uSplatScale", glm::vec4(m.splat_scale[0], m.splat_scale[1], m.splat_scale[2], m.splat_scale[3]));
        program.SetVec4("uSplatRect", m.splat_rect);
        program.SetVec4("uSplatMacro", m.splat_macro);
        program.SetVec4("uSplatRough", glm::vec4(m.splat_rough[0], m.splat_rough[1], m.splat_rough[2], m.splat_rough[3]));
        BindTex(23, m.splat_map, r.black);
        for (int i = 0; i < 4; ++i) BindTex(24 + i, m.splat_color[static_cast<size_t>(i)], r.white_srgb);
        return;
    }
    // A negative first component marks a surface without splat layers; with them it is 0.
    program.SetVec4("uSplatParams", glm::vec4(-1.0f));
    if (static_cast<int>(m.motion.x + 0.5f) == MotionRiver && m.river_flow_texture && m.river_flow_texture->gl_name) {
        program.SetVec4("uSplatRect", m.river_rect);
        BindTex(23, m.river_flow_texture, r.black);
    }
}

// Remembers the winding to spare repeated GL calls. Any glFrontFace made elsewhere would leave
// clockwise_ wrong and the next change might be skipped.
void GlFrame::SetMirrored(bool mirrored) {
    if (mirrored == clockwise_) return;
    glFrontFace(mirrored ? GL_CW : GL_CCW);
    clockwise_ = mirrored;
}

// The state a list's submission tracks between draws: the depth program's alpha test, set only
// when the cut-out material changes, and the face culling.
struct GlFrame::ListDrawState {
    GlFrame& frame;
    Renderer& r;
    Shader& program;
    bool cut_shapes;
    const Material* cutting = nullptr;

    // Returns the material only if this list cuts shapes and the material does cut out; otherwise
    // null, which SetCut takes as "no alpha test".
    const Material* CutOf(const Material* m) const { return cut_shapes && CutsOut(m) ? m : nullptr; }
    void SetCut(const Material* m) {
        if (m == cutting) return;
        if (m) {
            // The switch and the neutral UV values are set only on going from solid to cut-out.
            // From one cut-out to the next, just the alpha, the cutoff and the texture change.
            if (!cutting) {
                program.SetInt("uAlphaTest", 1);
                program.SetVec4("uUVTransform", glm::vec4(1.0f, 1.0f, 0.0f, 0.0f));
                program.SetVec4("uUVClamp", glm::vec4(-1e6f, -1e6f, 1e6f, 1e6f));
            }
            program.SetFloat("uAlpha", m->base_color.a);
            program.SetFloat("uAlphaCutoff", m->alpha_cutoff);
            BindTex(0, m->base_color_texture, r.white_srgb);
        } else {
            program.SetInt("uAlphaTest", 0);
        }
        cutting = m;
    }
    void SetCull(bool on) {
        const int want = on ? 1 : 0;
        // A tracked value of -1 equals neither 0 nor 1, so after a reset the GL call is always
        // made.
        if (want == frame.tracked_cull_) return;
        if (on) glEnable(GL_CULL_FACE);
        else glDisable(GL_CULL_FACE);
        frame.tracked_cull_ = want;
    }
};

// The list's single draws: every opaque part of each item, its transform set once an item.
void GlFrame::SubmitSingles(const DrawList& list, bool withMaterials, bool cullBack, ListDrawState& state) {
    Renderer& r = state.r;
    Shader& program = state.program;
    const auto& items = gather.items;
    for (uint64_t s = list.first_single; s < list.end_single && s < gather.single_indices.size(); ++s) {
        const uint32_t idx = gather.single_indices[s];
        if (idx >= items.size()) continue;
        const DrawItem& item = items[idx];
        if (!item.parts) continue;
        bool first = true;
        for (const MeshPart& part : *item.parts) {
            if (!part.mesh || BlendsOrTransmits(part.material.get())) continue;
            // A filter of -2 lets every material through. Otherwise only parts whose graph program
            // has that index are drawn, with -1 choosing those that have no graph program. The
            // lookup may build a program the first time a graph is met.
            if (withMaterials && graph_filter != -2 && GraphProgramFor(r, part.material.get()) != graph_filter) continue;
            // The transform waits for the first part that is really drawn, so an item whose parts
            // are all filtered out uploads no joints.
            if (first) {
                const glm::mat4 M = SetDrawTransform(r, program, item.entity, item.world->world, gather.previous_models[idx]);
                if (withMaterials) {
                    // The inverse transpose keeps normals perpendicular under uneven scale:
                    // stretching x by 2 scales a normal's x by 0.5.
                    program.SetMat4("uNormalMatrix", glm::transpose(glm::inverse(M)));
                    program.SetFloat("uFade", item.fade);
                }
                first = false;
            }
            if (withMaterials) {
                SetMaterial(r, program, part.material.get());
                // SetMaterial has just switched culling itself, so the tracked state is unknown
                // and the next SetCull must issue its call. That call also lets cullBack overrule
                // the material.
                tracked_cull_ = -1;
            }
            state.SetCull(cullBack && !(part.material && part.material->double_sided));
            state.SetCut(state.CutOf(part.material.get()));
            SetMirrored(item.mirrored);
            DrawMeshPart(r, program, item.entity, *part.mesh);
        }
    }
}

// The list's instanced commands, one multi-draw for each run that shares its material (or, for
// depth, its culling), its cut-out and its winding.
void GlFrame::SubmitCommands(const DrawList& list, bool withMaterials, bool cullBack, ListDrawState& state) {
    Renderer& r = state.r;
    Shader& program = state.program;
    program.SetInt("uInstanced", 1);
    // Instanced draws carry no tint, as tinted meshes are drawn singly; the last single's tint has
    // to be cleared.
    program.SetVec4("uSurface[0]", glm::vec4(0.0f));
    program.SetVec4("uSurface[1]", glm::vec4(0.0f));
    program.SetInt("uPrevPositions", 0);
    BindSharedVertexArray();
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, r.indirect_buffer);
    const auto wantedCull = [&](const Batch& b) { return cullBack && !(b.material && b.material->double_sided); };
    uint64_t c = list.first_command;
    // Gathers neighbouring commands into runs. For materials A, A, B the lit pass makes two
    // multi-draws, of 2 and 1 commands; a depth pass with equal culling and winding and no
    // cut-outs makes one of 3.
    while (c < list.end_command) {
        const Batch& b0 = gather.batches[gather.commands[c].batch];
        uint64_t end = c + 1;
        while (end < list.end_command) {
            const Batch& b = gather.batches[gather.commands[end].batch];
            if (withMaterials ? b.material != b0.material : wantedCull(b) != wantedCull(b0)) break;
            if (state.CutOf(b.material) != state.CutOf(b0.material)) break;
            if (b.mirrored != b0.mirrored) break;
            ++end;
        }
        bool draw = true;
        if (withMaterials) {
            if (graph_filter != -2 && GraphProgramFor(r, b0.material) != graph_filter) draw = false;
            else {
                SetMaterial(r, program, b0.material);
                tracked_cull_ = -1;
            }
        }
        if (draw) {
            state.SetCull(wantedCull(b0));
            state.SetCut(state.CutOf(b0.material));
            SetMirrored(b0.mirrored);
            // The pointer argument is a byte offset into the bound indirect buffer. It works
            // because commands and the indirect entries are appended together, so index c means
            // the same draw in both.
            glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                                        reinterpret_cast<const void*>(c * sizeof(IndirectCommand)),
                                        static_cast<GLsizei>(end - c), 0);
            ++stats.draws;
            // Counts instances only in passes with materials, and only from commands that hold
            // more than one.
            if (withMaterials)
                for (uint64_t k = c; k < end; ++k)
                    if (gather.commands[k].instance_count > 1)
                        stats.instanced += static_cast<int32_t>(gather.commands[k].instance_count);
        }
        c = end;
    }
    program.SetInt("uInstanced", 0);
}

void GlFrame::SubmitDrawList(Renderer& r, Shader& program, const DrawList& list, bool withMaterials, bool cullBack,
                             bool cut_shapes, int32_t vgSlot, bool skipMaskedClusters) {
    // Whatever ran before may have changed culling, so nothing is assumed about it.
    tracked_cull_ = -1;
    ListDrawState state{*this, r, program, cut_shapes};
    SubmitSingles(list, withMaterials, cullBack, state);
    // The single draws leave the last item's skinning, morphs and fade in the program; instanced
    // and cluster draws need them neutral.
    program.SetInt("uSkinned", 0);
    program.SetInt("uMorphCount", 0);
    if (withMaterials) program.SetFloat("uFade", 1.0f);
    if (list.first_command < list.end_command) SubmitCommands(list, withMaterials, cullBack, state);
    if (vgSlot >= 0) {
        // Clusters of mirrored instances are never gathered: they all wind as drawn.
        SetMirrored(false);
        // Called after the material of each group is set, which is why the tracked culling is
        // reset first.
        DrawVirtualGeometry(r, program, vgSlot, withMaterials, skipMaskedClusters, [&](const Material* m) {
            if (withMaterials) tracked_cull_ = -1;
            state.SetCull(cullBack && !(m && m->double_sided));
            state.SetCut(state.CutOf(m));
        });
    }
    // Leaves the alpha test off and the front faces counter-clockwise for the next list. Culling
    // stays as the last draw set it.
    state.SetCut(nullptr);
    SetMirrored(false);
}

void GlFrame::DrawVirtualGeometry(Renderer& r, Shader& program, int32_t slot, bool withMaterials, bool skipMasked,
                                  const std::function<void(const Material*)>& perMaterial) {
    // Draws the cluster groups of one view slot. Each group's commands come either from the
    // culling's buffer or, when they didn't fit there, from the buffer of whole instances.
    if (slot < 0 || slot >= kVgSets || vg.groups.empty()) return;
    const VgCullBuffers& buffers = r.vg_buffers;
    // Without usable culled commands, only the runs kept as whole instances can be drawn.
    const bool culled = buffers.commands != 0 && buffers.whole_from_job > 0;
    if (!culled && vg.whole.empty()) return;
    // Compacted runs hold only their kept clusters, counted by the culling into the run counts.
    const bool counted = GlFeatures.indirect_count;
    program.SetInt("uInstanced", 1);
    program.SetVec4("uSurface[0]", glm::vec4(0.0f));
    program.SetVec4("uSurface[1]", glm::vec4(0.0f));
    program.SetInt("uPrevPositions", 0);
    program.SetInt("uSkinned", 0);
    program.SetInt("uMorphCount", 0);
    BindSharedVertexArray();
    if (counted && culled) glBindBuffer(GL_PARAMETER_BUFFER_ARB, buffers.run_counts);
    uint32_t bound = 0;
    const auto bind = [&](uint32_t buffer) {
        if (buffer != bound) glBindBuffer(GL_DRAW_INDIRECT_BUFFER, buffer);
        bound = buffer;
    };
    for (size_t g = 0; g < vg.groups.size(); ++g) {
        const VgGroup& group = vg.groups[g];
        const int32_t count = group.command_count[slot];
        if (count <= 0) continue;
        const Material* material = group.material;
        // Skipped before any state is set for the group.
        if (skipMasked && material && material->alpha_mode == 1) continue;
        if (withMaterials) SetMaterial(r, program, material);
        perMaterial(material);
        // Runs are numbered by group and then by slot, so group 2 in slot 1 is run 2 * kVgSets +
        // 1. The whole counts and the GPU's run counts share this numbering.
        const size_t run = g * kVgSets + static_cast<size_t>(slot);
        if (run < vg.whole_count.size() && vg.whole_count[run] > 0) {
            // Past the command buffer's room: each instance drawn whole.
            bind(vg_whole_buffer_);
            glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                                        reinterpret_cast<const void*>(uint64_t(vg.whole_first[run]) * sizeof(IndirectCommand)),
                                        static_cast<GLsizei>(vg.whole_count[run]), 0);
        } else if (culled) {
            bind(buffers.commands);
            const void* first = reinterpret_cast<const void*>(uint64_t(uint32_t(group.first_command[slot])) * sizeof(IndirectCommand));
            // With indirect counts, count is only the upper limit and the real number is read from
            // run_counts at run * 4 bytes, so run 5 reads at byte 20. Otherwise all count commands
            // are submitted.
            if (counted)
                glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, GL_UNSIGNED_INT, first,
                                                    static_cast<GLintptr>(run * sizeof(uint32_t)), count, 0);
            else
                glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT, first, count, 0);
        } else {
            continue;
        }
        ++stats.draws;
    }
    program.SetInt("uInstanced", 0);
    // Puts the frame's own indirect buffer back, since the local bind may have left either of the
    // cluster buffers there.
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, r.indirect_buffer);
    if (counted && culled) glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
}

} // namespace kx
