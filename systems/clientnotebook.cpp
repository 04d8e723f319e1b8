/*
 * Fills a notebook about one or several systems, lets the user edit it, checks it and stores it.
 * Engine records are read into m_record and m_diff, and fillView turns them into m_view: one set
 * of tab fields, combo lists and ticks. A set flag in m_diff means the systems differ, and the
 * field shows as mixed. Each edit method changes m_view and sets a bit in m_changed. save() runs
 * check(), then writeRecord copies only changed, non-mixed fields back into the record and clears
 * their diff flags. The record is then stored for each key, moved for a profile change, and may
 * pass through the assignment wizard. m_filled keeps the view as filled so a greyed tick can put
 * the filled values back.
 */
#include "systems/clientnotebook.h"

#include "console/assignment.h"
#include "console/assignwizard.h"
#include "console/keyfilters.h"
#include "console/termination.h"
#include "engine/tables.h"
#include "platform/codepage.h"
#include "platform/enginestring.h"
#include "platform/ini.h"
#include "platform/oem.h"
#include "platform/password.h"
#include "platform/pathmap.h"
#include "platform/scancodes.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <climits>

namespace kes {

namespace {

// Category texts passed to the engine's PCICodes by fillCodes to list network adapters and video
// chips.
const QString kNetworkCard = QStringLiteral("Network card");
const QString kVideoChip = QStringLiteral("Video chip");
// Mask of the change-flag bits that writeRecord manages itself. Diff bits outside it are kept as
// they were read.
constexpr std::uint16_t kChangeGroups = 0x07FF;

} // namespace

// SkipEmptyParts drops the empty texts before the first and after the last colon, leaving two
// items. Their positions 0 and 1 stand for the boot-protocol numbers 1 and 2 that fillView gives
// them.
QStringList protocolItems() {
    return QStringLiteral(":DHCP/PXE:DHCP/PXE - LSA1:").split(u':', Qt::SkipEmptyParts);
}

// The position of a code in this list is what the record stores as BiosLanguage. A stored value
// past the end shows as the first item.
QStringList biosLanguageItems() {
    return QStringLiteral(":BE:BR:CE:CF:DK:FR:GR:IT:JP:LA:NL:NO:PO:SF:SG:SP:SU:SV:UK:US:WW")
        .split(u':', Qt::SkipEmptyParts);
}

// The position in this list is the record's ServiceProcessorType; writeRecord stores the combo
// index directly.
QStringList serviceProcessorItems() {
    return {QStringLiteral("[NONE]"), QStringLiteral("On-board System Management Processor"),
            QStringLiteral("System Management PCI Adapter"),
            QStringLiteral("ISA Service Processor"), QStringLiteral("Remote Management Adapter")};
}

// The position is the entry passed to powerRestoreScript: 0 to 3 pick "a", "b", "old" and "new".
QStringList powerRestoreItems() {
    return {QStringLiteral("A image"), QStringLiteral("B image"), QStringLiteral("Older image"),
            QStringLiteral("Newer image")};
}

// Option 1 saves and option 2 restores; any other option gives an empty text and so no maintenance
// file. An entry out of 0..3 counts as 0. For example, option 2 with entry 2 gives
// "restoreold.mns".
QString powerRestoreScript(int option, int entry) {
    static const char* const names[] = {"a", "b", "old", "new"};
    if (option != 1 && option != 2) return {};
    if (entry < 0 || entry > 3) entry = 0;
    return QString::fromLatin1(option == 1 ? "save" : "restore") +
           QString::fromLatin1(names[entry]) + QStringLiteral(".mns");
}

// Puts the mnemonic '&' before the last digit of the 1-based number. Parameter 0 gives "Describe
// &1 ...", and parameter 11 gives "Describe 1&2 ...".
QString describeCaption(int parameter) {
    const QString number = QString::number(parameter + 1);
    return QStringLiteral("Describe ") + number.left(number.size() - 1) + u'&' + number.right(1) +
           QStringLiteral(" ...");
}

// An 8-character code is labelled as a PCI code and any other length as a PnP code. The trailing
// two spaces are part of the shown item.
QString unlistedVideoItem(const QString& code) {
    return (code.size() == 8 ? QStringLiteral("PCI Code = ") : QStringLiteral("PnP Code = ")) +
           code + QStringLiteral("  ");
}

// An invalid time gives an empty text, which leaves the field blank. Otherwise it gives the
// locale's day and month names followed by a 24-hour or AM/PM time.
QString lastUpdateText(const QDateTime& when, bool clock24Hour) {
    if (!when.isValid()) return {};
    const QLocale locale;
    const QString date = locale.toString(when.date(), QStringLiteral("dddd, d MMM yyyy"));
    const QString time = clock24Hour ? locale.toString(when.time(), QStringLiteral("HH:mm:ss"))
                                     : locale.toString(when.time(), QStringLiteral("h:mm:ss AP"));
    return date + u' ' + time;
}

ClientNotebook::ClientNotebook(ConsoleContext& context) : m_context(context) {}

QString ClientNotebook::title() const {
    return several() ? NotebookText::Title : NotebookText::OneTitle;
}

// ---- Filling ----------------------------------------------------------------------------

bool ClientNotebook::fillOne(std::int32_t key, int selectionSource) {
    // Reads the stored system as it is; no new key is made.
    return fillSingle(key, selectionSource, ClientMode::Read);
}

// A new system counts as edited at once, so closing the notebook treats it as unsaved even before
// anything is typed.
bool ClientNotebook::fillNew() {
    if (!fillSingle(0, SelectionSource::Systems, ClientMode::New)) return false;
    m_changedAny = true;
    return true;
}

bool ClientNotebook::fillCopy(std::int32_t key, int selectionSource) {
    return fillSingle(key, selectionSource, ClientMode::Copy);
}

// Shared by read, new and copy. New and copy keep key 0 in m_keys, so save() goes down the
// new-system path and the engine hands out the key when storing. The key passed in is still given
// to the engine as the record to copy from.
bool ClientNotebook::fillSingle(std::int32_t key, int selectionSource, std::uint8_t mode) {
    const bool creating = mode == ClientMode::New || mode == ClientMode::Copy;
    m_keys = {creating ? 0 : key};
    m_several = false;
    m_source = selectionSource;
    m_newSystem = creating;
    std::int32_t k = key;
    // The reporter passes the engine status through after reporting it, so the checks below see
    // the raw code.
    const std::int32_t status =
        m_context.reporter.report(m_context.engine.GetFullClientDetails(k, m_record, mode, m_diff));
    // No free name for a new system or a copy: the handler has said so; nothing is shown.
    if (creating && status == EngineCode::NoFreeSystemName) {
        m_newSystem = false;
        return false;
    }
    // A system being processed is shown all the same, to be viewed.
    if (status != EngineCode::Ok && status != EngineCode::SystemsBusy) {
        m_newSystem = false;
        severeTermination(m_context, Location::NotebookRead, databaseDamagedText());
        return false;
    }
    // fillView may end the program through severeTermination while it reads the profile;
    // m_context.ended is checked so a dead notebook is never reported as filled.
    fillView();
    if (m_context.ended) return false;
    // Filling sets fields and must not leave them marked, or save() would store values the user
    // never touched.
    clearChanged();
    return true;
}

// A single key is treated as a one-system notebook, and no keys gives nothing to show.
bool ClientNotebook::fillSeveral(const std::vector<std::int32_t>& keys, int selectionSource) {
    if (keys.size() == 1) return fillOne(keys.front(), selectionSource);
    if (keys.empty()) return false;
    m_keys = keys;
    m_several = true;
    m_source = selectionSource;
    m_newSystem = false;
    // The first record is read plainly. Each further one is read in Compare mode into the same
    // m_record and m_diff, so the diff flags build up wherever any system differs from the first.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::int32_t k = keys[i];
        std::uint8_t mode = i == 0 ? ClientMode::Read : ClientMode::Compare;
        const std::int32_t status = m_context.reporter.report(
            m_context.engine.GetFullClientDetails(k, m_record, mode, m_diff));
        // Unlike the single case, a busy system here stops the whole fill without a termination:
        // nothing is shown.
        if (status == EngineCode::SystemsBusy) return false;
        if (status != EngineCode::Ok) {
            severeTermination(m_context, Location::NotebookRead, databaseDamagedText());
            return false;
        }
    }
    fillView();
    if (m_context.ended) return false;
    // Each system keeps its own schedule until the schedule is to be replaced for all.
    setOverwriteAll(false);
    clearChanged();
    return true;
}

// Over one system the diff flags are ignored. For several, a set flag shows as Mixed whatever the
// value. A value of 1 is On and anything else is Off.
Tick ClientNotebook::tickOf(std::uint8_t value, int diffIndex) const {
    if (several() && m_diff.flag(diffIndex)) return Tick::Mixed;
    return value == 1 ? Tick::On : Tick::Off;
}

