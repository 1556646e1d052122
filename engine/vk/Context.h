#pragma once
// The Vulkan device layer: instance, GPU, device and queues, memory, swapchain, the two frames
// in flight, GPU timestamps, the pipeline cache and the run-time shader compiler.
#include <atomic>
#include <mutex>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <volk.h>

#include "vk/LowLatency.h"
#include "vk/Spirv.h"
#include "vk/SpirvCache.h"

struct GLFWwindow;
VK_DEFINE_HANDLE(VmaAllocator)
VK_DEFINE_HANDLE(VmaAllocation)

namespace kx {
namespace vk {

// A VR runtime that makes the context's Vulkan instance and device and names its GPU (the
// headset's OpenXR runtime implements it).
class VrRuntime {
public:
    virtual VkResult CreateVulkanInstance(const VkInstanceCreateInfo* info, VkInstance* out) = 0;
    // The GPU the runtime needs, or null when it names none.
    virtual VkPhysicalDevice VulkanPhysicalDevice(VkInstance instance) = 0;
    virtual VkResult CreateVulkanDevice(VkPhysicalDevice gpu, const VkDeviceCreateInfo* info, VkDevice* out) = 0;

protected:
    ~VrRuntime() = default;
};

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    void* mapped = nullptr;
    VkDeviceSize size = 0;
    VkBufferView texels = VK_NULL_HANDLE;   // its texel view, when one was made
};

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0, height = 0;
    uint32_t mip_levels = 1;
    uint32_t layers = 1;
    uint32_t depth = 1;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
};

// Frame generation's swapchain: makes, presents and destroys its own swapchain.
class SwapchainProvider {
public:
    virtual ~SwapchainProvider() = default;
    virtual VkResult CreateSwapchain(VkDevice device, const VkSwapchainCreateInfoKHR& info, VkSwapchainKHR* out) = 0;
    virtual void DestroySwapchain(VkDevice device, VkSwapchainKHR swapchain) = 0;
    virtual VkResult GetSwapchainImages(VkDevice device, VkSwapchainKHR swapchain, uint32_t* count, VkImage* images) = 0;
    virtual VkResult AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                      VkSemaphore semaphore, VkFence fence, uint32_t* index) = 0;
    virtual VkResult QueuePresent(VkQueue queue, const VkPresentInfoKHR& info) = 0;
    virtual void FinishPresents() {}
};

// Whether a GPU lists an extension; its list is read once until ForgetDeviceExtensions.
bool HasDeviceExtension(VkPhysicalDevice gpu, const char* name);
void ForgetDeviceExtensions();
bool Check(VkResult result, const char* what);
std::string VendorName(uint32_t vendorId);
VKAPI_ATTR VkBool32 VKAPI_CALL ValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT types,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout oldLayout, VkImageLayout newLayout,
                  VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess, VkPipelineStageFlags2 dstStage,
                  VkAccessFlags2 dstAccess, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT,
                  uint32_t baseLayer = 0, uint32_t layerCount = VK_REMAINING_ARRAY_LAYERS, uint32_t baseMip = 0,
                  uint32_t mipCount = VK_REMAINING_MIP_LEVELS);

// A colour image between the shader-read and colour-attachment layouts of the full-screen passes,
// from and to fragment reads and colour writes.
void ColourLayout(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to);
// One global memory barrier.
void MemoryBarrier(VkCommandBuffer cmd, VkPipelineStageFlags2 srcStage, VkAccessFlags2 srcAccess,
                   VkPipelineStageFlags2 dstStage, VkAccessFlags2 dstAccess);

