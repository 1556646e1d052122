#pragma once
// What the stand-in's calls share: its instance record and the table of instance calls.
#include <map>
#include <set>
#include <string>

namespace standin {

struct Instance {
    std::set<std::string> extensions;
    bool requirementsAsked = false;
    VkInstance vkInstance = VK_NULL_HANDLE;
    VkPhysicalDevice vkPhysicalDevice = VK_NULL_HANDLE;
    VkDevice vkDevice = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
};

// The instance behind a handle, null for a handle the stand-in didn't make (or destroyed).
Instance* FindInstance(XrInstance handle);
// The session, space, swapchain and action calls join the instance's table.
void AddSessionFunctions(std::map<std::string, PFN_xrVoidFunction>& table);

} // namespace standin
