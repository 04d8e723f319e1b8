#pragma once
// The processing status viewer: one line per system the engine processes, with its profile
// and status, polled every five seconds, a date and a clock, Stop Selected and Exit. The site
// window brings it up when processing starts; it hands back to the site window's end of
// processing once the engine has nothing waiting.

#include "console/context.h"
#include "console/processingviewer.h"
#include "tools/statuslines.h"

#include <QHash>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>

class QTimer;
class QTreeWidgetItem;

namespace Ui {
class KesError;
}

namespace kes {

class KesSite;

// Item data of a line: the system's key, and the line as one tab-separated text.
inline constexpr int kStatusKeyRole = Qt::UserRole;
inline constexpr int kStatusLineRole = Qt::UserRole + 1;
// Item data of a line: the engine's job state with its last status.
inline constexpr int kStatusStateRole = Qt::UserRole + 2;
// Item data of a line: the engine's status text, whole (the cell may add to it or cut it).
inline constexpr int kStatusTextRole = Qt::UserRole + 3;

class KesError : public QWidget, public ProcessingViewer {
    Q_OBJECT
public:
    // processingFinished is the site window's end-of-processing step.
    KesError(ConsoleContext& context, std::function<void()> processingFinished,
             QWidget* parent = nullptr);
    ~KesError() override;

    // The viewer of a site window: a window of its own owned by the site window (it goes with
    // it, and comes up over it), handed to it as its processing viewer, and handing the end of
    // processing back to it.
    static KesError* createFor(ConsoleContext& context, KesSite& site);

    static QString explanationText();
    static QString stopWarningText();

    void bringUp() override;
    void showEntry(const StatusEntry& entry) override;
    void finish() override;

    // Reads every status entry the engine has and updates the list.
    void refresh();
    // One tick of tmrErorRPL.
    void poll();
    void stopSelected();
    // Exit and closing the window.
    void exitViewer();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyEntry(const StatusEntry& entry);
    // The systems whose lines are in the given job state, one line each: system (profile):
    // status. Stopped systems only where Stop Selected asked for it.
    QStringList systemsIn(std::int32_t state) const;
    // What is said when processing ends: the systems that failed, and those Stop Selected
    // stopped (unless Exit stopped everything); empty when there is nothing to say.
    QString endOfProcessingText(bool exitStopped) const;
    void updateClock();
    void updateStopButton();
    void showHelp();

    ConsoleContext& m_context;
    std::function<void()> m_processingFinished;
    std::unique_ptr<Ui::KesError> ui;
    QTimer* m_timer = nullptr;      // tmrErorRPL
    QTimer* m_clockTimer = nullptr; // ticks the clock
    QHash<std::int32_t, QTreeWidgetItem*> m_lines;
    BootWaits m_bootWaits;
    QSet<std::int32_t> m_stopAsked; // systems Stop Selected asked to stop in this run
    bool m_finished = true;
    bool m_stopping = false; // Exit answered Yes: waiting for the engine to stop
};

} // namespace kes
