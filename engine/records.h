#pragma once
// The records exchanged with the engine, each over its exact byte image (engine/layouts.h).
//
// Text fields hold Windows-1252. A text is written as the text without trailing spaces,
// one NUL, then space padding to the field's width; a text that fills the width is cut at
// the width and has no NUL. A text is read as the bytes before the first NUL, or the whole
// field when it holds none. Accessors carry the field names of the layout; fields that
// belong to the engine have raw byte accessors only, and nothing in this file ever changes
// a byte that no setter was called for. Padding is zero in every record made here and in
// every record decoded with fromBytes.

#include "engine/layouts.h"
#include "platform/enginestring.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstring>
#include <optional>

namespace kes {

template <class L>
class RecordImage {
public:
    using Layout = L;
    static constexpr qsizetype Size = qsizetype(sizeof(L));

    RecordImage() : d_{} {}

    // The exact byte image.
    QByteArray toBytes() const { return QByteArray(reinterpret_cast<const char*>(&d_), Size); }
    const L& layout() const { return d_; }

    // Raw access for the engine's storage: the image, and an overwrite of part of it.
    QByteArrayView bytes() const { return {reinterpret_cast<const char*>(&d_), Size}; }
    void overwrite(qsizetype offset, QByteArrayView value) {
        if (offset >= 0 && offset + value.size() <= Size)
            std::memcpy(reinterpret_cast<char*>(&d_) + offset, value.data(), value.size());
    }

    friend bool operator==(const RecordImage& a, const RecordImage& b) {
        return std::memcmp(&a.d_, &b.d_, sizeof(L)) == 0;
    }

protected:
    bool assignBytes(QByteArrayView bytes) {
        if (bytes.size() != Size)
            return false;
        std::memcpy(&d_, bytes.data(), sizeof(L));
        return true;
    }
    template <std::size_t W>
    static QString readText(const char (&field)[W]) {
        return fieldText(QByteArrayView(field, W));
    }
    template <std::size_t W>
    static void writeText(char (&field)[W], const QString& value) {
        std::memcpy(field, fixedField(value, W).constData(), W);
    }
    template <std::size_t W>
    static QByteArray readBytes(const char (&field)[W]) {
        return QByteArray(field, W);
    }
    // Copies the bytes over the start of the field; a shorter value leaves the rest alone.
    template <std::size_t W>
    static void writeBytes(char (&field)[W], QByteArrayView value) {
        std::memcpy(field, value.data(), std::min<std::size_t>(W, value.size()));
    }

    L d_;
};

// Text field: Name() / setName(QString).
#define KES_TEXT(F)                                                                                \
    QString F() const { return readText(d_.F); }                                                   \
    void set##F(const QString& value) { writeText(d_.F, value); }
// Field owned by the engine or the wizard: the raw bytes, carried as they came.
#define KES_RAW(F)                                                                                 \
    QByteArray F() const { return readBytes(d_.F); }                                               \
    void set##F(QByteArrayView value) { writeBytes(d_.F, value); }
// Integer or flag field.
#define KES_VALUE(F)                                                                               \
    decltype(Layout::F) F() const { return d_.F; }                                                 \
    void set##F(decltype(Layout::F) value) { d_.F = value; }

// One managed system (6,156 bytes).
class SystemRecord : public RecordImage<SystemRecordLayout> {
public:
    static std::optional<SystemRecord> fromBytes(QByteArrayView bytes);

