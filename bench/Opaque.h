#pragma once
// A value the compiler can't know when it compiles the loop that uses it (a frame's time, say).
// Not benchmark::DoNotOptimize on the variable: with GCC 12, its "+m,r" operand on a float or
// double that holds a constant reads the variable's stack slot before the constant is stored
// there, and the variable comes back as whatever the slot held (0 in practice).
namespace bench {

template <class T> T Opaque(T value) {
    volatile T kept = value;
    return kept;
}

} // namespace bench
