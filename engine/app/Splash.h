#pragma once
// The start-up splash: a borderless picture with an optional line of text in the middle of the
// screen while a windowed run starts. It lives on a thread of its own with its own connection
// to the display, so it keeps painting while the main thread is busy; the game window's thread
// never touches it. Made and destroyed on the main thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx {

// Where a splash picture goes on a screen: never enlarged, at most 60 % of either side of the
// screen, each side at least 1 pixel, centred.
struct SplashPlacement {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 1;
    int32_t height = 1;
};
SplashPlacement PlaceSplash(int32_t pictureWidth, int32_t pictureHeight, int32_t screenWidth,
                            int32_t screenHeight);

// UTF-8 to UTF-16; invalid bytes become the replacement character U+FFFD.
std::u16string Utf8ToWide(const std::string& text);

class Splash {
public:
    // Reads and decodes the picture and starts the splash thread; returns once that thread has
    // tried to make its window. Null (with the warning "splash: can't read %s") when the
    // picture can't be read or decoded.
    static std::unique_ptr<Splash> Show(const std::string& picture_path, const std::string& text);

    // Closes the window and waits for the thread; fine for a splash whose window never opened.
    ~Splash();
    Splash(const Splash&) = delete;
    Splash& operator=(const Splash&) = delete;

    // Replaces the line of text under the picture.
    void SetText(const std::string& text);

    bool HasWindow() const { return window_ != 0; }
    int32_t PictureWidth() const { return width_; }
    int32_t PictureHeight() const { return height_; }
    int32_t ShownWidth() const { return shown_width_; }
    int32_t ShownHeight() const { return shown_height_; }

private:
    Splash() = default;
    void Run();  // the splash thread

    std::vector<uint8_t> pixels_;  // blue, green, red, alpha (255), rows top to bottom
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t shown_width_ = 0;
    int32_t shown_height_ = 0;
    mutable std::mutex text_mutex_;
    std::string text_;
    std::atomic<bool> text_changed_{false};
    unsigned long window_ = 0;     // the display's window id, 0 until made
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> closing_{false};
};

} // namespace kx
