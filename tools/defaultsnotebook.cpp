/*
 * Converts between the site settings record and the Defaults notebook's field texts, and holds the
 * notebook's text rules: digit-only parsing with saturation, the processing-limit and octet
 * corrections, whether a typed server name is stored or left pending, and the captions and help
 * topics. defaultsFrom and storeDefaults are the two directions. Every numeric helper parses
 * through digitsValue, so a number stored from empty or non-digit text is 0.
 */
#include "tools/defaultsnotebook.h"

#include "engine/records.h"
#include "platform/password.h"

#include <algorithm>
#include <limits>

namespace kes {

namespace {

// Only exactly 1 counts as on; any other stored value shows unchecked and is saved back as 0.
bool isOne(std::uint8_t flag) {
    return flag == 1;
}

std::uint8_t flagByte(bool on) {
    return on ? 1 : 0;
}

// The digits' value, saturated at limit; nullopt when the text is not all digits.
std::optional<qint64> digitsValue(const QString& text, qint64 limit) {
    // Empty text and any sign, space or letter give nullopt, which numericValue, limitValue and
    // the octet store turn into 0.
    if (text.isEmpty()) return std::nullopt;
    qint64 value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        // Clamping at every digit keeps the running value at or below limit: with limit 150,
        // "99999" goes 9, 99, 150, 150, 150.
        value = std::min(limit, value * 10 + (c.unicode() - u'0'));
    }
    return value;
}

} // namespace

DefaultsFields defaultsFrom(const SiteSettings& s) {
    DefaultsFields f;
    f.password = s.AdminPassword();
    f.nameBase = s.SystemNameBase();
    // Server names are matched without regard to case; the notebook shows them in lower case.
    f.server = s.ServerName().toLower();
    const std::array<std::uint8_t, 4> dotted = s.WakeBroadcastAddress();
    for (int i = 0; i < 4; ++i)
        f.octets[i] = QString::number(dotted[i]);
    f.limit = QString::number(s.ProcessingLimit());
    f.timeout = QString::number(s.ProcessTimeout());
    f.editor = s.EditorPath();
    f.wakeOnLan = isOne(s.WakeOnLanEnabled());
    f.stellix = isOne(s.StellixEnabled());
    f.stellixUserId = s.StellixUserId();
    f.stellixPassword = s.StellixPassword();
    f.contact = s.PromptContact();
    f.location = s.PromptLocation();
    f.comments = s.PromptComments();
    f.promptTimeout = QString::number(s.PromptTimeout());
    f.autoAssign = isOne(s.AutoAssign());
    f.schedule = defaultScheduleFrom(s);
    return f;
}

void storeDefaults(const DefaultsFields& f, SiteSettings& s,
                   const std::optional<QString>& keepServer) {
    s.setProcessingLimit(limitValue(f.limit));
    s.setAdminPassword(f.password);
    // The check value is recomputed from the password on every save, so the two stay in step.
    s.setAdminPasswordCheck(std::int16_t(PasswordChecksum(f.password)));
    s.setSystemNameBase(f.nameBase);
    // keepServer wins when given; otherwise the typed name is normalised by uncServerName.
    s.setServerName(keepServer ? *keepServer : SiteSettings::uncServerName(f.server));
    // The notebook has no token-ring choice: the flag is always stored as 0.
    s.setTokenRingFlag(0);
    s.setPromptTimeout(numericValue(f.promptTimeout));
    s.setProcessTimeout(numericValue(f.timeout));
    s.setEditorPath(f.editor);
    s.setPromptContact(f.contact);
    s.setPromptLocation(f.location);
    s.setPromptComments(f.comments);
    s.setAutoAssign(flagByte(f.autoAssign));
    s.setWakeOnLanEnabled(flagByte(f.wakeOnLan));
    s.setStellixEnabled(flagByte(f.stellix));
    s.setStellixUserId(f.stellixUserId);
    s.setStellixPassword(f.stellixPassword);
    storeDefaultSchedule(f.schedule, s);
    std::array<std::uint8_t, 4> dotted{};
    for (int i = 0; i < 4; ++i)
        dotted[i] = std::uint8_t(digitsValue(f.octets[i], 255).value_or(0));
    s.setWakeBroadcastAddress(dotted);
}

std::int32_t numericValue(const QString& text) {
    // The value is computed in 64 bits and clamped before the cast, so a long digit string stores
    // the int32 maximum instead of wrapping.
    return std::int32_t(digitsValue(text, std::numeric_limits<std::int32_t>::max()).value_or(0));
}

