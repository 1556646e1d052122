/*
 * Wraps the Linux calls the engine needs for environment, memory, folders, files and crash
 * capture. The crash part is where state is shared: InstallCrashSignals stores two callbacks and
 * loads the executable's symbols, and a fault then runs CrashSignalHandler, which fills a
 * CrashInfo and calls the first-chance callback. From there it either jumps back into CallGuarded
 * or calls the unhandled callback and ends the process. A callback can hand its CrashInfo to
 * WalkStack, but only while the handler is still running, since the context dies with it. Threads
 * other than the installing one need PrepareThreadForCrashes for a signal stack of their own.
 */
#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace kx::platform {
namespace fs = std::filesystem;

// ---- Process and environment -----------------------------------------------------------------

std::string ExecutablePathRaw() {
    char buffer[4096];
    // readlink writes no terminating zero, so the string is built from the returned length; a path
    // longer than 4095 bytes comes back cut.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> GetEnv(const char* name) {
    const char* value = std::getenv(name);
    // A variable that is set but empty gives an empty string here, not nullopt; EnvIsSet is the
    // test that treats both alike.
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string GetEnvOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // The fallback stands in only for an unset variable; one set to "" keeps its empty value.
    return value ? std::string(value) : fallback;
}

bool EnvIsSet(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0';
}

bool EnvFlag(const char* name) {
    const char* value = std::getenv(name);
    // Only the first character counts: "1" and "10" are on, "true" and "yes" are off.
    return value && value[0] == '1';
}

bool EnvIs(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// The last argument makes setenv overwrite an existing value. Changing the environment isn't safe
// beside threads that read it with getenv, so it belongs before they start.
bool SetEnv(const char* name, const char* value) { return ::setenv(name, value, 1) == 0; }
bool UnsetEnv(const char* name) { return ::unsetenv(name) == 0; }

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }
// The kernel's thread id, which on the main thread equals the process id.
unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

bool LowerThisThreadPriority(int steps) {
    // On Linux a nice value belongs to the thread (its kernel id), not to the whole process.
    const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority can return -1 as a real nice value, so errno has to be cleared first: only -1
    // together with a set errno is a failure.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, thread);
    if (now == -1 && errno != 0) return false;
    // A higher nice value means a lower priority, and 19 is the highest: from 0, 5 steps give 5
    // and 30 steps give 19.
    return ::setpriority(PRIO_PROCESS, thread, std::min(now + steps, 19)) == 0;
}

