#pragma once
// An OpenGL program of the renderer with its uniform-location cache, and the functions that
// compile and link programs from the embedded GLSL sources. Main thread only, with the OpenGL
// context current.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace kx {

class Shader {
public:
    // The cached location of a uniform, asking the driver once per name: -1 for a name the
    // program lacks (the driver ignores it). The cache is keyed by the name's text, so a
    // name built in a reused buffer never picks up another uniform's location.
    int Location(const char* name);
    int Location(std::string_view name);

    // Setters act on the program in use (call Use first).
    void SetMat3(const char* name, const glm::mat3& value);
    void SetMat4(const char* name, const glm::mat4& value);
    void SetVec2(const char* name, float x, float y);
    void SetVec3(const char* name, const glm::vec3& value);
    void SetVec4(const char* name, const glm::vec4& value);
    void SetInt(const char* name, int value);
    void SetUint(const char* name, uint32_t value);
    void SetFloat(const char* name, float value);

    void Use() const;
    // Deletes the program (when there is one) and empties the cache; the record can be
    // linked again afterwards.
    void Release();

    // Copies the current values of the destination's active uniforms from the source program
    // (plain ints, samplers, uints, floats, float and int vectors, mat3 and mat4); names the
    // source lacks keep the destination's values. The destination stays in use.
    static void CopyUniformsFrom(uint32_t destination, uint32_t source);

    // Number of names in the cache (for the overlay and tests).
    size_t CachedLocations() const { return uniforms_.size(); }

    uint32_t program = 0;   // 0 while not linked

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> uniforms_;
};

// One shader stage compiled from the embedded source `name` (GL_VERTEX_SHADER,
// GL_FRAGMENT_SHADER or GL_COMPUTE_SHADER), with `defines` placed right after its first line.
// Returns the shader object, or 0 after logging why.
uint32_t CompileGlShader(uint32_t stage, std::string_view name, std::string_view defines);

// Links a vertex + fragment program (both stages get the same define lines), or a compute
// program. False after logging the failure; a program that failed to link stays in the
// record so that Release deletes it.
bool LinkGlProgram(Shader& shader, std::string_view vertex, std::string_view fragment,
                   std::string_view defines);
bool LinkGlComputeProgram(Shader& shader, std::string_view compute, std::string_view defines = {});

} // namespace kx