QString ClientNotebook::textOf(const QString& value, int diffIndex) const {
    if (several() && m_diff.flag(diffIndex)) return NotebookText::Mixed;
    return value;
}

QString ClientNotebook::baseText(const QStringList& parts) const {
    return PathMap::childText(m_context.systemBase, parts);
}

// The list starts with the engine's codes for the category. A first PCICodes call with 1 gives the
// count, then count calls with 2 read the entries one by one. A failing call stops the list early
// and keeps what was read.
void ClientNotebook::fillCodes(ChoiceList& list, const QString& category, const QString& code,
                               const QString& other, bool video) {
    list = ChoiceList();
    Engine& engine = m_context.engine;
    QString c, d;
    std::int32_t count = 0, index = 0, reserved = 0;
    std::int32_t status =
        engine.PCICodes(1, ToEngineString(category), c, d, count, index, reserved);
    if (status == EngineCode::Ok) {
        for (std::int32_t i = 0; i < count; ++i) {
            QString entryCode, description;
            std::int32_t n = count;
            if (engine.PCICodes(2, ToEngineString(category), entryCode, description, n, index,
                                reserved) != EngineCode::Ok)
                break;
            list.items << FromEngineString(description);
            list.codes << FromEngineString(entryCode);
        }
    }
    // The catch-all item ends the list with an empty code. Picking it later stores an empty code.
    list.items << other;
    list.codes << QString();
    // How the selection is chosen: a known code selects its entry. An unknown or empty adapter
    // code selects item 0. For video, an empty code selects the catch-all item.
    const qsizetype at = code.isEmpty() ? -1 : list.codes.indexOf(code);
    if (at >= 0) {
        list.current = int(at);
    } else if (!video) {
        list.current = 0;
    } else if (code.isEmpty()) {
        list.current = int(list.items.size()) - 1;
    } else {
        // An unknown video code, say "10DE0020", turns the catch-all into "PCI Code = 10DE0020  "
        // and keeps the code itself. Saving unchanged then writes the same code back.
        list.items.last() = unlistedVideoItem(code);
        list.codes.last() = code;
        list.current = int(list.items.size()) - 1;
    }
}

// Lists the image subfolders of a system-base folder whose names start with the first two
// characters of the current level. For level "KN25", folder "kn26" is shown as "KN26".
void ClientNotebook::fillImages(ChoiceList& list, const QString& folder, const QString& level,
                                const QString& stored) {
    list = ChoiceList();
    const QString prefix = level.trimmed().left(2);
    const QString native = nativePath(baseText({folder}));
    const QString canonical = QFileInfo(native).canonicalFilePath();
    // A level shorter than two characters or holding a dot gives no folders, and neither does a
    // folder that does not exist. Only the no-image item is left in that case.
    if (prefix.size() == 2 && !prefix.contains(u'.') && !canonical.isEmpty()) {
        const QFileInfoList entries = QDir(native).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot,
                                                                 QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& entry : entries) {
            const QString name = entry.fileName();
            if (name.contains(u'.')) continue;
            if (name.left(2).compare(prefix, Qt::CaseInsensitive) != 0) continue;
            // Only a level that really lies in the folder (no link leading elsewhere).
            if (!entry.canonicalFilePath().startsWith(canonical + u'/')) continue;
            list.items << name.toUpper();
        }
    }
    // The no-image item is always last and is the default. It stays selected unless an item equals
    // the stored file name, trimmed and with case ignored.
    list.items << NotebookText::NoImage;
    list.current = int(list.items.size()) - 1;
    for (int i = 0; i < list.items.size(); ++i)
        if (list.items.at(i).compare(stored.trimmed(), Qt::CaseInsensitive) == 0) list.current = i;
}

// Gives the canonical path of the chosen image folder, or an empty text when there is none.
// Entries holding a separator or a dot are refused, so the result can only be a direct subfolder.
QString ClientNotebook::imageFolder(const QString& folder, const QString& entry) const {
    if (entry.isEmpty() || entry == NotebookText::NoImage || entry.contains(u'/') ||
        entry.contains(u'\\') || entry.contains(u'.'))
        return {};
    const QString base = nativePath(baseText({folder}));
    const QString canonicalBase = QFileInfo(base).canonicalFilePath();
    if (canonicalBase.isEmpty()) return {};
    const QString name = PathMap::findEntry(base, entry);
    if (name.isEmpty()) return {};
    const QFileInfo info(PathMap::joinPath(base, name));
    // The entry must be a folder whose real path lies below the real base, so a link leading out
    // of the base gives an empty text.
    if (!info.isDir() || !info.canonicalFilePath().startsWith(canonicalBase + u'/')) return {};
    return info.canonicalFilePath();
}

// Derives which update ticks can be used from the chosen images. A tick whose control is disabled
// is forced Off, so it cannot be stored as On.
void ClientNotebook::applyImageRules() {
    ClientView& v = m_view;
    const QString biosDir = imageFolder(QStringLiteral("BIOS"), v.biosImage.currentText());
    v.biosUpdateEnabled = !biosDir.isEmpty();
    if (!v.biosUpdateEnabled) v.biosUpdate = Tick::Off;
    bool utility = false;
    if (!biosDir.isEmpty()) {
        // CMOS update is possible only when the BIOS image folder holds CMOSUTIL.EXE or an .EXE
        // whose name starts with SRCMOS, with case ignored. Without a BIOS folder it is never
        // possible.
        const QStringList programs = QDir(biosDir).entryList(QDir::Files);
        for (const QString& program : programs) {
            const QString upper = program.toUpper();
            if (!upper.endsWith(QStringLiteral(".EXE"))) continue;
            if (upper == QStringLiteral("CMOSUTIL.EXE") ||
                upper.startsWith(QStringLiteral("SRCMOS")))
                utility = true;
        }
    }
    v.cmosEnabled = utility;
    if (!utility) v.cmosUpdate = Tick::Off;
    const QString ecDir = imageFolder(QStringLiteral("EC"), v.ecImage.currentText());
    v.ecUpdateEnabled = !ecDir.isEmpty();
    if (!v.ecUpdateEnabled) v.ecUpdate = Tick::Off;
}

// A profile that cannot be read ends the program with the given location code and gives nullopt.
// Callers must check m_context.ended afterwards.
std::optional<ProfileRecord> ClientNotebook::readProfile(std::int32_t key, int code) {
    ProfileRecord profile;
    std::int32_t handle = key;
    if (m_context.reporter.report(m_context.engine.GetFullProfileDetails(
            handle, profile, ProfileMode::Read)) != EngineCode::Ok) {
        severeTermination(m_context, code, databaseDamagedText());
        return std::nullopt;
    }
    return profile;
}

// The old profile and names are cleared first, so no profile or a failed read leaves every
// parameter name blank. The parameter values themselves are untouched.
void ClientNotebook::fillParameters(std::int32_t profileKey) {
    m_profile.reset();
    for (QString& name : m_view.parameterNames)
        name.clear();
    if (profileKey == NoProfile) return;
    m_profile = readProfile(profileKey, Location::NotebookProfile);
    if (!m_profile) return;
    for (int i = 0; i < SystemRecord::ParameterCount; ++i)
        m_view.parameterNames[std::size_t(i)] = m_profile->param(ParamArray::SystemParamNames, i);
}

// Looks only at m_profile, so fillParameters must have loaded the profile of this key first.
// fillView and chooseProfile both call it before applyMaintenanceRule.
bool ClientNotebook::isDisposal(std::int32_t profileKey) {
    return profileKey != NoProfile && m_profile &&
           m_profile->ProfileType() == ProfileType::SecureDisposal;
}

// A selection outside the list counts as no profile. The "multiple profiles" item gives its
// INT_MIN marker, which callers treat as "leave each system's profile".
std::int32_t ClientNotebook::chosenProfile() const {
    const ChoiceList& p = m_view.profile;
    if (p.current < 0 || p.current >= int(p.numbers.size())) return NoProfile;
    return p.numbers[std::size_t(p.current)];
}

// A secure-disposal profile leaves no room for maintenance: the maintenance and power-restore
// controls are disabled and their values cleared.
void ClientNotebook::applyMaintenanceRule() {
    ClientView& v = m_view;
    v.maintenanceEnabled = !isDisposal(chosenProfile());
    if (!v.maintenanceEnabled) {
        v.maintUpdate = Tick::Off;
        v.powerRestore = Tick::Off;
        v.powerRestoreOption = 0;
        v.powerRestoreEntry = 0;
        v.maintFile.clear();
    }
}