void SleepMs(int milliseconds) {
    if (milliseconds <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second or
    // nanosleep refuses it.
    timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // On a signal nanosleep writes the time left back into ts, so the next turn sleeps only the
    // rest and the total stays the same.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// _exit skips atexit handlers, static destructors and the flushing of stdio buffers, so anything
// still buffered is lost.
void TerminateProcess(int code) { ::_exit(code); }

void KeepFreedMemoryForReuse() {
#ifdef __GLIBC__
    // Fixed thresholds (glibc's own move with every freed block and start at 128 KiB): blocks
    // under 32 MiB come from the heap, which gives memory back once 64 MiB lie free at its top.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // A heap grows 32 MiB at a time (address space only; pages are still taken as touched).
    // Threads that allocate as they work (the driver compiling pipelines beside the level's
    // read) otherwise change their heaps' mappings a few pages at a time, and each change holds
    // the process's memory map against every other thread's page faults.
    ::mallopt(M_TOP_PAD, 32 << 20);
#endif
}

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kBulkAlignment = 64;

// Works for a step that isn't a power of two as well: 5000 with step 4096 gives 9095 / 4096 * 4096
// = 8192.
std::size_t RoundUp(std::size_t value, std::size_t step) { return (value + step - 1) / step * step; }

// A mapping of `size` bytes (rounded to whole pages) starting on a huge page's boundary: a
// mapping one huge page longer, cut at both ends. Marked for huge pages before anything touches
// it (systems without them refuse the mark, and the mapping works with small pages).
std::uint8_t* MapForHugePages(std::size_t size, std::size_t& length) {
    length = RoundUp(size, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    // The kernel promises only page alignment, so one extra huge page guarantees that a boundary
    // lies inside with `length` bytes after it.
    void* wide = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (wide == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(wide);
    const std::uintptr_t aligned = RoundUp(start, kHugePage);
    const std::uintptr_t end = start + length + kHugePage;
    // For 3 MiB the mapping is 5 MiB long. Should it start 1 MiB past a boundary, 1 MiB goes at
    // the front here and 1 MiB at the tail below, leaving exactly `length` bytes, which is what
    // UnmapZeroedBytes later releases.
    if (aligned > start) ::munmap(wide, aligned - start);
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<std::uint8_t*>(aligned);
}

} // namespace

bool HugePagesOffered() {
    // Asked once and kept for the process's life. AllocateBulkBytes relies on BulkBytesMapped, so
    // callers get the same answer for the same size every time.
    static const bool offered = [] {
#ifdef PR_GET_THP_DISABLE
        // A process can have huge pages turned off for itself whatever the system's setting says.
        if (::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1) return false;
#endif
        std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
        std::string modes;
        std::getline(in, modes);
        // The file lists all modes with the active one in brackets, as in "always [madvise]
        // never". A file that can't be read leaves the line empty, which counts as not offered.
        return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
    }();
    return offered;
}

// Below 2 MiB a block can't fill even one huge page, so it isn't worth a mapping of its own.
bool BulkBytesMapped(std::size_t size) { return size >= kHugePage && HugePagesOffered(); }

// Fresh anonymous pages read as zero, so nothing has to be cleared. The caller must keep `size`,
// because UnmapZeroedBytes needs it again; null means the mapping failed.
std::uint8_t* MapZeroedBytes(std::size_t size) {
    std::size_t length = 0;
    return MapForHugePages(size, length);
}

void UnmapZeroedBytes(std::uint8_t* bytes, std::size_t size) {
    // Rounds to whole pages just as the mapping did, so the same `size` gives the same length; a
    // different one would leave pages behind or unmap a neighbour's.
    if (bytes) ::munmap(bytes, RoundUp(size, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))));
}

std::shared_ptr<std::uint8_t> AllocateBulkBytes(std::size_t size) {
    // Only the mapped path gives zeroed bytes; those from operator new are uninitialized, so a
    // caller can't count on zeros from here.
    if (!BulkBytesMapped(size)) {
        // At least one byte is asked for, so size 0 still gives a valid pointer and null is left
        // to mean out of memory.
        void* p = ::operator new(std::max<std::size_t>(size, 1), std::align_val_t(kBulkAlignment), std::nothrow);
        if (!p) return nullptr;
        // Memory from the aligned operator new has to go back through the aligned delete with the
        // same alignment, which the default deleter wouldn't do.
        return std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(p), [](std::uint8_t* q) {
            ::operator delete(q, std::align_val_t(kBulkAlignment));
        });
    }
    std::uint8_t* p = MapZeroedBytes(size);
    if (!p) return nullptr;
    // The deleter carries the size along, since munmap needs the length and the pointer alone
    // doesn't tell it.
    return std::shared_ptr<std::uint8_t>(p, [size](std::uint8_t* q) { UnmapZeroedBytes(q, size); });
}

std::size_t HeapBytesInUse() {
#ifdef __GLIBC__
    // Adds the blocks handed out from the heaps and those malloc mapped on their own. Memory from
    // MapZeroedBytes bypasses malloc and isn't counted.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return 0;
#endif
}

