/*
 * Opens and drives a GLFW window and turns its events and polled state into per-frame input.
 * Callbacks leave presses and scrolling on the Window found through GLFW's user pointer; PollInput
 * merges them with the polled state and the injected input, then clears them. Create starts GLFW,
 * fits and places the window and hands an optional OpenGL context to the caller's loader, while
 * Destroy shuts GLFW down. In headless mode the input comes from the injected values alone. The
 * icon and placement functions are plain arithmetic on bytes and rectangles and need no open
 * window.
 */
#include "base/Window.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <GL/glcorearb.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <stb_image.h>

#include "base/Files.h"
#include "base/Log.h"

namespace kx {
namespace {

// GLFW key codes that the poll asks GLFW about; others keep their values.
constexpr int kFirstPolledKey = 32;   // GLFW_KEY_SPACE
// PollInput indexes the key arrays up to here without a range check, so this must stay below their
// length.
constexpr int kLastPolledKey = 348;   // GLFW_KEY_MENU

// Gives null until InstallCallbacks has stored the pointer, which is why the key, button and
// scroll callbacks test the result.
Window* FromHandle(GLFWwindow* handle) {
    return static_cast<Window*>(glfwGetWindowUserPointer(handle));
}

void OnGlfwError(int code, const char* description) {
    Log(LogLevel::Error, "GLFW %d: %s", code, description ? description : "");
}

// Latches a press so that a key struck and released between two polls still counts as down for
// one. Releases need nothing here, since PollInput asks GLFW for the held state. An unknown key
// arrives as -1 and fails the range check.
void OnKey(GLFWwindow* handle, int key, int /*scancode*/, int action, int /*mods*/) {
    Window* window = FromHandle(handle);
    if (window && action == GLFW_PRESS && key >= 0 && key < kWindowKeyCount)
        window->key_latch[static_cast<size_t>(key)] = 1;
}

void OnMouseButton(GLFWwindow* handle, int button, int action, int /*mods*/) {
    Window* window = FromHandle(handle);
    if (window && action == GLFW_PRESS && button >= 0 && button < kWindowButtonCount)
        window->button_latch[static_cast<size_t>(button)] = 1;
}

void OnScroll(GLFWwindow* handle, double x, double y) {
    Window* window = FromHandle(handle);
    if (!window) return;
    // Several scroll events can arrive in one poll, so they add up until PollInput takes the sum.
    window->scroll_accum.x += static_cast<float>(x);
    window->scroll_accum.y += static_cast<float>(y);
}

void InstallCallbacks(GLFWwindow* handle, Window* window) {
    // GLFW keeps the bare address, so the Window must not move in memory while its handle is open.
    glfwSetWindowUserPointer(handle, window);
    glfwSetKeyCallback(handle, OnKey);
    glfwSetMouseButtonCallback(handle, OnMouseButton);
    glfwSetScrollCallback(handle, OnScroll);
}

void EnableRawMouseMotion(GLFWwindow* handle) {
    // Raw motion acts only while the cursor is disabled, so setting it once at creation serves
    // every later capture.
    if (glfwRawMouseMotionSupported()) glfwSetInputMode(handle, GLFW_RAW_MOUSE_MOTION, GLFW_TRUE);
}

// --- icon files ---

uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t at) {
    // Puts the number together byte by byte, lowest first, whatever the machine's own byte order:
    // 28 00 00 00 in hex reads as 40. The caller must make sure that four bytes are there.
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

uint16_t ReadU16(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

bool DecodePicture(const uint8_t* data, size_t size, IconImage& out) {
    // stb_image takes the length as an int.
    if (size > static_cast<size_t>(INT32_MAX)) return false;
    int w = 0, h = 0, channels = 0;
    // The last argument asks for four channels whatever the file holds, so the copy below is w * h
    // * 4 bytes even for a grey or RGB picture, which comes out opaque.
    stbi_uc* pixels = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
    if (!pixels) return false;
    out.width = w;
    out.height = h;
    out.rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(pixels);
    return w > 0 && h > 0;
}

// An uncompressed 24- or 32-bit BMP entry of an .ico (info header, pixels, AND mask).
bool DecodeIcoBitmap(const std::vector<uint8_t>& entry, IconImage& out) {
    // ReadIco passes on entries of at least 40 bytes, so these header fields can be read before
    // anything is checked.
    const uint32_t headerSize = ReadU32(entry, 0);
    const int32_t width = static_cast<int32_t>(ReadU32(entry, 4));
    // The stored height counts the colour rows and the mask rows together: 64 means a picture 32
    // high.
    const int32_t height = static_cast<int32_t>(ReadU32(entry, 8)) / 2;
    const uint16_t bits = ReadU16(entry, 14);
    const uint32_t compression = ReadU32(entry, 16);
    if (headerSize < 40 || width <= 0 || width > 1024 || height < 1 || height > 1024) return false;
    if ((bits != 24 && bits != 32) || compression != 0) return false;
    const uint64_t bytesPerPixel = bits / 8u;
    // Rows are padded to a multiple of four bytes: 17 pixels of 24 bits take 51 bytes, stored as
    // 52. The mask has one bit per pixel and the same padding, so its 17 pixels take 3 bytes,
    // stored as 4.
    const uint64_t rowBytes = (static_cast<uint64_t>(width) * bytesPerPixel + 3u) & ~uint64_t{3};
    const uint64_t maskRowBytes = ((static_cast<uint64_t>(width) + 7u) / 8u + 3u) & ~uint64_t{3};
    const uint64_t pixelBytes = rowBytes * static_cast<uint64_t>(height);
    // A 32-bit entry carries its alpha in the pixels, so its mask is neither read nor required.
    const uint64_t maskBytes = bits == 24 ? maskRowBytes * static_cast<uint64_t>(height) : 0;
    // This one test covers the indices used in the loops below. The sum is made in 64 bits, so
    // even a header size near the 32-bit limit can't wrap round and pass.
    if (uint64_t{headerSize} + pixelBytes + maskBytes > entry.size()) return false;

    out.width = width;
    out.height = height;
    out.rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    const size_t pixelStart = headerSize;
    const size_t maskStart = pixelStart + static_cast<size_t>(pixelBytes);
    for (int32_t row = 0; row < height; ++row) {
        const int32_t stored = height - 1 - row;  // rows are stored bottom-up
        const size_t src = pixelStart + static_cast<size_t>(stored) * static_cast<size_t>(rowBytes);
        const size_t maskRow = maskStart + static_cast<size_t>(stored) * static_cast<size_t>(maskRowBytes);
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t* p = &entry[src + static_cast<size_t>(x) * bytesPerPixel];
            uint8_t* q = &out.rgba[(static_cast<size_t>(row) * static_cast<size_t>(width) +
                                    static_cast<size_t>(x)) * 4];
            // The file stores blue, green, red; the output has red first.
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            if (bits == 32) {
                q[3] = p[3];
            } else {
                const uint8_t maskByte = entry[maskRow + static_cast<size_t>(x) / 8];
                // The leftmost pixel is the highest bit, and a set bit means transparent: x = 10
                // looks at bit 5 of byte 1 in the row.
                const bool transparent = (maskByte >> (7 - x % 8)) & 1;
                q[3] = transparent ? 0 : 255;
            }
        }
    }
    return true;
}

std::vector<IconImage> ReadIco(const std::vector<uint8_t>& bytes) {
    std::vector<IconImage> images;
    if (bytes.size() < 6) return images;
    const uint16_t count = ReadU16(bytes, 4);
    for (uint32_t i = 0; i < count; ++i) {
        // The 6-byte header is followed by 16-byte directory records, so record 2 starts at byte
        // 38. A directory cut short ends the loop and keeps the images found so far.
        const size_t entryAt = 6 + 16 * static_cast<size_t>(i);
        if (entryAt + 16 > bytes.size()) break;
        const uint64_t size = ReadU32(bytes, entryAt + 8);
        const uint64_t offset = ReadU32(bytes, entryAt + 12);
        // Both figures are 64-bit, so their sum can't wrap. A record that is too small or points
        // past the end is skipped, and the others still load.
        if (size < 40 || offset + size > bytes.size()) continue;
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
        std::vector<uint8_t> entry(first, first + static_cast<std::ptrdiff_t>(size));
        IconImage image;
        // An entry is either a whole PNG file, known by its first four bytes, or a bitmap without
        // the usual file header.
        const bool png = entry[0] == 0x89 && entry[1] == 0x50 && entry[2] == 0x4E && entry[3] == 0x47;
        const bool ok = png ? DecodePicture(entry.data(), entry.size(), image)
                            : DecodeIcoBitmap(entry, image);
        if (ok) images.push_back(std::move(image));
    }
    return images;
}

std::vector<IconImage> ReadPictureIcon(const std::vector<uint8_t>& bytes) {
    std::vector<IconImage> images;
    IconImage picture;
    if (!DecodePicture(bytes.data(), bytes.size(), picture)) return images;
    // Icons are square, so the middle of the picture is cut out: 300 x 200 keeps 200 columns
    // starting at column 50.
    const int32_t side = std::min(picture.width, picture.height);
    IconImage square;
    square.width = side;
    square.height = side;
    square.rgba.resize(static_cast<size_t>(side) * static_cast<size_t>(side) * 4);
    const int32_t offsetX = (picture.width - side) / 2;
    const int32_t offsetY = (picture.height - side) / 2;
    for (int32_t y = 0; y < side; ++y) {
        const size_t src = (static_cast<size_t>(y + offsetY) * static_cast<size_t>(picture.width) +
                            static_cast<size_t>(offsetX)) * 4;
        std::memcpy(&square.rgba[static_cast<size_t>(y) * static_cast<size_t>(side) * 4],
                    &picture.rgba[src], static_cast<size_t>(side) * 4);
    }
    for (int32_t size : {16, 32, 48, 256}) {
        // Nothing is enlarged, and the result comes smallest first. A side of 200 gives 16, 32, 48
        // and the square itself; a side of 1000 gives 16, 32, 48 and 256 without the original.
        if (size < side) images.push_back(ScaleIconDown(square, size));
    }
    if (side <= 256) images.push_back(std::move(square));
    return images;
}

} // namespace

// --- placement helpers ---

std::pair<int32_t, int32_t> FitToWorkArea(int32_t width, int32_t height, int32_t workWidth,
                                          int32_t workHeight) {
    // Figures that aren't positive leave the size as it was, which covers a work area that stayed
    // at 0 because it couldn't be read.
    if (width <= 0 || height <= 0 || workWidth <= 0 || workHeight <= 0) return {width, height};
    if (workWidth >= width && workHeight >= height) return {width, height};
    // Scale by the smaller of the two ratios, truncating; compared exactly in integers.
    const int64_t w = width, h = height, ww = workWidth, wh = workHeight;
    int64_t outW, outH;
    // The comparison wh / h < ww / w multiplied out, so rounding can't pick the wrong side. For
    // 1920 x 1080 in 1600 x 1000, 1920000 is not below 1728000: the width limits and the result is
    // 1600 x 900.
    if (wh * w < ww * h) {  // height limits
        outW = w * wh / h;
        outH = wh;
    } else {
        outW = ww;
        outH = h * ww / w;
    }
    // Truncation can reach 0, as for 5000 x 1 in 1000 x 1000, and GLFW accepts no size below 1.
    return {static_cast<int32_t>(std::max<int64_t>(outW, 1)),
            static_cast<int32_t>(std::max<int64_t>(outH, 1))};
}

int ChooseMonitor(const char* envValue, const std::vector<std::string>& adapterNames) {
    if (!envValue || !*envValue) return -1;
    const char* end = envValue + std::strlen(envValue);
    long n = 0;
    auto [ptr, ec] = std::from_chars(envValue, end, n);
    // The whole text must be a number from 1 up: "2x", "0" and "-1" give -1, which Create takes as
    // no choice.
    if (ec != std::errc() || ptr != end || n <= 0) return -1;
    const std::string adapter = "\\\\.\\DISPLAY" + std::to_string(n);
    // A matching adapter name wins over the position in the list. With two unnamed monitors "2"
    // gives index 1 and "3" gives -1.
    for (size_t i = 0; i < adapterNames.size(); ++i) {
        if (adapterNames[i] == adapter) return static_cast<int>(i);
    }
    if (static_cast<size_t>(n) <= adapterNames.size()) return static_cast<int>(n - 1);
    return -1;
}

std::pair<int32_t, int32_t> CentreInWorkArea(const WindowRect& workArea, int32_t width,
                                             int32_t height) {
    // A window larger than the work area starts at the area's corner instead of hanging over on
    // both sides.
    const int32_t spareX = std::max(workArea.w - width, 0);
    const int32_t spareY = std::max(workArea.h - height, 0);
    return {workArea.x + spareX / 2, workArea.y + spareY / 2};
}

int MonitorContaining(const std::vector<WindowRect>& monitorAreas, int32_t x, int32_t y,
                      int fallback) {
    int found = fallback;
    for (size_t i = 0; i < monitorAreas.size(); ++i) {
        const WindowRect& a = monitorAreas[i];
        // The right and bottom edges are left out, so a point on the seam between two neighbours
        // belongs to one of them. The loop runs on after a hit, so where areas overlap the last
        // one wins.
        if (x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h) found = static_cast<int>(i);
    }
    return found;
}

// Each output pixel is the plain mean of the block of source pixels it covers, channel by channel.
// From 3 columns to 2, the first pixel takes column 0 and the second columns 1 and 2. A source
// that isn't square is squeezed to fit, and a size or source without extent gives an empty image.
IconImage ScaleIconDown(const IconImage& source, int32_t n) {
    IconImage out;
    if (n <= 0 || source.width <= 0 || source.height <= 0) return out;
    out.width = n;
    out.height = n;
    out.rgba.resize(static_cast<size_t>(n) * static_cast<size_t>(n) * 4);
    const int64_t w = source.width, h = source.height;
    for (int64_t y = 0; y < n; ++y) {
        const int64_t y0 = y * h / n;
        // At least one row is taken even when the source is smaller than n, so the division by
        // cells below can't be by zero.
        const int64_t y1 = std::max(y0 + 1, (y + 1) * h / n);
        for (int64_t x = 0; x < n; ++x) {
            const int64_t x0 = x * w / n;
            const int64_t x1 = std::max(x0 + 1, (x + 1) * w / n);
            uint64_t sum[4] = {0, 0, 0, 0};
            for (int64_t sy = y0; sy < y1; ++sy) {
                for (int64_t sx = x0; sx < x1; ++sx) {
                    const uint8_t* p = &source.rgba[static_cast<size_t>((sy * w + sx) * 4)];
                    for (int c = 0; c < 4; ++c) sum[c] += p[c];
                }
            }
            const uint64_t cells = static_cast<uint64_t>((y1 - y0) * (x1 - x0));
            uint8_t* q = &out.rgba[static_cast<size_t>((y * n + x) * 4)];
            for (int c = 0; c < 4; ++c) q[c] = static_cast<uint8_t>(sum[c] / cells);
        }
    }
    return out;
}

std::vector<IconImage> ReadIconImages(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (path.empty() || !ReadWholeFile(std::filesystem::u8path(path), bytes)) return {};
    // The first four bytes tell an .ico from other pictures, whatever the file's extension says.
    if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0)
        return ReadIco(bytes);
    return ReadPictureIcon(bytes);
}

