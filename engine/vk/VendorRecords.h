/*
 * Declares plain records, constants and function pointer types in three namespaces, one per vendor
 * interface, with next to no logic of its own. In ffx every description starts with a typed header
 * and may chain another; the same five entry points take them all, so the type number decides how
 * a record is read. XeSS instead has a separate function and parameter record for each step, and
 * the sl records are options, tags and camera constants tied to a frame token and a viewport. Both
 * sides of a call must agree on field order, widths and numbers, so changing one here changes the
 * binary contract.
 */
#pragma once
// The records the engine hands the vendor upscaler libraries and what it calls in them: the
// FidelityFX API (amd_fidelityfx_vk.dll), XeSS (libxess.dll) and the Streamline interposer
// (sl.interposer.dll). The vendors' own headers aren't part of this build; these are the engine's
// declarations of the calls, shared with the stand-in libraries the tests load in their place.
#include <cstdint>

#include <volk.h>

namespace kx::vk::ffx {

using Context = void*;
using ReturnCode = uint32_t;
// Zero is success; CreateFsrContext and FsrUpscaler::Dispatch take any other code as failure and
// log the number.
constexpr ReturnCode kOk = 0;

// Description types.
constexpr uint64_t kCreateBackendVk = 3;
constexpr uint64_t kQueryVersion = 6;
// The upper 16 bits group the records: 1 for the upscaler, 2 for frame generation, 4 for the
// swapchain. The lower bits tell apart the records within a group.
constexpr uint64_t kCreateUpscale = 0x00010000;
constexpr uint64_t kDispatchUpscale = 0x00010001;
constexpr uint64_t kCreateFrameGeneration = 0x00020001;
constexpr uint64_t kConfigureFrameGeneration = 0x00020002;
constexpr uint64_t kPrepareFrameGeneration = 0x00020004;
constexpr uint64_t kPrepareCamera = 0x0002000a;
constexpr uint64_t kDispatchFrameGeneration = 0x00020003;
constexpr uint64_t kCreateSwapchainVk = 0x00040001;
constexpr uint64_t kQuerySwapchainFunctions = 0x00040005;
constexpr uint64_t kWaitForPresents = 0x00040007;

// Must stay the first member of each description: callers pass the header's address, and the
// receiver uses type to turn it back into the full record. The link owns nothing, so chained
// records must live until the call returns.
struct Header {
    uint64_t type = 0;
    Header* next = nullptr;
};

// Surface formats (the ones the engine converts to).
enum Format : uint32_t {
    // Also what ToFfxFormat gives for a format it doesn't list.
    kUnknown = 0,
    // The names below count on from here, up to 26 for the last. Inserting or moving one shifts
    // all that follow and so changes what the library is told.
    kR32G32B32A32_UINT = 1,
    kR32G32B32A32_FLOAT,
    kR16G16B16A16_FLOAT,
    kR32G32B32_FLOAT,
    kR32G32_FLOAT,
    kR8_UINT,
    // Also stands for the 24-bit depth formats, which have no entry of their own.
    kR32_UINT,
    kR8G8B8A8_UNORM,
    kR8G8B8A8_SNORM,
    kR8G8B8A8_SRGB,
    kB8G8R8A8_UNORM,
    kB8G8R8A8_SRGB,
    kR11G11B10_FLOAT,
    kR10G10B10A2_UNORM,
    kR16G16_FLOAT,
    kR16G16_UINT,
    kR16G16_SINT,
    kR16_FLOAT,
    kR16_UINT,
    kR16_UNORM,
    kR16_SNORM,
    kR8_UNORM,
    kR8G8_UNORM,
    kR8G8_UINT,
    kR32_FLOAT,
    kR9G9B9E5_SHAREDEXP,
};

// Resource usage bits and states.
constexpr uint32_t kUsageUav = 2, kUsageDepthTarget = 4, kUsageStencilTarget = 0x20;
// Single bits that can be combined: ToFfxResource declares a sampled image as kStatePixel |
// kStateCompute, which is 12.
constexpr uint32_t kStateUav = 2, kStateCompute = 4, kStatePixel = 8, kStateCopySource = 16, kStateCopyDest = 32,
                   kStateRenderTarget = 256;
constexpr uint32_t kTexture2D = 2;

// Filled by ToFfxResource from the engine's Image. The format is a Format value, not a VkFormat.
struct ResourceDescription {
    uint32_t type = 0;
    uint32_t format = kUnknown;
    uint32_t width = 0, height = 0;
    uint32_t depth = 0;   // layers
    uint32_t mipCount = 0;
    uint32_t flags = 0;
    uint32_t usage = 0;
};

// A default record, with its null resource, means no image; DispatchUpscale leaves its optional
// inputs that way. The handle is borrowed.
struct Resource {
    void* resource = nullptr;   // the VkImage
    ResourceDescription description;
    // The kState bits for the layout the image is in when the commands run, not a VkImageLayout
    // value.
    uint32_t state = 0;
};

using MessageFn = void (*)(uint32_t type, const wchar_t* text);

// Carries the Vulkan device to the library. It isn't sent alone: CreateFsrContext hangs it behind
// CreateUpscale.
struct CreateBackendVk {
    // Sets only the type; next keeps its null default, so a record ends the chain until something
    // is linked to it. The other descriptions do the same.
    Header header{kCreateBackendVk};
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr = nullptr;
};

struct CreateUpscale {
    Header header{kCreateUpscale};
    uint32_t flags = 0;
    // Upper limits, not the sizes of a frame: each DispatchUpscale gives the actual ones.
    uint32_t maxRenderWidth = 0, maxRenderHeight = 0;
    uint32_t maxUpscaleWidth = 0, maxUpscaleHeight = 0;
    // The callback gets no user pointer, so its receiver can't tell which context is speaking.
    MessageFn message = nullptr;
};
// Bits for CreateUpscale::flags. The three that CreateFsrContext always sets make 0x61, and debug
// checking raises that to 0xE1.
constexpr uint32_t kUpscaleHdr = 0x01, kUpscaleDynamicResolution = 0x20, kUpscaleAutoExposure = 0x40,
                   kUpscaleDebugChecking = 0x80;

// The answers come back through the two pointers, which must point at live variables during the
// query. The name is the library's own string; CreateFsrContext copies it into a std::string.
struct QueryVersion {
    Header header{kQueryVersion};
    uint64_t createType = 0;
    const void* device = nullptr;
    uint64_t* versionId = nullptr;
    const char** versionName = nullptr;
};

// One frame's upscale, recorded into commandList rather than run at once. The images therefore
// have to stay alive until the GPU has finished with that command buffer.
struct DispatchUpscale {
    Header header{kDispatchUpscale};
    VkCommandBuffer commandList = VK_NULL_HANDLE;
    Resource color, depth, motionVectors, exposure, reactive, transparencyAndComposition, output;
    float jitterX = 0, jitterY = 0;
    float motionVectorScaleX = 0, motionVectorScaleY = 0;
    // The part of the inputs used this frame, within the limits given at creation.
    uint32_t renderWidth = 0, renderHeight = 0;
    uint32_t upscaleWidth = 0, upscaleHeight = 0;
    bool enableSharpening = false;
    float sharpness = 0;
    float frameTimeDelta = 0;   // ms
    float preExposure = 1.0f;
    // Tells the library to drop its history. It is false here, whereas FsrUpscaler::Inputs starts
    // with true, so a caller there has to ask for history to be kept.
    bool reset = false;
    float cameraNear = 0, cameraFar = 0, cameraFovAngleVertical = 0;
    float viewSpaceToMetersFactor = 1.0f;
    uint32_t flags = 0;
};

// Frame generation.
struct CreateSwapchainVk {
    Header header{kCreateSwapchainVk};
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    // A pointer, unlike the handles above, so that the library can hand a swapchain back through
    // it.
    VkSwapchainKHR* swapchain = nullptr;
    const VkAllocationCallbacks* allocator = nullptr;
    VkSwapchainCreateInfoKHR createInfo{};
    // Each queue goes with its family index, and the four roles are given separately.
    struct Queue {
        VkQueue queue = VK_NULL_HANDLE;
        uint32_t family = 0;
        uint32_t submitFlags = 0;
    } gameQueue, asyncComputeQueue, presentQueue, imageAcquireQueue;
};

using LastPresentCountFn = uint64_t (*)(VkSwapchainKHR);
// An answer record: the pointers start null and the query fills them. FrameGenerator has a member
// for each of the four, to reach the swapchain through the library instead of through Vulkan's own
// functions.
struct QuerySwapchainFunctions {
    Header header{kQuerySwapchainFunctions};
    PFN_vkGetSwapchainImagesKHR getSwapchainImages = nullptr;
    PFN_vkAcquireNextImageKHR acquireNextImage = nullptr;
    PFN_vkQueuePresentKHR queuePresent = nullptr;
    LastPresentCountFn lastPresentCount = nullptr;
};

// Has no data besides the header; the type number is the whole request.
struct WaitForPresents {
    Header header{kWaitForPresents};
};

struct CreateFrameGeneration {
    Header header{kCreateFrameGeneration};
    uint32_t flags = 0;
    uint32_t displayWidth = 0, displayHeight = 0;
    uint32_t maxRenderWidth = 0, maxRenderHeight = 0;
    // A Format value, so a VkFormat has to go through ToFfxFormat first.
    uint32_t backBufferFormat = kUnknown;
};
// Not the same bit as kUpscaleDebugChecking: in the upscaler's flags 0x40 asks for auto exposure.
// The two sets must not be mixed.
constexpr uint32_t kFrameGenerationDebugChecking = 0x40;

// Handed to the GenerateFrameFn callback, which may change it before passing it on to the library.
struct DispatchFrameGeneration {
    Header header{kDispatchFrameGeneration};
    VkCommandBuffer commandList = VK_NULL_HANDLE;
    Resource presentColor;
    // Room for four images, of which only the first outputCount are meant.
    Resource outputs[4];
    uint32_t outputCount = 0;
    uint64_t frameId = 0;
    bool reset = false;
};
using GenerateFrameFn = ReturnCode (*)(DispatchFrameGeneration* description, void* user);

// Sets frame generation's state for a frame, including whether it is on at all. Each callback has
// its own context pointer; FrameGenerator::GenerateFrame fits the second one and gets its object
// back as self.
struct ConfigureFrameGeneration {
    Header header{kConfigureFrameGeneration};
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    void* presentCallback = nullptr;
    void* presentCallbackContext = nullptr;
    GenerateFrameFn frameGenerationCallback = nullptr;
    void* frameGenerationCallbackContext = nullptr;
    bool frameGenerationEnabled = false;
    bool allowAsyncWorkloads = false;
    // Left at its default, it says that there is no picture without the interface.
    Resource hudlessColor;
    uint32_t flags = 0;
    bool onlyPresentGenerated = false;
    int32_t rectLeft = 0, rectTop = 0, rectWidth = 0, rectHeight = 0;
    // Configuring, preparing and dispatching each carry a frameId, and this number ties the
    // records of one frame together. They must agree for the same frame.
    uint64_t frameId = 0;
};
// 17 is 0x11, two bits in one constant: a plain non-zero test with & would also match a value
// holding just one of them.
constexpr uint32_t kFrameGenerationDebugDrawing = 17;

// The frame's depth, motion and timing for frame generation, recorded into commandList. Unlike
// DispatchUpscale it has neither a colour image nor an output.
struct PrepareFrameGeneration {
    Header header{kPrepareFrameGeneration};
    uint64_t frameId = 0;
    uint32_t flags = 0;
    VkCommandBuffer commandList = VK_NULL_HANDLE;
    uint32_t renderWidth = 0, renderHeight = 0;
    float jitterX = 0, jitterY = 0;
    float motionVectorScaleX = 0, motionVectorScaleY = 0;
    float frameTimeDelta = 0;
    bool reset = false;
    float cameraNear = 0, cameraFar = 0, cameraFovAngleVertical = 0;
    float viewSpaceToMetersFactor = 1.0f;
    Resource depth, motionVectors;
};

// The camera's place and axes, which PrepareFrameGeneration has no fields for. It has a header of
// its own and so can be chained to another record.
struct PrepareCamera {
    Header header{kPrepareCamera};
    float cameraPosition[3] = {}, cameraUp[3] = {}, cameraRight[3] = {}, cameraForward[3] = {};
};

using CreateContextFn = ReturnCode (*)(Context* context, Header* description, const void* memoryCallbacks);
using DestroyContextFn = ReturnCode (*)(Context* context, const void* memoryCallbacks);
using ConfigureFn = ReturnCode (*)(Context* context, const Header* description);
using QueryFn = ReturnCode (*)(Context* context, Header* description);
using DispatchFn = ReturnCode (*)(Context* context, const Header* description);

} // namespace kx::vk::ffx

