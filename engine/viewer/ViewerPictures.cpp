/*
 * Works out where a picture of the view is saved, from the environment down to fixed fallbacks,
 * and which frame of a run writes the requested screenshot. The path functions only build paths;
 * no folder is created here. FrameCapturePath reads the frame count before CountScreenshotFrame
 * raises it.
 */
#include "viewer/ViewerPictures.h"

#include <cstdlib>
#include <fstream>

namespace kx {
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// XDG_PICTURES_DIR="$HOME/Bilder" in the desktop's user-dirs.dirs, with $HOME filled in.
std::string FromUserDirs(const std::string& home) {
    const std::string config = Env("XDG_CONFIG_HOME").empty() ? home + "/.config" : Env("XDG_CONFIG_HOME");
    std::ifstream in(config + "/user-dirs.dirs");
    const std::string key = "XDG_PICTURES_DIR=";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // With home /home/me, "$HOME/Bilder" becomes /home/me/Bilder; a value without that prefix
        // is returned as written.
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        return value;
    }
    return "";
}

}  // namespace

fs::path PicturesFolder() {
    if (const std::string direct = Env("XDG_PICTURES_DIR"); !direct.empty()) return direct;
    const std::string home = Env("HOME");
    if (home.empty()) {
        std::error_code ec;
        return fs::current_path(ec);
    }
    if (const std::string listed = FromUserDirs(home); !listed.empty()) return listed;
    return fs::path(home) / "Pictures";
}

fs::path PictureFileName(const fs::path& folder, const std::string& base, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    return folder / ((base.empty() ? std::string("model") : base) + "_" + stamp + ".png");
}

std::string FrameCapturePath(const std::string& picture_path, const std::string& screenshot, int frames_drawn, int frames) {
    // frames_drawn leaves out the current frame, hence the + 1: with frames 3, the frame that
    // starts at 2 takes the screenshot path.
    if (!screenshot.empty() && frames_drawn + 1 >= frames) return screenshot;
    return picture_path;
}

bool CountScreenshotFrame(int& frames_drawn, int frames) {
    return ++frames_drawn >= frames;
}

}  // namespace kx