// --- the window ---

namespace {
// The window library is asked nothing before it starts (it would only complain).
bool g_glfw_started = false;
// Windows of GLFW's that are open: the keyboard layout's names need one (on X11 its display
// connection), whatever API draws into it.
int g_open_windows = 0;
} // namespace

Window::~Window() {
    if (handle) Destroy();
}

bool Window::Create(int32_t width, int32_t height, const std::string& title, bool fullscreen,
                    bool visible, bool focused, const GlContextLoader& openGl) {
    const bool opengl = static_cast<bool>(openGl);
    // The window library stops the process on a size below 1: refused here instead.
    if (width < 1 || height < 1) {
        Log(LogLevel::Error, "Invalid window size %d x %d", width, height);
        return false;
    }
    // GLFW allows this before glfwInit, so the reason for a failed start is logged too.
    glfwSetErrorCallback(OnGlfwError);
    if (!glfwInit()) return false;
    g_glfw_started = true;
    // Hints outlast the window they were set for, so those of an earlier one are cleared first.
    glfwDefaultWindowHints();

    if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) {
        int wx = 0, wy = 0, ww = 0, wh = 0;
        glfwGetMonitorWorkarea(primary, &wx, &wy, &ww, &wh);
        std::tie(width, height) = FitToWorkArea(width, height, ww, wh);
    }

    // KX_MONITOR picks the monitor to centre on. This platform has no display adapter names,
    // so a number N takes the N-th monitor of GLFW's list.
    bool place = false;
    int32_t placeX = 0, placeY = 0;
    {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        std::vector<std::string> adapterNames(static_cast<size_t>(std::max(count, 0)));
        const int chosen = ChooseMonitor(std::getenv("KX_MONITOR"), adapterNames);
        if (chosen >= 0 && monitors) {
            WindowRect work;
            glfwGetMonitorWorkarea(monitors[chosen], &work.x, &work.y, &work.w, &work.h);
            // Uses the size already fitted above, so the fitting has to come first.
            std::tie(placeX, placeY) = CentreInWorkArea(work, width, height);
            place = true;
        }
    }

    // Without position hints the window opens hidden when it is to be placed, and shows after.
    glfwWindowHint(GLFW_VISIBLE, visible && !place ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, focused ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, focused ? GLFW_TRUE : GLFW_FALSE);
    // Keeps a fullscreen window from minimising when it loses the focus.
    glfwWindowHint(GLFW_AUTO_ICONIFY, GLFW_FALSE);
    if (opengl) {
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    } else {
        glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    }

    handle = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    // KeyLayoutName reads this count, and DestroyHandle takes the window off it again.
    if (handle) ++g_open_windows;
    if (!handle) {
        if (opengl) Log(LogLevel::Error, "Could not create an OpenGL 4.5 window. Is your GPU driver up to date?");
        return false;
    }
    if (place) {
        glfwSetWindowPos(handle, placeX, placeY);
        if (visible) glfwShowWindow(handle);
    }
    InstallCallbacks(handle, this);
    SetIcon();

    if (opengl) {
        // The context must be current before the loader runs, because GLFW looks up functions and
        // extensions for the current context. When the loader refuses, the handle stays set and is
        // released by Destroy or the destructor.
        glfwMakeContextCurrent(handle);
        glfwSwapInterval(1);
        if (!openGl([](const char* name) { return glfwGetProcAddress(name); },
                    [](const char* name) { return glfwExtensionSupported(name) == GLFW_TRUE; }))
            return false;
    }
    EnableRawMouseMotion(handle);
    // Comes after the placement, so that SetFullscreen records the windowed position to return to.
    if (fullscreen) SetFullscreen(true);
    if (opengl) {
        const auto getString = reinterpret_cast<PFNGLGETSTRINGPROC>(glfwGetProcAddress("glGetString"));
        const GLubyte* version = getString ? getString(GL_VERSION) : nullptr;
        const GLubyte* renderer = getString ? getString(GL_RENDERER) : nullptr;
        Log(LogLevel::Info, "OpenGL %s on %s", version ? reinterpret_cast<const char*>(version) : "?",
            renderer ? reinterpret_cast<const char*>(renderer) : "?");
    }
    return true;
}

