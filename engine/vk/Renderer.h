#pragma once
// The Vulkan renderer as the application sees it: the entries a frame calls and the settings and
// figures it exchanges, without the renderer's internal state (VkRenderer.h here, seen only inside
// engine/vk and by the renderer's own tests). The application makes one with MakeRenderer, brings
// it up once by Init on a started device layer and takes it down by Shutdown. Each frame it copies
// its graphics settings into `options` and calls Render between the context's BeginFrame and
// EndFrame; the renderer records the whole frame into the context's command buffer (it never
// submits) and the post chain leaves the picture in the swapchain image, over which PresentHud
// draws the interface. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <volk.h>

#include "render/RenderStats.h"
#include "vk/FrameRules.h"

namespace kx {

class Weather;

class Scene;
class Texture;
struct Camera;
struct ProbeGridData;
struct CellLightingSet;
class Ocean;
class Vegetation;
class Ground;

namespace ui {
struct InterfaceDrawing;
}

namespace vk {

class Context;

class Renderer {
public:
    using PixelsCallback = std::function<void(std::vector<uint8_t>& pixels, uint32_t width, uint32_t height)>;
    using HudCallback = std::function<void(VkCommandBuffer)>;
    // Reads a level's light-probe file into a grid (false, having said why, when it can't): the
    // hook OpenGL's baked light reads through too. Unset, a probe file reads as absent.
    using ProbeReader = std::function<bool(const std::string& path, ProbeGridData& out)>;

    // An output of a frame that is not the swapchain: a headset eye, a capture, a script render
    // target. A null image means the swapchain.
    struct Target {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;        // the layer in the image's own format
        uint32_t width = 0, height = 0;
        uint32_t layer = 0;
        uint32_t spare0 = 0;
        VkImageView srgbView = VK_NULL_HANDLE;    // the layer in the sRGB twin format
        VkImageView srgbArrayView = VK_NULL_HANDLE;
        uint32_t srgbFormat = 0;
        uint32_t spare1 = 0;
    };
    // The SpaceWarp outputs of an eye.
    struct WarpTarget {
        VkImage colorImage = VK_NULL_HANDLE, depthImage = VK_NULL_HANDLE;
        VkImageView colorView = VK_NULL_HANDLE, depthView = VK_NULL_HANDLE;
        uint32_t colorFormat = VK_FORMAT_R16G16B16A16_SFLOAT, depthFormat = VK_FORMAT_D32_SFLOAT;
        uint32_t width = 0, height = 0;
        uint32_t firstLayer = 0, layerCount = 0;
    };

    virtual ~Renderer();

    // Makes every long-lived GPU object and the pipeline catalogue. False after logging why; the
    // caller then calls Shutdown (safe on a partly built renderer) and falls back.
    virtual bool Init(Context& context) = 0;
    // Init in two halves, for a caller with other work while the catalogue's pipelines are made:
    // StartInit makes what Init makes and returns once those pipelines are being made on threads;
    // FinishInit checks them as Init does (whether their programs compile, for those still being
    // made) and starts what uses them; the pipelines no frame drew with yet are made after it, a
    // frame that draws with one waiting for that one. Either says false as Init does; Init is the
    // two in one.
    virtual bool StartInit(Context& context) = 0;
    virtual bool FinishInit() = 0;
    // Between a StartInit that said true and its FinishInit.
    virtual bool Starting() const = 0;
    // Releases everything in a fixed order; nothing without a linked context (a second call).
    virtual void Shutdown() = 0;

