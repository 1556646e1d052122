// Reading files that may come from anywhere (mods, downloads): never blocking on a pipe or a
// device, never reading more than the caller allows.
#include "platform/Platform.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx::platform {

namespace {

FileHandle OpenRegular(const std::filesystem::path& path, bool followLinks, ReadStatus* status) {
    auto fail = [&](ReadStatus why) {
        if (status) *status = why;
        return kInvalidFile;
    };
    // O_NONBLOCK: opening a pipe with no writer, or some devices, would otherwise wait forever.
    // It changes nothing for a regular file, which is all that is kept.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP && !followLinks) return fail(ReadStatus::NotRegular);
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return fail(ReadStatus::Missing);
        if (errno == ENXIO || errno == EISDIR) return fail(ReadStatus::NotRegular);
        return fail(ReadStatus::Failed);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return fail(ReadStatus::Failed);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(ReadStatus::NotRegular);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (status) *status = ReadStatus::Ok;
    return fd;
}

} // namespace

FileHandle OpenRegularFileForRead(const std::filesystem::path& path, ReadStatus* status) {
    return OpenRegular(path, true, status);
}

FileHandle OpenRegularFileNoLinks(const std::filesystem::path& path, ReadStatus* status) {
    return OpenRegular(path, false, status);
}

bool FileSize(FileHandle file, std::uint64_t& size) {
    struct stat info {};
    if (file < 0 || ::fstat(file, &info) != 0 || info.st_size < 0) return false;
    size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

long long ReadSome(FileHandle file, void* data, std::size_t size) {
    if (file < 0) return -1;
    ssize_t n;
    do {
        n = ::read(file, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool ReadAt(FileHandle file, std::uint64_t offset, void* data, std::size_t size) {
    if (file < 0) return false;
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(file, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

namespace {

// Opens a file to be read whole and learns its size. The size is a hint: files of the system's
// own folders report none (0) and still read, and a file that grows while it is read is still
// cut at the limit. kInvalidFile, with `status` set, when it can't be read or is over the limit.
FileHandle OpenWhole(const std::filesystem::path& path, std::uint64_t maxBytes, std::uint64_t& size, ReadStatus& status) {
    status = ReadStatus::Failed;
    const FileHandle file = OpenRegularFileForRead(path, &status);
    if (file == kInvalidFile) return file;
    size = 0;
    if (FileSize(file, size) && size > maxBytes) {
        ::close(file);
        status = ReadStatus::TooBig;
        return kInvalidFile;
    }
    return file;
}

template <typename Buffer>
ReadStatus ReadInto(const std::filesystem::path& path, std::uint64_t maxBytes, Buffer& out) {
    out.clear();
    ReadStatus status;
    std::uint64_t size;
    const FileHandle file = OpenWhole(path, maxBytes, size, status);
    if (file == kInvalidFile) return status;
    out.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
        const long long n = ReadSome(file, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0 || out.size() + static_cast<std::uint64_t>(n) > maxBytes) {
            ::close(file);
            out.clear();
            return n < 0 ? ReadStatus::Failed : ReadStatus::TooBig;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(file);
    return ReadStatus::Ok;
}

// Straight into the buffer: as much as the file's size says, then, should it have grown, in
// larger steps up to the limit.
ReadStatus ReadStraight(const std::filesystem::path& path, std::uint64_t maxBytes, FileBytes& out) {
    out.clear();
    ReadStatus status;
    std::uint64_t size;
    const FileHandle file = OpenWhole(path, maxBytes, size, status);
    if (file == kInvalidFile) return status;
    std::size_t capacity = static_cast<std::size_t>(size) + 1;  // one more: the end is seen at once
    std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[capacity]);
    std::size_t filled = 0;
    for (;;) {
        if (filled == capacity) {
            if (filled > maxBytes) break;
            const std::uint64_t wanted = capacity < 65536 ? 65536 : std::uint64_t(capacity) * 2;
            const std::size_t grown = static_cast<std::size_t>(wanted <= maxBytes ? wanted : maxBytes + 1);
            std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[grown]);
            std::memcpy(larger.get(), data.get(), filled);
            data = std::move(larger);
            capacity = grown;
        }
        const long long n = ReadSome(file, data.get() + filled, capacity - filled);
        if (n == 0) break;
        if (n < 0) {
            ::close(file);
            return ReadStatus::Failed;
        }
        filled += static_cast<std::size_t>(n);
    }
    ::close(file);
    if (filled > maxBytes) return ReadStatus::TooBig;
    out.data = std::move(data);
    out.size = filled;
    return ReadStatus::Ok;
}

} // namespace

ReadStatus ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes, FileBytes& out) {
    return ReadStraight(path, maxBytes, out);
}

ReadStatus ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::string& out) {
    return ReadInto(path, maxBytes, out);
}

ReadStatus ReadRegularFile(const std::filesystem::path& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& out) {
    return ReadInto(path, maxBytes, out);
}

} // namespace kx::platform
