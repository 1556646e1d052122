#pragma once
// Small helpers shared by the input sources: ASCII case folding, failure messages and JSON
// numbers that become integers. Not part of the input system's face.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace kx::input_detail {

inline std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Stores a failure's message when the caller wants it; returns false.
inline bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// A number as an int32: clamped to the integer's range first, then truncated.
inline int32_t ClampToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

} // namespace kx::input_detail
