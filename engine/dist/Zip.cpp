// Zip files: the central directory is read entry by entry from the open file and every entry
// is copied or inflated in pieces, so neither the archive nor any of its files is ever held
// whole; what a header claims bounds nothing that is allocated.
#include "dist/Zip.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include <zlib.h>

#include "dist/ModFiles.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

// Little-endian, so these signatures read as "PK" and two more bytes in the file: 50 4b 05 06 for
// the end record.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// The fixed part of each record; names, extra fields and comments follow it. The Put functions
// below write exactly these sizes, and AddFile counts on kLocalSize when it works out offsets.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// The end record lies in the last 22 bytes plus a comment of at most 65,535 bytes.
constexpr uint64_t kEndSearch = 65558;
// The most that is read or inflated at once. It also keeps every count given to zlib within its
// uInt.
constexpr size_t kPiece = 65536;
constexpr uint16_t kUtf8Names = 0x0800;
// Month 1 lies from bit 5 up (0x20) and day 1 in the low bits; the year counts from 1980, so it
// adds 0.
constexpr uint16_t kFixedDate = 0x0021;  // 1980-01-01
constexpr uint16_t kVersion = 20;
constexpr unsigned char kMadeOnUnix = 3;  // the high byte of "version made by"

// The permission bits an entry made on Unix is unpacked with. A link entry is unpacked as a plain
// file holding the link's text, so its mode (0777 on every link) isn't the file's: it gets 0644.
uint32_t PermissionsOf(uint32_t unix_mode) {
    constexpr uint32_t kTypeBits = 0170000, kLink = 0120000;
    if ((unix_mode & kTypeBits) == kLink) return 0644;
    // Keeps only read, write and execute for owner, group and others: 0100755 gives 0755, and
    // set-user-id, set-group-id and sticky bits are dropped.
    return unix_mode & 0777;
}
// The end record counts entries in 16 bits and the headers hold sizes and offsets in 32; ZipWriter
// refuses file counts, file sizes and offsets past these.
constexpr uint64_t kMaxEntries = 65535;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift: a top byte of 0x80 or more would otherwise be
// shifted into the sign bit of an int.
uint32_t Get32(const unsigned char* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
// Low byte first, whatever the machine's own order. Higher bits are dropped without a word, so the
// caller has to know that the value fits.
void Put16(std::string& out, uint64_t value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}
void Put32(std::string& out, uint64_t value) {
    Put16(out, value & 0xffff);
    Put16(out, (value >> 16) & 0xffff);
}

// Returns false in every case, so a caller can set the message and leave in one statement. `error`
// may be null.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// An open file, closed when it goes.
class OpenFile {
public:
    explicit OpenFile(platform::FileHandle handle = platform::kInvalidFile) : handle_(handle) {}
    ~OpenFile() { Close(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Tells whether closing worked, which the destructor can't. The handle is forgotten even after
    // a failure, so a second call does nothing and returns true.
    bool Close() {
        const bool closed = handle_ == platform::kInvalidFile || platform::CloseFile(handle_);
        handle_ = platform::kInvalidFile;
        return closed;
    }
    platform::FileHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != platform::kInvalidFile; }

private:
    platform::FileHandle handle_;
};

// Reads `size` bytes from `offset` in pieces, handing each to `take` (false from it stops).
template <typename Take>
bool ReadPieces(platform::FileHandle file, uint64_t offset, uint64_t size, std::vector<unsigned char>& buffer,
                Take&& take) {
    // The buffer belongs to the caller and is reused from file to file, so after the first call
    // this allocates nothing.
    buffer.resize(kPiece);
    while (size > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kPiece));
        // False means a failed read or a `take` that refused; callers tell the two apart by a flag
        // that their `take` sets. With size 0 `take` is never called and the result is true.
        if (!platform::ReadAt(file, offset, buffer.data(), n) || !take(buffer.data(), n)) return false;
        offset += n;
        size -= n;
    }
    return true;
}

// ---- Reading

