#pragma once
// Importing systems from a text file and exporting the Systems or Profiles database to one:
// the file dialog, the question, the engine call under a progress dialog and the messages.
// Reading and writing the files is the engine's work (Import, Export); their formats are the
// engine's.

#include "console/context.h"

#include <QString>

#include <cstdint>
#include <optional>

class QWidget;

namespace kes {

class KesSite;

QString importTitle();       // "Kestrane - Database Import"
QString exportTitle();       // "Kestrane - Database Export"
QString transferFilter();    // "Text file (*.TXT)"; the dialogs match it without regard to case
QString transferExtension(); // ".TXT"

// The error log an import names: ZBERROR.LOG in the folder of the imported file (where the
// engine writes it), the folder with exactly one separator before the name.
QString importLogPath(const QString& fileName);

struct TransferMessage {
    Prompter::Icon icon = Prompter::Icon::None;
    QString text;
};
// The message after Import answered `status` for the file: 0, 13 and 31 have one, any other
// status none.
std::optional<TransferMessage> importMessage(std::int32_t status, const QString& fileName);

// The extension of the file name (from its last dot on, in the name's last part; empty when
// there is none) when it is not ".TXT" in any case; nullopt when it is.
std::optional<QString> unsupportedExtension(const QString& fileName);

// The import of mnuSiteImportClients: the file-open dialog, Import under a progress dialog,
// then the message. The engine's status, or nullopt when the dialog was cancelled. Any status
// of 0, 13 or 31 may have stored systems, so the databases count as changed.
std::optional<std::int32_t> ImportSystems(ConsoleContext& context, QWidget* parent);

enum class ExportEnd {
    Cancelled,   // the dialog or the question was cancelled
    Unsupported, // the extension was not ".TXT"
    Failed,      // the engine failed; the error reporter said why
    Done,
};

// The export of one database: base name "ZBCLIENT" and selector 0 for the systems, "ZBPROF"
// and 1 for the profiles. The dialog proposes the base name with ".TXT" in the current
// folder; the file name reaches the engine exactly as chosen.
ExportEnd ExportDatabase(ConsoleContext& context, QWidget* parent, const QString& baseName,
                         std::int32_t selector);

// Turns the site window's import and export commands on and handles them; an import refills
// the trees.
void installDatabaseTransfers(ConsoleContext& context, KesSite& site);

} // namespace kes
