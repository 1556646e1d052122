#pragma once
// A scratch folder for a test's files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kx::test {

// A folder of the test's own under the system's temporary folder, removed with everything in it
// when the test ends.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& what) {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path = std::filesystem::temp_directory_path() /
               ("kx_" + what + "_" + std::to_string(::getpid()) + "_" + (test ? test->name() : "none"));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // The names of the files in it.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename().string());
        return names;
    }

    std::filesystem::path path;
};

} // namespace kx::test
