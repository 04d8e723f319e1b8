/*
 * Shows processing progress in a window with one line per system, fed by polling the engine's
 * client status. bringUp clears leftover lines and starts a five-second poll timer. poll, deferred
 * by the console's gate while a box, save or termination is under way, drains every pending status
 * through refresh into applyEntry, which keeps one tree item per system key in m_lines. When the
 * engine has nothing waiting, poll calls the processingFinished callback. finish stops polling,
 * hides the window and names the failed systems and the systems that Stop Selected stopped. Exit
 * can stop processing, after which polling continues until the engine hands over.
 */
#include "tools/keserror.h"

#include "ui_keserror.h"

#include "console/assignment.h"
#include "console/kessite.h"
#include "console/saving.h"
#include "console/termination.h"
#include "tools/statuslines.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTimer>

namespace kes {

namespace {

const QString kExitTitle = QStringLiteral("Kestrane - Progress & Errors Exit");
const QString kViewerTitle = QStringLiteral("Kestrane - Progress and Errors");
constexpr std::int32_t kJobFailed = 4;  // the engine's job state of a failed job
constexpr std::int32_t kJobStopped = 5; // and of a stopped one
// The status text is in the fourth column, after the picture, system and profile columns.
constexpr int kStatusColumn = 3;
// Data of the status cell: what the console adds after the engine's text (the wait).
constexpr int kStatusAddedRole = Qt::UserRole;

// The status cell cut at the end of a word, with "...", when the column is too narrow for it,
// keeping what the console adds after it; its tooltip holds the engine's whole text.
class StatusDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The console's suffix is split off the shown text and always kept whole. Only the engine's
    // part is cut at a word boundary, until that part plus the suffix fits the cell width less a
    // margin on each side.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() != kStatusColumn || option->text.isEmpty()) return;
        const QStyle* style = option->widget ? option->widget->style() : QApplication::style();
        const int margin =
            style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option->widget) + 1;
        const int room = option->rect.width() - 2 * margin;
        const QFontMetrics& metrics = option->fontMetrics;
        const QString added = index.data(kStatusAddedRole).toString();
        // If the text does not end in the stored suffix, the whole text is treated as the
        // engine's.
        const QString engineText =
            option->text.endsWith(added) ? option->text.chopped(added.size()) : option->text;
        option->text = cutAtWord(engineText,
                                 [&](const QString& t) {
                                     return metrics.horizontalAdvance(t + added) <= room;
                                 }) +
                       added;
    }
};

// The line's picture by the job's state: scheduled or waiting grey, running blue, finished
// green, failed red, stopped amber.
QIcon statePicture(std::int32_t state) {
    // Colours are indexed by job state from 0 to 5. Any state outside that range uses the picture
    // for state 0.
    static const QColor colours[] = {QColor(150, 150, 150), QColor(150, 150, 150),
                                     QColor(40, 90, 200),   QColor(40, 170, 60),
                                     QColor(200, 40, 40),   QColor(230, 150, 20)};
    // Each state's picture is drawn once, on first use, and reused after that.
    static QIcon pictures[6];
    const int index = state >= 0 && state < 6 ? int(state) : 0;
    if (pictures[index].isNull()) {
        QPixmap picture(12, 12);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colours[index]);
        painter.drawEllipse(1, 1, 10, 10);
        pictures[index] = QIcon(picture);
    }
    return pictures[index];
}

} // namespace

QString KesError::explanationText() {
    return QStringLiteral("Kestrane is now updating system files.  Progress will be presented "
                          "in the list box below.  Exiting before the process is complete will "
                          "require any incomplete Systems to be processed from the start next "
                          "time around.");
}

QString KesError::stopWarningText() {
    return QStringLiteral("Warning:  Unpredictable errors may occur if Systems are rebooted "
                          "before they have stopped processing.  Please wait until all System "
                          "processing has terminated.");
}

