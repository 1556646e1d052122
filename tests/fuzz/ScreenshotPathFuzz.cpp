// libFuzzer target: any text as the file name a script (a mod's, too) hands `screenshot`. The check
// answers, leaves no file behind in the user folder, and a name it accepts resolves inside the
// user folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "script/CaptureFiles.h"
#include "script/GameContext.h"

namespace {

namespace fs = std::filesystem;

// Regular files anywhere under the folder.
std::size_t FilesUnder(const fs::path& folder) {
    std::size_t files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) ++files;
    return files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path root = [] {
        const fs::path made = fs::temp_directory_path() / ("kx_fuzz_shots_" + std::to_string(::getpid()));
        fs::create_directories(made / "Fuzz");
        setenv("KX_USER_DIR", made.c_str(), 1);
        return made;
    }();
    kx::GameContext context;
    context.title = "Fuzz";
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t before = FilesUnder(root);
    const auto refused = kx::CheckScreenshotPath(context, text);
    if (FilesUnder(root) != before) __builtin_trap();
    if (refused && refused->empty()) __builtin_trap();
    if (!refused && !kx::PathIsUnder(kx::ResolveCapturePath(context, text), (root / "Fuzz").string())) __builtin_trap();
    return 0;
}
