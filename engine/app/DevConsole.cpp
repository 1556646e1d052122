// The drop-down Lua console: its log, the input line's history and completion, and the
// inspector of what the crosshair was on when it opened.
#include "app/Application.h"
#include "app/DevTools.h"

namespace kx {

namespace {

// The console window takes a plain function and an untyped pointer, so this passes the call on to
// the member function. The cast holds only while DrawLuaConsole hands over &app as that pointer.
int ConsoleEditOf(ui::ConsoleEdit& edit, void* user) {
    return static_cast<Application*>(user)->dev_tools.ConsoleInputCallback(edit);
}

} // namespace

void DeveloperTools::ConsolePrint(std::string_view text) {
    AppendConsoleText(console_output, text);
    console_scroll_to_end = true;
}

int DeveloperTools::ConsoleInputCallback(ui::ConsoleEdit& edit) {
    if (edit.kind == ui::ConsoleEdit::Kind::History) {
        // Returning before `replace` is set leaves what the user typed in place.
        if (console_history.empty()) return 0;
        console_history_cursor =
            StepConsoleHistory(console_history_cursor, static_cast<int32_t>(console_history.size()), edit.up);
        edit.replace = true;
        // A cursor of -1 means no entry is chosen, so stepping down past the newest line empties
        // the input.
        edit.replacement = console_history_cursor >= 0 ? console_history[console_history_cursor] : std::string();
        return 0;
    }
    const ConsoleCompletion done = CompleteConsoleLine(app.scripts.Complete(edit.line));
    if (!done.replace) return 0;
    edit.replace = true;
    edit.replacement = done.line;
    if (!done.listing.empty()) ConsolePrint(done.listing);
    return 0;
}

void DeveloperTools::RunConsoleLine(const std::string& line) {
    // Running a line ends the browsing, so the next step up starts at the newest entry again.
    console_history_cursor = -1;
    if (!line.empty()) {
        // A line repeated straight away is stored once; the same line after a different one is
        // stored again.
        if (console_history.empty() || console_history.back() != line) console_history.push_back(line);
        ConsolePrint("> " + line + "\n");
        ConsolePrint(app.scripts.RunConsole(line));
    }
    console_focus = true;
}

void DeveloperTools::DrawLuaConsole() {
    if (!console_open) return;
    const ui::ConsoleWindowResult result = ui::DrawConsoleWindow(
        console_output, console_scroll_to_end, console_focus, console_input, sizeof console_input, &ConsoleEditOf, &app);
    if (result.entered) {
        // The copy has to come before the buffer is emptied, or an empty line would run.
        const std::string line = console_input;
        console_input[0] = '\0';
        RunConsoleLine(line);
    }
    if (result.inspect) {
        // The null test keeps InspectEntity from being asked about no entity.
        if (console_inspected == entt::null)
            ConsolePrint("(nothing was under the crosshair when the console opened)\n");
        else
            ConsolePrint(app.scripts.InspectEntity(console_inspected));
        console_focus = true;
    }
}

} // namespace kx