// The stages that sample the frame's images through the bindless array: fragments, and the
// vertices where lamps lit per vertex read their cookies.
constexpr VkPipelineStageFlags2 kSampledStages =
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
// The depth tests' stages and accesses, as the depth passes' barriers name them.
constexpr VkPipelineStageFlags2 kDepthStages =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags2 kDepthAccess =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// An IEEE half as a float (infinities and NaNs kept).
float HalfToFloat(uint16_t half);
// The stage the profiler's zone marks are written at on a device of this type: the top of the
// pipe on a CPU device, every command before the mark elsewhere.
VkPipelineStageFlags2 MarkStageFor(VkPhysicalDeviceType type);
// One colour attachment drawn over the whole extent (dynamic rendering); the caller ends it.
void BeginColourRendering(VkCommandBuffer cmd, VkImageView view, VkExtent2D extent, VkAttachmentLoadOp load,
                          VkClearColorValue clear = {});
// Fills levels 1.. of a single-layer colour image from level 0 (in `fromLayout`) by linear blits;
// the whole image ends in shader-read layout.
void GenerateMips(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, uint32_t levels,
                  VkImageLayout fromLayout);

// The pixel conversion of a capture: 8-bit RGB from one swapchain pixel of the given format
// and HDR mode (0 standard, 1 HDR10, 2 scRGB).
void CapturePixel(const uint8_t* pixel, VkFormat format, int hdrMode, float paperWhite, uint8_t rgb[3]);

class Context {
public:
    struct Frame {
        VkCommandPool command_pool = VK_NULL_HANDLE;
        VkCommandBuffer command_buffer = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        VkSemaphore acquireSemaphore = VK_NULL_HANDLE;
        std::vector<std::function<void()>> deferred;
        bool timestampsWritten = false;
        bool presents = true;
        const char* markNames[32] = {};
        int32_t markCount = 0;
        VkCommandBuffer spareCommandBuffer = VK_NULL_HANDLE;
        VkCommandPool computePool = VK_NULL_HANDLE;
        VkCommandBuffer computeCommandBuffer = VK_NULL_HANDLE;
        bool computeRecording = false;
        bool computeTimestampsWritten = false;
        uint64_t pendingComputeValue = 0;
    };
    struct GpuTiming {
        std::string name;
        float ms = 0;   // smoothed: 0.95 of the last value + 0.05 of the new one each frame
        int32_t frames = 0;
        float recent[16] = {};

        // The median of the last 16 frames, leaving out the run's first ten (the smoothed time
        // while there are no more): what the OpenGL frame reports for its zones.
        float SettledMs() const;
        // The last frame's own time (the smoothed time before any frame was read).
        float LastMs() const { return frames > 0 ? recent[(frames - 1) % 16] : ms; }
    };
    using CaptureCallback = std::function<void(std::vector<uint8_t>&, uint32_t, uint32_t)>;

    Context() = default;
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Under VR (a runtime given) the instance and the device are made through the runtime.
    bool Init(GLFWwindow* window, bool vsync, VrRuntime* vr);
    void Shutdown();

    // Swapchain and presentation settings.
    bool CreateSwapchain();
    void DestroySwapchain();
    void StopFrameGeneration();
    void SetVsync(bool on);
    void SetHdr(int mode, float paperWhiteNits, float peakNits);
    void SetHdrMetadata();
    float SetLatency(int mode, float fpsCap);
    // The frame generator whose swapchain presents the frames (null: the context's own); a change
    // makes the next frame rebuild the swapchain.
    void SetFrameGenerator(SwapchainProvider* generator) {
        if (generator != providerChosen) recreateSwapchain = true;
        providerChosen = generator;
    }
    // Whether the FSR library loaded and the graphics family gave the second and third queues
    // frame generation presents and acquires on.
    bool CanUseFsr() const;
    // A one-shot read-back of the next presented picture (8-bit RGB rows, top first), called
    // inside EndFrame once and then cleared.
    void SetReadback(CaptureCallback callback) { captureCallback = std::move(callback); }

