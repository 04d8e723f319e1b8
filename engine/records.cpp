/*
 * Implements the record decoders and the accessors that the field macros cannot express. Each
 * fromBytes starts from a zeroed record, rejects an image of the wrong length through assignBytes,
 * then zeroes the padding members. ProfileRecord keeps its parameter strings in params_ and writes
 * their positional handles into the image. The system and site records convert between the image's
 * packed date and octet orders and the forms callers use.
 */
#include "engine/records.h"

#include <algorithm>

namespace kes {
namespace {


// Overwrites a padding member with zeros, so a decoded record keeps the all-zero padding that
// memcmp-based equality relies on.
template <std::size_t W>
void zero(std::uint8_t (&padding)[W]) {
    std::fill(std::begin(padding), std::end(padding), std::uint8_t(0));
}

// sizeof field covers the whole array: Engine2384 gives 12 bytes and Engine4084 gives 128, in
// image byte order.
template <class T, std::size_t W>
QByteArray rawOf(const T (&field)[W]) {
    return QByteArray(reinterpret_cast<const char*>(field), qsizetype(sizeof field));
}

} // namespace

// ---- SystemRecord ----------------------------------------------------------------------

std::optional<SystemRecord> SystemRecord::fromBytes(QByteArrayView bytes) {
    SystemRecord r;
    // An image of the wrong size yields nullopt, so nothing is partly decoded.
    if (!r.assignBytes(bytes))
        return std::nullopt;
    auto& d = r.d_;
    zero(d.Padding1830);
    zero(d.Padding1838);
    zero(d.Padding2358);
    zero(d.Padding3503);
    zero(d.Padding4219);
    zero(d.Padding6095);
    zero(d.Padding6153);
    return r;
}

QByteArray SystemRecord::Engine2384() const { return rawOf(d_.Engine2384); }
QByteArray SystemRecord::Engine2456() const { return rawOf(d_.Engine2456); }
QByteArray SystemRecord::Engine4084() const { return rawOf(d_.Engine4084); }
QByteArray SystemRecord::Engine6098() const { return rawOf(d_.Engine6098); }
QByteArray SystemRecord::Engine6100() const { return rawOf(d_.Engine6100); }

// Unlike the text setters, this trims nothing. Five key bytes give the keys at 0 to 4, a NUL at 5
// and spaces up to 31; 32 or more bytes fill the field with no NUL.
void SystemRecord::setPowerOnPasswordKeysBytes(QByteArrayView keys) {
    auto& f = d_.PowerOnPasswordKeys;
    const auto width = qsizetype(sizeof f);
    std::fill(std::begin(f), std::end(f), ' ');
    const qsizetype n = std::min(width, keys.size());
    std::copy_n(keys.data(), n, f);
    if (n < width)
        f[n] = '\0';
}

QDateTime SystemRecord::LastUpdateTime() const {
    const auto& t = d_.LastUpdate;
    // QDate takes year, month, day, so the elements are read in reverse. An all-zero record has
    // month 0 and yields an invalid QDateTime.
    const QDate date(t[5], t[4], t[3]);
    const QTime time(t[2], t[1], t[0]);
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time);
}

// Inverse of LastUpdateTime; milliseconds are dropped and nothing is validated.
void SystemRecord::setLastUpdateTime(const QDateTime& when) {
    auto& t = d_.LastUpdate;
    t[0] = when.time().second();
    t[1] = when.time().minute();
    t[2] = when.time().hour();
    t[3] = when.date().day();
    t[4] = when.date().month();
    t[5] = when.date().year();
}

// Stored in dotted order already, so the octets are copied as they are.
std::array<std::uint8_t, 4> SystemRecord::SubnetAddress() const {
    return {d_.SubnetAddress[0], d_.SubnetAddress[1], d_.SubnetAddress[2], d_.SubnetAddress[3]};
}

void SystemRecord::setSubnetAddress(const std::array<std::uint8_t, 4>& octets) {
    std::copy(octets.begin(), octets.end(), d_.SubnetAddress);
}

// ---- SystemDiffRecord ------------------------------------------------------------------

std::optional<SystemDiffRecord> SystemDiffRecord::fromBytes(QByteArrayView bytes) {
    SystemDiffRecord r;
    if (!r.assignBytes(bytes))
        return std::nullopt;
    return r;
}

std::uint16_t SystemDiffRecord::changeFlagsDiff() const {
    // Byte 54 is the low byte, so 0x05 and 0x01 give 0x0105.
    return std::uint16_t(d_.Flags[54] | (d_.Flags[55] << 8));
}

