// The knife mesh back as meshes: the changed render chunks rebuilt as one kx::Mesh each, and the
// whole live surface as mesh parts, one per surface. Corners become exported vertices once per
// output mesh through the corner marks.
#include <unordered_map>

#include "physics/knife/EditMesh.h"

namespace kx::knife {

// Turns live faces back into vertex and index buffers. EmitFace appends one face to a pair of
// buffers and writes a corner out once per value of export_mark, keeping its place in corner_slot;
// its callers raise the mark before they begin. ChunkMeshes caches its result and rebuilds the
// dirty chunks alone, while ExportPieces walks the whole mesh at each call.
void EditMesh::EmitFace(uint32_t face, std::vector<Vertex>& vertices, std::vector<uint32_t>& indices) {
    const Face& f = faces[face];
    for (int k = 0; k < 3; ++k) {
        const uint32_t corner = ReserveCornerSlots(f.corner[k]);
        if (corner_mark[corner] != export_mark) {
            corner_mark[corner] = export_mark;
            corner_slot[corner] = static_cast<int32_t>(vertices.size());
            Vertex v = corners[corner];
            // A corner made by a split still holds the position of the corner it was copied from,
            // so the place comes from positions.
            v.position = positions[f.v[k]];
            vertices.push_back(v);
        }
        indices.push_back(static_cast<uint32_t>(corner_slot[corner]));
    }
}

const std::vector<EditMesh::ChunkMesh>& EditMesh::ChunkMeshes() {
    bool changed = false;
    for (uint32_t c = 0; c < chunks.size(); ++c) {
        Chunk& chunk = chunks[c];
        if (!chunk.dirty) continue;
        chunk.dirty = false;
        changed = true;
        size_t kept = 0;
        // Drops dead faces and those now filed under another chunk, in place: kept never runs
        // ahead of the face being read.
        for (uint32_t face : chunk.faces)
            if (faces[face].alive && faces[face].chunk == c) chunk.faces[kept++] = face;
        chunk.faces.resize(kept);
        if (chunk.faces.empty()) {
            chunk.mesh.reset();
            continue;
        }
        std::vector<Vertex> vertices;
        std::vector<uint32_t> indices;
        vertices.reserve(chunk.faces.size());  // a welded surface has about half as many corners as faces
        indices.reserve(3 * chunk.faces.size());
        // Without a new mark per chunk, a corner shared with an earlier chunk would give an index
        // into that chunk's vertices.
        ++export_mark;
        for (uint32_t face : chunk.faces) EmitFace(face, vertices, indices);
        chunk.mesh = std::make_shared<Mesh>(std::move(vertices), std::move(indices));
    }
    if (!changed && !chunk_meshes.empty()) return chunk_meshes;
    chunk_meshes.clear();
    for (const Chunk& chunk : chunks) {
        if (!chunk.mesh) continue;
        const Surface& surface = surfaces[chunk.surface];
        chunk_meshes.push_back({chunk.mesh, surface.material, surface.group, surface.cap});
    }
    return chunk_meshes;
}

std::vector<cut::MeshPart> EditMesh::ExportPieces() {
    std::vector<cut::MeshPart> parts;
    std::unordered_map<uint32_t, size_t> partOf;
    ++export_mark;
    for (uint32_t face = 0; face < faces.size(); ++face) {
        if (!faces[face].alive) continue;
        const uint32_t s = faces[face].surface;
        // parts.size() is read before the part is added, so it is the index the new part will get:
        // 0 for the first surface met, 1 for the next.
        const auto [it, added] = partOf.try_emplace(s, parts.size());
        if (added) {
            cut::MeshPart part;
            part.material = surfaces[s].material;
            part.group = surfaces[s].group;
            part.cap = surfaces[s].cap;
            parts.push_back(std::move(part));
        }
        EmitFace(face, parts[it->second].vertices, parts[it->second].indices);
    }
    return parts;
}

} // namespace kx::knife