// Runs the work on a new thread with a context that shares objects with the given window. GLFW
// creates and destroys windows on the main thread only, so the side window is made here and
// destroyed in the returned function, which must be called there too. Call it exactly once:
// dropping it uncalled destroys a joinable std::thread, which ends the process. An empty function
// means that the work was not started.
std::function<void()> RunOnSharedGlContext(GLFWwindow* window, std::function<void()> work) {
    if (!window || glfwGetWindowAttrib(window, GLFW_CLIENT_API) != GLFW_OPENGL_API) return {};
    // The lookup needs a context current on the calling thread, so it is done before the new
    // thread starts.
    const auto finish = reinterpret_cast<PFNGLFINISHPROC>(glfwGetProcAddress("glFinish"));
    if (!finish) return {};
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 5);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    GLFWwindow* side = glfwCreateWindow(1, 1, "", nullptr, window);
    // Puts the hints back, so the settings of the hidden 1 x 1 window don't reach the next one
    // created.
    glfwDefaultWindowHints();
    if (!side) return {};
    // std::function needs a callable that can be copied and a std::thread can't be, hence the
    // shared pointer.
    auto thread = std::make_shared<std::thread>([side, finish, work = std::move(work)] {
        glfwMakeContextCurrent(side);
        work();
        finish();   // what it made is complete before the other context uses it
        // A window can't be destroyed while its context is current on another thread, so the
        // thread lets go of it before it ends and is joined before the window goes.
        glfwMakeContextCurrent(nullptr);
    });
    return [thread, side] {
        thread->join();
        glfwDestroyWindow(side);
    };
}

