#pragma once
// --emit-spirv OUT_DIR LIST: the web build's shaders compiled ahead of time, before any engine
// system starts.
#include <string>

namespace kx {

// Compiles every shader the list names into OUT_DIR; returns the process exit code.
int EmitSpirvCommand(const std::string& outFolder, const std::string& listPath);

} // namespace kx
