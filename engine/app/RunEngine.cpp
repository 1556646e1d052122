#include "app/RunEngine.h"

#include <exception>
#include <memory>

#include "app/Application.h"
#include "base/Log.h"

namespace kx {

// The application object is large (every engine system is a member), so it lives on the heap; it
// is destroyed before the exit code goes back to main.
int RunApplication(const AppOptions& options) {
    try {
        auto app = std::make_unique<Application>();
        int code = app->Run(options);
        app.reset();
        return code;
    } catch (const std::exception& e) {
        Log(LogLevel::Error, "Application: the run stopped on an unexpected error: %s", e.what());
    } catch (...) {
        Log(LogLevel::Error, "Application: the run stopped on an unexpected error");
    }
    return 1;
}

} // namespace kx
