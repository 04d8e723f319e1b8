#pragma once
// The registration message of a PC's network-boot agent: one UDP datagram to the scan
// port holding one JSON object, UTF-8, at most kMaxRegistrationDatagram bytes:
//
//   {"type":"register", "mac":"0011223344AA",
//    "serial":"S123", "model":"M-200", "ramMB":4096, "diskMB":512000,
//    "networkCard":"8086100E", "video":"10DE0640", "raid":true,
//    "biosLevel":"2.10", "ecLevel":"1.05",
//    "contact":"...", "location":"...", "comments":"...",
//    "requestedProfile":"Office", "requestedProfileDate":"20261212",
//    "disks":[{"device":"/dev/sda","size":512110190592,"model":"M-SSD","serial":"S1"}]}
//
// "type" and "mac" are required; "mac" is twelve hexadecimal digits, with or without ':'
// or '-' between the pairs, and a PC's own address (isPcAddress: not all zero, broadcast or
// multicast). Every other member is optional: a member left out leaves the system's field
// as it is. Texts are cut to their record field and hold no control character (NUL and
// the others below 0x20, and DEL 0x7F), except that "comments" may hold line breaks (CR,
// LF), as a system's comment may have two lines; networkCard and video are empty or eight
// hexadecimal digits (vendor and device, as the code list writes them); ramMB is 0 to 32767,
// diskMB 0 to 2147483647 (whole numbers); raid is a boolean; requestedProfileDate is a
// valid date written YYYYMMDD. "disks" (added later; messages without it are taken as
// before) lists every disk of the PC: an array of at most kMaxRegisteredDisks objects, each
// with "device", "model" and "serial" texts (optional, no control characters, at most 128
// characters) and "size" in bytes (a whole number, required). The engine keeps that
// inventory with the system; DiskSize (MB) is still set from "diskMB" only. A message
// with a member of the wrong type or out of range,
// an unknown "type", or that is not one JSON object is refused as a whole.
//
// Before it shows its prompt screen the agent may ask for the site's defaults with
//   {"type":"prompt-request", "mac":"0011223344AA"}
// and the listener answers, to the address and port the request came from, with
//   {"type":"prompt", "contact":"...", "location":"...", "comments":"...",
//    "promptTimeoutMinutes":5, "processTimeoutMinutes":60}
// taken from the site settings. The defaults are not secret, so any sender may ask.

#include "localengine/live/dhcp.h"
#include "engine/records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace kes {

inline constexpr qsizetype kMaxRegistrationDatagram = 8192;
inline constexpr int kMaxRegisteredDisks = 32;

// One disk of a PC as its agent reports it.
struct DiskInfo {
    QString device;
    qint64 size = 0; // bytes
    QString model;
    QString serial;
    bool operator==(const DiskInfo&) const = default;
};

// True for a well-formed prompt request (one JSON object of type "prompt-request" with a
// valid "mac").
bool isPromptRequest(QByteArrayView datagram);
// The answer to a prompt request: the site's prompt defaults and timeouts.
QByteArray promptReply(const SiteSettings& settings);

struct Registration {
    HardwareAddress address{};
    std::optional<QString> serial, model, networkCard, video, biosLevel, ecLevel, contact, location,
        comments, requestedProfile, requestedProfileDate;
    std::optional<std::int16_t> ramMB;
    std::optional<std::int32_t> diskMB;
    std::optional<bool> raid;
    std::optional<std::vector<DiskInfo>> disks;

    // Writes the members present into the system record.
    void applyTo(SystemRecord& record) const;
    // The datagram for these values (the agent's side; used by the lab and the tests).
    QByteArray toDatagram() const;
};

// True when the datagram looks like JSON (its first non-blank byte is '{').
bool looksLikeRegistration(QByteArrayView datagram);
std::optional<Registration> parseRegistration(QByteArrayView datagram);

} // namespace kes
