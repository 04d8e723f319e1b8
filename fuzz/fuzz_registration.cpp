// Reads arbitrary bytes as a registration message (and as a prompt request) of a PC's
// network-boot agent, then as the value of each member of an otherwise valid message. An
// accepted message must respect the documented ranges, be rebuilt by toDatagram into a message
// that reads back the same, and change only the system fields of the members it holds.
#include "fuzzcheck.h"
#include "localengine/live/registration.h"

#include "engine/layouts.h"
#include "platform/codepage.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

using namespace kes;

// A text member, the system field it fills and that field's width.
struct TextMember {
    std::optional<QString> Registration::*member;
    QString (SystemRecord::*get)() const;
    void (SystemRecord::*set)(const QString&);
    qsizetype width;
};

#define KES_TEXT_MEMBER(M, F)                                                                      \
    TextMember {                                                                                   \
        &Registration::M, &SystemRecord::F, &SystemRecord::set##F,                                 \
            qsizetype(sizeof(SystemRecordLayout::F))                                               \
    }

const TextMember kTextMembers[] = {
    KES_TEXT_MEMBER(serial, SerialNumber),
    KES_TEXT_MEMBER(model, Model),
    KES_TEXT_MEMBER(networkCard, NetworkCard),
    KES_TEXT_MEMBER(video, Video),
    KES_TEXT_MEMBER(biosLevel, BiosLevel),
    KES_TEXT_MEMBER(ecLevel, EcLevel),
    KES_TEXT_MEMBER(contact, Contact),
    KES_TEXT_MEMBER(location, Location),
    KES_TEXT_MEMBER(comments, Comment),
    KES_TEXT_MEMBER(requestedProfile, RequestedProfileName),
    KES_TEXT_MEMBER(requestedProfileDate, RequestedProfileDate),
};

bool sameRegistration(const Registration& a, const Registration& b) {
    for (const TextMember& t : kTextMembers)
        if (a.*t.member != b.*t.member) return false;
    return a.address == b.address && a.ramMB == b.ramMB && a.diskMB == b.diskMB && a.raid == b.raid;
}

// What a text field holds after the text was written to it: the Windows-1252 bytes without
// trailing spaces, cut at the field's width and at the first NUL.
QByteArray storedBytes(const QString& text, qsizetype width) {
    QByteArray bytes = toWindows1252(text);
    while (bytes.endsWith(' '))
        bytes.chop(1);
    bytes.truncate(width);
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    return bytes;
}

// Applying the message changes the fields of the members present, and no others.
void checkApply(const Registration& r) {
    SystemRecord before;
    before.setName(QStringLiteral("PC0001"));
    before.setAddress(hardwareAddressText(r.address));
    for (const TextMember& t : kTextMembers)
        (before.*t.set)(QStringLiteral("kept"));
    before.setRamSize(1234);
    before.setDiskSize(567890);
    before.setRaidDetected(7);

    SystemRecord after = before;
    r.applyTo(after);
    KES_FUZZ_CHECK(after.Name() == before.Name() && after.Address() == before.Address());
    for (const TextMember& t : kTextMembers) {
        const QString value = (after.*t.get)();
        if (!(r.*t.member))
            KES_FUZZ_CHECK(value == (before.*t.get)());
        else
            KES_FUZZ_CHECK(toWindows1252(value) == storedBytes(*(r.*t.member), t.width));
    }
    KES_FUZZ_CHECK(after.RamSize() == (r.ramMB ? *r.ramMB : before.RamSize()));
    KES_FUZZ_CHECK(after.DiskSize() == (r.diskMB ? *r.diskMB : before.DiskSize()));
    KES_FUZZ_CHECK(after.RaidDetected() == (r.raid ? (*r.raid ? 1 : 0) : before.RaidDetected()));

    // A second application changes nothing more.
    SystemRecord again = after;
    r.applyTo(again);
    KES_FUZZ_CHECK(again == after);
}

void checkAccepted(QByteArrayView datagram, const Registration& r) {
    KES_FUZZ_CHECK(datagram.size() <= kMaxRegistrationDatagram);
    // The JSON reader skips a UTF-8 byte-order mark that looksLikeRegistration does not, so
    // such a message is readable here although the scan listener never hands it over.
    KES_FUZZ_CHECK(looksLikeRegistration(datagram) || datagram.startsWith("\xEF\xBB\xBF"));
    KES_FUZZ_CHECK(!isPromptRequest(datagram));
    if (r.ramMB) KES_FUZZ_CHECK(*r.ramMB >= 0);
    if (r.diskMB) KES_FUZZ_CHECK(*r.diskMB >= 0);
    if (r.requestedProfileDate) {
        const QString& d = *r.requestedProfileDate;
        KES_FUZZ_CHECK(d.size() == 8 && QDate::fromString(d, QStringLiteral("yyyyMMdd")).isValid());
    }
    checkApply(r);

    // The agent's side writes the same values into a message that reads back the same, unless
    // escaping made it longer than a message may be (then it is refused like any other).
    const QByteArray rebuilt = r.toDatagram();
    const std::optional<Registration> back = parseRegistration(rebuilt);
    if (rebuilt.size() > kMaxRegistrationDatagram)
        KES_FUZZ_CHECK(!back);
    else
        KES_FUZZ_CHECK(back && sameRegistration(*back, r));
}

void checkMessage(QByteArrayView datagram) {
    const std::optional<Registration> r = parseRegistration(datagram);
    if (datagram.size() > kMaxRegistrationDatagram) KES_FUZZ_CHECK(!r);
    if (r) checkAccepted(datagram, *r);
    if (isPromptRequest(datagram)) {
        KES_FUZZ_CHECK(datagram.size() <= kMaxRegistrationDatagram);
        KES_FUZZ_CHECK(looksLikeRegistration(datagram));
        KES_FUZZ_CHECK(!r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    checkMessage(input);

    // The input as one member's value in a message that is otherwise valid: when the message
    // is accepted, the member was read (members of the wrong type refuse the whole message).
    static const char* const kMembers[] = {
        "serial", "ramMB", "diskMB", "raid", "requestedProfileDate", "mac", "type"};
    for (const char* member : kMembers) {
        QByteArray message =
            QByteArrayLiteral("{\"type\":\"register\",\"mac\":\"001B21A05CFE\",\"");
        message += member;
        message += "\":";
        message += input.first(std::min<qsizetype>(input.size(), kMaxRegistrationDatagram));
        message += '}';
        checkMessage(message);
        const std::optional<Registration> r = parseRegistration(message);
        if (!r) continue;
        const QByteArrayView name(member);
        if (name == "serial") KES_FUZZ_CHECK(r->serial.has_value());
        if (name == "ramMB") KES_FUZZ_CHECK(r->ramMB.has_value());
        if (name == "diskMB") KES_FUZZ_CHECK(r->diskMB.has_value());
        if (name == "raid") KES_FUZZ_CHECK(r->raid.has_value());
        if (name == "requestedProfileDate") KES_FUZZ_CHECK(r->requestedProfileDate.has_value());
    }
    return 0;
}
