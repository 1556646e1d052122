// The layers check: every quoted include of the engine, the executables and the tests names a
// header of the including file's own library or of a library it uses, as engine/CMakeLists.txt
// lists them (the configure writes them to the layers file this test reads).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchTree.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    if (text == "-") return out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        if (!part.empty()) out.push_back(part);
    return out;
}

// The libraries, where their files live and what each may include.
class Layers {
public:
    // Lines "NAME FOLDER USED,... FILE,..." ("-" for an empty list). The executables (apps/) sit
    // above every library.
    explicit Layers(std::istream& lines) {
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name, folder, uses, files;
            if (!(fields >> name >> folder >> uses >> files)) continue;
            uses_[name] = Split(uses, ',');
            const std::vector<std::string> listed = Split(files, ',');
            if (listed.empty()) {
                whole_folders_[folder] = name;
            } else {
                shared_folders_.insert(folder);
                for (const std::string& f : listed) files_[folder + "/" + f] = name;
            }
            if (folder.rfind("engine/", 0) == 0) test_folders_["tests/" + name] = name;
        }
        for (const auto& [name, uses] : uses_) uses_["apps"].push_back(name);
        whole_folders_["apps"] = "apps";
    }

    bool Empty() const { return uses_.empty(); }
    // The folders of the engine's libraries.
    std::vector<std::string> Folders() const {
        std::set<std::string> folders(shared_folders_.begin(), shared_folders_.end());
        for (const auto& [folder, name] : whole_folders_)
            if (folder.starts_with("engine/")) folders.insert(folder);
        return {folders.begin(), folders.end()};
    }

    // The library a file of the tree belongs to ("" for none); `shared` tells whether the file lies
    // in a folder whose files are listed one by one.
    std::string Owner(const std::string& path, bool* shared = nullptr) const {
        if (shared) *shared = false;
        if (auto it = files_.find(path); it != files_.end()) return it->second;
        const std::string folder = fs::path(path).parent_path().generic_string();
        if (shared_folders_.count(folder)) {
            if (shared) *shared = true;
            return "";
        }
        for (const auto* table : {&whole_folders_, &test_folders_})
            for (const auto& [prefix, name] : *table)
                if (path.rfind(prefix + "/", 0) == 0) return name;
        return "";
    }

    // Whether `user` may include a header of `owner`: the same library, or one it reaches
    // through its uses.
    bool Uses(const std::string& user, const std::string& owner) const {
        if (user == owner) return true;
        std::set<std::string> seen;
        std::vector<std::string> open{user};
        while (!open.empty()) {
            const std::string next = open.back();
            open.pop_back();
            auto it = uses_.find(next);
            if (it == uses_.end()) continue;
            for (const std::string& used : it->second) {
                if (used == owner) return true;
                if (seen.insert(used).second) open.push_back(used);
            }
        }
        return false;
    }

private:
    std::map<std::string, std::vector<std::string>> uses_;
    std::map<std::string, std::string> files_;          // listed files of shared folders
    std::set<std::string> shared_folders_;
    std::map<std::string, std::string> whole_folders_;  // folder -> library
    std::map<std::string, std::string> test_folders_;   // tests/<library> -> library
};

// The name of a line's quoted include ("" for any other line): `#  include "a/b.h"` gives a/b.h.
std::string QuotedInclude(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return {};
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || line[at] != '"') return {};
    const size_t end = line.find('"', at + 1);
    return end == std::string::npos ? std::string() : line.substr(at + 1, end - at - 1);
}

bool IsSource(const fs::path& p) {
    const std::string e = p.extension().string();
    return e == ".h" || e == ".hpp" || e == ".cpp" || e == ".c" || e == ".inl";
}

// A folder's insides, for its own files alone: the state behind its face (NetworkImpl.h,
// XrState.h) and its helpers (NavigationDetail.h).
bool IsInsideHeader(const std::string& header) {
    for (const char* end : {"Impl.h", "State.h", "Detail.h"})
        if (header.size() > std::strlen(end) && header.ends_with(end)) return true;
    return false;
}
bool IsTest(const std::string& name) { return name.starts_with("tests/"); }
// Whether `file` lies in the folder of `header` (or below it).
bool WithinFolderOf(const std::string& file, const std::string& header) {
    const std::string folder = fs::path(header).parent_path().generic_string() + "/";
    return file.starts_with(folder);
}

