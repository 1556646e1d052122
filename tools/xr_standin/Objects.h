#pragma once
// The stand-in's session objects, shared by the session calls and the frame calls.
#include <volk.h>
#include <GL/gl.h>
#include <openxr/openxr.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "Runtime.h"
#include "Timeline.h"

namespace standin {

struct Action;

struct VulkanCalls {
    PFN_vkCreateImage createImage = nullptr;
    PFN_vkDestroyImage destroyImage = nullptr;
    PFN_vkGetImageMemoryRequirements requirements = nullptr;
    PFN_vkAllocateMemory allocate = nullptr;
    PFN_vkFreeMemory free = nullptr;
    PFN_vkBindImageMemory bind = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memoryProperties = nullptr;
};

struct GlCalls {
    void (*genTextures)(GLsizei, GLuint*) = nullptr;
    void (*deleteTextures)(GLsizei, const GLuint*) = nullptr;
    void (*bindTexture)(GLenum, GLuint) = nullptr;
    void (*texStorage2D)(GLenum, GLsizei, GLenum, GLsizei, GLsizei) = nullptr;
    void (*getTexImage)(GLenum, GLint, GLenum, GLenum, void*) = nullptr;
};

struct Session {
    Instance* instance = nullptr;
    bool vulkan = false;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkInstance vkInstance = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    VulkanCalls vk;
    GlCalls gl;
    bool attached = false;
    FrameLoop loop;  // the session's states, timeline and frames (Frames.cpp)
};

// A reference space (stage, local or view) or a controller's action space.
struct Space {
    Session* session;
    XrReferenceSpaceType reference = XrReferenceSpaceType(0);
    Action* action = nullptr;
    XrPath subaction = XR_NULL_PATH;
    XrPosef offset{{0, 0, 0, 1}, {0, 0, 0}};
};

struct Swapchain {
    Session* session;
    XrSwapchainCreateInfo info{};
    std::deque<uint32_t> acquired;  // in the order acquired
    uint32_t waited = 0;            // of the acquired, how many were waited for
    uint32_t next = 0;
    bool releasedOnce = false;
    uint32_t lastReleased = 0;
    std::vector<VkImage> images;
    std::vector<VkDeviceMemory> memory;
    std::vector<GLuint> textures;
};

struct ActionSet;
struct Action {
    ActionSet* set;
    std::string name;
    XrActionType type;
    std::vector<XrPath> subactions;
};

struct ActionSet {
    Instance* instance;
    std::vector<std::unique_ptr<Action>> actions;
    bool attached = false;
};

template <typename T>
std::set<T*>& Live() {
    static std::set<T*> live;
    return live;
}

template <typename T, typename Handle>
T* Find(Handle handle) {
    auto* object = reinterpret_cast<T*>(handle);
    return Live<T>().count(object) ? object : nullptr;
}

template <typename Handle, typename T>
Handle Register(T* object) {
    Live<T>().insert(object);
    return reinterpret_cast<Handle>(object);
}

// The text of a result ("XR_SUCCESS").
std::string ResultName(XrResult r);
// Paths: every text gets a number from 1 on, the same text the same number.
std::vector<std::string>& Paths();
// The path's text, empty for none.
std::string PathText(XrPath path);
// The session's timeline and its first state (idle), at its creation.
void StartFrameLoop(Session& session);
// The session's events not taken yet are dropped with it.
void DropEvents(const Session& session);

} // namespace standin
