/*
 * Drives the site's database import and export from the dialog to the final message. ImportSystems
 * asks for a file, runs the engine's Import under an EngineProgress dialog, sets the shared
 * context.databasesChanged for any status that may have stored systems, and shows the message
 * importMessage builds. ExportDatabase proposes the base name with ".TXT" and rejects any other
 * extension before asking for confirmation. It then runs Export under progress and lets the error
 * reporter explain a failure. installDatabaseTransfers routes the site's three transfer commands
 * to these two flows.
 */
#include "systems/databasetransfer.h"

#include "console/engineprogress.h"
#include "console/kessite.h"
#include "platform/enginestring.h"

#include <QDir>
#include <QFileInfo>

namespace kes {

namespace {

// Both dialogs start in the process's current directory; the export dialog proposes its file
// there.
QString initialFolder() {
    return QDir::currentPath();
}

} // namespace

QString importTitle() {
    return QStringLiteral("Kestrane - Database Import");
}

QString exportTitle() {
    return QStringLiteral("Kestrane - Database Export");
}

QString transferExtension() {
    return QStringLiteral(".TXT");
}

QString transferFilter() {
    // The filter is built from transferExtension, so the filter and the default extension cannot
    // drift apart.
    return QStringLiteral("Text file (*") + transferExtension() + QStringLiteral(")");
}

QString importLogPath(const QString& fileName) {
    // absolutePath gives the folder without a trailing separator except at a root, so the check
    // adds exactly one: "C:/data/in.txt" becomes "C:/data/ZBERROR.LOG", then native separators.
    QString folder = QFileInfo(fileName).absolutePath();
    if (!folder.endsWith(u'/')) folder += u'/';
    return QDir::toNativeSeparators(folder + QStringLiteral("ZBERROR.LOG"));
}

// Only the three statuses below produce a message; every other status returns nullopt and
// ImportSystems shows nothing for it.
std::optional<TransferMessage> importMessage(std::int32_t status, const QString& fileName) {
    switch (status) {
    case EngineCode::Ok:
        return TransferMessage{Prompter::Icon::Information,
                               QStringLiteral("Data imported successfully from ") + fileName +
                                   QStringLiteral(".")};
    case EngineCode::ImportErrorsLogged:
        return TransferMessage{
            Prompter::Icon::Exclamation,
            QStringLiteral("Error occurred while importing data.  Details have been recorded in ") +
                importLogPath(fileName) + QStringLiteral(".")};
    case EngineCode::ImportLogFailed:
        return TransferMessage{
            Prompter::Icon::Exclamation,
            QStringLiteral("An error or errors occurred during this process and an additional "
                           "error occurred while attempting to record details in the error log "
                           "file ") +
                importLogPath(fileName) + QStringLiteral(".")};
    default:
        return std::nullopt;
    }
}

std::optional<QString> unsupportedExtension(const QString& fileName) {
    const QString name = QFileInfo(fileName).fileName();
    // The dot is searched in the last part of the name only, so a dot in a folder name does not
    // count. A name with no dot gives an empty extension, which does not match and so is reported
    // as unsupported. For example, "out.txt" matches in any case and gives nullopt, while
    // "out.csv" gives ".csv".
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    if (extension.compare(transferExtension(), Qt::CaseInsensitive) == 0) return std::nullopt;
    return extension;
}

std::optional<std::int32_t> ImportSystems(ConsoleContext& context, QWidget* parent) {
    const std::optional<QString> chosen = context.services.files.openFile(
        importTitle(), transferFilter(), transferExtension(), initialFolder());
    if (!chosen) return std::nullopt;
    const QString fileName = *chosen;

    EngineProgress progress(context.gate, parent, importTitle(),
                            QStringLiteral("Importing systems from ") + fileName +
                                QStringLiteral("..."));
    const std::int32_t status = progress.run([&](const ProgressCallback& report) {
        return context.engine.Import(ToEngineString(fileName), report);
    });
    // These three statuses include the two error ones because an import that logged errors may
    // still have stored some systems.
    if (status == EngineCode::Ok || status == EngineCode::ImportErrorsLogged ||
        status == EngineCode::ImportLogFailed)
        context.databasesChanged = true;

    if (const std::optional<TransferMessage> message = importMessage(status, fileName))
        context.services.prompter.show(message->icon, importTitle(), message->text, Prompter::Ok,
                                       Prompter::Ok);
    // The status is returned even when it is a failure; only a cancelled dialog gives nullopt.
    return status;
}

ExportEnd ExportDatabase(ConsoleContext& context, QWidget* parent, const QString& baseName,
                         std::int32_t selector) {
    const std::optional<QString> chosen = context.services.files.saveFile(
        exportTitle(), transferFilter(), transferExtension(),
        QDir(initialFolder()).filePath(baseName + transferExtension()));
    if (!chosen) return ExportEnd::Cancelled;
    const QString fileName = *chosen;

    // The extension is checked before the confirmation question, so an unsupported name is never
    // confirmed or handed to the engine.
    if (const std::optional<QString> extension = unsupportedExtension(fileName)) {
        context.services.prompter.show(Prompter::Icon::Exclamation, exportTitle(),
                                       QStringLiteral("File type is not supported: ") + *extension,
                                       Prompter::Ok, Prompter::Ok);
        return ExportEnd::Unsupported;
    }
    if (context.services.prompter.show(
            Prompter::Icon::Information, exportTitle(), QStringLiteral("Creating ") + fileName,
            Prompter::Ok | Prompter::Cancel, Prompter::Ok) != Prompter::Ok)
        return ExportEnd::Cancelled;

    // The name goes to the engine as the user chose it: a path is never lower-cased.
    const QString engineName = ToEngineString(fileName);
    // buffer (the first 512 characters of the name), database and result are locals handed to
    // Export and are not read after the call.
    QString buffer = engineName.left(512);
    std::int32_t database = selector;
    std::int32_t result = 0;
    EngineProgress progress(context.gate, parent, exportTitle(),
                            QStringLiteral("Creating ") + fileName + QStringLiteral("..."));
    const std::int32_t status = progress.run([&](const ProgressCallback& report) {
        return context.engine.Export(engineName, buffer, database, result, report);
    });
    // Any status the reporter does not pass back as Ok ends as Failed, with no success message.
    if (context.reporter.report(status) != EngineCode::Ok) return ExportEnd::Failed;

    context.services.prompter.show(Prompter::Icon::Information, exportTitle(),
                                   fileName + QStringLiteral(" created successfully."),
                                   Prompter::Ok, Prompter::Ok);
    return ExportEnd::Done;
}

void installDatabaseTransfers(ConsoleContext& context, KesSite& site) {
    QObject::connect(&site, &KesSite::commandRequested, &site,
                     [&context, &site](SiteCommand command) {
                         switch (command) {
                         case SiteCommand::ImportClients:
                             // The trees are refilled whenever the import dialog was not
                             // cancelled, whatever status Import returned.
                             if (ImportSystems(context, &site)) site.refillTrees();
                             break;
                         case SiteCommand::ExportClients:
                             ExportDatabase(context, &site, QStringLiteral("ZBCLIENT"), 0);
                             break;
                         case SiteCommand::ExportProfiles:
                             ExportDatabase(context, &site, QStringLiteral("ZBPROF"), 1);
                             break;
                         default:
                             break;
                         }
                     });
    for (SiteCommand command :
         {SiteCommand::ImportClients, SiteCommand::ExportClients, SiteCommand::ExportProfiles})
        site.setCommandBuilt(command, true);
}

} // namespace kes
