/*
 * Tests the open dialog from its file filters to the paths it returns. The filter tests fill the
 * shared converter table and compare the rows built from it; the plain tests check the command
 * line given to zenity and the splitting of its output. The chooser tests run the whole path
 * against a shell script placed on PATH, covering a choice, a cancel and a missing program. Both
 * fixtures change state of the whole process, the converter table or PATH, and put it back in
 * TearDown.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/ModelConverters.h"
#include "viewer/OpenDialog.h"

namespace fs = std::filesystem;

namespace kx {
namespace {

// Builds a converter whose conversion reports failure every time; the filter tests need just its
// name and extensions.
ModelConverter Converter(const char* name, std::vector<std::string> extensions) {
    ModelConverter converter;
    converter.name = name;
    converter.extensions = std::move(extensions);
    converter.convert = [](const fs::path&, const fs::path&, std::string&) { return false; };
    return converter;
}

class OpenDialogFiltersTest : public testing::Test {
protected:
    void SetUp() override {
        // ModelConverters() gives access to one shared table, so whatever is registered in it
        // would add rows to the expected lists. The copy lets TearDown restore it for later tests.
        saved = ModelConverters();
        ModelConverters().clear();
    }
    void TearDown() override { ModelConverters() = saved; }
    std::vector<ModelConverter> saved;
};

TEST_F(OpenDialogFiltersTest, WithoutConvertersOnlyGltfAndAllFiles) {
    const std::vector<FileFilter> expected = {
        {"All models", "*.glb;*.gltf"}, {"glTF (*.glb, *.gltf)", "*.glb;*.gltf"}, {"All files", "*.*"}};
    EXPECT_EQ(OpenDialogFilters(), expected);
}

TEST_F(OpenDialogFiltersTest, BlendersFormatsGetTheirRowsInTheTablesOrder) {
    // ".fbx" is last here, and so it is in "All models", which keeps the converter's order. The
    // rows below follow the dialog's own order instead, which puts *.fbx ahead of Blender's.
    AddModelConverter(Converter("Blender", {".blend", ".usd", ".usda", ".usdc", ".usdz", ".abc", ".fbx"}));
    const std::vector<FileFilter> expected = {
        {"All models", "*.glb;*.gltf;*.blend;*.usd;*.usda;*.usdc;*.usdz;*.abc;*.fbx"},
        {"glTF (*.glb, *.gltf)", "*.glb;*.gltf"},
        {"*.fbx", "*.fbx"},
        {"Blender (*.blend)", "*.blend"},
        {"USD (*.usd, *.usda, *.usdc, *.usdz)", "*.usd;*.usda;*.usdc;*.usdz"},
        {"Alembic (*.abc)", "*.abc"},
        {"All files", "*.*"},
    };
    EXPECT_EQ(OpenDialogFilters(), expected);
}

TEST_F(OpenDialogFiltersTest, ExtensionsNoRowNamesGoUnderOtherFormats) {
    // ".x" and ".x3d" get separate rows, so extensions are compared whole and not as prefixes.
    // ".lwo" and ".ms3d" have no row of their own and share the one before "All files".
    AddModelConverter(Converter("Assimp", {".obj", ".lwo", ".x3d", ".ms3d", ".x"}));
    const std::vector<FileFilter> expected = {
        {"All models", "*.glb;*.gltf;*.obj;*.lwo;*.x3d;*.ms3d;*.x"},
        {"glTF (*.glb, *.gltf)", "*.glb;*.gltf"},
        {"*.obj", "*.obj"},
        {"X3D (*.x3d)", "*.x3d"},   // only the row's extensions a converter opens
        {"*.x", "*.x"},
        {"Other model formats", "*.lwo;*.ms3d"},
        {"All files", "*.*"},
    };
    EXPECT_EQ(OpenDialogFilters(), expected);
}

TEST(OpenDialog, TheChoosersCommandLineCarriesTheTitleAndFilters) {
    // Each option is one element of the list, so titles with spaces and the newline separator need
    // no shell quoting. The semicolons between patterns become spaces, the form zenity reads.
    const std::vector<std::string> several =
        ChooserArguments("Open models", {{"All models", "*.glb;*.gltf"}, {"All files", "*.*"}}, true);
    const std::vector<std::string> expected = {"zenity", "--file-selection", "--title=Open models", "--multiple",
                                               "--separator=\n", "--file-filter=All models | *.glb *.gltf",
                                               "--file-filter=All files | *.*"};
    EXPECT_EQ(several, expected);
    // When a single file is asked for, both --multiple and its separator are left out.
    const std::vector<std::string> one = ChooserArguments("Open an HDRI", HdriDialogFilters(), false);
    const std::vector<std::string> expectedOne = {"zenity", "--file-selection", "--title=Open an HDRI",
                                                  "--file-filter=Images (*.hdr, *.png, *.jpg) | *.hdr *.png *.jpg *.jpeg",
                                                  "--file-filter=All files | *.*"};
    EXPECT_EQ(one, expectedOne);
}

TEST(OpenDialog, ChosenFilesAreOneALine) {
    // Splitting only at newlines keeps a path with spaces whole. The last line counts with or
    // without its newline, and empty lines give no path.
    EXPECT_EQ(ChosenFiles("/a/hero.glb\n/b/with space.fbx\n"),
              (std::vector<fs::path>{"/a/hero.glb", "/b/with space.fbx"}));
    EXPECT_EQ(ChosenFiles("/only.glb"), (std::vector<fs::path>{"/only.glb"}));
    EXPECT_TRUE(ChosenFiles("").empty());
    EXPECT_TRUE(ChosenFiles("\n\n").empty());
}

// A stand-in chooser on the PATH: a shell script named zenity.
class OpenDialogChooser : public testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("kx_open_dialog_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        const char* path = std::getenv("PATH");
        // Copied into a string because the pointer from getenv may no longer be valid once setenv
        // has changed the variable.
        savedPath = path ? path : "";
        ::setenv("PATH", folder.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(folder);
    }
    void WriteChooser(const std::string& body) {
        // The stream closes at the end of its statement, before the script is run; a file still
        // open for writing can't be executed on Linux. The execute permission is needed for the
        // script to start by name.
        const fs::path script = folder / "zenity";
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    fs::path folder;
    std::string savedPath;
};

TEST_F(OpenDialogChooser, TheChosenFilesComeBackWhileTheWindowIsKeptAlive) {
    // The stand-in waits a little, so the caller polls its window meanwhile, and echoes its title.
    WriteChooser("/bin/sleep 0.3; for a in \"$@\"; do case \"$a\" in --title=*) echo \"/m/${a#--title=}.glb\";; esac; done; "
                 "echo /m/crate.fbx");
    int polls = 0;
    const std::vector<fs::path> files = ShowOpenDialog("hero", OpenDialogFilters(), true, [&polls] { ++polls; });
    EXPECT_EQ(files, (std::vector<fs::path>{"/m/hero.glb", "/m/crate.fbx"}));
    EXPECT_GT(polls, 0);
}

TEST_F(OpenDialogChooser, ACancelledChooserChoosesNothing) {
    // The script prints a path and then fails, so the exit status has to outweigh the output.
    WriteChooser("echo /m/not-taken.glb; exit 1");
    EXPECT_TRUE(ShowOpenDialog("Open models", OpenDialogFilters(), true, nullptr).empty());
}

TEST_F(OpenDialogChooser, WithoutAChooserNothingIsChosenAndOneWarningSaysSo) {
    // No script is written here, so the one folder on PATH is empty and zenity can't be found. One
    // capture spans both calls, so a repeated warning would turn up in the second search of the
    // log.
    testing::internal::CaptureStderr();
    const std::vector<fs::path> first = ShowOpenDialog("Open models", OpenDialogFilters(), true, nullptr);
    const std::vector<fs::path> second = ShowOpenDialog("Open an HDRI", HdriDialogFilters(), false, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    const std::string warning = "Open dialog: no file chooser (zenity) installed";
    const size_t at = log.find(warning);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "warned once: " << log;
}

}  // namespace
}  // namespace kx
