#pragma once
// The panel kesSourceFileProgress ("Deleting Deployment Source Files"): deletes the files of one
// source on a worker thread while the panel shows the entry, the profiles that use it and a
// progress bar advanced per file. Cancel (or closing the window) asks the worker to stop after
// the file it is on; the panel closes once the worker has finished either way.

#include "profiles/sourcefiles.h"

#include <QDialog>
#include <QTimer>

#include <atomic>
#include <memory>
#include <thread>

namespace Ui {
class KesSourceFileProgress;
}

namespace kes {

class KesSourceFileProgress : public QDialog {
public:
    // dependents: the names of the profiles using the entry, joined with "|".
    KesSourceFileProgress(const QString& entry, const QString& dependents,
                          sourcefiles::DeletionPlan plan, QWidget* parent = nullptr);
    ~KesSourceFileProgress() override;

    void setFault(sourcefiles::SourceDeleter::Fault fault) { m_deleter.setFault(std::move(fault)); }

    // Shows the panel modally, deletes (starting once the panel is up) and returns what
    // happened.
    sourcefiles::DeletionResult run();

    // Cancel: the worker stops after its current file; the panel closes when it has.
    void reject() override;
    bool running() const { return m_worker.joinable(); }

private:
    void start();
    void poll();

    std::unique_ptr<Ui::KesSourceFileProgress> ui;
    sourcefiles::DeletionPlan m_plan;
    sourcefiles::SourceDeleter m_deleter;
    sourcefiles::DeletionResult m_result;
    std::thread m_worker;
    std::atomic<bool> m_finished{false};
    bool m_started = false;
    QTimer m_poll;
};

} // namespace kes
