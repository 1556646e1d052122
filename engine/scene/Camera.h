#pragma once
// The application's view record, handed to both renderers each frame.
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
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

    // The vertical field of view the projection uses: fov + fov_extra held to 1..179 degrees; a
    // field of view that isn't finite counts as the default 70 and an extra that isn't as 0.
    float VerticalFov() const;
    // The unit view direction, the right and the up directions (engine axes); a fixed view's
    // own forward and up.
    glm::vec3 Forward() const;
    glm::vec3 Right() const;
    glm::vec3 Up() const;
    // The right-handed look-at matrix from the eye along Forward with Up; a fixed view's own.
    glm::mat4 ViewMatrix() const;
    // Clip depth -1 at the near plane to +1 at the far one; a fixed view's own, whatever the
    // aspect (width / height).
    glm::mat4 ProjectionMatrix(float aspect) const;
    // Half the width and half the height of the view at a distance along it (the orthographic
    // ones at any distance). A fixed view isn't looked at.
    glm::vec2 HalfExtentAt(float distance, float aspect) const;
};

} // namespace kx
