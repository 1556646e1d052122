#pragma once
// The viewer build's Assimp converter: every format Assimp reads, converted to .glb. It puts
// itself in the converter list before main begins.
#include <filesystem>
#include <string>
#include <vector>

namespace kx {

// Adds the converter named "Assimp" to the list; true.
bool RegisterAssimpConverter();
// The lower-case extensions Assimp reads, in its order, each once, without .gltf and .glb.
std::vector<std::string> AssimpExtensions();
// Imports, repairs and exports one file; false with the reason for the user.
bool ConvertWithAssimp(const std::filesystem::path& source, const std::filesystem::path& output, std::string& error);

}  // namespace kx