// Option 0 gives an empty path. Otherwise the path is the script in the DEFAULTS folder of the
// system base, such as DEFAULTS\saveb.mns for option 1 with entry 1.
void ClientNotebook::refreshPowerRestorePath() {
    ClientView& v = m_view;
    const QString script = powerRestoreScript(v.powerRestoreOption, v.powerRestoreEntry);
    v.maintFile = script.isEmpty() ? QString() : baseText({QStringLiteral("DEFAULTS"), script});
}

// Builds the whole view into a local v first and then moves it into m_view. The rules after the
// move (image rules, profile parameters, maintenance rule) read and change m_view, so they must
// run after it.
void ClientNotebook::fillView() {
    const SystemRecord& r = m_record;
    ClientView v;
    namespace X = DiffIndex;

    // Tab 0.
    if (several()) {
        // Name, address and serial belong to one system only, so over several they show as mixed
        // and cannot be edited.
        v.name = v.address = v.serial = NotebookText::Mixed;
        v.identityEnabled = false;
    } else {
        v.name = r.Name();
        v.address = r.Address();
        v.serial = r.SerialNumber();
    }
    v.model = textOf(r.Model(), X::Model);
    v.location = textOf(r.Location(), X::Location);
    v.contact = textOf(r.Contact(), X::Contact);
    v.comment = textOf(r.Comment(), X::Comment);
    v.disabled = tickOf(r.Disabled(), X::Disabled);
    v.notControlled = tickOf(r.NotZORBControlled(), X::NotZORBControlled);
    // Captions from the Client Notebook/Details section of the system base's settings file replace
    // the defaults only when they are not empty.
    const QString ini = nativePath(baseText({QStringLiteral("ZORB.INI")}));
    const QString section = QStringLiteral("Client Notebook/Details");
    if (const QString s = ReadSectionValue(ini, section, QStringLiteral("Contact")); !s.isEmpty())
        v.contactCaption = s;
    if (const QString s = ReadSectionValue(ini, section, QStringLiteral("Location")); !s.isEmpty())
        v.locationCaption = s;
    if (const QString s = ReadSectionValue(ini, section, QStringLiteral("Comments")); !s.isEmpty())
        v.commentCaption = s;

    // Tab 1.
    fillCodes(v.card, kNetworkCard, r.NetworkCard(), NotebookText::OtherAdapter, false);
    fillCodes(v.video, kVideoChip, r.Video(), NotebookText::VideoUnknown, true);
    // The "multiple" item is added after the catch-all and selected, and its empty code is never
    // stored because writeRecord skips it by its text.
    if (several() && m_diff.flag(X::NetworkCard)) {
        v.card.items << NotebookText::MultipleCards;
        v.card.codes << QString();
        v.card.current = int(v.card.items.size()) - 1;
    }
    if (several() && m_diff.flag(X::Video)) {
        v.video.items << NotebookText::MultipleVideo;
        v.video.codes << QString();
        v.video.current = int(v.video.items.size()) - 1;
    }
    v.ram = textOf(QString::number(r.RamSize()), X::RamSize);
    // A disk size of 0 on a system with RAID shows as an unconfigured RAID instead of "0"; setRaid
    // and diskShown keep to the same rule.
    v.hdd = textOf(r.DiskSize() == 0 && r.RaidDetected() == 1 ? NotebookText::UnconfiguredRaid
                                                              : QString::number(r.DiskSize()),
                   X::DiskSize);
    v.raid = tickOf(r.RaidDetected(), X::RaidDetected);
    const auto octets = r.SubnetAddress();
    // All four octets share one diff flag, so a difference in any octet shows all four as mixed.
    for (std::size_t i = 0; i < 4; ++i)
        v.octets[i] = textOf(QString::number(octets[i]), X::SubnetAddress);
    v.servProc = tickOf(r.ServiceProcessor(), X::ServiceProcessor);
    v.servProcType.items = serviceProcessorItems();
    for (int i = 0; i < v.servProcType.items.size(); ++i)
        v.servProcType.numbers.push_back(i);
    // An out-of-range stored type shows the first item ("[NONE]").
    v.servProcType.current =
        r.ServiceProcessorType() < v.servProcType.items.size() ? int(r.ServiceProcessorType()) : 0;
    v.servProcFile = textOf(r.ServiceProcessorFile(), X::ServiceProcessorFile);
    // How the PC started is known only of one stored system its agent registered.
    if (!several() && !m_newSystem && !m_keys.empty()) {
        // A firmware text is asked for only for one existing system. A failing call shows the "not
        // reported" text instead of an empty field.
        QString firmware;
        v.firmware = m_context.engine.GetClientFirmware(m_keys.front(), firmware) == EngineCode::Ok
                         ? firmware
                         : NotebookText::FirmwareNotReported;
        v.firmwareShown = true;
    }

    // Tab 2.
    v.protocolOffered =
        m_context.settings.ProtocolChoiceA() == 1 && m_context.settings.ProtocolChoiceB() == 1;
    // Protocol 2 selects the second item. Every other stored value shows as the first item and is
    // stored as 1 once the combo is changed.
    v.protocol.items = protocolItems();
    v.protocol.numbers = {1, 2};
    v.protocol.current = r.BootProtocol() == 2 ? 1 : 0;
    // Item 0 is "unassigned", carrying NoProfile. The items after it follow m_context.profiles in
    // order, carrying their engine handles.
    v.profile.items << NotebookText::Unassigned;
    v.profile.numbers.push_back(NoProfile);
    const ProfileList& profiles = m_context.profiles;
    for (int i = 0; i < profiles.count(); ++i) {
        v.profile.items << profiles.skeletons[std::size_t(i)].ProfileName();
        v.profile.numbers.push_back(profiles.handles[std::size_t(i)]);
    }
    // When the systems' profiles differ, the INT_MIN item is shown and remembered as the filled
    // profile. save() then sees no profile change unless a real profile is chosen.
    const bool mixedProfiles = several() && m_diff.flag(X::ProfileIndex);
    if (mixedProfiles) {
        v.profile.items << NotebookText::MultipleProfiles;
        v.profile.numbers.push_back(INT_MIN);
        v.profile.current = int(v.profile.items.size()) - 1;
        m_filledProfile = INT_MIN;
    } else {
        v.profile.current = 0;
        for (std::size_t i = 0; i < v.profile.numbers.size(); ++i)
            if (v.profile.numbers[i] == r.ProfileIndex()) v.profile.current = int(i);
        // A stored profile index that matches no handle leaves "unassigned" selected.
        m_filledProfile = v.profile.numbers[std::size_t(v.profile.current)];
    }
    v.requestedName = textOf(r.RequestedProfileName(), X::RequestedProfileName);
    v.requestedDate = textOf(r.RequestedProfileDate(), X::RequestedProfileDate);
    v.personality = textOf(r.PersonalityFile(), X::PersonalityFile);
    // The status text depends on both status and profile, so a difference in either makes it
    // mixed.
    if (several() && (m_diff.flag(X::Status) || m_diff.flag(X::ProfileIndex))) {
        v.status = NotebookText::Mixed;
        v.statusEnabled = false;
    } else {
        v.status = systemStatusText(r.Status(), r.ProfileIndex());
    }
    // The time is shown only when the record says it is valid; otherwise the field stays empty.
    if (several() && (m_diff.flag(X::LastUpdateValid) || m_diff.flag(X::LastUpdate))) {
        v.lastUpdate = NotebookText::Mixed;
        v.lastUpdateEnabled = false;
    } else if (r.LastUpdateValid() == 1) {
        v.lastUpdate = lastUpdateText(r.LastUpdateTime(), m_context.settings.Clock24Hour() == 1);
    }
    v.mark = tickOf(r.Mark(), X::Mark);

    // Tab 3.
    const std::uint16_t flags = std::uint16_t(r.ChangeFlags());
    // bitTick reads a tick from the change-flag bits. It shows Mixed only when that bit's diff bit
    // is set, which can happen over several systems alone.
    const std::uint16_t flagsDiff = several() ? m_diff.changeFlagsDiff() : 0;
    const auto bitTick = [&](std::uint16_t bit) {
        if (flagsDiff & bit) return Tick::Mixed;
        return (flags & bit) ? Tick::On : Tick::Off;
    };
    v.biosLevel = r.BiosLevel();
    v.ecLevel = r.EcLevel();
    v.biosUpdate = tickOf(r.BiosUpdate(), X::BiosUpdate);
    fillImages(v.biosImage, QStringLiteral("BIOS"), r.BiosLevel(), r.BiosUpdateFile());
    v.biosLanguage.items = biosLanguageItems();
    for (int i = 0; i < v.biosLanguage.items.size(); ++i)
        v.biosLanguage.numbers.push_back(i);
    v.biosLanguage.current = r.BiosLanguage() < v.biosLanguage.items.size() ? r.BiosLanguage() : 0;
    v.ecUpdate = tickOf(r.EcUpdate(), X::EcUpdate);
    fillImages(v.ecImage, QStringLiteral("EC"), r.EcLevel(), r.EcUpdateFile());
    v.cmosUpdate = tickOf(r.CmosUpdate(), X::CmosUpdate);
    v.cmosFile = textOf(r.CmosFile(), X::CmosFile);
    v.biosPasswordUpdate = bitTick(ChangeFlag::BiosPassword);
    // While a BIOS password change is pending, the field shows the new password; otherwise it
    // shows the current one.
    v.biosPassword = v.biosPasswordUpdate == Tick::On
                         ? textOf(r.NewBiosPassword(), X::NewBiosPassword)
                         : textOf(r.BiosPassword(), X::BiosPassword);
    v.powerOnPasswordUpdate = bitTick(ChangeFlag::PowerOnPassword);
    // Either power-on password diff flag makes the field mixed over several systems.
    v.powerOnPassword =
        several() && (m_diff.flag(X::PowerOnPassword) || m_diff.flag(X::PowerOnPassword2))
            ? NotebookText::Mixed
            : r.PowerOnPassword();
    v.maintUpdate = tickOf(r.MaintUpdate(), X::MaintUpdate);
    v.maintFile = textOf(r.MaintFile(), X::MaintFile);
    v.powerRestore = tickOf(r.KovaUpdate(), X::KovaUpdate);
    // KovaOperation 1..4 means save and 5..8 means restore, with the entry as the offset. For
    // example, 7 gives option 2 (restore) with entry 2 ("Older image"). When the systems differ,
    // the option is left as the new view has it.
    if (!(several() && m_diff.flag(X::KovaOperation))) {
        const int op = r.KovaOperation();
        if (op >= 1 && op <= 4) {
            v.powerRestoreOption = 1;
            v.powerRestoreEntry = op - 1;
        } else if (op >= 5 && op <= 8) {
            v.powerRestoreOption = 2;
            v.powerRestoreEntry = op - 5;
        }
    }
    v.diagnostics = tickOf(r.RunDiagnostics(), X::RunDiagnostics);
    v.diagnosticsFile = textOf(r.DiagnosticsFile(), X::DiagnosticsFile);

    // Tab 4.
    for (int i = 0; i < SystemRecord::ParameterCount; ++i)
        v.parameters[std::size_t(i)] = textOf(r.ParameterValue(i), X::parameterValue(i));

    // Tab 5.
    v.overwriteAllEnabled = several();
    v.overwriteAll = false;

    m_view = std::move(v);
    // A ticked power restore with no recognised operation falls back to option 1. The maintenance
    // file is then rebuilt from the option, replacing the stored one.
    if (m_view.powerRestore == Tick::On) {
        if (m_view.powerRestoreOption == 0) m_view.powerRestoreOption = 1;
        refreshPowerRestorePath();
    }
    // Over differing profiles no single profile can be read, so the parameter names stay blank and
    // the maintenance rule sees no disposal profile.
    applyImageRules();
    fillParameters(mixedProfiles ? NoProfile : r.ProfileIndex());
    if (m_context.ended) return;
    applyMaintenanceRule();
    // Snapshot of the view as filled, used by setPowerRestore to put back each system's own values
    // when the tick goes greyed.
    m_filled = m_view;
}

