/*
 * Pins down two helpers of the model viewer with plain values, without a window or a fixture: the
 * filter that turns a model list, a show-all switch and a search text into the indices to list,
 * and the reader that turns a look string into flags and an HDRI path.
 */
#include <gtest/gtest.h>

#include "core/ModelViewer.h"

namespace kx {
namespace {

ModelFile Model(const char* group, const char* name, bool character, bool own = false) {
    ModelFile model;
    model.group = group;
    model.name = name;
    model.character = character;
    model.own = own;
    return model;
}

TEST(ModelViewerList, ShowsCharactersAndOwnFilesUnlessAllAndMatchesTheSearchInAnyCase) {
    const std::vector<ModelFile> models = {Model("chars", "Hero_01", true), Model("props", "crate", false),
                                           Model("Opened", "barrel", false, true), Model("heroes", "knight", true)};
    struct Case { bool showAll; const char* search; std::vector<int> visible; };
    // The expected numbers are indices into models, in list order. Index 1 is neither a character
    // nor an own file, so without showAll even a search for its name finds nothing.
    const Case cases[] = {
        {false, "", {0, 2, 3}},
        {true, "", {0, 1, 2, 3}},
        {false, "hero", {0, 3}},     // the group and the name are searched, a slash between them
        {true, "HERO", {0, 3}},
        {true, "s/cr", {1}},
        {false, "crate", {}},
        {true, "zzz", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VisibleModels(models, c.showAll, c.search), c.visible) << c.showAll << " " << c.search;
}

TEST(ModelViewerLook, WordsAreFoundAnywhereAndHdriTakesTheRest) {
    ViewerLookWords plain = ReadLookWords("sky nofloor zup");
    EXPECT_TRUE(plain.sky);
    EXPECT_TRUE(plain.nofloor);
    EXPECT_TRUE(plain.zup);
    EXPECT_FALSE(plain.hdri);
    EXPECT_FALSE(plain.pathtrace);
    // A path holding "sky" sets both words; the viewer applies HDRI after Sky and sun.
    ViewerLookWords hdri = ReadLookWords("pathtrace hdri:/pics/sky_noon.hdr");
    EXPECT_TRUE(hdri.sky);
    EXPECT_TRUE(hdri.hdri);
    EXPECT_TRUE(hdri.pathtrace);
    // The path is what follows "hdri:", without that prefix, up to the end of the string.
    EXPECT_EQ(hdri.hdriPath, "/pics/sky_noon.hdr");
    ViewerLookWords none = ReadLookWords("SKY");
    EXPECT_FALSE(none.sky);   // case as written
}

}  // namespace
}  // namespace kx