std::string CurrentGlString(unsigned name) {
    // Looking up a function without a current context is a GLFW error; the answer is then an empty
    // text.
    if (!glfwGetCurrentContext()) return {};
    const auto getString = reinterpret_cast<PFNGLGETSTRINGPROC>(glfwGetProcAddress("glGetString"));
    const GLubyte* text = getString ? getString(name) : nullptr;
    return text ? reinterpret_cast<const char*>(text) : "";
}

void Window::SetIcon() {
    icon_name = "emblem";
    std::vector<IconImage> images;
    if (!icon_path.empty()) {
        images = ReadIconImages(icon_path);
        if (images.empty()) {
            Log(LogLevel::Warn,
                "The game's icon %s couldn't be read (a .png, .jpg or .ico): the Quillmoor "
                "emblem instead",
                icon_path.c_str());
        } else {
            icon_name = icon_path;
        }
    }
    if (images.empty()) {
        Log(LogLevel::Info, "Window icon: %s", icon_name.c_str());
        return;
    }
    // These entries only point at the pixels held by images. GLFW copies them during the call, so
    // both vectors may go afterwards.
    std::vector<GLFWimage> glfwImages;
    glfwImages.reserve(images.size());
    for (IconImage& image : images)
        glfwImages.push_back(GLFWimage{image.width, image.height, image.rgba.data()});
    glfwSetWindowIcon(handle, static_cast<int>(glfwImages.size()), glfwImages.data());
    Log(LogLevel::Info, "Window icon: %s (%d sizes, the largest %dx%d)", icon_name.c_str(),
        static_cast<int>(images.size()), images.back().width, images.back().height);
}

