// Reads arbitrary bytes as a datagram at the scan port, twice: as they came, and as the option
// list behind a valid BOOTP header and magic cookie, so that most inputs reach the option walk.
// Every verdict is checked against the header rules it can be checked against, and an accepted
// request must give back the address it carries and survive being built again.
#include "fuzzcheck.h"
#include "localengine/live/dhcp.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace kes;

constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};
const HardwareAddress kHeaderAddress = {0x00, 0x1B, 0x21, 0xA0, 0x5C, 0xFE};

std::uint8_t byteAt(QByteArrayView d, qsizetype i) {
    return std::uint8_t(d[i]);
}

bool isBootRequestHeader(QByteArrayView d) {
    return byteAt(d, 0) == 1 && byteAt(d, 1) == 1 && byteAt(d, 2) == 6;
}

bool hasCookie(QByteArrayView d) {
    for (int i = 0; i < 4; ++i)
        if (byteAt(d, kDhcpFixedHeader + i) != kCookie[i]) return false;
    return true;
}

bool isUpperHex(const QString& text) {
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
    return true;
}

void checkAccepted(QByteArrayView d, const DhcpParse& p) {
    KES_FUZZ_CHECK(p.messageType == DhcpType::Discover || p.messageType == DhcpType::Request);
    for (int k = 0; k < 6; ++k)
        KES_FUZZ_CHECK(p.address[std::size_t(k)] == byteAt(d, 28 + k)); // chaddr
    const QByteArrayView options = d.sliced(kDhcpFixedHeader + 4);
    KES_FUZZ_CHECK(options.contains(QByteArrayView("PXEClient")));
    KES_FUZZ_CHECK(options.contains(char(255))); // the end option

    // The request a PC with this address sends is accepted as the same address and type.
    std::uint32_t xid = 0;
    for (int k = 0; k < 4; ++k)
        xid = xid << 8 | byteAt(d, 4 + k);
    const DhcpParse again = parsePxeRequest(buildPxeRequest(p.address, p.messageType, xid));
    KES_FUZZ_CHECK(again.verdict == DhcpVerdict::Accepted);
    KES_FUZZ_CHECK(again.address == p.address && again.messageType == p.messageType);

    // The address as the system's Address text, and back (upper or lower case).
    const QString text = hardwareAddressText(p.address);
    KES_FUZZ_CHECK(text.size() == 12 && isUpperHex(text));
    KES_FUZZ_CHECK(parseHardwareAddress(text) == p.address);
    KES_FUZZ_CHECK(parseHardwareAddress(text.toLower()) == p.address);
}

// The verdict must follow the documented order of the checks as far as the bytes decide it.
DhcpParse parseAndCheck(QByteArrayView d) {
    const DhcpParse p = parsePxeRequest(d);
    if (d.size() > kMaxDhcpDatagram)
        KES_FUZZ_CHECK(p.verdict == DhcpVerdict::Oversized);
    else if (d.size() < kDhcpFixedHeader + 4)
        KES_FUZZ_CHECK(p.verdict == DhcpVerdict::Truncated);
    else if (!isBootRequestHeader(d))
        KES_FUZZ_CHECK(p.verdict == DhcpVerdict::NotBootRequest);
    else if (!hasCookie(d))
        KES_FUZZ_CHECK(p.verdict == DhcpVerdict::BadCookie);
    else
        KES_FUZZ_CHECK(p.verdict == DhcpVerdict::Accepted || p.verdict == DhcpVerdict::BadOptions ||
                       p.verdict == DhcpVerdict::WrongType ||
                       p.verdict == DhcpVerdict::NotPxeClient || p.verdict == DhcpVerdict::NotAPc);
    if (p.verdict == DhcpVerdict::Accepted) checkAccepted(d, p);
    // An address that is no PC's own (all zero, broadcast, multicast) is never accepted, and a
    // request refused for its address is otherwise a good one: only the address is wrong.
    if (p.verdict == DhcpVerdict::Accepted || p.verdict == DhcpVerdict::NotAPc) {
        HardwareAddress chaddr{};
        for (int k = 0; k < 6; ++k)
            chaddr[std::size_t(k)] = std::uint8_t(byteAt(d, 28 + k));
        KES_FUZZ_CHECK(isPcAddress(chaddr) == (p.verdict == DhcpVerdict::Accepted));
    }

    // The same bytes give the same answer.
    const DhcpParse twice = parsePxeRequest(d);
    KES_FUZZ_CHECK(twice.verdict == p.verdict);
    if (p.verdict == DhcpVerdict::Accepted)
        KES_FUZZ_CHECK(twice.address == p.address && twice.messageType == p.messageType);
    return p;
}

// Twelve hexadecimal digits and nothing else parse; the text of the result is the input in
// upper case.
void checkAddressText(QByteArrayView bytes) {
    if (bytes.size() > 64) return;
    const QString text = QString::fromLatin1(bytes);
    const auto address = parseHardwareAddress(text);
    bool twelveHex = text.size() == 12;
    for (const QChar c : text)
        twelveHex = twelveHex && ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') ||
                                  (c >= u'a' && c <= u'f'));
    KES_FUZZ_CHECK(address.has_value() == twelveHex);
    if (address) KES_FUZZ_CHECK(hardwareAddressText(*address) == text.toUpper());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    parseAndCheck(input);
    checkAddressText(input);

    // The input as the options of a well-formed header: the header checks pass, so the verdict
    // is about the options (or the size) only, and an accepted one carries the header's address.
    QByteArray framed = buildPxeRequest(kHeaderAddress).first(kDhcpFixedHeader + 4);
    framed.append(input.first(std::min<qsizetype>(input.size(), 2 * kMaxDhcpDatagram)));
    const DhcpParse p = parseAndCheck(framed);
    KES_FUZZ_CHECK(p.verdict != DhcpVerdict::Truncated &&
                   p.verdict != DhcpVerdict::NotBootRequest && p.verdict != DhcpVerdict::BadCookie);
    if (p.verdict == DhcpVerdict::Accepted) KES_FUZZ_CHECK(p.address == kHeaderAddress);
    return 0;
}
