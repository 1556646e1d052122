/*
 * Works out which bytes of the deforming meshes must reach the GPU and packs them back to back
 * into the staging buffer. The size query and the staging pass test the same conditions, so the
 * query has to run first: staging records the new revision, after which the mesh counts as
 * unchanged. Old positions are staged before the new ones overwrite them.
 */
#include "vk/Deforming.h"

#include <algorithm>
#include <cstring>

#include "render_data/Mesh.h"

namespace kx::vk {

namespace {

bool Changed(const DeformingMesh& d) { return d.mesh->revision != d.uploaded; }
size_t Uploaded(const DeformingMesh& d) { return std::min<size_t>(d.mesh->vertices.size(), d.vertexCount); }
bool HasPrevious(const DeformingMesh& d) { return d.previousStart >= 0 && !d.previous.empty(); }

} // namespace

size_t DeformingBytes(const std::vector<DeformingMesh>& meshes) {
    size_t bytes = 0;
    for (const DeformingMesh& d : meshes) {
        const bool changed = Changed(d);
        if (changed) bytes += Uploaded(d) * sizeof(Vertex);
        if (HasPrevious(d) && (changed || d.previousDiffers)) bytes += d.previous.size() * sizeof(glm::vec4);
    }
    return bytes;
}

DeformingUpload StageDeforming(std::vector<DeformingMesh>& meshes, uint8_t* staging) {
    DeformingUpload upload;
    uint64_t at = 0;
    const auto stage = [&](const void* data, uint64_t bytes, uint64_t to, std::vector<StagedCopy>& into) {
        std::memcpy(staging + at, data, bytes);
        into.push_back({at, to, bytes});
        at += bytes;
    };
    for (DeformingMesh& d : meshes) {
        const Mesh& mesh = *d.mesh;
        const bool changed = Changed(d);
        if (HasPrevious(d) && (changed || d.previousDiffers)) {
            stage(d.previous.data(), d.previous.size() * sizeof(glm::vec4), uint64_t(d.previousStart) * sizeof(glm::vec4),
                  upload.previous);
            // Going from revision 4 to 5 sends the old positions and sets this flag; the next
            // frame, still at 5, sends the refreshed positions and clears it.
            d.previousDiffers = changed;
            if (changed && d.previous.size() == mesh.vertices.size())
                for (size_t v = 0; v < mesh.vertices.size(); ++v) d.previous[v] = glm::vec4(mesh.vertices[v].position, 1.0f);
        }
        if (changed) {
            if (Uploaded(d) > 0)
                stage(mesh.vertices.data(), Uploaded(d) * sizeof(Vertex), uint64_t(d.firstVertex) * sizeof(Vertex),
                      upload.vertices);
            // Recorded even when there was nothing to copy, so an empty mesh isn't taken up again
            // each frame.
            d.uploaded = mesh.revision;
        }
    }
    return upload;
}

} // namespace kx::vk
