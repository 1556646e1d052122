#pragma once
// Pipelines made from their descriptions (vk/PipelineDesc.h): the two programs compiled or taken
// from the SPIR-V cache, made modules, and the pipeline created through the device's pipeline
// cache. The renderer owns one; the catalogue's jobs and the passes' start-up call it from worker
// threads as well as from the main one.
#include <cstdint>
#include <string>
#include <vector>

#include <volk.h>

#include "vk/PipelineDesc.h"

namespace kx::vk {

class Context;
struct Layouts;

class PipelineMaker {
public:
    // The device and the renderer's layouts (full-screen pipelines take the post layout, compute
    // pipelines given none the particle layout); both outlive the maker's use.
    void Init(Context& device, const Layouts& layouts);

    // A graphics pipeline; null (with its error line) when a program or the pipeline can't be made.
    VkPipeline Make(const std::string& first, const std::string& fragment, const PipelineDesc& desc,
                    VkPipelineLayout layout) const;
    VkPipeline MakeFullscreen(const std::string& fragment, VkFormat format, int32_t blend, bool glSource) const;
    // A null layout is the particle compute layout; null defines mean none.
    VkPipeline MakeCompute(const std::string& name, bool glSource, VkPipelineLayout layout, const char* defines) const;
    static PipelineDesc FullscreenDesc(VkFormat format, int32_t blend, bool glSource);

    // Whether a pipeline's two programs (or a compute program) compile: their SPIR-V words made or
    // cached, no pipeline created.
    bool ProgramsCompile(const std::string& first, const std::string& fragment, const PipelineDesc& desc) const;
    bool ComputeCompiles(const std::string& name, bool glSource, const char* defines = nullptr) const;

private:
    bool CompileProgramWords(const std::string& first, const std::string& fragment, const PipelineDesc& desc,
                             std::vector<uint32_t>& firstWords, std::vector<uint32_t>& fragmentWords,
                             uint64_t* firstKey, uint64_t* fragmentKey) const;
    bool MakeProgramModules(const std::string& first, const std::string& fragment, const PipelineDesc& desc,
                            std::vector<uint32_t>& firstWords, VkShaderModule& firstModule,
                            VkShaderModule& fragmentModule) const;

    Context* device_ = nullptr;
    const Layouts* layouts_ = nullptr;
};

} // namespace kx::vk
