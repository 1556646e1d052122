#include "vk/Spirv.h"

#include <mutex>
#include <regex>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include "vk/ShaderText.h"

namespace kx::vk {
namespace {

EShLanguage ToGlslang(ShaderStage s) {
    switch (s) {
    case ShaderStage::Vertex: return EShLangVertex;
    case ShaderStage::Fragment: return EShLangFragment;
    case ShaderStage::Task: return EShLangTask;
    case ShaderStage::Mesh: return EShLangMesh;
    default: return EShLangCompute;
    }
}

struct SamplerRow {
    const char* combined;
    const char* texture;
    bool shadow;
};
constexpr SamplerRow kSamplerRows[] = {
    {"sampler2DArrayShadow", "texture2DArray", true}, {"sampler2DShadow", "texture2D", true},
    {"samplerCubeShadow", "textureCube", true},       {"sampler2DArray", "texture2DArray", false},
    {"sampler2D", "texture2D", false},                {"sampler3D", "texture3D", false},
    {"samplerCube", "textureCube", false},            {"usampler2D", "utexture2D", false},
    {"isampler2D", "itexture2D", false},
};

std::string SplitSamplers(const std::string& text) {
    static const std::regex decl(
        R"(layout\(\s*set\s*=\s*(\w+)\s*,\s*binding\s*=\s*(\w+)\s*\)\s*uniform\s+((?:sampler|isampler|usampler)\w+)\s+(\w+)\s*;)");
    std::string out;
    bool first = true;
    auto begin = std::sregex_iterator(text.begin(), text.end(), decl);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        out.append(text, last, size_t(m.position(0)) - last);
        last = size_t(m.position(0) + m.length(0));
        const std::string set = m[1], binding = m[2], type = m[3], name = m[4];
        const SamplerRow* row = nullptr;
        for (const SamplerRow& r : kSamplerRows)
            if (type == r.combined) { row = &r; break; }
        if (!row) {
            out += m.str(0);
            continue;
        }
        out += "layout(set = " + set + ", binding = " + binding + ") uniform " + row->texture + " " + name + "_t; ";
        if (first) {
            out += "layout(set = 3, binding = 0) uniform samplerShadow kxSampleShadow; layout(set = 3, binding = 1) "
                   "uniform sampler kxSampleClamp; layout(set = 3, binding = 2) uniform sampler kxSampleRepeat;\n";
            first = false;
        }
        const char* shared = row->shadow ? "kxSampleShadow" : (set == "1" ? "kxSampleRepeat" : "kxSampleClamp");
        out += "\n#define " + name + " " + type + "(" + name + "_t, " + shared + ")\n";
    }
    out.append(text, last, std::string::npos);
    return out;
}

std::mutex gGlslangLock;
int gGlslangUsers = 0;

} // namespace

void AcquireGlslang() {
    std::lock_guard<std::mutex> lock(gGlslangLock);
    if (gGlslangUsers++ == 0) glslang::InitializeProcess();
}

void ReleaseGlslang() {
    std::lock_guard<std::mutex> lock(gGlslangLock);
    if (gGlslangUsers > 0 && --gGlslangUsers == 0) glslang::FinalizeProcess();
}

ShaderStage StageFromName(const std::string& name) {
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ext == "vert") return ShaderStage::Vertex;
    if (ext == "frag") return ShaderStage::Fragment;
    if (ext == "task") return ShaderStage::Task;
    if (ext == "mesh") return ShaderStage::Mesh;
    return ShaderStage::Compute;
}

bool CompileGlslToSpirv(const std::string& name, const std::string& text, const std::string& preamble,
                        SpirvTarget target, std::vector<uint32_t>& words, std::string& error, bool* linkFailed) {
    if (linkFailed) *linkFailed = false;
    const EShLanguage stage = ToGlslang(StageFromName(name));
    glslang::TShader shader(stage);
    const char* strings[] = {text.c_str()};
    const char* names[] = {name.c_str()};
    shader.setStringsWithLengthsAndNames(strings, nullptr, names, 1);
    if (!preamble.empty()) shader.setPreamble(preamble.c_str());
    glslang::EShTargetClientVersion client = glslang::EShTargetVulkan_1_1;
    glslang::EShTargetLanguageVersion spv = glslang::EShTargetSpv_1_3;
    if (target == SpirvTarget::Vulkan12) {
        client = glslang::EShTargetVulkan_1_2;
        spv = glslang::EShTargetSpv_1_5;
    } else if (target == SpirvTarget::Vulkan13) {
        client = glslang::EShTargetVulkan_1_3;
        spv = glslang::EShTargetSpv_1_6;
    }
    shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
    shader.setEnvClient(glslang::EShClientVulkan, client);
    shader.setEnvTarget(glslang::EShTargetSpv, spv);
    const EShMessages messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules);
    glslang::TShader::ForbidIncluder includer;
    if (!shader.parse(GetDefaultResources(), 460, ENoProfile, false, false, messages, includer)) {
        error = shader.getInfoLog();
        if (error.empty()) error = "the compiler gave no message";
        return false;
    }
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages)) {
        error = program.getInfoLog();
        if (error.empty()) error = "the linker gave no message";
        if (linkFailed) *linkFailed = true;
        return false;
    }
    words.clear();
    glslang::GlslangToSpv(*program.getIntermediate(stage), words);
    return true;
}

bool EmitSpirv(const std::string& name, const std::string& preamble, std::vector<uint32_t>& words,
               std::string& error, const std::vector<std::pair<std::string, std::string>>& replacements,
               bool separateSamplers, bool glUniforms) {
    static std::once_flag once;
    std::call_once(once, [] { AcquireGlslang(); });  // held for the life of the process
    std::vector<std::string> included;
    std::string text = ExpandIncludes(name, included);
    if (text.size() <= 1) {
        error = "no shader " + name;
        return false;
    }
    if (glUniforms) text = GlUniformsToPushConstants(text);
    if (text.size() >= 12 && text.compare(0, 12, "#version 450") == 0) text.replace(9, 3, "460");
    for (const auto& [from, to] : replacements) {
        if (from.empty()) continue;
        size_t at = text.find(from);
        while (at != std::string::npos) {
            text.replace(at, from.size(), to);
            at = text.find(from, at + to.size());
        }
    }
    if (separateSamplers) text = SplitSamplers(text);
    return CompileGlslToSpirv(name, text, preamble, SpirvTarget::Vulkan11, words, error);
}

} // namespace kx::vk
