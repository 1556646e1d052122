// A stand-in for sl.interposer.dll: the nine interposer functions, answering as Streamline does on
// a machine without NVIDIA's GPU (every feature unsupported). The engine stops before loading it
// here: it looks for an NVIDIA GPU first.
#include <dlfcn.h>

#include <cstdint>

#include <vulkan/vulkan.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t slInit(const void*, uint64_t) { return 0; }
EXPORT int32_t slShutdown() { return 0; }
EXPORT int32_t slIsFeatureSupported(uint32_t, const void*) { return 2; }   // no adapter supports it
EXPORT int32_t slGetFeatureFunction(uint32_t, const char*, void** function) {
    *function = nullptr;
    return 2;
}
EXPORT int32_t slGetNewFrameToken(void** token, const uint32_t*) {
    *token = nullptr;
    return 2;
}
EXPORT int32_t slSetConstants(const void*, const void*, const void*) { return 2; }
EXPORT int32_t slSetTagForFrame(const void*, const void*, const void*, uint32_t, void*) { return 2; }
EXPORT int32_t slEvaluateFeature(uint32_t, const void*, const void**, uint32_t, void*) { return 2; }
EXPORT PFN_vkVoidFunction vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    static auto real = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        dlsym(dlopen("libvulkan.so.1", RTLD_NOW | RTLD_NOLOAD), "vkGetInstanceProcAddr"));
    return real ? real(instance, name) : nullptr;
}
