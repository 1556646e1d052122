// Per-cell baked lighting: the slot pool that follows the loaded cells and the loading of one
// cell's lightmap and probe grid into a slot.
#include "gameplay/CellLighting.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/Log.h"
#include "render_data/Texture.h"
#include "scene/WorldSettings.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159f;
constexpr float kCornerSlack = 0.01f;   // metres between a probe grid's origin and its cell's corner
// Slack for the values that grids share, their spacing and bottom height; the dims must match
// exactly.
constexpr float kSharedSlack = 0.001f;

bool HasLighting(const StreamCell& c) { return !c.lightmap.empty() || !c.probes.empty(); }

// The cell's entry in the table; -1 outside it.
int32_t TableIndex(const CellLighting& l, int32_t i, int32_t j) {
    const int32_t col = i - l.lowest_i, row = j - l.lowest_j;
    if (col < 0 || row < 0 || col >= l.across || row >= l.down) return -1;
    // Row by row: with lowest_i -2 and 5 cells across, column i = 1 in the third row gives 2 * 5 +
    // 3 = 13.
    return row * l.across + col;
}

// The lightmap's pixels when it is square and of the size the other cells have.
void LoadLightmap(CellLighting& l, const std::string& path, std::vector<float>& out) {
    PictureFile picture;
    std::string why;
    if (!ReadPictureFile(path, 4, true, picture, why)) {
        Log(LogLevel::Warn, "Cell lighting: can't read %s", path.c_str());
        return;
    }
    const int w = picture.width, h = picture.height;
    // A size of 0 means no lightmap has been accepted since Start, so the first square one sets
    // the size for the rest.
    if (w != h || (l.lightmap_size != 0 && w != l.lightmap_size)) {
        Log(LogLevel::Warn, "Cell lighting: %s is %dx%d, the other cells' %d square (bake them all again)",
            path.c_str(), w, h, l.lightmap_size);
        return;
    }
    l.lightmap_size = w;
    out.assign(picture.Floats(), picture.Floats() + size_t(w) * size_t(h) * 4);
}

// A probe grid lines up when it shares the other cells' dims, spacing and bottom and its origin
// sits on its cell's corner.
bool ProbesLineUp(const CellLighting& l, const LightProbeGrid& g, const StreamCell& cell) {
    // Start zeroes probe_x, so 0 means there is no accepted grid to compare with yet; only the
    // corner test applies then.
    const bool first = l.probe_x == 0;
    const bool shared = first || (g.x == l.probe_x && g.y == l.probe_y && g.z == l.probe_z &&
                                  std::fabs(g.spacing - l.probe_spacing) <= kSharedSlack &&
                                  std::fabs(g.origin.y - l.probe_bottom) <= kSharedSlack);
    // Cell rows run toward negative z, so the corner with the lowest x and z lies one row further:
    // cell (2, 3) of size 10 has it at x = 20, z = -40.
    const float cx = float(cell.cell_x) * l.cell_size, cz = -float(cell.cell_z + 1) * l.cell_size;
    return shared && std::hypot(g.origin.x - cx, g.origin.z - cz) <= kCornerSlack;
}

void LoadProbes(CellLighting& l, const StreamCell& cell, LightProbeGrid& out) {
    LightProbeGrid grid;
    if (!ReadLightProbes(grid, cell.probes)) return;
    if (!ProbesLineUp(l, grid, cell)) {
        Log(LogLevel::Warn, "Cell lighting: %s doesn't line up with its cell (bake them all again)",
            cell.probes.c_str());
        return;
    }
    l.probe_x = grid.x, l.probe_y = grid.y, l.probe_z = grid.z;
    l.probe_spacing = grid.spacing;
    l.probe_bottom = grid.origin.y;
    out = std::move(grid);
}

} // namespace

// Estimates the slots as the area, in cells, of a circle reaching the load distance plus half a
// cell, with 0.75 cell of margin. Size 10 and distance 20 give x = 3.25 and 34 slots, fewer when
// fewer cells are lit, but at least 1, which GrowPool needs since it doubles the count.
size_t CellLightingSlotCount(float cellSize, float loadDistance, size_t litCells) {
    const float x = (cellSize * 0.5f + loadDistance) / cellSize + 0.75f;
    const size_t r = static_cast<size_t>(std::ceil(x * kPi * x));
    return std::max<size_t>(1, std::min(litCells, r));
}

void CellLighting::Start(const WorldSettings& w) {
    enabled = false;
    const size_t lit = static_cast<size_t>(std::count_if(w.stream_cells.begin(), w.stream_cells.end(), HasLighting));
    slots.clear();
    changed_slots.clear();
    table.clear();
    lightmap_size = 0;
    probe_x = probe_y = probe_z = 0;
    // Raised before the early return, so starting a level without lighting changes it too.
    ++generation;
    if (lit == 0) return;
    enabled = true;
    lowest_i = w.cell_min_x, lowest_j = w.cell_min_z;
    across = w.cell_count_x, down = w.cell_count_z;
    cell_size = w.stream_cell;
    // Two entries a cell, the lightmap's slot and then the probes' slot, with -1 for none.
    table.assign(size_t(std::max(0, across)) * size_t(std::max(0, down)) * 2, -1.0f);
    slots.resize(CellLightingSlotCount(cell_size, w.stream_distance, lit));
}

