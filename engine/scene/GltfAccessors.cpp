/*
 * Gives a load's readers bounds-checked views of the numbers in a glTF file. Open runs Check the
 * first time an accessor is asked for; Check finds the bytes through GltfViewBytes and, for sparse
 * accessors, has ApplySparse build a dense copy paid for from the shared DecodeBudget. The outcome
 * is kept per accessor, so later calls get the same view or the same problem text. The view's read
 * methods rely on that check and test only indices. ReportUnused belongs after all readers are
 * done, because it marks the remaining accessors as checked without making them usable.
 */
#include "scene/GltfAccessors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "scene/GltfDocument.h"

namespace kx {

namespace {

// Rounds up, so a single byte shows as "1 MB" and a non-zero size doesn't read as 0.
std::string Megabytes(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

// Values are copied out with memcpy because `p` may sit at any byte offset, and reading through a
// cast pointer needs alignment.
float ComponentAsFloat(const uint8_t* p, int componentType, bool normalized) {
    switch (componentType) {
    case gltf::kComponentFloat: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    case gltf::kComponentUnsignedByte: return normalized ? p[0] / 255.0f : static_cast<float>(p[0]);
    case gltf::kComponentByte: {
        const float v = static_cast<float>(static_cast<int8_t>(p[0]));
        // Signed types have one more negative step than positive: -128 / 127 is about -1.008, so
        // it is clamped to -1. Shorts do the same with 32767.
        return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case gltf::kComponentUnsignedShort: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return normalized ? v / 65535.0f : static_cast<float>(v);
    }
    case gltf::kComponentShort: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return normalized ? std::max(v / 32767.0f, -1.0f) : static_cast<float>(v);
    }
    case gltf::kComponentUnsignedInt: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        // Divided as a double, since a float can't hold 4294967295 exactly.
        return normalized ? static_cast<float>(v / 4294967295.0) : static_cast<float>(v);
    }
    case gltf::kComponentInt: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<float>(v);
    }
    default: return 0.0f;
    }
}

} // namespace

// ---- budget and problems

bool DecodeBudget::Take(uint64_t bytes, std::string& why) {
    // Compared with what is left rather than added to what was used, so a huge request can't wrap
    // around. A refused request takes nothing, and a smaller one may still fit afterwards.
    if (bytes <= left_) {
        left_ -= bytes;
        return true;
    }
    why = "it needs " + Megabytes(bytes) + " of decoded data and the load has " + Megabytes(left_) + " of its " +
          Megabytes(total_) + " left";
    return false;
}

void GltfProblems::Report(const char* format, ...) {
    // Counted before the cap is tested, so Count() includes problems that were not listed.
    ++count_;
    if (count_ > kMaxLines + 1) return;
    // Calls 1 to 100 each print their line, call 101 prints this closing one, and later calls
    // print nothing.
    if (count_ == kMaxLines + 1) {
        Log(LogLevel::Error, "glTF: %s has more problems; the rest are not listed", file.c_str());
        return;
    }
    char line[2048];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 2047 characters plus the terminator. The finished line is then logged
    // through "%s", so a percent sign in a file's names isn't taken as a format.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Log(LogLevel::Error, "glTF: %s", line);
}

// ---- element reads

int GltfComponentSize(int componentType) {
    switch (componentType) {
    case gltf::kComponentByte:
    case gltf::kComponentUnsignedByte: return 1;
    case gltf::kComponentShort:
    case gltf::kComponentUnsignedShort: return 2;
    case gltf::kComponentInt:
    case gltf::kComponentUnsignedInt:
    case gltf::kComponentFloat: return 4;
    // Check relies on this 0 to refuse an accessor before any size is worked out from it.
    default: return 0;
    }
}

