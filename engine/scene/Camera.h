#pragma once
// The application's view record, handed to both renderers each frame.
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace kx {

struct Camera {
    glm::vec3 position{0.0f, 1.7f, 5.0f};   // the eye, engine axes
    float yaw = -90.0f;                      // degrees; -90 looks along -Z
    float pitch = 0.0f;
    float roll = 0.0f;
    float fov = 70.0f;                       // degrees; the vertical field of view is
    float fov_extra = 0.0f;                  // fov + fov_extra
    bool cut = false;                        // the view jumped: drop temporal history
    float near_plane = 0.05f;
    float far_plane = 1000.0f;
    bool orthographic = false;
    float ortho_height = 10.0f;
    bool fixed_view = false;                 // use the stored matrices and directions below
    glm::mat4 view{1.0f};
    glm::mat4 projection{1.0f};
    glm::vec3 fixed_forward{0.0f, 0.0f, -1.0f};
    glm::vec3 fixed_up{0.0f, 1.0f, 0.0f};
    bool view_shot = false;                  // a camera made for an off-screen view shot

    float VerticalFov() const { return fov + fov_extra; }
    glm::vec3 Forward() const;
    glm::vec3 Right() const;
    glm::vec3 Up() const;
    glm::mat4 ViewMatrix() const;
    glm::mat4 ProjectionMatrix(float aspect) const;
    // Half the view's height at a distance (the orthographic half height for an
    // orthographic camera).
    float HalfExtentAt(float distance) const;
};

} // namespace kx
