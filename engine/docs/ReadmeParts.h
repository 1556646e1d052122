#pragma once
// The parts of README.md's "What the engine doesn't do" that the engine's own constants say: the
// level's caps are written from the values the loader, the particle plan, the hair and the crowds
// refuse past, so a cap changed in the code shows in the README's test. The parts use the markers
// of ReferenceDocs.h.
#include <map>
#include <string>

namespace kx {

// The generated parts of README.md by name: "level-limits".
std::map<std::string, std::string> ReadmeParts();

// A count written as the README writes it: thousands grouped by commas ("262,144").
std::string GroupedCount(unsigned long long count);

// A byte size written in whole GiB or MiB ("1 GiB", "512 MiB").
std::string WholeBytes(unsigned long long bytes);

} // namespace kx
