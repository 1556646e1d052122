/*
 * Shows a picture with one line of text in a borderless X11 window while the calling thread goes
 * on working. Show decodes the picture, starts a thread on Run, and waits until that thread has
 * mapped its window or given up. Run opens its own display connection, scales the picture to
 * PlaceSplash's size and then loops, repainting on an expose or a changed text. The two threads
 * share the text under text_mutex_ and a few flags. The destructor raises closing_ and joins, so
 * the object outlives its thread.
 */
#include "app/Splash.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <sys/select.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/Files.h"
#include "base/Log.h"
#include "render_data/Texture.h"

namespace kx {

namespace {

// Box-filtered copy of a BGRA picture at the shown size.
std::vector<uint8_t> ScaleBgra(const std::vector<uint8_t>& src, int32_t sw, int32_t sh, int32_t dw, int32_t dh) {
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * 4);
    for (int32_t y = 0; y < dh; ++y) {
        // The 64-bit products keep y * sh from overflowing, and the max below takes at least one
        // source row, so enlarging works too. Columns go the same way: shrinking 1920 to 1152,
        // column 0 averages source column 0, and column 1 averages 1 and 2, as 2 * 1920 / 1152 = 3
        // is the exclusive end.
        const int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(y) * sh / dh);
        const int32_t y1 = std::max(y0 + 1, static_cast<int32_t>(static_cast<int64_t>(y + 1) * sh / dh));
        for (int32_t x = 0; x < dw; ++x) {
            const int32_t x0 = static_cast<int32_t>(static_cast<int64_t>(x) * sw / dw);
            const int32_t x1 = std::max(x0 + 1, static_cast<int32_t>(static_cast<int64_t>(x + 1) * sw / dw));
            uint32_t sum[3] = {0, 0, 0};
            uint32_t n = 0;
            for (int32_t yy = y0; yy < y1 && yy < sh; ++yy)
                for (int32_t xx = x0; xx < x1 && xx < sw; ++xx) {
                    const uint8_t* p = &src[(static_cast<size_t>(yy) * sw + xx) * 4];
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                    ++n;
                }
            uint8_t* q = &dst[(static_cast<size_t>(y) * dw + x) * 4];
            for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>(n ? sum[c] / n : 0);
            q[3] = 255;
        }
    }
    return dst;
}

// The number of zero bits below the mask: 0xFF0000 gives 16. An empty mask gives 0 instead of
// looping for ever.
int MaskShift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// The screen's pixel format: where red, green and blue sit in a pixel.
struct PixelFormat {
    unsigned long masks[3] = {0, 0, 0};
    int shifts[3] = {0, 0, 0};

    explicit PixelFormat(const Visual* visual = nullptr) {
        if (!visual) return;
        const unsigned long of_visual[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
        for (int c = 0; c < 3; ++c) {
            masks[c] = of_visual[c];
            shifts[c] = MaskShift(of_visual[c]);
        }
    }
    unsigned long Pixel(unsigned long r, unsigned long g, unsigned long b) const {
        return ((r << shifts[0]) & masks[0]) | ((g << shifts[1]) & masks[1]) | ((b << shifts[2]) & masks[2]);
    }
};

// What the splash thread holds of its display connection, made in the order the fields are
// listed and freed by CloseSplashDisplay in reverse.
struct SplashDisplay {
    Display* display = nullptr;
    int screen = 0;
    SplashPlacement place;
    Cursor cursor = 0;
    Window window = 0;
    Visual* visual = nullptr;
    PixelFormat format;
    XImage* image = nullptr;  // null when it couldn't be made: the text still shows
    GC gc = nullptr;
    XFontSet font_set = nullptr;
    XFontStruct* font = nullptr;  // the GC's own font, asked for when no font set opens
};

// A borderless window of the placement's size that takes no focus and stays above, with the
// busy cursor. On failure the cursor and the display are let go and the window stays 0.
bool MakeSplashWindow(SplashDisplay& x) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;   // no frame, no focus taken, kept above
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask;
    x.cursor = XCreateFontCursor(x.display, XC_watch);
    attributes.cursor = x.cursor;
    x.window = XCreateWindow(x.display, RootWindow(x.display, x.screen), x.place.x, x.place.y,
                             static_cast<unsigned>(x.place.width), static_cast<unsigned>(x.place.height), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixmap | CWEventMask | CWCursor, &attributes);
    if (x.window) return true;
    // The display is closed here, so after a failure the caller must not go on to
    // CloseSplashDisplay.
    XFreeCursor(x.display, x.cursor);
    XCloseDisplay(x.display);
    return false;
}

