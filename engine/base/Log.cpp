#include "base/Log.h"

#include <atomic>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/Platform.h"

namespace kx {
namespace {

// All log state is constant-initialised (no constructors run), so Log works before main and
// during static initialisation of other files. Buffers are fixed so that the crash handlers can
// use them without allocating.

constexpr std::size_t kMessageSize = 8192;     // a message is cut to 8,191 characters
constexpr std::size_t kEarlyLimit = 65536;     // early lines are kept while fewer bytes are held
constexpr std::size_t kEarlyCapacity = kEarlyLimit + kMessageSize + 64;
constexpr std::size_t kTailSize = 3000;
constexpr std::size_t kPathCapacity = 4096;
constexpr const char kTag[] = "[Quillmoor]";
// The log file stops growing here, after one last line that says so; standard error stops with
// it, so that neither can fill a disk.
std::atomic<std::uint64_t> g_fileCap{kLogFileCap};
constexpr const char kCapLine[] = "The log reached its size cap; later lines are left out";
constexpr std::size_t kTagLength = sizeof kTag - 1;

std::mutex g_lock;
std::atomic<int> g_file{platform::kInvalidFile};
char g_early[kEarlyCapacity];
std::size_t g_earlyLength = 0;
char g_tail[kTailSize];
std::size_t g_tailLength = 0;
std::uint64_t g_written = 0;  // bytes of log lines written since the log file opened
bool g_capped = false;        // the cap's line is written: nothing more goes out
char g_path[kPathCapacity];  // the log file's path as text; empty before OpenLogFile

// Crash state.
std::atomic<bool> g_crashing{false};  // a crash handler runs: the lock is only tried
std::atomic<bool> g_quiet{false};
std::atomic<bool> g_boxShown{false};
std::atomic<bool> g_crashLogged{false};
std::atomic<bool> g_traceWritten{false};
std::atomic<CrashDumpWriter> g_dumpWriter{nullptr};
std::atomic<bool> g_noSymbols{false};
char g_traceFile[kPathCapacity];  // KX_CRASH_TRACE_FILE, read when the handlers are installed

thread_local bool t_holdsLock = false;

// Takes the log lock. While a crash is being handled it only tries, for a short while, and
// never waits for a lock its own thread holds: the crash may have happened inside the log.
class LockGuard {
public:
    LockGuard() {
        // The same thread logging again inside the lock (a signal handler, a crash) goes on
        // without it rather than waiting for itself.
        if (t_holdsLock) return;
        if (!g_crashing.load(std::memory_order_acquire)) {
            g_lock.lock();
            Own();
            return;
        }
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (g_lock.try_lock()) {
                Own();
                return;
            }
            platform::SleepMs(1);
        }
    }
    ~LockGuard() {
        if (!locked_) return;
        t_holdsLock = false;
        g_lock.unlock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    bool Locked() const { return locked_; }

private:
    void Own() {
        locked_ = true;
        t_holdsLock = true;
    }
    bool locked_ = false;
};

// Appends to a fixed buffer, cutting what does not fit; keeps the text zero-terminated.
struct FixedText {
    char* data;
    std::size_t capacity;
    std::size_t length = 0;
    void Add(const char* text, std::size_t size) {
        if (length + 1 >= capacity) return;
        const std::size_t room = capacity - 1 - length;
        const std::size_t n = size < room ? size : room;
        std::memcpy(data + length, text, n);
        length += n;
        data[length] = '\0';
    }
    void Add(const char* text) { Add(text, std::strlen(text)); }
};

void AppendTail(const char* message, std::size_t length) {
    const std::size_t incoming = length + 1;  // the message and a line feed
    if (incoming >= kTailSize) {
        // Only the message's own last characters (and its line feed) remain.
        const std::size_t fromMessage = kTailSize - 1;
        std::memcpy(g_tail, message + (length - fromMessage), fromMessage);
        g_tail[kTailSize - 1] = '\n';
        g_tailLength = kTailSize;
        return;
    }
    if (g_tailLength + incoming > kTailSize) {
        const std::size_t drop = g_tailLength + incoming - kTailSize;
        std::memmove(g_tail, g_tail + drop, g_tailLength - drop);
        g_tailLength -= drop;
    }
    std::memcpy(g_tail + g_tailLength, message, length);
    g_tail[g_tailLength + length] = '\n';
    g_tailLength += incoming;
}

// Writes one text to standard error and to the crash-trace file, without lock or allocation.
void RawWrite(const char* text, std::size_t length) {
    if (length == 0) return;
    if (platform::StderrValid()) platform::WriteStderr(text, length);
    if (g_traceFile[0] != '\0') {
        const platform::FileHandle file = platform::OpenFileForWriteRaw(g_traceFile, true);
        if (file != platform::kInvalidFile) {
            platform::WriteAll(file, text, length);
            platform::CloseFile(file);
        }
    }
}

std::size_t Formatted(int result, std::size_t bufferSize) {
    if (result <= 0) return 0;
    const auto n = static_cast<std::size_t>(result);
    return n < bufferSize ? n : bufferSize - 1;
}

struct FrameWriter {
    int number = 0;
};

void WriteFrame(const platform::StackFrameInfo& frame, void* user) {
    auto* writer = static_cast<FrameWriter*>(user);
    char line[1400];
    const char* symbol = (frame.symbol && frame.symbol[0]) ? frame.symbol : "?";
    int n;
    if (frame.file && frame.file[0])
        n = std::snprintf(line, sizeof line, "%s error   #%d %s!%s (+0x%llx) (%s:%d)\n", kTag,
                          writer->number, frame.module, symbol,
                          static_cast<unsigned long long>(frame.offset), frame.file, frame.line);
    else
        n = std::snprintf(line, sizeof line, "%s error   #%d %s!%s (+0x%llx)\n", kTag,
                          writer->number, frame.module, symbol,
                          static_cast<unsigned long long>(frame.offset));
    ++writer->number;
    const std::size_t length = Formatted(n, sizeof line);
    RawWrite(line, length);
    const int file = g_file.load(std::memory_order_acquire);
    if (file != platform::kInvalidFile && length > kTagLength)
        platform::WriteAll(file, line + kTagLength, length - kTagLength);
}

bool IsTraceCode(std::uint32_t code) {
    return code == platform::code::kAccessViolation || code == platform::code::kStackOverflow ||
           code == platform::code::kHeapCorruption;
}

void CrashFilter(const platform::CrashInfo& info) {
    g_crashing.store(true, std::memory_order_release);
    // Whatever the handling below runs into (a stalled standard error, a lock), the process ends.
    platform::ArmWatchdog(45);
    const unsigned long code = info.has_record ? info.code : 0;
    char line[96];
    RawWrite(line, Formatted(std::snprintf(line, sizeof line,
                                           "%s error The game crashed (exception 0x%08lx).\n",
                                           kTag, code),
                             sizeof line));
    if (CrashDumpWriter writer = g_dumpWriter.load()) writer(&info);
    WriteCrashTrace(&info);
    if (g_crashLogged.exchange(true)) return;
    Log(LogLevel::Error, "The game crashed (exception 0x%08lx).", code);
    if (g_quiet.load()) return;
    ShowFatalError("The game crashed.");
}

// The system's unhandled-crash entry: faults return to the system's default action, an abort
// ends the process with exit code 3.
void UnhandledCrash(const platform::CrashInfo& info) {
    CrashFilter(info);
    if (info.has_record && info.code == platform::code::kAbort) platform::TerminateProcess(3);
}

void TraceHandler(const platform::CrashInfo& info) {
    if (!info.has_record || !IsTraceCode(info.code)) return;
    if (g_traceWritten.exchange(true)) return;
    char line[96];
    RawWrite(line, Formatted(std::snprintf(line, sizeof line,
                                           "%s error Crash trace (exception 0x%08lx):\n", kTag,
                                           static_cast<unsigned long>(info.code)),
                             sizeof line));
    WriteCrashTrace(&info);
}

// Copies a text so that it stays plain text: carriage returns, escape codes and the other
// control characters (C0 but the tab and the line feed, DEL, and C1 in UTF-8 or as stray bytes)
// become visible escapes such as backslash-r or backslash-x1b, and so does every byte that isn't
// part of valid UTF-8. A line feed (or a CR LF pair) stays a line break, which Log turns into a
// line of its own with the engine's prefix, so names and paths from files can't forge a line or
// drive the terminal. Writes at most capacity - 1 characters, never cutting an escape; returns
// the length.
std::size_t CopyPrintable(const char* in, std::size_t length, char* out, std::size_t capacity) {
    static const char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    auto room = [&](std::size_t n) { return at + n < capacity; };
    for (std::size_t i = 0; i < length;) {
        const auto c = static_cast<unsigned char>(in[i]);
        char escape[8];
        std::size_t escapeLength = 0;
        std::size_t take = 1;
        if (c == '\r' && i + 1 < length && in[i + 1] == '\n') {
            i += 1;  // the line feed after it is the break
            continue;
        } else if (c == '\r') {
            std::memcpy(escape, "\\r", 2);
            escapeLength = 2;
        } else if (c == '\n') {
            if (!room(1)) break;
            out[at++] = '\n';
            i += 1;
            continue;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            std::memcpy(escape, "\\x", 2);
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 15];
            escapeLength = 4;
        } else if (c >= 0x80) {
            // The length of a valid UTF-8 sequence starting here, 0 when there is none.
            std::size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
            if (n > length - i) n = 0;
            for (std::size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(in[i + k]) & 0xc0) != 0x80) n = 0;
            const bool c1 = n == 2 && c == 0xc2 && static_cast<unsigned char>(in[i + 1]) < 0xa0;
            if (n == 0 || c1) {
                const unsigned value = c1 ? static_cast<unsigned char>(in[i + 1]) : c;
                std::memcpy(escape, c1 ? "\\u00" : "\\x", c1 ? 4 : 2);
                escapeLength = c1 ? 4 : 2;
                escape[escapeLength++] = kHex[value >> 4];
                escape[escapeLength++] = kHex[value & 15];
                take = c1 ? 2 : 1;
            } else {
                take = n;
            }
        }
        if (escapeLength > 0) {
            if (!room(escapeLength)) break;
            std::memcpy(out + at, escape, escapeLength);
            at += escapeLength;
        } else {
            if (!room(take)) break;
            std::memcpy(out + at, in + i, take);
            at += take;
        }
        i += take;
    }
    return at;
}