int GltfComponentCount(int type) {
    switch (type) {
    case gltf::kTypeScalar: return 1;
    case gltf::kTypeVec2: return 2;
    case gltf::kTypeVec3: return 3;
    case gltf::kTypeVec4: return 4;
    // Same count as VEC4; only the view's `matrix` flag tells the two apart.
    case gltf::kTypeMat2: return 4;
    case gltf::kTypeMat3: return 9;
    case gltf::kTypeMat4: return 16;
    default: return 0;
    }
}

int GltfAccessorView::ReadFloats(size_t i, float* out, int wanted) const {
    // On refusal `out` is left untouched. An element with fewer components than `wanted` is fine:
    // a VEC3 read with wanted 4 writes three floats and returns 3, and the fourth stays the
    // caller's to fill.
    if (i >= count || components > wanted || matrix) return 0;
    if (!data) {
        std::fill(out, out + components, 0.0f);
        return components;
    }
    // `stride` steps between elements, while the components inside one are packed. Interleaved
    // vertex data thus reads the same way as a tight array.
    const uint8_t* p = data + i * stride;
    const int size = GltfComponentSize(component_type);
    for (int c = 0; c < components; ++c) out[c] = ComponentAsFloat(p + c * size, component_type, normalized);
    return components;
}

uint32_t GltfAccessorView::ReadUint(size_t i, int c) const {
    // Returns 0 for a bad index too, which looks like a stored 0, so callers must compare against
    // `count` themselves where that matters.
    if (!data || i >= count || c < 0 || c >= components) return 0;
    const uint8_t* p = data + i * stride + static_cast<size_t>(c) * static_cast<size_t>(GltfComponentSize(component_type));
    switch (component_type) {
    case gltf::kComponentUnsignedByte: return p[0];
    // Widened through int32_t to carry the sign: the byte 0xFF gives 4294967295, not 255.
    case gltf::kComponentByte: return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[0])));
    case gltf::kComponentUnsignedShort: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case gltf::kComponentShort: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<uint32_t>(static_cast<int32_t>(v));
    }
    case gltf::kComponentUnsignedInt: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    default: return 0;
    }
}

const uint8_t* GltfViewBytes(const gltf::Model& model, int viewIndex, size_t offset, size_t bytes,
                             std::string& problem) {
    if (viewIndex < 0 || static_cast<size_t>(viewIndex) >= model.buffer_views.size()) {
        problem = "buffer view " + std::to_string(viewIndex) + " does not exist";
        return nullptr;
    }
    const gltf::BufferView& view = model.buffer_views[static_cast<size_t>(viewIndex)];
    if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= model.buffers.size()) {
        problem = "buffer view " + std::to_string(viewIndex) + " names buffer " + std::to_string(view.buffer) +
                  ", which does not exist";
        return nullptr;
    }
    const gltf::Buffer& buffer = model.buffers[static_cast<size_t>(view.buffer)];
    const size_t bufferSize = buffer.Size();
    // Written as a subtraction because offset plus length could overflow; the first test keeps the
    // difference from wrapping. In a 100-byte buffer, a view at offset 40 may have 60 bytes but
    // not 61.
    if (view.byte_offset > bufferSize || view.byte_length > bufferSize - view.byte_offset) {
        problem = "buffer view " + std::to_string(viewIndex) + " runs past the end of buffer " +
                  std::to_string(view.buffer);
        return nullptr;
    }
    // The same test one level down, within the view. Zero bytes at the very end of the view are
    // accepted.
    if (offset > view.byte_length || bytes > view.byte_length - offset) {
        // Check matches the start of this text to reword the message, so change both together.
        problem = "the data runs past the end of buffer view " + std::to_string(viewIndex);
        return nullptr;
    }
    return buffer.Bytes() + view.byte_offset + offset;
}

// ---- accessors

GltfAccessors::GltfAccessors(const gltf::Model& model, DecodeBudget& budget)
    : model_(model), budget_(budget), entries_(model.accessors.size()) {}