namespace kx::vk::xess {

using Context = void*;
using Result = int32_t;
// Signed, unlike the ffx codes, with failures below zero.
constexpr Result kOk = 0, kUnsupportedDevice = -1, kUnsupportedDriver = -2;
constexpr uint32_t kInitAutoExposure = 256;

struct Version {
    uint16_t major = 0, minor = 0, patch = 0, reserved = 0;
};
// A size, kept apart from Coordinates although both hold two numbers, so the compiler refuses an
// offset where a size is wanted.
struct Dimensions {
    uint32_t x = 0, y = 0;
};
struct Coordinates {
    uint32_t x = 0, y = 0;
};

// XeSS wants the view together with its image, range, format and size, where ffx::Resource has
// only the image. A null view means that the texture isn't given.
struct ImageView {
    VkImageView imageView = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkImageSubresourceRange subresourceRange{};
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0, height = 0;
};

// Settings fixed when a context is initialised, so a new output size or quality needs another
// initialisation.
struct InitParams {
    Dimensions outputResolution;
    int32_t qualitySetting = 0;
    uint32_t initFlags = 0;
    uint32_t creationNodeMask = 0, visibleNodeMask = 0;
    // The heaps and the pipeline cache are optional; null means that the caller supplies none.
    VkDeviceMemory tempBufferHeap = VK_NULL_HANDLE;
    uint64_t bufferHeapOffset = 0;
    VkDeviceMemory tempTextureHeap = VK_NULL_HANDLE;
    uint64_t textureHeapOffset = 0;
    VkPipelineCache pipelineCache = VK_NULL_HANDLE;
};

// One frame's inputs and output. The exposure and responsive mask textures may stay empty.
struct ExecuteParams {
    ImageView colorTexture, velocityTexture, depthTexture, exposureScaleTexture, responsivePixelMaskTexture,
        outputTexture;
    float jitterOffsetX = 0, jitterOffsetY = 0;
    float exposureScale = 1.0f;
    // An integer used as a flag: nonzero drops the history.
    uint32_t resetHistory = 0;
    // The render size of this frame, which may be smaller than the images themselves.
    uint32_t inputWidth = 0, inputHeight = 0;
    // Where each picture starts in its image; zero is the top left corner. reserved0 keeps its
    // place in the layout, so the output's base stays where it is.
    Coordinates inputColorBase, inputMotionVectorBase, inputDepthBase, inputResponsiveMaskBase, reserved0,
        outputColorBase;
};

using GetRequiredInstanceExtensionsFn = Result (*)(uint32_t* count, const char* const** names,
                                                   uint32_t* minApiVersion);
using GetRequiredDeviceExtensionsFn = Result (*)(VkInstance, VkPhysicalDevice, uint32_t* count,
                                                 const char* const** names);
using GetRequiredDeviceFeaturesFn = Result (*)(VkInstance, VkPhysicalDevice, void** features);
using CreateContextFn = Result (*)(VkInstance, VkPhysicalDevice, VkDevice, Context*);
using InitFn = Result (*)(Context, const InitParams*);
using ExecuteFn = Result (*)(Context, VkCommandBuffer, const ExecuteParams*);
using DestroyContextFn = Result (*)(Context);
using GetVersionFn = Result (*)(Version*);
using BuildPipelinesFn = Result (*)(Context, VkPipelineCache, bool blocking, uint32_t initFlags);
using SetVelocityScaleFn = Result (*)(Context, float x, float y);
using ForceLegacyScaleFactorsFn = Result (*)(Context, bool force);
using GetOptimalInputResolutionFn = Result (*)(Context, const Dimensions*, int32_t quality, Dimensions*,
                                               Dimensions*, Dimensions*);

} // namespace kx::vk::xess