// The message being written: at most capacity - 1 characters into `out`.
struct MessageWriter {
    char* out;
    std::size_t capacity;
    std::size_t at = 0;

    // The text as it is, or with CopyPrintable's escapes when it came from an argument.
    void Put(const char* text, std::size_t length, bool printable) {
        if (at + 1 >= capacity) return;
        if (printable) {
            at += CopyPrintable(text, length, out + at, capacity - at);
        } else {
            const std::size_t n = length < capacity - 1 - at ? length : capacity - 1 - at;
            std::memcpy(out + at, text, n);
            at += n;
        }
    }
};

// One conversion of a format: its spec copied with every '*' replaced by the number it reads,
// its length modifier and its conversion letter.
struct Conversion {
    char spec[64];
    std::size_t spec_length = 0;
    char length[3] = {0, 0, 0};
    char letter = 0;

    void Add(char c) {
        if (spec_length + 1 < sizeof spec) spec[spec_length++] = c;
    }
    void AddNumber(int value) {
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%d", value);
        for (int i = 0; i < n; ++i) Add(digits[i]);
    }
};

// Reads the conversion at `f` (its '%' first) and moves past it; its letter is 0 when the
// format ends inside it.
Conversion ReadConversion(const char*& f, va_list* args) {
    Conversion c;
    c.Add(*f++);
    while (*f && std::strchr("-+ #0'", *f)) c.Add(*f++);
    if (*f == '*') {
        c.AddNumber(va_arg(*args, int));
        ++f;
    }
    while (*f >= '0' && *f <= '9') c.Add(*f++);
    if (*f == '.') {
        c.Add(*f++);
        if (*f == '*') {
            c.AddNumber(va_arg(*args, int));
            ++f;
        }
        while (*f >= '0' && *f <= '9') c.Add(*f++);
    }
    if (*f && std::strchr("hljztL", *f)) {
        c.length[0] = *f;
        c.Add(*f++);
        if ((c.length[0] == 'h' || c.length[0] == 'l') && *f == c.length[0]) {
            c.length[1] = *f;
            c.Add(*f++);
        }
    }
    c.letter = *f;
    if (!c.letter) return c;
    c.Add(*f++);
    c.spec[c.spec_length] = '\0';
    return c;
}

