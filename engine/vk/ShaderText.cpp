/*
 * Turns a shader's name into text that a Vulkan GLSL compiler can take, and hashes the embedded
 * table. ExpandIncludes fetches each file through ShaderSource and calls itself for nested ones;
 * GlUniformsToPushConstants then works on the joined text, line by line, without parsing GLSL. The
 * state shared between calls is the map of files read from the folder, which is filled under a
 * lock and never emptied.
 */
#include "vk/ShaderText.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/Files.h"
#include "base/Log.h"
#include "shaders/ShaderTable.h"

namespace kx::vk {
namespace {

// The engine-wide start value of change hashes; changing it invalidates stored caches.
constexpr uint64_t kHashStart = 0x51c3f00d2026a5b7ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Carries on from `h`, so several calls hash as one run of bytes. The loop variable is unsigned so
// that bytes above 127 aren't sign-extended, which would make the hash depend on the platform's
// char.
void HashBytes(uint64_t& h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kFnvPrime;
    }
}

// Takes no lock itself; the caller must hold one. Map entries don't move when others are added,
// which keeps the views that ShaderSource returns valid.
std::map<std::string, std::string>& SourceCache() {
    static std::map<std::string, std::string> cache;
    return cache;
}

} // namespace

bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

std::string_view ShaderSource(const std::string& name) {
    const char* dir = std::getenv("KX_SHADER_DIR");
    if (dir && *dir && IsPlainFileName(name)) {
        // Pipelines are made side by side: one reader of the folder at a time.
        static std::mutex lock;
        const std::lock_guard<std::mutex> held(lock);
        auto& cache = SourceCache();
        auto it = cache.find(name);
        // A file is read once per process, so later edits on disk aren't seen. A failed read isn't
        // stored: the next lookup tries the folder again and meanwhile the table's row is used.
        if (it != cache.end()) return it->second;
        std::string text;
        if (ReadWholeFile(std::string(dir) + "/" + name, text)) {
            Log(LogLevel::Info, "Vulkan: %s from %s", name.c_str(), dir);
            return cache.emplace(name, std::move(text)).first->second;
        }
    }
    if (const EmbeddedShader* row = shaders::Find(name)) return row->source;
    return {};
}

std::string ExpandIncludes(const std::string& name, std::vector<std::string>& included) {
    for (const std::string& n : included)
        if (n == name) return {};
    // Recorded before the text is read, so a file that includes itself, directly or through
    // others, expands to nothing the second time instead of recursing for ever.
    included.push_back(name);
    std::string_view text = ShaderSource(name);
    if (text.empty()) return {};
    std::string out;
    out.reserve(text.size() + 64);
    size_t pos = 0;
    while (true) {
        size_t end = text.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        size_t at = line.size() > 9 ? line.find("#include \"") : std::string_view::npos;
        bool include = at != std::string_view::npos;
        // Only blanks may stand before the directive, so a commented-out "// #include" stays
        // ordinary text.
        for (size_t i = 0; include && i < at; ++i)
            if (line[i] != ' ' && line[i] != '\t') include = false;
        if (include) {
            // Skips the ten characters of the directive and its opening quote. For `#include
            // "a.glsl"` at column 0, start is 10 and close is 16. With no closing quote the rest
            // of the line is the name.
            size_t start = at + 10;
            size_t close = line.find('"', start);
            if (close == std::string_view::npos) close = line.size();
            out += ExpandIncludes(std::string(line.substr(start, close - start)), included);
        } else {
            out.append(line);
        }
        // Also added after a last line that had none: "a\nb" becomes "a\nb\n".
        out += '\n';
        if (last) break;
        pos = end + 1;
    }
    return out;
}

// Collects the uniforms while copying the other lines to `body`, then inserts the block. "uniform
// float a, b;" leaves the body and becomes the members a_ and b_, with "#define a kxGlUniforms.a_"
// and the same for b, so code that uses the plain names still compiles.
std::string GlUniformsToPushConstants(const std::string& source) {
    std::string body, members, defines;
    size_t pos = 0;
    while (true) {
        size_t end = source.find('\n', pos);
        const bool last = end == std::string::npos;
        if (last) end = source.size();
        std::string line = source.substr(pos, end - pos);
        // Matches only at column 0. Samplers, images and declarations with a brace are left as
        // they are, since opaque types can't live in a push-constant block.
        const bool uniform = line.size() >= 8 && line.compare(0, 8, "uniform ") == 0 &&
                             line.find("sampler") == std::string::npos &&
                             line.find("image") == std::string::npos &&
                             line.find('{') == std::string::npos;
        if (uniform) {
            size_t space = line.find(' ', 8);
            if (space != std::string::npos) {
                std::string type = line.substr(8, space - 8);
                size_t semi = line.find(';', space);
                std::string names = line.substr(space + 1, semi == std::string::npos ? std::string::npos : semi - space - 1);
                size_t p = 0;
                while (true) {
                    size_t comma = names.find(',', p);
                    std::string piece = names.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
                    size_t a = piece.find_first_not_of(' ');
                    size_t b = piece.find_last_not_of(' ');
                    if (a != std::string::npos) {
                        std::string n = piece.substr(a, b - a + 1);
                        members += "  " + type + " " + n + "_;\n";
                        defines += "#define " + n + " kxGlUniforms." + n + "_\n";
                    }
                    if (comma == std::string::npos) break;
                    p = comma + 1;
                }
            }
        } else if (line.compare(0, 3, "in ") == 0 || line.compare(0, 4, "out ") == 0) {
            body += "layout(location = 0) " + line + "\n";
        } else {
            body += line + "\n";
        }
        if (last) break;
        pos = end + 1;
    }
    // GLSL doesn't allow a block with no members, so a shader without loose uniforms gets a dummy
    // one.
    if (members.empty()) members = "  int unused_;\n";
    std::string block = "layout(push_constant) uniform KxGlUniforms {\n" + members + "} kxGlUniforms;\n" + defines;
    size_t nl = body.find('\n');
    if (nl == std::string::npos) return block + body;
    // Goes after the first line because #version must come before any other code. The defines
    // follow the block and precede the rest, so each use in the body is rewritten.
    return body.substr(0, nl + 1) + block + body.substr(nl + 1);
}

uint64_t ShaderTableKey() {
    // Keeps the boundaries in the hash: without it the pairs "ab", "c" and "a", "bc" would give
    // the same key. The byte 0xff never occurs in UTF-8 text.
    const std::string_view sep("\xff", 1);
    // The embedded table is fixed for the build: hashed once.
    static const uint64_t table = [&sep] {
        uint64_t t = kHashStart;
        for (const EmbeddedShader& row : shaders::Table()) {
            HashBytes(t, row.name);
            HashBytes(t, sep);
            HashBytes(t, row.source);
            HashBytes(t, sep);
        }
        return t;
    }();
    uint64_t h = table;
    // Only the folder's name goes in, not its files, so editing a shader there leaves this key as
    // it was.
    if (const char* dir = std::getenv("KX_SHADER_DIR")) {
        HashBytes(h, dir);
        HashBytes(h, sep);
    }
    return h;
}

} // namespace kx::vk
