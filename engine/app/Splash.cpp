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

int MaskShift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

} // namespace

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
    if (p.width < 2) p.width = 1;
    if (p.height < 2) p.height = 1;
    p.x = (sw - p.width) / 2;
    p.y = (sh - p.height) / 2;
    return p;
}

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
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
        rgba[i + 3] = 255;
    }
    splash->pixels_ = std::move(rgba);
    splash->width_ = w;
    splash->height_ = h;
    splash->text_ = text;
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
    text_changed_ = true;
}

void Splash::Run() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        ready_ = true;
        return;
    }
    const int screen = DefaultScreen(display);
    const SplashPlacement place =
        PlaceSplash(width_, height_, DisplayWidth(display, screen), DisplayHeight(display, screen));
    shown_width_ = place.width;
    shown_height_ = place.height;

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;   // no frame, no focus taken, kept above
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask;
    const Cursor cursor = XCreateFontCursor(display, XC_watch);
    attributes.cursor = cursor;
    const Window window = XCreateWindow(display, RootWindow(display, screen), place.x, place.y,
                                        static_cast<unsigned>(place.width), static_cast<unsigned>(place.height), 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixmap | CWEventMask | CWCursor, &attributes);
    if (!window) {
        XFreeCursor(display, cursor);
        XCloseDisplay(display);
        ready_ = true;
        return;
    }
    window_ = window;
    XStoreName(display, window, "");

    // The picture at its shown size, in the screen's pixel format.
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    const std::vector<uint8_t> shown = ScaleBgra(pixels_, width_, height_, place.width, place.height);
    XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(place.width), static_cast<unsigned>(place.height), 32, 0);
    if (image) {
        image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * place.height));
        if (!image->data) {
            XDestroyImage(image);
            image = nullptr;
        }
    }
    if (image) {
        const int rs = MaskShift(visual->red_mask), gs = MaskShift(visual->green_mask),
                  bs = MaskShift(visual->blue_mask);
        for (int32_t y = 0; y < place.height; ++y)
            for (int32_t x = 0; x < place.width; ++x) {
                const uint8_t* p = &shown[(static_cast<size_t>(y) * place.width + x) * 4];
                const unsigned long v = ((static_cast<unsigned long>(p[2]) << rs) & visual->red_mask) |
                                        ((static_cast<unsigned long>(p[1]) << gs) & visual->green_mask) |
                                        ((static_cast<unsigned long>(p[0]) << bs) & visual->blue_mask);
                XPutPixel(image, x, y, v);
            }
    }
    const GC gc = XCreateGC(display, window, 0, nullptr);
    char** missing = nullptr;
    int missingCount = 0;
    char* defaultText = nullptr;
    XFontSet fontSet = XCreateFontSet(display, "-*-*-medium-r-normal--14-*-*-*-*-*-*-*,*", &missing,
                                      &missingCount, &defaultText);
    if (missing) XFreeStringList(missing);
    XFontStruct* font = fontSet ? nullptr : XQueryFont(display, XGContextFromGC(gc));

    auto paint = [&] {
        if (image)
            XPutImage(display, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(place.width),
                      static_cast<unsigned>(place.height));
        std::string text;
        {
            std::lock_guard<std::mutex> lock(text_mutex_);
            text = text_;
        }
        if (text.empty()) return;
        // One line, centred in the band from 40 to 8 pixels above the bottom edge.
        int textWidth = 0, ascent = 10, descent = 3;
        if (fontSet) {
            XRectangle ink{}, logical{};
            Xutf8TextExtents(fontSet, text.data(), static_cast<int>(text.size()), &ink, &logical);
            textWidth = logical.width;
            ascent = -logical.y;
            descent = logical.height + logical.y;
        } else if (font) {
            textWidth = XTextWidth(font, text.data(), static_cast<int>(text.size()));
            ascent = font->ascent;
            descent = font->descent;
        }
        const int top = place.height - 40, bottom = place.height - 8;
        const int x = (place.width - textWidth) / 2;
        const int y = (top + bottom) / 2 + (ascent - descent) / 2;
        auto draw = [&](int px, int py, unsigned long colour) {
            XSetForeground(display, gc, colour);
            if (fontSet)
                Xutf8DrawString(display, window, fontSet, gc, px, py, text.data(), static_cast<int>(text.size()));
            else
                XDrawString(display, window, gc, px, py, text.data(), static_cast<int>(text.size()));
        };
        auto rgb = [&](unsigned long r, unsigned long g, unsigned long b) {
            return ((r << MaskShift(visual->red_mask)) & visual->red_mask) |
                   ((g << MaskShift(visual->green_mask)) & visual->green_mask) |
                   ((b << MaskShift(visual->blue_mask)) & visual->blue_mask);
        };
        draw(x + 1, y + 1, rgb(0, 0, 0));
        draw(x, y, rgb(235, 235, 235));
    };

    XMapRaised(display, window);
    XFlush(display);
    ready_ = true;

    const int fd = ConnectionNumber(display);
    while (!closing_.load()) {
        bool exposed = false;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == Expose && event.xexpose.count == 0) exposed = true;
        }
        if (text_changed_.exchange(false)) exposed = true;
        if (exposed) {
            paint();
            XFlush(display);
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        timeval wait{0, 30000};
        select(fd + 1, &fds, nullptr, nullptr, &wait);
    }

    if (font) XFreeFontInfo(nullptr, font, 1);
    if (fontSet) XFreeFontSet(display, fontSet);
    if (image) XDestroyImage(image);  // frees the pixel buffer too
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XFreeCursor(display, cursor);
    XCloseDisplay(display);
}

} // namespace kx
