// libFuzzer target: any bytes as a zip mod, unpacked into a fresh folder. Every input must end
// in an unpacked folder or one message, never a crash, a write outside the folder, or more
// memory or disk than the size limits allow.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "dist/Zip.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
    static const fs::path folder = [] {
        const fs::path p = fs::temp_directory_path() / ("kx_zip_fuzz_" + std::to_string(getpid()));
        fs::create_directories(p);
        return p;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path zip = Folder() / "input.zip";
    {
        std::ofstream out(zip, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const fs::path out = Folder() / "inside" / "out";
    std::error_code ec;
    fs::remove_all(Folder() / "inside", ec);
    std::string error;
    if (!kx::ExtractZip(zip, out, &error) && error.empty()) __builtin_trap();
    // Nothing may land beside the destination.
    for (const auto& entry : fs::directory_iterator(Folder() / "inside", ec))
        if (entry.path() != out) __builtin_trap();
    return 0;
}
