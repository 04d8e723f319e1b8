#pragma once
// The server selection panel: which server the console works against and the two server
// folders that go with it. OK checks the entries with the engine and closes the panel only
// once they are valid; Cancel closes it, after which start-up ends the program.

#include "console/context.h"
#include "console/startup.h"

#include <QDialog>

#include <memory>

namespace Ui {
class KesInstallNT;
}

namespace kes {

class KesInstallNT : public QDialog {
public:
    explicit KesInstallNT(ConsoleContext& context, QWidget* parent = nullptr);
    ~KesInstallNT() override;

    // Fills the panel from the request (prompt, stored names, current server, check box).
    void load(const ServerDialogRequest& request);
    // The validated entries and the check box, after OK succeeded.
    void store(ServerDialogRequest& request) const;

    // Runs the panel for start-up: true once OK succeeded, false when it was cancelled.
    static bool run(ConsoleContext& context, ServerDialogRequest& request);

private:
    void recheck();
    void onOk();

    ConsoleContext& m_context;
    std::unique_ptr<Ui::KesInstallNT> ui;
};

} // namespace kes