// The conversion formatted with its argument of the type its length and letter say into
// `piece`; `printable` says whether the piece came from a %s or %c argument. Returns what
// snprintf returned.
int FormatConversion(const Conversion& c, va_list* args, char* piece, std::size_t size, bool& printable) {
    const char* spec = c.spec;
    const bool ll = c.length[1] == 'l', l = c.length[0] == 'l' && !ll, z = c.length[0] == 'z',
               j = c.length[0] == 'j', t = c.length[0] == 't';
    printable = false;
    switch (c.letter) {
    case 'd':
    case 'i':
        if (ll) return std::snprintf(piece, size, spec, va_arg(*args, long long));
        if (l) return std::snprintf(piece, size, spec, va_arg(*args, long));
        if (z || t) return std::snprintf(piece, size, spec, va_arg(*args, std::ptrdiff_t));
        if (j) return std::snprintf(piece, size, spec, va_arg(*args, std::intmax_t));
        return std::snprintf(piece, size, spec, va_arg(*args, int));
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (ll) return std::snprintf(piece, size, spec, va_arg(*args, unsigned long long));
        if (l) return std::snprintf(piece, size, spec, va_arg(*args, unsigned long));
        if (z || t) return std::snprintf(piece, size, spec, va_arg(*args, std::size_t));
        if (j) return std::snprintf(piece, size, spec, va_arg(*args, std::uintmax_t));
        return std::snprintf(piece, size, spec, va_arg(*args, unsigned));
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
        if (c.length[0] == 'L') return std::snprintf(piece, size, spec, va_arg(*args, long double));
        return std::snprintf(piece, size, spec, va_arg(*args, double));
    case 'c':
        printable = true;
        return std::snprintf(piece, size, spec, va_arg(*args, int));
    case 's': {
        const char* text = va_arg(*args, const char*);
        printable = true;
        return std::snprintf(piece, size, spec, text ? text : "(null)");
    }
    case 'p': return std::snprintf(piece, size, spec, va_arg(*args, void*));
    default: return std::snprintf(piece, size, "%s", spec);  // not a conversion: as written
    }
}

