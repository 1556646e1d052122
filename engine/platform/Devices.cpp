// The display and the sound device library as the engine meets them on Linux: whether X or
// Wayland is there to open a window on, and ALSA's own error printing routed to the log.
#include "platform/Platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/stat.h>

namespace kx::platform {

namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

std::atomic<void (*)(const char*)> g_soundReport{nullptr};

// ALSA's error handler: the library's own "ALSA lib file:line:(function) text" line, with the
// error's text after it as ALSA prints it, handed to the report.
using SoundErrorHandler = void (*)(const char* file, int line, const char* function, int error, const char* format,
                                   ...);
using SetSoundErrorHandler = int (*)(SoundErrorHandler handler);
using SoundErrorText = const char* (*)(int error);
std::atomic<SoundErrorText> g_soundErrorText{nullptr};

void OnSoundLibraryError(const char* file, int line, const char* function, int error, const char* format, ...) {
    void (*report)(const char*) = g_soundReport.load();
    if (!report) return;
    char text[1024];
    int at = std::snprintf(text, sizeof text, "ALSA lib %s:%d:(%s) ", file ? file : "?", line, function ? function : "?");
    if (at < 0) at = 0;
    if (static_cast<std::size_t>(at) < sizeof text && format) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text + at, sizeof text - static_cast<std::size_t>(at), format, args);
        va_end(args);
        if (n > 0) at += n;
    }
    if (error != 0 && static_cast<std::size_t>(at) < sizeof text) {
        const SoundErrorText describe = g_soundErrorText.load();
        std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at), ": %s",
                      describe ? describe(error) : std::strerror(error < 0 ? -error : error));
    }
    report(text);
}

} // namespace

std::string NoDisplayReason() {
    if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) return "DISPLAY isn't set";
    if (Set("WAYLAND_DISPLAY")) return "";
    // A local X display ":N" (or ":N.S") has its server's socket in /tmp/.X11-unix.
    const char* display = std::getenv("DISPLAY");
    if (display[0] != ':') return "";
    int number = -1;
    if (std::sscanf(display + 1, "%d", &number) != 1 || number < 0) return "";
    char socket[64];
    std::snprintf(socket, sizeof socket, "/tmp/.X11-unix/X%d", number);
    struct stat status {};
    if (::stat(socket, &status) == 0) return "";
    return std::string("no X server runs on DISPLAY=") + display;
}

void CaptureSoundLibraryMessages(void (*report)(const char* text)) {
    g_soundReport.store(report);
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    // The same library the audio back end opens by this name later: one copy in the process,
    // kept loaded so that the handler stays in place.
    void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (!alsa) return;
    g_soundErrorText.store(reinterpret_cast<SoundErrorText>(::dlsym(alsa, "snd_strerror")));
    if (const auto setHandler = reinterpret_cast<SetSoundErrorHandler>(::dlsym(alsa, "snd_lib_error_set_handler")))
        setHandler(&OnSoundLibraryError);
}

} // namespace kx::platform
