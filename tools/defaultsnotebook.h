#pragma once
// The Defaults notebook's rules, without widgets: the fields as the notebook shows them, how
// they are read from and stored into the site settings, the processing-limit and broadcast
// octet corrections with their messages, and where a changed server name goes.
//
// The server name. The engine stores settings that name another server only while no database
// is open; once the console runs, such a write is refused (15), and every later save of the
// settings (the databases' save, the exit) would end the program. So the notebook never writes
// another server into the record: a changed name is kept as the pending server in the per-user
// server list (ServerListFile::pendingServer) and the next start opens that server
// (console/startup.h). The record keeps the current server.

#include "console/schedulerules.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace kes {

class SiteSettings;

// The notebook's fields, as texts where the notebook shows a text.
struct DefaultsFields {
    QString password;              // txtDfltPassword
    QString nameBase;              // txtDfltClient
    QString server;                // txtDfltServer
    std::array<QString, 4> octets; // txtDfltSubnetAddressOctet(0..3), left to right
    QString limit;                 // txtDfltLimit
    QString timeout;               // txtDfltTimeout
    QString editor;                // txtDfltEditor
    bool wakeOnLan = false;
    bool stellix = false;
    QString stellixUserId;
    QString stellixPassword;
    QString contact, location, comments;
    QString promptTimeout; // txtDfltPrptTimeout
    bool autoAssign = false;
    ScheduleState schedule; // the Defaults scheduler tab

    friend bool operator==(const DefaultsFields&, const DefaultsFields&) = default;
};

// The fields as the notebook shows the record: the server name in lower case, the other texts
// as stored (the editor path keeps its case: another case would name another file), numbers in
// decimal, flags checked when 1, octet i from element 3 - i of the broadcast address.
DefaultsFields defaultsFrom(const SiteSettings& settings);

// Stores the fields into the record, in the notebook's order: processing limit (over 150 stores
// 150), administrator password with its check value, name base, server name (every leading
// backslash removed, then two put in front), the token-ring flag (0), prompt timeout, process
// timeout, editor, the three prompts, automatic assignment, Wake-on-LAN, Stellix with its user
// ID and password, the schedule, the four octets. Empty numbers store 0; texts are cut at the
// field's width.
//
// keepServer, when given, is the server name stored instead of the typed one (the current
// server, while the typed one waits for the next start).
void storeDefaults(const DefaultsFields& fields, SiteSettings& settings,
                   const std::optional<QString>& keepServer = std::nullopt);

// The numeric value of a field's text: empty (or not a number) is 0; a value beyond the field's
// range is the range's end.
std::int32_t numericValue(const QString& text);
std::int16_t limitValue(const QString& text);

inline constexpr int kMaxProcessingLimit = 150;

// The processing limit's text after a change: a value over 150 becomes "150"; anything else
// stays as typed.
QString correctedLimitText(const QString& text);

// "Maximum value for this field is 255.  Please enter a value between 0 and 255." and its
// "Minimum" twin, each number with one leading space.
QString rangeMessage(bool maximum, int bound, int low, int high);
QString ipAddressErrorTitle();

// An octet's text after a change: over 255 it becomes "255" with the maximum message; two or more
// digits starting with "0" lose the leading zero. An empty text stays empty, with no message.
struct OctetCorrection {
    QString text;
    std::optional<QString> message;
};
OctetCorrection correctedOctet(const QString& text);

// OK is enabled only while every octet holds text.
bool octetsComplete(const std::array<QString, 4>& octets);

// The bare server name (leading backslashes removed).
QString bareServerName(const QString& typed);

// What the save does with the server name. The typed name is stored when it names the current
// server (compared without regard to case); any other name waits for the next start.
struct ServerChoice {
    // The name to store in the record now ("\\" and the bare name).
    QString stored;
    // The server that waits for the next start, bare; empty when none.
    QString pending;
};
ServerChoice chooseServerName(const QString& typed, const QString& currentServerName);

// Captions, titles and messages of the notebook.
QString defaultsTitle();                               // "Kestrane - Defaults"
QString defaultsExitTitle();                           // "Kestrane - Defaults Exit"
QString saveChangesQuestion();                         // OK or closing with changes
QString discardChangesQuestion();                      // Cancel with changes
QString pendingServerMessage(const QString& bareName); // a new server waits for the next start
QString editorNotAProgramMessage(const QString& path);
QString editorFileTitle();  // "Text Editor File"
QString editorFileFilter(); // programs first, then the editor file types

// The help topic of each tab (its help context number is helpContextOfTab).
int helpContextOfTab(int tab);
QString helpTopicOfTab(int tab);

} // namespace kes
