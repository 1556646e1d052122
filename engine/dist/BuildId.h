#pragma once
// The running executable's build identity, for the version line and crash reports.
#include <cstdint>
#include <string>

namespace kx {

// The build id: "%08lX%04X%04X%02X...%02X%lX" of a 16-byte GUID (a 32-bit part, two 16-bit parts
// and eight bytes) and its age, 33 characters for an age below 16. Here the GUID is the first 16
// bytes of the executable's GNU build-id note in note order and the age is 1. Empty when the
// executable carries no note of 16 bytes or more. Also records the program database name.
std::string ReadBuildId();
// The id of a GUID given as its 16 bytes in order, and its age.
std::string FormatBuildId(const uint8_t (&guid)[16], uint32_t age);
// The program database name ReadBuildId found: the executable's ".gnu_debuglink" file name,
// without folders, at most 259 bytes; empty when there is none.
const char* ProgramDatabaseName();
// A program database path's part after its last "/" or "\" (the whole path without either).
std::string ProgramDatabaseFileName(const std::string& path);

} // namespace kx
