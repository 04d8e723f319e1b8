#pragma once
// The common error reporter: every engine status the console receives passes through it. It
// shows the message of the console's error table and hands the status back to the caller.
// Also the texts that word a trapped run-time error.

#include "console/services.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kes {

// Message box titles by area.
namespace ErrorTitle {
inline constexpr const char* Database = "Kestrane - Database Error";
inline constexpr const char* IniFile = "Kestrane - INI File Error";
inline constexpr const char* Profile = "Kestrane - Profile Details";
inline constexpr const char* System = "Kestrane - System Details";
inline constexpr const char* Scan = "Kestrane - Scan Error";
inline constexpr const char* Initialization = "Kestrane - Initialization Error";
inline constexpr const char* Export = "Kestrane - Database Export";
inline constexpr const char* Management = "Kestrane - Stellix Error";
inline constexpr const char* Wake = "Kestrane - Wake-On-LAN Error";
} // namespace ErrorTitle

struct ErrorMessage {
    QString title;
    QString text;
};

// The table entry of a status; nullopt for 0 and for codes the table does not hold.
std::optional<ErrorMessage> errorMessage(std::int32_t status);

// The text of a run-time error number ("53" gives "Requested file was not found"); numbers
// outside the table give the number followed by ": Run-time error occurred".
QString runTimeErrorText(int number);

class ErrorReporter {
public:
    explicit ErrorReporter(Prompter& prompter) : m_prompter(prompter) {}

    // Shows the status's message (exclamation icon, OK) and returns the status unchanged.
    // Management errors (101 to 108, 200, 201) are shown once per run, and so is the wake
    // error (130): after the first one of its kind, the rest pass silently.
    std::int32_t report(std::int32_t status);

    bool managementErrorShown() const { return m_managementShown; }
    bool wakeErrorShown() const { return m_wakeShown; }

private:
    Prompter& m_prompter;
    bool m_managementShown = false;
    bool m_wakeShown = false;
};

} // namespace kes
