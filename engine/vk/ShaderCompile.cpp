// Run-time compilation of the embedded GLSL into shader modules.
#include <chrono>

#include "core/Log.h"
#include "vk/Context.h"
#include "vk/ShaderText.h"
#include "vk/Spirv.h"

namespace kx::vk {

std::string Context::ShaderPreamble(const std::string& defines) const {
    std::string p = defines;
    if (!descriptorIndexing) p += "#define KX_FIXED_TEXTURES " + std::to_string(4096) + "\n";
    if (!clipDistances) p += "#define KX_NO_CLIP_DISTANCE 1\n";
    if (lean) p += "#define KX_LEAN 1\n";
    if (lean && halfFloats) p += "#define KX_HALF 1\n";
    if (singleTarget) p += "#define KX_SINGLE_TARGET 1\n";
    if (lean && singleTarget) p += "#define KX_VERTEX_LAMPS 1\n#define KX_MOBILE 1\n";
    if (sceneSamples != 1) p += "#define KX_MSAA 1\n";
    if (fragmentVotes) p += "#define KX_FRAGMENT_VOTES 1\n";
    if (!fragmentStores) p += "#define KX_NO_FRAGMENT_STORES 1\n";
    return p;
}

VkShaderModule Context::CompileShader(const std::string& name, bool glStyle, const std::string& defines) {
    std::vector<std::string> included;
    std::string text = ExpandIncludes(name, included);
    if (!defines.empty() && text.size() >= 12 && text.compare(0, 12, "#version 450") == 0) text.replace(9, 3, "460");
    if (glStyle) text = GlUniformsToPushConstants(text);
    if (text.size() <= 1) {
        Log("error", "Vulkan: no shader %s", name.c_str());
        return VK_NULL_HANDLE;
    }
    const std::string preamble = ShaderPreamble(defines);
    const SpirvTarget target = apiVersion >= VK_API_VERSION_1_3   ? SpirvTarget::Vulkan13
                               : apiVersion >= VK_API_VERSION_1_2 ? SpirvTarget::Vulkan12
                                                                  : SpirvTarget::Vulkan11;
    const uint64_t key = SpirvCache::Key(name, text, preamble, int(target));
    std::vector<uint32_t> words;
    if (const std::vector<uint32_t>* kept = spirvCache.Find(key)) {
        words = *kept;
        ++shadersFromCache;
    } else {
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        bool linkFailed = false;
        if (!CompileGlslToSpirv(name, text, preamble, target, words, error, &linkFailed)) {
            Log("error", linkFailed ? "Vulkan: linking %s:\n%s" : "Vulkan: compiling %s:\n%s", name.c_str(),
                error.c_str());
            return VK_NULL_HANDLE;
        }
        const auto end = std::chrono::steady_clock::now();
        shaderCompileMs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
        ++shaderCount;
        spirvCache.Add(key, words);
    }
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = words.size() * 4;
    ci.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = vkCreateShaderModule(device, &ci, nullptr, &module);
    if (r != VK_SUCCESS) {
        Log("error", "Vulkan: %s failed (%d)", "vkCreateShaderModule", int(r));
        return VK_NULL_HANDLE;
    }
    return module;
}

} // namespace kx::vk