std::int16_t limitValue(const QString& text) {
    // Example: "200" stores 150, and "" stores 0.
    return std::int16_t(digitsValue(text, kMaxProcessingLimit).value_or(0));
}

QString correctedLimitText(const QString& text) {
    // Unlike limitValue, this leaves non-digit text as typed, and a value within range keeps its
    // exact text, leading zeros included.
    const auto value = digitsValue(text, std::numeric_limits<qint64>::max() / 10);
    if (value && *value > kMaxProcessingLimit) return QString::number(kMaxProcessingLimit);
    return text;
}

QString rangeMessage(bool maximum, int bound, int low, int high) {
    // Every number carries one leading space when it is not negative.
    auto number = [](int n) { return n < 0 ? QString::number(n) : u' ' + QString::number(n); };
    return (maximum ? QStringLiteral("Maximum value for this field is")
                    : QStringLiteral("Minimum value for this field is")) +
           number(bound) + QStringLiteral(".  Please enter a value between") + number(low) +
           QStringLiteral(" and") + number(high) + u'.';
}

QString ipAddressErrorTitle() {
    return QStringLiteral("Kestrane - IP Address Error");
}

OctetCorrection correctedOctet(const QString& text) {
    OctetCorrection c{text, std::nullopt};
    const auto value = digitsValue(text, std::numeric_limits<qint64>::max() / 10);
    if (!value) return c;
    // Example: "300" becomes "255" with the maximum message; non-digit text comes back unchanged
    // with no message.
    if (*value > 255) {
        c.text = QStringLiteral("255");
        c.message = rangeMessage(true, 255, 0, 255);
        return c;
    }
    // One zero goes per call: "07" becomes "7", "007" becomes "07", and a lone "0" stays.
    if (text.size() >= 2 && text.startsWith(u'0')) c.text = text.mid(1);
    return c;
}

bool octetsComplete(const std::array<QString, 4>& octets) {
    return std::none_of(octets.begin(), octets.end(), [](const QString& t) { return t.isEmpty(); });
}

QString bareServerName(const QString& typed) {
    // mid(2) drops the two backslashes that uncServerName puts in front.
    return SiteSettings::uncServerName(typed).mid(2);
}

ServerChoice chooseServerName(const QString& typed, const QString& currentServerName) {
    const QString bare = bareServerName(typed);
    const QString current = bareServerName(currentServerName);
    // Example: typed \\SRV with current \\srv stores \\SRV with nothing pending; typed other
    // stores \\srv and leaves other pending.
    if (bare.compare(current, Qt::CaseInsensitive) == 0)
        return {SiteSettings::uncServerName(bare), QString()};
    return {SiteSettings::uncServerName(current), bare};
}

QString defaultsTitle() {
    return QStringLiteral("Kestrane - Defaults");
}

QString defaultsExitTitle() {
    return QStringLiteral("Kestrane - Defaults Exit");
}

QString saveChangesQuestion() {
    return QStringLiteral("Kestrane Defaults have changed.  Would you like to save the changes?");
}

QString discardChangesQuestion() {
    return QStringLiteral("Changes have been made to Kestrane Default settings.  Do you wish to "
                          "close the Defaults Panel without saving changes?");
}

QString pendingServerMessage(const QString& bareName) {
    return QStringLiteral("The Remote Boot Server name has been changed to \\\\%1.  Kestrane goes "
                          "on working with the current server until it is next started; it "
                          "then opens \\\\%1.")
        .arg(bareName);
}

QString editorNotAProgramMessage(const QString& path) {
    return QStringLiteral("%1 is not a program that can be run.  Please choose an executable "
                          "file as the text editor.")
        .arg(path);
}

QString editorFileTitle() {
    return QStringLiteral("Text Editor File");
}

QString editorFileFilter() {
    return QStringLiteral("Programs (*);;Editor (*.BAT *.COM *.EXE *.bat *.com *.exe)");
}

int helpContextOfTab(int tab) {
    constexpr int contexts[] = {64, 65, 66, 68};
    // Any tab outside 0 to 3 falls back to the first tab's context.
    return tab >= 0 && tab < 4 ? contexts[tab] : contexts[0];
}

QString helpTopicOfTab(int tab) {
    static const char* const anchors[] = {"general", "processing", "scan", "scheduler"};
    return QStringLiteral("defaults#") +
           QString::fromLatin1(anchors[tab >= 0 && tab < 4 ? tab : 0]);
}

} // namespace kes
