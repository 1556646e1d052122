#pragma once
// What the stand-in's calls share: its instance record and the table of instance calls.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct Instance {
    std::set<std::string> extensions;
    bool requirementsAsked = false;
    VkInstance vkInstance = VK_NULL_HANDLE;
    VkPhysicalDevice vkPhysicalDevice = VK_NULL_HANDLE;
    VkDevice vkDevice = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    // The suggested bindings in the order their profiles were first suggested: the profile's
    // path and its (action, binding path) rows.
    struct Suggested {
        std::string profile;
        std::vector<std::pair<const void*, std::string>> rows;
    };
    std::vector<Suggested> suggested;
};

// The instance behind a handle, null for a handle the stand-in didn't make (or destroyed).
Instance* FindInstance(XrInstance handle);
// The session, space, swapchain and action calls join the instance's table.
void AddSessionFunctions(std::map<std::string, PFN_xrVoidFunction>& table);
// The frame loop's calls: events, session begin and end, frames, images, views, actions, haptics.
void AddFrameFunctions(std::map<std::string, PFN_xrVoidFunction>& table);

} // namespace standin
