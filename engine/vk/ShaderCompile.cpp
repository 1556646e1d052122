// Run-time compilation of the embedded GLSL into shader modules.
#include <chrono>
#include <mutex>

#include "base/Log.h"
#include "shaders/ShaderTable.h"
#include "vk/Context.h"
#include "vk/ShaderText.h"
#include "vk/Spirv.h"

namespace kx::vk {

// Puts the device's capabilities after the caller's defines. Those must end with a newline, or the
// first line added here would be glued to their last one. The result is part of the cache key, so
// a device with other flags doesn't take these programs.
std::string Context::ShaderPreamble(const std::string& defines) const {
    std::string p = defines;
    if (!descriptorIndexing) p += "#define KX_FIXED_TEXTURES " + std::to_string(4096) + "\n";
    if (!clipDistances) p += "#define KX_NO_CLIP_DISTANCE 1\n";
    if (lean) p += "#define KX_LEAN 1\n";
    if (lean && halfFloats) p += "#define KX_HALF 1\n";
    if (singleTarget) p += "#define KX_SINGLE_TARGET 1\n";
    // Needs both flags: a lean device with a single target gets KX_LEAN, KX_SINGLE_TARGET,
    // KX_VERTEX_LAMPS and KX_MOBILE, while either flag alone gets just its own.
    if (lean && singleTarget) p += "#define KX_VERTEX_LAMPS 1\n#define KX_MOBILE 1\n";
    if (sceneSamples != 1) p += "#define KX_MSAA 1\n";
    if (fragmentVotes) p += "#define KX_FRAGMENT_VOTES 1\n";
    if (fragmentBallots) p += "#define KX_FRAGMENT_BALLOTS 1\n";
    if (!fragmentStores) p += "#define KX_NO_FRAGMENT_STORES 1\n";
    p += shaders::LitStepsLeftOut();
    return p;
}

bool Context::CompileWords(const std::string& name, bool glStyle, const std::string& defines,
                           std::vector<uint32_t>& words, uint64_t* key) {
    std::vector<std::string> included;
    std::string text = ExpandIncludes(name, included);
    // Characters 9 to 11 of "#version 450" are the number, so only they change. It happens just
    // for a caller with defines and a source that begins with exactly that line.
    if (!defines.empty() && text.size() >= 12 && text.compare(0, 12, "#version 450") == 0) text.replace(9, 3, "460");
    if (glStyle) text = GlUniformsToPushConstants(text);
    if (text.size() <= 1) {
        Log(LogLevel::Error, "Vulkan: no shader %s", name.c_str());
        return false;
    }
    const std::string preamble = ShaderPreamble(defines);
    // The key takes the text after include expansion, so an edit to an included file also makes a
    // new key.
    const uint64_t k = SpirvCache::Key(name, text, preamble, int(Target()));
    if (key) *key = k;
    // Pipelines are made side by side (vk/PipelineBatch.h): the cache and the counts are shared,
    // the compile isn't.
    {
        // The words are copied under the lock because `kept` points into the shared cache. The
        // lock is dropped before compiling; two threads that miss the same key at once both
        // compile it and both add it.
        const std::lock_guard<std::mutex> lock(shaderCacheLock);
        if (const std::vector<uint32_t>* kept = spirvCache.Find(k)) {
            words = *kept;
            ++shadersFromCache;
            return true;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    bool linkFailed = false;
    // A failure is neither cached nor counted, so the next request for the shader compiles again.
    if (!CompileGlslToSpirv(name, text, preamble, Target(), words, error, &linkFailed)) {
        Log(LogLevel::Error, linkFailed ? "Vulkan: linking %s:\n%s" : "Vulkan: compiling %s:\n%s", name.c_str(), error.c_str());
        return false;
    }
    const auto end = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> lock(shaderCacheLock);
    // Summed over all threads, so it can exceed the time that really passed. 2,500,000 ns adds 2.5
    // ms.
    shaderCompileMs += double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
    ++shaderCount;
    spirvCache.Add(k, words);
    return true;
}

// Replaces `vertex` in place with a version fitted to this fragment program. The cache is searched
// by the two keys and not by the words, so each key must be the one CompileWords gave for those
// words.
void Context::DropUnreadOutputs(std::vector<uint32_t>& vertex, uint64_t vertexKey,
                                const std::vector<uint32_t>& fragment, uint64_t fragmentKey) {
    // The name stands for the optimizer's passes: a change to them is a new name, so that a kept
    // file's programs linked the old way aren't taken.
    const uint64_t k = SpirvCache::Key("linked: dead output stores, aggressive DCE", std::to_string(vertexKey),
                                       std::to_string(fragmentKey), int(Target()));
    {
        const std::lock_guard<std::mutex> lock(shaderCacheLock);
        if (const std::vector<uint32_t>* kept = spirvCache.Find(k)) {
            vertex = *kept;
            return;
        }
    }
    // A program the optimizer refuses is kept whole, and the refusal with it.
    vk::DropUnreadOutputs(vertex, fragment, Target());
    const std::lock_guard<std::mutex> lock(shaderCacheLock);
    spirvCache.Add(k, vertex);
}

VkShaderModule Context::MakeModule(const std::vector<uint32_t>& words) {
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants bytes here, and a SPIR-V word has four: 250 words are 1000 bytes.
    ci.codeSize = words.size() * 4;
    ci.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    VkResult r = vkCreateShaderModule(device, &ci, nullptr, &module);
    if (r != VK_SUCCESS) {
        Log(LogLevel::Error, "Vulkan: %s failed (%d)", "vkCreateShaderModule", int(r));
        return VK_NULL_HANDLE;
    }
    return module;
}

// Gives a null handle when either the compile or the module creation fails, both already logged.
// The caller owns the module.
VkShaderModule Context::CompileShader(const std::string& name, bool glStyle, const std::string& defines) {
    std::vector<uint32_t> words;
    return CompileWords(name, glStyle, defines, words) ? MakeModule(words) : VK_NULL_HANDLE;
}

// Picks the highest target the device's version reaches: anything above 1.3 still gets Vulkan13
// and anything below 1.2 gets Vulkan11. The target is part of the cache keys.
SpirvTarget Context::Target() const {
    return apiVersion >= VK_API_VERSION_1_3   ? SpirvTarget::Vulkan13
           : apiVersion >= VK_API_VERSION_1_2 ? SpirvTarget::Vulkan12
                                              : SpirvTarget::Vulkan11;
}

} // namespace kx::vk
