/*
 * Parses and checks the JSON datagrams a PC's boot agent sends, builds the answer to a prompt
 * request, and writes a registration datagram for the agent's side. parseRegistration checks the
 * size, parses the JSON, requires type "register" and a valid PC address, then reads each optional
 * member through readText and readWhole, which accept an absent member but refuse a wrong type or
 * value; any refusal rejects the whole message. applyTo then copies only the members present into
 * a system record, and toDatagram writes the same member names that parseRegistration reads.
 */
#include "localengine/live/registration.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace kes {
namespace {

// Whether a text holds a control character: below 0x20 (line breaks only where allowed)
// or DEL.
bool hasControl(const QString& text, bool lineBreaksAllowed) {
    // Each UTF-16 unit is tested on its own: a tab (0x09) refuses "a\tb", while "line1\r\nline2"
    // passes only when line breaks are allowed.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (lineBreaksAllowed && (u == u'\r' || u == u'\n')) continue;
        if (u < 0x20 || u == 0x7F) return true;
    }
    return false;
}

enum class Lines { Single, Several };

// A text member: absent is fine; anything but a string, or a string holding a control
// character, refuses the message.
bool readText(const QJsonObject& o, const char* key, std::optional<QString>& out,
              Lines lines = Lines::Single) {
    // An absent member gives an undefined value, which is accepted and leaves out empty; a null or
    // number under the key is refused.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) return true;
    if (!v.isString()) return false;
    QString text = v.toString();
    if (hasControl(text, lines == Lines::Several)) return false;
    out = std::move(text);
    return true;
}

// JSON numbers come as double, so the value must be finite, whole, not negative and within T: for
// ramMB (int16) 4096 passes, 4096.5 fails the floor test and 40000 exceeds 32767.
template <class T> bool readWhole(const QJsonObject& o, const char* key, std::optional<T>& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) return true;
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 ||
        d > double(std::numeric_limits<T>::max()))
        return false;
    out = T(d);
    return true;
}

} // namespace

bool looksLikeRegistration(QByteArrayView datagram) {
    // Only ASCII blanks are skipped; an empty or all-blank datagram answers false.
    for (char c : datagram) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{';
    }
    return false;
}

namespace {
// The agent's hardware address: twelve hexadecimal digits, optionally in pairs separated by
// ':' or '-'.
std::optional<HardwareAddress> agentAddress(const QJsonValue& value) {
    if (!value.isString())
        return std::nullopt;
    QString mac = value.toString();
    // Seventeen characters is the paired form with separators; both ':' and '-' are removed, so a
    // mixed form also reaches the parser as twelve digits, and any other length goes to
    // parseHardwareAddress as it stands.
    if (mac.size() == 17)
        mac.remove(u':').remove(u'-');
    const auto address = parseHardwareAddress(mac);
    if (!address || !isPcAddress(*address))
        return std::nullopt;
    return address;
}
} // namespace