struct ZipEntry {
    // Where the name lies in the central directory. The name itself isn't kept: ReadName fetches
    // it again when the entry is unpacked.
    uint64_t name_offset = 0;
    uint16_t name_length = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t packed = 0;
    uint32_t size = 0;
    uint32_t local_offset = 0;
    uint32_t mode = 0;    // the Unix permission bits, 0 when the archive wasn't made on Unix
    bool folder = false;  // a name ending in "/"
};

// Where a stored name lands below the destination; empty when it would land outside it (or on
// the destination itself).
fs::path EntryPath(std::string name) {
    // The system's file calls end a path at a zero byte, so the path checked here and the one
    // opened would differ.
    if (name.find('\0') != std::string::npos) return {};
    std::replace(name.begin(), name.end(), '\\', '/');
    // Normalising first leaves any ".." that climbs out at the front, so looking at the first part
    // is enough: "a/../b" becomes "b" and passes, "a/../../b" becomes "../b" and is refused,
    // "a/.." becomes "." and is refused.
    const fs::path normal = Utf8Path(name).lexically_normal();
    if (normal.empty() || normal == "." || normal.has_root_path()) return {};
    const std::string first = Utf8Text(*normal.begin());
    if (first == ".." || (first.size() >= 2 && first[1] == ':')) return {};  // "..", or a drive
    return normal;
}

// Unpacks one archive. Extract runs the steps in the order they depend on each other: the file's
// size, which every bounds check uses, then the end record, the whole directory, the size limits,
// and last the entries one by one.
class ZipReader {
public:
    ZipReader(const fs::path& zip, std::string* error, const ZipUnpackLimits& limits)
        : zip_(zip), error_(error), limits_(limits) {}

    bool Extract(const fs::path& destination) {
        platform::ReadStatus status;
        file_ = std::make_unique<OpenFile>(platform::OpenRegularFileForRead(zip_, &status));
        // A file that can't be opened leaves an invalid handle, which is tested before its size is
        // asked for.
        if (!*file_ || !platform::FileSize(file_->get(), size_)) return Fail(error_, "can't read " + Utf8Text(zip_));
        uint64_t count = 0, directory = 0;
        if (!FindEnd(count, directory)) return false;
        std::error_code ec;
        fs::create_directories(destination, ec);  // a failure shows as a failed write
        std::vector<ZipEntry> entries;
        if (!ReadDirectory(count, directory, entries) || !CheckSizes(entries)) return false;
        for (const ZipEntry& entry : entries)
            if (!ExtractEntry(entry, destination)) return false;
        return true;
    }

private:
    bool Damaged() { return Fail(error_, "a damaged zip: " + Utf8Text(zip_)); }

