#pragma once
// Shared by the mod tests: a fresh folder per test, mods written into it, and zips made by hand
// (any method, any claimed size, any name) so the reader meets what a hostile archive holds.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace modtest {

namespace fs = std::filesystem;

class ModFolderTest : public testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kx-mods-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                             "-" + std::to_string(kx::platform::CurrentProcessId()));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    // Writes a file below the test's folder (parents made) and returns its path.
    fs::path Write(const fs::path& relative, const std::string& bytes) const {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
        return p;
    }
    // A mod folder with its manifest and files ({relative path, bytes}).
    fs::path Mod(const fs::path& relative, const std::string& manifest,
                 const std::vector<std::pair<std::string, std::string>>& files = {}) const {
        Write(relative / "mod.json", manifest);
        for (const auto& [name, bytes] : files) Write(relative / name, bytes);
        return root_ / relative;
    }

    fs::path root_;
};

inline std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One entry of a hand-made zip. Sizes and CRC are computed unless given.
struct ZipItem {
    std::string name;
    std::string data;
    uint16_t method = 0;            // 0 stored, 8 deflated (the data are deflated here), other: as is
    int64_t claimed_size = -1;      // the uncompressed size the headers state
    int64_t claimed_crc = -1;
    bool raw = false;               // the data go in as they are, whatever the method
};

inline void Put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xff));
    s.push_back(char((v >> 8) & 0xff));
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xffff);
    Put16(s, v >> 16);
}

inline std::string Deflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The bytes of a zip holding the items, with an archive comment; `directory_offset` >= 0
// replaces the stated offset of the central directory.
inline std::string MakeZip(const std::vector<ZipItem>& items, const std::string& comment = "",
                           int64_t directory_offset = -1) {
    std::string local, central;
    for (const ZipItem& item : items) {
        const std::string packed = item.method == 8 && !item.raw ? Deflate(item.data) : item.data;
        const uint32_t crc = item.claimed_crc >= 0 ? uint32_t(item.claimed_crc)
                                                   : uint32_t(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                                                    uInt(item.data.size())));
        const uint32_t size = item.claimed_size >= 0 ? uint32_t(item.claimed_size) : uint32_t(item.data.size());
        const uint32_t offset = uint32_t(local.size());
        Put32(local, 0x04034b50);
        Put16(local, 20), Put16(local, 0), Put16(local, item.method), Put16(local, 0), Put16(local, 0);
        Put32(local, crc), Put32(local, uint32_t(packed.size())), Put32(local, size);
        Put16(local, uint32_t(item.name.size())), Put16(local, 0);
        local += item.name + packed;
        Put32(central, 0x02014b50);
        Put16(central, 20), Put16(central, 20), Put16(central, 0), Put16(central, item.method);
        Put16(central, 0), Put16(central, 0);
        Put32(central, crc), Put32(central, uint32_t(packed.size())), Put32(central, size);
        Put16(central, uint32_t(item.name.size())), Put16(central, 0), Put16(central, 0);
        Put16(central, 0), Put16(central, 0), Put32(central, 0), Put32(central, offset);
        central += item.name;
    }
    std::string zip = local + central;
    Put32(zip, 0x06054b50);
    Put16(zip, 0), Put16(zip, 0), Put16(zip, uint32_t(items.size())), Put16(zip, uint32_t(items.size()));
    Put32(zip, uint32_t(central.size()));
    Put32(zip, directory_offset >= 0 ? uint32_t(directory_offset) : uint32_t(local.size()));
    Put16(zip, uint32_t(comment.size()));
    return zip + comment;
}

// Every regular file below a folder as {relative path: bytes}.
inline std::vector<std::pair<std::string, std::string>> FilesBelow(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.emplace_back(it->path().lexically_relative(folder).generic_string(), Slurp(it->path()));
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace modtest
