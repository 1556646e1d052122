#pragma once
// What the Vulkan tests set around a test: environment variables, and a user folder of the
// test's own (the pipeline cache and compiled-shader files live there).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace kx::vk::test {

// Environment variables set for one test and cleared after it.
struct Env {
    std::vector<std::string> names;
    Env& Set(const char* name, const char* value) {
        setenv(name, value, 1);
        names.push_back(name);
        return *this;
    }
    ~Env() {
        for (auto& n : names) unsetenv(n.c_str());
    }
};

// KX_USER_DIR points at a fresh folder for the test's lifetime.
struct UserDir {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kx_vk_user_" + std::to_string(::getpid()));
    UserDir() {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        setenv("KX_USER_DIR", dir.c_str(), 1);
    }
    std::filesystem::path CacheFile() const { return dir / "Quillmoor" / "vulkan_pipelines.bin"; }
    ~UserDir() {
        unsetenv("KX_USER_DIR");
        std::filesystem::remove_all(dir);
    }
};

} // namespace kx::vk::test