    KES_VALUE(Status)
    KES_VALUE(LastUpdateValid)
    KES_TEXT(Address)
    KES_RAW(Engine0028)
    KES_TEXT(Name)
    KES_VALUE(Disabled)
    KES_VALUE(BiosUpdate)
    KES_VALUE(CmosUpdate)
    KES_VALUE(MaintUpdate)
    KES_VALUE(RunDiagnostics)
    KES_TEXT(BiosPassword)
    KES_TEXT(NewBiosPassword)
    KES_TEXT(PowerOnPasswordKeys)
    KES_VALUE(NewBiosPasswordLength)
    KES_TEXT(SerialNumber)
    KES_TEXT(Model)
    KES_TEXT(Location)
    KES_TEXT(Contact)
    KES_TEXT(Comment)
    KES_VALUE(Engine1764)
    KES_VALUE(Engine1766)
    KES_TEXT(NetworkCard)
    KES_TEXT(Video)
    KES_VALUE(RamSize)
    KES_VALUE(DiskSize)
    KES_VALUE(Engine1836)
    KES_VALUE(ProfileIndex)
    KES_TEXT(PersonalityFile)
    KES_VALUE(ResetOnSave)
    KES_VALUE(Mark)
    KES_VALUE(ChangeFlags)
    KES_TEXT(PreviousName)
    KES_TEXT(PreviousAddress)
    KES_TEXT(BiosUpdateFile)
    KES_TEXT(EcUpdateFile)
    KES_TEXT(EcLevel)
    KES_VALUE(EcUpdate)
    KES_TEXT(BiosLevel)
    KES_VALUE(BiosLanguage)
    KES_TEXT(CmosFile)
    KES_VALUE(Engine3504)
    KES_TEXT(MaintFile)
    KES_TEXT(DiagnosticsFile)
    KES_VALUE(BiosPasswordCrc)
    KES_VALUE(ForcedRestart)
    KES_VALUE(ScheduleWhen)
    KES_VALUE(ScheduleUse)
    KES_VALUE(ScheduleDay)
    KES_VALUE(Clock24Hour)
    KES_VALUE(ScheduleDayOfWeek)
    KES_VALUE(ScheduleHour)
    KES_VALUE(ScheduleMinute)
    KES_VALUE(NotZORBControlled)
    KES_VALUE(BootProtocol)
    KES_TEXT(RequestedProfileName)
    KES_TEXT(RequestedProfileDate)
    KES_VALUE(RaidDetected)
    KES_VALUE(KovaUpdate)
    KES_VALUE(KovaOperation)
    KES_VALUE(ServiceProcessor)
    KES_VALUE(ServiceProcessorType)
    KES_TEXT(ServiceProcessorFile)
    KES_TEXT(PowerOnPassword)
    KES_RAW(Engine6063)
    KES_VALUE(PowerOnPasswordCrc)
    KES_VALUE(Engine6152)

    // Engine-owned arrays: the raw bytes.
    QByteArray Engine2384() const;
    QByteArray Engine2456() const;
    QByteArray Engine4084() const;
    QByteArray Engine6098() const;
    QByteArray Engine6100() const;

    // The power-on password as key codes: raw bytes (a scan code may be 0x20, so nothing is
    // trimmed), then one NUL and space padding, cut at the width.
    QByteArray PowerOnPasswordKeysBytes() const { return fieldBytes(readBytes(d_.PowerOnPasswordKeys)); }
    void setPowerOnPasswordKeysBytes(QByteArrayView keys);

    // Last update: seconds, minutes, hours, day, month, year.
    std::int32_t LastUpdate(int index) const { return d_.LastUpdate[index]; }
    void setLastUpdate(int index, std::int32_t value) { d_.LastUpdate[index] = value; }
    // The six fields as a date and time; invalid when they do not form one.
    QDateTime LastUpdateTime() const;
    void setLastUpdateTime(const QDateTime& when);

    static constexpr int ParameterCount = 24;
    QString ParameterValue(int index) const { return readText(d_.ParameterValues[index]); }
    void setParameterValue(int index, const QString& value) {
        writeText(d_.ParameterValues[index], value);
    }

    // Subnet address octets in dotted order.
    std::array<std::uint8_t, 4> SubnetAddress() const;
    void setSubnetAddress(const std::array<std::uint8_t, 4>& octets);
};

// Difference flags of a multi-system edit (144 bytes). Byte k is 1 when field k differs
// among the selected systems. Indices 54 and 55 together are one 16-bit set with one bit per
// ChangeFlags bit. Bytes 122 to 143 belong to the engine.
class SystemDiffRecord : public RecordImage<SystemDiffLayout> {
public:
    static constexpr int FlagCount = 122;
    static std::optional<SystemDiffRecord> fromBytes(QByteArrayView bytes);

