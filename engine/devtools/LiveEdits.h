#pragma once
// Live-link edits waiting to be applied on the main thread.
#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

namespace kx {

struct LiveEdit {
    std::string kind;
    std::string target;
    std::string json;
    std::vector<uint8_t> blob;
};

class LiveEdits {
public:
    LiveEdits() = default;
    // Releases the results of pending mesh preparations and frees the queues and tables.
    ~LiveEdits();
    LiveEdits(const LiveEdits&) = delete;
    LiveEdits& operator=(const LiveEdits&) = delete;

    std::deque<LiveEdit> queue;
    std::vector<std::future<void>> pending_meshes;
    std::unordered_map<std::string, uint32_t> entity_of_name;
    uint64_t received = 0;
    uint64_t applied = 0;
};

} // namespace kx
