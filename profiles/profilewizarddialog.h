#pragma once
// KesProfileWizard, the profile wizard: the type of a new profile (an operating-system clone
// or an unattended install), its name and folder, the operating system and language, the
// source (a clone image of the site's image store, or a distribution share), the hardware
// minimums and the parameters. Finish makes the profile's folder with its files; the
// console's New command then stores the record (console/profilewizard.h).

#include "console/context.h"
#include "console/profilewizard.h"
#include "profiles/profilewizardrules.h"

#include <QWizard>

#include <memory>

namespace Ui {
class KesProfileWizard;
}

class QTableWidget;

namespace kes {

class KesProfileWizard : public QWizard {
public:
    enum Page { TypePage, OsPage, SourcePage, HardwarePage, ParametersPage };

    // The profile's folder goes below the IMGWIZ folder of the system base given.
    KesProfileWizard(ConsoleContext& context, const QString& systemBase, QWidget* parent = nullptr);
    ~KesProfileWizard() override;

    // What the pages gathered; whole once the wizard was accepted.
    const WizardProfile& profile() const { return m_profile; }

    // Next and Finish: each page checks what it holds; Finish also makes the folder.
    bool validateCurrentPage() override;

protected:
    void initializePage(int id) override;

private:
    bool validateType();
    bool validateOs();
    bool validateSource();
    bool validateHardware();
    bool validateParameters();
    void refuse(const QString& message, QWidget* field);
    void fillImages();
    void browseShare();
    void addRow(QTableWidget* table, const WizardParameter& parameter);
    static std::vector<WizardParameter> rows(const QTableWidget* table);

    ConsoleContext& m_context;
    QString m_systemBase;
    std::unique_ptr<Ui::KesProfileWizard> ui;
    WizardProfile m_profile;
    bool m_folderTyped = false;
    bool m_parametersFilled = false;
    std::vector<StoreImage> m_images;
};

// The path text of a native path: below the shares root it becomes \\SERVER\SHARE\rest;
// elsewhere it stays as it is.
QString pathTextOf(const PathMap& paths, const QString& nativePath);

// The profile wizard as the console holds it (ConsoleContext::profileWizard): each call
// shows a new KesProfileWizard over `parent` and fills the record from it.
std::unique_ptr<ProfileWizard> makeProfileWizard(ConsoleContext& context, QWidget* parent);

} // namespace kes