namespace {

// The kB count of one "Name:   1234 kB" line of a status text, in bytes; 0 when there is none.
std::uint64_t StatusBytes(const std::string& status, const std::string& name) {
    // The colon belongs to the key, so a name can't match a longer one that begins with it.
    const std::string key = name + ":";
    std::size_t at = 0;
    // Compares only at line starts and jumps from one newline to the next, so the name in the
    // middle of a line is passed over.
    while (at < status.size() && status.compare(at, key.size(), key) != 0) {
        at = status.find('\n', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    if (at >= status.size()) return 0;
    at += key.size();
    while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
    std::uint64_t kilobytes = 0;
    bool digits = false;
    for (; at < status.size() && status[at] >= '0' && status[at] <= '9'; ++at, digits = true) {
        if (kilobytes > UINT64_MAX / 10240) return 0;  // no count this large is real
        kilobytes = kilobytes * 10 + static_cast<std::uint64_t>(status[at] - '0');
    }
    // "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616. A line without digits gives 0, the same as a
    // missing line.
    return digits ? kilobytes * 1024 : 0;
}

} // namespace

// Takes the text as an argument and touches no file, so it works on any status text; a field whose
// line is missing stays 0.
ProcessMemory ParseProcessStatus(const std::string& status) {
    ProcessMemory memory;
    memory.resident = StatusBytes(status, "VmRSS");
    memory.peak_resident = StatusBytes(status, "VmHWM");
    memory.private_bytes = StatusBytes(status, "RssAnon");
    return memory;
}

ProcessMemory ReadProcessMemory() {
    // A /proc file tells no size up front: read it until its end (it is a few kB).
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        // An error or the end stops the loop, and so does having passed 1 MiB; whatever was read
        // by then is still parsed.
        if (n <= 0 || text.size() > (1u << 20)) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ParseProcessStatus(text);
}

// ---- Known folders ---------------------------------------------------------------------------

fs::path HomeFolder() {
    const char* home = std::getenv("HOME");
    // A relative or empty HOME is passed over for the account database, so the result is either
    // absolute or empty.
    if (home && home[0] == '/') return fs::path(home);
    char buffer[4096];
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked. The
    // entry's strings lie in `buffer`, and the path copies them before it goes out of scope.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/')
        return fs::path(result->pw_dir);
    return {};
}

// Unlike HomeFolder this ignores HOME and reports what the account database holds; fields that
// can't be found stay as Account sets them.
Account CurrentAccount() {
    char buffer[4096];
    passwd entry{};
    passwd* result = nullptr;
    Account account;
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &result) != 0 || !result) return account;
    if (result->pw_name) account.name = result->pw_name;
    if (result->pw_dir && result->pw_dir[0] == '/') account.home = result->pw_dir;
    return account;
}

fs::path RoamingAppDataFolder() {
    // Relative values are to be ignored, as the base-directory convention says.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg);
    const fs::path home = HomeFolder();
    // Without this an unknown home would give the relative path ".local/share", which depends on
    // the working directory.
    if (home.empty()) return {};
    return home / ".local" / "share";
}

namespace {
// Reads XDG_PICTURES_DIR="..." from a user-dirs.dirs file; empty when absent.
fs::path PicturesFromUserDirs(const fs::path& file, const fs::path& home) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_PICTURES_DIR=";
        std::size_t start = line.find_first_not_of(" \t");
        // Leading blanks are allowed, but a '#' before the key makes the comparison fail, so
        // commented lines are skipped.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"') {
            const std::size_t end = value.find('"', 1);
            // Takes the text between the quotes; when the closing one is missing, the rest of the
            // line is used.
            value = value.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        }
        if (value.rfind("$HOME", 0) == 0) {
            // The slashes after $HOME have to go: joining a path with an absolute "/Bilder" would
            // drop the home part. With home /home/u, "$HOME/Bilder" becomes /home/u/Bilder and
            // "$HOME" alone becomes /home/u.
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            return rest.empty() ? home : home / rest;
        }
        // A relative value isn't taken, and the search goes on with the lines after it.
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return {};
}
} // namespace

fs::path PicturesFolder() {
    // The order is the variable itself, then the user-dirs file, then "Pictures" under the home
    // folder. The folder isn't checked for existence or created.
    const char* direct = std::getenv("XDG_PICTURES_DIR");
    if (direct && direct[0] == '/') return fs::path(direct);
    const fs::path home = HomeFolder();
    if (home.empty()) return {};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const fs::path configDir = (config && config[0] == '/') ? fs::path(config) : home / ".config";
    const fs::path fromFile = PicturesFromUserDirs(configDir / "user-dirs.dirs", home);
    if (!fromFile.empty()) return fromFile;
    return home / "Pictures";
}

// ---- Message boxes ---------------------------------------------------------------------------

void ShowMessageBox(const char* title, const char* text) {
    char buffer[16384 + 512];
    const int n = std::snprintf(buffer, sizeof buffer, "\n==== %s ====\n%s\n====\n",
                                title ? title : "", text ? text : "");
    if (n <= 0) return;
    // snprintf returns the length the full text would have had. A text needing 20000 bytes is cut
    // to the buffer's 16896 less its terminating zero, so 16895 are written and nothing past the
    // buffer is read.
    const std::size_t size = static_cast<std::size_t>(n) < sizeof buffer
                                 ? static_cast<std::size_t>(n)
                                 : sizeof buffer - 1;
    WriteStderr(buffer, size);
}

// ---- Files -----------------------------------------------------------------------------------

