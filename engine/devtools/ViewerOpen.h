#pragma once
// What the viewer does with files it is asked to open (dropped, chosen in the Open dialog, named
// by the live link): which list entry each becomes, pictures that become the HDRI, and the
// messages for files it can't open.
#include <filesystem>
#include <string>
#include <vector>

#include "devtools/ModelSearch.h"

namespace kx {

// The key two paths share when they name the same model: absolute, lexically normal, generic;
// only the extension is lower-cased, since two names differing in case are two files here.
std::string PathKey(const std::filesystem::path& path);
// "The viewer can't open .fbx files." (with " without Blender installed." for Blender's formats).
std::string CantOpenExtensionMessage(const std::string& extension);
bool IsPictureExtension(const std::string& extension);

// The result of handing a batch of paths to the viewer.
struct OpenedPaths {
    int first = -1;               // the first list entry the batch uses, -1 none
    std::string hdriPath;         // the last picture of the batch, empty none
    std::string statusMessage;    // the last file that can't be opened, empty none
};
// Adds the batch's model files to the list (group "Opened", marked own) or finds them there.
OpenedPaths CollectOpenedPaths(const std::vector<std::filesystem::path>& paths, std::vector<ModelFile>& models);

// The row a step through the listed rows opens, wrapping at both ends; -1 when none is listed.
int SelectRelativeRow(const std::vector<int>& visible, int selected, int step);

}  // namespace kx
