#pragma once
// Names for the cases of a parametrised table (INSTANTIATE_TEST_SUITE_P's fourth argument).
// Without one, a case is listed by its printed bytes, which hold its pointers and padding and
// so change from build to build. GoogleTest takes letters, digits and '_' only.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

namespace kx::test {

// A description as a name: each run of characters other than letters and digits becomes one
// '_', none at either end; "empty" for a text without letters or digits.
inline std::string CaseName(std::string_view text) {
    std::string name;
    bool gap = false;
    for (const char ch : text) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            gap = !name.empty();
            continue;
        }
        if (gap) name += '_';
        gap = false;
        name += ch;
    }
    return name.empty() ? "empty" : name;
}

// A text whose every character counts (a bone's or a file's name) as a name: letters, digits and
// '_' stay, the usual separators are spelled out ("_dot_", "_colon_", "_dash_", "_space_",
// "_slash_", "_bar_") and any other byte is "_xHH_"; "empty" for an empty text.
inline std::string SpelledName(std::string_view text) {
    std::string name;
    for (const char ch : text) {
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (std::isalnum(byte) || ch == '_') {
            name += ch;
            continue;
        }
        switch (ch) {
        case '.': name += "_dot_"; break;
        case ':': name += "_colon_"; break;
        case '-': name += "_dash_"; break;
        case ' ': name += "_space_"; break;
        case '/': name += "_slash_"; break;
        case '|': name += "_bar_"; break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "_x%02X_", byte);
            name += hex;
        }
        }
    }
    return name.empty() ? "empty" : name;
}

// A number as a part of a name: its shortest "%g" text with '-' as "minus", '.' as 'p' and '+'
// left out (-2.5 is "minus2p5", 1e-05 is "1eminus05").
inline std::string NumberName(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    std::string name;
    for (const char* c = text; *c; ++c) {
        if (*c == '-') name += "minus";
        else if (*c == '.') name += 'p';
        else if (*c != '+') name += *c;
    }
    return name;
}

// The generator that names each case by the description in its member `Field` (a C string or a
// std::string).
template <auto Field>
struct NameByField {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return CaseName(info.param.*Field);
    }
};

} // namespace kx::test
