// Version texts and ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dist/Mods.h"

using namespace kx;

// Pins down how version texts become numbers, how these compare, and how a range is matched
// against them. Unlike the updater's parser of the same name, this one gives unsigned numbers,
// reads an empty text as a single 0, stops at the first character that is neither digit nor dot,
// and holds an overflowing number at UINT64_MAX.
TEST(Versions, ParseAndCompareAsNumbersPaddedWithZeros) {
    const struct {
        const char* text;
        std::vector<uint64_t> numbers;
    } parsed[] = {
        {"1.2", {1, 2}},           {"1.2.", {1, 2}},  {"2.0-beta", {2, 0}}, {"v1", {0}},
        {"", {0}},                 {"..3", {0, 0, 3}}, {"10.x.5", {10}},    {"007", {7}},
        {"99999999999999999999999.1", {UINT64_MAX, 1}},
    };
    for (const auto& p : parsed) EXPECT_EQ(ParseVersion(p.text), p.numbers) << p.text;

    const struct {
        const char *a, *b;
        int order;
    } compared[] = {
        {"1.2", "1.2.0", 0}, {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"2", "2.0.0.1", -1},
        {"2.0.0.0", "2", 0}, {"", "0", 0},       {"1.0.1", "1", 1},    {"3", "2.99", 1},
    };
    for (const auto& c : compared) EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(Versions, RangesWithOperatorsCommasAndBlanks) {
    // Every part between commas must hold, and blank parts are passed over. ^1.5 accepts 1.9 but
    // neither 1.4 nor 2.0, and a bare version means equality after padding, so 1.2 matches 1.2.0.
    const struct {
        const char *actual, *range;
        bool satisfied;
    } cases[] = {
        {"1.4.2", ">=1.2, <2", true}, {"2.0", ">=1.2, <2", false}, {"2.0", "^1.5", false}, {"1.9", "^1.5", true},
        {"1.4", "^1.5", false},       {"1.2", "1.2.0", true},      {"1.2", " * ", true},   {"0", "", true},
        {"1.2", "=1.2", true},        {"1.3", "=1.2", false},      {"1.3", ">1.2", true},  {"1.2", ">1.2", false},
        {"1.2", "<=1.2", true},       {"1.2", "<1.2", false},      {"5", ">=1,", true},    {"5", ",<=4", false},
        {"5", ">=1,*,<6", true},      {"5", ">=1,<=4,*", false},   {"1.0", "1.1", false},  {"1", ">= 1 . 0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionSatisfies(c.actual, c.range), c.satisfied) << c.actual << " in " << c.range;
}

TEST(Versions, MegabyteTextsStayLinear) {
    // A manifest may hold a megabyte of range against a megabyte of version; quadratic work
    // would stall the level load for minutes.
    std::string longVersion;
    for (int i = 0; i < 250000; ++i) longVersion += "1.";
    std::string manyParts;
    for (int i = 0; i < 200000; ++i) manyParts += ">=1,";
    EXPECT_TRUE(VersionSatisfies(longVersion, manyParts));
    // The failing part comes last, so the 200000 parts before it can't be cut short by an early
    // refusal.
    EXPECT_FALSE(VersionSatisfies(longVersion, manyParts + "<1"));
    // The long text ends in a dot, so the added 0 makes one more piece, equal to the padding.
    EXPECT_EQ(CompareVersions(longVersion, longVersion + "0"), 0);
}