void Window::InitHeadless(int32_t width, int32_t height) {
    headless = true;
    close_requested = false;
    // FramebufferSize gives these back, so a headless size is never 0.
    headless_width = std::max(width, 1);
    headless_height = std::max(height, 1);
}

// Leaves GLFW running, unlike Destroy, which also shuts the library down.
void Window::Close() {
    if (handle) DestroyHandle();
}

void Window::DestroyHandle() {
    glfwDestroyWindow(handle);
    // The other methods take a null handle to mean that there is no window.
    handle = nullptr;
    --g_open_windows;
}

void Window::Destroy() {
    // InitHeadless starts nothing in GLFW, so leaving the mode is all there is to undo.
    if (headless) {
        headless = false;
        return;
    }
    if (handle) DestroyHandle();
    // Ends GLFW for the whole process, including any other window still open, so it belongs at the
    // very end.
    glfwTerminate();
    g_glfw_started = false;
}

std::pair<int32_t, int32_t> Window::FramebufferSize() const {
    if (headless) return {headless_width, headless_height};
    int w = 0, h = 0;
    // Without a window the size stays 0 x 0.
    if (handle) glfwGetFramebufferSize(handle, &w, &h);
    return {w, h};
}

bool Window::IsFullscreen() const {
    return handle && glfwGetWindowMonitor(handle) != nullptr;
}