bool isPromptRequest(QByteArrayView datagram) {
    // The size and first-byte checks come before the JSON parse, so oversized or non-JSON
    // datagrams are turned away without parsing.
    if (datagram.size() > kMaxRegistrationDatagram || !looksLikeRegistration(datagram))
        return false;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(datagram.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    // A "type" that is not a string gives an empty text here, so it never matches.
    return o.value(QLatin1String("type")).toString() == QLatin1String("prompt-request") &&
           agentAddress(o.value(QLatin1String("mac"))).has_value();
}

QByteArray promptReply(const SiteSettings& settings) {
    QJsonObject o;
    o.insert(QLatin1String("type"), QLatin1String("prompt"));
    o.insert(QLatin1String("contact"), settings.PromptContact());
    o.insert(QLatin1String("location"), settings.PromptLocation());
    o.insert(QLatin1String("comments"), settings.PromptComments());
    // The timeouts are stored as int so that the JSON holds plain numbers.
    o.insert(QLatin1String("promptTimeoutMinutes"), int(settings.PromptTimeout()));
    o.insert(QLatin1String("processTimeoutMinutes"), int(settings.ProcessTimeout()));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

std::optional<Registration> parseRegistration(QByteArrayView datagram) {
    // The first-byte check is not repeated here; a datagram that is not JSON fails at the parser
    // instead.
    if (datagram.size() > kMaxRegistrationDatagram) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(datagram.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    if (o.value(QLatin1String("type")).toString() != QLatin1String("register")) return std::nullopt;
    const auto address = agentAddress(o.value(QLatin1String("mac")));
    if (!address) return std::nullopt;
    Registration r;
    r.address = *address;
    // The && chain stops at the first member that fails, and that failure refuses the message.
    const bool ok = readText(o, "serial", r.serial) && readText(o, "model", r.model) &&
                    readText(o, "networkCard", r.networkCard) && readText(o, "video", r.video) &&
                    readText(o, "biosLevel", r.biosLevel) && readText(o, "ecLevel", r.ecLevel) &&
                    readText(o, "contact", r.contact) && readText(o, "location", r.location) &&
                    readText(o, "comments", r.comments, Lines::Several) &&
                    readText(o, "requestedProfile", r.requestedProfile) &&
                    readText(o, "requestedProfileDate", r.requestedProfileDate) &&
                    readWhole(o, "ramMB", r.ramMB) && readWhole(o, "diskMB", r.diskMB);
    if (!ok) return std::nullopt;
    // Adapter and video codes are the code list's: vendor and device, eight hex digits.
    for (const std::optional<QString>* code : {&r.networkCard, &r.video})
        if (*code && !(*code)->isEmpty() &&
            !QRegularExpression(QStringLiteral("^[0-9A-Fa-f]{8}$")).match(**code).hasMatch())
            return std::nullopt;
    // raid must be a real JSON boolean when present; 1 or "true" is refused.
    const QJsonValue raid = o.value(QLatin1String("raid"));
    if (!raid.isUndefined()) {
        if (!raid.isBool()) return std::nullopt;
        r.raid = raid.toBool();
    }
    const QJsonValue disks = o.value(QLatin1String("disks"));
    if (!disks.isUndefined()) {
        // The array length is checked before any element is read, so at most kMaxRegisteredDisks
        // disk objects are ever parsed.
        if (!disks.isArray() || disks.toArray().size() > kMaxRegisteredDisks) return std::nullopt;
        std::vector<DiskInfo> list;
        for (const QJsonValue& v : disks.toArray()) {
            if (!v.isObject()) return std::nullopt;
            const QJsonObject d = v.toObject();
            std::optional<QString> device, model, serial;
            std::optional<qint64> size;
            // readWhole accepts an absent size, so !size is what makes "size" required for each
            // disk.
            if (!readText(d, "device", device) || !readText(d, "model", model) ||
                !readText(d, "serial", serial) || !readWhole(d, "size", size) || !size)
                return std::nullopt;
            // Disk texts are limited to 128 characters each, on top of the control-character check
            // done by readText.
            for (const auto* t : {&device, &model, &serial})
                if (*t && (*t)->size() > 128) return std::nullopt;
            list.push_back({device.value_or(QString()), *size, model.value_or(QString()),
                            serial.value_or(QString())});
        }
        r.disks = std::move(list);
    }
    // Both the length and the calendar are checked: "20261212" passes, "20261312" (month 13) and
    // "2026121" (seven characters) are refused.
    if (r.requestedProfileDate) {
        const QString& d = *r.requestedProfileDate;
        if (d.size() != 8 || !QDate::fromString(d, QStringLiteral("yyyyMMdd")).isValid())
            return std::nullopt;
    }
    return r;
}

// Each field is written only when its member was present, so a message with fewer members never
// clears what the record already holds.
void Registration::applyTo(SystemRecord& record) const {
    if (serial) record.setSerialNumber(*serial);
    if (model) record.setModel(*model);
    if (networkCard) record.setNetworkCard(*networkCard);
    if (video) record.setVideo(*video);
    if (biosLevel) record.setBiosLevel(*biosLevel);
    if (ecLevel) record.setEcLevel(*ecLevel);
    if (contact) record.setContact(*contact);
    if (location) record.setLocation(*location);
    if (comments) record.setComment(*comments);
    if (requestedProfile) record.setRequestedProfileName(*requestedProfile);
    if (requestedProfileDate) record.setRequestedProfileDate(*requestedProfileDate);
    if (ramMB) record.setRamSize(*ramMB);
    if (diskMB) record.setDiskSize(*diskMB);
    // The record keeps raid as a number, 1 for true and 0 for false.
    if (raid) record.setRaidDetected(*raid ? 1 : 0);
}

QByteArray Registration::toDatagram() const {
    QJsonObject o;
    o.insert(QLatin1String("type"), QLatin1String("register"));
    o.insert(QLatin1String("mac"), hardwareAddressText(address));
    auto text = [&](const char* key, const std::optional<QString>& v) {
        if (v) o.insert(QLatin1String(key), *v);
    };
    text("serial", serial);
    text("model", model);
    text("networkCard", networkCard);
    text("video", video);
    text("biosLevel", biosLevel);
    text("ecLevel", ecLevel);
    text("contact", contact);
    text("location", location);
    text("comments", comments);
    text("requestedProfile", requestedProfile);
    text("requestedProfileDate", requestedProfileDate);
    if (ramMB) o.insert(QLatin1String("ramMB"), *ramMB);
    if (diskMB) o.insert(QLatin1String("diskMB"), *diskMB);
    if (raid) o.insert(QLatin1String("raid"), *raid);
    // Each disk's size is written as a double, because JSON numbers here are doubles; readWhole on
    // the receiving side reads it back.
    if (disks) {
        QJsonArray list;
        for (const DiskInfo& d : *disks)
            list.append(QJsonObject{{QLatin1String("device"), d.device},
                                    {QLatin1String("size"), double(d.size)},
                                    {QLatin1String("model"), d.model},
                                    {QLatin1String("serial"), d.serial}});
        o.insert(QLatin1String("disks"), list);
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace kes
