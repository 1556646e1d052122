#pragma once
// The colour grading tables the tonemapper (or the graded scene pass) reads: the level's table,
// loaded when its path changes, and the one before it, kept so a level that switches back and
// forth loads neither again. A table is a 256 x 16 strip; any other file is refused with a line.
#include <string>

#include "vk/Context.h"

namespace kx::vk {

class GradingTables {
public:
    // Makes the table at `path` the one in use (an empty path: none).
    void Use(Context& device, const std::string& path);
    // The table in use; no image when there is none.
    const Image& Table() const { return current.image; }
    bool Loaded() const { return current.image.image != VK_NULL_HANDLE; }
    // A new level: its table is loaded again at the next Use, even from the same path.
    void Forget() { current.path.assign(1, '?'); }
    // Both tables, and their paths (a later start loads the level's table again).
    void Release(Context& device);

private:
    struct Slot {
        std::string path;
        Image image;
    };
    Slot current, previous;
};

} // namespace kx::vk
