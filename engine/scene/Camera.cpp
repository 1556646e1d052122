#include "scene/Camera.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace kx {

namespace {

// Degrees to radians, in single precision as every view operation uses it.
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kDefaultFov = 70.0f;
constexpr float kMinFov = 1.0f;
constexpr float kMaxFov = 179.0f;

// A vector over its length, as one division and three products (within a unit in the last place
// of three divisions).
glm::vec3 DividedByLength(const glm::vec3& v) { return v * (1.0f / std::sqrt(glm::dot(v, v))); }

// The three directions of an angled camera from its angles' sines and cosines.
struct ViewBasis {
    glm::vec3 forward, right, up;
};

inline glm::vec3 AngledForward(float sy, float cy, float sp, float cp) { return DividedByLength(glm::vec3(cy * cp, sp, sy * cp)); }

[[gnu::always_inline]] inline ViewBasis AngledBasis(const Camera& camera) {
    const float y = camera.yaw * kRadiansPerDegree, p = camera.pitch * kRadiansPerDegree;
    const float sy = std::sin(y), cy = std::cos(y), sp = std::sin(p), cp = std::cos(p);
    ViewBasis b;
    b.forward = AngledForward(sy, cy, sp, cp);
    b.right = glm::vec3(-sy, 0.0f, cy);   // horizontal; exact for a roll of 0
    if (camera.roll != 0.0f) {
        // Turned about the view direction: a positive roll moves it from horizontal toward -up.
        const float r = camera.roll * kRadiansPerDegree;
        b.right = b.right * std::cos(r) - glm::cross(b.right, b.forward) * std::sin(r);
    }
    b.up = glm::cross(b.right, b.forward);
    return b;
}

// The field of view of a camera whose fov + fov_extra lies outside 1..179: held to that range, a
// field of view that isn't finite counting as the default and an extra that isn't as 0.
[[gnu::noinline]] float HeldFov(float fov, float extra) {
    const float sum = (std::isfinite(fov) ? fov : kDefaultFov) + (std::isfinite(extra) ? extra : 0.0f);
    return std::clamp(sum, kMinFov, kMaxFov);
}

// The field of view the projection uses (a local function, so that the calls here inline it).
inline float UsableFov(const Camera& camera) {
    const float sum = camera.fov + camera.fov_extra;
    if (sum >= kMinFov && sum <= kMaxFov) [[likely]]   // false for NaN too
        return sum;
    return HeldFov(camera.fov, camera.fov_extra);
}

// Kept out of line: sharing the depth terms with the perspective path would make that path keep
// them across its tangent's call.
[[gnu::noinline]] glm::mat4 OrthographicProjection(const Camera& c, float aspect) {
    const float h = c.ortho_height * 0.5f, w = h * aspect, depth = c.far_plane - c.near_plane;
    return glm::mat4(glm::vec4(2.0f / (2.0f * w), 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, 2.0f / (2.0f * h), 0.0f, 0.0f),
                     glm::vec4(0.0f, 0.0f, -2.0f / depth, 0.0f),
                     glm::vec4(0.0f, 0.0f, -(c.far_plane + c.near_plane) / depth, 1.0f));
}

} // namespace

float Camera::VerticalFov() const { return UsableFov(*this); }

glm::vec3 Camera::Forward() const {
    if (fixed_view) return fixed_forward;
    const float y = yaw * kRadiansPerDegree, p = pitch * kRadiansPerDegree;
    return AngledForward(std::sin(y), std::cos(y), std::sin(p), std::cos(p));
}

glm::vec3 Camera::Right() const {
    if (fixed_view) return DividedByLength(glm::cross(fixed_forward, fixed_up));
    return AngledBasis(*this).right;
}

glm::vec3 Camera::Up() const { return fixed_view ? fixed_up : AngledBasis(*this).up; }

glm::mat4 Camera::ViewMatrix() const {
    if (fixed_view) return view;
    const ViewBasis b = AngledBasis(*this);
    const glm::vec3 f = DividedByLength((position + b.forward) - position);
    const glm::vec3 s = DividedByLength(glm::cross(f, b.up));
    const glm::vec3 u = glm::cross(s, f);
    return glm::mat4(glm::vec4(s.x, u.x, -f.x, 0.0f), glm::vec4(s.y, u.y, -f.y, 0.0f), glm::vec4(s.z, u.z, -f.z, 0.0f),
                     glm::vec4(-glm::dot(s, position), -glm::dot(u, position), glm::dot(f, position), 1.0f));
}

// The matrices are made column by column in registers: a matrix filled element by element on the
// stack and read back whole stalls on every column.
glm::mat4 Camera::ProjectionMatrix(float aspect) const {
    if (fixed_view) return projection;
    if (orthographic) return OrthographicProjection(*this, aspect);
    // The half angle's cotangent as cosine over sine: one sincos costs well under one tan, and
    // the result is within an ulp or two of 1 / tan. Both depth terms share one reciprocal.
    const float half = UsableFov(*this) * kRadiansPerDegree * 0.5f;
    const float cot = std::cos(half) / std::sin(half);
    const float per_depth = 1.0f / (far_plane - near_plane);
    return glm::mat4(glm::vec4(cot / aspect, 0.0f, 0.0f, 0.0f), glm::vec4(0.0f, cot, 0.0f, 0.0f),
                     glm::vec4(0.0f, 0.0f, -(far_plane + near_plane) * per_depth, -1.0f),
                     glm::vec4(0.0f, 0.0f, -(2.0f * far_plane * near_plane) * per_depth, 0.0f));
}

glm::vec2 Camera::HalfExtentAt(float distance, float aspect) const {
    const float x = orthographic ? ortho_height * 0.5f : std::tan(UsableFov(*this) * kRadiansPerDegree * 0.5f) * distance;
    return glm::vec2(x * aspect, x);
}

} // namespace kx
