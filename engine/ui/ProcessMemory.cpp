/*
 * Reads the process's three memory counters from the platform layer in bytes and scales each to
 * mebibytes, so 3,145,728 bytes give 3.0.
 */
#include "ui/ProcessMemory.h"

#include "platform/Platform.h"

namespace kx {

ProcessMemoryFigures ProcessMemoryMb() {
    constexpr double kPerMebibyte = 1.0 / 1048576.0;
    const platform::ProcessMemory memory = platform::ReadProcessMemory();
    return {static_cast<double>(memory.resident) * kPerMebibyte,
            static_cast<double>(memory.peak_resident) * kPerMebibyte,
            static_cast<double>(memory.private_bytes) * kPerMebibyte};
}

} // namespace kx
