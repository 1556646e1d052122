#pragma once
// Where the viewer saves pictures of its view: the user's Pictures folder and the file's name.
#include <ctime>
#include <filesystem>
#include <string>

namespace kx {

// The user's Pictures folder: XDG_PICTURES_DIR from the environment or from the user-dirs.dirs
// file of the desktop, else ~/Pictures; the working folder without a home folder.
std::filesystem::path PicturesFolder();
// folder / (base + "_" + the local time as %Y%m%d_%H%M%S + ".png"); base "model" when empty.
std::filesystem::path PictureFileName(const std::filesystem::path& folder, const std::string& base, std::time_t when);

// The picture a frame writes: the one asked for, but in a --screenshot run the --screenshot
// path from the frame that reaches the --frames count on (so with 0 or 1 the first frame).
std::string FrameCapturePath(const std::string& picture_path, const std::string& screenshot, int frames_drawn, int frames);
// Counts a --screenshot run's frame; true when the run has drawn its --frames count and ends.
bool CountScreenshotFrame(int& frames_drawn, int frames);

}  // namespace kx
