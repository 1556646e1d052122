// Skinning on the GPU for the OpenGL frame: the plan, its upload and dispatch, and drawing a
// skinned mesh from its placed vertices.
#include "render/GlSkinning.h"

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "render_data/Mesh.h"

namespace kx {

namespace {

// Storage bindings of skin.comp, past those the draws read.
constexpr GLuint kSourceBinding = 17, kSkinnedBinding = 18, kPreviousBinding = 19, kJointBinding = 21,
                 kJobBinding = 22, kGroupBinding = 23;

// Fresh storage for the frame (the draws of the last frame may still read the old), filled or
// left for the dispatch to write.
void Refill(uint32_t& buffer, const void* data, size_t bytes) {
    // The name is generated once and kept; later calls give that name new storage, so bindings and
    // the vertex array can go on referring to it.
    if (!buffer) glGenBuffers(1, &buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_STREAM_DRAW);
}

// Zeroing the name lets the next Refill generate a new buffer.
void DeleteBuffer(uint32_t& buffer) {
    if (buffer) glDeleteBuffers(1, &buffer);
    buffer = 0;
}

} // namespace

// Two jobs of 130 and 64 vertices take (130 + 63) / 64 = 3 groups and 1 group: their first_group
// values are 0 and 3 and the result is {0, 0, 0, 1}. A job without vertices adds no group.
std::vector<uint32_t> PlanSkinGroups(std::vector<SkinJob>& jobs) {
    std::vector<uint32_t> groups;
    for (size_t j = 0; j < jobs.size(); ++j) {
        jobs[j].first_group = static_cast<uint32_t>(groups.size());
        const uint32_t count = (jobs[j].vertex_count + kSkinGroupSize - 1) / kSkinGroupSize;
        groups.insert(groups.end(), count, static_cast<uint32_t>(j));
    }
    return groups;
}

void GlSkinning::Begin() {
    jobs_.clear();
    joints_.clear();
    entities_.clear();
    vertex_total_ = 0;
}

// With 40 matrices held and 20 in each list, this returns 40 and last frame's matrices start at
// 60. AddMesh finds them by adding its jointCount to the returned index, so both lists must have
// that length.
uint32_t GlSkinning::AddJoints(const std::vector<glm::mat4>& current, const std::vector<glm::mat4>& previous) {
    const uint32_t first = static_cast<uint32_t>(joints_.size());
    joints_.insert(joints_.end(), current.begin(), current.end());
    joints_.insert(joints_.end(), previous.begin(), previous.end());
    return first;
}

// Skinned vertices are handed out back to back through vertex_total_. The mesh must already have
// its place in the shared vertex buffer, since vertex_start is copied into the job here.
void GlSkinning::AddMesh(entt::entity e, const Mesh& mesh, uint32_t jointFirst, uint32_t jointCount) {
    auto& meshes = entities_[Key(e)];
    for (const auto& held : meshes)
        if (held.first == &mesh) return;
    SkinJob job;
    job.source_first = static_cast<uint32_t>(mesh.vertex_start);
    job.vertex_count = static_cast<uint32_t>(mesh.vertices.size());
    job.skinned_first = vertex_total_;
    job.joint_first = jointFirst;
    job.prev_joint_first = jointFirst + jointCount;
    jobs_.push_back(job);
    meshes.emplace_back(&mesh, vertex_total_);
    vertex_total_ += job.vertex_count;
}

// An empty plan returns true without touching GL. A failed link is remembered, so it is not tried
// again until Release; a shared buffer that is still 0 is looked up anew at the next call. Both
// cases clear the plan, which makes Holds false and FirstVertexOf -1.
bool GlSkinning::Record() {
    if (jobs_.empty()) return true;
    if (!program_.program && !program_failed_ && !LinkGlComputeProgram(program_, "skin.comp")) {
        Log(LogLevel::Warn, "The skinning program failed to build: skins are placed by the vertex stages");
        program_failed_ = true;
    }
    const uint32_t source = SharedVertexBuffer();
    if (program_failed_ || !source) {
        Begin();
        return false;
    }
    // This must come before the job upload, because it writes each job's first_group.
    const std::vector<uint32_t> groups = PlanSkinGroups(jobs_);
    Refill(skinned_buffer_, nullptr, static_cast<size_t>(vertex_total_) * sizeof(Vertex));
    Refill(previous_buffer_, nullptr, static_cast<size_t>(vertex_total_) * sizeof(glm::vec4));
    Refill(joint_buffer_, joints_.data(), joints_.size() * sizeof(glm::mat4));
    Refill(job_buffer_, jobs_.data(), jobs_.size() * sizeof(SkinJob));
    Refill(group_buffer_, groups.data(), groups.size() * sizeof(uint32_t));
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kSourceBinding, source);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kSkinnedBinding, skinned_buffer_);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPreviousBinding, previous_buffer_);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kJointBinding, joint_buffer_);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kJobBinding, job_buffer_);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kGroupBinding, group_buffer_);
    program_.Use();
    glDispatchCompute(static_cast<GLuint>(groups.size()), 1, 1);
    // The draws fetch the skinned vertices as attributes and read the previous positions as
    // storage, so both kinds of read have to wait for the dispatch's writes.
    glMemoryBarrier(GL_VERTEX_ATTRIB_ARRAY_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    BuildVertexArray();
    return true;
}

void GlSkinning::BuildVertexArray() {
    if (!vertex_array_) glGenVertexArrays(1, &vertex_array_);
    // The shared index buffer may have grown into a new one since the last frame.
    PointVertexArrayAt(vertex_array_, skinned_buffer_);
    BindSharedVertexArray();
}

// The signed 64-bit result keeps -1 apart from every uint32_t vertex index.
int64_t GlSkinning::FirstVertexOf(entt::entity e, const Mesh& mesh) const {
    const auto it = entities_.find(Key(e));
    if (it == entities_.end()) return -1;
    for (const auto& held : it->second)
        if (held.first == &mesh) return held.second;
    return -1;
}

void GlSkinning::Draw(const Mesh& mesh, int64_t first, uint32_t previousBinding) const {
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, previousBinding, previous_buffer_);
    glBindVertexArray(vertex_array_);
    // The mesh's own indices are reused, shifted by `first` into the skinned buffer. The offset is
    // in bytes, four per index: an index_start of 300 becomes 1200.
    glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(mesh.indices.size()), GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>(mesh.index_start * 4), static_cast<GLint>(first));
    BindSharedVertexArray();
}

// Clearing the plan as well keeps FirstVertexOf from giving out places in deleted buffers, and
// resetting the failure flag lets the next Record try the link again.
void GlSkinning::Release() {
    program_.Release();
    program_failed_ = false;
    for (uint32_t* b : {&skinned_buffer_, &previous_buffer_, &joint_buffer_, &job_buffer_, &group_buffer_})
        DeleteBuffer(*b);
    if (vertex_array_) glDeleteVertexArrays(1, &vertex_array_);
    vertex_array_ = 0;
    Begin();
}

} // namespace kx
