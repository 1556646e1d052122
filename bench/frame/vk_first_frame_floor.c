// The floor of Vulkan's first frame on lavapipe: a bare program that makes the pipelines the
// engine's first frame draws with and draws once with each, then presents. What it makes comes
// from the engine's own run under the capture layer (vk_pipeline_capture.c): the engine's SPIR-V,
// the same fixed state, attachment formats, descriptor set layouts, pipeline layouts, device
// extensions and features. lavapipe compiles a program's machine code at its first draw, on its
// queue thread, so the draws are what the floor times, as the engine's first frame meets them.
//
//   vk_first_frame_floor CAPTURE_DIR [PRESENTS]
//       makes and draws with the pipelines first bound before present PRESENTS (default 1: the
//       first frame), then presents a cleared window image (with KX_FLOOR_EACH set, each draw is
//       submitted alone and its time printed as "draw ID ms"; with KX_FLOOR_ONLY=ID,ID... only
//       those of the capture's pipelines); prints
//       "pipelines N spirv M HASH" (the pipelines, the distinct programs, a hash over their
//       hashes sorted) and "First frame" once the present returned.
//
// Resources are stand-ins: one zeroed buffer behind every buffer binding (robust buffer access
// only with KX_FLOOR_ROBUST set, as the engine runs without),
// 4 x 4 images of the view type each program declares (depth images D32 with a comparing
// sampler, storage images in their declared format, the rest RGBA8), written into every binding;
// a pipeline's vertex input reads the zeroed buffer, so meshes are drawn as one degenerate
// triangle, and full-screen programs cover the window. Pipelines are made on the main thread.
#define VK_USE_PLATFORM_XLIB_KHR 1
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <time.h>

#include "vk_floor_common.h"

// The window, the render targets, the viewport and the scissor all take their size from kWidth and
// kHeight, so one change here keeps them matched. kBindlessWritten caps how many array elements
// WriteBinding fills and is also the variable descriptor count BindSets allocates with; the two
// have to agree, or elements past the allocation would be written.
enum { kWidth = 1280, kHeight = 720, kMaxSets = 8, kMaxBindings = 64, kMaxStages = 3, kBindlessWritten = 16 };

// ---- the capture

typedef struct {
    // The fields stand in the order of the six numbers on a capture "b" line. immutable is a yes
    // or no value here, not a handle: MakeSetLayout puts its own sampler behind it.
    uint32_t binding, type, count, stages, immutable, flags;
} Binding;

// The id is the capture's number and serves as a lookup key. handle stays null until the first
// pipeline layout that uses this set layout makes it.
typedef struct {
    uint64_t id;
    uint32_t flags, n;
    Binding b[kMaxBindings];
    VkDescriptorSetLayout handle;
} SetLayout;

// sets holds capture ids, not Vulkan handles; MakeLayout resolves them through SetLayoutById. The
// pipeline layouts that name the same set layout id therefore share one VkDescriptorSetLayout.
typedef struct {
    uint64_t id;
    uint32_t nsets, npush;
    uint64_t sets[kMaxSets];
    VkPushConstantRange push[4];
    VkPipelineLayout handle;
} Layout;

// One captured pipeline, graphics or compute. stage[i] and hash[i] belong together, the hash being
// 16 characters and a terminator that name the SPIR-V to load. The create-info structs are held by
// value while reading and get their pointers in MakePipeline, because the array these live in can
// still move.
typedef struct {
    uint64_t id, layout;
    int compute;
    uint32_t flags, nstages, stage[kMaxStages];
    char hash[kMaxStages][17];
    uint32_t nbind, nattr;
    VkVertexInputBindingDescription binds[4];
    VkVertexInputAttributeDescription attrs[16];
    VkPipelineInputAssemblyStateCreateInfo ia;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineDepthStencilStateCreateInfo ds;
    VkPipelineColorBlendStateCreateInfo cb;
    VkPipelineColorBlendAttachmentState blends[8];
    uint32_t ndynamic;
    VkDynamicState dynamic[16];
    uint32_t viewMask, ncolor;
    VkFormat color[8], depth, stencil;
    int firstBind;   // presents before its first bind; -1 never bound
    VkPipeline handle;
} Pipeline;

// These tables are filled by ReadCapture and searched by id afterwards. The two layout tables are
// fixed arrays, so pointers into them stay good; pipelines is reallocated as it grows.
static SetLayout setLayouts[64];
static Layout layouts[64];
static Pipeline* pipelines;
static int nSetLayouts, nLayouts, nPipelines;
static const char* captureDir;
// extNames owns the text that extPtrs points at. The pointer array is what the device creation
// takes, so both have to last until the device is made.
static char extNames[64][128];
static const char* extPtrs[64];
static int nExt;
// The head of the feature chain: the core features sit in it directly, and FeatureChain links the
// captured extension structs behind it.
static VkPhysicalDeviceFeatures2 features2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
// Each slot holds one Vulkan feature struct as raw bytes: the sType and pNext header followed by
// the captured body. Keeping them untyped lets the capture carry feature structs this program has
// no type for.
static unsigned char featureStructs[16][1024];
static int nFeatureStructs;

// Turns pairs of hex digits into bytes, so "ab01" gives 0xAB, 0x01. It stops at the end of the
// text, and a trailing newline stops it too because a terminator follows. Bytes past the text are
// left as they were, which is why the callers zero the destination first.
static void Hex(const char* hex, void* out, size_t bytes) {
    unsigned char* p = out;
    for (size_t i = 0; i < bytes && hex[2 * i] && hex[2 * i + 1]; ++i) sscanf(hex + 2 * i, "%2hhx", &p[i]);
}

// The pointer returned holds until the next NewPipeline, which may move the array. An id that
// isn't in the capture gives NULL.
static Pipeline* PipelineById(uint64_t id) {
    for (int i = 0; i < nPipelines; ++i)
        if (pipelines[i].id == id) return &pipelines[i];
    return NULL;
}

static SetLayout* SetLayoutById(uint64_t id) {
    for (int i = 0; i < nSetLayouts; ++i)
        if (setLayouts[i].id == id) return &setLayouts[i];
    return NULL;
}

static Layout* LayoutById(uint64_t id) {
    for (int i = 0; i < nLayouts; ++i)
        if (layouts[i].id == id) return &layouts[i];
    return NULL;
}