    bool FindEnd(uint64_t& count, uint64_t& directory) {
        // Keeps `tail` at 22 bytes or more, which the start of the loop below subtracts from.
        if (size_ < kEndSize) return Fail(error_, "not a zip: " + Utf8Text(zip_));
        const uint64_t lowest = size_ > kEndSearch ? size_ - kEndSearch : 0;
        std::vector<unsigned char> tail(static_cast<size_t>(size_ - lowest));
        if (!platform::ReadAt(file_->get(), lowest, tail.data(), tail.size()))
            return Fail(error_, "can't read " + Utf8Text(zip_));
        // Goes backwards from the last place a whole end record fits, so the record nearest the
        // file's end wins. With a 22-byte file the only place tried is 0.
        for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
            if (Get32(&tail[at]) != kEndSignature) continue;
            // The count of all entries lies at byte 10 of the record and the directory's offset at
            // byte 16. Both are only claims here; ReadDirectory checks them against the file.
            count = Get16(&tail[at + 10]);
            directory = Get32(&tail[at + 16]);
            return true;
        }
        return Fail(error_, "not a zip: " + Utf8Text(zip_));
    }

    bool ReadName(const ZipEntry& entry, std::string& name) {
        name.resize(entry.name_length);
        return entry.name_length == 0 || platform::ReadAt(file_->get(), entry.name_offset, name.data(), name.size());
    }

    // Every header and every name, checked before anything is written.
    bool ReadDirectory(uint64_t count, uint64_t offset, std::vector<ZipEntry>& entries) {
        // Entries are added one at a time as their headers prove to be there, with no space
        // reserved for the claimed count, which 16 bits hold to 65,535.
        unsigned char header[kCentralSize];
        std::string name;
        for (uint64_t i = 0; i < count; ++i) {
            // The sums are in 64 bits: the offset starts from a 32-bit field and grows by less
            // than 200,000 bytes an entry, so it can't wrap past this check.
            if (offset + kCentralSize > size_ || !platform::ReadAt(file_->get(), offset, header, kCentralSize) ||
                Get32(header) != kCentralSignature)
                return Damaged();
            ZipEntry entry;
            entry.method = Get16(header + 10);
            entry.crc = Get32(header + 16);
            entry.packed = Get32(header + 20);
            entry.size = Get32(header + 24);
            entry.name_length = Get16(header + 28);
            entry.local_offset = Get32(header + 42);
            // The upper half of the external attributes holds the Unix mode: 0x81ed0000 gives
            // 0x81ed, which is 0100755. For other systems those bits mean something else, so mode
            // stays 0.
            if (header[5] == kMadeOnUnix) entry.mode = PermissionsOf(Get32(header + 38) >> 16);
            entry.name_offset = offset + kCentralSize;
            if (entry.name_offset + entry.name_length > size_ || !ReadName(entry, name)) return Damaged();
            if (EntryPath(name).empty()) return Fail(error_, "a zip with a path outside it: " + name);
            // back() needs a name that isn't empty; EntryPath has just refused an empty one.
            entry.folder = name.back() == '/';
            entries.push_back(entry);
            // The next header follows this one's name, extra field and comment, whose lengths lie
            // at bytes 28, 30 and 32.
            offset = entry.name_offset + entry.name_length + Get16(header + 30) + Get16(header + 32);
        }
        return true;
    }

    // What the entries would write: a stored entry writes its data, a deflated one exactly its
    // stated size (more is refused while inflating).
    bool CheckSizes(const std::vector<ZipEntry>& entries) {
        // At most 65,535 entries of under 4 GiB each, so the sum can't overflow 64 bits.
        uint64_t total = 0;
        for (const ZipEntry& entry : entries) {
            if (entry.folder) continue;
            // Any other method counts as nothing, since ExtractEntry refuses such an entry before
            // it writes to it.
            total += entry.method == 0 ? entry.packed : entry.method == 8 ? entry.size : 0;
        }
        // The message gives the limit in whole GiB: the default 1 << 30 shows as 1.
        if (total > limits_.max_bytes)
            return Fail(error_, "a zip that unpacks to over " + std::to_string(limits_.max_bytes >> 30) +
                                    " GiB: " + Utf8Text(zip_));
        // Measured over the whole archive, not for each entry: with the default 200, a 1 MiB zip
        // may unpack to 200 MiB in all.
        if (total > limits_.max_expansion * size_)
            return Fail(error_, "a zip that unpacks to over " + std::to_string(limits_.max_expansion) +
                                    " times its size: " + Utf8Text(zip_));
        if (total > limits_.room) return Fail(error_, ModCacheFullMessage(zip_));
        return true;
    }

    bool ExtractEntry(const ZipEntry& entry, const fs::path& destination) {
        std::string name;
        if (!ReadName(entry, name)) return Fail(error_, "can't read " + Utf8Text(zip_));
        // ReadDirectory has already refused names for which EntryPath is empty, so the target lies
        // below the destination.
        const fs::path target = destination / EntryPath(name);
        std::error_code ec;
        if (entry.folder) {
            // The error is passed over here; a folder that is missing shows when a file in it
            // can't be opened.
            fs::create_directories(target, ec);
            return true;
        }
        unsigned char local[kLocalSize];
        if (uint64_t(entry.local_offset) + kLocalSize > size_ ||
            !platform::ReadAt(file_->get(), entry.local_offset, local, kLocalSize) || Get32(local) != kLocalSignature)
            return Damaged();
        // The local header has its own name and extra field lengths, and the extra field may
        // differ from the central one, so the data's start is worked out from here: a header at 0
        // with a 5-byte name and no extra field puts it at 35. Sizes and CRC still come from the
        // central directory.
        const uint64_t data = uint64_t(entry.local_offset) + kLocalSize + Get16(local + 26) + Get16(local + 28);
        if (data + entry.packed > size_) return Damaged();
        // Tested before the target is touched, so a file already lying there survives an entry
        // that can't be read.
        if (entry.method != 0 && entry.method != 8)
            return Fail(error_, "a zip entry compressed in a way the engine doesn't read (" +
                                    std::to_string(entry.method) + "): " + name);

        // An archive needn't have entries for its folders, so each file makes its own.
        fs::create_directories(target.parent_path(), ec);
        // Whatever lies there is replaced, not written through (a link, a pipe).
        if (!fs::is_directory(fs::symlink_status(target, ec))) fs::remove(target, ec);
        OpenFile out(platform::OpenFileForWrite(target, false));
        if (!out) return Fail(error_, "can't write " + Utf8Text(target));
        uint32_t crc = 0;
        bool written = true;
        // Receives the unpacked bytes from either method. Once a write fails, `written` stays
        // false, which is how a failed write is told from a failed read or a bad stream.
        auto write = [&](const unsigned char* bytes, size_t n) {
            crc = Crc32(bytes, n, crc);
            written = written && platform::WriteAll(out.get(), bytes, n);
            return written;
        };
        // Empty while nothing but a write has failed: both branches below leave it empty when
        // `written` is false, and the message for that is set after the file is closed.
        std::string failure;
        if (entry.method == 0) {
            if (!ReadPieces(file_->get(), data, entry.packed, buffer_, write))
                failure = written ? "can't read " + Utf8Text(zip_) : std::string();
        } else if (!Inflate(entry, data, write)) {
            failure = written ? "couldn't inflate " + name : std::string();
        }
        // Compared only when all the data came through, so a short read or a full disk isn't
        // reported as damage.
        if (failure.empty() && written && crc != entry.crc) failure = "a damaged file in the zip: " + name;
        // Closed before the result is judged, as a system may report a failed write only on
        // closing, and before the removal below.
        if (!out.Close()) written = false;
        // Also catches a write that failed on the last piece, where Inflate can still return true
        // because the stream had ended with the right size.
        if (failure.empty() && !written) failure = "can't write " + Utf8Text(target);
        if (failure.empty()) return KeepMode(entry, target);
        // A partly written or damaged file isn't left behind.
        fs::remove(target, ec);
        return Fail(error_, failure);
    }

    // Raw deflate in pieces: true only when the stream ends having given exactly the stated size.
    template <typename Write>
    bool Inflate(const ZipEntry& entry, uint64_t offset, Write&& write) {
        // Zeroed, because inflateInit2 reads the allocator and input fields; null allocators make
        // zlib use its own.
        z_stream stream{};
        // Negative window bits mean raw deflate, without zlib's header and checksum, which is how
        // zip stores it. The check of the content is therefore the caller's CRC.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
        std::vector<unsigned char> input(kPiece), output(kPiece);
        uint64_t left = entry.packed, produced = 0;
        int result = Z_OK;
        while (result != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                if (left == 0) break;
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
                if (!platform::ReadAt(file_->get(), offset, input.data(), n)) break;
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(n);
                offset += n;
                left -= n;
            }
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) break;
            const size_t got = output.size() - stream.avail_out;
            produced += got;
            // The size is tested before the piece is handed on, so never more than entry.size
            // bytes are written, whatever the stream holds.
            if (produced > entry.size || (got > 0 && !write(output.data(), got))) break;
        }
        // Every break above arrives here, so the state that inflateInit2 allocated is freed on
        // failures too.
        inflateEnd(&stream);
        return result == Z_STREAM_END && produced == entry.size;
    }

    // The entry's permission bits, when they are kept and the archive has them.
    bool KeepMode(const ZipEntry& entry, const fs::path& target) {
        // A mode of 0 stands for "not known" and leaves the file with the permissions it was
        // created with.
        if (!limits_.keep_modes || entry.mode == 0) return true;
        std::error_code ec;
        fs::permissions(target, static_cast<fs::perms>(entry.mode), fs::perm_options::replace, ec);
        return !ec || Fail(error_, "can't write " + Utf8Text(target));
    }

    fs::path zip_;
    // Not owned and may be null; Fail tests it.
    std::string* error_;
    ZipUnpackLimits limits_;
    // A pointer, because the file is opened only in Extract and an OpenFile can't be copied or
    // moved.
    std::unique_ptr<OpenFile> file_;
    uint64_t size_ = 0;
    std::vector<unsigned char> buffer_;
};