// The returned view stays valid as long as this object does: the entries are sized in the
// constructor and never added to or removed.
const GltfAccessorView* GltfAccessors::Open(int index, std::string& problem) {
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) {
        problem = "accessor " + std::to_string(index) + " does not exist";
        return nullptr;
    }
    Entry& entry = entries_[static_cast<size_t>(index)];
    if (!entry.checked) {
        // Marked before the check, so a failed accessor isn't tried again and a sparse one is
        // charged to the budget once.
        entry.checked = true;
        entry.ok = Check(index, entry, true);
    }
    if (!entry.ok) {
        problem = entry.problem;
        return nullptr;
    }
    return &entry.view;
}

void GltfAccessors::ReportUnused(GltfProblems& problems) {
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        if (entry.checked) continue;
        entry.checked = true;
        // Only looked at: what nothing uses is not decoded and costs nothing of the budget.
        if (!Check(static_cast<int>(i), entry, false)) problems.Report("%s; nothing uses it", entry.problem.c_str());
        entry.dense.clear();
    }
}

// Fills the view as it goes, so a failed entry may hold a half-set one; `ok` decides whether Open
// hands it out. `charge` is false when the accessor is only inspected.
bool GltfAccessors::Check(int index, Entry& entry, bool charge) {
    const gltf::Accessor& a = model_.accessors[static_cast<size_t>(index)];
    const std::string name = "accessor " + std::to_string(index);
    auto fail = [&](const std::string& why) {
        entry.problem = name + " " + why;
        return false;
    };
    GltfAccessorView& v = entry.view;
    v.index = index;
    v.component_type = a.component_type;
    v.components = GltfComponentCount(a.type);
    v.normalized = a.normalized;
    v.matrix = a.type == gltf::kTypeMat2 || a.type == gltf::kTypeMat3 || a.type == gltf::kTypeMat4;
    v.count = a.count;
    const int componentSize = GltfComponentSize(a.component_type);
    if (componentSize == 0 || v.components == 0) return fail("has an unknown component or element type");
    // This also bounds the size products further on: at most 2^25 elements of 64 bytes each (a
    // float MAT4), which is 2^31.
    if (a.count > kMaxCount)
        return fail("has " + std::to_string(a.count) + " elements (at most " + std::to_string(kMaxCount) + " are read)");
    const size_t element = static_cast<size_t>(componentSize) * static_cast<size_t>(v.components);
    if (a.buffer_view >= 0) {
        if (static_cast<size_t>(a.buffer_view) >= model_.buffer_views.size())
            return fail("names buffer view " + std::to_string(a.buffer_view) + ", which does not exist");
        const gltf::BufferView& view = model_.buffer_views[static_cast<size_t>(a.buffer_view)];
        // A stride of 0 means the elements are tightly packed.
        v.stride = view.byte_stride ? view.byte_stride : element;
        if (v.stride < element) return fail("has a stride shorter than its elements");
        // The last element's end, without overflow: offset + (count - 1) * stride + element.
        size_t span = 0;
        if (a.count > 0) {
            if (v.stride > (SIZE_MAX - element - a.byte_offset) / a.count) return fail("is too large");
            // The last element needs no padding behind it: 3 elements of 12 bytes with stride 16
            // span 2 * 16 + 12 = 44 bytes, not 48. With no elements the span stays 0.
            span = (a.count - 1) * v.stride + element;
        }
        std::string why;
        v.data = GltfViewBytes(model_, a.buffer_view, a.byte_offset, span, why);
        if (!v.data) {
            if (why.rfind("the data runs past", 0) == 0) return fail("runs past the end of buffer view " + std::to_string(a.buffer_view));
            return fail("can't be read: " + why);
        }
    }
    // Comes last because it builds on the count, component layout and base data set above.
    if (a.sparse.is_sparse && !ApplySparse(index, entry, charge)) return false;
    return true;
}

