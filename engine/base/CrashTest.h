#pragma once
// --crash-test KIND: the run calls kx::CrashTest(kind) (on its 30th frame) to make the process
// crash on purpose, as a test of the crash handlers and crash reports.
//
//   kx::CrashTest("null")    reads from address 0 (also any kind not listed here)
//   kx::CrashTest("write")   stores 1 at address 0
//   kx::CrashTest("abort")   the C library's abort (exit code 3 through the abort handler)
//   kx::CrashTest("stack")   endless recursion, each call holding over 4 KiB of locals
//   kx::CrashTest("divide")  integer division of 1 by zero
#include <string>

namespace kx {

// Logs "Crashing on purpose (--crash-test KIND)" and crashes that way; never returns (should
// the chosen crash not happen, it aborts).
[[noreturn]] void CrashTest(const char* kind);
[[noreturn]] void CrashTest(const std::string& kind);

} // namespace kx
