#pragma once
// The engine's layer over the operating system. Everything that needs POSIX or Linux headers
// lives behind this header; the rest of the engine includes only this.
//
// Functions marked "signal-safe" may be called from a crash handler: they take no lock and
// allocate nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx::platform {

// ---- Process and environment -----------------------------------------------------------------

// The running executable's full path (from /proc/self/exe), empty when it cannot be read.
std::string ExecutablePathRaw();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(const char* name);
// The value, or `fallback` when the variable is not set.
std::string GetEnvOr(const char* name, const std::string& fallback);
// True when the variable is set and not empty.
bool EnvIsSet(const char* name);
// True when the variable is set and its first character is '1'.
bool EnvFlag(const char* name);
// True when the variable is set to exactly `value`.
bool EnvIs(const char* name, const char* value);
// Sets (overwriting) or removes an environment variable; false on failure.
bool SetEnv(const char* name, const char* value);
bool UnsetEnv(const char* name);

// Runs a program found on the PATH with an argument vector (argv[0] is the program's name; no
// shell), its input from /dev/null, and waits for it: its standard output and exit status.
// False when it can't be started (not installed).
bool RunProgramReadingOutput(const std::vector<std::string>& argv, std::string& output, int& exitStatus);

unsigned long CurrentProcessId();  // signal-safe
unsigned long CurrentThreadId();   // signal-safe (the kernel's thread id)
void SleepMs(int milliseconds);    // signal-safe
// Lowers the calling thread's scheduling priority below the process's other threads (a nice
// value `steps` above theirs): background work that the others must not wait behind. A thread
// can't raise it again. False when the system refused.
bool LowerThisThreadPriority(int steps);
// Has the C heap keep freed blocks of up to tens of megabytes for reuse instead of handing them
// back to the system at once: the software rasterizers allocate and free their vertex buffers
// draw by draw, and each fresh page costs a fault and a clear, every frame. Heaps also grow in
// large steps, so threads allocating side by side don't hold the memory map against each other.
void KeepFreedMemoryForReuse();
// Bytes the C heap has handed out and not had back (all threads); 0 where it can't be told.
std::size_t HeapBytesInUse();
// Storage of `size` bytes for data read in once and kept (a level's cooked textures), never
// cleared beyond what the system clears. It starts on a 64-byte boundary: the kernel copies a
// file's bytes into such storage several times faster than into the C heap's 16-byte one. From
// 2 MiB on, where the system offers transparent huge pages, it is a mapping of its own on a 2 MiB
// boundary marked for them, so filling it faults once per 2 MiB instead of once per 4 KiB.
// Freed when the last owner lets go. Null when the memory can't be had.
std::shared_ptr<std::uint8_t> AllocateBulkBytes(std::size_t size);
// Whether AllocateBulkBytes(size) gets a mapping of its own, aligned for huge pages: from 2 MiB on
// where huge pages are offered; otherwise the bytes come from the C heap, which can hand back
// memory freed by an earlier load without a fault.
bool BulkBytesMapped(std::size_t size);
// A mapping of `size` zero bytes of its own, on a 2 MiB boundary and marked for huge pages where
// the system offers them; its pages are only taken as they are first touched. Null when the
// memory can't be had. Given back with UnmapZeroedBytes and the same size.
std::uint8_t* MapZeroedBytes(std::size_t size);
void UnmapZeroedBytes(std::uint8_t* bytes, std::size_t size);
// Whether this process may get transparent huge pages: the system offers them (always, or for
// memory marked for them) and the process hasn't turned them off.
bool HugePagesOffered();
// Ends the process at once with `code`, running no destructors or exit handlers. Signal-safe.
[[noreturn]] void TerminateProcess(int code);

// The process's memory as the system counts it, in bytes: its resident set (the working set of
// other systems), the resident set's peak, and its private part (the anonymous pages, which no
// other process shares). All zero when the counters can't be read.
struct ProcessMemory {
    std::uint64_t resident = 0;
    std::uint64_t peak_resident = 0;
    std::uint64_t private_bytes = 0;
};
ProcessMemory ReadProcessMemory();
// The same from the text of /proc/<pid>/status: its VmRSS, VmHWM and RssAnon lines (kB); a
// line that is missing or doesn't hold a number gives 0.
ProcessMemory ParseProcessStatus(const std::string& status);

// ---- Known folders ---------------------------------------------------------------------------

// The user's home folder ($HOME, else the password database), empty when unknown.
std::filesystem::path HomeFolder();
// The account the process runs as, from the password database (empty fields when unknown): its
// login name and its home folder, whatever $HOME and $USER say.
struct Account {
    std::string name;
    std::filesystem::path home;
};
Account CurrentAccount();
// Where per-user application data lives (the roaming application data folder on other systems):
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; empty when there is no home.
std::filesystem::path RoamingAppDataFolder();
// The user's pictures folder: $XDG_PICTURES_DIR, else the XDG_PICTURES_DIR line of
// ~/.config/user-dirs.dirs ($XDG_CONFIG_HOME honoured), else ~/Pictures; empty when no home.
std::filesystem::path PicturesFolder();