// ---- Editing ----------------------------------------------------------------------------

void ClientNotebook::markChanged(Field field) {
    // m_changed says which fields writeRecord may store, and m_changedAny says whether there is
    // anything to save at all.
    m_changed.set(std::size_t(field));
    m_changedAny = true;
}

void ClientNotebook::clearChanged() {
    m_changed.reset();
    m_changedAny = false;
}

// The BIOS update tick is marked with the image because applyImageRules may force it Off. CMOS is
// marked only when the rule changed it.
void ClientNotebook::chooseBiosImage(int index) {
    m_view.biosImage.current = index;
    markChanged(Field::BiosImage);
    markChanged(Field::BiosUpdate);
    const Tick cmos = m_view.cmosUpdate;
    applyImageRules();
    if (cmos != m_view.cmosUpdate) markChanged(Field::CmosUpdate);
}

void ClientNotebook::chooseEcImage(int index) {
    m_view.ecImage.current = index;
    markChanged(Field::EcImage);
    markChanged(Field::EcUpdate);
    applyImageRules();
}

// Reloads the parameter names for the chosen profile. The marker for multiple profiles loads none.
void ClientNotebook::chooseProfile(int index) {
    m_view.profile.current = index;
    markChanged(Field::Profile);
    const std::int32_t key = chosenProfile();
    fillParameters(key == INT_MIN ? NoProfile : key);
    if (m_context.ended) return;
    // The view before the maintenance rule is kept so that each field the rule cleared is marked
    // changed. writeRecord then stores the cleared values.
    const ClientView before = m_view;
    applyMaintenanceRule();
    if (before.maintUpdate != m_view.maintUpdate) markChanged(Field::MaintUpdate);
    if (before.maintFile != m_view.maintFile) markChanged(Field::MaintFile);
    if (before.powerRestore != m_view.powerRestore) markChanged(Field::PowerRestore);
}

// Sets the power-restore tick and brings the option, entry, maintenance tick and file in line with
// it.
void ClientNotebook::setPowerRestore(Tick tick) {
    ClientView& v = m_view;
    v.powerRestore = tick;
    markChanged(Field::PowerRestore);
    if (tick == Tick::Mixed) {
        // Greyed: each system keeps its own action, and with it the maintenance file and tick
        // the action put there; they show and store as they were filled.
        v.powerRestoreOption = m_filled.powerRestoreOption;
        v.powerRestoreEntry = m_filled.powerRestoreEntry;
        v.maintUpdate = m_filled.maintUpdate;
        v.maintFile = m_filled.maintFile;
        m_changed.reset(std::size_t(Field::MaintUpdate));
        m_changed.reset(std::size_t(Field::MaintFile));
        return;
    }
    // On rebuilds the script path from the current option. Off clears the option, entry and file;
    // a cleared file is stored as empty.
    if (tick == Tick::On) {
        refreshPowerRestorePath();
    } else {
        v.powerRestoreOption = 0;
        v.powerRestoreEntry = 0;
        v.maintFile.clear();
    }
    // The maintenance tick and file follow the power-restore action, so both are marked for
    // storing.
    markChanged(Field::MaintUpdate);
    markChanged(Field::MaintFile);
}

// A newly chosen option starts again at entry 0 and turns the maintenance update on, since the
// script runs as the maintenance file.
void ClientNotebook::choosePowerRestoreOption(int option) {
    ClientView& v = m_view;
    v.powerRestoreOption = option;
    v.powerRestoreEntry = 0;
    v.maintUpdate = Tick::On;
    refreshPowerRestorePath();
    markChanged(Field::PowerRestore);
    markChanged(Field::MaintUpdate);
    markChanged(Field::MaintFile);
}

void ClientNotebook::choosePowerRestoreEntry(int entry) {
    m_view.powerRestoreEntry = entry;
    refreshPowerRestorePath();
    markChanged(Field::PowerRestore);
    markChanged(Field::MaintUpdate);
    markChanged(Field::MaintFile);
}

// Keeps the disk text and RAID tick consistent. Ticking RAID turns a "0" disk into the
// unconfigured-RAID text, and unticking turns it back into "0".
void ClientNotebook::setRaid(Tick tick) {
    m_view.raid = tick;
    markChanged(Field::Raid);
    if (tick == Tick::On && m_view.hdd == QStringLiteral("0")) {
        m_view.hdd = NotebookText::UnconfiguredRaid;
        markChanged(Field::Hdd);
    } else if (tick != Tick::On && m_view.hdd == NotebookText::UnconfiguredRaid) {
        m_view.hdd = QStringLiteral("0");
        markChanged(Field::Hdd);
    }
}

namespace {
// The typed number brought down to the limit; texts that are not plain numbers stay.
QString limited(const QString& typed, qulonglong limit) {
    // An empty or non-numeric text is left as typed so that check() can refuse it.
    if (typed.isEmpty() || !NumericTextAccepted(typed)) return typed;
    QString digits = typed;
    // Leading zeros are stripped, but one digit is kept, so "0000" stays "0".
    while (digits.size() > 1 && digits.front() == u'0')
        digits.remove(0, 1);
    // More than 19 significant digits may not fit in 64 bits, and such a number is in any case
    // above both limits used here.
    if (digits.size() > 19) return QString::number(limit);
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok);
    // A number within the limit keeps the typed text, leading zeros included. For example,
    // "0040000" against 32767 gives "32767".
    return ok && value > limit ? QString::number(limit) : typed;
}
} // namespace

