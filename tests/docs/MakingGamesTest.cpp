// docs/MAKING_GAMES.md against the engine's own tables: its generated parts are what the tables
// give today, the tables hold every game.json key the manifest reader takes and every callback
// the script host calls, the script API list holds what a level's Lua state holds, and every name
// of it has its arguments (as many as its call form converts), results and meaning.
// KX_UPDATE_DOCS=1 (tools/update_docs.sh) rewrites the file instead of comparing it.
#include "docs/ReferenceDocs.h"

#include <gtest/gtest.h>

#include "SourceText.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <span>
#include <vector>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/GameJson.h"
#include "script/ApiSurface.h"
#include "script/ScriptApiDocs.h"
#include "script/ScriptApiList.h"
#include "script/ScriptCallbacks.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1]);
    return found;
}

// The places of a documented argument list ("a: string, b?: table {x, y}, c: number = 6"), each
// marked optional or not.
std::vector<bool> DocumentedPlaces(const std::string& arguments) {
    std::vector<bool> optional;
    if (arguments.empty()) return optional;
    std::string place;
    int depth = 0;
    auto finish = [&] {
        optional.push_back(place.find("?:") != std::string::npos || place.find(" = ") != std::string::npos);
        place.clear();
    };
    for (char c : arguments) {
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        if (c == ',' && depth == 0) finish();
        else place += c;
    }
    finish();
    return optional;
}

// A call form's places ("sTN": a string, an optional table, an optional number) against the
// documented arguments: as many, and every optional place documented as optional. A form with
// the rest of the arguments ('*') takes what it is given.
void ExpectArgumentsFitTheForm(const std::string& what, const char* form, const kx::ScriptApiDoc* doc) {
    if (!form || !doc || std::string_view(form).find('*') != std::string_view::npos) return;
    const std::vector<bool> places = DocumentedPlaces(doc->arguments);
    ASSERT_EQ(places.size(), std::strlen(form))
        << what << "(" << doc->arguments << ") against the form \"" << form << "\"";
    for (size_t i = 0; i < places.size(); ++i) {
        if (std::isupper(static_cast<unsigned char>(form[i]))) {
            EXPECT_TRUE(places[i]) << what << ": argument " << i + 1 << " is optional (" << doc->arguments << ")";
        }
    }
}

} // namespace

TEST(MakingGames, TheReferenceIsWhatTheEnginesTablesSay) {
    const fs::path file = kSource / "docs" / "MAKING_GAMES.md";
    const std::string text = ReadText(file);
    ASSERT_FALSE(text.empty()) << file;
    std::string missing;
    const std::string made = kx::ReplaceGeneratedParts(text, kx::MakingGamesParts(), &missing);
    EXPECT_EQ(missing, "") << "parts without their markers in " << file;
    const char* update = std::getenv("KX_UPDATE_DOCS");
    if (update && *update == '1') {
        if (made != text) std::ofstream(file, std::ios::binary | std::ios::trunc) << made;
        GTEST_SKIP() << "rewrote " << file;
    }
    EXPECT_TRUE(made == text) << file
                              << " is out of step with the engine's tables (a key, a callback or a script name was "
                                 "added or changed): run tools/update_docs.sh and commit the file";
}

TEST(MakingGames, TheGameJsonTableHoldsEveryKeyTheManifestReaderTakes) {
    const std::string reader = ReadText(kSource / "engine" / "app" / "GameJson.cpp");
    const std::set<std::string> read =
        Matches(reader, std::regex("(?:\\.(?:Text|Flag|Int|Has)|\\.find)\\(\"([a-z_]+)\""));
    ASSERT_GT(read.size(), 15u);
    std::set<std::string> table;
    for (const kx::GameJsonKey& key : kx::GameJsonKeys()) table.insert(key.key);
    for (const std::string& key : read) EXPECT_TRUE(table.count(key)) << key << " is read but not in GameJsonKeys()";
    for (const std::string& key : table) EXPECT_TRUE(read.count(key)) << key << " is listed but never read";
}

