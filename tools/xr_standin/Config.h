#pragma once
// The stand-in runtime's configuration (KX_XR_STANDIN_CONFIG names a JSON file; every key is
// optional) and its call log (KX_XR_STANDIN_LOG names a file of JSON lines).
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

struct Config {
    std::string runtime = "Quillmoor stand-in runtime";
    std::string headset = "Stand-in headset";
    std::vector<std::string> extensions = {"XR_KHR_vulkan_enable2", "XR_KHR_opengl_enable", "XR_FB_space_warp",
                                           "XR_EXT_performance_settings"};
    std::array<std::string, 2> vulkan = {"1.0", "1.3"};
    std::array<std::string, 2> opengl = {"4.5", "4.6"};
    bool headset_present = true;
    bool stage = true;
    std::array<uint32_t, 2> recommended = {1440, 1584};
    std::array<uint32_t, 2> max = {4096, 4096};
    std::vector<int64_t> vulkan_formats = {50, 43, 97, 126, 129, 124};
    std::vector<int64_t> gl_formats = {35907, 32856};
    std::array<uint32_t, 2> spacewarp = {360, 396};
    std::vector<std::string> refuse_profiles;
    std::vector<std::array<int32_t, 2>> refuse_swapchains;
    std::vector<std::string> fail;
    double display_hz = 90.0;
    nlohmann::json timeline;  // the events; null: the default timeline
    std::array<float, 4> fov = {-0.785f, 0.785f, 0.785f, -0.785f};  // left, right, up, down
    std::string profile;      // empty: the first profile suggested
    bool hold_images = false; // every swapchain wait runs out

    bool Fails(const char* call) const;
    bool Offers(const char* extension) const;
};

// Read at the first call that needs it, and again at every extension enumeration (where an
// application's start begins), so one process can start against changed configurations.
const Config& GetConfig();
void ReloadConfig();
// A "major.minor" text as an XrVersion.
uint64_t ParseVersion(const std::string& text);
// Appends one line to the log, when there is one.
void LogCall(const nlohmann::json& line);

} // namespace standin
