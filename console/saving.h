#pragma once
// Storing the work: the database save used by the Save command, the Process button and the
// exit paths, and the exit question that guards unsaved changes.

#include "console/context.h"

#include <QString>

#include <functional>

namespace kes {

QString exitQuestionText();
QString exitWaitingText(); // processing not complete, asked before leaving

// SaveProfilesDatabase, SaveClientsDatabase and PutINIFile, with the busy pointer. Clears
// databases changed, and with it the scanned-systems list and the new-system-found flag:
// systems that are saved are no longer this run's to take back. A failure runs the severe
// termination (32000, 32001, 32002); returns false then, and at once, with nothing stored,
// once the program is ending. The handler gate is busy throughout.
bool saveDatabases(ConsoleContext& context);

// Asks about unsaved changes. Without changes answers Yes at once. No deletes the systems
// the scan found in this run (when any were found) and calls refillSystems; a failed
// deletion runs the severe termination and answers Cancel with the program ending.
Prompter::Button exitQuestion(ConsoleContext& context, Prompter::Buttons buttons,
                              const QString& title, const QString& text,
                              const std::function<void()>& refillSystems);

} // namespace kes
