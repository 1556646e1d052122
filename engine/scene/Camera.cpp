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

glm::vec3 DividedByLength(const glm::vec3& v) { return v / std::sqrt(glm::dot(v, v)); }

// The three directions of an angled camera from its angles' sines and cosines.
struct ViewBasis {
    glm::vec3 forward, right, up;
};

glm::vec3 AngledForward(float sy, float cy, float sp, float cp) { return DividedByLength(glm::vec3(cy * cp, sp, sy * cp)); }

ViewBasis AngledBasis(const Camera& camera) {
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

} // namespace

float Camera::VerticalFov() const {
    const float base = std::isfinite(fov) ? fov : kDefaultFov;
    const float extra = std::isfinite(fov_extra) ? fov_extra : 0.0f;
    return std::clamp(base + extra, kMinFov, kMaxFov);
}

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
    glm::mat4 m(1.0f);
    m[0] = glm::vec4(s.x, u.x, -f.x, 0.0f);
    m[1] = glm::vec4(s.y, u.y, -f.y, 0.0f);
    m[2] = glm::vec4(s.z, u.z, -f.z, 0.0f);
    m[3] = glm::vec4(-glm::dot(s, position), -glm::dot(u, position), glm::dot(f, position), 1.0f);
    return m;
}

glm::mat4 Camera::ProjectionMatrix(float aspect) const {
    if (fixed_view) return projection;
    glm::mat4 m(0.0f);
    const float depth = far_plane - near_plane;
    if (orthographic) {
        const float h = ortho_height * 0.5f, w = h * aspect;
        m[0][0] = 2.0f / (2.0f * w);
        m[1][1] = 2.0f / (2.0f * h);
        m[2][2] = -2.0f / depth;
        m[3][2] = -(far_plane + near_plane) / depth;
        m[3][3] = 1.0f;
        return m;
    }
    const float t = std::tan(VerticalFov() * kRadiansPerDegree * 0.5f);
    m[0][0] = 1.0f / (t * aspect);
    m[1][1] = 1.0f / t;
    m[2][2] = -(far_plane + near_plane) / depth;
    m[2][3] = -1.0f;
    m[3][2] = -(2.0f * far_plane * near_plane) / depth;
    return m;
}

glm::vec2 Camera::HalfExtentAt(float distance, float aspect) const {
    const float x = orthographic ? ortho_height * 0.5f : std::tan(VerticalFov() * kRadiansPerDegree * 0.5f) * distance;
    return glm::vec2(x * aspect, x);
}

} // namespace kx
