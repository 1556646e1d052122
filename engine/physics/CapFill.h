#pragma once
// Filling a cut's outline with cap triangles: chaining the cut edges into loops, sorting them
// into outer boundaries and holes, and triangulating each boundary with its holes by ear
// clipping that tolerates nearly collinear points and always ends.
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace kx {

// What one plane slice counted.
struct SliceStats {
    int32_t loops = 0;      // outer loops triangulated into caps
    int32_t closed = 0;     // open chains closed across a gap wider than the joining tolerance
    int32_t dropped = 0;    // chains, loops and holes left out of the caps
    int32_t triangles = 0;  // triangles of the input
    int32_t unfilled = 0;   // caps whose triangles missed the outline's area by more than 1 %
};

using Loop = std::vector<int32_t>;

// An outline segment as one value: the start point id in the low 32 bits, the end in the high.
inline uint64_t OutlineSegment(int32_t start, int32_t end) {
    return static_cast<uint64_t>(static_cast<uint32_t>(start)) | (static_cast<uint64_t>(static_cast<uint32_t>(end)) << 32);
}

// Whether each segment's ends lie strictly on opposite sides of the other's line.
bool SegmentsCross(const glm::vec2& p1, const glm::vec2& p2, const glm::vec2& q1, const glm::vec2& q2);
// The hole order of the triangulation: the hole whose greatest x is greater comes first (an
// empty hole counts as -1e30).
bool HoleMaxXGreater(const std::vector<glm::vec2>& points, const Loop& a, const Loop& b);
// Appends the triangles of one loop (counter-clockwise) by ear clipping; `epsilon` is the
// collinearity tolerance relative to the span tested.
void EarClip(const std::vector<glm::vec2>& points, Loop loop, std::vector<int32_t>& result, float epsilon);
// Appends the triangles of an outer loop (counter-clockwise) with its holes (clockwise), the
// holes joined to it by bridges first.
void TriangulatePolygon(const std::vector<glm::vec2>& points, Loop outer, const std::vector<Loop>& holes,
                        std::vector<int32_t>& result, float epsilon);

// The signed area of a loop (counter-clockwise positive).
float LoopArea(const Loop& loop, const std::vector<glm::vec2>& points);
// The winding number of a loop about q.
int32_t WindingNumber(const Loop& loop, const std::vector<glm::vec2>& points, const glm::vec2& q);

// The loops of a soup of directed outline segments (start id in the low 32 bits): opposite
// segments cancel, walks cut loops at repeated points, open chains are joined across gaps of at
// most `tolerance` and closed.
std::vector<Loop> BuildOutlineLoops(const std::vector<uint64_t>& segments, const std::vector<glm::vec3>& positions,
                                    float tolerance, SliceStats& stats);
// The cap triangles of one group's outline, three point ids each, counter-clockwise in the
// (u, v) frame.
std::vector<int32_t> FillCapOutline(const std::vector<uint64_t>& segments, const std::vector<glm::vec3>& positions,
                                    const glm::vec3& u, const glm::vec3& v, SliceStats& stats);

// Whether KX_SLICE_DEBUG is set.
bool SliceDebug();

} // namespace kx
