#include "console/startup.h"

#include "console/busycursor.h"
#include "console/serverlist.h"
#include "console/termination.h"
#include "platform/enginestring.h"
#include "platform/ini.h"

#include <optional>
#include <utility>

namespace kes {

QString serverPromptText() {
    return QStringLiteral("Please choose the name of the Kestrane server that you wish to use.");
}

QString serverErrorPromptText() {
    return QStringLiteral("Error: The KST server cannot be located.  Please enter the name of "
                          "Server on which Kestrane is installed.");
}

QString instanceLockPath(const ConsoleContext& context) {
    return context.runtimeFolder + QStringLiteral("/kestrane-console.lock");
}

namespace {

QString withSeparator(const QString& text) {
    return text.endsWith(u'\\') || text.endsWith(u'/') ? text : text + u'\\';
}

// Reads the settings of the server just chosen into a fresh record, so that nothing read from
// another server reaches it.
std::int32_t readChosenSettings(ConsoleContext& context, SiteSettings& chosen) {
    chosen = SiteSettings();
    return context.reporter.report(context.engine.GetINIFile(chosen));
}

// The server panel, or the stored server when the list says not to ask. settingsRead tells
// whether the settings of the remembered server could be read; when they could not, the panel
// opens with the error prompt whatever the list says. False when the program ends.
bool chooseServer(ConsoleContext& context, ServerListFile& list, const StartupHooks& hooks,
                  bool settingsRead) {
    Engine& engine = context.engine;
    Prompter& prompter = context.services.prompter;

    // A server named in the Defaults notebook during the last run is opened now, in place of
    // the one the settings name: as if it had been chosen in the panel.
    const QString pending = list.pendingServer();
    const QString offered = pending.isEmpty() ? FromEngineString(context.settings.ServerName())
                                              : SiteSettings::uncServerName(pending);
    std::optional<std::pair<QString, QString>> pendingFolders; // rpl, product

    QString prompt = serverPromptText();
    if (!settingsRead) {
        prompt = serverErrorPromptText();
    } else if (!context.showServerList) {
        QString name = ToEngineString(offered);
        QString rpl = ToEngineString(QString());
        QString product = ToEngineString(QString());
        const std::int32_t status =
            context.reporter.report(engine.ValidateServerName(name, rpl, product));
        // The settings were read from this very server: nothing to store.
        if (status == EngineCode::Ok && pending.isEmpty()) return true;
        if (status == EngineCode::Ok) {
            pendingFolders.emplace(FromEngineString(rpl), FromEngineString(product));
        } else {
            if (status == EngineCode::ServerUnusable) {
                const Prompter::Button answer = prompter.show(
                    Prompter::Icon::Question, QString::fromLatin1(ErrorTitle::Initialization),
                    QStringLiteral("Click OK to try another Kestrane Server, or Cancel to exit."),
                    Prompter::Ok | Prompter::Cancel, Prompter::Ok);
                if (answer != Prompter::Ok) {
                    endAtOnce(context, ExitCode::Normal);
                    return false;
                }
            }
            prompt = serverErrorPromptText();
        }
    }

    ServerDialogRequest request;
    request.storedNames = readServerNames(list, prompter);
    request.serverName = offered;
    request.showAtStart = context.showServerList;
    context.serverNames = request.storedNames;
    if (pendingFolders) {
        request.rplDirectory = pendingFolders->first;
        request.productDirectory = pendingFolders->second;
    }

    // The panel's OK has had the engine check the server. Its settings are read before
    // anything is stored; when they cannot be read (a damaged file aside, which ends the
    // program) the panel is offered again, until the user picks a server that can be read or
    // cancels.
    SiteSettings chosen;
    bool usePanel = !pendingFolders;
    for (;;) {
        if (usePanel) {
            request.prompt = prompt;
            if (!hooks.runServerDialog || !hooks.runServerDialog(request)) {
                endAtOnce(context, ExitCode::Normal);
                return false;
            }
            context.showServerList = request.showAtStart;
        }
        usePanel = true;
        const std::int32_t status = readChosenSettings(context, chosen);
        if (status == EngineCode::Ok) break;
        if (status == EngineCode::SettingsDamaged) {
            endAtOnce(context, ExitCode::Failure);
            return false;
        }
        prompt = serverErrorPromptText();
    }

    const QString name = request.serverName.trimmed();
    storeServerChoice(list, context.serverNames, name, request.showAtStart, prompter);

    QString bare = name;
    while (bare.startsWith(u'\\'))
        bare.remove(0, 1);
    chosen.setServerName(QStringLiteral("\\\\") + bare);
    chosen.setServerDirectoryB(request.productDirectory.trimmed());
    chosen.setServerDirectoryA(request.rplDirectory.trimmed());
    const std::int32_t stored = context.reporter.report(engine.PutINIFile(chosen));
    context.settings = chosen;
    if (stored != EngineCode::Ok) {
        endAtOnce(context, ExitCode::Failure);
        return false;
    }
    // The server waiting from the last run has been opened, or another one chosen instead.
    if (!pending.isEmpty() && !list.setPendingServer(QString()))
        prompter.show(Prompter::Icon::Exclamation, QStringLiteral("Kestrane"),
                      serverListFailedText(), Prompter::Ok, Prompter::Ok);
    if (context.reporter.report(engine.NTInstall()) != EngineCode::Ok) {
        endAtOnce(context, ExitCode::Failure);
        return false;
    }
    return true;
}

// The site lock in the system base folder. False when the program ends.
bool takeSiteLock(ConsoleContext& context) {
    QString base;
    if (context.reporter.report(context.engine.GetClientBase(base)) != EngineCode::Ok) {
        severeTermination(context, Location::SystemBase,
                          QStringLiteral("Initialization error occurred.  Can't find path to "
                                         "System Base."));
        return false;
    }
    context.systemBase = FromEngineString(base);
    const QString lockPath = context.paths.nativePath(withSeparator(context.systemBase) +
                                                      QStringLiteral("ZORBLOCK.KEY"));
    if (context.siteLock.acquire(lockPath) == FileLock::Result::HeldElsewhere) {
        severeTermination(context, Location::SiteLock, alreadyRunningText());
        return false;
    }
    return true;
}

const QString kNetworkCard = QStringLiteral("Network card");
const QString kVideoChip = QStringLiteral("Video chip");

std::int32_t countCodes(Engine& engine, const QString& category, std::int32_t& count) {
    QString code, description;
    std::int32_t index = 0, reserved = 0;
    return engine.PCICodes(1, ToEngineString(category), code, description, count, index, reserved);
}

std::int32_t loadCategory(Engine& engine, const QString& category, QStringList& codes,
                          QStringList& descriptions) {
    std::int32_t count = 0;
    std::int32_t status = countCodes(engine, category, count);
    if (status != EngineCode::Ok) return status;
    codes.clear();
    descriptions.clear();
    std::int32_t index = 0, reserved = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        QString code, description;
        std::int32_t unused = count;
        status = engine.PCICodes(2, ToEngineString(category), code, description, unused, index,
                                 reserved);
        if (status != EngineCode::Ok) return status;
        codes << FromEngineString(code);
        descriptions << FromEngineString(description);
    }
    return EngineCode::Ok;
}

} // namespace

