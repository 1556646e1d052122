#pragma once
// Shared by the core tests: a fresh folder per test, reading files back, and environment
// variables put back as they were.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Platform.h"

namespace coretest {

// Removes the folders handed to it when the running test ends without failing; a failed test's
// folders stay for a look.
class TempFolderSweeper : public ::testing::EmptyTestEventListener {
public:
    std::vector<std::filesystem::path> folders;

    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (!info.result()->Failed()) {
            std::error_code ignored;
            for (const auto& dir : folders) std::filesystem::remove_all(dir, ignored);
        }
        folders.clear();
    }
};

// `dir` goes once the running test has passed (the sweeper joins the test's listeners the first
// time it is needed).
inline void RemoveWhenTestPasses(const std::filesystem::path& dir) {
    static TempFolderSweeper* const sweeper = [] {
        auto* s = new TempFolderSweeper;
        ::testing::UnitTest::GetInstance()->listeners().Append(s);
        return s;
    }();
    sweeper->folders.push_back(dir);
}

// An empty folder under the temp folder, named `prefix`, the running test's name and the
// process id (so parallel runs of the suite don't meet); it goes when the test passes.
inline std::filesystem::path FreshTempFolder(const std::string& prefix) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (prefix + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
         std::to_string(kx::platform::CurrentProcessId()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RemoveWhenTestPasses(dir);
    return dir;
}

// A file's bytes; empty when it can't be read.
inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How often `what` stands in `text`, overlaps counted.
inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Remembers environment variables and puts them back (or removes them again) when it goes.
class SavedEnv {
public:
    SavedEnv() = default;
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;
    ~SavedEnv() { Restore(); }

    void Save(const char* name) { saved_.emplace_back(name, kx::platform::GetEnv(name)); }
    void Restore() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                kx::platform::SetEnv(it->first.c_str(), it->second->c_str());
            else
                kx::platform::UnsetEnv(it->first.c_str());
        }
        saved_.clear();
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace coretest