// glTF's sparse accessors: the elements of the base (its buffer view, or zeros), with the
// listed elements replaced by the sparse values. Made into one dense copy.
bool GltfAccessors::ApplySparse(int index, Entry& entry, bool charge) {
    const gltf::Accessor& a = model_.accessors[static_cast<size_t>(index)];
    GltfAccessorView& v = entry.view;
    const std::string name = "accessor " + std::to_string(index);
    auto fail = [&](const std::string& why) {
        entry.problem = name + " " + why;
        return false;
    };
    // The sign is tested before the cast, since a negative count would turn into a huge size_t.
    // The offsets below get the same treatment.
    if (a.sparse.count < 0 || static_cast<size_t>(a.sparse.count) > v.count)
        return fail("has " + std::to_string(a.sparse.count) + " sparse values for " + std::to_string(v.count) + " elements");
    const size_t n = static_cast<size_t>(a.sparse.count);
    const int indexType = a.sparse.indices.component_type;
    if (indexType != gltf::kComponentUnsignedByte && indexType != gltf::kComponentUnsignedShort &&
        indexType != gltf::kComponentUnsignedInt)
        return fail("has sparse indices of a type glTF doesn't allow");
    if (a.sparse.indices.byte_offset < 0 || a.sparse.values.byte_offset < 0) return fail("has a negative sparse offset");
    const size_t indexSize = static_cast<size_t>(GltfComponentSize(indexType));
    const size_t element = static_cast<size_t>(GltfComponentSize(v.component_type)) * static_cast<size_t>(v.components);
    std::string why;
    const uint8_t* indices = GltfViewBytes(model_, a.sparse.indices.buffer_view,
                                           static_cast<size_t>(a.sparse.indices.byte_offset), n * indexSize, why);
    if (!indices) return fail("has sparse indices that can't be read: " + why);
    const uint8_t* values = GltfViewBytes(model_, a.sparse.values.buffer_view,
                                          static_cast<size_t>(a.sparse.values.byte_offset), n * element, why);
    if (!values) return fail("has sparse values that can't be read: " + why);
    // Index and value ranges have been checked by now. The element numbers inside them are read
    // only while the copy is filled.
    if (!charge) return true;  // looked at, not made

    // Charged before the allocation, so a few bytes of JSON can't make the load reserve memory
    // beyond its budget. The full element count is charged, not just the sparse values.
    if (!budget_.Take(static_cast<uint64_t>(v.count) * element, why)) return fail("can't be read: " + why);
    // The zeros are the base when the accessor has no buffer view; otherwise the loop below
    // overwrites them, squeezing out any stride gaps.
    entry.dense.assign(v.count * element, 0);
    if (v.data)
        for (size_t i = 0; i < v.count; ++i) std::memcpy(entry.dense.data() + i * element, v.data + i * v.stride, element);
    // A small view over the index array lets ReadUint handle the three allowed index widths.
    GltfAccessorView indexView;
    indexView.data = indices;
    indexView.stride = indexSize;
    indexView.count = n;
    indexView.component_type = indexType;
    indexView.components = 1;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t target = indexView.ReadUint(k, 0);
        // Tested before the copy, which would otherwise write outside `dense`. The failure refuses
        // the whole accessor, and what it took from the budget stays taken.
        if (target >= v.count) {
            entry.dense.clear();
            return fail("has a sparse value for element " + std::to_string(target) + " of " + std::to_string(v.count));
        }
        // With 12-byte elements, target 5 overwrites bytes 60 to 71. If an index is listed twice,
        // the later value wins.
        std::memcpy(entry.dense.data() + static_cast<size_t>(target) * element, values + k * element, element);
    }
    // Switched over only once the copy is complete, because the loop above still reads the base
    // through the old pointer and stride. From here the view points into `dense`, which must not
    // be resized while the view is in use.
    v.data = entry.dense.data();
    v.stride = element;
    return true;
}

} // namespace kx
