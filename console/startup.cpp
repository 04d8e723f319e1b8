#include "console/startup.h"

#include "console/busycursor.h"
#include "console/serverlist.h"
#include "console/termination.h"
#include "platform/enginestring.h"
#include "platform/ini.h"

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

// The server panel, or the stored server when the list says not to ask. False when the
// program ends.
bool chooseServer(ConsoleContext& context, ServerListFile& list, const StartupHooks& hooks) {
    Engine& engine = context.engine;
    Prompter& prompter = context.services.prompter;

    QString prompt = serverPromptText();
    if (!context.showServerList) {
        QString name = ToEngineString(FromEngineString(context.settings.ServerName()));
        QString rpl = ToEngineString(QString());
        QString product = ToEngineString(QString());
        const std::int32_t status =
            context.reporter.report(engine.ValidateServerName(name, rpl, product));
        if (status == EngineCode::Ok) return true;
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

    ServerDialogRequest request;
    request.prompt = prompt;
    request.storedNames = readServerNames(list, prompter);
    request.serverName = FromEngineString(context.settings.ServerName());
    request.showAtStart = context.showServerList;
    context.serverNames = request.storedNames;
    if (!hooks.runServerDialog || !hooks.runServerDialog(request)) {
        endAtOnce(context, ExitCode::Normal);
        return false;
    }
    context.showServerList = request.showAtStart;

    const QString name = request.serverName.trimmed();
    storeServerChoice(list, context.serverNames, name, request.showAtStart, prompter);

    QString bare = name;
    while (bare.startsWith(u'\\'))
        bare.remove(0, 1);
    context.settings.setServerName(QStringLiteral("\\\\") + bare);
    context.settings.setServerDirectoryB(request.productDirectory.trimmed());
    context.settings.setServerDirectoryA(request.rplDirectory.trimmed());
    if (context.reporter.report(engine.PutINIFile(context.settings)) != EngineCode::Ok) {
        endAtOnce(context, ExitCode::Failure);
        return false;
    }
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

    // Settings that could not be read must never be written back over the site's own.
    if (reporter.report(engine.GetINIFile(context.settings)) != EngineCode::Ok) {
        endAtOnce(context, ExitCode::Failure);
        return false;
    }

    if (hooks.showSplash) hooks.showSplash();
    auto endSplash = [&] {
        if (hooks.hideSplash) hooks.hideSplash();
    };

    ServerListFile list(context.programFolder, context.configFolder);
    context.defaultVal = list.defaultVal();
    context.showServerList = list.showServerList();

    if (!chooseServer(context, list, hooks) || !takeSiteLock(context)) {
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