    // Frames.
    bool BeginFrame(bool present = true);
    bool AcquireWindowImage(Frame& frame);
    void EndFrame();
    void Timestamp(const char* name);
    // Sends a latency marker for the next present, only where NVIDIA's low latency is on, a
    // latency mode is set, the driver's own swapchain is in use and one exists.
    void SendLatencyMarker(vk::LatencyMarker marker);
    // The frame's latency step, at the very start of the application's frame: Reflex through
    // Streamline, NVIDIA's low latency sleep, AMD's anti-lag or a wait for the previous present.
    void LatencySleep();
    // One VK_NV_low_latency2 marker for the frame being recorded.
    void LatencyMarker(int32_t marker);
    // Whether the vendor mechanism caps the frame rate itself (the application's limiter stands aside).
    bool LatencyLimitsFrameRate() const;
    VkCommandBuffer ComputeCommands();
    // The frame's second command buffer (the compute queue's, begun on first request and
    // submitted with the frame); null without a second queue.
    VkCommandBuffer FrameCommands() { return ComputeCommands(); }
    // The mid-frame hand-off: with compute work recorded and not yet submitted, the graphics
    // commands so far go first, then the compute work, and the frame goes on in a fresh graphics
    // command buffer (returned; the same one when nothing was pending).
    VkCommandBuffer SplitGraphics();
    void SubmitCompute();
    void AddComputeSync(VkSubmitInfo2& submit, std::vector<VkSemaphoreSubmitInfo>& waits,
                        std::vector<VkSemaphoreSubmitInfo>& signals);
    uint64_t GpuClockNow();
    void SavePipelineCacheSoon(bool background);
    void SavePipelineCache();
    VkCommandBuffer Cmd() const { return frames[frameIndex].command_buffer; }

