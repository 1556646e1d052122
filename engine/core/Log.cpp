/*
 * Formats a printf-style message and writes it to stderr as one flushed line, under a lock so that
 * lines from different threads don't mix.
 */
#include "core/Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kx {
namespace {
std::mutex g_logLock;
}

void Log(const char* level, const char* format, ...) {
    // vsnprintf cuts a longer message to 8191 characters and its terminator.
    char message[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_logLock);
    std::fprintf(stderr, "[Quillmoor] %s %s\n", level, message);
    std::fflush(stderr);
}

} // namespace kx
