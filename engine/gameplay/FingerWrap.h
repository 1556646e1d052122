#pragma once
// Finger wrapping around held meshes, one record per hand.
#include <cstdint>
#include <vector>

namespace kx {

struct FingerWrap {
    int32_t held_mesh = -1;
    double last_time = -1.0;
    float amount = 0.0f;
    float target = 0.0f;
    std::vector<float> curls;
    std::vector<float> joint_angles;
};

} // namespace kx
