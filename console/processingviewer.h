#pragma once
// What the site window needs of the processing status viewer. The viewer itself lives with
// the tools; the program hands one to the site window, and the site window hands the viewer
// its end-of-processing step.

#include <QString>

#include <cstdint>

namespace kes {

// One status entry as GetClientStatus gives it.
struct StatusEntry {
    std::int32_t first = 0;  // the engine's: the job's state
    std::int32_t second = 0; // the engine's: the current step
    std::int32_t last = 0;   // the engine's: 1 while in a network boot
    std::int32_t systemKey = 0;
    QString statusText, systemText, profileText;
};

class ProcessingViewer {
public:
    virtual ~ProcessingViewer() = default;
    // Processing has been started: restore the viewer if it is minimised, switch its polling
    // on, and drop the lines of systems the engine no longer processes.
    virtual void bringUp() = 0;
    // A status entry read by the site window: the viewer shows it in its list and comes up
    // unless it is minimised.
    virtual void showEntry(const StatusEntry& entry) = 0;
    // Processing has finished: polling off, the exit and stop buttons enabled, the viewer
    // hidden.
    virtual void finish() = 0;
};

} // namespace kes
