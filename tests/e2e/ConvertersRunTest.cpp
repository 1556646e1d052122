// Foreign models and edited clips in real runs: a level's sidecar clips played headless, the
// viewer build converting an OBJ through Assimp into its cache once, and the installed Blender
// converting .blend and .fbx files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Count;
using e2e::Has;
using e2e::Result;

namespace {

// A .glb of the JSON document and one binary chunk.
void WriteGlb(const fs::path& file, const nlohmann::json& gltf, const std::string& bin) {
    std::string json = gltf.dump();
    while (json.size() % 4) json += ' ';
    std::string data = bin;
    while (data.size() % 4) data += '\0';
    auto u32 = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    std::string glb = "glTF";
    u32(glb, 2);
    u32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + data.size()));
    u32(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    u32(glb, static_cast<uint32_t>(data.size()));
    glb += std::string("BIN\0", 4) + data;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << glb;
}

// A level with the node "Lift" at 0.5 m and its own clip "Rise" taking it 1 m up in 1 s.
void WriteLiftLevel(const fs::path& file) {
    const std::vector<float> times = {0.0f, 1.0f};
    const std::vector<float> places = {0.0f, 0.5f, 0.0f, 0.0f, 1.5f, 0.0f};
    std::string bin(reinterpret_cast<const char*>(times.data()), 8);
    bin.append(reinterpret_cast<const char*>(places.data()), 24);
    nlohmann::json gltf = {{"asset", {{"version", "2.0"}}}, {"scene", 0}};
    gltf["scenes"] = {{{"nodes", {0}}}};
    gltf["nodes"] = {{{"name", "Lift"}, {"translation", {0.0, 0.5, 0.0}}}};
    gltf["buffers"] = {{{"byteLength", bin.size()}}};
    gltf["bufferViews"] = {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 8}},
                           {{"buffer", 0}, {"byteOffset", 8}, {"byteLength", 24}}};
    gltf["accessors"] = {{{"bufferView", 0}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}, {"min", {0}}, {"max", {1}}},
                         {{"bufferView", 1}, {"componentType", 5126}, {"count", 2}, {"type", "VEC3"}}};
    gltf["animations"] = {{{"name", "Rise"},
                           {"samplers", {{{"input", 0}, {"output", 1}}}},
                           {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}}}};
    WriteGlb(file, gltf, bin);
}

// The sidecar: "Rise" 3 m up with its times out of order, "Spin", a nameless clip and "Ghost"
// of an unknown node.
std::string LiftSidecar() {
    const nlohmann::json clips = {
        {{"name", "Rise"}, {"tracks", {{{"node", "Lift"}, {"times", {1, 0}}, {"t", {{0, 3.5, 0}, {0, 0.5, 0}}}}}}},
        {{"name", "Spin"}, {"tracks", {{{"node", "Lift"}, {"times", {0, 2}}, {"r", {{0, 0, 0, 1}, {0, 1, 0, 0}}}}}}},
        {{"tracks", {{{"node", "Lift"}, {"times", {0}}, {"t", {{0, 9, 0}}}}}}},
        {{"name", "Ghost"}, {"tracks", {{{"node", "Nobody"}, {"times", {0}}, {"t", {{0, 9, 0}}}}}}}};
    return nlohmann::json{{"quillmoor_anims", 1}, {"clips", clips}}.dump(1);
}

class EditedClipsRun : public e2e::ScratchTest {
protected:
    EditedClipsRun() : ScratchTest("kx_edited_clips_") {}
};

