/*
 * Turns a registration datagram into a Registration, copies what it carries onto a SystemRecord,
 * and builds such a datagram from a Registration. looksLikeRegistration is a cheap byte check.
 * parseRegistration does the full check and refuses the whole message on any wrongly typed member.
 * Every member but the address is optional. Only members that are present are later written by
 * applyTo or emitted by toDatagram, which uses the same keys the parser reads.
 */
#include "engine/registration.h"

#include <QDate>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace kes {
namespace {

// A text member: absent is fine, anything but a string refuses the message.
bool readText(const QJsonObject& o, const char* key, std::optional<QString>& out) {
    // QJsonObject::value gives Undefined only for a missing key, so an explicit JSON null is not a
    // string and refuses the message.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) return true;
    if (!v.isString()) return false;
    out = v.toString();
    return true;
}

// Reads an optional whole number: absent leaves out empty and succeeds. A present value must be a
// JSON number with no fraction, not negative and not above T's maximum, so 2048 is taken while
// 2048.5, -1 and "2048" refuse the message.
template <class T> bool readWhole(const QJsonObject& o, const char* key, std::optional<T>& out) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) return true;
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    // isfinite comes first so infinities and NaN are refused before the comparisons.
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 ||
        d > double(std::numeric_limits<T>::max()))
        return false;
    out = T(d);
    return true;
}

} // namespace

// Skips ASCII white space and answers by the first other byte, so "  {" is true and "x{" false. An
// empty or all-blank datagram is false. The JSON itself is not checked here; parseRegistration
// does that.
bool looksLikeRegistration(QByteArrayView datagram) {
    for (char c : datagram) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '{';
    }
    return false;
}

std::optional<Registration> parseRegistration(QByteArrayView datagram) {
    // The size limit is checked before parsing, so an oversized datagram is never handed to the
    // JSON parser.
    if (datagram.size() > kMaxRegistrationDatagram) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(datagram.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    // toString gives an empty text for a missing or non-string "type", so such messages are
    // refused here too.
    if (o.value(QLatin1String("type")).toString() != QLatin1String("register")) return std::nullopt;
    const QJsonValue macValue = o.value(QLatin1String("mac"));
    if (!macValue.isString()) return std::nullopt;
    QString mac = macValue.toString();
    // Only a 17-character text has its separators stripped, e.g. "00:1A:2B:3C:4D:5E" becomes
    // "001A2B3C4D5E". Texts of any other length reach parseHardwareAddress unchanged.
    if (mac.size() == 17) mac.remove(u':').remove(u'-');
    const auto address = parseHardwareAddress(mac);
    if (!address) return std::nullopt;
    Registration r;
    r.address = *address;
    // The && chain stops at the first member of the wrong type and refuses the message. Members
    // not present stay empty optionals.
    const bool ok = readText(o, "serial", r.serial) && readText(o, "model", r.model) &&
                    readText(o, "networkCard", r.networkCard) && readText(o, "video", r.video) &&
                    readText(o, "biosLevel", r.biosLevel) && readText(o, "ecLevel", r.ecLevel) &&
                    readText(o, "contact", r.contact) && readText(o, "location", r.location) &&
                    readText(o, "comments", r.comments) &&
                    readText(o, "requestedProfile", r.requestedProfile) &&
                    readText(o, "requestedProfileDate", r.requestedProfileDate) &&
                    readWhole(o, "ramMB", r.ramMB) && readWhole(o, "diskMB", r.diskMB);
    if (!ok) return std::nullopt;
    const QJsonValue raid = o.value(QLatin1String("raid"));
    if (!raid.isUndefined()) {
        // Only true or false is accepted; a number such as 1 refuses the message.
        if (!raid.isBool()) return std::nullopt;
        r.raid = raid.toBool();
    }
    if (r.requestedProfileDate) {
        const QString& d = *r.requestedProfileDate;
        // Both the exact length of 8 and a real calendar day are required, so a day that does not
        // exist in its month is refused.
        if (d.size() != 8 || !QDate::fromString(d, QStringLiteral("yyyyMMdd")).isValid())
            return std::nullopt;
    }
    return r;
}

// Writes only the members the datagram carried; the record keeps its own value for every absent
// one. raid is passed on as 1 or 0.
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
    if (raid) record.setRaidDetected(*raid ? 1 : 0);
}

// Absent members are left out rather than written as null, and the output is compact JSON with no
// white space.
QByteArray Registration::toDatagram() const {
    QJsonObject o;
    o.insert(QLatin1String("type"), QLatin1String("register"));
    o.insert(QLatin1String("mac"), hardwareAddressText(address));
    // Captures o by reference so each call inserts into the object being built.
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
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace kes
