// The offer to send the last crash's report: found at start-up, shown every frame while held,
// sent on a background task, and marked so that it is never offered again.
#include <future>
#include <utility>

#include "app/Application.h"
#include "app/DevTools.h"
#include "base/Log.h"

namespace kx {

// Leaves the report unset, so DrawCrashOffer returns at once, when a test run didn't ask for the
// offer, a crash test is set, reports are off or there is no address to send to.
void DeveloperTools::FindCrashOffer() {
    crash_offer.address = app.options.crash_report_url;
    if (app.test_run && !app.options.crash_offer) return;
    if (!app.options.crash_test.empty() || !app.options.crash_reports || crash_offer.address.empty()) return;
    crash_offer.report = FindPendingCrashReport();
    if (crash_offer.report) Log(LogLevel::Info, "Crash report from the last run: %s", crash_offer.report->summary.c_str());
}

// Sends without the window and waits for the reply. Returns 0 when the report went out, and 1 when
// there was none or the upload failed. A failure marks nothing here, unlike one from the window.
int DeveloperTools::UploadPendingCrashReport() {
    const std::optional<CrashReport> report = FindPendingCrashReport();
    if (!report) {
        Log(LogLevel::Info, "Crash upload: %s %s", "not sent", "(no report)");
        return 1;
    }
    std::string reply, error;
    const bool sent = UploadCrashReport(*report, app.options.crash_report_url, &reply, &error);
    if (sent) MarkCrashReportSent(*report);
    Log(LogLevel::Info, "Crash upload: %s %s", sent ? "sent" : "not sent", (sent ? reply : error).c_str());
    return sent ? 0 : 1;
}

void DeveloperTools::DrawCrashOffer() {
    if (!crash_offer.report) return;
    ui::CrashOfferView view;
    if (crash_offer.upload.valid()) {
        // A wait of zero seconds only polls the task, so the frame isn't held up by the upload.
        if (crash_offer.upload.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            view.sending = true;
        } else {
            // The pair is copied out, so ok and text outlast the future that the next line resets.
            // With the future invalid, this branch runs once per upload.
            const auto [ok, text] = crash_offer.upload.get();
            crash_offer.upload = {};
            if (ok) {
                MarkCrashReportSent(*crash_offer.report);
                crash_offer.result = "Sent. Thank you: it helps get this fixed.";
            } else {
                // A failed upload counts as declined, so the player isn't asked about this report
                // again.
                MarkCrashReportDeclined(*crash_offer.report);
                crash_offer.result = "It couldn't be sent: " + text;
            }
            Log(LogLevel::Info, "Crash report %s: %s", ok ? "sent" : "not sent", text.c_str());
        }
    }
    if (!view.sending) {
        // Once a result is set, it takes the place of the offer's texts until the window is
        // closed.
        if (crash_offer.result.empty())
            view = CrashOfferTexts(*crash_offer.report, app.options.title, crash_offer.address);
        else
            view.result = crash_offer.result;
    }
    switch (ui::DrawCrashOfferWindow(view)) {
    case ui::CrashOfferAnswer::Send: {
        // The task has its own copies: the window may go while it runs.
        crash_offer.upload = std::async(std::launch::async, [report = *crash_offer.report, url = crash_offer.address] {
                                 std::string reply, error;
                                 const bool ok = UploadCrashReport(report, url, &reply, &error);
                                 // The text is the server's reply on success and the error
                                 // otherwise, as DrawCrashOffer reads it above.
                                 return std::make_pair(ok, ok ? reply : error);
                             }).share();
        break;
    }
    case ui::CrashOfferAnswer::DontSend:
        MarkCrashReportDeclined(*crash_offer.report);
        Log(LogLevel::Info, "Crash report not sent (the player said no)");
        crash_offer.report.reset();
        crash_offer.result.clear();
        break;
    case ui::CrashOfferAnswer::Close:
        // Closing marks nothing itself: a finished upload has already marked the report. The
        // result is cleared too, or a later offer would open on the old text.
        crash_offer.report.reset();
        crash_offer.result.clear();
        break;
    case ui::CrashOfferAnswer::None:
        break;
    }
}

} // namespace kx
