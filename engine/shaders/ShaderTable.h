#pragma once
// The engine's GLSL sources, compiled into the program as text: one row per file of
// engine/shaders, sorted by name. Both renderers take their shader text from here.
#include <span>
#include <string>
#include <string_view>

namespace kx {

// One row: the file name with its extension, and the file's whole text (exact byte lengths).
struct EmbeddedShader {
    std::string_view name;
    std::string_view source;
};

namespace shaders {

// Every row, sorted by name in ascending byte order.
std::span<const EmbeddedShader> Table();

// The first row whose name equals `name`; null when there is none.
const EmbeddedShader* Find(std::string_view name);

// Whether the row is an include (".glsl"), never compiled alone.
bool IsInclude(std::string_view name);

// Whether the Vulkan renderer compiles the row: the "#version 460" sources, the "#version 450"
// compute shaders both renderers share (not tex_to_layer.comp, the OpenGL renderer's), and the
// few OpenGL-style programs it takes through the uniform rewrite. Other OpenGL-style rows
// (gl_VertexID, loose uniforms) are the OpenGL renderer's alone.
bool VulkanCompiles(const EmbeddedShader& row);

// The lit program's steps a measurement leaves out: the comma-separated names of
// KX_LIT_STEPS_OFF ("shadow", "sun", "lamps", "ambient", "maps"; and what the program keeps
// around them: "layers" the surface's layers, "motion" the motion vectors, "sprites" the sprite
// batch's flat inputs, "vertex" the vertex stage's morphs, skins, sprites and material motion) as "#define KX_OFF_<NAME> 1" lines, read once; empty when it is unset. What a step costs is the lit pass with it over the
// lit pass without it; the picture is then not the engine's.
const std::string& LitStepsLeftOut();

// The same from a given list (unknown names are left out).
std::string LitStepDefines(std::string_view names);

} // namespace shaders

// The OpenGL path's include expansion: "#include" at the very start of a line, a missing
// include is reported and dropped, files repeat, and nesting stops at 8 levels.
std::string ExpandGlIncludes(std::string_view source, int depth);

} // namespace kx