namespace {

// Every "on_..." text of the host, of the application, of the destruction system and of the
// world's keeping (which call scripts through the host): the callbacks the engine calls, unless
// a text is the name of a script function or property (input.on_action, Entity.on_ground) or an
// option of a table a script passes (record{on_done = ...}).
std::set<std::string> CallbacksTheEngineNames() {
    std::set<std::string> named, options;
    for (const fs::path& folder :
         {kSource / "engine" / "script", kSource / "engine" / "app", kSource / "engine" / "physics",
          kSource / "engine" / "scene"})
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == ".cpp" && entry.path().filename() != "ScriptCallbacks.cpp") {
                const std::string text = ReadText(entry.path());
                for (const std::string& name : Matches(text, std::regex("\"(on_[a-z_]+)\""))) named.insert(name);
                for (const std::string& name :
                     Matches(text, std::regex("PushOption\\([^,()]+,[^,()]+,\\s*\"(on_[a-z_]+)\"\\)")))
                    options.insert(name);
            }
    std::set<std::string> api;
    for (const kx::ScriptApiName& n : kx::ListScriptApi()) api.insert(n.name);
    std::set<std::string> called;
    for (const std::string& name : named)
        if (!api.count(name) && !options.count(name) && name != "on_foot") called.insert(name);  // on_foot: a camera mode's name
    return called;
}

// What the documented rows say against what the engine calls: a callback called but missing, one
// listed but called nowhere, one called but documented as not called yet.
std::vector<std::string> CallbackTableFaults(std::span<const kx::ScriptCallback> rows,
                                             const std::set<std::string>& called) {
    std::vector<std::string> faults;
    std::set<std::string> listed;
    for (const kx::ScriptCallback& c : rows) {
        listed.insert(c.name);
        const bool not_yet = c.not_yet && *c.not_yet;
        if (!called.count(c.name) && !not_yet) faults.push_back(std::string(c.name) + " is listed but never called");
        if (called.count(c.name) && not_yet)
            faults.push_back(std::string(c.name) + " is called but documented as not called yet (" + c.not_yet + ")");
    }
    for (const std::string& name : called)
        if (!listed.count(name)) faults.push_back(name + " is called but not in ScriptCallbacks()");
    return faults;
}

} // namespace

TEST(MakingGames, TheCallbackTableIsWhatTheHostCalls) {
    const std::set<std::string> called = CallbacksTheEngineNames();
    ASSERT_TRUE(called.count("on_update") && called.count("on_net_message"));
    for (const std::string& fault : CallbackTableFaults(kx::ScriptCallbacks(), called)) ADD_FAILURE() << fault;
    // Each argument a callback is given says its type, and each says when it is called.
    for (const kx::ScriptCallback& c : kx::ScriptCallbacks()) {
        EXPECT_STRNE(c.when, "") << c.name;
        std::stringstream arguments(c.arguments);
        for (std::string argument; std::getline(arguments, argument, ',');)
            EXPECT_NE(argument.find(": "), std::string::npos) << c.name << ": \"" << argument << "\" has no type";
    }
}

// The check itself finds a row made stale: a working callback marked "not called yet", a row
// for a callback nothing calls, and a called one left out.
TEST(MakingGames, TheCallbackCheckFindsStaleRows) {
    const std::set<std::string> called = CallbacksTheEngineNames();
    std::vector<kx::ScriptCallback> rows(kx::ScriptCallbacks().begin(), kx::ScriptCallbacks().end());
    const auto message = std::find_if(rows.begin(), rows.end(), [](const kx::ScriptCallback& c) {
        return std::string_view(c.name) == "on_net_message";
    });
    ASSERT_NE(message, rows.end());
    message->not_yet = "multiplayer isn't built yet";
    rows.push_back({"on_never_fired", "self: Entity", "never"});
    rows.erase(std::find_if(rows.begin(), rows.end(),
                            [](const kx::ScriptCallback& c) { return std::string_view(c.name) == "on_update"; }));
    const std::vector<std::string> faults = CallbackTableFaults(rows, called);
    ASSERT_EQ(faults.size(), 3u) << ::testing::PrintToString(faults);
    EXPECT_NE(faults[0].find("on_net_message is called but documented as not called yet"), std::string::npos);
    EXPECT_NE(faults[1].find("on_never_fired is listed but never called"), std::string::npos);
    EXPECT_NE(faults[2].find("on_update is called but not in ScriptCallbacks()"), std::string::npos);
}