KesError::KesError(ConsoleContext& context, std::function<void()> processingFinished,
                   QWidget* parent)
    : QWidget(parent, Qt::Window), m_context(context),
      m_processingFinished(std::move(processingFinished)), ui(new Ui::KesError) {
    ui->setupUi(this);
    ui->lblEror->setText(explanationText());
    // Set here as well: the form's blank caption of the picture column is read back empty.
    ui->treEror->setHeaderLabels({QStringLiteral(" "), QStringLiteral("System"),
                                  QStringLiteral("Profile"), QStringLiteral("Status")});
    ui->treEror->header()->setStretchLastSection(true);
    ui->treEror->setColumnWidth(0, 28);
    ui->treEror->setColumnWidth(1, 150);
    ui->treEror->setColumnWidth(2, 150);
    ui->treEror->setItemDelegateForColumn(kStatusColumn, new StatusDelegate(ui->treEror));
    ui->treEror->installEventFilter(this);
    // m_timer drives polling every five seconds; m_clockTimer updates the shown time every second.
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("tmrErorRPL"));
    m_timer->setInterval(5000);
    m_clockTimer = new QTimer(this);
    m_clockTimer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &KesError::poll);
    connect(m_clockTimer, &QTimer::timeout, this, &KesError::updateClock);
    connect(ui->cmdStopSelected, &QPushButton::clicked, this, &KesError::stopSelected);
    connect(ui->cmdErorExit, &QPushButton::clicked, this, &KesError::exitViewer);
    connect(ui->cmdErorHelp, &QPushButton::clicked, this, &KesError::showHelp);
    connect(ui->treEror, &QTreeWidget::itemSelectionChanged, this, &KesError::updateStopButton);
    ui->lblErorDate->setText(viewerDateText(m_context.services.clock.now().date()));
    updateClock();
    updateStopButton();
}

KesError::~KesError() = default;

KesError* KesError::createFor(ConsoleContext& context, KesSite& site) {
    // The QPointer makes the callback do nothing once the site is gone.
    QPointer<KesSite> owner(&site);
    auto* viewer = new KesError(
        context,
        [owner] {
            if (owner) owner->processingFinished();
        },
        &site);
    site.setProcessingViewer(viewer);
    return viewer;
}

void KesError::bringUp() {
    m_finished = false;
    m_stopping = false;
    ui->cmdErorExit->setEnabled(true);
    if (isMinimized()) showNormal();
    m_timer->start();
    // Lines of systems that are no longer processed belong to an earlier run.
    for (int i = ui->treEror->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem* item = ui->treEror->topLevelItem(i);
        const std::int32_t key = item->data(0, kStatusKeyRole).toInt();
        if (m_context.engine.is_client_processing(key) == 0) {
            m_lines.remove(key);
            m_bootWaits.forget(key);
            delete item;
        }
    }
    updateStopButton();
}

void KesError::showEntry(const StatusEntry& entry) {
    applyEntry(entry);
    // A minimized viewer is updated but stays minimized.
    if (!isMinimized()) show();
}

void KesError::finish() {
    // ending is true only for the first finish after bringUp. exitStopped marks processing that
    // was stopped through Exit, in which case stopped systems are not listed.
    const bool ending = !m_finished;
    const bool exitStopped = m_stopping;
    m_timer->stop();
    m_finished = true;
    m_stopping = false;
    ui->cmdErorExit->setEnabled(true);
    updateStopButton();
    hide();
    // The viewer, and the failed and stopped statuses in it, go away with the end of
    // processing: the systems that failed, and those Stop Selected stopped, are named once,
    // unless the console is leaving.
    const QString said = ending && !m_context.exiting && !m_context.ended
                             ? endOfProcessingText(exitStopped)
                             : QString();
    // Both the message and this check read m_stopAsked, so it may only be cleared after them.
    const bool failures = !systemsIn(kJobFailed).isEmpty();
    m_stopAsked.clear();
    if (said.isEmpty()) return;
    m_context.services.prompter.show(failures ? Prompter::Icon::Exclamation
                                              : Prompter::Icon::Information,
                                     kViewerTitle, said, Prompter::Ok, Prompter::Ok);
}

