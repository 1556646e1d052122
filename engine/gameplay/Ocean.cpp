#include "gameplay/Ocean.h"

namespace kx {

namespace {

constexpr float kNoSurface = -1e9f;

} // namespace

// No waves displace the surface yet.
float Ocean::HeightAt(float, float) const { return active ? level : kNoSurface; }

glm::vec3 Ocean::NormalAt(float, float) const { return glm::vec3(0.0f, 1.0f, 0.0f); }

glm::vec3 Ocean::Sample(float, float) const { return glm::vec3(0.0f); }

} // namespace kx
