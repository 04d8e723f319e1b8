#pragma once
// The system notebook: one system, or several selected systems at once, on six tabs. The form
// shows a ClientNotebook's view and hands every edit to it; OK saves through it.

#include "systems/clientnotebook.h"

#include <QDialog>

#include <cstdint>
#include <memory>
#include <vector>

class QCheckBox;
class QLineEdit;
class QTreeView;

namespace Ui {
class KesClient;
}

namespace kes {

class KesSite;

class KesClient : public QDialog {
public:
    KesClient(ConsoleContext& context, ClientNotebook& notebook, QWidget* parent = nullptr);
    ~KesClient() override;

    ClientNotebook& notebook() { return m_notebook; }
    // Whether the notebook was closed by a successful save.
    bool saved() const { return m_saved; }
    // Shows the notebook's view in the controls.
    void showView();

    // OK: the save; the notebook closes when it succeeds.
    void ok();
    // Cancel: the question when something was edited; closes on Yes.
    void cancel();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void wire();
    void wireTicks();
    void wireTexts();
    void wireLists();
    void wireMaintenance();
    void wireParameters();
    void wireSchedule();
    void wireButtons();
    void showSchedule();
    void scheduleEdited(const ScheduleState& state, Field group);
    void focusControl(const CheckFailure& where);
    void octetChanged(int index);
    bool octetKey(int index, QKeyEvent* key);
    void browse(QLineEdit* edit, Field field, const QString& title, const QString& label,
                const QString& extension, const QStringList& folder);
    void editPersonality();
    void describe(int row);
    // The one system shown, when it is a stored one (not several, not a new system or copy).
    std::int32_t storedSystem() const;
    // Renders the newest disposal certificate of the system and opens it.
    void openCertificate();

    ConsoleContext& m_context;
    ClientNotebook& m_notebook;
    std::unique_ptr<Ui::KesClient> ui;
    std::vector<QLineEdit*> m_octets;
    bool m_showing = false;
    bool m_saved = false;
    bool m_closing = false;
};

// The tree rows of the systems selected in a tree, in tree order (level 0 in treSiteClient
// and treSiteSearch, 2 in treSiteProfile).
std::vector<std::int32_t> selectedSystems(QTreeView* tree);
// SelectionSource of a tree of the site window.
int selectionSourceOf(const QTreeView* tree);

// Configure: fills the notebook for the systems selected in the tree the site window names,
// shows it, and refreshes the trees afterwards. False when it was not shown.
bool showSystems(ConsoleContext& context, KesSite& site);

// New: the notebook on a new system with the site defaults and the next free name; OK stores
// it. False when it was not shown (no free name, or a database failure).
bool createSystem(ConsoleContext& context, KesSite& site);
// Create Copy: the notebook on a copy of the one system selected, under the next free name;
// OK stores the copy as a new system and leaves the copied one as it was. False when it was
// not shown.
bool copySystem(ConsoleContext& context, KesSite& site);

// Export Disposal Certificates: every certificate of the systems selected in the tree the site
// window names, with its signature and page, into a folder the user chooses; one message says
// what was exported. False when nothing was exported (nothing selected, the folder dialog
// cancelled).
bool exportSelectedCertificates(ConsoleContext& context, KesSite& site);

// Turns the site window's Configure, New, Create Copy and Export Disposal Certificates
// commands on and handles them.
void installClientNotebook(ConsoleContext& context, KesSite& site);

} // namespace kes
