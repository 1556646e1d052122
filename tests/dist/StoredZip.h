#pragma once
// A stored zip made on "Unix": each entry's name, bytes and permission bits, for the tests that
// unpack archives whose modes matter.
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

namespace storedzip {

struct Entry {
    std::string name;  // ending in "/" for a folder
    std::string bytes;
    uint32_t mode = 0644;
    uint32_t type = 0;  // the file type bits; 0: a folder or a regular file by the name
};

inline void Put16(std::string& out, uint32_t v) { out += char(v & 0xff), out += char((v >> 8) & 0xff); }
inline void Put32(std::string& out, uint32_t v) { Put16(out, v & 0xffff), Put16(out, v >> 16); }

inline std::string Make(const std::vector<Entry>& entries) {
    std::string out, central;
    for (const Entry& e : entries) {
        const uint32_t crc = static_cast<uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(e.bytes.data()), e.bytes.size()));
        const uint32_t offset = static_cast<uint32_t>(out.size());
        std::string fields;  // flags, method, time, date, crc, sizes, name length
        Put16(fields, 0), Put16(fields, 0), Put16(fields, 0), Put16(fields, 0x21), Put32(fields, crc);
        Put32(fields, uint32_t(e.bytes.size())), Put32(fields, uint32_t(e.bytes.size()));
        Put16(fields, uint32_t(e.name.size()));
        Put32(out, 0x04034b50), Put16(out, 20), out += fields, Put16(out, 0), out += e.name, out += e.bytes;
        Put32(central, 0x02014b50), Put16(central, (3u << 8) | 20), Put16(central, 20), central += fields;
        Put16(central, 0), Put16(central, 0), Put16(central, 0), Put16(central, 0);
        const uint32_t type = e.type ? e.type : e.name.back() == '/' ? 0040000 : 0100000;
        Put32(central, (type | e.mode) << 16), Put32(central, offset), central += e.name;
    }
    const uint32_t at = static_cast<uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50), Put16(out, 0), Put16(out, 0), Put16(out, uint32_t(entries.size()));
    Put16(out, uint32_t(entries.size())), Put32(out, uint32_t(central.size())), Put32(out, at), Put16(out, 0);
    return out;
}

} // namespace storedzip
