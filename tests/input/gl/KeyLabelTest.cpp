// The keyboard column's key names: the layout's own name of a key wherever a window is open,
// whether OpenGL or Vulkan draws into it, and the fixed names for keys the layout doesn't name.
#include "base/Window.h"
#include "input/InputTypes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct LabelCase {
    int32_t key;
    const char* without_window;
    const char* with_window;
};

// Without a window nothing can ask the layout: letters and digits fall to "Key N". With one (a
// plain US layout on the test display) they read as the layout writes them.
const LabelCase kLabels[] = {
    {-1, "", ""},
    {87, "Key 87", "W"},
    {69, "Key 69", "E"},
    {49, "Key 49", "1"},
    {32, "Space", "Space"},
    {256, "Esc", "Esc"},
    {257, "Enter", "Enter"},
    {258, "Tab", "Tab"},
    {259, "Backspace", "Backspace"},
    {262, "Right", "Right"},
    {263, "Left", "Left"},
    {264, "Down", "Down"},
    {265, "Up", "Up"},
    {290, "F1", "F1"},
    {314, "F25", "F25"},
    {340, "Shift", "Shift"},
    {341, "Ctrl", "Ctrl"},
    {342, "Alt", "Alt"},
    {344, "R-Shift", "R-Shift"},
    {345, "R-Ctrl", "R-Ctrl"},
    {346, "Key 346", "Key 346"},
    {280, "Key 280", "Key 280"},
};

TEST(KeyLabel, FixedNamesWithoutAWindow) {
    for (const LabelCase& c : kLabels) EXPECT_EQ(kx::KeyLabel(c.key), c.without_window) << "key " << c.key;
}

// A window without any client API is what the Vulkan renderer opens: no OpenGL context is
// current, and the layout still names the keys.
TEST(KeyLabel, LayoutNamesInAWindowWithoutOpenGl) {
    kx::Window window;
    testing::internal::CaptureStderr();
    const bool opened = window.Create(320, 240, "Quillmoor test", false, false, false, {});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << log;
    for (const LabelCase& c : kLabels) EXPECT_EQ(kx::KeyLabel(c.key), c.with_window) << "key " << c.key;
    window.Destroy();
    EXPECT_EQ(kx::KeyLabel(87), "Key 87") << "the names go with the last window";
}

} // namespace
