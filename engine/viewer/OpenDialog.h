#pragma once
// The viewer's Open dialogs: the file types offered for models, built from the registered
// converters, and the desktop's file chooser run on a thread of its own while the viewer's window
// keeps being polled.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kx {

// A file type: the label shown and its patterns ("*.glb;*.gltf").
using FileFilter = std::pair<std::string, std::string>;

// "All models", "glTF (*.glb, *.gltf)", the named formats some converter opens, "Other model
// formats" and "All files".
std::vector<FileFilter> OpenDialogFilters();
// The two filters of "Open an HDRI".
std::vector<FileFilter> HdriDialogFilters();
// The chooser's command line: zenity --file-selection with the title and the filters (the first
// one selected), several files separated by new lines when allowed.
std::vector<std::string> ChooserArguments(const std::string& title, const std::vector<FileFilter>& filters, bool several);
// The files the chooser printed, one a line; empty lines are left out.
std::vector<std::filesystem::path> ChosenFiles(const std::string& output);
// Shows the chooser and waits for it, calling `keepWindowAlive` meanwhile so the window goes on
// answering the desktop; the chosen files, empty when cancelled or when no chooser is installed
// (warned once).
std::vector<std::filesystem::path> ShowOpenDialog(const std::string& title, const std::vector<FileFilter>& filters,
                                                  bool several, const std::function<void()>& keepWindowAlive);

}  // namespace kx