// The device's extensions and features, as the engine made it (the last device it made). True
// when it read a line of another record into `line`.
static int ReadDevice(FILE* f, char* line, size_t size) {
    // Each device record starts from nothing, so a later device in the capture replaces the
    // earlier one instead of adding to it.
    nExt = 0;
    nFeatureStructs = 0;
    memset(&features2.features, 0, sizeof features2.features);
    // The record ends in one of three ways: at its "core" line, at a blank line or the end of the
    // file, or at a line of another kind. In the last case that line is already consumed from the
    // file, so the return value of 1 tells ReadCapture to use it before reading on.
    while (fgets(line, (int)size, f)) {
        char word[16];
        if (sscanf(line, "%15s", word) != 1) break;
        if (!strcmp(word, "ext") && nExt < 64) {
            sscanf(line, "ext %127s", extNames[nExt]);
            extPtrs[nExt] = extNames[nExt];
            ++nExt;
        } else if (!strcmp(word, "feat") && nFeatureStructs < 16) {
            int type;
            // Skips past the type number to the space before the hex text. With "feat 7 0100" and
            // its newline, hex + 1 is "0100" plus the newline, 5 characters; less the newline that
            // is 4 digits, so Hex below is asked for 2 bytes.
            char* hex = strchr(line + 5, ' ');
            sscanf(line, "feat %d", &type);
            VkBaseOutStructure* s = (VkBaseOutStructure*)featureStructs[nFeatureStructs++];
            // Clearing the whole slot leaves pNext null for FeatureChain to fill and leaves
            // features the captured text doesn't reach switched off.
            memset(s, 0, 1024);
            s->sType = (VkStructureType)type;
            // The body goes in right after the sType and pNext header, so the engine's own pointer
            // values never enter the chain.
            Hex(hex + 1, (char*)s + sizeof(VkBaseOutStructure), (strlen(hex + 1) - 1) / 2);
        } else if (!strcmp(word, "core")) {
            Hex(line + 5, &features2.features, sizeof features2.features);
            return 0;
        } else {
            return 1;
        }
    }
    return 0;
}

// Reads the header line and then the n "b" lines that follow it, leaving the file at the next
// record.
static void ReadSetLayout(FILE* f, const char* line) {
    SetLayout* s = &setLayouts[nSetLayouts++];
    unsigned long long id;
    sscanf(line, "setlayout %llu %u %u", &id, &s->flags, &s->n);
    s->id = id;
    char buf[256];
    for (uint32_t i = 0; i < s->n && fgets(buf, sizeof buf, f); ++i) {
        Binding* b = &s->b[i < kMaxBindings ? i : kMaxBindings - 1];
        sscanf(buf, "b %u %u %u %u %u %u", &b->binding, &b->type, &b->count, &b->stages, &b->immutable, &b->flags);
    }
    if (s->n > kMaxBindings) s->n = kMaxBindings;
}

// The whole record is one line: id, set count, the set ids, push range count, then three numbers a
// range. "layout 5 2 11 12 1 16 0 64" gives id 5, sets 11 and 12, and one range with stage flags
// 16, offset 0, size 64.
static void ReadLayout(const char* line) {
    Layout* l = &layouts[nLayouts++];
    const char* p = line + 7;
    int used;
    unsigned long long id;
    // %n stores how many characters this call consumed without counting as a conversion. Adding it
    // to p moves on to the next number, which is how the variable-length lists in the readers
    // below are walked too.
    sscanf(p, "%llu %u%n", &id, &l->nsets, &used);
    l->id = id;
    p += used;
    for (uint32_t i = 0; i < l->nsets; ++i, p += used) {
        sscanf(p, "%llu%n", &id, &used);
        l->sets[i] = id;
    }
    sscanf(p, "%u%n", &l->npush, &used);
    p += used;
    for (uint32_t i = 0; i < l->npush && i < 4; ++i, p += used)
        sscanf(p, "%u %u %u%n", &l->push[i].stageFlags, &l->push[i].offset, &l->push[i].size, &used);
}

// The line holds two counted lists one after the other: bindings of three numbers, then attributes
// of four. The second count can't be found until the first list has been walked, so the order of
// the two loops is fixed by the format.
static void ReadVertexInput(Pipeline* g, const char* p) {
    int used;
    sscanf(p, "vi %u%n", &g->nbind, &used);
    p += used;
    for (uint32_t i = 0; i < g->nbind; ++i, p += used)
        sscanf(p, "%u %u %u%n", &g->binds[i].binding, &g->binds[i].stride, (unsigned*)&g->binds[i].inputRate, &used);
    sscanf(p, "%u%n", &g->nattr, &used);
    p += used;
    for (uint32_t i = 0; i < g->nattr; ++i, p += used)
        sscanf(p, "%u %u %u %u%n", &g->attrs[i].location, &g->attrs[i].binding, (unsigned*)&g->attrs[i].format,
               &g->attrs[i].offset, &used);
}