QString KesError::endOfProcessingText(bool exitStopped) const {
    // A large site can fail by the hundred: a box names the first ones and counts the rest.
    const auto named = [](QStringList systems) {
        constexpr qsizetype kNamed = 20;
        if (systems.size() > kNamed) {
            const qsizetype more = systems.size() - kNamed;
            systems.resize(kNamed);
            systems << QStringLiteral("... and %1 more").arg(more);
        }
        return systems.join(QStringLiteral("\r\n"));
    };
    const QStringList failed = systemsIn(kJobFailed);
    const QStringList stopped = exitStopped ? QStringList() : systemsIn(kJobStopped);
    QString text;
    if (!failed.isEmpty())
        text = QStringLiteral("Processing has ended, and these Systems failed:\r\n\r\n") +
               named(failed);
    if (!stopped.isEmpty())
        text += (text.isEmpty() ? QStringLiteral("Processing has ended, and these Systems were "
                                                 "stopped:\r\n\r\n")
                                : QStringLiteral("\r\n\r\nThese Systems were stopped:\r\n\r\n")) +
                named(stopped);
    return text;
}

// Lines read "System (Profile): status", without the parentheses when the profile is empty.
// Stopped systems count only if Stop Selected asked for them.
QStringList KesError::systemsIn(std::int32_t state) const {
    QStringList out;
    for (int i = 0; i < ui->treEror->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = ui->treEror->topLevelItem(i);
        if (item->data(0, kStatusStateRole).toInt() != state) continue;
        if (state == kJobStopped && !m_stopAsked.contains(item->data(0, kStatusKeyRole).toInt()))
            continue;
        const QString profile = item->text(2);
        out << item->text(1) +
                   (profile.isEmpty() ? QString()
                                      : QStringLiteral(" (") + profile + QStringLiteral(")")) +
                   QStringLiteral(": ") + item->data(0, kStatusTextRole).toString();
    }
    return out;
}

void KesError::applyEntry(const StatusEntry& entry) {
    const StatusLine line = statusLine(entry);
    // operator[] inserts a null pointer for an unseen key, which creates the tree item the first
    // time only.
    QTreeWidgetItem*& item = m_lines[entry.systemKey];
    if (!item) {
        item = new QTreeWidgetItem(ui->treEror);
        item->setData(0, kStatusKeyRole, entry.systemKey);
    }
    item->setIcon(0, statePicture(entry.first));
    item->setData(0, kStatusStateRole, entry.first);
    item->setText(1, line.system);
    item->setText(2, line.profile);
    // The wait text is stored apart from the engine's status, so the delegate can keep it and the
    // tooltip and roles hold only the engine text.
    const QString waited = m_bootWaits.waited(entry, m_context.services.clock.now());
    item->setText(kStatusColumn, line.status + waited);
    item->setData(kStatusColumn, kStatusAddedRole, waited);
    item->setToolTip(kStatusColumn, line.status);
    item->setData(0, kStatusTextRole, line.status);
    item->setData(0, kStatusLineRole, line.text());
}

void KesError::refresh() {
    ui->lblErorDate->setText(viewerDateText(m_context.services.clock.now().date()));
    // Updates stay off while the queue drains, and the error path turns them back on before
    // leaving.
    ui->treEror->setUpdatesEnabled(false);
    for (;;) {
        StatusEntry entry;
        entry.first = 0;
        const std::int32_t status = m_context.engine.GetClientStatus(
            entry.first, entry.second, entry.statusText, entry.systemText, entry.profileText,
            entry.systemKey, entry.last);
        // NothingPending ends the drain. Any code other than Ok stops polling and starts a severe
        // termination.
        if (status == EngineCode::NothingPending) break;
        if (status != EngineCode::Ok) {
            ui->treEror->setUpdatesEnabled(true);
            m_context.reporter.report(status);
            m_timer->stop();
            severeTermination(m_context, 0, severeErrorText());
            return;
        }
        applyEntry(entry);
    }
    ui->treEror->setUpdatesEnabled(true);
}

