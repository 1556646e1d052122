#pragma once
// GLSL to SPIR-V with glslang, without a Vulkan device: the compile shared by the device layer
// and the web build's shader export.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kx::vk {

enum class ShaderStage { Vertex, Fragment, Compute, Task, Mesh };

// The stage a file name's last extension gives: vert, frag, task, mesh; anything else compute.
ShaderStage StageFromName(const std::string& name);

// Target environment: (Vulkan client 1.1/1.2/1.3, SPIR-V 1.3/1.5/1.6).
enum class SpirvTarget { Vulkan11, Vulkan12, Vulkan13 };

// Parses, links and generates SPIR-V. On failure returns false with `error` set to the
// compiler's log ("compiling" failures) or the linker's log; `linkFailed` says which.
bool CompileGlslToSpirv(const std::string& name, const std::string& text, const std::string& preamble,
                        SpirvTarget target, std::vector<uint32_t>& words, std::string& error,
                        bool* linkFailed = nullptr);

// Calls `visit` with each instruction of a module after its header: the opcode and the words
// that follow it. False when an instruction's word count runs off the end (or is 0).
bool ForEachInstruction(const std::vector<uint32_t>& words,
                        const std::function<void(uint32_t op, const uint32_t* operands, uint32_t count)>& visit);

// Links a vertex program to the fragment program it runs with: stores to the outputs the
// fragment program never reads are dropped, and the work only they needed goes with them (the
// driver gets a program it need not prune across stages itself; a software rasterizer otherwise
// works out every output of every vertex). The position and clip distances stay. False, with
// the words unchanged, when the optimizer refuses the program.
bool DropUnreadOutputs(std::vector<uint32_t>& vertex, const std::vector<uint32_t>& fragment, SpirvTarget target);

// The locations of the entry point's input variables, ascending (a vertex program: the
// attributes it reads).
std::vector<uint32_t> InputLocations(const std::vector<uint32_t>& words);

// The web build's compile of one table entry (see the --emit-spirv list format).
bool EmitSpirv(const std::string& name, const std::string& preamble, std::vector<uint32_t>& words,
               std::string& error, const std::vector<std::pair<std::string, std::string>>& replacements,
               bool separateSamplers, bool glUniforms);

// glslang's process state, counted: every Acquire is matched by one Release.
void AcquireGlslang();
void ReleaseGlslang();

} // namespace kx::vk
