#pragma once
// The vendor upscalers and frame generation as the renderer calls them: FSR, XeSS, the DLSS layer
// over Streamline and the FSR frame generator. Their libraries are looked for by file name in the
// executable's own folder, opened by full path and never unloaded; when one is absent, damaged or
// refuses, one line is logged and the frame keeps TAA.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <volk.h>

#include "vk/Context.h"
#include "vk/VendorRecords.h"

namespace kx::vk {

// The full path of a vendor library: the executable's folder joined with the file name (the file
// name alone when the executable's path has no folder).
std::string VendorLibraryPath(const char* fileName);
// Opens a vendor library by its full path (never a search), kept for the whole process; null when
// the file is missing or isn't a library.
void* OpenVendorLibrary(const char* fileName);

// ---- FSR ---------------------------------------------------------------------------------

struct FsrApi {
    ffx::CreateContextFn create = nullptr;
    ffx::DestroyContextFn destroy = nullptr;
    ffx::ConfigureFn configure = nullptr;
    ffx::QueryFn query = nullptr;
    ffx::DispatchFn dispatch = nullptr;
};

// The FidelityFX function table, loaded on the first call (null when unusable).
const FsrApi* FsrFunctions();
bool FsrAvailable();
// Tests only: stands a table in for the loaded one (null: back to the loaded one), so that the
// frame generator's queue rule can be exercised with a stand-in library on a one-queue GPU.
void SetFsrFunctionsForTest(const FsrApi* table);

ffx::Resource ToFfxResource(const Image* image, VkImageLayout layout, VkImageUsageFlags usage);
uint32_t ToFfxFormat(VkFormat format);
PFN_vkVoidFunction VKAPI_CALL FsrDeviceProcAddr(VkDevice device, const char* name);
void FsrMessage(uint32_t type, const wchar_t* text);
bool CreateFsrContext(Context& context, VkExtent2D display, ffx::Context& out, std::string& version);

// The sub-pixel jitter the renderer uses while any vendor upscaler runs.
uint32_t FsrJitterPhaseCount(uint32_t renderWidth, uint32_t displayWidth);
void FsrJitterOffset(int32_t index, uint32_t phaseCount, float& x, float& y);

class FsrUpscaler {
public:
    struct Inputs {
        const Image* colour = nullptr;
        const Image* depth = nullptr;
        const Image* motionVectors = nullptr;
        const Image* output = nullptr;
        VkImageLayout colourLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        VkImageLayout depthLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        VkImageLayout motionLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        float jitter[2] = {0, 0};
        float motionVectorScale[2] = {0, 0};
        float frameTimeMs = 0;
        float nearPlane = 0, farPlane = 0;
        float verticalFov = 0;
        bool reset = true;
        float sharpness = 0;
    };

    static bool Available() { return FsrAvailable(); }
    ~FsrUpscaler() { Release(); }
    void Prewarm(Context& context, VkExtent2D display);
    bool Ensure(Context& context, VkExtent2D display);
    bool Dispatch(VkCommandBuffer cmd, VkExtent2D render, const Inputs& inputs);
    void Release();

    // The dispatch description for a frame (what Dispatch hands the library).
    static ffx::DispatchUpscale Description(VkCommandBuffer cmd, VkExtent2D render, VkExtent2D display,
                                            const Inputs& inputs);

private:
    void DestroyCurrent();

    std::string version;
    ffx::Context context = nullptr;
    VkExtent2D size{0, 0};
    bool failed = false;
    Context* deviceContext = nullptr;
    std::thread prewarmThread;
    std::atomic<bool> prewarmDone{false};
    VkExtent2D prewarmSize{0, 0};
    ffx::Context prewarmedContext = nullptr;
    std::string prewarmVersion;
    bool prewarmFailed = false;
    bool prewarmStarted = false;
};

// ---- XeSS --------------------------------------------------------------------------------

bool LoadXess();
void XessInstanceExtensions(std::vector<const char*>& extensions);
bool XessDeviceExtensions(VkInstance instance, VkPhysicalDevice gpu, std::vector<const char*>& extensions,
                          void** featureChain);
void SetXessDeviceSupported(bool supported);
bool XessAvailable();
const char* XessResultName(xess::Result result);
// The quality setting for a render scale (nearest row; a tie goes to the earlier row) and its name.
int32_t XessQuality(float renderScale);
const char* XessQualityName(int32_t quality);

class XessUpscaler {
public:
    struct Inputs {
        const Image* colour = nullptr;
        const Image* depth = nullptr;
        const Image* motionVectors = nullptr;
        const Image* output = nullptr;
        float jitter[2] = {0, 0};
        float motionVectorScale[2] = {0, 0};
        bool reset = true;
    };

