#pragma once
// Finding the model files under a folder for the viewer's list: the folders left out, the group
// each file is listed under, and whether a model is a skinned character.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace kx {

struct ModelFile {
    std::filesystem::path path;
    std::string group;       // a label, a relative folder in generic form, or both joined by "/"
    std::string name;        // the file's stem
    uint64_t size = ~0ull;   // all bits set when the size can't be read
    bool character = false;  // IsCharacterModel
    bool own = false;        // opened, dropped or named by the user: listed even among characters only
};

// A walk stops after this many files, so that opening "/" can't search the disk for minutes.
constexpr size_t kMaxSearchedModels = 100000;

std::filesystem::path FindEngineRoot(const std::filesystem::path& start);
bool ShouldSkipFolder(const std::filesystem::path& folder);
void SearchModelFolder(const std::filesystem::path& root, const std::string& label,
                       std::vector<ModelFile>& list, size_t most = kMaxSearchedModels);
std::vector<std::filesystem::path> SiblingGameFolders(const std::filesystem::path& root);
ModelFile MakeModelFile(const std::filesystem::path& file, const std::string& group);
bool IsCharacterModel(const std::filesystem::path& file);
// The model-list task: the root's models (and, in a checkout not named explicitly, those of the game
// folders beside it), sorted by group and then name, both lower-cased.
std::vector<ModelFile> FindModels(const std::filesystem::path& root, bool explicitFolder);
// Waits for the model search, drawing a loading frame per pass until it is ready or the window
// is asked to close; then waits for the search all the same and returns its list.
std::vector<ModelFile> AwaitModelSearch(std::future<std::vector<ModelFile>>& search, const std::function<bool()>& closing,
                                        const std::function<void()>& drawFrame);

}  // namespace kx