// ---- Display and sound devices -----------------------------------------------------------------

// Why a window can't open on this machine, or "" when a display looks reachable (then a failure
// is the graphics driver's): no DISPLAY or WAYLAND_DISPLAY at all, or a local X display whose
// server isn't running.
std::string NoDisplayReason();

// Hands the sound device library's own error printing (ALSA writes its "ALSA lib ..." lines to
// standard error on every start on a machine without a sound card) to `report`, one message a
// call, from whichever thread the library runs on. Lasts for the rest of the process; nothing
// happens where that library isn't installed. Call before the first sound device is opened.
void CaptureSoundLibraryMessages(void (*report)(const char* text));

// ---- Message boxes ---------------------------------------------------------------------------

// Shows a message to the user. Here: the title and the text as a block on standard error.
// Signal-safe (formats into a fixed buffer; a very long text is cut).
void ShowMessageBox(const char* title, const char* text);

// ---- Files -----------------------------------------------------------------------------------

using FileHandle = int;
constexpr FileHandle kInvalidFile = -1;

// Opens (creating when missing, mode 0644) for writing; `append` keeps the contents, otherwise
// the file is emptied. kInvalidFile on failure (see LastError).
FileHandle OpenFileForWrite(const std::filesystem::path& path, bool append);
// The same for a plain narrow path. Signal-safe.
FileHandle OpenFileForWriteRaw(const char* path, bool append);
// Opens an existing file for reading, by a plain narrow path. Signal-safe.
FileHandle OpenFileForReadRaw(const char* path);
// Writes every byte, retrying short writes and interrupted calls. False on any error. Signal-safe.
bool WriteAll(FileHandle file, const void* data, std::size_t size);
// Flushes the file's data to the device (fsync). False on failure.
bool SyncFile(FileHandle file);
// Closes the file; false when closing reported an error (the data may not have been written).
// Signal-safe.
bool CloseFile(FileHandle file);
// Writes to the standard error stream without any buffering or lock. Signal-safe.
void WriteStderr(const char* data, std::size_t size);
// True when the standard error stream is open.
bool StderrValid();

// Creates a new file for writing (mode 0644). Fails when anything of that name exists, and never
// follows a symbolic link: a link planted at the name makes the call fail instead of writing
// through it. kInvalidFile on failure (see LastError).
FileHandle CreateNewFile(const std::filesystem::path& path);


// Renames `from` over `to`, replacing a file there (atomic on one file system). On failure
// fills `error` (when given) with the system's message and returns false.
bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to,
                 std::string* error);
// Flushes a folder's entries (after a rename into it). False on failure.
bool SyncFolder(const std::filesystem::path& folder);
// Deletes a file (never a folder). True when it was deleted; otherwise fills `error`.
bool RemoveFile(const std::filesystem::path& path, std::string* error);

// Why a file could not be opened or read for reading.
enum class ReadStatus {
    Ok,
    Missing,     // nothing of that name (or a dangling link)
    NotRegular,  // a folder, a pipe, a device or a socket (links followed)
    TooBig,      // larger than the reader's limit
    Failed,      // no permission, or an error while reading
};
// Opens a regular file for reading (links followed) without ever blocking: a pipe or a device
// is refused with NotRegular, not waited on. kInvalidFile on failure, with `status` set.
FileHandle OpenRegularFileForRead(const std::filesystem::path& path, ReadStatus* status);
// The same for a file that must be where its path says: a link is refused with NotRegular, even
// one to a regular file.
FileHandle OpenRegularFileNoLinks(const std::filesystem::path& path, ReadStatus* status);
// The size of an open file in bytes; false when it can't be read.
bool FileSize(FileHandle file, std::uint64_t& size);
// Reads up to `size` bytes from the file's current position, retrying interrupted calls.
// The count read (0 at the end), or -1 on an error.
long long ReadSome(FileHandle file, void* data, std::size_t size);
// Reads exactly `size` bytes at `offset`; false on an error or when the file ends first.
bool ReadAt(FileHandle file, std::uint64_t offset, void* data, std::size_t size);
// Reads a whole regular file (links followed) of at most `maxBytes` bytes into `out`; never
// blocks on a pipe or a device. `out` is emptied unless the status is Ok.
ReadStatus ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& out);
ReadStatus ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& out);
// A whole file's bytes in storage the file itself fills, never cleared first: for large files
// read once and used in place.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    void clear() {
        data.reset();
        size = 0;
    }
};
ReadStatus ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes, FileBytes& out);

// The error number of the last failed call on this thread, and the system's text for one.
int LastError();
std::string ErrorText(int error);

// ---- Crashes ---------------------------------------------------------------------------------