    // Resources.
    Buffer CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool hostVisible, VkDeviceSize minAlignment = 0);
    void DestroyBuffer(Buffer& buffer);
    // A buffer the shaders read as texels of `format` (by default its floats four to a texel):
    // storage and uniform texel usage, with its view made. The view is missing when either
    // couldn't be made.
    Buffer CreateTexelBuffer(VkDeviceSize size, bool hostVisible, VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT);
    Image CreateImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, uint32_t mipLevels = 1,
                      uint32_t layers = 1, VkImageViewType viewType = VK_IMAGE_VIEW_TYPE_2D,
                      VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT, VkImageCreateFlags flags = 0,
                      bool concurrent = false);
    void DestroyImage(Image& image);
    VkImageView CreateImageView(VkImage image, VkFormat format, VkImageViewType type, uint32_t baseLayer,
                                uint32_t layerCount, uint32_t levelCount);
    VkPipelineLayout CreatePipelineLayout(const std::vector<VkDescriptorSetLayout>& sets, uint32_t pushConstantBytes);
    void Defer(std::function<void()> fn);
    void SubmitNow(const std::function<void(VkCommandBuffer)>& fn);
    VkDeviceAddress DeviceAddress(const Buffer& buffer);
    void MemoryUsage(uint64_t& budget, uint64_t& usage);
    void ClearLayers(Image& image);
    void Upload(Buffer& destination, const void* data, size_t size, size_t offset = 0);
    void UploadImage(Image& image, const std::vector<const void*>& levels, const std::vector<size_t>& sizes,
                     bool generateMips);
    void UploadLayer(Image& image, uint32_t layer, const void* data, size_t size);
    // Uploads gathered into one submission: between BeginUploads and EndUploads, Upload,
    // UploadImage and UploadLayer record into one command buffer and keep their staging buffers,
    // and EndUploads submits them once and waits (so does SubmitNow, before its own work, and a
    // batch past kUploadBatchBytes of staging). Outside a batch each upload is submitted and waited
    // for on its own. Batches nest; the outermost end submits.
    void BeginUploads();
    void EndUploads();
    // A copy between two device buffers (a shared buffer grown), in the open upload batch after
    // the uploads before it, or submitted and waited for when no batch is open.
    void CopyBuffer(const Buffer& from, const Buffer& to, const VkBufferCopy& region);
    // An upload into bytes no frame in flight reads (a range just placed in a shared buffer):
    // written straight through a mapping when WritesInPlace allows, else as Upload does.
    void UploadNewRange(Buffer& destination, const void* data, size_t size, size_t offset);
    // True when bytes [offset, offset + size) of the buffer can take a host write now: mapped
    // uploads are on, its memory is host-visible and coherent (all of a CPU device's is), the
    // range lies inside it, and no command of the open upload batch reads or writes it yet (those
    // run later and must see the bytes in the order they were asked for).
    bool WritesInPlace(const Buffer& buffer, size_t size, size_t offset) const;
    bool mapped_uploads = true;   // off: every upload goes through staging and a copy
    // Has the kernel make every page of a buffer WritesInPlace allows writing now, so the writes
    // into it don't each stop on a first touch of a page (87 MB: 50 ms of faults on lavapipe).
    // Only advice: where it can't be given, the pages come as they are written.
    void PrefaultMapped(const Buffer& buffer);
    static constexpr size_t kUploadBatchBytes = size_t(64) << 20;
    // Makes the CPU's writes to a mapped buffer visible to the GPU, or the GPU's to the CPU
    // (VK_WHOLE_SIZE: to the end).
    void FlushBuffer(const Buffer& buffer, VkDeviceSize offset = 0, VkDeviceSize size = VK_WHOLE_SIZE);
    void InvalidateBuffer(const Buffer& buffer, VkDeviceSize offset = 0, VkDeviceSize size = VK_WHOLE_SIZE);

    // Shaders: a module from the embedded GLSL (null on any failure; the caller destroys it).
    VkShaderModule CompileShader(const std::string& name, bool glStyle, const std::string& defines);
    // The same in steps: the SPIR-V words (from the cache when kept; `key` their cache key), and a
    // module from words.
    bool CompileWords(const std::string& name, bool glStyle, const std::string& defines, std::vector<uint32_t>& words,
                      uint64_t* key = nullptr);
    VkShaderModule MakeModule(const std::vector<uint32_t>& words);
    // A vertex program linked to its fragment program: the outputs the fragment never reads go,
    // with the work that only they needed (kept in the cache under both programs' keys).
    void DropUnreadOutputs(std::vector<uint32_t>& vertex, uint64_t vertexKey, const std::vector<uint32_t>& fragment,
                           uint64_t fragmentKey);
    SpirvTarget Target() const;
    // The variant defines the device and render path add ahead of a source's text.
    std::string ShaderPreamble(const std::string& defines) const;

    // --- the record ---
    bool colorSpaceExt = false;
    bool hdrMetadata = false;
    bool presentWait = false;
    bool nvLowLatency = false;
    bool amdAntiLag = false;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue graphicsQueue = VK_NULL_HANDLE;
    uint32_t graphicsFamily = 0;
    VkQueue graphicsQueue2 = VK_NULL_HANDLE, graphicsQueue3 = VK_NULL_HANDLE;
    bool asyncCompute = false;
    uint32_t computeFamily = ~0u;
    VkQueue computeQueue = VK_NULL_HANDLE;
    VmaAllocator allocator = nullptr;
    VkPhysicalDeviceProperties properties{};
    uint32_t apiVersion = VK_API_VERSION_1_3;
    bool bcTextures = true, astcTextures = false;
    bool clipDistances = true;
    bool countedDraws = true;
    bool fragmentStores = true;
    bool fragmentVotes = false;     // subgroup votes in fragment shaders
    bool fragmentBallots = false;   // subgroup elect and broadcast in fragment shaders
    uint32_t sampleCounts = 1;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
    bool descriptorIndexing = true, dynamicRendering = false, synchronization2 = false, dynamicCullMode = false;
    float anisotropy = 1.0f;
    bool shadingRate = false;
    bool densityMap = false;
    bool multiview = false;
    bool halfFloats = false;
    bool memoryBudget = false;
    uint32_t densityTexelSize[2] = {32, 32};
    bool rayQueries = false;
    bool meshShaders = false;
    uint64_t scratchAlignment = 256;
    GLFWwindow* window = nullptr;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    // The X connection the window's surface presents through (an xcb_connection_t of its own,
    // not the window's), closed after the surface is destroyed; null for GLFW's own surface.
    void* surfaceConnection = nullptr;
    VkResult CreateWindowSurface();
    void DestroySurface();
    bool headless = false;
    // swapchain state
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat swapchainFormat = VK_FORMAT_B8G8R8A8_UNORM;
    VkExtent2D swapchainExtent{0, 0};
    std::vector<VkImage> swapchainImages;
    std::vector<VkImageView> swapchainViews;
    std::vector<VkSemaphore> imageSemaphores;
    Frame frames[2];
    int32_t frameIndex = 0;
    uint32_t imageIndex = 0;
    bool vsync = true;
    bool recreateSwapchain = false;
    // HDR state
    int hdrMode = 0;
    int hdrRequested = 0;
    VkFormat hdr10Format = VK_FORMAT_UNDEFINED;
    VkFormat scrgbFormat = VK_FORMAT_UNDEFINED;
    float paperWhite = 200.0f;
    float peakNits = 1000.0f;
    bool hdrLogged = false;
    // latency state
    int latencyMode = 0;
    float fpsCap = 0;
    bool latencyChanged = true;
    uint64_t presentIdCounter = 0;
    uint64_t framesBegun = 0;            // counts the BeginFrame calls that opened a command buffer
    VkSemaphore latencySemaphore = VK_NULL_HANDLE;
    uint64_t latencyCounter = 0;
    std::deque<std::pair<uint64_t, double>> presentTimes;   // awaited presents (id, seconds), oldest first
    float measuredLatency = 0;                                // ms, smoothed
    LatencyEntryPoints latencyFns;
    SwapchainProvider* providerInUse = nullptr;
    SwapchainProvider* providerChosen = nullptr;
    std::string gpuName;
    std::string driver;
    uint32_t vendorId = 0;
    VkQueryPool timestampPool = VK_NULL_HANDLE;
    VkQueryPool clockPool = VK_NULL_HANDLE;
    VkSemaphore graphicsTimeline = VK_NULL_HANDLE, computeTimeline = VK_NULL_HANDLE;
    uint64_t graphicsTimelineValue = 0, computeTimelineValue = 0;
    uint32_t queueFamilies[2] = {0, 0};
    VkQueryPool computeTimestampPool = VK_NULL_HANDLE;
    float asyncComputeMs = 0;
    std::vector<GpuTiming> gpuTimings;
    float timestampPeriod = 0;
    // The stage a zone's mark waits for. A CPU device (lavapipe) ends its current batch of work
    // for every mark that waits for more than the top of the pipe: there a mark takes the top, and
    // its time is still taken as the rasterizer reaches it, after the work recorded before it.
    VkPipelineStageFlags2 markStage = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    float frameGpuMs = 0;
    VkCommandPool immediatePool = VK_NULL_HANDLE;
    VkFence immediateFence = VK_NULL_HANDLE;
    // The open upload batch: its depth, its command buffer (null until the first upload), the
    // staging buffers it reads and their bytes.
    struct UploadBatchState {
        int depth = 0;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        std::vector<Buffer> staging;
        std::vector<VkBuffer> buffers;   // the buffers its copies read or write
        size_t bytes = 0;
    } uploadBatch;
    CaptureCallback captureCallback;
    Buffer captureBuffer;
    std::filesystem::path pipelineCachePath;
    SpirvCache spirvCache;                    // compiled shaders, kept in vulkan_shaders.bin
    std::mutex shaderCacheLock;               // the cache and the counts below, shared by pipeline jobs
    std::filesystem::path spirvCachePath;
    uint32_t shadersFromCache = 0;
    uint64_t pipelineCacheKey = 0;
    uint64_t pipelineCacheLoadedSize = 0;
    std::thread pipelineCacheSaver;
    int32_t framesPresented = 0;
    double shaderCompileMs = 0;
    uint32_t shaderCount = 0;
    bool lean = false, singleTarget = false;
    uint32_t sceneSamples = 1;

