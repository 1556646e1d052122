#pragma once
// The convex parts a cut piece's body is made of when one hull of it would be too coarse: an
// approximate convex decomposition by recursive halving of boxes, steered by hull volumes.
#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

// The convex parts (one point list each, at most 125 points) of a closed piece of `volume` m³
// from its positions, triangle indices and hull points, split at most `depth_limit` times;
// empty when one hull of the piece is close enough, or for bad input.
std::vector<std::vector<glm::vec3>> ConvexParts(const std::vector<glm::vec3>& positions,
                                                const std::vector<uint32_t>& indices,
                                                const std::vector<glm::vec3>& hull_points, float volume,
                                                int32_t depth_limit);

// The volume of the points' convex hull; 0 for fewer than 4 points, a non-finite point, a hull
// that can't be built, or instead of a negative volume.
float HullVolume(const std::vector<glm::vec3>& points);

// At most n³ points: lists of at most 2n² points come back unchanged; otherwise each cell of an
// n × n × n grid over the points' bounds keeps its point farthest from the centre (each axis
// divided by its extent), the first of equals, in cell order.
std::vector<glm::vec3> ThinPointsByGrid(const std::vector<glm::vec3>& points, int32_t n);

// One box under study, with the samples in or near it and its point cloud.
struct ConvexPartsRegion {
    glm::vec3 lo{0.0f}, hi{0.0f};
    std::vector<uint32_t> samples;   // sample numbers of the mesh
    std::vector<glm::vec3> points;   // those samples, then the box corners inside the piece
    float hull_volume = 0.0f;
};

// The piece's triangles as the decomposition samples them: bounds, a 32 × 32 grid of triangles
// over y–z for the inside test, and surface samples at most one per lattice cube of edge s.
// Borrows the caller's lists.
class ConvexPartsMesh {
public:
    static constexpr int kGrid = 32;
    ConvexPartsMesh(const std::vector<glm::vec3>& positions, const std::vector<uint32_t>& indices);

    // Whether the point lies inside the piece (parity of crossings of a ray along +x).
    bool Inside(const glm::vec3& point) const;
    // Fills the region's samples and points from the parent's sample numbers.
    void Gather(ConvexPartsRegion& region, const std::vector<uint32_t>& parent_samples) const;

    const std::vector<glm::vec3>& Samples() const { return samples_; }
    float Spacing() const { return spacing_; }
    const glm::vec3& Min() const { return lo_; }
    const glm::vec3& Max() const { return hi_; }

private:
    struct Triangle {
        uint32_t a, b, c;
        glm::vec3 lo, hi;
    };
    void MeasureBounds();
    void FillGrid();
    void TakeSamples();
    uint64_t SampleKey(const glm::vec3& point) const;  // the lattice cube of edge s, 21 bits an axis
    int GridCell(float value, float lo, float size) const;

    const std::vector<glm::vec3>& positions_;
    std::vector<Triangle> triangles_;  // the triangles whose indices name positions
    glm::vec3 lo_{1e30f}, hi_{-1e30f};
    float cell_y_ = 1e-6f, cell_z_ = 1e-6f;
    std::vector<std::vector<uint32_t>> grid_;  // cell k × 32 + j: y index j, z index k
    float spacing_ = 1e-5f;
    std::vector<glm::vec3> samples_;
};

// One decomposition: regions are halved along the axis whose halves' hulls are smallest while
// that gains enough; the leaves become the parts.
class ConvexPartsSplitter {
public:
    static constexpr size_t kMostParts = 24;
    ConvexPartsSplitter(const ConvexPartsMesh& mesh, int32_t depth_limit, float volume);

    // Decides a region: recurses into its halves or files it as a part; false when the root
    // (depth 0) is not worth splitting.
    bool Split(const glm::vec3& lo, const glm::vec3& hi, const std::vector<uint32_t>& samples,
               const std::vector<glm::vec3>& points, float volume, int32_t depth);

    // The two halves of a box along one axis and the sum of their hull volumes.
    struct Halves {
        ConvexPartsRegion first, second;
        float cost = -1.0f;
        int axis = -1;
    };
    // The cheapest halving of the box over the axes wide enough (x, y, z; the earlier of equal
    // costs); false when no axis is wide enough.
    bool BestHalves(const glm::vec3& lo, const glm::vec3& hi, const std::vector<uint32_t>& samples, Halves& best) const;

    std::vector<std::vector<glm::vec3>> parts;

private:
    void FileLeaf(const std::vector<glm::vec3>& points);

    const ConvexPartsMesh& mesh_;
    int32_t depth_limit_;
    float smallest_cell_;
    float least_gain_;
};

} // namespace kx