// Every include of the tree under `root` that goes against the layers, one message each naming
// both files; and every file of a shared folder that no library lists.
std::vector<std::string> CheckTree(const fs::path& root, const Layers& layers) {
    std::vector<std::string> faults;
    std::vector<fs::path> files;
    for (const char* top : {"engine", "apps", "tests"}) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / top, ec); !ec && it != fs::end(it); it.increment(ec))
            if (it->is_regular_file() && IsSource(it->path())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string name = fs::relative(file, root).generic_string();
        bool shared = false;
        const std::string user = layers.Owner(name, &shared);
        if (user.empty()) {
            if (shared) faults.push_back(name + " is in no library's file list (engine/" +
                                         fs::path(name).parent_path().filename().string() + "/CMakeLists.txt)");
            continue;
        }
        std::ifstream in(file);
        int number = 0;
        for (std::string line; std::getline(in, line);) {
            ++number;
            const std::string named = QuotedInclude(line);
            if (named.empty()) continue;
            // Quoted includes look beside the file first, then in engine/.
            fs::path target = file.parent_path() / named;
            if (!fs::exists(target)) target = root / "engine" / named;
            if (!fs::exists(target)) continue;  // generated or third-party
            const std::string header = fs::relative(fs::weakly_canonical(target), fs::weakly_canonical(root)).generic_string();
            if (!IsTest(name) && IsInsideHeader(header) && !WithinFolderOf(name, header))
                faults.push_back(name + ":" + std::to_string(number) + " includes " + header + ", the inside of " +
                                 fs::path(header).parent_path().generic_string());
            const std::string owner = layers.Owner(header);
            if (owner.empty() || layers.Uses(user, owner)) continue;
            const std::string why = layers.Uses(owner, user) ? "a library above kx_" + user
                                                             : "a library kx_" + user + " doesn't use";
            faults.push_back(name + ":" + std::to_string(number) + " (kx_" + user + ") includes " + header +
                             " (kx_" + owner + "), " + why);
        }
    }
    return faults;
}

// A small tree on disk for the checker's own cases.
class TinyTree : public ScratchTree {
protected:
    TinyTree() : ScratchTree("kx_layers_") {}
    std::vector<std::string> Check() {
        std::istringstream lines(
            "platform engine/platform - -\n"
            "core engine/core platform Log.h,Log.cpp\n"
            "app engine/core core,scene App.h,App.cpp\n"
            "scene engine/scene core -\n"
            "audio engine/audio core -\n");
        return CheckTree(root_, Layers(lines));
    }
};

TEST_F(TinyTree, NamesEveryIncludeThatGoesUpOrSideways) {
    Write("engine/platform/Os.h", "");
    Write("engine/core/Log.h", "#include \"platform/Os.h\"\n");
    Write("engine/core/Log.cpp", "#include \"core/Log.h\"\n#include <vector>\n#include \"core/App.h\"\n");
    Write("engine/core/App.h", "#include \"scene/Scene.h\"\n#include \"core/Log.h\"\n");
    Write("engine/core/App.cpp", "#include \"core/App.h\"\n#include \"audio/Mixer.h\"\n");
    Write("engine/scene/Scene.h", "  #  include \"core/Log.h\"\n#include \"Helper.h\"\n");
    Write("engine/scene/Helper.h", "#include \"generated/Table.h\"\n");
    Write("engine/audio/Mixer.h", "#include \"scene/Scene.h\"\n");
    Write("apps/main.cpp", "#include \"core/App.h\"\n#include \"audio/Mixer.h\"\n");
    Write("tests/scene/SceneTest.cpp", "#include \"scene/Scene.h\"\n#include \"core/App.h\"\n");
    Write("tests/core/TempFolder.h", "#include \"core/Log.h\"\n");
    Write("tests/app/AppTest.cpp", "#include \"../core/TempFolder.h\"\n#include \"core/App.h\"\n");
    Write("tests/platform/OsTest.cpp", "#include \"../core/TempFolder.h\"\n");
    Write("tests/e2e/RunTest.cpp", "#include \"core/App.h\"\n");  // runs the executables: no library

    const std::vector<std::string> faults = Check();
    const std::vector<std::string> expected{
        "engine/audio/Mixer.h:1 (kx_audio) includes engine/scene/Scene.h (kx_scene), a library kx_audio doesn't use",
        "engine/core/App.cpp:2 (kx_app) includes engine/audio/Mixer.h (kx_audio), a library kx_app doesn't use",
        "engine/core/Log.cpp:3 (kx_core) includes engine/core/App.h (kx_app), a library above kx_core",
        "tests/platform/OsTest.cpp:1 (kx_platform) includes tests/core/TempFolder.h (kx_core), a library above "
        "kx_platform",
        "tests/scene/SceneTest.cpp:2 (kx_scene) includes engine/core/App.h (kx_app), a library above kx_scene",
    };
    EXPECT_EQ(faults, expected);
}

