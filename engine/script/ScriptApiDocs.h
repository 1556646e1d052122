#pragma once
// What every name of the script API takes, gives and does, as the game makers' reference shows
// it: one row a name, keyed by the table (or type) and the name that ScriptApiList() lists. A
// unit test fails when a registered name has no row, a row names nothing registered, or a
// row's arguments disagree with the call form the host converts them by.
#include <span>
#include <string_view>

namespace kx {

struct ScriptApiDoc {
    const char* table;      // "" for a global; else the table's or the type's name ("ui", "Entity")
    const char* name;
    const char* arguments;  // "key: string, value?: string, speed: number = 6" in call order; "" for
                            // a call without arguments, a property and a value
    const char* results;    // what a call returns ("nothing" when it returns nothing), or the type
                            // a property or value holds
    const char* meaning;    // one line
};

std::span<const ScriptApiDoc> ScriptApiDocs();
// The row of a name, or null.
const ScriptApiDoc* FindScriptApiDoc(std::string_view table, std::string_view name);

} // namespace kx
