/*
 * Turns profile assignment into record changes and display text. applyProfileSettingsTo edits a
 * system record and its difference record in memory, and applyProfileSettings wraps it in a read,
 * change and store round trip through the engine, passing each status through the reporter and
 * running the severe termination on failure. mismatchLines turns the compatibility check's
 * mismatches into display lines. cut trims NUL-padded fields and named looks codes up for those
 * lines and for the profile lookups. profileByName and requestedProfileName let a system's
 * requested profile be matched against the listed profiles.
 */
#include "console/assignment.h"

#include "console/termination.h"
#include "engine/compatibility.h"
#include "engine/tables.h"
#include "platform/pathmap.h"

namespace kes {

QString severeErrorText() {
    return QStringLiteral("Severe error occurred.  Terminating program operation.");
}

QString saveFailedText() {
    return QStringLiteral("Could not save data in database file:  ZBCLIENT.DBS or ZBPROF.DBS.");
}

void applyProfileSettingsTo(SystemRecord& record, SystemDiffRecord& diff, const QString& systemBase,
                            bool powerRestore, bool eraseParameters) {
    // The flags are worked on as 16 bits and cast back to the record's own type once both branches
    // are done.
    std::uint16_t changeFlags = std::uint16_t(record.ChangeFlags());
    if (powerRestore) {
        record.setKovaUpdate(1);
        record.setKovaOperation(1);
        record.setMaintUpdate(1);
        // The script lies in the DEFAULTS folder of the system base, spelt as the engine gave
        // it: paths are case-sensitive, so nothing of it is lower-cased. With no known base the
        // path would be relative to nothing, so the system keeps the script it had.
        if (!systemBase.isEmpty()) {
            record.setMaintFile(PathMap::childText(
                systemBase, {QStringLiteral("DEFAULTS"), QStringLiteral("savea.mns")}));
        }
        // The MaintUpdate change bit follows power restore: it is set here and masked off in the
        // other branch.
        changeFlags |= ChangeFlag::MaintUpdate;
    } else {
        record.setKovaUpdate(0);
        record.setKovaOperation(0);
        record.setMaintUpdate(0);
        record.setMaintFile(QString());
        changeFlags &= std::uint16_t(~ChangeFlag::MaintUpdate);
    }
    record.setChangeFlags(decltype(record.ChangeFlags())(changeFlags));
    for (int index : {DiffIndex::MaintUpdate, DiffIndex::MaintFile, DiffIndex::KovaUpdate,
                      DiffIndex::KovaOperation})
        diff.setFlag(index, false);
    // The MaintUpdate bit is also dropped from the difference record's change-flag mask, whichever
    // branch ran.
    diff.setChangeFlagsDiff(std::uint16_t(diff.changeFlagsDiff() & ~ChangeFlag::MaintUpdate));

    record.setResetOnSave(0);
    diff.setFlag(DiffIndex::ResetOnSave, false);

    // Without eraseParameters the parameter values and their difference flags stay exactly as
    // read.
    if (eraseParameters) {
        for (int i = 0; i < SystemRecord::ParameterCount; ++i) {
            record.setParameterValue(i, QString());
            diff.setFlag(DiffIndex::parameterValue(i), false);
        }
    }
}

bool applyProfileSettings(ConsoleContext& context, std::int32_t systemKey, bool powerRestore,
                          bool eraseParameters, int code) {
    Engine& engine = context.engine;
    SystemRecord record;
    SystemDiffRecord diff;
    // The get takes the key by reference, so it is reset before the put to make sure systemKey is
    // the one stored.
    std::int32_t key = systemKey;
    std::uint8_t mode = ClientMode::Read;
    // The reporter's return value is what gets compared, so the status it hands back decides
    // success.
    if (context.reporter.report(engine.GetFullClientDetails(key, record, mode, diff)) !=
        EngineCode::Ok) {
        severeTermination(context, code, databaseDamagedText());
        return false;
    }
    applyProfileSettingsTo(record, diff, context.systemBase, powerRestore, eraseParameters);
    key = systemKey;
    const std::int32_t status =
        context.reporter.report(engine.PutFullClientDetails(key, record, diff));
    // A duplicate name or address from the store still counts as stored, and true is returned.
    if (status != EngineCode::Ok && status != EngineCode::DuplicateSystemName &&
        status != EngineCode::DuplicateAddress) {
        severeTermination(context, code, severeErrorText());
        return false;
    }
    return true;
}

namespace {

QString cut(const QString& text) {
    // Keeps the text before the first NUL, then trims it, e.g. "VGA\0xx " becomes "VGA".
    const qsizetype nul = text.indexOf(QChar(0));
    return (nul < 0 ? text : text.left(nul)).trimmed();
}

QString named(const QString& code, const QStringList& codes, const QStringList& descriptions) {
    const qsizetype at = codes.indexOf(code);
    // The description at the code's index is used only when both lists reach that index; otherwise
    // the code itself is shown.
    return at >= 0 && at < descriptions.size() ? descriptions.at(at) : code;
}

} // namespace

QStringList mismatchLines(const SystemRecord& system, const ProfileRecord& profile,
                          const CodeTables& codes) {
    QStringList lines;
    // Lines come out in the order profileMismatches yields them.
    for (const Mismatch m : profileMismatches(system, profile)) {
        switch (m) {
        case Mismatch::InsufficientRam:
            lines << QStringLiteral("Insufficient RAM: ") + QString::number(system.RamSize()) +
                         QStringLiteral(" MB");
            break;
        case Mismatch::InsufficientDisk:
            lines << QStringLiteral("Insufficient Hard Disk capacity: ") +
                         QString::number(system.DiskSize()) + QStringLiteral(" Million Bytes");
            break;
        case Mismatch::IncompatibleVideo:
            lines << QStringLiteral("Incompatible Video: ") +
                         named(cut(system.Video()), codes.videoCodes, codes.videoDescriptions);
            break;
        case Mismatch::IncompatibleNetworkCard:
            lines << QStringLiteral("Incompatible Network Card: ") +
                         named(cut(system.NetworkCard()), codes.networkCodes,
                               codes.networkDescriptions);
            break;
        case Mismatch::NoPersonalisationImage:
            lines << QStringLiteral(
                "System has no Personalization Image identified. Profile requires one.");
            break;
        case Mismatch::RaidRequiredNotFound:
            lines << QStringLiteral("RAID is required by Profile but was not found on System.");
            break;
        case Mismatch::RaidProfileClientMismatch:
            lines << QStringLiteral("RAID profile/client mismatch.");
            break;
        }
    }
    return lines;
}

std::optional<std::int32_t> profileByName(const ProfileList& profiles, const QString& name) {
    const QString wanted = cut(name);
    // A name that is empty after cutting matches no profile.
    if (wanted.isEmpty()) return std::nullopt;
    // skeletons and handles are parallel by index; the first case-insensitive match wins when
    // names repeat.
    for (int i = 0; i < profiles.count(); ++i) {
        if (cut(profiles.skeletons[std::size_t(i)].ProfileName())
                .compare(wanted, Qt::CaseInsensitive) == 0)
            return profiles.handles[std::size_t(i)];
    }
    return std::nullopt;
}

std::optional<QString> requestedProfileName(const SystemRecord& system) {
    // An all-zero date means no request; otherwise the cut name is returned, which may itself be
    // empty.
    if (cut(system.RequestedProfileDate()) == QLatin1String("00000000")) return std::nullopt;
    return cut(system.RequestedProfileName());
}

} // namespace kes