    static bool Available() { return XessAvailable(); }
    ~XessUpscaler() { Release(); }
    void Prewarm(Context& context, VkExtent2D display);
    bool Init(Context& context, VkExtent2D display, float renderScale);
    bool Execute(VkCommandBuffer cmd, VkExtent2D render, const Inputs& inputs);
    void Release();

private:
    std::string version;
    xess::Context context = nullptr;
    VkExtent2D size{0, 0};
    int32_t quality = 0;
    bool failed = false;
    Context* deviceContext = nullptr;
    std::thread prewarmThread;
    std::atomic<bool> prewarmDone{false};
    VkExtent2D prewarmSize{0, 0};
    xess::Context prewarmedContext = nullptr;
    bool prewarmStarted = false;
};

// ---- DLSS through Streamline -------------------------------------------------------------

// The DLSS mode for a render scale (nearest row; a tie goes to the earlier row).
int32_t DlssMode(float renderScale);
void StreamlineLog(int32_t type, const char* text);
bool HasNvidiaGpu();
// The shared objects loaded in the process, by path.
std::vector<std::string> LoadedModules();
// Keeps loaded for the process's life every object loaded since the snapshot.
void PinDriverModules(const std::vector<std::string>& before);

// The process-wide DLSS layer. Every call names viewport 0.
struct Dlss {
    // What `Evaluate` takes: the renderer keeps the first three in
    // VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL and the output in VK_IMAGE_LAYOUT_GENERAL.
    struct Inputs {
        const Image* colour = nullptr;  // the lit, jittered frame at render size
        const Image* depth = nullptr;
        const Image* motionVectors = nullptr;
        const Image* output = nullptr;
    };
    // What `SetFrameGeneration` tags (each may be null), all shader-read-only.
    struct FrameGenerationInputs {
        const Image* depth = nullptr;
        const Image* motionVectors = nullptr;
        const Image* hudless = nullptr;
    };
    // The camera of a frame; matrices column-major, without the jitter.
    struct CameraConstants {
        float projection[16] = {};
        float viewProj[16] = {};
        float previousViewProj[16] = {};  // the current one when there is no history
        float position[3] = {}, up[3] = {}, right[3] = {}, forward[3] = {};
        float nearPlane = 0, farPlane = 0;
        float verticalFov = 0;  // radians
        float aspect = 1;
        float jitter[2] = {0, 0};              // render pixels
        float motionVectorScale[2] = {-1, -1};  // the motion image holds this UV minus last frame's
        bool reset = false;
    };

    bool dlss_available = false;
    bool frame_generation_available = false;
    bool reflex_available = false;
    bool started = false;
    bool frame_generation_on = false;
    void* frame_token = nullptr;
    VmaAllocator allocator = nullptr;
    int32_t last_reflex_mode = 0;  // -1 makes the next options go out
    float last_frame_rate_cap = 0;
    int32_t last_dlss_mode = 0;
    uint32_t last_output_width = 0, last_output_height = 0;

    static Dlss& Get();
    // The interposer's vkGetInstanceProcAddr, or null when Streamline isn't used.
    PFN_vkGetInstanceProcAddr Start();
    // Looks up the interposer's functions in an opened library and starts Streamline with them.
    // `Start` calls it once the file passed its checks; the tests hand it the stand-in.
    PFN_vkGetInstanceProcAddr StartWith(void* library);
    void SetDevice(VkInstance instance, VkPhysicalDevice gpu, VkDevice device, VmaAllocator allocator);
    void Shutdown();
    bool Available() const { return dlss_available; }

    // The latency step's calls, and markers 1 to 5 from the frame's begin and end.
    void NewFrame();
    void SetReflexOptions(int32_t mode, float frameRateCap);
    void ReflexSleep();
    void Marker(int32_t marker);
    float ReflexLatencyMs() const;

    // The renderer's calls.
    void SetConstants(const CameraConstants& camera);
    bool Evaluate(VkCommandBuffer cmd, VkExtent2D render, VkExtent2D display, float renderScale, const Inputs& in);
    bool SetFrameGeneration(VkCommandBuffer cmd, bool on, VkExtent2D render, VkExtent2D display,
                            const FrameGenerationInputs& in);
    // Frames the layer presented (0 without frame generation).
    uint32_t FramesPresented() const;
};

// ---- FSR frame generation ----------------------------------------------------------------

class FrameGenerator final : public SwapchainProvider {
public:
    struct PrepareInputs {
        const Image* depth = nullptr;
        const Image* motionVectors = nullptr;
        const Image* hudless = nullptr;
        float jitter[2] = {0, 0};
        float motionVectorScale[2] = {0, 0};
        float frameTimeMs = 0;
        float nearPlane = 0, farPlane = 0, verticalFov = 0;
        bool reset = false;
        float position[3] = {}, up[3] = {}, right[3] = {}, forward[3] = {};
    };

    ~FrameGenerator() override = default;
    // The Vulkan context the swapchain is made on (the renderer's).
    void Attach(Context& context) { context_ = &context; }
    VkResult CreateSwapchain(VkDevice device, const VkSwapchainCreateInfoKHR& info, VkSwapchainKHR* out) override;
    void DestroySwapchain(VkDevice device, VkSwapchainKHR swapchain) override;
    VkResult GetSwapchainImages(VkDevice device, VkSwapchainKHR swapchain, uint32_t* count, VkImage* images) override;
    VkResult AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore,
                              VkFence fence, uint32_t* index) override;
    VkResult QueuePresent(VkQueue queue, const VkPresentInfoKHR& info) override;
    void FinishPresents() override { WaitForPresents(); }
    void WaitForPresents();

    void Configure(bool enabled, const Image* hudless);
    bool Prepare(VkCommandBuffer cmd, VkExtent2D render, const PrepareInputs& inputs);
    uint64_t LastPresentCount() const;
    static ffx::ReturnCode GenerateFrame(ffx::DispatchFrameGeneration* description, void* self);
    bool Ready() const { return generationContext != nullptr; }

private:
    Context* context_ = nullptr;
    ffx::Context swapchainContext = nullptr;
    ffx::Context generationContext = nullptr;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkExtent2D extent{0, 0};
    uint64_t frameId = 0;
    bool prepared = false;
    bool enabled = false;
    std::atomic<bool> resetPending{false};
    PFN_vkGetSwapchainImagesKHR getImages = nullptr;
    PFN_vkAcquireNextImageKHR acquire = nullptr;
    PFN_vkQueuePresentKHR present = nullptr;
    ffx::LastPresentCountFn lastPresentCount = nullptr;
};

} // namespace kx::vk