// Formats a message as vsnprintf does, except that the text of every %s and %c argument (names,
// paths, what a driver or a file said) goes through CopyPrintable. Line feeds, the format's own
// and the arguments', stay line breaks (Log gives each line its prefix). Knows the conversions
// printf has; writes at most capacity - 1 characters into a buffer of its own (no allocation,
// so the crash handlers may log). Returns the length.
std::size_t FormatMessage(char* out, std::size_t capacity, const char* format, va_list args) {
    MessageWriter writer{out, capacity};
    // The steps read the arguments through a pointer to a list of this function's own: a
    // va_list handed on by value may not be read again by its giver.
    va_list rest;
    va_copy(rest, args);
    const char* f = format;
    while (*f) {
        if (*f != '%') {
            const char* next = std::strchr(f, '%');
            const std::size_t n = next ? static_cast<std::size_t>(next - f) : std::strlen(f);
            writer.Put(f, n, false);
            f += n;
            continue;
        }
        if (f[1] == '%') {
            writer.Put("%", 1, false);
            f += 2;
            continue;
        }
        const Conversion conversion = ReadConversion(f, &rest);
        if (!conversion.letter) break;
        char piece[kMessageSize];
        bool printable = false;
        const int n = FormatConversion(conversion, &rest, piece, sizeof piece, printable);
        writer.Put(piece, Formatted(n, sizeof piece), printable);
    }
    va_end(rest);
    out[writer.at < capacity ? writer.at : capacity - 1] = '\0';
    return writer.at;
}

void CopyText(char* out, std::size_t capacity, const char* text) {
    std::snprintf(out, capacity, "%s", text ? text : "");
}