// Three loads of one level in one run: the sidecar is read at the first, answered from memory at
// the second, and read again after it was touched.
TEST_F(EditedClipsRun, TheSidecarsClipsPlayInTheLevelAndItIsReadOncePerChange) {
    const fs::path level = root_ / "work" / "lift.glb";
    WriteLiftLevel(level);
    e2e::Put(root_ / "work" / "lift.anims.json", LiftSidecar());
    const fs::path mark = root_ / "work" / "loads.txt";
    const std::string script = R"lua(
local function marked(name) return os.execute("test -e '" .. MARK .. name .. "'") end
local function mark(name) os.execute("touch '" .. MARK .. name .. "'") end
local loads = marked('2') and '2' or (marked('1') and '1' or '')
if loads == '' then
    print('clips', table.concat(animations(), ','))
    print('rise', tostring(crossfade('Rise', 0, false)))
    after(1.5, function()
        print('lift', string.format('%.2f', find('Lift').position.z))
        mark(1)
        restart()
    end)
elseif loads == '1' then
    mark(2)
    os.execute("touch -d '+10 seconds' " .. SIDECAR)
    after(0.1, function() restart() end)
else
    after(0.1, function() quit() end)
end
)lua";
    e2e::Put(root_ / "work" / "lift.lua", "local MARK = '" + mark.string() + "'\nlocal SIDECAR = '" +
                                              (root_ / "work" / "lift.anims.json").string() + "'\n" + script);
    const Result r = RunProcess(e2e::Bin(), {level.string(), "--server", "--script", (root_ / "work" / "lift.lua").string(),
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    // The level's clips first (the player's body brings its own after them): "Rise" once, then
    // "Spin"; neither the nameless clip nor "Ghost".
    const size_t clips = r.err.find("lua: clips  ");
    ASSERT_NE(clips, std::string::npos) << r.err;
    const std::string listed = r.err.substr(clips, r.err.find('\n', clips) - clips) + ",";
    EXPECT_EQ(listed.rfind("lua: clips  Rise,Spin,", 0), 0u) << listed;
    EXPECT_EQ(Count(listed, "Rise,"), 1u) << listed;
    EXPECT_FALSE(Has(listed, "Ghost")) << listed;
    EXPECT_TRUE(Has(r.err, "lua: rise  true\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: lift  3.50\n")) << r.err;
    EXPECT_EQ(Count(r.err, "[Quillmoor] info  Animations beside " + level.string() + ": 3 edited clips (lift.anims.json)\n"), 2u)
        << r.err;
    const size_t second = r.err.find("Animations beside", r.err.find("Animations beside") + 1);
    EXPECT_GT(second, r.err.find("lua: lift")) << "the second read follows the touch, not the second load";
}

// ---- Converters ----

std::uint64_t Fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

// The cache name the viewer gives a source: path, size and time in 100-ns ticks since 1601.
std::string CacheName(const fs::path& source) {
    struct stat st {};
    ::stat(source.c_str(), &st);
    const long long ticks = static_cast<long long>(st.st_mtim.tv_sec) * 10000000LL + st.st_mtim.tv_nsec / 100 + 116444736000000000LL;
    const std::string key = source.lexically_normal().generic_string() + "|" + std::to_string(st.st_size) + "|" + std::to_string(ticks);
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.glb", static_cast<unsigned long long>(Fnv1a(key)));
    return name;
}

// A 4 x 4 PNG of one colour.
std::string Png(unsigned char r, unsigned char g, unsigned char b);

class ConvertersRun : public e2e::WindowedTest {
protected:
    ConvertersRun() : WindowedTest("kx_converters_") {}
    fs::path Cache() const { return root_ / "cache" / "Quillmoor Model Viewer"; }
    Result View(const std::string& exe, const fs::path& model, const std::string& env) const {
        e2e::RunOptions o;
        o.display = true;
        o.env = "XDG_CACHE_HOME=" + e2e::Quote((root_ / "cache").string()) + " " + env;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait() * 2;
        return RunProcess(e2e::Bin(exe), {"--viewer", model.string(), "--opengl", "--size", "1280", "720", "--screenshot",
                                          (root_ / "work" / "v.png").string(), "--frames", "3"},
                          o);
    }
    // The crate: one material naming its texture by another machine's path; the green texture
    // lies in textures/ beside it.
    fs::path Crate(const fs::path& folder) const {
        e2e::Put(folder / "crate.mtl", "newmtl wood\nKd 1 1 1\nmap_Kd C:\\Work\\old\\tex\\wood.png\n");
        fs::create_directories(folder / "textures");
        std::ofstream(folder / "textures" / "wood.png", std::ios::binary) << Png(20, 210, 30);
        e2e::Put(folder / "crate.obj",
                 "mtllib crate.mtl\nv -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
                 "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nusemtl wood\n"
                 "f 1/1 4/4 3/3 2/2\nf 5/1 6/2 7/3 8/4\nf 1/1 2/2 6/3 5/4\nf 2/1 3/2 7/3 6/4\nf 3/1 4/2 8/3 7/4\nf 4/1 1/2 5/3 8/4\n");
        return folder / "crate.obj";
    }
    int GreenPixels() const {
        const e2e::Picture v = e2e::LoadPicture((root_ / "work" / "v.png").string());
        return v.Find(1, 380).pixels;
    }
};

TEST_F(ConvertersRun, TheViewerBuildConvertsAnObjOnceWithItsTextureFound) {
    // The folder's name has spaces and letters outside ASCII: it reaches the viewer unchanged.
    const fs::path folder = root_ / "work" / "old crates \xc3\xa9t\xc3\xa9";
    const fs::path crate = Crate(folder);
    const Result first = View("quillmoor_viewer", crate, "BLENDER=none");
    const std::string log = first.out + first.err;
    ASSERT_EQ(first.code, 0) << log;
    EXPECT_TRUE(Has(log, "Model viewer: 1 models under " + folder.string())) << log;
    EXPECT_TRUE(Has(log, "Model viewer: crate.obj converted by Assimp (1 meshes, 2 materials, 1 textures, 0 animations)")) << log;
    EXPECT_FALSE(Has(log, "Blender at")) << log;
    const fs::path cached = Cache() / CacheName(crate);
    EXPECT_TRUE(fs::is_regular_file(cached)) << cached;
    for (const auto& entry : fs::directory_iterator(Cache()))
        EXPECT_FALSE(Has(entry.path().filename().string(), ".part.glb")) << entry.path();
    EXPECT_GT(GreenPixels(), 2000) << "the crate shows its green texture";

    const Result second = View("quillmoor_viewer", crate, "BLENDER=none");
    const std::string again = second.out + second.err;
    ASSERT_EQ(second.code, 0) << again;
    EXPECT_FALSE(Has(again, "converted by Assimp")) << again;
    EXPECT_TRUE(Has(again, "Loaded " + cached.string())) << again;
    EXPECT_GT(GreenPixels(), 2000);
}

// Blender's own runs: the files are made by Blender headless, then opened in the viewer.
class BlenderRun : public ConvertersRun {
protected:
    void SetUp() override {
        ConvertersRun::SetUp();
        if (IsSkipped()) return;
        if (std::system("command -v blender > /dev/null 2>&1") != 0) GTEST_SKIP() << "no Blender installed";
        fs::create_directories(Blend().parent_path());
        const std::string make = "import bpy\n"
                                 "bpy.ops.mesh.primitive_cube_add()\n"
                                 "bpy.ops.wm.save_as_mainfile(filepath=r'''" + Blend().string() + "''')\n"
                                 "bpy.ops.export_scene.fbx(filepath=r'''" + Fbx().string() + "''')\n";
        e2e::Put(root_ / "work" / "make.py", make);
        ASSERT_EQ(std::system(("blender -b --factory-startup --python-exit-code 1 --python " +
                               e2e::Quote((root_ / "work" / "make.py").string()) + " > /dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    fs::path Blend() const { return root_ / "work" / "models" / "cube.blend"; }
    fs::path Fbx() const { return root_ / "work" / "models" / "box.fbx"; }
};

TEST_F(BlenderRun, BlenderConvertsInTheFullBuildAndAssimpTakesFbxWithoutIt) {
    for (const fs::path& model : {Blend(), Fbx()}) {
        const Result r = View("quillmoor", model, "");
        const std::string log = r.out + r.err;
        ASSERT_EQ(r.code, 0) << log;
        EXPECT_TRUE(Has(log, "Model viewer: Blender at ")) << log;
        EXPECT_TRUE(Has(log, "Loaded " + (Cache() / CacheName(model)).string())) << log;
        EXPECT_FALSE(Has(log, "converted by Assimp")) << log;
    }
    fs::remove_all(Cache());  // what Blender converted would open from the cache
    const Result fbx = View("quillmoor_viewer", Fbx(), "BLENDER=none");
    EXPECT_TRUE(Has(fbx.out + fbx.err, "Model viewer: box.fbx converted by Assimp")) << fbx.out + fbx.err;
    EXPECT_FALSE(Has(fbx.out + fbx.err, "Blender at")) << fbx.out + fbx.err;
    const Result blend = View("quillmoor", Blend(), "BLENDER=none");
    const std::string log = blend.out + blend.err;
    EXPECT_EQ(blend.code, 0) << log;
    EXPECT_FALSE(Has(log, "Blender at")) << log;
    EXPECT_FALSE(Has(log, "Loaded ")) << "without Blender the .blend can't be opened:\n" << log;
}

// A damaged 4 KB binary FBX: its one node claims 2^31 properties, which Blender's reader makes
// room for before it reads any (a list of 16 GiB).
void WriteDamagedFbx(const fs::path& file) {
    std::string fbx("Kaydara FBX Binary  \0\x1a\0", 23);
    auto u64 = [&fbx](uint64_t v) { fbx.append(reinterpret_cast<const char*>(&v), 8); };
    const uint32_t version = 7500;  // 64-bit node records
    fbx.append(reinterpret_cast<const char*>(&version), 4);
    u64(4096);
    u64(uint64_t(1) << 31);
    u64(0);
    fbx += '\x07';
    fbx += "Objects";
    fbx.resize(4096, '\0');
    e2e::Put(file, fbx);
}

// Stands in for Blender: refuses to run it unless its address space is capped at no more than
// the given limit (so the test can't take the machine), then runs it and writes the cap and
// Blender's peak memory to `record`.
void WriteMeasuringBlender(const fs::path& file, const fs::path& record, uint64_t limit) {
    e2e::Put(file, "#!/usr/bin/env python3\n"
                   "import resource, subprocess, sys\n"
                   "soft = resource.getrlimit(resource.RLIMIT_AS)[0]\n"
                   "if soft == resource.RLIM_INFINITY or soft > " + std::to_string(limit) + ":\n"
                   "    open(r'''" + record.string() + "''', 'w').write('uncapped %d' % soft)\n"
                   "    sys.exit(3)\n"
                   "code = subprocess.call(['blender'] + sys.argv[1:])\n"
                   "peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024\n"
                   "open(r'''" + record.string() + "''', 'w').write('%d %d %d' % (soft, peak, code))\n"
                   "sys.exit(code)\n");
    fs::permissions(file, fs::perms(0755));
}

// A damaged FBX that would take the machine's memory: the converting Blender runs capped, stays
// under the cap, the viewer says why it couldn't convert it and goes on.
TEST_F(BlenderRun, ADamagedFbxRunsOutOfTheConvertersMemoryAndTheViewerGoesOn) {
    const fs::path damaged = root_ / "work" / "models" / "damaged.fbx";
    WriteDamagedFbx(damaged);
    const uint64_t limit = uint64_t(2048) << 20;
    const fs::path blender = root_ / "work" / "blender", record = root_ / "work" / "blender.txt";
    WriteMeasuringBlender(blender, record, limit);
    const Result r = View("quillmoor", damaged, "BLENDER=" + e2e::Quote(blender.string()) + " KX_CONVERTER_MEMORY_MB=2048");
    const std::string log = r.out + r.err;
    EXPECT_EQ(r.code, 0) << log;
    EXPECT_TRUE(Has(log, "Model viewer: " + damaged.string() +
                             ": Blender couldn't convert it (out of memory: it may use 2048 MiB).\n"))
        << log;
    EXPECT_FALSE(Has(log, "Loaded ")) << log;
    unsigned long long cap = 0, peak = 0;
    int code = -1;
    const std::string measured = e2e::Slurp(record);
    ASSERT_EQ(std::sscanf(measured.c_str(), "%llu %llu %d", &cap, &peak, &code), 3) << measured;
    EXPECT_EQ(cap, limit);
    EXPECT_LT(peak, limit);
    EXPECT_EQ(code, 1);
}

std::string Png(unsigned char r, unsigned char g, unsigned char b) {
    // Stored (uncompressed) deflate blocks need no compressor: zlib header, one final block.
    std::string raw;
    for (int y = 0; y < 4; ++y) {
        raw += '\0';
        for (int x = 0; x < 4; ++x) raw += {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    }
    auto be32 = [](std::string& out, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
    };
    uint32_t a = 1, bsum = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        bsum = (bsum + a) % 65521;
    }
    std::string z = "\x78\x01";
    z += '\x01';
    const uint16_t len = static_cast<uint16_t>(raw.size());
    z += static_cast<char>(len & 0xff);
    z += static_cast<char>(len >> 8);
    z += static_cast<char>(~len & 0xff);
    z += static_cast<char>((~len >> 8) & 0xff);
    z += raw;
    be32(z, (bsum << 16) | a);
    auto chunk = [&](const std::string& type, const std::string& data) {
        std::string out;
        be32(out, static_cast<uint32_t>(data.size()));
        const std::string body = type + data;
        out += body;
        uint32_t crc = 0xffffffffu;
        for (unsigned char c : body) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        be32(out, crc ^ 0xffffffffu);
        return out;
    };
    std::string ihdr;
    be32(ihdr, 4);
    be32(ihdr, 4);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

}  // namespace
