#pragma once
// The pieces of a virtual camera's evaluation (VirtualCamera::Evaluate, scene/Components.h) that
// the camera rig and the script tables share. Angles are degrees, pitch first; directions follow
// the camera's convention (yaw 0 along +X, positive pitch up).
#include <span>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;

// True when the entity exists and has a world transform whose translation is finite: its
// world position (and matrix, when asked).
bool TargetPose(const Scene& scene, entt::entity entity, glm::vec3& position, glm::mat4* world = nullptr);
// How far a smoothed value moves toward its goal in `dt` with the time constant `tau`: 1 when
// tau <= 0.
float DampFactor(float dt, float tau);
// The part of `error` a zone corrects this frame: nothing inside the dead half-width, the part
// beyond the soft half-width at once and the rest damped by `DampFactor(dt, tau)`.
float ZoneDamp(float error, float dead, float soft, float dt, float tau);
// (pitch, yaw) of a direction; a near-zero one counts as (0, 0, -1).
glm::vec2 DirectionToAngles(const glm::vec3& direction);
glm::vec3 AnglesToDirection(float pitch, float yaw);
// The Catmull-Rom point at t along the points (0..1; a loop wraps, an open path clamps).
glm::vec3 PathPoint(std::span<const glm::vec3> points, float t, bool loop);

} // namespace kx
