#pragma once
// Blender as a converter: finding an installed Blender, registering it in front of the other
// converters, and converting Blender's own files, USD, Alembic and FBX to .glb by running it
// windowless with a small script of ours. Also the game's edit script for a model.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kx {

// What RunProcess gives for a child that ran past its time and was killed.
inline constexpr int kProcessTimedOut = -0x7fffffff - 1;
inline constexpr std::chrono::milliseconds kBlenderTimeLimit{600000};
// The converter's address space is never capped below this.
inline constexpr uint64_t kMinConverterMemory = uint64_t(2) << 30;

// The first of: $BLENDER ("none": no Blender at all; an existing file: that one), the
// executable "blender" in the greatest /opt/blender* folder, the first on PATH. Empty: none.
std::filesystem::path FindBlender();
// The same rules with the install folders looked for in `installRoot` instead of /opt.
std::filesystem::path FindBlender(const std::filesystem::path& installRoot);
// Once per process: puts the Blender converter at the front of the registry when Blender is found.
void RegisterBlender();
// Runs Blender on the conversion script, bounded in time and in memory (ConverterMemoryLimit);
// false with the reason for the user when no .glb came ("out of memory" when it hit the limit).
bool ConvertWithBlender(const std::filesystem::path& blender, const std::filesystem::path& source,
                        const std::filesystem::path& output, std::string& error,
                        std::chrono::milliseconds limit = kBlenderTimeLimit);
// Starts the executable with these arguments (no shell), its input from /dev/null and its output
// into `outputFile`, and waits at most `limit`; a `memoryLimit` above 0 caps the child's address
// space at that many bytes. The exit status; minus the signal's number for a child ended by one;
// -1 when it can't be started; kProcessTimedOut when it was killed for time.
int RunProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const std::filesystem::path& outputFile, std::chrono::milliseconds limit, uint64_t memoryLimit = 0);
// How much address space a converter may take: KX_CONVERTER_MEMORY_MB (MiB) when set, else a
// quarter of the machine's memory, at least kMinConverterMemory.
uint64_t ConverterMemoryLimit();
// Whether the converter's output (the end of it) says it ran out of memory.
bool RanOutOfMemory(const std::filesystem::path& outputFile);
// The conversion script's text, as it is written beside the cache.
const std::string& BlenderScriptText();
// The nearest executable "tools/edit_model.sh" at or above the model's folder; empty when none.
std::filesystem::path FindEditScript(const std::filesystem::path& model);
// Starts the edit script with the model's path as its one argument, without waiting for it.
bool StartEditScript(const std::filesystem::path& script, const std::filesystem::path& model);

}  // namespace kx
