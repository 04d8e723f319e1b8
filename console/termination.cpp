/*
 * Ends the console in one of three ways, each of which first makes the handler gate busy and marks
 * context.ended. orderlyTermination shuts the engine down and stores the settings,
 * severeTermination shows a critical message and then takes the orderly path, and endAtOnce only
 * releases the two locks. Every path finishes with the terminator's endProgram.
 */
#include "console/termination.h"

#include "console/busycursor.h"

namespace kes {

QString alreadyRunningText() {
    return QStringLiteral("Kestrane is currently loaded and running on this workstation, or on "
                          "another sharing the same Server.  There cannot be multiple "
                          "instances of Kestrane running concurrently.");
}

QString databaseDamagedText() {
    return QStringLiteral("Could not recover data from database.  ZBCLIENT.DBS or ZBPROF.DBS "
                          "database is corrupted or of incorrect format.");
}

// Code 5 with "Disk full" gives " 5 = Disk full"; code -5 gives "-5 = Disk full", where the minus
// sign stands in the space's place.
QString severeText(int code, const QString& message) {
    if (code == 0) return message;
    const QString number =
        code < 0 ? QString::number(code) : QLatin1Char(' ') + QString::number(code);
    return number + QStringLiteral(" = ") + message;
}

void orderlyTermination(ConsoleContext& context, int exitCode) {
    const HandlerGate::Busy gate(context.gate);
    context.ended = true;
    BusyCursor busy;
    Engine& engine = context.engine;
    engine.TerminateProgram();
    engine.CloseClientsDatabase();
    engine.CloseProfilesDatabase();
    engine.PostTerminate();
    // A console refused the site lock must not store its settings over those of the console
    // that holds it.
    if (context.siteLock.held()) engine.PutINIFile(context.settings);
    // The settings are stored before either lock is released, while held() still reflects this
    // console's site lock.
    context.siteLock.release(true);
    context.instanceLock.release(true);
    context.services.terminator.endProgram(exitCode);
}

void severeTermination(ConsoleContext& context, int code, const QString& message) {
    // Ending from here on: while the message is up, and after it, no handler saves, starts or
    // assigns anything.
    const HandlerGate::Busy gate(context.gate);
    context.ended = true;
    context.services.prompter.show(Prompter::Icon::Critical, QStringLiteral("Kestrane"),
                                   severeText(code, message), Prompter::Ok, Prompter::Ok);
    orderlyTermination(context, ExitCode::Failure);
}

void endAtOnce(ConsoleContext& context, int exitCode) {
    const HandlerGate::Busy gate(context.gate);
    context.siteLock.release(true);
    context.instanceLock.release(true);
    context.ended = true;
    context.services.terminator.endProgram(exitCode);
}

} // namespace kes
