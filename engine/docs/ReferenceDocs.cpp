/*
 * Builds the reference's Markdown from the engine's lists of level keys, game.json keys, callbacks
 * and script names, and puts it into a text between marker comments. MakingGamesParts makes every
 * part under its name; ReplaceGeneratedParts takes such a map and swaps each part in where its
 * markers stand. Table text goes through ShowValue first, where it is a default, and then through
 * Cell, which escapes the bars that would split a column.
 */
#include "docs/ReferenceDocs.h"

#include <cctype>
#include <vector>

#include "app/GameJson.h"
#include "scene/LevelKeys.h"
#include "script/ScriptApiDocs.h"
#include "script/ScriptApiList.h"
#include "script/ScriptCallbacks.h"

namespace kx {

namespace {

// A default or a value as the reference shows it: values in code type, words as they are.
std::string ShowValue(const std::string& text) {
    if (text.empty()) return "";
    const char c = text[0];
    // The first character or a leading "true" or "false" decides, so a word such as "none" stays
    // plain text. The cast is needed because isdigit is undefined for negative char values.
    const bool value = c == '"' || c == '[' || c == '-' || std::isdigit(static_cast<unsigned char>(c)) ||
                       text.rfind("true", 0) == 0 || text.rfind("false", 0) == 0;
    if (!value) return text;
    // A value with words after it ("\"static\" (a skinned mesh: \"none\")"): the value alone in code.
    const size_t words = text.find(" (");
    if (words == std::string::npos) return "`" + text + "`";
    // `"static" (a skinned mesh: "none")` gets code marks around `"static"` only; the words from
    // the space on follow as they are.
    return "`" + text.substr(0, words) + "`" + text.substr(words);
}

std::string Cell(std::string text) {
    // The search goes on at + 2, past the backslash and the bar: in "a|b" the bar moves from 1 to
    // 2 and the search resumes at 3. From at + 1 it would find the same bar for ever.
    for (size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at + 2)) text.replace(at, 1, "\\|");
    return text;
}

// Turns "a|b" into "one of `a`, `b`". key.choices must not be null; KeyTables tests that before
// the call.
std::string Choices(const LevelKey& key) {
    std::string out = "one of ";
    std::string rest = key.choices;
    bool first = true;
    for (size_t bar; ; rest.erase(0, bar + 1)) {
        bar = rest.find('|');
        // Without a further bar, substr takes all that is left, so the last choice needs no case
        // of its own.
        out += (first ? "`" : ", `") + rest.substr(0, bar) + "`";
        first = false;
        // Has to leave before the loop's erase: npos + 1 is 0, which would erase nothing and
        // repeat the last choice endlessly.
        if (bar == std::string::npos) break;
    }
    if (key.otherwise) out += std::string(" (another word gives ") + key.otherwise + ")";
    return out;
}

std::string KeyTables(KeyPlace place) {
    std::string out;
    for (const LevelKeyGroup& group : LevelKeyGroups()) {
        if (group.place != place) continue;
        // The blank lines keep the heading and the table apart from the group before, as Markdown
        // needs.
        out += "\n#### " + std::string(group.title) + "\n\n";
        out += "| Key | Type | Default | Meaning |\n|---|---|---|---|\n";
        for (const LevelKey& key : group.keys) {
            std::string meaning = key.note;
            if (key.choices) meaning += ": " + Choices(key);
            // Choices joins with commas, but a note or a default may hold a bar, so both cells are
            // escaped.
            out += "| `" + std::string(key.name) + "` | " + KeyTypeName(key.type) + " | " +
                   Cell(ShowValue(key.fallback.Text())) + " | " + Cell(meaning) + " |\n";
        }
    }
    return out;
}

std::string GameJsonTable() {
    std::string out = "| Key | Type | Default | Meaning |\n|---|---|---|---|\n";
    for (const GameJsonKey& key : GameJsonKeys()) {
        std::string meaning = key.meaning;
        if (key.dev_run) meaning += " (also read in a developer's run)";
        out += "| `" + std::string(key.key) + "` | " + key.type + " | " + Cell(ShowValue(key.fallback)) + " | " +
               Cell(meaning) + " |\n";
    }
    return out;
}

std::string CallbackTable() {
    std::string out = "| Function | Arguments | Called when |\n|---|---|---|\n";
    for (const ScriptCallback& callback : ScriptCallbacks()) {
        std::string when = callback.when;
        if (callback.not_yet) when += std::string(" (not called yet: ") + callback.not_yet + ")";
        out += "| `" + std::string(callback.name) + "` | `" + callback.arguments + "` | " + Cell(when) + " |\n";
    }
    return out;
}

// A table counts as a type as soon as one of its names is a method or property; LuaApi then
// explains the `x` in its heading.
bool IsType(const std::string& table, const std::vector<ScriptApiName>& names) {
    for (const ScriptApiName& n : names)
        if (n.table == table && (n.kind == ScriptApiName::Kind::Method || n.kind == ScriptApiName::Kind::Property))
            return true;
    return false;
}

// How a script writes the name: `ui.set`, `x:play`, `x.volume`, `vec3.new`, `time`.
std::string Written(const ScriptApiName& n) {
    // Functions and values leave the switch and share the return below, where an empty table means
    // a global, written without a dot.
    switch (n.kind) {
    case ScriptApiName::Kind::Method: return "x:" + n.name;
    case ScriptApiName::Kind::Property: return "x." + n.name;
    case ScriptApiName::Kind::Function:
    case ScriptApiName::Kind::Value: break;
    }
    return n.table.empty() ? n.name : n.table + "." + n.name;
}

// One name's entry: its call with arguments and results (or its type), then its meaning.
std::string Entry(const ScriptApiName& n) {
    // May be null. The name is then still listed, with its arguments, results and meaning left
    // empty.
    const ScriptApiDoc* doc = FindScriptApiDoc(n.table, n.name);
    const bool call = n.kind == ScriptApiName::Kind::Function || n.kind == ScriptApiName::Kind::Method;
    std::string head = Written(n);
    if (call) head += "(" + std::string(doc ? doc->arguments : "") + ") -> " + (doc ? doc->results : "");
    else head += std::string(": ") + (doc ? doc->results : "");
    std::string out = "- `" + head + "`";
    if (n.kind == ScriptApiName::Kind::Property) out += n.writable ? " (read-write)" : " (read-only)";
    out += std::string(": ") + (doc ? doc->meaning : "");
    if (n.neutral) out += " Answers only its neutral value today.";
    return out + "\n";
}

std::string LuaApi() {
    const std::vector<ScriptApiName> names = ListScriptApi();
    std::string out;
    size_t working = 0, neutral = 0;
    // The conditional picks which of the two counters to raise, so together they always make
    // names.size().
    for (const ScriptApiName& n : names) (n.neutral ? neutral : working) += 1;
    out += "\n" + std::to_string(names.size()) + " names: " + std::to_string(working) + " work, " +
           std::to_string(neutral) + " answer only their neutral value today.\n";
    // No step here: the inner loop moves `at` on, by at least one, since the first name matches
    // its own table. The names of a table must lie together, or it gets a second heading.
    for (size_t at = 0; at < names.size();) {
        const std::string& table = names[at].table;
        const bool type = IsType(table, names);
        const std::string title = table.empty() ? std::string("Global functions and values")
                                  : type        ? "`" + table + "` (methods `x:name()`, properties `x.name`)"
                                                : "`" + table + "`";
        out += "\n#### " + title + "\n\n";
        for (; at < names.size() && names[at].table == table; ++at) out += Entry(names[at]);
    }
    return out;
}

// HTML comments, which don't show in the rendered page. The text must hold them exactly as written
// here, or the part counts as missing.
std::string BeginMarker(const std::string& name) { return "<!-- generated: " + name + " -->"; }
std::string EndMarker(const std::string& name) { return "<!-- end of generated: " + name + " -->"; }

} // namespace

