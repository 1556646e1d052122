#pragma once
// How much memory the engine's own process uses, for the performance figures scripts ask for.

namespace kx {

struct ProcessMemoryFigures {
    double working_set_mb = 0.0;       // memory resident now
    double peak_working_set_mb = 0.0;  // the most that has been resident
    double private_mb = 0.0;           // memory committed to this process alone
};

// The three figures in mebibytes (bytes / 1,048,576): here the resident set, its peak and the
// anonymous pages; all 0 when the system's counters can't be read. Any thread; nothing logged.
ProcessMemoryFigures ProcessMemoryMb();

} // namespace kx
