/*
 * Looks up embedded shader text by name and prepares it for the renderers. ExpandGlIncludes
 * splices included rows into a source through Find, calling itself for nested includes.
 * VulkanCompiles sorts rows by name and by the version text they start with. The lit-step
 * functions turn a list of step names into preprocessor lines.
 */
#include "shaders/ShaderTable.h"

#include <cstdlib>

#include "base/Log.h"

namespace kx {
namespace shaders {

const EmbeddedShader* Find(std::string_view name) {
    for (const EmbeddedShader& row : Table())
        if (row.name.size() == name.size() && row.name == name) return &row;
    return nullptr;
}

bool IsInclude(std::string_view name) {
    return name.size() >= 5 && name.substr(name.size() - 5) == ".glsl";
}

bool VulkanCompiles(const EmbeddedShader& row) {
    // The OpenGL-style programs the Vulkan renderer takes through the uniform rewrite.
    static constexpr std::string_view kRewritten[] = {
        "dof.frag", "dof_composite.frag", "fluid_smooth.frag", "fluid_sph.comp", "fluid_surface.frag",
        "focus.frag", "luminance.frag", "particle_keys.comp", "particle_sim.comp", "particle_sort.comp",
        "ssr_blur.frag", "ssr_composite.frag", "sss.frag", "volumetric_apply.frag"};
    if (IsInclude(row.name)) return false;
    if (row.source.starts_with("#version 460")) return true;
    // This test has to come before the plain "#version 450" one below, which is a prefix of it and
    // would otherwise accept every core-profile program.
    if (row.source.starts_with("#version 450 core")) {
        for (std::string_view name : kRewritten)
            if (row.name == name) return true;
        return false;
    }
    return row.source.starts_with("#version 450") && row.name != "tex_to_layer.comp";
}

} // namespace shaders

// Callers start with depth 0. Every line is written back with a newline, the last one too, so
// "a\n" comes out as "a\n\n".
std::string ExpandGlIncludes(std::string_view source, int depth) {
    std::string out;
    out.reserve(source.size() + 64);
    size_t pos = 0;
    while (pos <= source.size()) {
        size_t end = source.find('\n', pos);
        const bool last = end == std::string_view::npos;
        if (last) end = source.size();
        std::string_view line = source.substr(pos, end - pos);
        bool handled = false;
        // At depth 8 the directive is copied as ordinary text, which is what ends a file that
        // includes itself. A directive without two quotes is copied as well.
        if (line.size() >= 8 && line.substr(0, 8) == "#include" && depth < 8) {
            size_t q1 = line.find('"');
            size_t q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
            if (q2 != std::string_view::npos) {
                std::string_view name = line.substr(q1 + 1, q2 - q1 - 1);
                if (const EmbeddedShader* row = shaders::Find(name))
                    out += ExpandGlIncludes(row->source, depth + 1);
                else
                    Log(LogLevel::Error, "Shader include '%.*s' is not embedded", int(name.size()), name.data());
                handled = true;
            }
        }
        if (!handled) out.append(line);
        out += '\n';
        if (last) break;
        pos = end + 1;
    }
    return out;
}

namespace shaders {

// "sun,fog" gives just "#define KX_OFF_SUN 1". Names are compared exactly and spaces aren't
// trimmed, so " sun" matches nothing.
std::string LitStepDefines(std::string_view names) {
    static constexpr std::string_view kSteps[] = {"shadow", "sun",    "lamps",   "ambient", "maps",
                                                  "layers", "motion", "sprites", "vertex"};
    std::string defines;
    while (!names.empty()) {
        const size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        for (std::string_view step : kSteps)
            if (name == step) {
                defines += "#define KX_OFF_";
                // The shift to upper case works only for the letters a to z, so step names must
                // keep to those.
                for (char c : step) defines += char(c - 'a' + 'A');
                defines += " 1\n";
            }
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
    }
    return defines;
}

// The static string is filled on the first call; changing the environment variable later has no
// effect.
const std::string& LitStepsLeftOut() {
    static const std::string defines = [] {
        const char* v = std::getenv("KX_LIT_STEPS_OFF");
        return LitStepDefines(v ? v : "");
    }();
    return defines;
}

} // namespace shaders

} // namespace kx
