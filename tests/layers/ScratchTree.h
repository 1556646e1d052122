#pragma once
// A small tree on disk for a checker's own cases: made fresh under the temporary folder for each
// test (named for the test and the process) and removed after it.
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

class ScratchTree : public testing::Test {
protected:
    explicit ScratchTree(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                (prefix_ + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                 std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path) << text;
    }

    std::filesystem::path root_;

private:
    std::string prefix_;
};