    // One view into the output target (the swapchain without one), `dt` seconds after the last.
    virtual void Render(Scene& scene, const Camera& camera, float dt) = 0;
    // Both eyes in one two-view frame, each eye's post chain into its record.
    virtual void RenderStereo(Scene& scene, const Camera cameras[2], const Target eyeTargets[2], float dt) = 0;
    // Per-eye mode on, with that eye's temporal histories loaded (the other eye's kept aside).
    virtual void SelectEye(int eye) = 0;
    // The frames drawn next are the right eye's, which reuses the left eye's cascades.
    virtual void SetRightEye(bool right) = 0;
    // Whether this frame may draw both eyes in one scene pass; makes the two-view pipelines the
    // first time. Otherwise the caller draws one eye at a time.
    virtual bool UseMultiview(const Scene& scene) = 0;
    // Whether the frame can trace with the GPU's ray-tracing hardware (ray queries and their
    // pipelines made).
    virtual bool HardwareRayTracing() const = 0;
    // A camera into an image of the swapchain's size; its RGB pixels (top row first) reach the
    // callback when this frame slot comes round, or none (0 x 0) when superseded or resized.
    // False, the callback dropped uncalled, when it can't be recorded.
    virtual bool RenderOffscreen(Scene& scene, const Camera& camera, PixelsCallback callback) = 0;
    // A camera into a script render-target texture, drawn with the texture's own frame targets;
    // `lean` leaves out shadows, AO, SSR, volumetrics and TAA. The callback, if any, gets level 0.
    virtual bool RenderToTarget(Scene& scene, const Camera& camera, const std::shared_ptr<Texture>& texture,
                                bool lean, PixelsCallback callback = nullptr) = 0;
    // The window's image from an eye (cropped to fill), or from both side by side.
    virtual void MirrorEye(const Target& eye) = 0;
    virtual void ShowEyes(const Target eyeTargets[2]) = 0;
    // Two eye records of a two-layer image of that size for the desktop stereo test.
    virtual Target* TestEyes(VkExtent2D size) = 0;
    // Three warp records of two-layer motion and depth images of that size for the SpaceWarp
    // self-test (both layers, layer 0, layer 1); SpaceWarpSample reads what they were given.
    virtual WarpTarget* TestWarp(VkExtent2D size) = 0;
    // The interface over the frame's picture, at presentation (HDR output composes it first).
    virtual void PresentHud(const HudCallback& hud) = 0;
    // The interface library's finished frame, drawn from inside PresentHud's callback into the
    // target it opened; nothing on a frame asked to be without the interface.
    virtual void DrawInterface(VkCommandBuffer cmd, const ui::InterfaceDrawing& drawing) = 0;
    // The interface library's finished frame into an image of the renderer's colour format (a
    // headset's panel), cleared to transparent first, inside the current frame.
    virtual void DrawInterfaceInto(const Target& target, const ui::InterfaceDrawing& drawing) = 0;
    // A picture the interface draws (its image view, sampled as it is): the id its draw lists
    // name; and forgetting one (the caller keeps the image until no frame in flight samples it).
    virtual uint64_t AddInterfaceTexture(VkImageView view) = 0;
    virtual void RemoveInterfaceTexture(uint64_t id) = 0;
    // The interface pass's font, buffers and pipelines go (waits for the device); the next
    // drawing makes them again. Shutdown calls it too.
    virtual void ReleaseInterface() = 0;
    // Drops all per-level GPU data (waits for the device).
    virtual void NewLevel() = 0;
    // Before a level's first frame: the shared mesh buffers made at the size of the level's meshes.
    virtual void ReserveLevelGeometry(Scene& scene) = 0;

    // The last exposure read back from the GPU (1 until the first read-back).
    virtual float Exposure() const = 0;
    // The sky's ambient light from a direction: its SH at the normalised direction x the last
    // frame's environment strength.
    virtual glm::vec3 SkyAmbient(const glm::vec3& direction) const = 0;
    // The level's light-probe grid as read from its probe file (empty without one), which the
    // scripts sample as they do OpenGL's.
    virtual const ProbeGridData& LevelProbeGrid() const = 0;
    // The scene read-back's motion and depth at uv; false without a read-back.
    virtual bool SceneSample(glm::vec2 uv, glm::vec4& out) = 0;
    // The SpaceWarp test read-back's motion and depth of an eye at uv; false without one.
    virtual bool SpaceWarpSample(int eye, glm::vec2 uv, glm::vec4& out) = 0;
    // The frames FSR frame generation has presented (0 without it).
    virtual uint64_t GeneratedFramesPresented() const = 0;

    // What the application writes before a frame.
    FrameOptions options;
    Target output;                            // the output target (null image: the swapchain)
    WarpTarget warp;
    bool firstOwnView = true;                 // hidden-from-camera objects stay hidden
    bool hideBones = true;                    // the camera's own bones are hidden
    bool noInterfaceOnce = false;             // the script's one-frame request for a picture without the interface
    bool sceneReadbackRequest = false;        // the next frame copies its motion and depth back once
    ProbeReader probeReader;
    // The streamed cells' lighting the frame uploads, the set OpenGL's baked light reads too (not
    // owned; null: none).
    CellLightingSet* cellLighting = nullptr;
    // The level's ocean and vegetation, whose blocks the frame copies into its environment data
    // (not owned; null: none). Set by the ocean step and the level start.
    const Ocean* ocean = nullptr;
    const Vegetation* vegetation = nullptr;
    // The weather whose block the environment buffer carries (not owned; null: none).
    const Weather* weather = nullptr;
    // The ground whose depths and characters' surfaces it carries (not owned; null: none).
    const Ground* ground = nullptr;

    // The level the run starts with, as the application names it (empty: the game's own first),
    // set before StartInit: the pipelines its first frame read on its last start are made before
    // that frame, the rest of the catalogue after it (vk/FirstFrameRecord.h).
    std::string start_level;

    // What a frame leaves for the application to read.
    RenderStats stats;
    float renderTargetGpuMs = 0.0f;
};

// A renderer not yet started.
std::unique_ptr<Renderer> MakeRenderer();

} // namespace vk
} // namespace kx
