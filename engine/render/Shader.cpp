/*
 * Turns embedded GLSL text into linked OpenGL programs and feeds their uniforms. A link function
 * compiles its stages through CompileGlShader, stores the program id in the Shader record and
 * reports failure by log and return value. After Use, the setters resolve names through Location,
 * whose cache holds locations of the current program, so Release must come before the same record
 * is linked again. CopyUniformsFrom works on bare program ids and bypasses that cache.
 */
#include "render/Shader.h"

#include <algorithm>
#include <string>
#include <vector>

#include <glm/gtc/type_ptr.hpp>

#include "base/Log.h"
#include "render_data/GlLoader.h"
#include "shaders/ShaderTable.h"

namespace kx {

namespace {

constexpr GLsizei kInfoLogBytes = 4096;

std::string ProgramLog(GLuint program) {
    std::vector<char> log(kInfoLogBytes, '\0');
    GLsizei length = 0;
    glGetProgramInfoLog(program, kInfoLogBytes, &length, log.data());
    // The reported length excludes the terminator and is clamped to 0..4095, so a driver that
    // writes nothing yields an empty string.
    return std::string(log.data(), static_cast<size_t>(std::max<GLsizei>(0, std::min(length, kInfoLogBytes - 1))));
}

// The "%.*s" precision must be an int; it bounds the print, since a string_view need not end in a
// zero byte.
int Size(std::string_view text) {
    return static_cast<int>(text.size());
}

} // namespace

uint32_t CompileGlShader(uint32_t stage, std::string_view name, std::string_view defines) {
    const EmbeddedShader* row = shaders::Find(name);
    if (!row) {
        Log(LogLevel::Error, "Shader '%.*s' is not embedded", Size(name), name.data());
        return 0;
    }
    const GLuint shader = glCreateShader(stage);
    if (shader == 0) {
        Log(LogLevel::Error, "Compiling %.*s:\n%s", Size(name), name.data(), "the driver made no shader object");
        return 0;
    }
    // "#include" is 8 characters long, so shorter sources skip the search. Sources without the
    // directive are copied unchanged.
    std::string text = row->source.size() >= 8 && row->source.find("#include") != std::string_view::npos
                           ? ExpandGlIncludes(row->source, 0)
                           : std::string(row->source);
    if (!defines.empty()) {
        // GLSL wants #version ahead of other code, so the defines go behind the first newline:
        // after "#version 450\n" the newline is at 12 and the insertion at 13. The text goes in as
        // given, so the last define must bring its own newline or it merges with the following
        // source line.
        const size_t newline = text.find('\n');
        text.insert(newline == std::string::npos ? 0 : newline + 1, defines);
    }
    const GLchar* source = text.c_str();
    const GLint length = static_cast<GLint>(text.size());
    glShaderSource(shader, 1, &source, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;

    std::vector<char> log(kInfoLogBytes, '\0');
    GLsizei written = 0;
    glGetShaderInfoLog(shader, kInfoLogBytes, &written, log.data());
    // Keeps the "%s" below inside the buffer even when the log fills it.
    log[kInfoLogBytes - 1] = '\0';
    Log(LogLevel::Error, "Compiling %.*s:\n%s", Size(name), name.data(), log.data());
    glDeleteShader(shader);
    return 0;
}

bool LinkGlProgram(Shader& shader, std::string_view vertex, std::string_view fragment, std::string_view defines) {
    const GLuint vs = CompileGlShader(GL_VERTEX_SHADER, vertex, defines);
    const GLuint fs = CompileGlShader(GL_FRAGMENT_SHADER, fragment, defines);
    // Both stages are compiled before this test, so one attempt logs the errors of both. The stage
    // that did compile is deleted here because no program owns it yet.
    if (vs == 0 || fs == 0) {
        if (vs) glDeleteShader(vs);
        if (fs) glDeleteShader(fs);
        return false;
    }
    const GLuint program = glCreateProgram();
    shader.program = program;
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    // An attached shader is only marked for deletion; the driver frees it once the program goes,
    // so deleting the program later is enough.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE) return true;
    const std::string log = ProgramLog(program);
    Log(LogLevel::Error, "Linking %.*s + %.*s:\n%s", Size(vertex), vertex.data(), Size(fragment), fragment.data(),
        log.c_str());
    return false;
}

bool LinkGlComputeProgram(Shader& shader, std::string_view compute, std::string_view defines) {
    const GLuint cs = CompileGlShader(GL_COMPUTE_SHADER, compute, defines);
    if (cs == 0) return false;
    const GLuint program = glCreateProgram();
    shader.program = program;
    glAttachShader(program, cs);
    glLinkProgram(program);
    glDeleteShader(cs);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == GL_TRUE) return true;
    const std::string log = ProgramLog(program);
    Log(LogLevel::Error, "Linking %.*s:\n%s", Size(compute), compute.data(), log.c_str());
    return false;
}

int Shader::Location(std::string_view name) {
    if (program == 0) return -1;   // nothing is cached before the program exists
    // TextHash and equal_to<> are transparent, so a hit is found from the view without building a
    // string.
    auto it = uniforms_.find(name);
    if (it != uniforms_.end()) return it->second;
    // The view may lack a terminator, which glGetUniformLocation needs; the copy supplies it and
    // then serves as the cache key.
    const std::string key(name);
    const GLint location = glGetUniformLocation(program, key.c_str());
    // A result of -1 is stored too, so a missing name costs one driver query, not one per frame.
    uniforms_.emplace(key, location);
    return location;
}

int Shader::Location(const char* name) {
    return name ? Location(std::string_view(name)) : -1;
}

// GL_FALSE means no transpose: glm stores matrices column by column, as OpenGL expects.
void Shader::SetMat3(const char* name, const glm::mat3& value) {
    glUniformMatrix3fv(Location(name), 1, GL_FALSE, glm::value_ptr(value));
}
void Shader::SetMat4(const char* name, const glm::mat4& value) {
    glUniformMatrix4fv(Location(name), 1, GL_FALSE, glm::value_ptr(value));
}
void Shader::SetVec2(const char* name, float x, float y) { glUniform2f(Location(name), x, y); }
void Shader::SetVec3(const char* name, const glm::vec3& value) { glUniform3fv(Location(name), 1, glm::value_ptr(value)); }
void Shader::SetVec4(const char* name, const glm::vec4& value) { glUniform4fv(Location(name), 1, glm::value_ptr(value)); }
void Shader::SetInt(const char* name, int value) { glUniform1i(Location(name), value); }
void Shader::SetUint(const char* name, uint32_t value) { glUniform1ui(Location(name), value); }
void Shader::SetFloat(const char* name, float value) { glUniform1f(Location(name), value); }

void Shader::Use() const { glUseProgram(program); }

// Locations are valid for one program only, so the cache is emptied together with the id. A second
// call finds program 0 and deletes nothing.
void Shader::Release() {
    if (program != 0) glDeleteProgram(program);
    program = 0;
    uniforms_.clear();
}

void Shader::CopyUniformsFrom(uint32_t destination, uint32_t source) {
    if (destination == 0 || source == 0) return;
    // glUniform* writes to the program in use, while glGetUniform* takes its program as an
    // argument, so only the destination is bound.
    glUseProgram(destination);
    GLint count = 0;
    glGetProgramiv(destination, GL_ACTIVE_UNIFORMS, &count);
    for (GLint index = 0; index < count; ++index) {
        char raw[256] = {};
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(destination, static_cast<GLuint>(index), sizeof(raw), &length, &size, &type, raw);
        std::string base(raw, static_cast<size_t>(std::max<GLsizei>(0, std::min<GLsizei>(length, sizeof(raw) - 1))));
        // Built-in uniforms have no location that could be set.
        if (base.rfind("gl_", 0) == 0) continue;
        // Arrays are reported once, as their first element. "lights[0]" with size 4 is cut to
        // "lights" and expanded to "lights[0]" through "lights[3]", since each element is read
        // separately. With size 1 the bare name still resolves to the first element.
        if (base.size() >= 3 && base.compare(base.size() - 3, 3, "[0]") == 0) base.resize(base.size() - 3);
        std::vector<std::string> names;
        if (size < 2) names.push_back(base);
        else
            for (GLint k = 0; k < size; ++k) names.push_back(base + "[" + std::to_string(k) + "]");
        for (const std::string& n : names) {
            // The same name may sit at different locations in the two programs, so each is asked.
            // Members of uniform blocks have no location and are skipped as -1.
            const GLint from = glGetUniformLocation(source, n.c_str());
            const GLint to = glGetUniformLocation(destination, n.c_str());
            if (from < 0 || to < 0) continue;
            GLint iv[4] = {};
            GLuint uv[1] = {};
            // Sixteen floats hold the largest case, a mat4.
            GLfloat fv[16] = {};
            // The type is the destination's and selects both the read and the write.
            switch (type) {
            case GL_INT:
            // A sampler's value is its texture unit number, so it copies as a plain int.
            case GL_SAMPLER_2D:
                glGetUniformiv(source, from, iv);
                glUniform1iv(to, 1, iv);
                break;
            case GL_UNSIGNED_INT:
                glGetUniformuiv(source, from, uv);
                glUniform1uiv(to, 1, uv);
                break;
            case GL_FLOAT: glGetUniformfv(source, from, fv); glUniform1fv(to, 1, fv); break;
            case GL_FLOAT_VEC2: glGetUniformfv(source, from, fv); glUniform2fv(to, 1, fv); break;
            case GL_FLOAT_VEC3: glGetUniformfv(source, from, fv); glUniform3fv(to, 1, fv); break;
            case GL_FLOAT_VEC4: glGetUniformfv(source, from, fv); glUniform4fv(to, 1, fv); break;
            case GL_INT_VEC2: glGetUniformiv(source, from, iv); glUniform2iv(to, 1, iv); break;
            case GL_INT_VEC3: glGetUniformiv(source, from, iv); glUniform3iv(to, 1, iv); break;
            case GL_INT_VEC4: glGetUniformiv(source, from, iv); glUniform4iv(to, 1, iv); break;
            case GL_FLOAT_MAT3: glGetUniformfv(source, from, fv); glUniformMatrix3fv(to, 1, GL_FALSE, fv); break;
            case GL_FLOAT_MAT4: glGetUniformfv(source, from, fv); glUniformMatrix4fv(to, 1, GL_FALSE, fv); break;
            // Other types, such as bools or other sampler kinds, keep the destination's value.
            default: break;
            }
        }
    }
}

} // namespace kx
