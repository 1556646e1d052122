/*
 * Turns gathered draw lists into planned calls by linear passes over pointers; no Draw is copied
 * or changed. Runs form only between neighbours, so a list must be in its final order before
 * PlanDrawList sees it. Mergeable defines a run for both the sorting and the planning, which keeps
 * the members of one instanced call together when OrderNearestFirst moves them. PlanDrawList
 * appends to the caller's plans and instance ids and clears neither. Each plan points at a Draw,
 * so the draws must outlive the plans.
 */
#include "vk/DrawRuns.h"

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <glm/geometric.hpp>

namespace kx::vk {

namespace {

// On a little-endian machine this word is the byte list FE FF FF FF, which would also mean "lamp
// 254 alone". VertexLampWords lists indices up to 253 only, so the two can't be confused.
constexpr uint32_t kAllLamps = 0xFFFFFFFEu;

// Whether a list's draws face by their winding: a shadow view culls nothing and reads no facing.
bool Faces(const RunSettings& s) { return !s.shadowView; }

// A run is drawn with its first member's push block, cull mode and index range; only the object
// index varies per instance. A new Draw field that changes any of those has to be compared here
// too.
bool Mergeable(const Draw& a, const Draw& b, bool faces) {
    return a.jointBase < 0 && b.jointBase < 0 && a.morphSlot < 0 && b.morphSlot < 0 && a.material == b.material &&
           a.firstIndex == b.firstIndex && a.indexCount == b.indexCount && a.vertexOffset == b.vertexOffset &&
           a.doubleSided == b.doubleSided && a.fade == b.fade && (!faces || a.mirrored == b.mirrored);
}

PlannedDraw Planned(const Draw& d, const RunSettings& s) {
    PlannedDraw p;
    p.draw = &d;
    p.push.object = d.object;
    p.push.material = d.material;
    const bool otherView = s.view != 0 || s.shadowView;
    // Outside the camera's view a draw may have a second joint base; a negative one falls back to
    // the draw's own.
    p.push.jointBase = otherView && d.otherJointBase >= 0 ? d.otherJointBase : d.jointBase;
    p.push.view = s.view;
    if (d.morphSlot >= 0 && s.morphs && size_t(d.morphSlot) < s.morphs->size()) {
        const MorphRecord& m = (*s.morphs)[size_t(d.morphSlot)];
        p.push.morphCount = m.count;
        p.push.morphBase = m.deltaBase;
        p.push.baseVertex = m.vertexOffset;
        std::memcpy(p.push.morphKeys, m.keys, sizeof m.keys);
        // Seven 4-byte words and 23 keys make 28 + 92 = 120 bytes, ending just where the lamp
        // words begin.
        p.pushBytes = 120;
    } else if (s.view == 0) {
        // The view index is 0 here, so the low bits stay clear: fade 5 gives 0x00050000. Draws
        // with a shape-key record don't get the code.
        p.push.view |= d.fade << 16;
    }
    p.cull = s.shadowView || d.doubleSided ? Cull::None : (s.frontFaces ? Cull::Front : Cull::Back);
    // A mirrored object winds the other way from the rest of its view: clockwise front faces
    // (under the mirror's cull of front faces too, which turns every object alike).
    p.clockwise = Faces(s) && d.mirrored;
    return p;
}

} // namespace

void PlanDrawList(const std::vector<const Draw*>& draws, const RunSettings& s, InstanceIds& instanceIds,
                  std::vector<PlannedDraw>& out) {
    const bool lampsPerVertex = s.vertexLamps && s.view == 0 && !s.shadowView;
    std::vector<const Draw*> run;
    for (size_t i = 0; i < draws.size();) {
        size_t j = i + 1;
        while (j < draws.size() && Mergeable(*draws[i], *draws[j], Faces(s))) ++j;
        const uint32_t count = uint32_t(j - i);
        // With 4,090 ids stored and a capacity of 4,096, a run of ten is planned as ten single
        // calls. It adds no ids, so a later run of six or fewer still fits.
        const bool fits = instanceIds.ids.size() + count <= instanceIds.capacity;
        if (count > 1 && fits) {
            PlannedDraw p = Planned(*draws[i], s);
            p.push.object = 0xFFFFFFFFu;
            p.instances = count;
            p.firstInstance = uint32_t(instanceIds.ids.size());
            for (size_t k = i; k < j; ++k) instanceIds.ids.push_back(draws[k]->object);
            if (lampsPerVertex) {
                run.assign(draws.begin() + long(i), draws.begin() + long(j));
                VertexLampWords(run, *s.vertexLamps, p.push.lamps);
                p.vertexLamps = true;
            }
            out.push_back(p);
        } else {
            // Alone, or a run the id buffer can't hold: member by member.
            for (size_t k = i; k < j; ++k) {
                PlannedDraw p = Planned(*draws[k], s);
                if (lampsPerVertex) {
                    run.assign(1, draws[k]);
                    VertexLampWords(run, *s.vertexLamps, p.push.lamps);
                    p.vertexLamps = true;
                }
                out.push_back(p);
            }
        }
        i = j;
    }
}

void OrderNearestFirst(std::vector<const Draw*>& draws) {
    struct Group {
        uint32_t first, count;
        float nearest;
    };
    // Kept per thread so that their storage is reused from call to call.
    thread_local std::vector<Group> groups;
    thread_local std::vector<const Draw*> ordered;
    groups.clear();
    for (size_t i = 0; i < draws.size();) {
        size_t j = i + 1;
        // std::min keeps its first argument when the comparison fails, so a NaN later in the group
        // is passed over, while one in the first draw stays and becomes infinity below.
        float nearest = draws[i]->distance;
        for (; j < draws.size() && Mergeable(*draws[i], *draws[j], true); ++j)
            nearest = std::min(nearest, draws[j]->distance);
        // A draw whose place isn't a number sorts last rather than breaking the ordering.
        groups.push_back({uint32_t(i), uint32_t(j - i), std::isnan(nearest) ? INFINITY : nearest});
        i = j;
    }
    // Sorting stays within a stretch of one material and one skinned state, so it adds no material
    // changes. Groups at 9, 2 and 5 m become 2, 5, 9; the next material's group at 1 m still
    // follows them.
    const auto sameRun = [&](const Group& a, const Group& b) {
        const Draw &x = *draws[a.first], &y = *draws[b.first];
        return x.material == y.material && (x.jointBase >= 0) == (y.jointBase >= 0);
    };
    for (size_t run = 0; run < groups.size();) {
        size_t end = run + 1;
        while (end < groups.size() && sameRun(groups[run], groups[end])) ++end;
        std::stable_sort(groups.begin() + std::ptrdiff_t(run), groups.begin() + std::ptrdiff_t(end),
                         [](const Group& a, const Group& b) { return a.nearest < b.nearest; });
        run = end;
    }
    ordered.clear();
    for (const Group& g : groups) ordered.insert(ordered.end(), draws.begin() + g.first, draws.begin() + g.first + g.count);
    // The groups index into the old order, so the caller's list is replaced only after the last
    // one is copied.
    draws.swap(ordered);
}

void VertexLampWords(const std::vector<const Draw*>& draws, const std::vector<LightRecord>& lamps, uint32_t out[2]) {
    out[0] = out[1] = 0xFFFFFFFFu;
    // An index has to fit in a byte below 0xFE, which allows 254 lamps at most.
    if (draws.empty() || lamps.size() >= 255) {
        out[0] = kAllLamps;
        return;
    }
    uint8_t bytes[8];
    std::memset(bytes, 0xFF, sizeof bytes);
    int found = 0;
    for (size_t l = 0; l < lamps.size(); ++l) {
        const glm::vec3 at(lamps[l].posRange);
        const float range = lamps[l].posRange.w;
        bool meets = false;
        for (const Draw* d : draws)
            if (glm::length(d->centre - at) < range + d->radius) {
                meets = true;
                break;
            }
        if (!meets) continue;
        // Tested before the store, since the array has eight places: a ninth lamp drops the list
        // and asks for all of them.
        if (found == 8) {
            out[0] = kAllLamps;
            out[1] = 0xFFFFFFFFu;
            return;
        }
        bytes[found++] = uint8_t(l);
    }
    // Lamps 3 and 7 give the bytes 03 07 FF FF, read as 0xFFFF0703 on a little-endian machine, and
    // a second word of all ones. If no lamp meets the draws, both words are all ones.
    std::memcpy(out, bytes, sizeof bytes);
}

void TakeGraphDraws(std::vector<const Draw*>& bucket, const std::vector<int32_t>& graphOf, bool skipGraphs,
                    std::vector<const Draw*>& graphs) {
    graphs.clear();
    // A material past the table's end counts as having no graph, so its draw stays in the bucket.
    const auto graphOfDraw = [&](const Draw* d) {
        return d->material < graphOf.size() ? graphOf[d->material] : -1;
    };
    // The bucket is compacted in place: the write position never passes the draw being read, so
    // nothing unread is overwritten.
    size_t kept = 0;
    for (const Draw* d : bucket) {
        if (graphOfDraw(d) >= 0) graphs.push_back(d);
        else bucket[kept++] = d;
    }
    bucket.resize(kept);
    if (skipGraphs) {
        graphs.clear();
        return;
    }
    std::stable_sort(graphs.begin(), graphs.end(),
                     [&](const Draw* a, const Draw* b) { return graphOfDraw(a) < graphOfDraw(b); });
}

void TakeVariantDraws(std::vector<const Draw*>& bucket, const std::vector<uint8_t>& variantOf,
                      std::vector<const Draw*>& extras, std::vector<const Draw*>& requests) {
    extras.clear();
    requests.clear();
    size_t kept = 0;
    for (const Draw* d : bucket) {
        // Materials past the table's end, and values other than 1 and 2, leave the draw in the
        // bucket.
        const uint8_t v = d->material < variantOf.size() ? variantOf[d->material] : 0;
        if (v == 1) extras.push_back(d);
        else if (v == 2) requests.push_back(d);
        else bucket[kept++] = d;
    }
    bucket.resize(kept);
}

bool SkipNamed(const std::string& skip, const char* name) {
    if (skip.empty()) return false;
    // A substring search, so no separator is required and a longer word also matches: "graphs"
    // names "graph". The null test must come before find.
    return !name || !*name || skip.find(name) != std::string::npos;
}

bool SkipPass(const char* name) {
    // Initialised on the first call, so later changes to the environment have no effect. An unset
    // variable becomes an empty string, which skips nothing.
    static const std::string skip = [] {
        const char* v = std::getenv("KX_SKIP");
        return std::string(v ? v : "");
    }();
    return SkipNamed(skip, name);
}

void SplitBuckets(const std::vector<const Draw*>& draws, bool cutoutsInDepth, const std::string& skip, Buckets& out) {
    out.plain.clear();
    out.masked.clear();
    out.equal.clear();
    for (const Draw* d : draws) {
        if (!d->masked) out.plain.push_back(d);
        else if (cutoutsInDepth) out.equal.push_back(d);
        else out.masked.push_back(d);
    }
    // Only the equal bucket is filtered. Without cut-outs in the depth pre-pass it is empty, and
    // the masked draws are untouched.
    if (SkipNamed(skip, "cutout")) {
        size_t kept = 0;
        for (const Draw* d : out.equal)
            if (!d->cutOut) out.equal[kept++] = d;
        out.equal.resize(kept);
    }
    if (SkipNamed(skip, "plain")) out.plain.clear();
    if (SkipNamed(skip, "equal")) out.equal.clear();
    if (SkipNamed(skip, "masked")) out.masked.clear();
}

} // namespace kx::vk