// ---- Writing

// What the local and the central header share: flags, method, time and date, CRC, both sizes
// (stored) and the name's length.
void PutEntryFields(std::string& out, uint32_t crc, uint64_t size, const std::string& name) {
    Put16(out, kUtf8Names);
    Put16(out, 0);  // stored
    Put16(out, 0);  // time
    Put16(out, kFixedDate);
    Put32(out, crc);
    Put32(out, size);
    Put32(out, size);
    Put16(out, name.size());
}

void PutLocalHeader(std::string& out, uint32_t crc, uint64_t size, const std::string& name) {
    Put32(out, kLocalSignature);
    Put16(out, kVersion);
    PutEntryFields(out, crc, size, name);
    Put16(out, 0);  // extra field
    out += name;
}

void PutCentralHeader(std::string& out, uint32_t crc, uint64_t size, uint64_t offset, const std::string& name) {
    Put32(out, kCentralSignature);
    // The high byte is 0, not kMadeOnUnix, so ZipReader takes no permission bits from an archive
    // written here.
    Put16(out, kVersion);  // made by
    Put16(out, kVersion);  // needed
    PutEntryFields(out, crc, size, name);
    Put16(out, 0);  // extra field
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    // Where the entry's local header starts, counted from the start of the archive.
    Put32(out, offset);
    out += name;
}