bool runStartup(ConsoleContext& context, const StartupHooks& hooks) {
    BusyCursor busy;
    Engine& engine = context.engine;
    ErrorReporter& reporter = context.reporter;
    Prompter& prompter = context.services.prompter;

    // One console per workstation.
    if (context.instanceLock.acquire(instanceLockPath(context)) ==
        FileLock::Result::HeldElsewhere) {
        prompter.show(Prompter::Icon::Exclamation, QStringLiteral("Kestrane"), alreadyRunningText(),
                      Prompter::Ok, Prompter::Ok);
        endAtOnce(context, ExitCode::Failure);
        return false;
    }

    // A damaged settings file ends the program. Any other failure (the remembered server is
    // gone, say) has been reported; the server panel then lets the user choose another
    // server, whose settings are read afresh. Settings that could not be read are never
    // written back.
    const std::int32_t settingsStatus = reporter.report(engine.GetINIFile(context.settings));
    if (settingsStatus == EngineCode::SettingsDamaged) {
        endAtOnce(context, ExitCode::Failure);
        return false;
    }
    const bool settingsRead = settingsStatus == EngineCode::Ok;

    if (hooks.showSplash) hooks.showSplash();
    auto endSplash = [&] {
        if (hooks.hideSplash) hooks.hideSplash();
    };

    ServerListFile list(context.programFolder, context.configFolder);
    context.defaultVal = list.defaultVal();
    context.showServerList = list.showServerList();

    if (!chooseServer(context, list, hooks, settingsRead) || !takeSiteLock(context)) {
        endSplash();
        return false;
    }

    if (reporter.report(engine.Preinitialise()) != EngineCode::Ok) {
        endSplash();
        endAtOnce(context, ExitCode::Failure);
        return false;
    }

    if (reporter.report(engine.InitialiseStage_2()) != EngineCode::Ok) {
        endSplash();
        orderlyTermination(context, ExitCode::Failure);
        return false;
    }
    // Sizes of the code tables (the entries are loaded once the databases are open).
    std::int32_t networkCount = 0, videoCount = 0;
    countCodes(engine, kNetworkCard, networkCount);
    countCodes(engine, kVideoChip, videoCount);
    context.codes.networkCodes.reserve(networkCount);
    context.codes.videoCodes.reserve(videoCount);

    if (reporter.report(engine.OpenProfilesDatabase()) != EngineCode::Ok ||
        reporter.report(engine.OpenClientsDatabase()) != EngineCode::Ok) {
        endSplash();
        orderlyTermination(context, ExitCode::Failure);
        return false;
    }

    CodeTables& codes = context.codes;
    if (reporter.report(loadCategory(engine, kNetworkCard, codes.networkCodes,
                                     codes.networkDescriptions)) != EngineCode::Ok ||
        reporter.report(loadCategory(engine, kVideoChip, codes.videoCodes,
                                     codes.videoDescriptions)) != EngineCode::Ok) {
        endSplash();
        severeTermination(context, Location::CodeList,
                          QStringLiteral("Cannot initialize Kestrane.  ZBCODE.LST is missing or "
                                         "corrupted.  Please reinstall Kestrane."));
        return false;
    }

    const QString zorbIni =
        context.paths.nativePath(withSeparator(context.systemBase) + QStringLiteral("ZORB.INI"));
    const QString section = QStringLiteral("Menu/Options");
    context.captions.contact =
        ReadSectionValue(zorbIni, section, QStringLiteral("Display Clients by Contact"));
    context.captions.location =
        ReadSectionValue(zorbIni, section, QStringLiteral("Display Clients by Location"));
    context.captions.comments =
        ReadSectionValue(zorbIni, section, QStringLiteral("Display Clients by Comments"));

    endSplash();
    return true;
}

bool loadProfileList(ConsoleContext& context) {
    ProfileList& list = context.profiles;
    list.clear();
    std::int32_t handle = 0;
    for (;;) {
        if (context.reporter.report(context.engine.GetNextProfile(handle)) != EngineCode::Ok) {
            severeTermination(context, Location::ProfileList, databaseDamagedText());
            return false;
        }
        if (handle == 0) return true;
        ProfileSkeleton skeleton;
        if (context.reporter.report(context.engine.GetSkeletonProfile(handle, skeleton)) !=
            EngineCode::Ok) {
            severeTermination(context, Location::ProfileSkeleton, databaseDamagedText());
            return false;
        }
        list.handles.push_back(handle);
        list.skeletons.push_back(skeleton);
    }
}

} // namespace kes
