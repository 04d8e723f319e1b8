/*
 * Turns engine status codes into message box texts and shows them. errorMessage() looks a status
 * up in a fixed table of code, title and text; ErrorReporter::report() uses it and shows the
 * message through its prompter, suppressing repeats of two groups of codes with per-object flags.
 * runTimeErrorText() words run-time error numbers from its own switch, apart from the table.
 */
#include "console/errorreporter.h"

namespace kes {

namespace {

// One table row: the status code, its box title (an ErrorTitle constant) and its text, all static
// strings.
struct Entry {
    std::int32_t code;
    const char* title;
    const char* text;
};

// Shared by codes 8 and 10, which show the same text.
constexpr const char* kSaveNotResponding = "Could not save or close database.  Server is not "
                                           "responding.";
// Shared by codes 101 and 108, the first and last of the management range.
constexpr const char* kRebootFailed = "Unable to reboot or powerdown System.";

// Looked up by a linear scan, so row order does not matter, but a duplicated code would hide the
// later row. Codes missing from the table, such as 0, 11 to 14 or 31 to 100, have no message.
constexpr Entry kTable[] = {
    {1, ErrorTitle::Database, "Could not find database file;  ZBCLIENT.DBS or ZBPROF.DBS."},
    {2, ErrorTitle::Database,
     "Could not recover data from database.  ZBCLIENT.DBS or ZBPROF.DBS database is corrupted "
     "or of incorrect format."},
    {3, ErrorTitle::Database,
     "Could not access Systems or Profiles database.  ZBCLIENT.DBS or ZBPROF.DBS is locked."},
    {4, ErrorTitle::Database,
     "Could not access Systems or Profiles database.  ZBCLIENT.DBS or ZBPROF.DBS is too large, "
     "or there is insufficient memory."},
    {5, ErrorTitle::Database,
     "Could not access Systems or Profiles database.  Server is not responding."},
    {6, ErrorTitle::Database, "Could not save database.  Disk is full."},
    {7, ErrorTitle::Database,
     "Could not save database. ZBCLIENT.DBS or ZBPROF.DBS is a Read-Only file."},
    {8, ErrorTitle::Database, kSaveNotResponding},
    {9, ErrorTitle::Database,
     "Could not save database.  ZBCLIENT.DBS or ZBPROF.DBS is locked.  Access denied."},
    {10, ErrorTitle::Database, kSaveNotResponding},
    {15, ErrorTitle::IniFile, "Could not save or close ZBCLIENT.INI."},
    {16, ErrorTitle::Profile,
     "The Name is the same as that of an existing Profile.  It must be unique."},
    {17, ErrorTitle::System,
     "The Name is the same as that of an existing System.  It must be unique."},
    {18, ErrorTitle::System,
     "The Address is the same as that of an existing System.  It must be unique."},
    {19, ErrorTitle::Scan,
     "The highest available number for your current default System name base has been used.  "
     "Either change the default System name base on the Kestrane Defaults Panel, or rename the "
     "highest numbered System(s).  Then save your changes before re-running the Scan process."},
    {20, ErrorTitle::IniFile, "ZBCLIENT.INI corrupted.  Terminating program operation."},
    {21, ErrorTitle::System,
     "One or more selected Systems are currently being processed and cannot be configured, "
     "assigned, deassigned or deleted. They can only be viewed individually at this time."},
    {22, ErrorTitle::Profile,
     "One or more Systems assigned to the selected Profile are currently being processed.  "
     "This Profile cannot be configured or deleted, but it can be viewed at this time."},
    {23, ErrorTitle::Initialization,
     "Could not find Network Adapter Card List file;  NETWORK.LST."},
    {24, ErrorTitle::Initialization, "Could not find Video List file;  VIDEO.LST."},
    {25, ErrorTitle::Initialization, "Server not found.  Please check and correct Server name."},
    {26, ErrorTitle::Initialization,
     "Kestrane is currently running on the specified Server and cannot be invoked at this "
     "time."},
    {27, ErrorTitle::Initialization,
     "Kestrane is not installed on the specified Server, or the network connection to that "
     "Server has failed or is unavailable.  If this computer is the Kestrane Server, then its "
     "network connection may have failed or is otherwise unavailable."},
    {28, ErrorTitle::Initialization,
     "Error occurred while attempting to copy DHCP configuration file from server."},
    {29, ErrorTitle::Initialization,
     "Error occurred while attempting to copy DHCP configuration file to server."},
    {30, ErrorTitle::Export, "Error occurred while creating the database export file."},
    {101, ErrorTitle::Management, kRebootFailed},
    {102, ErrorTitle::Management,
     "Unable to reboot or powerdown System.  Cannot communicate with Stellix."},
    {103, ErrorTitle::Management,
     "Unable to reboot or powerdown System.  Cannot find System in Stellix database."},
    {104, ErrorTitle::Management,
     "Unable to reboot or powerdown System.  Stellix cannot communicate with System."},
    {105, ErrorTitle::Management,
     "Unable to reboot or powerdown System.  System failed to respond correctly to Stellix "
     "command."},
    {106, ErrorTitle::Management,
     "Unable to reboot or powerdown System.  Stellix was unable initiate reboot or powerdown "
     "command."},
    {107, ErrorTitle::Management,
     "Authorization to reboot or powerdown System is required.  Check Stellix UserID and "
     "Password."},
    {108, ErrorTitle::Management, kRebootFailed},
    {130, ErrorTitle::Wake, "Unable to transmit Wake-On-LAN packet."},
    {200, ErrorTitle::Management,
     "Error occurred while attempting to power down or reboot System.  No System Management "
     "packages, including Stellix, are available."},
    {201, ErrorTitle::Management,
     "Stellix error occurred while attempting to power down or reboot System.  Stellix package "
     "was not found."},
    {1060, ErrorTitle::Profile, "RemoteBoot is not installed on the Server."},
};

// The group whose codes share one "shown" flag: 101 to 108, 200 and 201. Any one of them
// suppresses all the others afterwards, not just repeats of the same code.
bool isManagementError(std::int32_t status) {
    return (status >= 101 && status <= 108) || status == 200 || status == 201;
}

} // namespace

std::optional<ErrorMessage> errorMessage(std::int32_t status) {
    // Returns the first row whose code matches; the title and text are converted from Latin-1,
    // which covers these plain texts.
    for (const Entry& e : kTable) {
        if (e.code == status)
            return ErrorMessage{QString::fromLatin1(e.title), QString::fromLatin1(e.text)};
    }
    // No match: report() treats this as nothing to show.
    return std::nullopt;
}

// A fixed switch over the numbers it knows; each number maps to one constant text.
QString runTimeErrorText(int number) {
    switch (number) {
    case 7:
        return QStringLiteral("Out of memory");
    case 14:
        return QStringLiteral("Out of string space");
    case 28:
        return QStringLiteral("Out of stack space");
    case 51:
        return QStringLiteral("Internal error occurred");
    case 52:
        return QStringLiteral("Invalid file number");
    case 53:
        return QStringLiteral("Requested file was not found");
    case 54:
        return QStringLiteral("File mode invalid");
    case 55:
        return QStringLiteral("An attempt was made to open a file which was already open.");
    case 57:
        return QStringLiteral("I/O device error occurred.");
    case 61:
        return QStringLiteral("Insufficient disk space available");
    case 62:
        return QStringLiteral("An attempt was made to read from beyond the end of a file.");
    case 64:
        return QStringLiteral("Invalid file name");
    case 68:
        return QStringLiteral("Device is unavailable");
    case 70:
        return QStringLiteral("Permission to access a file or device was denied.");
    case 71:
        return QStringLiteral("The disk drive is not ready.  Ensure that the diskette is "
                              "correctly inserted in the drive.");
    case 75:
        return QStringLiteral("Path or File access error occurred");
    case 76:
        return QStringLiteral("Directory or file error occurred.  Path does not exist.");
    default:
        // Any other number, for example 99, gives "99: Run-time error occurred".
        return QString::number(number) + QStringLiteral(": Run-time error occurred");
    }
}

std::int32_t ErrorReporter::report(std::int32_t status) {
    const std::optional<ErrorMessage> message = errorMessage(status);
    // Unknown codes, 0 included, return at once: no box is shown and neither flag changes.
    if (!message) return status;
    if (isManagementError(status)) {
        // The flag is set before the box is shown, so the first management error of the run is the
        // only one shown, even if later ones carry a different code.
        if (m_managementShown) return status;
        m_managementShown = true;
    } else if (status == 130) {
        if (m_wakeShown) return status;
        m_wakeShown = true;
    }
    // Every shown message uses the exclamation icon and a single OK button; the prompter's answer
    // is not used.
    m_prompter.show(Prompter::Icon::Exclamation, message->title, message->text, Prompter::Ok,
                    Prompter::Ok);
    // The status comes back unchanged whether or not a box was shown, so callers can report and
    // test in one expression.
    return status;
}

} // namespace kes
