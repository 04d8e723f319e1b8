// Kestrane: the console for installing and maintaining the PCs of a network.
//
// Unattended runs (used by the tests that start the program): when KESTRANE_PROMPT_SCRIPT or
// KESTRANE_PROMPT_LOG is set, message boxes are answered from the script file and written to
// the log file instead of being shown (console/fileprompter.h).
#include "console/context.h"
#include "console/fileprompter.h"
#include "console/kesabout.h"
#include "console/kessite.h"
#include "console/realservices.h"
#include "console/startup.h"
#include "console/termination.h"
#include "localengine/localengine.h"
#include "profiles/kesassignwizard.h"
#include "profiles/kesimportpqid.h"
#include "profiles/kespqid.h"
#include "profiles/kessourcefileman.h"
#include "profiles/profilecommands.h"
#include "profiles/profilewizarddialog.h"
#include "systems/databasetransfer.h"
#include "systems/deletesystems.h"
#include "systems/kesclient.h"
#include "tools/keserror.h"
#include "tools/kesdefault.h"
#include "tools/kesflash.h"
#include "tools/kesinstallnt.h"
#include "tools/kespetrol.h"
#include "tools/kesraidsetup.h"
#include "tools/kessearch.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>

#include <memory>
#include <optional>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kestrane"));

    kes::LocalEngine engine;
    kes::RealServices real;
    const kes::Services base = real.services();

    const QString script = qEnvironmentVariable("KESTRANE_PROMPT_SCRIPT");
    const QString log = qEnvironmentVariable("KESTRANE_PROMPT_LOG");
    std::optional<kes::FilePrompter> unattended;
    // Either variable alone turns on unattended prompting; the FilePrompter lives in the optional
    // for all of main, so the prompter reference stays valid.
    if (!script.isEmpty() || !log.isEmpty()) unattended.emplace(script, log);
    kes::Prompter& prompter = unattended ? *unattended : base.prompter;

    // The services are rebuilt from base with only the prompter swapped.
    kes::ConsoleContext context(engine,
                                kes::Services{prompter, base.files, base.clock, base.terminator,
                                              base.launcher, base.browser});
    context.programFolder = QCoreApplication::applicationDirPath();
    // Config lives in a kestrane folder under the generic config location.
    context.configFolder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                           QStringLiteral("/kestrane");
    context.runtimeFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // The temporary folder is used when the platform gives no runtime location.
    if (context.runtimeFolder.isEmpty()) context.runtimeFolder = QDir::tempPath();

    std::unique_ptr<kes::KesAbout> splash;
    kes::StartupHooks hooks;
    // The splash is held in a unique_ptr, so hideSplash destroys it with reset().
    hooks.showSplash = [&] {
        splash = std::make_unique<kes::KesAbout>(kes::KesAbout::Mode::Splash);
        splash->showSplash();
    };
    hooks.hideSplash = [&] { splash.reset(); };
    // Hides the splash first so the server dialog is not shown beneath it.
    hooks.runServerDialog = [&](kes::ServerDialogRequest& request) {
        if (splash) splash->hide();
        return kes::KesInstallNT::run(context, request);
    };

    // A failed startup ends with ExitCode::Failure before the site window is built.
    if (!kes::runStartup(context, hooks)) return kes::ExitCode::Failure;

    // Locals are destroyed in reverse order, so the wizards and the image namer, which receive
    // &site, go before the site window.
    kes::KesSite site(context);
    // The wizards of the profiles panels, held by the console for as long as the window.
    const std::unique_ptr<kes::ProfileWizard> profileWizard =
        kes::makeProfileWizard(context, &site);
    context.profileWizard = profileWizard.get();
    const std::unique_ptr<kes::AssignWizard> assignWizard = kes::makeAssignWizard(context, &site);
    context.assignWizard = assignWizard.get();
    const std::unique_ptr<kes::ImageNamer> imageNamer = kes::makeImageNamer(context, &site);
    context.imageNamer = imageNamer.get();
    // The status viewer is a window of the site window's own.
    kes::KesError::createFor(context, site);
    kes::installSearch(context, site);
    kes::installRaidSetup(context, site);
    kes::installFlashSetup(context, site);
    kes::installSystemDelete(context, site);
    kes::installClientNotebook(context, site);
    kes::installDatabaseTransfers(context, site);
    kes::installSourceFileManager(context, site);
    kes::installCloneImages(context, site);
    kes::installProfileNotebook(context, site);
    kes::installDefaults(context, site);
    kes::installWakeTool(context, site);
    // Set only once the site window exists.
    real.setParentWindow(&site);
    site.show();
    // If something during set-up ended the console, ExitCode::Failure is returned without entering
    // the event loop.
    if (context.ended) return kes::ExitCode::Failure;
    return app.exec();
}
