#pragma once
// A modal progress dialog over long engine work (import, export, image copies).
//
// The engine reports progress through the ProgressCallback passed into the operation, on the
// console's thread and during the call; each report moves the bar and lets the dialog repaint
// (user input is held back until the work ends, so nothing else starts meanwhile). While the
// work runs the console's handler gate is busy: the site timer and the viewer's poll that the
// repaints let through wait until the call has returned. The dialog has no Cancel button: the
// engine finishes what it started.

#include "console/handlergate.h"
#include "engine/engine.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class QProgressDialog;
class QWidget;

namespace kes {

class EngineProgress {
public:
    // The dialog is made at once and shown when the work has taken a moment (Qt's minimum
    // duration), so quick work flashes nothing.
    EngineProgress(HandlerGate& gate, QWidget* parent, const QString& title,
                   const QString& label);
    ~EngineProgress();
    EngineProgress(const EngineProgress&) = delete;
    EngineProgress& operator=(const EngineProgress&) = delete;

    // The callback to hand to the engine.
    ProgressCallback callback();
    // Runs one engine call with the callback and closes the dialog afterwards; answers the
    // call's status.
    std::int32_t run(const std::function<std::int32_t(const ProgressCallback&)>& work);

    QProgressDialog* dialog() const { return dialog_.get(); }

private:
    void report(std::int64_t done, std::int64_t total);

    HandlerGate& gate_;
    std::unique_ptr<QProgressDialog> dialog_;
};

} // namespace kes
