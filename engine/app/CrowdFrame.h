#pragma once
// The crowd step's reading of another machine's shared crowd state.
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx {

// A shared "cr:" array as integers into `out`; false (the array ignored whole) when it isn't an
// array or any value isn't an integer within +-10^7 (100 km in centimetres).
bool SharedCrowdValues(const nlohmann::json& array, std::vector<int32_t>& out);

} // namespace kx