static void ReadBlend(Pipeline* g, const char* p) {
    int used;
    unsigned logicEnable, logic, n;
    sscanf(p, "cb %u %u %u%n", &logicEnable, &logic, &n, &used);
    p += used;
    // Assigning a fresh struct zeroes what the capture line doesn't give: the blend constants are
    // 0 and pAttachments is null until MakePipeline points it at blends.
    g->cb = (VkPipelineColorBlendStateCreateInfo){VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    g->cb.logicOpEnable = logicEnable;
    g->cb.logicOp = (VkLogicOp)logic;
    g->cb.attachmentCount = n;
    for (uint32_t i = 0; i < n && i < 8; ++i, p += used) {
        VkPipelineColorBlendAttachmentState* a = &g->blends[i];
        sscanf(p, "%u %u %u %u %u %u %u %u%n", &a->blendEnable, (unsigned*)&a->srcColorBlendFactor,
               (unsigned*)&a->dstColorBlendFactor, (unsigned*)&a->colorBlendOp, (unsigned*)&a->srcAlphaBlendFactor,
               (unsigned*)&a->dstAlphaBlendFactor, (unsigned*)&a->alphaBlendOp, &a->colorWriteMask, &used);
    }
}

// Handles one state line, picked by its two-letter tag; a line with an unknown tag changes
// nothing. A state with no line in the capture stays all zero from NewPipeline, its sType
// included.
static void ReadState(Pipeline* g, const char* line) {
    const char* p = line;
    int used;
    if (!strncmp(p, "vi ", 3)) ReadVertexInput(g, p);
    if (!strncmp(p, "ia ", 3)) {
        g->ia = (VkPipelineInputAssemblyStateCreateInfo){VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        sscanf(p, "ia %u %u", (unsigned*)&g->ia.topology, &g->ia.primitiveRestartEnable);
    }
    if (!strncmp(p, "rs ", 3)) {
        VkPipelineRasterizationStateCreateInfo* r = &g->rs;
        *r = (VkPipelineRasterizationStateCreateInfo){VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        sscanf(p, "rs %u %u %u %u %u %u %f %f %f %f", &r->depthClampEnable, &r->rasterizerDiscardEnable,
               (unsigned*)&r->polygonMode, &r->cullMode, (unsigned*)&r->frontFace, &r->depthBiasEnable,
               &r->depthBiasConstantFactor, &r->depthBiasClamp, &r->depthBiasSlopeFactor, &r->lineWidth);
    }
    if (!strncmp(p, "ms ", 3)) {
        g->ms = (VkPipelineMultisampleStateCreateInfo){VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        sscanf(p, "ms %u %u %f %u", (unsigned*)&g->ms.rasterizationSamples, &g->ms.sampleShadingEnable,
               &g->ms.minSampleShading, &g->ms.alphaToCoverageEnable);
    }
    if (!strncmp(p, "ds ", 3)) {
        // The stencil faces and the depth bounds aren't on the line and stay zero, which for the
        // stencil operations means keep.
        g->ds = (VkPipelineDepthStencilStateCreateInfo){VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
        sscanf(p, "ds %u %u %u %u %u", &g->ds.depthTestEnable, &g->ds.depthWriteEnable, (unsigned*)&g->ds.depthCompareOp,
               &g->ds.depthBoundsTestEnable, &g->ds.stencilTestEnable);
    }
    if (!strncmp(p, "cb ", 3)) ReadBlend(g, p);
    if (!strncmp(p, "dy ", 3)) {
        sscanf(p, "dy %u%n", &g->ndynamic, &used);
        p += used;
        for (uint32_t i = 0; i < g->ndynamic && i < 16; ++i, p += used) sscanf(p, "%u%n", (unsigned*)&g->dynamic[i], &used);
    }
    if (!strncmp(p, "ri ", 3)) {
        // The colour formats come after their count, and the depth and stencil formats close the
        // line. A format of 0 is VK_FORMAT_UNDEFINED and stands for no attachment, which DrawOnce
        // tests for depth.
        sscanf(p, "ri %u %u%n", &g->viewMask, &g->ncolor, &used);
        p += used;
        for (uint32_t i = 0; i < g->ncolor && i < 8; ++i, p += used) sscanf(p, "%u%n", (unsigned*)&g->color[i], &used);
        sscanf(p, "%u %u", (unsigned*)&g->depth, (unsigned*)&g->stencil);
    }
}

static Pipeline* NewPipeline(void) {
    static int cap;
    if (nPipelines == cap) {
        // The room goes 256, 512, 1024 and so on. A realloc may move the array, so a Pipeline
        // pointer mustn't be held across another call, and the choice of what to draw is kept as
        // indices.
        cap = cap ? cap * 2 : 256;
        pipelines = realloc(pipelines, (size_t)cap * sizeof *pipelines);
    }
    Pipeline* p = &pipelines[nPipelines++];
    memset(p, 0, sizeof *p);
    // 0 can't mean "never bound", since it is the value for a pipeline bound before the first
    // present.
    p->firstBind = -1;
    return p;
}

// Reads a graphics record from its "gfx" line through to the line that starts with "end". Stage
// lines are stored here, and the fixed state goes line by line to ReadState.
static void ReadGraphics(FILE* f, const char* line) {
    Pipeline* g = NewPipeline();
    unsigned long long id, layout;
    sscanf(line, "gfx %llu %u %llu %u", &id, &g->flags, &layout, &g->nstages);
    g->id = id;
    g->layout = layout;
    char buf[1024];
    uint32_t stage = 0;
    while (fgets(buf, sizeof buf, f) && strncmp(buf, "end", 3)) {
        // A nonzero spec count ends the program: without the constant values the pipeline would be
        // built from other code than the engine's, and its time would say nothing about the
        // engine's.
        unsigned spec = 0;
        if (!strncmp(buf, "stage ", 6) && stage < kMaxStages) {
            sscanf(buf, "stage %u %16s", &g->stage[stage], g->hash[stage]);
            ++stage;
        } else if (sscanf(buf, "spec %u", &spec) == 1 && spec) {
            fprintf(stderr, "pipeline %llu has specialization constants: the floor doesn't give them\n", id);
            exit(1);
        } else {
            ReadState(g, buf);
        }
    }
    // The count from the header line gives way to the number of stages stored, so loops over
    // nstages don't reach an empty slot.
    g->nstages = stage;
}

// Loads the tables in file order. A "bind" line looks its pipeline up at once, so it counts only
// when the pipeline's own record came earlier in the file.
static void ReadCapture(const char* dir) {
    char path[1024], line[16384];
    snprintf(path, sizeof path, "%s/capture.txt", dir);
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(1);
    }
    int pushed = 0;   // a line read ahead by ReadDevice
    // When ReadDevice left a line of another record in the buffer, the test short-circuits and no
    // new line is fetched over it.
    while (pushed || fgets(line, sizeof line, f)) {
        pushed = 0;
        unsigned long long id, layout;
        unsigned presents, flags, spec = 0;
        char hash[17];
        if (!strncmp(line, "device ", 7)) {
            pushed = ReadDevice(f, line, sizeof line);
            continue;
        } else if (!strncmp(line, "setlayout ", 10)) {
            ReadSetLayout(f, line);
        } else if (!strncmp(line, "layout ", 7)) {
            ReadLayout(line);
        } else if (!strncmp(line, "gfx ", 4)) {
            ReadGraphics(f, line);
        } else if (sscanf(line, "comp %llu %u %llu %16s %u", &id, &flags, &layout, hash, &spec) >= 4) {
            // The spec count is the optional fifth number; without it spec keeps the 0 set at the
            // top of the loop. Here a nonzero count gives a message and the pipeline is kept.
            if (spec) fprintf(stderr, "compute pipeline %llu has specialization constants\n", id);
            Pipeline* c = NewPipeline();
            c->id = id, c->flags = flags, c->layout = layout, c->compute = 1, c->nstages = 1;
            c->stage[0] = VK_SHADER_STAGE_COMPUTE_BIT;
            memcpy(c->hash[0], hash, 17);
        } else if (sscanf(line, "bind %llu %u", &id, &presents) == 2) {
            Pipeline* p = PipelineById(id);
            // The first bind wins. With "bind 12 0" followed by "bind 12 3", firstBind stays 0 and
            // pipeline 12 belongs to the first frame.
            if (p && p->firstBind < 0) p->firstBind = (int)presents;
        }
    }
    fclose(f);
}

// ---- what each program declares: the image type behind each (set, binding)

typedef struct {
    // dim, depth, arrayed, ms and format are the raw operands of the SPIR-V image type. ViewType
    // and StorageFormat turn them into Vulkan's values.
    uint32_t set, binding, dim, depth, arrayed, ms, format, found;
} ImageUse;

// The caller frees the words. n counts 32-bit words, not bytes, so ModuleOf multiplies it by 4 for
// codeSize.
static uint32_t* ReadWords(const char* hash, size_t* n) {
    return ReadSpirv(captureDir, hash, n);
}

// The image type a variable at (set, binding) points to, through arrays and sampled images.
static int ImageOf(const uint32_t* w, size_t n, uint32_t set, uint32_t binding, ImageUse* use) {
    // The fourth word of a SPIR-V header is the id bound: every id in the module is below it, so
    // it sizes the three tables indexed by id. A program too short to have one gets a bound of 0
    // and nothing is found.
    const uint32_t bound = n > 3 ? w[3] : 0;
    // Both tables store the decoration plus 1, so that the zero from calloc means "not decorated"
    // and isn't confused with set 0 or binding 0.
    uint32_t* setOf = calloc(bound, 4);
    uint32_t* bindingOf = calloc(bound, 4);
    uint32_t** def = calloc(bound, sizeof *def);
    // The instructions start after the five header words. An instruction's first word has the
    // opcode in its low half and its length in words in its high half: 0x00040047 is opcode 71, 4
    // words long.
    for (size_t i = 5; i < n;) {
        uint32_t op = w[i] & 0xFFFF, len = w[i] >> 16;
        // A length of 0 would keep i in place and loop forever.
        if (len == 0) break;
        if (op == 71 && len >= 4 && w[i + 1] < bound) {   // OpDecorate
            if (w[i + 2] == 34) setOf[w[i + 1]] = w[i + 3] + 1;
            if (w[i + 2] == 33) bindingOf[w[i + 1]] = w[i + 3] + 1;
        }
        // Type declarations carry their result id in word 1, while a variable has its type there
        // and its own id in word 2, hence the two separate tests. Other kinds aren't recorded, so
        // a walk that reaches one of them ends.
        if ((op == 25 || op == 27 || op == 28 || op == 29 || op == 32) && w[i + 1] < bound) def[w[i + 1]] = (uint32_t*)&w[i];
        if (op == 59 && len >= 4 && w[i + 2] < bound) def[w[i + 2]] = (uint32_t*)&w[i];
        i += len;
    }
    int found = 0;
    for (uint32_t id = 0; id < bound && !found; ++id) {
        // Several variables may share a set and binding. One that doesn't lead to an image leaves
        // found at 0, and the search goes on to the next.
        if (!def[id] || (def[id][0] & 0xFFFF) != 59 || setOf[id] != set + 1 || bindingOf[id] != binding + 1) continue;
        uint32_t type = def[id][1];
        // Follows the type down one step a turn. An array of sampled images goes pointer, array,
        // sampled image, image, which is 4 of the 8 steps allowed. The limit also ends a walk
        // through types that refer to each other in a circle.
        for (int depth = 0; depth < 8 && type < bound && def[type]; ++depth) {
            uint32_t* t = def[type];
            uint32_t op = t[0] & 0xFFFF;
            if (op == 32) type = t[3];                     // pointer
            else if (op == 28 || op == 29 || op == 27) type = t[2];   // arrays, sampled image
            else if (op == 25) {
                // Word 2 is the sampled component type and word 7 tells sampled from storage use;
                // neither is needed, as the descriptor type already tells the use.
                use->dim = t[3], use->depth = t[4], use->arrayed = t[5], use->ms = t[6], use->format = t[8];
                found = 1;
                break;
            } else break;
        }
    }
    free(setOf);
    free(bindingOf);
    free(def);
    return found;
}

// ---- stand-in resources

static Buffer zeros;
static VkSampler plainSampler, compareSampler;

typedef struct {
    VkImageViewType type;
    VkFormat format;
    uint32_t samples;
    Image image;
    VkBufferView texel;
} StandIn;
static StandIn standIns[64];
static int nStandIns;

// The numbers are SPIR-V's image formats. A storage image's view has to match the format its
// program declares, so the declared one is used where it is listed; 0, for no declared format,
// ends in the RGBA8 default.
static VkFormat StorageFormat(uint32_t spirv) {
    switch (spirv) {
    case 1: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case 2: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case 3: return VK_FORMAT_R32_SFLOAT;
    case 4: return VK_FORMAT_R8G8B8A8_UNORM;
    case 6: return VK_FORMAT_R32G32_SFLOAT;
    case 7: return VK_FORMAT_R16G16_SFLOAT;
    case 9: return VK_FORMAT_R16_SFLOAT;
    case 21: return VK_FORMAT_R32G32B32A32_UINT;
    case 33: return VK_FORMAT_R32_UINT;
    case 24: return VK_FORMAT_R32_SINT;
    default: return VK_FORMAT_R8G8B8A8_UNORM;
    }
}

// Dimension and arrayed flag together pick the view: dim 3 with arrayed 1 gives a cube array. Dim
// 1 and the dimensions not tested for come out as 2D, multisampled images included.
static VkImageViewType ViewType(const ImageUse* u) {
    if (u->dim == 0) return u->arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    if (u->dim == 2) return VK_IMAGE_VIEW_TYPE_3D;
    if (u->dim == 3) return u->arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    return u->arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
}

static Image MakeStandInImage(VkImageViewType type, VkFormat format, uint32_t samples, int storage) {
    const int depth = format == VK_FORMAT_D32_SFLOAT;
    // A cube view needs 6 layers and a cube array a multiple of 6, so the array gets two cubes.
    // The plain arrays get 4 layers, and the other types have to stay at 1.
    uint32_t layers = type == VK_IMAGE_VIEW_TYPE_CUBE ? 6 : type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY ? 12
                      : (type == VK_IMAGE_VIEW_TYPE_2D_ARRAY || type == VK_IMAGE_VIEW_TYPE_1D_ARRAY) ? 4 : 1;
    Image m = {0};
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = type == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D
                   : (type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_1D_ARRAY) ? VK_IMAGE_TYPE_1D
                                                                                            : VK_IMAGE_TYPE_2D;
    // Vulkan allows cube views only on an image created with this flag.
    ii.flags = layers >= 6 && ii.imageType == VK_IMAGE_TYPE_2D && (type == VK_IMAGE_VIEW_TYPE_CUBE || type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY)
                   ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    ii.format = format;
    // The unused dimensions have to be 1: a 1D image is 4 x 1 x 1, a 2D one 4 x 4 x 1 and a 3D one
    // 4 x 4 x 4.
    ii.extent = (VkExtent3D){4, ii.imageType == VK_IMAGE_TYPE_1D ? 1 : 4, ii.imageType == VK_IMAGE_TYPE_3D ? 4 : 1};
    ii.mipLevels = 1;
    ii.arrayLayers = layers;
    ii.samples = (VkSampleCountFlagBits)samples;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | (storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
    CHECK(vkCreateImage(dev, &ii, NULL, &m.image));
    VkMemoryRequirements r;
    vkGetImageMemoryRequirements(dev, m.image, &r);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = r.size;
    ai.memoryTypeIndex = MemoryType(r.memoryTypeBits, 0);
    CHECK(vkAllocateMemory(dev, &ai, NULL, &m.memory));
    CHECK(vkBindImageMemory(dev, m.image, m.memory, 0));
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = m.image;
    vi.viewType = type;
    vi.format = format;
    vi.subresourceRange = (VkImageSubresourceRange){depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
    CHECK(vkCreateImageView(dev, &vi, NULL, &m.view));
    return m;
}

static StandIn* StandInFor(VkDescriptorType type, const ImageUse* use, int found) {
    VkImageViewType view = found ? ViewType(use) : VK_IMAGE_VIEW_TYPE_2D;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    if (type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE || type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER)
        format = StorageFormat(found ? use->format : 0);
    else if (type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)
        format = VK_FORMAT_R32G32B32A32_SFLOAT;
    else if (found && use->depth == 1)
        format = VK_FORMAT_D32_SFLOAT;
    const int texel = type == VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER || type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER;
    // Whatever number of samples the engine used, a multisampled declaration gets 4, since the
    // SPIR-V type says just that there are several.
    const uint32_t samples = found && use->ms ? 4 : 1;
    for (int i = 0; i < nStandIns; ++i)
        if (standIns[i].type == view && standIns[i].format == format && standIns[i].samples == samples &&
            (standIns[i].texel != VK_NULL_HANDLE) == texel)
            return &standIns[i];
    StandIn* s = &standIns[nStandIns++];
    memset(s, 0, sizeof *s);
    s->type = view, s->format = format, s->samples = samples;
    // Texel buffers are views into the shared zeroed buffer, so that buffer has to exist before
    // the first descriptor is written. The view covers the first 64 KB of its 1 MB.
    if (texel) {
        VkBufferViewCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO};
        bi.buffer = zeros.buffer;
        bi.format = format;
        bi.range = 65536;
        CHECK(vkCreateBufferView(dev, &bi, NULL, &s->texel));
    } else {
        s->image = MakeStandInImage(view, format, samples, type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
    }
    return s;
}

static void MakeSamplers(void) {
    VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    si.magFilter = si.minFilter = VK_FILTER_LINEAR;
    si.maxLod = 16.0f;
    CHECK(vkCreateSampler(dev, &si, NULL, &plainSampler));
    // The same create info is used a second time with comparison switched on, so both samplers
    // filter alike.
    si.compareEnable = VK_TRUE;
    si.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    CHECK(vkCreateSampler(dev, &si, NULL, &compareSampler));
}

// ---- the objects the engine made, made again

static void MakeSetLayout(SetLayout* s) {
    // The arrays are local, which is enough: Vulkan reads them during the create call.
    // MakeSamplers has to have run, because plainSampler is copied into the immutable slots.
    VkDescriptorSetLayoutBinding b[kMaxBindings];
    VkDescriptorBindingFlags flags[kMaxBindings];
    VkSampler immutable[kMaxBindings];
    for (uint32_t i = 0; i < s->n; ++i) {
        immutable[i] = plainSampler;
        // An immutable sampler is given just where the binding has one descriptor. For an array
        // Vulkan would read as many samplers as the count from this pointer, and there is one
        // behind it; arrays get NULL and are written like ordinary samplers.
        b[i] = (VkDescriptorSetLayoutBinding){s->b[i].binding, (VkDescriptorType)s->b[i].type, s->b[i].count,
                                              s->b[i].stages, s->b[i].immutable && s->b[i].count == 1 ? &immutable[i] : NULL};
        flags[i] = s->b[i].flags;
    }
    // The flags run parallel to the bindings, one for each. They carry the update-after-bind and
    // variable-count settings a bindless binding needs.
    VkDescriptorSetLayoutBindingFlagsCreateInfo fi = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    fi.bindingCount = s->n;
    fi.pBindingFlags = flags;
    VkDescriptorSetLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.pNext = &fi;
    ci.flags = s->flags;
    ci.bindingCount = s->n;
    ci.pBindings = b;
    CHECK(vkCreateDescriptorSetLayout(dev, &ci, NULL, &s->handle));
}

// Makes a pipeline layout from the captured ids, making the set layouts it names on the way. One
// already made for another pipeline layout is used again.
static void MakeLayout(Layout* l) {
    VkDescriptorSetLayout sets[kMaxSets];
    for (uint32_t i = 0; i < l->nsets; ++i) {
        SetLayout* s = SetLayoutById(l->sets[i]);
        if (!s->handle) MakeSetLayout(s);
        sets[i] = s->handle;
    }
    VkPipelineLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = l->nsets;
    ci.pSetLayouts = sets;
    ci.pushConstantRangeCount = l->npush;
    ci.pPushConstantRanges = l->push;
    CHECK(vkCreatePipelineLayout(dev, &ci, NULL, &l->handle));
}

// Reads the program from the capture directory and wraps it in a module. The words can be freed
// right after, since Vulkan doesn't refer to them once the create call returns.
static VkShaderModule ModuleOf(const char* hash) {
    size_t n;
    uint32_t* w = ReadWords(hash, &n);
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = n * 4;
    ci.pCode = w;
    VkShaderModule m;
    CHECK(vkCreateShaderModule(dev, &ci, NULL, &m));
    free(w);
    return m;
}

// Rebuilds one captured pipeline, its layout first if no earlier pipeline needed it. The result is
// kept in p->handle for DrawOnce.
static void MakePipeline(Pipeline* p) {
    Layout* l = LayoutById(p->layout);
    if (!l->handle) MakeLayout(l);
    VkPipelineShaderStageCreateInfo stages[kMaxStages];
    for (uint32_t i = 0; i < p->nstages; ++i) {
        stages[i] = (VkPipelineShaderStageCreateInfo){VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[i].stage = (VkShaderStageFlagBits)p->stage[i];
        stages[i].module = ModuleOf(p->hash[i]);
        stages[i].pName = "main";
    }
    if (p->compute) {
        VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        ci.flags = p->flags;
        ci.stage = stages[0];
        ci.layout = l->handle;
        CHECK(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &ci, NULL, &p->handle));
    } else {
        VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        vi.vertexBindingDescriptionCount = p->nbind;
        vi.pVertexBindingDescriptions = p->binds;
        vi.vertexAttributeDescriptionCount = p->nattr;
        vi.pVertexAttributeDescriptions = p->attrs;
        VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        // One viewport and one scissor are announced without values, so the captured dynamic state
        // has to include both; SetDynamicState then supplies them.
        vp.viewportCount = vp.scissorCount = 1;
        VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
        dy.dynamicStateCount = p->ndynamic;
        dy.pDynamicStates = p->dynamic;
        // The engine renders without render pass objects, so the attachment formats and view mask
        // reach the pipeline through this struct in pNext.
        VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        ri.viewMask = p->viewMask;
        ri.colorAttachmentCount = p->ncolor;
        ri.pColorAttachmentFormats = p->color;
        ri.depthAttachmentFormat = p->depth;
        ri.stencilAttachmentFormat = p->stencil;
        // The pointer is set here and not while reading, because NewPipeline could have moved the
        // struct and left it pointing at the old memory.
        p->cb.pAttachments = p->blends;
        VkGraphicsPipelineCreateInfo ci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        ci.pNext = &ri;
        ci.flags = p->flags;
        ci.stageCount = p->nstages;
        ci.pStages = stages;
        ci.pVertexInputState = &vi;
        ci.pInputAssemblyState = &p->ia;
        ci.pViewportState = &vp;
        ci.pRasterizationState = &p->rs;
        ci.pMultisampleState = &p->ms;
        ci.pDepthStencilState = &p->ds;
        ci.pColorBlendState = &p->cb;
        ci.pDynamicState = &dy;
        ci.layout = l->handle;
        CHECK(vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &ci, NULL, &p->handle));
    }
    // Modules are needed only while the pipeline is being created, so they can go even though the
    // programs' machine code is made later, at the first draw.
    for (uint32_t i = 0; i < p->nstages; ++i) vkDestroyShaderModule(dev, stages[i].module, NULL);
}

// ---- descriptors: every binding of a pipeline's sets written with stand-ins

static VkDescriptorPool descriptorPool;

static void MakeDescriptorPool(void) {
    VkDescriptorPoolSize sizes[11];
    // The loop covers descriptor types 0 to 10, from samplers to input attachments, the same range
    // WriteBinding tests against.
    for (int t = 0; t < 11; ++t) sizes[t] = (VkDescriptorPoolSize){(VkDescriptorType)t, 8192};
    VkDescriptorPoolCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    ci.flags = VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
    // Sets are allocated for each draw and not given back, so this bounds the run: at 3 sets a
    // pipeline, 85 pipelines use 255 of the 256.
    ci.maxSets = 256;
    ci.poolSizeCount = 11;
    ci.pPoolSizes = sizes;
    CHECK(vkCreateDescriptorPool(dev, &ci, NULL, &descriptorPool));
}

// The image type any of the pipeline's programs declares at (set, binding).
static int ImageUseOf(const Pipeline* p, uint32_t set, uint32_t binding, ImageUse* use) {
    // The programs are read from disk again at each call, and the first stage that declares an
    // image at this place decides. Stages that share a binding have to agree on its type anyway.
    for (uint32_t i = 0; i < p->nstages; ++i) {
        size_t n;
        uint32_t* w = ReadWords(p->hash[i], &n);
        int found = ImageOf(w, n, set, binding, use);
        free(w);
        if (found) return 1;
    }
    return 0;
}

static void WriteBinding(const Pipeline* p, VkDescriptorSet set, uint32_t setIndex, const Binding* b) {
    const VkDescriptorType type = (VkDescriptorType)b->type;
    // A binding of 1 gets 1 descriptor and a bindless one of 1024 gets 16.
    const uint32_t count = b->count < kBindlessWritten ? b->count : kBindlessWritten;
    VkDescriptorImageInfo images[kBindlessWritten];
    VkDescriptorBufferInfo buffers[kBindlessWritten];
    VkBufferView texels[kBindlessWritten];
    ImageUse use = {0};
    const int found = ImageUseOf(p, setIndex, b->binding, &use);
    StandIn* s = type <= VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER && type != VK_DESCRIPTOR_TYPE_SAMPLER
                     ? StandInFor(type, &use, found) : NULL;
    for (uint32_t i = 0; i < count; ++i) {
        const int depth = s && s->format == VK_FORMAT_D32_SFLOAT;
        images[i] = (VkDescriptorImageInfo){depth ? compareSampler : plainSampler, s ? s->image.view : VK_NULL_HANDLE,
                                            VK_IMAGE_LAYOUT_GENERAL};
        buffers[i] = (VkDescriptorBufferInfo){zeros.buffer, 0, 65536};
        texels[i] = s ? s->texel : VK_NULL_HANDLE;
    }
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = b->binding;
    w.descriptorCount = count;
    w.descriptorType = type;
    // All three arrays are passed whatever the type; Vulkan reads the one that belongs to
    // descriptorType and ignores the others.
    w.pImageInfo = images;
    w.pBufferInfo = buffers;
    w.pTexelBufferView = texels;
    if (type > VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT) return;   // acceleration structures and the like: none given
    if (type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT) return;
    vkUpdateDescriptorSets(dev, 1, &w, 0, NULL);
}

// Allocates new sets for this draw, writes all their bindings and binds them with the pipeline's
// layout. Writing comes before binding, since a set without update-after-bind bindings mustn't
// change once it is bound.
static void BindSets(VkCommandBuffer cmd, const Pipeline* p) {
    const Layout* l = LayoutById(p->layout);
    VkDescriptorSet sets[kMaxSets];
    // Vulkan wants exactly one offset for each dynamic descriptor across all the sets. One dynamic
    // uniform buffer in set 0 and an array of 2 dynamic storage buffers in set 1 make ndynamic 3,
    // all with offset 0.
    uint32_t dynamicOffsets[64] = {0}, ndynamic = 0;
    for (uint32_t i = 0; i < l->nsets; ++i) {
        const SetLayout* s = SetLayoutById(l->sets[i]);
        // Gives the size of a set's variable-count binding, matching the most WriteBinding fills.
        // It has no effect on a layout without such a binding.
        uint32_t variable = kBindlessWritten;
        VkDescriptorSetVariableDescriptorCountAllocateInfo vi = {
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO};
        vi.descriptorSetCount = 1;
        vi.pDescriptorCounts = &variable;
        VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        ai.pNext = &vi;
        ai.descriptorPool = descriptorPool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &s->handle;
        CHECK(vkAllocateDescriptorSets(dev, &ai, &sets[i]));
        for (uint32_t b = 0; b < s->n; ++b) {
            WriteBinding(p, sets[i], i, &s->b[b]);
            if (s->b[b].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC || s->b[b].type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC)
                ndynamic += s->b[b].count;
        }
    }
    const VkPipelineBindPoint point = p->compute ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
    // A layout without sets is skipped, as Vulkan doesn't accept a set count of 0 here.
    if (l->nsets) vkCmdBindDescriptorSets(cmd, point, l->handle, 0, l->nsets, sets, ndynamic, dynamicOffsets);
    // Static storage makes these bytes zero. The source pointer isn't moved by the range's offset,
    // which makes no difference while all of them are equal.
    static const unsigned char pushed[256];
    for (uint32_t i = 0; i < l->npush; ++i)
        vkCmdPushConstants(cmd, l->handle, l->push[i].stageFlags, l->push[i].offset, l->push[i].size, pushed);
}

// ---- the draws

typedef struct {
    VkFormat format;
    uint32_t samples;
    Image image;
} Target;
static Target targets[32];
static int nTargets;

// Returns a window-sized attachment of this format and sample count, made at the first request.
// Later draws asking for the same pair get the same image, which is why DrawOnce ends with a
// barrier.
static VkImageView TargetView(VkFormat format, uint32_t samples) {
    for (int i = 0; i < nTargets; ++i)
        if (targets[i].format == format && targets[i].samples == samples) return targets[i].image.view;
    Target* t = &targets[nTargets++];
    t->format = format, t->samples = samples;
    // Decides both the usage and the view's aspect. A depth format missing from this list would be
    // made as a colour attachment.
    const int depth = format == VK_FORMAT_D32_SFLOAT || format == VK_FORMAT_D16_UNORM || format == VK_FORMAT_D24_UNORM_S8_UINT ||
                      format == VK_FORMAT_D32_SFLOAT_S8_UINT;
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = format;
    ii.extent = (VkExtent3D){kWidth, kHeight, 1};
    ii.mipLevels = ii.arrayLayers = 1;
    ii.samples = (VkSampleCountFlagBits)samples;
    ii.usage = depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    CHECK(vkCreateImage(dev, &ii, NULL, &t->image.image));
    VkMemoryRequirements r;
    vkGetImageMemoryRequirements(dev, t->image.image, &r);
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    ai.allocationSize = r.size;
    ai.memoryTypeIndex = MemoryType(r.memoryTypeBits, 0);
    CHECK(vkAllocateMemory(dev, &ai, NULL, &t->image.memory));
    CHECK(vkBindImageMemory(dev, t->image.image, t->image.memory, 0));
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = t->image.image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = (VkImageSubresourceRange){depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    CHECK(vkCreateImageView(dev, &vi, NULL, &t->image.view));
    return t->image.view;
}

// Goes by the pipeline's own list, since state that isn't declared dynamic is fixed in the
// pipeline and shouldn't be set here. The values are fixed ones, not the engine's.
static void SetDynamicState(VkCommandBuffer cmd, const Pipeline* p) {
    VkViewport viewport = {0, 0, kWidth, kHeight, 0, 1};
    VkRect2D scissor = {{0, 0}, {kWidth, kHeight}};
    for (uint32_t i = 0; i < p->ndynamic; ++i) {
        switch (p->dynamic[i]) {
        case VK_DYNAMIC_STATE_VIEWPORT: vkCmdSetViewport(cmd, 0, 1, &viewport); break;
        case VK_DYNAMIC_STATE_SCISSOR: vkCmdSetScissor(cmd, 0, 1, &scissor); break;
        case VK_DYNAMIC_STATE_CULL_MODE: vkCmdSetCullMode(cmd, VK_CULL_MODE_BACK_BIT); break;
        case VK_DYNAMIC_STATE_FRONT_FACE: vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE); break;
        case VK_DYNAMIC_STATE_DEPTH_BIAS: vkCmdSetDepthBias(cmd, 0, 0, 0); break;
        default: break;
        }
    }
}

// One draw (or dispatch) with the pipeline into targets of its formats, every target cleared.
static void DrawOnce(VkCommandBuffer cmd, const Pipeline* p) {
    if (p->compute) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p->handle);
        BindSets(cmd, p);
        // A single workgroup is enough to make the program run, and so be compiled.
        vkCmdDispatch(cmd, 1, 1, 1);
        return;
    }
    VkImageView views[8];
    // A record without an "ms" line has 0 here and is drawn with 1 sample. The targets take the
    // pipeline's count because attachments and pipeline have to match.
    const uint32_t samples = p->ms.rasterizationSamples ? p->ms.rasterizationSamples : 1;
    for (uint32_t i = 0; i < p->ncolor; ++i) views[i] = TargetView(p->color[i], samples);
    BeginTargets(cmd, kWidth, kHeight, views, (int)p->ncolor, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                 p->depth ? TargetView(p->depth, samples) : VK_NULL_HANDLE, VK_IMAGE_LAYOUT_GENERAL,
                 VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p->handle);
    BindSets(cmd, p);
    SetDynamicState(cmd, p);
    VkDeviceSize offsets[4] = {0};
    // The four entries match the most bindings a Pipeline holds, all at offset 0 of the same
    // buffer. Every vertex thus reads zeros, whatever the attribute formats and strides are.
    VkBuffer buffers[4] = {zeros.buffer, zeros.buffer, zeros.buffer, zeros.buffer};
    if (p->nbind) vkCmdBindVertexBuffers(cmd, 0, p->nbind, buffers, offsets);
    // The draw isn't indexed even for pipelines the engine used with an index buffer; the pipeline
    // and its programs are the same either way.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    vkCmdEndRendering(cmd);
    // Draws with equal formats write the same targets, so each one's writes are finished and
    // visible before the next command starts.
    VkMemoryBarrier b = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0, NULL, 0,
                         NULL);
}

// Every stand-in image in the general layout, as the descriptors say.
static void StandInLayouts(VkCommandBuffer cmd) {
    for (int i = 0; i < nStandIns; ++i) {
        if (!standIns[i].image.image) continue;
        VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = standIns[i].image.image;
        b.subresourceRange = (VkImageSubresourceRange){
            standIns[i].format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0,
            VK_REMAINING_ARRAY_LAYERS};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL,
                             1, &b);
    }
}

// ---- the window and the start

static VkPhysicalDeviceFeatures2* FeatureChain(void) {
    // next points at the pNext field to fill, beginning with the head's own. Two captured structs
    // give features2, struct 0, struct 1, NULL. It has to run after ReadCapture and before the
    // device is made.
    void** next = &features2.pNext;
    for (int i = 0; i < nFeatureStructs; ++i) {
        *next = featureStructs[i];
        next = (void**)&((VkBaseOutStructure*)featureStructs[i])->pNext;
    }
    *next = NULL;
    // As the engine makes its device: without robust buffer access, which adds a bounds check to
    // every buffer read the programs compile to. The stand-ins' zeros keep every index at 0.
    if (getenv("KX_FLOOR_ROBUST")) features2.features.robustBufferAccess = VK_TRUE;
    return &features2;
}

// Hands the extension lists over through globals, which have to be set before StartVulkan. main
// takes a return value of 0 as failure.
static int StartDevice(void) {
    static const char* const instanceExt[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    instanceExtensions = instanceExt;
    instanceExtensionCount = 2;
    int swapchain = 0;
    for (int i = 0; i < nExt; ++i) swapchain |= !strcmp(extPtrs[i], VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    // A captured device may have been made without the swapchain extension, but this program
    // always presents, so it is added when the list lacks it.
    if (!swapchain) extPtrs[nExt++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    deviceExtensions = extPtrs;
    deviceExtensionCount = (uint32_t)nExt;
    return StartVulkan(FeatureChain());
}

static Window MakeWindow(Display* d) {
    XSetWindowAttributes a = {0};
    // The loop below waits for MapNotify, which X sends only to a client that selected structure
    // events. Without this mask it would never end.
    a.event_mask = StructureNotifyMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWEventMask, &a);
    XMapWindow(d, w);
    for (XEvent e;;) {
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    return w;
}

static int CompareHashes(const void* a, const void* b) { return strcmp((const char*)a, (const char*)b); }

// The pipelines drawn and their distinct programs, with a hash over the programs' hashes sorted:
// the benchmark checks the engine's first frame had the same.
static void SayWhatIsDrawn(const int* chosen, int n) {
    // Sized for the worst case of three different programs for each pipeline. The extra row keeps
    // the request above zero.
    char (*hashes)[17] = calloc((size_t)n * kMaxStages + 1, 17);
    int nh = 0;
    for (int i = 0; i < n; ++i)
        for (uint32_t s = 0; s < pipelines[chosen[i]].nstages; ++s) {
            // A program is counted once however many pipelines use it: two pipelines sharing a
            // vertex program, each with a fragment program of its own, print as 2 pipelines and 3
            // spirv.
            int seen = 0;
            for (int j = 0; j < nh; ++j) seen |= !strcmp(hashes[j], pipelines[chosen[i]].hash[s]);
            if (!seen) memcpy(hashes[nh++], pipelines[chosen[i]].hash[s], 17);
        }
    // Folding the characters below depends on their order, so the hashes are sorted first. Two
    // runs with the same programs then print the same number even if they made their pipelines in
    // another order.
    qsort(hashes, (size_t)nh, 17, CompareHashes);
    uint64_t h = 1469598103934665603ull;
    for (int j = 0; j < nh; ++j)
        for (int c = 0; c < 16; ++c) h = (h ^ (unsigned char)hashes[j][c]) * 1099511628211ull;
    printf("pipelines %d spirv %d %016llx\n", n, nh, (unsigned long long)h);
    free(hashes);
}

static double NowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// The present as the engine finds it: through the loader's vkGetInstanceProcAddr looked up with
// dlsym, so the launch benchmark's swap shim notes it the same way.
static PFN_vkQueuePresentKHR PresentFunction(void) {
    // Each lookup goes through the function the one before returned, as the shim's wrapping needs:
    // its dlsym hands out a wrapped vkGetInstanceProcAddr, that a wrapped vkGetDeviceProcAddr, and
    // that the present that notes the clock. If a step gives nothing, the directly linked function
    // is used. The library isn't closed, so the pointer stays valid.
    void* loader = dlopen("libvulkan.so.1", RTLD_NOW);
    PFN_vkGetInstanceProcAddr gipa = loader ? (PFN_vkGetInstanceProcAddr)dlsym(loader, "vkGetInstanceProcAddr") : NULL;
    PFN_vkGetDeviceProcAddr gdpa = gipa ? (PFN_vkGetDeviceProcAddr)gipa(instance, "vkGetDeviceProcAddr") : NULL;
    PFN_vkQueuePresentKHR present = gdpa ? (PFN_vkQueuePresentKHR)gdpa(dev, "vkQueuePresentKHR") : NULL;
    return present ? present : vkQueuePresentKHR;
}

static void SubmitAndWait(VkCommandBuffer cmd) {
    VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    CHECK(vkQueueSubmit(queue, 1, &si, VK_NULL_HANDLE));
    // Waiting for the whole queue stands in for a fence. Compiling happens on the queue's thread,
    // so the caller's timing has to run to here to include it.
    CHECK(vkQueueWaitIdle(queue));
}

// The chosen pipelines made, drawn with once each and a window image presented after them.
static void FirstFrame(VkSwapchainKHR swapchain, const int* chosen, int n, int each) {
    // Two spans are measured: making the pipelines, and everything from there until the present
    // returns, which includes acquiring the image and recording.
    const double start = NowMs();
    for (int i = 0; i < n; ++i) MakePipeline(&pipelines[chosen[i]]);
    const double made = NowMs();
    VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore acquired, drawn;
    CHECK(vkCreateSemaphore(dev, &si, NULL, &acquired));
    CHECK(vkCreateSemaphore(dev, &si, NULL, &drawn));
    uint32_t index = 0;
    CHECK(vkAcquireNextImageKHR(dev, swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE, &index));
    // Goes in as the room in the array and comes out as the number of images written.
    uint32_t count = 8;
    VkImage images[8];
    CHECK(vkGetSwapchainImagesKHR(dev, swapchain, &count, images));
    VkCommandBuffer cmd = Begin();
    StandInLayouts(cmd);
    if (each) {   // each draw submitted alone and waited for: what each program's compile takes
        // What was recorded so far is submitted and waited for on its own, so the first draw's
        // time doesn't include it.
        CHECK(vkEndCommandBuffer(cmd));
        SubmitAndWait(cmd);
        for (int i = 0; i < n; ++i) {
            const double t = NowMs();
            cmd = Begin();
            DrawOnce(cmd, &pipelines[chosen[i]]);
            CHECK(vkEndCommandBuffer(cmd));
            SubmitAndWait(cmd);
            printf("draw %llu %.0f ms\n", (unsigned long long)pipelines[chosen[i]].id, NowMs() - t);
        }
        // The commands for the window image below need an open command buffer in both modes.
        cmd = Begin();
    }
    // With each set, the draws have already run, so this loop is passed over; otherwise all draws
    // go into the one submission that also clears the window image.
    for (int i = 0; i < n && !each; ++i) DrawOnce(cmd, &pipelines[chosen[i]]);
    // Coming from the undefined layout drops the image's old contents, which is fine because the
    // clear covers all of it. The clear needs the transfer layout and the present its own, hence
    // the two changes around it.
    SwapLayout(cmd, images[index], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue grey = {{0.5f, 0.5f, 0.5f, 1.0f}};
    VkImageSubresourceRange all = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &grey, 1, &all);
    SwapLayout(cmd, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    CHECK(vkEndCommandBuffer(cmd));
    // The wait covers all stages, so nothing in this submission, the draws included, starts before
    // the image is acquired. The present in turn waits for the drawn semaphore.
    VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &drawn;
    CHECK(vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE));
    VkPresentInfoKHR pi = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &drawn;
    pi.swapchainCount = 1;
    pi.pSwapchains = &swapchain;
    pi.pImageIndices = &index;
    CHECK(PresentFunction()(queue, &pi));
    // Taken as soon as the present returns, before the queue is waited for, so the idle wait at
    // the end isn't part of the time.
    const double shown = NowMs();
    printf("made %.0f ms, drawn and shown %.0f ms\n", made - start, shown - made);
    printf("First frame\n");
    // Output to a pipe is buffered, so without the flush a program waiting for the "First frame"
    // line would see it only at exit.
    fflush(stdout);
    // The frame's work may still be running, and the process shouldn't end under it.
    CHECK(vkQueueWaitIdle(queue));
}

// Whether `id` is in the comma-separated list (every id without a list).
static int Listed(const char* list, uint64_t id) {
    if (!list || !*list) return 1;
    // strtoull stops at the comma, and the step goes to just after it: "12,34" compares 12 and
    // then 34. Numbers are compared, not text, so 12 doesn't match 120, and a trailing comma
    // simply ends the list.
    for (const char* p = list; p && *p; p = strchr(p, ',') ? strchr(p, ',') + 1 : NULL)
        if (strtoull(p, NULL, 10) == id) return 1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vk_first_frame_floor CAPTURE_DIR [PRESENTS]\n");
        return 2;
    }
    captureDir = argv[1];
    const int presents = argc > 2 ? atoi(argv[2]) : 1;
    ReadCapture(captureDir);
    // The extra element keeps the size above zero when the capture holds no pipelines.
    int* chosen = malloc((size_t)(nPipelines + 1) * sizeof *chosen);
    int n = 0;
    const char* only = getenv("KX_FLOOR_ONLY");
    // With the default of 1, a pipeline with firstBind 0 is chosen, while one with 1 belongs to a
    // later frame and one with -1 was never bound. Indices are kept in capture order, which is
    // also the order of making and drawing.
    for (int i = 0; i < nPipelines; ++i)
        if (pipelines[i].firstBind >= 0 && pipelines[i].firstBind < presents && Listed(only, pipelines[i].id)) chosen[n++] = i;
    // Tested before the display is opened, so a wrong directory or list ends the run without a
    // window or device.
    if (n == 0) {
        fprintf(stderr, "the capture binds no pipeline before present %d\n", presents);
        return 1;
    }
    SayWhatIsDrawn(chosen, n);
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    if (!StartDevice()) return 1;
    Window w = MakeWindow(d);
    VkXlibSurfaceCreateInfoKHR xi = {VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    xi.dpy = d;
    xi.window = w;
    VkSurfaceKHR surface;
    CHECK(vkCreateXlibSurfaceKHR(instance, &xi, NULL, &surface));
    VkSurfaceCapabilitiesKHR caps;
    VkPresentModeKHR mode;
    const VkSwapchainKHR swapchain = WindowSwapchain(surface, kWidth, kHeight, 1, &caps, &mode);
    if (!swapchain) {
        fprintf(stderr, "the swapchain couldn't be made\n");
        return 1;
    }
    // One buffer stands behind uniform, storage, texel and vertex reads, so it has to be created
    // with all those uses. It is made once the device exists and before FirstFrame, where the
    // first descriptors refer to it.
    zeros = MakeBuffer(1 << 20, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                    VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                                    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    memset(zeros.mapped, 0, 1 << 20);
    // The samplers and the pool have to be there before FirstFrame: MakeSetLayout copies a sampler
    // into the immutable slots and BindSets allocates from the pool.
    MakeSamplers();
    MakeDescriptorPool();
    // Setting the variable to any value, even an empty one, turns on the separate draws.
    FirstFrame(swapchain, chosen, n, getenv("KX_FLOOR_EACH") != NULL);
    return 0;
}
