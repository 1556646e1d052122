#pragma once
// Shared by the VR tests: a run against the stand-in OpenXR runtime with a configuration of the
// test's own, the stand-in's call log read back, and the engine's log lines caught.
// The OpenXR loader keeps the extension list of the runtime's first load for the whole process,
// so a test whose configuration changes the extensions needs a process of its own, as ctest runs
// every test.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace xrtest {

class StandinRuntime {
public:
    // The loader finds the stand-in through XR_RUNTIME_JSON; the home holds no active runtime.
    explicit StandinRuntime(const nlohmann::json& config = nlohmann::json::object()) {
        dir_ = std::filesystem::temp_directory_path() /
               ("kx-xr-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "config.json") << config.dump();
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        setenv("XR_RUNTIME_JSON", KX_XR_STANDIN_MANIFEST, 1);
        setenv("KX_XR_STANDIN_CONFIG", (dir_ / "config.json").c_str(), 1);
        setenv("KX_XR_STANDIN_LOG", (dir_ / "calls.jsonl").c_str(), 1);
        unsetenv("KX_SPACEWARP");
        unsetenv("KX_XR_PERF");
    }
    ~StandinRuntime() { std::filesystem::remove_all(dir_); }

    // A runtime that isn't installed: the manifest named doesn't exist.
    void Remove() { setenv("XR_RUNTIME_JSON", (dir_ / "missing.json").c_str(), 1); }

    // The stand-in's log lines for one call, in order.
    std::vector<nlohmann::json> Calls(const std::string& call) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("call", "") == call) out.push_back(j);
        }
        return out;
    }

private:
    std::filesystem::path dir_;
};

// The engine's log lines written while `body` runs.
template <typename Body>
std::string CaughtLog(Body body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
}

inline int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace xrtest
