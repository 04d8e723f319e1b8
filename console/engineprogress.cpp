/*
 * Shows a progress dialog while one engine call runs and feeds it the engine's progress reports.
 * The constructor builds a hidden busy dialog, callback() wraps report() for the engine, and run()
 * keeps the handler gate busy around the call, then resets and hides the dialog. report() maps
 * 64-bit counts onto the dialog's int range.
 */
#include "console/engineprogress.h"

#include <QCoreApplication>
#include <QProgressDialog>

#include <algorithm>

namespace kes {

namespace {

// QProgressDialog counts in int; large totals are scaled down to fit.
constexpr std::int64_t kMaxSteps = 1'000'000;

} // namespace

EngineProgress::EngineProgress(HandlerGate& gate, QWidget* parent, const QString& title,
                               const QString& label)
    : gate_(gate), dialog_(std::make_unique<QProgressDialog>(label, QString(), 0, 0, parent)) {
    dialog_->setWindowTitle(title);
    dialog_->setWindowModality(Qt::WindowModal);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    dialog_->setMinimumDuration(400);
    dialog_->setValue(0);
}

EngineProgress::~EngineProgress() = default;

ProgressCallback EngineProgress::callback() {
    return [this](std::int64_t done, std::int64_t total) { report(done, total); };
}

void EngineProgress::report(std::int64_t done, std::int64_t total) {
    if (total <= 0) {
        // Unknown total: a busy bar.
        if (dialog_->maximum() != 0) dialog_->setRange(0, 0);
        dialog_->setValue(0);
    } else {
        // Rounds up so total/scale never exceeds kMaxSteps: a total of 3,000,000 gives scale 3 and
        // a maximum of 1,000,000, while 500 gives scale 1 and a maximum of 500.
        const std::int64_t scale = std::max<std::int64_t>(1, (total + kMaxSteps - 1) / kMaxSteps);
        const int maximum = int(total / scale);
        if (dialog_->maximum() != maximum) dialog_->setRange(0, maximum);
        // done is clamped to 0..total first, so an overshooting report still fills the bar
        // exactly.
        dialog_->setValue(int(std::clamp<std::int64_t>(done, 0, total) / scale));
    }
    // A modal dialog processes events in setValue; a hidden one still needs its paint.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

std::int32_t EngineProgress::run(const std::function<std::int32_t(const ProgressCallback&)>& work) {
    const ProgressCallback progress = callback();
    std::int32_t status;
    {
        // The gate stays busy only for the call itself; it is released before the dialog is reset
        // and hidden.
        const HandlerGate::Busy busy(gate_);
        status = work(progress);
    }
    dialog_->reset();
    dialog_->hide();
    return status;
}

} // namespace kes
