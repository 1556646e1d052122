// The file types of the viewer's Open dialogs and the desktop's chooser that shows them.
#include "viewer/OpenDialog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "base/Log.h"
#include "base/ModelConverters.h"
#include "platform/Platform.h"

namespace kx {

namespace {

// Turns the registered model converters into file filters, hands such filters to zenity as
// command-line arguments and reads the chosen paths back from its output. Patterns stay joined by
// ";" until the command line is built, where they are rewritten in zenity's form. The newline
// requested there as separator is what the output is later cut at, so both must change together.
// The chooser runs on a worker thread while the calling thread waits in short slices.
struct NamedFormat {
    // A leading "*" marks a label that is replaced by the patterns found to have a converter.
    const char* label;
    std::vector<std::string> extensions;
};

// The formats a filter of their own is offered for. Formats known by a program's or a company's
// name are labelled by their extensions.
const std::vector<NamedFormat>& NamedFormats() {
    static const std::vector<NamedFormat> formats = {
        {"*.fbx", {".fbx"}},
        {"*.obj", {".obj"}},
        {"Blender", {".blend"}},
        {"Collada", {".dae"}},
        {"USD", {".usd", ".usda", ".usdc", ".usdz"}},
        {"Alembic", {".abc"}},
        {"*.3ds", {".3ds"}},
        {"STL", {".stl"}},
        {"PLY", {".ply"}},
        {"3MF", {".3mf"}},
        {"X3D", {".x3d", ".x3db"}},
        {"*.x", {".x"}},
    };
    return formats;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
    return text;
}

// The named rows some converter opens, each with the extensions it offers; `named` collects them.
void AppendNamedFilters(std::vector<FileFilter>& filters, std::set<std::string>& named) {
    for (const NamedFormat& format : NamedFormats()) {
        std::vector<std::string> patterns;
        for (const std::string& extension : format.extensions) {
            // Recorded whether or not a converter takes it: OpenDialogFilters uses the set to keep
            // these extensions out of "Other model formats".
            named.insert(extension);
            if (ConverterFor(extension)) patterns.push_back("*" + extension);
        }
        if (patterns.empty()) continue;
        // If only .usd and .usdz have converters, the USD row reads "USD (*.usd, *.usdz)" and its
        // patterns are "*.usd;*.usdz".
        const std::string label = format.label[0] == '*' ? Joined(patterns, ", ") : format.label + (" (" + Joined(patterns, ", ") + ")");
        filters.emplace_back(label, Joined(patterns, ";"));
    }
}

}  // namespace

std::vector<FileFilter> OpenDialogFilters() {
    std::string allModels = "*.glb;*.gltf";
    std::vector<FileFilter> filters = {{"glTF (*.glb, *.gltf)", "*.glb;*.gltf"}};
    std::set<std::string> named;
    AppendNamedFilters(filters, named);
    std::vector<std::string> others;
    for (const ModelConverter& converter : ModelConverters())
        for (const std::string& extension : converter.extensions) {
            allModels += ";*" + extension;
            if (!named.count(extension)) others.push_back("*" + extension);
        }
    if (!others.empty()) filters.emplace_back("Other model formats", Joined(others, ";"));
    // Goes in last but at the front, because its pattern list is complete only after the loop over
    // the converters.
    filters.insert(filters.begin(), FileFilter("All models", allModels));
    filters.emplace_back("All files", "*.*");
    return filters;
}

std::vector<FileFilter> HdriDialogFilters() {
    return {{"Images (*.hdr, *.png, *.jpg)", "*.hdr;*.png;*.jpg;*.jpeg"}, {"All files", "*.*"}};
}

std::vector<std::string> ChooserArguments(const std::string& title, const std::vector<FileFilter>& filters, bool several) {
    std::vector<std::string> argv = {"zenity", "--file-selection", "--title=" + title};
    // A real newline character, since zenity would otherwise join several paths with "|", which
    // ChosenFiles doesn't cut at.
    if (several) argv.insert(argv.end(), {"--multiple", "--separator=\n"});
    for (const auto& [label, patterns] : filters) {
        std::string spaced = patterns;
        // Zenity takes "label | pattern pattern", so "*.glb;*.gltf" is passed as "*.glb *.gltf".
        std::replace(spaced.begin(), spaced.end(), ';', ' ');
        argv.push_back("--file-filter=" + label + " | " + spaced);
    }
    return argv;
}

std::vector<std::filesystem::path> ChosenFiles(const std::string& output) {
    std::vector<std::filesystem::path> files;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        // For "/a.glb\n\n/b.obj" the second newline is found right at start, so that empty line
        // adds nothing; the last path needs no newline after it, as end then falls on the size.
        if (end > start) files.push_back(std::filesystem::u8path(output.substr(start, end - start)));
        start = end + 1;
    }
    return files;
}

std::vector<std::filesystem::path> ShowOpenDialog(const std::string& title, const std::vector<FileFilter>& filters,
                                                  bool several, const std::function<void()>& keepWindowAlive) {
    struct Answer {
        bool started = false;
        int status = -1;
        std::string output;
    };
    // The async policy matters: a deferred task would never report ready and the loop below would
    // not end. The arguments are built on the calling thread and moved into the task, so the
    // worker doesn't touch the caller's title or filters.
    std::future<Answer> chooser = std::async(std::launch::async, [argv = ChooserArguments(title, filters, several)] {
        Answer answer;
        answer.started = platform::RunProgramReadingOutput(argv, answer.output, answer.status);
        return answer;
    });
    // Each wait lasts up to 15 ms, then the callback runs on the calling thread; an empty callback
    // is skipped.
    while (chooser.wait_for(std::chrono::milliseconds(15)) != std::future_status::ready)
        if (keepWindowAlive) keepWindowAlive();
    const Answer answer = chooser.get();
    if (!answer.started) {
        static std::atomic<bool> warned{false};
        // exchange returns the earlier value, so the first failure alone logs, even if two threads
        // fail together.
        if (!warned.exchange(true)) Log(LogLevel::Warn, "Open dialog: no file chooser (zenity) installed");
        return {};
    }
    // Zenity exits with 0 only when files were chosen, so a cancelled dialog gives an empty list.
    return answer.status == 0 ? ChosenFiles(answer.output) : std::vector<std::filesystem::path>{};
}

}  // namespace kx