// Writes one line of a message under the log lock: "[Quillmoor] <level> <text>" to standard
// error (not for debug lines, which only the log file keeps) and "<level> <text>" to the log
// file or the early buffer. The lines after a message's first are indented by two blanks, so a
// traceback reads as one message and no line of it passes for a message of its own. False once
// the log is at its cap: nothing more goes out.
bool WriteLine(const char* level, std::size_t levelLength, bool continued, const char* text, std::size_t length,
               bool toStderr, bool locked) {
    char line[kMessageSize + 64];
    std::size_t at = 0;
    std::memcpy(line, kTag, kTagLength);
    at += kTagLength;
    line[at++] = ' ';
    const std::size_t fileStart = at;
    std::memcpy(line + at, level, levelLength);
    at += levelLength;
    line[at++] = ' ';
    if (continued) {
        line[at++] = ' ';
        line[at++] = ' ';
    }
    std::memcpy(line + at, text, length);
    at += length;
    line[at++] = '\n';

    if (locked) {
        if (g_capped) return false;
        // Room is kept for the cap's own line ("warn  " and the text), which goes out in the
        // place of the line that doesn't fit, once, on the console too.
        if (g_written + (at - fileStart) + 6 + sizeof kCapLine > g_fileCap.load(std::memory_order_relaxed)) {
            g_capped = true;
            at = fileStart;
            std::memcpy(line + at, "warn  ", 6);
            at += 6;
            std::memcpy(line + at, kCapLine, sizeof kCapLine - 1);
            at += sizeof kCapLine - 1;
            line[at++] = '\n';
            toStderr = true;
        }
        g_written += at - fileStart;
    }
    if (toStderr) platform::WriteStderr(line, at);
    const char* fileLine = line + fileStart;
    const std::size_t fileLength = at - fileStart;
    const int file = g_file.load(std::memory_order_acquire);
    if (file != platform::kInvalidFile) {
        platform::WriteAll(file, fileLine, fileLength);
    } else if (locked && g_earlyLength < kEarlyLimit) {
        std::memcpy(g_early + g_earlyLength, fileLine, fileLength);
        g_earlyLength += fileLength;
    }
    return !(locked && g_capped);
}

} // namespace

namespace {

// The word a line's level is written as, five characters each.
const char* LevelWord(LogLevel level) {
    switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info ";
    case LogLevel::Warn: return "warn ";
    case LogLevel::Error: return "error";
    }
    return "info ";
}

} // namespace

void Log(LogLevel severity, const char* format, ...) {
    const char* level = LevelWord(severity);
    const std::size_t levelLength = std::strlen(level);
    char message[kMessageSize];
    std::size_t messageLength = 0;
    message[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        messageLength = FormatMessage(message, kMessageSize, format, args);
        va_end(args);
    }
    const bool debug = severity == LogLevel::Debug;

    LockGuard lock;
    // Error lines enter the tail whole, even past the log's cap.
    if (severity == LogLevel::Error && lock.Locked()) AppendTail(message, messageLength);
    // One line for each line of the message; a line break that ends it starts no empty line.
    std::size_t begin = 0;
    do {
        const void* found = std::memchr(message + begin, '\n', messageLength - begin);
        const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - message) : messageLength;
        if (!WriteLine(level, levelLength, begin > 0, message + begin, end - begin, !debug, lock.Locked())) return;
        begin = end + 1;
    } while (begin < messageLength);
}

void LogWithReason(LogLevel level, const std::string& line, const std::string& reason) {
    if (reason.empty())
        Log(level, "%s", line.c_str());
    else
        Log(level, "%s\n%s", line.c_str(), reason.c_str());
}

void OpenLogFile(const std::filesystem::path& path) {
    LockGuard lock;
    const int old = g_file.exchange(platform::kInvalidFile);
    if (old != platform::kInvalidFile) platform::CloseFile(old);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    const platform::FileHandle file = platform::OpenFileForWrite(path, false);
    CopyText(g_path, sizeof g_path, path.c_str());
    if (file == platform::kInvalidFile) return;
    platform::WriteAll(file, g_early, g_earlyLength);
    g_written = g_earlyLength;
    g_capped = false;
    g_earlyLength = 0;
    g_file.store(file, std::memory_order_release);
}

std::filesystem::path LogFilePath() {
    LockGuard lock;
    return std::filesystem::path(g_path);
}

std::string LogErrorTail() {
    LockGuard lock;
    return std::string(g_tail, g_tailLength);
}