// The shown picture (BGRA at the placement's size) copied into an image of the screen's format;
// null when the image or its pixel buffer can't be made.
XImage* MakeSplashImage(const SplashDisplay& x, const std::vector<uint8_t>& shown) {
    const int depth = DefaultDepth(x.display, x.screen);
    // The image is made without pixels because bytes_per_line, which sizes the buffer, is known
    // only once Xlib has worked out the padding.
    XImage* image = XCreateImage(x.display, x.visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(x.place.width), static_cast<unsigned>(x.place.height), 32, 0);
    if (!image) return nullptr;
    // The buffer comes from malloc because XDestroyImage releases it with the C library's free.
    image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * x.place.height));
    if (!image->data) {
        XDestroyImage(image);
        return nullptr;
    }
    for (int32_t y = 0; y < x.place.height; ++y)
        for (int32_t px = 0; px < x.place.width; ++px) {
            const uint8_t* p = &shown[(static_cast<size_t>(y) * x.place.width + px) * 4];
            XPutPixel(image, px, y, x.format.Pixel(p[2], p[1], p[0]));
        }
    return image;
}

// A 14-pixel font set for UTF-8 text, else the GC's own font.
void OpenSplashFont(SplashDisplay& x) {
    char** missing = nullptr;
    int missing_count = 0;
    char* default_text = nullptr;
    x.font_set = XCreateFontSet(x.display, "-*-*-medium-r-normal--14-*-*-*-*-*-*-*,*", &missing, &missing_count,
                                &default_text);
    if (missing) XFreeStringList(missing);
    x.font = x.font_set ? nullptr : XQueryFont(x.display, XGContextFromGC(x.gc));
}

// The defaults stand in when neither font could be opened: the text then starts at the centre, as
// its width counts as 0.
struct TextExtent {
    int width = 0;
    int ascent = 10;
    int descent = 3;
};

TextExtent MeasureSplashText(const SplashDisplay& x, const std::string& text) {
    TextExtent extent;
    if (x.font_set) {
        XRectangle ink{}, logical{};
        Xutf8TextExtents(x.font_set, text.data(), static_cast<int>(text.size()), &ink, &logical);
        extent.width = logical.width;
        // logical.y is the top of the text relative to the baseline and so negative: y -11 with
        // height 14 gives ascent 11 and descent 3.
        extent.ascent = -logical.y;
        extent.descent = logical.height + logical.y;
    } else if (x.font) {
        extent.width = XTextWidth(x.font, text.data(), static_cast<int>(text.size()));
        extent.ascent = x.font->ascent;
        extent.descent = x.font->descent;
    }
    return extent;
}

void DrawSplashText(const SplashDisplay& x, const std::string& text, int px, int py, unsigned long colour) {
    XSetForeground(x.display, x.gc, colour);
    if (x.font_set)
        Xutf8DrawString(x.display, x.window, x.font_set, x.gc, px, py, text.data(), static_cast<int>(text.size()));
    else
        XDrawString(x.display, x.window, x.gc, px, py, text.data(), static_cast<int>(text.size()));
}

void PaintSplashPicture(const SplashDisplay& x) {
    if (x.image)
        XPutImage(x.display, x.window, x.gc, x.image, 0, 0, 0, 0, static_cast<unsigned>(x.place.width),
                  static_cast<unsigned>(x.place.height));
}

// One line with a dark shadow, centred in the band from 40 to 8 pixels above the bottom edge.
void PaintSplashText(const SplashDisplay& x, const std::string& text) {
    if (text.empty()) return;
    const TextExtent extent = MeasureSplashText(x, text);
    const int top = x.place.height - 40, bottom = x.place.height - 8;
    const int px = (x.place.width - extent.width) / 2;
    // py is the baseline. At height 648 the band is 608 to 640 with its middle at 624; ascent 10
    // and descent 3 add 3, giving 627.
    const int py = (top + bottom) / 2 + (extent.ascent - extent.descent) / 2;
    DrawSplashText(x, text, px + 1, py + 1, x.format.Pixel(0, 0, 0));
    DrawSplashText(x, text, px, py, x.format.Pixel(235, 235, 235));
}

// The copy is made while the lock is held, so drawing, which may wait on the display, doesn't hold
// up SetText.
std::string CopyText(std::mutex& mutex, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
}

// Takes every pending event; true when the last of an expose series came.
bool TakeExposes(Display* display) {
    bool exposed = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && event.xexpose.count == 0) exposed = true;
    }
    return exposed;
}

// Up to 30 ms for the display to send something.
void WaitForDisplay(Display* display) {
    const int fd = ConnectionNumber(display);
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval wait{0, 30000};
    // SetText and the destructor don't wake this wait, so the timeout bounds how late the loop
    // sees them; 30000 is in microseconds.
    select(fd + 1, &fds, nullptr, nullptr, &wait);
}

void CloseSplashDisplay(SplashDisplay& x) {
    // The font was queried through the GC and not loaded here, so its description is freed without
    // unloading a font.
    if (x.font) XFreeFontInfo(nullptr, x.font, 1);
    if (x.font_set) XFreeFontSet(x.display, x.font_set);
    if (x.image) XDestroyImage(x.image);  // frees the pixel buffer too
    XFreeGC(x.display, x.gc);
    XDestroyWindow(x.display, x.window);
    XFreeCursor(x.display, x.cursor);
    XCloseDisplay(x.display);
}

} // namespace

