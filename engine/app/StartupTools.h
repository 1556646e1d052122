#pragma once
// The start-up tools that run before any engine system and end the process.
#include <string>

namespace kx {

// --cook / --cook-astc: every argument from `first` on is a level to cook. Returns the exit code.
int CookCommand(int argc, char** argv, int first);
int CookAstcCommand(int argc, char** argv, int first);

} // namespace kx