// Works from the primary monitor's width, wherever the window is: 1920 pixels over 508 mm, which
// is 20 inches, give 96. A result of 0 means unknown, as when there is no window or the monitor
// reports no physical width.
float Window::DisplayDpi() const {
    if (!handle) return 0.0f;
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
    int width_mm = 0, height_mm = 0;
    if (monitor) glfwGetMonitorPhysicalSize(monitor, &width_mm, &height_mm);
    if (!mode || width_mm <= 0) return 0.0f;
    return static_cast<float>(mode->width) / (static_cast<float>(width_mm) / 25.4f);
}

void Window::SetFullscreen(bool on) {
    // Without this, entering fullscreen a second time would overwrite windowed_rect with the
    // fullscreen figures.
    if (!handle || IsFullscreen() == on) return;
    if (!on) {
        glfwSetWindowMonitor(handle, nullptr, windowed_rect.x, windowed_rect.y, windowed_rect.w,
                             windowed_rect.h, 0);
        return;
    }
    // Read before the switch, which replaces both; leaving fullscreen restores them from here.
    glfwGetWindowPos(handle, &windowed_rect.x, &windowed_rect.y);
    glfwGetWindowSize(handle, &windowed_rect.w, &windowed_rect.h);
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::vector<WindowRect> areas;
    for (int i = 0; i < count; ++i) {
        WindowRect area;
        glfwGetMonitorPos(monitors[i], &area.x, &area.y);
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitors[i])) {
            area.w = mode->width;
            area.h = mode->height;
        }
        areas.push_back(area);
    }
    // Takes the monitor under the window's middle: a window at x = 1800 and 400 wide has its
    // middle at 2000, on the second of two 1920-wide monitors side by side. When the middle is on
    // none, -1 leads to the primary one.
    const int chosen = MonitorContaining(areas, windowed_rect.x + windowed_rect.w / 2,
                                         windowed_rect.y + windowed_rect.h / 2, -1);
    GLFWmonitor* monitor = chosen >= 0 ? monitors[chosen] : glfwGetPrimaryMonitor();
    if (!monitor) return;
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (!mode) return;
    glfwSetWindowMonitor(handle, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
}