// A folder's insides are its own: another folder's file including them is named, a test's isn't.
TEST_F(TinyTree, NamesAnIncludeOfAnotherFoldersInsides) {
    Write("engine/core/Log.h", "");
    Write("engine/scene/SceneImpl.h", "#include \"core/Log.h\"\n");
    Write("engine/scene/Scene.cpp", "#include \"scene/SceneImpl.h\"\n");
    Write("engine/audio/Mixer.cpp", "#include \"scene/SceneImpl.h\"\n");
    Write("tests/scene/SceneTest.cpp", "#include \"scene/SceneImpl.h\"\n");
    Write("engine/scene/TileState.h", "");
    Write("engine/core/App.cpp", "#include \"scene/TileState.h\"\n");
    const std::vector<std::string> faults = Check();
    const std::vector<std::string> expected{
        "engine/audio/Mixer.cpp:1 includes engine/scene/SceneImpl.h, the inside of engine/scene",
        "engine/audio/Mixer.cpp:1 (kx_audio) includes engine/scene/SceneImpl.h (kx_scene), a library kx_audio "
        "doesn't use",
        "engine/core/App.cpp:1 includes engine/scene/TileState.h, the inside of engine/scene",
    };
    EXPECT_EQ(faults, expected);
}

TEST_F(TinyTree, NamesAFileOfASharedFolderThatNoLibraryLists) {
    Write("engine/core/Log.h", "");
    Write("engine/core/Stray.cpp", "#include \"core/Log.h\"\n");
    Write("engine/scene/Anything.h", "");  // a folder of one library owns all its files
    EXPECT_EQ(Check(), std::vector<std::string>{
                           "engine/core/Stray.cpp is in no library's file list (engine/core/CMakeLists.txt)"});
}

TEST(Layers, EveryIncludeOfTheTreeStaysWithinItsLibraryAndTheOnesItUses) {
    std::ifstream lines(KX_LAYERS_FILE);
    ASSERT_TRUE(lines) << KX_LAYERS_FILE;
    const Layers layers(lines);
    ASSERT_FALSE(layers.Empty());
    // The layers file is this tree's: every folder of engine/ with sources belongs to a library
    // (a folder of none would go unchecked), and every library's folder is there.
    for (const auto& entry : fs::directory_iterator(fs::path(KX_SOURCE_DIR) / "engine")) {
        if (!entry.is_directory()) continue;
        const std::string folder = "engine/" + entry.path().filename().string();
        for (const auto& file : fs::recursive_directory_iterator(entry.path()))
            if (file.is_regular_file() && IsSource(file.path())) {
                const std::string name = fs::relative(file.path(), KX_SOURCE_DIR).generic_string();
                bool shared = false;
                EXPECT_TRUE(!layers.Owner(name, &shared).empty() || shared) << folder << " is no library's folder";
                break;
            }
    }
    for (const std::string& folder : layers.Folders())
        EXPECT_TRUE(fs::is_directory(fs::path(KX_SOURCE_DIR) / folder)) << folder << " is named in the layers file but missing";
    for (const std::string& fault : CheckTree(KX_SOURCE_DIR, layers)) ADD_FAILURE() << fault;
}

} // namespace
