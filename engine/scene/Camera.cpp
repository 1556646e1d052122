#include "scene/Camera.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/trigonometric.hpp>

namespace kx {

glm::vec3 Camera::Forward() const {
    if (fixed_view) return fixed_forward;
    const float y = glm::radians(yaw), p = glm::radians(pitch);
    return glm::normalize(glm::vec3(std::cos(p) * std::cos(y), std::sin(p), std::cos(p) * std::sin(y)));
}

glm::vec3 Camera::Right() const {
    glm::vec3 r = glm::cross(Forward(), fixed_view ? fixed_up : glm::vec3(0.0f, 1.0f, 0.0f));
    if (glm::dot(r, r) < 1e-12f) r = glm::vec3(1.0f, 0.0f, 0.0f);   // looking straight up or down
    r = glm::normalize(r);
    if (!fixed_view && roll != 0.0f) {
        const glm::mat4 spin = glm::rotate(glm::mat4(1.0f), glm::radians(roll), Forward());
        r = glm::normalize(glm::vec3(spin * glm::vec4(r, 0.0f)));
    }
    return r;
}

glm::vec3 Camera::Up() const {
    if (fixed_view) return fixed_up;
    return glm::normalize(glm::cross(Right(), Forward()));
}

glm::mat4 Camera::ViewMatrix() const {
    if (fixed_view) return view;
    return glm::lookAt(position, position + Forward(), Up());
}

glm::mat4 Camera::ProjectionMatrix(float aspect) const {
    if (fixed_view) return projection;
    if (orthographic) {
        const float h = ortho_height * 0.5f, w = h * aspect;
        return glm::ortho(-w, w, -h, h, near_plane, far_plane);
    }
    return glm::perspective(glm::radians(VerticalFov()), aspect, near_plane, far_plane);
}

float Camera::HalfExtentAt(float distance) const {
    if (orthographic) return ortho_height * 0.5f;
    return std::tan(glm::radians(VerticalFov()) * 0.5f) * distance;
}

} // namespace kx