// The two zeros are disk numbers and the last is the comment's length. The count appears twice,
// for this disk and for all disks, which are the same in an archive that isn't split.
void PutEndRecord(std::string& out, uint64_t count, uint64_t directorySize, uint64_t directoryOffset) {
    Put32(out, kEndSignature);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, count);
    Put16(out, count);
    Put32(out, directorySize);
    Put32(out, directoryOffset);
    Put16(out, 0);
}

// Packs one folder. Each file goes straight to the temporary as header and data, while its central
// header gathers in central_; the directory and end record follow the last file.
class ZipWriter {
public:
    ZipWriter(const fs::path& folder, const fs::path& zip, std::string* error)
        : folder_(folder), zip_(zip), error_(error) {}

    bool Write() {
        std::vector<fs::path> files;
        for (const ModFile& file : ListModFiles(folder_))
            if (!file.folder) files.push_back(file.relative);
        // Sorted here so that the bytes don't depend on the order of the listing.
        std::sort(files.begin(), files.end());
        if (files.size() > kMaxEntries) return Fail(error_, "too many files for a zip: " + Utf8Text(folder_));

        std::error_code ec;
        fs::create_directories(zip_.parent_path(), ec);
        // += adds to the file name without a separator: "a.zip" becomes "a.zip.tmp" in the same
        // folder.
        temporary_ = zip_;
        temporary_ += ".tmp";
        out_ = std::make_unique<OpenFile>(platform::OpenFileForWrite(temporary_, false));
        if (!*out_) return Fail(error_, "can't write " + Utf8Text(zip_));
        bool ok = true;
        for (const fs::path& file : files)
            if (!(ok = AddFile(file))) break;
        if (ok) {
            // The directory's size is taken before the end record is added to the same string, so
            // it doesn't count the record. An empty folder gives just the 22-byte record, which
            // ZipReader accepts as a zip without entries.
            PutEndRecord(central_, files.size(), central_.size(), offset_);
            // The order matters: the old zip is replaced only after the last bytes were written
            // and the file closed without an error.
            ok = Append(central_) && out_->Close() && platform::ReplaceFile(temporary_, zip_, nullptr);
            if (!ok) Fail(error_, "can't write " + Utf8Text(zip_));
        }
        // Does nothing after the close above; when a file couldn't be added, it closes the
        // temporary before the removal.
        out_->Close();
        if (!ok) platform::RemoveFile(temporary_, nullptr);
        return ok;
    }

private:
    bool Append(const std::string& bytes) { return platform::WriteAll(out_->get(), bytes.data(), bytes.size()); }

