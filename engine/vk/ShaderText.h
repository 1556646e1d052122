#pragma once
// Shader text for the Vulkan path: the source lookup (the embedded table, or a folder named by
// KX_SHADER_DIR), include expansion, and the rewrite of OpenGL-style loose uniforms.
#include <string>
#include <string_view>
#include <vector>

namespace kx::vk {

// The text of a source for the Vulkan path; an empty view when there is none. With
// KX_SHADER_DIR set and not empty, a file of that name in the folder is read once and takes the
// place of the table's row. Names that could leave the folder never reach the disk.
std::string_view ShaderSource(const std::string& name);

// `name` with its includes expanded, each file at most once per compile (`included` starts empty).
std::string ExpandIncludes(const std::string& name, std::vector<std::string>& included);

// Loose `uniform` declarations become members of one push-constant block `KxGlUniforms`, and
// every line starting "in " or "out " gets location 0. Never fails.
std::string GlUniformsToPushConstants(const std::string& source);

// The 64-bit FNV-1a key of the whole shader table (and the KX_SHADER_DIR name when set).
uint64_t ShaderTableKey();

// Whether a file name can be joined to a folder without leaving it: not empty, not "." or
// "..", no path separator, no NUL.
bool IsPlainFileName(std::string_view name);

} // namespace kx::vk
