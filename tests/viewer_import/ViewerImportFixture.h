/*
 * Gives each test a fresh folder tree under the temp directory, helpers that write and read whole
 * files as raw bytes, and a textured cube as OBJ text to import.
 */
#pragma once
// Small foreign files and hand-built Assimp scenes for the converter's tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace importtest {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
protected:
    // The process id and test name keep parallel runs apart; leftovers under the same name are
    // cleared first.
    void SetUp() override {
        root = fs::temp_directory_path() / ("kx_import_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        model = root / "game" / "models";
        fs::create_directories(model);
    }
    void TearDown() override { fs::remove_all(root); }
    // Makes the parent folders itself. The stream is a temporary, closed before the path is
    // returned, so the bytes can be read at once.
    static fs::path Put(const fs::path& path, const std::string& bytes = "\x89PNG bytes") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string Slurp(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path root, model;
};

// A unit cube as OBJ text with one material from `mtl`.
inline std::string CubeObj(const std::string& mtl, const std::string& material) {
    // Corners lie at -1 and 1; OBJ indices count from 1.
    return "mtllib " + mtl + "\n"
           "v -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
           "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n"
           "usemtl " + material + "\n"
           "f 1/1 4/4 3/3 2/2\nf 5/1 6/2 7/3 8/4\nf 1/1 2/2 6/3 5/4\n"
           "f 2/1 3/2 7/3 6/4\nf 3/1 4/2 8/3 7/4\nf 4/1 1/2 5/3 8/4\n";
}

} // namespace importtest