// Fits the picture in 60 % of the screen each way, never enlarging it, and centres it. For 1920 by
// 1080 on a screen of that size, 5760/9600 is taken, the height's 3240/5400 is equal and changes
// nothing, and the result is 1152 by 648 at (384, 216). A picture without area gets the default
// placement.
SplashPlacement PlaceSplash(int32_t pw, int32_t ph, int32_t sw, int32_t sh) {
    SplashPlacement p;
    if (pw <= 0 || ph <= 0) return p;
    // The scale as an exact fraction: the smallest of 1, 0.6 sw / pw and 0.6 sh / ph.
    int64_t num = 1, den = 1;
    auto take = [&](int64_t n, int64_t d) {
        if (n * den < num * d) {
            num = n;
            den = d;
        }
    };
    take(3LL * std::max(sw, 0), 5LL * pw);
    take(3LL * std::max(sh, 0), 5LL * ph);
    p.width = static_cast<int32_t>(pw * num / den);
    p.height = static_cast<int32_t>(ph * num / den);
    // A zero screen size or a very thin picture would round to 0, which XCreateWindow rejects.
    if (p.width < 2) p.width = 1;
    if (p.height < 2) p.height = 1;
    p.x = (sw - p.width) / 2;
    p.y = (sh - p.height) / 2;
    return p;
}

// Decodes UTF-8 to UTF-16, with U+FFFD for a malformed sequence. The bytes E2 82 41 give U+FFFD
// and then A, as the broken sequence ends before the byte that doesn't continue it.
std::u16string Utf8ToWide(const std::string& text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c < 0xF5) {
            // The leads C0 and C1, which start nothing but overlong two-byte forms, are already
            // out, so the overlong test below needs just the three- and four-byte cases.
            const size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            uint32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
            size_t k = 1;
            for (; k < need && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) v = (v << 6) | (s[i + k] & 0x3F);
            const bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
            if (k == need && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = v;
            len = k;
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: its top ten bits, 0x3D, give D83D and the low ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::unique_ptr<Splash> Splash::Show(const std::string& picture_path, const std::string& text) {
    std::vector<uint8_t> bytes;
    ReadWholeFile(picture_path, bytes);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    if (bytes.empty() || !DecodeImage(bytes.data(), bytes.size(), rgba, w, h) || w <= 0 || h <= 0 ||
        rgba.size() < static_cast<size_t>(w) * h * 4) {
        Log(LogLevel::Warn, "splash: can't read %s", picture_path.c_str());
        return nullptr;
    }
    std::unique_ptr<Splash> splash(new Splash());
    // Red and blue change places to give the order that ScaleBgra and MakeSplashImage read.
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
        rgba[i + 3] = 255;
    }
    splash->pixels_ = std::move(rgba);
    splash->width_ = w;
    splash->height_ = h;
    splash->text_ = text;
    // The fields are filled before the thread starts, which may then read the picture without a
    // lock. It captures the bare object, which stays at its heap address when the unique_ptr
    // moves.
    splash->thread_ = std::thread([s = splash.get()] { s->Run(); });
    while (!splash->ready_.load()) std::this_thread::yield();
    return splash;
}

Splash::~Splash() {
    closing_ = true;
    if (thread_.joinable()) thread_.join();
}

void Splash::SetText(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(text_mutex_);
        text_ = text;
    }
    // Raised after the text is stored: the loop clears the flag before copying the text, so a
    // change that comes in between leads to one more paint and isn't lost.
    text_changed_ = true;
}

void Splash::Run() {
    SplashDisplay x;
    x.display = XOpenDisplay(nullptr);
    if (!x.display) {
        // ready_ is set on the failing ways out too, as Show spins on it; the splash then exists
        // without a window.
        ready_ = true;
        return;
    }
    x.screen = DefaultScreen(x.display);
    x.place = PlaceSplash(width_, height_, DisplayWidth(x.display, x.screen), DisplayHeight(x.display, x.screen));
    shown_width_ = x.place.width;
    shown_height_ = x.place.height;
    if (!MakeSplashWindow(x)) {
        ready_ = true;
        return;
    }
    window_ = x.window;
    XStoreName(x.display, x.window, "");
    x.visual = DefaultVisual(x.display, x.screen);
    x.format = PixelFormat(x.visual);
    x.image = MakeSplashImage(x, ScaleBgra(pixels_, width_, height_, x.place.width, x.place.height));
    x.gc = XCreateGC(x.display, x.window, 0, nullptr);
    OpenSplashFont(x);

    XMapRaised(x.display, x.window);
    XFlush(x.display);
    ready_ = true;
    while (!closing_.load()) {
        const bool exposed = TakeExposes(x.display);
        // The exchange stands first so that the flag is cleared even when an expose came too; the
        // other way round, the same text would be painted twice.
        if (text_changed_.exchange(false) || exposed) {
            PaintSplashPicture(x);
            PaintSplashText(x, CopyText(text_mutex_, text_));
            XFlush(x.display);
        }
        WaitForDisplay(x.display);
    }
    CloseSplashDisplay(x);
}

} // namespace kx