// 32767 is the largest value the record's 16-bit RAM field holds.
QString ClientNotebook::ramShown(const QString& typed) {
    return limited(typed, 32767);
}

// Limited to the 32-bit disk field. A 0 on a RAID system shows as unconfigured RAID, as in
// fillView.
QString ClientNotebook::diskShown(const QString& typed) const {
    const QString shown = limited(typed, 2147483647ULL);
    if (m_view.raid == Tick::On && shown == QStringLiteral("0"))
        return NotebookText::UnconfiguredRaid;
    return shown;
}

// The parameters are paged in three pages, 0 to 2; other pages are clamped.
void ClientNotebook::pageParameters(int page) {
    m_view.parameterPage = std::clamp(page, 0, 2);
}

// Empty when no profile is loaded (no profile, or differing profiles) or when the index is out of
// range.
QString ClientNotebook::parameterDescription(int parameter) const {
    if (!m_profile || parameter < 0 || parameter >= SystemRecord::ParameterCount) return {};
    return m_profile->param(ParamArray::SystemParamDescriptions, parameter);
}

// Turning "overwrite all" on clears the schedule diff flags, so the notebook's schedule is stored
// for every system. Turning it off sets them, so each system keeps its own.
void ClientNotebook::setOverwriteAll(bool on) {
    m_view.overwriteAll = on;
    if (on)
        markChanged(Field::ScheduleReplace);
    else
        m_changed.reset(std::size_t(Field::ScheduleReplace));
    // Relies on the schedule diff indexes forming one range from ForcedRestart to ScheduleMinute.
    for (int index = DiffIndex::ForcedRestart; index <= DiffIndex::ScheduleMinute; ++index)
        m_diff.setFlag(index, !on);
}

// Reads the schedule from the record, not from the view. Day of week, hour and minute are brought
// into their ranges.
ScheduleState ClientNotebook::schedule() const {
    const SystemRecord& r = m_record;
    ScheduleState s;
    s.use = r.ScheduleUse();
    s.when = r.ScheduleWhen();
    s.day = r.ScheduleDay();
    s.dayOfWeek = boundedDayOfWeek(r.ScheduleDayOfWeek());
    s.hour = boundedHour(r.ScheduleHour());
    s.minute = boundedMinute(r.ScheduleMinute());
    s.clock24Hour = r.Clock24Hour() == 1;
    s.forcedRestart = r.ForcedRestart();
    return s;
}

// Writes straight into m_record, since the schedule has no fields in the view. The group field is
// marked so that save() sees an edit.
void ClientNotebook::setSchedule(const ScheduleState& s, Field group) {
    SystemRecord& r = m_record;
    r.setScheduleUse(std::uint8_t(s.use));
    r.setScheduleWhen(std::uint8_t(s.when));
    r.setScheduleDay(std::uint8_t(s.day));
    r.setScheduleDayOfWeek(std::int16_t(s.dayOfWeek));
    r.setScheduleHour(std::int16_t(s.hour));
    r.setScheduleMinute(std::int16_t(s.minute));
    r.setClock24Hour(s.clock24Hour ? 1 : 0);
    r.setForcedRestart(std::uint8_t(s.forcedRestart));
    markChanged(group);
}

// Over several systems the schedule can be edited only while "overwrite all" is on.
ScheduleView ClientNotebook::scheduleView() const {
    return kes::scheduleView(SchedulerKind::SystemNotebook, schedule(),
                             m_context.settings.StellixEnabled() == 1,
                             !several() || m_view.overwriteAll);
}

// A click cycles Off, On, then Mixed over several systems or Off over one; from Mixed it goes back
// to Off.
Tick ClientNotebook::clickedTick(Tick shown) const {
    switch (shown) {
    case Tick::Off:
        return Tick::On;
    case Tick::On:
        return several() ? Tick::Mixed : Tick::Off;
    case Tick::Mixed:
        return Tick::Off;
    }
    return Tick::Off;
}

// ---- Checks -----------------------------------------------------------------------------

bool ClientNotebook::fileFound(const QString& text) const {
    // A blank text never counts as found, so the callers' warnings also cover an empty file name.
    if (text.trimmed().isEmpty()) return false;
    const QFileInfo info(nativePath(text.trimmed()));
    if (!info.isFile()) return false;
    // The name found must end the given path, case ignored.
    QString given = text.trimmed();
    given.replace(u'\\', u'/');
    // Besides naming an existing file after the path is mapped to a native one, the mapped name
    // must equal the last component of the text as typed, with case ignored.
    return given.section(u'/', -1).compare(info.fileName(), Qt::CaseInsensitive) == 0;
}

// A bare file name is looked for in the LOGIN folder of the system base. A text with a separator
// is used as written.
QString ClientNotebook::diagnosticsPath(const QString& text) const {
    const QString t = text.trimmed();
    if (t.contains(u'\\') || t.contains(u'/')) return t;
    return baseText({QStringLiteral("LOGIN"), t});
}