    std::uint8_t flag(int index) const { return d_.Flags[index]; }
    void setFlag(int index, bool differs) { d_.Flags[index] = differs ? 1 : 0; }
    void setFlagByte(int index, std::uint8_t value) { d_.Flags[index] = value; }
    void clearFlags() { std::memset(d_.Flags, 0, sizeof d_.Flags); }

    std::uint16_t changeFlagsDiff() const;
    void setChangeFlagsDiff(std::uint16_t bits);

    KES_RAW(Engine0122)
};

// The six parameter arrays of a profile.
enum class ParamArray {
    ProfileParamNames,
    ProfileParamValues,
    ProfileParamDescriptions,
    SystemParamNames,
    SystemParamDefaults,
    SystemParamDescriptions,
};

// One profile (6,280 bytes).
//
// Parameter strings. In the engine's layout each of the 6 x 24 parameter slots is a 32-bit
// reference to a separately allocated, length-prefixed string. A 64-bit process cannot keep
// a pointer in 32 bits, so the record owns its 144 strings itself (byte strings whose
// length is their prefix) and each slot holds a handle into that table:
//   0                      the string is empty (null reference);
//   array * 24 + index + 1 the record's own string of that array and index (1 to 144).
// The handles are therefore positional and stay valid when the record is copied; copying a
// record copies its strings, and they are released with the record. Only the accessors
// below read or write the strings. A stored string is the right-trimmed text cut at its
// array's width (names 34, values and defaults 50, descriptions 256 characters) followed
// by one NUL; reading gives the text before the first NUL.
// fromBytes takes the image only: the slots are set from the record's (then empty) table.
class ProfileRecord : public RecordImage<ProfileRecordLayout> {
public:
    static constexpr int ParamCount = 24;
    static std::optional<ProfileRecord> fromBytes(QByteArrayView bytes);
    static int paramWidth(ParamArray array);

    QString param(ParamArray array, int index) const;
    void setParam(ParamArray array, int index, const QString& value);
    // The stored byte string with its NUL (empty for a null reference).
    QByteArray paramBytes(ParamArray array, int index) const;
    void setParamBytes(ParamArray array, int index, QByteArrayView bytes);
    std::uint32_t paramHandle(ParamArray array, int index) const;

    friend bool operator==(const ProfileRecord& a, const ProfileRecord& b) {
        return static_cast<const RecordImage&>(a) == static_cast<const RecordImage&>(b) &&
               a.params_ == b.params_;
    }

    KES_VALUE(RecordAction)
    KES_RAW(Reserved1)
    KES_VALUE(ProfileType)
    KES_TEXT(ProfileName)
    KES_VALUE(Reserved4)
    KES_VALUE(Reserved5)
    KES_TEXT(RequiredAdapter)
    KES_TEXT(RequiredVideo)
    KES_VALUE(MinRamMB)
    KES_VALUE(MinDiskMB)
    KES_VALUE(Reserved10)
    KES_VALUE(PreloadEnabled)
    KES_VALUE(NeedsPersonalisation)
    KES_VALUE(OsCode)
    KES_TEXT(Reserved14)
    KES_TEXT(PreloadImageFile)
    KES_TEXT(AnswerFile)
    KES_TEXT(ImageFile)
    KES_TEXT(AppInstallFile)
    KES_TEXT(DistSharePoint)
    KES_TEXT(ServerPath)
    KES_RAW(Reserved21)
    KES_RAW(Reserved22)
    KES_TEXT(DosImageFile)
    KES_VALUE(Reserved24)
    KES_TEXT(Description)
    KES_RAW(Reserved26)
    KES_RAW(Reserved27)
    KES_TEXT(ServerPathShort)
    KES_VALUE(CreatesCloneImage)
    KES_VALUE(AssignWizardEnabled)
    KES_VALUE(PowerRestoreBackup)
    KES_VALUE(Reserved38)
    KES_VALUE(Reserved39)
    KES_VALUE(RaidRequired)
    KES_VALUE(WizardCreated)
    KES_TEXT(LanguageCode)
    KES_RAW(Reserved43)

private:
    static int slot(ParamArray array, int index) { return int(array) * ParamCount + index; }
    std::array<QByteArray, 6 * ParamCount> params_;
};

// The listing record of one profile (66 bytes).
class ProfileSkeleton : public RecordImage<ProfileSkeletonLayout> {
public:
    static std::optional<ProfileSkeleton> fromBytes(QByteArrayView bytes);