namespace kx::vk::sl {

using Result = int32_t;
constexpr Result kOk = 0;
using LogFn = void (*)(int32_t type, const char* text);

// Start-up settings. Each list goes with its count, and the lists and strings are only pointed to,
// so they must live at least through the init call.
struct Preferences {
    bool showConsole = false;
    int32_t logLevel = 1;
    const wchar_t** pathsToPlugins = nullptr;
    uint32_t numPathsToPlugins = 0;
    const wchar_t* pathToLogsAndData = nullptr;
    const void* allocateCallback = nullptr;
    const void* releaseCallback = nullptr;
    LogFn logMessageCallback = nullptr;
    uint64_t flags = 0;
    const uint32_t* featuresToLoad = nullptr;
    uint32_t numFeaturesToLoad = 0;
    uint32_t applicationId = 0;
    int32_t engine = 0;
    const char* engineVersion = nullptr;
    const char* projectId = nullptr;
    int32_t renderAPI = 2;
};

// Names the GPU that a feature is checked on. A Vulkan caller can give the physical device and
// leave the LUID null with size zero.
struct AdapterInfo {
    const uint8_t* deviceLUID = nullptr;
    uint32_t deviceLUIDSizeInBytes = 0;
    VkPhysicalDevice vkPhysicalDevice = VK_NULL_HANDLE;
};

using InitFn = Result (*)(const Preferences*, uint64_t sdkVersion);
using ShutdownFn = Result (*)();
using IsFeatureSupportedFn = Result (*)(uint32_t feature, const AdapterInfo*);
using GetFeatureFunctionFn = Result (*)(uint32_t feature, const char* name, void** function);
using GetNewFrameTokenFn = Result (*)(void** token, const uint32_t* frameIndex);
using SetConstantsFn = Result (*)(const void* constants, const void* token, const void* viewport);
using SetTagForFrameFn = Result (*)(const void* token, const void* viewport, const void* tags, uint32_t count,
                                    void* commandBuffer);
using EvaluateFeatureFn = Result (*)(uint32_t feature, const void* token, const void** inputs, uint32_t count,
                                     void* commandBuffer);

// The one viewport every call names.
struct ViewportHandle {
    // Stays 0, so that options, constants and tags all meet on the same viewport.
    uint32_t value = 0;
};

// Streamline's "not set" float and three-state boolean.
constexpr float kInvalidFloat = 3.40282346638528859811704183484516925440e38f;
// Compare with True or False by name: Invalid is 2, so converting it to bool would give true.
enum class Boolean : uint8_t { False = 0, True = 1, Invalid = 2 };

// The constructor makes an untouched matrix read as not set instead of as zeros. Because of it, a
// matrix can't be brace-initialised from sixteen numbers.
struct Float4x4 {
    float m[16];
    Float4x4() {
        for (float& v : m) v = kInvalidFloat;
    }
};

// The camera constants of a frame, every value "not set" until given.
struct Constants {
    Float4x4 cameraViewToClip{};
    Float4x4 clipToCameraView{};
    Float4x4 clipToLensClip{};
    // For column vectors this is the previous view-projection times the inverse of the current
    // one, and prevClipToClip is its inverse. Without history the previous matrix equals the
    // current one, so both come out as the identity.
    Float4x4 clipToPrevClip{};
    Float4x4 prevClipToClip{};
    float jitterOffset[2] = {kInvalidFloat, kInvalidFloat};
    // Dlss::CameraConstants starts it at -1 because the engine's motion points forward: a point
    // moving from UV 0.50 to 0.52 is stored as 0.02, and the scale makes it -0.02, back to where
    // it was.
    float mvecScale[2] = {kInvalidFloat, kInvalidFloat};
    float cameraPinholeOffset[2] = {kInvalidFloat, kInvalidFloat};
    float cameraPos[3] = {kInvalidFloat, kInvalidFloat, kInvalidFloat};
    float cameraUp[3] = {kInvalidFloat, kInvalidFloat, kInvalidFloat};
    float cameraRight[3] = {kInvalidFloat, kInvalidFloat, kInvalidFloat};
    float cameraFwd[3] = {kInvalidFloat, kInvalidFloat, kInvalidFloat};
    float cameraNear = kInvalidFloat;
    float cameraFar = kInvalidFloat;
    float cameraFOV = kInvalidFloat;
    float cameraAspectRatio = kInvalidFloat;
    float motionVectorsInvalidValue = kInvalidFloat;
    // This and the next three start as not set, so whoever fills the record has to choose each
    // one.
    Boolean depthInverted = Boolean::Invalid;
    Boolean cameraMotionIncluded = Boolean::Invalid;
    Boolean motionVectors3D = Boolean::Invalid;
    Boolean reset = Boolean::Invalid;
    // From here on the defaults are a definite False, not the unset value, so leaving them alone
    // is already a statement about the frame.
    Boolean orthographicProjection = Boolean::False;
    Boolean motionVectorsDilated = Boolean::False;
    Boolean motionVectorsJittered = Boolean::False;
};

struct DlssOptions {
    int32_t mode = 0;  // off 0, maximum performance 1, balanced 2, maximum quality 3, ultra performance 4, DLAA 6
    // The size after upscaling, not the render size.
    uint32_t outputWidth = 0, outputHeight = 0;
    float sharpness = 0.0f;
    float preExposure = 1.0f;
    float exposureScale = 1.0f;
    Boolean colorBuffersHDR = Boolean::True;
    Boolean indicatorInvertAxisX = Boolean::False;
    Boolean indicatorInvertAxisY = Boolean::False;
    uint32_t dlaaPreset = 0, qualityPreset = 0, balancedPreset = 0, performancePreset = 0,
             ultraPerformancePreset = 0, ultraQualityPreset = 0;  // 0: the default preset
    Boolean useAutoExposure = Boolean::False;
    Boolean alphaUpscalingEnabled = Boolean::False;
};

// Options of DLSS frame generation; a default record has the mode off.
struct DlssgOptions {
    int32_t mode = 0;  // off 0, on 1
    // One generated frame per rendered one: 60 rendered frames a second become up to 120
    // presented.
    uint32_t numFramesToGenerate = 1;
    uint32_t flags = 0;
    uint32_t dynamicResWidth = 0, dynamicResHeight = 0;
    uint32_t numBackBuffers = 0;
    uint32_t mvecDepthWidth = 0, mvecDepthHeight = 0;
    uint32_t colorWidth = 0, colorHeight = 0;
    uint32_t colorBufferFormat = 0, mvecBufferFormat = 0, depthBufferFormat = 0, hudLessBufferFormat = 0,
             uiBufferFormat = 0;
};

// Filled by the library when asked for the state.
struct DlssgState {
    uint64_t estimatedVRAMUsageInBytes = 0;
    uint32_t status = 0;
    uint32_t minWidthOrHeight = 0;
    // Counts rendered and generated frames alike.
    uint32_t numFramesActuallyPresented = 0;
    uint32_t numFramesToGenerateMax = 0;
};

struct ReflexOptions {
    int32_t mode = 0;  // off 0, low latency 1, low latency with boost 2
    // A frame interval in microseconds, not a rate: a cap of 50 frames a second is 1000000 / 50 =
    // 20000. Zero sets no limit.
    uint32_t frameLimitUs = 0;
    bool useMarkersToOptimize = false;
    uint16_t virtualKey = 0;
    uint32_t idThread = 0;
};

// Times in microseconds.
struct ReflexReport {
    uint64_t frameID = 0;
    uint64_t inputSampleTime = 0;
    // Points in time, not durations: a stage takes its end minus its start. The values are
    // unsigned, so an end still at zero would wrap to a huge span.
    uint64_t simStartTime = 0, simEndTime = 0;
    uint64_t renderSubmitStartTime = 0, renderSubmitEndTime = 0;
    uint64_t presentStartTime = 0, presentEndTime = 0;
    uint64_t driverStartTime = 0, driverEndTime = 0;
    uint64_t osRenderQueueStartTime = 0, osRenderQueueEndTime = 0;
    uint64_t gpuRenderStartTime = 0, gpuRenderEndTime = 0;
    // These two are durations already and need no subtraction.
    uint32_t gpuActiveRenderTimeUs = 0, gpuFrameTimeUs = 0;
};

struct ReflexState {
    bool lowLatencyAvailable = false;
    // Says whether the reports below hold data, so it has to be looked at first.
    bool latencyReportAvailable = false;
    bool flashIndicatorDriverControlled = false;
    // A report is 14 * 8 + 2 * 4 = 120 bytes, so this array alone takes 7680 bytes wherever the
    // state is placed.
    ReflexReport frameReport[64];
};

// An image as Streamline sees it.
struct Resource {
    uint32_t type = 1;  // a 2D texture
    VkImage native = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // The raw layout value, where ffx::Resource takes translated state bits; the two aren't
    // interchangeable.
    uint32_t state = 0;  // the image's VkImageLayout
    uint32_t width = 0, height = 0;
    uint32_t nativeFormat = 0;
    uint32_t mipLevels = 0, arrayLayers = 0;
    uint64_t gpuVirtualAddress = 0;
    uint32_t flags = 0;
    uint32_t usage = 0;  // VkImageUsageFlags
};

struct Extent {
    // Top comes before left, the reverse of the usual x, y order, which matters when the fields
    // are filled by position.
    uint32_t top = 0, left = 0, width = 0, height = 0;
};

// Values for ResourceTag::type. Depth is 0, so a tag whose type was never set passes as the depth
// image.
constexpr uint32_t kBufferDepth = 0, kBufferMotionVectors = 1, kBufferHudlessColor = 2,
                   kBufferScalingInputColor = 3, kBufferScalingOutputColor = 4;
// How long a tagged image keeps its contents: only at the moment of tagging, until the frame is
// presented, or until the feature is evaluated. Overwriting it sooner than promised would feed the
// library the wrong picture.
constexpr uint32_t kValidNow = 0, kValidUntilPresent = 1, kValidUntilEvaluate = 2;

// Ties an image to its role for one frame. The Resource is only pointed to, so it must live
// through the tagging call.
struct ResourceTag {
    Resource* resource = nullptr;
    uint32_t type = 0;
    uint32_t lifecycle = kValidNow;
    Extent extent;
};

// The feature functions slGetFeatureFunction gives.
using DlssSetOptionsFn = Result (*)(const ViewportHandle* viewport, const DlssOptions* options);
using DlssGetOptimalSettingsFn = Result (*)(const DlssOptions* options, void* settings);
using DlssgSetOptionsFn = Result (*)(const ViewportHandle* viewport, const DlssgOptions* options);
using DlssgGetStateFn = Result (*)(const ViewportHandle* viewport, DlssgState* state, const DlssgOptions* options);
using ReflexSetOptionsFn = Result (*)(const ReflexOptions* options);
using ReflexSleepFn = Result (*)(const void* token);
using ReflexGetStateFn = Result (*)(ReflexState* state);
using PclSetMarkerFn = Result (*)(int32_t marker, const void* token);

} // namespace kx::vk::sl