std::map<std::string, std::string> MakingGamesParts() {
    return {
        {"game-json", GameJsonTable()},
        {"scene-keys", KeyTables(KeyPlace::Scene)},
        {"node-keys", KeyTables(KeyPlace::Node)},
        {"material-keys", KeyTables(KeyPlace::Material)},
        {"lamp-keys", KeyTables(KeyPlace::Light)},
        {"callbacks", CallbackTable()},
        {"lua-api", LuaApi()},
    };
}

std::string ReplaceGeneratedParts(const std::string& text, const std::map<std::string, std::string>& parts,
                                  std::string* missing) {
    std::string out = text;
    if (missing) missing->clear();
    // The map goes in name order, so the names in `missing` are sorted too.
    for (const auto& [name, part] : parts) {
        const std::string begin = BeginMarker(name), end = EndMarker(name);
        const size_t from = out.find(begin);
        // Looked for from the begin marker on, so an end marker standing earlier in the text isn't
        // taken for this part's.
        const size_t to = from == std::string::npos ? std::string::npos : out.find(end, from);
        // Covers either marker missing; the text is left as it is for that part and the others are
        // still replaced.
        if (to == std::string::npos) {
            if (missing) *missing += (missing->empty() ? "" : ", ") + name;
            continue;
        }
        // One blank line on each side of the part, which Markdown needs around a table.
        std::string body = part;
        // A part of nothing but newlines gives npos here, which erases it all and leaves an empty
        // body.
        body.erase(0, body.find_first_not_of('\n'));
        while (!body.empty() && body.back() == '\n') body.pop_back();
        const size_t at = from + begin.size();
        // Only what lies between the markers is replaced. Both stay, so the result can be filled
        // again, and the same parts then give the same text.
        out.replace(at, to - at, "\n\n" + body + "\n\n");
    }
    return out;
}

} // namespace kx
