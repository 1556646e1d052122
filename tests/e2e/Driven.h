#pragma once
// Windowed runs of the engine played from outside, as a player would: on a display of the run's
// own, a driver sends keys and clicks to the engine's window (xdotool) and takes pictures of it
// (import) when the engine's script says it is ready for the next step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace e2e {

// Runs the engine in the background, its log in engine.log, and plays the steps as the engine's
// script reports it is ready for them: "wait TEXT" until the log holds the line "lua: TEXT" and
// "log TEXT" until it holds TEXT (each for at most step_wait seconds), "shot NAME" takes a
// picture of the window, "sh COMMAND" runs a shell command in the work folder, and any other line
// is an xdotool command. The engine's exit code is the driver's.
inline const char* const kDriver = R"sh(
engine=$1; steps=$2; shift 2
"$engine" "$@" > engine.out 2> engine.log &
pid=$!
# Only a mapped window takes the focus: one that exists but isn't shown yet refuses it.
win=$(xdotool search --sync --onlyvisible --pid $pid | tail -n 1)
xdotool windowfocus $win
xdotool mousemove --window $win 200 150
while IFS= read -r step; do
  case "$step" in
    "wait "*|"log "*)
              case "$step" in "wait "*) text="lua: ${step#wait }" ;; *) text=${step#log } ;; esac
              until_s=$(($(date +%s) + step_wait))
              until grep -qF "$text" engine.log; do
                sleep 0.05
                if [ "$(date +%s)" -gt $until_s ] || ! kill -0 $pid 2>/dev/null; then
                  echo "driver: no \"$text\"" >&2; break
                fi
              done ;;
    "shot "*) import -window $win "${step#shot }" ;;
    "sh "*) sh -c "${step#sh }" ;;
    *) xdotool $step ;;
  esac
done < "$steps"
wait $pid
)sh";

// A driver step that presses `key` and holds it a few frames: the interface reads keys once a
// frame, and a software-drawn frame can be longer than a tap.
inline std::string HoldKey(const std::string& key) {
    return "keydown " + key + " sleep 0.15 keyup " + key + " sleep 0.4\n";
}

// What a driven run's play takes on a quiet machine: its steps and the frames between them.
inline constexpr double kDrivenRun = 30;

inline bool HaveDriverTools() {
    return std::system("command -v Xvfb > /dev/null && command -v xdotool > /dev/null && "
                       "command -v import > /dev/null") == 0;
}

// A scratch test of driven runs: skipped without the tools; the engine's log of the last run.
class DrivenTest : public ScratchTest {
protected:
    explicit DrivenTest(std::string prefix) : ScratchTest(std::move(prefix)) {}

    void SetUp() override {
        if (!HaveDriverTools()) GTEST_SKIP() << "no Xvfb, xdotool or import";
        ScratchTest::SetUp();
    }

    // The engine on `level` (a path) with `script`, driven by `steps` (one a line), in a window
    // of 640 by 360 drawn with OpenGL; `more` are further options of the run (by default the
    // statistics overlay stays away from the pictures).
    Result Drive(const std::string& level, const std::string& script, const std::string& steps, int seconds = 150,
                 const std::vector<std::string>& more = {"--no-overlay"}) {
        Write("player.lua", script);
        std::vector<std::string> args{level, "--script", "player.lua"};
        args.insert(args.end(), more.begin(), more.end());
        return DriveWith(steps, args, seconds);
    }
    // The same with the engine's own arguments after the renderer and the window size (the
    // statistics overlay is the caller's to turn off), and variables (NAME=value, quoted) for it.
    Result DriveWith(const std::string& steps, const std::vector<std::string>& args, int seconds = 150,
                     const std::string& env = "") {
        Write("drive.sh", kDriver);
        Write("steps.txt", steps);
        RunOptions o;
        o.display = true;
        o.wrapper = kOwnDisplayWrapper;
        o.env = "step_wait=" + std::to_string(StepWait()) + (env.empty() ? "" : " " + env);
        o.seconds = seconds;
        std::vector<std::string> all = {"drive.sh", Bin().string(), "steps.txt", "--opengl", "--size", "640", "360",
                                        "--timeout", TimeoutFor(kDrivenRun)};
        all.insert(all.end(), args.begin(), args.end());
        Result r = RunProcess("/bin/sh", all, o);
        log_ = Slurp(Work() / "engine.log");
        return r;
    }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Work() / name, std::ios::binary) << text;
    }
    fs::path Work() const { return root_ / "work"; }
    Picture Shot(const std::string& name) const {
        Picture p = LoadPicture((Work() / name).string());
        if (p.rgb.empty()) ADD_FAILURE() << "no picture " << name;
        return p;
    }
    // The words after the first log line "lua: <what>".
    std::vector<std::string> Said(const std::string& what) const {
        const size_t at = log_.find("lua: " + what);
        if (at == std::string::npos) return {};
        std::istringstream line(log_.substr(at + 5 + what.size(), log_.find('\n', at) - at - 5 - what.size()));
        std::vector<std::string> words;
        for (std::string w; line >> w;) words.push_back(w);
        return words;
    }

    std::string log_;
};

} // namespace e2e
