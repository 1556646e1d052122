#pragma once
// Reading a glTF file's data as one load: the accessors, checked once each against what they
// point into (with sparse values applied), the budget of bytes the load may decode, and the
// error lines of the parts it leaves out. A part whose data can't be read (a primitive, an
// animation channel, a skin, an instancing block) is refused on its own; the rest of the file
// loads. Main thread, one load; only this module's .cpp includes the document's header.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kx::gltf {
struct Model;
} // namespace kx::gltf

namespace kx {

// The bytes one load may decode from what its file says: vertex and index arrays, shape-key
// deltas, sparse data, animation keys and decoded pixels (counted from an image's header before
// it is decoded). A few bytes of JSON can ask for gigabytes; what doesn't fit is refused.
class DecodeBudget {
public:
    static constexpr uint64_t kBytesPerLoad = uint64_t(1) << 30;

    explicit DecodeBudget(uint64_t bytes = kBytesPerLoad) : total_(bytes), left_(bytes) {}
    // Takes `bytes`; false (nothing taken) with `why` set when they don't fit.
    bool Take(uint64_t bytes, std::string& why);
    uint64_t Left() const { return left_; }

private:
    uint64_t total_;
    uint64_t left_;
};

// The error lines of one load's refused parts: "glTF: <what>", each once, up to a cap so that a
// file of a million broken parts can't flood the log (one last line says the rest are unlisted).
class GltfProblems {
public:
    static constexpr size_t kMaxLines = 100;

    void Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
    size_t Count() const { return count_; }

    std::string file;  // named in the line that ends the list

private:
    size_t count_ = 0;
};

// The elements of one accessor, ready to read: its own bytes, or a dense copy when sparse
// values replace some of them. Elements past `count` are never read.
struct GltfAccessorView {
    int index = -1;
    const uint8_t* data = nullptr;  // null: every element reads as zeros (no buffer view)
    size_t stride = 0;
    size_t count = 0;
    int component_type = 0;
    int components = 0;
    bool normalized = false;
    bool matrix = false;

    // Element i as floats (normalised types scaled); the components written, 0 when the
    // element has more than `wanted` or is a matrix.
    int ReadFloats(size_t i, float* out, int wanted) const;
    // Component c of element i as an unsigned integer (signed types sign-extended; floats: 0).
    uint32_t ReadUint(size_t i, int c) const;
};

// The bytes of one component type, 0 for a type glTF doesn't have.
int GltfComponentSize(int componentType);
// The components of one element type (SCALAR 1 ... MAT4 16), 0 for an unknown type.
int GltfComponentCount(int type);

class GltfAccessors {
public:
    // Most elements one accessor may have: counts backed by a buffer are bounded by the file
    // already, this also bounds accessors without data (read as zeros).
    static constexpr size_t kMaxCount = size_t(1) << 25;

    GltfAccessors(const gltf::Model& model, DecodeBudget& budget);

    // Accessor `index` ready to read, or null with `problem` saying why ("accessor 5 runs past
    // the end of buffer view 2"). Checked once; a dense copy for sparse values comes out of the
    // budget.
    const GltfAccessorView* Open(int index, std::string& problem);
    // The accessors nothing opened, checked now: one line each for those that are bad. They
    // cost the load nothing else.
    void ReportUnused(GltfProblems& problems);

private:
    struct Entry {
        bool checked = false;
        bool ok = false;
        std::string problem;
        GltfAccessorView view;
        std::vector<uint8_t> dense;  // sparse accessors: the elements with their values applied
    };
    bool Check(int index, Entry& entry, bool charge);
    bool ApplySparse(int index, Entry& entry, bool charge);

    const gltf::Model& model_;
    DecodeBudget& budget_;
    std::vector<Entry> entries_;
};

struct GltfFileFacts;

// What the readers of one load's primitives, skins, animations and instances go through.
struct GltfReader {
    const gltf::Model& model;
    GltfAccessors& accessors;
    DecodeBudget& budget;
    GltfProblems& problems;
    const GltfFileFacts* facts = nullptr;  // parts refused before parsing; null: none known
};

// The bytes of buffer view `view` from `offset` on, `bytes` long, when they lie inside the view
// and its buffer; null with `problem` saying why otherwise.
const uint8_t* GltfViewBytes(const gltf::Model& model, int view, size_t offset, size_t bytes,
                             std::string& problem);

} // namespace kx
