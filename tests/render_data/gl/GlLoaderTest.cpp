// Loading the OpenGL entry points through made-up drivers (no context needed). Later tests that
// draw open a window, whose Create loads the real entry points again.
#include "render_data/GlLoader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs the OpenGL loader against lookups built from lambdas, so which entry points and extensions
// exist is decided by each test. A lookup answers a listed name with null and other names with the
// address of one empty function, which is enough because the tests compare the loaded pointers
// with null and don't call through them. Results are read from three places: the captured stderr,
// the global function pointers and the global feature flags. Those globals outlive a load, so a
// check made after several loads sees what the last one left.
void Dummy() {}

// A driver that has every entry point except the listed ones.
kx::GlProcLookup DriverWithout(std::set<std::string> missing, std::vector<std::string>* asked) {
    // The list of missing names moves into the lambda, but `asked` stays a plain pointer: the
    // vector must outlive the lookup. Null turns recording off.
    return [missing = std::move(missing), asked](const char* name) -> kx::GlProc {
        // Recorded before the answer is chosen, so names reported missing appear in the list too.
        if (asked) asked->emplace_back(name);
        return missing.count(name) ? nullptr : &Dummy;
    };
}

kx::GlExtensionTest Extensions(std::set<std::string> supported) {
    return [supported = std::move(supported)](const char* name) { return supported.count(name) > 0; };
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(GlLoader, ReportsEveryMissingRequiredEntryPoint) {
    std::vector<std::string> asked;
    testing::internal::CaptureStderr();
    const bool ok = kx::LoadGl(DriverWithout({"glBlitFramebuffer", "glBindSampler", "glCreateTextures"}, &asked));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    // Three names are missing but two messages are expected, since glCreateTextures is optional.
    EXPECT_EQ(Occurrences(log, "OpenGL function not available: "), 2u) << log;
    EXPECT_NE(log.find("[Quillmoor] error OpenGL function not available: glBlitFramebuffer"), std::string::npos);
    EXPECT_NE(log.find("OpenGL function not available: glBindSampler"), std::string::npos);
    EXPECT_EQ(kx::glBlitFramebuffer, nullptr);
    EXPECT_EQ(kx::glCreateTextures, nullptr);  // not required: absent without a message
    EXPECT_NE(kx::glClear, nullptr);

    // The required ones are asked for first, in their order; then the rest of the core set.
    ASSERT_GT(asked.size(), 144u);
    EXPECT_EQ(asked.front(), "glClear");
    EXPECT_EQ(asked[1], "glClearColor");
    // Index 143 is the 144th request. This name is itself missing, yet more requests follow it, so
    // a failed lookup doesn't end the loading.
    EXPECT_EQ(asked[143], "glBindSampler");
    // The set drops duplicates, so equal sizes mean no name was looked up twice.
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());

    testing::internal::CaptureStderr();
    EXPECT_TRUE(kx::LoadGl(DriverWithout({}, nullptr)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(kx::glCreateTextures, nullptr);
}

TEST(GlLoader, ExtensionFlagsNeedTheExtensionAndItsEntryPoints) {
    const std::set<std::string> all = {"GL_NV_shading_rate_image", "GL_ARB_bindless_texture",
                                       "GL_NV_mesh_shader", "GL_KHR_shader_subgroup",
                                       "GL_ARB_indirect_parameters"};
    struct Case {
        const char* what;
        std::set<std::string> missingProcs;
        std::set<std::string> extensions;
        bool noIndirectCountEnv;
        const char* line;
    };
    // Order matters: the flag checks after the loop rely on the last case.
    const Case cases[] = {
        {"everything", {}, all, false,
         "GPU features: variable rate shading yes, bindless textures yes, mesh shaders yes, "
         "subgroups yes, indirect count yes"},
        {"nothing", {}, {}, false,
         "GPU features: variable rate shading no, bindless textures no, mesh shaders no, "
         "subgroups no, indirect count no"},
        {"palette entry point missing", {"glShadingRateImagePaletteNV"}, all, false,
         "variable rate shading no, bindless textures yes"},
        {"count entry point missing", {"glMultiDrawElementsIndirectCountARB"}, all, false,
         "indirect count no"},
        {"KX_NO_INDIRECT_COUNT=0", {}, all, true, "subgroups yes, indirect count no"},
    };
    for (const Case& c : cases) {
        // The value "0" still switches the feature off; it doesn't read as "false".
        if (c.noIndirectCountEnv) setenv("KX_NO_INDIRECT_COUNT", "0", 1);
        testing::internal::CaptureStderr();
        kx::LoadGlExtensions(DriverWithout(c.missingProcs, nullptr), Extensions(c.extensions));
        const std::string log = testing::internal::GetCapturedStderr();
        // Cleared before the checks so the setting can't leak into a later case or test.
        unsetenv("KX_NO_INDIRECT_COUNT");
        EXPECT_NE(log.find(c.line), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(Occurrences(log, "[Quillmoor] info  GPU features: "), 1u) << c.what;
    }
    EXPECT_FALSE(kx::GlFeatures.indirect_count);
    // An earlier case turned this flag off, so true here shows that each load sets it afresh.
    EXPECT_TRUE(kx::GlFeatures.variable_rate_shading);
}

} // namespace