TEST(MakingGames, TheScriptListIsWhatALevelsLuaStateHolds) {
    const std::vector<kx::ScriptApiName> names = kx::ListScriptApi();
    std::map<std::pair<std::string, std::string>, const kx::ScriptApiName*> listed;
    for (const kx::ScriptApiName& n : names) listed[{n.table, n.name}] = &n;
    auto find = [&](const std::string& table, const std::string& name) -> const kx::ScriptApiName* {
        auto it = listed.find({table, name});
        return it == listed.end() ? nullptr : it->second;
    };
    // Every row the host registers is listed, neutral exactly when its body isn't built: the
    // Entity members (a later group's member of a name replaces an earlier one) ...
    std::map<std::string, const kx::ApiMember*> members;
    for (kx::MemberList list : {kx::kEntityMembers, kx::kEntityCuttingMembers, kx::kEntityKnifeMembers,
                                kx::kEntityDestructionMembers, kx::kEntityCharacterMembers, kx::kEntityMotionMembers,
                                kx::kEntityTextureMembers, kx::kEntitySpeechMembers})
        for (const kx::ApiMember& m : list) members[m.name] = &m;
    ASSERT_GT(members.size(), 100u);
    for (const auto& [name, row] : members) {
        const kx::ScriptApiName* n = find("Entity", name);
        ASSERT_NE(n, nullptr) << "Entity." << name;
        const bool method = row->kind == kx::MemberKind::Method;
        EXPECT_EQ(n->kind, method ? kx::ScriptApiName::Kind::Method : kx::ScriptApiName::Kind::Property) << name;
        EXPECT_EQ(n->neutral, method ? row->method == nullptr : row->get == nullptr) << "Entity." << name;
        if (!method) {
            EXPECT_EQ(n->writable, row->kind == kx::MemberKind::ReadWrite) << "Entity." << name;
        }
    }
    // ... and the functions of global tables and the global functions.
    const std::pair<const char*, kx::FunctionList> tables[] = {
        {"input", kx::kInputTable}, {"ui", kx::kUiTable},   {"camera", kx::kCameraTable},
        {"", kx::kWorldFunctions},  {"", kx::kFlowFunctions}, {"", kx::kTimeFunctions},
    };
    for (const auto& [table, functions] : tables) {
        for (const kx::ApiFunction& f : functions) {
            const kx::ScriptApiName* n = find(table, f.name);
            ASSERT_NE(n, nullptr) << table << "." << f.name;
            EXPECT_EQ(n->neutral, f.body == nullptr && f.call == nullptr) << table << "." << f.name;
        }
    }
    // Lua's own libraries stay out; the engine's print (which logs) and its values are in.
    EXPECT_EQ(find("", "pairs"), nullptr);
    EXPECT_EQ(find("string", "format"), nullptr);
    ASSERT_NE(find("", "print"), nullptr);
    EXPECT_FALSE(find("", "print")->neutral);
    ASSERT_NE(find("", "player"), nullptr);
    EXPECT_EQ(find("", "player")->kind, kx::ScriptApiName::Kind::Value);
    EXPECT_NE(find("vec3", "new"), nullptr);
    EXPECT_EQ(find("Entity", "new"), nullptr) << "a type without a constructor has no new";
}

