/*
 * Saves the engine's databases and asks the exit question about unsaved changes, both working on
 * the shared ConsoleContext. saveDatabases runs the three engine saves in order and stops at the
 * first one that fails, handing over to the severe termination. exitQuestion can take back this
 * run's scan by deleting the systems it added. The databasesChanged, newSystemFound and
 * scannedSystems fields link the two: a save clears them, so a later No has nothing to take back.
 */
#include "console/saving.h"

#include "console/assignment.h"
#include "console/busycursor.h"
#include "console/termination.h"

namespace kes {

QString exitQuestionText() {
    return QStringLiteral("Details have changed.  Click Yes to save changes to the database, "
                          "process them and exit.  Click No to exit without saving or "
                          "processing.");
}

QString exitWaitingText() {
    return QStringLiteral("Processing of Systems is not yet complete or scheduled for later.  "
                          "Exiting will require incomplete Systems to be processed from the "
                          "beginning again.  Do you still wish to exit?");
}

bool saveDatabases(ConsoleContext& context) {
    if (context.ended) return false;
    // Held until return, so the gate stays busy through the saves and through any severe
    // termination they start.
    const HandlerGate::Busy gate(context.gate);
    // Optional, so each failure path can drop the busy cursor before the severe termination runs.
    std::optional<BusyCursor> busy(std::in_place);
    Engine& engine = context.engine;
    ErrorReporter& reporter = context.reporter;
    // Each result passes through the reporter, and anything but EngineCode::Ok counts as a
    // failure.
    if (reporter.report(engine.SaveProfilesDatabase()) != EngineCode::Ok) {
        busy.reset();
        severeTermination(context, 32000, saveFailedText());
        return false;
    }
    if (reporter.report(engine.SaveClientsDatabase()) != EngineCode::Ok) {
        busy.reset();
        severeTermination(context, 32001, saveFailedText());
        return false;
    }
    if (reporter.report(engine.PutINIFile(context.settings)) != EngineCode::Ok) {
        busy.reset();
        severeTermination(context, 32002, QStringLiteral("Could not save or close ZBCLIENT.INI."));
        return false;
    }
    context.databasesChanged = false;
    context.newSystemFound = false;
    context.scannedSystems.clear();
    return true;
}

Prompter::Button exitQuestion(ConsoleContext& context, Prompter::Buttons buttons,
                              const QString& title, const QString& text,
                              const std::function<void()>& refillSystems) {
    if (!context.databasesChanged) return Prompter::Yes;
    const Prompter::Button answer = context.services.prompter.show(Prompter::Icon::Question, title,
                                                                   text, buttons, Prompter::Yes);
    // Ok counts as Yes, so a caller offering Ok gets the save path too. Any answer other than Yes,
    // Ok or No, including Cancel and Abort, answers Cancel.
    if (answer == Prompter::Yes || answer == Prompter::Ok) return Prompter::Yes;
    if (answer != Prompter::No) return Prompter::Cancel;
    if (context.newSystemFound) {
        // Keys are deleted in list order, and the first failure stops the loop.
        for (const std::int32_t key : context.scannedSystems) {
            if (key == 0) continue; // the list's starting element, not a system
            if (context.reporter.report(context.engine.DeleteClient(key)) != EngineCode::Ok) {
                severeTermination(context, 0, databaseDamagedText());
                return Prompter::Cancel;
            }
        }
        // Cleared so that a second No in the same run does not delete the same systems again.
        context.scannedSystems.clear();
        context.newSystemFound = false;
        if (refillSystems) refillSystems();
    }
    return Prompter::No;
}

} // namespace kes