void ShowFatalError(const std::string& message) { ShowFatalError(message.c_str()); }

void ShowFatalError(const char* message) {
    if (g_boxShown.exchange(true)) return;
    constexpr const char kTitle[] = "Can't run the game";
    char buffer[16384];
    FixedText text{buffer, sizeof buffer};
    buffer[0] = '\0';
    char tail[kTailSize + 1];
    std::size_t tailLength = 0;
    char path[kPathCapacity];
    {
        LockGuard lock;
        tailLength = g_tailLength;
        std::memcpy(tail, g_tail, tailLength);
        CopyText(path, sizeof path, g_path);
    }
    // The message gives way first so that the tail and the log's place always fit.
    const std::size_t messageRoom = sizeof buffer - 1 - (kTailSize + 1) - (std::strlen(path) + 32);
    const std::size_t messageLength = std::strlen(message ? message : "");
    text.Add(message ? message : "", messageLength < messageRoom ? messageLength : messageRoom);
    text.Add("\n\n");
    if (tailLength > 0) {
        text.Add(tail, tailLength);
        text.Add("\n");
    }
    if (path[0] != '\0') {
        text.Add("The full log is in:\n");
        text.Add(path);
    }
    platform::ShowMessageBox(kTitle, buffer);

    // The box's text also goes into the log file, where no window shows it.
    LockGuard lock;
    const int file = g_file.load(std::memory_order_acquire);
    if (file != platform::kInvalidFile) {
        char head[64];
        platform::WriteAll(file, head,
                           Formatted(std::snprintf(head, sizeof head, "==== %s ====\n", kTitle),
                                     sizeof head));
        platform::WriteAll(file, buffer, text.length);
        platform::WriteAll(file, "\n====\n", 6);
    }
}

void InstallCrashHandlers(bool quiet) {
    g_quiet.store(quiet);
    const char* traceFile = std::getenv("KX_CRASH_TRACE_FILE");
    CopyText(g_traceFile, sizeof g_traceFile, traceFile);
    g_noSymbols.store(platform::EnvFlag("KX_CRASH_NO_SYMBOLS"));
    const bool trace = platform::EnvFlag("KX_CRASH_TRACE");
    if (!platform::InstallCrashSignals(&UnhandledCrash, trace ? &TraceHandler : nullptr))
        Log(LogLevel::Warn, "Crash handlers could not be installed: crashes leave no trace");
}

void SetCrashDumpWriter(CrashDumpWriter writer) { g_dumpWriter.store(writer); }

void WriteCrashTrace(const platform::CrashInfo* exception) {
    if (!exception || !exception->context) return;
    if (exception->has_record && exception->code == platform::code::kAccessViolation &&
        exception->param_count >= 2) {
        const std::uint64_t kind = exception->params[0];
        const char* what = kind == 0 ? "reading" : kind == 1 ? "writing" : "running";
        char line[1400];
        RawWrite(line, Formatted(std::snprintf(line, sizeof line,
                                               "%s error   (%s address 0x%llx, thread %lu)\n",
                                               kTag, what,
                                               static_cast<unsigned long long>(exception->params[1]),
                                               platform::CurrentThreadId()),
                                 sizeof line));
    }
    FrameWriter writer;
    platform::WalkStack(exception, &WriteFrame, &writer, platform::kMaxStackFrames, !g_noSymbols.load());
    // The log file is written unbuffered: nothing is held back that would need flushing.
}

namespace detail {

void CallWithLogLockHeld(void (*fn)(void* user), void* user) {
    LockGuard lock;
    if (fn) fn(user);
}

void SetLogFileCapForTesting(std::uint64_t bytes) { g_fileCap.store(bytes); }

void ResetLogForTesting() {
    {
        LockGuard lock;
        const int old = g_file.exchange(platform::kInvalidFile);
        if (old != platform::kInvalidFile) platform::CloseFile(old);
        g_path[0] = '\0';
        g_earlyLength = 0;
        g_tailLength = 0;
        g_written = 0;
        g_capped = false;
    }
    g_fileCap.store(kLogFileCap);
    g_crashing.store(false);
    g_boxShown.store(false);
    g_crashLogged.store(false);
    g_traceWritten.store(false);
}

} // namespace detail
} // namespace kx