// Clears the table entries that name the slot before emptying it, so no cell still points at a
// slot that another cell may take next.
void CellLighting::FreeSlot(int32_t s) {
    CellLightSlotData& slot = slots[size_t(s)];
    for (size_t k = 0; k < table.size(); k += 2)
        if (table[k] == float(s) || table[k + 1] == float(s)) table[k] = table[k + 1] = -1.0f;
    slot = CellLightSlotData{};
    changed_slots.push_back(s);
}

// Doubling keeps every slot's cell and reads its files again, since a renderer may have dropped
// its copies after uploading.
void CellLighting::GrowPool(const WorldSettings& w) {
    const size_t old = slots.size();
    slots.resize(old * 2);
    ++generation;
    // Slot numbers don't change, so what the table holds stays valid while the files are read
    // again.
    for (size_t s = 0; s < old; ++s)
        if (slots[s].cell >= 0) LoadCellLighting(*this, w, size_t(slots[s].cell), int32_t(s));
    Log(LogLevel::Info, "Cell lighting: room for %zu cells", slots.size());
}

int32_t CellLighting::TakeFreeSlot(const WorldSettings& w) {
    for (size_t s = 0; s < slots.size(); ++s)
        if (slots[s].cell < 0) return int32_t(s);
    // Read before growing: with 4 full slots the pool becomes 8 and the first free one is 4.
    const size_t first = slots.size();
    GrowPool(w);
    return int32_t(first);
}

// Frees the slots of cells no longer loaded first, so the loads below can reuse them before the
// pool has to grow. At most maxLoads cells are loaded a call; the others are still not kept at the
// next call and get their turn then. Reloads made by GrowPool don't count toward the limit.
void CellLighting::Update(const WorldSettings& w, const std::vector<size_t>& loadedCells, int32_t maxLoads) {
    if (!enabled) return;
    std::vector<char> wanted(w.stream_cells.size(), 0), kept(w.stream_cells.size(), 0);
    for (size_t c : loadedCells)
        if (c < wanted.size()) wanted[c] = 1;
    for (size_t s = 0; s < slots.size(); ++s) {
        const int32_t c = slots[s].cell;
        if (c < 0) continue;
        if (size_t(c) < wanted.size() && wanted[size_t(c)]) kept[size_t(c)] = 1;
        else FreeSlot(int32_t(s));
    }
    int32_t loads = 0;
    for (size_t c : loadedCells) {
        if (loads >= maxLoads) break;
        if (c >= kept.size() || kept[c] || !HasLighting(w.stream_cells[c])) continue;
        LoadCellLighting(*this, w, c, TakeFreeSlot(w));
        // Marked even when the files couldn't be used, and this also skips a cell listed twice.
        kept[c] = 1;
        ++loads;
    }
}

bool LoadCellLighting(CellLighting& l, const WorldSettings& w, size_t c, int32_t s) {
    CellLightSlotData& slot = l.slots[size_t(s)];
    slot = CellLightSlotData{};
    // Claimed before reading, so a cell whose files fail keeps its slot and Update doesn't try it
    // again while it stays loaded.
    slot.cell = int32_t(c);
    const StreamCell& cell = w.stream_cells[c];
    if (!cell.lightmap.empty()) LoadLightmap(l, cell.lightmap, slot.lightmap);
    if (!cell.probes.empty()) LoadProbes(l, cell, slot.probes);
    const bool pixels = !slot.lightmap.empty(), probes = !slot.probes.Empty();
    // Each half is set on its own: a cell with only probes in slot 3 gets -1 and 3.
    if (const int32_t at = TableIndex(l, cell.cell_x, cell.cell_z); at >= 0) {
        l.table[size_t(at) * 2] = pixels ? float(s) : -1.0f;
        l.table[size_t(at) * 2 + 1] = probes ? float(s) : -1.0f;
    }
    l.changed_slots.push_back(s);
    return pixels || probes;
}

// Hands over the list and leaves it empty. A slot freed and refilled in one update was added
// twice, so 3, 1, 3 comes out as 1, 3.
std::vector<int32_t> CellLighting::TakeChangedSlots() {
    std::vector<int32_t> out = std::exchange(changed_slots, {});
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The pointer leads into the slot pool, so it holds only until the slots are resized or that slot
// is reloaded or freed.
const LightProbeGrid* CellLighting::ProbeGridAt(const glm::vec3& p) const {
    if (!enabled || !(cell_size > 0.0f)) return nullptr;
    const float fi = std::floor(p.x / cell_size), fj = std::floor(-p.z / cell_size);
    // Checked while still floats, because converting a NaN or a value beyond int32_t's range is
    // undefined.
    if (!std::isfinite(fi) || !std::isfinite(fj) || std::fabs(fi) > 1e6f || std::fabs(fj) > 1e6f) return nullptr;
    const int32_t at = TableIndex(*this, int32_t(fi), int32_t(fj));
    if (at < 0) return nullptr;
    const int32_t layer = int32_t(table[size_t(at) * 2 + 1]);
    if (layer < 0 || size_t(layer) >= slots.size()) return nullptr;
    return &slots[size_t(layer)].probes;
}

// Counts claimed slots, including those whose files gave no lighting.
int32_t CellLighting::UsedSlots() const {
    return int32_t(std::count_if(slots.begin(), slots.end(), [](const CellLightSlotData& s) { return s.cell >= 0; }));
}

} // namespace kx
