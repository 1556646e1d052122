#pragma once
// Raw mesh blobs as the modelling tool sends them: positions, normals, optional UV arrays and
// the triangles, little-endian, one after the other.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <glm/glm.hpp>

#include "devtools/LiveLink.h"

namespace kx::test {

struct MeshBlob {
    std::vector<glm::vec3> positions, normals;
    std::vector<glm::vec2> uv, uv1;
    std::vector<uint32_t> indices;

    template <typename T> static void Append(BlobBytes& out, const std::vector<T>& values) {
        const std::size_t at = out.size();
        out.resize(at + values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
    }
    std::shared_ptr<BlobBytes> Bytes() const {
        auto out = std::make_shared<BlobBytes>();
        Append(*out, positions);
        Append(*out, normals);
        Append(*out, uv);
        Append(*out, uv1);
        Append(*out, indices);
        return out;
    }
};

// One triangle in the tool's XY plane.
inline MeshBlob Triangle() {
    MeshBlob b;
    b.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    b.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    b.indices = {0, 1, 2};
    return b;
}

// A flat grid of n x n quads (2 n^2 triangles) in the tool's XY plane, with UVs.
inline MeshBlob Grid(int n) {
    MeshBlob b;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            b.positions.push_back({float(x), float(y), 0.0f});
            b.normals.push_back({0, 0, 1});
            b.uv.push_back({float(x) / n, float(y) / n});
        }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, c = a + n + 1;
            b.indices.insert(b.indices.end(), {a, a + 1, c + 1, a, c + 1, c});
        }
    return b;
}

} // namespace kx::test