void KesError::poll() {
    // While a message box, a save or a termination is under way the poll waits for it; one
    // poll is made once the console is free, if polling is still on.
    if (m_context.gate.holdBack(this, "poll", [this] {
            if (m_timer->isActive()) poll();
        }))
        return;
    // The timer is stopped while polling, so a slow refresh cannot overlap the next tick. The
    // ended checks after each step catch a termination that happened during it. m_finished keeps
    // polling off once finish has run.
    m_timer->stop();
    if (m_context.ended) return;
    refresh();
    if (m_context.ended) return;
    if (m_context.engine.anything_waiting() != 1) m_processingFinished();
    if (!m_finished && !m_context.ended) m_timer->start();
}

void KesError::stopSelected() {
    for (int i = 0; i < ui->treEror->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = ui->treEror->topLevelItem(i);
        if (!item->isSelected()) continue;
        const std::int32_t key = item->data(0, kStatusKeyRole).toInt();
        // The key is remembered so that finish names this system among the stopped ones.
        m_stopAsked.insert(key);
        m_context.reporter.report(m_context.engine.signal_client_stop(key));
    }
}

void KesError::exitViewer() {
    if (m_context.ended) return;
    // With nothing waiting, Exit just hands over. Otherwise the user must confirm, with No as the
    // default, and StopProcessing must return Ok or a severe termination starts.
    if (m_context.engine.anything_waiting() == 1) {
        Prompter& prompter = m_context.services.prompter;
        if (prompter.show(Prompter::Icon::Question, kExitTitle, exitWaitingText(),
                          Prompter::Yes | Prompter::No, Prompter::No) != Prompter::Yes)
            return;
        if (m_context.reporter.report(m_context.engine.StopProcessing()) != EngineCode::Ok) {
            m_timer->stop();
            severeTermination(m_context, 0, severeErrorText());
            return;
        }
        prompter.show(Prompter::Icon::Exclamation, kExitTitle, stopWarningText(), Prompter::Ok,
                      Prompter::Ok);
        // Exit and Stop Selected stay disabled while stopping, and processing is no longer
        // allowed.
        m_stopping = true;
        ui->cmdErorExit->setEnabled(false);
        updateStopButton();
        m_context.processingAllowed = false;
        // Polling goes on until the engine has stopped, and then hands over.
        if (!m_finished && !m_timer->isActive()) m_timer->start();
    }
    m_processingFinished();
}

void KesError::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateClock();
    m_clockTimer->start();
    // The list is refreshed at once rather than waiting for the first poll tick.
    refresh();
}

void KesError::closeEvent(QCloseEvent* event) {
    // The window never closes by itself; exitViewer decides what happens.
    event->ignore();
    exitViewer();
}

bool KesError::eventFilter(QObject* watched, QEvent* event) {
    // F1 in the list opens the help instead of reaching the tree.
    if (watched == ui->treEror && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_F1) {
        showHelp();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void KesError::updateClock() {
    ui->clkErorDigital->setText(viewerClockText(m_context.services.clock.now().time(),
                                                m_context.settings.Clock24Hour() == 1));
}

void KesError::updateStopButton() {
    // Stop Selected needs at least one selected line and no stop through Exit under way.
    ui->cmdStopSelected->setEnabled(!m_stopping && !ui->treEror->selectedItems().isEmpty());
}

void KesError::showHelp() {
    m_context.services.browser.showHelp(m_context.helpFile(), QStringLiteral("progress"));
}

} // namespace kes
