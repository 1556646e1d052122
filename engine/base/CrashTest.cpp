#include "base/CrashTest.h"

#include <cstdlib>
#include <cstring>

#include "base/Log.h"

namespace kx {
namespace {

// Pointers and divisors the compiler cannot see through, so that it emits the real access
// (a constant null access would be turned into a trap instruction instead).
int* volatile g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_one = 1;  // 1 / x would be folded into a comparison: divide a value
volatile int g_sink = 0;

__attribute__((noinline)) int Recurse(int depth) {
    volatile char locals[4200];
    locals[0] = static_cast<char>(depth);
    locals[sizeof locals - 1] = static_cast<char>(depth);
    if (g_zero != 0) return depth;  // never: the recursion has no end the compiler can see
    const int below = Recurse(depth + 1);  // not a tail call: the frame stays
    return below + locals[depth % sizeof locals];
}

} // namespace

void CrashTest(const std::string& kind) { CrashTest(kind.c_str()); }

void CrashTest(const char* kind) {
    if (!kind) kind = "";
    Log(LogLevel::Error, "Crashing on purpose (--crash-test %s)", kind);
    if (std::strcmp(kind, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(kind, "stack") == 0) {
        g_sink = Recurse(0);
    } else if (std::strcmp(kind, "divide") == 0) {
        g_sink = g_one / g_zero;
    } else if (std::strcmp(kind, "write") == 0) {
        *g_nowhere = 1;
    } else {
        g_sink = *g_nowhere;
    }
    std::abort();
}

} // namespace kx
