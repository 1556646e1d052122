// The machine as a benchmark report describes it: the processor's brand string from its
// identification instruction, the distribution's name with the kernel's release, the memory and
// the hardware threads.
#include "platform/Platform.h"

#include <cstring>
#include <fstream>
#include <thread>

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace kx::platform {

namespace {

std::string CpuBrand() {
    unsigned regs[4] = {};
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) return "unknown CPU";
    char brand[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
        std::memcpy(brand + 16 * leaf, regs, 16);
    }
    const char* start = brand;
    while (*start == ' ') ++start;
    return start;
}

// PRETTY_NAME="Debian GNU/Linux 12 (bookworm)" without its quotes; empty when absent.
std::string PrettyName() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string OsName() {
    const std::string name = PrettyName();
    if (name.empty()) return "unknown OS";
    utsname u{};
    return ::uname(&u) == 0 ? name + " (kernel " + u.release + ")" : name;
}

} // namespace

SystemFacts ReadSystemFacts() {
    SystemFacts facts;
    facts.cpu = CpuBrand();
    facts.os = OsName();
    struct sysinfo info {};
    if (::sysinfo(&info) == 0)
        facts.ram_gb = static_cast<double>(info.totalram) * info.mem_unit / (1024.0 * 1024.0 * 1024.0);
    facts.threads = std::thread::hardware_concurrency();
    return facts;
}

} // namespace kx::platform