private:
    struct StartChoice;

    // The steps of Init, in their order.
    bool CreateInstance();
    bool CreateSurface();
    bool ChoosePhysicalDevice(StartChoice& choice);
    void ReadDeviceFacts(StartChoice& choice);
    void ChooseDeviceFeatures(StartChoice& choice);
    void ChooseOptionalExtensions(StartChoice& choice);
    void ChooseRayQueries(StartChoice& choice);
    void ChooseShadingRate(StartChoice& choice);
    void ChooseDensityMap(StartChoice& choice);
    void ChooseMeshShaders(StartChoice& choice);
    void ChooseLatency(StartChoice& choice);
    void ChooseQueues(StartChoice& choice);
    bool CreateDevice(StartChoice& choice);
    void LoadDeviceFunctions(const StartChoice& choice);
    void GetQueues(const StartChoice& choice);
    void FindLatencyEntryPoints();
    bool CreateAllocator();
    bool CreateFrameObjects(const StartChoice& choice);
    void LoadPipelineCache();
    // The uploads' steps: an upload's commands recorded into the open batch (which then keeps
    // `staging`) or submitted and waited for at once; the batch's commands submitted and waited for.
    void RecordUpload(const std::function<void(VkCommandBuffer)>& fn, Buffer& staging);
    bool OpenUploadCommands();
    void NoteBatchBuffer(VkBuffer buffer);
    bool WriteMapped(Buffer& destination, const void* data, size_t size, size_t offset);
    void SubmitUploads();
    bool SubmitAndWait(VkCommandBuffer cmd);
    // CreateSwapchain's steps.
    bool SwapchainExtent(const VkSurfaceCapabilitiesKHR& caps, VkExtent2D& extent) const;
    VkSurfaceFormatKHR ChooseSwapchainFormat(const std::vector<VkSurfaceFormatKHR>& formats);
    VkPresentModeKHR ChoosePresentMode() const;
    bool MakeSwapchain(const VkSwapchainCreateInfoKHR& sci);
    void TakeSwapchainImages();
    // EndFrame's steps for a presented frame.
    bool PrepareCapture();
    void ImageToPresent(Frame& f, VkImage image, bool capture);
    void SubmitForPresent(Frame& f, VkSubmitInfo2& submit);
    void PresentImage();
    void DeliverCapture(Frame& f);
    uint64_t pipelineCacheLoadedHash_ = 0;
    bool saverStarted_ = false;
    std::atomic<bool> saverDone_{false};   // the last background saver has saved
    bool glslangAcquired_ = false;
    bool volkReady_ = false;
    VrRuntime* vr_ = nullptr;
};

