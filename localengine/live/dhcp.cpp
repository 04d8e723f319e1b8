/*
 * Checks a raw datagram in a fixed order (size, BOOTP header, cookie, option walk, message type,
 * vendor class, then hardware address) and returns the reason of the first check that fails.
 * buildPxeRequest writes a small datagram that passes those checks, and the two text helpers
 * convert a hardware address to and from twelve hexadecimal digits.
 */
#include "localengine/live/dhcp.h"

namespace kes {
namespace {

// The four bytes the options field must start with, right after the fixed header.
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr std::uint8_t kOptionPad = 0;
constexpr std::uint8_t kOptionEnd = 255;
constexpr std::uint8_t kOptionMessageType = 53;
constexpr std::uint8_t kOptionVendorClass = 60;
constexpr char kPxeClass[] = "PXEClient";

// Converts a possibly signed char to its byte value, so 0xFF reads as 255 and not -1.
std::uint8_t byteAt(QByteArrayView d, qsizetype i) {
    return std::uint8_t(d[i]);
}

} // namespace

DhcpParse parsePxeRequest(QByteArrayView d) {
    DhcpParse out;
    if (d.size() > kMaxDhcpDatagram) {
        out.verdict = DhcpVerdict::Oversized;
        return out;
    }
    // The header plus the cookie is the least that can be checked, so 239 bytes or fewer are
    // truncated.
    if (d.size() < kDhcpFixedHeader + 4) {
        out.verdict = DhcpVerdict::Truncated;
        return out;
    }
    // op, htype and hlen sit at offsets 0, 1 and 2.
    if (byteAt(d, 0) != 1 || byteAt(d, 1) != 1 || byteAt(d, 2) != 6) {
        out.verdict = DhcpVerdict::NotBootRequest;
        return out;
    }
    for (int i = 0; i < 4; ++i)
        if (byteAt(d, kDhcpFixedHeader + i) != kCookie[i]) {
            out.verdict = DhcpVerdict::BadCookie;
            return out;
        }
    bool ended = false;
    bool pxe = false;
    std::uint8_t type = 0;
    qsizetype i = kDhcpFixedHeader + 4;
    // Every option is code, length and value, except pad and end, which are one byte; only
    // reaching an end option counts as a well-formed list.
    while (i < d.size()) {
        const std::uint8_t code = byteAt(d, i);
        if (code == kOptionPad) {
            ++i;
            continue;
        }
        if (code == kOptionEnd) {
            ended = true;
            break;
        }
        // A code with no length byte stops the walk without setting ended, giving BadOptions.
        if (i + 1 >= d.size()) break;
        const qsizetype len = byteAt(d, i + 1);
        // At i = 300 with length 10 in a 305-byte datagram, 312 > 305, so the walk stops as
        // BadOptions.
        if (i + 2 + len > d.size()) break;
        const QByteArrayView value = d.sliced(i + 2, len);
        // A message type of any length but 1 is ignored, and a later option 53 or 60 overrides an
        // earlier one.
        if (code == kOptionMessageType && len == 1)
            type = byteAt(value, 0);
        else if (code == kOptionVendorClass)
            pxe = value.startsWith(QByteArrayView(kPxeClass));
        i += 2 + len;
    }
    if (!ended) {
        out.verdict = DhcpVerdict::BadOptions;
        return out;
    }
    if (type != DhcpType::Discover && type != DhcpType::Request) {
        out.verdict = DhcpVerdict::WrongType;
        return out;
    }
    if (!pxe) {
        out.verdict = DhcpVerdict::NotPxeClient;
        return out;
    }
    for (int k = 0; k < 6; ++k)
        out.address[std::size_t(k)] = byteAt(d, 28 + k); // chaddr
    out.messageType = type;
    out.verdict = isPcAddress(out.address) ? DhcpVerdict::Accepted : DhcpVerdict::NotAPc;
    return out;
}

bool isPcAddress(const HardwareAddress& address) {
    // 02:00:00:00:00:01 passes; an address whose first octet is odd is refused here, and one that
    // is all zero falls through the loop to false.
    if ((address[0] & 0x01) != 0) return false;
    for (std::uint8_t b : address)
        if (b != 0) return true;
    return false;
}

QByteArray buildPxeRequest(const HardwareAddress& address, std::uint8_t messageType,
                           std::uint32_t transactionId) {
    // A zero-filled fixed header; every field not set below stays zero.
    QByteArray p(kDhcpFixedHeader, '\0');
    p[0] = 1; // BOOTREQUEST
    p[1] = 1; // Ethernet
    p[2] = 6;
    for (int k = 0; k < 4; ++k)
        p[4 + k] = char((transactionId >> (8 * (3 - k))) & 0xff);
    p[10] = char(0x80); // broadcast flag
    for (int k = 0; k < 6; ++k)
        p[28 + k] = char(address[std::size_t(k)]);
    p.append(reinterpret_cast<const char*>(kCookie), 4);
    p.append(char(kOptionMessageType)).append(char(1)).append(char(messageType));
    // Starts with the PXE class text, so parsePxeRequest accepts the result.
    const QByteArray vendor = QByteArrayLiteral("PXEClient:Arch:00000:UNDI:002001");
    p.append(char(kOptionVendorClass)).append(char(vendor.size())).append(vendor);
    p.append(char(kOptionEnd));
    return p;
}

QString hardwareAddressText(const HardwareAddress& address) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(address.data()), 6).toHex())
        .toUpper();
}

std::optional<HardwareAddress> parseHardwareAddress(const QString& text) {
    if (text.size() != 12) return std::nullopt;
    HardwareAddress a{};
    for (int k = 0; k < 12; ++k) {
        const char16_t c = text[k].unicode();
        int v;
        if (c >= u'0' && c <= u'9')
            v = c - u'0';
        else if (c >= u'A' && c <= u'F')
            v = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
            v = c - u'a' + 10;
        else
            return std::nullopt;
        auto& b = a[std::size_t(k / 2)];
        // Each digit shifts into the low nibble, so 'A' then '5' fill one byte with 0xA5.
        b = std::uint8_t(b << 4 | v);
    }
    return a;
}

} // namespace kes
