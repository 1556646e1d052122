#pragma once
// The interface's finished frame as plain data, for a renderer that draws it itself (Vulkan):
// one vertex array and one index array for the whole frame, the commands in drawing order, and
// the font atlas the commands sample.
#include <cstdint>
#include <vector>

namespace kx::ui {

// A vertex in interface units (pixels from the display's corner): position, atlas coordinates
// and a colour packed as RGBA bytes (red lowest).
struct InterfaceVertex {
    float x = 0.0f, y = 0.0f;
    float u = 0.0f, v = 0.0f;
    uint32_t colour = 0;
};
static_assert(sizeof(InterfaceVertex) == 20, "the interface vertex is 20 bytes");

// One indexed draw: its scissor in framebuffer pixels (left, top, right, bottom), its indices and
// the vertex its indices count from.
struct InterfaceCommand {
    float clip[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    uint32_t first_index = 0, index_count = 0;
    int32_t vertex_offset = 0;
    uint64_t texture = 0;   // the font atlas is kInterfaceFontTexture
};

inline constexpr uint64_t kInterfaceFontTexture = 1;

struct InterfaceDrawing {
    std::vector<InterfaceVertex> vertices;
    std::vector<uint32_t> indices;
    std::vector<InterfaceCommand> commands;
    // Interface units to framebuffer pixels: (position - display_pos) x scale.
    float display_pos[2] = {0.0f, 0.0f};
    float display_size[2] = {0.0f, 0.0f};
    float scale[2] = {1.0f, 1.0f};
    // The font atlas (RGBA bytes, rows top first); owned by the interface library.
    const uint8_t* font_pixels = nullptr;
    int font_width = 0, font_height = 0;
};

// The last finished frame's drawing; false (and `out` emptied) when there is nothing to draw.
bool CollectInterfaceDrawing(InterfaceDrawing& out);

} // namespace kx::ui