// The latency mechanism in effect: "reflex", "anti_lag", "present_wait" or "off".
const char* LatencyModeName(const Context& context);

// The pipeline cache file's acceptance rule: the driver data a file of these bytes may give, or
// nothing with the reason logged. Exposed for the start-up and for tests.
struct PipelineCacheFile {
    static constexpr uint64_t kMaxData = 64ull * 1024 * 1024;
    // Reads the file; true with `data` filled when it may go to the driver.
    static bool Read(const std::filesystem::path& path, uint64_t key, std::vector<uint8_t>& data);
    // Whether driver data begins with the driver's own header for this GPU (size, version,
    // vendor, device and cache UUID): data of another GPU or driver never reaches vkCreatePipelineCache.
    static bool MatchesDevice(const std::vector<uint8_t>& data, const VkPhysicalDeviceProperties& gpu);
    // Replaces the file with header and data atomically (WriteBytesAtomic: a ".tmp" beside it,
    // flushed to the device, renamed over it); a failure is logged with its reason.
    static bool Write(const std::filesystem::path& path, uint64_t key, const void* data, size_t size);
};

// An upload batch for a scope (Context::BeginUploads / EndUploads).
class UploadBatch {
public:
    explicit UploadBatch(Context& context) : context_(context) { context_.BeginUploads(); }
    ~UploadBatch() { context_.EndUploads(); }
    UploadBatch(const UploadBatch&) = delete;
    UploadBatch& operator=(const UploadBatch&) = delete;

private:
    Context& context_;
};

} // namespace vk
} // namespace kx
