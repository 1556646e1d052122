#include "Config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace standin {

namespace {

// A missing key leaves `out` at its default. A value of the wrong type does too, because the
// conversion throws before the assignment, so one bad key doesn't spoil the others.
template <typename T>
void Read(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) return;
    try {
        out = it->get<T>();
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "xr-standin: the key \"%s\" is not usable (%s)\n", key, e.what());
    }
}

Config Load() {
    Config c;
    const char* path = std::getenv("KX_XR_STANDIN_CONFIG");
    if (!path || !*path) return c;
    std::ifstream in(path);
    // Parses without exceptions: a missing or broken file gives a discarded value, which the check
    // below turns into the defaults.
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) {
        std::fprintf(stderr, "xr-standin: %s is not a JSON object; using the defaults\n", path);
        return c;
    }
    Read(j, "runtime", c.runtime);
    Read(j, "headset", c.headset);
    Read(j, "extensions", c.extensions);
    Read(j, "vulkan", c.vulkan);
    Read(j, "opengl", c.opengl);
    Read(j, "headset_present", c.headset_present);
    Read(j, "stage", c.stage);
    Read(j, "recommended", c.recommended);
    Read(j, "max", c.max);
    Read(j, "vulkan_formats", c.vulkan_formats);
    Read(j, "gl_formats", c.gl_formats);
    Read(j, "spacewarp", c.spacewarp);
    Read(j, "refuse_profiles", c.refuse_profiles);
    Read(j, "refuse_swapchains", c.refuse_swapchains);
    Read(j, "fail", c.fail);
    Read(j, "display_hz", c.display_hz);
    Read(j, "timeline", c.timeline);
    Read(j, "fov", c.fov);
    Read(j, "profile", c.profile);
    Read(j, "hold_images", c.hold_images);
    return c;
}

} // namespace

bool Config::Fails(const char* call) const { return std::find(fail.begin(), fail.end(), call) != fail.end(); }

bool Config::Offers(const char* extension) const {
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

namespace {
Config& Current() {
    static Config config = Load();
    return config;
}
} // namespace

const Config& GetConfig() { return Current(); }

// Assigns into the same object, so references from GetConfig stay valid and see the new values.
void ReloadConfig() { Current() = Load(); }

uint64_t ParseVersion(const std::string& text) {
    unsigned major = 0, minor = 0;
    // A part that is missing stays 0: "1" reads as 1.0, and "1.1" gives (1 << 48) | (1 << 32).
    std::sscanf(text.c_str(), "%u.%u", &major, &minor);
    return (uint64_t(major) << 48) | (uint64_t(minor) << 32);
}

void LogCall(const nlohmann::json& line) {
    static std::mutex mutex;
    const char* path = std::getenv("KX_XR_STANDIN_LOG");
    if (!path || !*path) return;
    // Keeps lines from different threads whole. The file is closed on return, so a reader finds
    // the line at once.
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream out(path, std::ios::app);
    out << line.dump() << "\n";
}

} // namespace standin