void SystemDiffRecord::setChangeFlagsDiff(std::uint16_t bits) {
    d_.Flags[54] = std::uint8_t(bits & 0xFF);
    d_.Flags[55] = std::uint8_t(bits >> 8);
}

// ---- ProfileRecord ---------------------------------------------------------------------

std::optional<ProfileRecord> ProfileRecord::fromBytes(QByteArrayView bytes) {
    ProfileRecord r;
    if (!r.assignBytes(bytes))
        return std::nullopt;
    auto& d = r.d_;
    zero(d.Padding0146);
    zero(d.Padding5505);
    zero(d.Padding6277);
    // The strings are not part of the image: every slot refers to the (empty) table.
    for (auto& array : d.ParamHandles)
        std::fill(std::begin(array), std::end(array), 0u);
    return r;
}

// Widths are counted in characters before setParam appends the NUL; the final return covers values
// outside the enum.
int ProfileRecord::paramWidth(ParamArray array) {
    switch (array) {
    case ParamArray::ProfileParamNames:
    case ParamArray::SystemParamNames:
        return 34;
    case ParamArray::ProfileParamValues:
    case ParamArray::SystemParamDefaults:
        return 50;
    case ParamArray::ProfileParamDescriptions:
    case ParamArray::SystemParamDescriptions:
        return 256;
    }
    return 0;
}

QString ProfileRecord::param(ParamArray array, int index) const {
    return fieldText(params_[slot(array, index)]);
}

void ProfileRecord::setParam(ParamArray array, int index, const QString& value) {
    // "abc  " becomes "abc" and is stored as 4 bytes, abc plus one NUL, because the field width is
    // the text length + 1. An empty result stores an empty string and handle 0.
    const QString text = trimRightSpaces(value).left(paramWidth(array));
    QByteArray bytes;
    if (!text.isEmpty())
        bytes = fixedField(text, text.size() + 1);
    setParamBytes(array, index, bytes);
}

QByteArray ProfileRecord::paramBytes(ParamArray array, int index) const {
    return params_[slot(array, index)];
}

void ProfileRecord::setParamBytes(ParamArray array, int index, QByteArrayView bytes) {
    // index must be 0 to 23. SystemParamNames (3) at index 2 is slot 74 and gets handle 75. An
    // empty value still replaces the string but writes handle 0.
    const int s = slot(array, index);
    params_[s] = bytes.toByteArray();
    d_.ParamHandles[int(array)][index] = bytes.isEmpty() ? 0u : std::uint32_t(s + 1);
}

std::uint32_t ProfileRecord::paramHandle(ParamArray array, int index) const {
    return d_.ParamHandles[int(array)][index];
}

// ---- ProfileSkeleton -------------------------------------------------------------------

std::optional<ProfileSkeleton> ProfileSkeleton::fromBytes(QByteArrayView bytes) {
    ProfileSkeleton r;
    if (!r.assignBytes(bytes))
        return std::nullopt;
    return r;
}

// ---- SiteSettings ----------------------------------------------------------------------

std::optional<SiteSettings> SiteSettings::fromBytes(QByteArrayView bytes) {
    SiteSettings r;
    if (!r.assignBytes(bytes))
        return std::nullopt;
    auto& d = r.d_;
    zero(d.Padding2294);
    zero(d.Padding2439);
    zero(d.Padding3585);
    return r;
}

std::array<std::uint8_t, 4> SiteSettings::WakeBroadcastAddress() const {
    const auto& a = d_.WakeBroadcastAddress;
    // Reverses the stored order: {255, 1, 168, 192} returns {192, 168, 1, 255}.
    return {a[3], a[2], a[1], a[0]};
}

void SiteSettings::setWakeBroadcastAddress(const std::array<std::uint8_t, 4>& dotted) {
    auto& a = d_.WakeBroadcastAddress;
    a[3] = dotted[0];
    a[2] = dotted[1];
    a[1] = dotted[2];
    a[0] = dotted[3];
}

QString SiteSettings::wakeBroadcastText() const {
    const auto o = WakeBroadcastAddress();
    return QStringLiteral("%1.%2.%3.%4").arg(o[0]).arg(o[1]).arg(o[2]).arg(o[3]);
}

// "srv" and "\\\srv" both give "\\srv", and empty input gives "\\". Only backslashes are stripped;
// forward slashes are left alone.
QString SiteSettings::uncServerName(const QString& typed) {
    qsizetype i = 0;
    while (i < typed.size() && typed[i] == u'\\')
        ++i;
    return QStringLiteral("\\\\") + typed.mid(i);
}

} // namespace kes