    // Read twice: once for the CRC the header needs before the data, once to copy. A file that
    // changes in between fails as unreadable rather than giving a damaged zip.
    bool AddFile(const fs::path& relative) {
        const fs::path path = folder_ / relative;
        const std::string cannotRead = "can't read " + Utf8Text(path);
        OpenFile in(platform::OpenRegularFileForRead(path, nullptr));
        uint64_t size = 0;
        if (!in || !platform::FileSize(in.get(), size)) return Fail(error_, cannotRead);
        const std::string name = PortableText(relative);
        // Where the next local header will start: a first file "a.txt" of 10 bytes ends at 30 + 5
        // + 10 = 45.
        const uint64_t end = offset_ + kLocalSize + name.size() + size;
        // The size is tested by itself as well, since a huge one could make the sum wrap to a
        // small number.
        if (size > kMax32 || end > kMax32) return Fail(error_, "a zip of 4 GiB or more: " + Utf8Text(zip_));
        uint32_t crc = 0;
        if (!ReadPieces(in.get(), 0, size, buffer_, [&](const unsigned char* p, size_t n) {
                crc = Crc32(p, n, crc);
                return true;
            }))
            return Fail(error_, cannotRead);
        std::string header;
        PutLocalHeader(header, crc, size, name);
        if (!Append(header)) return Fail(error_, "can't write " + Utf8Text(zip_));
        uint32_t copied = 0;
        bool written = true;
        // Copies just the `size` bytes the header states, so a file that has grown since adds
        // nothing past them.
        const bool read = ReadPieces(in.get(), 0, size, buffer_, [&](const unsigned char* p, size_t n) {
            copied = Crc32(p, n, copied);
            return written = platform::WriteAll(out_->get(), p, n);
        });
        // Asked first, because a failed write also makes ReadPieces return false and would be
        // reported as an unreadable file.
        if (!written) return Fail(error_, "can't write " + Utf8Text(zip_));
        if (!read || copied != crc) return Fail(error_, cannotRead);
        // Needs offset_ while it still points at this file's own header, so it comes before the
        // line that moves it on.
        PutCentralHeader(central_, crc, size, offset_, name);
        offset_ = end;
        return true;
    }

    fs::path folder_;
    fs::path zip_;
    fs::path temporary_;
    std::string* error_;
    std::unique_ptr<OpenFile> out_;
    // Central headers of the files added so far, 46 bytes and a name each. They stay in memory
    // because the directory comes after all the data.
    std::string central_;
    // The bytes appended so far; it has to match the temporary's real length, or the stored
    // offsets point at the wrong places.
    uint64_t offset_ = 0;
    std::vector<unsigned char> buffer_;
};

} // namespace

uint32_t Crc32(const void* bytes, size_t length, uint32_t running) {
    // crc32_z takes its length as a size_t, where crc32 takes a uInt. Feeding pieces in order,
    // each with the last result, gives the CRC of the whole.
    return static_cast<uint32_t>(crc32_z(running, static_cast<const Bytef*>(bytes), length));
}

bool ExtractZip(const fs::path& zip, const fs::path& destination, std::string* error, uint64_t room) {
    ZipUnpackLimits limits;
    // The other limits keep their defaults, so permission bits aren't kept on this path.
    limits.room = room;
    return ExtractZip(zip, destination, error, limits);
}

bool ExtractZip(const fs::path& zip, const fs::path& destination, std::string* error, const ZipUnpackLimits& limits) {
    // A reader serves one archive and goes with the call, which also closes the archive.
    return ZipReader(zip, error, limits).Extract(destination);
}

std::string ModCacheFullMessage(const fs::path& zip) {
    // The 4 GiB is written out in the text, so it has to change together with kMaxModCacheBytes.
    return "a zip that doesn't fit in the mod cache (all zip mods together unpack to at most 4 GiB): " +
           Utf8Text(zip);
}

bool ZipFolder(const fs::path& folder, const fs::path& zip, std::string* error) {
    return ZipWriter(folder, zip, error).Write();
}

} // namespace kx
