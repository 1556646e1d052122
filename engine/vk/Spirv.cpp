/*
 * Turns GLSL into SPIR-V words through glslang and reads or rewrites finished modules. EmitSpirv
 * prepares a named shader's text (includes, version, replacements, split samplers) and hands it to
 * CompileGlslToSpirv, which takes the stage from the name. DropUnreadOutputs and InputLocations
 * gather their facts by walking a module with ForEachInstruction. CompileGlslToSpirv doesn't start
 * glslang itself, so its caller must hold an AcquireGlslang first, as EmitSpirv does.
 */
#include "vk/Spirv.h"

#include <algorithm>
#include <mutex>
#include <regex>
#include <unordered_map>
#include <unordered_set>

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/SPIRV/spirv.hpp>
#include <spirv-tools/optimizer.hpp>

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

// A combined sampler type, the texture type that takes its place, and whether it needs the
// comparison sampler. Types are compared whole, so the order of the rows doesn't matter.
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

// Rewrites a combined sampler declaration as a texture plus a macro joining it with a shared
// sampler, so the sampling calls in the text stay as they are. For sampler2D uMap at set 0,
// binding 2, it writes texture2D uMap_t at the same place and defines uMap as sampler2D(uMap_t,
// kxSampleClamp). The shared samplers take set 3, bindings 0 to 2, so the shader's own resources
// must keep off them.
std::string SplitSamplers(const std::string& text) {
    // Set and binding may be numbers or macro names. A layout with other qualifiers, or with
    // binding first, doesn't match and passes through as it is.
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
            // A type without a row, such as usampler3D, keeps its combined declaration.
            out += m.str(0);
            continue;
        }
        out += "layout(set = " + set + ", binding = " + binding + ") uniform " + row->texture + " " + name + "_t; ";
        // The shared samplers can be declared only once in a shader, so they go in with the first
        // split declaration; a text with none doesn't get them.
        if (first) {
            out += "layout(set = 3, binding = 0) uniform samplerShadow kxSampleShadow; layout(set = 3, binding = 1) "
                   "uniform sampler kxSampleClamp; layout(set = 3, binding = 2) uniform sampler kxSampleRepeat;\n";
            first = false;
        }
        // A shadow type takes the comparison sampler whatever its set. The set is compared as
        // text: a macro name standing for 1 gets clamp, not repeat.
        const char* shared = row->shadow ? "kxSampleShadow" : (set == "1" ? "kxSampleRepeat" : "kxSampleClamp");
        // A directive needs a line of its own, hence the breaks on both sides. The _t suffix makes
        // the texture's name a different token, which the macro leaves alone.
        out += "\n#define " + name + " " + type + "(" + name + "_t, " + shared + ")\n";
    }
    out.append(text, last, std::string::npos);
    return out;
}

std::mutex gGlslangLock;
int gGlslangUsers = 0;

} // namespace

// The lock is held through the start, so a second thread can't go on to compile before glslang is
// ready.
void AcquireGlslang() {
    std::lock_guard<std::mutex> lock(gGlslangLock);
    if (gGlslangUsers++ == 0) glslang::InitializeProcess();
}

// The count stops at zero: a negative one would keep the next acquire from starting glslang.
void ReleaseGlslang() {
    std::lock_guard<std::mutex> lock(gGlslangLock);
    if (gGlslangUsers > 0 && --gGlslangUsers == 0) glslang::FinalizeProcess();
}

// A name without a dot is taken as the extension itself, so "vert" alone gives the vertex stage.
// In "a.vert.glsl" only "glsl" counts, which gives compute.
ShaderStage StageFromName(const std::string& name) {
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ext == "vert") return ShaderStage::Vertex;
    if (ext == "frag") return ShaderStage::Fragment;
    if (ext == "task") return ShaderStage::Task;
    if (ext == "mesh") return ShaderStage::Mesh;
    return ShaderStage::Compute;
}

