#pragma once
// The VR tests' Vulkan: an instance and a device made through the runtime's hooks, as the engine's
// context makes them, and a session started on them.
#include <memory>
#include <string>

#include "../StandinRuntime.h"
#include "xr/XrState.h"

namespace xrtest {

// A Vulkan instance and device made through the runtime's hooks, as the context makes them.
class VulkanThroughRuntime {
public:
    explicit VulkanThroughRuntime(kx::Xr& xr) : xr_(xr) {
        if (volkInitialize() != VK_SUCCESS) return;
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo ii{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        ii.pApplicationInfo = &app;
        if (xr.CreateVulkanInstance(&ii, &instance) != VK_SUCCESS) return;
        volkLoadInstance(instance);
        gpu = xr.VulkanPhysicalDevice(instance);
        if (!gpu) return;
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo q{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        q.queueFamilyIndex = 0;
        q.queueCount = 1;
        q.pQueuePriorities = &priority;
        VkDeviceCreateInfo di{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &q;
        if (xr.CreateVulkanDevice(gpu, &di, &device) != VK_SUCCESS) return;
        volkLoadDevice(device);
    }
    ~VulkanThroughRuntime() {
        xr_.EndSession();  // the views go before the device
        if (device) vkDestroyDevice(device, nullptr);
        if (instance) vkDestroyInstance(instance, nullptr);
    }
    bool Ready() const { return device != VK_NULL_HANDLE; }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;

private:
    kx::Xr& xr_;
};

struct SessionRun {
    bool started = false;
    std::string log;
};

inline SessionRun StartSession(kx::Xr& xr, VulkanThroughRuntime& vk, VkFormat format, float scale) {
    SessionRun run;
    run.log = CaughtLog([&] { run.started = xr.CreateVulkanSession(vk.instance, vk.gpu, vk.device, 0, format, scale); });
    return run;
}

// Runs the Vulkan start and the session for a configuration.
struct Fixture {
    explicit Fixture(const nlohmann::json& config) : runtime(config) {
        started = xr.InitVulkan("Game");
        if (started) vk = std::make_unique<VulkanThroughRuntime>(xr);
    }
    StandinRuntime runtime;
    kx::Xr xr;
    bool started = false;
    std::unique_ptr<VulkanThroughRuntime> vk;
};

} // namespace xrtest
