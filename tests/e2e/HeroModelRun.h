#pragma once
// The viewer runs on the Blender-made humanoid: the fixture beside the tests, or a fresh export
// named by KX_POSE_MODEL, copied into the run's model folder before each test.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Process.h"

namespace e2e {

inline std::filesystem::path HeroFixture() {
    const char* fresh = std::getenv("KX_POSE_MODEL");
    return fresh && *fresh ? std::filesystem::path(fresh) : std::filesystem::path(KX_TEST_DATA_DIR) / "pose" / "hero.glb";
}

class HeroModelRun : public WindowedTest {
protected:
    explicit HeroModelRun(const std::string& prefix) : WindowedTest(prefix) {}
    void SetUp() override {
        WindowedTest::SetUp();
        if (IsSkipped()) return;
        std::filesystem::create_directories(Models());
        std::filesystem::copy_file(HeroFixture(), Models() / "hero.glb");
    }
    std::filesystem::path Models() const { return root_ / "work" / "models"; }
};

}  // namespace e2e