TEST(MakingGames, EveryScriptNameSaysWhatItTakesGivesAndMeans) {
    std::set<std::pair<std::string, std::string>> listed;
    for (const kx::ScriptApiName& n : kx::ListScriptApi()) {
        listed.insert({n.table, n.name});
        const std::string what = (n.table.empty() ? "" : n.table + ".") + n.name;
        const kx::ScriptApiDoc* doc = kx::FindScriptApiDoc(n.table, n.name);
        ASSERT_NE(doc, nullptr) << what << " is registered but has no row in ScriptApiDocs()";
        EXPECT_STRNE(doc->results, "") << what << ": no results";
        EXPECT_STRNE(doc->meaning, "") << what << ": no meaning";
        const bool call = n.kind == kx::ScriptApiName::Kind::Function || n.kind == kx::ScriptApiName::Kind::Method;
        if (!call) {
            EXPECT_STREQ(doc->arguments, "") << what << " is not called";
        }
    }
    for (const kx::ScriptApiDoc& doc : kx::ScriptApiDocs())
        EXPECT_TRUE(listed.count({doc.table, doc.name}))
            << doc.table << "." << doc.name << " is described but not registered";

    // The arguments of every function and method the call layer converts are the form's places.
    const std::pair<const char*, kx::FunctionList> tables[] = {
        {"scripts", kx::kScriptsTable},   {"console", kx::kConsoleTable},
        {"crowds", kx::kCrowdsTable},     {"destruction", kx::kDestructionTable},
        {"terrain", kx::kTerrainTable},   {"input", kx::kInputTable},
        {"access", kx::kAccessTable},     {"", kx::kTrFunction},
        {"localisation", kx::kLocalisationTable}, {"ui", kx::kUiTable},
        {"camera", kx::kCameraTable},     {"cameras", kx::kCamerasTable},
        {"layers", kx::kLayersTable},     {"mods", kx::kModsTable},
        {"grapple", kx::kGrappleTable},   {"net", kx::kNetFirstFunctions},
        {"persist", kx::kPersistTable},   {"net", kx::kNetLaterFunctions},
        {"vr", kx::kVrTable},             {"body", kx::kBodyTable},
        {"", kx::kSliceStatsFunction},    {"", kx::kDebrisFunction},
        {"", kx::kPlayerMotionMatchFunction}, {"", kx::kWorldFunctions},
        {"", kx::kTimeFunctions},         {"", kx::kFlowFunctions},
        {"", kx::kSaveFunctions},         {"", kx::kSettingsFunctions},
        {"", kx::kPopulationFunctions},   {"", kx::kPluginsFunction},
    };
    for (const auto& [table, functions] : tables)
        for (const kx::ApiFunction& f : functions)
            ExpectArgumentsFitTheForm(std::string(table) + "." + f.name, f.form, kx::FindScriptApiDoc(table, f.name));
    const std::pair<const char*, kx::MemberList> types[] = {
        {"Entity", kx::kEntityMembers},         {"Entity", kx::kEntityCuttingMembers},
        {"Entity", kx::kEntityKnifeMembers},    {"Entity", kx::kEntityDestructionMembers},
        {"Entity", kx::kEntityCharacterMembers}, {"Entity", kx::kEntityMotionMembers},
        {"Entity", kx::kEntityTextureMembers},  {"Entity", kx::kEntitySpeechMembers},
        {"KnifeCut", kx::kKnifeCutMembers},     {"SoundHandle", kx::kSoundHandleMembers},
        {"vec3", kx::kVec3Methods},
    };
    std::map<std::pair<std::string, std::string>, const kx::ApiMember*> members;  // a later row of a name wins
    for (const auto& [type, list] : types)
        for (const kx::ApiMember& m : list) members[{type, m.name}] = &m;
    for (const auto& [key, m] : members)
        if (m->kind == kx::MemberKind::Method)
            ExpectArgumentsFitTheForm(key.first + ":" + key.second, m->form,
                                      kx::FindScriptApiDoc(key.first, key.second));
}
