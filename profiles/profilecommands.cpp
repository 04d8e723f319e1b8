/*
 * Handles the site's profile commands: configure, new, copy and delete. Each command finds the
 * selected profile in the site tree, works through a KesProfile notebook or the engine, and
 * refills the site trees after a save. Creating a profile through the wizard, and deleting a
 * wizard-created profile, adjust the count file in the profile's shared folder. When that count
 * reaches zero, the folder is removed, but only after wizardFolderRefusal has accepted it.
 * m_beforeShow runs on each notebook before it is shown, and m_choice, when set, replaces the
 * new-profile panel.
 */
#include "profiles/profilecommands.h"

#include "console/assignment.h"
#include "console/errorreporter.h"
#include "console/kessite.h"
#include "console/termination.h"
#include "platform/enginestring.h"
#include "profiles/builtinprofiles.h"
#include "profiles/kesnewprofile.h"
#include "profiles/kesprofile.h"
#include "profiles/sharedcount.h"

#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QTreeView>

namespace kes {

ProfileCommands::ProfileCommands(ConsoleContext& context, KesSite& site, QObject* parent)
    : QObject(parent), m_context(context), m_site(site),
      m_freeSpace(std::make_unique<StorageFreeSpace>()) {}

std::optional<std::int32_t> ProfileCommands::selectedProfile() const {
    const auto* tree = m_site.findChild<QTreeView*>(QStringLiteral("treSiteProfile"));
    const SiteTreeModel* model = siteModel(tree);
    // With no site model found, no profile counts as selected and every command returns without
    // doing anything.
    if (!model) return std::nullopt;
    QModelIndex row = tree->currentIndex();
    // The current index is used only if it is selected and at level 1. Otherwise the first
    // selected level-1 row in tree order is used.
    if (!row.isValid() || !tree->selectionModel()->isSelected(row) || model->level(row) != 1) {
        row = QModelIndex();
        for (const QModelIndex& index : selectedInTreeOrder(tree))
            if (model->level(index) == 1) {
                row = index;
                break;
            }
    }
    if (!row.isValid()) return std::nullopt;
    return model->key(row);
}

bool ProfileCommands::show(KesProfile& notebook) {
    // The hook runs first and may end the console or close the notebook, and both outcomes are
    // checked before exec is called.
    if (m_beforeShow) m_beforeShow(notebook);
    if (m_context.ended) return false;
    // A notebook that is already closed is not shown again; its stored result decides the return
    // value.
    if (notebook.closed()) return notebook.result() == QDialog::Accepted;
    return notebook.exec() == QDialog::Accepted;
}

void ProfileCommands::configure() {
    const std::optional<std::int32_t> handle = selectedProfile();
    if (!handle) return;
    for (int i = 0; i < m_context.profiles.count(); ++i) {
        if (m_context.profiles.handles[i] != *handle) continue;
        // Names are compared after trailing spaces are trimmed. The built-in image creation
        // profile gets an information message and no notebook.
        if (trimRightSpaces(m_context.profiles.skeletons[i].ProfileName()) ==
            QLatin1String(kImageCreationProfile)) {
            m_context.services.prompter.show(
                Prompter::Icon::Information, QStringLiteral("Kestrane - Installation/Maintenance"),
                QString::fromLatin1(kBuiltByKestraneText), Prompter::Ok, Prompter::Ok);
            return;
        }
    }
    KesProfile notebook(m_context, &m_site);
    // Only an Ended load stops here, whereas copy requires an Editable load.
    if (notebook.loadExisting(*handle, ProfileMode::Configure) == KesProfile::Load::Ended) return;
    const bool saved = show(notebook);
    if (saved && !m_context.ended) m_site.refillTrees();
}

bool ProfileCommands::chooseWithPanel() {
    if (m_choice) return m_choice();
    KesNewProfile panel(m_context, &m_site);
    return panel.choose();
}

void ProfileCommands::newProfile() {
    // The system base is converted to an engine string and padded or cut to exactly 512
    // characters; the third argument, true, truncates longer text. The result is passed to the
    // wizard.
    QString text = ToEngineString(m_context.systemBase).leftJustified(512, QLatin1Char(' '), true);
    KesProfile notebook(m_context, &m_site);
    // The notebook is loaded before the free-space checks, and it also supplies the record that
    // the wizard fills.
    if (notebook.loadNew() == KesProfile::Load::Ended) return;
    notebook.setNewProfile(true);

    const QString current = QDir::currentPath();
    const auto volume = m_freeSpace->volumeOf(current);
    const QString drive = QStringLiteral("drive ") + (volume ? volume->mountPoint : current);
    // Free space is checked first for the current directory's volume, then for the system base
    // folder's volume, and either refusal stops the command. When no volume is found, the label
    // uses the path itself.
    if (!freeSpaceAllowsNewProfile(m_context.services.prompter, volume, drive)) return;
    if (!freeSpaceAllowsNewProfile(
            m_context.services.prompter, m_freeSpace->volumeOf(m_context.systemBaseFolder()),
            QStringLiteral("the drive which contains ") + m_context.systemBase))
        return;

    if (!chooseWithPanel()) return;
    // Only the setting value 1 uses the notebook; every other value goes to the wizard.
    if (m_context.settings.NewProfileUsesNotebook() == 1) {
        if (show(notebook) && !m_context.ended) m_site.refillTrees();
        return;
    }

    ProfileRecord& record = notebook.record();
    // A missing wizard counts as status 32, which returns without saving, just as the 32 returned
    // by the wizard does.
    const std::int32_t status = m_context.profileWizard
                                    ? m_context.profileWizard->GetProfileWizardDetails(record, text)
                                    : 32;
    if (status == 32) return;
    // Status 33 and any other non-zero status both end the console, but with different locations.
    if (status == 33) {
        severeTermination(m_context, Location::WizardFailed, severeErrorText());
        return;
    }
    if (status != 0) {
        severeTermination(m_context, Location::WizardOther, severeErrorText());
        return;
    }
    record.setWizardCreated(1);
    std::int32_t handle = 0;
    // Handle 0 is passed in, and the engine's status passes through the reporter before it is
    // checked.
    const std::int32_t saved =
        m_context.reporter.report(m_context.engine.PutFullProfileDetails(handle, record, 0));
    if (saved != EngineCode::Ok) {
        severeTermination(m_context, Location::WizardSave, saveFailedText());
        return;
    }
    m_context.databasesChanged = true;
    // The new profile is the first user of its folder (or one more, when the wizard reused it).
    if (isWizardImagePath(record.ImageFile(), m_context.systemBase)) {
        const QString folder = *sharedFolderOf(record.ImageFile());
        const CountResult counted = adjustSharedCount(m_context.paths.nativePath(folder), 1);
        if (counted.end != CountEnd::Done)
            m_context.services.prompter.show(
                Prompter::Icon::Exclamation, QString::fromLatin1(ErrorTitle::Profile),
                sharedCountProblemText(folder + QStringLiteral("\\") +
                                           QString::fromLatin1(kSharedCountFile),
                                       counted.end),
                Prompter::Ok, Prompter::Ok);
    }
    m_site.refillTrees();
}

void ProfileCommands::copy() {
    const std::optional<std::int32_t> handle = selectedProfile();
    if (!handle) return;
    KesProfile notebook(m_context, &m_site);
    if (notebook.loadExisting(*handle, ProfileMode::Copy) != KesProfile::Load::Editable) return;
    notebook.setNewProfile(true);
    if (show(notebook) && !m_context.ended) m_site.refillTrees();
}

// Returns an empty string when the folder is acceptable or missing, and a refusal message
// otherwise. The folder's count-file path must pass isWizardImagePath, no path part may be "." or
// ".." or contain '/' or ':', neither the folder nor IMGWIZ may be a symbolic link, and the
// folder's canonical parent must equal the canonical IMGWIZ path.
QString wizardFolderRefusal(const ConsoleContext& context, const QString& folder) {
    const QString refused =
        QStringLiteral("The profile folder %1 is not one of the site's wizard profile folders.  "
                       "It has been left as it was.")
            .arg(folder);
    // \\SERVER\SHARE\IMGWIZ\<folder> of this site, each part a plain name.
    if (!isWizardImagePath(folder + QStringLiteral("\\") + QString::fromLatin1(kSharedCountFile),
                           context.systemBase))
        return refused;
    // mid(2) drops the leading two backslashes of the UNC path. For example,
    // \\SERVER\SHARE\IMGWIZ\Job1 splits into SERVER, SHARE, IMGWIZ and Job1.
    for (const QString& part : folder.mid(2).split(QLatin1Char('\\')))
        if (part == QLatin1String(".") || part == QLatin1String("..") ||
            part.contains(QLatin1Char('/')) || part.contains(QLatin1Char(':')))
            return refused;
    const QFileInfo root(context.paths.nativePath(context.systemBase + QStringLiteral("IMGWIZ")));
    const QFileInfo info(context.paths.nativePath(folder));
    // A folder that does not exist, and is not a dangling link, is not refused, so there is simply
    // nothing to remove.
    if (!info.exists() && !info.isSymLink()) return {};
    // A real folder directly inside the real IMGWIZ folder.
    if (info.isSymLink() || !info.isDir() || root.isSymLink()) return refused;
    const QString realRoot = root.canonicalFilePath();
    const QString realFolder = info.canonicalFilePath();
    // An empty canonical path means resolution failed, so the folder is refused. IMGWIZ itself is
    // also refused.
    if (realRoot.isEmpty() || realFolder.isEmpty() || realFolder == realRoot ||
        QFileInfo(realFolder).dir().canonicalPath() != realRoot)
        return refused;
    return {};
}

QString removeWizardFolder(const ConsoleContext& context, const QString& folder) {
    const QString refusal = wizardFolderRefusal(context, folder);
    // The refusal text is returned unchanged so that the caller can show it.
    if (!refusal.isEmpty()) return refusal;
    const QFileInfo info(context.paths.nativePath(folder));
    if (!info.exists()) return {};
    // Symbolic links inside are removed as links, never followed.
    if (!QDir(info.canonicalFilePath()).removeRecursively())
        return QStringLiteral("The profile folder %1 could not be removed completely.").arg(folder);
    return {};
}

void ProfileCommands::remove() {
    const std::optional<std::int32_t> selected = selectedProfile();
    if (!selected) return;
    Prompter& prompter = m_context.services.prompter;
    for (int i = 0; i < m_context.profiles.count(); ++i) {
        if (m_context.profiles.handles[i] != *selected) continue;
        if (trimRightSpaces(m_context.profiles.skeletons[i].ProfileName()) ==
            QLatin1String(kImageCreationProfile)) {
            prompter.show(Prompter::Icon::Exclamation,
                          QString::fromLatin1(DeleteText::BuiltInTitle),
                          QString::fromLatin1(DeleteText::BuiltIn), Prompter::Ok, Prompter::Ok);
            return;
        }
    }
    // Yes is the default button here.
    if (prompter.show(Prompter::Icon::Question, QString::fromLatin1(DeleteText::Title),
                      QString::fromLatin1(DeleteText::Question), Prompter::Yes | Prompter::No,
                      Prompter::Yes) != Prompter::Yes)
        return;
    std::int32_t handle = *selected;
    ProfileRecord record;
    // The record is read before the delete to learn WizardCreated and the image path. A busy
    // result from this read still lets the delete go ahead.
    const std::int32_t read = m_context.reporter.report(
        m_context.engine.GetFullProfileDetails(handle, record, ProfileMode::Read));
    if (read != 0 && read != EngineCode::ProfileBusy) {
        severeTermination(m_context, Location::DeleteRead, databaseDamagedText());
        return;
    }
    const std::int32_t deleted =
        m_context.reporter.report(m_context.engine.DeleteProfile(*selected));
    // A busy result from the delete returns after the reporter has seen the status, with no refill
    // and no folder change.
    if (deleted == EngineCode::ProfileBusy) return;
    if (deleted != 0) {
        severeTermination(m_context, Location::DeleteSave, saveFailedText());
        return;
    }
    m_context.databasesChanged = true;
    if (record.WizardCreated() == 1) {
        const QString image = trimRightSpaces(record.ImageFile());
        // Only a wizard-created profile whose image lies in a shared folder touches a folder. A
        // refused folder is reported and kept.
        if (const std::optional<QString> folder = sharedFolderOf(image)) {
            const auto problem = [&](const QString& text) {
                prompter.show(Prompter::Icon::Exclamation, QString::fromLatin1(ErrorTitle::Profile),
                              text, Prompter::Ok, Prompter::Ok);
            };
            const QString refusal = wizardFolderRefusal(m_context, *folder);
            if (!refusal.isEmpty()) {
                problem(refusal);
            } else {
                const QString countFile =
                    *folder + QStringLiteral("\\") + QString::fromLatin1(kSharedCountFile);
                const CountResult counted =
                    adjustSharedCount(m_context.paths.nativePath(*folder), -1);
                if (counted.end != CountEnd::Done) {
                    problem(sharedCountProblemText(countFile, counted.end));
                } else if (counted.count <= 0) {
                    const QString failed = removeWizardFolder(m_context, *folder);
                    if (!failed.isEmpty()) problem(failed);
                }
            }
        }
    }
    // The trees are refilled whether or not the folder cleanup succeeded.
    m_site.refillTrees();
}

ProfileCommands* installProfileNotebook(ConsoleContext& context, KesSite& site) {
    auto* commands = new ProfileCommands(context, site, &site);
    // A single connection dispatches all four profile commands. Any other command matches none of
    // the branches.
    QObject::connect(&site, &KesSite::commandRequested, commands, [commands](SiteCommand c) {
        if (c == SiteCommand::ProfConfig) commands->configure();
        if (c == SiteCommand::ProfNew) commands->newProfile();
        if (c == SiteCommand::ProfCopy) commands->copy();
        if (c == SiteCommand::ProfDelete) commands->remove();
    });
    // Built-in profiles are ensured on the site's first activation. The lambda captures context by
    // reference, so the context must outlive the site.
    site.setFirstActivation([&context] { ensureBuiltInProfiles(context); });
    site.setCommandBuilt(SiteCommand::ProfCopy, true);
    site.setCommandBuilt(SiteCommand::ProfDelete, true);
    site.setCommandBuilt(SiteCommand::ProfConfig, true);
    site.setCommandBuilt(SiteCommand::ProfNew, true);
    return commands;
}

} // namespace kes
