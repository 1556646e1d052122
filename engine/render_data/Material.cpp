/*
 * Answers what drawing code needs to know of a material: whether it blends or transmits, whether
 * it uses an extra surface feature, and whether its graph text may enter a shader. PackExtras
 * stores MaterialHasExtras' answer beside the numbers. The functions only read their arguments and
 * share no state.
 */
#include "render_data/Material.h"

#include "render_data/Texture.h"

namespace kx {

namespace {

bool CharAllowedInGraph(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_': case ' ': case '.': case ',': case ';': case ':': case '+': case '-': case '*': case '/':
        case '%': case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>': case '=':
        case '!': case '?': case '&': case '|': case '^': case '~':
            return true;
        default:
            return false;
    }
}

} // namespace


bool BlendsOrTransmits(const Material* m) { return m && (m->alpha_mode == 2 || m->transmission > 0.0f); }

bool MaterialHasExtras(const Material& m) {
    // The height texture is tested too because height_scale defaults to 0.05, so the scale alone
    // would count every plain material.
    return m.clearcoat > 0.0f || m.sheen_color != glm::vec3(0.0f) || m.anisotropy > 0.0f || m.subsurface > 0.0f ||
           m.thin > 0.0f || (m.height_texture && m.height_scale > 0.0f) || !m.graph.empty();
}

bool GraphTextIsSafe(const std::string& text) {
    if (text.empty() || text.size() > kMaxGraphText) return false;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!CharAllowedInGraph(c)) return false;
        // '/' and '*' each pass the character test, so comments are caught here as pairs.
        if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) return false;
        if (c == '{') ++depth;
        // Failing below zero rejects "}{", whose final depth of 0 would otherwise look balanced.
        if (c == '}' && --depth < 0) return false;
    }
    return depth == 0;
}

std::array<glm::vec4, 4> PackExtras(const Material& m) {
    const bool any = MaterialHasExtras(m);
    return {glm::vec4(m.clearcoat, m.clearcoat_roughness, m.sheen_roughness, m.anisotropy),
            glm::vec4(m.sheen_color, m.anisotropy_rotation),
            glm::vec4(m.subsurface, m.subsurface_radius, m.thin, any ? 1.0f : 0.0f), glm::vec4(m.thin_color, 0.0f)};
}

} // namespace kx
