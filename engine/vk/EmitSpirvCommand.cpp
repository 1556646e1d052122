// --emit-spirv OUT_DIR LIST: the web build's shaders compiled ahead of time.
#include "vk/EmitSpirvCommand.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "vk/ShaderText.h"
#include "vk/Spirv.h"

namespace kx {
namespace {

// One word of a "replace" line: plain up to the next blank, or double-quoted with backslash
// escapes. False when no word is there or a quote is not closed.
bool ReadWord(const std::string& line, size_t& pos, std::string& out) {
    // On success pos is left just past the word, so a second call reads the next one. A backslash
    // escapes only inside quotes: "a \"b\"" reads as a "b", while a plain word keeps its
    // backslashes.
    out.clear();
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) return false;
    if (line[pos] != '"') {
        while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') out += line[pos++];
        return true;
    }
    ++pos;
    while (pos < line.size()) {
        char c = line[pos++];
        if (c == '"') return true;
        if (c == '\\' && pos < line.size()) c = line[pos++];
        out += c;
    }
    return false;
}

} // namespace

int EmitSpirvCommand(const std::string& outFolder, const std::string& listPath) {
    std::ifstream list(listPath);
    if (!list) {
        Log(LogLevel::Error, "--emit-spirv: can't read %s", listPath.c_str());
        return 1;
    }
    std::error_code ec;
    // The error code keeps this from throwing. A folder that can't be made shows up below, when
    // the files in it can't be written.
    std::filesystem::create_directories(outFolder, ec);
    // Both settings build up as the list is read and are never reset, so each affects only the
    // shader lines after it.
    bool separate = false;
    std::vector<std::pair<std::string, std::string>> replacements;
    int written = 0, failed = 0;
    std::string line;
    while (std::getline(list, line)) {
        // ReadWord ends a plain word only at a space or tab, so the carriage return of a CRLF list
        // would become part of the replacement.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 17, "samplers separate") == 0) {
            separate = true;
            continue;
        }
        // Handled before comments are cut, so a replacement may contain '#', as in a preprocessor
        // line.
        if (line.compare(0, 8, "replace ") == 0) {
            size_t pos = 8;
            std::string from, to;
            if (ReadWord(line, pos, from) && ReadWord(line, pos, to)) replacements.emplace_back(from, to);
            continue;
        }
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string output, shader, token;
        // Blank lines, comments and lines with a single word count neither as written nor as
        // failed.
        if (!(words >> output >> shader)) continue;
        std::string preamble;
        bool glUniforms = false;
        while (words >> token) {
            // Splits at the first '=': A=3 becomes "#define A 3" and a bare A becomes "#define A
            // 1". Only the bare KX_GL_UNIFORMS sets the flag below; with a value it is just a
            // define.
            size_t eq = token.find('=');
            if (eq == std::string::npos) preamble += "#define " + token + " 1\n";
            else preamble += "#define " + token.substr(0, eq) + " " + token.substr(eq + 1) + "\n";
            if (token == "KX_GL_UNIFORMS") glUniforms = true;
        }
        std::string error;
        std::vector<uint32_t> spirv;
        // The output name is joined to OUT_DIR: it must stay a plain file name in that folder.
        bool ok = vk::IsPlainFileName(output + ".spv");
        if (!ok) error = "the output name must be a plain file name";
        else if (!vk::IsPlainFileName(shader)) {
            ok = false;
            error = "no shader " + shader;
        }
        if (ok) ok = vk::EmitSpirv(shader, preamble, spirv, error, replacements, separate, glUniforms);
        if (ok) {
            const std::filesystem::path file = std::filesystem::path(outFolder) / (output + ".spv");
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(spirv.data()), std::streamsize(spirv.size() * 4));
            // Closed before the test because buffered bytes may fail to reach the disk only at
            // this point.
            out.close();
            if (!out) {
                ok = false;
                error = "can't write " + file.string();
            }
        }
        if (ok) {
            ++written;
        } else {
            // A failed shader doesn't stop the list: the rest are still compiled, and the exit
            // code reports the failure at the end.
            ++failed;
            Log(LogLevel::Error, "--emit-spirv: %s (%s):\n%s", output.c_str(), shader.c_str(), error.c_str());
        }
    }
    Log(LogLevel::Info, "--emit-spirv: %d shaders, %d failed", written, failed);
    return failed > 0 ? 1 : 0;
}

} // namespace kx