// Runs the checks in tab order and stops at the first one that fails, giving the tab and control
// to focus. Hard errors refuse the save; questions for missing files let the user save all the
// same.
std::optional<CheckFailure> ClientNotebook::check() {
    Prompter& prompter = m_context.services.prompter;
    const ClientView& v = m_view;
    // refuse shows an exclamation with OK only, then gives the focus target.
    const auto refuse = [&](const char* text, int tab, const char* control) {
        prompter.show(Prompter::Icon::Exclamation, NotebookText::Title, QString::fromLatin1(text),
                      Prompter::Ok, Prompter::Ok);
        return CheckFailure{tab, QString::fromLatin1(control)};
    };
    // ask gives true only for Yes; the preset button decides what Enter answers.
    const auto ask = [&](const char* text, Prompter::Icon icon, Prompter::Button preset) {
        return prompter.show(icon, NotebookText::Title, QString::fromLatin1(text),
                             Prompter::Yes | Prompter::No, preset) == Prompter::Yes;
    };

    // The address is checked only for one system whose address has no diff flag set. It needs at
    // least 12 characters, and the text must pass the hex filter.
    if (!several() && !m_diff.flag(DiffIndex::Address) &&
        (v.address.size() < 12 || !HexTextFiltered(v.address)))
        return refuse("The Address is missing or incomplete", 0, "txtClnt0Address");
    if (v.name.isEmpty())
        return refuse("The System Name is missing.  It must have a unique name.", 0,
                      "txtClnt0Name");
    // Only letters and digits are accepted, and lower-case letters pass because each character is
    // upper-cased before the test. A mixed field is not checked.
    if (changed(Field::BiosPassword) && !v.biosPassword.isEmpty() &&
        v.biosPassword != NotebookText::Mixed) {
        for (const QChar c : v.biosPassword) {
            const QChar u = c.toUpper();
            if (!((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z')))
                return refuse("The Password is not valid.  It should contain only alphanumeric "
                              "characters.",
                              3, "txtClnt3BIOSPwd");
        }
    }
    if (changed(Field::Ram) && v.ram != NotebookText::Mixed &&
        (v.ram.isEmpty() || !NumericTextAccepted(v.ram)))
        return refuse("The RAM Size is not a valid number.", 1, "txtClnt1RAM");
    if (changed(Field::Hdd) && v.hdd != NotebookText::Mixed &&
        v.hdd != NotebookText::UnconfiguredRaid &&
        (v.hdd.isEmpty() || !NumericTextAccepted(v.hdd) || v.hdd.toULongLong() < 5))
        return refuse("The Hard Disk Size is not a valid number or is less than 5 million bytes.",
                      1, "txtClnt1HDD");
    // The maintenance, diagnostics and personality files are checked only when changed and in use.
    // A missing file asks with Yes preset, and only No stops the save.
    if (v.maintUpdate == Tick::On && changed(Field::MaintFile) &&
        v.maintFile != NotebookText::Mixed && !fileFound(v.maintFile) &&
        !ask("The Maintenance file name is not valid.  Do you wish to continue saving data?",
             Prompter::Icon::Question, Prompter::Yes))
        return CheckFailure{3, QStringLiteral("txtClnt3MaintUpdate")};
    if (v.diagnostics == Tick::On && changed(Field::DiagnosticsFile) &&
        v.diagnosticsFile != NotebookText::Mixed &&
        !fileFound(diagnosticsPath(v.diagnosticsFile)) &&
        !ask("The Diagnostics file name is not valid.  Do you wish to continue saving data?",
             Prompter::Icon::Question, Prompter::Yes))
        return CheckFailure{3, QStringLiteral("txtClnt3Diagnostics")};
    if (changed(Field::Personality) && v.personality != NotebookText::Mixed &&
        !v.personality.trimmed().isEmpty() && !fileFound(v.personality) &&
        !ask("The Personality file name is not valid.  Do you wish to continue saving data?",
             Prompter::Icon::Question, Prompter::Yes))
        return CheckFailure{2, QStringLiteral("txtClnt2Name")};
    // The adapter warning, with No preset, is asked once per notebook; after a Yes, later saves do
    // not ask again.
    if (changed(Field::Card) && !m_adapterConfirmed) {
        if (!ask("Changing the Network Adapter may cause subsequent System processing to fail.  Do "
                 "you wish to continue saving data?",
                 Prompter::Icon::Exclamation, Prompter::No))
            return CheckFailure{1, QStringLiteral("cmbClnt1Card")};
        m_adapterConfirmed = true;
    }
    return std::nullopt;
}

// ---- Writing the record -----------------------------------------------------------------

void ClientNotebook::writeRecord() {
    // Copies the edited fields into m_record and clears their diff flags in m_diff, which marks
    // each value as one to store for every system. It also gathers the change-flag bits.
    SystemRecord& r = m_record;
    SystemDiffRecord& d = m_diff;
    const ClientView& v = m_view;
    namespace X = DiffIndex;
    // A new system starts with no pending change flags and the being-created status.
    if (m_newSystem) {
        r.setStatus(SystemStatus::BeingCreated);
        r.setChangeFlags(0);
    }
    // flags holds the resulting bits; written records every bit this save decided, set or cleared,
    // for the diff mask at the end.
    std::uint16_t flags = std::uint16_t(r.ChangeFlags());
    std::uint16_t written = 0;
    const auto setBit = [&](std::uint16_t bit, bool on) {
        flags = on ? std::uint16_t(flags | bit) : std::uint16_t(flags & ~bit);
        written |= bit;
    };
    // Stores a text only when edited and not mixed, clearing its diff flag unless the index is
    // negative. It returns whether it stored, so callers can set a change bit to match.
    const auto text = [&](Field f, const QString& value, int index, auto setter) {
        if (!changed(f) || value == NotebookText::Mixed) return false;
        (r.*setter)(value);
        if (index >= 0) d.setFlag(index, false);
        return true;
    };
    // Same as text for ticks, storing 1 for On and 0 for Off.
    const auto tick = [&](Field f, Tick value, int index, auto setter) {
        if (!changed(f) || value == Tick::Mixed) return false;
        (r.*setter)(std::uint8_t(value == Tick::On ? 1 : 0));
        d.setFlag(index, false);
        return true;
    };

    if (!several()) {
        // The old address is kept as the previous one before the new one is set, and the address
        // change bit is raised.
        if (changed(Field::Address) && v.address != NotebookText::Mixed) {
            r.setPreviousAddress(r.Address());
            r.setAddress(v.address);
            d.setFlag(X::Address, false);
            setBit(ChangeFlag::Address, true);
        }
        if (changed(Field::Name) && v.name != NotebookText::Mixed) {
            // While a rename is already pending, the earlier previous name is kept rather than
            // overwritten with an intermediate name.
            if (!(flags & ChangeFlag::Name)) r.setPreviousName(r.Name());
            r.setName(v.name);
            setBit(ChangeFlag::Name, true);
        }
        if (changed(Field::Serial) && v.serial != NotebookText::Mixed) r.setSerialNumber(v.serial);
    }
    tick(Field::Disabled, v.disabled, X::Disabled, &SystemRecord::setDisabled);
    tick(Field::NotControlled, v.notControlled, X::NotZORBControlled,
         &SystemRecord::setNotZORBControlled);
    text(Field::Model, v.model, X::Model, &SystemRecord::setModel);
    text(Field::Location, v.location, X::Location, &SystemRecord::setLocation);
    text(Field::Contact, v.contact, X::Contact, &SystemRecord::setContact);
    text(Field::Comment, v.comment, X::Comment, &SystemRecord::setComment);

    // A new adapter raises the adapter-or-profile bit; the "multiple cards" item is never stored.
    if (changed(Field::Card) && v.card.currentText() != NotebookText::MultipleCards &&
        v.card.current >= 0) {
        r.setNetworkCard(v.card.codes.value(v.card.current));
        d.setFlag(X::NetworkCard, false);
        setBit(ChangeFlag::AdapterOrProfile, true);
    }
    if (changed(Field::Video) && v.video.currentText() != NotebookText::MultipleVideo &&
        v.video.current >= 0) {
        r.setVideo(v.video.codes.value(v.video.current));
        d.setFlag(X::Video, false);
    }
    if (changed(Field::Ram) && v.ram != NotebookText::Mixed) {
        // Clamped again to the 16-bit field, whatever was typed.
        r.setRamSize(std::int16_t(std::min(v.ram.toInt(), 32767)));
        d.setFlag(X::RamSize, false);
    }
    if (changed(Field::Hdd) && v.hdd != NotebookText::Mixed) {
        // The unconfigured-RAID text stores a disk size of 0. Larger values are cut to 2147483647.
        const qulonglong disk = v.hdd == NotebookText::UnconfiguredRaid ? 0 : v.hdd.toULongLong();
        r.setDiskSize(std::int32_t(std::min<qulonglong>(disk, 2147483647ULL)));
        d.setFlag(X::DiskSize, false);
    }
    tick(Field::Raid, v.raid, X::RaidDetected, &SystemRecord::setRaidDetected);
    // The subnet is stored only when no octet is mixed; each octet is clamped to 0..255.
    if (changed(Field::Subnet) &&
        std::none_of(v.octets.begin(), v.octets.end(),
                     [](const QString& o) { return o == NotebookText::Mixed; })) {
        std::array<std::uint8_t, 4> octets{};
        for (std::size_t i = 0; i < 4; ++i)
            octets[i] = std::uint8_t(std::clamp(v.octets[i].toInt(), 0, 255));
        r.setSubnetAddress(octets);
        d.setFlag(X::SubnetAddress, false);
    }
    tick(Field::ServProc, v.servProc, X::ServiceProcessor, &SystemRecord::setServiceProcessor);
    if (changed(Field::ServProcType) && v.servProcType.current >= 0) {
        r.setServiceProcessorType(std::uint8_t(v.servProcType.current));
        d.setFlag(X::ServiceProcessorType, false);
    }
    text(Field::ServProcFile, v.servProcFile, X::ServiceProcessorFile,
         &SystemRecord::setServiceProcessorFile);

    if (changed(Field::Protocol) && v.protocol.current >= 0) {
        r.setBootProtocol(std::uint8_t(v.protocol.numbers[std::size_t(v.protocol.current)]));
        d.setFlag(X::BootProtocol, false);
    }
    // A real profile choice stores the handle and raises the adapter-or-profile bit; save() then
    // moves the systems with MoveClient.
    if (changed(Field::Profile) && v.profile.currentText() != NotebookText::MultipleProfiles &&
        v.profile.current >= 0) {
        r.setProfileIndex(chosenProfile());
        d.setFlag(X::ProfileIndex, false);
        setBit(ChangeFlag::AdapterOrProfile, true);
    }
    text(Field::Personality, v.personality, X::PersonalityFile, &SystemRecord::setPersonalityFile);
    // The mark bit follows the stored tick: set for On and cleared for Off.
    if (tick(Field::Mark, v.mark, X::Mark, &SystemRecord::setMark))
        setBit(ChangeFlag::Mark, v.mark == Tick::On);

    // BIOS administrator password.
    if ((changed(Field::BiosPassword) || changed(Field::BiosPasswordUpdate)) &&
        v.biosPassword != NotebookText::Mixed && v.biosPasswordUpdate != Tick::Mixed) {
        // With the update ticked, the password is stored as the new password with its length and
        // the bit set. Otherwise it becomes the current password and the bit is cleared. The
        // checksum is computed from the field either way.
        if (v.biosPasswordUpdate == Tick::On) {
            r.setNewBiosPassword(v.biosPassword);
            r.setNewBiosPasswordLength(std::uint8_t(v.biosPassword.size()));
            d.setFlag(X::NewBiosPassword, false);
            d.setFlag(X::NewBiosPasswordLength, false);
            setBit(ChangeFlag::BiosPassword, true);
        } else {
            r.setBiosPassword(v.biosPassword);
            d.setFlag(X::BiosPassword, false);
            setBit(ChangeFlag::BiosPassword, false);
        }
        r.setBiosPasswordCrc(std::int16_t(PasswordChecksum(v.biosPassword)));
        d.setFlag(X::BiosPasswordCrc, false);
    }
    // Power-on password: the key image follows the field whenever it holds a real value; over
    // several systems only a typed value counts, so each system keeps its own keys otherwise.
    const bool powerOnReal =
        v.powerOnPassword != NotebookText::Mixed && (!several() || changed(Field::PowerOnPassword));
    // The password is trimmed of trailing spaces, then converted to Windows-1252, then to the OEM
    // code page, then to keyboard scan codes for the key image.
    if (powerOnReal) {
        const QByteArray oem = CharToOem(toWindows1252(trimRightSpaces(v.powerOnPassword)));
        r.setPowerOnPasswordKeysBytes(ToScanCodes(oem));
        d.setFlag(X::PowerOnPasswordKeys, false);
    }
    // A ticked update only raises the bit. An unticked one stores the password, its checksum and
    // the diff flags of both password copies, and clears the bit.
    if ((changed(Field::PowerOnPassword) || changed(Field::PowerOnPasswordUpdate)) &&
        v.powerOnPassword != NotebookText::Mixed && v.powerOnPasswordUpdate != Tick::Mixed) {
        if (v.powerOnPasswordUpdate == Tick::On) {
            setBit(ChangeFlag::PowerOnPassword, true);
        } else {
            r.setPowerOnPassword(v.powerOnPassword);
            r.setPowerOnPasswordCrc(std::int16_t(PasswordChecksum(v.powerOnPassword)));
            d.setFlag(X::PowerOnPasswordCrc, false);
            d.setFlag(X::PowerOnPassword, false);
            d.setFlag(X::PowerOnPassword2, false);
            setBit(ChangeFlag::PowerOnPassword, false);
        }
    }

    if (tick(Field::BiosUpdate, v.biosUpdate, X::BiosUpdate, &SystemRecord::setBiosUpdate))
        setBit(ChangeFlag::BiosUpdate, v.biosUpdate == Tick::On);
    if (changed(Field::BiosImage) && v.biosImage.current >= 0) {
        r.setBiosUpdateFile(v.biosImage.currentText());
        d.setFlag(X::BiosUpdateFile, false);
    }
    if (changed(Field::BiosLanguage) && v.biosLanguage.current >= 0) {
        r.setBiosLanguage(std::uint8_t(v.biosLanguage.current));
        d.setFlag(X::BiosLanguage, false);
    }
    if (tick(Field::EcUpdate, v.ecUpdate, X::EcUpdate, &SystemRecord::setEcUpdate))
        setBit(ChangeFlag::EcUpdate, v.ecUpdate == Tick::On);
    if (changed(Field::EcImage) && v.ecImage.current >= 0) {
        r.setEcUpdateFile(v.ecImage.currentText());
        d.setFlag(X::EcUpdateFile, false);
    }
    if (tick(Field::CmosUpdate, v.cmosUpdate, X::CmosUpdate, &SystemRecord::setCmosUpdate))
        setBit(ChangeFlag::CmosUpdate, v.cmosUpdate == Tick::On);
    text(Field::CmosFile, v.cmosFile, X::CmosFile, &SystemRecord::setCmosFile);
    if (tick(Field::MaintUpdate, v.maintUpdate, X::MaintUpdate, &SystemRecord::setMaintUpdate))
        setBit(ChangeFlag::MaintUpdate, v.maintUpdate == Tick::On);
    text(Field::MaintFile, v.maintFile, X::MaintFile, &SystemRecord::setMaintFile);
    // Reverses fillView's mapping: restore with entry 2 stores 2 + 5 = 7. An unticked action
    // stores 0.
    if (changed(Field::PowerRestore) && v.powerRestore != Tick::Mixed) {
        r.setKovaUpdate(v.powerRestore == Tick::On ? 1 : 0);
        const int op = v.powerRestore != Tick::On  ? 0
                       : v.powerRestoreOption == 1 ? v.powerRestoreEntry + 1
                       : v.powerRestoreOption == 2 ? v.powerRestoreEntry + 5
                                                   : 0;
        r.setKovaOperation(std::uint8_t(op));
        d.setFlag(X::KovaUpdate, false);
        d.setFlag(X::KovaOperation, false);
    }
    if (tick(Field::Diagnostics, v.diagnostics, X::RunDiagnostics,
             &SystemRecord::setRunDiagnostics))
        setBit(ChangeFlag::RunDiagnostics, v.diagnostics == Tick::On);
    text(Field::DiagnosticsFile, v.diagnosticsFile, X::DiagnosticsFile,
         &SystemRecord::setDiagnosticsFile);

    // Each parameter has its own field bit, so only the values edited are written.
    for (int i = 0; i < SystemRecord::ParameterCount; ++i) {
        const QString& value = v.parameters[std::size_t(i)];
        if (!changed(parameterField(i)) || value == NotebookText::Mixed) continue;
        r.setParameterValue(i, value);
        d.setFlag(X::parameterValue(i), false);
    }

    // Reset-on-save is always written as 0. Its diff flag is cleared, so the 0 is stored, for a
    // new system or when any change bit is set.
    r.setResetOnSave(0);
    if (r.Status() == SystemStatus::BeingCreated || flags != 0) d.setFlag(X::ResetOnSave, false);
    // Any other system that is not held goes to update pending, so its changes are processed; a
    // held system keeps its status.
    if (r.Status() != SystemStatus::BeingCreated && r.Status() != SystemStatus::Held) {
        r.setStatus(SystemStatus::UpdatePending);
        d.setFlag(X::Status, false);
        d.setFlag(X::ResetOnSave, false);
    }
    r.setChangeFlags(std::int16_t(flags));
    // Diff bits outside the managed groups keep their read values. Inside them, a bit this save
    // decided is cleared (stored for all) and every other one is set (each system keeps its own).
    // For example, if only the mark bit was written, it alone has its diff bit cleared.
    const std::uint16_t keep = std::uint16_t(d.changeFlagsDiff() & ~kChangeGroups);
    d.setChangeFlagsDiff(std::uint16_t(keep | (kChangeGroups & ~written)));
}

// ---- Saving -----------------------------------------------------------------------------

SaveResult ClientNotebook::save() {
    SaveResult result;
    // An unedited notebook over existing systems stores nothing and gives the default result.
    if (!m_changedAny && !m_newSystem) return result; // nothing edited: nothing to store

    // A failed check stops with the focus target and has written nothing.
    if (const auto failure = check()) {
        result.end = SaveEnd::Stopped;
        result.focus = *failure;
        return result;
    }

    // A profile change: the profile is read and its warnings answered before anything is
    // written, so that a refusal or a failure leaves every system as it was.
    const std::int32_t target = chosenProfile();
    // Only a real profile different from the filled one counts. Leaving "multiple profiles"
    // selected or choosing the same profile again changes nothing.
    const bool profileChange =
        changed(Field::Profile) && target != INT_MIN && target != m_filledProfile;
    bool disposal = false;
    std::uint8_t assignWizard = 0;
    // Unassigning needs no profile read. A read failure has ended the program, so the save ends
    // too.
    if (profileChange && target != NoProfile) {
        const std::optional<ProfileRecord> profile = readProfile(target, Location::NotebookProfile);
        if (!profile) {
            result.end = SaveEnd::Ended;
            return result;
        }
        disposal = profile->ProfileType() == ProfileType::SecureDisposal;
        assignWizard = profile->AssignWizardEnabled();
    }
    if (disposal) {
        Prompter& prompter = m_context.services.prompter;
        const QString installTitle = QStringLiteral("Kestrane - Installation/Maintenance");
        // The RAID warning comes first when any system may have RAID: the record says so, the
        // systems differ in it, or RAID was just ticked.
        const bool raid = m_record.RaidDetected() == 1 ||
                          (several() && m_diff.flag(DiffIndex::RaidDetected)) ||
                          (changed(Field::Raid) && m_view.raid == Tick::On);
        if (raid)
            prompter.show(
                Prompter::Icon::Exclamation, installTitle,
                QStringLiteral(
                    "For RAID drives, this profile will overwrite the sectors that are "
                    "configured as data with the pattern.  It will not overwrite sectors "
                    "reserved for the RAID configuration or sectors on hot-spare drives, and it "
                    "will overwrite sectors reserved for parity with either zeros or the pattern "
                    "(depending on whether the number of data drives is even or odd).\r\n\r\nThe "
                    "KST 3.2 User's Guide describes how to create a Secure Data Disposal profile "
                    "that maximizes the number of sectors that get overwritten on a system with "
                    "RAID.\r\n\r\nIf you don't want to use this profile for a system with RAID, "
                    "deassign the system before you select 'Process'."),
                Prompter::Ok, Prompter::Ok);
        // Cancel is preset. Anything but OK stops the save with nothing written and the focus on
        // the profile combo.
        if (prompter.show(Prompter::Icon::Exclamation, installTitle,
                          QStringLiteral("Systems assigned to Secure Data Disposal Profiles will "
                                         "have their System Parameter Values erased immediately, "
                                         "and hard disks erased when next processed.  System "
                                         "software will be lost and unrecoverable."),
                          Prompter::Ok | Prompter::Cancel, Prompter::Cancel) != Prompter::Ok) {
            result.end = SaveEnd::Stopped;
            result.focus = {2, QStringLiteral("cmbClnt2Profile")};
            return result;
        }
    }

    // The record as it was filled, so that a refused store leaves the notebook as it was.
    const SystemRecord filledRecord = m_record;
    // m_diff is kept with the record so that restore puts back both after writeRecord changed
    // them.
    const SystemDiffRecord filledDiff = m_diff;
    const auto restore = [&] {
        m_record = filledRecord;
        m_diff = filledDiff;
    };
    writeRecord();
    // For a disposal profile, the profile's settings are applied to the record after the edits and
    // before anything is stored.
    if (disposal) applyProfileSettingsTo(m_record, m_diff, m_context.systemBase, false, true);

    Engine& engine = m_context.engine;
    ErrorReporter& reporter = m_context.reporter;

    // A new system is stored once with key 0; the engine gives back its key.
    if (m_newSystem) {
        std::int32_t key = 0;
        SystemRecord record = m_record;
        SystemDiffRecord diff = m_diff;
        const std::int32_t status = reporter.report(engine.PutFullClientDetails(key, record, diff));
        // A duplicate name or address puts the record back and leaves the notebook open on the
        // offending field.
        if (status == EngineCode::DuplicateSystemName || status == EngineCode::DuplicateAddress) {
            restore();
            result.end = SaveEnd::Rejected;
            result.focus = {0, QString::fromLatin1(status == EngineCode::DuplicateSystemName
                                                       ? "txtClnt0Name"
                                                       : "txtClnt0Address")};
            return result;
        }
        if (status != EngineCode::Ok) {
            severeTermination(m_context, Location::NotebookStore, severeErrorText());
            result.end = SaveEnd::Ended;
            return result;
        }
        // From now on the notebook holds the stored system, so a further save goes down the
        // existing-system path.
        m_keys = {key};
        m_newSystem = false;
        m_context.databasesChanged = true;
        clearChanged();
        return result;
    }

    // Every system must still be there before any of them is written. The systems as read
    // are kept only where a wizard that is left may have to put them back (thousands of whole
    // records otherwise held for nothing).
    const bool keepBefore = profileChange && assignWizard == 1 && m_context.assignWizard;
    std::vector<QString> names;
    names.reserve(m_keys.size());
    std::vector<SystemRecord> before;
    // Each system is read again before any write. A read failure other than busy ends everything
    // with nothing stored, and the names read here feed the busy message.
    for (std::int32_t key : m_keys) {
        SystemRecord stored;
        SystemDiffRecord unused;
        std::int32_t k = key;
        std::uint8_t mode = ClientMode::Read;
        const std::int32_t status =
            reporter.report(engine.GetFullClientDetails(k, stored, mode, unused));
        if (status != EngineCode::Ok && status != EngineCode::SystemsBusy) {
            severeTermination(m_context, Location::NotebookStoreRead, databaseDamagedText());
            result.end = SaveEnd::Ended;
            return result;
        }
        names.push_back(stored.Name());
        // before keeps the records in m_keys order, which is what the wizard's undo indexes by.
        if (keepBefore) before.push_back(stored);
    }

    // The first store keeps each system's assignment: the profile is changed with MoveClient.
    SystemDiffRecord storeDiff = m_diff;
    // Setting the profile flag keeps each system's stored profile in this first store; the move
    // comes next with MoveClient.
    if (profileChange) storeDiff.setFlag(DiffIndex::ProfileIndex, true);
    std::vector<std::int32_t> stored, busy;
    QStringList busyNames;
    for (std::size_t i = 0; i < m_keys.size(); ++i) {
        std::int32_t key = m_keys[i];
        SystemRecord record = m_record;
        SystemDiffRecord diff = storeDiff;
        const std::int32_t status = engine.PutFullClientDetails(key, record, diff);
        // A busy system is set aside without a report; busy systems are reported once, together,
        // at the end.
        if (status == EngineCode::SystemsBusy) {
            busy.push_back(m_keys[i]);
            busyNames << names[i];
            continue;
        }
        reporter.report(status);
        if (status == EngineCode::DuplicateSystemName || status == EngineCode::DuplicateAddress) {
            // A duplicate before anything was stored rejects the whole save as for one system.
            // After the first store, the system is set aside with the busy ones so that OK can try
            // it again.
            if (stored.empty()) {
                restore();
                result.end = SaveEnd::Rejected;
                result.focus = {0, QString::fromLatin1(status == EngineCode::DuplicateSystemName
                                                           ? "txtClnt0Name"
                                                           : "txtClnt0Address")};
                return result;
            }
            busy.push_back(m_keys[i]);
            busyNames << names[i];
            continue;
        }
        if (status != EngineCode::Ok) {
            severeTermination(m_context, Location::NotebookStore, severeErrorText());
            result.end = SaveEnd::Ended;
            return result;
        }
        m_context.databasesChanged = true;
        stored.push_back(m_keys[i]);
    }

    if (profileChange) {
        for (std::int32_t systemKey : stored) {
            std::int32_t key = systemKey;
            std::int32_t profileKey = target;
            // Only systems that were stored are moved. A busy move sets the system aside; any
            // other failure ends the program.
            const std::int32_t status = engine.MoveClient(key, profileKey);
            if (status == EngineCode::SystemsBusy) {
                busy.push_back(systemKey);
                busyNames << names[std::size_t(std::find(m_keys.begin(), m_keys.end(), systemKey) -
                                               m_keys.begin())];
                continue;
            }
            if (reporter.report(status) != EngineCode::Ok) {
                severeTermination(m_context, Location::NotebookMove, saveFailedText());
                result.end = SaveEnd::Ended;
                return result;
            }
            key = systemKey;
            SystemRecord record = m_record;
            SystemDiffRecord diff = m_diff;
            // After the move, the record is stored again with the plain diff, so the values take
            // effect for the system under its new profile.
            const std::int32_t again = engine.PutFullClientDetails(key, record, diff);
            if (again != EngineCode::Ok && again != EngineCode::SystemsBusy) {
                reporter.report(again);
                severeTermination(m_context, Location::NotebookStore, severeErrorText());
                result.end = SaveEnd::Ended;
                return result;
            }
            // A profile that asks for its parameters runs the assignment wizard for the system.
            if (assignWizard == 1 && m_context.assignWizard) {
                // The wizard runs for each moved system whose profile asks for its parameters.
                // Ending there ends the save.
                const AssignWizardOutcome outcome = m_context.assignWizard->run(systemKey, target);
                if (outcome == AssignWizardOutcome::Ended || m_context.ended) {
                    result.end = SaveEnd::Ended;
                    return result;
                }
                if (outcome == AssignWizardOutcome::Abandoned) {
                    // Left: the system goes back where it was, exactly as it was read.
                    const std::size_t at = std::size_t(
                        std::find(m_keys.begin(), m_keys.end(), systemKey) - m_keys.begin());
                    // before is filled exactly when the wizard can run, so the position of the key
                    // in m_keys is valid here.
                    SystemRecord previous = before[at];
                    SystemDiffRecord clear;
                    std::int32_t back = previous.ProfileIndex();
                    key = systemKey;
                    // The system goes back to its old profile and record with a fresh diff record;
                    // a failure in either step ends the program.
                    if (reporter.report(engine.MoveClient(key, back)) != EngineCode::Ok ||
                        reporter.report(engine.PutFullClientDetails(key, previous, clear)) !=
                            EngineCode::Ok) {
                        severeTermination(m_context, Location::NotebookMove, saveFailedText());
                        result.end = SaveEnd::Ended;
                        return result;
                    }
                }
            }
        }
    }

    if (!busy.empty()) {
        // Those systems keep their values; the notebook stays open over them alone, with the
        // edits still in it, so that OK tries them again and Cancel leaves them.
        reporter.report(EngineCode::SystemsBusy);
        m_context.services.prompter.show(
            Prompter::Icon::Exclamation, NotebookText::Title,
            QStringLiteral("These Systems were being processed and were not stored:") +
                QStringLiteral("\r\n") + busyNames.join(QStringLiteral("\r\n")),
            Prompter::Ok, Prompter::Ok);
        // The record is put back and m_keys narrowed to the busy systems alone, so the caller
        // keeps the notebook open over them with the edits still in the view.
        restore();
        m_keys = busy;
        result.end = SaveEnd::Partly;
        result.notStored = busyNames;
        return result;
    }

    // On full success the edits are cleared, and the chosen profile becomes the filled one for the
    // next save's profile-change test.
    clearChanged();
    m_filledProfile = profileChange ? target : m_filledProfile;
    return result;
}

} // namespace kes