    KES_TEXT(ProfileName)
    KES_VALUE(ProfileType)
    KES_VALUE(CreatesCloneImage)
};

// The site settings (3,588 bytes).
class SiteSettings : public RecordImage<SiteSettingsLayout> {
public:
    static std::optional<SiteSettings> fromBytes(QByteArrayView bytes);

    KES_RAW(Engine01)
    KES_VALUE(Engine02)
    KES_VALUE(Engine03)
    KES_VALUE(Engine04)
    KES_RAW(Engine05)
    KES_VALUE(ProcessingLimit)
    KES_VALUE(AdminPasswordCheck)
    KES_TEXT(AdminPassword)
    KES_RAW(Engine09)
    KES_TEXT(SystemNameBase)
    KES_TEXT(ServerName)
    KES_TEXT(PromptContact)
    KES_TEXT(PromptLocation)
    KES_TEXT(PromptComments)
    KES_TEXT(EditorPath)
    KES_VALUE(Engine16)
    KES_VALUE(TokenRingFlag)
    KES_VALUE(PromptTimeout)
    KES_VALUE(ProcessTimeout)
    KES_VALUE(ShowAboutAtStartup)
    KES_VALUE(SiteLabelMode)
    KES_VALUE(WakeOnLanEnabled)
    KES_VALUE(StellixEnabled)
    KES_TEXT(StellixUserId)
    KES_TEXT(StellixPassword)
    KES_VALUE(ScheduleAtDayTime)
    KES_VALUE(ScheduleOnDay)
    KES_VALUE(Clock24Hour)
    KES_VALUE(ScheduleDay)
    KES_VALUE(ScheduleHour)
    KES_VALUE(ScheduleMinute)
    KES_RAW(Engine32)
    KES_VALUE(Engine33)
    KES_VALUE(Engine34)
    KES_VALUE(Engine35)
    KES_VALUE(Engine36)
    KES_VALUE(Engine37)
    KES_VALUE(Engine38)
    KES_VALUE(Engine39)
    KES_TEXT(ServerDirectoryB)
    KES_RAW(Engine41)
    KES_VALUE(Engine42)
    KES_RAW(Engine43)
    KES_VALUE(Engine44)
    KES_TEXT(DdeApplication)
    KES_TEXT(DdeTopic)
    KES_TEXT(DdeItem)
    KES_VALUE(Engine48)
    KES_VALUE(Engine49)
    KES_VALUE(ProtocolChoiceA)
    KES_VALUE(ProtocolChoiceB)
    KES_VALUE(Engine52)
    KES_RAW(Engine53)
    KES_VALUE(Engine54)
    KES_VALUE(AutoAssign)
    KES_VALUE(Engine57)
    KES_VALUE(NewProfileUsesNotebook)
    KES_RAW(Engine59)
    KES_TEXT(ServerDirectoryA)

    // The wake broadcast address in dotted order (the record keeps it reversed: its element
    // 3 is the leftmost octet).
    std::array<std::uint8_t, 4> WakeBroadcastAddress() const;
    void setWakeBroadcastAddress(const std::array<std::uint8_t, 4>& dotted);
    QString wakeBroadcastText() const;

    // Stores a server name as typed: every leading backslash removed, then exactly two.
    void setServerNameTyped(const QString& typed) { setServerName(uncServerName(typed)); }
    static QString uncServerName(const QString& typed);
};

#undef KES_TEXT
#undef KES_RAW
#undef KES_VALUE

} // namespace kes
