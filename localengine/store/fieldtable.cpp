/*
 * Describes the byte layout of system and profile records as ordered lists of FieldDesc entries,
 * and converts single fields between a record image and a QVariant. Each entry is built from the
 * layout struct itself, so offset and width follow the struct and the column name is the member
 * name spelled out. Both lists are built once on first use and then shared read-only. fieldValue
 * reads one field out of an image and fieldImage produces the bytes for one, so a number or byte
 * field read and written back gives the same bytes.
 */
#include "localengine/store/fieldtable.h"

#include "engine/layouts.h"
#include "engine/tables.h"
#include "platform/enginestring.h"

#include <QtEndian>

namespace kes {
namespace {

template <class T>
FieldKind kindOf() {
    // Maps a member's C++ type to its kind: std::uint8_t is U8, std::int16_t is I16, and every
    // other type is reported as I32.
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return FieldKind::U8;
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return FieldKind::I16;
    else
        return FieldKind::I32;
}

// The member name, stringized, becomes the column. offsetof and sizeof take the position and width
// from the layout struct, so a change to the struct moves the table with it.
#define KES_TEXT(L, F, DIFF)                                                                       \
    FieldDesc { QStringLiteral(#F), offsetof(L, F), sizeof(L::F), FieldKind::Text, DIFF }
#define KES_NUM(L, F, DIFF)                                                                        \
    FieldDesc {                                                                                    \
        QStringLiteral(#F), offsetof(L, F), sizeof(L::F), kindOf<decltype(L::F)>(), DIFF         \
    }
#define KES_BYTES(L, F, DIFF)                                                                      \
    FieldDesc { QStringLiteral(#F), offsetof(L, F), sizeof(L::F), FieldKind::Bytes, DIFF }
// Engine fields always carry -1 as their difference index.
#define KES_ENGINE(L, F)                                                                           \
    FieldDesc { QStringLiteral(#F), offsetof(L, F), sizeof(L::F), FieldKind::Engine, -1 }

std::vector<FieldDesc> buildSystemFields() {
    using L = SystemRecordLayout;
    namespace D = DiffIndex;
    namespace E = EngineDiffIndex;
    // Entries follow the layout's order. The final list is this head, then the 24 parameter slots,
    // then the tail appended at the end.
    std::vector<FieldDesc> f = {
        KES_NUM(L, Status, D::Status),
        KES_NUM(L, LastUpdateValid, D::LastUpdateValid),
        KES_TEXT(L, Address, D::Address),
        KES_ENGINE(L, Engine0028),
        KES_TEXT(L, Name, E::Name),
        KES_NUM(L, Disabled, D::Disabled),
        KES_NUM(L, BiosUpdate, D::BiosUpdate),
        KES_NUM(L, CmosUpdate, D::CmosUpdate),
        KES_NUM(L, MaintUpdate, D::MaintUpdate),
        KES_NUM(L, RunDiagnostics, D::RunDiagnostics),
        KES_TEXT(L, BiosPassword, D::BiosPassword),
        KES_TEXT(L, NewBiosPassword, D::NewBiosPassword),
        KES_BYTES(L, PowerOnPasswordKeys, E::PowerOnPasswordKeys),
        KES_NUM(L, NewBiosPasswordLength, E::NewBiosPasswordLength),
        KES_TEXT(L, SerialNumber, E::SerialNumber),
        KES_TEXT(L, Model, D::Model),
        KES_TEXT(L, Location, D::Location),
        KES_TEXT(L, Contact, D::Contact),
        KES_TEXT(L, Comment, D::Comment),
        KES_ENGINE(L, Engine1764),
        KES_ENGINE(L, Engine1766),
        KES_TEXT(L, NetworkCard, D::NetworkCard),
        KES_TEXT(L, Video, D::Video),
        KES_NUM(L, RamSize, D::RamSize),
        KES_NUM(L, DiskSize, D::DiskSize),
        KES_ENGINE(L, Engine1836),
        KES_NUM(L, ProfileIndex, D::ProfileIndex),
        KES_TEXT(L, PersonalityFile, D::PersonalityFile),
        KES_NUM(L, ResetOnSave, D::ResetOnSave),
        KES_NUM(L, Mark, D::Mark),
        KES_BYTES(L, LastUpdate, D::LastUpdate),
        KES_ENGINE(L, Engine2384),
        KES_NUM(L, ChangeFlags, -1),
        KES_TEXT(L, PreviousName, E::PreviousName),
        KES_TEXT(L, PreviousAddress, E::PreviousAddress),
        KES_ENGINE(L, Engine2456),
        KES_TEXT(L, BiosUpdateFile, D::BiosUpdateFile),
        KES_TEXT(L, EcUpdateFile, D::EcUpdateFile),
        KES_TEXT(L, EcLevel, E::EcLevel),
        KES_NUM(L, EcUpdate, D::EcUpdate),
        KES_TEXT(L, BiosLevel, E::BiosLevel),
        KES_NUM(L, BiosLanguage, D::BiosLanguage),
        KES_TEXT(L, CmosFile, D::CmosFile),
        KES_ENGINE(L, Engine3504),
        KES_TEXT(L, MaintFile, D::MaintFile),
        KES_TEXT(L, DiagnosticsFile, D::DiagnosticsFile),
        KES_ENGINE(L, Engine4084),
        KES_NUM(L, BiosPasswordCrc, E::BiosPasswordCrc),
        KES_NUM(L, ForcedRestart, D::ForcedRestart),
        KES_NUM(L, ScheduleWhen, D::ScheduleWhen),
        KES_NUM(L, ScheduleUse, D::ScheduleUse),
        KES_NUM(L, ScheduleDay, D::ScheduleDay),
        KES_NUM(L, Clock24Hour, D::Clock24Hour),
        KES_NUM(L, ScheduleDayOfWeek, D::ScheduleDayOfWeek),
        KES_NUM(L, ScheduleHour, D::ScheduleHour),
        KES_NUM(L, ScheduleMinute, D::ScheduleMinute),
    };
    // ParameterValues is treated as 24 consecutive 50-byte text slots, each with its own column.
    // For example, slot 2 is ParameterValue2 at offsetof(L, ParameterValues) + 100, width 50, with
    // difference index D::parameterValue(2).
    for (int i = 0; i < 24; ++i)
        f.push_back(FieldDesc{QStringLiteral("ParameterValue%1").arg(i),
                              std::uint16_t(offsetof(L, ParameterValues) + 50 * i), 50,
                              FieldKind::Text, std::int16_t(D::parameterValue(i))});
    const std::vector<FieldDesc> tail = {
        KES_NUM(L, NotZORBControlled, D::NotZORBControlled),
        KES_NUM(L, BootProtocol, D::BootProtocol),
        KES_BYTES(L, SubnetAddress, D::SubnetAddress),
        KES_TEXT(L, RequestedProfileName, D::RequestedProfileName),
        KES_TEXT(L, RequestedProfileDate, D::RequestedProfileDate),
        KES_NUM(L, RaidDetected, D::RaidDetected),
        KES_NUM(L, KovaUpdate, D::KovaUpdate),
        KES_NUM(L, KovaOperation, D::KovaOperation),
        KES_NUM(L, ServiceProcessor, D::ServiceProcessor),
        KES_NUM(L, ServiceProcessorType, D::ServiceProcessorType),
        KES_TEXT(L, ServiceProcessorFile, D::ServiceProcessorFile),
        KES_TEXT(L, PowerOnPassword, D::PowerOnPassword),
        KES_ENGINE(L, Engine6063),
        KES_NUM(L, PowerOnPasswordCrc, E::PowerOnPasswordCrc),
        KES_ENGINE(L, Engine6098),
        KES_ENGINE(L, Engine6100),
        KES_ENGINE(L, Engine6152),
    };
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

std::vector<FieldDesc> buildProfileFields() {
    using L = ProfileRecordLayout;
    // No profile field has a difference index: every entry carries -1.
    return {
        KES_NUM(L, RecordAction, -1),        KES_BYTES(L, Reserved1, -1),
        KES_NUM(L, ProfileType, -1),         KES_TEXT(L, ProfileName, -1),
        KES_NUM(L, Reserved4, -1),           KES_NUM(L, Reserved5, -1),
        KES_TEXT(L, RequiredAdapter, -1),    KES_TEXT(L, RequiredVideo, -1),
        KES_NUM(L, MinRamMB, -1),            KES_NUM(L, MinDiskMB, -1),
        KES_NUM(L, Reserved10, -1),          KES_NUM(L, PreloadEnabled, -1),
        KES_NUM(L, NeedsPersonalisation, -1), KES_NUM(L, OsCode, -1),
        KES_BYTES(L, Reserved14, -1),        KES_TEXT(L, PreloadImageFile, -1),
        KES_TEXT(L, AnswerFile, -1),         KES_TEXT(L, ImageFile, -1),
        KES_TEXT(L, AppInstallFile, -1),     KES_TEXT(L, DistSharePoint, -1),
        KES_TEXT(L, ServerPath, -1),         KES_BYTES(L, Reserved21, -1),
        KES_BYTES(L, Reserved22, -1),        KES_TEXT(L, DosImageFile, -1),
        KES_NUM(L, Reserved24, -1),          KES_TEXT(L, Description, -1),
        KES_BYTES(L, Reserved26, -1),        KES_BYTES(L, Reserved27, -1),
        KES_TEXT(L, ServerPathShort, -1),    KES_NUM(L, CreatesCloneImage, -1),
        KES_NUM(L, AssignWizardEnabled, -1), KES_NUM(L, PowerRestoreBackup, -1),
        KES_NUM(L, Reserved38, -1),          KES_NUM(L, Reserved39, -1),
        KES_NUM(L, RaidRequired, -1),        KES_NUM(L, WizardCreated, -1),
        KES_TEXT(L, LanguageCode, -1),       KES_BYTES(L, Reserved43, -1),
    };
}

#undef KES_TEXT
#undef KES_NUM
#undef KES_BYTES
#undef KES_ENGINE

} // namespace

const std::vector<FieldDesc>& systemFields() {
    // Built on the first call only. C++ makes this initialisation thread-safe, and the returned
    // reference stays valid for the rest of the program.
    static const std::vector<FieldDesc> fields = buildSystemFields();
    return fields;
}

const std::vector<FieldDesc>& profileFields() {
    static const std::vector<FieldDesc> fields = buildProfileFields();
    return fields;
}

QVariant fieldValue(const FieldDesc& f, QByteArrayView image) {
    // Precondition: the image holds at least offset + width bytes, because sliced does not clip a
    // short image.
    const QByteArrayView raw = image.sliced(f.offset, f.width);
    switch (f.kind) {
    case FieldKind::Text:
        return fieldText(raw);
    case FieldKind::U8:
        // The byte is read unsigned, so values run from 0 to 255.
        return qint64(static_cast<std::uint8_t>(raw[0]));
    case FieldKind::I16:
        // Little-endian and signed: the bytes FE FF give -2.
        return qint64(qFromLittleEndian<qint16>(raw.data()));
    case FieldKind::I32:
        return qint64(qFromLittleEndian<qint32>(raw.data()));
    case FieldKind::Bytes:
    case FieldKind::Engine:
        // An all-zero field reads as a null QByteArray, which tells an unset field apart from one
        // with content. fieldImage turns an empty value back into zeros.
        if (std::all_of(raw.begin(), raw.end(), [](char c) { return c == 0; }))
            return QByteArray();
        return raw.toByteArray();
    }
    // Reached only for a kind outside the enum, and yields an invalid QVariant.
    return {};
}

QByteArray fieldImage(const FieldDesc& f, const QVariant& value) {
    // Starts all zero, so any byte a numeric or byte field does not write stays zero.
    QByteArray out(f.width, '\0');
    switch (f.kind) {
    case FieldKind::Text:
        return fixedField(value.toString(), f.width);
    case FieldKind::U8:
        // Only the low byte of the value is kept: 300 is stored as 44.
        out[0] = char(std::uint8_t(value.toLongLong()));
        break;
    case FieldKind::I16:
        qToLittleEndian<qint16>(qint16(value.toLongLong()), out.data());
        break;
    case FieldKind::I32:
        qToLittleEndian<qint32>(qint32(value.toLongLong()), out.data());
        break;
    case FieldKind::Bytes:
    case FieldKind::Engine: {
        const QByteArray b = value.toByteArray();
        // At most width bytes are copied. A longer value is cut off, and a shorter or empty one
        // leaves the rest zero.
        std::copy_n(b.constData(), std::min<qsizetype>(b.size(), f.width), out.data());
        break;
    }
    }
    return out;
}

} // namespace kes
