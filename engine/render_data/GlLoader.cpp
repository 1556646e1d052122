/*
 * Defines the OpenGL function pointers and fills them by name through a caller's lookup. The
 * function lists are macros that take another macro, so one list yields the definitions here and
 * the loading code further down. LoadGlContext runs the core step first and goes on to extensions
 * and GlFeatures only if each required function was found.
 */
#include "render_data/GlLoader.h"

#include <cstdlib>

#include "base/Log.h"

namespace kx {

// Pointers start as null, so an optional function can be tested before it is called.
#define KX_GL_DEFINE_POINTER(type, name) type name = nullptr;
KX_GL_REQUIRED_FUNCTIONS(KX_GL_DEFINE_POINTER)
KX_GL_OTHER_CORE_FUNCTIONS(KX_GL_DEFINE_POINTER)
KX_GL_EXTENSION_FUNCTIONS(KX_GL_DEFINE_POINTER)
#undef KX_GL_DEFINE_POINTER

GlFeatureFlags GlFeatures;

namespace {

template <typename Pointer>
Pointer Find(const GlProcLookup& lookup, const char* name) {
    // An empty lookup gives null, which LoadGl then reports as a missing function.
    GlProc proc = lookup ? lookup(name) : nullptr;
    return reinterpret_cast<Pointer>(proc);
}

bool Supported(const GlExtensionTest& test, const char* name) {
    return test && test(name);
}

const char* YesNo(bool on) {
    return on ? "yes" : "no";
}

} // namespace

// Loading continues after a miss, so one run logs the full set of missing required functions.
// Optional ones stay null without a message and don't affect the result.
bool LoadGl(const GlProcLookup& lookup) {
    bool ok = true;
#define KX_GL_LOAD_REQUIRED(type, name)                                 \
    name = Find<type>(lookup, #name);                                   \
    if (!name) {                                                        \
        Log(LogLevel::Error, "OpenGL function not available: %s", #name);       \
        ok = false;                                                     \
    }
    KX_GL_REQUIRED_FUNCTIONS(KX_GL_LOAD_REQUIRED)
#undef KX_GL_LOAD_REQUIRED

#define KX_GL_LOAD_OPTIONAL(type, name) name = Find<type>(lookup, #name);
    KX_GL_OTHER_CORE_FUNCTIONS(KX_GL_LOAD_OPTIONAL)
#undef KX_GL_LOAD_OPTIONAL
    return ok;
}

void LoadGlExtensions(const GlProcLookup& lookup, const GlExtensionTest& extensionSupported) {
#define KX_GL_LOAD_OPTIONAL(type, name) name = Find<type>(lookup, #name);
    KX_GL_EXTENSION_FUNCTIONS(KX_GL_LOAD_OPTIONAL)
#undef KX_GL_LOAD_OPTIONAL

    GlFeatureFlags flags;
    // The extension name alone is not enough: the entry points must have loaded too, so the flags
    // are computed after the pointers.
    flags.variable_rate_shading = Supported(extensionSupported, "GL_NV_shading_rate_image") &&
                                  glBindShadingRateImageNV && glShadingRateImagePaletteNV;
    flags.bindless_textures = Supported(extensionSupported, "GL_ARB_bindless_texture");
    flags.mesh_shaders = Supported(extensionSupported, "GL_NV_mesh_shader");
    flags.subgroups = Supported(extensionSupported, "GL_KHR_shader_subgroup");
    flags.indirect_count = Supported(extensionSupported, "GL_ARB_indirect_parameters") &&
                           glMultiDrawElementsIndirectCountARB;
    // Only the variable's presence counts, so KX_NO_INDIRECT_COUNT=0 also turns the feature off.
    if (std::getenv("KX_NO_INDIRECT_COUNT")) flags.indirect_count = false;
    GlFeatures = flags;

    Log(LogLevel::Info,
        "GPU features: variable rate shading %s, bindless textures %s, mesh shaders %s, "
        "subgroups %s, indirect count %s",
        YesNo(flags.variable_rate_shading), YesNo(flags.bindless_textures),
        YesNo(flags.mesh_shaders), YesNo(flags.subgroups), YesNo(flags.indirect_count));
}

// On false, the extension pointers and GlFeatures keep their earlier values.
bool LoadGlContext(const GlProcLookup& lookup, const GlExtensionTest& extensionSupported) {
    if (!LoadGl(lookup)) return false;
    LoadGlExtensions(lookup, extensionSupported);
    return true;
}

} // namespace kx