FileHandle OpenFileForWriteRaw(const char* path, bool append) {
    // Append puts each write at the file's current end; otherwise an existing file is emptied as
    // soon as it is opened.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd;
    do {
        fd = ::open(path, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kInvalidFile : fd;
}

FileHandle OpenFileForReadRaw(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kInvalidFile : fd;
}

FileHandle OpenFileForWrite(const fs::path& path, bool append) {
    return OpenFileForWriteRaw(path.c_str(), append);
}

FileHandle CreateNewFile(const fs::path& path) {
    int fd;
    do {
        // O_EXCL makes the check and the creation one step: an existing name, even a dangling
        // link, fails rather than being opened or emptied.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? kInvalidFile : fd;
}

bool WriteAll(FileHandle file, const void* data, std::size_t size) {
    if (file < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was taken. On
        // failure part of the data may already be in the file.
        const ssize_t n = ::write(file, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SyncFile(FileHandle file) {
    if (file < 0) return false;
    return ::fsync(file) == 0;
}

bool CloseFile(FileHandle file) {
    if (file < 0) return false;
    // A close interrupted by a signal has still released the descriptor on Linux: no retry.
    return ::close(file) == 0;
}

void WriteStderr(const char* data, std::size_t size) {
    // Keeps errno as it was, so printing a message between a failed call and LastError doesn't
    // hide the cause; the crash handler's callers profit from it too.
    const int saved = errno;
    WriteAll(STDERR_FILENO, data, size);
    errno = saved;
}

// F_GETFD fails only on a descriptor that isn't open, so this tells whether stderr was closed at
// start.
bool StderrValid() { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }

bool ReplaceFile(const fs::path& from, const fs::path& to, std::string* error) {
    // rename swaps the name in one step, so a reader of `to` sees the old file or the new one and
    // never half of either. It fails across file systems.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (error) *error = ErrorText(errno);
    return false;
}

bool SyncFolder(const fs::path& folder) {
    // A rename or a new name is stored in the folder, not in the file, so syncing the file alone
    // doesn't make the name last through a power loss. An empty path means the working folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool RemoveFile(const fs::path& path, std::string* error) {
    if (::unlink(path.c_str()) == 0) return true;
    if (error) *error = ErrorText(errno);
    return false;
}

// Read it right after the failed call, since the next library call may change it.
int LastError() { return errno; }

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text (which may not be the buffer).
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

// ---- Crashes ---------------------------------------------------------------------------------

namespace {

std::atomic<CrashHandler> g_unhandled{nullptr};
// Called for each handled crash signal, including faults that CallGuarded then recovers from;
// g_unhandled is called only when no guard takes the fault.
std::atomic<CrashHandler> g_firstChance{nullptr};

// Per thread, because a fault is delivered to the thread that caused it and may only jump back
// into that thread's own stack.
thread_local sigjmp_buf* t_guard = nullptr;
thread_local CrashInfo* t_guardInfo = nullptr;
thread_local int t_handlerDepth = 0;

constexpr std::size_t kAltStackSize = 256 * 1024;
// Static, so the first installing thread's signal stack needs no allocation and is never unmapped.
alignas(64) char g_mainAltStack[kAltStackSize];

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::uint64_t ContextPc(const void* context) {
#if defined(__x86_64__)
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    return 0;
#endif
}

// A signal another process sent (si_code SI_USER, SI_QUEUE, SI_TKILL and the other user codes)
// carries the sender's id where a fault carries its address. The process's own abort or raise
// is no sending.
bool SentByAnotherProcess(const siginfo_t* si) {
    // A kill from process 1234 arrives with si_code 0 and si_pid 1234 and counts as sent. This
    // process's own abort carries its own id and doesn't.
    return si && si->si_code <= 0 && si->si_pid != ::getpid();
}

void FillInfo(int sig, const siginfo_t* si, const void* context, CrashInfo& info) {
    info.has_record = true;
    info.signal = sig;
    info.context = context;
    if (SentByAnotherProcess(si)) {
        info.sent = true;
        info.sender = static_cast<long>(si->si_pid);
    }
    const std::uint64_t address = si ? reinterpret_cast<std::uintptr_t>(si->si_addr) : 0;
    switch (sig) {
    case SIGSEGV: {
        info.code = code::kAccessViolation;
        // A sent signal has no fault address, so its parameters are left alone.
        if (info.sent) break;
        info.param_count = 2;
        info.params[1] = address;
#if defined(__x86_64__)
        if (context) {
            const auto* uc = static_cast<const ucontext_t*>(context);
            // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
            const auto err = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
            // An instruction fetch gives 8, a write 1 and a read 0. Error code 0x6 has bit 1 set,
            // so it gives 1; 0x14 has bit 4 set, so it gives 8.
            info.params[0] = (err & 0x10) ? 8 : (err & 0x2) ? 1 : 0;
            // A fault right beside the stack pointer is the stack running into its guard.
            const auto sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
            constexpr std::uint64_t kNear = 64 * 1024;
            // Addresses below 64 KiB are left out as null-pointer accesses, and the sums avoid
            // wrapping below zero. With the stack pointer at 0x7ffc00010000, a fault at
            // 0x7ffc0000fff8 lies 8 bytes below it and counts as an overflow.
            if (address >= kNear && address + kNear >= sp && address <= sp + kNear)
                info.code = code::kStackOverflow;
        }
#endif
        break;
    }
    case SIGBUS: info.code = code::kInPageError; break;
    case SIGILL: info.code = code::kIllegalInstruction; break;
    case SIGFPE:
        switch (si ? si->si_code : 0) {
        case FPE_INTOVF: info.code = code::kIntegerOverflow; break;
        case FPE_FLTDIV: info.code = code::kFloatDivideByZero; break;
        case FPE_FLTOVF: info.code = code::kFloatOverflow; break;
        case FPE_FLTUND: info.code = code::kFloatUnderflow; break;
        case FPE_FLTRES: info.code = code::kFloatInexact; break;
        case FPE_FLTINV: info.code = code::kFloatInvalid; break;
        // Also taken for a SIGFPE without signal information, where the switch sees 0.
        default: info.code = code::kIntegerDivideByZero; break;
        }
        break;
    case SIGABRT: info.code = code::kAbort; break;
    // Takes back the has_record set at the top: the signal is known but has no code here.
    default: info.has_record = false; break;
    }
}

void RestoreDefault(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

void CrashSignalHandler(int sig, siginfo_t* si, void* context) {
    const int savedErrno = errno;
    if (t_handlerDepth > 0) {
        // A crash inside the crash handling itself: let the system end the process now.
        RestoreDefault(sig);
        ::raise(sig);
        return;
    }
    ++t_handlerDepth;
    CrashInfo info;
    FillInfo(sig, si, context, info);
    // An abort is a decision to stop, not a fault, so it goes past any guard to the unhandled
    // callback.
    const bool fault = sig != SIGABRT;

    if (CrashHandler firstChance = g_firstChance.load()) firstChance(info);

    if (fault && t_guard) {
        sigjmp_buf* guard = t_guard;
        // Disarmed before the jump, so a guard is used once and a later fault can't jump into a
        // frame that has ended.
        t_guard = nullptr;
        if (t_guardInfo) {
            *t_guardInfo = info;
            t_guardInfo->context = nullptr;  // the context does not outlive the handler
        }
        // The jump skips the rest of the handler, so the depth must drop here; otherwise this
        // thread's next crash would be taken for one inside the handler and end the process at
        // once.
        --t_handlerDepth;
        errno = savedErrno;
        siglongjmp(*guard, 1);
    }

    if (CrashHandler unhandled = g_unhandled.load()) unhandled(info);
    --t_handlerDepth;
    // The default action ends the process (and writes a core file where enabled): a fault
    // re-raised here is delivered as soon as the handler returns.
    RestoreDefault(sig);
    ::raise(sig);
    errno = savedErrno;
}

bool SetAltStack(void* memory, std::size_t size) {
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    stack.ss_flags = 0;
    // sigaltstack acts on the calling thread only, so each thread has to register its own memory.
    return ::sigaltstack(&stack, nullptr) == 0;
}

struct ThreadAltStack {
    void* memory = nullptr;
    ~ThreadAltStack() {
        if (!memory) return;
        // The stack is switched off before its memory is unmapped; otherwise a late signal in this
        // thread would run on pages that are gone.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAltStackSize);
    }
};
thread_local ThreadAltStack t_altStack;

// The executable's own symbol table (it holds the names that dladdr cannot see: functions
// that are not exported, cold parts). Mapped once, read-only, before any crash.
struct ExeSymbols {
    const ElfW(Sym)* symbols = nullptr;
    std::size_t count = 0;
    const char* names = nullptr;
    std::size_t namesSize = 0;
    std::uintptr_t bias = 0;
    bool ready = false;
};
ExeSymbols g_exeSymbols;

int FindExecutableBias(dl_phdr_info* info, std::size_t, void* data) {
    *static_cast<std::uintptr_t*>(data) = info->dlpi_addr;
    return 1;  // the first object is the executable
}

void LoadExecutableSymbols() {
    static std::atomic<bool> tried{false};
    // Only the first call does the work. The mapping it keeps is never undone, because the symbol
    // and name pointers point into it.
    if (tried.exchange(true)) return;
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    // The file must be larger than an ELF header, so that the header can be read below without
    // leaving the mapping.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr))))
        map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* base = static_cast<const unsigned char*>(map);
    const auto size = static_cast<std::size_t>(st.st_size);
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
    // Checks the magic, the section entry size and that the whole section table lies within the
    // file before any entry is read.
    const bool valid = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
                       eh->e_shentsize == sizeof(ElfW(Shdr)) && eh->e_shoff > 0 &&
                       eh->e_shoff + std::size_t(eh->e_shnum) * sizeof(ElfW(Shdr)) <= size;
    if (!valid) {
        ::munmap(map, size);
        return;
    }
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
        const ElfW(Shdr)& sh = sections[i];
        // sh_link of a symbol table is the index of the string table with its names, so it has to
        // be a real section.
        if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh->e_shnum) continue;
        const ElfW(Shdr)& strings = sections[sh.sh_link];
        if (sh.sh_offset + sh.sh_size > size || strings.sh_offset + strings.sh_size > size) break;
        g_exeSymbols.symbols = reinterpret_cast<const ElfW(Sym)*>(base + sh.sh_offset);
        g_exeSymbols.count = sh.sh_size / sizeof(ElfW(Sym));
        g_exeSymbols.names = reinterpret_cast<const char*>(base + strings.sh_offset);
        g_exeSymbols.namesSize = strings.sh_size;
        ::dl_iterate_phdr(&FindExecutableBias, &g_exeSymbols.bias);
        // Set last, after the pointers, counts and load bias are filled in, because
        // ExecutableSymbol looks at nothing else before this flag.
        g_exeSymbols.ready = true;
        return;
    }
    ::munmap(map, size);  // no symbol table (a stripped build)
}

// The name of the executable's function holding `address`, or null.
const char* ExecutableSymbol(std::uintptr_t address) {
    if (!g_exeSymbols.ready || address < g_exeSymbols.bias) return nullptr;
    // Symbol values are relative to the load address. With bias 0x555555554000, address
    // 0x555555555140 becomes 0x1140, which a function at 0x1130 of size 0x40 holds.
    const std::uintptr_t at = address - g_exeSymbols.bias;
    for (std::size_t i = 0; i < g_exeSymbols.count; ++i) {
        const ElfW(Sym)& sym = g_exeSymbols.symbols[i];
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
        // A symbol without a size is taken as one byte long, so it matches only its exact start.
        // The plain scan allocates nothing, which a crash handler needs.
        if (at < sym.st_value || at >= sym.st_value + (sym.st_size ? sym.st_size : 1)) continue;
        if (sym.st_name >= g_exeSymbols.namesSize) return nullptr;
        return g_exeSymbols.names + sym.st_name;
    }
    return nullptr;
}

void WarmUpStackWalk() {
    LoadExecutableSymbols();
    // The first backtrace loads the unwinder (allocating); do it now, outside any crash.
    void* frames[4];
    const int n = ::backtrace(frames, 4);
    Dl_info di{};
    if (n > 0) ::dladdr(frames[0], &di);
}

} // namespace

const char* SignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

bool InstallCrashSignals(CrashHandler unhandled, CrashHandler firstChance) {
    // The callbacks are stored before the handlers go in, so a crash right after the first
    // sigaction already finds them. Calling again replaces both.
    g_unhandled.store(unhandled);
    g_firstChance.store(firstChance);
    WarmUpStackWalk();
    static std::atomic<bool> mainStackSet{false};
    if (!mainStackSet.exchange(true)) SetAltStack(g_mainAltStack, sizeof g_mainAltStack);
    bool ok = true;
    for (int sig : kCrashSignals) {
        struct sigaction action {};
        action.sa_sigaction = &CrashSignalHandler;
        // SA_ONSTACK lets the handler run when the thread's own stack is used up. SA_NODEFER
        // leaves the signal unblocked inside the handler, so a second fault enters it again and
        // meets the depth check.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        // One refused signal doesn't stop the rest: the others are still installed, and the result
        // is false.
        if (::sigaction(sig, &action, nullptr) != 0) ok = false;
    }
    return ok;
}

void PrepareThreadForCrashes() {
    // Calling this twice on a thread does nothing the second time; the memory is freed by
    // t_altStack when the thread ends.
    if (t_altStack.memory) return;
    void* memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    if (!SetAltStack(memory, kAltStackSize)) {
        ::munmap(memory, kAltStackSize);
        return;
    }
    t_altStack.memory = memory;
}

// Runs `fn` and returns true if it came back, or false if a fault cut it short, with `caught`
// filled in by the handler. The jump leaves fn's frames without running destructors, so locks stay
// held and memory stays allocated; fn should own nothing that must be released.
bool CallGuarded(void (*fn)(void* user), void* user, CrashInfo* caught) {
    if (!fn) return true;
    sigjmp_buf buffer;
    CrashInfo local;
    t_guardInfo = caught ? caught : &local;
    // Returns 0 on the direct call and 1 when the handler jumps here. The second argument saves
    // the signal mask, so the jump puts it back as well.
    if (sigsetjmp(buffer, 1) == 0) {
        t_guard = &buffer;
        fn(user);
        t_guard = nullptr;
        t_guardInfo = nullptr;
        return true;
    }
    t_guard = nullptr;
    t_guardInfo = nullptr;
    return false;
}

void ArmWatchdog(unsigned seconds) {
    // SIGALRM's default action ends the process, which is the watchdog's whole effect. Zero
    // seconds cancels a pending alarm, and a new call replaces the earlier one.
    if (seconds > 0) RestoreDefault(SIGALRM);
    ::alarm(seconds);
}

// ---- Stack walk and build identity -----------------------------------------------------------

void WalkStack(const CrashInfo* info, StackFrameCallback callback, void* user, int maxFrames,
               bool withSymbols) {
    // Without a context there is no faulting instruction to start from, so nothing is reported.
    // CallGuarded's copy has its context cleared, so it can't be walked afterwards.
    if (!info || !info->context || !callback || maxFrames <= 0) return;
    // The frames live in static storage (a crash handler's stack is small); a second thread that
    // crashes while the first one walks gets a short walk of its own.
    static void* s_frames[kMaxStackFrames];
    static std::atomic<bool> s_framesBusy{false};
    void* ownFrames[64];
    // exchange returns the old value, so exactly one thread gets the static array, and the Release
    // object below gives it back on leaving.
    const bool shared = !s_framesBusy.exchange(true);
    void** frames = shared ? s_frames : ownFrames;
    const int capacity = shared ? kMaxStackFrames : 64;
    struct Release {
        bool shared;
        ~Release() {
            if (shared) s_framesBusy.store(false);
        }
    } release{shared};
    const int count = ::backtrace(frames, capacity);
    const std::uint64_t pc = ContextPc(info->context);

    // Skip the handler's own frames: the walk starts at the faulting instruction.
    int start = -1;
    for (int i = 0; i < count; ++i) {
        // The faulting instruction's own address appears among the frames once the unwinder has
        // crossed the signal frame. If it is entry 4 of 20, the walk covers the 16 frames from
        // there on.
        if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
            start = i;
            break;
        }
    }
    void* pcOnly[1] = {reinterpret_cast<void*>(static_cast<std::uintptr_t>(pc))};
    void** walk = frames + (start < 0 ? 0 : start);
    int walkCount = start < 0 ? 0 : count - start;
    if (start < 0 && pc != 0) {
        walk = pcOnly;  // the unwinder lost the trail; report the faulting address alone
        walkCount = 1;
    }

    for (int i = 0; i < walkCount && i < maxFrames; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(walk[i]);
        if (address == 0) break;
        StackFrameInfo frame;
        Dl_info di{};
        if (::dladdr(walk[i], &di) != 0 && di.dli_fbase) {
            const char* name = di.dli_fname ? di.dli_fname : "";
            const char* slash = std::strrchr(name, '/');
            // Keeps only the file name: "/usr/lib/libm.so.6" becomes "libm.so.6". The offset is
            // taken from the module's load base, so it is the same in each run wherever the module
            // is loaded.
            frame.module = slash ? slash + 1 : name;
            frame.offset = address - reinterpret_cast<std::uintptr_t>(di.dli_fbase);
            if (withSymbols) {
                // Return addresses point past the call: look up the byte before them.
                const std::uintptr_t lookup = (i == 0 && start >= 0) ? address : address - 1;
                // The executable's own table goes first, since it also knows functions that dladdr
                // can't name; other modules fall back to the exported name.
                const char* exeName = ExecutableSymbol(lookup);
                if (exeName)
                    frame.symbol = exeName;
                else if (di.dli_sname)
                    frame.symbol = di.dli_sname;
            }
        } else {
            frame.module = "?";
            // No module holds the address, so the offset is the address itself.
            frame.offset = address;
        }
        callback(frame, user);
    }
}

namespace {
int FindBuildId(dl_phdr_info* info, std::size_t, void* data) {
    auto* out = static_cast<std::string*>(data);
    // The first object reported is the executable itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
        const char* end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const char* name = p + sizeof(ElfW(Nhdr));
            // Name and contents are each padded to 4 bytes: a size of 4 stays 4, and 5 becomes 8.
            const char* desc = name + ((note->n_namesz + 3) & ~3u);
            const char* next = desc + ((note->n_descsz + 3) & ~3u);
            // A note that claims to reach past its segment ends the scan of that segment.
            if (next > end) break;
            // The name is "GNU" with its terminating zero, so 4 bytes are compared.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                static const char hex[] = "0123456789ABCDEF";
                for (unsigned j = 0; j < note->n_descsz; ++j) {
                    const auto byte = static_cast<unsigned char>(desc[j]);
                    // Upper-case digits, high half first, so a 20-byte id becomes 40 characters;
                    // HexText gives lower case, so the two don't compare equal as text.
                    out->push_back(hex[byte >> 4]);
                    out->push_back(hex[byte & 15]);
                }
                return 1;
            }
            p = next;
        }
    }
    return 1;  // only the executable is of interest
}
} // namespace

std::string ExecutableBuildId() {
    // Stays empty when the executable has no build id note.
    std::string id;
    ::dl_iterate_phdr(&FindBuildId, &id);
    return id;
}

namespace {
// The bytes [offset, offset + size) of an open file; false when they aren't all there.
bool ReadExactly(int fd, std::uint64_t offset, void* out, std::size_t size) {
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        // pread may return fewer bytes than asked, and it leaves the file's position alone, so
        // reads can come in any order.
        const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The file name a ".gnu_debuglink" section holds, read from an open ELF file.
std::string DebugLinkOf(int fd) {
    ElfW(Ehdr) eh{};
    // An index of the name section below the section count also rules out a count of 0. The cap of
    // 4096 limits what a damaged header can make this allocate.
    if (!ReadExactly(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shstrndx >= eh.e_shnum || eh.e_shnum > 4096)
        return {};
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    if (!ReadExactly(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(ElfW(Shdr)))) return {};
    const ElfW(Shdr)& names = sections[eh.e_shstrndx];
    if (names.sh_size > (1u << 20)) return {};
    std::string nameBytes(names.sh_size, '\0');
    if (!ReadExactly(fd, names.sh_offset, nameBytes.data(), nameBytes.size())) return {};
    for (const ElfW(Shdr)& sh : sections) {
        // The offset is checked first, and std::string ends in a zero, so strcmp can't run past
        // the names.
        if (sh.sh_name >= nameBytes.size() || std::strcmp(nameBytes.c_str() + sh.sh_name, ".gnu_debuglink") != 0) continue;
        std::string link(std::min<std::uint64_t>(sh.sh_size, 4096), '\0');
        if (!ReadExactly(fd, sh.sh_offset, link.data(), link.size())) return {};
        return std::string(link.c_str());  // the name ends at its zero; padding and CRC follow
    }
    return {};
}
} // namespace

std::string SystemRelease() {
    utsname names{};
    // Falls back to the bare name, so the result is never empty.
    if (::uname(&names) != 0) return "Linux";
    return std::string("Linux ") + names.release;
}

std::string ElfDebugLink(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened, isn't ELF or has no link section gives the same empty string.
    if (fd < 0) return {};
    std::string link = DebugLinkOf(fd);
    ::close(fd);
    return link;
}

} // namespace kx::platform
