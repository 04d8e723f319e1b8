#pragma once
// The Defaults notebook: the site-wide defaults of the site settings record on four tabs
// (general, processing, scan, scheduler). The notebook edits what it shows, and stores into the
// console's record and writes it to the engine only when the user confirms saving. The rules
// without widgets are in defaultsnotebook.h and console/schedulerules.h.

#include "console/context.h"
#include "console/schedulerules.h"
#include "tools/defaultsnotebook.h"

#include <QDialog>

#include <array>
#include <memory>

class QLineEdit;

namespace Ui {
class KesDefault;
}

namespace kes {

class KesSite;

class KesDefault : public QDialog {
public:
    explicit KesDefault(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesDefault() override;

    // Shows the notebook modally; it loads its fields as it opens.
    void run();

    // Fills the fields from the record (and the pending server) and clears DefaultsChanged.
    void load();

    // OK and closing the window: asks about unsaved changes and stores them on Yes. True when
    // the notebook closed.
    bool saveAndClose();
    // Cancel: asks whether to drop unsaved changes. True when the notebook closed.
    bool discardAndClose();

    // The fields as they stand on screen.
    DefaultsFields fields() const;
    // The help context number of the current tab.
    int helpContext() const { return m_helpContext; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

private:
    void setFields(const DefaultsFields& fields);
    void markChanged();
    void onLimitChanged(const QString& text);
    void onOctetChanged(int index);
    bool octetKey(int index, QKeyEvent* key);
    void updateOk();
    void browseEditor();
    void showHelp();
    // Stores the fields and writes the record. False when the program is ending.
    bool store();

    // The scheduler tab.
    void applySchedule();
    void showTime();

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesDefault> ui;
    std::array<QLineEdit*, 4> m_octets{};
    ScheduleState m_schedule;
    QString m_loadedServer; // the server name as the notebook showed it when loaded
    QString m_storedServer; // and as the record (or the waiting server) spells it
    int m_helpContext = 64;
    bool m_loading = false;
    bool m_closing = false;
};

// Builds the Defaults notebook for the site window and turns its menu command on.
void installDefaults(ConsoleContext& context, KesSite& site);

} // namespace kes
