/*
 * Runs a deletion plan on a worker thread and shows its progress in a modal dialog that polls the
 * deleter every 50 ms. run schedules start to happen after exec's event loop has begun. start
 * launches the thread, which stores the deleter's result in m_result and then sets m_finished.
 * poll copies the deleter's counters to the bar and, once m_finished is set, joins the thread and
 * accepts. Cancel only asks the deleter to stop, and the dialog closes when poll sees that the
 * worker has finished.
 */
#include "profiles/kessourcefileprogress.h"

#include "ui_kessourcefileprogress.h"

#include <QPushButton>

namespace kes {

KesSourceFileProgress::KesSourceFileProgress(const QString& entry, const QString& dependents,
                                             sourcefiles::DeletionPlan plan, QWidget* parent)
    : QDialog(parent), ui(new Ui::KesSourceFileProgress), m_plan(std::move(plan)) {
    ui->setupUi(this);
    setModal(true);
    ui->lblProgressEntry->setText(QStringLiteral("Deleting the files of %1.").arg(entry));
    const QStringList profiles = dependents.split(u'|', Qt::SkipEmptyParts);
    ui->lblProgressProfiles->setText(profiles.isEmpty()
                                         ? QStringLiteral("No profile uses these files.")
                                         : QStringLiteral("Profiles using these files: %1.")
                                               .arg(profiles.join(QStringLiteral(", "))));
    // A range of 0 to 0 shows a busy indicator until the deleter reports a total.
    ui->prgProgress->setRange(0, 0);
    ui->lblProgressCount->setText(QStringLiteral("Counting the files..."));
    connect(ui->cmdCancel, &QPushButton::clicked, this, &KesSourceFileProgress::reject);
    m_poll.setInterval(50);
    connect(&m_poll, &QTimer::timeout, this, &KesSourceFileProgress::poll);
}

KesSourceFileProgress::~KesSourceFileProgress() {
    if (m_worker.joinable()) {
        // If the worker is still running, it is cancelled and joined so that it never outlives
        // m_deleter and m_result. Destroying a joinable std::thread would call std::terminate.
        m_deleter.cancel();
        m_worker.join();
    }
}

sourcefiles::DeletionResult KesSourceFileProgress::run() {
    if (!m_started) {
        m_started = true;
        // singleShot(0) starts the work only once exec's event loop is running. m_started stops a
        // second call to run from launching a second worker.
        QTimer::singleShot(0, this, &KesSourceFileProgress::start);
    }
    exec();
    return m_result;
}

void KesSourceFileProgress::start() {
    m_worker = std::thread([this] {
        // m_result is written only on the worker thread. The dialog reads it after poll has joined
        // the thread.
        m_result = m_deleter.run(m_plan);
        m_finished.store(true);
    });
    m_poll.start();
}

void KesSourceFileProgress::poll() {
    const int total = m_deleter.total();
    const int done = m_deleter.done();
    if (total > 0) {
        ui->prgProgress->setRange(0, total);
        ui->prgProgress->setValue(done);
        ui->lblProgressCount->setText(QStringLiteral("%1 of %2 files and folders")
                                          .arg(QString::number(done), QString::number(total)));
    }
    if (!m_finished.load()) return;
    m_poll.stop();
    m_worker.join();
    // Using max(total, 1) fills the bar even when the total is 0, by setting the range to 0 to 1
    // and the value to 1.
    ui->prgProgress->setRange(0, std::max(total, 1));
    ui->prgProgress->setValue(std::max(total, 1));
    QDialog::accept();
}

void KesSourceFileProgress::reject() {
    // Before start, or after poll has joined the worker, the dialog closes at once. Otherwise it
    // only requests cancellation and leaves the closing to poll.
    if (!m_started || (!m_worker.joinable() && m_finished.load())) {
        QDialog::reject();
        return;
    }
    m_deleter.cancel();
    ui->cmdCancel->setEnabled(false);
    ui->lblProgressCount->setText(QStringLiteral("Stopping after the current file..."));
}

} // namespace kes