// Exception codes used for crashes. The values follow the common exception numbering so that
// crash lines and reports read the same on every system.
namespace code {
constexpr std::uint32_t kAccessViolation = 0xC0000005u;
constexpr std::uint32_t kInPageError = 0xC0000006u;       // bus error
constexpr std::uint32_t kIllegalInstruction = 0xC000001Du;
constexpr std::uint32_t kFloatDivideByZero = 0xC000008Eu;
constexpr std::uint32_t kFloatInexact = 0xC000008Fu;
constexpr std::uint32_t kFloatInvalid = 0xC0000090u;
constexpr std::uint32_t kFloatOverflow = 0xC0000091u;
constexpr std::uint32_t kFloatUnderflow = 0xC0000093u;
constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094u;
constexpr std::uint32_t kIntegerOverflow = 0xC0000095u;
constexpr std::uint32_t kStackOverflow = 0xC00000FDu;
constexpr std::uint32_t kHeapCorruption = 0xC0000374u;
constexpr std::uint32_t kAbort = 0x40000015u;             // fatal application exit (abort)
} // namespace code

// What a crash handler is given (the exception's record and processor context).
struct CrashInfo {
    bool has_record = false;        // false: no exception record (code reads as 0)
    std::uint32_t code = 0;        // one of the codes above
    int param_count = 0;            // access violations: 2
    // Access violations: [0] = 0 reading, 1 writing, 8 running (executing); [1] = the address.
    std::uint64_t params[2] = {0, 0};
    const void* context = nullptr; // the processor context (ucontext_t), null when none
    int signal = 0;                // the signal that reported it
    // Sent by another process (kill, sigqueue, tgkill) rather than raised by a fault: that
    // process's id. There is then no faulting address.
    bool sent = false;
    long sender = 0;
};

// "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT", else "signal". Signal-safe.
const char* SignalName(int signal);

using CrashHandler = void (*)(const CrashInfo& info);

// Installs the crash signal handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, and an
// alternate signal stack for the calling thread (so a stack overflow can still be reported).
// For every fault the handler calls `firstChance` (when not null) first, then, when the fault
// happened inside CallGuarded on that thread, returns to it; otherwise it calls `unhandled`
// and then lets the system end the process with the signal's default action. `unhandled` may
// end the process itself (TerminateProcess). Installing again replaces both functions.
// Returns false when the handlers could not be installed.
bool InstallCrashSignals(CrashHandler unhandled, CrashHandler firstChance);
// Gives the calling thread its own alternate signal stack (freed when the thread ends), so a
// stack overflow on it reaches the crash handlers. Threads without one die silently on overflow.
void PrepareThreadForCrashes();
// Runs `fn(user)`; when a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE) happens inside it, the first-
// chance handler still sees it, and CallGuarded returns false with `caught` (when given) filled.
// Needs InstallCrashSignals. True when fn returned normally. Do not nest.
bool CallGuarded(void (*fn)(void* user), void* user, CrashInfo* caught = nullptr);
// Kills the process with SIGALRM after `seconds` unless armed again (0 disarms). Signal-safe.
void ArmWatchdog(unsigned seconds);

// ---- Stack walk and build identity -----------------------------------------------------------

// One frame of a stack walk.
struct StackFrameInfo {
    const char* module = "?";  // module file name without folder; "?" when no module holds it
    std::uint64_t offset = 0;  // address minus the module's load address; the address itself
                               // when no module holds it
    const char* symbol = "";   // symbol name, empty when unknown
    const char* file = "";     // source file, empty when unknown
    int line = 0;              // source line, 0 when unknown
};

using StackFrameCallback = void (*)(const StackFrameInfo& frame, void* user);

// The most frames a stack walk reports: far more than any real call chain, so the walk goes on
// until the stack ends; the cap only stops a corrupt stack whose frames lead round in a loop.
constexpr int kMaxStackFrames = 4096;

// Walks the stack from the crash's processor context (the faulting frame first, then its
// callers) until it ends, at most `maxFrames` frames, calling `callback` for each. Nothing
// happens when `info` or its context is missing. With `withSymbols` false the symbol stays
// empty. Meant for crash handlers: allocates nothing once InstallCrashSignals has run.
void WalkStack(const CrashInfo* info, StackFrameCallback callback, void* user,
               int maxFrames = kMaxStackFrames, bool withSymbols = true);

// The running executable's GNU build-id note as upper-case hex, empty when it has none.
std::string ExecutableBuildId();
// The debug file name an ELF file's ".gnu_debuglink" section names ("/proc/self/exe" for the
// running executable); empty when it has none or can't be read.
std::string ElfDebugLink(const std::filesystem::path& file);
// The system's name and release ("Linux 6.1.0-18-amd64"), as uname gives them.
std::string SystemRelease();

// What a benchmark report says of the machine.
struct SystemFacts {
    std::string cpu = "unknown CPU";  // the processor's brand string, leading spaces removed
    std::string os = "unknown OS";    // os-release's PRETTY_NAME + " (kernel " + release + ")"
    double ram_gb = 0.0;              // total physical memory / 2^30; 0 when unknown
    unsigned threads = 0;             // hardware threads
};
SystemFacts ReadSystemFacts();

} // namespace kx::platform