bool Window::KeyDown(int key) const {
    return key >= 0 && key < kWindowKeyCount && keys[static_cast<size_t>(key)];
}

bool Window::KeyPressed(int key) const {
    // KeyDown goes first because it also checks the range for prev_keys. The result holds for the
    // one poll in which the key went down.
    return KeyDown(key) && !prev_keys[static_cast<size_t>(key)];
}

void Window::ConsumeKeyPress(int key) {
    // Makes the previous state equal to the current one, so KeyPressed turns false while KeyDown
    // still reports a held key. The key must come up and go down again to count as a new press.
    if (key >= 0 && key < kWindowKeyCount) prev_keys[static_cast<size_t>(key)] = keys[static_cast<size_t>(key)];
}

bool Window::MouseDown(int button) const {
    return button >= 0 && button < kWindowButtonCount && buttons[static_cast<size_t>(button)];
}

bool Window::MousePressed(int button) const {
    return MouseDown(button) && !prev_buttons[static_cast<size_t>(button)];
}

std::string Window::KeyLayoutName(int key) {
    if (!g_glfw_started || g_open_windows == 0) return {};
    const char* name = glfwGetKeyName(key, 0);
    if (!name || !*name) return {};
    // Only a to z are raised; the bytes of an accented letter in UTF-8 lie outside that range and
    // stay as they are.
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

void Window::PollInput() {
    // Has to come first: the arrays still hold the last poll's state, which KeyPressed and
    // MousePressed compare with.
    prev_keys = keys;
    prev_buttons = buttons;
    if (headless) {
        // Injected keys and buttons stay down until they are released, while injected motion is
        // used up by one poll.
        keys = injected_keys;
        buttons = injected_buttons;
        last_injected_motion = mouse_delta = injected_motion;
        injected_motion = glm::vec2(0.0f);
        return;
    }

    // The callbacks run inside this call and fill the latches and the scroll sum, so it comes
    // before these are read.
    if (handle) glfwPollEvents();
    for (int k = kFirstPolledKey; k <= kLastPolledKey; ++k) {
        const size_t i = static_cast<size_t>(k);
        const bool pressed = handle && glfwGetKey(handle, k) == GLFW_PRESS;
        // Down when held now, struck since the last poll, or injected. A tap shorter than a frame
        // is down in this poll and up in the next.
        keys[i] = (pressed || key_latch[i] || injected_keys[i]) ? 1 : 0;
    }
    for (int b = 0; b < kWindowButtonCount; ++b) {
        const size_t i = static_cast<size_t>(b);
        const bool pressed = handle && glfwGetMouseButton(handle, b) == GLFW_PRESS;
        buttons[i] = (pressed || button_latch[i] || injected_buttons[i]) ? 1 : 0;
    }
    // A latch left set would keep a key down long after a single tap.
    key_latch.fill(0);
    button_latch.fill(0);

    glm::dvec2 position = cursor;
    if (handle) glfwGetCursorPos(handle, &position.x, &position.y);
    // SetMouseCaptured asks for this, because changing the cursor mode can move the cursor.
    // Starting from the new position makes that poll's motion 0 instead of a jump.
    if (reset_cursor) {
        cursor = position;
        reset_cursor = false;
    }
    const glm::vec2 motion = mouse_captured ? glm::vec2(position - cursor) : glm::vec2(0.0f);
    // Injected motion counts even while the mouse isn't captured; real motion doesn't.
    mouse_delta = motion + injected_motion;
    last_injected_motion = injected_motion;
    injected_motion = glm::vec2(0.0f);
    cursor = position;

    // Both parts are used up by one poll: two wheel notches and one injected notch give 3.
    scroll = scroll_accum + injected_scroll;
    scroll_accum = glm::vec2(0.0f);
    injected_scroll = glm::vec2(0.0f);
}

bool Window::ReadGamepad(GamepadReading& out) const {
    if (headless || !handle) return false;
    for (int joystick = GLFW_JOYSTICK_1; joystick <= GLFW_JOYSTICK_LAST; ++joystick) {
        GLFWgamepadstate state;
        // The first joystick with a gamepad mapping is used. A pad can be unplugged between the
        // two calls, so both are tested, and out stays untouched when none answers.
        if (!glfwJoystickIsGamepad(joystick) || !glfwGetGamepadState(joystick, &state)) continue;
        // The lengths come from out's arrays, which must hold no more than GLFW's 15 buttons and 6
        // axes.
        for (size_t b = 0; b < out.buttons.size(); ++b) out.buttons[b] = state.buttons[b] == GLFW_PRESS;
        for (size_t a = 0; a < out.axes.size(); ++a) out.axes[a] = state.axes[a];
        const char* name = glfwGetGamepadName(joystick);
        out.name = name ? name : "";
        const char* guid = glfwGetJoystickGUID(joystick);
        out.guid = guid ? guid : "";
        return true;
    }
    return false;
}

void Window::InjectKey(int key, bool down) {
    // Shows up in keys at the next PollInput and lasts until it is released or ClearInjectedInput
    // runs.
    if (key >= 0 && key < kWindowKeyCount) injected_keys[static_cast<size_t>(key)] = down ? 1 : 0;
}

void Window::InjectMouseButton(int button, bool down) {
    if (button >= 0 && button < kWindowButtonCount)
        injected_buttons[static_cast<size_t>(button)] = down ? 1 : 0;
}

// Releases injected keys and buttons; injected motion and scrolling aren't touched.
void Window::ClearInjectedInput() {
    injected_keys.fill(0);
    injected_buttons.fill(0);
}

void Window::GetInputState(InputState& out) const {
    out.keys = keys;
    out.buttons = buttons;
    out.cursor = cursor;
    out.mouse_delta = mouse_delta;
}

// The previous states, the latches and the scrolling aren't part of the state, so KeyPressed then
// compares the restored keys with the prev_keys already in place.
void Window::SetInputState(const InputState& in) {
    keys = in.keys;
    buttons = in.buttons;
    cursor = in.cursor;
    mouse_delta = in.mouse_delta;
}

namespace {
// One callback for the whole process, not one for each window.
std::function<void(std::vector<std::string>)> g_dropCallback;

void OnDrop(GLFWwindow*, int count, const char** paths) {
    if (!g_dropCallback) return;
    // A larger drop is cut to its first kMaxDroppedFiles paths. GLFW's array lasts only for this
    // call, so the paths are copied into strings.
    const size_t taken = std::min<size_t>(static_cast<size_t>(std::max(count, 0)), Window::kMaxDroppedFiles);
    g_dropCallback(std::vector<std::string>(paths, paths + taken));
}
} // namespace

void Window::SetDropCallback(std::function<void(std::vector<std::string>)> callback) {
    g_dropCallback = std::move(callback);
    // Needs an open window: without one the function is stored but nothing is registered with
    // GLFW.
    if (handle) glfwSetDropCallback(handle, g_dropCallback ? OnDrop : nullptr);
}

// The request goes to close_requested without a window and to GLFW's own flag with one, where the
// user's close button sets it as well. ShouldClose makes the same choice, so the two must stay in
// step.
void Window::RequestClose() {
    if (headless || !handle) {
        close_requested = true;
        return;
    }
    glfwSetWindowShouldClose(handle, GLFW_TRUE);
}

bool Window::ShouldClose() const {
    if (headless || !handle) return close_requested;
    return glfwWindowShouldClose(handle) == GLFW_TRUE;
}

void Window::SetTitle(const std::string& text) {
    if (!headless && handle) glfwSetWindowTitle(handle, text.c_str());
}

void Window::SetMouseCaptured(bool on) {
    // Stored even without a window, as PollInput goes by this flag.
    mouse_captured = on;
    if (headless || !handle) return;
    glfwSetInputMode(handle, GLFW_CURSOR, on ? GLFW_CURSOR_DISABLED : GLFW_CURSOR_NORMAL);
    reset_cursor = true;
}

void Window::SetVsync(bool on) {
    if (headless) return;
    // A set presenter takes over the vsync switch, and SwapBuffers then does nothing.
    // glfwSwapInterval acts on the current OpenGL context, which a window created without OpenGL
    // doesn't have.
    if (presenter) {
        presenter(on);
        return;
    }
    if (handle) glfwSwapInterval(on ? 1 : 0);
}

void Window::SwapBuffers() {
    if (headless || presenter || !handle) return;
    glfwSwapBuffers(handle);
}

} // namespace kx
