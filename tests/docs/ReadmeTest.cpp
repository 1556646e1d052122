// README.md's "What the engine doesn't do" against the engine: its caps are the constants the
// engine refuses past (a generated part), and every name it gives in backticks is one the engine
// knows (an option of the usage text, a script name, or a key, file or variable the engine's
// sources spell out), so a renamed key or a cap changed in the code can't leave it saying what
// isn't so. KX_UPDATE_DOCS=1 (tools/update_docs.sh) rewrites the generated part.
#include "docs/ReadmeParts.h"
#include "docs/ReferenceDocs.h"

#include <gtest/gtest.h>

#include "SourceText.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/ProgramMain.h"
#include "script/ScriptApiList.h"

namespace fs = std::filesystem;

namespace {

// The README's section on what the engine doesn't do, up to the next heading.
std::string ShortfallSection(const std::string& readme) {
    const size_t from = readme.find("\n## What the engine doesn't do");
    if (from == std::string::npos) return "";
    const size_t to = readme.find("\n## ", from + 1);
    return readme.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every string literal of the engine's and the programs' sources, as written between the quotes.
std::set<std::string> SourceLiterals() {
    static const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
    std::set<std::string> found;
    for (const char* folder : {"engine", "apps"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            const std::string text = ReadText(entry.path());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it)
                found.insert((*it)[1]);
        }
    }
    return found;
}

// A backticked name as the engine spells it: "mods.apply()" is "mods.apply", "touch = true" and
// "KX_LEAN=0" the key or variable before the value.
std::string Spelling(std::string name) {
    if (const size_t equals = name.find('='); equals != std::string::npos) name.resize(equals);
    while (!name.empty() && (name.back() == ' ' || name.back() == ')' || name.back() == '(')) name.pop_back();
    return name;
}

// The backticked names of `section` that are none of the engine's own.
std::vector<std::string> UnknownNames(const std::string& section, const std::set<std::string>& literals,
                                      const std::set<std::string>& script_names, const std::string& usage) {
    static const std::regex backticked("`([^`]+)`");
    std::vector<std::string> unknown;
    for (auto it = std::sregex_iterator(section.begin(), section.end(), backticked); it != std::sregex_iterator(); ++it) {
        const std::string name = Spelling((*it)[1]);
        const bool option = name.rfind("--", 0) == 0 && usage.find(name) != std::string::npos;
        if (!option && !literals.count(name) && !script_names.count(name)) unknown.push_back((*it)[1]);
    }
    return unknown;
}

std::set<std::string> ScriptNames() {
    std::set<std::string> names;
    for (const kx::ScriptApiName& n : kx::ListScriptApi()) names.insert(n.table.empty() ? n.name : n.table + "." + n.name);
    return names;
}

} // namespace

TEST(Readme, TheCapsAreTheEnginesOwn) {
    const fs::path file = kSource / "README.md";
    const std::string text = ReadText(file);
    ASSERT_FALSE(text.empty()) << file;
    std::string missing;
    const std::string made = kx::ReplaceGeneratedParts(text, kx::ReadmeParts(), &missing);
    EXPECT_EQ(missing, "") << "parts without their markers in " << file;
    const char* update = std::getenv("KX_UPDATE_DOCS");
    if (update && *update == '1') {
        if (made != text) std::ofstream(file, std::ios::binary | std::ios::trunc) << made;
        GTEST_SKIP() << "rewrote " << file;
    }
    EXPECT_TRUE(made == text) << file << " gives caps the engine no longer has: run tools/update_docs.sh and commit it";
    EXPECT_NE(ShortfallSection(made).find("at most 262,144 entities"), std::string::npos)
        << "the level's caps are written inside the section on what the engine doesn't do";
}

TEST(Readme, EveryNameOfWhatTheEngineDoesntDoIsTheEngines) {
    const std::string section = ShortfallSection(ReadText(kSource / "README.md"));
    ASSERT_FALSE(section.empty());
    const std::set<std::string> literals = SourceLiterals();
    const std::set<std::string> script_names = ScriptNames();
    for (const std::string& name : UnknownNames(section, literals, script_names, kx::UsageText()))
        ADD_FAILURE() << "README.md's \"What the engine doesn't do\" names `" << name
                      << "`, which no option, script name, key or file of the engine is";
    // The check itself: a misspelt key, a script name and an option the engine lacks are found.
    const std::vector<std::string> stale =
        UnknownNames("`hair_gpu` `fluid_collide` `mods.applyall()` `--no-such-option` `KX_LEAN=0`", literals,
                     script_names, kx::UsageText());
    EXPECT_EQ(stale, (std::vector<std::string>{"fluid_collide", "mods.applyall()", "--no-such-option"}));
}

TEST(Readme, CountsAndSizesAreWrittenAsTheReadmeWritesThem) {
    EXPECT_EQ(kx::GroupedCount(999), "999");
    EXPECT_EQ(kx::GroupedCount(262144), "262,144");
    EXPECT_EQ(kx::GroupedCount(1000000), "1,000,000");
    EXPECT_EQ(kx::WholeBytes(1ull << 30), "1 GiB");
    EXPECT_EQ(kx::WholeBytes(512ull << 20), "512 MiB");
}