// The words are cleared only once parse and link have passed, so a failure leaves the caller's old
// words in place.
bool CompileGlslToSpirv(const std::string& name, const std::string& text, const std::string& preamble,
                        SpirvTarget target, std::vector<uint32_t>& words, std::string& error, bool* linkFailed) {
    if (linkFailed) *linkFailed = false;
    const EShLanguage stage = ToGlslang(StageFromName(name));
    glslang::TShader shader(stage);
    // The shader keeps these pointers and makes no copies, so the strings and both arrays must
    // live until parse returns.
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
    // An include directive still in the text fails the parse: includes have to be expanded before
    // this call.
    glslang::TShader::ForbidIncluder includer;
    // 460 is only the default for text without a version line; it isn't forced, so a line in the
    // text wins.
    if (!shader.parse(GetDefaultResources(), 460, ENoProfile, false, false, messages, includer)) {
        error = shader.getInfoLog();
        if (error.empty()) error = "the compiler gave no message";
        return false;
    }
    // Declared after the shader so that it is destroyed first, as glslang requires.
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

// An instruction's first word holds the opcode in its low 16 bits and the length, that word
// included, in its high 16. 0x0004003B is opcode 59 in four words, so visit gets three operands.
// Instructions ahead of a bad one have already been visited when this returns false.
bool ForEachInstruction(const std::vector<uint32_t>& words,
                        const std::function<void(uint32_t op, const uint32_t* operands, uint32_t count)>& visit) {
    // The module header is five words; a vector no longer than that visits nothing and returns
    // true.
    for (size_t i = 5; i < words.size();) {
        const uint32_t op = words[i] & 0xFFFFu, count = words[i] >> 16;
        if (count == 0 || i + count > words.size()) return false;
        visit(op, &words[i + 1], count - 1);
        i += count;
    }
    return true;
}

// Collects what the fragment program reads, checks that the vertex program loads no output about
// to go, then prunes. If the fragment reads location 0 and the vertex writes 0 and 1, the stores
// to 1 go; if the vertex also loads from 1, the result is false.
bool DropUnreadOutputs(std::vector<uint32_t>& vertex, const std::vector<uint32_t>& fragment, SpirvTarget target) {
    const spv_target_env env = target == SpirvTarget::Vulkan13   ? SPV_ENV_VULKAN_1_3
                               : target == SpirvTarget::Vulkan12 ? SPV_ENV_VULKAN_1_2
                                                                 : SPV_ENV_VULKAN_1_1;
    std::unordered_set<uint32_t> locations, builtins;
    {
        // Run for its analysis alone: the pass fills the two sets, and the module it writes is
        // thrown away.
        spvtools::Optimizer reader(env);
        reader.RegisterPass(spvtools::CreateAnalyzeLiveInputPass(&locations, &builtins));
        std::vector<uint32_t> unused;
        if (!reader.Run(fragment.data(), fragment.size(), &unused)) return false;
    }
    // An output the program reads back keeps its stores: dropping them would feed the reads
    // nothing. Such a program is taken as it is.
    std::unordered_map<uint32_t, uint32_t> locationOf, chainRoot;
    std::unordered_set<uint32_t> outputs;
    std::vector<uint32_t> loaded;
    // Leads a pointer back to its variable; an id not made by an access chain stands for itself.
    // Each chain is stored already resolved, so one lookup is enough even for a chain built on a
    // chain.
    auto rootOf = [&](uint32_t id) {
        const auto it = chainRoot.find(id);
        return it == chainRoot.end() ? id : it->second;
    };
    // Where an instruction has a result, w[0] is its type and w[1] its id, so a chain's base and a
    // load's pointer are w[2]. A memory copy has no result: its target is w[0] and its source
    // w[1].
    const bool whole = ForEachInstruction(vertex, [&](uint32_t op, const uint32_t* w, uint32_t count) {
        if (op == spv::OpDecorate && count >= 3 && w[1] == spv::DecorationLocation)
            locationOf[w[0]] = w[2];
        else if (op == spv::OpVariable && count >= 3 && w[2] == spv::StorageClassOutput)
            outputs.insert(w[1]);
        else if ((op == spv::OpAccessChain || op == spv::OpInBoundsAccessChain) && count >= 3)
            chainRoot[w[1]] = rootOf(w[2]);
        else if (op == spv::OpLoad && count >= 3)
            loaded.push_back(w[2]);
        else if (op == spv::OpCopyMemory && count >= 2)
            loaded.push_back(w[1]);
    });
    if (!whole) return false;
    for (uint32_t pointer : loaded) {
        const uint32_t root = rootOf(pointer);
        const auto location = locationOf.find(root);
        if (outputs.count(root) && location != locationOf.end() && !locations.count(location->second)) return false;
    }
    // What the rasterizer reads, not the fragment program.
    for (spv::BuiltIn b : {spv::BuiltInPosition, spv::BuiltInPointSize, spv::BuiltInClipDistance,
                           spv::BuiltInCullDistance, spv::BuiltInLayer, spv::BuiltInViewportIndex,
                           spv::BuiltInPrimitiveShadingRateKHR})
        builtins.insert(uint32_t(b));
    spvtools::Optimizer pruner(env);
    pruner.RegisterPass(spvtools::CreateEliminateDeadOutputStoresPass(&locations, &builtins));
    // The pass before removes the stores; this one removes the calculations left without a use.
    pruner.RegisterPass(spvtools::CreateAggressiveDCEPass());
    std::vector<uint32_t> out;
    if (!pruner.Run(vertex.data(), vertex.size(), &out)) return false;
    vertex = std::move(out);
    return true;
}

// Decorations precede variables in a module, so the walk only collects, and the matching waits
// until it is done. A builtin input has no location and drops out.
std::vector<uint32_t> InputLocations(const std::vector<uint32_t>& words) {
    std::unordered_set<uint32_t> listed, inputs;
    std::vector<std::pair<uint32_t, uint32_t>> located;  // (variable, location)
    ForEachInstruction(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
        if (op == spv::OpEntryPoint && count > 2) {
            // The name ends in the first word whose top byte is zero. "main" fills one word
            // exactly, so a zero word follows it and the ids start at operand 4.
            uint32_t at = 2;  // the name, a nul-ended string, then the interface ids
            while (at < count && (w[at] >> 24) != 0) ++at;
            for (++at; at < count; ++at) listed.insert(w[at]);
        } else if (op == spv::OpVariable && count >= 3 && w[2] == spv::StorageClassInput) {
            inputs.insert(w[1]);
        } else if (op == spv::OpDecorate && count >= 3 && w[1] == spv::DecorationLocation) {
            located.emplace_back(w[0], w[2]);
        }
    });
    std::vector<uint32_t> out;
    for (const auto& [variable, location] : located)
        if (listed.count(variable) && inputs.count(variable)) out.push_back(location);
    std::sort(out.begin(), out.end());
    // unique removes only neighbours, so it relies on the sort above.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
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
    // Nine characters come before the number. Only a version at the very start of the text is
    // raised.
    if (text.size() >= 12 && text.compare(0, 12, "#version 450") == 0) text.replace(9, 3, "460");
    // These run on the expanded text and before the sampler split, so a replacement can still
    // change a sampler declaration.
    for (const auto& [from, to] : replacements) {
        // An empty search string matches at every position, and the loop below would never end.
        if (from.empty()) continue;
        size_t at = text.find(from);
        while (at != std::string::npos) {
            text.replace(at, from.size(), to);
            // Searching on from behind the inserted text keeps a replacement that contains its own
            // search text, such as "a" to "aa", from repeating forever.
            at = text.find(from, at + to.size());
        }
    }
    if (separateSamplers) text = SplitSamplers(text);
    return CompileGlslToSpirv(name, text, preamble, SpirvTarget::Vulkan11, words, error);
}

} // namespace kx::vk
