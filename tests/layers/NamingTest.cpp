// The naming check: the data members that the headers of engine/ declare are snake_case (a private
// one may end in an underscore), as docs/CONTRIBUTING.md writes the rule. It reads the headers'
// tokens, finds the bodies of classes, structs and unions and names file:line of every data member
// whose name starts lower-case and holds an upper-case letter. Functions, types, enum values,
// constants (`constexpr`, `static const`), parameters and locals are not members and are left to
// their own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchTree.h"

namespace fs = std::filesystem;

namespace {

// vk/ keeps its case until a change rewrites it (every other folder of engine/ follows the rule).
const std::set<std::string> kFoldersOutsideTheRule{"vk"};

struct Token {
    std::string text;
    int line = 0;
    bool word = false;  // an identifier or a keyword
};

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tokens the compiler sees in a header, without comments, literals and preprocessor lines
// (a literal stays as one token "\"" or "'", so that its words are never taken for names).
class Lexer {
public:
    explicit Lexer(const std::string& text) : text_(text) {}

    std::vector<Token> Tokens() {
        while (at_ < text_.size()) Next();
        return std::move(tokens_);
    }

private:
    char Peek(size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    void Advance(size_t n = 1) {
        for (size_t k = 0; k < n && at_ < text_.size(); ++k, ++at_)
            if (text_[at_] == '\n') {
                ++line_;
                line_start_ = true;
            }
    }
    void Push(std::string text, int line, bool word = false) { tokens_.push_back({std::move(text), line, word}); }

    void Next() {
        const char c = Peek();
        if (c == '\n' || std::isspace(static_cast<unsigned char>(c))) return Advance();
        if (c == '\\' && Peek(1) == '\n') return Advance(2);
        const bool first_on_line = line_start_;
        line_start_ = false;
        if (c == '/' && Peek(1) == '/') return SkipLine();
        if (c == '/' && Peek(1) == '*') return SkipBlockComment();
        if (c == '#' && first_on_line) return SkipLine();  // a directive, continuation lines too
        if (RawString() || Quoted()) return;
        const int line = line_;
        if (std::isdigit(static_cast<unsigned char>(c))) {
            while (IsWordChar(Peek()) || Peek() == '.' || (Peek() == '\'' && IsWordChar(Peek(1)))) Advance();
            return Push("0", line);
        }
        if (IsWordStart(c)) {
            const size_t start = at_;
            while (IsWordChar(Peek())) Advance();
            return Push(text_.substr(start, at_ - start), line, true);
        }
        if ((c == ':' && Peek(1) == ':') || (c == '-' && Peek(1) == '>')) {
            Push(text_.substr(at_, 2), line);
            return Advance(2);
        }
        Push(std::string(1, c), line);
        Advance();
    }
    void SkipLine() {
        while (at_ < text_.size() && Peek() != '\n') Advance(Peek() == '\\' && Peek(1) == '\n' ? 2 : 1);
    }
    void SkipBlockComment() {
        Advance(2);
        while (at_ < text_.size() && !(Peek() == '*' && Peek(1) == '/')) Advance();
        Advance(2);
    }
    // The length of a literal's prefix (u8, u, U, L) before `quote` at the cursor, or -1.
    int PrefixBefore(char quote) const {
        for (const char* prefix : {"", "u8", "u", "U", "L"}) {
            const size_t n = std::char_traits<char>::length(prefix);
            if (text_.compare(at_, n, prefix) == 0 && Peek(n) == quote) return static_cast<int>(n);
        }
        return -1;
    }
    bool RawString() {
        for (const char* prefix : {"R", "u8R", "uR", "UR", "LR"}) {
            const size_t n = std::char_traits<char>::length(prefix);
            if (text_.compare(at_, n, prefix) != 0 || Peek(n) != '"') continue;
            const size_t open = text_.find('(', at_ + n + 1);
            if (open == std::string::npos) return false;
            const std::string end = ")" + text_.substr(at_ + n + 1, open - at_ - n - 1) + "\"";
            const size_t close = text_.find(end, open);
            Push("\"", line_);
            Advance((close == std::string::npos ? text_.size() : close + end.size()) - at_);
            return true;
        }
        return false;
    }
    bool Quoted() {
        for (const char quote : {'"', '\''}) {
            const int prefix = PrefixBefore(quote);
            if (prefix < 0) continue;
            Push(std::string(1, quote), line_);
            Advance(static_cast<size_t>(prefix) + 1);
            while (at_ < text_.size() && Peek() != quote && Peek() != '\n') Advance(Peek() == '\\' ? 2 : 1);
            Advance();
            return true;
        }
        return false;
    }

    const std::string& text_;
    size_t at_ = 0;
    int line_ = 1;
    bool line_start_ = true;
    std::vector<Token> tokens_;
};

bool IsCamel(const std::string& name) {
    if (name.empty() || !std::islower(static_cast<unsigned char>(name[0]))) return false;
    if (name.size() > 1 && name[0] == 'k' && std::isupper(static_cast<unsigned char>(name[1]))) return false;
    return std::any_of(name.begin(), name.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

// The data members of the class bodies of one header's tokens, as (line, name).
class MemberFinder {
public:
    explicit MemberFinder(std::vector<Token> tokens) : t_(std::move(tokens)), match_(t_.size(), npos) {
        std::vector<size_t> open;
        for (size_t i = 0; i < t_.size(); ++i) {
            const std::string& s = t_[i].text;
            if (s == "(" || s == "[" || s == "{") open.push_back(i);
            if ((s == ")" || s == "]" || s == "}") && !open.empty()) {
                match_[open.back()] = i;
                match_[i] = open.back();
                open.pop_back();
            }
        }
    }

    std::vector<std::pair<int, std::string>> Members() {
        Scan(0, t_.size());
        return std::move(found_);
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    bool Is(size_t i, const char* s) const { return i < t_.size() && t_[i].text == s; }
    size_t Close(size_t i) const { return match_[i] == npos ? t_.size() - 1 : match_[i]; }

    // Outside class bodies: every `class|struct|union Name ... {` opens one.
    void Scan(size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const std::string& s = t_[i].text;
            if ((s == "class" || s == "struct" || s == "union") && !(i > 0 && Is(i - 1, "enum"))) {
                const size_t brace = ClassBrace(i, end);
                if (brace != npos) {
                    Body(brace + 1, Close(brace));
                    i = Close(brace);
                }
            }
        }
    }

    // The `{` of a class head starting at `i`, or npos for a forward declaration, an elaborated
    // type or a template parameter.
    size_t ClassBrace(size_t i, size_t end) const {
        int angle = 0;
        for (size_t j = i + 1; j < end; ++j) {
            const std::string& s = t_[j].text;
            if (s == "<") ++angle;
            else if (s == ">" && --angle < 0) return npos;
            else if (angle == 0 && (s == ";" || s == "=" || s == ")" || s == "(" || s == "}")) return npos;
            else if (angle == 0 && s == "{") return j;
        }
        return npos;
    }

    // Whether a statement's top level holds a parameter list: a function, not a data member.
    // A pointer to a function, `(*name)(...)`, holds its parameters in the group after its name.
    bool HasParameters(const std::vector<size_t>& statement) const {
        int angle = 0;
        for (size_t k = 0; k < statement.size(); ++k) {
            const size_t j = statement[k];
            const std::string& s = t_[j].text;
            if (s == "<") ++angle;
            else if (s == ">") angle = std::max(0, angle - 1);
            else if (s == "=" || s == "{") return false;
            else if (s == "(" && angle == 0) {
                const bool after_keyword = k > 0 && (Is(statement[k - 1], "decltype") || Is(statement[k - 1], "alignas"));
                if (IsPointerDeclarator(j)) {
                    if (k + 1 < statement.size() && Is(statement[k + 1], "(")) ++k;
                } else if (!after_keyword) {
                    return true;
                }
            }
        }
        return false;
    }
    bool IsPointerDeclarator(size_t paren) const {
        return Is(paren + 1, "*") || Is(paren + 1, "&") || (Is(paren + 2, "::") && Is(paren + 3, "*"));
    }

    // Past a function's body from `j` (its `:` or `{`): a constructor's initializers end at the
    // brace that follows a `)` or a `}`.
    size_t SkipFunction(size_t j, size_t end) const {
        if (Is(j, "{")) return Close(j) + 1;
        for (; j < end; ++j) {
            if (Is(j, "(")) j = Close(j);
            else if (Is(j, "{")) {
                if (j > 0 && (t_[j - 1].word || Is(j - 1, ">"))) j = Close(j);  // a member's {initial value}
                else return Close(j) + 1;
            } else if (Is(j, ";")) return j + 1;
        }
        return end;
    }

    void Body(size_t begin, size_t end) {
        size_t i = begin;
        while (i < end) {
            if ((Is(i, "public") || Is(i, "private") || Is(i, "protected")) && Is(i + 1, ":")) {
                i += 2;
                continue;
            }
            i = Member(i, end);
        }
    }

    // One declaration of a class body from `i`; returns where the next starts.
    size_t Member(size_t i, size_t end) {
        std::vector<size_t> statement;
        size_t j = i;
        for (; j < end; ++j) {
            const std::string& s = t_[j].text;
            if (s == ";") {
                ++j;
                break;
            }
            const std::string first = statement.empty() ? "" : t_[statement[0]].text;
            if (s == "{" && (first == "class" || first == "struct" || first == "union")) {
                Body(j + 1, Close(j));  // a nested type; `} a, b;` after it declares members
                statement.resize(1);
                j = Close(j);
                continue;
            }
            if ((s == "{" || s == ":") && !statement.empty() && HasParameters(statement)) return SkipFunction(j, end);
            if (s == "{" && (first == "enum" || first == "template")) return SkipFunction(Close(j) + 1, end);
            statement.push_back(j);
            if (s == "(" || s == "[" || s == "{") j = Close(j);
        }
        Classify(statement);
        return j;
    }

    void Classify(const std::vector<size_t>& statement) {
        if (statement.empty() || HasParameters(statement)) return;
        std::set<std::string> words;
        for (size_t j : statement)
            if (t_[j].word) words.insert(t_[j].text);
        for (const char* skipped : {"using", "typedef", "friend", "static_assert", "template", "enum", "operator",
                                    "constexpr"})
            if (words.count(skipped)) return;
        if (words.count("static") && words.count("const")) return;  // a constant
        // Each declarator's name is its last word before `=`, `{`, `[`, `:` or the next `,`.
        int angle = 0;
        bool in_value = false, first_declarator = true;
        size_t words_seen = 0, name = npos;
        const auto flush = [&] {
            if (name != npos && (!first_declarator || words_seen > 1) && IsCamel(t_[name].text))
                found_.push_back({t_[name].line, t_[name].text});
            name = npos;
            words_seen = 0;
            in_value = false;
            first_declarator = false;
        };
        for (size_t k = 0; k < statement.size(); ++k) {
            const size_t j = statement[k];
            const std::string& s = t_[j].text;
            if (s == "<") ++angle;
            else if (s == ">") angle = std::max(0, angle - 1);
            else if (angle > 0) continue;
            else if (s == ",") flush();
            else if (s == "=" || s == "{" || s == "[" || s == ":") in_value = true;
            else if (in_value) continue;
            else if (s == "(" && IsPointerDeclarator(j)) {  // (*name)(...)
                name = Close(j) - 1;
                ++words_seen;
                in_value = true;
            } else if (t_[j].word && s != "const" && s != "volatile" && s != "mutable" && s != "static" &&
                       s != "inline") {
                name = j;
                ++words_seen;
            }
        }
        flush();
    }

    std::vector<Token> t_;
    std::vector<size_t> match_;
    std::vector<std::pair<int, std::string>> found_;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsHeader(const fs::path& p) {
    const std::string e = p.extension().string();
    return e == ".h" || e == ".hpp" || e == ".inl";
}

// Every camelCase data member declared in the headers of engine/ under `root`, outside the
// folders that don't follow the rule yet, as "path:line: name".
std::vector<std::string> CheckNames(const fs::path& root, const std::set<std::string>& outside) {
    std::vector<fs::path> headers;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / "engine", ec); !ec && it != fs::end(it); it.increment(ec)) {
        const fs::path relative = fs::relative(it->path(), root / "engine");
        if (it->is_directory() && it.depth() == 0 && outside.count(relative.generic_string())) it.disable_recursion_pending();
        else if (it->is_regular_file() && it.depth() > 0 && IsHeader(it->path())) headers.push_back(it->path());
    }
    std::sort(headers.begin(), headers.end());
    std::vector<std::string> faults;
    for (const fs::path& header : headers) {
        const std::string name = fs::relative(header, root).generic_string();
        for (const auto& [line, member] : MemberFinder(Lexer(ReadFile(header)).Tokens()).Members())
            faults.push_back(name + ":" + std::to_string(line) + ": " + member);
    }
    return faults;
}

class NamingTree : public ScratchTree {
protected:
    NamingTree() : ScratchTree("kx_naming_") {}
};

// The declarations a header holds, each kind once: the camelCase data members are named, nothing
// else is (functions, constants, types, enum values, parameters, literals, comments, directives).
TEST_F(NamingTree, NamesEveryCamelCaseDataMemberAndNothingElse) {
    Write("engine/net/Peer.h", R"(#pragma once
#define KX_FIELD(x) int x##Count;
namespace kx {
struct Peer {
    int roundTrip = 0;                        // named
    float walk_speed = 1.0f, runSpeed = 2.0f; // runSpeed named
    std::vector<std::pair<int, int>> seenAt{{1, 2}}, tick_list; // seenAt named
    std::function<void(int, int)> onHit;      // named
    void (*sendHook)(const char* messageText); // named, its parameter not
    unsigned hasLod : 1;                      // named
    static constexpr int kMostPeers = 8;
    static const int defaultPort;
    int PeerCount() const { int localCount = 0; return localCount; }
    Peer(int startTick) : roundTrip(startTick), seenAt{{startTick, 0}} { lastTick = 0; }
    void Send(const std::string& wireName = "camelCaseKey", int retryCount = 3);
    enum class Kind { Joined, leftGame };
    struct Stats { int bytesIn = 0; } stats, lastStats; // bytesIn and lastStats named
    union { float asFloat; int as_int; };     // asFloat named
    using PeerList = std::vector<Peer*>;
    friend struct PeerTest;
    template <typename T> T ReadAs(T fallbackValue) const { return fallbackValue; }
    const char* note = "a camelCase word";
    int lastTick = 0;                         // named
};
class Relay {
    int legs_ = 0;
    int nextSend_ = 0;                        // named
public:
    Relay() = default;
    virtual ~Relay() = default;
    virtual void Pump(int maxPackets) = 0;
};
template <class T, typename = void> struct Holder { T heldValue; }; // named
void Connect(struct Peer* peer, int portNumber);
} // namespace kx
)");
    const std::vector<std::string> expected{
        "engine/net/Peer.h:5: roundTrip",   "engine/net/Peer.h:6: runSpeed",  "engine/net/Peer.h:7: seenAt",
        "engine/net/Peer.h:8: onHit",
        "engine/net/Peer.h:9: sendHook",    "engine/net/Peer.h:10: hasLod",   "engine/net/Peer.h:17: bytesIn",
        "engine/net/Peer.h:17: lastStats",  "engine/net/Peer.h:18: asFloat",  "engine/net/Peer.h:23: lastTick",
        "engine/net/Peer.h:27: nextSend_",  "engine/net/Peer.h:33: heldValue",
    };
    EXPECT_EQ(CheckNames(root_, {}), expected);
}

TEST_F(NamingTree, LeavesTheFoldersOutsideTheRuleAndTheSourceFiles) {
    Write("engine/vk/Device.h", "struct Device { int queueFamily = 0; };\n");
    Write("engine/net/Wire.cpp", "struct Local { int sentBytes = 0; };\n");
    Write("engine/net/Wire.h", "struct Wire { int sent_bytes = 0; };\n");
    Write("engine/xr/deep/Frame.h", "struct Frame { int frameIndex = 0; };\n");
    EXPECT_EQ(CheckNames(root_, {"vk"}), std::vector<std::string>{"engine/xr/deep/Frame.h:1: frameIndex"});
}

TEST(Naming, TheHeadersOfTheFoldersThatFollowTheRuleDeclareSnakeCaseMembers) {
    const std::vector<std::string> faults = CheckNames(KX_SOURCE_DIR, kFoldersOutsideTheRule);
    for (const std::string& fault : faults)
        ADD_FAILURE() << fault << " is a camelCase data member (docs/CONTRIBUTING.md: members are snake_case)";
}

} // namespace
