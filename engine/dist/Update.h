#pragma once
// The self-updater's hand-over between the old and the new executable.
#include <string>
#include <vector>

namespace kx::update {

// Reads the process's own command line. Returns a negative value to let start-up go on, or an
// exit code (0 or more) that ProgramMain returns at once.
int ApplyPending();
// The same over given arguments (the program name first).
int ApplyPending(const std::vector<std::string>& args);

} // namespace kx::update
